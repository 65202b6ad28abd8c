/*
 * Tests the decision-tree classifier's two prediction walks, its training metadata and its export
 * to ir records. Small trees are built by hand, either as a node arena or as oblivious levels with
 * a flat leaf list. Standard arenas hold binary, oblique and multiway splits plus leaves. They
 * share the labels 10, 20 and 30, and three distinct distributions let a result show which node a
 * row ended at. predict_one runs the class walk and the probability walk on the same row, so each
 * routing case checks both. Malformed arenas must end in support::InternalFailure, and export
 * tests compare each emitted record with a full expected value.
 */
#include "core/tree/classifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layout_table.h"
#include "support/check.h"

namespace veltrane::classifier {
namespace {

using tree::testing::Cell;
using tree::testing::LayoutTable;
using tree::testing::rows_table;
using Column = LayoutTable::Column;
using D = tree::MissingBranchDirection;

// kNaN is used as a class count that no comparison can favour; kInf feeds the oblique projection,
// where 0.5 * inf - 0.5 * inf gives a value that is not a number.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Labels by class index: index 0 is 10, 1 is 20, 2 is 30, so a predicted label names the index the
// walk chose.
const std::vector<double> kLabels = {10.0, 20.0, 30.0};

// Every other field keeps its default; the metadata and export tests set the ones they need
// themselves.
DecisionTreeClassifier make_tree(TreeStructure structure) {
  DecisionTreeClassifier tree;
  tree.class_labels = kLabels;
  tree.structure = std::move(structure);
  tree.num_features = 3;
  return tree;
}

// One row's result: the label from the class walk and the distribution from the probability walk.
struct Prediction {
  double label;
  std::vector<double> probabilities;
};

// Both walks get the half-open range [row, row + 1), so exactly one entry is expected from each;
// at() throws rather than reading an empty vector if a walk appended nothing.
Prediction predict_one(const DecisionTreeClassifier& tree, const LayoutTable& table, std::size_t row = 0) {
  std::vector<double> labels;
  std::vector<std::vector<double>> probabilities;
  predict_classifier_tree_rows(tree, table, row, row + 1, labels);
  predict_classifier_tree_probabilities(tree, table, row, row + 1, probabilities);
  EXPECT_EQ(labels.size(), 1u);
  EXPECT_EQ(probabilities.size(), 1u);
  return {labels.at(0), probabilities.at(0)};
}

// The two leaves every split below sends rows to, and the split's own counts when a row stops at
// it: three distinct distributions, so the test tells where each walk ended.
const std::vector<double> kLeftCounts = {3.0, 0.0, 0.0};   // label 10, probabilities [1, 0, 0]
const std::vector<double> kRightCounts = {0.0, 1.0, 4.0};  // label 30, probabilities [0, 0.2, 0.8]
const std::vector<double> kNodeCounts = {1.0, 3.0, 0.0};   // label 20, probabilities [0.25, 0.75, 0]
// Each probability vector is the count vector divided by its sum, e.g. right: 1 / 5 = 0.2 and 4 /
// 5 = 0.8.
const Prediction kLeft = {10.0, {1.0, 0.0, 0.0}};
const Prediction kRight = {30.0, {0.0, 0.2, 0.8}};
const Prediction kNode = {20.0, {0.25, 0.75, 0.0}};

// Each leaf's class_index equals the arg max of its counts (0 for {3, 0, 0}, 2 for {0, 1, 4}), so
// label and distribution agree.
TreeNode left_leaf() { return TreeNode::Leaf{.class_index = 0, .sample_count = 3, .class_counts = kLeftCounts}; }
TreeNode right_leaf() { return TreeNode::Leaf{.class_index = 2, .sample_count = 5, .class_counts = kRightCounts}; }

// Root 0 splits feature 0 at bin 3 into leaf 1 (left) and leaf 2 (right); direction handles a
// missing value, and root_counts is what a row stopping at the root predicts from.
DecisionTreeClassifier binary_tree(D direction, std::vector<double> root_counts) {
  return make_tree(TreeStructure::Standard{
      .nodes = {TreeNode::BinarySplit{.feature_index = 0,
                                      .threshold_bin = 3,
                                      .missing_direction = direction,
                                      .left_child = 1,
                                      .right_child = 2,
                                      .sample_count = 8,
                                      .impurity = 0.5,
                                      .gain = 0.1,
                                      .payload = {.class_counts = std::move(root_counts)}},
                left_leaf(), right_leaf()},
      .root = 0});
}

// Root 0 projects features 0 and 1 with the given weights against threshold 1.0; weights and
// directions are per feature in feature_indices order, and a row stopping here gets kNodeCounts.
DecisionTreeClassifier oblique_tree(std::vector<double> weights, std::vector<D> directions) {
  return make_tree(TreeStructure::Standard{
      .nodes = {TreeNode::ObliqueSplit{.feature_indices = {0, 1},
                                       .weights = std::move(weights),
                                       .missing_directions = std::move(directions),
                                       .threshold = 1.0,
                                       .left_child = 1,
                                       .right_child = 2,
                                       .sample_count = 8,
                                       .impurity = 0.5,
                                       .gain = 0.1,
                                       .payload = {.class_counts = kNodeCounts}},
                left_leaf(), right_leaf()},
      .root = 0});
}

// Doubles are compared exactly, which holds because literals such as 0.2 and 0.8 equal the
// correctly rounded quotients 1 / 5 and 4 / 5.
void expect_prediction(const Prediction& actual, const Prediction& expected, const std::string& name) {
  EXPECT_EQ(actual.label, expected.label) << name;
  EXPECT_EQ(actual.probabilities, expected.probabilities) << name;
}

// A bin at most the threshold goes left, above it right; a missing value follows Left or Right, or
// with Node stops at the split and predicts from the split's own counts.
TEST(ClassifierTreeWalk, BinarySplitRoutesByBinAndMissingDirection) {
  struct Case {
    std::string name;
    Cell value;
    D direction;
    std::vector<double> root_counts;
    Prediction expected;
  };
  // The last two cases differ only in root counts: {1, 3, 0} gives 20, while the tie {2, 2, 0}
  // gives 10, the first class holding the maximum, with probabilities 2 / 4 each.
  const std::vector<Case> cases = {
      {"bin equal to the threshold goes left", 3.0, D::Node, kNodeCounts, kLeft},
      {"bin one above the threshold goes right", 4.0, D::Node, kNodeCounts, kRight},
      {"missing with Left", std::nullopt, D::Left, kNodeCounts, kLeft},
      {"missing with Right", std::nullopt, D::Right, kNodeCounts, kRight},
      {"missing with Node stops at the split", std::nullopt, D::Node, {1.0, 3.0, 0.0}, kNode},
      {"missing with Node on tied counts takes the first class", std::nullopt, D::Node, {2.0, 2.0, 0.0},
       {10.0, {0.5, 0.5, 0.0}}},
  };
  for (const Case& c : cases) {
    expect_prediction(predict_one(binary_tree(c.direction, c.root_counts), rows_table({{c.value}})), c.expected,
                      c.name);
  }
  // A count that is not a number is never replaced by a later one, nor replaces the best.
  const LayoutTable missing = rows_table({{std::nullopt}});
  // Counts {NaN, 5, 1}: index 0 starts as best, and since no comparison with NaN is true, neither
  // 5 nor 1 displaces it, so the label is 10.
  EXPECT_EQ(predict_one(binary_tree(D::Node, {kNaN, 5.0, 1.0}), missing).label, 10.0);
  // Counts {1, NaN, 2}: the NaN at index 1 does not replace the best 1, then 2 beats 1, so index 2
  // wins and the label is 30.
  EXPECT_EQ(predict_one(binary_tree(D::Node, {1.0, kNaN, 2.0}), missing).label, 30.0);
}

// Worked projections with weights 0.5 and -0.5 against 1.0: row (3, 1) gives 1.5 - 0.5 = 1.0,
// equal, so left; (3, 0.5) gives 1.25, so right; (inf, inf) gives inf - inf, not a number, which
// the walk sends right.
TEST(ClassifierTreeWalk, ObliqueSplitRoutesByProjectionAndMissingDirections) {
  struct Case {
    std::string name;
    Cell first;
    Cell second;
    std::vector<double> weights;
    std::vector<D> directions;
    Prediction expected;
  };
  // Left belongs to feature 0 and Right to feature 1, so the branch taken shows whose direction
  // was used.
  const std::vector<D> left_right = {D::Left, D::Right};
  const std::vector<double> even = {0.5, -0.5};
  // With one feature missing only its own direction counts. With both missing, the larger absolute
  // weight decides, the first feature on a tie; a Node on either feature stopped the walk in these
  // cases, even when the other feature would decide.
  const std::vector<Case> cases = {
      {"projection equal to the threshold goes left", 3.0, 1.0, even, {D::Node, D::Node}, kLeft},
      {"projection above the threshold goes right", 3.0, 0.5, even, {D::Node, D::Node}, kRight},
      {"projection that is not a number goes right", kInf, kInf, even, {D::Node, D::Node}, kRight},
      {"first missing follows the first direction", std::nullopt, 1.0, even, left_right, kLeft},
      {"second missing follows the second direction", 3.0, std::nullopt, even, left_right, kRight},
      {"first missing with direction Node stops", std::nullopt, 1.0, even, {D::Node, D::Left}, kNode},
      {"second missing ignores the first direction Node", 3.0, std::nullopt, even, {D::Node, D::Left}, kLeft},
      {"both missing on equal absolute weights follow the first", std::nullopt, std::nullopt, even, left_right,
       kLeft},
      {"both missing follow the larger absolute weight", std::nullopt, std::nullopt, {0.1, -0.5}, left_right,
       kRight},
      {"both missing with a Node direction stop", std::nullopt, std::nullopt, even, {D::Left, D::Node}, kNode},
      {"both missing with a Node first direction stop", std::nullopt, std::nullopt, {0.9, 0.1}, {D::Node, D::Left},
       kNode},
  };
  for (const Case& c : cases) {
    const Prediction actual = predict_one(oblique_tree(c.weights, c.directions), rows_table({{c.first, c.second}}));
    expect_prediction(actual, c.expected, c.name);
  }
}

// A row with a missing oblique feature takes the route training gave it (the stored directions) in
// both walks, so the predicted class is always the arg-max of the predicted probabilities.
TEST(ClassifierTreeWalk, ClassAndProbabilityWalksAgreeOnObliqueRowsWithMissingFeatures) {
  // Row 0 misses feature 0, row 1 feature 1, row 2 both; with nine direction pairs and two weight
  // sets the loops make 54 row checks, and row 0 with Right then Node is checked once more alone.
  const LayoutTable table = rows_table({
      {std::nullopt, 1.0},
      {3.0, std::nullopt},
      {std::nullopt, std::nullopt},
  });
  // All nine ordered pairs for features 0 and 1, Node included.
  const std::vector<D> all = {D::Left, D::Right, D::Node};
  // Equal absolute weights send both-missing rows by the first feature; {0.1, -0.5} hands that
  // choice to the second.
  const std::vector<std::vector<double>> weight_sets = {{0.5, -0.5}, {0.1, -0.5}};
  for (const D first : all) {
    for (const D second : all) {
      for (const std::vector<double>& weights : weight_sets) {
        const DecisionTreeClassifier tree = oblique_tree(weights, {first, second});
        std::vector<double> labels;
        std::vector<std::vector<double>> probabilities;
        // Both walks cover all three rows in one call, so rows after the first in a range are
        // exercised too.
        predict_classifier_tree_rows(tree, table, 0, table.n_rows(), labels);
        predict_classifier_tree_probabilities(tree, table, 0, table.n_rows(), probabilities);
        ASSERT_EQ(labels.size(), table.n_rows());
        ASSERT_EQ(probabilities.size(), table.n_rows());
        for (std::size_t row = 0; row < table.n_rows(); ++row) {
          const std::vector<double>& p = probabilities[row];
          // Arg max with a strict >, so the first maximum wins, the tie rule the class walk showed
          // on counts {2, 2, 0}.
          std::size_t best = 0;
          for (std::size_t i = 1; i < p.size(); ++i) {
            best = p[i] > p[best] ? i : best;
          }
          // The message names both directions, the first weight and the row; std::to_string prints
          // the weight with six decimals.
          const std::string name = "directions " + std::string(tree::missing_branch_direction_name(first)) + "/" +
                                   std::string(tree::missing_branch_direction_name(second)) + ", weights " +
                                   std::to_string(weights[0]) + ", row " + std::to_string(row);
          // The label must be the arg max of the returned distribution, so both walks ended at the
          // same node.
          EXPECT_EQ(labels[row], kLabels[best]) << name;
          // The distribution is one of the three nodes' own, never a mix.
          EXPECT_TRUE(p == kLeft.probabilities || p == kRight.probabilities || p == kNode.probabilities) << name;
        }
      }
    }
  }
  // The one row and direction pair where the probabilities used to stop at the split while the
  // class followed the direction.
  expect_prediction(predict_one(oblique_tree({0.5, -0.5}, {D::Right, D::Node}), table, 0), kRight,
                    "first missing, direction Right");
}

// Arena in the multiway learner's post-order: the two leaves first, the root last.
DecisionTreeClassifier multiway_tree(std::optional<std::size_t> missing_child) {
  // Each branch pairs a bin with a child index in this arena: bin 1 reaches leaf 0, bin 4 leaf 1,
  // and the root is the last node, 2.
  return make_tree(TreeStructure::Standard{
      .nodes = {left_leaf(), right_leaf(),
                TreeNode::MultiwaySplit{.feature_index = 0,
                                        .branches = {{1, 0}, {4, 1}},
                                        .missing_child = missing_child,
                                        .class_index = 1,
                                        .sample_count = 8,
                                        .impurity = 0.5,
                                        .gain = 0.1,
                                        .class_counts = kNodeCounts}},
      .root = 2});
}

// Only bins listed in branches route; bin 2 stops at the node and gets kNode, whose label 20
// matches class_index 1. A missing value uses missing_child when set (1, the right leaf) and
// otherwise stops too.
TEST(ClassifierTreeWalk, MultiwaySplitRoutesByBinOrStopsAtTheNode) {
  struct Case {
    std::string name;
    Cell value;
    std::optional<std::size_t> missing_child;
    Prediction expected;
  };
  const std::vector<Case> cases = {
      {"first branch", 1.0, std::nullopt, kLeft},
      {"second branch", 4.0, std::nullopt, kRight},
      {"a bin without branch stops at the node", 2.0, std::nullopt, kNode},
      {"missing goes to the branch that took missing values", std::nullopt, 1, kRight},
      {"missing without such a branch stops at the node", std::nullopt, std::nullopt, kNode},
  };
  for (const Case& c : cases) {
    expect_prediction(predict_one(multiway_tree(c.missing_child), rows_table({{c.value}})), c.expected, c.name);
  }
}

// Level 0 tests feature 0 at bin 2, level 1 feature 1 at bin 5; each gives bit 1 above its
// threshold, and leaf index = 2 * bit0 + bit1 picks one of four leaves.
DecisionTreeClassifier oblivious_two_level_tree() {
  return make_tree(TreeStructure::Oblivious{
      .splits = {{.feature_index = 0, .threshold_bin = 2, .sample_count = 7, .impurity = 0.6, .gain = 0.2},
                 {.feature_index = 1, .threshold_bin = 5, .sample_count = 7, .impurity = 0.4, .gain = 0.1}},
      .leaf_class_indices = {0, 1, 2, 0},
      .leaf_sample_counts = {1, 1, 1, 4},
      .leaf_class_counts = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}, {2.0, 1.0, 1.0}},
  });
}

