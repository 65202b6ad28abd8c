/*
 * Runs one trained tree over every row of a table and collects the per-row results in row order.
 */
#include "core/tree/table_prediction.h"

#include <cstddef>

namespace veltrane::tree {

std::vector<double> predict_table_values(const classifier::DecisionTreeClassifier& tree,
                                         const data::TableAccess& table) {
  std::vector<double> values;
  values.reserve(table.n_rows());
  // The whole row range, 0 to n_rows, goes to the classifier helper, which appends one label per
  // row into the reserved vector.
  classifier::predict_classifier_tree_rows(tree, table, 0, table.n_rows(), values);
  return values;
}

std::vector<double> predict_table_values(const regressor::DecisionTreeRegressor& tree,
                                         const data::TableAccess& table) {
  const std::size_t n = table.n_rows();
  std::vector<double> values(n);
  for (std::size_t row = 0; row < n; ++row) {
    // The regressor is asked one row at a time and writes into the presized slot rather than
    // appending.
    values[row] = tree.predict_row(table, row);
  }
  return values;
}

std::vector<std::vector<double>> predict_table_probabilities(const classifier::DecisionTreeClassifier& tree,
                                                             const data::TableAccess& table) {
  std::vector<std::vector<double>> rows;
  rows.reserve(table.n_rows());
  // The same whole-range call as for values; each appended entry is one row's probability list.
  classifier::predict_classifier_tree_probabilities(tree, table, 0, table.n_rows(), rows);
  return rows;
}

}  // namespace veltrane::tree
