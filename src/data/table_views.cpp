#include "data/table_views.h"

#include <string>
#include <utility>

#include "support/check.h"

namespace veltrane::data {

RowMappedTable::RowMappedTable(std::span<const std::size_t> rows, const TableAccess& table)
    : ForwardingTable(table), rows_(rows) {
  const std::size_t base_rows = table.n_rows();
  for (const std::size_t row : rows_) {
    VELTRANE_CHECK(row < base_rows, "sampled row " + std::to_string(row) + " is outside the table of " +
                                        std::to_string(base_rows) + " rows");
  }
}

std::size_t RowMappedTable::base_row(std::size_t row) const {
  if (row >= rows_.size()) [[unlikely]] {
    support::fail_internal("row < rows.size()",
                           "row " + std::to_string(row) + " is outside the sampled table of " +
                               std::to_string(rows_.size()) + " rows",
                           __FILE__, __LINE__);
  }
  return rows_[row];
}

double RowMappedTable::feature_value(std::size_t feature, std::size_t row) const {
  return table().feature_value(feature, base_row(row));
}

bool RowMappedTable::is_missing(std::size_t feature, std::size_t row) const {
  return table().is_missing(feature, base_row(row));
}

std::uint16_t RowMappedTable::binned_value(std::size_t column, std::size_t row) const {
  return table().binned_value(column, base_row(row));
}

std::optional<bool> RowMappedTable::binned_boolean_value(std::size_t column, std::size_t row) const {
  return table().binned_boolean_value(column, base_row(row));
}

double RowMappedTable::target_value(std::size_t row) const { return table().target_value(base_row(row)); }

double RowMappedTable::sample_weight(std::size_t row) const { return table().sample_weight(base_row(row)); }

double RowMappedTable::target_value_at(std::size_t row, std::size_t target) const {
  return table().target_value_at(base_row(row), target);
}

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
