/*
 * Derives deterministic 64-bit seeds for tree nodes from an order-free hash of their rows, and
 * uses them to pick each node's candidate columns and random thresholds. `row_set_hash` feeds both
 * `node_seed` and `choose_random_threshold`. `node_candidate_feature_indices` hands a node seed to
 * `candidate_feature_indices`, which turns sampled real features into binned columns, canaries
 * included.
 */
#include "core/tree/node_seed.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "core/sampling/sampling.h"
#include "support/rng.h"
#include "support/row_chunks.h"

namespace veltrane::tree {

std::uint64_t row_set_hash(std::span<const std::size_t> rows, support::Pool* pool) {
  if (rows.empty()) {
    return 0;
  }
  // Xor, sum and a sum of rotations by the row itself: each is commutative and associative (sums
  // wrap), so neither the order of the rows nor the chunks they are added in can matter, while
  // together they tell apart sets that one of them alone would merge.
  struct Parts {
    std::uint64_t xor_all = 0;
    std::uint64_t sum = 0;
    std::uint64_t rotated_sum = 0;
  };
  // The pool is passed only when there are more rows than one chunk; a null pool maps the single
  // chunk inline, and the per-chunk parts are combined below in the same commutative way.
  const std::vector<Parts> chunks = support::parallel_map_chunks(
      rows.size() > support::kRowChunk ? pool : nullptr, rows.size(), support::kRowChunk,
      [&](std::size_t begin, std::size_t end) {
        Parts parts;
        for (std::size_t i = begin; i < end; ++i) {
          const std::uint64_t r = rows[i];
          // mix64(0) is 0, so adding kGoldenGamma first keeps row 0 from adding nothing to the xor
          // and the sum.
          const std::uint64_t u = mix64(r + kGoldenGamma);
          parts.xor_all ^= u;
          parts.sum += u;
          // The rotation depends on the row itself, for example row 70 rotates by 6, so equal
          // mixed sums from different rows still rotate apart.
          parts.rotated_sum += std::rotl(u, static_cast<int>(r % 64));
        }
        return parts;
      });
  Parts all;
  for (const Parts& parts : chunks) {
    all.xor_all ^= parts.xor_all;
    all.sum += parts.sum;
    all.rotated_sum += parts.rotated_sum;
  }
  const std::uint64_t n = rows.size();
  // Folding in the count separates sets whose three parts happen to cancel but whose sizes differ.
  return std::rotl(all.sum, 7) ^ std::rotl(all.rotated_sum, 19) ^ all.xor_all ^ (n * kMixMultiplier1);
}

std::uint64_t bin_list_hash(std::span<const std::uint16_t> bins) {
  std::uint64_t xor_all = 0;
  std::uint64_t rotated_sum = 0;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    const std::uint64_t position = i;
    // The position goes above the 16 bin bits, so the same bin at another position mixes
    // differently; bins {3, 5} and {5, 3} therefore hash apart.
    const std::uint64_t u = mix64((position << 16) | bins[i]);
    xor_all ^= u;
    rotated_sum += std::rotl(u, static_cast<int>(position % 64));
  }
  const std::uint64_t n = bins.size();
  return xor_all ^ std::rotl(rotated_sum, 13) ^ (n * kMixMultiplier2);
}

std::uint64_t node_seed(std::uint64_t seed, std::size_t depth, std::span<const std::size_t> rows, std::uint64_t salt,
                        support::Pool* pool) {
  const std::uint64_t d = depth;
  return mix64(mix64(row_set_hash(rows, pool)) ^ seed ^ std::rotl(d * kGoldenGamma, 17) ^ salt);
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
  // `bounded_u64(len)` yields an index below `len`, so it always falls inside the nonempty
  // candidate list.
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
  // Without canaries the result is the sample itself, in the order the sampler returned.
  if (table.canaries() == 0) {
    return subset;
  }
  std::vector<bool> sampled(n, false);
  for (const std::size_t feature : subset) {
    // This assumes each sampled feature is below n; the sampler is asked for indices out of n.
    sampled[feature] = true;
  }
  std::vector<std::size_t> columns;
  const std::size_t count = table.binned_feature_count();
  for (std::size_t column = 0; column < count; ++column) {
    const data::BinnedColumnKind kind = table.binned_column_kind(column);
    // A canary column counts as its source feature and a real column as itself; the `source < n`
    // test drops any column without a real source.
    const std::size_t source = kind.is_canary() ? kind.source_feature() : column;
    if (source < n && sampled[source]) {
      columns.push_back(column);
    }
  }
  return columns;
}

bool feature_sample_is_cheaper_than_subtraction(const data::TableAccess& table, const DecisionTreeOptions& options) {
  const std::size_t features = table.n_features();
  // With 10 features, a `max_features` of 4 gives 8 < 10, which is cheaper, while 5 gives 10 < 10,
  // which is not; `min` caps k at the feature count.
  return options.max_features.has_value() && 2 * std::min(*options.max_features, features) < features;
}

}  // namespace veltrane::tree
