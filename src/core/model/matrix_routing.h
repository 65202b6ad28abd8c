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

#include "core/input/probability_matrix.h"
#include "core/runtime/inference_input.h"

namespace veltrane::core {

struct Model;

// One value per matrix row (the class label, or the regression value), the same as predicting the
// rows through an inference table; the caller has run `runtime::check_matrix`. None when the model
// has a part this route does not take (a split on a feature beyond the preprocessing, a malformed
// two-feature split), and the caller predicts through an inference table instead.
std::optional<std::vector<double>> route_matrix(const Model& model, const runtime::MatrixView& matrix);

// Every target per row of a single standard regression tree (what an all-targets prediction gives
// the same rows), under the same conditions; none for any other model.
std::optional<input::ProbabilityMatrix> route_matrix_all_targets(const Model& model, const runtime::MatrixView& matrix);

// Class probabilities per row of a classification model, under the same conditions (a regression
// model: none, and the caller reports it as the table path does).
std::optional<input::ProbabilityMatrix> route_matrix_probabilities(const Model& model, const runtime::MatrixView& matrix);

}  // namespace veltrane::core
