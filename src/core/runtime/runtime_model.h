#pragma once

// The lowered, prediction-only form of a trained model: flat pre-order node lists for binary
// trees, a node arena for trees with multiway splits, per-level tables for oblivious trees and
// member lists for ensembles. Plain records: built once by lowering, read by the row walks and
// the batch kernels, never changed afterwards.
//
// Each record carries its field description (core/ir/fields.h): the compiled artifact stores the
// runtime through it, field by field in declared order. Unions are externally tagged; a `Leaf`
// is stored as its one value.
//
// Every feature index in a runtime is a compact index: the position of the feature in its
// optimized model's feature projection, which is also the column of the projected tables and bin
// matrices the runtime reads. The side of a binary test whose bin is greater than the threshold
// (or whose projection is greater, for a two-feature test) is the trained node's right child.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/ir/fields.h"
#include "core/tree/split_node.h"
#include "support/check.h"

namespace veltrane::ir {

// A missing-value direction is stored as its bare name.
template <>
struct UnitEnumNames<tree::MissingBranchDirection> {
  static constexpr std::string_view kName = "MissingBranchDirection";
  static constexpr std::array<std::string_view, 3> kNames{"Left", "Right", "Node"};
};

}  // namespace veltrane::ir

namespace veltrane::runtime {

using MissingBranchDirection = tree::MissingBranchDirection;

// The `child_lookup` entry of a bin that no branch covers.
inline constexpr std::size_t kNoChild = std::numeric_limits<std::size_t>::max();

// The most entries of a multiway node's dense child lookup, stored or lowered: every bin a
// trained model gives a multiway branch lies below it (numeric bins below 128, binary ones 0 and
// 1), so every trained model keeps the dense form, in memory and in its artifact.
inline constexpr std::size_t kDenseLookupBins = 256;

// Flat lists: an entry at position p has one child subtree at p + 1 and the other at `jump_index`
// (> p); `jump_if_greater` says which of the two is the greater side. A row whose bin equals
// `missing_bin` stops with the stop result when there is one, else continues at
// `missing_jump_index` when there is one, else takes the ordinary test.
namespace binary_regressor_node {

struct Leaf {
  double value = 0.0;

  static constexpr std::string_view kName = "Leaf";
  static constexpr bool kNewtype = true;
  static constexpr auto kFields = std::tuple{ir::field("value", &Leaf::value)};
  bool operator==(const Leaf&) const = default;
};

struct Branch {
  std::size_t feature_index = 0;
  std::uint16_t threshold_bin = 0;
  std::size_t jump_index = 0;
  bool jump_if_greater = true;
  std::optional<std::uint16_t> missing_bin{};
  std::optional<std::size_t> missing_jump_index{};
  std::optional<double> missing_value{};

  static constexpr std::string_view kName = "Branch";
  static constexpr auto kFields = std::tuple{
      ir::field("feature_index", &Branch::feature_index),
      ir::field("threshold_bin", &Branch::threshold_bin),
      ir::field("jump_index", &Branch::jump_index),
      ir::field("jump_if_greater", &Branch::jump_if_greater),
      ir::field("missing_bin", &Branch::missing_bin, ir::Absent::Null),
      ir::field("missing_jump_index", &Branch::missing_jump_index, ir::Absent::Null),
      ir::field("missing_value", &Branch::missing_value, ir::Absent::Null),
  };
  bool operator==(const Branch&) const = default;
};

// A two-feature test on raw values; `missing_value` is the stop result of a Node direction.
struct ObliqueBranch {
  std::array<std::size_t, 2> feature_indices{};
  std::array<double, 2> weights{};
  std::array<MissingBranchDirection, 2> missing_directions{};
  double threshold = 0.0;
  std::size_t jump_index = 0;
  bool jump_if_greater = true;
  double missing_value = 0.0;

  static constexpr std::string_view kName = "ObliqueBranch";
  static constexpr auto kFields = std::tuple{
      ir::field("feature_indices", &ObliqueBranch::feature_indices),
      ir::field("weights", &ObliqueBranch::weights),
      ir::field("missing_directions", &ObliqueBranch::missing_directions),
      ir::field("threshold", &ObliqueBranch::threshold),
      ir::field("jump_index", &ObliqueBranch::jump_index),
      ir::field("jump_if_greater", &ObliqueBranch::jump_if_greater),
      ir::field("missing_value", &ObliqueBranch::missing_value),
  };
  bool operator==(const ObliqueBranch&) const = default;
};

}  // namespace binary_regressor_node

struct OptimizedBinaryRegressorNode {
  using Leaf = binary_regressor_node::Leaf;
  using Branch = binary_regressor_node::Branch;
  using ObliqueBranch = binary_regressor_node::ObliqueBranch;
  std::variant<Leaf, Branch, ObliqueBranch> value{};

