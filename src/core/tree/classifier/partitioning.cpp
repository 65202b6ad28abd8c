#include "core/tree/classifier/partitioning.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "core/tree/histogram.h"
#include "support/check.h"

namespace veltrane::classifier {

namespace {

using data::BinnedColumnData;
using Layout = BinnedColumnData::Layout;

[[noreturn]] void fail_row_outside_column(std::size_t row, std::size_t column, std::size_t size) {
  support::fail_internal("row < size",
                         "row " + std::to_string(row) + " is outside binned column " + std::to_string(column) +
                             " of " + std::to_string(size) + " rows",
                         __FILE__, __LINE__);
}

// Row r of the column is stored at position(r).
template <class T, class Position>
void read_dense(std::span<const T> storage, std::size_t covered_rows, Position position, std::size_t column,
                std::span<const std::size_t> rows, std::vector<std::uint16_t>& codes) {
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::size_t row = rows[j];
    if (row >= covered_rows) [[unlikely]] {
      fail_row_outside_column(row, column, covered_rows);
    }
    codes[j] = storage[position(row)];
  }
}

// Sentinel of the code-to-branch table: the code has no branch.
constexpr std::uint32_t kNoBranch = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::vector<std::uint16_t> read_binned_codes(const data::TableAccess& table, std::size_t column,
                                             std::span<const std::size_t> rows) {
  std::vector<std::uint16_t> codes(rows.size());
  const bool binary = table.is_binary_binned_feature(column);
  const data::BinnedColumnStorage storage = data::binned_column_storage(table, column);
  switch (storage.data.layout) {
    case Layout::U8:
      data::visit_positions(storage, [&](auto position) {
        read_dense(storage.data.u8, storage.covered_rows(storage.data.u8.size()), position, column, rows, codes);
      });
      break;
    case Layout::U16:
      data::visit_positions(storage, [&](auto position) {
        read_dense(storage.data.u16, storage.covered_rows(storage.data.u16.size()), position, column, rows, codes);
      });
      break;
    case Layout::SparseOnes: {
      const std::size_t n_rows = table.n_rows();
      tree::SparseOnesLookup lookup(storage.data.ones);
      data::visit_positions(storage, [&](auto position) {
        for (std::size_t j = 0; j < rows.size(); ++j) {
          VELTRANE_CHECK(rows[j] < n_rows, "row " + std::to_string(rows[j]) + " is outside the table of " +
                                               std::to_string(n_rows) + " rows");
          codes[j] = lookup.contains(position(rows[j])) ? 1 : 0;
        }
      });
      break;
    }
    case Layout::None:
      for (std::size_t j = 0; j < rows.size(); ++j) {
        if (binary) {
          const std::optional<bool> value = table.binned_boolean_value(column, rows[j]);
          codes[j] = !value.has_value() ? kBinaryMissingCode : (*value ? kBinaryTrueCode : kBinaryFalseCode);
        } else {
          codes[j] = table.binned_value(column, rows[j]);
        }
      }
      break;
  }
  const std::uint16_t largest = binary ? kBinaryMissingCode : table.numeric_bin_cap();
  for (const std::uint16_t code : codes) {
    if (code > largest) [[unlikely]] {
      support::fail_internal("code <= largest",
                             "binned value " + std::to_string(code) + " of column " + std::to_string(column) +
                                 " is above its largest bin " + std::to_string(largest),
                             __FILE__, __LINE__);
    }
  }
  return codes;
}

std::vector<MultiwayBranchRange> partition_rows_for_multiway_split(const data::TableAccess& table, std::size_t feature,
                                                                   std::span<const std::uint16_t> branch_bins,
                                                                   bool missing_allowed, std::uint16_t missing_bin,
                                                                   std::span<std::size_t> rows) {
  const bool binary = table.is_binary_binned_feature(feature);
  const std::uint16_t cap = table.numeric_bin_cap();
  const std::vector<std::uint16_t> codes = read_binned_codes(table, feature, rows);

  // Every code a cell can hold, mapped once to its branch: the per-row lookup is then one load.
  const std::size_t code_count = static_cast<std::size_t>(binary ? kBinaryMissingCode : cap) + 1;
  auto branch_of_bin = [&](std::uint16_t bin) -> std::uint32_t {
    const auto found = std::lower_bound(branch_bins.begin(), branch_bins.end(), bin);
    return found != branch_bins.end() && *found == bin ? static_cast<std::uint32_t>(found - branch_bins.begin())
                                                       : kNoBranch;
  };
  std::vector<std::uint32_t> branch_of_code(code_count, kNoBranch);
  for (std::size_t code = 0; code < code_count; ++code) {
    const auto value = static_cast<std::uint16_t>(code);
    if (is_missing_code(binary, cap, value)) {
      branch_of_code[code] = missing_allowed ? branch_of_bin(missing_bin) : kNoBranch;
    } else {
      branch_of_code[code] = branch_of_bin(value);
    }
  }

  std::vector<std::uint32_t> branch_of_row(rows.size());
  std::vector<std::size_t> counts(branch_bins.size(), 0);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::uint16_t code = codes[j];
    const std::uint32_t branch = branch_of_code[code];
    if (branch == kNoBranch) [[unlikely]] {
      const bool missing = is_missing_code(binary, cap, code);
      VELTRANE_CHECK(!missing || missing_allowed, "training-time missing values must map to a branch");
      VELTRANE_CHECK(false, "branch bins must cover all observed bins");
    }
    branch_of_row[j] = branch;
    ++counts[branch];
  }

  std::vector<MultiwayBranchRange> ranges(branch_bins.size());
  std::vector<std::size_t> next(branch_bins.size());
  std::size_t start = 0;
  for (std::size_t b = 0; b < branch_bins.size(); ++b) {
    ranges[b] = {branch_bins[b], start, start + counts[b]};
    next[b] = start;
    start += counts[b];
  }
  std::vector<std::size_t> sorted(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) {
    sorted[next[branch_of_row[j]]++] = rows[j];
  }
  std::copy(sorted.begin(), sorted.end(), rows.begin());
  return ranges;
}

}  // namespace veltrane::classifier
