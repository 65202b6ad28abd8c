/*
 * Trains regression trees through train_regressor and also tests the learner's pieces directly:
 * per-node statistics from evaluate_regression_node, child histograms from child_active_nodes,
 * split scoring from score_binary_split_choice, and regression_loss. Tables come from the shared
 * fixture, which gives one bin per distinct value, and can be wrapped to add row weights or a
 * second target. The helpers standard and node_as read the node arena of a trained tree, whose
 * level-by-level numbering one test pins down. A seeded random table feeds sweeps over every tree
 * kind, criterion, builder, split strategy and missing-value strategy. Each sweep case is trained
 * on the calling thread and on an eight-thread pool, and the two trees must match exactly.
 */
#include "core/tree/regressor/learner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/tree/histogram.h"
#include "data/table.h"
#include "data/table_views.h"
#include "support/check.h"
#include "support/pool.h"
#include "support/rng.h"
#include "table_fixtures.h"

namespace veltrane::regressor {
namespace {

using core::Criterion;
using core::MissingValueStrategy;
using tree::testing::targets_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Row-major rows; numeric columns get one bin per distinct value, ascending (NaN: bin 128).
data::Table make_table(std::vector<std::vector<double>> rows, std::vector<double> targets, std::size_t canaries = 0) {
  return tree::testing::make_table(std::move(rows), std::move(targets), canaries, data::NumericBins::fixed(128));
}

// Views the node arena of a standard tree. std::get throws std::bad_variant_access when the
// structure holds another alternative, so call this only on trees whose structure is Standard.
const RegressionTreeStructure::Standard& standard(const DecisionTreeRegressor& tree) {
  return std::get<RegressionTreeStructure::Standard>(tree.structure.value);
}

// Fetches the node at index as the alternative Node. nodes.at throws std::out_of_range past the
// arena's end, and std::get throws when the node is of another kind, so a wrong expected shape
// fails the test loudly.
template <class Node>
const Node& node_as(const DecisionTreeRegressor& tree, std::size_t index) {
  return std::get<Node>(standard(tree).nodes.at(index).value);
}

// Wraps train_regressor with the pool moved to the last argument and defaulting to null, which the
// tests use as the calling-thread path. A training error is recorded as a non-fatal failure.
DecisionTreeRegressor train(const data::TableAccess& table, RegressionTreeKind kind, Criterion criterion,
                            const tree::DecisionTreeOptions& options, support::Pool* pool = nullptr) {
  auto tree = train_regressor(table, kind, criterion, pool, options);
  EXPECT_TRUE(tree.has_value());
  return std::move(*tree);
}

TEST(RegressorLearner, EmptyAndNonFiniteTargetsFail) {
  // With no rows at all, training reports empty_target.
  const data::Table empty = make_table({}, {});
  const auto result = train_regressor(empty, RegressionTreeKind::Cart, Criterion::Mean, nullptr, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), tree::DecisionTreeError::empty_target());

  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  // Ten rows with a NaN target at row 3 and an infinite one at row 7; every other target is 1.0.
  for (std::size_t r = 0; r < 10; ++r) {
    rows.push_back({static_cast<double>(r)});
    targets.push_back(r == 3 ? kNaN : (r == 7 ? kInf : 1.0));
  }
  const data::Table table = make_table(rows, targets);
  for (const RegressionTreeKind kind :
       {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
    // Each kind, even under the median criterion, rejects the table and reports only the first
    // offending row: row 3 and its NaN, not the infinity at row 7.
    const auto failed = train_regressor(table, kind, Criterion::Median, nullptr, {});
    ASSERT_FALSE(failed.has_value());
    const auto* error = std::get_if<tree::DecisionTreeError::NonFiniteTarget>(&failed.error().value);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->row, 3u);
    EXPECT_TRUE(std::isnan(error->value));
  }
}

// Two rows, targets 1 and 3, weights 1 and 3.
TEST(RegressorLearner, TwoRowNodeStatistics) {
  // The expected numbers trace as follows. The mean is (1·1 + 3·3) / 4 = 2.5, with impurity equal
  // to the weighted squared error 1·2.25 + 3·0.25 = 3.0, and variance 0.75 is that error over the
  // total weight 4. The median case expects 2.0, midway between the targets, with impurity |1 − 2|
  // + |3 − 2| = 2.0.
  const data::Table base = make_table({{2}, {3}}, {1.0, 3.0});
  const data::WeightedTable table({1.0, 3.0}, base);
  const std::vector<double> targets = targets_of(table);
  const std::vector<std::size_t> rows = {0, 1};
  tree::DecisionTreeOptions options;
  // Three exceeds the two rows, so neither the node evaluation nor training may propose a split.
  options.min_samples_split = 3;
  struct Case {
    Criterion criterion;
    double value;
    double impurity;
  };
  for (const Case& c : {Case{Criterion::Mean, 2.5, 3.0}, Case{Criterion::Median, 2.0, 2.0}}) {
    const std::string name(core::lowercase_name(c.criterion));
    const RegressionLearnerContext context{options, table, targets, nullptr, RegressionTreeKind::Cart, c.criterion};
    const RegressionNodeEvaluation eval = evaluate_regression_node(context, rows, 0, std::nullopt);
    EXPECT_EQ(eval.stats.value, c.value) << name;
    EXPECT_EQ(eval.stats.variance, 0.75) << name;
    EXPECT_EQ(eval.stats.impurity, c.impurity) << name;
    // With no split found, no histograms are kept for children either.
    EXPECT_FALSE(eval.split.has_value()) << name;
    EXPECT_FALSE(eval.histograms.has_value()) << name;

    // Too few rows to split: the tree is that one leaf.
    const DecisionTreeRegressor tree = train(table, RegressionTreeKind::Cart, c.criterion, options);
    ASSERT_EQ(standard(tree).nodes.size(), 1u) << name;
    const auto& leaf = node_as<RegressionNode::Leaf>(tree, 0);
    EXPECT_EQ(leaf.value, c.value) << name;
    EXPECT_EQ(leaf.sample_count, 2u) << name;
    EXPECT_EQ(leaf.variance, 0.75) << name;
  }
}

TEST(RegressorLearner, WeightsSummingToZeroGiveValueZeroAndNoVariance) {
  const data::Table base = make_table({{2}, {3}, {4}}, {1.0, 5.0, 9.0});
  // All three weights are zero, so there is no total weight to divide by. The mean is reported as
  // 0, variance is left empty rather than computed, and impurity is 0.
  const data::WeightedTable table({0.0, 0.0, 0.0}, base);
  const std::vector<double> targets = targets_of(table);
  tree::DecisionTreeOptions options;
  const RegressionLearnerContext context{options, table, targets, nullptr, RegressionTreeKind::Cart, Criterion::Mean};
  const RegressionNodeEvaluation eval =
      evaluate_regression_node(context, std::vector<std::size_t>{0, 1, 2}, 0, std::nullopt);
  EXPECT_EQ(eval.stats.value, 0.0);
  EXPECT_FALSE(eval.stats.variance.has_value());
  EXPECT_EQ(eval.stats.impurity, 0.0);
}

// Eight rows in four pairs: the root splits in the middle and each child splits its pairs.
TEST(RegressorLearner, NodesAreNumberedLevelByLevelLeftBeforeRight) {
  // Column values 2..9 fall in bins 0..7. Threshold bin 3 sends values 2..5 (targets 0, 0, 10, 10)
  // left and 6..9 right. The root's value is 55 under both criteria: the mean is 440 / 8, and the
  // median lies midway between 10 and 100.
  const data::Table table = make_table({{2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}}, {0, 0, 10, 10, 100, 100, 110, 110});
  for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
    const std::string name(core::lowercase_name(criterion));
    tree::DecisionTreeOptions options;
    options.max_depth = 2;
    const DecisionTreeRegressor tree = train(table, RegressionTreeKind::Cart, criterion, options);
    ASSERT_EQ(standard(tree).nodes.size(), 7u) << name;
    EXPECT_EQ(standard(tree).root, 0u);
    const auto& root = node_as<RegressionNode::BinarySplit>(tree, 0);
    EXPECT_EQ(root.threshold_bin, 3) << name;
    EXPECT_EQ(root.sample_count, 8u) << name;
    EXPECT_EQ(root.payload.values, std::vector<double>{55.0}) << name;
    // Children are appended breadth first: the root's children take indices 1 and 2, and their
    // children take 3..6 in left-to-right order.
    EXPECT_EQ((std::pair{root.left_child, root.right_child}), (std::pair<std::size_t, std::size_t>{1, 2})) << name;
    const auto& left = node_as<RegressionNode::BinarySplit>(tree, 1);
    const auto& right = node_as<RegressionNode::BinarySplit>(tree, 2);
    EXPECT_EQ((std::pair{left.left_child, left.right_child}), (std::pair<std::size_t, std::size_t>{3, 4})) << name;
    EXPECT_EQ((std::pair{right.left_child, right.right_child}), (std::pair<std::size_t, std::size_t>{5, 6})) << name;
    const double leaf_values[] = {0, 10, 100, 110};
    for (std::size_t i = 0; i < 4; ++i) {
      const auto& leaf = node_as<RegressionNode::Leaf>(tree, 3 + i);
      EXPECT_EQ(leaf.value, leaf_values[i]) << name << " leaf " << i;
      EXPECT_EQ(leaf.sample_count, 2u) << name;
    }

    // Depth 1 allows the root split alone.
    options.max_depth = 1;
    const DecisionTreeRegressor stump = train(table, RegressionTreeKind::Cart, criterion, options);
    ASSERT_EQ(standard(stump).nodes.size(), 3u) << name;
    EXPECT_TRUE(std::holds_alternative<RegressionNode::Leaf>(standard(stump).nodes[1].value)) << name;
    EXPECT_TRUE(std::holds_alternative<RegressionNode::Leaf>(standard(stump).nodes[2].value)) << name;
  }
}

