#include "core/tree/shared.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numeric>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include "core/sampling/sampling.h"
#include "support/check.h"
#include "support/float_order.h"
#include "support/rng.h"

namespace veltrane::tree {

std::vector<core::FeaturePreprocessing> capture_feature_preprocessing_in_pool(const data::TableAccess& table,
                                                                            support::Pool* pool) {
  std::vector<std::vector<core::FeaturePreprocessing>> captured = support::parallel_map(
      pool, table.n_features(),
      [&](std::size_t feature) { return core::capture_feature_preprocessing(table, feature, feature + 1); });
  std::vector<core::FeaturePreprocessing> preprocessing;
  preprocessing.reserve(captured.size());
  for (std::vector<core::FeaturePreprocessing>& one : captured) {
    VELTRANE_CHECK(one.size() == 1, "one feature's preprocessing is one entry");
    preprocessing.push_back(std::move(one.front()));
  }
  return preprocessing;
}

std::expected<std::vector<double>, DecisionTreeError> read_finite_targets(const data::TableAccess& table) {
  const std::size_t n = table.n_rows();
  if (n == 0) {
    return std::unexpected(DecisionTreeError::empty_target());
  }
  std::vector<double> targets(n);
  for (std::size_t row = 0; row < n; ++row) {
    const double target = table.target_value(row);
    if (!std::isfinite(target)) {
      return std::unexpected(DecisionTreeError::non_finite_target(target, row));
    }
    targets[row] = target;
  }
  return targets;
}

std::uint64_t row_set_hash(std::span<const std::size_t> rows) {
  if (rows.empty()) {
    return 0;
  }
  // Xor, sum and a sum of rotations by the row itself: each is commutative, so the order of the
  // rows cannot matter, while together they tell apart sets that one of them alone would merge.
  std::uint64_t xor_all = 0;
  std::uint64_t sum = 0;
  std::uint64_t rotated_sum = 0;
  for (const std::size_t row : rows) {
    const std::uint64_t r = row;
    const std::uint64_t u = mix64(r + kGoldenGamma);
    xor_all ^= u;
    sum += u;
    rotated_sum += std::rotl(u, static_cast<int>(r % 64));
  }
  const std::uint64_t n = rows.size();
  return std::rotl(sum, 7) ^ std::rotl(rotated_sum, 19) ^ xor_all ^ (n * kMixMultiplier1);
}

std::uint64_t bin_list_hash(std::span<const std::uint16_t> bins) {
  std::uint64_t xor_all = 0;
  std::uint64_t rotated_sum = 0;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    const std::uint64_t position = i;
    const std::uint64_t u = mix64((position << 16) | bins[i]);
    xor_all ^= u;
    rotated_sum += std::rotl(u, static_cast<int>(position % 64));
  }
  const std::uint64_t n = bins.size();
  return xor_all ^ std::rotl(rotated_sum, 13) ^ (n * kMixMultiplier2);
}

std::uint64_t node_seed(std::uint64_t seed, std::size_t depth, std::span<const std::size_t> rows, std::uint64_t salt) {
  const std::uint64_t d = depth;
  return mix64(mix64(row_set_hash(rows)) ^ seed ^ std::rotl(d * kGoldenGamma, 17) ^ salt);
}

std::optional<std::uint16_t> choose_random_threshold(std::span<const std::uint16_t> candidate_bins,
                                                     std::size_t feature, std::span<const std::size_t> rows,
                                                     std::uint64_t salt) {
  if (candidate_bins.empty()) {
    return std::nullopt;
  }
  const std::uint64_t len = candidate_bins.size();
  const std::uint64_t seed = mix64(mix64(row_set_hash(rows)) ^ mix64(bin_list_hash(candidate_bins)) ^
                                   static_cast<std::uint64_t>(feature) ^ salt ^ std::rotl(len * kGoldenGamma, 17));
  auto rng = support::ChaCha12Rng::seed_from_u64(seed);
  return candidate_bins[static_cast<std::size_t>(rng.bounded_u64(len))];
}

