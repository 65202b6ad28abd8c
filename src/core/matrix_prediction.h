#pragma once

// Plain predictions of a single standard tree straight from raw input rows: each axis split's bin
// threshold is turned once into a threshold on the raw values (bins are monotone in the total
// order), so no input cell is binned and no table is built.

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
// Class probabilities per row, under the same conditions.
std::optional<std::vector<std::vector<double>>> route_matrix_probabilities(
    const classifier::DecisionTreeClassifier& tree, const runtime::MatrixView& matrix);

}  // namespace veltrane::core
