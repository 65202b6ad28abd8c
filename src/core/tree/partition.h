#pragma once

// The partition of a node's rows by a binary split of one binned column.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::tree {

// With a pool, a node of at least this many rows is partitioned in chunks on the pool (the rows and
// the values they carry end exactly where the single pass leaves them): always when it works in
// space handed over (`PartitionScratch`), else when fewer than a quarter of its rows go left.
// Otherwise, and for a smaller node of more than one chunk, its column is read on the pool and its
// rows move on the calling thread. The pooled form copies the entries that the left rows displace
// aside; in space of its own, first written there, that only pays off with small left sides.
inline constexpr std::size_t kPooledPartitionMinRows = std::size_t{1} << 18;

// Where a partition on the pool works: one entry per row of the node in each list. The values
// lists may be empty when the partition carries none.
struct PartitionScratch {
  std::span<std::size_t> rows;
  std::span<double> first;
  std::span<double> second;
  std::span<std::uint16_t> marks;
};

// The working space of the pooled partitions of the nodes of one row list, made once for the list
// and handed to each of them: the node at `offset` of the list works in the same range of every
// buffer, so nodes that partition at the same time never share an entry. None is made without a
// pool or for a list too small to be partitioned on it. Making it writes nothing: a partition on the
// pool first touches its pages, there. A space may serve the row lists of later trees as well, in
// pages already touched.
class PartitionSpace {
 public:
  PartitionSpace() = default;
  PartitionSpace(std::size_t rows, bool carries_values, const support::Pool* pool);

  // Empty when none was made.
  PartitionScratch range(std::size_t offset, std::size_t size) const;
  // Whether this space serves a list of `rows` rows with values on `pool` as well as a space made
  // for it would: none is needed there, or this one is large enough.
  bool holds(std::size_t rows, const support::Pool* pool) const;

 private:
  std::size_t size_ = 0;
  std::unique_ptr<std::size_t[]> rows_;
  std::unique_ptr<double[]> first_;
  std::unique_ptr<double[]> second_;
  std::unique_ptr<std::uint16_t[]> marks_;
};

// Moves the rows that go left to the front, in place, and returns their count. Left: a binary
// column's false rows; a numeric column's rows with a bin at most `threshold_bin` other than the
// missing bin; missing rows unless `missing_goes_right`. Left rows keep their order; the right
// rows' order follows from the swaps (later sums over them depend on it). With `pool`, a large
// node is partitioned in parallel; the rows end up in the same places.
std::size_t partition_rows_for_binary_split(const data::TableAccess& table, std::size_t feature,
                                            std::uint16_t threshold_bin, bool missing_goes_right,
                                            std::span<std::size_t> rows, support::Pool* pool = nullptr);

// The same partition, moving two lists of values aligned with `rows` (entry j belongs to rows[j])
// exactly as the rows move, so that they stay aligned. Each list must hold one entry per row. A
// pooled partition works in `scratch` when it is not empty (it then holds one entry per row in
// every list), else in space of its own.
std::size_t partition_rows_and_values_for_binary_split(const data::TableAccess& table, std::size_t feature,
                                                       std::uint16_t threshold_bin, bool missing_goes_right,
                                                       std::span<std::size_t> rows, std::span<double> first,
                                                       std::span<double> second, support::Pool* pool = nullptr,
                                                       const PartitionScratch& scratch = {});

// The same split with the right rows, too, in their incoming order, so that ascending rows give
// two ascending halves: a set of rows then has one order, whichever splits produced it.
std::size_t partition_rows_for_binary_split_keeping_order(const data::TableAccess& table, std::size_t feature,
                                                          std::uint16_t threshold_bin, bool missing_goes_right,
                                                          std::span<std::size_t> rows);

}  // namespace veltrane::tree
