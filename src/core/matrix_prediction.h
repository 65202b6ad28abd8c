#pragma once

// Plain predictions straight from raw input rows: each axis split's bin threshold is turned once
// into a threshold on the raw values (bins are monotone in the total order), two-feature splits
// read the raw values as the table walk does, and oblivious levels compare the same way, so no
// input cell is binned and no table is built. Single trees, random forests of single trees and
// boosted ensembles of single trees take this route; their members combine row by row in the
// order and with the operations of the table path, so every value is the same bit for bit.

#include <cstddef>
#include <optional>
#include <vector>

#include "core/runtime/inference_input.h"

namespace veltrane::core {

struct Model;

// One value per matrix row (the class label, or the regression value), the same as predicting the
// rows through an inference table; the caller has run `runtime::check_matrix`. None when the model
// has a part this route does not take (a split on a feature beyond the preprocessing, a malformed
// two-feature split), and the caller predicts through an inference table instead.
std::optional<std::vector<double>> route_matrix(const Model& model, const runtime::MatrixView& matrix);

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

// Every target per row of a single standard regression tree (what `Model::predict_all_rows` gives
// the same rows), under the same conditions; none for any other model.
std::optional<ProbabilityMatrix> route_matrix_all_targets(const Model& model, const runtime::MatrixView& matrix);

// Class probabilities per row of a classification model, under the same conditions (a regression
// model: none, and the caller reports it as the table path does).
std::optional<ProbabilityMatrix> route_matrix_probabilities(const Model& model, const runtime::MatrixView& matrix);

}  // namespace veltrane::core
