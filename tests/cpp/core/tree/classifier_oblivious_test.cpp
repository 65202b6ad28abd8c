#include "core/tree/classifier/oblivious.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "class_table.h"
#include "core/tree/classifier.h"
#include "core/tree/classifier/learner.h"
#include "support/pool.h"

namespace veltrane::classifier {
namespace {

using core::Criterion;
using tree::DecisionTreeOptions;
using core::TreeBuilder;
using core::TreeType;
using tree::BinarySplitChoice;

// The classification fixtures: ClassTable (bin kCap = 8 is missing) and its row helpers.
using tree::testing::all_rows;
using tree::testing::class_indices_of;
using tree::testing::ClassTable;

constexpr std::uint16_t kCap = ClassTable::kCap;
constexpr std::uint16_t M = kCap;

DecisionTreeClassifier train(const data::TableAccess& table, const DecisionTreeOptions& options,
                             Criterion criterion = Criterion::Gini, support::Pool* pool = nullptr) {
  auto tree = train_classifier(table, TreeType::Oblivious, criterion, pool, options);
  EXPECT_TRUE(tree.has_value());
  return std::move(*tree);
}

const TreeStructure::Oblivious& levels(const DecisionTreeClassifier& tree) {
  return std::get<TreeStructure::Oblivious>(tree.structure.value);
}

TreeStructure::Oblivious levels(DecisionTreeClassifier&& tree) {
  return std::get<TreeStructure::Oblivious>(std::move(tree.structure.value));
}

// The leaf of rows [start, end) with its counts and weight summed in row order.
ObliviousLeafState leaf_of(const ClassTable& table, std::size_t start, std::size_t end, std::size_t n_classes) {
  ObliviousLeafState leaf;
  leaf.class_counts.assign(n_classes, 0.0);
  leaf.start = start;
  leaf.end = end;
  for (std::size_t row = start; row < end; ++row) {
    leaf.class_counts[static_cast<std::size_t>(table.target_value(row))] += table.sample_weight(row);
    leaf.weight += table.sample_weight(row);
  }
  leaf.class_index = majority_class_index(leaf.class_counts);
  return leaf;
}

// ---------------------------------------------------------------------------------------------
// Levels and leaves.

TEST(ClassifierObliviousTree, LevelsRecordTheRootImpurityAndLeavesAreMostSignificantBitFirst) {
  // Four classes, one per (feature 0, feature 1) pair. Both features score the same at the root, so
  // the earlier one fills level 0.
  const ClassTable table({ClassTable::numeric({0, 0, 0, 0, 1, 1, 1, 1}), ClassTable::numeric({0, 0, 1, 1, 0, 0, 1, 1})},
                         {0, 0, 1, 1, 2, 2, 3, 3});
  const DecisionTreeClassifier tree = train(table, DecisionTreeOptions{});
  const TreeStructure::Oblivious& structure = levels(tree);
  // Gini of the root 0.75; level 0 gains 8*0.75 - (4*0.5 + 4*0.5) = 2, level 1 gains 2 per leaf.
  const std::vector<ObliviousSplit> expected_splits = {{0, 0, 8, 0.75, 2.0}, {1, 0, 8, 0.75, 4.0}};
  EXPECT_EQ(structure.splits, expected_splits);
  EXPECT_EQ(structure.leaf_class_indices, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(structure.leaf_sample_counts, (std::vector<std::size_t>{2, 2, 2, 2}));
  const std::vector<std::vector<double>> expected_counts = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 2}};
  EXPECT_EQ(structure.leaf_class_counts, expected_counts);