// Worked: (3, 5) gives bits 1, 0, leaf 2, label 30; (3, 6) gives leaf 3, whose counts {2, 1, 1}
// sum to 4 for [0.5, 0.25, 0.25], and class index 0 gives 10. A missing value sets its level's bit
// to 1, so (2, missing) lands in leaf 1.
TEST(ClassifierTreeWalk, ObliviousLevelsBuildTheLeafIndexFromTheTopBitDown) {
  struct Case {
    std::string name;
    Cell first;
    Cell second;
    Prediction expected;
  };
  const std::vector<Case> cases = {
      {"both at their thresholds: leaf 0", 2.0, 5.0, {10.0, {1.0, 0.0, 0.0}}},
      {"second level above: leaf 1", 2.0, 6.0, {20.0, {0.0, 1.0, 0.0}}},
      {"first level above: leaf 2", 3.0, 5.0, {30.0, {0.0, 0.0, 1.0}}},
      {"both above: leaf 3", 3.0, 6.0, {10.0, {0.5, 0.25, 0.25}}},
      {"a missing value takes the right side", 2.0, std::nullopt, {20.0, {0.0, 1.0, 0.0}}},
  };
  for (const Case& c : cases) {
    expect_prediction(predict_one(oblivious_two_level_tree(), rows_table({{c.first, c.second}})), c.expected,
                      c.name);
  }
}

