#include "core/tree/classifier.h"

#include <cmath>
#include <string>
#include <utility>

#include "core/tree/classifier/ir_support.h"
#include "core/tree/oblique.h"
#include "support/check.h"

namespace veltrane::classifier {

namespace {

using core::MissingBranchDirection;

// Scans from index 0 and replaces the best only on a strictly greater count, so ties and NaN
// counts keep the lower index.
std::size_t majority_class_index(const std::vector<double>& counts) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < counts.size(); ++i) {
    if (counts[i] > counts[best]) {
      best = i;
    }
  }
  return best;
}

// Appended rather than concatenated: g++ 12 warns falsely on "f" + std::to_string(...).
std::string feature_name(std::size_t feature_index) {
  std::string name = "f";
  name += std::to_string(feature_index);
  return name;
}

double class_label(const DecisionTreeClassifier& tree, std::size_t class_index) {
  VELTRANE_CHECK(class_index < tree.class_labels.size(), "class index outside the class labels");
  return tree.class_labels[class_index];
}

// The arena index of the node where the row's walk stops. Every node kind stops on its own terms
// (a leaf, a `Node` direction, a multiway bin without branch); the caller reads the stop node's
// label or counts. Both the class and the probability walk use this one route, so they agree.
// The step count is bounded by the arena size: a walk through a tree visits distinct nodes, so
// more steps than nodes means the arena has a cycle.
std::size_t stop_node_index(const tree_structure::Standard& structure, const data::TableAccess& table,
                            std::size_t row) {
  const std::vector<TreeNode>& nodes = structure.nodes;
  std::size_t index = structure.root;
  for (std::size_t steps = 0;; ++steps) {
    VELTRANE_CHECK(index < nodes.size(), "tree node index outside the node arena");
    VELTRANE_CHECK(steps < nodes.size(), "tree walk longer than the node arena");
    const TreeNode& node = nodes[index];
    if (std::holds_alternative<TreeNode::Leaf>(node.value)) {
      return index;
    }
    if (const auto* split = std::get_if<TreeNode::BinarySplit>(&node.value)) {
      if (table.is_missing(split->feature_index, row)) {
        switch (split->missing_direction) {
          case MissingBranchDirection::Left:
            index = split->left_child;
            continue;
          case MissingBranchDirection::Right:
            index = split->right_child;
            continue;
          case MissingBranchDirection::Node:
            return index;
        }
        VELTRANE_CHECK(false, "unknown missing-value direction");
      }
      index = table.binned_value(split->feature_index, row) <= split->threshold_bin ? split->left_child
                                                                                     : split->right_child;
      continue;
    }
    if (const auto* split = std::get_if<TreeNode::MultiwaySplit>(&node.value)) {
      if (table.is_missing(split->feature_index, row)) {
        if (!split->missing_child.has_value()) {
          return index;
        }
        index = *split->missing_child;
        continue;
      }
      const std::uint16_t bin = table.binned_value(split->feature_index, row);
      const std::pair<std::uint16_t, std::size_t>* match = nullptr;
      for (const auto& branch : split->branches) {
        if (branch.first == bin) {
          match = &branch;
          break;
        }
      }
      if (match == nullptr) {
        return index;
      }
      index = match->second;
      continue;
    }
    const auto& split = std::get<TreeNode::ObliqueSplit>(node.value);
    VELTRANE_CHECK(split.feature_indices.size() == 2 && split.weights.size() == 2 &&
                       split.missing_directions.size() == 2,
                   "oblique split without exactly two features, weights and directions");
    const core::FeaturePair pair{split.feature_indices[0], split.feature_indices[1]};
    const std::uint8_t mask = core::missing_mask_for_pair(table, pair, row);
    MissingBranchDirection direction = MissingBranchDirection::Node;
    if (mask == 0) {
      // Accumulated from -0.0 in feature order: the same rounding as the training projection.
      double projection = -0.0;
      projection += split.weights[0] * table.feature_value(pair[0], row);
      projection += split.weights[1] * table.feature_value(pair[1], row);
      // A NaN projection fails the comparison and goes right, as it did in training.
      index = projection <= split.threshold ? split.left_child : split.right_child;
      continue;
    }
    if (mask == core::kFirstFeatureMissing) {
      direction = split.missing_directions[0];
    } else if (mask == core::kSecondFeatureMissing) {
      direction = split.missing_directions[1];
    } else if (split.missing_directions[0] != MissingBranchDirection::Node &&
               split.missing_directions[1] != MissingBranchDirection::Node) {
      // Both missing: the feature with the larger absolute weight decides, the first on ties.
      direction = std::abs(split.weights[0]) >= std::abs(split.weights[1]) ? split.missing_directions[0]
                                                                          : split.missing_directions[1];
    }
    switch (direction) {
      case MissingBranchDirection::Left:
        index = split.left_child;
        continue;
      case MissingBranchDirection::Right:
        index = split.right_child;
        continue;
      case MissingBranchDirection::Node:
        return index;
    }
    VELTRANE_CHECK(false, "unknown missing-value direction");
  }
}

