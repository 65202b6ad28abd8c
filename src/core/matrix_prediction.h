#pragma once

// Plain predictions of a single standard tree straight from raw input rows: each axis split's bin
// threshold is turned once into a threshold on the raw values (bins are monotone in the total
// order), so no input cell is binned and no table is built.

#include <cstddef>
#include <optional>
#include <vector>

#include "core/runtime/inference_input.h"
#include "core/tree/classifier.h"
#include "core/tree/regressor.h"

namespace veltrane::core {

// One value per matrix row (the class label, or the regression value), the same as predicting the
// rows through an inference table; the caller has run `runtime::check_matrix`. None when the tree
// has a node this route does not take (oblique splits, oblivious trees, features beyond the
// preprocessing), and the caller predicts through an inference table instead.
std::optional<std::vector<double>> route_matrix(const classifier::DecisionTreeClassifier& tree,
                                                const runtime::MatrixView& matrix);
std::optional<std::vector<double>> route_matrix(const regressor::DecisionTreeRegressor& tree,
                                                const runtime::MatrixView& matrix);
// Class probabilities of many rows in one array, row after row, as long as every row has as many
// as the first row.
struct ProbabilityMatrix {
  std::vector<double> values;
  std::size_t n_rows = 0;  // the rows whose probabilities `values` holds
  std::size_t width = 0;   // the first row's probability count; 0 without rows
  // The count of the first row whose count differs from the first row's; the values stop before it.
  std::optional<std::size_t> ragged_width;

  // Rows of possibly different lengths laid out the same way.
  static ProbabilityMatrix from_rows(const std::vector<std::vector<double>>& rows);
};

// Class probabilities per row, under the same conditions.
std::optional<ProbabilityMatrix> route_matrix_probabilities(const classifier::DecisionTreeClassifier& tree,
                                                            const runtime::MatrixView& matrix);

}  // namespace veltrane::core