// With no levels the index has no bits and stays 0, so each row, missing or not, gets leaf 0.
TEST(ClassifierTreeWalk, ObliviousTreeWithoutLevelsPredictsLeafZero) {
  const DecisionTreeClassifier tree = make_tree(TreeStructure::Oblivious{
      .splits = {}, .leaf_class_indices = {2}, .leaf_sample_counts = {2}, .leaf_class_counts = {{0.0, 1.0, 1.0}}});
  const LayoutTable table = rows_table({{0.0}, {7.0}, {std::nullopt}});
  std::vector<double> labels;
  std::vector<std::vector<double>> probabilities;
  predict_classifier_tree_rows(tree, table, 0, 3, labels);
  predict_classifier_tree_probabilities(tree, table, 0, 3, probabilities);
  // The label 30 comes from the stored class index 2; the counts {0, 1, 1} would tie to index 1
  // under the first-maximum rule.
  EXPECT_EQ(labels, (std::vector<double>{30.0, 30.0, 30.0}));
  EXPECT_EQ(probabilities, (std::vector<std::vector<double>>(3, {0.0, 0.5, 0.5})));
}

TEST(ClassifierTreeWalk, RowRangeAppendsInRowOrder) {
  const DecisionTreeClassifier tree = binary_tree(D::Node, kNodeCounts);
  // Against threshold 3 with direction Node: bin 9 and bin 4 go right, the missing row stops at
  // the root, bin 1 goes left.
  const LayoutTable table = rows_table({{9.0}, {4.0}, {std::nullopt}, {1.0}});
  // Pre-filled so the test sees that the walk appends after existing entries instead of clearing
  // them.
  std::vector<double> labels = {-1.0};
  predict_classifier_tree_rows(tree, table, 1, 4, labels);
  // Rows 1 to 3: bin 4 goes right (30), the missing row stops at the root with kNodeCounts (20),
  // bin 1 goes left (10).
  EXPECT_EQ(labels, (std::vector<double>{-1.0, 30.0, 20.0, 10.0}));
  std::vector<std::vector<double>> probabilities;
  predict_classifier_tree_probabilities(tree, table, 1, 3, probabilities);
  EXPECT_EQ(probabilities, (std::vector<std::vector<double>>{kRight.probabilities, kNode.probabilities}));
  // begin equal to end is an empty range and appends nothing.
  predict_classifier_tree_rows(tree, table, 2, 2, labels);
  EXPECT_EQ(labels.size(), 4u);
}