  // Leaf 1 is (level 0 left, level 1 right): bit 0 of level 0 is the high bit.
  const ClassTable queries({ClassTable::numeric({0, 0, 1, 1, M}), ClassTable::numeric({0, 1, 0, 1, M})},
                           {0, 0, 0, 0, 0});
  std::vector<double> labels;
  predict_classifier_tree_rows(tree, queries, 0, queries.n_rows(), labels);
  EXPECT_EQ(labels, (std::vector<double>{0, 1, 2, 3, 3}));  // missing bins take the right side
}

TEST(ClassifierObliviousTree, TreesThatNeverSplitHoldOneLeaf) {
  struct Case {
    std::string name;
    ClassTable table;
    std::size_t max_depth = 8;
    std::size_t min_samples_split = 2;
    std::size_t canary_top_n = 1;
    std::vector<std::vector<double>> expected_counts;
    std::size_t expected_class = 0;
  };
  const ClassTable separable({ClassTable::numeric({0, 0, 1, 1, 1})}, {0, 0, 1, 1, 1});
  // The canary copy separates the classes; the real feature gains a little.
  const ClassTable canary_first({ClassTable::numeric({0, 0, 1, 1, 1, 1}), ClassTable::canary({0, 0, 0, 0, 1, 1}, 0)},
                                {0, 0, 0, 0, 1, 1});
  const std::vector<Case> cases = {
      {"max_depth 0", separable, 0, 2, 1, {{2, 3}}, 1},
      {"fewer rows than min_samples_split", separable, 8, 6, 1, {{2, 3}}, 1},
      {"no gain", ClassTable({ClassTable::numeric({0, 1, 0, 1})}, {0, 0, 1, 1}), 8, 2, 1, {{2, 2}}, 0},
      {"only canaries inspected", canary_first, 8, 2, 1, {{4, 2}}, 0},
  };
  for (const Case& c : cases) {
    DecisionTreeOptions options;
    options.max_depth = c.max_depth;
    options.min_samples_split = c.min_samples_split;
    options.canary_filter = core::CanaryFilter::top_n(c.canary_top_n);
    const TreeStructure::Oblivious structure = levels(train(c.table, options));
    EXPECT_TRUE(structure.splits.empty()) << c.name;
    EXPECT_EQ(structure.leaf_class_counts, c.expected_counts) << c.name;
    EXPECT_EQ(structure.leaf_class_indices, std::vector<std::size_t>{c.expected_class}) << c.name;
    EXPECT_EQ(structure.leaf_sample_counts, std::vector<std::size_t>{c.table.n_rows()}) << c.name;
  }
  // With two inspected candidates the real feature fills the level.
  DecisionTreeOptions options;
  options.canary_filter = core::CanaryFilter::top_n(2);
  const TreeStructure::Oblivious structure = levels(train(canary_first, options));
  ASSERT_FALSE(structure.splits.empty());
  EXPECT_EQ(structure.splits[0].feature_index, 0u);
}

TEST(ClassifierObliviousTree, ALeafThatWeighsNothingTakesItsNearestWeightedAncestorsCounts) {
  // Both fixtures grow feature 0 at level 0 and feature 1 at level 1, and leave leaf 3 (1, 1)
  // with counts of 0 only: its parent's counts (leaves 2 and 3 added up) answer for it, so its
  // probabilities sum to 1 and their largest is its class. Its sample count stays its own.
  struct Case {
    std::string name;
    ClassTable table;
    std::vector<std::vector<double>> counts;
    std::vector<std::size_t> classes;
    std::vector<std::size_t> sample_counts;
  };
  const std::vector<Case> cases = {
      // (0, 0) class 0, (0, 1) class 1, (1, 0) class 1, two rows of each, and two rows (1, 1) of
      // class 0 and weight 0. Both features score the same at the root.
      {"rows of weight 0",
       ClassTable({ClassTable::numeric({0, 0, 0, 0, 1, 1, 1, 1}), ClassTable::numeric({0, 0, 1, 1, 0, 0, 1, 1})},
                  {0, 0, 1, 1, 1, 1, 0, 0}, {1, 1, 1, 1, 1, 1, 0, 0}),
       {{2, 0}, {0, 2}, {0, 2}, {0, 2}},
       {0, 1, 1, 1},
       {2, 2, 2, 2}},
      // (0, 0) class 0 and (0, 1) class 1, two rows of each, and three rows (1, 0) of class 1:
      // no row reaches (1, 1), where the counts of 0 used to answer probabilities of 0.
      {"no rows",
       ClassTable({ClassTable::numeric({0, 0, 0, 0, 1, 1, 1}), ClassTable::numeric({0, 0, 1, 1, 0, 0, 0})},
                  {0, 0, 1, 1, 1, 1, 1}),
       {{2, 0}, {0, 2}, {0, 3}, {0, 3}},
       {0, 1, 1, 1},
       {2, 2, 3, 0}},
  };
  for (const Case& c : cases) {
    const TreeStructure::Oblivious structure = levels(train(c.table, DecisionTreeOptions{}));
    ASSERT_EQ(structure.splits.size(), 2u) << c.name;
    EXPECT_EQ(structure.splits[0].feature_index, 0u) << c.name;
    EXPECT_EQ(structure.splits[1].feature_index, 1u) << c.name;
    EXPECT_EQ(structure.leaf_class_counts, c.counts) << c.name;
    EXPECT_EQ(structure.leaf_class_indices, c.classes) << c.name;
    EXPECT_EQ(structure.leaf_sample_counts, c.sample_counts) << c.name;
  }
}

TEST(ClassifierObliviousTree, SplittingLeavesSendsMissingRightAndKeepsTheParentClassOnEmptySides) {
  // Numeric column 0 and binary column 1; rows 0-3 form leaf 0 (class 1), rows 4-5 leaf 1 (class 0).
  const ClassTable table({ClassTable::numeric({0, M, 2, 1, 3, 4}), ClassTable::binary_column({0, 1, 2, 0, 1, 2})},
                         {1, 1, 0, 1, 0, 0}, {1.0, 2.0, 0.5, 1.0, 1.0, 3.0});
  const std::vector<std::size_t> classes = class_indices_of(table);
  const std::vector<ObliviousLeafState> leaves = {leaf_of(table, 0, 4, 2), leaf_of(table, 4, 6, 2)};
  ASSERT_EQ(leaves[0].class_index, 1u);
  ASSERT_EQ(leaves[1].class_index, 0u);

  struct Case {
    std::string name;
    std::size_t feature;
    std::uint16_t threshold;
    std::vector<std::size_t> expected_rows;
    std::vector<ObliviousLeafState> expected;
  };
  const std::vector<Case> cases = {
      // Leaf 0: bins 0 and 1 go left, missing and 2 right. Leaf 1: bins 3 and 4 both right.
      {"numeric",
       0,
       1,
       {0, 3, 2, 1, 4, 5},
       {{{0, 2}, 0, 2, 1, 2.0}, {{0.5, 2}, 2, 4, 1, 2.5}, {{0, 0}, 4, 4, 0, 0.0}, {{4, 0}, 4, 6, 0, 4.0}}},
      // False rows left; true and missing rows right.
      {"binary",
       1,
       0,
       {0, 3, 2, 1, 4, 5},
       {{{0, 2}, 0, 2, 1, 2.0}, {{0.5, 2}, 2, 4, 1, 2.5}, {{0, 0}, 4, 4, 0, 0.0}, {{4, 0}, 4, 6, 0, 4.0}}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> rows = all_rows(table);
    const std::vector<ObliviousLeafState> split =
        split_oblivious_leaves_in_place(table, rows, classes, 2, leaves, c.feature, c.threshold);
    EXPECT_EQ(rows, c.expected_rows) << c.name;
    EXPECT_EQ(split, c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Scoring a level.

TEST(ClassifierObliviousScoring, PerBinAndThresholdSweepAreDifferentObjectives) {
  // Leaf A holds bins 1 and 3, leaf B bins 2 and 4; each splits into two pure halves worth
  // 4 * 0.5 = 2. Per bin, each leaf adds its gain only at its own bins: bins 1 and 2 tie at 2 and
  // the higher one wins. A missing value anywhere (leaf C) switches to the threshold sweep, where
  // threshold 2 splits both A and B: 4.
  struct Case {
    std::string name;
    bool with_missing_leaf;
    std::vector<double> weights;
    BinarySplitChoice expected;
  };
  const std::vector<Case> cases = {
      {"per bin", false, {}, {0, 2.0, 2}},
      {"threshold sweep", true, {}, {0, 4.0, 2}},
      {"per bin, weighted", false, std::vector<double>(10, 2.0), {0, 4.0, 2}},
      {"threshold sweep, weighted", true, std::vector<double>(10, 2.0), {0, 8.0, 2}},
      // Weights of 1 on a weighted table take the row-by-row sums: the same score as counting.
      {"threshold sweep, weights of 1", true, std::vector<double>(10, 1.0), {0, 4.0, 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint16_t> bins = {1, 1, 3, 3, 2, 2, 4, 4};
    std::vector<double> targets = {0, 0, 1, 1, 0, 0, 1, 1};
    if (c.with_missing_leaf) {
      bins.insert(bins.end(), {M, M});
      targets.insert(targets.end(), {0, 1});
    }
    std::vector<double> weights = c.weights;
    weights.resize(c.weights.empty() ? 0 : targets.size());
    const ClassTable table({ClassTable::numeric(bins)}, targets, weights);
    std::vector<ObliviousLeafState> leaves = {leaf_of(table, 0, 4, 2), leaf_of(table, 4, 8, 2)};
    if (c.with_missing_leaf) {
      leaves.push_back(leaf_of(table, 8, 10, 2));
    }
    const auto candidate = score_oblivious_split(table, all_rows(table), class_indices_of(table), 0, leaves, 2,
                                                 Criterion::Gini, 1);
    ASSERT_TRUE(candidate.has_value()) << c.name;
    EXPECT_EQ(*candidate, c.expected) << c.name;
  }
}

TEST(ClassifierObliviousScoring, BinaryColumnsCountMissingRowsOnTheRight) {
  struct Case {
    std::string name;
    std::vector<double> targets;
    std::size_t min_samples_leaf;
    std::optional<BinarySplitChoice> expected;
  };
  // Rows: false, false, true, missing. Root gini 0.5 over weight 4.
  const std::vector<Case> cases = {
      {"missing row of the true class", {0, 0, 1, 1}, 1, BinarySplitChoice{0, 2.0, 0}},
      // On the right the missing class-0 row makes that side impure: 4*0.375 - 2*0.5 = 0.5 (on the
      // left both sides would be pure, 1.5).
      {"missing row of the false class", {0, 0, 1, 0}, 1, BinarySplitChoice{0, 0.5, 0}},
      {"side lighter than min_samples_leaf", {0, 0, 1, 1}, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    const ClassTable table({ClassTable::binary_column({0, 0, 1, 2})}, c.targets);
    const std::vector<ObliviousLeafState> leaves = {leaf_of(table, 0, 4, 2)};
    EXPECT_EQ(score_oblivious_split(table, all_rows(table), class_indices_of(table), 0, leaves, 2, Criterion::Gini,
                                    c.min_samples_leaf),
              c.expected)
        << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Lookahead.

// Features 0 and 1 in an exclusive-or with the classes, feature 2 alone the best first level.
ClassTable exclusive_or_table() {
  return ClassTable({ClassTable::numeric({0, 0, 0, 0, 1, 1, 1, 1, 1, 1}),
                     ClassTable::numeric({0, 0, 1, 1, 0, 0, 1, 1, 1, 1}),
                     ClassTable::numeric({0, 0, 0, 0, 0, 0, 1, 1, 1, 1})},
                    {0, 0, 1, 1, 1, 1, 0, 0, 0, 0});
}

TEST(ClassifierObliviousLookahead, TopCandidatesAddTheBestNextLevel) {
  const ClassTable table = exclusive_or_table();
  const std::vector<std::size_t> classes = class_indices_of(table);
  DecisionTreeOptions options;
  const ClassificationLearnerContext context{options, table, classes, 2, nullptr, TreeType::Oblivious,
                                             Criterion::Gini};
  const std::vector<std::size_t> rows = all_rows(table);
  const std::vector<ObliviousLeafState> root = {leaf_of(table, 0, 10, 2)};
  std::vector<BinarySplitChoice> candidates;
  for (std::size_t feature = 0; feature < 3; ++feature) {
    candidates.push_back(*score_oblivious_split(table, rows, classes, feature, root, 2, Criterion::Gini, 1));
  }
  // The next level by hand: the best score of any feature over the split leaves.
  const auto ahead = [&](const BinarySplitChoice& candidate, double weight) {
    std::vector<std::size_t> copy = rows;
    const auto split = split_oblivious_leaves_in_place(table, copy, classes, 2, root, candidate.feature_index,
                                                       candidate.threshold_bin);
    double best = 0.0;
    for (std::size_t feature = 0; feature < 3; ++feature) {
      if (const auto next = score_oblivious_split(table, copy, classes, feature, split, 2, Criterion::Gini, 1)) {
        best = std::max(best, next->gain);
      }
    }
    return candidate.gain + weight * best;
  };
  ASSERT_GT(candidates[2].gain, candidates[0].gain);
  ASSERT_GT(ahead(candidates[0], 1.0), ahead(candidates[2], 1.0));

  struct Case {
    std::string name;
    bool limits_on;
    std::size_t depth_limit;
    std::size_t top_k;
    double weight;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"greedy", true, 1, 8, 1.0, {candidates[0].gain, candidates[1].gain, candidates[2].gain}},
      {"lookahead", true, 2, 8, 1.0, {ahead(candidates[0], 1.0), ahead(candidates[1], 1.0), ahead(candidates[2], 1.0)}},
      {"weight 0", true, 2, 8, 0.0, {candidates[0].gain, candidates[1].gain, candidates[2].gain}},
      {"outside the top set", true, 2, 1, 1.0, {candidates[0].gain, candidates[1].gain, ahead(candidates[2], 1.0)}},
  };
  for (const Case& c : cases) {
    const tree::RankingLimits limits{c.limits_on, c.depth_limit, c.weight, 1, c.top_k};
    const auto ranked = rank_oblivious_split_choices_with_limits(context, rows, root, 0, candidates, limits);
    ASSERT_EQ(ranked.size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ranked[i].choice, candidates[i]) << c.name;
      EXPECT_DOUBLE_EQ(ranked[i].ranking, c.expected[i]) << c.name << ", candidate " << i;
    }
  }
}

TEST(ClassifierObliviousLookahead, LevelsAreChosenByRankingButRecordTheirOwnGain) {
  const ClassTable table = exclusive_or_table();
  const std::vector<std::size_t> classes = class_indices_of(table);
  const std::vector<ObliviousLeafState> root = {leaf_of(table, 0, 10, 2)};
  const auto own_score = [&](std::size_t feature) {
    return score_oblivious_split(table, all_rows(table), classes, feature, root, 2, Criterion::Gini, 1)->gain;
  };
  struct Case {
    std::string name;
    TreeBuilder builder;
    std::size_t expected_feature;
  };
  for (const Case& c : std::vector<Case>{{"greedy", TreeBuilder::Greedy, 2},
                                         {"lookahead", TreeBuilder::Lookahead, 0},
                                         {"beam", TreeBuilder::Beam, 0}}) {
    DecisionTreeOptions options;
    options.builder = c.builder;
    options.lookahead_depth = 2;
    const TreeStructure::Oblivious structure = levels(train(table, options));
    ASSERT_FALSE(structure.splits.empty()) << c.name;
    EXPECT_EQ(structure.splits[0].feature_index, c.expected_feature) << c.name;
    EXPECT_EQ(structure.splits[0].gain, own_score(c.expected_feature)) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Determinism.

// Numeric and binary features with missing values, one canary round, three classes that depend on
// the features; optionally weighted.
ClassTable mixed_table(std::size_t n, bool direct_storage, bool weighted) {
  std::vector<ClassTable::Column> columns(4);
  std::vector<double> targets;
  std::vector<double> weights;
  std::uint64_t state = 0x13198A2E03707344ULL;
  const auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  for (std::size_t row = 0; row < n; ++row) {
    const auto a = static_cast<std::uint16_t>(next(9));  // 8 is missing
    const auto b = static_cast<std::uint16_t>(next(8));
    const auto c = static_cast<std::uint16_t>(next(3));  // binary, 2 missing
    const auto d = static_cast<std::uint16_t>(next(6));
    columns[0].bins.push_back(a);
    columns[1].bins.push_back(b);
    columns[2].bins.push_back(c);
    columns[3].bins.push_back(d);
    const std::size_t noise = next(6);
    targets.push_back(static_cast<double>(noise == 0 ? next(3) : ((a < 4 ? 1u : 0u) + (b > 5 ? 1u : 0u) + (c == 1 ? 1u : 0u)) % 3));
    weights.push_back(0.25 * static_cast<double>(1 + next(8)));
  }
  columns[2].binary = true;
  tree::testing::append_reversed_canaries(columns);
  if (!weighted) {
    weights.clear();
  }
  return ClassTable(std::move(columns), std::move(targets), std::move(weights), direct_storage);
}

TEST(ClassifierObliviousLearner, SameTreeForAnyThreadCountBuilderOrMissingValueStrategy) {
  auto pool = support::Pool::create(8);
  ASSERT_TRUE(pool.has_value());
  for (const bool weighted : {false, true}) {
    const ClassTable table = mixed_table(80, true, weighted);
    const ClassTable cells = mixed_table(80, false, weighted);
    for (const TreeBuilder builder :
         {TreeBuilder::Greedy, TreeBuilder::Lookahead, TreeBuilder::Beam, TreeBuilder::Optimal}) {
      const std::string name =
          std::string(core::lowercase_name(builder)) + (weighted ? ", weighted" : ", unweighted");
      DecisionTreeOptions options;
      options.max_depth = 4;
      options.builder = builder;
      options.lookahead_depth = 2;
      options.lookahead_top_k = 3;
      options.beam_width = 2;
      options.canary_filter = core::CanaryFilter::top_n(4);
      for (const Criterion criterion : {Criterion::Gini, Criterion::Entropy}) {
        const DecisionTreeClassifier serial = train(table, options, criterion, nullptr);
        EXPECT_GE(levels(serial).splits.size(), 2u) << name;
        EXPECT_EQ(train(table, options, criterion, pool->get()), serial) << name << ", 8 threads";
        EXPECT_EQ(train(cells, options, criterion, pool->get()).structure, serial.structure) << name << ", cell reads";
        // Levels compare bins only, under either strategy.
        for (const core::MissingValueStrategy strategy :
             {core::MissingValueStrategy::Heuristic, core::MissingValueStrategy::Optimal}) {
          DecisionTreeOptions with_strategy = options;
          with_strategy.missing_value_strategies.assign(table.binned_feature_count(), strategy);
          EXPECT_EQ(train(table, with_strategy, criterion, pool->get()).structure, serial.structure)
              << name << ", strategy " << core::lowercase_name(strategy);
        }
      }
    }
  }
}

// The grower adds a level only when its own gain is positive; a candidate is offered only with a
// positive gain, so a NaN gain (from weights whose sums overflow) never reaches that test.
TEST(ClassifierObliviousTree, LevelCandidatesCarryOnlyPositiveGains) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<ClassTable::Column> columns = {
      ClassTable::binary_column({0, 0, 1, 1, 0, 1}),
      ClassTable::numeric({0, 1, 2, 3, 4, 5}),  // no missing value: scored per bin
      ClassTable::numeric({0, 1, M, 3, 4, 5}),  // a missing value: scored by every threshold
  };
  const std::vector<double> targets = {0, 0, 1, 1, 0, 1};
  struct Case {
    std::string name;
    std::vector<double> weights;
  };
  const std::vector<Case> cases = {
      {"unit weights", {}},
      {"an infinite weight", {inf, 1, 1, 1, 1, 1}},
      {"weights whose sums overflow", {1e308, 1e308, 1e308, 1e308, 1e308, 1e308}},
  };
  for (const Case& c : cases) {
    const ClassTable table(columns, targets, c.weights);
    const std::vector<ObliviousLeafState> leaves = {leaf_of(table, 0, 6, 2)};
    for (std::size_t feature = 0; feature < columns.size(); ++feature) {
      const std::optional<BinarySplitChoice> candidate = score_oblivious_split(
          table, all_rows(table), class_indices_of(table), feature, leaves, 2, Criterion::Gini, 1);
      if (candidate.has_value()) {
        EXPECT_GT(candidate->gain, 0.0) << c.name << ", feature " << feature;
      }
      if (c.weights.empty()) {
        EXPECT_TRUE(candidate.has_value()) << c.name << ", feature " << feature;
      }
    }
  }
}

}  // namespace
}  // namespace veltrane::classifier
