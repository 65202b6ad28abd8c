#pragma once

// The lowered, prediction-only form of a trained model: flat pre-order node lists for binary
// trees, a node arena for trees with multiway splits, per-level tables for oblivious trees and
// member lists for ensembles. Plain records: built once by lowering, read by the row walks and
// the batch kernels, never changed afterwards.
//
// Every feature index in a runtime is a compact index: the position of the feature in its
// optimized model's feature projection, which is also the column of the projected tables and bin
// matrices the runtime reads. The side of a binary test whose bin is greater than the threshold
// (or whose projection is greater, for a two-feature test) is the trained node's right child.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/tree/shared.h"

namespace veltrane::runtime {

using MissingBranchDirection = tree::MissingBranchDirection;

// The `child_lookup` entry of a bin that no branch covers.
inline constexpr std::size_t kNoChild = std::numeric_limits<std::size_t>::max();

// Flat lists: an entry at position p has one child subtree at p + 1 and the other at `jump_index`
// (> p); `jump_if_greater` says which of the two is the greater side. A row whose bin equals
// `missing_bin` stops with the stop result when there is one, else continues at
// `missing_jump_index` when there is one, else takes the ordinary test.
namespace binary_regressor_node {

struct Leaf {
  double value = 0.0;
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
  bool operator==(const ObliqueBranch&) const = default;
};

}  // namespace binary_regressor_node

struct OptimizedBinaryRegressorNode {
  using Leaf = binary_regressor_node::Leaf;
  using Branch = binary_regressor_node::Branch;
  using ObliqueBranch = binary_regressor_node::ObliqueBranch;
  std::variant<Leaf, Branch, ObliqueBranch> value{};
  bool operator==(const OptimizedBinaryRegressorNode&) const = default;
};

// The same with class probabilities (one per class label) in place of values.
namespace binary_classifier_node {

struct Leaf {
  std::vector<double> probabilities{};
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
  bool operator==(const ObliqueBranch&) const = default;
};

}  // namespace binary_classifier_node

struct OptimizedBinaryClassifierNode {
  using Leaf = binary_classifier_node::Leaf;
  using Branch = binary_classifier_node::Branch;
  using ObliqueBranch = binary_classifier_node::ObliqueBranch;
  std::variant<Leaf, Branch, ObliqueBranch> value{};
  bool operator==(const OptimizedBinaryClassifierNode&) const = default;
};

// Nodes of a classification tree with multiway splits, in the trained tree's node order.
namespace classifier_node {

struct Leaf {
  std::vector<double> probabilities{};
  bool operator==(const Leaf&) const = default;
};

struct Binary {
  std::size_t feature_index = 0;
  std::uint16_t threshold_bin = 0;
  std::array<std::size_t, 2> children{};  // left, then the greater side
  std::optional<std::uint16_t> missing_bin{};
  std::optional<std::size_t> missing_child{};
  std::optional<std::vector<double>> missing_probabilities{};
  bool operator==(const Binary&) const = default;
};

// `child_lookup[b]` is the child of bin b, or kNoChild; it has `max_bin_index` + 1 entries.
struct Multiway {
  std::size_t feature_index = 0;
  std::vector<std::size_t> child_lookup{};
  std::size_t max_bin_index = 0;
  std::optional<std::uint16_t> missing_bin{};
  std::optional<std::size_t> missing_child{};
  std::vector<double> fallback_probabilities{};
  bool operator==(const Multiway&) const = default;
};

}  // namespace classifier_node

struct OptimizedClassifierNode {
  using Leaf = classifier_node::Leaf;
  using Binary = classifier_node::Binary;
  using Multiway = classifier_node::Multiway;
  std::variant<Leaf, Binary, Multiway> value{};
  bool operator==(const OptimizedClassifierNode&) const = default;
};

struct OptimizedRuntime;

// The nine layouts. Oblivious layouts address their leaves most significant bit first, level 0
// giving the top bit, and carry no missing-value routing. Ensemble members keep the order of the
// model's members; `tree_weights[i]` belongs to `trees[i]` and evaluators use the shorter list.
namespace runtime_variant {

struct BinaryClassifier {
  std::vector<OptimizedBinaryClassifierNode> nodes{};  // entry 0 is the root
  std::vector<double> class_labels{};
  bool operator==(const BinaryClassifier&) const = default;
};

struct StandardClassifier {
  std::vector<OptimizedClassifierNode> nodes{};
  std::size_t root = 0;
  std::vector<double> class_labels{};
  bool operator==(const StandardClassifier&) const = default;
};

struct ObliviousClassifier {
  std::vector<std::size_t> feature_indices{};
  std::vector<std::uint16_t> threshold_bins{};
  std::vector<std::vector<double>> leaf_values{};
  std::vector<double> class_labels{};
  bool operator==(const ObliviousClassifier&) const = default;
};

struct BinaryRegressor {
  std::vector<OptimizedBinaryRegressorNode> nodes{};  // entry 0 is the root
  bool operator==(const BinaryRegressor&) const = default;
};

struct ObliviousRegressor {
  std::vector<std::size_t> feature_indices{};
  std::vector<std::uint16_t> threshold_bins{};
  std::vector<double> leaf_values{};
  bool operator==(const ObliviousRegressor&) const = default;
};

struct ForestClassifier {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> class_labels{};
  bool operator==(const ForestClassifier&) const;
};

struct ForestRegressor {
  std::vector<OptimizedRuntime> trees;
  bool operator==(const ForestRegressor&) const;
};

struct BoostedBinaryClassifier {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> tree_weights{};
  double base_score = 0.0;
  std::vector<double> class_labels{};
  bool operator==(const BoostedBinaryClassifier&) const;
};

struct BoostedRegressor {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> tree_weights{};
  double base_score = 0.0;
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

  bool operator==(const OptimizedRuntime&) const;
};

// Whether the runtime predicts class labels (and has probability rows).
bool is_classifier(const OptimizedRuntime& runtime);

}  // namespace veltrane::runtime
