/*
 * Turns a trained regression tree into predictions for one row and into a package tree, and
 * assembles a tree from loaded parts. Each public entry point first checks whether the structure
 * is oblivious. An oblivious tree maps a row to a leaf index through its level splits and reads
 * one value. A standard tree walks its node arena from the root to the node where the row stops
 * and reads that node's stored values. A leaf gives its single value, while a split or
 * multi-target leaf gives its list through `stored_values`, whose first entry is what single-value
 * prediction uses.
 */
#include "core/tree/regressor.h"

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/tree/node_walk.h"
#include "core/tree/tree_export.h"
#include "support/check.h"

namespace veltrane::regressor {

namespace {

// The arena index of the node where the row's walk stops: a leaf of either kind, or a split whose
// missing-value direction says `Node`.
std::size_t stop_node_index(const regression_tree_structure::Standard& structure, const data::TableAccess& table,
                            std::size_t row) {
  // `walk_to_stop_node` is handed a callback for each visited node: a child index keeps the walk
  // going and nullopt ends it at that node, so leaves answer nullopt here and the two routing
  // helpers decide for splits.
  return tree::walk_to_stop_node(
      structure.nodes, structure.root, [&](const RegressionNode& node) -> std::optional<std::size_t> {
        if (const auto* split = std::get_if<RegressionNode::BinarySplit>(&node.value)) {
          return tree::route_binary_split(*split, table, row);
        }
        if (const auto* split = std::get_if<RegressionNode::ObliqueSplit>(&node.value)) {
          return tree::route_oblique_split(*split, table, row);
        }
        return std::nullopt;  // a leaf of either kind
      });
}

double oblivious_value(const regression_tree_structure::Oblivious& structure, const data::TableAccess& table,
                       std::size_t row) {
  const std::size_t leaf = tree::oblivious_leaf_index(structure.splits, table, row);
  // The leaf index comes from the level splits alone, so this check is what ties it to the leaf
  // list: d levels address 2^d leaves, and `leaf_values` must hold that many.
  VELTRANE_CHECK(leaf < structure.leaf_values.size(), "oblivious leaf index outside the leaf list");
  return structure.leaf_values[leaf];
}

std::span<const double> stored_values(const RegressionNode& node) {
  const std::optional<std::span<const double>> values = std::visit(
      [](const auto& body) -> std::optional<std::span<const double>> {
        // Split bodies carry a `SplitValues` payload whose `TargetValues` is viewed through its
        // begin/end pointers, and a multi-target leaf's vector is viewed directly; a plain `Leaf`
        // has neither member and yields nullopt.
        if constexpr (requires { body.payload; }) {
          return std::span<const double>(body.payload.values.begin(), body.payload.values.end());
        } else if constexpr (requires { body.values; }) {
          return std::span<const double>(body.values);
        } else {
          return std::nullopt;
        }
      },
      node.value);
  // Callers must handle `Leaf` before calling, since it fails here, as does a split with an empty
  // value list; the returned span borrows from the node and is valid only as long as the node is.
  VELTRANE_CHECK(values.has_value() && !values->empty(), "regression node without stored values");
  return *values;
}

// The statistics of a split node of either kind; its own `values` have no place in the package.
template <class Split>
ir::NodeStats split_stats(const Split& split) {
  // Variance is read from the payload; the other statistics come straight from the split body.
  return ir::NodeStats{.sample_count = split.sample_count,
                       .impurity = split.impurity,
                       .gain = split.gain,
                       .variance = split.payload.variance};
}

ir::TreeDefinition node_tree_ir(const DecisionTreeRegressor& tree,
                                const regression_tree_structure::Standard& structure) {
  // Builds one package record per arena node, with `node_arena_ir` supplying each node's index and
  // depth; a single-target leaf exports its variance, while a multi-target leaf has none to
  // export.
  auto node_record = [&](const RegressionNode& node, std::size_t index, std::uint64_t depth) -> ir::NodeTreeNode {
    if (const auto* leaf = std::get_if<RegressionNode::Leaf>(&node.value)) {
      return {ir::NodeTreeNode::Leaf{
          .node_id = index,
          .depth = depth,
          .leaf = {ir::LeafPayload::RegressionValue{.value = leaf->value}},
          .stats = {.sample_count = leaf->sample_count, .variance = leaf->variance},
      }};
    }
    if (const auto* leaf = std::get_if<RegressionNode::MultiTargetLeaf>(&node.value)) {
      return {ir::NodeTreeNode::Leaf{
          .node_id = index,
          .depth = depth,
          .leaf = {ir::LeafPayload::MultiTargetRegressionValue{.values = leaf->values}},
          .stats = {.sample_count = leaf->sample_count},
      }};
    }
    if (const auto* split = std::get_if<RegressionNode::BinarySplit>(&node.value)) {
      return tree::binary_branch_ir(*split, index, depth, tree.feature_preprocessing, split_stats(*split));
    }
    // All four alternatives are covered, so after the three checks above the node can only be
    // oblique.
    const auto& oblique = std::get<RegressionNode::ObliqueSplit>(node.value);
    return tree::oblique_branch_ir(oblique, index, depth, split_stats(oblique));
  };
  return tree::node_arena_ir(structure.nodes, structure.root, node_record);
}

ir::TreeDefinition oblivious_tree_ir(const DecisionTreeRegressor& tree,
                                     const regression_tree_structure::Oblivious& structure) {
  return tree::oblivious_levels_ir(
      structure.splits,
      {structure.leaf_values.size(), structure.leaf_sample_counts.size(), structure.leaf_variances.size()},
      tree.feature_preprocessing, [&](std::size_t leaf) {
        return ir::IndexedLeaf{
            .leaf_index = leaf,
            .leaf = {ir::LeafPayload::RegressionValue{.value = structure.leaf_values[leaf]}},
            .stats = {.sample_count = structure.leaf_sample_counts[leaf],
                      .variance = structure.leaf_variances[leaf]},
        };
      });
}

}  // namespace

core::TreeType tree_type_of(RegressionTreeKind kind) {
  switch (kind) {
    case RegressionTreeKind::Cart:
      return core::TreeType::Cart;
    case RegressionTreeKind::Randomized:
      return core::TreeType::Randomized;
    case RegressionTreeKind::Oblivious:
      return core::TreeType::Oblivious;
  }
  // Reached only for a value outside the three enumerators, such as a raw byte 3 cast to the kind;
  // the return below just gives the function a value on every path.
  VELTRANE_CHECK(false, "unknown regression tree kind");
  return core::TreeType::Cart;
}

double DecisionTreeRegressor::predict_row(const data::TableAccess& table, std::size_t row) const {
  if (const auto* oblivious = std::get_if<RegressionTreeStructure::Oblivious>(&structure.value)) {
    return oblivious_value(*oblivious, table, row);
  }
  const auto& standard = std::get<RegressionTreeStructure::Standard>(structure.value);
  return stop_node_value(standard, stop_node_index(standard, table, row));
}

double stop_node_value(const RegressionTreeStructure::Standard& structure, std::size_t index) {
  VELTRANE_CHECK(index < structure.nodes.size(), "tree node index outside the node arena");
  const RegressionNode& node = structure.nodes[index];
  if (const auto* leaf = std::get_if<RegressionNode::Leaf>(&node.value)) {
    return leaf->value;
  }
  // For a split this is its own prediction for rows that stop on it; for a multi-target leaf it is
  // the first target.
  return stored_values(node).front();
}

std::vector<double> DecisionTreeRegressor::predict_all_row(const data::TableAccess& table, std::size_t row) const {
  if (const auto* oblivious = std::get_if<RegressionTreeStructure::Oblivious>(&structure.value)) {
    // An oblivious tree holds one value per leaf, so this vector always has exactly one entry.
    return {oblivious_value(*oblivious, table, row)};
  }
  const auto& standard = std::get<RegressionTreeStructure::Standard>(structure.value);
  return stop_node_values(standard, stop_node_index(standard, table, row));
}

std::vector<double> stop_node_values(const RegressionTreeStructure::Standard& structure, std::size_t index) {
  VELTRANE_CHECK(index < structure.nodes.size(), "tree node index outside the node arena");
  const RegressionNode& node = structure.nodes[index];
  if (const auto* leaf = std::get_if<RegressionNode::Leaf>(&node.value)) {
    return {leaf->value};
  }
  const std::span<const double> values = stored_values(node);
  // The values are copied out of the node, so the result stays valid after the tree is changed or
  // freed.
  return std::vector<double>(values.begin(), values.end());
}

ir::TreeDefinition DecisionTreeRegressor::to_ir_tree() const {
  if (const auto* oblivious = std::get_if<RegressionTreeStructure::Oblivious>(&structure.value)) {
    return oblivious_tree_ir(*this, *oblivious);
  }
  return node_tree_ir(*this, std::get<RegressionTreeStructure::Standard>(structure.value));
}

ir::TrainingMetadata DecisionTreeRegressor::training_metadata() const {
  // The task label and the tree type derived from `kind` are fixed here; everything else comes
  // from the tree's own fields.
  return tree::decision_tree_training_metadata("regression", tree_type_of(kind), criterion, canaries, options);
}

DecisionTreeRegressor DecisionTreeRegressor::from_ir_parts(RegressionTreeKind kind, core::Criterion criterion,
                                                           RegressionTreeStructure structure,
                                                           tree::DecisionTreeOptions options,
                                                           std::uint64_t num_features,
                                                           core::SharedFeaturePreprocessing feature_preprocessing,
                                                           std::uint64_t canaries) {
  // Nothing is checked here, so a malformed structure surfaces only through the index checks made
  // at prediction.
  DecisionTreeRegressor tree;
  tree.options = std::move(options);
  tree.feature_preprocessing = std::move(feature_preprocessing);
  tree.structure = std::move(structure);
  tree.num_features = num_features;
  tree.canaries = canaries;
  tree.kind = kind;
  tree.criterion = criterion;
  return tree;
}

}  // namespace veltrane::regressor