  static constexpr std::string_view kName = "OptimizedBinaryRegressorNode";
  static constexpr bool kExternallyTagged = true;
  bool operator==(const OptimizedBinaryRegressorNode&) const = default;
};

// The same with class probabilities (one per class label) in place of values.
namespace binary_classifier_node {

struct Leaf {
  std::vector<double> probabilities{};

  static constexpr std::string_view kName = "Leaf";
  static constexpr bool kNewtype = true;
  static constexpr auto kFields = std::tuple{ir::field("probabilities", &Leaf::probabilities)};
  bool operator==(const Leaf&) const = default;
};

struct Branch {
  std::size_t feature_index = 0;
  std::uint16_t threshold_bin = 0;
  std::size_t jump_index = 0;
  bool jump_if_greater = true;
  std::optional<std::uint16_t> missing_bin{};
  std::optional<std::size_t> missing_jump_index{};
  std::optional<std::vector<double>> missing_probabilities{};

  static constexpr std::string_view kName = "Branch";
  static constexpr auto kFields = std::tuple{
      ir::field("feature_index", &Branch::feature_index),
      ir::field("threshold_bin", &Branch::threshold_bin),
      ir::field("jump_index", &Branch::jump_index),
      ir::field("jump_if_greater", &Branch::jump_if_greater),
      ir::field("missing_bin", &Branch::missing_bin, ir::Absent::Null),
      ir::field("missing_jump_index", &Branch::missing_jump_index, ir::Absent::Null),
      ir::field("missing_probabilities", &Branch::missing_probabilities, ir::Absent::Null),
  };
  bool operator==(const Branch&) const = default;
};

struct ObliqueBranch {
  std::array<std::size_t, 2> feature_indices{};
  std::array<double, 2> weights{};
  std::array<MissingBranchDirection, 2> missing_directions{};
  double threshold = 0.0;
  std::size_t jump_index = 0;
  bool jump_if_greater = true;
  std::vector<double> missing_probabilities{};

  static constexpr std::string_view kName = "ObliqueBranch";
  static constexpr auto kFields = std::tuple{
      ir::field("feature_indices", &ObliqueBranch::feature_indices),
      ir::field("weights", &ObliqueBranch::weights),
      ir::field("missing_directions", &ObliqueBranch::missing_directions),
      ir::field("threshold", &ObliqueBranch::threshold),
      ir::field("jump_index", &ObliqueBranch::jump_index),
      ir::field("jump_if_greater", &ObliqueBranch::jump_if_greater),
      ir::field("missing_probabilities", &ObliqueBranch::missing_probabilities),
  };
  bool operator==(const ObliqueBranch&) const = default;
};

}  // namespace binary_classifier_node

struct OptimizedBinaryClassifierNode {
  using Leaf = binary_classifier_node::Leaf;
  using Branch = binary_classifier_node::Branch;
  using ObliqueBranch = binary_classifier_node::ObliqueBranch;
  std::variant<Leaf, Branch, ObliqueBranch> value{};

  static constexpr std::string_view kName = "OptimizedBinaryClassifierNode";
  static constexpr bool kExternallyTagged = true;
  bool operator==(const OptimizedBinaryClassifierNode&) const = default;
};

// Nodes of a classification tree with multiway splits, in the trained tree's node order.
namespace classifier_node {

struct Leaf {
  std::vector<double> probabilities{};

  static constexpr std::string_view kName = "Leaf";
  static constexpr bool kNewtype = true;
  static constexpr auto kFields = std::tuple{ir::field("probabilities", &Leaf::probabilities)};
  bool operator==(const Leaf&) const = default;
};

struct Binary {
  std::size_t feature_index = 0;
  std::uint16_t threshold_bin = 0;
  std::array<std::size_t, 2> children{};  // left, then the greater side
  std::optional<std::uint16_t> missing_bin{};
  std::optional<std::size_t> missing_child{};
  std::optional<std::vector<double>> missing_probabilities{};

