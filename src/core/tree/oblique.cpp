#include "core/tree/oblique.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "support/check.h"
#include "support/float_order.h"

namespace veltrane::tree {

std::optional<double> oblique_feature_value(const data::TableAccess& table, std::size_t feature, std::size_t row) {
  if (feature < table.n_features()) {
    if (table.is_missing(feature, row)) {
      return std::nullopt;
    }
    return table.feature_value(feature, row);
  }
  // Canary columns have no raw values; their bins stand in for them.
  if (table.is_binary_binned_feature(feature)) {
    const std::optional<bool> value = table.binned_boolean_value(feature, row);
    if (!value.has_value()) {
      return std::nullopt;
    }
    return *value ? 1.0 : 0.0;
  }
  const std::uint16_t bin = table.binned_value(feature, row);
  if (bin == table.numeric_bin_cap()) {
    return std::nullopt;
  }
  return static_cast<double>(bin);
}

namespace {

bool feature_is_missing(const data::TableAccess& table, std::size_t feature, std::size_t row) {
  if (feature < table.n_features()) {
    return table.is_missing(feature, row);
  }
  if (table.is_binary_binned_feature(feature)) {
    return !table.binned_boolean_value(feature, row).has_value();
  }
  return table.binned_value(feature, row) == table.numeric_bin_cap();
}

}  // namespace

std::uint8_t missing_mask_for_pair(const data::TableAccess& table, const FeaturePair& pair, std::size_t row) {
  std::uint8_t mask = 0;
  if (feature_is_missing(table, pair[0], row)) {
    mask |= kFirstFeatureMissing;
  }
  if (feature_is_missing(table, pair[1], row)) {
    mask |= kSecondFeatureMissing;
  }
  return mask;
}

std::optional<std::vector<ProjectedRow>> projected_rows_for_pair(const data::TableAccess& table,
                                                                 std::span<const std::size_t> rows,
                                                                 const FeaturePair& pair,
                                                                 const ObliqueWeights& weights) {
  std::vector<ProjectedRow> projected;
  projected.reserve(rows.size());
  for (const std::size_t row : rows) {
    const std::optional<double> first = oblique_feature_value(table, pair[0], row);
    const std::optional<double> second = oblique_feature_value(table, pair[1], row);
    if (!first.has_value() || !second.has_value()) {
      return std::nullopt;
    }
    // Two products, then their sum (contraction into a fused multiply-add is off for the build).
    const double a = weights[0] * *first;
    const double b = weights[1] * *second;
    const double projection = a + b;
    if (!std::isfinite(projection)) {
      return std::nullopt;
    }
    projected.push_back({row, projection});
  }
  // Sorting integer keys with the position as the tie-break gives the stable order of the total
  // order without comparing doubles through it at every step.
  std::vector<std::pair<std::int64_t, std::size_t>> keys(projected.size());
  for (std::size_t i = 0; i < projected.size(); ++i) {
    keys[i] = {support::total_order_key(projected[i].projection), i};
  }
  std::sort(keys.begin(), keys.end());
  std::vector<ProjectedRow> sorted;
  sorted.reserve(projected.size());
  for (const auto& key : keys) {
    sorted.push_back(projected[key.second]);
  }
  return sorted;
}

NodeObliqueValues::NodeObliqueValues(const data::TableAccess& table, std::span<const std::size_t> rows,
                                     std::span<const FeaturePair> pairs, support::Pool* pool)
    : rows_(rows.size()) {
  for (const FeaturePair& pair : pairs) {
    columns_.push_back(pair[0]);
    columns_.push_back(pair[1]);
  }
  std::sort(columns_.begin(), columns_.end());
  columns_.erase(std::unique(columns_.begin(), columns_.end()), columns_.end());
  values_.assign(columns_.size() * rows_, 0.0);
  missing_.assign(columns_.size() * rows_, 0);
  support::parallel_map(columns_.size() >= 2 ? pool : nullptr, columns_.size(), [&](std::size_t c) {
    double* values = values_.data() + c * rows_;
    std::uint8_t* missing = missing_.data() + c * rows_;
    for (std::size_t j = 0; j < rows_; ++j) {
      const std::optional<double> value = oblique_feature_value(table, columns_[c], rows[j]);
      if (value.has_value()) {
        values[j] = *value;
      } else {
        missing[j] = 1;
      }
    }
  });
}

std::size_t NodeObliqueValues::slot(std::size_t column) const {
  const auto found = std::lower_bound(columns_.begin(), columns_.end(), column);
  VELTRANE_CHECK(found != columns_.end() && *found == column,
                 "column " + std::to_string(column) + " was not read for the node's pairs");
  return static_cast<std::size_t>(found - columns_.begin());
}

std::span<const double> NodeObliqueValues::values(std::size_t column) const {
  return std::span<const double>(values_).subspan(slot(column) * rows_, rows_);
}

std::span<const std::uint8_t> NodeObliqueValues::missing(std::size_t column) const {
  return std::span<const std::uint8_t>(missing_).subspan(slot(column) * rows_, rows_);
}

namespace {

// The total order's key of a projection with its sign bit flipped, which orders as an unsigned
// integer.
inline std::uint64_t unsigned_order_key(double value) {
  return static_cast<std::uint64_t>(support::total_order_key(value)) ^ (std::uint64_t{1} << 63);
}

// Entries are a bucket key in the upper 32 bits and a position in the lower ones.
constexpr unsigned kPositionBits = 32;

// Counts every digit of the entries' bucket keys, `Passes` digits of `digit` bits, one table of
// `values` counts per digit.
template <unsigned Passes>
void count_digits(std::span<const std::uint64_t> entries, std::uint32_t* counts, unsigned digit, std::size_t values,
                  std::uint64_t mask) {
  for (const std::uint64_t entry : entries) {
    for (unsigned d = 0; d < Passes; ++d) {
      ++counts[d * values + ((entry >> (kPositionBits + d * digit)) & mask)];
    }
  }
}

// Sorts the entries by their bucket keys (`key_bits` wide), stably, in one to three counting
// passes of equal digits, lowest digit first. Positions come in ascending, so the result is the
// order of the entries as unsigned integers.
void sort_by_bucket(std::vector<std::uint64_t>& entries, std::vector<std::uint64_t>& scratch,
                    std::vector<std::uint32_t>& counts, unsigned key_bits) {
  const std::size_t m = entries.size();
  const unsigned passes = key_bits <= 12 ? 1 : key_bits <= 24 ? 2 : 3;
  const unsigned digit = (key_bits + passes - 1) / passes;
  const std::size_t values = std::size_t{1} << digit;
  const std::uint64_t mask = values - 1;
  counts.assign(passes * values, 0);
  switch (passes) {
    case 1:
      count_digits<1>(entries, counts.data(), digit, values, mask);
      break;
    case 2:
      count_digits<2>(entries, counts.data(), digit, values, mask);
      break;
    default:
      count_digits<3>(entries, counts.data(), digit, values, mask);
      break;
  }
  scratch.resize(m);
  for (unsigned d = 0; d < passes; ++d) {
    const unsigned shift = kPositionBits + d * digit;
    std::uint32_t* count = counts.data() + d * values;
    // A digit every entry shares leaves the order as it is.
    if (count[(entries[0] >> shift) & mask] == m) {
      continue;
    }
    std::uint32_t offset = 0;
    for (std::size_t v = 0; v < values; ++v) {
      const std::uint32_t here = count[v];
      count[v] = offset;
      offset += here;
    }
    const std::uint64_t* from = entries.data();
    std::uint64_t* to = scratch.data();
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint64_t entry = from[j];
      to[count[(entry >> shift) & mask]++] = entry;
    }
    entries.swap(scratch);
  }
}

// Runs of equal bucket keys up to this length are finished by insertion, longer ones by a
// comparison sort.
constexpr std::size_t kInsertionRun = 16;

}  // namespace

