#include "data/table_views.h"

#include <utility>

#include "support/check.h"

namespace veltrane::data {

WeightedTable::WeightedTable(std::vector<double> weights, const TableAccess& table)
    : ForwardingTable(table), weights_(std::move(weights)) {
  VELTRANE_CHECK(weights_.size() == table.n_rows(), "one sample weight per row expected");
}

double WeightedTable::sample_weight(std::size_t row) const {
  VELTRANE_CHECK(row < weights_.size(), "sample weight row outside the table");
  return weights_[row];
}

MultiTargetDenseTable::MultiTargetDenseTable(std::vector<std::vector<double>> extra_targets, const TableAccess& table)
    : ForwardingTable(table), extra_targets_(std::move(extra_targets)) {
  for (const std::vector<double>& column : extra_targets_) {
    VELTRANE_CHECK(column.size() == table.n_rows(), "one target per row expected in every target column");
  }
}

double MultiTargetDenseTable::target_value_at(std::size_t row, std::size_t target) const {
  VELTRANE_CHECK(target < n_targets(), "target index outside the table");
  if (target == 0) {
    return table().target_value(row);
  }
  const std::vector<double>& column = extra_targets_[target - 1];
  VELTRANE_CHECK(row < column.size(), "target row outside the table");
  return column[row];
}

}  // namespace veltrane::data
