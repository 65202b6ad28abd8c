#pragma once

// Whole-table predictions of one trained tree, read with the table's own bins: what a single-tree
// model gives, and what every forest member and boosting stage contributes to its ensemble. The
// overloads let ensemble code treat classifier and regressor members alike.

#include <vector>

#include "core/tree/classifier.h"
#include "core/tree/regressor.h"
#include "data/table_access.h"

namespace veltrane::tree {

// One value per table row, in row order: the class label of a classifier, the first target's
// value of a regressor.
std::vector<double> predict_table_values(const classifier::DecisionTreeClassifier& tree,
                                         const data::TableAccess& table);
std::vector<double> predict_table_values(const regressor::DecisionTreeRegressor& tree,
                                         const data::TableAccess& table);

// One list of class probabilities (in class-label order) per table row.
std::vector<std::vector<double>> predict_table_probabilities(const classifier::DecisionTreeClassifier& tree,
                                                             const data::TableAccess& table);

}  // namespace veltrane::tree
