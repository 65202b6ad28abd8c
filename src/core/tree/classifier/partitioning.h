#pragma once

// Reading one binned column over a node's rows, and moving a node's rows into the branches of a
// multiway split.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/table_access.h"

namespace veltrane::classifier {

// The code a binary column's cell reads as: 0 false, 1 true, 2 missing (the bytes a dense binary
// column stores). A numeric column's code is its bin, `numeric_bin_cap()` for a missing value.
inline constexpr std::uint16_t kBinaryFalseCode = 0;
inline constexpr std::uint16_t kBinaryTrueCode = 1;
inline constexpr std::uint16_t kBinaryMissingCode = 2;

// The code of every row of `rows` in `column`, in row order, read from the column's storage when
// the table has it. A code above the column's range (2 for binary, `numeric_bin_cap()` for
// numeric) or a row outside the column is a broken invariant.
std::vector<std::uint16_t> read_binned_codes(const data::TableAccess& table, std::size_t column,
                                             std::span<const std::size_t> rows);

// Whether a code of `read_binned_codes` stands for a missing value.
inline bool is_missing_code(bool binary, std::uint16_t numeric_bin_cap, std::uint16_t code) {
  return binary ? code == kBinaryMissingCode : code == numeric_bin_cap;
}

// One branch of a partitioned slice: its rows are [start, end) of the slice.
struct MultiwayBranchRange {
  std::uint16_t bin = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const MultiwayBranchRange&) const = default;
};

// A stable counting sort of `rows` by branch. A row's bin is its boolean bin (0 false, 1 true) in
// a binary column, its `binned_value` in a numeric one; a missing value takes `missing_bin` when
// `missing_allowed`. Returns one range per branch bin, in bin order, empty branches included;
// rows keep their relative order within a branch. A missing value that is not allowed, or a bin
// missing from `branch_bins` (ascending), is a broken invariant: the learner partitions only by a
// choice its scorer made from the same rows.
std::vector<MultiwayBranchRange> partition_rows_for_multiway_split(const data::TableAccess& table, std::size_t feature,
                                                                   std::span<const std::uint16_t> branch_bins,
                                                                   bool missing_allowed, std::uint16_t missing_bin,
                                                                   std::span<std::size_t> rows);

}  // namespace veltrane::classifier
