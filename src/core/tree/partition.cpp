#include "core/tree/partition.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/tree/histogram.h"
#include "support/check.h"
#include "support/pool.h"
#include "support/row_chunks.h"

namespace veltrane::tree {

namespace {

using data::BinnedColumnData;
using Layout = BinnedColumnData::Layout;

// The in-place swap scheme: rows[j] that goes left is swapped with rows[i]. Positions after j are
// untouched when j is read, so rows are tested in their incoming order; `goes_left(j, row)` is asked
// about the row that came in at position j. `look_ahead(row)` is told of a row some way ahead of
// the one tested, whose test has not run yet.
struct NoLookAhead {
  void operator()(std::size_t) const {}
};

// Values carried along (entry j belongs to the row at j) take the same swaps; null pointers carry
// none.
template <class GoesLeft, class LookAhead = NoLookAhead>
std::size_t partition_in_place(std::span<std::size_t> rows, GoesLeft&& goes_left, LookAhead&& look_ahead = {},
                               double* first = nullptr, double* second = nullptr) {
  constexpr std::size_t kLookAhead = 32;
  std::size_t left = 0;
  const std::size_t n = rows.size();
  std::size_t* data = rows.data();
  // Branch-free form of "if it goes left, swap rows[j] and rows[left] and advance": both slots are
  // written every time, with their own values when the row goes right. Half the rows going each way
  // at random would otherwise mispredict every other branch.
  for (std::size_t j = 0; j < n; ++j) {
    if (j + kLookAhead < n) {
      look_ahead(data[j + kLookAhead]);
    }
    const std::size_t row = data[j];
    const std::size_t displaced = data[left];
    const std::size_t go_left = goes_left(j, row) ? 1 : 0;
    const std::size_t swap_mask = std::size_t{0} - go_left;  // all ones when the row goes left
    const std::size_t difference = (row ^ displaced) & swap_mask;
    data[j] = row ^ difference;
    data[left] = displaced ^ difference;
    if (first != nullptr) {
      // The same branch-free swap on the values' bits.
      for (double* values : {first, second}) {
        const std::uint64_t value = std::bit_cast<std::uint64_t>(values[j]);
        const std::uint64_t displaced_value = std::bit_cast<std::uint64_t>(values[left]);
        const std::uint64_t value_difference = (value ^ displaced_value) & swap_mask;
        values[j] = std::bit_cast<double>(value ^ value_difference);
        values[left] = std::bit_cast<double>(displaced_value ^ value_difference);
      }
    }
    left += go_left;
  }
  return left;
}

// The same split keeping both sides in their incoming order: left rows are written back in place
// (never ahead of the row being read), right rows go to a side buffer and follow them.
template <class GoesLeft, class LookAhead = NoLookAhead>
std::size_t partition_keeping_order(std::span<std::size_t> rows, GoesLeft&& goes_left, LookAhead&& look_ahead = {}) {
  constexpr std::size_t kLookAhead = 32;
  const std::size_t n = rows.size();
  std::vector<std::size_t> right(n);
  std::size_t* data = rows.data();
  std::size_t left = 0;
  std::size_t right_count = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (j + kLookAhead < n) {
      look_ahead(data[j + kLookAhead]);
    }
    const std::size_t row = data[j];
    const std::size_t go_left = goes_left(j, row) ? 1 : 0;
    // Both slots are written every time; only the side the row takes advances.
    data[left] = row;
    right[right_count] = row;
    left += go_left;
    right_count += 1 - go_left;
  }
  std::copy(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(right_count), data + left);
  return left;
}

// The pooled form of the swap pass, which leaves every row and value where the single pass does.
// Let before[j] be the number of left rows at positions below j, and L their total. The single pass
// moves the left row at j to before[j] at step j, and nothing writes there afterwards: the left rows
// keep their order. A position q >= L is written last at its own step: a right row there stays, a
// left one takes what sits at before[q] < q just then, which that position last received at its
// own step. So q ends holding the incoming entry at resolve(q): from p = q, step to before[p] while
// p holds a left row. The walk strictly decreases and ends at a right row, below L when q is left.
//
// Pass one, by chunks of kMarkChunk rows: each row's side and its count of left rows before it in
// its chunk (one mark). The chunks' counts add up to their offsets. Only the entries below L are
// overwritten before all their reads, so only they are copied aside (in space handed over, or when
// L is small enough for that to pay). Pass two then writes the left rows below L by chunk, from
// the copy, and the positions from L on in even pieces of [L, n), each of those moving its own
// left rows out before they take their walks' ends from the copy. Right rows from L on stay where
// they are.
constexpr std::size_t kMarkChunk = std::size_t{1} << 14;
constexpr std::uint16_t kMarkLeft = std::uint16_t{1} << 15;
constexpr std::uint16_t kMarkCount = kMarkLeft - 1;
static_assert(kMarkChunk - 1 <= kMarkCount, "a chunk's count of left rows fits a mark");

// Pass two of the pooled partition. Null `first`: no values are carried.
struct Placement {
  std::size_t* rows;
  double* first;
  double* second;
  // The incoming entries below L.
  const std::size_t* spare_rows;
  const double* spare_first;
  const double* spare_second;
  const std::uint16_t* marks;
  // The count of left rows before each chunk.
  const std::size_t* offsets;

