#pragma once

// The trained classification tree: its node arena or oblivious levels, the class and probability
// walks over a table, and its export as a model package tree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/tree/config.h"
#include "core/ir/package_records.h"
#include "core/tree/options.h"
#include "core/tree/split_node.h"
#include "data/table_access.h"

namespace veltrane::classifier {

// A split node's payload: its summed sample weight per class.
struct ClassCounts {
  std::vector<double> class_counts{};
  bool operator==(const ClassCounts&) const = default;
};

// Node bodies live in their own namespace and are aliased inside TreeNode: a class nested in
// TreeNode would not yet count as default-constructible where the variant member is declared.
// Count lists hold one summed sample weight per class label; `sample_count` counts training rows.
namespace tree_node {

struct Leaf {
  std::size_t class_index = 0;
  std::size_t sample_count = 0;
  std::vector<double> class_counts{};
  bool operator==(const Leaf&) const = default;
};

struct MultiwaySplit {
  std::size_t feature_index = 0;
  std::vector<std::pair<std::uint16_t, std::size_t>> branches{};  // (bin, child), ascending by bin
  std::optional<std::size_t> missing_child{};  // the branch that took missing values in training
  std::size_t class_index = 0;                 // the node's own class, where no branch applies
  std::size_t sample_count = 0;
  double impurity = 0.0;
  double gain = 0.0;
  std::vector<double> class_counts{};
  bool operator==(const MultiwaySplit&) const = default;
};

using BinarySplit = tree::BinarySplitNode<ClassCounts>;
using ObliqueSplit = tree::ObliqueSplitNode<ClassCounts>;

}  // namespace tree_node

struct TreeNode {
  using Leaf = tree_node::Leaf;
  using MultiwaySplit = tree_node::MultiwaySplit;
  using BinarySplit = tree_node::BinarySplit;
  using ObliqueSplit = tree_node::ObliqueSplit;
  using Variant = std::variant<Leaf, MultiwaySplit, BinarySplit, ObliqueSplit>;

  Variant value{};

  TreeNode() = default;
  TreeNode(Leaf node) : value(std::move(node)) {}
  TreeNode(MultiwaySplit node) : value(std::move(node)) {}
  TreeNode(BinarySplit node) : value(std::move(node)) {}
  TreeNode(ObliqueSplit node) : value(std::move(node)) {}

  bool operator==(const TreeNode&) const = default;
};

// The class counts of a node body of any kind (const or not): a leaf's and a multiway split's own, a
// binary or oblique split's payload.
template <class Body>
auto& body_class_counts(Body& body) {
  if constexpr (requires { body.payload; }) {
    return body.payload.class_counts;
  } else {
    return body.class_counts;
  }
}

using ObliviousSplit = tree::ObliviousSplit;

namespace tree_structure {

// A node arena in creation order; children are arena indices.
struct Standard {
  std::vector<TreeNode> nodes{};
  std::size_t root = 0;
  bool operator==(const Standard&) const = default;
};

// d levels, root level first, and 2^d leaves in leaf-index order (one leaf for no level).
struct Oblivious {
  std::vector<ObliviousSplit> splits{};
  std::vector<std::size_t> leaf_class_indices{};
  std::vector<std::size_t> leaf_sample_counts{};
  std::vector<std::vector<double>> leaf_class_counts{};
  bool operator==(const Oblivious&) const = default;
};

}  // namespace tree_structure

struct TreeStructure {
  using Standard = tree_structure::Standard;
  using Oblivious = tree_structure::Oblivious;
  using Variant = std::variant<Standard, Oblivious>;

  Variant value{};

  TreeStructure() = default;
  TreeStructure(Standard structure) : value(std::move(structure)) {}
  TreeStructure(Oblivious structure) : value(std::move(structure)) {}

  bool operator==(const TreeStructure&) const = default;
};

struct DecisionTreeClassifier {
  tree::DecisionTreeOptions options{};
  std::vector<double> class_labels{};  // distinct training targets, ascending
  core::SharedFeaturePreprocessing feature_preprocessing{};  // one per real feature, shared by the trees of a model
  TreeStructure structure{};
  std::uint64_t num_features = 0;
  std::uint64_t canaries = 0;
  core::TreeType tree_type = core::TreeType::Cart;
  core::Criterion criterion = core::Criterion::Gini;

  ir::TreeDefinition to_ir_tree() const;
  ir::TrainingMetadata training_metadata() const;

  bool operator==(const DecisionTreeClassifier&) const = default;
};

// Appends the predicted class label of each row in [first_row, end_row) to `output`, in row order.
// The table is read with its own bins.
void predict_classifier_tree_rows(const DecisionTreeClassifier& tree, const data::TableAccess& table,
                                  std::size_t first_row, std::size_t end_row, std::vector<double>& output);

// Appends one list of class probabilities (in class-label order) per row in [first_row, end_row).
void predict_classifier_tree_probabilities(const DecisionTreeClassifier& tree, const data::TableAccess& table,
                                           std::size_t first_row, std::size_t end_row,
                                           std::vector<std::vector<double>>& output);

// The class label and the class probabilities of a row whose walk through a standard tree stopped
// at arena node `index`: what the row walks above give it.
double stop_node_class_label(const DecisionTreeClassifier& tree, const tree_structure::Standard& structure,
                             std::size_t index);
std::vector<double> stop_node_class_probabilities(const tree_structure::Standard& structure, std::size_t index);
// The class index of a row whose walk stopped at `node`: a leaf's or a multiway split's own, the
// majority of the counts (the first on ties) at a binary or oblique split.
std::size_t stop_class_index(const TreeNode& node);

// The index of the largest count, scanning from 0 and moving only on a strictly greater count, so
// ties and NaN counts keep the lower index; 0 for no counts. Unlike a choice among probabilities it
// does not order by the total order: a learner's and a trained tree's majority agree with it.
std::size_t majority_class_index(std::span<const double> counts);

// Counts divided by their sum; all zeros when the sum is 0; empty for no counts.
std::vector<double> normalized_class_probabilities(const std::vector<double>& counts);

}  // namespace veltrane::classifier
