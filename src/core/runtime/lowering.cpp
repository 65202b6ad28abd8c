/*
 * Turns a trained model into an OptimizedRuntime: single classifier or regressor trees, random
 * forests and gradient-boosted ensembles are lowered tree by tree, and ensembles keep their member
 * order, weights, base score and class labels. Oblivious trees become per-level feature and
 * threshold arrays plus leaf values. Standard classifier trees with any multiway split keep their
 * node arena one entry per node. All other standard trees become a flat pre-order list where each
 * split falls through to its next entry and jumps to its other child. Every split feature is
 * remapped through the map built by compact_index_map, and missing-value routing is attached only
 * where takes_routing accepts the feature, using the bin from feature_missing_bin.
 */
#include "core/runtime/lowering.h"

#include <algorithm>
#include <numeric>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/check.h"
#include "support/overloaded.h"

namespace veltrane::runtime {

namespace {

using classifier::DecisionTreeClassifier;
using classifier::TreeNode;
using classifier::TreeStructure;
using regressor::DecisionTreeRegressor;
using regressor::RegressionNode;
using regressor::RegressionTreeStructure;

// What every lowering step reads besides the tree itself.
struct LoweringContext {
  // The three members are references bound in lower for a single call, so a context must not
  // outlive the map, the missing set or the tree's preprocessing list.
  const CompactIndexMap& compact_indices;
  const MissingFeatureSet& missing_features;
  const std::vector<core::FeaturePreprocessing>& preprocessing;

  // Maps a model feature to its position in the projected input, failing when the feature is past
  // the map or marked kNotProjected, since the runtime would have no column to read for it.
  std::size_t compact(std::size_t feature) const {
    VELTRANE_CHECK(feature < compact_indices.size() && compact_indices[feature] != kNotProjected,
                   "a split feature lies outside the feature projection");
    return compact_indices[feature];
  }

  // With no missing set every feature gets missing-value routing; with a set only its members do,
  // and splits on other features are lowered without a missing_bin or a missing route.
  bool takes_routing(std::size_t feature) const {
    return !missing_features.has_value() || missing_features->contains(feature);
  }

