/*
 * Checks that a runtime read from a compiled artifact fits the model rebuilt from the same
 * artifact, and prepares a runtime for storage. check_stored_runtime first validates the
 * projection. Then check dispatches on the model's kind (forest, boosted ensemble, single tree)
 * down to per-tree checks of flat lists, node arenas or oblivious levels, all against a shared
 * Limits. A failure comes back as one sentence naming the member and node. Trees that pass also
 * get their class indices filled in from the model. check_storable_runtime and
 * adopt_package_missing_bins serve the writing side and run before encoding.
 */
#include "core/artifact/stored_runtime.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/ir/fields.h"
#include "core/package/model_from_ir.h"
#include "core/runtime/lowering.h"
#include "support/check.h"
#include "support/overloaded.h"

namespace veltrane::artifact {

namespace {

using runtime::OptimizedRuntime;
using Result = std::expected<void, std::string>;

std::string text(std::size_t value) { return std::to_string(value); }

Result failure(std::string message) { return std::unexpected(std::move(message)); }

// The refusals are built out of line, so that the checks every node passes stay small enough to
// be inlined into the walks.
[[gnu::cold, gnu::noinline]] Result outside_projection(std::size_t node, std::size_t compact,
                                                       std::size_t features) {
  // For example: "node 7 reads compact feature 5, but the projection has 3 features".
  return failure("node " + text(node) + " reads compact feature " + text(compact) + ", but the projection has " +
                 text(features) + " features");
}

[[gnu::cold, gnu::noinline]] Result other_missing_bin(std::size_t node, std::size_t input, std::uint16_t stored,
                                                      std::optional<std::uint16_t> expected) {
  // When the model has no missing bin for the feature, the message ends in "none", e.g. "... with
  // bin 4, but the model's missing bin is none".
  return failure("node " + text(node) + " marks missing values of input feature " + text(input) + " with bin " +
                 text(stored) + ", but the model's missing bin is " +
                 (expected ? text(*expected) : std::string("none")));
}

// The projection, and the model's missing bin of each compact feature, looked up once per model
// rather than once per node: every tree of a model shares one preprocessing list, so the table is
// made again only for a tree whose list is another.
class CompactFeatures {
 public:
  // Keeps a view of the projection, not a copy. The projection must outlive this object and every
  // Limits made from it.
  explicit CompactFeatures(std::span<const std::size_t> projection) : projection_(projection) {}

  std::span<const std::size_t> projection() const { return projection_; }

  const std::vector<std::optional<std::uint16_t>>& missing_bins(
      const std::vector<core::FeaturePreprocessing>& preprocessing) {
    // The cache is keyed by the list's address. It is valid only while each list it has seen stays
    // alive and unchanged, as the model's lists do during one check.
    if (bins_of_ != &preprocessing) {
      bins_of_ = &preprocessing;
      bins_.clear();
      bins_.reserve(projection_.size());
      // One entry per compact feature in projection order, so entry c is the missing bin of input
      // feature projection[c].
      for (const std::size_t input : projection_) bins_.push_back(runtime::feature_missing_bin(preprocessing, input));
    }
    return bins_;
  }

 private:
  std::span<const std::size_t> projection_;
  const std::vector<core::FeaturePreprocessing>* bins_of_ = nullptr;
  std::vector<std::optional<std::uint16_t>> bins_;
};

// What every node is checked against: the projection, the model's missing bins (one per compact
// feature) and the class count (none for regression).
struct Limits {
  std::span<const std::size_t> projection;
  // Refers into CompactFeatures' cache. A later missing_bins call for another tree's list refills
  // that vector, so a Limits serves only the tree it was built for.
  const std::vector<std::optional<std::uint16_t>>& missing_bins;
  // Set to the number of class labels for classifiers; regressors pass nullopt.
  std::optional<std::size_t> classes;

  Result feature(std::size_t node, std::size_t compact) const {
    if (compact < projection.size()) [[likely]] return {};
    return outside_projection(node, compact, projection.size());
  }

