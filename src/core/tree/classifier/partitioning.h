#pragma once

// Moving a node's rows into the branches of a multiway split.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/table_access.h"

namespace veltrane::classifier {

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