TEST(RegressorLearner, ConstantTargetsAndASplitGainingExactlyZeroMakeALeaf) {
  struct Case {
    const char* name;
    std::vector<double> column;
    std::vector<double> targets;
    double value;
  };
  const Case cases[] = {
      // 0.0 and -0.0 are equal targets.
      {"constant targets", {2, 3, 4, 5}, {0.0, -0.0, 0.0, 0.0}, 0.0},
      // Both sides have mean 0.5: the only split gains exactly 0.
      {"zero gain", {2, 2, 3, 3}, {0, 1, 0, 1}, 0.5},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<double>> rows;
    for (const double v : c.column) {
      rows.push_back({v});
    }
    const data::Table table = make_table(rows, c.targets);
    const DecisionTreeRegressor tree = train(table, RegressionTreeKind::Cart, Criterion::Mean, {});
    // Both cases must leave the root as the only node, holding the value of all four targets
    // together.
    ASSERT_EQ(standard(tree).nodes.size(), 1u) << c.name;
    EXPECT_EQ(node_as<RegressionNode::Leaf>(tree, 0).value, c.value) << c.name;
  }
}

TEST(RegressorLearner, EqualChildrenBuildTheLeftHistogramsAndSubtractTheRight) {
  // Feature 0 cycles through 2, 3, 4 and feature 1 alternates 0, 1 across the six rows. Uneven
  // weights make every histogram bin carry distinct sums.
  const std::vector<double> values = {0.1, 0.7, 0.2, 1.3, 0.3, 2.9};
  std::vector<std::vector<double>> rows;
  for (std::size_t r = 0; r < values.size(); ++r) {
    rows.push_back({static_cast<double>(2 + r % 3), r % 2 == 0 ? 0.0 : 1.0});
  }
  const data::Table base = make_table(rows, values);
  const data::WeightedTable table({0.3, 1.1, 0.7, 0.9, 1.7, 0.2}, base);
  const std::vector<double> targets = targets_of(table);
  tree::DecisionTreeOptions options;
  const RegressionLearnerContext context{options, table, targets, nullptr, RegressionTreeKind::Cart, Criterion::Mean};
  // A shuffled row order. Children are contiguous slices of this list, so the first mid entries go
  // left and the rest go right.
  const std::vector<std::size_t> row_list = {4, 0, 2, 5, 1, 3};
  const std::span<const std::size_t> all(row_list);

  struct Case {
    std::size_t mid;
    bool left_built;
  };
  // Cases: three rows on each side, two left against four, and four left against two. The side
  // with fewer rows is built and ties go left. At mid 3 the left rows 4, 0, 2 weigh 2.7 against
  // 2.2 on the right, yet the left is built, so row count, not weight, decides.
  for (const Case c : {Case{3, true}, Case{2, true}, Case{4, false}}) {
    tree::SplitWork<tree::RegressionHistogramBin> work;
    work.histograms = build_regression_node_histograms_par(context, all);
    // Copied before work is moved into child_active_nodes, so the derived child can be compared
    // against parent minus the built child.
    const std::vector<RegressionHistogram> parent = *work.histograms;
    work.depth = 1;
    work.start = 0;
    work.mid = c.mid;
    work.end = row_list.size();
    // Arbitrary child indices, which must come back unchanged as the children's node_index.
    work.left_child = 5;
    work.right_child = 6;
    const auto children = tree::child_active_nodes(RegressionGrowth{context}, std::move(work), all, context.pool);
    const auto left_rows = all.first(c.mid);
    const auto right_rows = all.subspan(c.mid);
    const std::vector<RegressionHistogram> left_built = build_regression_node_histograms_par(context, left_rows);
    const std::vector<RegressionHistogram> right_built = build_regression_node_histograms_par(context, right_rows);
    if (c.left_built) {
      EXPECT_EQ(*children[0].histograms, left_built) << c.mid;
      EXPECT_EQ(*children[1].histograms, tree::subtract_feature_histograms(parent, left_built)) << c.mid;
    } else {
      EXPECT_EQ(*children[1].histograms, right_built) << c.mid;
      EXPECT_EQ(*children[0].histograms, tree::subtract_feature_histograms(parent, right_built)) << c.mid;
    }
    EXPECT_EQ(children[0].node_index, 5u);
    EXPECT_EQ(children[1].node_index, 6u);
    // A split at depth 1 yields children at depth 2, covering [start, mid) and [mid, end) of the
    // row list.
    EXPECT_EQ(children[0].depth, 2u);
    EXPECT_EQ((std::pair{children[0].start, children[0].end}), (std::pair<std::size_t, std::size_t>{0, c.mid}));
    EXPECT_EQ((std::pair{children[1].start, children[1].end}), (std::pair<std::size_t, std::size_t>{c.mid, 6}));
  }
  // Without parent histograms (criterion median) neither child gets any; nor do children at the
  // depth limit, which become leaves.
  using Work = tree::SplitWork<tree::RegressionHistogramBin>;
  Work bare{std::nullopt, 0, 0, 3, 6, 1, 2};
  Work last_level{build_regression_node_histograms_par(context, all), options.max_depth - 1, 0, 3, 6, 1, 2};
  for (Work* work : {&bare, &last_level}) {
    const auto children = tree::child_active_nodes(RegressionGrowth{context}, std::move(*work), all, context.pool);
    EXPECT_FALSE(children[0].histograms.has_value());
    EXPECT_FALSE(children[1].histograms.has_value());
  }
}

