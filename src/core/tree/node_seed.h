#pragma once

// Deterministic seeds of nodes, levels and random thresholds (all arithmetic wraps on 64 bits), and
// the candidate columns a node draws with its seed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/options.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::tree {

inline constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;
inline constexpr std::uint64_t kMixMultiplier1 = 0xBF58476D1CE4E5B9ULL;
inline constexpr std::uint64_t kMixMultiplier2 = 0x94D049BB133111EBULL;

// Salts of the node seeds and random thresholds.
inline constexpr std::uint64_t kClassificationNodeSalt = 0xC1A55EEDULL;
inline constexpr std::uint64_t kRegressionNodeSalt = 0xA11CE5E1ULL;  // regression and second order
inline constexpr std::uint64_t kObliviousLevelSalt = 0x0B11A10CULL;
inline constexpr std::uint64_t kClassificationThresholdSalt = 0xC1A551F1ULL;
inline constexpr std::uint64_t kRegressionThresholdSalt = 0xA11CE551ULL;  // regression and second order

constexpr std::uint64_t mix64(std::uint64_t z) {
  z ^= z >> 30;
  z *= kMixMultiplier1;
  z ^= z >> 27;
  z *= kMixMultiplier2;
  z ^= z >> 31;
  return z;
}

// A hash of a set of rows that ignores their order; 0 for no rows. A large set is hashed in chunks
// on `pool` when it is not null: the hash is the same.
std::uint64_t row_set_hash(std::span<const std::size_t> rows, support::Pool* pool = nullptr);

// A hash of a list of bins that depends on their order.
std::uint64_t bin_list_hash(std::span<const std::uint16_t> bins);

// The seed of one node: the same rows in any order give the same seed.
std::uint64_t node_seed(std::uint64_t seed, std::size_t depth, std::span<const std::size_t> rows, std::uint64_t salt,
                        support::Pool* pool = nullptr);

// One threshold drawn uniformly from the candidate bins with a generator seeded from the rows, the
// feature, the bins and the salt (not from the options' seed); none for no candidates.
std::optional<std::uint16_t> choose_random_threshold(std::span<const std::uint16_t> candidate_bins,
                                                     std::size_t feature, std::span<const std::size_t> rows,
                                                     std::uint64_t salt);

// The candidate binned columns of one node. Without canaries: the sampled real features in
// sample order (0..n-1 when `max_features` is absent). With canaries: every binned column,
// ascending, whose source feature was sampled, so a canary competes exactly when its source does.
std::vector<std::size_t> candidate_feature_indices(const data::TableAccess& table,
                                                   std::optional<std::size_t> max_features, std::uint64_t seed);

// `candidate_feature_indices` of a node with its seed from `node_seed`. The seed is computed only
// when features are sampled: without a sample nothing reads it, and hashing a large node's rows
// would cost as much as one of its histograms.
std::vector<std::size_t> node_candidate_feature_indices(const data::TableAccess& table,
                                                        const DecisionTreeOptions& options, std::size_t depth,
                                                        std::span<const std::size_t> rows, std::uint64_t salt);

// Whether building each node's histograms for its own candidate columns alone, from its rows, costs
// less than building every column's for the smaller child and deriving the larger child's by
// subtraction: sampling k of f features costs about k passes over each level's rows, subtraction
// about f / 2, so the sample alone is cheaper when 2k < f. A learner may only switch when its
// histogram sums are exact, so that a directly built histogram equals the derived one.
bool feature_sample_is_cheaper_than_subtraction(const data::TableAccess& table, const DecisionTreeOptions& options);

}  // namespace veltrane::tree
