#include "core/tree/partition.h"

#include <array>
#include <memory>
#include <bit>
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

struct InPlaceSplit {
  template <class GoesLeft, class LookAhead = NoLookAhead>
  std::size_t operator()(std::span<std::size_t> rows, GoesLeft&& goes_left, LookAhead&& look_ahead = {}) const {
    return partition_in_place(rows, std::forward<GoesLeft>(goes_left), std::forward<LookAhead>(look_ahead));
  }
};

// The in-place swaps, applied as well to two lists of values aligned with the rows.
struct InPlaceSplitCarrying {
  double* first;
  double* second;

  template <class GoesLeft, class LookAhead = NoLookAhead>
  std::size_t operator()(std::span<std::size_t> rows, GoesLeft&& goes_left, LookAhead&& look_ahead = {}) const {
    return partition_in_place(rows, std::forward<GoesLeft>(goes_left), std::forward<LookAhead>(look_ahead), first,
                              second);
  }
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
// value. With a pool, a large node's rows read their bins first, in chunks on the pool, into one
// side per row; the swaps then run over those sides on the calling thread, in the same order, so
// the rows end up exactly where a single pass leaves them.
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
  const std::size_t n = rows.size();
  // A node of more than one chunk of rows reads its column on the pool; a smaller one on the
  // calling thread.
  if (pool != nullptr && n > support::kRowChunk) {
    // Every side is written below: no pass to clear them first.
    const auto sides = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    const std::size_t* incoming = rows.data();
    constexpr std::size_t kLookAhead = 32;
    support::for_row_chunks(pool, n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        if (j + kLookAhead < end && incoming[j + kLookAhead] < covered_rows) {
          __builtin_prefetch(bins + position(incoming[j + kLookAhead]));
        }
        sides[j] = goes_left(incoming[j]) ? 1 : 0;
      }
    });
    return split(rows, [&](std::size_t j, std::size_t) { return sides[j] != 0; });
  }
  // A node's rows are a sparse subset of the column, mostly a cache line each: the line of a row
  // ahead is requested while this one is tested.
  return split(
      rows, [&](std::size_t, std::size_t row) { return goes_left(row); },
      [&](std::size_t row) {
        if (row < covered_rows) {
          __builtin_prefetch(bins + position(row));
        }
      });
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
      SparseOnesLookup lookup(storage.data.ones);
      return data::visit_positions(storage, [&](auto position) {
        return split(rows, [&](std::size_t, std::size_t row) {
          VELTRANE_CHECK(row < n_rows, "row " + std::to_string(row) + " is outside the table of " +
                                           std::to_string(n_rows) + " rows");
          return !lookup.contains(position(row));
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

std::size_t partition_rows_and_values_for_binary_split(const data::TableAccess& table, std::size_t feature,
                                                       std::uint16_t threshold_bin, bool missing_goes_right,
                                                       std::span<std::size_t> rows, std::span<double> first,
                                                       std::span<double> second, support::Pool* pool) {
  VELTRANE_CHECK(first.size() == rows.size() && second.size() == rows.size(),
                 "the values carried by a partition hold one entry per row");
  return split_rows_for_binary_split(table, feature, threshold_bin, missing_goes_right, rows,
                                     InPlaceSplitCarrying{first.data(), second.data()}, pool);
}

std::size_t partition_rows_for_binary_split_keeping_order(const data::TableAccess& table, std::size_t feature,
                                                          std::uint16_t threshold_bin, bool missing_goes_right,
                                                          std::span<std::size_t> rows) {
  return split_rows_for_binary_split(table, feature, threshold_bin, missing_goes_right, rows, OrderKeepingSplit{});
}

}  // namespace veltrane::tree
