/*
 * Tests that append_tree_rows turns one tree of a model, chosen by index, into one flat data-frame
 * row per node, level or leaf, appended to a caller's vector. The helpers build IR trees of each
 * kind; row() builds the expected row, and rows_of runs the call and insists it succeeds. Expected
 * rows are compared whole, so any column the code fills but a case leaves unset fails the test.
 * Further cases check the JSON form written by ir::to_json_text and that a failed call leaves the
 * output vector as it was.
 */
#include "core/package/tree_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ir/writer.h"

namespace veltrane::package {
namespace {

using Labels = std::optional<std::vector<std::string>>;
using Rows = std::vector<TreeDataFrameRow>;

// The class index selects the row's leaf_label from the labels passed in; the double becomes
// leaf_value.
ir::LeafPayload class_leaf(std::uint64_t index, double value) { return {ir::LeafPayload::ClassIndex{index, value}}; }
ir::LeafPayload value_leaf(double value) { return {ir::LeafPayload::RegressionValue{value}}; }

// Impurity 0.5 and gain 0.25 are fixed, so every row built from these stats must expect those two
// values; class counts stay null unless given.
ir::NodeStats stats(std::uint64_t samples, std::optional<std::vector<double>> counts = std::nullopt) {
  return {.sample_count = samples, .impurity = 0.5, .gain = 0.25, .class_counts = std::move(counts)};
}

// The name uses only the last digit of the index, so feature 3 gives "f3", and so would feature
// 13.
ir::BinarySplit numeric_split(std::uint64_t feature, std::uint16_t bin, std::optional<double> bound) {
  return {ir::BinarySplit::NumericBinThreshold{.feature_index = feature,
                                               .feature_name = "f" + std::to_string(feature % 10),
                                               .operator_ = "<=",
                                               .threshold_bin = bin,
                                               .threshold_upper_bound = bound,
                                               .comparison_dtype = "uint16"}};
}

// tree_id is always 0, yet the expected rows carry the position passed to append_tree_rows as
// tree_index, so the test would catch the row taking tree_id instead.
ir::TreeDefinition node_tree(std::uint64_t root, std::vector<ir::NodeTreeNode> nodes) {
  return {ir::TreeDefinition::NodeTree{.tree_id = 0, .weight = 1.0, .root_node_id = root, .nodes = std::move(nodes)}};
}

// A row with the fields every row has; the cases fill in the rest.
TreeDataFrameRow row(std::uint64_t tree, std::string representation, std::string type, std::string index,
                     std::uint64_t depth, std::optional<std::string> parent, std::uint64_t samples) {
  // Every other column keeps its default, so cases set only the columns they expect filled and the
  // rest must come out empty.
  TreeDataFrameRow r;
  r.tree_index = tree;
  r.representation = std::move(representation);
  r.node_type = std::move(type);
  r.node_index = std::move(index);
  r.depth = depth;
  r.parent_index = std::move(parent);
  r.sample_count = samples;
  return r;
}

// The rows start empty, so the result holds only this tree's rows. The error message after
// EXPECT_TRUE is built only when the expectation fails, so error() is never read on success.
Rows rows_of(const std::vector<ir::TreeDefinition>& trees, std::uint64_t index, const Labels& labels = std::nullopt) {
  Rows rows;
  const auto appended = append_tree_rows(trees, index, labels, rows);
  EXPECT_TRUE(appended.has_value()) << appended.error().message();
  return rows;
}

// The root id is 4, not 0: node_index and the root come from node ids rather than positions, and
// the lone leaf gets depth 0 and no parent.
TEST(TreeRows, SingleLeafTree) {
  const Rows rows = rows_of({node_tree(4, {{ir::NodeTreeNode::Leaf{.node_id = 4, .leaf = value_leaf(1.5),
                                                                   .stats = {.sample_count = 9}}}})},
                            0);
  // Stats set only sample_count, so impurity and gain must stay null here.
  TreeDataFrameRow expected = row(0, "node_tree", "leaf", "4", 0, std::nullopt, 9);
  expected.leaf_value = 1.5;
  EXPECT_EQ(rows, Rows{expected});
}

// Node 0 splits f3 at bin 2 into node 5 (a class leaf) and node 1, a multiway node on f7 at depth
// 1 whose bins 0 and 4 lead to leaves 2 and 3.
TEST(TreeRows, NodeTreeWithBinaryAndMultiwayNodes) {
  // The unmatched leaf reuses class 1 and must become its own row with the node's stats, beside
  // the leaves reached through the two bins.
  ir::NodeTreeNode::MultiwayBranch multiway{
      .node_id = 1,
      .depth = 1,
      .split = {.split_type = "binned_value_multiway", .feature_index = 7, .feature_name = "f7",
                .comparison_dtype = "uint16"},
      .branches = {{.bin = 0, .child = 2}, {.bin = 4, .child = 3}},
      .unmatched_leaf = class_leaf(1, 20.0),
      .stats = {.sample_count = 6, .impurity = 0.5, .gain = 0.125, .class_counts = std::vector{2.0, 4.0},
                .variance = 3.0},
  };
  // Nodes are listed as 0, 1, 5, 2, 3, and the expected rows follow that order, with the unmatched
  // leaf placed right after node 1.
  const ir::TreeDefinition tree = node_tree(
      0, {{ir::NodeTreeNode::BinaryBranch{.node_id = 0, .depth = 0, .split = numeric_split(3, 2, 7.5),
                                          .children = {.left = 5, .right = 1}, .stats = stats(10, std::vector{4.0, 6.0})}},
          {multiway},
          {ir::NodeTreeNode::Leaf{.node_id = 5, .depth = 1, .leaf = class_leaf(0, 10.0), .stats = stats(4)}},
          {ir::NodeTreeNode::Leaf{.node_id = 2, .depth = 2, .leaf = class_leaf(1, 20.0), .stats = stats(3)}},
          {ir::NodeTreeNode::Leaf{.node_id = 3, .depth = 2, .leaf = class_leaf(2, 30.0), .stats = stats(3)}}});

  // tree_index is 1 because the call below picks the second of two equal trees.
  TreeDataFrameRow root = row(1, "node_tree", "split", "0", 0, std::nullopt, 10);
  root.left_child = "5";
  root.right_child = "1";
  // These four values come from numeric_split(3, 2, 7.5); split_type is named after the split's
  // kind, which has no such field.
  root.split_feature = 3;
  root.split_feature_name = "f3";
  root.split_type = "numeric_bin_threshold";
  root.threshold_bin = 2;
  root.threshold_upper_bound = 7.5;
  root.operator_ = "<=";
  root.impurity = 0.5;
  root.gain = 0.25;
  root.class_counts = std::vector{4.0, 6.0};

  // A multiway node gets no left or right child; its branches become parallel lists of bins and
  // child ids, here 0→"2" and 4→"3".
  TreeDataFrameRow split = row(1, "node_tree", "split", "1", 1, "0", 6);
  split.branch_bins = std::vector<std::uint16_t>{0, 4};
  split.branch_children = std::vector<std::string>{"2", "3"};
  split.split_feature = 7;
  split.split_feature_name = "f7";
  split.split_type = "binned_value_multiway";
  split.impurity = 0.5;
  split.gain = 0.125;
  split.variance = 3.0;
  split.class_counts = std::vector{2.0, 4.0};

  // The unmatched leaf's index is the parent id with ".missing", one level below it, and takes the
  // parent's sample count 6 and class counts, but not its impurity, gain or variance. Its label
  // "b" is entry 1 of the labels.
  TreeDataFrameRow unmatched = row(1, "node_tree", "unmatched_leaf", "1.missing", 2, "1", 6);
  unmatched.leaf_value = 20.0;
  unmatched.leaf_class_index = 1;
  unmatched.leaf_label = "b";
  unmatched.class_counts = std::vector{2.0, 4.0};

  // Leaves built with stats(n) get impurity and gain but no class counts.
  auto class_row = [](std::string id, std::uint64_t depth, std::string parent, std::uint64_t samples,
                      std::uint64_t index, double value, std::optional<std::string> label) {
    TreeDataFrameRow r = row(1, "node_tree", "leaf", std::move(id), depth, std::move(parent), samples);
    r.leaf_value = value;
    r.leaf_class_index = index;
    r.leaf_label = std::move(label);
    r.impurity = 0.5;
    r.gain = 0.25;
    return r;
  };
  // Two labels only: class 2 has none.
  const Rows expected = {root,
                         split,
                         unmatched,
                         class_row("5", 1, "0", 4, 0, 10.0, "a"),
                         class_row("2", 2, "1", 3, 1, 20.0, "b"),
                         class_row("3", 2, "1", 3, 2, 30.0, std::nullopt)};
  // With labels {"a", "b"}, class 2 falls past the end and its label stays null, with no error.
  EXPECT_EQ(rows_of({tree, tree}, 1, std::vector<std::string>{"a", "b"}), expected);

  // Without string labels the label column stays null.
  Rows unlabelled = expected;
  for (TreeDataFrameRow& r : unlabelled) r.leaf_label.reset();
  EXPECT_EQ(rows_of({tree, tree}, 1), unlabelled);
}

// An oblivious tree of depth 2 yields two level rows, then 2² = 4 leaf rows.
TEST(TreeRows, ObliviousTreeOfDepthTwo) {
  ir::TreeDefinition::ObliviousLevels tree{.depth = 2};
  tree.levels.push_back({.level = 0,
                         .split = {ir::ObliviousSplit::BooleanTest{.feature_index = 1, .feature_name = "f1"}},
                         .stats = {.sample_count = 8, .gain = 1.0}});
  tree.levels.push_back({.level = 1,
                         .split = {ir::ObliviousSplit::NumericBinThreshold{
                             .feature_index = 0, .feature_name = "f0", .operator_ = "<=", .threshold_bin = 3,
                             .threshold_upper_bound = std::nullopt, .comparison_dtype = "uint16"}},
                         .stats = {.sample_count = 8}});
  for (std::uint64_t j = 0; j < 4; ++j) {
    tree.leaves.push_back({.leaf_index = j, .leaf = value_leaf(static_cast<double>(j) / 2.0),
                           .stats = {.sample_count = 2, .variance = 0.5}});
  }

  // Level rows are named "level_N", each one's parent is the level above, and only the stats that
  // were set (sample count 8, gain 1.0) fill columns.
  TreeDataFrameRow level0 = row(0, "oblivious_levels", "level", "level_0", 0, std::nullopt, 8);
  level0.split_feature = 1;
  level0.split_feature_name = "f1";
  level0.split_type = "boolean_test";
  level0.gain = 1.0;
  // The threshold upper bound is nullopt here, so that column stays null.
  TreeDataFrameRow level1 = row(0, "oblivious_levels", "level", "level_1", 1, "level_0", 8);
  level1.split_feature = 0;
  level1.split_feature_name = "f0";
  level1.split_type = "numeric_bin_threshold";
  level1.threshold_bin = 3;
  level1.operator_ = "<=";
  Rows expected = {level0, level1};
  for (std::uint64_t j = 0; j < 4; ++j) {
    // Each leaf sits at the tree's depth, 2, under the last level; leaf j's value is j / 2, giving
    // 0, 0.5, 1, 1.5.
    TreeDataFrameRow leaf = row(0, "oblivious_levels", "leaf", "leaf_" + std::to_string(j), 2, "level_1", 2);
    leaf.leaf_value = static_cast<double>(j) / 2.0;
    leaf.variance = 0.5;
    expected.push_back(leaf);
  }
  // The inner braces wrap the levels in a TreeDefinition and the outer ones make the one-element
  // vector.
  EXPECT_EQ(rows_of({{tree}}, 0), expected);
}

// An oblique split exports only its type and operator; a multi-target leaf no leaf field.
TEST(TreeRows, ObliqueSplitsAndMultiTargetLeaves) {
  // Feature indices, weights, missing directions and threshold of this split have no column, so
  // the row must show none of them.
  const ir::TreeDefinition tree = node_tree(
      0, {{ir::NodeTreeNode::BinaryBranch{
              .node_id = 0,
              .split = {ir::BinarySplit::ObliqueLinearCombination{.feature_indices = {0, 2},
                                                                  .feature_names = {"f0", "f2"},
                                                                  .weights = {1.0, -1.0},
                                                                  .missing_directions = {"left", "node"},
                                                                  .operator_ = "<=",
                                                                  .threshold = 0.5}},
              .children = {.left = 1, .right = 2},
              .stats = {.sample_count = 5}}},
          {ir::NodeTreeNode::Leaf{.node_id = 1, .depth = 1,
                                  .leaf = {ir::LeafPayload::MultiTargetRegressionValue{{1.0, 2.0}}},
                                  .stats = {.sample_count = 2}}},
          {ir::NodeTreeNode::Leaf{.node_id = 2, .depth = 1, .leaf = value_leaf(std::numeric_limits<double>::infinity()),
                                  .stats = {.sample_count = 3}}}});
  const Rows rows = rows_of({tree}, 0);
  // ASSERT stops the test here, so the indexing below never goes past the end.
  ASSERT_EQ(rows.size(), 3u);
  TreeDataFrameRow split = row(0, "node_tree", "split", "0", 0, std::nullopt, 5);
  split.left_child = "1";
  split.right_child = "2";
  split.split_type = "oblique_linear_combination";
  split.operator_ = "<=";
  EXPECT_EQ(rows[0], split);
  // A multi-target leaf fills no leaf column, so its row holds only the common fields.
  EXPECT_EQ(rows[1], row(0, "node_tree", "leaf", "1", 1, "0", 2));
  // A leaf value JSON cannot hold stays in the row and is written as null.
  TreeDataFrameRow infinite = row(0, "node_tree", "leaf", "2", 1, "0", 3);
  infinite.leaf_value = std::numeric_limits<double>::infinity();
  EXPECT_EQ(rows[2], infinite);
  // The trailing comma ties the match to the leaf_value key rather than some later null.
  EXPECT_NE(ir::to_json_text(Rows{rows[2]}).find(R"("leaf_value":null,)"), std::string::npos);
}

// A boolean test names its feature and type only: no threshold and no operator.
TEST(TreeRows, BinaryBooleanTest) {
  // The true- and false-child meanings are not exported; only the child ids appear.
  const ir::TreeDefinition tree = node_tree(
      0, {{ir::NodeTreeNode::BinaryBranch{
              .node_id = 0,
              .split = {ir::BinarySplit::BooleanTest{.feature_index = 4, .feature_name = "f4",
                                                     .false_child_semantics = "left", .true_child_semantics = "right"}},
              .children = {.left = 1, .right = 2},
              .stats = {.sample_count = 5}}},
          {ir::NodeTreeNode::Leaf{.node_id = 1, .depth = 1, .leaf = value_leaf(1.0), .stats = {.sample_count = 2}}},
          {ir::NodeTreeNode::Leaf{.node_id = 2, .depth = 1, .leaf = value_leaf(2.0), .stats = {.sample_count = 3}}}});
  TreeDataFrameRow split = row(0, "node_tree", "split", "0", 0, std::nullopt, 5);
  split.left_child = "1";
  split.right_child = "2";
  split.split_feature = 4;
  split.split_feature_name = "f4";
  split.split_type = "boolean_test";
  EXPECT_EQ(rows_of({tree}, 0).at(0), split);
}

// The text must list all columns in this exact order with null for empty ones. The NaN bound and
// the infinite count both come out as null; 65535 checks the widest uint16 bin, and finite 1.0 is
// written with its decimal point.
TEST(TreeRows, WrittenAsJsonObjectsWithEveryKeyInOrder) {
  TreeDataFrameRow r = row(2, "node_tree", "split", "7", 3, "1", 12);
  r.branch_bins = std::vector<std::uint16_t>{0, 65535};
  r.threshold_upper_bound = std::numeric_limits<double>::quiet_NaN();
  r.class_counts = std::vector{1.0, std::numeric_limits<double>::infinity()};
  EXPECT_EQ(ir::to_json_text(Rows{r}),
            R"([{"tree_index":2,"representation":"node_tree","node_type":"split","node_index":"7","depth":3,)"
            R"("parent_index":"1","left_child":null,"right_child":null,"branch_bins":[0,65535],)"
            R"("branch_children":null,"split_feature":null,"split_feature_name":null,"split_type":null,)"
            R"("threshold_bin":null,"threshold_upper_bound":null,"operator":null,"leaf_value":null,)"
            R"("leaf_class_index":null,"leaf_label":null,"sample_count":12,"impurity":null,"gain":null,)"
            R"("variance":null,"class_counts":[1.0,null]}])");
}

TEST(TreeRows, FailuresAppendNothing) {
  // One branch whose children name nodes the tree lacks; picking index 1 of a single-tree model
  // fails earlier, on the tree index.
  const ir::TreeDefinition broken = node_tree(0, {{ir::NodeTreeNode::BinaryBranch{.children = {.left = 1, .right = 2}}}});
  ir::TreeDefinition::ObliviousLevels short_levels{.depth = 2};
  // One level for a tree declared two deep, so reading level 1 fails.
  short_levels.levels.resize(1);
  struct Case {
    const char* name;
    std::vector<ir::TreeDefinition> trees;
    std::uint64_t index;
    std::string expected;
  };
  const Case cases[] = {
      {"tree index", {broken}, 1, "Tree index 1 is out of bounds for model with 1 trees."},
      {"child id naming no node", {broken}, 0, "Node index 1 is out of bounds for tree with 1 nodes."},
      {"fewer levels than the depth", {{short_levels}}, 0, "Level index 1 is out of bounds for tree with 1 levels."},
  };
  for (const Case& c : cases) {
    // The vector starts with two default rows, and it must still hold exactly two after each
    // failure.
    Rows rows(2);
    const auto appended = append_tree_rows(c.trees, c.index, std::nullopt, rows);
    ASSERT_FALSE(appended.has_value()) << c.name;
    EXPECT_EQ(appended.error().message(), c.expected) << c.name;
    EXPECT_EQ(rows.size(), 2u) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::package
