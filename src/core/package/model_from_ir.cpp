#include "core/package/model_from_ir.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/forest/random_forest.h"
#include "core/tree/split_choice.h"
#include "core/tree/option_table.h"
#include "support/check.h"
#include "support/float_order.h"
#include "support/number_text.h"
#include "support/overloaded.h"

namespace veltrane::package {

using ir::BinarySplit;
using ir::FeatureBinning;
using ir::IndexedLeaf;
using ir::InferenceOptions;
using ir::IrError;
using ir::LeafPayload;
using ir::ModelPackageIr;
using ir::ModelSection;
using ir::NodeStats;
using ir::NodeTreeNode;
using ir::NumericBinBoundary;
using ir::ObliviousLevel;
using ir::ObliviousSplit;
using ir::PreprocessingSection;
using ir::TrainingMetadata;
using ir::TreeDefinition;

// Kept within 16 bits.
std::uint16_t missing_bin_after(const std::vector<NumericBinBoundary>& boundaries) {
  if (boundaries.empty()) return 0;
  std::uint16_t largest = 0;
  for (const NumericBinBoundary& boundary : boundaries) largest = std::max(largest, boundary.bin);
  return largest >= 65534 ? std::uint16_t{65535} : static_cast<std::uint16_t>(largest + 1);
}

namespace {

template <class T>
using Result = std::expected<T, IrError>;

constexpr std::string_view kIrVersion = "1.0.0";
constexpr std::string_view kFormatName = "veltrane-ir";

// The walk of an oblivious tree builds its leaf index in a 64-bit word.
constexpr std::size_t kMaxObliviousLevels = 63;

std::unexpected<IrError> tree_node_error(std::string detail) {
  return std::unexpected(IrError{IrError::InvalidTreeNode{std::move(detail)}});
}
std::unexpected<IrError> leaf_error(std::string detail) {
  return std::unexpected(IrError{IrError::InvalidLeafPayload{std::move(detail)}});
}
std::unexpected<IrError> options_error(std::string detail) {
  return std::unexpected(IrError{IrError::InvalidInferenceOptions{std::move(detail)}});
}

std::string number(std::uint64_t value) { return std::to_string(value); }

// The enumeration value whose external name is exactly `text`; the first `count` values are
// candidates.
template <class E>
std::optional<E> named_value(std::string_view text, std::uint8_t count) {
  for (std::uint8_t i = 0; i < count; ++i) {
    const E value = static_cast<E>(i);
    if (core::lowercase_name(value) == text) return value;
  }
  return std::nullopt;
}

// What every tree of the package is rebuilt with.
struct SharedParts {
  bool classification = false;
  core::TreeType tree_type = core::TreeType::Cart;
  core::Criterion criterion = core::Criterion::Auto;
  core::SharedFeaturePreprocessing preprocessing;  // shared by the model and its trees
  std::uint64_t num_features = 0;
  tree::DecisionTreeOptions options;
  std::uint64_t canaries = 0;
  std::optional<std::vector<double>> class_labels;
  // How many zero counts may still stand in for absent class counts (one per label per node). Each
  // is made from nothing in the input, so a package of many labels and many nodes without counts
  // could otherwise ask for far more memory than it occupies; packages written here always carry
  // their counts.
  mutable std::size_t zero_count_budget = std::size_t{1} << 24;
};

// ---- Preprocessing -----------------------------------------------------------------------------

// The lowest bound of a column that held -inf is -inf, which a package's JSON text writes as the
// lowest finite double. The bin after it, which holds that double, follows with the same bound in
// the text: when it held that double alone, as its own entry; when it held larger values too, as a
// repeat of it ahead of its own entry (CBOR keeps -inf, and the same repeat). Bounds ascend
// strictly, so the first of two equal lowest bounds can only have been -inf, and restoring it gives
// that double its bin again; the repeat, a bin listed twice, is then dropped, and so is every
// further repeat of it, which the writer would not write again. Every split reads its bound through
// its bin, so this one place mends them all. A lone lowest finite bound stays: it may have been
// either value.
void restore_negative_infinity(std::vector<core::NumericBinBoundary>& boundaries) {
  constexpr double kLowestFinite = std::numeric_limits<double>::lowest();
  constexpr double kNegativeInfinity = -std::numeric_limits<double>::infinity();
  if (boundaries.size() >= 2 && boundaries[0].upper_bound == kLowestFinite &&
      boundaries[1].upper_bound == kLowestFinite) {
    boundaries[0].upper_bound = kNegativeInfinity;
  }
  if (boundaries.empty() || boundaries[0].upper_bound != kNegativeInfinity) return;
  std::size_t repeats_end = 1;
  while (repeats_end + 1 < boundaries.size() && boundaries[repeats_end].upper_bound == kLowestFinite &&
         boundaries[repeats_end].bin == boundaries[repeats_end + 1].bin) {
    ++repeats_end;
  }
  boundaries.erase(boundaries.begin() + 1, boundaries.begin() + static_cast<std::ptrdiff_t>(repeats_end));
}

// JSON text writes an infinite bound as the largest finite double of its sign, which reads back as
// the same bin for every value only as the first bound (-inf, restored) or the last (+inf, above
// which every value takes the last bin anyway). This system writes no other.
bool misplaced_infinity(const std::vector<core::NumericBinBoundary>& boundaries) {
  for (std::size_t i = 0; i < boundaries.size(); ++i) {
    const double bound = boundaries[i].upper_bound;
    if (std::isinf(bound) && !(i == 0 && bound < 0.0) && !(i + 1 == boundaries.size() && bound > 0.0)) return true;
  }
  return false;
}

// A bin listed again at once, with a bound not below its first, gives every value up to the first
// bound the bin the second gives them anyway: a list whose bounds ascend keeps the second alone, so
// that the bound written for the bin, and for the splits at it, is the one that reads back. (The
// repeat that marks a lowest bound of -inf is gone by now.)
void merge_repeated_bins(std::vector<core::NumericBinBoundary>& boundaries) {
  const auto by_bound = [](const core::NumericBinBoundary& a, const core::NumericBinBoundary& b) {
    return support::total_less(a.upper_bound, b.upper_bound);
  };
  if (!std::ranges::is_sorted(boundaries, by_bound)) return;
  const auto repeated = std::ranges::unique(boundaries.rbegin(), boundaries.rend(), {},
                                            &core::NumericBinBoundary::bin);
  boundaries.erase(boundaries.begin(), repeated.begin().base());
}

Result<std::vector<core::FeaturePreprocessing>> feature_preprocessing_from_ir(PreprocessingSection& section,
                                                                              std::uint64_t feature_count) {
  std::vector<FeatureBinning>& entries = section.numeric_binning.features;
  for (const FeatureBinning& entry : entries) {
    const std::uint64_t index = std::visit([](const auto& body) { return body.feature_index; }, entry.value);
    if (index >= feature_count) {
      return std::unexpected(IrError{IrError::FeatureCountMismatch{feature_count, index + 1}});
    }
  }
  // Every feature needs an entry, so a count beyond the entries fails before any slot is made:
  // the declared count alone never decides an allocation.
  if (feature_count > entries.size()) {
    return std::unexpected(IrError{IrError::InvalidPreprocessing{"every feature must have a preprocessing entry"}});
  }
  std::vector<std::optional<core::FeaturePreprocessing>> slots(static_cast<std::size_t>(feature_count));
  for (FeatureBinning& entry : entries) {
    // Both walks tell a missing value by its bin, so no present value may have it: a listed bin of
    // 65535 is the missing-value bin too.
    if (const auto* numeric = std::get_if<FeatureBinning::Numeric>(&entry.value)) {
      const std::uint16_t missing_bin = missing_bin_after(numeric->boundaries);
      if (std::ranges::any_of(numeric->boundaries,
                              [&](const NumericBinBoundary& boundary) { return boundary.bin == missing_bin; })) {
        return std::unexpected(IrError{IrError::InvalidPreprocessing{
            "bin " + number(missing_bin) + " of numeric feature " + number(numeric->feature_index) +
            " is also its missing-value bin"}});
      }
    }
    auto made = std::visit(
        support::Overloaded{
            [&](FeatureBinning::Binary& binary) -> Result<void> {
              slots[binary.feature_index] = core::FeaturePreprocessing::binary();
              return {};
            },
            [&](FeatureBinning::Numeric& numeric) -> Result<void> {
              const std::uint16_t missing_bin = missing_bin_after(numeric.boundaries);
              std::vector<core::NumericBinBoundary> boundaries;
              boundaries.reserve(numeric.boundaries.size());
              for (const NumericBinBoundary& b : numeric.boundaries) {
                boundaries.push_back({.bin = b.bin, .upper_bound = b.upper_bound});
              }
              // CBOR can carry a NaN bound, which orders no value and which JSON text cannot write.
              if (std::ranges::any_of(boundaries, [](const core::NumericBinBoundary& b) { return std::isnan(b.upper_bound); })) {
                return std::unexpected(IrError{IrError::InvalidPreprocessing{
                    "numeric feature " + number(numeric.feature_index) + " has a bound that is not a number"}});
              }
              restore_negative_infinity(boundaries);
              if (misplaced_infinity(boundaries)) {
                return std::unexpected(IrError{IrError::InvalidPreprocessing{
                    "numeric feature " + number(numeric.feature_index) +
                    " has an infinite bound other than a first of -inf or a last of +inf"}});
              }
              merge_repeated_bins(boundaries);
              slots[numeric.feature_index] = core::FeaturePreprocessing::numeric(std::move(boundaries), missing_bin);
              return {};
            },
        },
        entry.value);
    if (!made) return std::unexpected(std::move(made.error()));
  }
  std::vector<core::FeaturePreprocessing> preprocessing;
  preprocessing.reserve(slots.size());
  for (std::optional<core::FeaturePreprocessing>& slot : slots) {
    if (!slot) {
      return std::unexpected(IrError{IrError::InvalidPreprocessing{"every feature must have a preprocessing entry"}});
    }
    preprocessing.push_back(std::move(*slot));
  }
  return preprocessing;
}

// ---- Splits --------------------------------------------------------------------------------------

// Every node of a package passes these checks, so each refusal is built out of line and the
// checks themselves stay small enough to be inlined where they are made.
[[gnu::cold, gnu::noinline]] std::unexpected<IrError> feature_out_of_bounds(const SharedParts& parts,
                                                                            std::uint64_t feature_index) {
  return tree_node_error("feature index " + number(feature_index) + " is out of bounds for " +
                         number(parts.num_features) + " features");
}

[[gnu::cold, gnu::noinline]] std::unexpected<IrError> threshold_beyond_bins(std::uint64_t feature_index,
                                                                            std::uint16_t threshold_bin) {
  return tree_node_error("threshold bin " + number(threshold_bin) + " is beyond the bins of feature " +
                         number(feature_index));
}

[[gnu::cold, gnu::noinline]] std::unexpected<IrError> feature_without_bins(std::uint64_t feature_index) {
  return tree_node_error("numeric feature " + number(feature_index) + " has no bins for a split to route");
}

[[gnu::cold, gnu::noinline]] std::unexpected<IrError> split_kind_mismatch(std::string_view node,
                                                                          std::uint64_t feature_index, bool binary) {
  return tree_node_error(std::string(node) + (binary ? " splits binary feature " : " splits numeric feature ") +
                         number(feature_index) + (binary ? " at a bin threshold" : " as a boolean test"));
}

Result<void> check_feature(const SharedParts& parts, std::uint64_t feature_index) {
  if (feature_index >= parts.num_features) [[unlikely]] return feature_out_of_bounds(parts, feature_index);
  return {};
}

// A binary feature is split by a boolean test, a numeric one at a bin threshold: the writer gives
// each its own kind, so a split of the other kind would be written back as a different split.
// `node` names the split in a refusal ("node 3", "level 2"), and is made only then.
template <class Name>
Result<void> check_split_kind(const SharedParts& parts, std::uint64_t feature_index, bool boolean_test,
                              Name&& node) {
  if (auto ok = check_feature(parts, feature_index); !ok) return ok;
  const bool binary = parts.preprocessing[feature_index].is_binary();
  if (binary != boolean_test) [[unlikely]] return split_kind_mismatch(node(), feature_index, binary);
  return {};
}

// A threshold past the feature's missing-value bin (2 for a binary feature) is no bin the feature
// can take.
Result<void> check_threshold(const SharedParts& parts, std::uint64_t feature_index, std::uint16_t threshold_bin) {
  if (auto ok = check_feature(parts, feature_index); !ok) return ok;
  const core::FeaturePreprocessing& feature = parts.preprocessing[feature_index];
  const auto* numeric = std::get_if<core::FeaturePreprocessing::Numeric>(&feature.value);
  const std::uint16_t highest = numeric != nullptr ? numeric->missing_bin : std::uint16_t{2};
  if (threshold_bin > highest) [[unlikely]] return threshold_beyond_bins(feature_index, threshold_bin);
  return {};
}

// A split that keeps missing values apart tells them by their bin; a numeric feature without
// boundaries gives every present value that bin too (0), so the model's walk, which asks whether
// the raw value is missing, and the optimized walk, which compares bins, would part ways.
Result<void> check_routed_feature(const SharedParts& parts, std::uint64_t feature_index) {
  if (auto ok = check_feature(parts, feature_index); !ok) return ok;
  const auto* numeric = std::get_if<core::FeaturePreprocessing::Numeric>(&parts.preprocessing[feature_index].value);
  if (numeric != nullptr && numeric->boundaries.empty()) [[unlikely]] return feature_without_bins(feature_index);
  return {};
}

Result<tree::MissingBranchDirection> missing_direction(std::string_view text) {
  if (text == "left") return tree::MissingBranchDirection::Left;
  if (text == "right") return tree::MissingBranchDirection::Right;
  if (text == "node") return tree::MissingBranchDirection::Node;
  return tree_node_error("unknown oblique missing direction: " + std::string(text));
}

// The split of a binary node, shared by both tree kinds, as the choice that a learner makes: a
// package keeps no missing direction for an axis split, whose missing values stop at the node.
Result<tree::StandardSplitChoice> binary_split_choice(BinarySplit& split, std::uint64_t node_id, double gain,
                                                      const SharedParts& parts) {
  const auto node_name = [&] { return "node " + number(node_id); };
  const auto axis = [&](std::uint64_t feature_index, std::uint16_t threshold_bin) {
    return tree::StandardSplitChoice::axis({.feature_index = static_cast<std::size_t>(feature_index),
                                            .gain = gain,
                                            .threshold_bin = threshold_bin,
                                            .missing_direction = tree::MissingBranchDirection::Node});
  };
  return std::visit(
      support::Overloaded{
          [&](BinarySplit::NumericBinThreshold& s) -> Result<tree::StandardSplitChoice> {
            if (auto ok = check_split_kind(parts, s.feature_index, false, node_name); !ok) {
              return std::unexpected(ok.error());
            }
            if (auto ok = check_threshold(parts, s.feature_index, s.threshold_bin); !ok) {
              return std::unexpected(ok.error());
            }
            if (auto ok = check_routed_feature(parts, s.feature_index); !ok) return std::unexpected(ok.error());
            return axis(s.feature_index, s.threshold_bin);
          },
          [&](BinarySplit::BooleanTest& s) -> Result<tree::StandardSplitChoice> {
            if (auto ok = check_split_kind(parts, s.feature_index, true, node_name); !ok) {
              return std::unexpected(ok.error());
            }
            if (auto ok = check_routed_feature(parts, s.feature_index); !ok) return std::unexpected(ok.error());
            return axis(s.feature_index, 0);
          },
          [&](BinarySplit::ObliqueLinearCombination& s) -> Result<tree::StandardSplitChoice> {
            std::vector<tree::MissingBranchDirection> directions;
            for (const std::string& text : s.missing_directions) {
              auto direction = missing_direction(text);
              if (!direction) return std::unexpected(direction.error());
              directions.push_back(*direction);
            }
            // The walk combines exactly two features, each with its weight and direction.
            if (s.feature_indices.size() != 2 || s.weights.size() != 2 || directions.size() != 2) {
              return tree_node_error("an oblique split needs two features, two weights and two missing directions");
            }
            for (const std::uint64_t feature : s.feature_indices) {
              if (auto ok = check_feature(parts, feature); !ok) return std::unexpected(ok.error());
            }
            return tree::StandardSplitChoice::oblique(
                {.feature_indices = {static_cast<std::size_t>(s.feature_indices[0]),
                                     static_cast<std::size_t>(s.feature_indices[1])},
                 .weights = {s.weights[0], s.weights[1]},
                 .missing_directions = {directions[0], directions[1]},
                 .threshold = s.threshold,
                 .gain = gain});
          },
      },
      split.value);
}

// What a binary branch records beside its split.
tree::SplitNodeStats split_node_stats(const NodeTreeNode::BinaryBranch& branch) {
  return {.left_child = branch.children.left,
          .right_child = branch.children.right,
          .sample_count = branch.stats.sample_count,
          .impurity = branch.stats.impurity.value_or(0.0)};
}

// ---- Node tables -------------------------------------------------------------------------------

// Entries placed by their own index: every index below the entry count exactly once. `convert`
// checks an entry's payload and appends its node to the table (or fails) before its index is placed.
template <class Node, class Entry, class IndexOf, class Convert>
Result<std::vector<Node>> node_table(std::vector<Entry>& entries, IndexOf&& index_of, Convert&& convert) {
  // Nodes are built in the table itself, in entry order. Entries in index order, as the writers
  // give them, are then in place; from the first entry away from its own index on, the entry of
  // each index is noted, and the nodes are put in index order at the end.
  constexpr std::size_t kUnplaced = std::numeric_limits<std::size_t>::max();
  constexpr std::size_t kFetchAhead = 4;
  std::vector<Node> table;
  table.reserve(entries.size());
  std::vector<std::size_t> entry_of;  // by index, once the entries leave index order
  bool in_order = true;
  for (std::size_t at = 0; at < entries.size(); ++at) {
    // A package's records are read in full before any is rebuilt, so they have left the nearer
    // caches by now, and an entry's fields lie several cache lines apart; fetching the lines of
    // an entry a few ahead keeps the walk from waiting on each in turn.
    if (at + kFetchAhead < entries.size()) {
      const auto* ahead = reinterpret_cast<const char*>(&entries[at + kFetchAhead]);
      for (std::size_t line = 0; line < sizeof(Entry); line += 64) __builtin_prefetch(ahead + line);
    }
    Entry& entry = entries[at];
    if (Result<void> made = convert(entry, table); !made) return std::unexpected(std::move(made.error()));
    const std::uint64_t index = index_of(entry);
    if (in_order && index == at) continue;
    if (in_order) {
      in_order = false;
      entry_of.assign(entries.size(), kUnplaced);
      for (std::size_t placed = 0; placed < at; ++placed) entry_of[placed] = placed;
    }
    if (index >= entry_of.size()) return tree_node_error("node index " + number(index) + " is out of bounds");
    if (entry_of[index] != kUnplaced) return tree_node_error("duplicate node index " + number(index));
    entry_of[index] = at;
  }
  if (in_order) return table;
  std::vector<Node> placed;
  placed.reserve(table.size());
  for (std::size_t i = 0; i < entry_of.size(); ++i) {
    if (entry_of[i] == kUnplaced) return tree_node_error("missing node index " + number(i));
    placed.push_back(std::move(table[entry_of[i]]));
  }
  return placed;
}

// The node table must form one tree from the root: every link inside the table and no node
// reached twice (no cycle, no shared child). An explicit stack: a deep tree costs heap, not stack.
template <class Node, class Children>
Result<void> check_tree_links(const std::vector<Node>& nodes, std::uint64_t root, Children&& children_of) {
  if (root >= nodes.size()) return tree_node_error("node index " + number(root) + " is out of bounds");
  // When every link of the table lies inside it, no node is the child of two links and the root
  // is nobody's child, the walk from the root below meets no failure: each node it reaches has
  // one way in, taken once, and a cycle, which cannot pass through the root, is out of its reach.
  // So the walk, which names the first failure, is made only for a table where this does not hold.
  std::vector<std::uint8_t> linked(nodes.size(), 0);
  bool one_way_in = true;
  for (const Node& node : nodes) {
    children_of(node, [&](std::size_t child) {
      if (child >= nodes.size() || linked[child] != 0) {
        one_way_in = false;
      } else {
        linked[child] = 1;
      }
    });
    if (!one_way_in) break;
  }
  if (one_way_in && linked[root] == 0) return {};
  std::vector<bool> reached(nodes.size(), false);
  std::vector<std::size_t> pending{static_cast<std::size_t>(root)};
  reached[root] = true;
  std::optional<IrError> failure;
  while (!pending.empty() && !failure) {
    const std::size_t index = pending.back();
    pending.pop_back();
    children_of(nodes[index], [&](std::size_t child) {
      if (failure) return;
      if (child >= nodes.size()) {
        failure = IrError{IrError::InvalidTreeNode{"node index " + number(child) + " is out of bounds"}};
      } else if (reached[child]) {
        failure = IrError{IrError::InvalidTreeNode{"node " + number(child) + " is reached more than once"}};
      } else {
        reached[child] = true;
        pending.push_back(child);
      }
    });
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// ---- Classification ----------------------------------------------------------------------------

Result<std::size_t> classifier_class_index(const LeafPayload& payload, const std::vector<double>& labels) {
  const auto* leaf = std::get_if<LeafPayload::ClassIndex>(&payload.value);
  if (leaf == nullptr) return leaf_error("expected class_index leaf");
  if (leaf->class_index >= labels.size()) {
    return leaf_error("class index " + number(leaf->class_index) + " out of bounds");
  }
  const double label = labels[leaf->class_index];
  if (support::total_order_key(label) != support::total_order_key(leaf->class_value)) {
    return leaf_error("class value " + support::message_number(leaf->class_value) +
                      " does not match class order entry " + support::message_number(label));
  }
  return static_cast<std::size_t>(leaf->class_index);
}

// One count per class label; absent counts are zeros. Probabilities are read position by position
// against the labels, so another length is refused.
Result<std::vector<double>> class_counts(std::optional<std::vector<double>>& counts, const SharedParts& parts) {
  const std::size_t label_count = parts.class_labels->size();
  if (!counts) {
    if (label_count > parts.zero_count_budget) {
      return leaf_error("too many nodes without class counts for " + number(label_count) + " class labels");
    }
    parts.zero_count_budget -= label_count;
    return std::vector<double>(label_count, 0.0);
  }
  if (counts->size() != label_count) {
    return leaf_error(number(counts->size()) + " class counts for " + number(label_count) + " class labels");
  }
  return std::move(*counts);
}

// The model's walk takes the first branch of a bin and the optimized lookup the last, so a bin
// may have one branch only; this system never writes two.
Result<void> check_distinct_bins(const NodeTreeNode::MultiwayBranch& branch) {
  std::vector<std::uint16_t> bins;
  bins.reserve(branch.branches.size());
  for (const ir::MultiwayBranch& b : branch.branches) bins.push_back(b.bin);
  std::ranges::sort(bins);
  if (const auto twice = std::ranges::adjacent_find(bins); twice != bins.end()) {
    return tree_node_error("multiway node " + number(branch.node_id) + " lists bin " + number(*twice) + " twice");
  }
  return {};
}

Result<classifier::TreeNode> classifier_node(NodeTreeNode& entry, const SharedParts& parts) {
  const std::vector<double>& labels = *parts.class_labels;
  return std::visit(
      support::Overloaded{
          [&](NodeTreeNode::Leaf& leaf) -> Result<classifier::TreeNode> {
            auto class_index = classifier_class_index(leaf.leaf, labels);
            if (!class_index) return std::unexpected(class_index.error());
            auto counts = class_counts(leaf.stats.class_counts, parts);
            if (!counts) return std::unexpected(counts.error());
            return classifier::TreeNode::Leaf{.class_index = *class_index,
                                              .sample_count = leaf.stats.sample_count,
                                              .class_counts = std::move(*counts)};
          },
          [&](NodeTreeNode::BinaryBranch& branch) -> Result<classifier::TreeNode> {
            auto choice = binary_split_choice(branch.split, branch.node_id, branch.stats.gain.value_or(0.0), parts);
            if (!choice) return std::unexpected(choice.error());
            auto counts = class_counts(branch.stats.class_counts, parts);
            if (!counts) return std::unexpected(counts.error());
            return tree::split_node_from_choice<classifier::TreeNode>(*choice, split_node_stats(branch),
                                                                      classifier::ClassCounts{std::move(*counts)});
          },
          [&](NodeTreeNode::MultiwayBranch& branch) -> Result<classifier::TreeNode> {
            auto class_index = classifier_class_index(branch.unmatched_leaf, labels);
            if (!class_index) return std::unexpected(class_index.error());
            if (auto ok = check_routed_feature(parts, branch.split.feature_index); !ok) {
              return std::unexpected(ok.error());
            }
            if (auto ok = check_distinct_bins(branch); !ok) return std::unexpected(ok.error());
            auto counts = class_counts(branch.stats.class_counts, parts);
            if (!counts) return std::unexpected(counts.error());
            classifier::TreeNode::MultiwaySplit node{.feature_index = branch.split.feature_index,
                                                     .branches = {},
                                                     .missing_child = std::nullopt,
                                                     .class_index = *class_index,
                                                     .sample_count = branch.stats.sample_count,
                                                     .impurity = branch.stats.impurity.value_or(0.0),
                                                     .gain = branch.stats.gain.value_or(0.0),
                                                     .class_counts = std::move(*counts)};
            node.branches.reserve(branch.branches.size());
            for (const ir::MultiwayBranch& b : branch.branches) {
              node.branches.emplace_back(b.bin, static_cast<std::size_t>(b.child));
            }
            return node;
          },
      },
      entry.value);
}

template <class Emit>
void classifier_children(const classifier::TreeNode& node, Emit&& emit) {
  std::visit(support::Overloaded{
                 [](const classifier::TreeNode::Leaf&) {},
                 [&](const classifier::TreeNode::MultiwaySplit& split) {
                   for (const auto& [bin, child] : split.branches) emit(child);
                 },
                 [&](const auto& split) {
                   emit(split.left_child);
                   emit(split.right_child);
                 },
             },
             node.value);
}

template <class Emit>
void regressor_children(const regressor::RegressionNode& node, Emit&& emit) {
  std::visit(support::Overloaded{
                 [](const regressor::RegressionNode::Leaf&) {},
                 [](const regressor::RegressionNode::MultiTargetLeaf&) {},
                 [&](const auto& split) {
                   emit(split.left_child);
                   emit(split.right_child);
                 },
             },
             node.value);
}

// The leaves of an oblivious tree placed by leaf index; the walk forms an index of one bit per
// level, so there must be exactly two leaves per level's bit.
Result<std::vector<std::size_t>> oblivious_leaf_order(std::vector<IndexedLeaf>& leaves) {
  return node_table<std::size_t>(
      leaves, [](const IndexedLeaf& leaf) { return leaf.leaf_index; },
      [&](const IndexedLeaf& leaf, std::vector<std::size_t>& table) -> Result<void> {
        table.push_back(static_cast<std::size_t>(&leaf - leaves.data()));
        return {};
      });
}

Result<void> check_oblivious_shape(std::size_t levels, std::size_t leaves) {
  if (levels > kMaxObliviousLevels || leaves != (std::size_t{1} << levels)) {
    return tree_node_error("an oblivious tree of " + number(levels) + " levels has " + number(leaves) + " leaves");
  }
  return {};
}

template <class Split>
Result<std::vector<Split>> oblivious_splits(std::vector<ObliviousLevel>& levels, const SharedParts& parts) {
  std::vector<Split> splits;
  splits.reserve(levels.size());
  for (ObliviousLevel& level : levels) {
    tree::BinarySplitChoice axis;
    const auto level_name = [&] { return "level " + number(static_cast<std::size_t>(&level - levels.data())); };
    auto checked = std::visit(support::Overloaded{
                                  [&](ObliviousSplit::NumericBinThreshold& s) -> Result<void> {
                                    axis = {.feature_index = static_cast<std::size_t>(s.feature_index),
                                            .threshold_bin = s.threshold_bin};
                                    if (auto ok = check_split_kind(parts, s.feature_index, false, level_name); !ok) {
                                      return ok;
                                    }
                                    return check_threshold(parts, s.feature_index, s.threshold_bin);
                                  },
                                  [&](ObliviousSplit::BooleanTest& s) -> Result<void> {
                                    axis = {.feature_index = static_cast<std::size_t>(s.feature_index)};
                                    return check_split_kind(parts, s.feature_index, true, level_name);
                                  },
                              },
                              level.split.value);
    if (!checked) return std::unexpected(checked.error());
    splits.push_back({.feature_index = axis.feature_index,
                      .threshold_bin = axis.threshold_bin,
                      .sample_count = level.stats.sample_count,
                      .impurity = level.stats.impurity.value_or(0.0),
                      .gain = level.stats.gain.value_or(0.0)});
  }
  return splits;
}

// Multiway nodes come from id3 and c45 trees, which never hold an oblique split; the optimized form
// of a tree with multiway nodes keeps its node arena, which has no oblique node.
Result<void> check_split_kinds(const std::vector<classifier::TreeNode>& nodes) {
  bool multiway = false;
  bool oblique = false;
  for (const classifier::TreeNode& node : nodes) {
    multiway = multiway || std::holds_alternative<classifier::TreeNode::MultiwaySplit>(node.value);
    oblique = oblique || std::holds_alternative<classifier::TreeNode::ObliqueSplit>(node.value);
  }
  if (multiway && oblique) return tree_node_error("a tree with multiway nodes holds an oblique split");
  return {};
}

// Whether a tree of this representation can be rebuilt with the package's tree type.
Result<void> check_representation(const TreeDefinition& tree, const SharedParts& parts, bool classification) {
  const bool oblivious_tree = std::holds_alternative<TreeDefinition::ObliviousLevels>(tree.value);
  const core::TreeType type = parts.tree_type;
  bool fits = false;
  if (classification) {
    fits = oblivious_tree == (type == core::TreeType::Oblivious);
  } else if (oblivious_tree) {
    fits = type == core::TreeType::Oblivious;
  } else {
    fits = type == core::TreeType::Cart || type == core::TreeType::Randomized;
  }
  if (!fits) return std::unexpected(IrError{IrError::UnsupportedTreeRepresentation{std::string(tag_of(tree))}});
  return {};
}

Result<classifier::DecisionTreeClassifier> classifier_from_ir(TreeDefinition& tree, const SharedParts& parts) {
  if (!parts.class_labels) return std::unexpected(IrError{IrError::MissingClassLabels{}});
  const std::vector<double>& labels = *parts.class_labels;
  classifier::DecisionTreeClassifier model{.options = parts.options,
                                           .class_labels = labels,
                                           .feature_preprocessing = parts.preprocessing,
                                           .structure = {},
                                           .num_features = parts.num_features,
                                           .canaries = parts.canaries,
                                           .tree_type = parts.tree_type,
                                           .criterion = parts.criterion};
  if (auto* node_tree = std::get_if<TreeDefinition::NodeTree>(&tree.value)) {
    auto nodes = node_table<classifier::TreeNode>(
        node_tree->nodes,
        [](const NodeTreeNode& node) { return std::visit([](const auto& body) { return body.node_id; }, node.value); },
        [&](NodeTreeNode& node, std::vector<classifier::TreeNode>& table) -> Result<void> {
          auto made = classifier_node(node, parts);
          if (!made) return std::unexpected(std::move(made.error()));
          table.push_back(std::move(*made));
          return {};
        });
    if (!nodes) return std::unexpected(nodes.error());
    auto linked = check_tree_links(*nodes, node_tree->root_node_id, [](const classifier::TreeNode& node, auto&& emit) {
      classifier_children(node, emit);
    });
    if (!linked) return std::unexpected(linked.error());
    if (auto ok = check_split_kinds(*nodes); !ok) return std::unexpected(ok.error());
    model.structure = classifier::TreeStructure::Standard{.nodes = std::move(*nodes),
                                                          .root = static_cast<std::size_t>(node_tree->root_node_id)};
    return model;
  }
  auto& oblivious = std::get<TreeDefinition::ObliviousLevels>(tree.value);
  auto order = oblivious_leaf_order(oblivious.leaves);
  if (!order) return std::unexpected(order.error());
  classifier::TreeStructure::Oblivious structure;
  const std::size_t leaf_count = oblivious.leaves.size();
  structure.leaf_sample_counts.resize(leaf_count);
  structure.leaf_class_counts.resize(leaf_count);
  structure.leaf_class_indices.resize(leaf_count);
  for (IndexedLeaf& leaf : oblivious.leaves) {
    auto counts = class_counts(leaf.stats.class_counts, parts);
    if (!counts) return std::unexpected(counts.error());
    structure.leaf_sample_counts[leaf.leaf_index] = leaf.stats.sample_count;
    structure.leaf_class_counts[leaf.leaf_index] = std::move(*counts);
  }
  auto splits = oblivious_splits<classifier::ObliviousSplit>(oblivious.levels, parts);
  if (!splits) return std::unexpected(splits.error());
  structure.splits = std::move(*splits);
  for (IndexedLeaf& leaf : oblivious.leaves) {
    auto class_index = classifier_class_index(leaf.leaf, labels);
    if (!class_index) return std::unexpected(class_index.error());
    structure.leaf_class_indices[leaf.leaf_index] = *class_index;
  }
  if (auto ok = check_oblivious_shape(structure.splits.size(), leaf_count); !ok) return std::unexpected(ok.error());
  model.structure = std::move(structure);
  model.tree_type = core::TreeType::Oblivious;
  return model;
}

// ---- Regression --------------------------------------------------------------------------------

// How many targets the leaves of a regression node tree carry: none for single values, or the one
// length of every leaf's multi-target values. A tree of multi-target leaves may hold no leaf of
// another kind or length, and no leaf without values, which would leave its rows no prediction.
Result<std::optional<std::size_t>> leaf_target_count(const std::vector<NodeTreeNode>& nodes) {
  std::optional<std::size_t> targets;
  bool other_kind = false;
  for (const NodeTreeNode& node : nodes) {
    const auto* leaf = std::get_if<NodeTreeNode::Leaf>(&node.value);
    if (leaf == nullptr) continue;
    const auto* multi = std::get_if<LeafPayload::MultiTargetRegressionValue>(&leaf->leaf.value);
    if (multi == nullptr) {
      other_kind = true;
    } else if (!targets) {
      targets = multi->values.size();
    } else if (multi->values.size() != *targets) {
      return leaf_error("multi-target leaves of " + number(*targets) + " and " + number(multi->values.size()) +
                        " values in one tree");
    }
  }
  if (!targets) return targets;
  if (other_kind) return leaf_error("a tree of multi_target_regression_value leaves holds leaves of another kind");
  if (*targets == 0) return leaf_error("a multi_target_regression_value leaf holds no values");
  return targets;
}

// The value between two children's values: their mean weighted by the training rows that reached
// each, or their plain mean when neither records any. It never leaves the range of the two, however
// large or unbalanced the counts, so no split built from them answers beyond the leaves below it.
double weighted_mean(double left, std::size_t left_rows, double right, std::size_t right_rows) {
  if (left_rows == 0 && right_rows == 0) left_rows = right_rows = 1;
  if (right_rows == 0 || left == right) return left;
  if (left_rows == 0) return right;
  // Each count as a double: the sum of two cannot overflow, and each share lies within [0, 1].
  const double left_weight = static_cast<double>(left_rows);
  const double right_weight = static_cast<double>(right_rows);
  const double total = left_weight + right_weight;
  const double mean = left * (left_weight / total) + right * (right_weight / total);
  // Infinities of both signs have no mean: the side of more rows answers for both.
  if (std::isnan(mean)) return left_weight >= right_weight ? left : right;
  return std::clamp(mean, std::min(left, right), std::max(left, right));
}

// What a node answers for a row that stops at it, one value a target.
std::span<const double> answered_values(const regressor::RegressionNode& node) {
  return std::visit(support::Overloaded{
                        [](const regressor::RegressionNode::Leaf& leaf) { return std::span<const double>(&leaf.value, 1); },
                        [](const regressor::RegressionNode::MultiTargetLeaf& leaf) {
                          return std::span<const double>(leaf.values);
                        },
                        [](const auto& split) {
                          return std::span<const double>(split.payload.values.begin(), split.payload.values.end());
                        },
                    },
                    node.value);
}

std::size_t sample_count_of(const regressor::RegressionNode& node) {
  return std::visit([](const auto& body) { return body.sample_count; }, node.value);
}

// A package keeps no value for a split, where a row that lacks the feature it tests stops. Each
// split of the tree hanging from `root` gets the mean of its children's values weighted by their
// training rows, from the leaves up: for a tree trained without weights, the mean of the training
// targets that reached it. The links were checked, so the walk from the root meets every node of the
// tree once; it keeps its own list of nodes, so a deep tree costs heap, not stack.
void fill_split_values(std::vector<regressor::RegressionNode>& nodes, std::size_t root) {
  std::vector<std::size_t> order;  // every parent before its children
  order.reserve(nodes.size());
  std::vector<std::size_t> pending{root};
  while (!pending.empty()) {
    const std::size_t index = pending.back();
    pending.pop_back();
    order.push_back(index);
    regressor_children(nodes[index], [&](std::size_t child) { pending.push_back(child); });
  }
  for (auto at = order.rbegin(); at != order.rend(); ++at) {
    std::visit(support::Overloaded{
                   [](regressor::RegressionNode::Leaf&) {},
                   [](regressor::RegressionNode::MultiTargetLeaf&) {},
                   [&](auto& split) {
                     const std::span<const double> left = answered_values(nodes[split.left_child]);
                     const std::span<const double> right = answered_values(nodes[split.right_child]);
                     const std::size_t left_rows = sample_count_of(nodes[split.left_child]);
                     const std::size_t right_rows = sample_count_of(nodes[split.right_child]);
                     double* value = split.payload.values.begin();
                     const std::size_t width = split.payload.values.size();
                     VELTRANE_CHECK(left.size() == width && right.size() == width,
                                    "a split of another width than its children");
                     for (std::size_t target = 0; target < width; ++target) {
                       value[target] = weighted_mean(left[target], left_rows, right[target], right_rows);
                     }
                   },
               },
               nodes[*at].value);
  }
}

// `targets`: the multi-target length of the tree's leaves, none for single values.
// Builds the node in place at the end of `table`.
Result<void> add_regressor_node(NodeTreeNode& entry, const SharedParts& parts, std::optional<std::size_t> targets,
                                std::vector<regressor::RegressionNode>& table) {
  // What a row that stops at a split gets, one value a target, filled in once the tree is linked.
  const std::size_t split_width = targets.value_or(1);
  return std::visit(
      support::Overloaded{
          [&](NodeTreeNode::Leaf& leaf) -> Result<void> {
            if (targets) {
              auto& multi = std::get<LeafPayload::MultiTargetRegressionValue>(leaf.leaf.value);
              table.emplace_back(regressor::RegressionNode::MultiTargetLeaf{.values = std::move(multi.values),
                                                                            .sample_count = leaf.stats.sample_count});
              return {};
            }
            const auto* value = std::get_if<LeafPayload::RegressionValue>(&leaf.leaf.value);
            if (value == nullptr) return leaf_error("regression trees require regression_value leaves");
            table.emplace_back(regressor::RegressionNode::Leaf{
                .value = value->value, .sample_count = leaf.stats.sample_count, .variance = leaf.stats.variance});
            return {};
          },
          [&](NodeTreeNode::MultiwayBranch&) -> Result<void> {
            return tree_node_error("regression trees do not support multiway branches");
          },
          [&](NodeTreeNode::BinaryBranch& branch) -> Result<void> {
            auto choice = binary_split_choice(branch.split, branch.node_id, branch.stats.gain.value_or(0.0), parts);
            if (!choice) return std::unexpected(choice.error());
            tree::split_body_from_choice<regressor::RegressionNode>(
                *choice, split_node_stats(branch),
                regressor::SplitValues{branch.stats.variance, regressor::TargetValues::zeros(split_width)},
                [&](auto&& body) { table.emplace_back(std::forward<decltype(body)>(body)); });
            return {};
          },
      },
      entry.value);
}

Result<regressor::DecisionTreeRegressor> regressor_from_ir(TreeDefinition& tree, const SharedParts& parts) {
  if (auto* node_tree = std::get_if<TreeDefinition::NodeTree>(&tree.value)) {
    const auto build = [&](std::optional<std::size_t> targets) {
      return node_table<regressor::RegressionNode>(
          node_tree->nodes,
          [](const NodeTreeNode& node) { return std::visit([](const auto& body) { return body.node_id; }, node.value); },
          [&](NodeTreeNode& node, std::vector<regressor::RegressionNode>& table) {
            return add_regressor_node(node, parts, targets, table);
          });
    };
    // Nearly every tree holds single values, so it is built as one in a single walk over its
    // records. That walk changes no record, and it fails on a multi-target leaf; only then, or on
    // any other refusal, are the leaves surveyed first and the tree built again, so that a tree's
    // refusals come in the same order either way.
    auto nodes = build(std::nullopt);
    if (!nodes) {
      auto targets = leaf_target_count(node_tree->nodes);
      if (!targets) return std::unexpected(targets.error());
      nodes = build(*targets);
    }
    if (!nodes) return std::unexpected(nodes.error());
    auto linked = check_tree_links(*nodes, node_tree->root_node_id,
                                   [](const regressor::RegressionNode& node, auto&& emit) {
                                     regressor_children(node, emit);
                                   });
    if (!linked) return std::unexpected(linked.error());
    fill_split_values(*nodes, static_cast<std::size_t>(node_tree->root_node_id));
    const auto kind = parts.tree_type == core::TreeType::Randomized ? regressor::RegressionTreeKind::Randomized
                                                                     : regressor::RegressionTreeKind::Cart;
    regressor::RegressionTreeStructure structure{regressor::RegressionTreeStructure::Standard{
        .nodes = std::move(*nodes), .root = static_cast<std::size_t>(node_tree->root_node_id)}};
    return regressor::DecisionTreeRegressor::from_ir_parts(kind, parts.criterion, std::move(structure), parts.options,
                                                           parts.num_features, parts.preprocessing, parts.canaries);
  }
  auto& oblivious = std::get<TreeDefinition::ObliviousLevels>(tree.value);
  auto order = oblivious_leaf_order(oblivious.leaves);
  if (!order) return std::unexpected(order.error());
  regressor::RegressionTreeStructure::Oblivious structure;
  const std::size_t leaf_count = oblivious.leaves.size();
  structure.leaf_sample_counts.resize(leaf_count);
  structure.leaf_variances.resize(leaf_count);
  structure.leaf_values.resize(leaf_count);
  for (const IndexedLeaf& leaf : oblivious.leaves) {
    structure.leaf_sample_counts[leaf.leaf_index] = leaf.stats.sample_count;
    structure.leaf_variances[leaf.leaf_index] = leaf.stats.variance;
  }
  auto splits = oblivious_splits<regressor::RegressionObliviousSplit>(oblivious.levels, parts);
  if (!splits) return std::unexpected(splits.error());
  structure.splits = std::move(*splits);
  for (const IndexedLeaf& leaf : oblivious.leaves) {
    const auto* value = std::get_if<LeafPayload::RegressionValue>(&leaf.leaf.value);
    if (value == nullptr) return leaf_error("regression oblivious leaves require regression_value");
    structure.leaf_values[leaf.leaf_index] = value->value;
  }
  if (auto ok = check_oblivious_shape(structure.splits.size(), leaf_count); !ok) return std::unexpected(ok.error());
  return regressor::DecisionTreeRegressor::from_ir_parts(regressor::RegressionTreeKind::Oblivious, parts.criterion,
                                                         std::move(structure), parts.options, parts.num_features,
                                                         parts.preprocessing, parts.canaries);
}

// A tree of the package's task (`Tree` is its type): a decision tree's only tree or a forest member.
template <class Tree>
Result<Tree> single_tree_from_ir(TreeDefinition& tree, const SharedParts& parts) {
  if (auto ok = check_representation(tree, parts, parts.classification); !ok) return std::unexpected(ok.error());
  if constexpr (std::is_same_v<Tree, classifier::DecisionTreeClassifier>) {
    return classifier_from_ir(tree, parts);
  } else {
    return regressor_from_ir(tree, parts);
  }
}

// GCC 12 misreads the model's variant move here as reading an uninitialised forest member list
// once everything around it is inlined; the value moved is always a fully built tree.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Result<core::Model> single_model_from_ir_parts(TreeDefinition& tree, const SharedParts& parts) {
  const auto model = [](auto&& rebuilt) -> Result<core::Model> {
    if (!rebuilt) return std::unexpected(std::move(rebuilt).error());
    return core::Model(std::move(*rebuilt));
  };
  return parts.classification ? model(single_tree_from_ir<classifier::DecisionTreeClassifier>(tree, parts))
                              : model(single_tree_from_ir<regressor::DecisionTreeRegressor>(tree, parts));
}
#pragma GCC diagnostic pop

Result<regressor::DecisionTreeRegressor> boosted_stage_from_ir(TreeDefinition& tree, const SharedParts& parts) {
  if (auto ok = check_representation(tree, parts, false); !ok) return std::unexpected(ok.error());
  return regressor_from_ir(tree, parts);
}

// ---- Ensembles ---------------------------------------------------------------------------------

// The trees in package order; the first that cannot be rebuilt gives its error. Each tree's records
// are freed as soon as it is rebuilt, while they are still in the cache, rather than in one more
// walk over the whole package at the end.
template <class Tree, class Rebuild>
Result<std::vector<Tree>> rebuild_trees(std::vector<TreeDefinition>& trees, const SharedParts& parts,
                                        Rebuild&& rebuild) {
  std::vector<Tree> rebuilt;
  rebuilt.reserve(trees.size());
  for (TreeDefinition& tree : trees) {
    auto one = rebuild(tree, parts);
    if (!one) return std::unexpected(one.error());
    rebuilt.push_back(std::move(*one));
    tree = TreeDefinition{};
  }
  return rebuilt;
}

// A forest's members, all of the package's task.
template <class Tree>
Result<forest::RandomForest::Members> forest_members(std::vector<TreeDefinition>& trees, const SharedParts& parts) {
  auto members = rebuild_trees<Tree>(trees, parts, single_tree_from_ir<Tree>);
  if (!members) return std::unexpected(members.error());
  return forest::RandomForest::Members(std::move(*members));
}

Result<core::Model> forest_from_ir(ModelPackageIr& package, const SharedParts& parts) {
  // A forest predicts by averaging its members and takes its class labels from the first.
  if (package.model.trees.empty()) return tree_node_error("a random forest needs at least one tree");
  auto members = parts.classification
                     ? forest_members<classifier::DecisionTreeClassifier>(package.model.trees, parts)
                     : forest_members<regressor::DecisionTreeRegressor>(package.model.trees, parts);
  if (!members) return std::unexpected(members.error());
  const TrainingMetadata& metadata = package.training_metadata;
  const std::uint64_t max_features = metadata.max_features.value_or(std::max<std::uint64_t>(parts.num_features, 1));
  forest::RandomForest forest{.oob_score = metadata.oob_score,
                              .seed = metadata.seed,
                              .members = std::move(*members),
                              .feature_preprocessing = parts.preprocessing,
                              .max_features = max_features,
                              .num_features = parts.num_features,
                              .compute_oob = metadata.compute_oob,
                              .tree_type = parts.tree_type,
                              .criterion = parts.criterion};
  return core::Model(std::move(forest));
}

Result<core::Model> boosted_from_ir(ModelPackageIr& package, const SharedParts& parts) {
  // Every stage must fit the tree type, which refuses id3 and c45, types boosting never grows. A
  // model trained for no stage, or whose first stage was blocked, predicts its base score alone;
  // without a stage to check, its type is checked here.
  if (package.model.trees.empty() && parts.tree_type != core::TreeType::Cart &&
      parts.tree_type != core::TreeType::Randomized && parts.tree_type != core::TreeType::Oblivious) {
    return std::unexpected(IrError{IrError::UnsupportedTreeType{package.model.tree_type}});
  }
  // A boosted classifier picks between exactly two labels by the sign of its score.
  if (parts.classification) {
    if (!parts.class_labels || parts.class_labels->empty()) {
      return std::unexpected(IrError{IrError::MissingClassLabels{}});
    }
    if (parts.class_labels->size() != 2) {
      return leaf_error("boosted classification needs 2 class labels, found " + number(parts.class_labels->size()));
    }
  }
  auto stages = rebuild_trees<regressor::DecisionTreeRegressor>(package.model.trees, parts, boosted_stage_from_ir);
  if (!stages) return std::unexpected(stages.error());
  std::vector<double>& weights = package.model.aggregation.tree_weights;
  if (weights.size() != stages->size()) {
    return tree_node_error(number(weights.size()) + " tree weights for " + number(stages->size()) + " trees");
  }
  const TrainingMetadata& metadata = package.training_metadata;
  boosting::GradientBoostedTrees ensemble{
      .seed = metadata.seed,
      .trees = std::move(*stages),
      .tree_weights = std::move(weights),
      .feature_preprocessing = parts.preprocessing,
      .class_labels = parts.class_labels,
      .base_score = package.model.aggregation.base_score.value_or(0.0),
      .learning_rate = metadata.learning_rate.value_or(core::options::kLearningRate.default_value),
      .top_gradient_fraction =
          metadata.top_gradient_fraction.value_or(core::options::kTopGradientFraction.default_value),
      .other_gradient_fraction =
          metadata.other_gradient_fraction.value_or(core::options::kOtherGradientFraction.default_value),
      .max_features = metadata.max_features.value_or(std::max<std::uint64_t>(parts.num_features, 1)),
      .num_features = parts.num_features,
      .canaries = parts.canaries,
      .task = parts.classification ? core::Task::Classification : core::Task::Regression,
      .bootstrap = metadata.bootstrap.value_or(false),
      .tree_type = parts.tree_type};
  return core::Model(std::move(ensemble));
}

}  // namespace

std::expected<core::Model, IrError> model_from_ir(ModelPackageIr package) {
  if (package.ir_version != kIrVersion) {
    return std::unexpected(IrError{IrError::UnsupportedIrVersion{package.ir_version}});
  }
  if (package.format_name != kFormatName) {
    return std::unexpected(IrError{IrError::UnsupportedIrFormat{package.format_name}});
  }
  const ModelSection& section = package.model;
  if (section.supports_missing) return options_error("missing values are not supported in IR v1");
  if (section.supports_categorical) return options_error("categorical features are not supported in IR v1");
  const InferenceOptions& inference = package.inference_options;
  if (inference.threshold_comparison != "leq_left_gt_right") {
    return options_error("unsupported threshold comparison '" + inference.threshold_comparison + "'");
  }
  if (inference.nan_policy != "not_supported") {
    return options_error("unsupported nan policy '" + inference.nan_policy + "'");
  }
  const auto algorithm = named_value<core::TrainAlgorithm>(section.algorithm, 3);
  if (!algorithm) return std::unexpected(IrError{IrError::UnsupportedAlgorithm{section.algorithm}});
  const auto task = named_value<core::Task>(section.task, 2);
  if (!task) return std::unexpected(IrError{IrError::UnsupportedTask{section.task}});
  const auto tree_type = named_value<core::TreeType>(section.tree_type, 5);
  if (!tree_type) return std::unexpected(IrError{IrError::UnsupportedTreeType{section.tree_type}});
  const TrainingMetadata& metadata = package.training_metadata;
  // Every criterion a model records, the boosted models' second_order included.
  const auto criterion = named_value<core::Criterion>(metadata.criterion, 6);
  if (!criterion) return options_error("unsupported criterion '" + metadata.criterion + "'");

  SharedParts parts;
  auto preprocessing = feature_preprocessing_from_ir(package.preprocessing, package.input_schema.feature_count);
  if (!preprocessing) return std::unexpected(preprocessing.error());
  parts.preprocessing = std::move(*preprocessing);
  if (package.output_schema.class_order) {
    parts.class_labels = std::move(package.output_schema.class_order);
  } else if (metadata.class_labels) {
    parts.class_labels = metadata.class_labels;
  }
  parts.classification = *task == core::Task::Classification;
  parts.tree_type = *tree_type;
  parts.criterion = *criterion;
  parts.num_features = package.input_schema.feature_count;
  parts.canaries = metadata.canaries;
  parts.options.max_depth =
      static_cast<std::size_t>(metadata.max_depth.value_or(core::options::kMaxDepth.default_value));
  parts.options.min_samples_split =
      static_cast<std::size_t>(metadata.min_samples_split.value_or(core::options::kMinSamplesSplit.default_value));
  parts.options.min_samples_leaf =
      static_cast<std::size_t>(metadata.min_samples_leaf.value_or(core::options::kMinSamplesLeaf.default_value));

  switch (*algorithm) {
    case core::TrainAlgorithm::Dt:
      if (section.trees.size() != 1) {
        return std::unexpected(IrError{IrError::UnexpectedTreeCount{section.trees.size()}});
      }
      return single_model_from_ir_parts(package.model.trees.front(), parts);
    case core::TrainAlgorithm::Rf:
      return forest_from_ir(package, parts);
    case core::TrainAlgorithm::Gbm:
      return boosted_from_ir(package, parts);
  }
  VELTRANE_CHECK(false, "an algorithm without a rebuild");
  return std::unexpected(IrError{IrError::UnsupportedAlgorithm{section.algorithm}});
}

}  // namespace veltrane::package
