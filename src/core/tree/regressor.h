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
// block per split; and the list takes no more room in a node than its one pointer and its length.
class TargetValues {
 public:
  TargetValues() = default;
  TargetValues(std::initializer_list<double> values) { assign(values.begin(), values.size()); }
  TargetValues(const std::vector<double>& values) { assign(values.data(), values.size()); }
  static TargetValues zeros(std::size_t count) {
    TargetValues zeros;
    zeros.assign(nullptr, count);
    return zeros;
  }

  TargetValues(const TargetValues& other) { assign(other.begin(), other.size_); }
  TargetValues(TargetValues&& other) noexcept : stored_(other.stored_), size_(other.size_) { other.release(); }
  TargetValues& operator=(const TargetValues& other) {
    if (this != &other) {
      TargetValues copy(other);
      swap(copy);
    }
    return *this;
  }
  TargetValues& operator=(TargetValues&& other) noexcept {
    TargetValues taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~TargetValues() { clear(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const double* begin() const { return size_ == 1 ? &stored_.one : stored_.many; }
  const double* end() const { return begin() + size_; }
  double* begin() { return size_ == 1 ? &stored_.one : stored_.many; }
  double* end() { return begin() + size_; }
  double front() const { return *begin(); }
  void clear() {
    if (size_ > 1) delete[] stored_.many;
    release();
  }

  bool operator==(const TargetValues& other) const { return std::ranges::equal(*this, other); }
  bool operator==(const std::vector<double>& other) const { return std::ranges::equal(*this, other); }

 private:
  // Takes `count` values from `values`, or zeros when it is null; the list is empty before.
  void assign(const double* values, std::size_t count) {
    if (count == 1) {
      stored_.one = values != nullptr ? values[0] : 0.0;
    } else if (count > 1) {
      stored_.many = new double[count];
      for (std::size_t i = 0; i < count; ++i) stored_.many[i] = values != nullptr ? values[i] : 0.0;
    }
    size_ = count;
  }
  void release() {
    stored_.many = nullptr;
    size_ = 0;
  }
  void swap(TargetValues& other) noexcept {
    std::swap(stored_, other.stored_);
    std::swap(size_, other.size_);
  }

  union Stored {
    double one;     // the value when there is exactly one
    double* many;   // the values when there are more, else null
  };
  Stored stored_{.many = nullptr};
  std::size_t size_ = 0;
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