  // before[p], as defined above.
  std::size_t before(std::size_t p) const { return offsets[p / kMarkChunk] + (marks[p] & kMarkCount); }
  // 1 when the row that came in at p goes left, else 0.
  std::size_t goes_left(std::size_t p) const { return (marks[p] & kMarkLeft) >> 15; }

  // Writes position `to` the entry at `from` of the incoming entries below L (`spare`) or of the
  // lists themselves.
  void put(std::size_t to, std::size_t from, bool spare) const {
    rows[to] = spare ? spare_rows[from] : rows[from];
    if (first != nullptr) {
      first[to] = spare ? spare_first[from] : first[from];
      second[to] = spare ? spare_second[from] : second[from];
    }
  }

  // The left rows in [begin, end), a range of one chunk below L, whose first left row goes to
  // `base` and which holds `count` of them.
  void place_left(std::size_t begin, std::size_t end, std::size_t base, std::size_t count) const {
    // A local copy: the compiler cannot tell that the writes below leave the members alone.
    const Placement held = *this;
    for (std::size_t j = begin; j < end; ++j) {
      // A right row writes the slot of the range's next left row, which overwrites it; only those
      // after the range's last left row have no such slot. Unlike "is it left?", this test is
      // predicted right on rows going either way at random.
      const std::size_t local = held.marks[j] & kMarkCount;
      if (local < count) {
        held.put(base + local, j, true);
      }
    }
  }

  // The positions [begin, end), all at or after L, `end` at most n. Their left rows take, in order,
  // the consecutive positions from before(begin) on (level 1), and each first moves its own row
  // there. A target (a left row's position q) ends with the incoming entry at its level-1 position
  // when that holds a right row; else its walk goes on: the left rows of level 1 take, in order,
  // the consecutive positions from before(before(begin)) on (level 2), and so on. So each level is
  // one pass in order over the targets still walking: it writes every one of them the entry at its
  // position (a later level writes it again when the walk goes on) and keeps those whose position
  // holds a left row, without a branch that a random side would mispredict. The level-1 positions
  // end below `stop` (before[end], or L when `end` is n). `targets` and `walking` are reused across
  // calls on one thread.
  void resolve(std::size_t begin, std::size_t end, std::size_t stop, std::vector<std::size_t>& targets,
               std::vector<std::size_t>& walking) const {
    const Placement held = *this;
    targets.resize(end - begin);
    walking.resize(end - begin);
    std::size_t count = 0;
    for (std::size_t q = begin; q < end; ++q) {
      // A right row writes the slot of the range's next left row, which overwrites it; only those
      // after the range's last left row have no such slot (as in `place_left`).
      const std::size_t to = held.before(q);
      if (to < stop) {
        held.put(to, q, false);
      }
      targets[count] = q;
      count += held.goes_left(q);
    }
    if (count == 0) {
      return;  // no left row here (an empty range may begin at n)
    }
    std::size_t start = held.before(begin);
    while (count > 0) {
      std::size_t next = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t p = start + i;
        const std::size_t q = targets[i];
        held.put(q, p, true);
        walking[next] = q;
        next += held.goes_left(p);
      }
      start = held.before(start);
      std::swap(targets, walking);
      count = next;
    }
  }
};

