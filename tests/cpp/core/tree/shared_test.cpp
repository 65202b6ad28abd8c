/*
 * Checks the helpers shared by the tree learners while they grow a node. These are the per-column
 * missing-value strategy lookup, the hash chain that turns a seed, a depth, a row set and a salt
 * into a node seed, and the random threshold draw built on that seed. They also include candidate
 * feature lists with their canary copies and the in-place row partition across every column
 * storage layout. The second half covers canary filtering: candidates are ranked in a total order
 * over doubles, the top k are inspected, and a node is blocked when only canaries lead; beam
 * aggregation and the ranking helpers must follow that same order. Most tests are table-driven and
 * name the failing case in their message.
 */
#include "core/tree/shared.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "core/sampling/sampling.h"
#include "data/table.h"
#include "layout_table.h"
#include "support/rng.h"

namespace veltrane::tree {
namespace {

using core::CanaryFilter;
using core::MissingValueStrategy;
using sampling::sample_feature_subset;
using testing::LayoutTable;
using Layout = data::BinnedColumnData::Layout;
using Column = LayoutTable::Column;

// Index 2 lies past the two-entry list, so the lookup must fall back to Heuristic, the default for
// any column the list does not reach.
TEST(DecisionTreeOptions, ColumnsBeyondTheStrategyListAreHeuristic) {
  DecisionTreeOptions options;
  options.missing_value_strategies = {MissingValueStrategy::Optimal, MissingValueStrategy::Heuristic};
  EXPECT_EQ(options.missing_value_strategy_for(0), MissingValueStrategy::Optimal);
  EXPECT_EQ(options.missing_value_strategy_for(1), MissingValueStrategy::Heuristic);
  EXPECT_EQ(options.missing_value_strategy_for(2), MissingValueStrategy::Heuristic);
}

// Pins both the integer codes and the display names, so a reordered or renamed enumerator fails
// here.
TEST(MissingBranchDirection, CodesAndNames) {
  EXPECT_EQ(static_cast<int>(MissingBranchDirection::Left), 0);
  EXPECT_EQ(static_cast<int>(MissingBranchDirection::Right), 1);
  EXPECT_EQ(static_cast<int>(MissingBranchDirection::Node), 2);
  EXPECT_EQ(missing_branch_direction_name(MissingBranchDirection::Left), "Left");
  EXPECT_EQ(missing_branch_direction_name(MissingBranchDirection::Right), "Right");
  EXPECT_EQ(missing_branch_direction_name(MissingBranchDirection::Node), "Node");
}

// Expected values computed independently from the definitions.
TEST(NodeSeeds, HashesMatchTheirDefinitions) {
  EXPECT_EQ(mix64(0), 0u);
  EXPECT_EQ(mix64(kGoldenGamma), 0xe220a8397b1dcdafULL);
  // An empty row set hashes to 0, so it drops out of the XOR inside node_seed; the no-rows test
  // below relies on this.
  EXPECT_EQ(row_set_hash(std::vector<std::size_t>{}), 0u);
  EXPECT_EQ(row_set_hash(std::vector<std::size_t>{3, 1, 4}), 0x49994451d1aad99aULL);
  EXPECT_EQ(row_set_hash(std::vector<std::size_t>{70, 5}), 0x0c2fd357b6ede4c9ULL);  // rotation by 70 wraps to 6
  EXPECT_EQ(bin_list_hash(std::vector<std::uint16_t>{5, 0, 7}), 0xd46c51573638cac6ULL);
  EXPECT_EQ(bin_list_hash(std::vector<std::uint16_t>{}), 0u);
  // Combines seed 42, depth 3, the row set {2, 9, 4} and the regression salt; any change to how
  // these are combined changes this value.
  EXPECT_EQ(node_seed(42, 3, std::vector<std::size_t>{2, 9, 4}, kRegressionNodeSalt), 0x0e0da55b4a29d1e5ULL);
}

TEST(NodeSeeds, NoRowsSeedFromSeedDepthAndSaltAlone) {
  // Seeds 0, 7 and all-ones at depths 0, 1 and 5 give nine combinations, each checked against the
  // formula written out below; depth times the gamma wraps modulo 2^64 as unsigned arithmetic.
  for (const std::uint64_t seed : {0ULL, 7ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    for (const std::size_t depth : {0u, 1u, 5u}) {
      EXPECT_EQ(node_seed(seed, depth, {}, kClassificationNodeSalt),
                mix64(seed ^ std::rotl(static_cast<std::uint64_t>(depth) * kGoldenGamma, 17) ^
                      kClassificationNodeSalt))
          << "seed " << seed << ", depth " << depth;
    }
  }
  // With seed 0 and depth 0 both XOR terms vanish (rotating 0 gives 0), so this value is the mixer
  // applied to the classification salt alone.
  EXPECT_EQ(node_seed(0, 0, {}, kClassificationNodeSalt), 0xc84d0db3ebdc3d14ULL);
}

// The row hash ignores order, since the reordered list is a permutation of the same six rows.
// Every other input still moves the seed: replacing row 64 with 65, depth 2 with 3, seed 5 with 6,
// or changing the salt each gives a different value.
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
  // An empty candidate list yields no threshold rather than a draw.
  EXPECT_EQ(choose_random_threshold({}, 3, rows, kClassificationThresholdSalt), std::nullopt);
  const std::vector<std::uint16_t> single = {9};
  // A single candidate is returned whatever the draw, here 9 under a different salt.
  EXPECT_EQ(choose_random_threshold(single, 3, rows, kRegressionThresholdSalt), 9);
}

TEST(ChooseRandomThreshold, ReorderedCandidatesChangeTheDraw) {
  // The bin list's hash depends on order, so over many row sets a reordering must change some draw.
  std::vector<std::uint16_t> bins(16);
  std::iota(bins.begin(), bins.end(), std::uint16_t{0});
  std::vector<std::uint16_t> reversed(bins.rbegin(), bins.rend());
  std::size_t differing = 0;
  // Twenty overlapping row sets {r, r + 1} give twenty draws; only one needs to differ, so no
  // single seed decides the result.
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
  // Eight rows, r = 0..7, with features 0.5·r, 3 − r and 1 for even r (else 0); every target is
  // 0.0.
  std::vector<std::vector<double>> rows;
  for (int r = 0; r < 8; ++r) {
    rows.push_back({0.5 * r, 3.0 - r, r % 2 == 0 ? 1.0 : 0.0});
  }
  auto table = data::Table::with_options(rows, std::vector<double>(8, 0.0), canaries, data::NumericBins::automatic());
  // Moves the table out of the result that with_options returns.
  return std::move(*table);
}

TEST(CandidateFeatureIndices, AllFeaturesOrCanaryColumnsAfterRealOnes) {
  const data::Table plain = table_with_canaries(0);
  // With no sample size every binned column is a candidate: 3 real ones, then 3 × 2 canary copies,
  // 9 in all, in column order.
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
    // The subset drawn for the same seed is the reference for both tables.
    const std::vector<std::size_t> subset = sampling::sample_feature_subset(3, 2, seed);
    // Without canaries the subset keeps its shuffled order.
    EXPECT_EQ(candidate_feature_indices(plain, 2, seed), subset) << "seed " << seed;
    // The guarded table must return every column whose column % 3 is in the subset, in ascending
    // order; for a subset {2, 0} that is {0, 2, 3, 5, 6, 8}.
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

// ---------------------------------------------------------------------------------------------
// Row partition

TEST(PartitionRowsForBinarySplit, SidesAndOrderOnEveryStorage) {
  // Column 0: numeric, cap 4 (bin 4 missing). Column 1: binary with missing (2). Column 2: binary
  // without missing values (storable as sparse ones).
  const std::vector<Column> columns = {
      Column::numeric({0, 4, 2, 1, 3, 4, 2, 0}),
      Column::binary_column({1, 0, 2, 0, 1, 2, 0, 1}),
      Column::binary_column({0, 1, 1, 0, 0, 1, 0, 1}),
  };
  // The incoming order is shuffled, so the swap-based and order-keeping partitions give different
  // right-hand orders in several cases.
  const std::vector<std::size_t> rows = {5, 0, 3, 7, 1, 6, 2, 4};
  // For the first case, column 0 at threshold 1 sends rows 0, 3 and 7 (bins 0, 1, 0) left. Rows 5
  // and 1 hold the missing bin 4 and go right with rows 6, 2 and 4, so left is 3. With missing
  // left, rows 5 and 1 join the left side and all rows stay in their incoming order, giving left
  // 5.
  struct Case {
    std::string name;
    std::size_t feature;
    std::uint16_t threshold;
    bool missing_goes_right;
    std::vector<std::size_t> expected;
    // Number of rows in the left prefix of expected, which is what the partition must return.
    std::size_t left;
  };
  // Left rows keep their order; the right rows' order is what the swaps leave.
  const std::vector<Case> cases = {
      {"numeric, missing right", 0, 1, true, {0, 3, 7, 5, 1, 6, 2, 4}, 3},
      {"numeric, missing left", 0, 1, false, {5, 0, 3, 7, 1, 6, 2, 4}, 5},
      {"numeric, threshold above every bin", 0, 3, true, {0, 3, 7, 6, 2, 4, 1, 5}, 6},
      {"binary, missing right", 1, 0, true, {3, 1, 6, 7, 0, 5, 2, 4}, 3},
      {"binary, missing left", 1, 0, false, {5, 3, 1, 6, 2, 7, 0, 4}, 5},
      {"binary, threshold ignored", 1, 9, false, {5, 3, 1, 6, 2, 7, 0, 4}, 5},
      {"binary without missing", 2, 0, true, {0, 3, 6, 4, 1, 5, 2, 7}, 4},
  };
  // All four layouts must produce identical counts and orders. The binary column treats code 2 as
  // missing and splits 0 from 1 whatever the threshold, so threshold 9 matches threshold 0.
  for (const Layout layout : {Layout::U8, Layout::U16, Layout::SparseOnes, Layout::None}) {
    const LayoutTable table(columns, 4, layout);
    for (const Case& c : cases) {
      std::vector<std::size_t> partitioned = rows;
      const std::size_t left =
          partition_rows_for_binary_split(table, c.feature, c.threshold, c.missing_goes_right, partitioned);
      const std::string name = c.name + ", " + std::string(testing::layout_name(layout));
      EXPECT_EQ(left, c.left) << name;
      EXPECT_EQ(partitioned, c.expected) << name;

      // The order-keeping split sends the same rows each way, both sides in their incoming order.
      std::vector<std::size_t> kept = rows;
      // The left rows are read back from the swap-based expectation, so both partitions must agree
      // on membership.
      const std::vector<std::size_t> left_rows(c.expected.begin(), c.expected.begin() + static_cast<std::ptrdiff_t>(c.left));
      std::vector<std::size_t> expected = rows;
      // A stable partition of the incoming rows gives the order-keeping expectation. In the
      // threshold-above-every-bin case the right side stays 5, 1, whereas the swaps leave 1, 5.
      std::stable_partition(expected.begin(), expected.end(), [&](std::size_t row) {
        return std::find(left_rows.begin(), left_rows.end(), row) != left_rows.end();
      });
      EXPECT_EQ(partition_rows_for_binary_split_keeping_order(table, c.feature, c.threshold, c.missing_goes_right,
                                                              kept),
                c.left)
          << name;
      EXPECT_EQ(kept, expected) << name;
    }
  }
}

TEST(PartitionRowsForBinarySplit, WideBinsAndLibraryTables) {
  // Bins up to 300 do not fit in 8 bits, so the U16 layout is used.
  const LayoutTable wide({Column::numeric({300, 280, 5, 299, 256, 300})}, 300, Layout::U16);
  std::vector<std::size_t> rows = {0, 1, 2, 3, 4, 5};
  // Rows 0 and 5 hold the missing bin 300 and, with missing left, join rows 1, 2 and 4 (bins 280,
  // 5 and 256, all at most 280). Only row 3 at bin 299 goes right, so left is 5.
  EXPECT_EQ(partition_rows_for_binary_split(wide, 0, 280, false, rows), 5u);
  EXPECT_EQ(rows, (std::vector<std::size_t>{0, 1, 2, 4, 5, 3}));

  // A sparse table stores its columns as ones: the zeros go left.
  auto sparse = data::Table::with_options({{1}, {0}, {0}, {1}, {0}}, std::vector<double>(5, 0.0), 0,
                                          data::NumericBins::automatic());
  ASSERT_TRUE(sparse->is_sparse());
  // The assertion above checks the table is sparse. From rows 4, 3, 2, 1, 0, the zero rows 4, 2
  // and 1 go left and rows 3 and 0 go right.
  rows = {4, 3, 2, 1, 0};
  EXPECT_EQ(partition_rows_for_binary_split(*sparse, 0, 0, true, rows), 3u);
  EXPECT_EQ(rows, (std::vector<std::size_t>{4, 2, 1, 3, 0}));
}

// Row 3 does not exist in a three-row table, and each stored layout must reject it with
// InternalFailure.
TEST(PartitionRowsForBinarySplit, RowsOutsideTheTableAreInternalFailures) {
  for (const Layout layout : {Layout::U8, Layout::U16, Layout::SparseOnes}) {
    const LayoutTable table({Column::binary_column({0, 1, 0})}, 4, layout);
    std::vector<std::size_t> rows = {0, 3};
    EXPECT_THROW((void)partition_rows_for_binary_split(table, 0, 0, true, rows), support::InternalFailure)
        << testing::layout_name(layout);
  }
}

// ---------------------------------------------------------------------------------------------
// Canary filter and beam aggregation

TEST(CanaryFilter, InspectedCount) {
  struct Case {
    std::string name;
    CanaryFilter filter;
    std::size_t candidates;
    std::size_t expected;
  };
  // A count inspects that many candidates and a fraction inspects its share (0.25 of 10 is 2.5,
  // giving 3). Either is held between 1 and the candidate count, so a count of 0 or a NaN fraction
  // still inspects 1 and 1e300 of 4 is held at 4. An empty list inspects none.
  const std::vector<Case> cases = {
      {"fraction 0.25 of 10", CanaryFilter::top_fraction(0.25), 10, 3},
      {"fraction 0.25 of 1", CanaryFilter::top_fraction(0.25), 1, 1},
      {"fraction 1 of 7", CanaryFilter::top_fraction(1.0), 7, 7},
      {"tiny fraction", CanaryFilter::top_fraction(1e-300), 50, 1},
      {"count 1", CanaryFilter::top_n(1), 4, 1},
      {"count above the list", CanaryFilter::top_n(9), 3, 3},
      {"count 0", CanaryFilter::top_n(0), 3, 1},
      {"no candidates", CanaryFilter::top_n(2), 0, 0},
      {"NaN fraction", CanaryFilter::top_fraction(std::nan("")), 4, 1},
      {"huge fraction", CanaryFilter::top_fraction(1e300), 4, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canary_filter_inspected_count(c.filter, c.candidates), c.expected) << c.name;
  }
}

// A minimal candidate: kScore ranks it and kGuard gives the column checked for being a canary.
struct Scored {
  std::string name;
  double score;
  std::size_t feature;
};
constexpr auto kScore = [](const Scored& c) { return c.score; };
constexpr auto kGuard = [](const Scored& c) { return c.feature; };

// Columns 0 and 1 are real, 2 and 3 canaries.
LayoutTable canary_table() {
  // Candidates whose guard is column 2 or 3 count as canaries in the tests below.
  return LayoutTable({Column::numeric({0}), Column::numeric({0}), Column::canary({0}, 0, 0),
                      Column::canary({0}, 1, 0)},
                     4, Layout::U8, 1);
}

// Candidates are ranked by score, highest first, with equal scores keeping their list order, and
// the first k are inspected; the first real one among them wins. If all k are canaries the node is
// blocked even when a real candidate sits just below. In the fraction case, c1, c2 and c3 fill the
// 3 inspected places and r1 at 0.96 is fourth. An empty list is neither selected nor blocked.
TEST(SelectBestNonCanaryCandidate, TakesTheFirstRealCandidateWithinTheTopK) {
  const LayoutTable table = canary_table();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<Scored> candidates;
    CanaryFilter filter;
    std::optional<std::string> expected;
    bool blocked;
  };
  // The last three cases fix the special values as in the IEEE 754 total order: a positive NaN
  // outranks infinity, a negative NaN falls below minus infinity, and +0 outranks −0.
  const std::vector<Case> cases = {
      {"empty", {}, CanaryFilter::top_n(1), std::nullopt, false},
      {"best is real", {{"a", 0.2, 0}, {"b", 0.5, 1}, {"c", 0.4, 2}}, CanaryFilter::top_n(1), "b", false},
      {"canary first, real second within k",
       {{"a", 0.2, 0}, {"canary", 0.9, 2}, {"b", 0.5, 1}},
       CanaryFilter::top_n(2),
       "b",
       false},
      {"top k all canaries, real just below",
       {{"real", 0.5, 0}, {"c1", 0.9, 2}, {"c2", 0.8, 3}},
       CanaryFilter::top_n(2),
       std::nullopt,
       true},
      {"fraction 0.25 of 10 inspects 3",
       {{"c1", 0.99, 2}, {"c2", 0.98, 3}, {"c3", 0.97, 2}, {"r1", 0.96, 0}, {"r2", 0.1, 1}, {"r3", 0.1, 1},
        {"r4", 0.1, 1}, {"r5", 0.1, 1}, {"r6", 0.1, 1}, {"r7", 0.1, 1}},
       CanaryFilter::top_fraction(0.25),
       std::nullopt,
       true},
      {"equal scores keep their order", {{"first", 0.5, 0}, {"second", 0.5, 1}}, CanaryFilter::top_n(1), "first",
       false},
      {"positive NaN above infinity", {{"inf", inf, 0}, {"nan", nan, 1}}, CanaryFilter::top_n(1), "nan", false},
      {"negative NaN below minus infinity",
       {{"negative nan", -nan, 0}, {"minus inf", -inf, 1}},
       CanaryFilter::top_n(1),
       "minus inf",
       false},
      {"negative zero below positive zero", {{"-0", -0.0, 0}, {"+0", 0.0, 1}}, CanaryFilter::top_n(1), "+0", false},
  };
  for (const Case& c : cases) {
    const NonCanarySelection<Scored> selection =
        select_best_non_canary_candidate(table, c.candidates, c.filter, kScore, kGuard);
    EXPECT_EQ(selection.canary_blocked, c.blocked) << c.name;
    ASSERT_EQ(selection.candidate.has_value(), c.expected.has_value()) << c.name;
    if (c.expected.has_value()) {
      EXPECT_EQ(selection.candidate->name, *c.expected) << c.name;
    }
  }
}

// The result is the best positive score among real candidates in the inspected top k, counting at
// most beam real candidates in rank order, and 0.0 when none is positive. Canaries are skipped
// without using a slot. With beam 0 treated as 1, the canary at 0.9 is skipped and a at 0.2 takes
// the only slot, so the result is 0.2.
TEST(AggregateBeamNonCanaryScore, BestPositiveScoreOfTheBeam) {
  const LayoutTable table = canary_table();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<Scored> candidates;
    CanaryFilter filter;
    std::size_t beam;
    double expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, CanaryFilter::top_n(4), 4, 0.0},
      {"only negative scores", {{"a", -0.5, 0}, {"b", -0.1, 1}}, CanaryFilter::top_n(4), 4, 0.0},
      {"canaries skipped", {{"c", 0.9, 2}, {"a", 0.3, 0}}, CanaryFilter::top_n(4), 4, 0.3},
      {"only within the top k", {{"c", 0.9, 2}, {"a", 0.3, 0}}, CanaryFilter::top_n(1), 4, 0.0},
      {"NaN ignored", {{"nan", nan, 0}, {"a", 0.25, 1}}, CanaryFilter::top_n(4), 4, 0.25},
      {"beam of one stops after the first real candidate",
       {{"a", 0.7, 0}, {"b", 0.6, 1}},
       CanaryFilter::top_n(4),
       1,
       0.7},
      {"beam width 0 counts as 1", {{"c", 0.9, 3}, {"a", 0.2, 0}, {"b", 0.1, 1}}, CanaryFilter::top_n(3), 0, 0.2},
      // A NaN ranks first in the total order; with a beam of one it uses up the beam.
      {"NaN uses up a beam slot", {{"nan", nan, 0}, {"a", 0.25, 1}}, CanaryFilter::top_n(4), 1, 0.0},
  };
  for (const Case& c : cases) {
    const double result = aggregate_beam_non_canary_score(table, c.candidates, c.filter, c.beam, kScore, kGuard);
    EXPECT_EQ(result, c.expected) << c.name;
    // Every result must be +0.0 or positive, never −0.0.
    EXPECT_FALSE(std::signbit(result)) << c.name;
  }
}