  // `compact` has passed `feature`.
  Result missing_bin(std::size_t node, std::size_t compact, const std::optional<std::uint16_t>& stored) const {
    // A node that stores no missing bin has nothing to match, so it passes whatever the model's
    // bin is.
    if (!stored.has_value()) return {};
    const std::optional<std::uint16_t> expected = missing_bins[compact];
    // Both must agree as optionals. A stored bin 4 passes against the model's 4, but fails against
    // 5 or against none.
    if (expected == stored) [[likely]] return {};
    // The message names the input feature projection[compact], not the compact index.
    return other_missing_bin(node, projection[compact], *stored, expected);
  }

  Result probabilities(const std::vector<double>& values) const {
    // For a regressor (no classes) any probability list is refused. With 3 labels, a 3-entry list
    // passes and a 2-entry list fails with "2 entries for 3 class labels".
    if (classes.has_value() && values.size() == *classes) return {};
    return failure("a probability list has " + text(values.size()) + " entries for " + text(classes.value_or(0)) +
                   " class labels");
  }
  Result probabilities(const std::optional<std::vector<double>>& values) const {
    // An absent list has nothing to count and passes.
    return values.has_value() ? probabilities(*values) : Result{};
  }
  // A single value, such as a regressor leaf's, has no class count to match.
  Result probabilities(double) const { return {}; }
};

// A classifier branch's stop result has a probability per class; a regressor's is one value.
template <class Branch>
Result stop_probabilities(const Branch& branch, const Limits& limits) {
  // Decided at compile time. Branch types without missing_probabilities pass with no check.
  if constexpr (requires { branch.missing_probabilities; }) {
    return limits.probabilities(branch.missing_probabilities);
  } else {
    return {};
  }
}

[[gnu::cold, gnu::noinline]] Result not_forward(std::size_t node, std::size_t target, std::size_t count,
                                                std::string_view what) {
  return failure("node " + text(node) + " " + std::string(what) + " entry " + text(target) + " of " + text(count) +
                 ", which is not after it in the list");
}

Result forward(std::size_t node, std::size_t target, std::size_t count, std::string_view what) {
  // Node 3 in a list of 8 may target entries 4 to 7; targets 3 or 8 fail. Since every step moves
  // strictly forward, any walk ends within n steps.
  if (target > node && target < count) [[likely]] return {};
  return not_forward(node, target, count, what);
}

// A flat pre-order list: each branch's children at p + 1 and at its jump, both later entries, so
// every walk moves forward and ends inside the list.
template <class Node>
Result check_flat(const std::vector<Node>& nodes, const Limits& limits) {
  // An empty list has no entry 0 for a walk to start from.
  if (nodes.empty()) return failure("a node list is empty");
  const std::size_t n = nodes.size();
  for (std::size_t p = 0; p < n; ++p) {
    Result ok = std::visit(
        support::Overloaded{
            [&](const typename Node::Leaf& leaf) { return limits.probabilities(std::get<0>(Node::Leaf::kFields).of(leaf)); },
            [&](const typename Node::Branch& branch) -> Result {
              if (auto r = limits.feature(p, branch.feature_index); !r) return r;
              // A branch at the last entry fails here, since p + 1 equals n.
              if (auto r = forward(p, p + 1, n, "has its first child at"); !r) return r;
              if (auto r = forward(p, branch.jump_index, n, "jumps to"); !r) return r;
              // Only present when the branch routes missing values separately; an absent jump is
              // not checked.
              if (branch.missing_jump_index.has_value()) {
                if (auto r = forward(p, *branch.missing_jump_index, n, "sends missing values to"); !r) return r;
              }
              // Comes after the feature check, because missing_bin indexes missing_bins by this
              // compact feature and needs it in range.
              if (auto r = limits.missing_bin(p, branch.feature_index, branch.missing_bin); !r) return r;
              return stop_probabilities(branch, limits);
            },
            [&](const typename Node::ObliqueBranch& branch) -> Result {
              // An oblique branch reads several features, and each must lie inside the projection.
              // It stores no missing bin to compare.
              for (const std::size_t feature : branch.feature_indices) {
                if (auto r = limits.feature(p, feature); !r) return r;
              }
              if (auto r = forward(p, p + 1, n, "has its first child at"); !r) return r;
              if (auto r = forward(p, branch.jump_index, n, "jumps to"); !r) return r;
              return stop_probabilities(branch, limits);
            },
        },
        nodes[p].value);
    if (!ok) return ok;
  }
  return {};
}

// A node arena: every child inside it, and no cycle reachable from the root, so a walk ends.
Result check_arena(const OptimizedRuntime::StandardClassifier& tree, const Limits& limits) {
  const std::vector<runtime::OptimizedClassifierNode>& nodes = tree.nodes;
  const std::size_t n = nodes.size();
  // Checked first, because the cycle search below indexes state and children by the root.
  if (tree.root >= n) return failure("the root " + text(tree.root) + " lies outside a list of " + text(n) + " nodes");
  // The children of each node are gathered while its body is checked. The cycle search then walks
  // plain index lists without revisiting the variants.
  std::vector<std::vector<std::size_t>> children(n);
  for (std::size_t p = 0; p < n; ++p) {
    std::vector<std::size_t>& out = children[p];
    Result ok = std::visit(
        support::Overloaded{
            [&](const runtime::OptimizedClassifierNode::Leaf& leaf) { return limits.probabilities(leaf.probabilities); },
            [&](const runtime::OptimizedClassifierNode::Binary& binary) -> Result {
              if (auto r = limits.feature(p, binary.feature_index); !r) return r;
              if (auto r = limits.missing_bin(p, binary.feature_index, binary.missing_bin); !r) return r;
              out.assign(binary.children.begin(), binary.children.end());
              // The child for missing values counts as an edge too, so a cycle through it is
              // caught below.
              if (binary.missing_child) out.push_back(*binary.missing_child);
              return limits.probabilities(binary.missing_probabilities);
            },
            [&](const runtime::OptimizedClassifierNode::Multiway& multiway) -> Result {
              if (auto r = limits.feature(p, multiway.feature_index); !r) return r;
              if (auto r = limits.missing_bin(p, multiway.feature_index, multiway.missing_bin); !r) return r;
              // The lookup needs exactly max_bin_index + 1 entries; a largest bin of 3 needs 4. An
              // empty lookup is refused before size() - 1 could wrap around.
              if (multiway.child_lookup.size() == 0 || multiway.max_bin_index != multiway.child_lookup.size() - 1) {
                return failure("node " + text(p) + " has " + text(multiway.child_lookup.size()) +
                               " child lookup entries for the largest bin " + text(multiway.max_bin_index));
              }
              // The stored form holds at most kDenseLookupBins entries, the same bound
              // check_storable_runtime applies when writing.
              if (multiway.child_lookup.size() > runtime::kDenseLookupBins) {
                return failure("node " + text(p) + " has " + text(multiway.child_lookup.size()) +
                               " child lookup entries, more than the " + text(runtime::kDenseLookupBins) +
                               " a stored lookup holds");
              }
              for (const std::size_t child : multiway.child_lookup) {
                // kNoChild marks a bin with no child of its own; it is not an edge and is skipped.
                if (child != runtime::kNoChild) out.push_back(child);
              }
              if (multiway.missing_child) out.push_back(*multiway.missing_child);
              return limits.probabilities(multiway.fallback_probabilities);
            },
        },
        nodes[p].value);
    if (!ok) return ok;
    // Every child index is bounded before the search below indexes state with it.
    for (const std::size_t child : out) {
      if (child >= n) {
        return failure("node " + text(p) + " has the child " + text(child) + " outside a list of " + text(n) + " nodes");
      }
    }
  }
  // Depth-first from the root without recursion; a child met while still open closes a cycle.
  enum class State : std::uint8_t { New, Open, Done };
  std::vector<State> state(n, State::New);
  // Each stack entry pairs a node with the position of its next child to visit.
  std::vector<std::pair<std::size_t, std::size_t>> stack{{tree.root, 0}};
  state[tree.root] = State::Open;
  while (!stack.empty()) {
    // This reference into the stack may dangle after emplace_back below. For that reason next is
    // advanced at the read, before any push.
    auto& [node, next] = stack.back();
    if (next == children[node].size()) {
      state[node] = State::Done;
      stack.pop_back();
      continue;
    }
    const std::size_t child = children[node][next++];
    // An Open node lies on the current path, so reaching it again closes a cycle. A Done node,
    // shared by another path, is allowed and not walked again. Nodes unreachable from the root are
    // never searched here, though their child indices were bounded above.
    if (state[child] == State::Open) return failure("node " + text(child) + " is reached again below itself");
    if (state[child] == State::New) {
      state[child] = State::Open;
      stack.emplace_back(child, 0);
    }
  }
  return {};
}

// The tree node each entry of a stored flat list stands for, found by walking the list and the
// tree together from entry 0 and the root: a branch's entry p + 1 and its jump entry stand for the
// children that `jump_if_greater` places there. Each entry must stand for one node of its own kind,
// and every entry for some node. The list's jumps are already known to move forward inside it.
std::expected<std::vector<std::size_t>, std::string> flat_sources(
    const std::vector<runtime::OptimizedBinaryClassifierNode>& entries,
    const classifier::TreeStructure::Standard& tree) {
  using Entry = runtime::OptimizedBinaryClassifierNode;
  using Node = classifier::TreeNode;
  // The largest size_t marks an entry not yet matched to a tree node.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> sources(entries.size(), kNone);
  // Pairs of (list entry, tree node) still to be matched, starting with entry 0 against the root.
  std::vector<std::pair<std::size_t, std::size_t>> pending{{0, tree.root}};
  while (!pending.empty()) {
    const auto [p, node] = pending.back();
    pending.pop_back();
    if (sources[p] == node) continue;  // both children of a split are one node
    // One entry reached as two different tree nodes cannot stand for both.
    if (sources[p] != kNone) return std::unexpected("entry " + text(p) + " stands for two nodes of the model's tree");
    sources[p] = node;
    VELTRANE_CHECK(node < tree.nodes.size(), "tree node index outside the node arena");
    const Node::Variant& body = tree.nodes[node].value;
    const bool fits = std::visit(
        support::Overloaded{
            [&](const Entry::Leaf&) { return std::holds_alternative<Node::Leaf>(body); },
            [&]<class Branch>(const Branch& branch) {
              using Split = std::conditional_t<std::is_same_v<Branch, Entry::Branch>, Node::BinarySplit,
                                               Node::ObliqueSplit>;
              // A flat Branch must face a binary split, and an oblique branch an oblique split.
              // Any other pairing fails.
              const auto* split = std::get_if<Split>(&body);
              if (split == nullptr) return false;
              // jump_if_greater decides which child sits next in the list. For example, take a
              // split with left 5 and right 9, at p = 2 with jump_index 6. When it is set, entry 3
              // stands for node 5 and entry 6 for node 9; otherwise these are swapped.
              const std::size_t near = branch.jump_if_greater ? split->left_child : split->right_child;
              const std::size_t far = branch.jump_if_greater ? split->right_child : split->left_child;
              pending.emplace_back(branch.jump_index, far);
              // Pushed last so it is popped first. The loop ends because each entry is matched at
              // most once, and repeats are either skipped or refused.
              pending.emplace_back(p + 1, near);
              return true;
            },
        },
        entries[p].value);
    if (!fits) return std::unexpected("entry " + text(p) + " is not of the kind of the model's node " + text(node));
  }
  // An entry that no walk from entry 0 reaches would be a dead entry, so the mapping must cover
  // every position.
  for (std::size_t p = 0; p < sources.size(); ++p) {
    if (sources[p] == kNone) return std::unexpected("entry " + text(p) + " stands for no node of the model's tree");
  }
  return sources;
}

// A stored node arena is the model's, node for node: the same count and each node of its kind.
Result check_arena_nodes(const std::vector<runtime::OptimizedClassifierNode>& stored,
                         const std::vector<classifier::TreeNode>& nodes) {
  using Stored = runtime::OptimizedClassifierNode;
  using Node = classifier::TreeNode;
  // The arena is indexed like the model's node list, so node i in the runtime must be node i of
  // the model.
  if (stored.size() != nodes.size()) {
    return failure("the runtime has " + text(stored.size()) + " nodes for the model's " + text(nodes.size()));
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node::Variant& body = nodes[i].value;
    const bool fits = std::visit(support::Overloaded{
                                     [&](const Stored::Leaf&) { return std::holds_alternative<Node::Leaf>(body); },
                                     [&](const Stored::Binary&) { return std::holds_alternative<Node::BinarySplit>(body); },
                                     [&](const Stored::Multiway&) {
                                       return std::holds_alternative<Node::MultiwaySplit>(body);
                                     },
                                 },
                                 stored[i].value);
    if (!fits) return failure("node " + text(i) + " is not of the kind of the model's node " + text(i));
  }
  return {};
}

// An oblivious tree has one feature and one threshold per level and 2^levels leaves, all matched
// against the model's level count.
template <class Levels>
Result check_levels(const Levels& tree, std::size_t model_levels, const Limits& limits) {
  const std::size_t levels = tree.feature_indices.size();
  if (tree.threshold_bins.size() != levels || levels != model_levels) {
    return failure("an oblivious tree has " + text(levels) + " feature indices and " +
                   text(tree.threshold_bins.size()) + " thresholds for the model's " + text(model_levels) + " levels");
  }
  // 64 or more levels are refused before the shift, which would exceed the width of size_t.
  // Otherwise, 3 levels need exactly 8 leaf values.
  if (levels >= 64 || tree.leaf_values.size() != (std::size_t{1} << levels)) {
    return failure("an oblivious tree of " + text(levels) + " levels has " + text(tree.leaf_values.size()) + " leaves");
  }
  for (std::size_t level = 0; level < levels; ++level) {
    // The level number stands in the "node" slot of the message, so "node 2" here means level 2.
    if (auto r = limits.feature(level, tree.feature_indices[level]); !r) return r;
  }
  for (const auto& leaf : tree.leaf_values) {
    if (auto r = limits.probabilities(leaf); !r) return r;
  }
  return {};
}

Result layout_mismatch(const OptimizedRuntime& runtime, std::string_view expected) {
  return failure("the runtime's layout " + std::string(ir::tag_of(runtime)) + " differs from the model's " +
                 std::string(expected));
}

// The stored label count must equal the model's and reach the minimum. With at_least 2, even a
// matching count of 1 fails.
Result labels(const std::vector<double>& stored, std::size_t classes, std::size_t at_least) {
  if (stored.size() == classes && stored.size() >= at_least) return {};
  return failure("the runtime has " + text(stored.size()) + " class labels for the model's " + text(classes));
}

Result check_tree(OptimizedRuntime& runtime, const classifier::DecisionTreeClassifier& tree,
                  CompactFeatures& features) {
  const std::size_t classes = tree.class_labels.size();
  // A fresh Limits is built per tree, while the missing-bin table is rebuilt only when this tree's
  // preprocessing list differs from the last one.
  const Limits limits{features.projection(), features.missing_bins(tree.feature_preprocessing), classes};
  if (const auto* levels = std::get_if<classifier::TreeStructure::Oblivious>(&tree.structure.value)) {
    auto* stored = std::get_if<OptimizedRuntime::ObliviousClassifier>(&runtime.value);
    if (stored == nullptr) return layout_mismatch(runtime, "ObliviousClassifier");
    if (auto r = labels(stored->class_labels, classes, 1); !r) return r;
    if (auto r = check_levels(*stored, levels->splits.size(), limits); !r) return r;
    for (const std::size_t index : levels->leaf_class_indices) {
      if (index >= classes) return failure("a leaf of the model predicts class " + text(index));
    }
    // The runtime is updated only after every check has passed. Each copied index was just bounded
    // by the class count.
    stored->leaf_class_indices = levels->leaf_class_indices;
    return {};
  }
  const auto& standard = std::get<classifier::TreeStructure::Standard>(tree.structure.value);
  // The model's shape decides the expected layout. A tree with any multiway split is stored as an
  // arena, and one with only binary or oblique splits as a flat list.
  const bool multiway = std::any_of(standard.nodes.begin(), standard.nodes.end(), [](const auto& node) {
    return std::holds_alternative<classifier::TreeNode::MultiwaySplit>(node.value);
  });
  if (multiway) {
    auto* stored = std::get_if<OptimizedRuntime::StandardClassifier>(&runtime.value);
    if (stored == nullptr) return layout_mismatch(runtime, "StandardClassifier");
    if (auto r = labels(stored->class_labels, classes, 1); !r) return r;
    if (auto r = check_arena(*stored, limits); !r) return r;
    if (auto r = check_arena_nodes(stored->nodes, standard.nodes); !r) return r;
    // Arena positions equal model node indices (checked just above), so class indices are taken
    // from the model's nodes directly.
    stored->class_indices = runtime::stop_class_indices(standard.nodes);
    return {};
  }
  auto* stored = std::get_if<OptimizedRuntime::BinaryClassifier>(&runtime.value);
  if (stored == nullptr) return layout_mismatch(runtime, "BinaryClassifier");
  if (auto r = labels(stored->class_labels, classes, 1); !r) return r;
  if (auto r = check_flat(stored->nodes, limits); !r) return r;
  auto sources = flat_sources(stored->nodes, standard);
  if (!sources) return std::unexpected(std::move(sources.error()));
  // The flat list's order differs from the model's arena, so the entry-to-node mapping from
  // flat_sources locates each entry's model node.
  stored->class_indices = runtime::stop_class_indices(standard.nodes, *sources);
  return {};
}

Result check_tree(OptimizedRuntime& runtime, const regressor::DecisionTreeRegressor& tree,
                  CompactFeatures& features) {
  // No class count is given, so any probability list in a regressor's nodes is refused.
  const Limits limits{features.projection(), features.missing_bins(tree.feature_preprocessing), std::nullopt};
  if (const auto* levels = std::get_if<regressor::RegressionTreeStructure::Oblivious>(&tree.structure.value)) {
    auto* stored = std::get_if<OptimizedRuntime::ObliviousRegressor>(&runtime.value);
    if (stored == nullptr) return layout_mismatch(runtime, "ObliviousRegressor");
    return check_levels(*stored, levels->splits.size(), limits);
  }
  auto* stored = std::get_if<OptimizedRuntime::BinaryRegressor>(&runtime.value);
  if (stored == nullptr) return layout_mismatch(runtime, "BinaryRegressor");
  // A regressor's flat list gets only the structural and feature checks, with no entry-to-node
  // mapping.
  return check_flat(stored->nodes, limits);
}

template <class Ensemble, class Tree>
Result check_members(Ensemble& ensemble, const std::vector<Tree>& members, CompactFeatures& features) {
  // Members pair up by position, so the counts must match before any pairing.
  if (ensemble.trees.size() != members.size()) {
    return failure("the runtime has " + text(ensemble.trees.size()) + " members for the model's " + text(members.size()));
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (auto r = check_tree(ensemble.trees[i], members[i], features); !r) {
      // The member index is prefixed, so messages nest, e.g. "member 2: node 5 jumps to entry 3 of
      // 8, which is not after it in the list".
      return failure("member " + text(i) + ": " + r.error());
    }
  }
  return {};
}

Result check(OptimizedRuntime& runtime, const core::Model& model, CompactFeatures& features) {
  return std::visit(
      support::Overloaded{
          [&](const forest::RandomForest& forest) -> Result {
            // Refused first, since front() below would have no member to read.
            if (forest.member_count() == 0) return failure("the model's forest has no members");
            if (const auto* trees = std::get_if<std::vector<classifier::DecisionTreeClassifier>>(&forest.members)) {
              auto* stored = std::get_if<OptimizedRuntime::ForestClassifier>(&runtime.value);
              if (stored == nullptr) return layout_mismatch(runtime, "ForestClassifier");
              // The forest's labels are compared to the first member's label count; each member is
              // then checked against its own labels.
              if (auto r = labels(stored->class_labels, trees->front().class_labels.size(), 1); !r) return r;
              return check_members(*stored, *trees, features);
            }
            auto* stored = std::get_if<OptimizedRuntime::ForestRegressor>(&runtime.value);
            if (stored == nullptr) return layout_mismatch(runtime, "ForestRegressor");
            return check_members(*stored, std::get<std::vector<regressor::DecisionTreeRegressor>>(forest.members),
                                 features);
          },
          [&](const boosting::GradientBoostedTrees& ensemble) -> Result {
            // One weight per stage: 10 trees need exactly 10 weights.
            const auto weights = [&](const auto& stored) -> Result {
              if (stored.tree_weights.size() == stored.trees.size()) return {};
              return failure("the runtime has " + text(stored.tree_weights.size()) + " stage weights for " +
                             text(stored.trees.size()) + " stages");
            };
            if (ensemble.task == core::Task::Classification) {
              auto* stored = std::get_if<OptimizedRuntime::BoostedBinaryClassifier>(&runtime.value);
              if (stored == nullptr) return layout_mismatch(runtime, "BoostedBinaryClassifier");
              // A classifier without class labels counts as 0 labels. That fails the minimum of 2,
              // so it is always refused.
              const std::size_t classes = ensemble.class_labels ? ensemble.class_labels->size() : 0;
              if (auto r = labels(stored->class_labels, classes, 2); !r) return r;
              if (auto r = weights(*stored); !r) return r;
              return check_members(*stored, ensemble.trees, features);
            }
            auto* stored = std::get_if<OptimizedRuntime::BoostedRegressor>(&runtime.value);
            if (stored == nullptr) return layout_mismatch(runtime, "BoostedRegressor");
            if (auto r = weights(*stored); !r) return r;
            return check_members(*stored, ensemble.trees, features);
          },
          [&](const auto& tree) { return check_tree(runtime, tree, features); },
      },
      model.value);
}

// Calls f(compact feature, missing bin) for every node that stores a missing bin.
template <class F>
void for_each_missing_bin(OptimizedRuntime& runtime, F&& f) {
  const auto node = [&](auto& body) {
    // Only node kinds with a missing_bin field are passed on, by reference, so f can rewrite the
    // bin in place.
    if constexpr (requires { body.missing_bin; }) f(body.feature_index, body.missing_bin);
  };
  std::visit(
      [&](auto& layout) {
        if constexpr (requires { layout.nodes; }) {
          for (auto& entry : layout.nodes) std::visit(node, entry.value);
        } else if constexpr (requires { layout.trees; }) {
          // An ensemble is walked member by member, down to each member's own node list.
          for (OptimizedRuntime& member : layout.trees) for_each_missing_bin(member, f);
        }
      },
      runtime.value);
}

// The first multiway node of a layout or of its members that holds its branches in the sparse
// form, described; none when every node has its stored form.
std::optional<std::string> sparse_lookup(const OptimizedRuntime& runtime) {
  return std::visit(
      [](const auto& layout) -> std::optional<std::string> {
        if constexpr (requires { layout.trees; }) {
          for (std::size_t i = 0; i < layout.trees.size(); ++i) {
            // Members are searched in order, and only the first sparse node found is reported,
            // prefixed with its member index.
            if (auto found = sparse_lookup(layout.trees[i])) return "member " + text(i) + ": " + *found;
          }
        } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(layout)>, OptimizedRuntime::StandardClassifier>) {
          for (std::size_t p = 0; p < layout.nodes.size(); ++p) {
            const auto* multiway = std::get_if<runtime::OptimizedClassifierNode::Multiway>(&layout.nodes[p].value);
            // A largest bin at or beyond kDenseLookupBins needs more lookup entries than a stored
            // lookup holds, which check_arena would refuse on loading.
            if (multiway != nullptr && multiway->max_bin_index >= runtime::kDenseLookupBins) {
              return "node " + text(p) + " has a branch for bin " + text(multiway->max_bin_index) +
                     ", beyond the " + text(runtime::kDenseLookupBins) + " bins a stored child lookup covers";
            }
          }
        }
        return std::nullopt;
      },
      runtime.value);
}

}  // namespace

