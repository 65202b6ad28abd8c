/*
 * Flattens one exported tree into introspection table rows. A node tree gives one row per node,
 * plus an extra unmatched-leaf row after each multiway node. An oblivious tree gives one row per
 * level followed by one row per leaf. Split and leaf fields are read back from each record's JSON
 * form, so any key a split kind lacks leaves its field null. append_tree_rows picks the tree,
 * summarizes it and dispatches by representation; if an oblivious tree fails partway through, the
 * rows are cut back to their length on entry.
 */
#include "core/tree_rows.h"

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/ir/writer.h"
#include "support/json_value.h"

namespace veltrane::core {

using package::IntrospectionError;

namespace {

using support::JsonValue;

// Only an unsigned JSON integer counts; any other kind of value gives nullopt, as a missing key
// does.
std::optional<std::uint64_t> unsigned_member(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.find(key);
  if (member == nullptr) return std::nullopt;
  if (const auto* n = std::get_if<std::uint64_t>(&member->value)) return *n;
  return std::nullopt;
}

std::optional<std::string> text_member(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.find(key);
  if (member == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&member->value)) return *text;
  return std::nullopt;
}

// Accepts either a double or an unsigned integer, widening the integer to double.
std::optional<double> number_member(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.find(key);
  if (member == nullptr) return std::nullopt;
  if (const auto* x = std::get_if<double>(&member->value)) return *x;
  if (const auto* n = std::get_if<std::uint64_t>(&member->value)) return static_cast<double>(*n);
  return std::nullopt;
}

// The six split fields, from the split's JSON value: a key that is missing or of another kind
// leaves its field null. An oblique split has no single feature and no threshold bin.
void split_details(const JsonValue& split, TreeDataFrameRow& row) {
  row.split_feature = unsigned_member(split, "feature_index");
  row.split_feature_name = text_member(split, "feature_name");
  row.split_type = text_member(split, "split_type");
  const std::optional<std::uint64_t> bin = unsigned_member(split, "threshold_bin");
  // A bin above 65535 cannot fit the uint16 field, so it is left null rather than wrapped.
  if (bin && *bin <= 0xFFFF) row.threshold_bin = static_cast<std::uint16_t>(*bin);
  row.threshold_upper_bound = number_member(split, "threshold_upper_bound");
  row.operator_ = text_member(split, "operator");
}

// The three leaf fields, from the payload's JSON value. A multi-target leaf has none of them.
void leaf_payload_details(const JsonValue& leaf, const std::optional<std::vector<std::string>>& string_labels,
                          TreeDataFrameRow& row) {
  const std::optional<std::string> kind = text_member(leaf, "prediction_kind");
  // An optional compared to a literal is false when the key is missing, so neither branch runs and
  // all three leaf fields stay null.
  if (kind == "class_index") {
    row.leaf_class_index = unsigned_member(leaf, "class_index");
    row.leaf_value = number_member(leaf, "class_value");
    // The label is set only when labels were given and the index is in range; for example, index 3
    // with two labels leaves leaf_label null.
    if (string_labels && row.leaf_class_index && *row.leaf_class_index < string_labels->size()) {
      row.leaf_label = (*string_labels)[*row.leaf_class_index];
    }
  } else if (kind == "regression_value") {
    row.leaf_value = number_member(leaf, "value");
  }
}

void stats_details(const ir::NodeStats& stats, TreeDataFrameRow& row) {
  row.sample_count = stats.sample_count;
  row.impurity = stats.impurity;
  row.gain = stats.gain;
  row.variance = stats.variance;
  row.class_counts = stats.class_counts;
}

std::string decimal(std::uint64_t id) { return std::to_string(id); }

// For example, numbered("level_", 2) gives "level_2".
std::string numbered(std::string_view prefix, std::uint64_t i) {
  std::string text(prefix);
  text += std::to_string(i);
  return text;
}

TreeDataFrameRow base_row(std::uint64_t tree_index, const std::string& representation) {
  TreeDataFrameRow row;
  row.tree_index = tree_index;
  row.representation = representation;
  return row;
}

std::expected<void, IntrospectionError> oblivious_rows(const ir::TreeDefinition& tree,
                                                        const TreeStructureSummary& summary,
                                                        std::uint64_t tree_index,
                                                        const std::optional<std::vector<std::string>>& labels,
                                                        std::vector<TreeDataFrameRow>& rows) {
  // Levels are fetched by index up to the summary's depth. The first fetch error returns at once,
  // leaving rows already pushed for the caller to trim.
  for (std::uint64_t i = 0; i < summary.actual_depth; ++i) {
    auto level = tree_level(tree, i);
    if (!level) return std::unexpected(level.error());
    TreeDataFrameRow row = base_row(tree_index, summary.representation);
    row.node_type = "level";
    row.node_index = numbered("level_", i);
    row.depth = level->level;
    // Each level's parent is the previous level, and level 0 has no parent.
    if (level->level > 0) row.parent_index = numbered("level_", level->level - 1);
    split_details(ir::to_json_value(level->split), row);
    stats_details(level->stats, row);
    rows.push_back(std::move(row));
  }
  const std::uint64_t depth = summary.actual_depth;
  // Every leaf sits at the full depth with the last level as its parent; for example, depth 3 puts
  // the leaves at depth 3 under "level_2". At depth 0 the lone leaf gets no parent.
  for (std::uint64_t j = 0; j < summary.leaf_count; ++j) {
    auto leaf = tree_leaf(tree, j);
    if (!leaf) return std::unexpected(leaf.error());
    TreeDataFrameRow row = base_row(tree_index, summary.representation);
    row.node_type = "leaf";
    row.node_index = numbered("leaf_", j);
    row.depth = depth;
    if (depth > 0) row.parent_index = numbered("level_", depth - 1);
    leaf_payload_details(ir::to_json_value(leaf->leaf), labels, row);
    stats_details(leaf->stats, row);
    rows.push_back(std::move(row));
  }
  return {};
}

void node_rows(const ir::TreeDefinition::NodeTree& tree, const std::string& representation, std::uint64_t tree_index,
               const std::optional<std::vector<std::string>>& labels, std::vector<TreeDataFrameRow>& rows) {
  // Child id -> parent id, in node order; a later parent of the same child wins.
  std::unordered_map<std::uint64_t, std::uint64_t> parent_of;
  // The whole map is built before any row is made, so a child listed before its parent still finds
  // that parent.
  for (const ir::NodeTreeNode& node : tree.nodes) {
    if (const auto* branch = std::get_if<ir::NodeTreeNode::BinaryBranch>(&node.value)) {
      parent_of[branch->children.left] = branch->node_id;
      parent_of[branch->children.right] = branch->node_id;
    } else if (const auto* multiway = std::get_if<ir::NodeTreeNode::MultiwayBranch>(&node.value)) {
      for (const ir::MultiwayBranch& b : multiway->branches) {
        parent_of[b.child] = multiway->node_id;
      }
    }
  }
  // A node never named as a child, such as the root, gets no parent index.
  const auto parent = [&](std::uint64_t id) -> std::optional<std::string> {
    const auto found = parent_of.find(id);
    if (found == parent_of.end()) return std::nullopt;
    return decimal(found->second);
  };

  for (const ir::NodeTreeNode& node : tree.nodes) {
    TreeDataFrameRow row = base_row(tree_index, representation);
    if (const auto* leaf = std::get_if<ir::NodeTreeNode::Leaf>(&node.value)) {
      row.node_type = "leaf";
      row.node_index = decimal(leaf->node_id);
      row.depth = leaf->depth;
      row.parent_index = parent(leaf->node_id);
      leaf_payload_details(ir::to_json_value(leaf->leaf), labels, row);
      stats_details(leaf->stats, row);
      rows.push_back(std::move(row));
    } else if (const auto* branch = std::get_if<ir::NodeTreeNode::BinaryBranch>(&node.value)) {
      row.node_type = "split";
      row.node_index = decimal(branch->node_id);
      row.depth = branch->depth;
      row.parent_index = parent(branch->node_id);
      row.left_child = decimal(branch->children.left);
      row.right_child = decimal(branch->children.right);
      split_details(ir::to_json_value(branch->split), row);
      stats_details(branch->stats, row);
      rows.push_back(std::move(row));
    } else {
      // Any node that is neither a leaf nor a binary branch is read as a multiway branch.
      const auto& multiway = std::get<ir::NodeTreeNode::MultiwayBranch>(node.value);
      row.node_type = "split";
      row.node_index = decimal(multiway.node_id);
      row.depth = multiway.depth;
      row.parent_index = parent(multiway.node_id);
      // Both lists are created empty first, so a multiway node with no branches shows empty lists
      // rather than nulls.
      row.branch_bins.emplace();
      row.branch_children.emplace();
      for (const ir::MultiwayBranch& b : multiway.branches) {
        row.branch_bins->push_back(b.bin);
        row.branch_children->push_back(decimal(b.child));
      }
      split_details(ir::to_json_value(multiway.split), row);
      stats_details(multiway.stats, row);
      rows.push_back(std::move(row));

      // Its unmatched leaf, one level down, with the branch node's counts only.
      TreeDataFrameRow unmatched = base_row(tree_index, representation);
      // The unmatched leaf has no arena id of its own, so it takes the branch id plus ".missing";
      // for example, "7.missing" sits one level below node 7, which is its parent.
      unmatched.node_type = "unmatched_leaf";
      unmatched.node_index = decimal(multiway.node_id);
      unmatched.node_index += ".missing";
      unmatched.depth = multiway.depth + 1;
      unmatched.parent_index = decimal(multiway.node_id);
      leaf_payload_details(ir::to_json_value(multiway.unmatched_leaf), labels, unmatched);
      // Only the sample count and class counts are copied from the branch; its impurity, gain and
      // variance are not set on this row.
      unmatched.sample_count = multiway.stats.sample_count;
      unmatched.class_counts = multiway.stats.class_counts;
      rows.push_back(std::move(unmatched));
    }
  }
}

}  // namespace