// A table with missing values in a numeric and a binary feature, a third feature without missing
// values, and the default two canary rounds.
struct SweepData {
  data::Table table;
  std::vector<double> weights;
  std::vector<std::vector<double>> extra_targets;
};

// Draws come from a generator seeded with 2024, in a fixed order per row, so the table is the same
// on every run. Adding or reordering draws changes every later row.
SweepData sweep_data(std::size_t n_rows) {
  auto rng = support::ChaCha12Rng::seed_from_u64(2024);
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  std::vector<double> weights;
  std::vector<double> second_target;
  for (std::size_t r = 0; r < n_rows; ++r) {
    // Feature a takes 0..11 and b takes 0 or 1. Feature c runs from 0 to 12.25 in steps of 0.25.
    // Both a and c are stored shifted by 2. Roughly one row in seven loses a and one in nine loses
    // b.
    const double a = static_cast<double>(rng.bounded_u32(12));
    const double b = static_cast<double>(rng.bounded_u32(2));
    const double c = static_cast<double>(rng.bounded_u32(50)) * 0.25;
    const bool a_missing = rng.bounded_u32(7) == 0;
    const bool b_missing = rng.bounded_u32(9) == 0;
    rows.push_back({a_missing ? kNaN : a + 2.0, b_missing ? kNaN : b, c + 2.0});
    // The first target depends on a and b plus noise of 0..4, which leaves c uninformative for it.
    // It uses a even when the stored feature is missing. The second target, c − a, does depend on
    // c.
    targets.push_back(a * 1.5 + (b > 0.5 ? 4.0 : 0.0) + static_cast<double>(rng.bounded_u32(5)));
    // Weights run from 0.25 to 2.0 in steps of 0.25 and are never zero.
    weights.push_back(0.25 + static_cast<double>(rng.bounded_u32(8)) * 0.25);
    second_target.push_back(c - a);
  }
  // Two canary rounds; the second target travels as the single extra target column.
  return {make_table(std::move(rows), std::move(targets), 2), std::move(weights), {std::move(second_target)}};
}

