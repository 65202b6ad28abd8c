#include "data/table_access.h"

namespace veltrane::data {

BinnedColumnStorage binned_column_storage(const TableAccess& table, std::size_t column) {
  const std::optional<RowSelection> selection = table.row_selection();
  if (!selection.has_value()) {
    return {table.binned_column_data(column), {}};
  }
  // An empty selection reads nothing; without positions it would pass for the base's own rows.
  if (selection->rows.empty()) {
    return {};
  }
  const BinnedColumnData data = selection->table->binned_column_data(column);
  // The view checked its rows against the selected table's row count, so storage that covers
  // every one of those rows covers every position.
  const std::size_t base_rows = selection->table->n_rows();
  bool covers = false;
  switch (data.layout) {
    case BinnedColumnData::Layout::U8:
      covers = data.u8.size() >= base_rows;
      break;
    case BinnedColumnData::Layout::U16:
      covers = data.u16.size() >= base_rows;
      break;
    case BinnedColumnData::Layout::SparseOnes:
      covers = true;
      break;
    case BinnedColumnData::Layout::None:
      break;
  }
  if (!covers) {
    return {};
  }
  return {data, selection->rows};
}

std::optional<SparseRowStorage> sparse_row_storage(const TableAccess& table) {
  const std::optional<RowSelection> selection = table.row_selection();
  if (!selection.has_value()) {
    const std::optional<SparseRows> rows = table.sparse_rows();
    return rows.has_value() ? std::optional<SparseRowStorage>(SparseRowStorage{*rows, {}}) : std::nullopt;
  }
  // An empty selection reads nothing; without positions it would pass for the base's own rows.
  if (selection->rows.empty()) {
    return std::nullopt;
  }
  const std::optional<SparseRows> rows = selection->table->sparse_rows();
  return rows.has_value() ? std::optional<SparseRowStorage>(SparseRowStorage{*rows, selection->rows})
                          : std::nullopt;
}

}  // namespace veltrane::data
