/*
 * Predicts class labels and class probabilities for rows with a decision-tree classifier, and
 * writes the tree out as an IR tree definition. For an oblivious tree, the level splits give a
 * row's leaf index, and that leaf's class index or class counts give the answer. For a standard
 * tree, both predictions follow one walk to a stop node and read that node's class index or
 * counts. A stop node can be a split as well as a leaf: a multiway split carries its own class,
 * and a binary or oblique split falls back to the majority of its class counts. The export builds
 * one record per node, or per level and leaf, carrying the node's statistics and its class
 * payloads.
 */
#include "core/tree/classifier.h"

#include <optional>
#include <string>
#include <utility>

#include "core/tree/node_walk.h"
#include "core/tree/tree_export.h"
#include "support/check.h"

namespace veltrane::classifier {

namespace {

// Appended rather than concatenated: g++ 12 warns falsely on "f" + std::to_string(...).
std::string feature_name(std::size_t feature_index) {
  std::string name = "f";
  name += std::to_string(feature_index);
  return name;
}

double class_label(const DecisionTreeClassifier& tree, std::size_t class_index) {
  // A class index outside the labels is a broken invariant and is reported through the check, not
  // read.
  VELTRANE_CHECK(class_index < tree.class_labels.size(), "class index outside the class labels");
  return tree.class_labels[class_index];
}

// The arena index of the node where the row's walk stops. Every node kind stops on its own terms
// (a leaf, a `Node` direction, a multiway bin without branch); the caller reads the stop node's
// label or counts. Both the class and the probability walk use this one route, so they agree.
std::size_t stop_node_index(const tree_structure::Standard& structure, const data::TableAccess& table,
                            std::size_t row) {
  // Returns the arena index of the child to move to, or none to stop at this node.
  auto next = [&](const TreeNode& node) -> std::optional<std::size_t> {
    if (std::holds_alternative<TreeNode::Leaf>(node.value)) {
      return std::nullopt;
    }
    if (const auto* split = std::get_if<TreeNode::BinarySplit>(&node.value)) {
      return tree::route_binary_split(*split, table, row);
    }
    if (const auto* split = std::get_if<TreeNode::MultiwaySplit>(&node.value)) {
      // Missing is tested before binned_value is read, so a missing cell never matches a branch by
      // its bin.
      if (table.is_missing(split->feature_index, row)) {
        return split->missing_child;  // none when training saw no missing value here
      }
      const std::uint16_t bin = table.binned_value(split->feature_index, row);
      // A linear scan over the branches. A bin with no branch stops the walk here, and
      // stop_class_index then yields the multiway split's own class.
      for (const auto& [branch_bin, child] : split->branches) {
        if (branch_bin == bin) {
          return child;
        }
      }
      return std::nullopt;
    }
    // Whatever is not a leaf, binary or multiway split is taken as oblique.
    return tree::route_oblique_split(std::get<TreeNode::ObliqueSplit>(node.value), table, row);
  };
  return tree::walk_to_stop_node(structure.nodes, structure.root, next);
}

const std::vector<double>& node_class_counts(const TreeNode& node) {
  // body_class_counts is chosen by the node body's type, so each node kind, leaf or split, gives
  // its own stored counts.
  return std::visit([](const auto& body) -> const std::vector<double>& { return body_class_counts(body); },
                    node.value);
}

double stop_class_label(const DecisionTreeClassifier& tree, const TreeNode& node) {
  return class_label(tree, stop_class_index(node));
}

double predict_class_label(const DecisionTreeClassifier& tree, const data::TableAccess& table, std::size_t row) {
  // Oblivious trees bypass the node walk: the leaf index comes straight from the level splits.
  if (const auto* oblivious = std::get_if<TreeStructure::Oblivious>(&tree.structure.value)) {
    const std::size_t leaf = tree::oblivious_leaf_index(oblivious->splits, table, row);
    VELTRANE_CHECK(leaf < oblivious->leaf_class_indices.size(), "oblivious leaf index outside the leaf list");
    return class_label(tree, oblivious->leaf_class_indices[leaf]);
  }
  const auto& standard = std::get<TreeStructure::Standard>(tree.structure.value);
  return stop_class_label(tree, standard.nodes[stop_node_index(standard, table, row)]);
}

std::vector<double> predict_class_probabilities(const DecisionTreeClassifier& tree, const data::TableAccess& table,
                                                std::size_t row) {
  if (const auto* oblivious = std::get_if<TreeStructure::Oblivious>(&tree.structure.value)) {
    const std::size_t leaf = tree::oblivious_leaf_index(oblivious->splits, table, row);
    VELTRANE_CHECK(leaf < oblivious->leaf_class_counts.size(), "oblivious leaf index outside the leaf list");
    return normalized_class_probabilities(oblivious->leaf_class_counts[leaf]);
  }
  const auto& standard = std::get<TreeStructure::Standard>(tree.structure.value);
  // Probabilities come from the stop node's counts, so they agree with the label read from the
  // same node.
  return normalized_class_probabilities(node_class_counts(standard.nodes[stop_node_index(standard, table, row)]));
}

// The statistics of a split node of any kind.
template <class Split>
ir::NodeStats split_stats(const Split& split) {
  // Split nodes carry impurity and gain. Leaf records, built separately, carry only the sample
  // count and class counts.
  return ir::NodeStats{.sample_count = split.sample_count,
                       .impurity = split.impurity,
                       .gain = split.gain,
                       .class_counts = body_class_counts(split)};
}

ir::LeafPayload class_payload(const DecisionTreeClassifier& tree, std::size_t class_index) {
  return ir::LeafPayload{ir::LeafPayload::ClassIndex{.class_index = class_index,
                                                     .class_value = class_label(tree, class_index)}};
}

ir::TreeDefinition node_tree_ir(const DecisionTreeClassifier& tree, const tree_structure::Standard& structure) {
  // Called by node_arena_ir for each node with its arena index and depth. Each node kind maps to
  // its IR record.
  auto node_record = [&](const TreeNode& node, std::size_t index, std::uint64_t depth) -> ir::NodeTreeNode {
    if (const auto* leaf = std::get_if<TreeNode::Leaf>(&node.value)) {
      return {ir::NodeTreeNode::Leaf{
          .node_id = index,
          .depth = depth,
          .leaf = class_payload(tree, leaf->class_index),
          .stats = {.sample_count = leaf->sample_count, .class_counts = leaf->class_counts},
      }};
    }
    if (const auto* split = std::get_if<TreeNode::BinarySplit>(&node.value)) {
      return tree::binary_branch_ir(*split, index, depth, tree.feature_preprocessing, split_stats(*split));
    }
    if (const auto* split = std::get_if<TreeNode::ObliqueSplit>(&node.value)) {
      return tree::oblique_branch_ir(*split, index, depth, split_stats(*split));
    }
    const auto& multiway = std::get<TreeNode::MultiwaySplit>(node.value);
    // The multiway split's own class becomes the unmatched leaf, matching what prediction returns
    // for a bin without a branch.
    ir::NodeTreeNode::MultiwayBranch branch_node{
        .node_id = index,
        .depth = depth,
        .split = {.split_type = "binned_value_multiway",
                  .feature_index = multiway.feature_index,
                  .feature_name = feature_name(multiway.feature_index),
                  .comparison_dtype = "uint16"},
        .branches = {},
        .unmatched_leaf = class_payload(tree, multiway.class_index),
        .stats = split_stats(multiway),
    };
    // The missing child is not written: it is also the branch of the missing bin.
    branch_node.branches.reserve(multiway.branches.size());
    for (const auto& [bin, child] : multiway.branches) {
      branch_node.branches.push_back({.bin = bin, .child = child});
    }
    return {std::move(branch_node)};
  };
  return tree::node_arena_ir(structure.nodes, structure.root, node_record);
}

ir::TreeDefinition oblivious_tree_ir(const DecisionTreeClassifier& tree, const tree_structure::Oblivious& structure) {
  return tree::oblivious_levels_ir(
      structure.splits,
      {structure.leaf_class_indices.size(), structure.leaf_sample_counts.size(), structure.leaf_class_counts.size()},
      tree.feature_preprocessing, [&](std::size_t leaf) {
        // Builds each leaf from the three parallel leaf lists at the same index.
        return ir::IndexedLeaf{
            .leaf_index = leaf,
            .leaf = class_payload(tree, structure.leaf_class_indices[leaf]),
            .stats = {.sample_count = structure.leaf_sample_counts[leaf],
                      .class_counts = structure.leaf_class_counts[leaf]},
        };
      });
}

}  // namespace

// Appends one label per row of [first_row, end_row) without clearing output. An empty range
// appends nothing.
void predict_classifier_tree_rows(const DecisionTreeClassifier& tree, const data::TableAccess& table,
                                  std::size_t first_row, std::size_t end_row, std::vector<double>& output) {
  for (std::size_t row = first_row; row < end_row; ++row) {
    output.push_back(predict_class_label(tree, table, row));
  }
}

// Same as the label loop: one probability vector per row is appended, in row order.
void predict_classifier_tree_probabilities(const DecisionTreeClassifier& tree, const data::TableAccess& table,
                                           std::size_t first_row, std::size_t end_row,
                                           std::vector<std::vector<double>>& output) {
  for (std::size_t row = first_row; row < end_row; ++row) {
    output.push_back(predict_class_probabilities(tree, table, row));
  }
}

double stop_node_class_label(const DecisionTreeClassifier& tree, const tree_structure::Standard& structure,
                             std::size_t index) {
  // The index is checked before the arena is read, as with stop_node_class_probabilities.
  VELTRANE_CHECK(index < structure.nodes.size(), "tree node index outside the node arena");
  return stop_class_label(tree, structure.nodes[index]);
}

std::size_t stop_class_index(const TreeNode& node) {
  if (const auto* leaf = std::get_if<TreeNode::Leaf>(&node.value)) {
    return leaf->class_index;
  }
  if (const auto* split = std::get_if<TreeNode::MultiwaySplit>(&node.value)) {
    return split->class_index;
  }
  // A binary or oblique split where a missing value's direction says to stop.
  return majority_class_index(node_class_counts(node));
}

std::vector<double> stop_node_class_probabilities(const tree_structure::Standard& structure, std::size_t index) {
  VELTRANE_CHECK(index < structure.nodes.size(), "tree node index outside the node arena");
  return normalized_class_probabilities(node_class_counts(structure.nodes[index]));
}

// Ties go to the lower index because the comparison is strict. For counts {3, 5, 5} the result is
// 1. An empty list gives 0, and a NaN count never wins.
std::size_t majority_class_index(std::span<const double> counts) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < counts.size(); ++k) {
    if (counts[k] > counts[best]) {
      best = k;
    }
  }
  return best;
}

std::vector<double> normalized_class_probabilities(const std::vector<double>& counts) {
  // -0.0 is the exact additive identity, so the sum of the counts is not changed by the starting
  // value.
  double total = -0.0;
  for (const double count : counts) {
    total += count;
  }
  // All-zero or empty counts give all-zero probabilities, not NaN. Counts {1, 3} give {0.25,
  // 0.75}.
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
  // Export follows the same split between structure kinds as prediction.
  if (const auto* oblivious = std::get_if<TreeStructure::Oblivious>(&structure.value)) {
    return oblivious_tree_ir(*this, *oblivious);
  }
  return node_tree_ir(*this, std::get<TreeStructure::Standard>(structure.value));
}

ir::TrainingMetadata DecisionTreeClassifier::training_metadata() const {
  // The shared tree metadata is extended with the class labels, which only a classifier has.
  ir::TrainingMetadata metadata =
      tree::decision_tree_training_metadata("classification", tree_type, criterion, canaries, options);
  metadata.class_labels = class_labels;
  return metadata;
}

}  // namespace veltrane::classifier