// One buffer of `size` entries, written before it is read: nothing clears it.
template <class T>
std::unique_ptr<T[]> uncleared(std::size_t size) {
  return size == 0 ? nullptr : std::make_unique_for_overwrite<T[]>(size);
}

// `scratch` is empty or holds one entry per row in each list (the values' lists only when values
// are carried). Without values, `first` and `second` are null.
template <class GoesLeft, class LookAhead>
std::size_t partition_in_place_on_pool(std::span<std::size_t> rows, double* first, double* second,
                                       const PartitionScratch& scratch, GoesLeft&& goes_left,
                                       LookAhead&& look_ahead, support::Pool& pool) {
  const std::size_t n = rows.size();
  const bool carrying = first != nullptr;
  VELTRANE_CHECK(scratch.rows.empty() ||
                     (scratch.rows.size() == n && scratch.marks.size() == n &&
                      (!carrying || (scratch.first.size() == n && scratch.second.size() == n))),
                 "the scratch of a pooled partition holds one entry per row");
  // Space of its own when none is handed over, each buffer written first below, on the pool.
  std::unique_ptr<std::uint16_t[]> own_marks;
  std::uint16_t* marks = scratch.marks.data();
  if (scratch.rows.empty()) {
    own_marks = uncleared<std::uint16_t>(n);
    marks = own_marks.get();
  }
  std::size_t* data = rows.data();

  constexpr std::size_t kLookAhead = 32;
  const std::vector<std::size_t> chunk_lefts =
      support::parallel_map_chunks(&pool, n, kMarkChunk, [&](std::size_t begin, std::size_t end) {
        std::size_t left = 0;
        for (std::size_t j = begin; j < end; ++j) {
          if (j + kLookAhead < end) {
            look_ahead(data[j + kLookAhead]);
          }
          const std::size_t go_left = goes_left(data[j]) ? 1 : 0;
          marks[j] = static_cast<std::uint16_t>(left | (go_left << 15));
          left += go_left;
        }
        return left;
      });
  const std::size_t chunks = chunk_lefts.size();
  std::vector<std::size_t> offsets(chunks);
  std::size_t total_left = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    offsets[c] = total_left;
    total_left += chunk_lefts[c];
  }
  if (total_left == 0 || total_left == n) {
    return total_left;  // every row stays
  }
  // In space of its own, whose fresh pages the system clears as they are first written, copying
  // the entries below L aside and writing them back outweighs the single pass once a quarter or
  // more of the rows go left (measured from 256k to 1M rows on 4 threads): the swaps then run over
  // the marks on the calling thread. Space handed over is usually written already, by the nodes of
  // an earlier tree, and there the pooled form wins at any side.
  if (scratch.rows.empty() && total_left >= n / 4) {
    return partition_in_place(
        rows, [&](std::size_t j, std::size_t) { return (marks[j] & kMarkLeft) != 0; }, NoLookAhead{}, first, second);
  }

  std::unique_ptr<std::size_t[]> own_rows;
  std::unique_ptr<double[]> own_first;
  std::unique_ptr<double[]> own_second;
  std::size_t* spare_rows = scratch.rows.data();
  double* spare_first = scratch.first.data();
  double* spare_second = scratch.second.data();
  if (scratch.rows.empty()) {
    own_rows = uncleared<std::size_t>(total_left);
    own_first = uncleared<double>(carrying ? total_left : 0);
    own_second = uncleared<double>(carrying ? total_left : 0);
    spare_rows = own_rows.get();
    spare_first = own_first.get();
    spare_second = own_second.get();
  }
  support::parallel_map_chunks(&pool, total_left, kMarkChunk, [&](std::size_t begin, std::size_t end) {
    std::copy(data + begin, data + end, spare_rows + begin);
    if (carrying) {
      std::copy(first + begin, first + end, spare_first + begin);
      std::copy(second + begin, second + end, spare_second + begin);
    }
  });

  const Placement placement{data, first, second, spare_rows, spare_first, spare_second, marks, offsets.data()};
  // The chunks that hold rows below L, then the pieces of [L, n).
  const std::size_t left_chunks = (total_left + kMarkChunk - 1) / kMarkChunk;
  const std::size_t pieces = left_chunks;
  const std::size_t right_count = n - total_left;
  support::parallel_for(&pool, left_chunks + pieces, [&](std::size_t task) {
    if (task < left_chunks) {
      const std::size_t begin = task * kMarkChunk;
      const std::size_t end = std::min(total_left, begin + kMarkChunk);
      // A chunk cut at L holds the left rows counted before L in it.
      const std::size_t count = end % kMarkChunk == 0 ? chunk_lefts[task] : (marks[end] & kMarkCount);
      placement.place_left(begin, end, offsets[task], count);
      return;
    }
    const std::size_t piece = task - left_chunks;
    thread_local std::vector<std::size_t> targets;
    thread_local std::vector<std::size_t> walking;
    const std::size_t begin = total_left + support::pool_detail::task_begin(right_count, pieces, piece);
    const std::size_t end = total_left + support::pool_detail::task_begin(right_count, pieces, piece + 1);
    placement.resolve(begin, end, end < n ? placement.before(end) : total_left, targets, walking);
  });
  return total_left;
}

