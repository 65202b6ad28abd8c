#include "core/tree/oblique.h"

#include <algorithm>
#include <array>
#include <cmath>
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

// Sorts `keys` ascending and moves `index` along, stably: the order of sorting the pairs (key,
// index) when the indices come in ascending order. The keys are first ordered by their upper 32
// bits, one byte at a time from the lowest (a byte every key shares is skipped), which leaves only
// short runs of equal upper halves; each run is then finished by insertion on the whole key.
void radix_sort_with_index(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& index) {
  const std::size_t m = keys.size();
  std::array<std::array<std::uint32_t, 256>, 4> counts{};
  for (const std::uint64_t key : keys) {
    for (std::size_t b = 0; b < 4; ++b) {
      ++counts[b][(key >> (32 + 8 * b)) & 0xFF];
    }
  }
  std::vector<std::uint64_t> sorted_keys(m);
  std::vector<std::uint32_t> sorted_index(m);
  for (std::size_t b = 0; b < 4; ++b) {
    const std::size_t shift = 32 + 8 * b;
    std::array<std::uint32_t, 256>& count = counts[b];
    if (m == 0 || count[(keys[0] >> shift) & 0xFF] == m) {
      continue;
    }
    std::uint32_t offset = 0;
    for (std::uint32_t& c : count) {
      const std::uint32_t here = c;
      c = offset;
      offset += here;
    }
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint32_t to = count[(keys[j] >> shift) & 0xFF]++;
      sorted_keys[to] = keys[j];
      sorted_index[to] = index[j];
    }
    keys.swap(sorted_keys);
    index.swap(sorted_index);
  }
  for (std::size_t begin = 0; begin < m;) {
    std::size_t end = begin + 1;
    while (end < m && (keys[end] >> 32) == (keys[begin] >> 32)) {
      ++end;
    }
    // Insertion moves an entry only past strictly greater keys, so equal keys keep their order.
    for (std::size_t j = begin + 1; j < end; ++j) {
      const std::uint64_t key = keys[j];
      const std::uint32_t at = index[j];
      std::size_t to = j;
      while (to > begin && keys[to - 1] > key) {
        keys[to] = keys[to - 1];
        index[to] = index[to - 1];
        --to;
      }
      keys[to] = key;
      index[to] = at;
    }
    begin = end;
  }
}

}  // namespace

bool sorted_projections(std::span<const std::uint32_t> complete, std::span<const double> first,
                        std::span<const double> second, const ObliqueWeights& weights,
                        std::vector<double>& projections, std::vector<std::uint32_t>& order) {
  const std::size_t m = complete.size();
  std::vector<std::uint64_t> keys(m);
  order.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    // Two products, then their sum (contraction into a fused multiply-add is off for the build).
    const double a = weights[0] * first[complete[i]];
    const double b = weights[1] * second[complete[i]];
    const double projection = a + b;
    if (!std::isfinite(projection)) {
      return false;
    }
    // The total order's key with its sign bit flipped orders as an unsigned integer.
    keys[i] = static_cast<std::uint64_t>(support::total_order_key(projection)) ^ (std::uint64_t{1} << 63);
    order[i] = static_cast<std::uint32_t>(i);
  }
  radix_sort_with_index(keys, order);
  projections.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double a = weights[0] * first[complete[order[i]]];
    const double b = weights[1] * second[complete[order[i]]];
    projections[i] = a + b;
  }
  return true;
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
