/*
 * Checks DecisionTreeRegressor values built by hand. Two fixtures are used: node_tree, with
 * binary, oblique and multi-target nodes, and oblivious_tree, with two levels. They feed
 * predict_row and predict_all_row, to_ir_tree export, training_metadata and from_ir_parts
 * reassembly. Copies of the fixtures with one field broken show that prediction and export throw
 * InternalFailure on malformed structures. predict_row yields the first value of the node a row
 * stops at, and predict_all_row yields that node's whole list. The last test covers TargetValues,
 * whose copies, moves and assignments must keep their contents.
 */
#include "core/tree/regressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layout_table.h"
#include "support/check.h"

namespace veltrane::regressor {
namespace {

using tree::testing::Cell;
using tree::testing::LayoutTable;
using tree::testing::rows_table;
using Column = LayoutTable::Column;
using D = tree::MissingBranchDirection;

// Node 0: f0 <= 3 (values [7, 70]), children 1 (leaf 1.5) and 2.
// Node 2: 0.5 f1 - 0.5 f2 <= 1 (missing Left, Node; values [9, 90]), children 3 (multi-target
// leaf [2, 20]) and 4 (leaf 4 without variance).
DecisionTreeRegressor node_tree(D root_direction) {
  // The values on the two splits are what prediction returns when a missing value with direction
  // Node stops a row there. Sample counts add up: 9 = 4 + 5 at the root and 5 = 3 + 2 at node 2.
  DecisionTreeRegressor tree;
  tree.num_features = 3;
  tree.structure = RegressionTreeStructure::Standard{
      .nodes =
          {
              RegressionNode::BinarySplit{.feature_index = 0,
                                          .threshold_bin = 3,
                                          .missing_direction = root_direction,
                                          .left_child = 1,
                                          .right_child = 2,
                                          .sample_count = 9,
                                          .impurity = 2.5,
                                          .gain = 1.25,
                                          .payload = {.variance = 0.75, .values = {7.0, 70.0}}},
              RegressionNode::Leaf{.value = 1.5, .sample_count = 4, .variance = 0.25},
              RegressionNode::ObliqueSplit{.feature_indices = {1, 2},
                                           .weights = {0.5, -0.5},
                                           .missing_directions = {D::Left, D::Node},
                                           .threshold = 1.0,
                                           .left_child = 3,
                                           .right_child = 4,
                                           .sample_count = 5,
                                           .impurity = 1.5,
                                           .gain = 0.5,
                                           .payload = {.variance = std::nullopt, .values = {9.0, 90.0}}},
              RegressionNode::MultiTargetLeaf{.values = {2.0, 20.0}, .sample_count = 3},
              RegressionNode::Leaf{.value = 4.0, .sample_count = 2, .variance = std::nullopt},
          },
      .root = 0};
  return tree;
}

TEST(RegressorPredict, NodeTreeRowsWithMissingValueRouting) {
  struct Case {
    std::string name;
    std::vector<Cell> row;
    D root_direction;
    double expected_row;
    std::vector<double> expected_all;
  };
  // An empty cell stands for a missing value.
  const Cell missing = std::nullopt;
  // Traces: 0.5·3 − 0.5·1 = 1.0 equals the oblique threshold and goes left to node 3, while 0.5·3
  // − 0.5·0.5 = 1.25 goes right to node 4. A missing f0 follows the root direction under test.
  // With f1 and f2 both missing and directions Left and Node, the row still stops at node 2; the
  // next test, which has no Node direction, picks a side instead.
  const std::vector<Case> cases = {
      {"bin equal to the threshold goes left", {3.0, 0.0, 0.0}, D::Node, 1.5, {1.5}},
      {"projection equal to the threshold goes left to a multi-target leaf", {4.0, 3.0, 1.0}, D::Node, 2.0,
       {2.0, 20.0}},
      {"projection above the threshold goes right", {4.0, 3.0, 0.5}, D::Node, 4.0, {4.0}},
      {"missing with Node stops at the split", {missing, 3.0, 1.0}, D::Node, 7.0, {7.0, 70.0}},
      {"missing with Left", {missing, 3.0, 1.0}, D::Left, 1.5, {1.5}},
      {"missing with Right", {missing, 3.0, 0.5}, D::Right, 4.0, {4.0}},
      {"first oblique feature missing follows Left", {4.0, missing, 9.0}, D::Node, 2.0, {2.0, 20.0}},
      {"second oblique feature missing with Node stops", {4.0, 3.0, missing}, D::Node, 9.0, {9.0, 90.0}},
      {"both oblique features missing with a Node direction stop", {4.0, missing, missing}, D::Node, 9.0,
       {9.0, 90.0}},
  };
  for (const Case& c : cases) {
    // A fresh tree per case, since the root's missing direction varies.
    const DecisionTreeRegressor tree = node_tree(c.root_direction);
    const LayoutTable table = rows_table({c.row});
    // A plain leaf gives a one-value list, a multi-target leaf or a stopped split its full list.
    EXPECT_EQ(tree.predict_row(table, 0), c.expected_row) << c.name;
    EXPECT_EQ(tree.predict_all_row(table, 0), c.expected_all) << c.name;
  }
}

TEST(RegressorPredict, ObliqueBothMissingFollowsTheLargerAbsoluteWeight) {
  struct Case {
    std::string name;
    std::vector<double> weights;
    std::vector<D> directions;
    double expected;
  };
  // When both features are missing, the direction comes from the feature with the larger absolute
  // weight, or the first feature on a tie. |−0.5| beats 0.1 and sends the row Right to leaf 4.
  // |−0.9| also beats 0.1, even though −0.9 is the smaller signed weight.
  const std::vector<Case> cases = {
      {"equal absolute weights take the first", {0.5, -0.5}, {D::Left, D::Right}, 2.0},
      {"larger second weight", {0.1, -0.5}, {D::Left, D::Right}, 4.0},
      {"larger first weight", {-0.9, 0.1}, {D::Right, D::Left}, 4.0},
  };
  // f0 = 4 exceeds bin 3, so every case reaches the oblique split at node 2.
  const LayoutTable table = rows_table({{4.0, std::nullopt, std::nullopt}});
  for (const Case& c : cases) {
    DecisionTreeRegressor tree = node_tree(D::Node);
    auto& split = std::get<RegressionNode::ObliqueSplit>(
        std::get<RegressionTreeStructure::Standard>(tree.structure.value).nodes[2].value);
    split.weights = c.weights;
    split.missing_directions = c.directions;
    EXPECT_EQ(tree.predict_row(table, 0), c.expected) << c.name;
  }
}

// Two levels and 2² = 4 leaves, indexed by one bit per level with the first level as the high bit.
// The variances mix present values, an absent one and an explicit 0.0.
DecisionTreeRegressor oblivious_tree() {
  DecisionTreeRegressor tree;
  tree.kind = RegressionTreeKind::Oblivious;
  tree.structure = RegressionTreeStructure::Oblivious{
      .splits = {{.feature_index = 0, .threshold_bin = 2, .sample_count = 10, .impurity = 4.0, .gain = 2.0},
                 {.feature_index = 1, .threshold_bin = 5, .sample_count = 10, .impurity = 2.0, .gain = 0.5}},
      .leaf_values = {1.0, 2.0, 3.0, 4.0},
      .leaf_sample_counts = {1, 2, 3, 4},
      .leaf_variances = {0.5, std::nullopt, 0.25, 0.0},
  };
  return tree;
}

TEST(RegressorPredict, ObliviousLeafIndexAndSingleValueLists) {
  struct Case {
    std::string name;
    std::vector<Cell> row;
    double expected;
  };
  // Level 0 tests f0 <= 2 and level 1 tests f1 <= 5, and a failed test sets that level's bit. For
  // example, {3, 5} gives bits 1 and 0, so leaf 2 and value 3.0. A missing f0 sets the first bit
  // the same way.
  const std::vector<Case> cases = {
      {"leaf 0", {2.0, 5.0}, 1.0},
      {"second level above: leaf 1", {2.0, 6.0}, 2.0},
      {"first level above: leaf 2", {3.0, 5.0}, 3.0},
      {"leaf 3", {9.0, 9.0}, 4.0},
      {"a missing value takes the right side", {std::nullopt, 5.0}, 3.0},
  };
  const DecisionTreeRegressor tree = oblivious_tree();
  for (const Case& c : cases) {
    const LayoutTable table = rows_table({c.row});
    EXPECT_EQ(tree.predict_row(table, 0), c.expected) << c.name;
    // Oblivious leaves hold one value each, so the full list has exactly one entry.
    EXPECT_EQ(tree.predict_all_row(table, 0), std::vector<double>{c.expected}) << c.name;
  }
}

TEST(RegressorPredict, MalformedTreesStopWithAnInternalFailure) {
  struct Case {
    std::string name;
    DecisionTreeRegressor tree;
    std::vector<Cell> row;
  };
  std::vector<Case> cases;
  // Returns the arena by reference so each case can break one field in place.
  auto standard = [](DecisionTreeRegressor& tree) -> auto& {
    return std::get<RegressionTreeStructure::Standard>(tree.structure.value);
  };
  // Goes right at the root and right at the oblique split.
  const std::vector<Cell> right_right = {4.0, 3.0, 0.5};
  {
    DecisionTreeRegressor tree = node_tree(D::Node);
    // The root's right child points back at the root itself, so following right from node 0 never
    // leaves node 0.
    std::get<RegressionNode::BinarySplit>(standard(tree).nodes[0].value).right_child = 0;
    cases.push_back({"a split that is its own child", std::move(tree), right_right});
  }
  {
    DecisionTreeRegressor tree = node_tree(D::Node);
    // Node 2 sends right back to the root, so the walk loops 0 → 2 → 0.
    std::get<RegressionNode::ObliqueSplit>(standard(tree).nodes[2].value).right_child = 0;
    cases.push_back({"a cycle through two splits", std::move(tree), right_right});
  }
  {
    DecisionTreeRegressor tree = node_tree(D::Node);
    // The arena holds nodes 0..4, so index 5 is out of range.
    std::get<RegressionNode::ObliqueSplit>(standard(tree).nodes[2].value).right_child = 5;
    cases.push_back({"a child outside the arena", std::move(tree), right_right});
  }
  {
    DecisionTreeRegressor tree = node_tree(D::Node);
    // One weight for two feature indices.
    std::get<RegressionNode::ObliqueSplit>(standard(tree).nodes[2].value).weights = {1.0};
    cases.push_back({"an oblique split with one weight", std::move(tree), right_right});
  }
  {
    DecisionTreeRegressor tree = node_tree(D::Node);
    // A missing f0 with the Node direction stops at the root, which now has no value to return.
    std::get<RegressionNode::BinarySplit>(standard(tree).nodes[0].value).payload.values.clear();
    cases.push_back({"a stop at a binary split without values", std::move(tree), {std::nullopt, 3.0, 0.5}});
  }
  {
    DecisionTreeRegressor tree = node_tree(D::Node);
    // A missing f2 takes its Node direction at the oblique split, which now has no values.
    std::get<RegressionNode::ObliqueSplit>(standard(tree).nodes[2].value).payload.values.clear();
    cases.push_back({"a stop at an oblique split without values", std::move(tree), {4.0, 3.0, std::nullopt}});
  }
  {
    DecisionTreeRegressor tree = node_tree(D::Node);
    // The row reaches node 3 through projection 1.0 and finds an empty leaf.
    std::get<RegressionNode::MultiTargetLeaf>(standard(tree).nodes[3].value).values.clear();
    cases.push_back({"a multi-target leaf without values", std::move(tree), {4.0, 3.0, 1.0}});
  }
  {
    DecisionTreeRegressor tree = oblivious_tree();
    // Row {4, 3, 0.5} sets bits 1 and 0, giving leaf index 2, but only two leaf values remain.
    std::get<RegressionTreeStructure::Oblivious>(tree.structure.value).leaf_values.resize(2);
    cases.push_back({"oblivious leaf values shorter than the levels need", std::move(tree), right_right});
  }
  for (const Case& c : cases) {
    const LayoutTable table = rows_table({c.row});
    // Both entry points must throw; in the cycle cases the walk must stop rather than run forever.
    EXPECT_THROW((void)c.tree.predict_row(table, 0), support::InternalFailure) << c.name;
    EXPECT_THROW((void)c.tree.predict_all_row(table, 0), support::InternalFailure) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Export and assembly.

std::vector<core::FeaturePreprocessing> export_preprocessing() {
  // Feature 0 is numeric with bin 3 bounded above by 0.5, feature 1 is binary and feature 2 is
  // numeric with no bounds. Export looks these up by feature index.
  return {
      core::FeaturePreprocessing::numeric({{.bin = 3, .upper_bound = 0.5}}, 4),
      core::FeaturePreprocessing::binary(),
      core::FeaturePreprocessing::numeric({}, 0),
  };
}

TEST(RegressorExport, NodeTreeRecordsFieldByField) {
  DecisionTreeRegressor tree = node_tree(D::Left);
  tree.feature_preprocessing = export_preprocessing();
  // Export walks the arena from the root, giving each node its depth and copying its stats. Absent
  // variances, as on node 2 and leaves 3 and 4, are left out of the record.
  const ir::TreeDefinition definition = tree.to_ir_tree();
  const auto* node_tree_ir = std::get_if<ir::TreeDefinition::NodeTree>(&definition.value);
  ASSERT_NE(node_tree_ir, nullptr);
  EXPECT_EQ(node_tree_ir->tree_id, 0u);
  EXPECT_EQ(node_tree_ir->weight, 1.0);
  EXPECT_EQ(node_tree_ir->root_node_id, 0u);

  using ir::NodeTreeNode;
  // Expected records come in arena order. The root's threshold bin 3 carries upper bound 0.5 from
  // the preprocessing, and the Left and Node directions become the strings left and node.
  const std::vector<NodeTreeNode> expected = {
      {NodeTreeNode::BinaryBranch{
          .node_id = 0,
          .depth = 0,
          .split = {ir::BinarySplit::NumericBinThreshold{.feature_index = 0,
                                                         .feature_name = "f0",
                                                         .operator_ = "<=",
                                                         .threshold_bin = 3,
                                                         .threshold_upper_bound = 0.5,
                                                         .comparison_dtype = "uint16"}},
          .children = {.left = 1, .right = 2},
          .stats = {.sample_count = 9, .impurity = 2.5, .gain = 1.25, .variance = 0.75},
      }},
      {NodeTreeNode::Leaf{.node_id = 1,
                          .depth = 1,
                          .leaf = {ir::LeafPayload::RegressionValue{.value = 1.5}},
                          .stats = {.sample_count = 4, .variance = 0.25}}},
      {NodeTreeNode::BinaryBranch{
          .node_id = 2,
          .depth = 1,
          .split = {ir::BinarySplit::ObliqueLinearCombination{.feature_indices = {1, 2},
                                                              .feature_names = {"f1", "f2"},
                                                              .weights = {0.5, -0.5},
                                                              .missing_directions = {"left", "node"},
                                                              .operator_ = "<=",
                                                              .threshold = 1.0}},
          .children = {.left = 3, .right = 4},
          .stats = {.sample_count = 5, .impurity = 1.5, .gain = 0.5},
      }},
      {NodeTreeNode::Leaf{.node_id = 3,
                          .depth = 2,
                          .leaf = {ir::LeafPayload::MultiTargetRegressionValue{.values = {2.0, 20.0}}},
                          .stats = {.sample_count = 3}}},
      {NodeTreeNode::Leaf{.node_id = 4,
                          .depth = 2,
                          .leaf = {ir::LeafPayload::RegressionValue{.value = 4.0}},
                          .stats = {.sample_count = 2}}},
  };
  ASSERT_EQ(node_tree_ir->nodes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(node_tree_ir->nodes[i] == expected[i]) << "node " << i;
  }

  // A split on a binary feature exports a boolean test.
  std::get<RegressionNode::BinarySplit>(
      std::get<RegressionTreeStructure::Standard>(tree.structure.value).nodes[0].value)
      .feature_index = 1;
  // With the root moved onto binary feature 1, the split becomes a boolean test whose false side
  // is the left child.
  const ir::TreeDefinition boolean_definition = tree.to_ir_tree();
  const auto& root = std::get<NodeTreeNode::BinaryBranch>(
      std::get<ir::TreeDefinition::NodeTree>(boolean_definition.value).nodes.at(0).value);
  EXPECT_TRUE(root.split == (ir::BinarySplit{ir::BinarySplit::BooleanTest{.feature_index = 1,
                                                                          .feature_name = "f1",
                                                                          .false_child_semantics = "left",
                                                                          .true_child_semantics = "right"}}));
}

TEST(RegressorExport, ObliviousTreeWithTwoLevelsHasFourLeaves) {
  DecisionTreeRegressor tree = oblivious_tree();
  tree.feature_preprocessing = export_preprocessing();
  const ir::TreeDefinition definition = tree.to_ir_tree();
  // An oblivious structure exports as levels, not nodes.
  const auto* levels = std::get_if<ir::TreeDefinition::ObliviousLevels>(&definition.value);
  ASSERT_NE(levels, nullptr);
  EXPECT_EQ(levels->tree_id, 0u);
  EXPECT_EQ(levels->weight, 1.0);
  EXPECT_EQ(levels->depth, 2u);
  EXPECT_EQ(levels->leaf_indexing.bit_order, "msb_first");
  EXPECT_EQ(levels->leaf_indexing.index_formula, "sum(bit[level] << (depth - 1 - level))");
  // Level 0's threshold bin 2 has no bound in the preprocessing, so its upper bound is empty, and
  // a true <= test gives bit 0. Level 1 is on the binary feature and becomes a boolean test with
  // true as bit 1.
  const std::vector<ir::ObliviousLevel> expected_levels = {
      {.level = 0,
       .split = {ir::ObliviousSplit::NumericBinThreshold{.feature_index = 0,
                                                         .feature_name = "f0",
                                                         .operator_ = "<=",
                                                         .threshold_bin = 2,
                                                         .threshold_upper_bound = std::nullopt,
                                                         .comparison_dtype = "uint16",
                                                         .bit_when_true = 0,
                                                         .bit_when_false = 1}},
       .stats = {.sample_count = 10, .impurity = 4.0, .gain = 2.0}},
      {.level = 1,
       .split = {ir::ObliviousSplit::BooleanTest{
           .feature_index = 1, .feature_name = "f1", .bit_when_false = 0, .bit_when_true = 1}},
       .stats = {.sample_count = 10, .impurity = 2.0, .gain = 0.5}},
  };
  EXPECT_TRUE(levels->levels == expected_levels);
  // Leaf 1's absent variance is omitted, while leaf 3's explicit 0.0 is kept.
  const std::vector<ir::IndexedLeaf> expected_leaves = {
      {.leaf_index = 0, .leaf = {ir::LeafPayload::RegressionValue{1.0}}, .stats = {.sample_count = 1, .variance = 0.5}},
      {.leaf_index = 1, .leaf = {ir::LeafPayload::RegressionValue{2.0}}, .stats = {.sample_count = 2}},
      {.leaf_index = 2, .leaf = {ir::LeafPayload::RegressionValue{3.0}}, .stats = {.sample_count = 3, .variance = 0.25}},
      {.leaf_index = 3, .leaf = {ir::LeafPayload::RegressionValue{4.0}}, .stats = {.sample_count = 4, .variance = 0.0}},
  };
  ASSERT_EQ(levels->leaves.size(), expected_leaves.size());
  for (std::size_t i = 0; i < expected_leaves.size(); ++i) {
    EXPECT_TRUE(levels->leaves[i] == expected_leaves[i]) << "leaf " << i;
  }
}

TEST(RegressorExport, MalformedArenaStopsWithAnInternalFailure) {
  DecisionTreeRegressor tree = node_tree(D::Node);
  std::get<RegressionNode::ObliqueSplit>(
      std::get<RegressionTreeStructure::Standard>(tree.structure.value).nodes[2].value)
      .left_child = 0;
  // Node 2's left child 0 closes a cycle, and export must stop on it just as prediction does.
  EXPECT_THROW((void)tree.to_ir_tree(), support::InternalFailure);
  DecisionTreeRegressor oblivious = oblivious_tree();
  // Three variances for four leaf values also throws.
  std::get<RegressionTreeStructure::Oblivious>(oblivious.structure.value).leaf_variances.pop_back();
  EXPECT_THROW((void)oblivious.to_ir_tree(), support::InternalFailure);
}

TEST(RegressorTrainingMetadata, DescribesOneTree) {
  struct Case {
    std::string name;
    RegressionTreeKind kind;
    core::Criterion criterion;
    std::optional<std::size_t> max_features;
    std::string tree_type;
    std::string criterion_name;
  };
  const std::vector<Case> cases = {
      {"randomized mean", RegressionTreeKind::Randomized, core::Criterion::Mean, std::nullopt, "randomized", "mean"},
      {"cart median with max features", RegressionTreeKind::Cart, core::Criterion::Median, 2, "cart", "median"},
      {"oblivious mean", RegressionTreeKind::Oblivious, core::Criterion::Mean, std::nullopt, "oblivious", "mean"},
  };
  for (const Case& c : cases) {
    DecisionTreeRegressor tree = node_tree(D::Node);
    tree.kind = c.kind;
    tree.criterion = c.criterion;
    tree.canaries = 1;
    tree.options.max_depth = 6;
    tree.options.min_samples_split = 3;
    tree.options.min_samples_leaf = 2;
    tree.options.max_features = c.max_features;
    // The metadata widens max_features to std::uint64_t and leaves it absent when unset.
    std::optional<std::uint64_t> max_features;
    if (c.max_features.has_value()) {
      max_features = *c.max_features;
    }
    // The expected record draws only on kind, criterion, canaries and options, even when kind says
    // oblivious over a node structure.
    const ir::TrainingMetadata expected{.algorithm = "dt",
                                        .task = "regression",
                                        .tree_type = c.tree_type,
                                        .criterion = c.criterion_name,
                                        .canaries = 1,
                                        .compute_oob = false,
                                        .max_depth = 6,
                                        .min_samples_split = 3,
                                        .min_samples_leaf = 2,
                                        .max_features = max_features};
    const ir::TrainingMetadata metadata = tree.training_metadata();
    EXPECT_TRUE(metadata == expected) << c.name;
    EXPECT_FALSE(metadata.class_labels.has_value()) << c.name;
  }
  EXPECT_EQ(tree_type_of(RegressionTreeKind::Cart), core::TreeType::Cart);
  EXPECT_EQ(tree_type_of(RegressionTreeKind::Randomized), core::TreeType::Randomized);
  EXPECT_EQ(tree_type_of(RegressionTreeKind::Oblivious), core::TreeType::Oblivious);
}

TEST(RegressorFromIrParts, AssemblesTheTreeFromItsParts) {
  // Both fixtures, each given every field from_ir_parts takes, including options other than the
  // defaults.
  for (const DecisionTreeRegressor& source : {node_tree(D::Right), oblivious_tree()}) {
    DecisionTreeRegressor original = source;
    original.feature_preprocessing = export_preprocessing();
    original.num_features = 3;
    original.canaries = 2;
    original.criterion = core::Criterion::Median;
    original.options.max_depth = 4;
    original.options.seed = 99;
    original.options.missing_value_strategies = {core::MissingValueStrategy::Optimal};

    // A full copy whose parts are moved into from_ir_parts, leaving original intact for
    // comparison.
    DecisionTreeRegressor parts = original;
    const DecisionTreeRegressor assembled = DecisionTreeRegressor::from_ir_parts(
        parts.kind, parts.criterion, std::move(parts.structure), std::move(parts.options), parts.num_features,
        std::move(parts.feature_preprocessing), parts.canaries);
    // The assembled tree must equal the original, export the same IR and predict the same lists,
    // including on a row with f0 missing.
    EXPECT_TRUE(assembled == original);
    EXPECT_TRUE(assembled.to_ir_tree() == original.to_ir_tree());
    const LayoutTable table = rows_table({{4.0, 3.0, 1.0}, {std::nullopt, 7.0, 0.0}, {1.0, 6.0, 2.0}});
    for (std::size_t row = 0; row < table.n_rows(); ++row) {
      EXPECT_EQ(assembled.predict_all_row(table, row), original.predict_all_row(table, row)) << "row " << row;
    }
  }
}

// A lone value is held in place and longer lists on the heap; every copy, move and assignment
// between the two forms keeps the values and leaves the source as the language promises.
TEST(RegressorTargetValues, CopiesMovesAndAssignmentsKeepTheValues) {
  // Empty, one-value and three-value lists, each copied, moved and assigned over each of the
  // others: nine pairs.
  const std::vector<std::vector<double>> lists = {{}, {7.5}, {1.0, -2.0, 3.5}};
  for (const std::vector<double>& from : lists) {
    for (const std::vector<double>& to : lists) {
      SCOPED_TRACE(std::to_string(from.size()) + " values over " + std::to_string(to.size()));
      const TargetValues source(from);
      EXPECT_EQ(source.size(), from.size());
      EXPECT_EQ(source, from);
      TargetValues copy(source);
      EXPECT_EQ(copy, source);
      TargetValues assigned(to);
      assigned = copy;
      EXPECT_EQ(assigned, from);
      TargetValues moved(std::move(copy));
      EXPECT_EQ(moved, from);
      EXPECT_TRUE(copy.empty());  // a moved-from list is left empty
      TargetValues taking(to);
      taking = std::move(moved);
      EXPECT_EQ(taking, from);
      // Writing through begin and end reaches every value, and the final check shows the writes
      // did not reach source.
      std::fill(taking.begin(), taking.end(), 0.25);
      EXPECT_EQ(taking, std::vector<double>(from.size(), 0.25));
      EXPECT_EQ(source, from);
    }
    // zeros(n) gives n zeros for each size, including 0.
    EXPECT_EQ(TargetValues::zeros(from.size()), std::vector<double>(from.size(), 0.0));
  }
}

}  // namespace
}  // namespace veltrane::regressor