  // The bin that marks a missing value of an input feature; none beyond the preprocessing list.
  std::optional<std::uint16_t> missing_bin(std::size_t feature) const {
    return feature_missing_bin(preprocessing, feature);
  }
};

// Fails with message `what` when fewer than two elements exist; elements past the second are
// ignored, since oblique splits here combine exactly two features.
template <class T>
std::array<T, 2> first_two(const std::vector<T>& values, const char* what) {
  VELTRANE_CHECK(values.size() >= 2, what);
  return {values[0], values[1]};
}

// The stop result of a split node: its first target value, or its normalized class counts.
double stop_result(const RegressionNode::BinarySplit& split) {
  // Regression splits fail on an empty value list rather than falling back to a default, unlike an
  // empty multi-target leaf, which gets 0.0.
  VELTRANE_CHECK(!split.payload.values.empty(), "a binary split that keeps missing rows has a node value");
  return split.payload.values.front();
}
double stop_result(const RegressionNode::ObliqueSplit& split) {
  VELTRANE_CHECK(!split.payload.values.empty(), "an oblique split has a node value");
  return split.payload.values.front();
}
std::vector<double> stop_result(const TreeNode::BinarySplit& split) {
  return normalized_probabilities_from_counts(split.payload.class_counts);
}
std::vector<double> stop_result(const TreeNode::ObliqueSplit& split) {
  return normalized_probabilities_from_counts(split.payload.class_counts);
}

// Both overloads read sample_count from whichever alternative the node holds, leaf or split;
// flat_layout uses it to choose which child directly follows its parent.
std::size_t sample_count(const TreeNode& node) {
  return std::visit([](const auto& body) { return body.sample_count; }, node.value);
}
std::size_t sample_count(const RegressionNode& node) {
  return std::visit([](const auto& body) { return body.sample_count; }, node.value);
}

// The flat leaf entry of a tree node, or none for a split.
std::optional<OptimizedBinaryRegressorNode> flat_leaf(const RegressionNode& node) {
  // Leaves lower straight to a flat leaf; returning nullopt tells flat_layout the node is a split
  // it must expand.
  if (const auto* leaf = std::get_if<RegressionNode::Leaf>(&node.value)) {
    return OptimizedBinaryRegressorNode{OptimizedBinaryRegressorNode::Leaf{leaf->value}};
  }
  // An empty multi-target value list yields 0.0 instead of failing.
  if (const auto* leaf = std::get_if<RegressionNode::MultiTargetLeaf>(&node.value)) {
    // The flat layout predicts the first target only.
    return OptimizedBinaryRegressorNode{
        OptimizedBinaryRegressorNode::Leaf{leaf->values.empty() ? 0.0 : leaf->values.front()}};
  }
  return std::nullopt;
}
// Classifier leaves carry normalized class probabilities. Multiway splits have no flat form, so
// lower_classifier sends such trees to standard_classifier and meeting one here is an internal
// error.
std::optional<OptimizedBinaryClassifierNode> flat_leaf(const TreeNode& node) {
  if (const auto* leaf = std::get_if<TreeNode::Leaf>(&node.value)) {
    return OptimizedBinaryClassifierNode{
        OptimizedBinaryClassifierNode::Leaf{normalized_probabilities_from_counts(leaf->class_counts)}};
  }
  VELTRANE_CHECK(!std::holds_alternative<TreeNode::MultiwaySplit>(node.value),
                 "internal error: entered unreachable code: multiway nodes are filtered out before binary layout "
                 "construction");
  return std::nullopt;
}

// The flat pre-order list of a binary tree. Each entry's first child follows it directly, so a
// depth-first walk keeps the pending second children on a stack: the one on top belongs to the
// deepest unfinished split, and it is placed exactly when that split's first subtree is complete.
// The stack replaces recursion, so a chain of any depth lowers in constant stack space. `sources`,
// when given, receives the tree node of each entry.
template <class OutNode, class Node>
std::vector<OutNode> flat_layout(const std::vector<Node>& nodes, std::size_t root, const LoweringContext& context,
                                 std::vector<std::size_t>* sources = nullptr) {
  using Branch = typename OutNode::Branch;
  using ObliqueBranch = typename OutNode::ObliqueBranch;
  // A node waiting on the stack, with the entry whose jump_index it must fill once placed, or
  // kNoChild when it lands directly after the entry before it.
  struct Pending {
    std::size_t node = 0;
    std::size_t parent_entry = kNoChild;  // the split whose jump side this node starts
  };
  std::vector<OutNode> out;
  std::vector<Pending> stack{{root, kNoChild}};
  // Per entry: whether its missing rows continue on its jump side, which is placed later.
  std::vector<std::optional<bool>> missing_side;
  // Each iteration places exactly one entry, at index p = out.size().
  while (!stack.empty()) {
    const Pending pending = stack.back();
    stack.pop_back();
    VELTRANE_CHECK(pending.node < nodes.size(), "tree node index outside the node arena");
    // A tree visits each node once; more entries than nodes means the arena is not a tree.
    VELTRANE_CHECK(out.size() < nodes.size(), "tree walk longer than the node arena");
    const std::size_t p = out.size();
    // A split's jump_index, and a missing_jump_index marked for the jump side, both start as p + 1
    // and are patched here when the jump child receives entry p.
    if (pending.parent_entry != kNoChild) {
      // Place this subtree as its parent's jump side.
      std::visit(support::Overloaded{
                     [](typename OutNode::Leaf&) { VELTRANE_CHECK(false, "a leaf has no jump side"); },
                     [&](auto& branch) { branch.jump_index = p; },
                 },
                 out[pending.parent_entry].value);
      // Only binary splits with a Left or Right missing route that leads to the jump side set
      // missing_side, so std::get<Branch> never meets an oblique branch; every other route keeps
      // its p + 1 value.
      if (missing_side[pending.parent_entry].value_or(false)) {
        std::get<Branch>(out[pending.parent_entry].value).missing_jump_index = p;
      }
    }
    const Node& node = nodes[pending.node];
    // missing_side and sources grow in step with out, so entry p's flag sits at index p and
    // sources[p] names entry p's tree node.
    missing_side.push_back(std::nullopt);
    if (sources != nullptr) sources->push_back(pending.node);
    if (std::optional<OutNode> leaf = flat_leaf(node)) {
      out.push_back(std::move(*leaf));
      continue;
    }
    // Example: left holds 30 samples and right 70, so right becomes the fall-through at p + 1,
    // left is the jump side and jump_if_greater is false; on equal counts left goes first.
    const auto place_children = [&](std::size_t left, std::size_t right) -> std::pair<bool, bool> {
      // Returns (jump_if_greater, whether the children are distinct), after scheduling them.
      if (left == right) {
        stack.push_back({left, kNoChild});
        return {true, false};
      }
      VELTRANE_CHECK(left < nodes.size() && right < nodes.size(), "tree node index outside the node arena");
      const bool left_first = sample_count(nodes[left]) >= sample_count(nodes[right]);
      const std::size_t first = left_first ? left : right;
      const std::size_t second = left_first ? right : left;
      // The second child is pushed before the first so the stack pops the first next, placing it
      // at p + 1 as the fall-through.
      stack.push_back({second, p});
      stack.push_back({first, kNoChild});
      return {left_first, true};
    };
    std::visit(
        [&](const auto& split) {
          // The requires-expressions choose the split kind at compile time: a threshold_bin marks
          // a binary split, weights an oblique one; leaves have already returned through
          // flat_leaf.
          if constexpr (requires { split.threshold_bin; }) {
            // The placeholder takes slot p before the children are scheduled; out[p] is
            // overwritten with the finished branch at the end.
            out.push_back(OutNode{Branch{}});
            Branch branch{};
            branch.feature_index = context.compact(split.feature_index);
            branch.threshold_bin = split.threshold_bin;
            const auto [jump_if_greater, distinct] = place_children(split.left_child, split.right_child);
            branch.jump_if_greater = jump_if_greater;
            branch.jump_index = p + 1;
            if (context.takes_routing(split.feature_index)) {
              branch.missing_bin = context.missing_bin(split.feature_index);
              switch (split.missing_direction) {
                // Missing rows stop at this split with its own stop result instead of descending
                // to a child.
                case MissingBranchDirection::Node:
                  if constexpr (std::is_same_v<OutNode, OptimizedBinaryRegressorNode>) {
                    branch.missing_value = stop_result(split);
                  } else {
                    branch.missing_probabilities = stop_result(split);
                  }
                  break;
                case MissingBranchDirection::Left:
                case MissingBranchDirection::Right: {
                  const bool goes_right = split.missing_direction == MissingBranchDirection::Right;
                  // The greater (right) side is the jump side exactly when jump_if_greater holds.
                  const bool to_jump = distinct && goes_right == jump_if_greater;
                  // p + 1 is the fall-through child; when to_jump holds, the jump child's entry
                  // replaces it once placed. Example: with jump_if_greater true a Right route goes
                  // to the jump side, but with identical children distinct is false and the route
                  // stays on p + 1, the only child.
                  branch.missing_jump_index = p + 1;
                  missing_side[p] = to_jump;
                  break;
                }
              }
            }
            out[p] = OutNode{std::move(branch)};
          } else if constexpr (requires { split.weights; }) {
            out.push_back(OutNode{ObliqueBranch{}});
            ObliqueBranch branch{};
            const std::array<std::size_t, 2> features =
                first_two(split.feature_indices, "an oblique split has two features");
            branch.feature_indices = {context.compact(features[0]), context.compact(features[1])};
            branch.weights = first_two(split.weights, "an oblique split has two weights");
            branch.missing_directions = first_two(split.missing_directions, "an oblique split has two directions");
            branch.threshold = split.threshold;
            const auto placed = place_children(split.left_child, split.right_child);
            branch.jump_if_greater = placed.first;
            branch.jump_index = p + 1;
            if constexpr (std::is_same_v<OutNode, OptimizedBinaryRegressorNode>) {
              branch.missing_value = stop_result(split);
            } else {
              branch.missing_probabilities = stop_result(split);
            }
            out[p] = OutNode{std::move(branch)};
          } else {
            VELTRANE_CHECK(false, "a leaf reached the split lowering");
          }
        },
        node.value);
  }
  // Holds because the root always yields one entry before the loop can end.
  VELTRANE_CHECK(!out.empty(), "a flat node list is never empty");
  return out;
}

// A multiway split's branches ascending by bin, one per bin: of several branches for one bin the
// last wins, as it does in the dense lookup.
std::vector<std::pair<std::uint16_t, std::size_t>> sparse_branches(
    const std::vector<std::pair<std::uint16_t, std::size_t>>& branches) {
  // stable_sort keeps input order among equal bins, so the loop keeps the last listed branch.
  // Example: (5,a),(2,b),(5,c) sorts to (2,b),(5,a),(5,c) and yields (2,b),(5,c).
  std::vector<std::pair<std::uint16_t, std::size_t>> sorted = branches;
  std::ranges::stable_sort(sorted, {}, [](const auto& branch) { return branch.first; });
  std::vector<std::pair<std::uint16_t, std::size_t>> out;
  out.reserve(sorted.size());
  for (const auto& branch : sorted) {
    if (!out.empty() && out.back().first == branch.first) {
      out.back() = branch;
    } else {
      out.push_back(branch);
    }
  }
  return out;
}

// Trees with multiway splits keep their node arena, node for node.
OptimizedRuntime standard_classifier(const DecisionTreeClassifier& tree, const TreeStructure::Standard& structure,
                                     const LoweringContext& context) {
  // Nodes are converted in arena order, so root, children and missing_child indices stay valid
  // unchanged and class_indices gets one entry per arena node.
  OptimizedRuntime::StandardClassifier runtime;
  runtime.root = structure.root;
  runtime.class_labels = tree.class_labels;
  runtime.class_indices = stop_class_indices(structure.nodes);
  runtime.nodes.reserve(structure.nodes.size());
  for (const TreeNode& node : structure.nodes) {
    runtime.nodes.push_back(std::visit(
        support::Overloaded{
            [](const TreeNode::Leaf& leaf) {
              return OptimizedClassifierNode{
                  OptimizedClassifierNode::Leaf{normalized_probabilities_from_counts(leaf.class_counts)}};
            },
            [&](const TreeNode::BinarySplit& split) {
              OptimizedClassifierNode::Binary binary{};
              binary.feature_index = context.compact(split.feature_index);
              binary.threshold_bin = split.threshold_bin;
              // Children keep left then right order; unlike the flat layout nothing is reordered
              // by sample count.
              binary.children = {split.left_child, split.right_child};
              // Missing rows follow a stored child index or stop here with this split's
              // probabilities; without routing none of these fields is set.
              if (context.takes_routing(split.feature_index)) {
                binary.missing_bin = context.missing_bin(split.feature_index);
                switch (split.missing_direction) {
                  case MissingBranchDirection::Left:
                    binary.missing_child = split.left_child;
                    break;
                  case MissingBranchDirection::Right:
                    binary.missing_child = split.right_child;
                    break;
                  case MissingBranchDirection::Node:
                    binary.missing_probabilities = normalized_probabilities_from_counts(split.payload.class_counts);
                    break;
                }
              }
              return OptimizedClassifierNode{std::move(binary)};
            },
            [&](const TreeNode::MultiwaySplit& split) {
              OptimizedClassifierNode::Multiway multiway{};
              multiway.feature_index = context.compact(split.feature_index);
              for (const auto& branch : split.branches) {
                // max_bin_index grows from its initial value to the largest branch bin and decides
                // between a dense table and a sparse list.
                multiway.max_bin_index = std::max<std::size_t>(multiway.max_bin_index, branch.first);
              }
              // Example: bins 0 and 3 give a four-slot table with bins 1 and 2 at kNoChild;
              // writing branches in order lets the last of duplicate bins win. Bins at or past
              // kDenseLookupBins use the sorted sparse list, which keeps the same last-wins rule.
              if (multiway.max_bin_index < kDenseLookupBins) {
                multiway.child_lookup.assign(multiway.max_bin_index + 1, kNoChild);
                for (const auto& [bin, child] : split.branches) {
                  multiway.child_lookup[bin] = child;
                }
              } else {
                multiway.sparse_branches = sparse_branches(split.branches);
              }
              if (context.takes_routing(split.feature_index)) {
                multiway.missing_bin = context.missing_bin(split.feature_index);
                multiway.missing_child = split.missing_child;
              }
              // The split's own normalized counts are stored whether or not the routing fields
              // above were set.
              multiway.fallback_probabilities = normalized_probabilities_from_counts(split.class_counts);
              return OptimizedClassifierNode{std::move(multiway)};
            },
            [](const TreeNode::ObliqueSplit&) -> OptimizedClassifierNode {
              VELTRANE_CHECK(false,
                             "internal error: entered unreachable code: oblique nodes are rejected before optimized "
                             "lowering");
              return {};
            },
        },
        node.value));
  }
  return OptimizedRuntime{std::move(runtime)};
}

// Appends one compacted feature and one threshold bin per level, in level order, to the given
// vectors.
template <class Split>
void oblivious_levels(const std::vector<Split>& splits, const LoweringContext& context,
                      std::vector<std::size_t>& features, std::vector<std::uint16_t>& thresholds) {
  features.reserve(splits.size());
  thresholds.reserve(splits.size());
  for (const Split& split : splits) {
    features.push_back(context.compact(split.feature_index));
    thresholds.push_back(split.threshold_bin);
  }
}

// Picks one of three layouts: oblivious trees, standard trees with any multiway split, and purely
// binary standard trees, which use the flat layout.
OptimizedRuntime lower_classifier(const DecisionTreeClassifier& tree, const LoweringContext& context) {
  if (const auto* oblivious = std::get_if<TreeStructure::Oblivious>(&tree.structure.value)) {
    OptimizedRuntime::ObliviousClassifier runtime;
    oblivious_levels(oblivious->splits, context, runtime.feature_indices, runtime.threshold_bins);
    // Each leaf's counts become normalized probabilities, and leaf_class_indices are copied
    // unchanged, so both keep the model's leaf order.
    runtime.leaf_values.reserve(oblivious->leaf_class_counts.size());
    for (const std::vector<double>& counts : oblivious->leaf_class_counts) {
      runtime.leaf_values.push_back(normalized_probabilities_from_counts(counts));
    }
    runtime.class_labels = tree.class_labels;
    runtime.leaf_class_indices = oblivious->leaf_class_indices;
    return OptimizedRuntime{std::move(runtime)};
  }
  const auto& standard = std::get<TreeStructure::Standard>(tree.structure.value);
  for (const TreeNode& node : standard.nodes) {
    if (std::holds_alternative<TreeNode::MultiwaySplit>(node.value)) {
      return standard_classifier(tree, standard, context);
    }
  }
  // sources records the tree node behind each flat entry, so class_indices lines up with the
  // reordered flat list rather than with the arena.
  std::vector<std::size_t> sources;
  OptimizedRuntime::BinaryClassifier runtime{
      .nodes = flat_layout<OptimizedBinaryClassifierNode>(standard.nodes, standard.root, context, &sources),
      .class_labels = tree.class_labels,
      .class_indices = {}};
  runtime.class_indices = stop_class_indices(standard.nodes, sources);
  return OptimizedRuntime{std::move(runtime)};
}

// Oblivious leaf values are copied as they are; standard regression trees always use the flat
// layout, which needs no class indices.
OptimizedRuntime lower_regressor(const DecisionTreeRegressor& tree, const LoweringContext& context) {
  if (const auto* oblivious = std::get_if<RegressionTreeStructure::Oblivious>(&tree.structure.value)) {
    OptimizedRuntime::ObliviousRegressor runtime;
    oblivious_levels(oblivious->splits, context, runtime.feature_indices, runtime.threshold_bins);
    runtime.leaf_values = oblivious->leaf_values;
    return OptimizedRuntime{std::move(runtime)};
  }
  const auto& standard = std::get<RegressionTreeStructure::Standard>(tree.structure.value);
  return OptimizedRuntime{OptimizedRuntime::BinaryRegressor{
      flat_layout<OptimizedBinaryRegressorNode>(standard.nodes, standard.root, context)}};
}

OptimizedRuntime lower(const core::Model& model, const CompactIndexMap& compact_indices,
                       const MissingFeatureSet& missing_features) {
  // Each tree is lowered with the preprocessing it holds, which for an ensemble's trees is the
  // ensemble's own.
  const auto lower_tree = support::Overloaded{
      [&](const DecisionTreeClassifier& tree) {
        // The context borrows the caller's map and set, which stay alive for this whole call.
        return lower_classifier(tree, LoweringContext{compact_indices, missing_features, tree.feature_preprocessing});
      },
      [&](const DecisionTreeRegressor& tree) {
        return lower_regressor(tree, LoweringContext{compact_indices, missing_features, tree.feature_preprocessing});
      },
  };
  // Ensemble members keep the model's member order: the runtime then adds their results in the
  // order the model adds them, so both give the same bits for every row.
  const auto lower_members = [&](const auto& members) {
    std::vector<OptimizedRuntime> trees;
    trees.reserve(members.size());
    for (const auto& member : members) {
      trees.push_back(lower_tree(member));
    }
    return trees;
  };
  return std::visit(
      support::Overloaded{
          [&](const DecisionTreeClassifier& tree) { return lower_tree(tree); },
          [&](const DecisionTreeRegressor& tree) { return lower_tree(tree); },
          [&](const forest::RandomForest& forest) {
            // Empty forests are rejected; a classifier forest takes its class labels from its
            // first member.
            VELTRANE_CHECK(forest.member_count() > 0, "a random forest has at least one member");
            return std::visit(
                support::Overloaded{
                    [&](const std::vector<DecisionTreeClassifier>& trees) {
                      return OptimizedRuntime{
                          OptimizedRuntime::ForestClassifier{lower_members(trees), trees.front().class_labels}};
                    },
                    [&](const std::vector<DecisionTreeRegressor>& trees) {
                      return OptimizedRuntime{OptimizedRuntime::ForestRegressor{lower_members(trees)}};
                    },
                },
                forest.members);
          },
          [&](const boosting::GradientBoostedTrees& ensemble) {
            // Extra weights past the stage count are dropped: only the first trees.size() are
            // copied, so weights and lowered trees pair up index by index. Example: 3 trees and 4
            // weights keep weights 0 to 2.
            VELTRANE_CHECK(ensemble.tree_weights.size() >= ensemble.trees.size(),
                           "a boosted model has a weight for every stage");
            std::vector<double> weights(ensemble.tree_weights.begin(),
                                        ensemble.tree_weights.begin() +
                                            static_cast<std::ptrdiff_t>(ensemble.trees.size()));
            // Classification boosting lowers to the binary classifier runtime and requires stored
            // class labels; every other task lowers as a regressor with the same weights and
            // base_score.
            if (ensemble.task == core::Task::Classification) {
              VELTRANE_CHECK(ensemble.class_labels.has_value(), "classification boosting stores class labels");
              return OptimizedRuntime{OptimizedRuntime::BoostedBinaryClassifier{
                  lower_members(ensemble.trees), std::move(weights), ensemble.base_score, *ensemble.class_labels}};
            }
            return OptimizedRuntime{OptimizedRuntime::BoostedRegressor{lower_members(ensemble.trees),
                                                                       std::move(weights), ensemble.base_score}};
          },
      },
      model.value);
}

}  // namespace

// Inverts the projection: map[projection[i]] = i, and every other feature stays kNotProjected.
// Example: n_features 5 and projection {4, 1} give map[4] = 0 and map[1] = 1. A feature listed
// twice keeps its later position.
CompactIndexMap compact_index_map(std::size_t n_features, std::span<const std::uint64_t> projection) {
  CompactIndexMap map(n_features, kNotProjected);
  for (std::size_t i = 0; i < projection.size(); ++i) {
    VELTRANE_CHECK(projection[i] < n_features, "a projected feature lies beyond the model's features");
    map[static_cast<std::size_t>(projection[i])] = i;
  }
  return map;
}

// Public entry point; all lowering work happens in lower.
OptimizedRuntime from_model(const core::Model& model, const CompactIndexMap& compact_indices,
                            const MissingFeatureSet& missing_features) {
  return lower(model, compact_indices, missing_features);
}

// Features past the preprocessing list have no missing bin, numeric features report their own
// missing_bin, and every other preprocessing kind uses the fixed bin 2.
std::optional<std::uint16_t> feature_missing_bin(const std::vector<core::FeaturePreprocessing>& preprocessing,
                                                 std::size_t feature) {
  if (feature >= preprocessing.size()) {
    return std::nullopt;
  }
  if (const auto* numeric = std::get_if<core::FeaturePreprocessing::Numeric>(&preprocessing[feature].value)) {
    return numeric->missing_bin;
  }
  return std::uint16_t{2};
}

// One class index per source, in source order, taken from classifier::stop_class_index; a source
// outside the arena fails the check.
std::vector<std::size_t> stop_class_indices(const std::vector<classifier::TreeNode>& nodes,
                                            std::span<const std::size_t> sources) {
  std::vector<std::size_t> indices;
  indices.reserve(sources.size());
  for (const std::size_t source : sources) {
    VELTRANE_CHECK(source < nodes.size(), "tree node index outside the node arena");
    indices.push_back(classifier::stop_class_index(nodes[source]));
  }
  return indices;
}

// The identity source list 0..n-1 yields one index per arena node, as the node-for-node classifier
// layout needs.
std::vector<std::size_t> stop_class_indices(const std::vector<classifier::TreeNode>& nodes) {
  std::vector<std::size_t> sources(nodes.size());
  std::iota(sources.begin(), sources.end(), std::size_t{0});
  return stop_class_indices(nodes, sources);
}

// Routes all count normalization in the runtime through the classifier's own function, so lowered
// probabilities match the model's.
std::vector<double> normalized_probabilities_from_counts(const std::vector<double>& counts) {
  return classifier::normalized_class_probabilities(counts);
}

}  // namespace veltrane::runtime