struct SweepConfig {
  RegressionTreeKind kind;
  Criterion criterion;
  core::TreeBuilder builder;
  core::SplitStrategy split;
  MissingValueStrategy missing;

  // Joins the five lower-case names with slashes, so a failure message pinpoints the
  // configuration.
  std::string name() const {
    return std::string(core::lowercase_name(tree_type_of(kind))) + "/" +
           std::string(core::lowercase_name(criterion)) + "/" + std::string(core::lowercase_name(builder)) + "/" +
           std::string(core::lowercase_name(split)) + "/" + std::string(core::lowercase_name(missing));
  }
};

// The cross product of 3 kinds, 2 criteria, 4 builders, 2 split strategies and 2 missing-value
// strategies gives 96 configurations.
std::vector<SweepConfig> every_config() {
  std::vector<SweepConfig> configs;
  for (const auto kind : {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
    for (const auto criterion : {Criterion::Mean, Criterion::Median}) {
      for (const auto builder : {core::TreeBuilder::Greedy, core::TreeBuilder::Lookahead, core::TreeBuilder::Beam,
                                 core::TreeBuilder::Optimal}) {
        for (const auto split : {core::SplitStrategy::AxisAligned, core::SplitStrategy::Oblique}) {
          for (const auto missing : {MissingValueStrategy::Heuristic, MissingValueStrategy::Optimal}) {
            configs.push_back({kind, criterion, builder, split, missing});
          }
        }
      }
    }
  }
  return configs;
}

tree::DecisionTreeOptions sweep_options(const SweepConfig& config, const data::TableAccess& table) {
  tree::DecisionTreeOptions options;
  options.builder = config.builder;
  options.split_strategy = config.split;
  // One strategy for each binned feature the table reports, all set to the configuration's choice.
  options.missing_value_strategies.assign(table.binned_feature_count(), config.missing);
  options.lookahead_depth = 2;
  options.lookahead_top_k = 3;
  options.beam_width = 2;
  // The optimal builder ranks every choice recursively: keep its trees shallow.
  options.max_depth = config.builder == core::TreeBuilder::Optimal ? 2 : 4;
  return options;
}

// Every configuration trains on a table with missing values and canary columns, plain, weighted and
// with a second target, and grows the same tree on the calling thread and on eight threads.
TEST(RegressorLearner, EveryConfigurationTrainsWithMissingValuesAndCanariesOnAnyThreadCount) {
  // Only 24 rows keep the run short: 96 configurations times 3 table variants, each trained twice.
  const SweepData data = sweep_data(24);
  const data::WeightedTable weighted(data.weights, data.table);
  const data::MultiTargetDenseTable multi(data.extra_targets, data.table);
  struct Variant {
    const char* name;
    const data::TableAccess* table;
  };
  const Variant variants[] = {{"plain", &data.table}, {"weighted", &weighted}, {"two targets", &multi}};
  // Eight worker threads. Creation can fail, and the test then stops here.
  auto pool = support::Pool::create(8);
  ASSERT_TRUE(pool.has_value());
  std::size_t split_trees = 0;
  for (const SweepConfig& config : every_config()) {
    for (const Variant& variant : variants) {
      const std::string name = config.name() + " " + variant.name;
      const tree::DecisionTreeOptions options = sweep_options(config, *variant.table);
      std::optional<DecisionTreeRegressor> serial;
      // ASSERT_NO_THROW ends the test at the first configuration that throws, naming it in the
      // message.
      ASSERT_NO_THROW(serial = train(*variant.table, config.kind, config.criterion, options)) << name;
      std::optional<DecisionTreeRegressor> parallel;
      ASSERT_NO_THROW(parallel = train(*variant.table, config.kind, config.criterion, options, pool->get()))
          << name;
      // Serial and pooled trees must be equal as whole values, not just in shape.
      EXPECT_EQ(*serial, *parallel) << name;
      EXPECT_EQ(serial->options, options) << name;
      EXPECT_EQ(serial->kind, config.kind) << name;
      EXPECT_EQ(serial->criterion, config.criterion) << name;
      // The fixture's two canary rounds are recorded, while preprocessing has one entry for each
      // of the three real features.
      EXPECT_EQ(serial->canaries, 2u) << name;
      EXPECT_EQ(serial->feature_preprocessing.size(), 3u) << name;
      const auto* nodes = std::get_if<RegressionTreeStructure::Standard>(&serial->structure.value);
      // Only standard trees with more than a root count; an oblivious structure never adds to the
      // tally.
      if (nodes != nullptr && nodes->nodes.size() > 1) ++split_trees;
    }
  }
  // The fixture is not so noisy that the canary filter stops every tree at its root.
  EXPECT_GT(split_trees, 0u);
}

// Deep enough for wide levels: many nodes evaluated at once, many children built at once, and the
// larger child of every split derived by subtraction.
TEST(RegressorLearner, EightThreadsGrowTheSameDeepTreeAsOne) {
  // 3000 weighted rows, with the lookahead builder and optimal missing handling, drive the
  // parallel paths at scale.
  const SweepData data = sweep_data(3000);
  const data::WeightedTable weighted(data.weights, data.table);
  auto pool = support::Pool::create(8);
  ASSERT_TRUE(pool.has_value());
  for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
    for (const auto kind : {RegressionTreeKind::Cart, RegressionTreeKind::Randomized}) {
      tree::DecisionTreeOptions options;
      options.missing_value_strategies.assign(weighted.binned_feature_count(), MissingValueStrategy::Optimal);
      options.builder = core::TreeBuilder::Lookahead;
      options.lookahead_depth = 2;
      // The kind is printed as its integer value.
      const std::string name = std::string(core::lowercase_name(criterion)) + " " + std::to_string(static_cast<int>(kind));
      const DecisionTreeRegressor serial = train(weighted, kind, criterion, options);
      const DecisionTreeRegressor parallel = train(weighted, kind, criterion, options, pool->get());
      EXPECT_EQ(serial, parallel) << name;
      // A full binary tree of depth 4 has 31 nodes, so more than that shows the tree really is
      // deep.
      EXPECT_GT(standard(serial).nodes.size(), 31u) << name;
    }
  }
}

