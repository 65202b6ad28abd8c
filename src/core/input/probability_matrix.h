#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace veltrane::input {

// Class probabilities (or every target's values) of many rows in one array, row after row, as
// long as every row has as many as the first row.
struct ProbabilityMatrix {
  std::vector<double> values;
  std::size_t n_rows = 0;  // the rows whose probabilities `values` holds
  std::size_t width = 0;   // the first row's probability count; 0 without rows
  // The count of the first row whose count differs from the first row's; the values stop before it.
  std::optional<std::size_t> ragged_width;

  // Rows of possibly different lengths laid out the same way.
  static ProbabilityMatrix from_rows(const std::vector<std::vector<double>>& rows);
};

}  // namespace veltrane::input
