/*
 * Checks how a tree's split nodes become package records and how node depths are assigned over a
 * node arena. binary_split_ir and oblivious_split_ir read a shared three-feature preprocessing
 * list and attach a bin's upper bound when one is recorded. oblique_split_ir copies its
 * combination as given. The depth tests build small arenas from node helpers and run
 * populate_depths from a chosen start node into a depth vector the caller sizes. They expect
 * support::InternalFailure for arenas that are not trees or that do not fit that vector.
 */
#include "core/tree/tree_export.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/tree/classifier.h"
#include "support/check.h"

namespace veltrane::tree {
namespace {

using classifier::TreeNode;
using D = MissingBranchDirection;

// Feature 0 numeric with boundaries of bins 1 and 4; feature 1 binary; feature 2 numeric without
// boundaries.
std::vector<core::FeaturePreprocessing> preprocessing() {
  return {
      core::FeaturePreprocessing::numeric({{.bin = 1, .upper_bound = -2.5}, {.bin = 4, .upper_bound = 8.0}}, 5),
      core::FeaturePreprocessing::binary(),
      core::FeaturePreprocessing::numeric({}, 0),
  };
}

// Feature 1 is binary in the preprocessing list, so it yields a BooleanTest with false going left
// whatever bin is passed. Every other feature yields a bin threshold, including index 12, which
// the list does not cover. That threshold carries an upper bound only when its exact bin has a
// recorded boundary.
TEST(BinarySplitIr, BooleanTestForBinaryFeaturesElseBinThreshold) {
  struct Case {
    std::string name;
    std::size_t feature;
    std::uint16_t threshold_bin;
    ir::BinarySplit expected;
  };
  // Builds the expected threshold record, which always compares with "<=" on uint16 bins; the
  // cases pass the name as "f" followed by the feature index.
  auto threshold = [](std::uint64_t feature, std::string name, std::uint16_t bin, std::optional<double> bound) {
    return ir::BinarySplit{ir::BinarySplit::NumericBinThreshold{.feature_index = feature,
                                                                .feature_name = std::move(name),
                                                                .operator_ = "<=",
                                                                .threshold_bin = bin,
                                                                .threshold_upper_bound = bound,
                                                                .comparison_dtype = "uint16"}};
  };
  // Bin 2 lies between the recorded boundaries of bins 1 and 4 but gets no bound, so the bound is
  // matched by exact bin and not taken from a neighbouring boundary.
  const std::vector<Case> cases = {
      {"bin with a boundary", 0, 4, threshold(0, "f0", 4, 8.0)},
      {"first boundary", 0, 1, threshold(0, "f0", 1, -2.5)},
      {"bin without a boundary", 0, 2, threshold(0, "f0", 2, std::nullopt)},
      {"numeric feature without boundaries", 2, 0, threshold(2, "f2", 0, std::nullopt)},
      {"feature without preprocessing", 12, 3, threshold(12, "f12", 3, std::nullopt)},
      {"binary feature", 1, 0,
       ir::BinarySplit{ir::BinarySplit::BooleanTest{.feature_index = 1,
                                                    .feature_name = "f1",
                                                    .false_child_semantics = "left",
                                                    .true_child_semantics = "right"}}},
  };
  for (const Case& c : cases) {
    // The missing direction has no field in the package: every direction gives the same record.
    for (const D direction : {D::Left, D::Right, D::Node}) {
      // The case name and the direction name are streamed so that a failure identifies which
      // combination differed.
      EXPECT_TRUE(binary_split_ir(c.feature, c.threshold_bin, direction, preprocessing()) == c.expected)
          << c.name << ", direction " << missing_branch_direction_name(direction);
    }
  }
}

TEST(ObliqueSplitIr, CopiesTheCombinationAndNamesTheDirections) {
  // The package spells directions in lower case ("right", "node"), unlike the capitalised names
  // from missing_branch_direction_name; indices, weights and threshold pass through unchanged.
  const ir::BinarySplit split = oblique_split_ir({3, 10}, {0.6, -0.8}, {D::Right, D::Node}, -0.25);
  const ir::BinarySplit expected{ir::BinarySplit::ObliqueLinearCombination{.feature_indices = {3, 10},
                                                                           .feature_names = {"f3", "f10"},
                                                                           .weights = {0.6, -0.8},
                                                                           .missing_directions = {"right", "node"},
                                                                           .operator_ = "<=",
                                                                           .threshold = -0.25}};
  EXPECT_TRUE(split == expected);
  const ir::BinarySplit left_split = oblique_split_ir({0, 1}, {1.0, 0.0}, {D::Left, D::Left}, 0.0);
  // std::get throws if the call produced a different split kind, so this line also checks that the
  // record stays an oblique combination.
  const auto& left = std::get<ir::BinarySplit::ObliqueLinearCombination>(left_split.value);
  EXPECT_EQ(left.missing_directions, (std::vector<std::string>{"left", "left"}));
}

TEST(ObliviousSplitIr, BitsMatchTheWalk) {
  // A passing bin (at most the threshold, or false) gives bit 0.
  EXPECT_TRUE(oblivious_split_ir(0, 4, preprocessing()) ==
              (ir::ObliviousSplit{ir::ObliviousSplit::NumericBinThreshold{.feature_index = 0,
                                                                          .feature_name = "f0",
                                                                          .operator_ = "<=",
                                                                          .threshold_bin = 4,
                                                                          .threshold_upper_bound = 8.0,
                                                                          .comparison_dtype = "uint16",
                                                                          .bit_when_true = 0,
                                                                          .bit_when_false = 1}}));
  // Bin 3 has no recorded boundary, so the upper bound is empty while the bit assignment matches
  // the bin 4 case.
  EXPECT_TRUE(oblivious_split_ir(0, 3, preprocessing()) ==
              (ir::ObliviousSplit{ir::ObliviousSplit::NumericBinThreshold{.feature_index = 0,
                                                                          .feature_name = "f0",
                                                                          .operator_ = "<=",
                                                                          .threshold_bin = 3,
                                                                          .threshold_upper_bound = std::nullopt,
                                                                          .comparison_dtype = "uint16",
                                                                          .bit_when_true = 0,
                                                                          .bit_when_false = 1}}));
  // For the binary feature, false maps to bit 0 and true to bit 1, the reverse of the threshold's
  // true-to-0. This matches false going left in the binary split.
  EXPECT_TRUE(oblivious_split_ir(1, 0, preprocessing()) ==
              (ir::ObliviousSplit{ir::ObliviousSplit::BooleanTest{
                  .feature_index = 1, .feature_name = "f1", .bit_when_false = 0, .bit_when_true = 1}}));
}

// Minimal nodes for the depth tests: populate_depths only follows child indices, so feature,
// threshold, weights and counts are fixed arbitrary values.
TreeNode leaf() { return TreeNode::Leaf{.class_index = 0, .sample_count = 1, .class_counts = {1.0}}; }
TreeNode binary(std::size_t left, std::size_t right) {
  return TreeNode::BinarySplit{.feature_index = 0, .threshold_bin = 0, .left_child = left, .right_child = right};
}
TreeNode oblique(std::size_t left, std::size_t right) {
  return TreeNode::ObliqueSplit{.feature_indices = {0, 1},
                                .weights = {1.0, 0.0},
                                .missing_directions = {D::Node, D::Node},
                                .left_child = left,
                                .right_child = right};
}
TreeNode multiway(std::vector<std::pair<std::uint16_t, std::size_t>> branches,
                  std::optional<std::size_t> missing_child = std::nullopt) {
  return TreeNode::MultiwaySplit{.feature_index = 0, .branches = std::move(branches), .missing_child = missing_child};
}

TEST(PopulateDepths, CountsEdgesFromTheStartNode) {
  struct Case {
    std::string name;
    std::vector<TreeNode> nodes;
    std::size_t start;
    std::size_t start_depth;
    std::vector<std::size_t> expected;
  };
  // Depth is the number of edges from the start node plus start_depth. In the second case, node 0
  // splits to 1 and 2 and node 2 splits to 3 and 4, giving depths 0, 1, 1, 2, 2. In the post-order
  // case, missing child 1 is also the target of bin 2 and is not rejected as reached twice. In the
  // last case node 0 is never reached and keeps the caller's 0.
  const std::vector<Case> cases = {
      {"single leaf", {leaf()}, 0, 0, {0}},
      {"binary and oblique levels", {binary(1, 2), leaf(), oblique(3, 4), leaf(), leaf()}, 0, 0, {0, 1, 1, 2, 2}},
      // Post-order arena: children before their parent, the root last.
      {"multiway branches, root last", {leaf(), leaf(), leaf(), multiway({{0, 0}, {2, 1}, {5, 2}}, 1)}, 3, 0,
       {1, 1, 1, 0}},
      {"multiway under a binary split", {binary(1, 2), multiway({{1, 3}}), leaf(), leaf()}, 0, 0, {0, 1, 1, 2}},
      {"unreached nodes keep 0 and the start depth is added", {leaf(), binary(2, 3), leaf(), leaf()}, 1, 5,
       {0, 5, 6, 6}},
  };
  for (const Case& c : cases) {
    // The caller sizes and zero-fills the depth vector; populate_depths writes only the entries of
    // nodes it reaches.
    std::vector<std::size_t> depths(c.nodes.size(), 0);
    populate_depths(c.nodes, c.start, c.start_depth, depths);
    EXPECT_EQ(depths, c.expected) << c.name;
  }
}

TEST(PopulateDepths, MalformedArenasStopWithAnInternalFailure) {
  struct Case {
    std::string name;
    std::vector<TreeNode> nodes;
    std::size_t start;
  };
  // Each case breaks the tree shape a different way: a self loop, cycles through binary, oblique
  // or multiway children, a child listed twice, or an index past the arena's end for a child or
  // for the start node.
  const std::vector<Case> cases = {
      {"a split that is its own child", {binary(0, 1), leaf()}, 0},
      {"a two-node cycle", {binary(1, 2), oblique(0, 2), leaf()}, 0},
      {"a multiway cycle", {multiway({{0, 1}}), multiway({{0, 0}})}, 0},
      {"a child reached twice", {binary(1, 1), leaf()}, 0},
      {"a child outside the arena", {binary(1, 9), leaf()}, 0},
      {"a start outside the arena", {leaf()}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> depths(c.nodes.size(), 0);
    // The depth vectors here match the arena size, so only the arena's shape can trigger the
    // throw.
    EXPECT_THROW(populate_depths(c.nodes, c.start, 0, depths), support::InternalFailure) << c.name;
  }
  // A depth list shorter than the arena is refused rather than written past its end.
  std::vector<std::size_t> short_depths(1, 0);
  EXPECT_THROW(populate_depths(std::vector<TreeNode>{binary(1, 2), leaf(), leaf()}, 0, 0, short_depths),
               support::InternalFailure);
}

}  // namespace
}  // namespace veltrane::tree
