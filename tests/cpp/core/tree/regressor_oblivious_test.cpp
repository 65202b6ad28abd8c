/*
 * Checks how the oblivious regression tree learner picks one shared split per level, orders its
 * leaves, fills empty or zero-weight leaves, scores and routes missing values, ranks candidates
 * with lookahead, and stays deterministic under threading. The tests either train a whole tree
 * through train_regressor or train_oblivious_structure and inspect the resulting splits and leaf
 * vectors, or they drive the lower-level steps by hand: oblivious_root_leaf builds the single
 * starting leaf, score_oblivious_split scores one feature across all current leaves,
 * split_oblivious_leaves_in_place permutes the row indices and doubles the leaf list, and
 * rank_oblivious_split_choices_with_limits reorders candidates by builder.
 */
#include "core/tree/regressor/oblivious.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/tree/regressor/learner.h"
#include "data/table.h"
#include "data/table_views.h"
#include "layout_table.h"
#include "support/pool.h"
#include "table_fixtures.h"

namespace veltrane::regressor {
namespace {

using tree::RankingLimits;
using tree::testing::all_rows;
using tree::testing::LayoutTable;
using tree::testing::make_table;
using Layout = data::BinnedColumnData::Layout;
using Column = LayoutTable::Column;

// Quiet NaN written into raw rows to mark missing feature values before the table is built.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Throws std::bad_variant_access if the trained structure holds a different tree kind, so every
// caller implicitly asserts the oblivious variant.
const RegressionTreeStructure::Oblivious& oblivious_of(const DecisionTreeRegressor& tree) {
  return std::get<RegressionTreeStructure::Oblivious>(tree.structure.value);
}

// Each level's gain is the drop in summed squared error: the eight targets {0,0,1,1,10,10,11,11}
// have mean 5.5 and loss 4*30.25 + 4*20.25 = 202, splitting on feature 0 leaves two groups
// {0,0,1,1} with loss 1 each, so gain 200 and remaining impurity 2, and feature 1 then removes the
// last 2.
TEST(ObliviousRegressionTree, TwoLevelsOrderTheLeavesMostSignificantLevelFirst) {
  // Feature 0 is numeric (2 or 5) and moves the target by 10; feature 1 is binary and moves it by
  // 1. Rows are scrambled so that the partitions reorder them.
  const std::vector<std::vector<double>> rows = {{5.0, 1.0}, {2.0, 0.0}, {5.0, 0.0}, {2.0, 1.0},
                                                 {2.0, 0.0}, {5.0, 1.0}, {2.0, 1.0}, {5.0, 0.0}};
  std::vector<double> targets;
  for (const auto& row : rows) {
    targets.push_back((row[0] == 5.0 ? 10.0 : 0.0) + row[1]);
  }
  const data::Table table = make_table(rows, targets);
  // A null pool trains serially, and empty braces give default options.
  const auto tree = train_regressor(table, RegressionTreeKind::Oblivious, core::Criterion::Mean, nullptr, {});
  ASSERT_TRUE(tree.has_value());
  const auto& structure = oblivious_of(*tree);

  ASSERT_EQ(structure.splits.size(), 2u);
  EXPECT_EQ(structure.splits[0].feature_index, 0u);
  EXPECT_EQ(structure.splits[0].threshold_bin, table.binned_value(0, 1));  // the bin of 2.0
  EXPECT_EQ(structure.splits[0].gain, 200.0);
  EXPECT_EQ(structure.splits[0].impurity, 2.0);
  EXPECT_EQ(structure.splits[1].feature_index, 1u);
  EXPECT_EQ(structure.splits[1].threshold_bin, 0u);
  EXPECT_EQ(structure.splits[1].gain, 2.0);
  EXPECT_EQ(structure.splits[1].impurity, 0.0);
  for (const RegressionObliviousSplit& level : structure.splits) {
    EXPECT_EQ(level.sample_count, 8u);
  }
  // (left, left), (left, right), (right, left), (right, right).
  EXPECT_EQ(structure.leaf_values, (std::vector<double>{0.0, 1.0, 10.0, 11.0}));
  // Sample counts hold rows, which match weight here because the table is unweighted.
  EXPECT_EQ(structure.leaf_sample_counts, (std::vector<std::size_t>{2, 2, 2, 2}));
  EXPECT_EQ(structure.leaf_variances, (std::vector<std::optional<double>>{0.0, 0.0, 0.0, 0.0}));
  for (std::size_t row = 0; row < rows.size(); ++row) {
    // Exact equality holds because every leaf is pure, so each leaf mean is an exact target.
    EXPECT_EQ(tree->predict_row(table, row), targets[row]) << "row " << row;
  }
}

// Level 0 is feature 1, so leaf index is 2 * (feature 1 side) + (feature 0 side); leaf 2 is
// feature 1 set with feature 0 clear, which no row reaches.
TEST(ObliviousRegressionTree, AnEmptyLeafKeepsItsParentsValue) {
  // The second level (feature 0) cannot split the leaf of the rows with feature 1 set, which all
  // have feature 0 set: its left part is empty.
  const std::vector<std::vector<double>> rows = {{0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0},
                                                 {1.0, 1.0}, {1.0, 0.0}, {1.0, 1.0}};
  const std::vector<double> targets = {0.0, 0.0, 10.0, 30.0, 10.0, 30.0};
  const data::Table table = make_table(rows, targets);
  const auto tree = train_regressor(table, RegressionTreeKind::Oblivious, core::Criterion::Mean, nullptr, {});
  ASSERT_TRUE(tree.has_value());
  const auto& structure = oblivious_of(*tree);
  ASSERT_EQ(structure.splits.size(), 2u);
  EXPECT_EQ(structure.splits[0].feature_index, 1u);
  EXPECT_EQ(structure.splits[1].feature_index, 0u);
  EXPECT_EQ(structure.leaf_values, (std::vector<double>{0.0, 10.0, 30.0, 30.0}));
  // The empty leaf reports 0 rows and no variance, while its value 30 comes from the feature 1
  // side above it.
  EXPECT_EQ(structure.leaf_sample_counts, (std::vector<std::size_t>{2, 2, 0, 2}));
  EXPECT_EQ(structure.leaf_variances, (std::vector<std::optional<double>>{0.0, 0.0, std::nullopt, 0.0}));
}

// Unlike the empty-leaf case, leaf 2 now counts its two rows, yet with zero total weight its value
// and variance behave as if it were empty.
TEST(ObliviousRegressionTree, ALeafWhoseRowsWeighNothingKeepsItsParentsValue) {
  // The rows of the test above, and two more of weight 0 with feature 1 set and feature 0 not: the
  // same levels leave them alone in leaf 2, which keeps its parent's value rather than a mean of 0.
  const std::vector<std::vector<double>> rows = {{0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0},
                                                 {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}, {0.0, 1.0}};
  const std::vector<double> targets = {0.0, 0.0, 10.0, 30.0, 10.0, 30.0, 50.0, 50.0};
  const data::Table base = make_table(rows, targets);
  // Per-row weights over the base table; the last two rows carry weight 0, so their target 50 must
  // not pull any leaf value.
  const data::WeightedTable table({1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0, 0.0}, base);
  const auto tree = train_regressor(table, RegressionTreeKind::Oblivious, core::Criterion::Mean, nullptr, {});
  ASSERT_TRUE(tree.has_value());
  const auto& structure = oblivious_of(*tree);
  ASSERT_EQ(structure.splits.size(), 2u);
  EXPECT_EQ(structure.splits[0].feature_index, 1u);
  EXPECT_EQ(structure.splits[1].feature_index, 0u);
  EXPECT_EQ(structure.leaf_values, (std::vector<double>{0.0, 10.0, 30.0, 30.0}));
  // Counts stay row-based even when the rows weigh nothing.
  EXPECT_EQ(structure.leaf_sample_counts, (std::vector<std::size_t>{2, 2, 2, 2}));
  EXPECT_EQ(structure.leaf_variances, (std::vector<std::optional<double>>{0.0, 0.0, std::nullopt, 0.0}));
}

// Each case ends growth at a different rule: min_samples_split of 6 above the 5 rows, a constant
// target with no positive gain, or a depth cap of one level.
TEST(ObliviousRegressionTree, GrowthStopsWhereNoLevelMayOrCanBeAdded) {
  const std::vector<std::vector<double>> rows = {{1.0, 0.0}, {2.0, 1.0}, {3.0, 0.0}, {4.0, 1.0}, {5.0, 1.0}};
  struct Case {
    std::string name;
    std::vector<double> targets;
    core::Criterion criterion;
    std::size_t max_depth;
    std::size_t min_samples_split;
    std::size_t levels;
    std::vector<double> leaf_values;  // checked when there is no level
  };
  const std::vector<double> varied = {1.0, 2.0, 4.0, 8.0, 16.0};
  // With no level the single leaf is the whole target: mean of {1,2,4,8,16} is 31/5 = 6.2 and the
  // median is 4.
  const std::vector<Case> cases = {
      {"too few rows, mean", varied, core::Criterion::Mean, 8, 6, 0, {6.2}},
      {"too few rows, median", varied, core::Criterion::Median, 8, 6, 0, {4.0}},
      {"constant target", {3.0, 3.0, 3.0, 3.0, 3.0}, core::Criterion::Mean, 8, 2, 0, {3.0}},
      {"max depth one", varied, core::Criterion::Mean, 1, 2, 1, {}},
  };
  const data::Table table = make_table(rows, varied);
  for (const Case& c : cases) {
    tree::DecisionTreeOptions options;
    options.max_depth = c.max_depth;
    options.min_samples_split = c.min_samples_split;
    // The context carries its own targets, so the constant-target case trains on {3,...} even
    // though the table was built with the varied targets.
    const RegressionLearnerContext context{options, table, c.targets, nullptr, RegressionTreeKind::Oblivious,
                                           c.criterion};
    const RegressionTreeStructure::Oblivious structure = train_oblivious_structure(context);
    EXPECT_EQ(structure.splits.size(), c.levels) << c.name;
    // An oblivious tree with k levels always has 2^k leaves, including empty ones.
    EXPECT_EQ(structure.leaf_values.size(), std::size_t{1} << c.levels) << c.name;
    if (c.levels == 0) {
      EXPECT_EQ(structure.leaf_values, c.leaf_values) << c.name;
      EXPECT_EQ(structure.leaf_sample_counts, (std::vector<std::size_t>{5})) << c.name;
    }
  }
}

// Threshold 0 splits {0} from {5,5,0} and threshold 2 splits {0,5,5} from {0}, mirror images with
// equal gain, while threshold 1 gives {0,5} against {5,0} and gains nothing.
TEST(ObliviousRegressionTree, EqualGainsGoToTheHigherBin) {
  // Thresholds 0 and 2 split off one end of the symmetric targets {0, 5, 5, 0} and score the same.
  const LayoutTable table({Column::numeric({0, 1, 2, 3})}, 8, Layout::U8);
  const std::vector<double> targets = {0.0, 5.0, 5.0, 0.0};
  for (const core::Criterion criterion : {core::Criterion::Mean, core::Criterion::Median}) {
    const std::vector<std::size_t> rows = all_rows(4);
    // Scoring needs the current leaf list; before any level that is one root leaf over all four
    // rows.
    const std::vector<ObliviousRegressionLeaf> leaves = {oblivious_root_leaf(table, rows, targets, criterion)};
    const auto candidate = score_oblivious_split(table, rows, targets, leaves, 0, criterion, 1);
    ASSERT_TRUE(candidate.has_value());
    EXPECT_EQ(candidate->threshold_bin, 2u) << core::variant_name(criterion);
  }
}

// Scoring and splitting must agree on where missing values go: the gain of a level is the loss
// its leaves actually lose.
TEST(ObliviousRegressionTree, MissingValuesAreScoredWhereTheLevelSendsThem) {
  // Each case puts the missing value in rows 1 and 4: the highest bin of the numeric column, or
  // the value 2 of the binary column.
  struct Case {
    std::string name;
    Column column;
  };
  const std::vector<Case> cases = {
      {"numeric with a missing bin", Column::numeric({0, 4, 1, 2, 4, 0, 3})},
      {"binary with a missing boolean", Column::binary_column({0, 2, 1, 0, 2, 1, 1})},
  };
  const std::vector<double> targets = {1.0, 9.0, 2.0, 3.5, 8.0, 0.5, 4.0};
  for (const Case& c : cases) {
    for (const core::Criterion criterion : {core::Criterion::Mean, core::Criterion::Median}) {
      const std::string name = c.name + " " + std::string(core::variant_name(criterion));
      const LayoutTable table({c.column}, 4, Layout::U8);
      std::vector<std::size_t> rows = all_rows(7);
      std::vector<ObliviousRegressionLeaf> leaves = {oblivious_root_leaf(table, rows, targets, criterion)};
      // Loss of the unsplit root, to compare against the loss actually left after applying the
      // chosen threshold.
      const double before = regression_loss(table, rows, targets, criterion);
      const auto candidate = score_oblivious_split(table, rows, targets, leaves, 0, criterion, 1);
      ASSERT_TRUE(candidate.has_value()) << name;
      // Moves the root leaf in and gets two leaves back, while rows is reordered in place so each
      // leaf covers a contiguous range of it.
      leaves = split_oblivious_leaves_in_place(std::move(leaves), table, rows, targets, 0, candidate->threshold_bin,
                                               criterion);
      ASSERT_EQ(leaves.size(), 2u) << name;
      // The left leaf starts at position 0 of the permuted rows, so its end is also its length.
      const std::span<const std::size_t> left(rows.data(), leaves[0].end);
      const std::span<const std::size_t> right(rows.data() + leaves[1].start, leaves[1].end - leaves[1].start);
      // Rows 1 and 4 hold the missing values: both on the right.
      for (const std::size_t row : left) {
        EXPECT_NE(row, 1u) << name;
        EXPECT_NE(row, 4u) << name;
      }
      const double after = regression_loss(table, left, targets, criterion) +
                           regression_loss(table, right, targets, criterion);
      // If scoring assumed a different side for missing values than the split uses, the scored
      // gain would not match this measured drop.
      EXPECT_NEAR(candidate->gain, before - after, 1e-12) << name;
    }
  }
}

// With both features binary and each combination present twice, the root gains are 200 for feature
// 0 and 2 for feature 1, and the best gain one level below is 2 and 200 respectively; at weight
// 0.5 the rankings become 201 and 102, at weight 0.25 they become 200.5 and 52.
TEST(ObliviousRegressionTree, LookaheadAddsTheWeightedBestGainOfTheNextLevel) {
  // Feature 0 moves the target by 10, feature 1 by 1 (both binary).
  const LayoutTable table({Column::binary_column({0, 0, 1, 1, 0, 1, 0, 1}),
                           Column::binary_column({0, 1, 0, 1, 1, 1, 0, 0})},
                          4, Layout::U8);
  // Target is 10 * feature 0 + feature 1, read back from the binned values, which are 0 or 1 here.
  std::vector<double> targets(8);
  for (std::size_t row = 0; row < 8; ++row) {
    targets[row] = 10.0 * table.binned_value(0, row) + table.binned_value(1, row);
  }
  std::vector<std::size_t> rows = all_rows(8);
  const std::vector<ObliviousRegressionLeaf> leaves = {
      oblivious_root_leaf(table, rows, targets, core::Criterion::Mean)};
  std::vector<tree::BinarySplitChoice> candidates;
  for (std::size_t feature = 0; feature < 2; ++feature) {
    // Dereferences without checking, relying on both features having a valid split.
    candidates.push_back(*score_oblivious_split(table, rows, targets, leaves, feature, core::Criterion::Mean, 1));
  }
  // The best gain one level below each candidate: the other feature on the split leaves.
  std::vector<double> below;
  for (std::size_t feature = 0; feature < 2; ++feature) {
    std::vector<std::size_t> copy = rows;
    // Passes the const leaves by copy and a copy of the rows, so the originals stay valid for the
    // other feature and for ranking.
    const auto split = split_oblivious_leaves_in_place(leaves, table, copy, targets, feature, 0, core::Criterion::Mean);
    below.push_back(score_oblivious_split(table, copy, targets, split, 1 - feature, core::Criterion::Mean, 1)->gain);
  }

  struct Case {
    std::string name;
    core::TreeBuilder builder;
    std::size_t lookahead_depth;
    double weight;
    bool looks_ahead;
  };
  // A lookahead depth of 1 covers only the current level, so it ranks like greedy; depth 2 adds
  // one level below, and beam adds it too at its own weight.
  const std::vector<Case> cases = {
      {"greedy", core::TreeBuilder::Greedy, 3, 0.5, false},
      {"lookahead of one level", core::TreeBuilder::Lookahead, 1, 0.5, false},
      {"lookahead of two levels", core::TreeBuilder::Lookahead, 2, 0.5, true},
      {"beam", core::TreeBuilder::Beam, 2, 0.25, true},
  };
  for (const Case& c : cases) {
    tree::DecisionTreeOptions options;
    options.builder = c.builder;
    options.lookahead_depth = c.lookahead_depth;
    options.lookahead_weight = c.weight;
    const RegressionLearnerContext context{options, table, targets, nullptr, RegressionTreeKind::Oblivious,
                                           core::Criterion::Mean};
    const RankingLimits limits = tree::ranking_limits_for_builder(options, candidates.size());
    // Ranks candidates for level 0 with the limits the builder allows for two candidates; the
    // expected order matches input order because candidate 0 ranks higher in every case.
    const auto ranked = rank_oblivious_split_choices_with_limits(context, rows, leaves, 0, candidates, limits);
    ASSERT_EQ(ranked.size(), 2u) << c.name;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(ranked[i].choice, candidates[i]) << c.name;
      // Rankings are compared exactly, since the expected sums are built from the same gains the
      // learner computes.
      const double expected = c.looks_ahead ? candidates[i].gain + c.weight * below[i] : candidates[i].gain;
      EXPECT_EQ(ranked[i].ranking, expected) << c.name << " candidate " << i;
    }
  }
  // Confirms ranking permuted only its own copies of the row indices, leaving the caller's order
  // untouched.
  EXPECT_EQ(rows, all_rows(8));  // the lookahead worked on copies
}

// Numeric and binary columns with missing values, two canary rounds.
std::vector<std::vector<double>> missing_value_rows(std::size_t n, std::vector<double>& targets) {
  // Fixed seed so every run, serial or parallel, sees the same table.
  std::mt19937_64 rng(77);
  // Keeps the top 53 bits of the 64-bit draw and scales by 2^-53, giving a double in [0, 1).
  auto uniform = [&rng]() { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = uniform() * 10.0;
    const double b = uniform() < 0.3 ? 1.0 : 0.0;
    const double c = std::floor(uniform() * 5.0);
    // Column 2 holds integers 0 to 4 shifted by 0.5, and the last column is independent noise
    // never used in the target.
    std::vector<double> row = {a, b, c + 0.5, uniform()};
    // Missing values fall on fixed row patterns per column (every sixth, ninth or tenth row at
    // different offsets) so that they overlap only on some rows.
    if (i % 6 == 1) row[0] = kNaN;
    if (i % 9 == 4) row[1] = kNaN;
    if (i % 10 == 7) row[2] = kNaN;
    rows.push_back(row);
    // Targets use the drawn values before any are replaced by NaN, plus a fresh noise draw, so
    // rows with missing features still carry the hidden signal.
    targets.push_back(a * a + 5.0 * b - c + uniform());
  }
  return rows;
}

// Runs 2 sources × 2 criteria × 4 builders × 2 canary filters, 32 configurations, each trained
// serially and on an eight-thread pool, and requires identical trees.
TEST(ObliviousRegressionTree, EveryConfigurationTrainsAlikeOnOneAndEightThreads) {
  std::vector<double> targets;
  const std::vector<std::vector<double>> rows = missing_value_rows(120, targets);
  const data::Table table = make_table(rows, targets, 2);
  std::vector<double> weights(targets.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // Weights cycle through 0.25, 1.25 and 2.25, so no row has zero weight.
    weights[i] = 0.25 + static_cast<double>(i % 3);
  }
  const data::WeightedTable weighted(weights, table);
  // Test fails early if the pool cannot be created, since every configuration needs it.
  auto pool = support::Pool::create(8);
  ASSERT_TRUE(pool.has_value());

  // Both sources go through the common TableAccess interface, which lets the loop treat the
  // weighted and unweighted tables alike.
  for (const data::TableAccess* source :
       {static_cast<const data::TableAccess*>(&table), static_cast<const data::TableAccess*>(&weighted)}) {
    for (const core::Criterion criterion : {core::Criterion::Mean, core::Criterion::Median}) {
      for (const core::TreeBuilder builder : {core::TreeBuilder::Greedy, core::TreeBuilder::Lookahead,
                                              core::TreeBuilder::Beam, core::TreeBuilder::Optimal}) {
        // A default filter against one keeping the top half of candidates; the name only marks the
        // latter.
        for (const core::CanaryFilter filter : {core::CanaryFilter{}, core::CanaryFilter::top_fraction(0.5)}) {
          const std::string name = std::string(source == &weighted ? "weighted " : "") +
                                   std::string(core::variant_name(criterion)) + " " +
                                   std::string(core::variant_name(builder)) +
                                   (filter == core::CanaryFilter{} ? "" : " top fraction");
          tree::DecisionTreeOptions options;
          options.builder = builder;
          options.canary_filter = filter;
          // The optimal builder ranks every candidate by growing every level below it.
          options.max_depth = builder == core::TreeBuilder::Optimal ? 2 : 5;
          options.lookahead_depth = 3;
          options.lookahead_top_k = 2;
          options.beam_width = 2;
          // Wrapped in optional so the result can be assigned inside ASSERT_NO_THROW and read
          // afterwards.
          std::optional<std::expected<DecisionTreeRegressor, tree::DecisionTreeError>> serial;
          ASSERT_NO_THROW(serial = train_regressor(*source, RegressionTreeKind::Oblivious, criterion, nullptr, options))
              << name;
          ASSERT_TRUE(serial->has_value()) << name;
          const auto& structure = oblivious_of(**serial);
          EXPECT_FALSE(structure.splits.empty()) << name;
          for (const RegressionObliviousSplit& level : structure.splits) {
            EXPECT_LT(level.feature_index, table.n_features()) << name;
          }
          const auto parallel =
              train_regressor(*source, RegressionTreeKind::Oblivious, criterion, pool->get(), options);
          ASSERT_TRUE(parallel.has_value()) << name;
          // Whole-tree equality, so thread scheduling must not change any split, tie break, leaf
          // value or count.
          EXPECT_EQ(**serial, *parallel) << name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace veltrane::regressor