void split_pair_rows(std::span<const std::uint8_t> first_missing, std::span<const std::uint8_t> second_missing,
                     std::vector<std::uint32_t>& complete, std::array<std::vector<std::uint32_t>, 3>& missing) {
  complete.clear();
  for (std::vector<std::uint32_t>& list : missing) {
    list.clear();
  }
  for (std::size_t j = 0; j < first_missing.size(); ++j) {
    const unsigned mask = static_cast<unsigned>(first_missing[j]) | (static_cast<unsigned>(second_missing[j]) << 1U);
    if (mask == 0) {
      complete.push_back(static_cast<std::uint32_t>(j));
    } else {
      missing[mask - 1].push_back(static_cast<std::uint32_t>(j));
    }
  }
}

void sort_projections(std::span<const double> values, std::vector<std::uint32_t>& order,
                      std::vector<std::uint64_t>& entries, std::vector<std::uint64_t>& scratch,
                      std::vector<std::uint32_t>& counts) {
  const std::size_t m = values.size();
  order.resize(m);
  // The total order with the position as the tie-break: the stable ascending order.
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    const std::uint64_t ka = unsigned_order_key(values[a]);
    const std::uint64_t kb = unsigned_order_key(values[b]);
    return ka < kb || (ka == kb && a < b);
  };
  if (m < 64) {
    for (std::size_t j = 0; j < m; ++j) {
      order[j] = static_cast<std::uint32_t>(j);
    }
    std::sort(order.begin(), order.end(), before);
    return;
  }
  // Bucket keys that never decrease along the total order, so that sorting by them and then each
  // run of equal keys by the total order sorts the whole. Where the values' range allows, the
  // keys place each value within that range in 2^bits equal steps, a few buckets per entry, so
  // runs are short and the counting passes few; every step of (v - lo) * scale is a rounded
  // monotone operation, so the keys are monotone. Otherwise the keys are the upper halves of the
  // total order's keys.
  // Four running extremes each, so that the comparisons do not wait on one another; any of the
  // zeros may come out as an extreme, which places the buckets just the same.
  std::array<double, 4> lows = {values[0], values[0], values[0], values[0]};
  std::array<double, 4> highs = lows;
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      const double v = values[i + l];
      lows[l] = v < lows[l] ? v : lows[l];
      highs[l] = v > highs[l] ? v : highs[l];
    }
  }
  for (; i < m; ++i) {
    lows[0] = values[i] < lows[0] ? values[i] : lows[0];
    highs[0] = values[i] > highs[0] ? values[i] : highs[0];
  }
  const double lo = std::min(std::min(lows[0], lows[1]), std::min(lows[2], lows[3]));
  const double hi = std::max(std::max(highs[0], highs[1]), std::max(highs[2], highs[3]));
  unsigned key_bits = std::min(32U, static_cast<unsigned>(std::bit_width(m)) + 2U);
  const double range = hi - lo;
  const double steps = std::ldexp(1.0, static_cast<int>(key_bits));
  const double scale = steps / range;
  entries.resize(m);
  if (range > 0.0 && std::isfinite(range) && std::isfinite(scale)) {
    const double last = steps - 1.0;
    for (std::size_t j = 0; j < m; ++j) {
      // Non-negative, so truncation is the floor.
      const double step = (values[j] - lo) * scale;
      const auto bucket = static_cast<std::uint64_t>(step < last ? step : last);
      entries[j] = (bucket << kPositionBits) | j;
    }
  } else {
    key_bits = 32;
    for (std::size_t j = 0; j < m; ++j) {
      entries[j] = (unsigned_order_key(values[j]) & ~std::uint64_t{0xFFFFFFFF}) | j;
    }
  }
  sort_by_bucket(entries, scratch, counts, key_bits);
  // The entries' positions with their values' keys, in bucket order; the longest run of one bucket
  // bounds how far the finishing pass may move an entry.
  std::uint64_t* keys = scratch.data();
  std::size_t longest_run = 0;
  std::size_t run = 0;
  std::uint64_t previous_bucket = entries[0] >> kPositionBits;
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint64_t entry = entries[j];
    const std::uint64_t bucket = entry >> kPositionBits;
    const auto at = static_cast<std::uint32_t>(entry);
    run = bucket == previous_bucket ? run + 1 : 1;
    longest_run = run > longest_run ? run : longest_run;
    previous_bucket = bucket;
    order[j] = at;
    keys[j] = unsigned_order_key(values[at]);
  }
  if (longest_run <= kInsertionRun) {
    // One insertion pass over the whole list: an entry moves only past strictly greater keys, which
    // share its bucket, so it moves fewer places than the longest run and equal keys (which share a
    // bucket, in position order) keep the order of their positions.
    for (std::size_t j = 1; j < m; ++j) {
      const std::uint64_t key = keys[j];
      if (!(key < keys[j - 1])) {
        continue;
      }
      const std::uint32_t at = order[j];
      std::size_t to = j;
      do {
        keys[to] = keys[to - 1];
        order[to] = order[to - 1];
        --to;
      } while (to > 0 && keys[to - 1] > key);
      keys[to] = key;
      order[to] = at;
    }
    return;
  }
  for (std::size_t begin = 0; begin < m;) {
    const std::uint64_t bucket = entries[begin] >> kPositionBits;
    std::size_t end = begin + 1;
    while (end < m && (entries[end] >> kPositionBits) == bucket) {
      ++end;
    }
    if (end - begin > kInsertionRun) {
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(begin), order.begin() + static_cast<std::ptrdiff_t>(end),
                before);
    } else {
      // Insertion moves an entry only past strictly greater keys, so equal keys keep the order of
      // their positions.
      for (std::size_t j = begin + 1; j < end; ++j) {
        const std::uint32_t at = order[j];
        const std::uint64_t key = unsigned_order_key(values[at]);
        std::size_t to = j;
        while (to > begin && unsigned_order_key(values[order[to - 1]]) > key) {
          order[to] = order[to - 1];
          --to;
        }
        order[to] = at;
      }
    }
    begin = end;
  }
}