// A lookahead candidate: its ranking and the gain of its own split.
struct LookedAhead {
  std::string name;
  double ranking;
  double base;
  std::size_t feature;
};
// kRanking orders candidates, kBase gives the gain of the candidate's own split, and
// kLookedAheadGuard gives the column checked for being a canary.
constexpr auto kRanking = [](const LookedAhead& c) { return c.ranking; };
constexpr auto kBase = [](const LookedAhead& c) { return c.base; };
constexpr auto kLookedAheadGuard = [](const LookedAhead& c) { return c.feature; };

// Canaries that lead the ranking stop the node only when they lead the node's own gains too.
TEST(CanaryFilterWithLookahead, CanariesBlockOnlyWhenTheirOwnSplitIsBetter) {
  const LayoutTable table = canary_table();
  struct Case {
    std::string name;
    std::vector<LookedAhead> candidates;
    CanaryFilter filter;
    std::size_t beam;
    std::optional<std::string> expected;  // the selected candidate; none when the node is blocked
    double aggregate;
  };
  // Blocking needs the top k in both orders to be canaries. In the first case the canary leads by
  // ranking (0.52) but real leads by base (0.50 against 0.01), so real is chosen. Once not
  // blocked, the choice is the best-ranked real candidate: weak at 0.51 beats strong despite its
  // higher base. The aggregate reports rankings and is 0.0 whenever the node is blocked.
  const std::vector<Case> cases = {
      // A shuffled split followed by the real split ranks above the real split alone.
      {"canary ranked first through a real split below it",
       {{"real", 0.50, 0.50, 0}, {"canary", 0.52, 0.01, 2}},
       CanaryFilter::top_n(1), 1, "real", 0.50},
      {"the best-ranked real candidate is taken, not the best base score",
       {{"strong", 0.50, 0.50, 0}, {"weak", 0.51, 0.01, 1}, {"canary", 0.52, 0.02, 3}},
       CanaryFilter::top_n(1), 1, "weak", 0.51},
      {"canaries lead both orders",
       {{"real", 0.50, 0.10, 0}, {"canary", 0.52, 0.20, 2}},
       CanaryFilter::top_n(1), 1, std::nullopt, 0.0},
      {"another canary leads the base scores",
       {{"real", 0.50, 0.10, 0}, {"c1", 0.52, 0.01, 2}, {"c2", 0.30, 0.20, 3}},
       CanaryFilter::top_n(1), 1, std::nullopt, 0.0},
      {"a real candidate within the top k is kept whatever the base scores",
       {{"real", 0.60, 0.01, 0}, {"canary", 0.50, 0.40, 2}},
       CanaryFilter::top_n(1), 1, "real", 0.60},
      {"leading canaries passed over",
       {{"c1", 0.90, 0.01, 2}, {"c2", 0.80, 0.01, 3}, {"a", 0.70, 0.50, 0}, {"b", 0.60, 0.40, 1},
        {"c3", 0.65, 0.01, 2}},
       CanaryFilter::top_n(2), 4, "a", 0.70},
      {"top k by base all canaries although a real is next",
       {{"c1", 0.90, 0.30, 2}, {"c2", 0.80, 0.20, 3}, {"a", 0.70, 0.10, 0}},
       CanaryFilter::top_n(2), 4, std::nullopt, 0.0},
  };
  // In the passed-over case the top two by ranking are canaries c1 and c2, but by base a (0.50)
  // and b (0.40) lead. So a, the best-ranked real, is taken, and the beam of 4 reports its 0.70.
  for (const Case& c : cases) {
    const NonCanarySelection<LookedAhead> selection =
        select_best_non_canary_candidate(table, c.candidates, c.filter, kRanking, kBase, kLookedAheadGuard);
    EXPECT_EQ(selection.canary_blocked, !c.expected.has_value()) << c.name;
    ASSERT_EQ(selection.candidate.has_value(), c.expected.has_value()) << c.name;
    if (c.expected.has_value()) {
      EXPECT_EQ(selection.candidate->name, *c.expected) << c.name;
    }
    EXPECT_EQ(aggregate_beam_non_canary_score(table, c.candidates, c.filter, c.beam, kRanking, kBase,
                                              kLookedAheadGuard),
              c.aggregate)
        << c.name;
  }
}