// Each count is divided by the total: {0.5, 1.5, 2.0} sums to 4, giving 0.125, 0.375 and 0.5; a
// zero total yields zeros of the same length, and empty input gives empty output.
TEST(NormalizedClassProbabilities, DividesByTheSumOrGivesZeros) {
  struct Case {
    std::string name;
    std::vector<double> counts;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"zero sum", {0.0, 0.0}, {0.0, 0.0}},
      {"weighted counts", {1.0, 3.0}, {0.25, 0.75}},
      {"empty", {}, {}},
      {"fractional weights", {0.5, 1.5, 2.0}, {0.125, 0.375, 0.5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalized_class_probabilities(c.counts), c.expected) << c.name;
  }
}

// Arenas that a learner never builds but a package read later could: the walks stop with the
// internal failure instead of looping or reading out of range.
TEST(ClassifierTreeWalk, MalformedTreesStopWithAnInternalFailure) {
  struct Case {
    std::string name;
    DecisionTreeClassifier tree;
  };
  // Each case breaks one property of an otherwise valid tree, so only that property can cause the
  // failure.
  std::vector<Case> cases;
  {
    DecisionTreeClassifier tree = binary_tree(D::Left, kNodeCounts);
    // The root becomes its own left child, and bin 3 goes left, so an unguarded walk would revisit
    // node 0 forever.
    std::get<TreeNode::BinarySplit>(std::get<TreeStructure::Standard>(tree.structure.value).nodes[0].value)
        .left_child = 0;
    cases.push_back({"a split that is its own child", std::move(tree)});
  }
  {
    // Node 0 sends every row to node 1 and node 1 back to node 0: a cycle with no self-reference.
    DecisionTreeClassifier tree = make_tree(TreeStructure::Standard{
        .nodes = {TreeNode::BinarySplit{.feature_index = 0, .threshold_bin = 3, .left_child = 1, .right_child = 1},
                  TreeNode::BinarySplit{.feature_index = 0, .threshold_bin = 3, .left_child = 0, .right_child = 0}},
        .root = 0});
    cases.push_back({"a two-node cycle", std::move(tree)});
  }
  {
    DecisionTreeClassifier tree = binary_tree(D::Left, kNodeCounts);
    // Left child 7 in a three-node arena; bin 3 takes the left branch to reach it.
    std::get<TreeNode::BinarySplit>(std::get<TreeStructure::Standard>(tree.structure.value).nodes[0].value)
        .left_child = 7;
    cases.push_back({"a child outside the arena", std::move(tree)});
  }
  {
    DecisionTreeClassifier tree = binary_tree(D::Left, kNodeCounts);
    // Root 3 equals the node count, one past the last node.
    std::get<TreeStructure::Standard>(tree.structure.value).root = 3;
    cases.push_back({"a root outside the arena", std::move(tree)});
  }
  cases.push_back({"an empty arena", make_tree(TreeStructure::Standard{})});
  // Two feature indices from oblique_tree but one weight and one direction, so the per-feature
  // lists differ in length.
  cases.push_back({"an oblique split with one feature", oblique_tree({1.0}, {D::Left})});

  {
    DecisionTreeClassifier tree = oblivious_two_level_tree();
    auto& oblivious = std::get<TreeStructure::Oblivious>(tree.structure.value);
    // Two levels index four leaves; the row (3, 6) maps to leaf 3, which the class index and count
    // lists no longer hold.
    oblivious.leaf_class_indices.resize(3);
    oblivious.leaf_class_counts.resize(3);
    cases.push_back({"oblivious leaf lists shorter than the levels need", std::move(tree)});
  }
  // Bin 3 on feature 0 takes each binary split's left branch, and (3, 6) is leaf 3 in the
  // oblivious tree, so every broken part is reached.
  const LayoutTable table = rows_table({{3.0, 6.0}});
  for (const Case& c : cases) {
    std::vector<double> labels;
    std::vector<std::vector<double>> probabilities;
    EXPECT_THROW(predict_classifier_tree_rows(c.tree, table, 0, 1, labels), support::InternalFailure) << c.name;
    EXPECT_THROW(predict_classifier_tree_probabilities(c.tree, table, 0, 1, probabilities), support::InternalFailure)
        << c.name;
  }
  // The probability walk reads no class label; the class walk checks the index it reads.
  DecisionTreeClassifier tree = binary_tree(D::Left, kNodeCounts);
  // Leaf 1, reached by bin 3, now names class 3, one past the three labels.
  std::get<TreeNode::Leaf>(std::get<TreeStructure::Standard>(tree.structure.value).nodes[1].value).class_index = 3;
  std::vector<double> labels;
  EXPECT_THROW(predict_classifier_tree_rows(tree, table, 0, 1, labels), support::InternalFailure);
}

