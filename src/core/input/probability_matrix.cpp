#include "core/input/probability_matrix.h"

namespace veltrane::input {

ProbabilityMatrix ProbabilityMatrix::from_rows(const std::vector<std::vector<double>>& rows) {
  ProbabilityMatrix matrix;
  matrix.width = rows.empty() ? 0 : rows.front().size();
  matrix.values.reserve(rows.size() * matrix.width);
  for (const std::vector<double>& row : rows) {
    if (row.size() != matrix.width) {
      matrix.ragged_width = row.size();
      break;
    }
    matrix.values.insert(matrix.values.end(), row.begin(), row.end());
    ++matrix.n_rows;
  }
  return matrix;
}

}  // namespace veltrane::input