// The in-place swaps, applied as well to two lists of values aligned with the rows when `first`
// is not null. On a pool it works in `scratch` (see `partition_in_place_on_pool`).
struct InPlaceSplit {
  double* first = nullptr;
  double* second = nullptr;
  PartitionScratch scratch;

  template <class GoesLeft, class LookAhead = NoLookAhead>
  std::size_t operator()(std::span<std::size_t> rows, GoesLeft&& goes_left, LookAhead&& look_ahead = {}) const {
    return partition_in_place(rows, std::forward<GoesLeft>(goes_left), std::forward<LookAhead>(look_ahead), first,
                              second);
  }

  // `goes_left(row)` and `look_ahead(row)` are asked from any thread.
  template <class GoesLeft, class LookAhead>
  std::size_t on_pool(std::span<std::size_t> rows, GoesLeft&& goes_left, LookAhead&& look_ahead,
                      support::Pool& pool) const {
    return partition_in_place_on_pool(rows, first, second, scratch, std::forward<GoesLeft>(goes_left),
                                      std::forward<LookAhead>(look_ahead), pool);
  }
};

template <class Split>
concept SplitsOnPool = requires(const Split& split, std::span<std::size_t> rows, support::Pool& pool) {
  split.on_pool(rows, [](std::size_t) { return true; }, [](std::size_t) {}, pool);
};

struct OrderKeepingSplit {
  template <class GoesLeft, class LookAhead = NoLookAhead>
  std::size_t operator()(std::span<std::size_t> rows, GoesLeft&& goes_left, LookAhead&& look_ahead = {}) const {
    return partition_keeping_order(rows, std::forward<GoesLeft>(goes_left), std::forward<LookAhead>(look_ahead));
  }
};

[[noreturn]] void fail_row_outside_column(std::size_t row, std::size_t column, std::size_t size) {
  support::fail_internal("row < size",
                         "row " + std::to_string(row) + " is outside binned column " + std::to_string(column) +
                             " of " + std::to_string(size) + " rows",
                         __FILE__, __LINE__);
}