// training_metadata writes algorithm "dt", task "classification", tree type and criterion as
// lower-case names, copies canaries and depth and split options, and reports max_features only
// when set.
TEST(ClassifierTrainingMetadata, DescribesOneTree) {
  struct Case {
    std::string name;
    core::TreeType tree_type;
    core::Criterion criterion;
    std::optional<std::size_t> max_features;
    ir::TrainingMetadata expected;
  };
  const std::vector<Case> cases = {
      {"gini cart", core::TreeType::Cart, core::Criterion::Gini, std::nullopt,
       {.algorithm = "dt",
        .task = "classification",
        .tree_type = "cart",
        .criterion = "gini",
        .canaries = 2,
        .compute_oob = false,
        .max_depth = 5,
        .min_samples_split = 4,
        .min_samples_leaf = 3,
        .class_labels = kLabels}},
      {"entropy c45 with max features", core::TreeType::C45, core::Criterion::Entropy, 2,
       {.algorithm = "dt",
        .task = "classification",
        .tree_type = "c45",
        .criterion = "entropy",
        .canaries = 2,
        .compute_oob = false,
        .max_depth = 5,
        .min_samples_split = 4,
        .min_samples_leaf = 3,
        .max_features = 2,
        .class_labels = kLabels}},
  };
  for (const Case& c : cases) {
    DecisionTreeClassifier tree = binary_tree(D::Node, kNodeCounts);
    tree.tree_type = c.tree_type;
    tree.criterion = c.criterion;
    tree.canaries = 2;
    tree.options.max_depth = 5;
    tree.options.min_samples_split = 4;
    tree.options.min_samples_leaf = 3;
    tree.options.max_features = c.max_features;
    const ir::TrainingMetadata metadata = tree.training_metadata();
    // Compared with == rather than EXPECT_EQ, so a failure shows only the case name.
    EXPECT_TRUE(metadata == c.expected) << c.name;
    // The bootstrap, tree count and seed fields must stay unset for a single tree.
    EXPECT_FALSE(metadata.bootstrap.has_value()) << c.name;
    EXPECT_FALSE(metadata.n_trees.has_value()) << c.name;
    EXPECT_FALSE(metadata.seed.has_value()) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Export.

std::vector<core::FeaturePreprocessing> export_preprocessing() {
  // Feature 0 is numeric with boundaries for bins 2 (0.5) and 3 (1.75), feature 1 is binary,
  // feature 2 numeric with bin 0 bounded by -1.0.
  return {
      core::FeaturePreprocessing::numeric({{.bin = 2, .upper_bound = 0.5}, {.bin = 3, .upper_bound = 1.75}}, 4),
      core::FeaturePreprocessing::binary(),
      core::FeaturePreprocessing::numeric({{.bin = 0, .upper_bound = -1.0}}, 1),
  };
}

// Node 0: f0 <= 3 (missing Right), children 1 (leaf) and 2.
// Node 2: oblique on f1, f2 (missing Left, Node), children 3 and 4.
// Node 3: multiway on f2, branches bin 0 -> 5 and bin 3 -> 6, missing child 6.
// Node 4: boolean test on the binary f1 (missing Node), children 7 and 8.
TEST(ClassifierExport, NodeTreeRecordsFieldByField) {
  // Exported node ids equal arena indices, and depth counts edges from the root, so the leaves
  // under nodes 3 and 4 sit at depth 3.
  DecisionTreeClassifier tree;
  // Labels -1 and 1 by index; leaf records repeat the label as class_value.
  tree.class_labels = {-1.0, 1.0};
  tree.feature_preprocessing = export_preprocessing();
  tree.structure = TreeStructure::Standard{
      .nodes =
          {
              TreeNode::BinarySplit{.feature_index = 0,
                                    .threshold_bin = 3,
                                    .missing_direction = D::Right,
                                    .left_child = 1,
                                    .right_child = 2,
                                    .sample_count = 10,
                                    .impurity = 0.5,
                                    .gain = 0.25,
                                    .payload = {.class_counts = {4.0, 6.0}}},
              TreeNode::Leaf{.class_index = 0, .sample_count = 4, .class_counts = {4.0, 0.0}},
              TreeNode::ObliqueSplit{.feature_indices = {1, 2},
                                     .weights = {0.6, -0.8},
                                     .missing_directions = {D::Left, D::Node},
                                     .threshold = 1.5,
                                     .left_child = 3,
                                     .right_child = 4,
                                     .sample_count = 6,
                                     .impurity = 0.25,
                                     .gain = 0.125,
                                     .payload = {.class_counts = {1.0, 5.0}}},
              TreeNode::MultiwaySplit{.feature_index = 2,
                                      .branches = {{0, 5}, {3, 6}},
                                      .missing_child = 6,
                                      .class_index = 1,
                                      .sample_count = 3,
                                      .impurity = 0.375,
                                      .gain = 0.0625,
                                      .class_counts = {1.0, 2.0}},
              TreeNode::BinarySplit{.feature_index = 1,
                                    .threshold_bin = 0,
                                    .missing_direction = D::Node,
                                    .left_child = 7,
                                    .right_child = 8,
                                    .sample_count = 3,
                                    .impurity = 0.0,
                                    .gain = 0.0,
                                    .payload = {.class_counts = {0.0, 3.0}}},
              TreeNode::Leaf{.class_index = 0, .sample_count = 1, .class_counts = {1.0, 0.0}},
              TreeNode::Leaf{.class_index = 1, .sample_count = 2, .class_counts = {0.0, 2.0}},
              TreeNode::Leaf{.class_index = 1, .sample_count = 1, .class_counts = {0.0, 1.0}},
              TreeNode::Leaf{.class_index = 1, .sample_count = 2, .class_counts = {0.0, 2.0}},
          },
      .root = 0};

  // A standard arena exports as a NodeTree with tree id 0, weight 1.0 and the root's index as
  // root_node_id.
  const ir::TreeDefinition definition = tree.to_ir_tree();
  const auto* node_tree = std::get_if<ir::TreeDefinition::NodeTree>(&definition.value);
  ASSERT_NE(node_tree, nullptr);
  EXPECT_EQ(node_tree->tree_id, 0u);
  EXPECT_EQ(node_tree->weight, 1.0);
  EXPECT_EQ(node_tree->root_node_id, 0u);

  using ir::NodeTreeNode;
  // Leaf stats hold sample count and class counts only, with no impurity or gain.
  auto leaf = [](std::uint64_t id, std::uint64_t depth, std::uint64_t class_index, double label,
                 std::uint64_t samples, std::vector<double> counts) {
    return NodeTreeNode{NodeTreeNode::Leaf{
        .node_id = id,
        .depth = depth,
        .leaf = {ir::LeafPayload::ClassIndex{.class_index = class_index, .class_value = label}},
        .stats = {.sample_count = samples, .class_counts = std::move(counts)},
    }};
  };
  // Node 0 takes upper bound 1.75 from feature 0's bin 3, and its Right direction appears nowhere
  // in the record. The oblique node spells directions "left" and "node". Node 3's class index 1
  // becomes unmatched_leaf with label 1.0, and node 6 appears once though a branch and
  // missing_child both reach it. Node 4 splits binary f1, so it exports as a boolean test, false
  // left and true right, without its bin 0.
  const std::vector<NodeTreeNode> expected = {
      {NodeTreeNode::BinaryBranch{
          .node_id = 0,
          .depth = 0,
          .split = {ir::BinarySplit::NumericBinThreshold{.feature_index = 0,
                                                         .feature_name = "f0",
                                                         .operator_ = "<=",
                                                         .threshold_bin = 3,
                                                         .threshold_upper_bound = 1.75,
                                                         .comparison_dtype = "uint16"}},
          .children = {.left = 1, .right = 2},
          .stats = {.sample_count = 10, .impurity = 0.5, .gain = 0.25, .class_counts = std::vector{4.0, 6.0}},
      }},
      leaf(1, 1, 0, -1.0, 4, {4.0, 0.0}),
      {NodeTreeNode::BinaryBranch{
          .node_id = 2,
          .depth = 1,
          .split = {ir::BinarySplit::ObliqueLinearCombination{.feature_indices = {1, 2},
                                                              .feature_names = {"f1", "f2"},
                                                              .weights = {0.6, -0.8},
                                                              .missing_directions = {"left", "node"},
                                                              .operator_ = "<=",
                                                              .threshold = 1.5}},
          .children = {.left = 3, .right = 4},
          .stats = {.sample_count = 6, .impurity = 0.25, .gain = 0.125, .class_counts = std::vector{1.0, 5.0}},
      }},
      {NodeTreeNode::MultiwayBranch{
          .node_id = 3,
          .depth = 2,
          .split = {.split_type = "binned_value_multiway",
                    .feature_index = 2,
                    .feature_name = "f2",
                    .comparison_dtype = "uint16"},
          .branches = {{.bin = 0, .child = 5}, {.bin = 3, .child = 6}},
          .unmatched_leaf = {ir::LeafPayload::ClassIndex{.class_index = 1, .class_value = 1.0}},
          .stats = {.sample_count = 3, .impurity = 0.375, .gain = 0.0625, .class_counts = std::vector{1.0, 2.0}},
      }},
      {NodeTreeNode::BinaryBranch{
          .node_id = 4,
          .depth = 2,
          .split = {ir::BinarySplit::BooleanTest{.feature_index = 1,
                                                 .feature_name = "f1",
                                                 .false_child_semantics = "left",
                                                 .true_child_semantics = "right"}},
          .children = {.left = 7, .right = 8},
          .stats = {.sample_count = 3, .impurity = 0.0, .gain = 0.0, .class_counts = std::vector{0.0, 3.0}},
      }},
      leaf(5, 3, 0, -1.0, 1, {1.0, 0.0}),
      leaf(6, 3, 1, 1.0, 2, {0.0, 2.0}),
      leaf(7, 3, 1, 1.0, 1, {0.0, 1.0}),
      leaf(8, 3, 1, 1.0, 2, {0.0, 2.0}),
  };
  // Sizes are asserted first so the loop cannot index past the exported list; nodes compare in
  // arena order.
  ASSERT_EQ(node_tree->nodes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(node_tree->nodes[i] == expected[i]) << "node " << i;
  }
}

TEST(ClassifierExport, NumericThresholdWithoutBoundaryHasNoUpperBound) {
  DecisionTreeClassifier tree = binary_tree(D::Left, kNodeCounts);
  tree.feature_preprocessing = export_preprocessing();  // feature 0 records bins 2 and 3 only
  // Bin 1 has no recorded boundary, so the upper bound is left empty rather than borrowed from bin
  // 2 or 3.
  std::get<TreeNode::BinarySplit>(std::get<TreeStructure::Standard>(tree.structure.value).nodes[0].value)
      .threshold_bin = 1;
  const ir::TreeDefinition definition = tree.to_ir_tree();
  const auto& nodes = std::get<ir::TreeDefinition::NodeTree>(definition.value).nodes;
  const auto& split = std::get<ir::BinarySplit::NumericBinThreshold>(
      std::get<ir::NodeTreeNode::BinaryBranch>(nodes.at(0).value).split.value);
  EXPECT_EQ(split.threshold_bin, 1u);
  EXPECT_FALSE(split.threshold_upper_bound.has_value());
}

// An oblivious tree exports as levels with depth equal to the level count and leaves indexed most
// significant bit first, level 0 being the top bit.
TEST(ClassifierExport, ObliviousLevelsAndLeaves) {
  DecisionTreeClassifier tree = oblivious_two_level_tree();
  tree.feature_preprocessing = export_preprocessing();
  auto& oblivious = std::get<TreeStructure::Oblivious>(tree.structure.value);
  oblivious.splits[1].feature_index = 1;  // the binary feature
  // Bin 3 has the recorded boundary 1.75, which the level record must carry.
  oblivious.splits[0].threshold_bin = 3;

  const ir::TreeDefinition definition = tree.to_ir_tree();
  const auto* levels = std::get_if<ir::TreeDefinition::ObliviousLevels>(&definition.value);
  ASSERT_NE(levels, nullptr);
  EXPECT_EQ(levels->tree_id, 0u);
  EXPECT_EQ(levels->weight, 1.0);
  EXPECT_EQ(levels->depth, 2u);
  EXPECT_EQ(levels->leaf_indexing.bit_order, "msb_first");
  EXPECT_EQ(levels->leaf_indexing.index_formula, "sum(bit[level] << (depth - 1 - level))");
  // A numeric level gives bit 0 when the row is at or below the threshold; the binary feature's
  // level becomes a boolean test with bit 1 for true and no threshold bin. Level stats carry no
  // class counts.
  const std::vector<ir::ObliviousLevel> expected_levels = {
      {.level = 0,
       .split = {ir::ObliviousSplit::NumericBinThreshold{.feature_index = 0,
                                                         .feature_name = "f0",
                                                         .operator_ = "<=",
                                                         .threshold_bin = 3,
                                                         .threshold_upper_bound = 1.75,
                                                         .comparison_dtype = "uint16",
                                                         .bit_when_true = 0,
                                                         .bit_when_false = 1}},
       .stats = {.sample_count = 7, .impurity = 0.6, .gain = 0.2}},
      {.level = 1,
       .split = {ir::ObliviousSplit::BooleanTest{
           .feature_index = 1, .feature_name = "f1", .bit_when_false = 0, .bit_when_true = 1}},
       .stats = {.sample_count = 7, .impurity = 0.4, .gain = 0.1}},
  };
  EXPECT_TRUE(levels->levels == expected_levels);
  ASSERT_EQ(levels->leaves.size(), 4u);
  const std::vector<std::uint64_t> class_indices = {0, 1, 2, 0};
  // Each leaf's class_value is the label at its class index (leaf 3, index 0, gets 10), and its
  // stats copy that leaf's sample count and counts.
  for (std::uint64_t i = 0; i < 4; ++i) {
    const ir::IndexedLeaf expected{
        .leaf_index = i,
        .leaf = {ir::LeafPayload::ClassIndex{.class_index = class_indices[i], .class_value = kLabels[class_indices[i]]}},
        .stats = {.sample_count = oblivious.leaf_sample_counts[i], .class_counts = oblivious.leaf_class_counts[i]},
    };
    EXPECT_TRUE(levels->leaves[i] == expected) << "leaf " << i;
  }
}

}  // namespace
}  // namespace veltrane::classifier
