#pragma once

// The trained regression tree: its node arena or oblivious levels, the row predictions (one value
// or one value per target), its export as a model package tree and its assembly from parts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/tree/config.h"
#include "core/ir/package_records.h"
#include "core/tree/options.h"
#include "core/tree/split_node.h"
#include "data/table_access.h"

namespace veltrane::regressor {

enum class RegressionTreeKind : std::uint8_t { Cart = 0, Randomized = 1, Oblivious = 2 };

// The tree type of a kind: its code plus 2 (cart, randomized, oblivious).
core::TreeType tree_type_of(RegressionTreeKind kind);

using RegressionObliviousSplit = tree::ObliviousSplit;

// One value per target, contiguous. A lone value, which every split of a single-target tree keeps,
// is held in place, so that building, loading or freeing a model of many splits costs no heap
// block per split.
class TargetValues {
 public:
  TargetValues() = default;
  TargetValues(std::initializer_list<double> values) : TargetValues(std::vector<double>(values)) {}
  TargetValues(std::vector<double> values) {
    if (values.size() == 1) {
      one_ = values.front();
      single_ = true;
    } else {
      many_ = std::move(values);
    }
  }
  static TargetValues zeros(std::size_t count) {
    return count == 1 ? TargetValues{0.0} : TargetValues(std::vector<double>(count, 0.0));
  }

  std::size_t size() const { return single_ ? 1 : many_.size(); }
  bool empty() const { return size() == 0; }
  const double* begin() const { return single_ ? &one_ : many_.data(); }
  const double* end() const { return begin() + size(); }
  double* begin() { return single_ ? &one_ : many_.data(); }
  double* end() { return begin() + size(); }
  double front() const { return *begin(); }
  void clear() {
    single_ = false;
    many_.clear();
  }

  bool operator==(const TargetValues& other) const { return std::ranges::equal(*this, other); }
  bool operator==(const std::vector<double>& other) const { return std::ranges::equal(*this, other); }

 private:
  double one_ = 0.0;             // the value when there is exactly one
  std::vector<double> many_{};   // the values otherwise
  bool single_ = false;
};

// A split node's payload: its own prediction for rows that stop there, one value per target, and
// the variance of its training targets where it was kept.
struct SplitValues {
  std::optional<double> variance{};
  TargetValues values{};
  bool operator==(const SplitValues&) const = default;
};

// Node bodies live in their own namespace and are aliased inside RegressionNode (see TreeNode).
namespace regression_node {

struct Leaf {
  double value = 0.0;
  std::size_t sample_count = 0;
  std::optional<double> variance{};
  bool operator==(const Leaf&) const = default;
};

struct MultiTargetLeaf {
  std::vector<double> values{};  // one per target
  std::size_t sample_count = 0;
  bool operator==(const MultiTargetLeaf&) const = default;
};

using BinarySplit = tree::BinarySplitNode<SplitValues>;
using ObliqueSplit = tree::ObliqueSplitNode<SplitValues>;

}  // namespace regression_node

struct RegressionNode {
  using Leaf = regression_node::Leaf;
  using MultiTargetLeaf = regression_node::MultiTargetLeaf;
  using BinarySplit = regression_node::BinarySplit;
  using ObliqueSplit = regression_node::ObliqueSplit;
  using Variant = std::variant<Leaf, MultiTargetLeaf, BinarySplit, ObliqueSplit>;

  Variant value{};

  RegressionNode() = default;
  RegressionNode(Leaf node) : value(std::move(node)) {}
  RegressionNode(MultiTargetLeaf node) : value(std::move(node)) {}
  RegressionNode(BinarySplit node) : value(std::move(node)) {}
  RegressionNode(ObliqueSplit node) : value(std::move(node)) {}

  bool operator==(const RegressionNode&) const = default;
};

namespace regression_tree_structure {

// A node arena in creation order; children are arena indices.
struct Standard {
  std::vector<RegressionNode> nodes{};
  std::size_t root = 0;
  bool operator==(const Standard&) const = default;
};

// d levels, root level first, and 2^d leaves in leaf-index order. Always a single value per row.
struct Oblivious {
  std::vector<RegressionObliviousSplit> splits{};
  std::vector<double> leaf_values{};
  std::vector<std::size_t> leaf_sample_counts{};
  std::vector<std::optional<double>> leaf_variances{};
  bool operator==(const Oblivious&) const = default;
};

}  // namespace regression_tree_structure

struct RegressionTreeStructure {
  using Standard = regression_tree_structure::Standard;
  using Oblivious = regression_tree_structure::Oblivious;
  using Variant = std::variant<Standard, Oblivious>;

  Variant value{};

  RegressionTreeStructure() = default;
  RegressionTreeStructure(Standard structure) : value(std::move(structure)) {}
  RegressionTreeStructure(Oblivious structure) : value(std::move(structure)) {}

  bool operator==(const RegressionTreeStructure&) const = default;
};

struct DecisionTreeRegressor {
  tree::DecisionTreeOptions options{};
  core::SharedFeaturePreprocessing feature_preprocessing{};  // one per real feature, shared by the trees of a model
  RegressionTreeStructure structure{};
  std::uint64_t num_features = 0;
  std::uint64_t canaries = 0;
  RegressionTreeKind kind = RegressionTreeKind::Cart;
  core::Criterion criterion = core::Criterion::Mean;  // Mean for every boosting stage

  // The first target's prediction for one row. The table is read with its own bins.
  double predict_row(const data::TableAccess& table, std::size_t row) const;
  // Every target's prediction for one row (one value for single-target trees).
  std::vector<double> predict_all_row(const data::TableAccess& table, std::size_t row) const;

  ir::TreeDefinition to_ir_tree() const;
  ir::TrainingMetadata training_metadata() const;

  // Moves the parts into a tree as they are; the callers have validated them.
  static DecisionTreeRegressor from_ir_parts(RegressionTreeKind kind, core::Criterion criterion,
                                             RegressionTreeStructure structure, tree::DecisionTreeOptions options,
                                             std::uint64_t num_features,
                                             core::SharedFeaturePreprocessing feature_preprocessing,
                                             std::uint64_t canaries);

  bool operator==(const DecisionTreeRegressor&) const = default;
};

// The first target's prediction for a row whose walk through a standard tree stopped at arena node
// `index`: what `predict_row` gives it.
double stop_node_value(const RegressionTreeStructure::Standard& structure, std::size_t index);
// Every target's prediction for such a row: what `predict_all_row` gives it.
std::vector<double> stop_node_values(const RegressionTreeStructure::Standard& structure, std::size_t index);

}  // namespace veltrane::regressor
