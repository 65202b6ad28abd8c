/*
 * Checks the oblique pair-split helpers on small tables: reading a feature value for a real or
 * canary column, the per-row missing mask of a pair, weighted projections of rows sorted stably,
 * the fast sorted projections against that reference order, how canary pairs mirror real pairs,
 * partitioning rows by a projection with directions for missing values, and per-pair collection
 * over task chunks. Most tests share `pair_table`, whose rows mix present and missing values on
 * both real features.
 */
#include "core/tree/oblique.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/table.h"
#include "layout_table.h"
#include "support/pool.h"

namespace veltrane::tree {
namespace {

using testing::LayoutTable;
using Layout = data::BinnedColumnData::Layout;
using Column = LayoutTable::Column;
using D = MissingBranchDirection;

// Raw-value marker for a missing real value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Real features 0 and 1 (raw values, NaN missing); column 2 a numeric canary of feature 0 (cap 4,
// bin 4 missing); column 3 a binary canary of feature 1 (2 missing).
LayoutTable pair_table() {
  // The real columns' bins are all 0 because their raw values are read instead; cap 4 makes bin 4
  // the missing bin of the numeric canary, and one canary round is declared.
  return LayoutTable(
      {
          Column::numeric({0, 0, 0, 0, 0, 0, 0}, {1.0, kNaN, 4.0, kNaN, 0.5, 3.0, 2.0}),
          Column::numeric({0, 0, 0, 0, 0, 0, 0}, {2.0, 3.0, kNaN, kNaN, 0.5, 3.0, 2.0}),
          Column::canary({3, 4, 0, 4, 1, 2, 3}, 0, 0),
          Column::canary({1, 0, 2, 2, 1, 0, 1}, 1, 0, true),
      },
      4, Layout::U8, 1);
}

// Real features are read from raw values, canaries from their bins, with a binary canary read as
// 1.0 or 0.0.
TEST(ObliqueFeatureValue, RawValuesForRealFeaturesBinsForCanaries) {
  const LayoutTable table = pair_table();
  struct Case {
    std::string name;
    std::size_t feature;
    std::size_t row;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"real value", 0, 0, 1.0},
      {"real missing", 0, 1, std::nullopt},
      {"numeric canary bin", 2, 0, 3.0},
      {"numeric canary bin 0", 2, 2, 0.0},
      {"numeric canary missing bin", 2, 1, std::nullopt},
      {"binary canary true", 3, 0, 1.0},
      {"binary canary false", 3, 1, 0.0},
      {"binary canary missing", 3, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oblique_feature_value(table, c.feature, c.row), c.expected) << c.name;
  }
}

// Bit 0 marks the pair's first feature missing and bit 1 the second; row 1 misses feature 0, so
// the pair (0, 1) gives 1 and the swapped pair (1, 0) gives 2.
TEST(MissingMaskForPair, OneBitPerMissingFeature) {
  const LayoutTable table = pair_table();
  EXPECT_EQ(missing_mask_for_pair(table, {0, 1}, 0), 0);
  EXPECT_EQ(missing_mask_for_pair(table, {0, 1}, 1), 1);
  EXPECT_EQ(missing_mask_for_pair(table, {0, 1}, 2), 2);
  EXPECT_EQ(missing_mask_for_pair(table, {0, 1}, 3), 3);
  EXPECT_EQ(missing_mask_for_pair(table, {1, 0}, 1), 2);
  EXPECT_EQ(missing_mask_for_pair(table, {2, 3}, 2), 2);  // canaries: bin 0 present, boolean missing
  EXPECT_EQ(missing_mask_for_pair(table, {2, 3}, 3), 3);
}

TEST(ProjectedRowsForPair, SortedAscendingAndStable) {
  const LayoutTable table = pair_table();
  // Rows 0 (1, 2), 4 (0.5, 0.5), 5 (3, 3), 6 (2, 2) with weights (0.5, 0.5): 1.5, 0.5, 3, 2.
  const std::vector<std::size_t> rows = {0, 4, 5, 6};
  // Projection is w0 * x0 + w1 * x1; row 0 gives 0.5 * 1 + 0.5 * 2 = 1.5.
  const auto projected = projected_rows_for_pair(table, rows, {0, 1}, {0.5, 0.5});
  ASSERT_TRUE(projected.has_value());
  EXPECT_EQ(*projected, (std::vector<ProjectedRow>{{4, 0.5}, {0, 1.5}, {6, 2.0}, {5, 3.0}}));

  // Rows 0 and 6 both project to 2 on the second feature: they keep their incoming order.
  for (const auto& [order, expected] :
       {std::pair{std::vector<std::size_t>{6, 4, 0}, std::vector<ProjectedRow>{{4, 0.5}, {6, 2.0}, {0, 2.0}}},
        std::pair{std::vector<std::size_t>{0, 4, 6}, std::vector<ProjectedRow>{{4, 0.5}, {0, 2.0}, {6, 2.0}}}}) {
    // Weights (0, 1) project onto the second feature alone, where rows 0 and 6 both give 2.0.
    const auto tied = projected_rows_for_pair(table, order, {0, 1}, {0.0, 1.0});
    ASSERT_TRUE(tied.has_value());
    EXPECT_EQ(*tied, expected);
  }
  // Canary bins project like values: rows 0 (3, 1) and 4 (1, 1).
  const std::vector<std::size_t> canary_rows = {0, 4};
  // Row 0 has canary bins 3 and 1, so 4.0; row 4 has 1 and 1, so 2.0.
  const auto canaries = projected_rows_for_pair(table, canary_rows, {2, 3}, {1.0, 1.0});
  ASSERT_TRUE(canaries.has_value());
  EXPECT_EQ(*canaries, (std::vector<ProjectedRow>{{4, 2.0}, {0, 4.0}}));
}

TEST(ProjectedRowsForPair, OneUnprojectableRowSpoilsThePair) {
  const double max = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  // Row 1 holds the largest double on both features, so weights (1, 1) overflow its sum to
  // infinity; row 2 misses the second feature.
  const LayoutTable table({Column::numeric({0, 0, 0, 0}, {1.0, max, 2.0, 0.0}),
                           Column::numeric({0, 0, 0, 0}, {1.0, max, kNaN, 0.0})},
                          4, Layout::U8);
  struct Case {
    std::string name;
    std::vector<std::size_t> rows;
    ObliqueWeights weights;
    bool projected;
  };
  const std::vector<Case> cases = {
      {"finite", {0, 3}, {0.6, 0.8}, true},
      {"a missing value", {0, 2, 3}, {0.6, 0.8}, false},
      {"an infinite projection", {0, 1, 3}, {1.0, 1.0}, false},
      {"a NaN projection", {0, 3}, {inf, 0.0}, false},  // inf * 0 is NaN
      {"no rows", {}, {0.6, 0.8}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(projected_rows_for_pair(table, c.rows, {0, 1}, c.weights).has_value(), c.projected) << c.name;
  }
}

// The sweeps sort the projections of values read once per node; the order must be the one of
// `projected_rows_for_pair` (ascending in the total order, stable), also through many ties, signed
// zeros, values that share their upper bits, and spreads of magnitude.
TEST(SortedProjections, SameOrderAsTheProjectedRows) {
  struct Case {
    std::string name;
    std::size_t rows;
    double (*first)(std::size_t);
    double (*second)(std::size_t);
  };
  const std::vector<Case> cases = {
      {"few distinct values", 400, [](std::size_t r) { return static_cast<double>(r % 5); },
       [](std::size_t r) { return static_cast<double>(r % 3) - 1.0; }},
      {"signed zeros", 50, [](std::size_t r) { return r % 2 == 0 ? 0.0 : -0.0; }, [](std::size_t) { return 0.0; }},
      {"neighbours in the last bits", 300,
       [](std::size_t r) { return 1.0 + static_cast<double>((r * 7919) % 301) * 0x1p-50; },
       [](std::size_t r) { return static_cast<double>(r % 2) * 0x1p-49; }},
      {"magnitudes from tiny to huge", 500,
       [](std::size_t r) { return std::ldexp(static_cast<double>((r * 37) % 97) - 48.0, static_cast<int>(r % 200) - 100); },
       [](std::size_t r) { return -std::ldexp(static_cast<double>(r % 13), static_cast<int>((r * 3) % 150) - 75); }},
      // Enough rows for the digit passes rather than a comparison sort.
      {"many rows, ties and spreads", 6000,
       [](std::size_t r) { return std::ldexp(static_cast<double>((r * 7919) % 1009) - 504.0, static_cast<int>(r % 40) - 20); },
       [](std::size_t r) { return static_cast<double>(r % 7) - 3.0; }},
      {"many rows over a range beyond the largest double", 3000,
       [](std::size_t r) { return (r % 2 == 0 ? 1.0 : -1.0) * std::ldexp(static_cast<double>(8 + r % 8), 1020); },
       [](std::size_t r) { return static_cast<double>((r * 31) % 17); }},
      // Values spread over the range, each twice, with neighbours that share a bucket out of order:
      // short runs that one insertion pass over the whole list finishes.
      {"many rows, short runs of near and equal values", 5000,
       [](std::size_t r) { return static_cast<double>((r * 7919) % 2500) * 0.5; },
       [](std::size_t r) { return static_cast<double>(r % 2500 % 3) * 0.01; }},
      {"many rows sharing their upper bits", 4000,
       [](std::size_t r) { return 1.0 + static_cast<double>((r * 7919) % 4001) * 0x1p-45; }, [](std::size_t) { return 0.0; }},
  };
  const ObliqueWeights weights = {0.6, -0.8};
  for (const Case& c : cases) {
    std::vector<double> first(c.rows);
    std::vector<double> second(c.rows);
    std::vector<std::size_t> rows;
    std::vector<std::uint32_t> complete;
    for (std::size_t r = 0; r < c.rows; ++r) {
      first[r] = c.first(r);
      second[r] = c.second(r);
      // Every third row of the node is left out, so positions and node rows differ.
      if (r % 3 != 1) {
        rows.push_back(r);
        complete.push_back(static_cast<std::uint32_t>(r));
      }
    }
    const LayoutTable table({Column::numeric(std::vector<std::uint16_t>(c.rows, 0), first),
                             Column::numeric(std::vector<std::uint16_t>(c.rows, 0), second)},
                            4, Layout::U8);
    const std::optional<std::vector<ProjectedRow>> expected = projected_rows_for_pair(table, rows, {0, 1}, weights);
    ASSERT_TRUE(expected.has_value()) << c.name;
    std::vector<double> projections;
    std::vector<std::uint32_t> order;
    // `order` indexes into `complete`, so entry i must name the same row as the reference and
    // carry the same projection bits.
    ASSERT_TRUE(sorted_projections(complete, first, second, weights, projections, order)) << c.name;
    ASSERT_EQ(order.size(), expected->size()) << c.name;
    for (std::size_t i = 0; i < order.size(); ++i) {
      ASSERT_EQ(complete[order[i]], (*expected)[i].row) << c.name << ", entry " << i;
      // EXPECT_EQ on doubles takes -0.0 and +0.0 as equal, so the sign is checked on its own.
      ASSERT_EQ(std::signbit(projections[i]), std::signbit((*expected)[i].projection)) << c.name << ", entry " << i;
      ASSERT_EQ(projections[i], (*expected)[i].projection) << c.name << ", entry " << i;
    }
  }
}

// Each real pair from the feature list is mirrored once per canary round, round by round, before
// the next pair.
TEST(MatchedCanaryFeaturePairs, MirrorRealPairsRoundByRound) {
  std::vector<std::vector<double>> rows;
  for (int r = 0; r < 6; ++r) {
    rows.push_back({0.5 * r, 2.0 - r, 0.25 * r * r});
  }
  // 3 features, 2 rounds: column 3 + 3k + f copies feature f in round k.
  auto table = data::Table::with_options(rows, std::vector<double>(6, 0.0), 2, data::NumericBins::automatic());
  ASSERT_TRUE(table.has_value());
  const std::vector<std::size_t> features = {0, 2, 1};
  // Features {0, 2, 1} give real pairs (0, 2), (0, 1), (2, 1); adding 3 for round 0 and 6 for
  // round 1 gives (3, 5), (6, 8), then (3, 4), (6, 7), then (5, 4), (8, 7).
  EXPECT_EQ(matched_canary_feature_pairs(*table, features),
            (std::vector<FeaturePair>{{3, 5}, {6, 8}, {3, 4}, {6, 7}, {5, 4}, {8, 7}}));
  const std::vector<std::size_t> one = {1};
  // A single feature forms no pair, and a table without canaries has nothing to mirror.
  EXPECT_TRUE(matched_canary_feature_pairs(*table, one).empty());

  auto plain = data::Table::with_options(rows, std::vector<double>(6, 0.0), 0, data::NumericBins::automatic());
  EXPECT_TRUE(matched_canary_feature_pairs(*plain, features).empty());
}

TEST(ObliqueCandidatePairs, RealPairsInListOrderThenTheirCanaryPairs) {
  std::vector<std::vector<double>> rows;
  for (int r = 0; r < 6; ++r) {
    rows.push_back({0.5 * r, 2.0 - r, 0.25 * r * r});
  }
  // 3 features, 1 round: column 3 + f copies feature f.
  auto table = data::Table::with_options(rows, std::vector<double>(6, 0.0), 1, data::NumericBins::automatic());
  ASSERT_TRUE(table.has_value());
  struct Case {
    std::string name;
    std::vector<std::size_t> candidates;
    std::vector<FeaturePair> real;
    std::vector<FeaturePair> canary;
  };
  // Canary candidates are dropped from the real list; the canary list holds each real pair shifted
  // by 3 to its round-0 columns, so {4, 2, 3, 0} keeps only (2, 0) and mirrors it as (5, 3).
  const std::vector<Case> cases = {
      {"canary columns are not paired", {4, 2, 3, 0}, {{2, 0}}, {{5, 3}}},
      {"every real pair in list order", {1, 0, 2}, {{1, 0}, {1, 2}, {0, 2}}, {{4, 3}, {4, 5}, {3, 5}}},
      {"one real feature gives no pair", {5, 1, 3}, {}, {}},
      {"no candidates", {}, {}, {}},
  };
  for (const Case& c : cases) {
    const ObliqueCandidatePairs pairs = oblique_candidate_pairs(*table, c.candidates);
    EXPECT_EQ(pairs.real, c.real) << c.name;
    EXPECT_EQ(pairs.canary, c.canary) << c.name;
  }
}

// The call returns how many rows go left and reorders `rows` so those come first; a row missing
// one feature follows that feature's direction, and in the first case rows 1 and 3 go left through
// d1 while row 2 goes right through d2.
TEST(PartitionRowsForObliqueSplit, ProjectionAndMissingDirections) {
  // Rows: 0 (1, 2), 1 (missing, 3), 2 (4, missing), 3 (both missing), 4 (0.5, 0.5), 5 (3, 3), 6 (2, 2).
  const LayoutTable table = pair_table();
  struct Case {
    std::string name;
    ObliqueWeights weights;
    ObliqueMissingDirections directions;
    double threshold;
    std::vector<std::size_t> expected;
    std::size_t left;
  };
  const std::vector<Case> cases = {
      // Row 6 projects exactly onto the threshold and goes left; equal |w| picks the first direction.
      {"equal weights follow d1", {0.5, 0.5}, {D::Left, D::Right}, 2.0, {0, 1, 3, 4, 6, 5, 2}, 5},
      {"directions swapped", {0.5, 0.5}, {D::Right, D::Left}, 2.0, {0, 2, 4, 6, 1, 5, 3}, 4},
      {"a Node direction sends both-missing rows right", {0.5, 0.5}, {D::Left, D::Node}, 2.0,
       {0, 1, 4, 6, 2, 5, 3}, 4},
      {"larger second weight follows d2", {0.25, -0.75}, {D::Left, D::Right}, 2.0, {0, 1, 4, 5, 6, 3, 2}, 5},
      {"larger second weight, d2 left", {0.25, -0.75}, {D::Right, D::Left}, 2.0, {0, 2, 3, 4, 5, 6, 1}, 6},
      {"NaN threshold and Node directions send everything right", {0.5, 0.5}, {D::Node, D::Node}, kNaN,
       {0, 1, 2, 3, 4, 5, 6}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> rows = {0, 1, 2, 3, 4, 5, 6};
    // Case four traced: 0.25 * x0 - 0.75 * x1 is -1.25, -0.25, -1.5 and -1.0 for rows 0, 4, 5 and
    // 6, all at most 2, while row 3, missing both, follows d2 of the larger weight and goes right.
    EXPECT_EQ(partition_rows_for_oblique_split(table, {0, 1}, c.weights, c.directions, rows, c.threshold), c.left)
        << c.name;
    EXPECT_EQ(rows, c.expected) << c.name;
  }
}

// Pairs are split into tasks of `kPairsPerTask` consecutive pairs; each task gets its own fresh
// workspace, and results come back in pair order with or without a pool.
TEST(CollectByPair, ResultsInPairOrderWithOneWorkspacePerTaskOnAnyPool) {
  // Eleven pairs: three tasks of four, four and three pairs.
  std::vector<FeaturePair> pairs;
  for (std::size_t a = 0; a < 11; ++a) {
    pairs.push_back({a, a + 1});
  }
  // A workspace counts the pairs it has served, so a result shows where in its task a pair came.
  struct Workspace {
    std::size_t served = 0;
  };
  // The first value identifies the pair and the second is the pair's place within its task; pair
  // (5, 6) at index 5 gives 56 and 5 % 4 = 1.
  const auto collect = [](const FeaturePair& pair, Workspace& work) {
    return std::pair<std::size_t, std::size_t>{pair[0] * 10 + pair[1], work.served++};
  };
  std::vector<std::pair<std::size_t, std::size_t>> expected;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    expected.emplace_back(pairs[p][0] * 10 + pairs[p][1], p % kPairsPerTask);
  }
  // A null pool runs the same tasks without threads and must give identical results.
  EXPECT_EQ(collect_by_pair<Workspace>(pairs, nullptr, collect), expected);
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(collect_by_pair<Workspace>(pairs, pool->get(), collect), expected);
  // No pairs give no results.
  EXPECT_TRUE(collect_by_pair<Workspace>(std::span<const FeaturePair>(), pool->get(), collect).empty());
}

}  // namespace
}  // namespace veltrane::tree
