/*
 * Reads the codes of one binned column for a list of rows, choosing a path by the column's storage
 * layout. Dense u8 or u16 arrays are read through the position mapping of the storage, a sparse
 * list of true rows is looked up row by row, and a column with no storage is read cell by cell
 * through the table. Each path checks every row against the rows it covers. The largest code read
 * is checked once at the end against the column's missing code, and either failure ends in an
 * internal failure that does not return.
 */
#include "core/tree/binned_column.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/tree/histogram.h"
#include "support/check.h"

namespace veltrane::tree {

namespace {

using Layout = data::BinnedColumnData::Layout;

[[noreturn]] void fail_row_outside_column(std::size_t row, std::size_t column, std::size_t size) {
  support::fail_internal("row < size",
                         "row " + std::to_string(row) + " is outside binned column " + std::to_string(column) +
                             " of " + std::to_string(size) + " rows",
                         __FILE__, __LINE__);
}

// Row r of the column is stored at position(r). Returns the largest code read, so that the range
// check costs no second pass.
template <class T, class Position>
std::uint16_t read_dense(std::span<const T> storage, std::size_t covered_rows, Position position, std::size_t column,
                         std::span<const std::size_t> rows, std::vector<std::uint16_t>& codes) {
  // Starts at 0, so an empty row list returns 0, which passes any range check.
  std::uint16_t largest = 0;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::size_t row = rows[j];
    // The row is checked before position(row) indexes the storage, so a row beyond the covered
    // rows never reads past the array.
    if (row >= covered_rows) [[unlikely]] {
      fail_row_outside_column(row, column, covered_rows);
    }
    const std::uint16_t code = storage[position(row)];
    codes[j] = code;
    largest = std::max(largest, code);
  }
  return largest;
}

}  // namespace

std::vector<std::uint16_t> read_binned_codes(const data::TableAccess& table, std::size_t column,
                                             std::span<const std::size_t> rows) {
  std::vector<std::uint16_t> codes(rows.size());
  const bool binary = table.is_binary_binned_feature(column);
  const data::BinnedColumnStorage storage = data::binned_column_storage(table, column);
  std::uint16_t read_largest = 0;  // a sparse column reads 0 and 1 only
  switch (storage.data.layout) {
    case Layout::U8:
      // visit_positions supplies the position mapping of this storage, so one read_dense body
      // serves direct storage and a row view's row list alike.
      read_largest = data::visit_positions(storage, [&](auto position) {
        return read_dense(storage.data.u8, storage.covered_rows(storage.data.u8.size()), position, column, rows,
                          codes);
      });
      break;
    case Layout::U16:
      read_largest = data::visit_positions(storage, [&](auto position) {
        return read_dense(storage.data.u16, storage.covered_rows(storage.data.u16.size()), position, column, rows,
                          codes);
      });
      break;
    case Layout::SparseOnes: {
      // Here rows are checked against the table's row count, because the ones list has no length
      // of its own to check against.
      const std::size_t n_rows = table.n_rows();
      SparseOnesLookup lookup(storage.data.ones);
      data::visit_positions(storage, [&](auto position) {
        for (std::size_t j = 0; j < rows.size(); ++j) {
          if (rows[j] >= n_rows) [[unlikely]] {
            fail_row_outside_column(rows[j], column, n_rows);
          }
          // Only the false and true codes arise here, never the missing code, so read_largest
          // keeps its 0.
          codes[j] = lookup.contains(position(rows[j])) ? kBinaryTrueCode : kBinaryFalseCode;
        }
      });
      break;
    }
    case Layout::None:
      // Without storage each cell goes through the table: a binary cell maps absent to 2, and a
      // numeric cell takes the table's bin as it stands.
      for (std::size_t j = 0; j < rows.size(); ++j) {
        if (binary) {
          const std::optional<bool> value = table.binned_boolean_value(column, rows[j]);
          codes[j] = !value.has_value() ? kBinaryMissingCode : (*value ? kBinaryTrueCode : kBinaryFalseCode);
        } else {
          codes[j] = table.binned_value(column, rows[j]);
        }
        read_largest = std::max(read_largest, codes[j]);
      }
      break;
  }
  // The missing code is the largest valid code. A numeric column with a bin cap of 255 accepts
  // codes 0 to 255, with 255 meaning missing, and a binary column accepts 0 to 2.
  const std::uint16_t largest = missing_code(binary, table.numeric_bin_cap());
  if (read_largest > largest) [[unlikely]] {
    support::fail_internal("code <= largest",
                           "binned value " + std::to_string(read_largest) + " of column " + std::to_string(column) +
                               " is above its largest bin " + std::to_string(largest),
                           __FILE__, __LINE__);
  }
  return codes;
}

}  // namespace veltrane::tree