std::vector<std::size_t> node_candidate_feature_indices(const data::TableAccess& table,
                                                        const DecisionTreeOptions& options, std::size_t depth,
                                                        std::span<const std::size_t> rows, std::uint64_t salt) {
  const std::uint64_t seed = options.max_features.has_value() ? node_seed(options.seed, depth, rows, salt) : 0;
  return candidate_feature_indices(table, options.max_features, seed);
}

std::vector<std::size_t> candidate_feature_indices(const data::TableAccess& table,
                                                   std::optional<std::size_t> max_features, std::uint64_t seed) {
  const std::size_t n = table.n_features();
  std::vector<std::size_t> subset;
  if (max_features.has_value()) {
    subset = sampling::sample_feature_subset(n, *max_features, seed);
  } else {
    subset.resize(n);
    std::iota(subset.begin(), subset.end(), std::size_t{0});
  }
  if (table.canaries() == 0) {
    return subset;
  }
  std::vector<bool> sampled(n, false);
  for (const std::size_t feature : subset) {
    sampled[feature] = true;
  }
  std::vector<std::size_t> columns;
  const std::size_t count = table.binned_feature_count();
  for (std::size_t column = 0; column < count; ++column) {
    const data::BinnedColumnKind kind = table.binned_column_kind(column);
    const std::size_t source = kind.is_canary() ? kind.source_feature() : column;
    if (source < n && sampled[source]) {
      columns.push_back(column);
    }
  }
  return columns;
}

bool feature_sample_is_cheaper_than_subtraction(const data::TableAccess& table, const DecisionTreeOptions& options) {
  const std::size_t features = table.n_features();
  return options.max_features.has_value() && 2 * std::min(*options.max_features, features) < features;
}

