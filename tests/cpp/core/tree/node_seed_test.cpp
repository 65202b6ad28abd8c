#include "core/tree/node_seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "core/sampling/sampling.h"
#include "data/table.h"
#include "support/pool.h"
#include "support/rng.h"

namespace veltrane::tree {
namespace {

using sampling::sample_feature_subset;

// Expected values computed independently from the definitions.
TEST(NodeSeeds, HashesMatchTheirDefinitions) {
  EXPECT_EQ(mix64(0), 0u);
  EXPECT_EQ(mix64(kGoldenGamma), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(row_set_hash(std::vector<std::size_t>{}), 0u);
  EXPECT_EQ(row_set_hash(std::vector<std::size_t>{3, 1, 4}), 0x49994451d1aad99aULL);
  EXPECT_EQ(row_set_hash(std::vector<std::size_t>{70, 5}), 0x0c2fd357b6ede4c9ULL);  // rotation by 70 wraps to 6
  EXPECT_EQ(bin_list_hash(std::vector<std::uint16_t>{5, 0, 7}), 0xd46c51573638cac6ULL);
  EXPECT_EQ(bin_list_hash(std::vector<std::uint16_t>{}), 0u);
  EXPECT_EQ(node_seed(42, 3, std::vector<std::size_t>{2, 9, 4}, kRegressionNodeSalt), 0x0e0da55b4a29d1e5ULL);
}

TEST(NodeSeeds, NoRowsSeedFromSeedDepthAndSaltAlone) {
  for (const std::uint64_t seed : {0ULL, 7ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    for (const std::size_t depth : {0u, 1u, 5u}) {
      EXPECT_EQ(node_seed(seed, depth, {}, kClassificationNodeSalt),
                mix64(seed ^ std::rotl(static_cast<std::uint64_t>(depth) * kGoldenGamma, 17) ^
                      kClassificationNodeSalt))
          << "seed " << seed << ", depth " << depth;
    }
  }
  EXPECT_EQ(node_seed(0, 0, {}, kClassificationNodeSalt), 0xc84d0db3ebdc3d14ULL);
}

TEST(NodeSeeds, RowOrderDoesNotMatterButTheRowsDo) {
  const std::vector<std::size_t> rows = {12, 0, 7, 3, 99, 64};
  const std::vector<std::size_t> reordered = {99, 3, 64, 12, 7, 0};
  const std::uint64_t expected = node_seed(5, 2, rows, kObliviousLevelSalt);
  EXPECT_EQ(node_seed(5, 2, reordered, kObliviousLevelSalt), expected);
  EXPECT_NE(node_seed(5, 2, std::vector<std::size_t>{12, 0, 7, 3, 99, 65}, kObliviousLevelSalt), expected);
  EXPECT_NE(node_seed(5, 3, rows, kObliviousLevelSalt), expected);
  EXPECT_NE(node_seed(6, 2, rows, kObliviousLevelSalt), expected);
  EXPECT_NE(node_seed(5, 2, rows, kRegressionNodeSalt), expected);
}

// A large set is hashed in chunks on a pool: each chunk's xor and sums are combined, which must give
// the bits of one pass, for any row order and across chunk boundaries.
TEST(NodeSeeds, HashingOnAPoolGivesTheBitsOfOnePass) {
  const auto pool = support::Pool::create(4);
  ASSERT_TRUE(pool.has_value()) << pool.error();
  for (const std::size_t n : {std::size_t{16384}, std::size_t{16385}, std::size_t{100003}}) {
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{3});
    auto rng = support::ChaCha12Rng::seed_from_u64(n);
    rng.shuffle(std::span<std::size_t>(rows));
    EXPECT_EQ(row_set_hash(rows, pool->get()), row_set_hash(rows)) << n << " rows";
    EXPECT_EQ(node_seed(5, 2, rows, kRegressionNodeSalt, pool->get()), node_seed(5, 2, rows, kRegressionNodeSalt))
        << n << " rows";
  }
}

TEST(ChooseRandomThreshold, DrawsFromTheSeedOfRowsFeatureBinsAndSalt) {
  const std::vector<std::uint16_t> bins = {5, 0, 7};
  const std::vector<std::size_t> rows = {3, 1, 4};
  // Seed computed independently from the definition; the draw is one 64-bit bounded index.
  auto rng = support::ChaCha12Rng::seed_from_u64(0xb6f65b49e362ecd5ULL);
  const std::uint16_t expected = bins[rng.bounded_u64(3)];
  EXPECT_EQ(choose_random_threshold(bins, 3, rows, kClassificationThresholdSalt), expected);
  // Order of the rows is irrelevant.
  EXPECT_EQ(choose_random_threshold(bins, 3, std::vector<std::size_t>{4, 3, 1}, kClassificationThresholdSalt),
            expected);
  EXPECT_EQ(choose_random_threshold({}, 3, rows, kClassificationThresholdSalt), std::nullopt);
  const std::vector<std::uint16_t> single = {9};
  EXPECT_EQ(choose_random_threshold(single, 3, rows, kRegressionThresholdSalt), 9);
}

TEST(ChooseRandomThreshold, ReorderedCandidatesChangeTheDraw) {
  // The bin list's hash depends on order, so over many row sets a reordering must change some draw.
  std::vector<std::uint16_t> bins(16);
  std::iota(bins.begin(), bins.end(), std::uint16_t{0});
  std::vector<std::uint16_t> reversed(bins.rbegin(), bins.rend());
  std::size_t differing = 0;
  for (std::size_t r = 0; r < 20; ++r) {
    const std::vector<std::size_t> rows = {r, r + 1};
    if (choose_random_threshold(bins, 0, rows, kRegressionThresholdSalt) !=
        choose_random_threshold(reversed, 0, rows, kRegressionThresholdSalt)) {
      ++differing;
    }
  }
  EXPECT_GT(differing, 0u);
}

// 3 real features and 2 canary rounds: columns 3..5 copy features 0..2 in round 0, 6..8 in round 1.
data::Table table_with_canaries(std::size_t canaries) {
  std::vector<std::vector<double>> rows;
  for (int r = 0; r < 8; ++r) {
    rows.push_back({0.5 * r, 3.0 - r, r % 2 == 0 ? 1.0 : 0.0});
  }
  auto table = data::Table::with_options(rows, std::vector<double>(8, 0.0), canaries, data::NumericBins::automatic());
  return std::move(*table);
}

TEST(CandidateFeatureIndices, AllFeaturesOrCanaryColumnsAfterRealOnes) {
  const data::Table plain = table_with_canaries(0);
  EXPECT_EQ(candidate_feature_indices(plain, std::nullopt, 1), (std::vector<std::size_t>{0, 1, 2}));
  const data::Table guarded = table_with_canaries(2);
  ASSERT_EQ(guarded.binned_feature_count(), 9u);
  EXPECT_EQ(candidate_feature_indices(guarded, std::nullopt, 1),
            (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(CandidateFeatureIndices, SampledFeaturesBringTheirCanaries) {
  const data::Table plain = table_with_canaries(0);
  const data::Table guarded = table_with_canaries(2);
  for (const std::uint64_t seed : {1ULL, 2ULL, 3ULL, 0xDEADULL}) {
    const std::vector<std::size_t> subset = sampling::sample_feature_subset(3, 2, seed);
    // Without canaries the subset keeps its shuffled order.
    EXPECT_EQ(candidate_feature_indices(plain, 2, seed), subset) << "seed " << seed;
    std::vector<std::size_t> expected;
    for (std::size_t column = 0; column < 9; ++column) {
      if (std::find(subset.begin(), subset.end(), column % 3) != subset.end()) {
        expected.push_back(column);
      }
    }
    EXPECT_EQ(candidate_feature_indices(guarded, 2, seed), expected) << "seed " << seed;
  }
  // A sample as large as the feature count takes every feature in order.
  EXPECT_EQ(candidate_feature_indices(plain, 5, 9), (std::vector<std::size_t>{0, 1, 2}));
}

}  // namespace
}  // namespace veltrane::tree