std::expected<void, IntrospectionError> append_tree_rows(std::span<const ir::TreeDefinition> trees,
                                                         std::uint64_t tree_index,
                                                         const std::optional<std::vector<std::string>>& string_labels,
                                                         std::vector<TreeDataFrameRow>& rows) {
  auto tree = tree_at(trees, tree_index);
  if (!tree) return std::unexpected(tree.error());
  // The summary supplies the representation label and, for oblivious trees, the depth and leaf
  // count that bound the loops.
  auto summary = tree_structure_summary(**tree);
  if (!summary) return std::unexpected(summary.error());

  // The row count on entry, kept so that a failure can cut rows back to it.
  const std::size_t first_new = rows.size();
  if (const auto* node_tree = std::get_if<ir::TreeDefinition::NodeTree>(&(*tree)->value)) {
    // node_rows has no failure path, so a node tree returns success as soon as its rows are
    // appended.
    node_rows(*node_tree, summary->representation, tree_index, string_labels, rows);
    return {};
  }
  auto appended = oblivious_rows(**tree, *summary, tree_index, string_labels, rows);
  if (!appended) {
    // Drops only this call's partial rows, so on error the caller's earlier rows are left exactly
    // as they were.
    rows.resize(first_new);
  }
  return appended;
}

}  // namespace veltrane::core