// A column stored as one bin per row, row r at position(r); `bin_goes_left(bin)` decides a stored
// value. With a pool, a large node is partitioned on the pool (by a split that can) into the
// arrangement a single pass leaves.
template <class T, class Position, class BinGoesLeft, class Split>
std::size_t partition_dense(std::span<const T> storage, std::size_t covered_rows, Position position,
                            std::size_t column, std::span<std::size_t> rows, BinGoesLeft&& bin_goes_left,
                            Split&& split, support::Pool* pool) {
  const T* bins = storage.data();
  const auto goes_left = [&](std::size_t row) {
    if (row >= covered_rows) [[unlikely]] {
      fail_row_outside_column(row, column, covered_rows);
    }
    return bin_goes_left(bins[position(row)]);
  };
  // A node's rows are a sparse subset of the column, mostly a cache line each: the line of a row
  // ahead is requested while this one is tested.
  const auto look_ahead = [&](std::size_t row) {
    if (row < covered_rows) {
      __builtin_prefetch(bins + position(row));
    }
  };
  const std::size_t n = rows.size();
  if constexpr (SplitsOnPool<std::remove_cvref_t<Split>>) {
    if (pool != nullptr && n >= kPooledPartitionMinRows) {
      return split.on_pool(rows, goes_left, look_ahead, *pool);
    }
  }
  // A smaller node of more than one chunk of rows reads its column on the pool into one side per
  // row; the swaps then run over those sides on the calling thread, in the same order.
  if (pool != nullptr && n > support::kRowChunk) {
    // Every side is written below: no pass to clear them first.
    const auto sides = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    const std::size_t* incoming = rows.data();
    constexpr std::size_t kLookAhead = 32;
    support::for_row_chunks(pool, n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        if (j + kLookAhead < end) {
          look_ahead(incoming[j + kLookAhead]);
        }
        sides[j] = goes_left(incoming[j]) ? 1 : 0;
      }
    });
    return split(rows, [&](std::size_t j, std::size_t) { return sides[j] != 0; });
  }
  return split(rows, [&](std::size_t, std::size_t row) { return goes_left(row); }, look_ahead);
}

template <class Split>
std::size_t split_rows_for_binary_split(const data::TableAccess& table, std::size_t feature,
                                        std::uint16_t threshold_bin, bool missing_goes_right,
                                        std::span<std::size_t> rows, Split split, support::Pool* pool = nullptr) {
  const std::size_t missing = table.numeric_bin_cap();
  const bool binary = table.is_binary_binned_feature(feature);
  const std::size_t threshold = threshold_bin;

  // Whether a stored bin value goes left, for every value a byte can hold. A dense binary column
  // stores 0 (false), 1 (true) and 2 (missing); its threshold bin plays no part.
  std::array<bool, 256> small_bins_left{};
  for (std::size_t bin = 0; bin < small_bins_left.size(); ++bin) {
    if (binary) {
      small_bins_left[bin] = bin == 0 || (bin == 2 && !missing_goes_right);
    } else {
      small_bins_left[bin] = bin == missing ? !missing_goes_right : bin <= threshold;
    }
  }

  const data::BinnedColumnStorage storage = data::binned_column_storage(table, feature);
  switch (storage.data.layout) {
    case Layout::U8:
      return data::visit_positions(storage, [&](auto position) {
        return partition_dense(storage.data.u8, storage.covered_rows(storage.data.u8.size()), position, feature, rows,
                               [&](std::uint8_t bin) { return small_bins_left[bin]; }, split, pool);
      });
    case Layout::U16:
      return data::visit_positions(storage, [&](auto position) {
        return partition_dense(storage.data.u16, storage.covered_rows(storage.data.u16.size()), position, feature,
                               rows, [&](std::uint16_t bin) {
                                 if (bin < small_bins_left.size()) {
                                   return small_bins_left[bin];
                                 }
                                 // Only numeric columns hold wide bins; a binary column stores 0, 1 and 2.
                                 return !binary && (bin == missing ? !missing_goes_right : bin <= threshold);
                               },
                               split, pool);
      });
    case Layout::SparseOnes: {
      // A sparse column is binary without missing values: its zeros go left.
      const std::size_t n_rows = table.n_rows();
      VELTRANE_CHECK(binary, "a column stored as sparse ones must be binary");
      // The ones as one bit per stored row up to the last one: a node's rows come in any order,
      // and a bit is read in one step where a search through the ones takes several.
      const std::span<const std::size_t> ones = storage.data.ones;
      const std::size_t covered = ones.empty() ? 0 : ones.back() + 1;
      std::vector<std::uint64_t> bits((covered + 63) / 64, 0);
      for (const std::size_t one : ones) {
        bits[one / 64] |= std::uint64_t{1} << (one % 64);
      }
      return data::visit_positions(storage, [&](auto position) {
        return split(rows, [&](std::size_t, std::size_t row) {
          VELTRANE_CHECK(row < n_rows, "row " + std::to_string(row) + " is outside the table of " +
                                           std::to_string(n_rows) + " rows");
          const std::size_t at = position(row);
          return at >= covered || ((bits[at / 64] >> (at % 64)) & 1) == 0;
        });
      });
    }
    case Layout::None:
      break;
  }
  if (binary) {
    return split(rows, [&](std::size_t, std::size_t row) {
      const std::optional<bool> value = table.binned_boolean_value(feature, row);
      return value.has_value() ? !*value : !missing_goes_right;
    });
  }
  return split(rows, [&](std::size_t, std::size_t row) {
    const std::size_t bin = table.binned_value(feature, row);
    return bin == missing ? !missing_goes_right : bin <= threshold;
  });
}

}  // namespace