TEST(TopScorePositions, MarksTheBestInTheTotalOrderWithStableTies) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<double> scores;
    std::size_t count;
    std::vector<bool> expected;
  };
  // Positions are marked, not values: in {0.2, 0.7, 0.7, 0.7} with count 2 the 0.7s at positions 1
  // and 2 are marked and position 3 is not. The result has one flag per score, so no scores gives
  // an empty vector.
  const std::vector<Case> cases = {
      {"two best", {0.1, 0.5, 0.3, 0.4}, 2, {false, true, false, true}},
      {"equal scores keep the earlier position", {0.2, 0.7, 0.7, 0.7}, 2, {false, true, true, false}},
      {"NaN ranks above every number", {0.9, nan, 0.1}, 1, {false, true, false}},
      {"count above the list", {0.1, 0.2}, 5, {true, true}},
      {"count 0", {0.1, 0.2}, 0, {false, false}},
      {"no scores", {}, 3, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(top_score_positions(c.scores, c.count), c.expected) << c.name;
  }
}

// The prefix form orders only what it returns; it must agree with the full ranking, ties and NaNs
// included, whichever of its two ways it takes.
TEST(RankPositionsByScore, PrefixIsTheFullRankingsPrefix) {
  std::vector<double> scores;
  for (std::size_t i = 0; i < 2000; ++i) {
    // Few distinct values, so ties are common; every 97th a NaN, every 89th a negative zero.
    scores.push_back(i % 97 == 0   ? std::numeric_limits<double>::quiet_NaN()
                     : i % 89 == 0 ? -0.0
                                   : static_cast<double>((i * 7919) % 13) - 6.0);
  }
  const std::vector<std::size_t> full = rank_positions_by_score(scores);
  // Counts run from 0 to beyond the list's 2000 entries, so the prefix is checked from empty
  // through clamped.
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{40},
                                  std::size_t{499}, std::size_t{500}, std::size_t{1999}, std::size_t{2000},
                                  std::size_t{5000}}) {
    const std::vector<std::size_t> prefix = rank_positions_by_score(scores, count);
    // A count above 2000 returns the whole ranking, so the expected size is clamped to the list
    // length.
    ASSERT_EQ(prefix.size(), std::min(count, full.size())) << count;
    // Ties and NaNs must break by position exactly as in the full ranking, or the prefixes would
    // diverge among the many equal values.
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), full.begin())) << count;
  }
}

}  // namespace
}  // namespace veltrane::tree
