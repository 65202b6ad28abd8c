/*
 * Checks the package introspection questions asked of tree records: structure summaries,
 * prediction value statistics, lookups of nodes, levels, leaves and trees by position, feature
 * importances and used feature indices. The first half builds ir::TreeDefinition records by hand
 * through small builders and compares answers with hand-worked numbers, bit for bit where signed
 * zero or NaN matter. The second half trains real models on a synthetic six-feature table, walks
 * their in-memory trees with tree_features apart from the records, and requires the model's own
 * methods to agree with the record-based functions run on model_to_ir output.
 */
#include "core/package/introspection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/forest/random_forest.h"
#include "core/package/model_to_ir.h"
#include "core/training/training.h"
#include "data/table.h"

namespace veltrane::package {
namespace {

// Non-finite values for gains, features and expected statistics; the quiet NaN compares unequal to
// itself, which is why results go through same_bits.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using core::lowercase_name;
using core::Model;
using core::SplitStrategy;
using core::Task;
using core::TrainAlgorithm;
using training::TrainConfig;
using core::TreeType;

using Features = std::vector<std::uint64_t>;
using Trees = std::vector<ir::TreeDefinition>;

// ---------------------------------------------------------------------------------------------
// Hand-built tree records. Only the fields the questions read are filled in.

ir::NodeStats counted(std::uint64_t sample_count, std::optional<double> gain,
                      std::optional<std::vector<double>> class_counts = std::nullopt) {
  // Every other NodeStats field keeps its default; an absent gain is std::nullopt, which differs
  // from a gain of zero, and class counts when present outrank the sample count as the split's
  // weight in feature_importances.
  return ir::NodeStats{.sample_count = sample_count, .gain = gain, .class_counts = std::move(class_counts)};
}

// Leaves carry a sample count of 1 and no gain, and only their id is set, so importance and
// used-feature questions get nothing from them.
ir::NodeTreeNode leaf(std::uint64_t id) { return {ir::NodeTreeNode::Leaf{.node_id = id, .stats = counted(1, {})}}; }

ir::NodeTreeNode numeric(std::uint64_t feature, ir::NodeStats stats) {
  // Only the split's feature and the stats are set; id, depth and children stay default, which the
  // importance and used-feature cases do not need, since every listed node is credited whether or
  // not an edge reaches it.
  return {ir::NodeTreeNode::BinaryBranch{
      .split = {ir::BinarySplit::NumericBinThreshold{.feature_index = feature}}, .stats = std::move(stats)}};
}

ir::NodeTreeNode boolean(std::uint64_t feature, ir::NodeStats stats) {
  return {ir::NodeTreeNode::BinaryBranch{.split = {ir::BinarySplit::BooleanTest{.feature_index = feature}},
                                         .stats = std::move(stats)}};
}

// Features keep the order given; used_feature_indices still reports them ascending, as the {3, 1}
// case shows.
ir::NodeTreeNode oblique(Features features, ir::NodeStats stats) {
  return {ir::NodeTreeNode::BinaryBranch{
      .split = {ir::BinarySplit::ObliqueLinearCombination{.feature_indices = std::move(features)}},
      .stats = std::move(stats)}};
}

// The multiway split names one feature and gets no branches, so it is a split record only, not a
// node that can be walked.
ir::NodeTreeNode multiway(std::uint64_t feature, ir::NodeStats stats) {
  return {ir::NodeTreeNode::MultiwayBranch{.split = {.feature_index = feature}, .stats = std::move(stats)}};
}

ir::TreeDefinition node_tree(std::vector<ir::NodeTreeNode> nodes) {
  // Tree id 0, weight 1 and a default root id; the importance and used-feature cases never need a
  // root.
  return {ir::TreeDefinition::NodeTree{.tree_id = 0, .weight = 1.0, .nodes = std::move(nodes)}};
}

ir::ObliviousLevel numeric_level(std::uint64_t feature, ir::NodeStats stats) {
  return {.split = {ir::ObliviousSplit::NumericBinThreshold{.feature_index = feature}}, .stats = std::move(stats)};
}

ir::ObliviousLevel boolean_level(std::uint64_t feature, ir::NodeStats stats) {
  return {.split = {ir::ObliviousSplit::BooleanTest{.feature_index = feature}}, .stats = std::move(stats)};
}

ir::TreeDefinition oblivious_tree(std::vector<ir::ObliviousLevel> levels) {
  // Aggregate members initialize in declaration order, so depth reads levels.size() before levels
  // is move-constructed from it; were depth after levels, the size would come from a moved-from
  // vector.
  return {ir::TreeDefinition::ObliviousLevels{
      .tree_id = 0, .weight = 1.0, .depth = levels.size(), .levels = std::move(levels)}};
}

// Doubles compared bit for bit, so -0.0 and NaN count.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A false for 0.0 against -0.0 comes from the signbit test, since == calls them equal; two
    // NaNs fail == but pass the isnan pair as long as their sign bits match. NaN payload bits are
    // not compared.
    if (std::signbit(a[i]) != std::signbit(b[i]) || !(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) {
      return false;
    }
  }
  return true;
}

std::string text(const std::vector<double>& values) {
  std::string out = "[";
  for (double v : values) {
    // std::to_string formats like %f with six decimals, so very small or very close values can
    // print alike; the text only labels failures.
    out += std::to_string(v) + " ";
  }
  return out + "]";
}

// ---------------------------------------------------------------------------------------------
// Structure summaries, leaf statistics, and single nodes, levels and leaves

ir::LeafPayload value_leaf(double v) { return {ir::LeafPayload::RegressionValue{.value = v}}; }

ir::NodeTreeNode leaf_at(std::uint64_t id, std::uint64_t depth, double value = 0.0) {
  // A regression-value payload lets prediction stats read the leaf; the depth is stored rather
  // than derived, and summaries take it as it stands.
  return {ir::NodeTreeNode::Leaf{.node_id = id, .depth = depth, .leaf = value_leaf(value), .stats = counted(1, {})}};
}

ir::NodeTreeNode branch_at(std::uint64_t id, std::uint64_t depth, std::uint64_t left, std::uint64_t right) {
  // No split is set: structure summaries read only ids, stored depths and children.
  return {ir::NodeTreeNode::BinaryBranch{
      .node_id = id, .depth = depth, .children = {.left = left, .right = right}, .stats = counted(1, {})}};
}

ir::NodeTreeNode multiway_at(std::uint64_t id, std::uint64_t depth, std::vector<std::uint64_t> children,
                             double unmatched = 0.0) {
  // The unmatched leaf is a payload inside the branch record, with no id or depth of its own, yet
  // summaries and prediction stats both count it.
  ir::NodeTreeNode::MultiwayBranch node{.node_id = id, .depth = depth, .unmatched_leaf = value_leaf(unmatched)};
  for (std::size_t i = 0; i < children.size(); ++i) {
    // Child i is filed under bin i, narrowed to the 16-bit bin type.
    node.branches.push_back({.bin = static_cast<std::uint16_t>(i), .child = children[i]});
  }
  return {std::move(node)};
}

ir::TreeDefinition rooted(std::uint64_t root, std::vector<ir::NodeTreeNode> nodes) {
  return {ir::TreeDefinition::NodeTree{.tree_id = 0, .weight = 1.0, .root_node_id = root, .nodes = std::move(nodes)}};
}

ir::TreeDefinition oblivious_with_leaves(std::uint64_t depth, std::vector<double> leaf_values) {
  // The leaf count does not depend on depth, so a case may pass fewer leaves than 2^depth, as "no
  // values" does with none.
  ir::TreeDefinition::ObliviousLevels tree{.depth = depth};
  for (std::uint64_t level = 0; level < depth; ++level) {
    // Each level splits on the feature equal to its own index, with 8 samples and no gain.
    tree.levels.push_back(numeric_level(level, counted(8, {})));
    // numeric_level leaves the level index unset, so it is filled in after the push.
    tree.levels.back().level = level;
  }
  for (std::size_t i = 0; i < leaf_values.size(); ++i) {
    tree.leaves.push_back({.leaf_index = i, .leaf = value_leaf(leaf_values[i]), .stats = counted(1, {})});
  }
  return {std::move(tree)};
}

TEST(TreeStructureSummaryTest, CountsAndStoredDepths) {
  struct Case {
    const char* name;
    ir::TreeDefinition tree;
    TreeStructureSummary expected;
  };
  // Reading the two-level case: 5 nodes, 2 internal, 3 leaves at depths 1, 2 and 2, so the last
  // figure, their mean, is 5/3. In the shared-id case node 1's later record at depth 5 replaces
  // the first, leaving ids 0, 1, 2 and leaf depths 5 and 1, mean 3. The oblivious tree of depth 3
  // counts 7 internal nodes and 8 leaves, not 3 levels.
  const Case cases[] = {
      {"a single leaf", rooted(0, {leaf_at(0, 0)}), {"node_tree", 1, 0, 1, 0, 0, 0, 0.0}},
      {"two levels", rooted(0, {branch_at(0, 0, 1, 2), leaf_at(1, 1), branch_at(2, 1, 3, 4), leaf_at(3, 2), leaf_at(4, 2)}),
       {"node_tree", 5, 2, 3, 2, 1, 2, 5.0 / 3.0}},
      // The multiway node's three children and its unmatched leaf, all at depth 2.
      {"multiway at depth 1",
       rooted(0, {branch_at(0, 0, 1, 2), multiway_at(1, 1, {3, 4, 5}), leaf_at(2, 1), leaf_at(3, 2), leaf_at(4, 2),
                  leaf_at(5, 2)}),
       {"node_tree", 7, 2, 5, 2, 1, 2, 9.0 / 5.0}},
      // Depths are read from the records, whatever the edges say; node order does not matter.
      {"stored depths, any order", rooted(7, {leaf_at(3, 9), branch_at(7, 0, 3, 5), leaf_at(5, 4)}),
       {"node_tree", 3, 1, 2, 9, 4, 9, 6.5}},
      // An unreachable branch still counts as an internal node; its leaves are not reached.
      {"unreachable nodes", rooted(0, {leaf_at(0, 0), branch_at(1, 1, 2, 3), leaf_at(2, 2), leaf_at(3, 2)}),
       {"node_tree", 2, 1, 1, 0, 0, 0, 0.0}},
      {"a later node wins a shared id", rooted(0, {branch_at(0, 0, 1, 2), leaf_at(1, 1), leaf_at(2, 1), leaf_at(1, 5)}),
       {"node_tree", 3, 1, 2, 5, 1, 5, 3.0}},
      // Ids that loop back are visited once.
      {"a cycle ends", rooted(0, {branch_at(0, 0, 1, 0), leaf_at(1, 1)}), {"node_tree", 2, 1, 1, 1, 1, 1, 1.0}},
      {"oblivious of depth 3", oblivious_with_leaves(3, std::vector<double>(8, 1.0)),
       {"oblivious_levels", 15, 7, 8, 3, 3, 3, 3.0}},
      {"oblivious of depth 0", oblivious_with_leaves(0, {1.0}), {"oblivious_levels", 1, 0, 1, 0, 0, 0, 0.0}},
  };
  for (const Case& c : cases) {
    const auto summary = tree_structure_summary(c.tree);
    ASSERT_TRUE(summary.has_value()) << c.name;
    EXPECT_EQ(*summary, c.expected) << c.name;
  }
}

TEST(TreeStructureSummaryTest, IdsThatNameNoNode) {
  struct Case {
    const char* name;
    ir::TreeDefinition tree;
    std::string expected;
  };
  // Node counts in the messages are of distinct ids: the first case lists three records but only
  // ids 0 and 1, hence 2 nodes. An empty tree fails on its root id 0.
  const Case cases[] = {
      {"a child", rooted(0, {branch_at(0, 0, 1, 9), leaf_at(1, 1), leaf_at(1, 1)}),
       "Node index 9 is out of bounds for tree with 2 nodes."},
      {"the root", rooted(4, {leaf_at(0, 0)}), "Node index 4 is out of bounds for tree with 1 nodes."},
      {"an empty tree", rooted(0, {}), "Node index 0 is out of bounds for tree with 0 nodes."},
  };
  for (const Case& c : cases) {
    const auto summary = tree_structure_summary(c.tree);
    ASSERT_FALSE(summary.has_value()) << c.name;
    // The error kind is checked as the NodeIndexOutOfBounds alternative of the error's variant,
    // and its text is pinned as well.
    EXPECT_TRUE(std::holds_alternative<IntrospectionError::NodeIndexOutOfBounds>(summary.error().value)) << c.name;
    EXPECT_EQ(summary.error().message(), c.expected) << c.name;
  }
}

TEST(PredictionValueStatsTest, HandCheckedValues) {
  using Entries = std::vector<PredictionHistogramEntry>;
  // Node 0 branches to two leaves whose payloads are then replaced by a class payload and a
  // two-target value.
  ir::TreeDefinition class_tree = rooted(0, {branch_at(0, 0, 1, 2), leaf_at(1, 1), leaf_at(2, 1)});
  auto& class_nodes = std::get<ir::TreeDefinition::NodeTree>(class_tree.value).nodes;
  // The stats read 7.0 from this payload, not the 1, as the expected figures below show.
  std::get<ir::NodeTreeNode::Leaf>(class_nodes[1].value).leaf = {ir::LeafPayload::ClassIndex{1, 7.0}};
  std::get<ir::NodeTreeNode::Leaf>(class_nodes[2].value).leaf = {ir::LeafPayload::MultiTargetRegressionValue{{4.0, 9.0}}};
  ir::TreeDefinition empty_targets = rooted(0, {leaf_at(0, 0)});
  // A multi-target payload holding no targets; it is counted as a prediction of 0.0.
  std::get<ir::NodeTreeNode::Leaf>(std::get<ir::TreeDefinition::NodeTree>(empty_targets.value).nodes[0].value).leaf = {
      ir::LeafPayload::MultiTargetRegressionValue{}};
  struct Case {
    const char* name;
    ir::TreeDefinition tree;
    PredictionValueStats expected;
  };
  // Figures read count, distinct count, min, max, then mean, spread and histogram. For four
  // values: mean 14.5 / 4 = 3.625; squared deviations 9.765625 + 2 * 2.640625 + 40.640625 =
  // 55.6875, divided by the count 4, not 3, before the square root.
  const Case cases[] = {
      // Ordered by text byte by byte: "0.5", "10", "2".
      {"four values", oblivious_with_leaves(2, {0.5, 2.0, 10.0, 2.0}),
       {4, 3, 0.5, 10.0, 3.625, std::sqrt(55.6875 / 4.0), Entries{{0.5, 1}, {10.0, 1}, {2.0, 2}}}},
      // Binary branches give nothing; the unmatched leaf of a multiway node counts, in node order.
      {"node tree with a multiway node",
       rooted(0, {multiway_at(0, 0, {1}, 3.0), leaf_at(1, 1, 1.0), branch_at(2, 1, 1, 1)}),
       {2, 2, 1.0, 3.0, 2.0, 1.0, Entries{{1.0, 1}, {3.0, 1}}}},
      {"class values and the first of several targets", class_tree,
       {2, 2, 4.0, 7.0, 5.5, 1.5, Entries{{4.0, 1}, {7.0, 1}}}},
      {"no targets counts as 0", empty_targets, {1, 1, 0.0, 0.0, 0.0, 0.0, Entries{{0.0, 1}}}},
      {"no values", oblivious_with_leaves(1, {}), {0, 0, 0.0, 0.0, 0.0, 0.0, Entries{}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prediction_value_stats(c.tree), c.expected) << c.name;
  }
}

// -0 and 0 have different texts; NaN and the infinities have theirs and read back.
TEST(PredictionValueStatsTest, SignedZeroAndNonFiniteValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto stats = prediction_value_stats(oblivious_with_leaves(2, {0.0, -0.0, inf, std::numeric_limits<double>::quiet_NaN()}));
  EXPECT_EQ(stats.count, 4u);
  // ASSERT, not EXPECT: the four histogram indices below are read only once four entries are known
  // to exist.
  ASSERT_EQ(stats.unique_count, 4u);
  // "-0" < "0" < "NaN" < "inf" byte by byte.
  EXPECT_TRUE(std::signbit(stats.histogram[0].prediction) && stats.histogram[0].prediction == 0.0);
  EXPECT_TRUE(!std::signbit(stats.histogram[1].prediction) && stats.histogram[1].prediction == 0.0);
  EXPECT_TRUE(std::isnan(stats.histogram[2].prediction));
  EXPECT_EQ(stats.histogram[3].prediction, inf);
  EXPECT_EQ(stats.min, -0.0);
  // EXPECT_EQ alone would pass for +0.0 too, so the sign is checked on its own.
  EXPECT_TRUE(std::signbit(stats.min));
  EXPECT_TRUE(std::isnan(stats.max));  // the total order puts a positive NaN above +inf
}

TEST(TreeQuestionsTest, NodesLevelsAndLeavesByPosition) {
  // Root 0 leads to nodes 5 and 2; node 2 is multiway with child 3 and an unmatched leaf of 9.0.
  // Positions in the record list differ from ids, so a lookup by position can be told from one by
  // id.
  const ir::TreeDefinition node_tree =
      rooted(0, {branch_at(0, 0, 5, 2), leaf_at(5, 1, 0.25), multiway_at(2, 1, {3}, 9.0), leaf_at(3, 2, 0.75)});
  const ir::TreeDefinition oblivious = oblivious_with_leaves(2, {1.0, 2.0, 3.0, 4.0});

  // tree_node indexes the record list, where position 2 holds the multiway node; tree_level and
  // tree_leaf likewise index the oblivious tree's levels and leaves lists.
  EXPECT_EQ(tree_node(node_tree, 2).value(), std::get<ir::TreeDefinition::NodeTree>(node_tree.value).nodes[2]);
  EXPECT_EQ(tree_level(oblivious, 1).value(),
            std::get<ir::TreeDefinition::ObliviousLevels>(oblivious.value).levels[1]);
  EXPECT_EQ(tree_leaf(oblivious, 3).value(),
            std::get<ir::TreeDefinition::ObliviousLevels>(oblivious.value).leaves[3]);
  // A node tree's leaves in node order, indexed by their ids; the unmatched leaf is not listed.
  const std::vector<ir::IndexedLeaf> leaves = tree_leaves(node_tree);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0].leaf_index, 5u);
  EXPECT_EQ(leaves[0].leaf, value_leaf(0.25));
  EXPECT_EQ(leaves[1].leaf_index, 3u);
  // For a node tree tree_leaf indexes that leaf list, so position 1 is the leaf with id 3.
  EXPECT_EQ(tree_leaf(node_tree, 1).value(), leaves[1]);

