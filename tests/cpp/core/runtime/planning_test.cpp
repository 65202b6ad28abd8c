/*
 * Checks the planning rule that orders ensemble members for optimized prediction. Members are
 * small regression trees built from hand-written nodes: `split` and `leaf` make the nodes, and
 * `regression_tree` wraps them in a model with numeric bins for every feature. The expected orders
 * show a member's primary feature is its root split's feature, or none for a single leaf.
 */
#include "core/runtime/planning.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace veltrane::runtime {
namespace {

using D = tree::MissingBranchDirection;
using regressor::RegressionNode;
using Split = RegressionNode::BinarySplit;
using RLeaf = RegressionNode::Leaf;

// Every feature gets the same five numeric boundaries, so only tree shape varies between members.
std::vector<core::FeaturePreprocessing> numeric_features(std::size_t n) {
  return std::vector<core::FeaturePreprocessing>(
      n, core::FeaturePreprocessing::numeric({{0, 1.0}, {1, 2.0}, {2, 3.0}, {3, 4.0}, {4, 5.0}}, 128));
}

// The feature count must cover the highest feature index used, which is why one member below asks
// for six.
core::Model regression_tree(std::vector<RegressionNode> nodes, std::size_t n_features = 5) {
  regressor::DecisionTreeRegressor tree;
  tree.num_features = n_features;
  tree.feature_preprocessing = numeric_features(n_features);
  tree.structure = regressor::RegressionTreeStructure::Standard{std::move(nodes), 0};
  return core::Model(std::move(tree));
}

// Nodes refer to their children by index in the node list; missing values go left and the payload
// holds 0.0 unless given.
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

// Members with primary features (3, none, 1, 3) and used features ([3], [], [1, 4], [0, 3]).
TEST(PlanningTest, EnsembleOrderGroupsMembersByPrimaryFeature) {
  const std::vector<core::Model> members = {
      regression_tree({split(3, 1, 1, 2, 2), leaf(0.0, 1), leaf(1.0, 1)}),
      regression_tree({leaf(0.0, 1)}),
      regression_tree({split(1, 1, 1, 2, 3), leaf(0.0, 1), split(4, 1, 3, 4, 2), leaf(1.0, 1), leaf(2.0, 1)}),
      regression_tree({split(3, 1, 1, 2, 3), leaf(0.0, 1), split(0, 1, 3, 4, 2), leaf(1.0, 1), leaf(2.0, 1)}),
  };
  EXPECT_EQ(tree_primary_feature(members[0]), std::optional<std::uint64_t>(3));
  EXPECT_EQ(tree_primary_feature(members[1]), std::nullopt);
  // Keys sort by primary feature, then by used-feature count, with no primary last: member 2 (1),
  // member 0 (3, one feature), member 3 (3, two), member 1.
  EXPECT_EQ(ordered_ensemble_indices(members), (std::vector<std::size_t>{2, 0, 3, 1}));
  // Equal primary features and counts compare the lists; equal keys keep member order.
  const std::vector<core::Model> ties = {
      regression_tree({split(2, 1, 1, 2, 3), leaf(0.0, 1), split(3, 1, 3, 4, 2), leaf(1.0, 1), leaf(2.0, 1)}),
      regression_tree({split(1, 1, 1, 2, 3), leaf(0.0, 1), split(5, 1, 3, 4, 2), leaf(1.0, 1), leaf(2.0, 1)}, 6),
      regression_tree({split(2, 1, 1, 2, 3), leaf(0.0, 1), split(3, 1, 3, 4, 2), leaf(1.0, 1), leaf(2.0, 1)}),
  };
  // Member 1 has primary 1 and goes first; members 0 and 2 have identical keys and keep their
  // input order.
  EXPECT_EQ(ordered_ensemble_indices(ties), (std::vector<std::size_t>{1, 0, 2}));
}

}  // namespace
}  // namespace veltrane::runtime