namespace {

using data::BinnedColumnData;
using Layout = BinnedColumnData::Layout;

// The in-place swap scheme: rows[j] that goes left is swapped with rows[i]. Positions after j are
// untouched when j is read, so rows are tested in their incoming order.
// `look_ahead(row)` is told of a row some way ahead of the one tested, whose test has not run yet.
struct NoLookAhead {
  void operator()(std::size_t) const {}
};

template <class GoesLeft, class LookAhead = NoLookAhead>
std::size_t partition_in_place(std::span<std::size_t> rows, GoesLeft&& goes_left, LookAhead&& look_ahead = {}) {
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
    const std::size_t go_left = goes_left(row) ? 1 : 0;
    const std::size_t swap_mask = std::size_t{0} - go_left;  // all ones when the row goes left
    const std::size_t difference = (row ^ displaced) & swap_mask;
    data[j] = row ^ difference;
    data[left] = displaced ^ difference;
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
    const std::size_t go_left = goes_left(row) ? 1 : 0;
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
// value.
template <class T, class Position, class BinGoesLeft, class Split>
std::size_t partition_dense(std::span<const T> storage, std::size_t covered_rows, Position position,
                            std::size_t column, std::span<std::size_t> rows, BinGoesLeft&& bin_goes_left,
                            Split&& split) {
  const T* bins = storage.data();
  // A node's rows are a sparse subset of the column, mostly a cache line each: the line of a row
  // ahead is requested while this one is tested.
  return split(
      rows,
      [&](std::size_t row) {
        if (row >= covered_rows) [[unlikely]] {
          fail_row_outside_column(row, column, covered_rows);
        }
        return bin_goes_left(bins[position(row)]);
      },
      [&](std::size_t row) {
        if (row < covered_rows) {
          __builtin_prefetch(bins + position(row));
        }
      });
}

template <class Split>
std::size_t split_rows_for_binary_split(const data::TableAccess& table, std::size_t feature,
                                        std::uint16_t threshold_bin, bool missing_goes_right,
                                        std::span<std::size_t> rows, Split split) {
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
                               [&](std::uint8_t bin) { return small_bins_left[bin]; }, split);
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
                               split);
      });
    case Layout::SparseOnes: {
      // A sparse column is binary without missing values: its zeros go left.
      const std::size_t n_rows = table.n_rows();
      VELTRANE_CHECK(binary, "a column stored as sparse ones must be binary");
      SparseOnesLookup lookup(storage.data.ones);
      return data::visit_positions(storage, [&](auto position) {
        return split(rows, [&](std::size_t row) {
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
    return split(rows, [&](std::size_t row) {
      const std::optional<bool> value = table.binned_boolean_value(feature, row);
      return value.has_value() ? !*value : !missing_goes_right;
    });
  }
  return split(rows, [&](std::size_t row) {
    const std::size_t bin = table.binned_value(feature, row);
    return bin == missing ? !missing_goes_right : bin <= threshold;
  });
}

}  // namespace

std::size_t partition_rows_for_binary_split(const data::TableAccess& table, std::size_t feature,
                                            std::uint16_t threshold_bin, bool missing_goes_right,
                                            std::span<std::size_t> rows) {
  return split_rows_for_binary_split(table, feature, threshold_bin, missing_goes_right, rows, InPlaceSplit{});
}

std::size_t partition_rows_for_binary_split_keeping_order(const data::TableAccess& table, std::size_t feature,
                                                          std::uint16_t threshold_bin, bool missing_goes_right,
                                                          std::span<std::size_t> rows) {
  return split_rows_for_binary_split(table, feature, threshold_bin, missing_goes_right, rows, OrderKeepingSplit{});
}

std::size_t canary_filter_inspected_count(const core::CanaryFilter& filter, std::size_t candidates) {
  if (candidates == 0) {
    return 0;
  }
  const std::size_t requested = std::visit(
      [&](const auto& form) -> std::size_t {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, core::CanaryFilter::TopN>) {
          return form.n;
        } else {
          // ceil(f * m) converted with saturation: NaN and negative values give 0, values beyond
          // the integer range its maximum.
          const double wanted = std::ceil(form.fraction * static_cast<double>(candidates));
          if (!(wanted > 0.0)) {
            return 0;
          }
          if (wanted >= 18446744073709551616.0) {
            return std::numeric_limits<std::size_t>::max();
          }
          return static_cast<std::size_t>(wanted);
        }
      },
      filter.value);
  return std::min(std::max<std::size_t>(requested, 1), candidates);
}

std::vector<std::size_t> rank_positions_by_score(std::span<const double> scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return support::total_less(scores[b], scores[a]); });
  return order;
}

std::vector<std::size_t> rank_positions_by_score(std::span<const double> scores, std::size_t count) {
  // A partial sort of a small prefix beats the full stable sort; the index breaks ties, which makes
  // the comparison a strict total order whose first `count` are exactly the stable sort's.
  if (count >= scores.size() / 4) {
    std::vector<std::size_t> order = rank_positions_by_score(scores);
    order.resize(std::min(count, order.size()));
    return order;
  }
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto before = [&](std::size_t a, std::size_t b) {
    const std::strong_ordering by_score = support::total_cmp(scores[b], scores[a]);
    return by_score < 0 || (by_score == 0 && a < b);
  };
  const auto middle = order.begin() + static_cast<std::ptrdiff_t>(count);
  std::nth_element(order.begin(), middle, order.end(), before);
  std::sort(order.begin(), middle, before);
  order.resize(count);
  return order;
}

std::vector<bool> top_score_positions(std::span<const double> scores, std::size_t count) {
  const std::vector<std::size_t> order = rank_positions_by_score(scores, count);
  std::vector<bool> in_top(scores.size(), false);
  for (std::size_t i = 0; i < std::min(count, order.size()); ++i) {
    in_top[order[i]] = true;
  }
  return in_top;
}

}  // namespace veltrane::tree