std::size_t partition_rows_for_binary_split(const data::TableAccess& table, std::size_t feature,
                                            std::uint16_t threshold_bin, bool missing_goes_right,
                                            std::span<std::size_t> rows, support::Pool* pool) {
  return split_rows_for_binary_split(table, feature, threshold_bin, missing_goes_right, rows, InPlaceSplit{}, pool);
}

PartitionSpace::PartitionSpace(std::size_t rows, bool carries_values, const support::Pool* pool) {
  if (pool == nullptr || rows < kPooledPartitionMinRows) {
    return;
  }
  size_ = rows;
  rows_ = uncleared<std::size_t>(rows);
  first_ = uncleared<double>(carries_values ? rows : 0);
  second_ = uncleared<double>(carries_values ? rows : 0);
  marks_ = uncleared<std::uint16_t>(rows);
}

bool PartitionSpace::holds(std::size_t rows, const support::Pool* pool) const {
  if (pool == nullptr || rows < kPooledPartitionMinRows) {
    return true;
  }
  return size_ >= rows && first_ != nullptr;
}

PartitionScratch PartitionSpace::range(std::size_t offset, std::size_t size) const {
  if (size_ == 0) {
    return {};
  }
  VELTRANE_CHECK(offset <= size_ && size <= size_ - offset, "a node's range lies inside its row list");
  const std::size_t values = first_ != nullptr ? size : 0;
  return {std::span<std::size_t>(rows_.get() + offset, size),
          std::span<double>(first_.get() + (values != 0 ? offset : 0), values),
          std::span<double>(second_.get() + (values != 0 ? offset : 0), values),
          std::span<std::uint16_t>(marks_.get() + offset, size)};
}

std::size_t partition_rows_and_values_for_binary_split(const data::TableAccess& table, std::size_t feature,
                                                       std::uint16_t threshold_bin, bool missing_goes_right,
                                                       std::span<std::size_t> rows, std::span<double> first,
                                                       std::span<double> second, support::Pool* pool,
                                                       const PartitionScratch& scratch) {
  VELTRANE_CHECK(first.size() == rows.size() && second.size() == rows.size(),
                 "the values carried by a partition hold one entry per row");
  return split_rows_for_binary_split(table, feature, threshold_bin, missing_goes_right, rows,
                                     InPlaceSplit{first.data(), second.data(), scratch}, pool);
}

std::size_t partition_rows_for_binary_split_keeping_order(const data::TableAccess& table, std::size_t feature,
                                                          std::uint16_t threshold_bin, bool missing_goes_right,
                                                          std::span<std::size_t> rows) {
  return split_rows_for_binary_split(table, feature, threshold_bin, missing_goes_right, rows, OrderKeepingSplit{});
}

}  // namespace veltrane::tree