  static constexpr std::string_view kName = "Binary";
  static constexpr auto kFields = std::tuple{
      ir::field("feature_index", &Binary::feature_index),
      ir::field("threshold_bin", &Binary::threshold_bin),
      ir::field("children", &Binary::children),
      ir::field("missing_bin", &Binary::missing_bin, ir::Absent::Null),
      ir::field("missing_child", &Binary::missing_child, ir::Absent::Null),
      ir::field("missing_probabilities", &Binary::missing_probabilities, ir::Absent::Null),
  };
  bool operator==(const Binary&) const = default;
};

// The child of a bin is found in one of two forms, chosen by the largest bin alone. Below
// kDenseLookupBins, `child_lookup[b]` is the child of bin b, or kNoChild, and it has
// `max_bin_index` + 1 entries. From there on, `child_lookup` is empty and `sparse_branches`
// holds the node's (bin, child) pairs ascending by bin, one per bin: a dense table would be sized
// by the bin numbers a package names, not by the branches it lists.
struct Multiway {
  std::size_t feature_index = 0;
  std::vector<std::size_t> child_lookup{};
  std::size_t max_bin_index = 0;
  std::optional<std::uint16_t> missing_bin{};
  std::optional<std::size_t> missing_child{};
  std::vector<double> fallback_probabilities{};
  // Never stored: an artifact holds the dense form only.
  std::vector<std::pair<std::uint16_t, std::size_t>> sparse_branches{};

  static constexpr std::string_view kName = "Multiway";
  static constexpr auto kFields = std::tuple{
      ir::field("feature_index", &Multiway::feature_index),
      ir::field("child_lookup", &Multiway::child_lookup),
      ir::field("max_bin_index", &Multiway::max_bin_index),
      ir::field("missing_bin", &Multiway::missing_bin, ir::Absent::Null),
      ir::field("missing_child", &Multiway::missing_child, ir::Absent::Null),
      ir::field("fallback_probabilities", &Multiway::fallback_probabilities),
  };
  bool operator==(const Multiway&) const = default;
};

// The child of bin b at a multiway node, or kNoChild when no branch covers it. Inline: row walks
// take it at every multiway step.
inline std::size_t multiway_child(const Multiway& node, std::uint16_t bin) {
  if (bin > node.max_bin_index) return kNoChild;
  if (node.max_bin_index < kDenseLookupBins) {
    VELTRANE_CHECK(bin < node.child_lookup.size(), "multiway bin outside the child lookup");
    return node.child_lookup[bin];
  }
  const auto found =
      std::ranges::lower_bound(node.sparse_branches, bin, {}, [](const auto& branch) { return branch.first; });
  return found != node.sparse_branches.end() && found->first == bin ? found->second : kNoChild;
}

}  // namespace classifier_node

struct OptimizedClassifierNode {
  using Leaf = classifier_node::Leaf;
  using Binary = classifier_node::Binary;
  using Multiway = classifier_node::Multiway;
  std::variant<Leaf, Binary, Multiway> value{};

  static constexpr std::string_view kName = "OptimizedClassifierNode";
  static constexpr bool kExternallyTagged = true;
  bool operator==(const OptimizedClassifierNode&) const = default;
};

struct OptimizedRuntime;

// The nine layouts. Oblivious layouts address their leaves most significant bit first, level 0
// giving the top bit, and carry no missing-value routing. Ensemble members keep the order of the
// model's members; `tree_weights[i]` belongs to `trees[i]` and evaluators use the shorter list.
namespace runtime_variant {

// Derived, never stored, in both node layouts of a classification tree: `class_indices[p]` is the
// class of a row whose walk ends at entry p, the trained node's own choice (a leaf's or a multiway
// node's class index, the majority of its counts where a missing value stops at a split), which
// its probabilities cannot tell when its counts are absent or favour another class. Lowering fills
// it from the tree; loading an artifact fills it from the model.
struct BinaryClassifier {
  std::vector<OptimizedBinaryClassifierNode> nodes{};  // entry 0 is the root
  std::vector<double> class_labels{};
  std::vector<std::size_t> class_indices{};  // derived, one per entry

  static constexpr std::string_view kName = "BinaryClassifier";
  static constexpr auto kFields = std::tuple{
      ir::field("nodes", &BinaryClassifier::nodes),
      ir::field("class_labels", &BinaryClassifier::class_labels),
  };
  bool operator==(const BinaryClassifier&) const = default;
};

struct StandardClassifier {
  std::vector<OptimizedClassifierNode> nodes{};
  std::size_t root = 0;
  std::vector<double> class_labels{};
  std::vector<std::size_t> class_indices{};  // derived, one per node

  static constexpr std::string_view kName = "StandardClassifier";
  static constexpr auto kFields = std::tuple{
      ir::field("nodes", &StandardClassifier::nodes),
      ir::field("root", &StandardClassifier::root),
      ir::field("class_labels", &StandardClassifier::class_labels),
  };
  bool operator==(const StandardClassifier&) const = default;
};

struct ObliviousClassifier {
  std::vector<std::size_t> feature_indices{};
  std::vector<std::uint16_t> threshold_bins{};
  std::vector<std::vector<double>> leaf_values{};
  std::vector<double> class_labels{};
  // Derived, never stored: the class each leaf predicts, the trained tree's own choice (a leaf
  // that no training row reached keeps its parent's majority, which its all-zero probabilities
  // cannot tell). Lowering fills it from the tree; loading an artifact fills it from the model.
  std::vector<std::size_t> leaf_class_indices{};

