/*
 * Lays prediction rows out in one flat array: from_rows feeds each row to append_row, which takes
 * the width from the first row and refuses every row from the first one of another length, and
 * to_rows slices the array back by that width.
 */
#include "core/input/probability_matrix.h"

#include <cstddef>
#include <utility>

namespace veltrane::input {

ProbabilityMatrix ProbabilityMatrix::from_rows(const std::vector<std::vector<double>>& rows) {
  ProbabilityMatrix matrix;
  matrix.values.reserve(rows.size() * (rows.empty() ? 0 : rows.front().size()));
  for (const std::vector<double>& row : rows) {
    // Once one row is refused, every later row is refused too, so the loop stops here.
    if (!matrix.append_row(row)) {
      break;
    }
  }
  return matrix;
}

bool ProbabilityMatrix::append_row(std::span<const double> row) {
  if (ragged_width.has_value()) {
    return false;
  }
  if (n_rows == 0) {
    width = row.size();
  }
  // For rows of 2, 3 and 2 values, the second row sets ragged_width to 3, the third is refused,
  // and n_rows stays 1.
  if (row.size() != width) {
    ragged_width = row.size();
    return false;
  }
  values.insert(values.end(), row.begin(), row.end());
  ++n_rows;
  return true;
}

ProbabilityMatrix ProbabilityMatrix::from_values(std::vector<double> values) {
  ProbabilityMatrix matrix;
  matrix.n_rows = values.size();
  matrix.width = matrix.n_rows == 0 ? 0 : 1;
  matrix.values = std::move(values);
  return matrix;
}

std::vector<std::vector<double>> ProbabilityMatrix::to_rows() const {
  std::vector<std::vector<double>> rows;
  rows.reserve(n_rows);
  for (std::size_t row = 0; row < n_rows; ++row) {
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(row * width);
    rows.emplace_back(first, first + static_cast<std::ptrdiff_t>(width));
  }
  return rows;
}

}  // namespace veltrane::input
