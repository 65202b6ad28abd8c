/*
 * Derives two planning facts from models: the input feature tested at the root of a model's first
 * tree, and an ensemble ordering built on that feature. `tree_primary_feature` converts the model
 * to its IR form and dispatches on the first tree's layout. Node trees go through a scan for the
 * root node, and oblivious trees read their first level. `ordered_ensemble_indices` computes that
 * feature and the used-feature list for every member, sorts composite keys built from them, and
 * returns the member indices in sorted order.
 */
#include "core/runtime/planning.h"

#include <algorithm>
#include <tuple>
#include <variant>

#include "core/package/model_to_ir.h"
#include "support/overloaded.h"

namespace veltrane::runtime {

namespace {

// Scans every node for the branch whose id equals the root id, so a root leaf never matches and
// gives none. An oblique root with no features does not return, and the scan goes on to later
// nodes.
std::optional<std::uint64_t> node_tree_primary_feature(const ir::TreeDefinition::NodeTree& tree) {
  for (const ir::NodeTreeNode& node : tree.nodes) {
    if (const auto* branch = std::get_if<ir::NodeTreeNode::BinaryBranch>(&node.value)) {
      if (branch->node_id != tree.root_node_id) {
        continue;
      }
      const std::optional<std::uint64_t> feature = std::visit(
          support::Overloaded{
              [](const ir::BinarySplit::NumericBinThreshold& s) -> std::optional<std::uint64_t> {
                return s.feature_index;
              },
              [](const ir::BinarySplit::BooleanTest& s) -> std::optional<std::uint64_t> { return s.feature_index; },
              [](const ir::BinarySplit::ObliqueLinearCombination& s) -> std::optional<std::uint64_t> {
                if (s.feature_indices.empty()) {
                  return std::nullopt;
                }
                return s.feature_indices.front();
              },
          },
          branch->split.value);
      if (feature.has_value()) {
        return feature;
      }
    } else if (const auto* multiway = std::get_if<ir::NodeTreeNode::MultiwayBranch>(&node.value)) {
      if (multiway->node_id == tree.root_node_id) {
        return multiway->split.feature_index;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> tree_primary_feature(const core::Model& model) {
  // Only the first tree of the converted model is examined, so later trees never change the
  // result.
  const std::vector<ir::TreeDefinition> trees = package::model_to_ir(model).model.trees;
  if (trees.empty()) {
    return std::nullopt;
  }
  return std::visit(support::Overloaded{
                        [](const ir::TreeDefinition::NodeTree& tree) { return node_tree_primary_feature(tree); },
                        [](const ir::TreeDefinition::ObliviousLevels& tree) -> std::optional<std::uint64_t> {
                          if (tree.levels.empty()) {
                            return std::nullopt;
                          }
                          // The generic lambda reads `feature_index`, which every level split
                          // alternative provides.
                          return std::visit([](const auto& s) -> std::uint64_t { return s.feature_index; },
                                            tree.levels.front().split.value);
                        },
                    },
                    trees.front().value);
}

std::vector<std::size_t> ordered_ensemble_indices(std::span<const core::Model> members) {
  struct Key {
    bool has_primary = false;
    std::uint64_t primary = 0;
    std::vector<std::uint64_t> used;
    std::size_t index = 0;
  };
  std::vector<Key> keys;
  keys.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::optional<std::uint64_t> primary = tree_primary_feature(members[i]);
    // A member without a primary feature stores 0, with `has_primary` false to tell it apart from
    // a real feature 0.
    keys.push_back({primary.has_value(), primary.value_or(0), core::model_used_feature_indices(members[i]), i});
  }
  // The member index makes every key distinct, so the order is total.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    // `!has_primary` puts members with a primary feature first, since false sorts before true.
    // Comparing `used.size()` before `used` makes a shorter list win regardless of contents. For
    // example, {5} precedes {1, 2}, and equal lengths compare lexicographically.
    return std::forward_as_tuple(!a.has_primary, a.primary, a.used.size(), a.used, a.index) <
           std::forward_as_tuple(!b.has_primary, b.primary, b.used.size(), b.used, b.index);
  });
  std::vector<std::size_t> order;
  order.reserve(keys.size());
  for (const Key& key : keys) {
    // Position i of the result holds the original index of the member sorted into place i.
    order.push_back(key.index);
  }
  return order;
}

}  // namespace veltrane::runtime