// Most significant bit first: level 0 gives the top bit. A missing value compares like any other
// bin (the table's missing bin).
std::size_t oblivious_leaf_index(const tree_structure::Oblivious& structure, const data::TableAccess& table,
                                 std::size_t row) {
  VELTRANE_CHECK(structure.splits.size() < 64, "oblivious tree deeper than a leaf index holds");
  std::size_t leaf = 0;
  for (const ObliviousSplit& split : structure.splits) {
    leaf <<= 1;
    if (split.threshold_bin < table.binned_value(split.feature_index, row)) {
      leaf |= 1;
    }
  }
  return leaf;
}

const std::vector<double>& node_class_counts(const TreeNode& node) {
  return std::visit([](const auto& body) -> const std::vector<double>& { return body.class_counts; }, node.value);
}

double predict_class_label(const DecisionTreeClassifier& tree, const data::TableAccess& table, std::size_t row) {
  if (const auto* oblivious = std::get_if<TreeStructure::Oblivious>(&tree.structure.value)) {
    const std::size_t leaf = oblivious_leaf_index(*oblivious, table, row);
    VELTRANE_CHECK(leaf < oblivious->leaf_class_indices.size(), "oblivious leaf index outside the leaf list");
    return class_label(tree, oblivious->leaf_class_indices[leaf]);
  }
  const auto& standard = std::get<TreeStructure::Standard>(tree.structure.value);
  const TreeNode& node = standard.nodes[stop_node_index(standard, table, row)];
  if (const auto* leaf = std::get_if<TreeNode::Leaf>(&node.value)) {
    return class_label(tree, leaf->class_index);
  }
  if (const auto* split = std::get_if<TreeNode::MultiwaySplit>(&node.value)) {
    return class_label(tree, split->class_index);
  }
  // A binary or oblique split where a missing value's direction says to stop.
  return class_label(tree, majority_class_index(node_class_counts(node)));
}

std::vector<double> predict_class_probabilities(const DecisionTreeClassifier& tree, const data::TableAccess& table,
                                                std::size_t row) {
  if (const auto* oblivious = std::get_if<TreeStructure::Oblivious>(&tree.structure.value)) {
    const std::size_t leaf = oblivious_leaf_index(*oblivious, table, row);
    VELTRANE_CHECK(leaf < oblivious->leaf_class_counts.size(), "oblivious leaf index outside the leaf list");
    return normalized_class_probabilities(oblivious->leaf_class_counts[leaf]);
  }
  const auto& standard = std::get<TreeStructure::Standard>(tree.structure.value);
  return normalized_class_probabilities(node_class_counts(standard.nodes[stop_node_index(standard, table, row)]));
}

ir::NodeStats split_stats(std::size_t sample_count, double impurity, double gain, const std::vector<double>& counts) {
  return ir::NodeStats{.sample_count = sample_count, .impurity = impurity, .gain = gain, .class_counts = counts};
}

ir::LeafPayload class_payload(const DecisionTreeClassifier& tree, std::size_t class_index) {
  return ir::LeafPayload{ir::LeafPayload::ClassIndex{.class_index = class_index,
                                                     .class_value = class_label(tree, class_index)}};
}