// Median trees on any table with canaries, and mean trees whose canary copies hold missing
// values, score canary columns with the row-list searches, which judge missing values by bin.
TEST(RegressorLearner, CanaryColumnsAreScoredByTheRowListSearches) {
  const SweepData data = sweep_data(60);
  for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
    tree::DecisionTreeOptions options;
    const auto tree = train_regressor(data.table, RegressionTreeKind::Cart, criterion, nullptr, options);
    ASSERT_TRUE(tree.has_value()) << core::lowercase_name(criterion);
    // A canary copy of the numeric feature with missing values, scored at the root.
    const std::vector<double> targets = targets_of(data.table);
    // All rows, in order, form the root node.
    std::vector<std::size_t> rows(data.table.n_rows());
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    const RegressionLearnerContext context{options, data.table, targets, nullptr, RegressionTreeKind::Cart, criterion};
    // Feature index 3 is the first column after the three real features 0..2, which the comment
    // above describes as a canary copy.
    const auto choice = score_binary_split_choice(context, 3, rows);
    ASSERT_TRUE(choice.has_value());
    // The search must choose a side for missing rows rather than stopping them at the node.
    EXPECT_NE(choice->missing_direction, tree::MissingBranchDirection::Node);
  }
}

TEST(RegressorLearner, MultiTargetTablesGrowMultiTargetTreesOnlyUnderTheMeanCriterion) {
  const SweepData data = sweep_data(50);
  const data::MultiTargetDenseTable multi(data.extra_targets, data.table);
  tree::DecisionTreeOptions options;
  // Depth 3 with heuristic missing handling keeps the compared trees small.
  options.max_depth = 3;
  options.missing_value_strategies.assign(data.table.binned_feature_count(), MissingValueStrategy::Heuristic);

  const DecisionTreeRegressor mean_tree = train(multi, RegressionTreeKind::Cart, Criterion::Mean, options);
  bool multi_target_leaf = false;
  for (const RegressionNode& node : standard(mean_tree).nodes) {
    // Under the mean criterion on this table every leaf found carries one value per target, two
    // here, and no single-target leaf may appear.
    if (const auto* leaf = std::get_if<RegressionNode::MultiTargetLeaf>(&node.value)) {
      multi_target_leaf = true;
      EXPECT_EQ(leaf->values.size(), 2u);
    }
    EXPECT_FALSE(std::holds_alternative<RegressionNode::Leaf>(node.value));
  }
  EXPECT_TRUE(multi_target_leaf);

  // Median and oblivious trees use the first target alone: the same tree as on the base table.
  struct Case {
    RegressionTreeKind kind;
    Criterion criterion;
  };
  for (const Case c : {Case{RegressionTreeKind::Cart, Criterion::Median},
                       Case{RegressionTreeKind::Randomized, Criterion::Median},
                       Case{RegressionTreeKind::Oblivious, Criterion::Mean},
                       Case{RegressionTreeKind::Oblivious, Criterion::Median}}) {
    // Whole-tree equality with training on the base table shows the second target plays no part in
    // these cases.
    EXPECT_EQ(train(multi, c.kind, c.criterion, options), train(data.table, c.kind, c.criterion, options))
        << static_cast<int>(c.kind) << " " << core::lowercase_name(c.criterion);
  }
}

TEST(RegressorLearner, CriterionOtherThanMeanOrMedianIsABrokenInvariant) {
  const data::Table table = make_table({{2}, {3}}, {1.0, 2.0});
  // Gini and Entropy are not regression criteria. Both the trainer and regression_loss treat them
  // as a broken invariant and throw InternalFailure instead of returning an error.
  EXPECT_THROW((void)train_regressor(table, RegressionTreeKind::Cart, Criterion::Gini, nullptr, {}),
               support::InternalFailure);
  const std::vector<std::size_t> rows = {0, 1};
  const std::vector<double> targets = {1.0, 2.0};
  EXPECT_THROW((void)regression_loss(table, rows, targets, Criterion::Entropy), support::InternalFailure);
}

}  // namespace
}  // namespace veltrane::regressor
