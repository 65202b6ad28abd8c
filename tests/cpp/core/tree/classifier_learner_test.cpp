/*
 * Tests the classifier tree learner from start to end. It checks that training rejects bad
 * targets, keeps -0.0 and 0.0 as separate labels, numbers nodes level by level, stops where no
 * split pays, builds the smaller child's histograms from rows and gets the larger one by
 * subtraction, exports nodes to the IR, and grows the same tree on any number of threads. Small
 * helpers build tables with 16 fixed numeric bins, train while recording a failure, read the
 * standard node list and predict every row of a table. Each test builds its own table and compares
 * node fields or predictions with hand-worked values; the thread tests train once without a pool
 * and compare that tree with trees grown on pools.
 */
#include "core/tree/classifier/learner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "core/ir/tree_records.h"
#include "core/tree/classifier.h"
#include "core/tree/histogram.h"
#include "data/table.h"
#include "data/table_views.h"
#include "support/pool.h"
#include "support/rng.h"
#include "table_fixtures.h"

namespace veltrane::classifier {
namespace {

using core::Criterion;
using core::MissingValueStrategy;
using core::TreeBuilder;
using core::TreeType;
using D = tree::MissingBranchDirection;

// Quiet NaN has two uses here: as a missing feature value in rows and as a non-finite target that
// training must reject.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every table in this file uses 16 fixed numeric bins; the canary count is passed through
// unchanged and comes back as tree.canaries.
data::Table make_table(std::vector<std::vector<double>> rows, std::vector<double> targets, std::size_t canaries = 0) {
  return tree::testing::make_table(std::move(rows), std::move(targets), canaries, data::NumericBins::fixed(16));
}

// A failed training adds a test failure through EXPECT_TRUE but does not stop the test: a
// default-constructed classifier comes back, so later comparisons fail in the normal way. The
// defaults are CART, no pool (the serial run other tests compare against) and Gini.
DecisionTreeClassifier train(const data::TableAccess& table, const tree::DecisionTreeOptions& options,
                             TreeType tree_type = TreeType::Cart, support::Pool* pool = nullptr,
                             Criterion criterion = Criterion::Gini) {
  auto tree = train_classifier(table, tree_type, criterion, pool, options);
  EXPECT_TRUE(tree.has_value());
  return tree.has_value() ? std::move(*tree) : DecisionTreeClassifier{};
}

// std::get throws std::bad_variant_access when the structure is not the Standard alternative, so
// call this only on trees that are not oblivious.
const std::vector<TreeNode>& nodes_of(const DecisionTreeClassifier& tree) {
  return std::get<TreeStructure::Standard>(tree.structure.value).nodes;
}

// Predicts rows [0, n_rows) of any table with the right features, not only the training table; the
// probe at the end of the export test relies on this.
std::vector<double> predictions(const DecisionTreeClassifier& tree, const data::TableAccess& table) {
  std::vector<double> out;
  predict_classifier_tree_rows(tree, table, 0, table.n_rows(), out);
  return out;
}

// Records a failure and returns nullptr when the pool cannot be created; a null pool given to
// train means a serial run.
std::shared_ptr<support::Pool> make_pool(std::size_t threads) {
  auto pool = support::Pool::create(threads);
  EXPECT_TRUE(pool.has_value());
  return pool.has_value() ? *pool : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Targets and class labels.

TEST(TrainClassifier, RejectsEmptyAndNonFiniteTargets) {
  // A table with no rows gives empty_target before any other check runs.
  const data::Table empty = make_table({}, {});
  EXPECT_EQ(train_classifier(empty, TreeType::Cart, Criterion::Gini, nullptr, {}).error(),
            tree::DecisionTreeError::empty_target());

  // Two bad targets, NaN at row 7 and +infinity at row 9: the error names only the first one and
  // carries its value, so the NaN is checked with isnan because NaN never compares equal.
  std::vector<std::vector<double>> rows(10, std::vector<double>{1.0, 2.0});
  std::vector<double> targets(10, 1.0);
  targets[7] = kNaN;
  targets[9] = std::numeric_limits<double>::infinity();
  const auto result = train_classifier(make_table(rows, targets), TreeType::Cart, Criterion::Gini, nullptr, {});
  ASSERT_FALSE(result.has_value());
  const auto* bad = std::get_if<tree::DecisionTreeError::NonFiniteTarget>(&result.error().value);
  ASSERT_NE(bad, nullptr);
  EXPECT_TRUE(std::isnan(bad->value));
  EXPECT_EQ(bad->row, 7u);

  // With -infinity at row 7 the error still points at row 7 ahead of row 9, and it keeps the sign
  // of the value.
  targets[7] = -std::numeric_limits<double>::infinity();
  const auto infinite = train_classifier(make_table(rows, targets), TreeType::Cart, Criterion::Gini, nullptr, {});
  ASSERT_FALSE(infinite.has_value());
  EXPECT_EQ(infinite.error(), tree::DecisionTreeError::non_finite_target(-std::numeric_limits<double>::infinity(), 7));
}

TEST(TrainClassifier, ClassLabelsFollowTheTotalOrder) {
  // 1.0, -0.0 and 0.0 are three labels, -0.0 first; the feature separates them.
  const data::Table table = make_table({{1.0, 5.0}, {2.0, 5.0}, {3.0, 5.0}}, {1.0, -0.0, 0.0});
  // Default options. Each feature value isolates one row, so every label can end up in its own
  // leaf.
  const DecisionTreeClassifier tree = train(table, {});
  ASSERT_EQ(tree.class_labels.size(), 3u);
  // signbit is needed because -0.0 == 0.0, so EXPECT_EQ alone cannot tell the first two labels
  // apart.
  EXPECT_TRUE(std::signbit(tree.class_labels[0]));
  EXPECT_EQ(tree.class_labels[0], 0.0);
  EXPECT_FALSE(std::signbit(tree.class_labels[1]));
  EXPECT_EQ(tree.class_labels[1], 0.0);
  EXPECT_EQ(tree.class_labels[2], 1.0);
  // Every row is predicted as its own label, sign of zero included.
  const std::vector<double> predicted = predictions(tree, table);
  EXPECT_EQ(predicted[0], 1.0);
  EXPECT_TRUE(std::signbit(predicted[1]));
  EXPECT_FALSE(std::signbit(predicted[2]));

  // {2, -0, 2, 0, -1, 0} collapses to {-1, -0, 0, 2}: repeated values merge, but -0.0 and 0.0 stay
  // apart, which gives 4 labels.
  EXPECT_EQ(sorted_class_labels(std::vector<double>{2.0, -0.0, 2.0, 0.0, -1.0, 0.0}).size(), 4u);
}

TEST(TrainClassifier, KeepsTheTrainingContext) {
  tree::DecisionTreeOptions options;
  options.max_depth = 3;
  // One strategy for each of the two features; the stored options must come back equal, vector
  // included.
  options.missing_value_strategies = {MissingValueStrategy::Optimal, MissingValueStrategy::Heuristic};
  // One canary is added, yet num_features below is 2: the canary column is counted in canaries and
  // not among the features.
  const data::Table table = make_table({{1.0, 0.0}, {2.0, 1.0}, {3.0, 0.0}, {4.0, 1.0}}, {0.0, 0.0, 1.0, 1.0}, 1);
  const DecisionTreeClassifier tree = train(table, options, TreeType::Randomized, nullptr, Criterion::Entropy);
  EXPECT_EQ(tree.options, options);
  EXPECT_EQ(tree.num_features, 2u);
  EXPECT_EQ(tree.canaries, 1u);
  EXPECT_EQ(tree.tree_type, TreeType::Randomized);
  EXPECT_EQ(tree.criterion, Criterion::Entropy);
  // The stored preprocessing must equal a fresh capture taken from the same table.
  EXPECT_EQ(tree.feature_preprocessing, core::capture_feature_preprocessing(table));
  EXPECT_EQ(tree.class_labels, (std::vector<double>{0.0, 1.0}));
}

// ---------------------------------------------------------------------------------------------
// The level-by-level node tree.

// Four classes on a 2 x 2 grid, two rows each: the root splits on f0 (f0 and f1 tie, the earlier
// candidate wins) and both children split on f1.
data::Table grid_table() {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  // Two copies of the four cells give every class two rows, so each leaf below counts 2 and the
  // root's class counts are 2 each.
  for (int copy = 0; copy < 2; ++copy) {
    rows.push_back({10.0, 10.0});
    targets.push_back(0.0);
    rows.push_back({10.0, 20.0});
    targets.push_back(1.0);
    rows.push_back({20.0, 10.0});
    targets.push_back(2.0);
    rows.push_back({20.0, 20.0});
    targets.push_back(3.0);
  }
  return make_table(rows, targets);
}

// Breadth-first numbering: the root is 0, its children are 1 and 2, and the grandchildren are 3 to
// 6.
TEST(TrainClassifier, NodesAreNumberedLevelByLevel) {
  const DecisionTreeClassifier tree = train(grid_table(), {});
  const std::vector<TreeNode>& nodes = nodes_of(tree);
  ASSERT_EQ(nodes.size(), 7u);
  EXPECT_EQ(std::get<TreeStructure::Standard>(tree.structure.value).root, 0u);
  struct Split {
    std::size_t index;
    std::size_t feature;
    std::size_t left;
    std::size_t right;
    std::size_t samples;
  };
  // Each entry reads {index, feature, left, right, samples}: the root splits 8 rows on f0, and
  // nodes 1 and 2 each split 4 rows on f1.
  for (const Split& s : std::vector<Split>{{0, 0, 1, 2, 8}, {1, 1, 3, 4, 4}, {2, 1, 5, 6, 4}}) {
    const auto* split = std::get_if<TreeNode::BinarySplit>(&nodes[s.index].value);
    ASSERT_NE(split, nullptr) << "node " << s.index;
    EXPECT_EQ(split->feature_index, s.feature) << "node " << s.index;
    // With two values per feature, threshold bin 0 sends the lower value left; node 3 (f0 10, f1
    // 10) holds class 0 and node 4 (f0 10, f1 20) holds class 1.
    EXPECT_EQ(split->threshold_bin, 0) << "node " << s.index;
    // No row has a missing value here, and the recorded direction is then D::Node.
    EXPECT_EQ(split->missing_direction, D::Node) << "node " << s.index;
    EXPECT_EQ(split->left_child, s.left) << "node " << s.index;
    EXPECT_EQ(split->right_child, s.right) << "node " << s.index;
    EXPECT_EQ(split->sample_count, s.samples) << "node " << s.index;
  }
  const auto* root = std::get_if<TreeNode::BinarySplit>(&nodes[0].value);
  EXPECT_EQ(root->payload.class_counts, (std::vector<double>{2.0, 2.0, 2.0, 2.0}));
  // Gini of four equal classes is 1 - 4 * 0.25^2 = 0.75; each child holds two classes 2 and 2 with
  // Gini 0.5, so the gain is 0.75 - 0.5 = 0.25.
  EXPECT_DOUBLE_EQ(root->impurity, 0.75);
  EXPECT_DOUBLE_EQ(root->gain, 0.25);
  // Leaf 3 + k holds class index k, 2 samples and counts that are 2.0 at k and zero elsewhere.
  for (std::size_t leaf = 3; leaf < 7; ++leaf) {
    const auto* node = std::get_if<TreeNode::Leaf>(&nodes[leaf].value);
    ASSERT_NE(node, nullptr) << "node " << leaf;
    std::vector<double> counts(4, 0.0);
    counts[leaf - 3] = 2.0;
    EXPECT_EQ(*node, (TreeNode::Leaf{leaf - 3, 2, counts})) << "node " << leaf;
  }
}

TEST(TrainClassifier, LeavesWhereNoSplitPays) {
  struct Case {
    std::string name;
    std::vector<double> targets;
    tree::DecisionTreeOptions options;
  };
  // deep keeps the default options, so in the loop only the targets stop the split.
  tree::DecisionTreeOptions deep;
  tree::DecisionTreeOptions shallow;
  shallow.max_depth = 1;
  // Class 0 everywhere but one row: a single class makes a leaf whatever room is left; a feature
  // that cannot tell the rows apart has no split with a positive gain.
  const std::vector<Case> cases = {
      {"one class", {4.0, 4.0, 4.0, 4.0}, deep},
      {"no informative split", {0.0, 1.0, 0.0, 1.0}, deep},
  };
  for (const Case& c : cases) {
    // f0 puts rows 0, 1 and rows 2, 3 together: both sides hold the same class mix.
    const data::Table table = make_table({{1.0}, {1.0}, {2.0}, {2.0}}, c.targets);
    const DecisionTreeClassifier tree = train(table, c.options);
    ASSERT_EQ(nodes_of(tree).size(), 1u) << c.name;
    EXPECT_TRUE(std::holds_alternative<TreeNode::Leaf>(nodes_of(tree)[0].value)) << c.name;
  }
  // max_depth 1: the root splits, its children are leaves.
  EXPECT_EQ(nodes_of(train(grid_table(), shallow)).size(), 3u);
}

TEST(TrainClassifier, MinSamplesLeafCountsWeightsMinSamplesSplitCountsRows) {
  // Four rows of weight 0.5: each side of the f0 split holds two rows weighing 1.0.
  const data::Table base = make_table({{1.0}, {1.0}, {2.0}, {2.0}}, {0.0, 0.0, 1.0, 1.0});
  // Four rows of weight 0.5 weigh 2.0 in all, and each f0 side weighs 1.0 while holding two rows.
  const data::WeightedTable table(std::vector<double>(4, 0.5), base);
  struct Case {
    std::string name;
    std::size_t min_samples_leaf;
    std::size_t min_samples_split;
    bool splits;
  };
  // min_samples_leaf is checked against the weight of a side (1.0 fails 2), and min_samples_split
  // against the node's row count (4 rows pass 4 although they weigh 2).
  const std::vector<Case> cases = {
      {"sides weigh min_samples_leaf", 1, 2, true},
      {"two rows per side weigh less than 2", 2, 2, false},
      {"four rows reach min_samples_split 4 though they weigh 2", 1, 4, true},
      {"four rows miss min_samples_split 5", 1, 5, false},
  };
  for (const Case& c : cases) {
    tree::DecisionTreeOptions options;
    options.min_samples_leaf = c.min_samples_leaf;
    options.min_samples_split = c.min_samples_split;
    const DecisionTreeClassifier tree = train(table, options);
    EXPECT_EQ(nodes_of(tree).size(), c.splits ? 3u : 1u) << c.name;
    if (!c.splits) {
      // The root that does not split keeps weighted counts: two rows of 0.5 per class give 1.0
      // each.
      EXPECT_EQ(std::get<TreeNode::Leaf>(nodes_of(tree)[0].value).class_counts, (std::vector<double>{1.0, 1.0}))
          << c.name;
    }
  }
}

TEST(ClassificationChildActiveNodes, SmallerChildBuiltFromRowsLargerBySubtraction) {
  // Weights whose sums round differently depending on the order of the additions, so the child
  // built from rows and the child obtained by subtraction can be told apart.
  const data::Table base = make_table({{1.0}, {1.0}, {1.0}, {1.0}, {1.0}}, {0.0, 0.0, 0.0, 0.0, 0.0});
  // Weights that are not dyadic, so a sum depends on the order of the additions and subtraction
  // leaves a rounding trace.
  const data::WeightedTable table(std::vector<double>{0.1, 0.2, 0.3, 0.6, 0.7}, base);
  const std::vector<std::size_t> classes(5, 0);
  tree::DecisionTreeOptions options;
  options.min_samples_split = 1;
  // One class, all rows class 0, no pool; min_samples_split 1 so the context places no limit on
  // the slices.
  const ClassificationLearnerContext context{options, table, classes, 1, nullptr, TreeType::Cart, Criterion::Gini};
  const std::vector<std::size_t> row_list = {0, 1, 2, 3, 4};
  // Builds histograms straight from the rows in a slice [begin, end) of row_list, which serves as
  // the reference for each child.
  const auto build = [&](std::size_t begin, std::size_t end) {
    return build_classification_node_histograms_par(
        context, std::span<const std::size_t>(row_list).subspan(begin, end - begin));
  };

  struct Case {
    std::string name;
    std::size_t start;
    std::size_t mid;
    std::size_t end;
    bool left_from_rows;
  };
  // The smaller child is judged by row count, not weight. In the third case the left three rows
  // weigh 0.6 against 1.3 on the right, yet the right side, with two rows, is the one built from
  // rows. On a tie the left side is built from rows.
  const std::vector<Case> cases = {
      {"equal children: left from rows", 1, 3, 5, true},
      {"smaller left", 0, 2, 5, true},
      {"smaller right", 0, 3, 5, false},
  };
  for (const Case& c : cases) {
    const auto parent = build(c.start, c.end);
    const auto left_rows = build(c.start, c.mid);
    const auto right_rows = build(c.mid, c.end);
    // The children must come back at depth 2 with node indexes 7 and 8, covering [start, mid) and
    // [mid, end), as checked below.
    tree::SplitWork<tree::ClassificationHistogramBin> work{parent, 1, c.start, c.mid, c.end, 7, 8};
    const auto children = tree::child_active_nodes(ClassificationGrowth{context}, work, row_list, context.pool);
    ASSERT_EQ(children.size(), 2u) << c.name;
    ASSERT_TRUE(children[0].histograms.has_value() && children[1].histograms.has_value()) << c.name;
    const auto& left = *children[0].histograms;
    const auto& right = *children[1].histograms;
    if (c.left_from_rows) {
      EXPECT_EQ(left, left_rows) << c.name;
      EXPECT_EQ(right, tree::subtract_feature_histograms(parent, left_rows)) << c.name;
      // If the direct build and the subtraction agreed, the test could not show which path
      // produced each child.
      EXPECT_NE(right, right_rows) << c.name << ": the fixture must tell the two ways apart";
    } else {
      EXPECT_EQ(right, right_rows) << c.name;
      EXPECT_EQ(left, tree::subtract_feature_histograms(parent, right_rows)) << c.name;
      EXPECT_NE(left, left_rows) << c.name << ": the fixture must tell the two ways apart";
    }
    EXPECT_EQ(children[0].node_index, 7u);
    EXPECT_EQ(children[1].node_index, 8u);
    EXPECT_EQ(children[0].depth, 2u);
    EXPECT_EQ(children[1].depth, 2u);
    EXPECT_EQ(std::make_pair(children[0].start, children[0].end), std::make_pair(c.start, c.mid));
    EXPECT_EQ(std::make_pair(children[1].start, children[1].end), std::make_pair(c.mid, c.end));
  }
}

TEST(TrainClassifier, SeparableDataIsPredictedExactly) {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (int x = 0; x < 10; ++x) {
    for (int y = 0; y < 6; ++y) {
      // f2 = (7x + y) mod 5 carries no class signal. The class regions are axis-aligned on x and
      // y, with class 0 in two separate blocks.
      rows.push_back({static_cast<double>(x), static_cast<double>(y), static_cast<double>((x * 7 + y) % 5)});
      targets.push_back(x < 4 ? (y < 3 ? 0.0 : 1.0) : (x < 7 ? 2.0 : (y < 2 ? 3.0 : 0.0)));
    }
  }
  // One canary column; binned_feature_count below sizes the strategy list for this table.
  const data::Table table = make_table(rows, targets, 1);
  for (const Criterion criterion : {Criterion::Gini, Criterion::Entropy}) {
    for (const MissingValueStrategy strategy : {MissingValueStrategy::Heuristic, MissingValueStrategy::Optimal}) {
      tree::DecisionTreeOptions options;
      // Depth 12 leaves room for every region, so all four criterion and strategy pairs must
      // reproduce every target exactly.
      options.max_depth = 12;
      options.missing_value_strategies.assign(table.binned_feature_count(), strategy);
      const DecisionTreeClassifier tree = train(table, options, TreeType::Cart, nullptr, criterion);
      EXPECT_EQ(predictions(tree, table), targets)
          << core::lowercase_name(criterion) << "/" << core::lowercase_name(strategy);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Export of trained trees.

TEST(TrainClassifier, ExportsBinaryAndMissingRoutingNodesFieldByField) {
  // f0 numeric with missing values, f1 binary. Class 0 sits at f0 <= 2; above it (and where f0 is
  // missing) f1 tells classes 1 and 2 apart. The missing rows look like the right side.
  const data::Table table = make_table(
      {{1.0, 0.0}, {1.0, 1.0}, {2.0, 0.0}, {2.0, 1.0}, {3.0, 0.0}, {3.0, 1.0}, {4.0, 0.0}, {4.0, 1.0},
       {kNaN, 0.0}, {kNaN, 1.0}},
      {0.0, 0.0, 0.0, 0.0, 1.0, 2.0, 1.0, 2.0, 1.0, 2.0});
  // f1 takes only 0 and 1, so the table treats it as a binary feature and it exports as a
  // BooleanTest.
  ASSERT_TRUE(table.is_binary_feature(1));
  const DecisionTreeClassifier tree = train(table, {});
  const std::vector<TreeNode>& nodes = nodes_of(tree);
  // Five nodes: the root, a class-0 leaf (1), the f1 split (2), and its two leaves (3 and 4).
  ASSERT_EQ(nodes.size(), 5u);
  const auto& root = std::get<TreeNode::BinarySplit>(nodes[0].value);
  EXPECT_EQ(root.feature_index, 0u);
  // Bin 1 puts f0 values 1.0 and 2.0 on the left, which matches the exported threshold value 2.0.
  EXPECT_EQ(root.threshold_bin, 1);
  // The rows missing f0 hold classes 1 and 2 like the right side, so they go right.
  EXPECT_EQ(root.missing_direction, D::Right);
  const auto& boolean = std::get<TreeNode::BinarySplit>(nodes[2].value);
  EXPECT_EQ(boolean.feature_index, 1u);
  EXPECT_EQ(boolean.missing_direction, D::Node);

  const ir::TreeDefinition exported = tree.to_ir_tree();
  const auto& node_tree = std::get<ir::TreeDefinition::NodeTree>(exported.value);
  EXPECT_EQ(node_tree.tree_id, 0u);
  EXPECT_EQ(node_tree.weight, 1.0);
  EXPECT_EQ(node_tree.root_node_id, 0u);
  ASSERT_EQ(node_tree.nodes.size(), 5u);

  // Split nodes export sample count, impurity, gain and class counts; the last stats field stays
  // empty.
  const auto stats = [](const TreeNode::BinarySplit& split) {
    return ir::NodeStats{split.sample_count, split.impurity, split.gain, split.payload.class_counts, std::nullopt};
  };
  // The missing direction has no field in the package: only the threshold is written.
  const ir::NodeTreeNode expected_root{ir::NodeTreeNode::BinaryBranch{
      0, 0,
      ir::BinarySplit{ir::BinarySplit::NumericBinThreshold{0, "f0", "<=", 1, 2.0, "uint16"}},
      ir::BinaryChildren{1, 2}, stats(root)}};
  // The first two fields of each exported node are its id and its depth: (0, 0) here, (2, 1) for
  // the boolean split, (1, 1) and (4, 2) for the leaves.
  EXPECT_EQ(node_tree.nodes[0], expected_root);
  const ir::NodeTreeNode expected_boolean{ir::NodeTreeNode::BinaryBranch{
      2, 1, ir::BinarySplit{ir::BinarySplit::BooleanTest{1, "f1", "left", "right"}}, ir::BinaryChildren{3, 4},
      stats(boolean)}};
  EXPECT_EQ(node_tree.nodes[2], expected_boolean);
  // Leaves export no impurity or gain; the left leaf holds the four rows with f0 1.0 or 2.0.
  const ir::NodeTreeNode expected_leaf{ir::NodeTreeNode::Leaf{
      1, 1, ir::LeafPayload{ir::LeafPayload::ClassIndex{0, 0.0}},
      ir::NodeStats{4, std::nullopt, std::nullopt, std::vector<double>{4.0, 0.0, 0.0}, std::nullopt}}};
  EXPECT_EQ(node_tree.nodes[1], expected_leaf);
  // Three class-2 rows: f0 3.0 and 4.0 with f1 = 1, plus the row missing f0 with f1 = 1, which
  // shows the missing rows went right.
  const ir::NodeTreeNode expected_deep_leaf{ir::NodeTreeNode::Leaf{
      4, 2, ir::LeafPayload{ir::LeafPayload::ClassIndex{2, 2.0}},
      ir::NodeStats{3, std::nullopt, std::nullopt, std::vector<double>{0.0, 0.0, 3.0}, std::nullopt}}};
  EXPECT_EQ(node_tree.nodes[4], expected_deep_leaf);

  // A missing f0 follows the stored direction to the right.
  const data::Table probe = make_table({{kNaN, 1.0}, {kNaN, 0.0}, {1.5, 1.0}}, {0.0, 0.0, 0.0});
  // Missing f0 with f1 = 1 gives class 2 and with f1 = 0 gives class 1; 1.5 lies below the
  // threshold 2.0 and reaches the class-0 leaf.
  EXPECT_EQ(predictions(tree, probe), (std::vector<double>{2.0, 1.0, 0.0}));
}

TEST(TrainClassifier, ExportsObliqueNodesFieldByField) {
  // Classes split by x + y > 5 on a grid: no single feature separates them, the diagonal does.
  // One class-1 row misses x, so the first feature's missing direction is chosen.
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (int x = 0; x < 6; ++x) {
    for (int y = 0; y < 6; ++y) {
      rows.push_back({static_cast<double>(x), static_cast<double>(y)});
      targets.push_back(x + y > 5 ? 1.0 : 0.0);
    }
  }
  // The 37th row misses x, so a missing direction must be chosen for x, while y keeps D::Node.
  rows.push_back({kNaN, 5.0});
  targets.push_back(1.0);
  const data::Table table = make_table(rows, targets);
  tree::DecisionTreeOptions options;
  options.split_strategy = core::SplitStrategy::Oblique;
  const DecisionTreeClassifier tree = train(table, options);
  const std::vector<TreeNode>& nodes = nodes_of(tree);
  // A single oblique root with two leaves: the diagonal separates the classes at once.
  ASSERT_EQ(nodes.size(), 3u);
  const auto* root = std::get_if<TreeNode::ObliqueSplit>(&nodes[0].value);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->feature_indices, (std::vector<std::size_t>{0, 1}));
  ASSERT_EQ(root->missing_directions.size(), 2u);
  EXPECT_NE(root->missing_directions[0], D::Node);
  EXPECT_EQ(root->missing_directions[1], D::Node);  // no row misses y
  // Both children are pure, so the gain equals the whole parent impurity.
  EXPECT_DOUBLE_EQ(root->gain, root->impurity);  // a perfect split
  EXPECT_EQ(predictions(tree, table), targets);

  const ir::TreeDefinition exported = tree.to_ir_tree();
  const auto& node_tree = std::get<ir::TreeDefinition::NodeTree>(exported.value);
  // The export writes directions as strings, and the trained direction for x is either left or
  // right. Weights and threshold are copied from the trained node because the test does not fix
  // their values.
  const std::string first_direction = root->missing_directions[0] == D::Left ? "left" : "right";
  const ir::NodeTreeNode expected{ir::NodeTreeNode::BinaryBranch{
      0, 0,
      ir::BinarySplit{ir::BinarySplit::ObliqueLinearCombination{
          {0, 1}, {"f0", "f1"}, root->weights, {first_direction, "node"}, "<=", root->threshold}},
      ir::BinaryChildren{1, 2},
      ir::NodeStats{37, root->impurity, root->gain, root->payload.class_counts, std::nullopt}}};
  EXPECT_EQ(node_tree.nodes[0], expected);
}

// ---------------------------------------------------------------------------------------------
// Every builder, tree type and missing-value strategy; the same tree on any number of threads.

// Three classes driven by f0, with missing values, canary rounds and sample weights.
struct NoisyData {
  // Unweighted table; tests wrap it with weights in a data::WeightedTable when they need weights.
  data::Table base;
  std::vector<double> weights;
};

NoisyData noisy_data(std::size_t n_rows, std::size_t n_features, std::size_t canaries = 1) {
  // A fixed seed gives the same data on every call, so trees from separate runs can be compared.
  auto rng = support::ChaCha12Rng::seed_from_u64(42);
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(n_features));
  std::vector<double> targets(n_rows);
  std::vector<double> weights(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t f = 0; f < n_features; ++f) {
      // Feature values are multiples of 0.25, and some cells become NaN to exercise missing-value
      // routing.
      rows[r][f] = static_cast<double>(rng.bounded_u32(40)) * 0.25;
      if (rng.bounded_u32(10) == 0) {
        rows[r][f] = kNaN;
      }
    }
    // A missing f0 counts as 5.0 for the signal, and the added multiple of 0.5 blurs the class
    // edges at 4.0 and 7.0.
    const double signal = (std::isnan(rows[r][0]) ? 5.0 : rows[r][0]) + 0.5 * rng.bounded_u32(4);
    targets[r] = signal < 4.0 ? 0.0 : (signal < 7.0 ? 1.0 : 2.0);
    // The weights are 0.5 plus a multiple of 0.25, so they are never all equal to 1.0.
    weights[r] = 0.5 + 0.25 * rng.bounded_u32(4);
  }
  return {make_table(rows, targets, canaries), weights};
}

TEST(TrainClassifier, SameTreeForOneTwoAndEightThreads) {
  const NoisyData data = noisy_data(400, 6);
  const data::WeightedTable weighted(data.weights, data.base);
  const auto two = make_pool(2);
  const auto eight = make_pool(8);
  for (const TreeType tree_type : {TreeType::Cart, TreeType::Randomized}) {
    // The same loop covers the unweighted table and its weighted view through the common
    // TableAccess interface.
    for (const data::TableAccess* table : {static_cast<const data::TableAccess*>(&data.base),
                                           static_cast<const data::TableAccess*>(&weighted)}) {
      tree::DecisionTreeOptions options;
      options.missing_value_strategies.assign(table->binned_feature_count(), MissingValueStrategy::Optimal);
      const DecisionTreeClassifier serial = train(*table, options, tree_type);
      // More than 7 nodes ensures the comparison covers a tree deeper than a stump.
      ASSERT_GT(nodes_of(serial).size(), 7u);
      for (support::Pool* pool : {two.get(), eight.get()}) {
        const DecisionTreeClassifier parallel = train(*table, options, tree_type, pool);
        ASSERT_EQ(nodes_of(parallel).size(), nodes_of(serial).size()) << pool->thread_count() << " threads";
        // Compared node by node first for messages that name the node; the whole classifier is
        // compared afterwards.
        for (std::size_t i = 0; i < nodes_of(serial).size(); ++i) {
          EXPECT_EQ(nodes_of(parallel)[i], nodes_of(serial)[i])
              << core::lowercase_name(tree_type) << ", node " << i << ", " << pool->thread_count() << " threads";
        }
        EXPECT_EQ(parallel, serial);
      }
    }
  }
}

// With a small feature sample and unit weights every node builds only its candidates' histograms
// from its rows; weights of 1.0 make the learner derive the larger child's histograms by
// subtraction instead. Counts are exact either way, so the trees must be the same.
TEST(TrainClassifier, SampledNodesBuildingTheirOwnHistogramsGrowTheSameTree) {
  // No canaries, so both trees choose only among real features.
  const NoisyData data = noisy_data(400, 8, 0);
  const data::WeightedTable unit_weights(std::vector<double>(400, 1.0), data.base);
  const auto pool = make_pool(3);
  for (const TreeType tree_type : {TreeType::Cart, TreeType::Randomized}) {
    for (const std::size_t max_features : {std::size_t{1}, std::size_t{3}}) {
      tree::DecisionTreeOptions options;
      options.max_features = max_features;
      options.seed = 5;
      options.max_depth = 6;
      // Precondition: with these options feature sampling counts as cheaper, so the unweighted
      // table takes the path that builds its own histograms.
      ASSERT_TRUE(tree::feature_sample_is_cheaper_than_subtraction(data.base, options));
      const DecisionTreeClassifier own = train(data.base, options, tree_type);
      const DecisionTreeClassifier derived = train(unit_weights, options, tree_type);
      ASSERT_GT(nodes_of(own).size(), 7u);
      // Only the structure is compared, since the two classifiers are trained on different table
      // objects.
      EXPECT_EQ(own.structure, derived.structure) << core::lowercase_name(tree_type) << ", " << max_features;
      EXPECT_EQ(train(data.base, options, tree_type, pool.get()), own) << core::lowercase_name(tree_type);
    }
  }
}

TEST(TrainClassifier, EveryBuilderTreeTypeAndStrategyIsThreadIndependent) {
  // Small enough for the optimal builder, which ranks every choice of every node to max_depth.
  // Without canaries: a lookahead ranking adds the children's best gains, so a canary's random
  // split (whose children keep all their structure) can rank first and block the root.
  const NoisyData data = noisy_data(60, 3, 0);
  const data::WeightedTable table(data.weights, data.base);
  const auto eight = make_pool(8);
  for (const TreeBuilder builder :
       {TreeBuilder::Greedy, TreeBuilder::Lookahead, TreeBuilder::Beam, TreeBuilder::Optimal}) {
    for (const TreeType tree_type : {TreeType::Cart, TreeType::Randomized}) {
      for (const MissingValueStrategy strategy : {MissingValueStrategy::Heuristic, MissingValueStrategy::Optimal}) {
        const std::string name = std::string(core::lowercase_name(builder)) + "/" +
                                 std::string(core::lowercase_name(tree_type)) + "/" +
                                 std::string(core::lowercase_name(strategy));
        tree::DecisionTreeOptions options;
        options.builder = builder;
        options.max_depth = 3;
        // Lookahead, beam and top-k settings matter only to their own builders; greedy ignores
        // them.
        options.lookahead_depth = 2;
        options.lookahead_top_k = 3;
        options.beam_width = 2;
        options.missing_value_strategies.assign(table.binned_feature_count(), strategy);
        const DecisionTreeClassifier serial = train(table, options, tree_type);
        const DecisionTreeClassifier parallel = train(table, options, tree_type, eight.get());
        EXPECT_EQ(parallel, serial) << name;
        const std::vector<TreeNode>& nodes = nodes_of(serial);
        ASSERT_FALSE(nodes.empty()) << name;
        // The root must split, or the accuracy check below would be meaningless.
        EXPECT_FALSE(std::holds_alternative<TreeNode::Leaf>(nodes[0].value)) << name;
        // The tree fits its rows better than the majority class does.
        std::size_t correct = 0;
        const std::vector<double> predicted = predictions(serial, table);
        for (std::size_t r = 0; r < predicted.size(); ++r) {
          // Each prediction is compared exactly with the table's target value.
          if (predicted[r] == table.target_value(r)) ++correct;
        }
        EXPECT_GT(correct, predicted.size() / 2) << name;
      }
    }
  }
}

TEST(TrainClassifier, ObliqueTreesAreThreadIndependent) {
  const NoisyData data = noisy_data(120, 3);
  const auto eight = make_pool(8);
  for (const TreeType tree_type : {TreeType::Cart, TreeType::Randomized}) {
    tree::DecisionTreeOptions options;
    options.split_strategy = core::SplitStrategy::Oblique;
    options.max_depth = 4;
    const DecisionTreeClassifier serial = train(data.base, options, tree_type);
    EXPECT_EQ(train(data.base, options, tree_type, eight.get()), serial) << core::lowercase_name(tree_type);
    const std::vector<TreeNode>& nodes = nodes_of(serial);
    // At least one node must really be oblique, otherwise the test would only compare axis-aligned
    // trees.
    EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(),
                            [](const TreeNode& node) { return std::holds_alternative<TreeNode::ObliqueSplit>(node.value); }))
        << core::lowercase_name(tree_type);
  }
}

TEST(TrainClassifier, DispatchesByTreeType) {
  const data::Table table = grid_table();
  for (const TreeType tree_type : {TreeType::Id3, TreeType::C45}) {
    const DecisionTreeClassifier tree = train(table, {}, tree_type);
    const auto& structure = std::get<TreeStructure::Standard>(tree.structure.value);
    ASSERT_LT(structure.root, structure.nodes.size()) << core::lowercase_name(tree_type);
    // ID3 and C4.5 produce a multiway split at the root instead of a binary one.
    EXPECT_TRUE(std::holds_alternative<TreeNode::MultiwaySplit>(structure.nodes[structure.root].value))
        << core::lowercase_name(tree_type);
    EXPECT_EQ(predictions(tree, table), (std::vector<double>{0, 1, 2, 3, 0, 1, 2, 3})) << core::lowercase_name(tree_type);
  }
  const DecisionTreeClassifier oblivious = train(table, {}, TreeType::Oblivious);
  const auto* levels = std::get_if<TreeStructure::Oblivious>(&oblivious.structure.value);
  ASSERT_NE(levels, nullptr);
  // An oblivious tree stores one split per level; two levels are enough to separate the four grid
  // cells.
  EXPECT_EQ(levels->splits.size(), 2u);
  EXPECT_EQ(predictions(oblivious, table), (std::vector<double>{0, 1, 2, 3, 0, 1, 2, 3}));
}

}  // namespace
}  // namespace veltrane::classifier
