/*
 * Turns one tree of a package into flat table rows for introspection. `append_tree_rows` finds the
 * tree by index, takes its structure summary, then branches on its representation: a node tree
 * gives one row per node, plus an extra unmatched-leaf row after each multiway branch, and an
 * oblivious tree gives one row per level followed by one per leaf. Shared helpers fill the split,
 * leaf and statistics columns from whichever fields each record type has. Rows are appended to the
 * caller's vector, and if an oblivious tree is refused, the vector is cut back to its length
 * before the call.
 */
#include "core/package/tree_rows.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/package/introspection.h"
#include "support/overloaded.h"

namespace veltrane::package {

using package::IntrospectionError;

namespace {

// The split columns, from whichever of them the split record has: an oblique split has no single
// feature and no threshold bin, a boolean test and a multiway split no threshold and no operator.
// `split_type` is the union's tag, or the multiway split's own field.
template <class Split>
void split_details(const Split& split, std::string_view split_type, TreeDataFrameRow& row) {
  // Each column is filled only when the record type has that member, decided at compile time; the
  // rest keep the defaults `base_row` gave them.
  row.split_type = std::string(split_type);
  if constexpr (requires { split.feature_index; }) row.split_feature = split.feature_index;
  if constexpr (requires { split.feature_name; }) row.split_feature_name = split.feature_name;
  if constexpr (requires { split.threshold_bin; }) row.threshold_bin = split.threshold_bin;
  if constexpr (requires { split.threshold_upper_bound; }) row.threshold_upper_bound = split.threshold_upper_bound;
  if constexpr (requires { split.operator_; }) row.operator_ = split.operator_;
}

// The split columns of a binary or oblivious split, whose variant is tagged by its split type.
template <ir::TaggedUnion Split>
void tagged_split_details(const Split& split, TreeDataFrameRow& row) {
  // The split type text is the tag of the variant alternative held, so each kind of split names
  // itself.
  std::visit(
      [&](const auto& body) { split_details(body, ir::variant_tag<std::remove_cvref_t<decltype(body)>>(), row); },
      split.value);
}

// The three leaf columns. A multi-target leaf has none of them.
void leaf_payload_details(const ir::LeafPayload& leaf, const std::optional<std::vector<std::string>>& string_labels,
                          TreeDataFrameRow& row) {
  std::visit(support::Overloaded{
                 [&](const ir::LeafPayload::RegressionValue& payload) { row.leaf_value = payload.value; },
                 [](const ir::LeafPayload::MultiTargetRegressionValue&) {},
                 [&](const ir::LeafPayload::ClassIndex& payload) {
                   // A class leaf fills both the index and its numeric class value.
                   row.leaf_class_index = payload.class_index;
                   row.leaf_value = payload.class_value;
                   // The label is set only when string labels exist and cover the index; with
                   // labels {"a","b"} and class index 2, `leaf_label` stays unset.
                   if (string_labels && payload.class_index < string_labels->size()) {
                     row.leaf_label = (*string_labels)[payload.class_index];
                   }
                 },
             },
             leaf.value);
}

// All five statistics are copied as they stand, for levels, leaves and binary or multiway branches
// alike.
void stats_details(const ir::NodeStats& stats, TreeDataFrameRow& row) {
  row.sample_count = stats.sample_count;
  row.impurity = stats.impurity;
  row.gain = stats.gain;
  row.variance = stats.variance;
  row.class_counts = stats.class_counts;
}

std::string decimal(std::uint64_t id) { return std::to_string(id); }

// For example, ("level_", 3) gives "level_3"; the same prefix builds both a level's id and its
// children's parent id.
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

// One row per level of the stored depth, then one per listed leaf, all at that depth. A tree
// listing fewer levels than its depth is refused at the first level it lacks.
std::expected<void, IntrospectionError> oblivious_rows(const ir::TreeDefinition::ObliviousLevels& tree,
                                                        const TreeStructureSummary& summary,
                                                        std::uint64_t tree_index,
                                                        const std::optional<std::vector<std::string>>& labels,
                                                        std::vector<TreeDataFrameRow>& rows) {
  // The loop runs to the summary's depth, not to the number of listed levels, so levels past that
  // depth give no rows. With depth 3 and two levels, rows for level_0 and level_1 are appended and
  // then i = 2 is refused with (2, 2); the caller removes those rows.
  for (std::uint64_t i = 0; i < summary.actual_depth; ++i) {
    if (i >= tree.levels.size()) {
      return std::unexpected(IntrospectionError{IntrospectionError::LevelIndexOutOfBounds{i, tree.levels.size()}});
    }
    const ir::ObliviousLevel& level = tree.levels[i];
    TreeDataFrameRow row = base_row(tree_index, summary.representation);
    row.node_type = "level";
    row.node_index = numbered("level_", i);
    // The depth and parent come from the level's stored `level` field, while the row id comes from
    // its position `i`.
    row.depth = level.level;
    if (level.level > 0) row.parent_index = numbered("level_", level.level - 1);
    tagged_split_details(level.split, row);
    stats_details(level.stats, row);
    rows.push_back(std::move(row));
  }
  const std::uint64_t depth = summary.actual_depth;
  // Every leaf sits below the last level; at depth 0 there is no level, so leaves get no parent.
  for (std::uint64_t j = 0; j < tree.leaves.size(); ++j) {
    const ir::IndexedLeaf& leaf = tree.leaves[j];
    TreeDataFrameRow row = base_row(tree_index, summary.representation);
    row.node_type = "leaf";
    row.node_index = numbered("leaf_", j);
    row.depth = depth;
    if (depth > 0) row.parent_index = numbered("level_", depth - 1);
    leaf_payload_details(leaf.leaf, labels, row);
    stats_details(leaf.stats, row);
    rows.push_back(std::move(row));
  }
  return {};
}

void node_rows(const ir::TreeDefinition::NodeTree& tree, const std::string& representation, std::uint64_t tree_index,
               const std::optional<std::vector<std::string>>& labels, std::vector<TreeDataFrameRow>& rows) {
  // Child id -> parent id, in node order; a later parent of the same child wins.
  std::unordered_map<std::uint64_t, std::uint64_t> parent_of;
  // This pass runs before any row is built, so a child listed ahead of its parent still finds that
  // parent.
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
  // A node that no branch names as a child, such as the root, gets no parent.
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
      leaf_payload_details(leaf->leaf, labels, row);
      stats_details(leaf->stats, row);
      rows.push_back(std::move(row));
    } else if (const auto* branch = std::get_if<ir::NodeTreeNode::BinaryBranch>(&node.value)) {
      row.node_type = "split";
      row.node_index = decimal(branch->node_id);
      row.depth = branch->depth;
      row.parent_index = parent(branch->node_id);
      row.left_child = decimal(branch->children.left);
      row.right_child = decimal(branch->children.right);
      tagged_split_details(branch->split, row);
      stats_details(branch->stats, row);
      rows.push_back(std::move(row));
    } else {
      // Any node that is neither a leaf nor a binary branch is handled here as a multiway branch.
      const auto& multiway = std::get<ir::NodeTreeNode::MultiwayBranch>(node.value);
      row.node_type = "split";
      row.node_index = decimal(multiway.node_id);
      row.depth = multiway.depth;
      row.parent_index = parent(multiway.node_id);
      // Both lists are made present even when the branch lists no bins, which keeps these rows
      // apart from binary splits, whose lists stay unset.
      row.branch_bins.emplace();
      row.branch_children.emplace();
      for (const ir::MultiwayBranch& b : multiway.branches) {
        row.branch_bins->push_back(b.bin);
        row.branch_children->push_back(decimal(b.child));
      }
      split_details(multiway.split, multiway.split.split_type, row);
      stats_details(multiway.stats, row);
      rows.push_back(std::move(row));

      // Its unmatched leaf, one level down, with the branch node's counts only.
      TreeDataFrameRow unmatched = base_row(tree_index, representation);
      unmatched.node_type = "unmatched_leaf";
      // The id is the branch id with ".missing" appended (node 7 gives "7.missing"), so it cannot
      // clash with a decimal node id.
      unmatched.node_index = decimal(multiway.node_id);
      unmatched.node_index += ".missing";
      unmatched.depth = multiway.depth + 1;
      unmatched.parent_index = decimal(multiway.node_id);
      leaf_payload_details(multiway.unmatched_leaf, labels, unmatched);
      // Only the counts are borrowed from the branch; impurity, gain and variance stay unset on
      // this row.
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
  // A refusal from the lookup or the summary is passed on before anything is appended.
  auto tree = tree_at(trees, tree_index);
  if (!tree) return std::unexpected(tree.error());
  auto summary = tree_structure_summary(**tree);
  if (!summary) return std::unexpected(summary.error());

  // This records where this tree's rows begin, so a failed oblivious walk can drop its partial
  // rows.
  const std::size_t first_new = rows.size();
  if (const auto* node_tree = std::get_if<ir::TreeDefinition::NodeTree>(&(*tree)->value)) {
    node_rows(*node_tree, summary->representation, tree_index, string_labels, rows);
    // Building node-tree rows cannot fail, so this path always succeeds.
    return {};
  }
  auto appended = oblivious_rows(std::get<ir::TreeDefinition::ObliviousLevels>((*tree)->value), *summary, tree_index,
                                 string_labels, rows);
  if (!appended) {
    // This drops the level rows appended before the refusal, leaving the caller's vector as it
    // was.
    rows.resize(first_new);
  }
  return appended;
}

}  // namespace veltrane::package
