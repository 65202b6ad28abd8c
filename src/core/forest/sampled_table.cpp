/*
 * Wraps a table so that forest members see it without its canary columns. The binned column count
 * is computed once, at construction, as the base table's count less its canary rounds. Each
 * binned-column accessor checks its column against that reduced count before forwarding to the
 * wrapped table.
 */
#include "core/forest/sampled_table.h"

#include <string>

#include "support/check.h"

namespace veltrane::forest {

// ---------------------------------------------------------------------------------------------
// NoCanaryTable

namespace {

// With f real features and r canary rounds this is (1 + r) f - r, not f: the same count the
// forest resolves its per-node feature count against.
std::size_t columns_without_canaries(const data::TableAccess& base) {
  const std::size_t count = base.binned_feature_count();
  const std::size_t rounds = base.canaries();
  // The comparison keeps the unsigned subtraction from wrapping: more rounds than binned columns
  // gives 0 columns. For example, 10 binned columns and 2 rounds give 8.
  return count >= rounds ? count - rounds : 0;
}

}  // namespace

NoCanaryTable::NoCanaryTable(const data::TableAccess& base)
    : ForwardingTable(base), binned_feature_count_(columns_without_canaries(base)) {}

std::size_t NoCanaryTable::checked_column(std::size_t column) const {
  const std::size_t count = binned_feature_count_;
  // With 8 columns, column 8 or above is reported as an internal failure, so no canary column is
  // read through this view.
  if (column >= count) [[unlikely]] {
    support::fail_internal("column < binned_feature_count()",
                           "binned column " + std::to_string(column) + " is outside the " + std::to_string(count) +
                               " columns of a table without canaries",
                           __FILE__, __LINE__);
  }
  return column;
}

std::uint16_t NoCanaryTable::binned_value(std::size_t column, std::size_t row) const {
  return table().binned_value(checked_column(column), row);
}

std::optional<bool> NoCanaryTable::binned_boolean_value(std::size_t column, std::size_t row) const {
  return table().binned_boolean_value(checked_column(column), row);
}

data::BinnedColumnKind NoCanaryTable::binned_column_kind(std::size_t column) const {
  return table().binned_column_kind(checked_column(column));
}

bool NoCanaryTable::is_binary_binned_feature(std::size_t column) const {
  return table().is_binary_binned_feature(checked_column(column));
}

data::BinnedColumnData NoCanaryTable::binned_column_data(std::size_t column) const {
  return table().binned_column_data(checked_column(column));
}

}  // namespace veltrane::forest