ir::TreeDefinition node_tree_ir(const DecisionTreeClassifier& tree, const tree_structure::Standard& structure) {
  const std::vector<TreeNode>& nodes = structure.nodes;
  std::vector<std::size_t> depths(nodes.size(), 0);
  populate_depths(nodes, structure.root, 0, depths);

  ir::TreeDefinition::NodeTree result{.tree_id = 0, .weight = 1.0, .root_node_id = structure.root, .nodes = {}};
  result.nodes.reserve(nodes.size());
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    const TreeNode& node = nodes[index];
    const std::uint64_t depth = depths[index];
    if (const auto* leaf = std::get_if<TreeNode::Leaf>(&node.value)) {
      result.nodes.push_back({ir::NodeTreeNode::Leaf{
          .node_id = index,
          .depth = depth,
          .leaf = class_payload(tree, leaf->class_index),
          .stats = {.sample_count = leaf->sample_count, .class_counts = leaf->class_counts},
      }});
    } else if (const auto* split = std::get_if<TreeNode::BinarySplit>(&node.value)) {
      result.nodes.push_back({ir::NodeTreeNode::BinaryBranch{
          .node_id = index,
          .depth = depth,
          .split = binary_split_ir(split->feature_index, split->threshold_bin, split->missing_direction,
                                   tree.feature_preprocessing),
          .children = {.left = split->left_child, .right = split->right_child},
          .stats = split_stats(split->sample_count, split->impurity, split->gain, split->class_counts),
      }});
    } else if (const auto* split = std::get_if<TreeNode::ObliqueSplit>(&node.value)) {
      result.nodes.push_back({ir::NodeTreeNode::BinaryBranch{
          .node_id = index,
          .depth = depth,
          .split = oblique_split_ir(split->feature_indices, split->weights, split->missing_directions,
                                    split->threshold),
          .children = {.left = split->left_child, .right = split->right_child},
          .stats = split_stats(split->sample_count, split->impurity, split->gain, split->class_counts),
      }});
    } else {
      const auto& multiway = std::get<TreeNode::MultiwaySplit>(node.value);
      ir::NodeTreeNode::MultiwayBranch branch_node{
          .node_id = index,
          .depth = depth,
          .split = {.split_type = "binned_value_multiway",
                    .feature_index = multiway.feature_index,
                    .feature_name = feature_name(multiway.feature_index),
                    .comparison_dtype = "uint16"},
          .branches = {},
          .unmatched_leaf = class_payload(tree, multiway.class_index),
          .stats = split_stats(multiway.sample_count, multiway.impurity, multiway.gain, multiway.class_counts),
      };
      // The missing child is not written: it is also the branch of the missing bin.
      branch_node.branches.reserve(multiway.branches.size());
      for (const auto& [bin, child] : multiway.branches) {
        branch_node.branches.push_back({.bin = bin, .child = child});
      }
      result.nodes.push_back({std::move(branch_node)});
    }
  }
  return ir::TreeDefinition{std::move(result)};
}

ir::TreeDefinition oblivious_tree_ir(const DecisionTreeClassifier& tree, const tree_structure::Oblivious& structure) {
  const std::size_t depth = structure.splits.size();
  VELTRANE_CHECK(depth < 64, "oblivious tree deeper than a leaf index holds");
  const std::size_t leaf_count = std::size_t{1} << depth;
  VELTRANE_CHECK(structure.leaf_class_indices.size() == leaf_count &&
                     structure.leaf_sample_counts.size() == leaf_count &&
                     structure.leaf_class_counts.size() == leaf_count,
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
    const ObliviousSplit& split = structure.splits[level];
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
        .leaf = class_payload(tree, structure.leaf_class_indices[leaf]),
        .stats = {.sample_count = structure.leaf_sample_counts[leaf],
                  .class_counts = structure.leaf_class_counts[leaf]},
    });
  }
  return ir::TreeDefinition{std::move(result)};
}

}  // namespace

void predict_classifier_tree_rows(const DecisionTreeClassifier& tree, const data::TableAccess& table,
                                  std::size_t first_row, std::size_t end_row, std::vector<double>& output) {
  for (std::size_t row = first_row; row < end_row; ++row) {
    output.push_back(predict_class_label(tree, table, row));
  }
}

void predict_classifier_tree_probabilities(const DecisionTreeClassifier& tree, const data::TableAccess& table,
                                           std::size_t first_row, std::size_t end_row,
                                           std::vector<std::vector<double>>& output) {
  for (std::size_t row = first_row; row < end_row; ++row) {
    output.push_back(predict_class_probabilities(tree, table, row));
  }
}

std::vector<double> normalized_class_probabilities(const std::vector<double>& counts) {
  double total = -0.0;
  for (const double count : counts) {
    total += count;
  }
  if (total == 0.0) {
    return std::vector<double>(counts.size(), 0.0);
  }
  std::vector<double> probabilities;
  probabilities.reserve(counts.size());
  for (const double count : counts) {
    probabilities.push_back(count / total);
  }
  return probabilities;
}

ir::TreeDefinition DecisionTreeClassifier::to_ir_tree() const {
  if (const auto* oblivious = std::get_if<TreeStructure::Oblivious>(&structure.value)) {
    return oblivious_tree_ir(*this, *oblivious);
  }
  return node_tree_ir(*this, std::get<TreeStructure::Standard>(structure.value));
}

ir::TrainingMetadata DecisionTreeClassifier::training_metadata() const {
  ir::TrainingMetadata metadata;
  metadata.algorithm = "dt";
  metadata.task = "classification";
  metadata.tree_type = std::string(core::lowercase_name(tree_type));
  metadata.criterion = std::string(core::lowercase_name(criterion));
  metadata.canaries = canaries;
  metadata.compute_oob = false;
  metadata.max_depth = options.max_depth;
  metadata.min_samples_split = options.min_samples_split;
  metadata.min_samples_leaf = options.min_samples_leaf;
  if (options.max_features.has_value()) {
    metadata.max_features = *options.max_features;
  }
  metadata.class_labels = class_labels;
  return metadata;
}

}  // namespace veltrane::classifier