  static constexpr std::string_view kName = "ObliviousClassifier";
  static constexpr auto kFields = std::tuple{
      ir::field("feature_indices", &ObliviousClassifier::feature_indices),
      ir::field("threshold_bins", &ObliviousClassifier::threshold_bins),
      ir::field("leaf_values", &ObliviousClassifier::leaf_values),
      ir::field("class_labels", &ObliviousClassifier::class_labels),
  };
  bool operator==(const ObliviousClassifier&) const = default;
};

struct BinaryRegressor {
  std::vector<OptimizedBinaryRegressorNode> nodes{};  // entry 0 is the root

  static constexpr std::string_view kName = "BinaryRegressor";
  static constexpr auto kFields = std::tuple{
      ir::field("nodes", &BinaryRegressor::nodes),
  };
  bool operator==(const BinaryRegressor&) const = default;
};

struct ObliviousRegressor {
  std::vector<std::size_t> feature_indices{};
  std::vector<std::uint16_t> threshold_bins{};
  std::vector<double> leaf_values{};

  static constexpr std::string_view kName = "ObliviousRegressor";
  static constexpr auto kFields = std::tuple{
      ir::field("feature_indices", &ObliviousRegressor::feature_indices),
      ir::field("threshold_bins", &ObliviousRegressor::threshold_bins),
      ir::field("leaf_values", &ObliviousRegressor::leaf_values),
  };
  bool operator==(const ObliviousRegressor&) const = default;
};

struct ForestClassifier {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> class_labels{};

  static constexpr std::string_view kName = "ForestClassifier";
  static constexpr auto kFields = std::tuple{
      ir::field("trees", &ForestClassifier::trees),
      ir::field("class_labels", &ForestClassifier::class_labels),
  };
  bool operator==(const ForestClassifier&) const;
};

struct ForestRegressor {
  std::vector<OptimizedRuntime> trees;

  static constexpr std::string_view kName = "ForestRegressor";
  static constexpr auto kFields = std::tuple{
      ir::field("trees", &ForestRegressor::trees),
  };
  bool operator==(const ForestRegressor&) const;
};

struct BoostedBinaryClassifier {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> tree_weights{};
  double base_score = 0.0;
  std::vector<double> class_labels{};

  static constexpr std::string_view kName = "BoostedBinaryClassifier";
  static constexpr auto kFields = std::tuple{
      ir::field("trees", &BoostedBinaryClassifier::trees),
      ir::field("tree_weights", &BoostedBinaryClassifier::tree_weights),
      ir::field("base_score", &BoostedBinaryClassifier::base_score),
      ir::field("class_labels", &BoostedBinaryClassifier::class_labels),
  };
  bool operator==(const BoostedBinaryClassifier&) const;
};

struct BoostedRegressor {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> tree_weights{};
  double base_score = 0.0;

  static constexpr std::string_view kName = "BoostedRegressor";
  static constexpr auto kFields = std::tuple{
      ir::field("trees", &BoostedRegressor::trees),
      ir::field("tree_weights", &BoostedRegressor::tree_weights),
      ir::field("base_score", &BoostedRegressor::base_score),
  };
  bool operator==(const BoostedRegressor&) const;
};

}  // namespace runtime_variant

struct OptimizedRuntime {
  using BinaryClassifier = runtime_variant::BinaryClassifier;
  using StandardClassifier = runtime_variant::StandardClassifier;
  using ObliviousClassifier = runtime_variant::ObliviousClassifier;
  using BinaryRegressor = runtime_variant::BinaryRegressor;
  using ObliviousRegressor = runtime_variant::ObliviousRegressor;
  using ForestClassifier = runtime_variant::ForestClassifier;
  using ForestRegressor = runtime_variant::ForestRegressor;
  using BoostedBinaryClassifier = runtime_variant::BoostedBinaryClassifier;
  using BoostedRegressor = runtime_variant::BoostedRegressor;
  using Variant = std::variant<BinaryClassifier, StandardClassifier, ObliviousClassifier, BinaryRegressor,
                               ObliviousRegressor, ForestClassifier, ForestRegressor, BoostedBinaryClassifier,
                               BoostedRegressor>;

  Variant value;

  static constexpr std::string_view kName = "OptimizedRuntime";
  static constexpr bool kExternallyTagged = true;
  bool operator==(const OptimizedRuntime&) const;
};

// Whether the runtime predicts class labels (and has probability rows).
bool is_classifier(const OptimizedRuntime& runtime);

}  // namespace veltrane::runtime
