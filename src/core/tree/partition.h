#pragma once

// The partition of a node's rows by a binary split of one binned column.

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::tree {

// Moves the rows that go left to the front, in place, and returns their count. Left: a binary
// column's false rows; a numeric column's rows with a bin at most `threshold_bin` other than the
// missing bin; missing rows unless `missing_goes_right`. Left rows keep their order; the right
// rows' order follows from the swaps (later sums over them depend on it). With `pool`, a large
// node's column is read in parallel; the rows end up in the same places.
std::size_t partition_rows_for_binary_split(const data::TableAccess& table, std::size_t feature,
                                            std::uint16_t threshold_bin, bool missing_goes_right,
                                            std::span<std::size_t> rows, support::Pool* pool = nullptr);

// The same partition, moving two lists of values aligned with `rows` (entry j belongs to rows[j])
// exactly as the rows move, so that they stay aligned. Each list must hold one entry per row.
std::size_t partition_rows_and_values_for_binary_split(const data::TableAccess& table, std::size_t feature,
                                                       std::uint16_t threshold_bin, bool missing_goes_right,
                                                       std::span<std::size_t> rows, std::span<double> first,
                                                       std::span<double> second, support::Pool* pool = nullptr);

// The same split with the right rows, too, in their incoming order, so that ascending rows give
// two ascending halves: a set of rows then has one order, whichever splits produced it.
std::size_t partition_rows_for_binary_split_keeping_order(const data::TableAccess& table, std::size_t feature,
                                                          std::uint16_t threshold_bin, bool missing_goes_right,
                                                          std::span<std::size_t> rows);

}  // namespace veltrane::tree