bool sorted_projections(std::span<const std::uint32_t> complete, std::span<const double> first,
                        std::span<const double> second, const ObliqueWeights& weights,
                        std::vector<double>& projections, std::vector<std::uint32_t>& order,
                        ProjectionSortBuffers& buffers) {
  const std::size_t m = complete.size();
  std::vector<double>& unsorted = buffers.unsorted;
  unsorted.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    // Two products, then their sum (contraction into a fused multiply-add is off for the build).
    const double a = weights[0] * first[complete[i]];
    const double b = weights[1] * second[complete[i]];
    unsorted[i] = a + b;
  }
  for (std::size_t i = 0; i < m; ++i) {
    if (!std::isfinite(unsorted[i])) {
      return false;
    }
  }
  sort_projections(unsorted, order, buffers.entries, buffers.scratch, buffers.counts);
  projections.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    projections[i] = unsorted[order[i]];
  }
  return true;
}

bool sorted_projections(std::span<const std::uint32_t> complete, std::span<const double> first,
                        std::span<const double> second, const ObliqueWeights& weights,
                        std::vector<double>& projections, std::vector<std::uint32_t>& order) {
  ProjectionSortBuffers buffers;
  return sorted_projections(complete, first, second, weights, projections, order, buffers);
}

bool sums_are_order_free(std::span<const double> terms, std::span<const double> bases) {
  int lowest = std::numeric_limits<int>::max();
  auto place = [&](double value) {
    if (!std::isfinite(value)) {
      return false;
    }
    if (value != 0.0) {
      int exponent = 0;
      const double fraction = std::frexp(std::fabs(value), &exponent);
      // The 53-bit integer significand, whose lowest set bit is the value's last bit.
      const auto significand = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
      lowest = std::min(lowest, exponent - 53 + std::countr_zero(significand));
    }
    return true;
  };
  double largest = 0.0;
  for (const double base : bases) {
    if (!place(base)) {
      return false;
    }
    largest = std::max(largest, std::fabs(base));
  }
  double magnitude = 0.0;
  for (const double term : terms) {
    if (!place(term)) {
      return false;
    }
    magnitude += std::fabs(term);
  }
  if (lowest == std::numeric_limits<int>::max()) {
    return true;  // every value is zero
  }
  // The bound's own rounding is far below the factor of two left between 2^52 g and 2^53 g.
  return std::isfinite(magnitude) && largest + magnitude < std::ldexp(1.0, 52 + lowest);
}

