#include "core/runtime/lowering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "core/runtime/optimized_model.h"
#include "core/runtime/row_prediction.h"
#include "../model/predictions.h"

namespace veltrane::runtime {
namespace {

using D = tree::MissingBranchDirection;
using regressor::RegressionNode;
using Split = RegressionNode::BinarySplit;
using RLeaf = RegressionNode::Leaf;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<core::FeaturePreprocessing> numeric_features(std::size_t n) {
  return std::vector<core::FeaturePreprocessing>(
      n, core::FeaturePreprocessing::numeric({{0, 1.0}, {1, 2.0}, {2, 3.0}, {3, 4.0}, {4, 5.0}}, 128));
}

core::Model regression_tree(std::vector<RegressionNode> nodes, std::size_t n_features = 5) {
  regressor::DecisionTreeRegressor tree;
  tree.num_features = n_features;
  tree.feature_preprocessing = numeric_features(n_features);
  tree.structure = regressor::RegressionTreeStructure::Standard{std::move(nodes), 0};
  return core::Model(std::move(tree));
}

RegressionNode split(std::size_t feature, std::uint16_t threshold, std::size_t left, std::size_t right,
                     std::size_t samples, D direction = D::Left, std::vector<double> values = {0.0}) {
  return Split{.feature_index = feature,
               .threshold_bin = threshold,
               .missing_direction = direction,
               .left_child = left,
               .right_child = right,
               .sample_count = samples,
               .payload = {.values = std::move(values)}};
}

RegressionNode leaf(double value, std::size_t samples) { return RLeaf{.value = value, .sample_count = samples}; }

CompactIndexMap identity_map(std::size_t n) {
  std::vector<std::uint64_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  return compact_index_map(n, all);
}

const std::vector<OptimizedBinaryRegressorNode>& flat_nodes(const OptimizedRuntime& runtime) {
  return std::get<OptimizedRuntime::BinaryRegressor>(runtime.value).nodes;
}

const OptimizedBinaryRegressorNode::Branch& branch_at(const OptimizedRuntime& runtime, std::size_t entry) {
  return std::get<OptimizedBinaryRegressorNode::Branch>(flat_nodes(runtime)[entry].value);
}

// The more populated child follows its parent; ties keep the left child first. A Left missing
// direction names the left child's entry wherever it was placed.
TEST(LoweringTest, MorePopulatedChildFollowsItsParent) {
  struct Case {
    std::string name;
    std::size_t left_samples;
    std::size_t right_samples;
    bool jump_if_greater;
    double value_at_next;  // the leaf at entry 1
  };
  const Case cases[] = {
      {"equal counts", 5, 5, true, -1.0},
      {"left larger", 6, 4, true, -1.0},
      {"right larger", 3, 7, false, 1.0},
  };
  for (const Case& c : cases) {
    const core::Model model =
        regression_tree({split(2, 3, 1, 2, 10, D::Left), leaf(-1.0, c.left_samples), leaf(1.0, c.right_samples)});
    const OptimizedRuntime runtime = from_model(model, identity_map(5), std::nullopt);
    ASSERT_EQ(flat_nodes(runtime).size(), 3u) << c.name;
    const auto& root = branch_at(runtime, 0);
    EXPECT_EQ(root.jump_index, 2u) << c.name;
    EXPECT_EQ(root.jump_if_greater, c.jump_if_greater) << c.name;
    EXPECT_EQ(std::get<OptimizedBinaryRegressorNode::Leaf>(flat_nodes(runtime)[1].value).value, c.value_at_next)
        << c.name;
    const std::size_t left_entry = c.jump_if_greater ? 1 : 2;
    EXPECT_EQ(root.missing_jump_index, left_entry) << c.name;
  }
}

TEST(LoweringTest, MissingFeaturesChooseWhichSplitsKeepRouting) {
  // Feature 3 at the root, feature 1 below it; feature 1 is binary.
  core::Model model = regression_tree(
      {split(3, 2, 1, 2, 10, D::Node, {4.5, 9.0}), leaf(1.0, 6), split(1, 0, 3, 4, 4, D::Right), leaf(2.0, 2),
       leaf(3.0, 2)});
  std::get<regressor::DecisionTreeRegressor>(model.value).feature_preprocessing.edit()[1] =
      core::FeaturePreprocessing::binary();
  struct Case {
    std::string name;
    MissingFeatureSet set;
    std::optional<std::uint16_t> root_bin;
    std::optional<std::uint16_t> inner_bin;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 128, 2},
      {"empty", std::set<std::uint64_t>{}, std::nullopt, std::nullopt},
      {"only feature 3", std::set<std::uint64_t>{3}, 128, std::nullopt},
  };
  for (const Case& c : cases) {
    const OptimizedRuntime runtime = from_model(model, identity_map(5), c.set);
    const auto& root = branch_at(runtime, 0);
    const auto& inner = branch_at(runtime, 2);
    EXPECT_EQ(root.missing_bin, c.root_bin) << c.name;
    EXPECT_EQ(inner.missing_bin, c.inner_bin) << c.name;
    // A Node direction stops with the split's first target value.
    EXPECT_EQ(root.missing_value, c.root_bin ? std::optional<double>(4.5) : std::nullopt) << c.name;
    EXPECT_EQ(inner.missing_jump_index.has_value(), c.inner_bin.has_value()) << c.name;
  }
}

TEST(LoweringTest, MultiTargetLeavesKeepTheirFirstTarget) {
  const core::Model model = regression_tree({split(0, 1, 1, 2, 4), RegressionNode::MultiTargetLeaf{{3.5, 7.0}, 2},
                                             RegressionNode::MultiTargetLeaf{{}, 2}});
  const OptimizedRuntime runtime = from_model(model, identity_map(5), std::nullopt);
  EXPECT_EQ(std::get<OptimizedBinaryRegressorNode::Leaf>(flat_nodes(runtime)[1].value).value, 3.5);
  EXPECT_EQ(std::get<OptimizedBinaryRegressorNode::Leaf>(flat_nodes(runtime)[2].value).value, 0.0);
}

// A chain as deep as a tree can be grown on degenerate data lowers without recursion, and a row
// that walks it to the bottom gets the deepest leaf.
TEST(LoweringTest, DeepChainLowersWithoutRecursion) {
  constexpr std::size_t kDepth = 10000;
  std::vector<RegressionNode> nodes;
  // Node 2k splits; its left child 2k + 1 is a leaf, its right child 2k + 2 continues the chain,
  // with more rows than the leaf so it follows its parent directly.
  for (std::size_t k = 0; k < kDepth; ++k) {
    nodes.push_back(split(0, 0, 2 * k + 1, 2 * k + 2, kDepth - k + 2));
    nodes.push_back(leaf(static_cast<double>(k), 1));
  }
  nodes.push_back(leaf(-7.0, 2));
  const core::Model model = regression_tree(std::move(nodes), 1);
  const OptimizedRuntime runtime = from_model(model, identity_map(1), std::nullopt);
  ASSERT_EQ(flat_nodes(runtime).size(), 2 * kDepth + 1);
  // Every branch's greater side is its chain child, right after it.
  for (std::size_t k = 0; k < kDepth; ++k) {
    ASSERT_FALSE(branch_at(runtime, k).jump_if_greater) << k;
    ASSERT_EQ(branch_at(runtime, k).jump_index, 2 * kDepth - k) << k;
  }
  auto table = input::InferenceTable::from_rows({{5.0}, {0.5}}, numeric_features(1));
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(predict_table_row(runtime, *table, 0), -7.0);
  EXPECT_EQ(predict_table_row(runtime, *table, 1), 0.0);
}

TEST(LoweringTest, MultiwayNodesBecomeBinLookups) {
  classifier::DecisionTreeClassifier tree;
  tree.num_features = 2;
  tree.class_labels = {0.0, 1.0};
  tree.feature_preprocessing = numeric_features(2);
  using classifier::TreeNode;
  tree.structure = classifier::TreeStructure::Standard{
      {TreeNode::MultiwaySplit{.feature_index = 1,
                               .branches = {{1, 1}, {4, 2}},
                               .missing_child = 2,
                               .sample_count = 4,
                               .class_counts = {1.0, 3.0}},
       TreeNode::Leaf{.class_index = 0, .sample_count = 2, .class_counts = {0.0, 0.0}},
       TreeNode::Leaf{.class_index = 1, .sample_count = 2, .class_counts = {0.0, 2.0}}},
      0};
  const OptimizedRuntime runtime = from_model(core::Model(tree), identity_map(2), std::nullopt);
  const auto& standard = std::get<OptimizedRuntime::StandardClassifier>(runtime.value);
  const auto& multiway = std::get<OptimizedClassifierNode::Multiway>(standard.nodes[0].value);
  EXPECT_EQ(multiway.max_bin_index, 4u);
  EXPECT_EQ(multiway.child_lookup, (std::vector<std::size_t>{kNoChild, 1, kNoChild, kNoChild, 2}));
  EXPECT_EQ(multiway.missing_bin, std::optional<std::uint16_t>(128));
  EXPECT_EQ(multiway.fallback_probabilities, (std::vector<double>{0.25, 0.75}));
  // Counts that sum to zero give zeros of the class count's length.
  EXPECT_EQ(std::get<OptimizedClassifierNode::Leaf>(standard.nodes[1].value).probabilities,
            (std::vector<double>{0.0, 0.0}));
}

// A multiway node's lookup is sized by its branches once its bins pass what a dense table of
// kDenseLookupBins entries covers (no trained node does): a package naming bin 65533 gets no table
// of 65,534 entries, and every bin still finds the child it would find in one.
TEST(LoweringTest, MultiwayLookupsFollowTheirBranchesBeyondTheDenseBins) {
  using classifier::TreeNode;
  using Branches = std::vector<std::pair<std::uint16_t, std::size_t>>;
  struct Case {
    std::string name;
    Branches branches;
    std::size_t dense_entries;  // 0: the sparse form
    Branches sparse;
  };
  const Case cases[] = {
      {"largest dense bin", {{0, 1}, {255, 2}}, 256, {}},
      {"one bin past", {{3, 1}, {256, 2}}, 0, {{3, 1}, {256, 2}}},
      {"a far bin listed first", {{65533, 2}, {3, 1}}, 0, {{3, 1}, {65533, 2}}},
      {"the last of two branches for a bin", {{65535, 1}, {7, 1}, {65535, 2}}, 0, {{7, 1}, {65535, 2}}},
  };
  for (const Case& c : cases) {
    classifier::DecisionTreeClassifier tree;
    tree.num_features = 1;
    tree.class_labels = {0.0, 1.0};
    tree.feature_preprocessing = numeric_features(1);
    tree.structure = classifier::TreeStructure::Standard{
        {TreeNode::MultiwaySplit{.feature_index = 0, .branches = c.branches, .sample_count = 4, .class_counts = {1.0, 3.0}},
         TreeNode::Leaf{.class_index = 0, .sample_count = 2, .class_counts = {2.0, 0.0}},
         TreeNode::Leaf{.class_index = 1, .sample_count = 2, .class_counts = {0.0, 2.0}}},
        0};
    const OptimizedRuntime runtime = from_model(core::Model(tree), identity_map(1), std::nullopt);
    const auto& multiway =
        std::get<OptimizedClassifierNode::Multiway>(std::get<OptimizedRuntime::StandardClassifier>(runtime.value).nodes[0].value);
    EXPECT_EQ(multiway.child_lookup.size(), c.dense_entries) << c.name;
    EXPECT_EQ(multiway.sparse_branches, c.sparse) << c.name;
    // The child of every bin is that of the last branch listing it, as in a dense table.
    for (const std::uint16_t bin : std::initializer_list<std::uint16_t>{0, 3, 4, 7, 255, 256, 65532, 65533, 65535}) {
      std::size_t expected = kNoChild;
      for (const auto& [branch_bin, child] : c.branches) {
        if (branch_bin == bin) expected = child;
      }
      EXPECT_EQ(multiway_child(multiway, bin), expected) << c.name << " bin " << bin;
    }
  }
}

// A classification tree's label is the class its node chose, which its probabilities need not tell:
// a leaf whose counts are all zero (as a package without counts gives) or favour another class, a
// multiway node's unmatched bins, and a split where a missing value stops (the majority of its
// counts). Lowering carries those classes; the optimized model predicts the model's labels on the
// batch path and row by row.
TEST(LoweringTest, ClassifierLabelsAreTheNodesOwnClasses) {
  using classifier::TreeNode;
  struct Case {
    std::string name;
    std::vector<TreeNode> nodes;
    std::vector<std::size_t> class_indices;  // in layout order
    std::vector<std::vector<double>> rows;
    std::vector<double> labels;
  };
  const Case cases[] = {
      {"binary tree",
       {TreeNode::BinarySplit{.feature_index = 0,
                              .threshold_bin = 1,
                              .missing_direction = D::Node,
                              .left_child = 1,
                              .right_child = 2,
                              .sample_count = 8,
                              .payload = {.class_counts = {1.0, 5.0, 2.0}}},
        TreeNode::Leaf{.class_index = 2, .sample_count = 4, .class_counts = {0.0, 0.0, 0.0}},
        TreeNode::Leaf{.class_index = 0, .sample_count = 4, .class_counts = {1.0, 3.0, 0.0}}},
       {1, 2, 0},
       {{1.0}, {4.0}, {kNaN}, {2.0}},
       {30.0, 10.0, 20.0, 30.0}},
      {"multiway tree",
       {TreeNode::MultiwaySplit{.feature_index = 0,
                                .branches = {{0, 1}, {3, 2}},
                                .class_index = 2,
                                .sample_count = 6,
                                .class_counts = {4.0, 1.0, 1.0}},
        TreeNode::Leaf{.class_index = 1, .sample_count = 3, .class_counts = {0.0, 0.0, 0.0}},
        TreeNode::Leaf{.class_index = 0, .sample_count = 3, .class_counts = {0.0, 2.0, 0.0}}},
       {2, 1, 0},
       {{1.0}, {4.0}, {2.0}, {kNaN}, {5.0}},
       {20.0, 10.0, 30.0, 30.0, 30.0}},
  };
  for (const Case& c : cases) {
    classifier::DecisionTreeClassifier tree;
    tree.num_features = 1;
    tree.class_labels = {10.0, 20.0, 30.0};
    tree.feature_preprocessing = numeric_features(1);
    tree.structure = classifier::TreeStructure::Standard{c.nodes, 0};
    const core::Model model(std::move(tree));
    const OptimizedRuntime runtime = from_model(model, identity_map(1), std::nullopt);
    const std::vector<std::size_t>& indices =
        std::visit([](const auto& r) -> const std::vector<std::size_t>& {
          if constexpr (requires { r.class_indices; }) {
            return r.class_indices;
          } else {
            static const std::vector<std::size_t> none;
            return none;
          }
        }, runtime.value);
    EXPECT_EQ(indices, c.class_indices) << c.name;
    EXPECT_EQ(*predict_rows(model, c.rows), c.labels) << c.name;
    auto optimized = runtime::OptimizedModel::create(model.clone(), 1, std::nullopt);
    ASSERT_TRUE(optimized.has_value()) << c.name;
    EXPECT_EQ(*optimized->predict_rows(c.rows), c.labels) << c.name;
    for (std::size_t row = 0; row < c.rows.size(); ++row) {
      EXPECT_EQ(*optimized->predict_rows({c.rows[row]}), std::vector<double>{c.labels[row]}) << c.name << " " << row;
    }
    EXPECT_EQ(*optimized->predict_proba_rows(c.rows), *predict_proba_rows(model, c.rows)) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::runtime
