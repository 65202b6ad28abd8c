#include "core/tree/regressor.h"

#include <cmath>
#include <string>
#include <utility>

#include "core/tree/classifier/ir_support.h"
#include "core/tree/oblique.h"
#include "support/check.h"

namespace veltrane::regressor {

namespace {

using core::MissingBranchDirection;

// The arena index of the node where the row's walk stops: a leaf of either kind, or a split whose
// missing-value direction says `Node`. More steps than nodes means the arena has a cycle.
std::size_t stop_node_index(const regression_tree_structure::Standard& structure, const data::TableAccess& table,
                            std::size_t row) {
  const std::vector<RegressionNode>& nodes = structure.nodes;
  std::size_t index = structure.root;
  for (std::size_t steps = 0;; ++steps) {
    VELTRANE_CHECK(index < nodes.size(), "tree node index outside the node arena");
    VELTRANE_CHECK(steps < nodes.size(), "tree walk longer than the node arena");
    const RegressionNode& node = nodes[index];
    MissingBranchDirection direction = MissingBranchDirection::Node;
    std::size_t left = 0;
    std::size_t right = 0;
    if (const auto* split = std::get_if<RegressionNode::BinarySplit>(&node.value)) {
      if (!table.is_missing(split->feature_index, row)) {
        index = table.binned_value(split->feature_index, row) <= split->threshold_bin ? split->left_child
                                                                                       : split->right_child;
        continue;
      }
      direction = split->missing_direction;
      left = split->left_child;
      right = split->right_child;
    } else if (const auto* split = std::get_if<RegressionNode::ObliqueSplit>(&node.value)) {
      VELTRANE_CHECK(split->feature_indices.size() == 2 && split->weights.size() == 2 &&
                         split->missing_directions.size() == 2,
                     "oblique split without exactly two features, weights and directions");
      const core::FeaturePair pair{split->feature_indices[0], split->feature_indices[1]};
      const std::uint8_t mask = core::missing_mask_for_pair(table, pair, row);
      if (mask == 0) {
        // Accumulated from -0.0 in feature order: the same rounding as the training projection.
        double projection = -0.0;
        projection += split->weights[0] * table.feature_value(pair[0], row);
        projection += split->weights[1] * table.feature_value(pair[1], row);
        // A NaN projection fails the comparison and goes right, as it did in training.
        index = projection <= split->threshold ? split->left_child : split->right_child;
        continue;
      }
      if (mask == core::kFirstFeatureMissing) {
        direction = split->missing_directions[0];
      } else if (mask == core::kSecondFeatureMissing) {
        direction = split->missing_directions[1];
      } else if (split->missing_directions[0] != MissingBranchDirection::Node &&
                 split->missing_directions[1] != MissingBranchDirection::Node) {
        // Both missing: the feature with the larger absolute weight decides, the first on ties.
        direction = std::abs(split->weights[0]) >= std::abs(split->weights[1]) ? split->missing_directions[0]
                                                                              : split->missing_directions[1];
      }
      left = split->left_child;
      right = split->right_child;
    } else {
      return index;  // a leaf of either kind
    }
    switch (direction) {
      case MissingBranchDirection::Left:
        index = left;
        continue;
      case MissingBranchDirection::Right:
        index = right;
        continue;
      case MissingBranchDirection::Node:
        return index;
    }
    VELTRANE_CHECK(false, "unknown missing-value direction");
  }
}

std::size_t oblivious_leaf_index(const regression_tree_structure::Oblivious& structure,
                                 const data::TableAccess& table, std::size_t row) {
  VELTRANE_CHECK(structure.splits.size() < 64, "oblivious tree deeper than a leaf index holds");
  std::size_t leaf = 0;
  for (const RegressionObliviousSplit& split : structure.splits) {
    leaf <<= 1;
    if (split.threshold_bin < table.binned_value(split.feature_index, row)) {
      leaf |= 1;
    }
  }
  return leaf;
}

double oblivious_value(const regression_tree_structure::Oblivious& structure, const data::TableAccess& table,
                       std::size_t row) {
  const std::size_t leaf = oblivious_leaf_index(structure, table, row);
  VELTRANE_CHECK(leaf < structure.leaf_values.size(), "oblivious leaf index outside the leaf list");
  return structure.leaf_values[leaf];
}

const std::vector<double>& stored_values(const RegressionNode& node) {
  const std::vector<double>* values = std::visit(
      [](const auto& body) -> const std::vector<double>* {
        if constexpr (requires { body.values; }) {
          return &body.values;
        } else {
          return nullptr;
        }
      },
      node.value);
  VELTRANE_CHECK(values != nullptr && !values->empty(), "regression node without stored values");
  return *values;
}

ir::NodeStats split_stats(std::size_t sample_count, double impurity, double gain, std::optional<double> variance) {
  return ir::NodeStats{.sample_count = sample_count, .impurity = impurity, .gain = gain, .variance = variance};
}

ir::TreeDefinition node_tree_ir(const DecisionTreeRegressor& tree,
                                const regression_tree_structure::Standard& structure) {
  const std::vector<RegressionNode>& nodes = structure.nodes;
  std::vector<std::size_t> depths(nodes.size(), 0);
  populate_depths(nodes, structure.root, 0, depths);

  ir::TreeDefinition::NodeTree result{.tree_id = 0, .weight = 1.0, .root_node_id = structure.root, .nodes = {}};
  result.nodes.reserve(nodes.size());
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    const RegressionNode& node = nodes[index];
    const std::uint64_t depth = depths[index];
    if (const auto* leaf = std::get_if<RegressionNode::Leaf>(&node.value)) {
      result.nodes.push_back({ir::NodeTreeNode::Leaf{
          .node_id = index,
          .depth = depth,
          .leaf = {ir::LeafPayload::RegressionValue{.value = leaf->value}},
          .stats = {.sample_count = leaf->sample_count, .variance = leaf->variance},
      }});
    } else if (const auto* leaf = std::get_if<RegressionNode::MultiTargetLeaf>(&node.value)) {
      result.nodes.push_back({ir::NodeTreeNode::Leaf{
          .node_id = index,
          .depth = depth,
          .leaf = {ir::LeafPayload::MultiTargetRegressionValue{.values = leaf->values}},
          .stats = {.sample_count = leaf->sample_count},
      }});
    } else if (const auto* split = std::get_if<RegressionNode::BinarySplit>(&node.value)) {
      // The split's own `values` have no place in the package.
      result.nodes.push_back({ir::NodeTreeNode::BinaryBranch{
          .node_id = index,
          .depth = depth,
          .split = binary_split_ir(split->feature_index, split->threshold_bin, split->missing_direction,
                                   tree.feature_preprocessing),
          .children = {.left = split->left_child, .right = split->right_child},
          .stats = split_stats(split->sample_count, split->impurity, split->gain, split->variance),
      }});
    } else {
      const auto& oblique = std::get<RegressionNode::ObliqueSplit>(node.value);
      result.nodes.push_back({ir::NodeTreeNode::BinaryBranch{
          .node_id = index,
          .depth = depth,
          .split = classifier::oblique_split_ir(oblique.feature_indices, oblique.weights,
                                                oblique.missing_directions, oblique.threshold),
          .children = {.left = oblique.left_child, .right = oblique.right_child},
          .stats = split_stats(oblique.sample_count, oblique.impurity, oblique.gain, oblique.variance),
      }});
    }
  }
  return ir::TreeDefinition{std::move(result)};
}

ir::TreeDefinition oblivious_tree_ir(const DecisionTreeRegressor& tree,
                                     const regression_tree_structure::Oblivious& structure) {
  const std::size_t depth = structure.splits.size();
  VELTRANE_CHECK(depth < 64, "oblivious tree deeper than a leaf index holds");
  const std::size_t leaf_count = std::size_t{1} << depth;
  VELTRANE_CHECK(structure.leaf_values.size() == leaf_count && structure.leaf_sample_counts.size() == leaf_count &&
                     structure.leaf_variances.size() == leaf_count,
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
    const RegressionObliviousSplit& split = structure.splits[level];
    result.levels.push_back({
        .level = level,
        .split = oblivious_split_ir(split.feature_index, split.threshold_bin, tree.feature_preprocessing),
        .stats = {.sample_count = split.sample_count, .impurity = split.impurity, .gain = split.gain},
    });
  }
  result.leaves.reserve(leaf_count);
  for (std::size_t leaf = 0; leaf < leaf_count; ++leaf) {
    result.leaves.push_back({
        .leaf_index = leaf,
        .leaf = {ir::LeafPayload::RegressionValue{.value = structure.leaf_values[leaf]}},
        .stats = {.sample_count = structure.leaf_sample_counts[leaf], .variance = structure.leaf_variances[leaf]},
    });
  }
  return ir::TreeDefinition{std::move(result)};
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
  VELTRANE_CHECK(false, "unknown regression tree kind");
  return core::TreeType::Cart;
}

double DecisionTreeRegressor::predict_row(const data::TableAccess& table, std::size_t row) const {
  if (const auto* oblivious = std::get_if<RegressionTreeStructure::Oblivious>(&structure.value)) {
    return oblivious_value(*oblivious, table, row);
  }
  const auto& standard = std::get<RegressionTreeStructure::Standard>(structure.value);
  const RegressionNode& node = standard.nodes[stop_node_index(standard, table, row)];
  if (const auto* leaf = std::get_if<RegressionNode::Leaf>(&node.value)) {
    return leaf->value;
  }
  return stored_values(node).front();
}

std::vector<double> DecisionTreeRegressor::predict_all_row(const data::TableAccess& table, std::size_t row) const {
  if (const auto* oblivious = std::get_if<RegressionTreeStructure::Oblivious>(&structure.value)) {
    return {oblivious_value(*oblivious, table, row)};
  }
  const auto& standard = std::get<RegressionTreeStructure::Standard>(structure.value);
  const RegressionNode& node = standard.nodes[stop_node_index(standard, table, row)];
  if (const auto* leaf = std::get_if<RegressionNode::Leaf>(&node.value)) {
    return {leaf->value};
  }
  return stored_values(node);
}

ir::TreeDefinition DecisionTreeRegressor::to_ir_tree() const {
  if (const auto* oblivious = std::get_if<RegressionTreeStructure::Oblivious>(&structure.value)) {
    return oblivious_tree_ir(*this, *oblivious);
  }
  return node_tree_ir(*this, std::get<RegressionTreeStructure::Standard>(structure.value));
}

ir::TrainingMetadata DecisionTreeRegressor::training_metadata() const {
  ir::TrainingMetadata metadata;
  metadata.algorithm = "dt";
  metadata.task = "regression";
  metadata.tree_type = std::string(core::lowercase_name(tree_type_of(kind)));
  metadata.criterion = std::string(core::lowercase_name(criterion));
  metadata.canaries = canaries;
  metadata.compute_oob = false;
  metadata.max_depth = options.max_depth;
  metadata.min_samples_split = options.min_samples_split;
  metadata.min_samples_leaf = options.min_samples_leaf;
  if (options.max_features.has_value()) {
    metadata.max_features = *options.max_features;
  }
  return metadata;
}

DecisionTreeRegressor DecisionTreeRegressor::from_ir_parts(RegressionTreeKind kind, core::Criterion criterion,
                                                           RegressionTreeStructure structure,
                                                           core::DecisionTreeOptions options,
                                                           std::uint64_t num_features,
                                                           std::vector<core::FeaturePreprocessing> feature_preprocessing,
                                                           std::uint64_t canaries) {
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

ir::BinarySplit binary_split_ir(std::size_t feature_index, std::uint16_t threshold_bin,
                                core::MissingBranchDirection missing_direction,
                                const std::vector<core::FeaturePreprocessing>& feature_preprocessing) {
  return classifier::binary_split_ir(feature_index, threshold_bin, missing_direction, feature_preprocessing);
}

ir::ObliviousSplit oblivious_split_ir(std::size_t feature_index, std::uint16_t threshold_bin,
                                      const std::vector<core::FeaturePreprocessing>& feature_preprocessing) {
  return classifier::oblivious_split_ir(feature_index, threshold_bin, feature_preprocessing);
}

void populate_depths(const std::vector<RegressionNode>& nodes, std::size_t node_index, std::size_t depth,
                     std::vector<std::size_t>& depths) {
  // An explicit stack popped in the recursive order (left subtree before right). A tree visits
  // each node once, so more visits than nodes means a cycle or a shared child.
  std::vector<std::pair<std::size_t, std::size_t>> pending{{node_index, depth}};
  std::size_t visits = 0;
  while (!pending.empty()) {
    const auto [index, node_depth] = pending.back();
    pending.pop_back();
    VELTRANE_CHECK(index < nodes.size() && index < depths.size(), "tree node index outside the node arena");
    VELTRANE_CHECK(visits < nodes.size(), "tree node reached more than once");
    ++visits;
    depths[index] = node_depth;
    const RegressionNode& node = nodes[index];
    if (const auto* split = std::get_if<RegressionNode::BinarySplit>(&node.value)) {
      pending.emplace_back(split->right_child, node_depth + 1);
      pending.emplace_back(split->left_child, node_depth + 1);
    } else if (const auto* split = std::get_if<RegressionNode::ObliqueSplit>(&node.value)) {
      pending.emplace_back(split->right_child, node_depth + 1);
      pending.emplace_back(split->left_child, node_depth + 1);
    }
  }
}

}  // namespace veltrane::regressor