std::vector<FeaturePair> matched_canary_feature_pairs(const data::TableAccess& table,
                                                      std::span<const std::size_t> features) {
  // (round, source feature) -> canary column.
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> canary_of;
  const std::size_t count = table.binned_feature_count();
  for (std::size_t column = table.n_features(); column < count; ++column) {
    const data::BinnedColumnKind kind = table.binned_column_kind(column);
    if (const auto* canary = std::get_if<data::BinnedColumnKind::Canary>(&kind.value)) {
      canary_of[{canary->round, canary->source_feature_index}] = column;
    }
  }
  std::vector<FeaturePair> pairs;
  const std::size_t rounds = table.canaries();
  for (std::size_t i = 0; i < features.size(); ++i) {
    for (std::size_t j = i + 1; j < features.size(); ++j) {
      for (std::size_t round = 0; round < rounds; ++round) {
        const auto first = canary_of.find({round, features[i]});
        const auto second = canary_of.find({round, features[j]});
        if (first != canary_of.end() && second != canary_of.end()) {
          pairs.push_back({first->second, second->second});
        }
      }
    }
  }
  return pairs;
}

ObliqueCandidatePairs oblique_candidate_pairs(const data::TableAccess& table,
                                              std::span<const std::size_t> candidate_features) {
  const std::size_t n_features = table.n_features();
  std::vector<std::size_t> real;
  for (const std::size_t feature : candidate_features) {
    if (feature < n_features) {
      real.push_back(feature);
    }
  }
  ObliqueCandidatePairs pairs;
  if (real.size() < 2) {
    return pairs;
  }
  for (std::size_t a = 0; a < real.size(); ++a) {
    for (std::size_t b = a + 1; b < real.size(); ++b) {
      pairs.real.push_back({real[a], real[b]});
    }
  }
  pairs.canary = matched_canary_feature_pairs(table, real);
  return pairs;
}

