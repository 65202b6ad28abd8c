#pragma once

// Rows of prediction output laid out in one array, row after row: class probabilities, every
// target's values, or one value per row. Both the model's prediction and the optimized runtime
// write it, and the bindings hand its memory to NumPy.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace veltrane::input {

// As long as every row has as many values as the first row.
struct ProbabilityMatrix {
  std::vector<double> values;
  std::size_t n_rows = 0;  // the rows whose values `values` holds
  std::size_t width = 0;   // the first row's value count; 0 without rows
  // The count of the first row whose count differs from the first row's; the values stop before it.
  std::optional<std::size_t> ragged_width;

  // Rows of possibly different lengths laid out the same way.
  static ProbabilityMatrix from_rows(const std::vector<std::vector<double>>& rows);
  // One more row after the others, the first row setting the width. False, and the row left out,
  // when its count differs from the width (`ragged_width` then holds it) or an earlier row's did.
  bool append_row(std::span<const double> row);
  // One value per row: rows of width 1 (none without rows).
  static ProbabilityMatrix from_values(std::vector<double> values);

  // The complete rows, one list each.
  std::vector<std::vector<double>> to_rows() const;

  bool operator==(const ProbabilityMatrix&) const = default;
};

}  // namespace veltrane::input
