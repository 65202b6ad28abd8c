#pragma once

// The parts of a trained tree's export to model package records that every tree shares: the split
// records, the depths of an arena's nodes, the node arena and its split nodes, the oblivious
// levels and the training metadata. Each tree supplies what differs: its leaf payloads and node
// statistics.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/tree/config.h"
#include "core/ir/package_records.h"
#include "core/ir/tree_records.h"
#include "core/tree/node_walk.h"
#include "core/tree/options.h"
#include "core/tree/split_node.h"
#include "support/check.h"

namespace veltrane::tree {

// A boolean test for a feature whose preprocessing is binary, else a "<=" bin threshold whose upper
// bound is the feature's boundary of that bin (absent without one). The package has no field for
// the missing direction, so it is not written.
ir::BinarySplit binary_split_ir(std::size_t feature_index, std::uint16_t threshold_bin,
                                MissingBranchDirection missing_direction,
                                const std::vector<core::FeaturePreprocessing>& feature_preprocessing);

ir::BinarySplit oblique_split_ir(const std::vector<std::size_t>& feature_indices, const std::vector<double>& weights,
                                 const std::vector<MissingBranchDirection>& missing_directions, double threshold);

// A bin that passes the test (at most `threshold_bin`, or false) gives bit 0, as in the walk.
ir::ObliviousSplit oblivious_split_ir(std::size_t feature_index, std::uint16_t threshold_bin,
                                      const std::vector<core::FeaturePreprocessing>& feature_preprocessing);

// Stores each node's depth (edges from `node_index`, which gets `depth`) at its position in
// `depths`. A node body with `left_child` and `right_child` leads to both; one with `branches`
// leads to each branch child; any other body is a leaf.
//
// An explicit stack in place of recursion, popped in the recursive order (left subtree before
// right, branches in branch order). A tree visits each node once, so more visits than nodes means
// a cycle or a shared child; the bound also keeps a malformed arena from taking exponential time.
template <class Node>
void populate_depths(const std::vector<Node>& nodes, std::size_t node_index, std::size_t depth,
                     std::vector<std::size_t>& depths) {
  std::vector<std::pair<std::size_t, std::size_t>> pending{{node_index, depth}};
  std::size_t visits = 0;
  while (!pending.empty()) {
    const auto [index, node_depth] = pending.back();
    pending.pop_back();
    VELTRANE_CHECK(index < nodes.size() && index < depths.size(), "tree node index outside the node arena");
    VELTRANE_CHECK(visits < nodes.size(), "tree node reached more than once");
    ++visits;
    depths[index] = node_depth;
    std::visit(
        [&](const auto& body) {
          if constexpr (requires { body.left_child; body.right_child; }) {
            pending.emplace_back(body.right_child, node_depth + 1);
            pending.emplace_back(body.left_child, node_depth + 1);
          } else if constexpr (requires { body.branches; }) {
            for (auto branch = body.branches.rbegin(); branch != body.branches.rend(); ++branch) {
              pending.emplace_back(branch->second, node_depth + 1);
            }
          }
        },
        nodes[index].value);
  }
}

// The training metadata of a single decision tree of either task; the caller adds its task's own
// fields.
ir::TrainingMetadata decision_tree_training_metadata(std::string_view task, core::TreeType tree_type,
                                                     core::Criterion criterion, std::uint64_t canaries,
                                                     const DecisionTreeOptions& options);

// The export of a node arena of either task: every node in arena order, `node_record(node, index,
// depth)` giving the record of the node at arena index `index`, `depth` edges below `root`.
template <class Node, class NodeRecord>
ir::TreeDefinition node_arena_ir(const std::vector<Node>& nodes, std::size_t root, NodeRecord&& node_record) {
  std::vector<std::size_t> depths(nodes.size(), 0);
  populate_depths(nodes, root, 0, depths);

  ir::TreeDefinition::NodeTree result{.tree_id = 0, .weight = 1.0, .root_node_id = root, .nodes = {}};
  result.nodes.reserve(nodes.size());
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    result.nodes.push_back(node_record(nodes[index], index, std::uint64_t{depths[index]}));
  }
  return ir::TreeDefinition{std::move(result)};
}

// The record of an axis split node of either task, with the task's `stats`.
template <class AxisSplit>
ir::NodeTreeNode binary_branch_ir(const AxisSplit& split, std::size_t node_id, std::uint64_t depth,
                                  const std::vector<core::FeaturePreprocessing>& feature_preprocessing,
                                  ir::NodeStats stats) {
  return {ir::NodeTreeNode::BinaryBranch{
      .node_id = node_id,
      .depth = depth,
      .split = binary_split_ir(split.feature_index, split.threshold_bin, split.missing_direction,
                               feature_preprocessing),
      .children = {.left = split.left_child, .right = split.right_child},
      .stats = std::move(stats),
  }};
}

// The record of a two-feature split node of either task, with the task's `stats`.
template <class TwoFeatureSplit>
ir::NodeTreeNode oblique_branch_ir(const TwoFeatureSplit& split, std::size_t node_id, std::uint64_t depth,
                                   ir::NodeStats stats) {
  return {ir::NodeTreeNode::BinaryBranch{
      .node_id = node_id,
      .depth = depth,
      .split = oblique_split_ir(split.feature_indices, split.weights, split.missing_directions,
                                split.threshold),
      .children = {.left = split.left_child, .right = split.right_child},
      .stats = std::move(stats),
  }};
}

// The export of an oblivious tree of either task: one level per split (`oblivious_split_ir`, with
// the split's sample count, impurity and gain), the walk's leaf indexing, and `leaf_record(i)` as
// the record of leaf i. Each of `leaf_list_sizes` (the lengths of the tree's per-leaf lists) must
// be the leaf count, so the leaf records can index every list.
template <class LevelSplit, class LeafRecord>
ir::TreeDefinition oblivious_levels_ir(const std::vector<LevelSplit>& splits,
                                       std::initializer_list<std::size_t> leaf_list_sizes,
                                       const std::vector<core::FeaturePreprocessing>& feature_preprocessing,
                                       LeafRecord&& leaf_record) {
  const std::size_t depth = splits.size();
  VELTRANE_CHECK(depth < 64, "oblivious tree deeper than a leaf index holds");
  const std::size_t leaf_count = std::size_t{1} << depth;
  VELTRANE_CHECK(std::ranges::all_of(leaf_list_sizes, [&](std::size_t size) { return size == leaf_count; }),
                 "oblivious leaf lists do not hold one entry per leaf");

  ir::TreeDefinition::ObliviousLevels result{
      .tree_id = 0,
      .weight = 1.0,
      .depth = depth,
      .levels = {},
      .leaf_indexing = {.bit_order = "msb_first", .index_formula = "sum(bit[level] << (depth - 1 - level))"},
      .leaves = {},
  };
  result.levels.reserve(depth);
  for (std::size_t level = 0; level < depth; ++level) {
    const LevelSplit& split = splits[level];
    result.levels.push_back({
        .level = level,
        .split = oblivious_split_ir(split.feature_index, split.threshold_bin, feature_preprocessing),
        .stats = {.sample_count = split.sample_count, .impurity = split.impurity, .gain = split.gain},
    });
  }
  result.leaves.reserve(leaf_count);
  for (std::size_t leaf = 0; leaf < leaf_count; ++leaf) {
    result.leaves.push_back(leaf_record(leaf));
  }
  return ir::TreeDefinition{std::move(result)};
}

}  // namespace veltrane::tree