  struct Case {
    const char* name;
    std::expected<bool, IntrospectionError> asked;
    std::string expected;
  };
  // Folds each lookup's result, whatever its value type, into one expected type so every case fits
  // the table; a success becomes true and trips the ASSERT below.
  auto fails = [](const auto& result) -> std::expected<bool, IntrospectionError> {
    if (result) return true;
    return std::unexpected(result.error());
  };
  // The node tree's leaf bound is 2, the listed leaves 5 and 3, while its node bound counts all
  // four records.
  const Case cases[] = {
      {"node past the list", fails(tree_node(node_tree, 4)),
       "Node index 4 is out of bounds for tree with 4 nodes."},
      {"node of an oblivious tree", fails(tree_node(oblivious, 0)),
       "This tree uses oblivious-level representation; inspect levels or leaves instead."},
      {"level past the list", fails(tree_level(oblivious, 2)),
       "Level index 2 is out of bounds for tree with 2 levels."},
      {"level of a node tree", fails(tree_level(node_tree, 0)),
       "This tree uses node-tree representation; inspect nodes instead."},
      {"leaf past an oblivious tree's leaves", fails(tree_leaf(oblivious, 4)),
       "Leaf index 4 is out of bounds for tree with 4 leaves."},
      {"leaf past a node tree's leaves", fails(tree_leaf(node_tree, 2)),
       "Leaf index 2 is out of bounds for tree with 2 leaves."},
      {"tree past the list", fails(tree_at(std::vector<ir::TreeDefinition>{node_tree, oblivious}, 2)),
       "Tree index 2 is out of bounds for model with 2 trees."},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.asked.has_value()) << c.name;
    EXPECT_EQ(c.asked.error().message(), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Feature importances

TEST(FeatureImportancesTest, HandCheckedTrees) {
  // Per tree, each split credits its gain times its weight to its feature, the weight being the
  // summed class counts when present, else the sample count. A tree's credits are divided by their
  // total when that total is above zero, and the trees' results are then averaged.
  struct Case {
    const char* name;
    Trees trees;
    std::size_t n_features;
    std::vector<double> expected;
  };
  // Reading the repeated split: credits 4 and 2 on feature 1 plus 2 on feature 0 total 8, hence
  // 0.25 and 0.75; no edges are set, so every listed node is credited. In the averaged trees,
  // credits 10 and 30 give 0.25 and 0.75, the oblivious tree gives 1.0 on feature 2, the last
  // gives zeros, each then divided by 3.
  const Case cases[] = {
      // Weight from summed class counts (6 + 4) outranks the sample count 99; the boolean split has
      // no counts and is weighted by its 5 rows: credits 0.5 * 10 = 5 and 1 * 5 = 5.
      {"class counts, else sample count",
       {node_tree({numeric(0, counted(99, 0.5, std::vector{6.0, 4.0})), leaf(1), boolean(2, counted(5, 1.0)),
                   leaf(3)})},
       3,
       {0.5, 0.0, 0.5}},
      // Gain 2, weight 10 over features 1 and 4: 10 each, then normalized.
      {"oblique split shares its credit",
       {node_tree({oblique({1, 4}, counted(10, 2.0)), leaf(1), leaf(2)})},
       5,
       {0.0, 0.5, 0.0, 0.0, 0.5}},
      // 3 * 2 = 6 on feature 1 and 2 * 1 = 2 on feature 0; fractional class counts 1.5 + 0.5.
      {"multiway split",
       {node_tree({multiway(1, counted(7, 3.0, std::vector{1.5, 0.5})), numeric(0, counted(1, 2.0)), leaf(2)})},
       2,
       {0.25, 0.75}},
      {"a split repeated on one feature adds up",
       {node_tree({numeric(1, counted(4, 1.0)), numeric(1, counted(2, 1.0)), numeric(0, counted(2, 1.0))})},
       2,
       {0.25, 0.75}},
      // Levels have no class counts: gain times the level's sample count.
      {"oblivious levels",
       {oblivious_tree({numeric_level(2, counted(8, 0.25)), boolean_level(0, counted(8, 0.75))})},
       3,
       {0.75, 0.0, 0.25}},
      {"a split without gain credits nothing",
       {node_tree({numeric(0, counted(10, std::nullopt)), numeric(1, counted(10, 1.0)), leaf(2)})},
       2,
       {0.0, 1.0}},
      {"features at or above the count are not credited nor counted in the total",
       {node_tree({numeric(7, counted(10, 5.0)), oblique({0, 3}, counted(4, 1.0)), multiway(3, counted(4, 9.0))})},
       2,
       {1.0, 0.0}},
      {"no gain anywhere: zeros",
       {node_tree({numeric(0, counted(10, std::nullopt)), multiway(1, counted(10, std::nullopt)), leaf(2)}),
        oblivious_tree({numeric_level(1, counted(8, std::nullopt))})},
       2,
       {0.0, 0.0}},
      {"gains of zero: zeros", {node_tree({numeric(0, counted(10, 0.0)), leaf(1)})}, 2, {0.0, 0.0}},
      // A package writes no gain that overflowed, so one held in memory earns as little as none.
      {"infinite and NaN gains credit nothing",
       {node_tree({numeric(0, counted(10, kInf)), numeric(1, counted(10, 2.0)), numeric(2, counted(10, kNaN))})},
       3,
       {0.0, 1.0, 0.0}},
      // 2^1020 * 8 and 2^1020 * 24 sum past the largest double; scaled, they still weigh 1 to 3.
      {"credits that overflow keep their ratio",
       {node_tree({numeric(0, counted(8, 0x1p1020)), numeric(1, counted(24, 0x1p1020)), leaf(2)}),
        oblivious_tree({numeric_level(0, counted(8, 0x1p1020)), numeric_level(1, counted(8, 0x1p1021))})},
       2,
       {(0.25 + 1.0 / 3.0) / 2.0, (0.75 + 2.0 / 3.0) / 2.0}},
      {"a zero gain on an infinite weight credits nothing",
       {node_tree({numeric(0, counted(1, 0.0, std::vector{kInf})), numeric(1, counted(4, 1.0))})},
       2,
       {0.0, 1.0}},
      // A tree whose total is not above zero keeps its raw credits.
      {"negative total is not normalized",
       {node_tree({numeric(1, counted(2, -1.5)), leaf(1)})},
       2,
       {0.0, -3.0}},
      {"a single leaf", {node_tree({leaf(0)})}, 3, {0.0, 0.0, 0.0}},
      // The mean of each tree's normalized credits, a tree without gain counting as zeros.
      {"several trees average",
       {node_tree({numeric(0, counted(10, 1.0)), numeric(1, counted(10, 3.0))}),
        oblivious_tree({numeric_level(2, counted(4, 0.5))}), node_tree({numeric(0, counted(5, std::nullopt))})},
       3,
       {0.25 / 3.0, 0.75 / 3.0, 1.0 / 3.0}},
      {"no trees", {}, 3, {0.0, 0.0, 0.0}},
      {"no features", {node_tree({numeric(0, counted(10, 1.0))})}, 0, {}},
  };
  // In the overflow case the first tree's credits are 2^1023 and 3 * 2^1023, ratio 1 to 3; the
  // oblivious tree's are 2^1023 and 2^1024, the latter already past the largest double, ratio 1 to
  // 2; averaging the shares gives the expected pair.
  for (const Case& c : cases) {
    const std::vector<double> actual = feature_importances(c.trees, c.n_features);
    // same_bits rather than EXPECT_EQ, whose double comparison would accept -0.0 for 0.0 and
    // reject a NaN expected as NaN.
    EXPECT_TRUE(same_bits(actual, c.expected)) << c.name << ": " << text(actual) << " != " << text(c.expected);
  }
}

// A split with empty class counts weighs nothing: its credit of -0.0 must not turn the result
// into -0.0.
TEST(FeatureImportancesTest, ZeroWeightGivesPositiveZero) {
  const Trees trees = {node_tree({numeric(0, counted(0, 1.0, std::vector<double>{})), leaf(1)})};
  // EXPECT_EQ would pass with -0.0 here; same_bits checks the sign as well.
  EXPECT_TRUE(same_bits(feature_importances(trees, 1), {0.0}));
}

// ---------------------------------------------------------------------------------------------
// Used features of hand-built trees

TEST(UsedFeatureIndicesTest, HandBuiltTrees) {
  struct Case {
    const char* name;
    Trees trees;
    Features expected;
  };
  // Expected lists are ascending and distinct whatever the order or repetition of splits, gather
  // every tree, include splits without gain, and are empty when there is no split, as with a
  // single leaf or an oblivious tree without levels.
  const Case cases[] = {
      {"every split kind, repeated and out of order",
       {node_tree({numeric(5, counted(1, {})), oblique({3, 1}, counted(1, {})), leaf(2), multiway(5, counted(1, {})),
                   boolean(0, counted(1, {})), numeric(3, counted(1, {}))})},
       {0, 1, 3, 5}},
      {"oblivious levels",
       {oblivious_tree({numeric_level(4, counted(1, {})), boolean_level(2, counted(1, {})),
                        numeric_level(4, counted(1, {}))})},
       {2, 4}},
      {"several trees merge", {node_tree({numeric(9, counted(1, {}))}), oblivious_tree({numeric_level(1, counted(1, {}))})},
       {1, 9}},
      {"splits without gain still count", {node_tree({numeric(2, counted(1, std::nullopt))})}, {2}},
      {"leaves only", {node_tree({leaf(0)}), oblivious_tree({})}, {}},
      {"no trees", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(used_feature_indices(c.trees), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Trained trees

// Six features: f0 and f2 numeric and informative, f1 binary and informative, f3 numeric noise,
// f4 binary noise, f5 constant. Some f0 values are missing. No canaries: on so few rows a canary
// copy can win the root of a multiway tree and leave it a single leaf.
data::Table make_table(Task task, std::size_t n = 80) {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t i = 0; i < n; ++i) {
    // Rows with i % 13 == 6 (6, 19, 32, 45, 58, 71 for the default 80 rows) get a missing f0; the
    // rest spread over 0 to 10 in quarter steps.
    const double f0 = (i % 13 == 6) ? kNaN : static_cast<double>((i * 37) % 41) / 4.0;
    const double f1 = (i * 7) % 5 < 2 ? 1.0 : 0.0;
    const double f2 = static_cast<double>((i * 23) % 19) - 9.0;
    const double f3 = static_cast<double>((i * 11) % 7);
    const double f4 = (i * 3) % 4 == 1 ? 1.0 : 0.0;
    rows.push_back({f0, f1, f2, f3, f4, 2.5});
    // Targets use 3.0 for a missing f0, so those rows still get a definite target.
    const double x0 = std::isnan(f0) ? 3.0 : f0;
    if (task == Task::Classification) {
      // Row 0: f0 0, f1 1 since 0 < 2, f2 -9; 0 - 9 is not above 4, so class 1, and the regression
      // target is 0 + 3 - 9 = -6.
      targets.push_back(x0 + f2 > 4.0 ? 2.0 : (f1 == 1.0 ? 1.0 : 0.0));
    } else {
      targets.push_back(2.0 * x0 + 3.0 * f1 + f2);
    }
  }
  auto table = data::Table::with_options(std::move(rows), std::move(targets), 0, data::NumericBins::automatic());
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// The features each node kind tests, read from the trained tree itself rather than its records.
struct TreeFeatures {
  // A std::set, so features come out ascending and distinct, the form used_feature_indices
  // returns.
  std::set<std::uint64_t> features;
  bool has_oblique = false;
  bool has_multiway = false;
  bool has_levels = false;
};

template <class Node>
void note_node(const Node& node, TreeFeatures& out) {
  std::visit(
      [&](const auto& body) {
        // Dispatch by member shape: a feature list marks an oblique split, branches a multiway
        // split, a single feature_index any other split; bodies with none of these, such as
        // leaves, are skipped. branches is tested before feature_index because a multiway body has
        // both.
        if constexpr (requires { body.feature_indices; }) {
          out.has_oblique = true;
          out.features.insert(body.feature_indices.begin(), body.feature_indices.end());
        } else if constexpr (requires { body.branches; }) {
          out.has_multiway = true;
          out.features.insert(body.feature_index);
        } else if constexpr (requires { body.feature_index; }) {
          out.features.insert(body.feature_index);
        }
      },
      node.value);
}

template <class Tree>
void note_tree(const Tree& tree, TreeFeatures& out) {
  std::visit(
      [&](const auto& structure) {
        // Node-list trees visit each node; any other structure is read as level splits, and counts
        // as having levels only when it has at least one split.
        if constexpr (requires { structure.nodes; }) {
          for (const auto& node : structure.nodes) {
            note_node(node, out);
          }
        } else {
          out.has_levels = out.has_levels || !structure.splits.empty();
          for (const auto& split : structure.splits) {
            out.features.insert(split.feature_index);
          }
        }
      },
      tree.structure.value);
}

TreeFeatures tree_features(const Model& model) {
  TreeFeatures out;
  std::visit(
      [&](const auto& tree) {
        // A model with members is an ensemble whose members are themselves a variant of vectors; a
        // model with a structure is one tree; any other alternative adds nothing.
        if constexpr (requires { tree.members; }) {
          std::visit(
              [&](const auto& members) {
                for (const auto& member : members) {
                  note_tree(member, out);
                }
              },
              tree.members);
        } else if constexpr (requires { tree.structure; }) {
          note_tree(tree, out);
        }
      },
      model.value);
  return out;
}

TEST(ModelIntrospectionTest, TrainedTreesOfEveryKind) {
  struct Case {
    const char* name;
    Task task;
    TreeType tree_type;
    SplitStrategy split_strategy;
    bool oblique;
    bool multiway;
    bool levels;
  };
  const Case cases[] = {
      {"classification cart", Task::Classification, TreeType::Cart, SplitStrategy::AxisAligned, false, false, false},
      {"classification oblique", Task::Classification, TreeType::Cart, SplitStrategy::Oblique, true, false, false},
      {"classification id3", Task::Classification, TreeType::Id3, SplitStrategy::AxisAligned, false, true, false},
      {"classification c45", Task::Classification, TreeType::C45, SplitStrategy::AxisAligned, false, true, false},
      {"classification oblivious", Task::Classification, TreeType::Oblivious, SplitStrategy::AxisAligned, false,
       false, true},
      {"regression cart", Task::Regression, TreeType::Cart, SplitStrategy::AxisAligned, false, false, false},
      {"regression oblique", Task::Regression, TreeType::Cart, SplitStrategy::Oblique, true, false, false},
      {"regression randomized", Task::Regression, TreeType::Randomized, SplitStrategy::AxisAligned, false, false,
       false},
      {"regression oblivious", Task::Regression, TreeType::Oblivious, SplitStrategy::AxisAligned, false, false, true},
  };
  const data::Table classification = make_table(Task::Classification);
  const data::Table regression = make_table(Task::Regression);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainConfig config;
    config.task = c.task;
    config.tree_type = c.tree_type;
    config.split_strategy = c.split_strategy;
    config.physical_cores = 1;
    config.max_depth = 4;
    auto trained = training::train(c.task == Task::Classification ? classification : regression, config);
    ASSERT_TRUE(trained.has_value()) << trained.error().message();
    const Model& model = *trained;

    // Taken from the in-memory trees, not the records, so the checks below compare two separate
    // readings.
    const TreeFeatures expected = tree_features(model);
    ASSERT_EQ(expected.has_oblique, c.oblique);
    ASSERT_EQ(expected.has_multiway, c.multiway);
    ASSERT_EQ(expected.has_levels, c.levels);
    // A nonempty set means the tree split at least once, so the equality checks below are not
    // vacuous.
    ASSERT_FALSE(expected.features.empty());

    // Ascending and distinct, exactly the features the tree's splits test.
    const Features used = model.used_feature_indices();
    EXPECT_EQ(used, Features(expected.features.begin(), expected.features.end()));
    EXPECT_EQ(model.used_feature_count(), used.size());
    EXPECT_EQ(core::model_used_feature_indices(model), used);
    EXPECT_EQ(model.tree_count(), 1u);

    // One entry per real feature, summing to 1, nothing on a feature no split tests (the
    // constant f5 above all).
    const std::vector<double> importances = model.feature_importances();
    ASSERT_EQ(importances.size(), 6u);
    double sum = 0.0;
    for (std::size_t feature = 0; feature < importances.size(); ++feature) {
      sum += importances[feature];
      // A feature no split tests must get exactly zero, not merely a small value.
      if (!expected.features.contains(feature)) {
        EXPECT_EQ(importances[feature], 0.0) << "feature " << feature;
      }
      EXPECT_GE(importances[feature], 0.0) << "feature " << feature;
    }
    // Normalized shares may miss 1 by rounding, hence the tolerance.
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_EQ(importances[5], 0.0);

    // The model answers from its trees what its package's tree records answer, bit for bit.
    const Trees records = package::model_to_ir(model).model.trees;
    EXPECT_TRUE(same_bits(importances, package::feature_importances(records, model.num_features())));
    EXPECT_EQ(used, package::used_feature_indices(records));
  }
}

TEST(ModelIntrospectionTest, SingleTreeIsItsOwnRecord) {
  const data::Table table = make_table(Task::Classification);
  TrainConfig config;
  config.task = Task::Classification;
  config.physical_cores = 1;
  auto model = training::train(table, config);
  ASSERT_TRUE(model.has_value());
  const Trees trees = package::model_to_ir(*model).model.trees;
  ASSERT_EQ(trees.size(), 1u);
  // Through the classifier alternative, the model's only package record equals the classifier's
  // own to_ir_tree output.
  EXPECT_EQ(trees[0], std::get<classifier::DecisionTreeClassifier>(model->value).to_ir_tree());
}

// A tree that never splits (a constant target) uses no feature and gives all-zero importances.
TEST(ModelIntrospectionTest, SingleLeafTree) {
  std::vector<std::vector<double>> rows;
  // Feature 0 counts up, feature 1 alternates, and every target is 4.0, so no split can separate
  // anything.
  for (std::size_t i = 0; i < 12; ++i) {
    rows.push_back({static_cast<double>(i), i % 2 == 0 ? 1.0 : 0.0});
  }
  auto table = data::Table::with_options(rows, std::vector<double>(12, 4.0), 0, data::NumericBins::automatic());
  ASSERT_TRUE(table.has_value());
  for (const Task task : {Task::Classification, Task::Regression}) {
    TrainConfig config;
    config.task = task;
    config.physical_cores = 1;
    auto model = training::train(*table, config);
    ASSERT_TRUE(model.has_value()) << model.error().message();
    EXPECT_EQ(model->used_feature_indices(), Features{});
    EXPECT_EQ(model->used_feature_count(), 0u);
    // The feature count, not the used count, sizes the result.
    EXPECT_EQ(model->feature_importances(), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(model->tree_count(), 1u);
  }
}

// Each question asked by tree position answers from the tree of the package at that position.
TEST(ModelIntrospectionTest, QuestionsAnswerFromThePackage) {
  const data::Table table = make_table(Task::Regression);
  for (const TreeType tree_type : {TreeType::Cart, TreeType::Oblivious}) {
    SCOPED_TRACE(lowercase_name(tree_type));
    TrainConfig config;
    config.task = Task::Regression;
    config.tree_type = tree_type;
    config.physical_cores = 1;
    config.max_depth = 3;
    auto model = training::train(table, config);
    ASSERT_TRUE(model.has_value());
    const Trees trees = package::model_to_ir(*model).model.trees;
    const ir::TreeDefinition& tree = trees.at(0);
    // tree_at answers with a pointer into the given vector, so its address matches the element
    // itself.
    EXPECT_EQ(tree_at(trees, 0).value(), &tree);
    // Each by-position question must equal the same question asked of the tree at that position
    // directly.
    EXPECT_EQ(tree_structure(trees, 0).value(), tree_structure_summary(tree).value());
    EXPECT_EQ(tree_prediction_stats(trees, 0).value(), prediction_value_stats(tree));
    EXPECT_EQ(tree_leaf(trees, 0, 1).value(), tree_leaf(tree, 1).value());
    // An oblivious tree answers levels and refuses nodes; a CART tree does the reverse.
    if (tree_type == TreeType::Oblivious) {
      EXPECT_EQ(tree_level(trees, 0, 2).value(), tree_level(tree, 2).value());
      EXPECT_EQ(tree_node(trees, 0, 0).error().message(),
                "This tree uses oblivious-level representation; inspect levels or leaves instead.");
    } else {
      EXPECT_EQ(tree_node(trees, 0, 2).value(), tree_node(tree, 2).value());
      EXPECT_EQ(tree_level(trees, 0, 0).error().message(),
                "This tree uses node-tree representation; inspect nodes instead.");
    }
    // A position past the end fails with the same tree-bound message whichever question is asked.
    const std::string beyond = "Tree index 1 is out of bounds for model with 1 trees.";
    EXPECT_EQ(tree_at(trees, 1).error().message(), beyond);
    EXPECT_EQ(tree_structure(trees, 1).error().message(), beyond);
    EXPECT_EQ(tree_prediction_stats(trees, 1).error().message(), beyond);
    EXPECT_EQ(tree_node(trees, 1, 0).error().message(), beyond);
    EXPECT_EQ(tree_level(trees, 1, 0).error().message(), beyond);
    EXPECT_EQ(tree_leaf(trees, 1, 0).error().message(), beyond);
  }
}

// A forest's trees are its members in order: each question addresses a member by position and
// answers from that member's record.
TEST(ModelIntrospectionTest, ForestMembersByPosition) {
  const data::Table table = make_table(Task::Classification);
  TrainConfig config;
  config.algorithm = TrainAlgorithm::Rf;
  config.task = Task::Classification;
  config.physical_cores = 1;
  config.max_depth = 3;
  config.n_trees = 3;
  auto model = training::train(table, config);
  ASSERT_TRUE(model.has_value()) << model.error().message();
  // The forest holds its classifier members as a vector alternative of its members variant.
  const auto& members = std::get<std::vector<classifier::DecisionTreeClassifier>>(
      std::get<forest::RandomForest>(model->value).members);
  const Trees trees = package::model_to_ir(*model).model.trees;
  ASSERT_EQ(model->tree_count(), 3u);
  ASSERT_EQ(trees.size(), 3u);
  for (std::uint64_t index = 0; index < 3; ++index) {
    SCOPED_TRACE(testing::Message() << "member " << index);
    // Each member is wrapped as a Model of its own and converted, giving the record to compare
    // with the forest's record at the same position.
    const ir::TreeDefinition tree = package::model_to_ir(Model(members[index])).model.trees.at(0);
    EXPECT_EQ(*tree_at(trees, index).value(), tree);
    EXPECT_EQ(tree_structure(trees, index).value(), tree_structure_summary(tree).value());
    EXPECT_EQ(tree_prediction_stats(trees, index).value(), prediction_value_stats(tree));
    EXPECT_EQ(tree_node(trees, index, 0).value(), tree_node(tree, 0).value());
    EXPECT_EQ(tree_leaf(trees, index, 0).value(), tree_leaf(tree, 0).value());
    // These forest members are node trees, so levels are refused.
    EXPECT_EQ(tree_level(trees, index, 0).error().message(),
              "This tree uses node-tree representation; inspect nodes instead.");
  }
  const std::string beyond = "Tree index 3 is out of bounds for model with 3 trees.";
  EXPECT_EQ(tree_at(trees, 3).error().message(), beyond);
  EXPECT_EQ(tree_structure(trees, 3).error().message(), beyond);
  EXPECT_EQ(tree_node(trees, 3, 0).error().message(), beyond);
  EXPECT_EQ(tree_leaf(trees, 3, 0).error().message(), beyond);
}

}  // namespace
}  // namespace veltrane::package