std::expected<void, CompiledArtifactError> check_storable_runtime(const runtime::OptimizedRuntime& runtime) {
  // Reported as an Encode error, so writing stops before any bytes are produced.
  if (std::optional<std::string> found = sparse_lookup(runtime)) {
    return std::unexpected(CompiledArtifactError{CompiledArtifactError::Encode{"stored runtime: " + *found}});
  }
  return {};
}

void adopt_package_missing_bins(runtime::OptimizedRuntime& runtime, std::span<const std::size_t> projection,
                                const ir::ModelPackageIr& package) {
  // Indexed by input feature and grown on demand. A feature the package does not bin keeps no
  // entry.
  std::vector<std::optional<std::uint16_t>> by_feature;
  for (const ir::FeatureBinning& entry : package.preprocessing.numeric_binning.features) {
    std::visit(
        [&](const auto& binning) {
          const auto feature = static_cast<std::size_t>(binning.feature_index);
          if (feature >= by_feature.size()) by_feature.resize(feature + 1);
          if constexpr (requires { binning.boundaries; }) {
            // A binning with boundaries takes its bin from missing_bin_after; any other binning
            // takes bin 2.
            by_feature[feature] = package::missing_bin_after(binning.boundaries);
          } else {
            by_feature[feature] = std::uint16_t{2};
          }
        },
        entry.value);
  }
  for_each_missing_bin(runtime, [&](std::size_t compact, std::optional<std::uint16_t>& bin) {
    // Nodes without a missing bin keep none. A compact feature outside the projection is left for
    // the loading check to refuse.
    if (!bin.has_value() || compact >= projection.size()) return;
    const std::size_t feature = projection[compact];
    // The bin is overwritten only when the package gives one for that input feature; otherwise the
    // runtime's value stays.
    if (feature < by_feature.size() && by_feature[feature].has_value()) bin = by_feature[feature];
  });
}

std::expected<void, std::string> check_stored_runtime(runtime::OptimizedRuntime& runtime, const core::Model& model,
                                                      std::span<const std::size_t> projection) {
  const std::uint64_t n_features = model.num_features();
  for (std::size_t i = 0; i < projection.size(); ++i) {
    // Every entry must name an existing input feature; a model of 4 features allows entries 0 to
    // 3.
    if (projection[i] >= n_features) {
      return failure("projection entry " + text(i) + " names input feature " + text(projection[i]) +
                     ", but the model has " + text(static_cast<std::size_t>(n_features)) + " features");
    }
    // Each input feature becomes one compact column, so no feature may appear twice.
    if (i > 0 && projection[i] <= projection[i - 1]) {
      // Strictly ascending also refuses repeats: [0, 2, 5] passes, while [0, 2, 2] fails at entry
      // 2.
      return failure("projection entry " + text(i) + " names input feature " + text(projection[i]) +
                     ", which does not follow " + text(projection[i - 1]) + " in ascending order");
    }
  }
  // features views projection and lives only for this call, which matches the lifetime check
  // needs.
  CompactFeatures features(projection);
  return check(runtime, model, features);
}

}  // namespace veltrane::artifact