std::size_t partition_rows_for_oblique_split(const data::TableAccess& table, const FeaturePair& pair,
                                             const ObliqueWeights& weights,
                                             const ObliqueMissingDirections& directions, std::span<std::size_t> rows,
                                             double threshold) {
  const bool both_missing_left = directions[0] != MissingBranchDirection::Node &&
                                 directions[1] != MissingBranchDirection::Node &&
                                 (std::fabs(weights[0]) >= std::fabs(weights[1]) ? directions[0] : directions[1]) ==
                                     MissingBranchDirection::Left;
  auto goes_left = [&](std::size_t row) {
    const std::optional<double> first = oblique_feature_value(table, pair[0], row);
    const std::optional<double> second = oblique_feature_value(table, pair[1], row);
    if (first.has_value() && second.has_value()) {
      const double a = weights[0] * *first;
      const double b = weights[1] * *second;
      return threshold >= a + b;  // false for a NaN projection
    }
    if (!first.has_value() && !second.has_value()) {
      return both_missing_left;
    }
    return (first.has_value() ? directions[1] : directions[0]) == MissingBranchDirection::Left;
  };
  std::size_t left = 0;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::size_t row = rows[j];
    if (goes_left(row)) {
      rows[j] = rows[left];
      rows[left] = row;
      ++left;
    }
  }
  return left;
}

}  // namespace veltrane::tree
