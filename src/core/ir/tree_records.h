#pragma once

// The tree records of the model package: one TreeDefinition per tree, its nodes or levels, splits,
// leaf payloads and statistics. Nodes refer to one another by node_id only, so no record nests
// itself. Field descriptions and tags follow the conventions of core/ir/fields.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/ir/fields.h"

namespace veltrane::ir {

// The statistics of a node, level or leaf; the optional ones are present only where the tree kind
// computes them.
struct NodeStats {
  std::uint64_t sample_count = 0;
  std::optional<double> impurity{};
  std::optional<double> gain{};
  std::optional<std::vector<double>> class_counts{};  // one per class, in class-label order
  std::optional<double> variance{};

  static constexpr std::string_view kName = "NodeStats";
  static constexpr auto kFields = std::tuple{
      field("sample_count", &NodeStats::sample_count),
      field("impurity", &NodeStats::impurity, Absent::Omitted).training_statistic(),
      field("gain", &NodeStats::gain, Absent::Omitted).training_statistic(),
      field("class_counts", &NodeStats::class_counts, Absent::Omitted),
      field("variance", &NodeStats::variance, Absent::Omitted).training_statistic(),
  };
  bool operator==(const NodeStats&) const = default;
};

namespace leaf_payload {

struct RegressionValue {
  double value = 0.0;

  static constexpr std::string_view kName = "RegressionValue";
  static constexpr std::string_view kTag = "regression_value";
  static constexpr auto kFields = std::tuple{field("value", &RegressionValue::value)};
  bool operator==(const RegressionValue&) const = default;
};

struct MultiTargetRegressionValue {
  std::vector<double> values{};  // one per target, in target order

  static constexpr std::string_view kName = "MultiTargetRegressionValue";
  static constexpr std::string_view kTag = "multi_target_regression_value";
  static constexpr auto kFields = std::tuple{field("values", &MultiTargetRegressionValue::values)};
  bool operator==(const MultiTargetRegressionValue&) const = default;
};

struct ClassIndex {
  std::uint64_t class_index = 0;  // into the model's sorted class labels
  double class_value = 0.0;       // the label itself

  static constexpr std::string_view kName = "ClassIndex";
  static constexpr std::string_view kTag = "class_index";
  static constexpr auto kFields = std::tuple{
      field("class_index", &ClassIndex::class_index),
      field("class_value", &ClassIndex::class_value),
  };
  bool operator==(const ClassIndex&) const = default;
};

}  // namespace leaf_payload

// The prediction stored at a leaf.
struct LeafPayload {
  using RegressionValue = leaf_payload::RegressionValue;
  using MultiTargetRegressionValue = leaf_payload::MultiTargetRegressionValue;
  using ClassIndex = leaf_payload::ClassIndex;

  std::variant<RegressionValue, MultiTargetRegressionValue, ClassIndex> value{};

  static constexpr std::string_view kName = "LeafPayload";
  static constexpr std::string_view kTagKey = "prediction_kind";
  bool operator==(const LeafPayload&) const = default;
};

namespace binary_split {

struct NumericBinThreshold {
  std::uint64_t feature_index = 0;
  std::string feature_name{};
  std::string operator_{};
  std::uint16_t threshold_bin = 0;
  std::optional<double> threshold_upper_bound{};  // written as null when absent, never dropped
  std::string comparison_dtype{};

  static constexpr std::string_view kName = "NumericBinThreshold";
  static constexpr std::string_view kTag = "numeric_bin_threshold";
  static constexpr auto kFields = std::tuple{
      field("feature_index", &NumericBinThreshold::feature_index),
      field("feature_name", &NumericBinThreshold::feature_name),
      field("operator", &NumericBinThreshold::operator_),
      field("threshold_bin", &NumericBinThreshold::threshold_bin),
      field("threshold_upper_bound", &NumericBinThreshold::threshold_upper_bound, Absent::Null).upper_bound_of_bin(),
      field("comparison_dtype", &NumericBinThreshold::comparison_dtype),
  };
  bool operator==(const NumericBinThreshold&) const = default;
};

struct BooleanTest {
  std::uint64_t feature_index = 0;
  std::string feature_name{};
  std::string false_child_semantics{};
  std::string true_child_semantics{};

  static constexpr std::string_view kName = "BooleanTest";
  static constexpr std::string_view kTag = "boolean_test";
  static constexpr auto kFields = std::tuple{
      field("feature_index", &BooleanTest::feature_index),
      field("feature_name", &BooleanTest::feature_name),
      field("false_child_semantics", &BooleanTest::false_child_semantics),
      field("true_child_semantics", &BooleanTest::true_child_semantics),
  };
  bool operator==(const BooleanTest&) const = default;
};

// The four lists run in parallel, one entry per participating feature.
struct ObliqueLinearCombination {
  std::vector<std::uint64_t> feature_indices{};
  std::vector<std::string> feature_names{};
  std::vector<double> weights{};
  std::vector<std::string> missing_directions{};
  std::string operator_{};
  double threshold = 0.0;

  static constexpr std::string_view kName = "ObliqueLinearCombination";
  static constexpr std::string_view kTag = "oblique_linear_combination";
  static constexpr auto kFields = std::tuple{
      field("feature_indices", &ObliqueLinearCombination::feature_indices),
      field("feature_names", &ObliqueLinearCombination::feature_names),
      field("weights", &ObliqueLinearCombination::weights),
      field("missing_directions", &ObliqueLinearCombination::missing_directions),
      field("operator", &ObliqueLinearCombination::operator_),
      field("threshold", &ObliqueLinearCombination::threshold),
  };
  bool operator==(const ObliqueLinearCombination&) const = default;
};

}  // namespace binary_split

// The test of a binary node. `operator` is a C++ keyword, so the member holding the "operator"
// field is `operator_`.
struct BinarySplit {
  using NumericBinThreshold = binary_split::NumericBinThreshold;
  using BooleanTest = binary_split::BooleanTest;
  using ObliqueLinearCombination = binary_split::ObliqueLinearCombination;

  std::variant<NumericBinThreshold, BooleanTest, ObliqueLinearCombination> value{};

  static constexpr std::string_view kName = "BinarySplit";
  static constexpr std::string_view kTagKey = "split_type";
  bool operator==(const BinarySplit&) const = default;
};

// The node ids of a binary node's two children.
struct BinaryChildren {
  std::uint64_t left = 0;
  std::uint64_t right = 0;

  static constexpr std::string_view kName = "BinaryChildren";
  static constexpr auto kFields = std::tuple{
      field("left", &BinaryChildren::left),
      field("right", &BinaryChildren::right),
  };
  bool operator==(const BinaryChildren&) const = default;
};

// The test of a multiway node. Not a tagged union: `split_type` is an ordinary text field.
struct MultiwaySplit {
  std::string split_type{};
  std::uint64_t feature_index = 0;
  std::string feature_name{};
  std::string comparison_dtype{};

  static constexpr std::string_view kName = "MultiwaySplit";
  static constexpr auto kFields = std::tuple{
      field("split_type", &MultiwaySplit::split_type),
      field("feature_index", &MultiwaySplit::feature_index),
      field("feature_name", &MultiwaySplit::feature_name),
      field("comparison_dtype", &MultiwaySplit::comparison_dtype),
  };
  bool operator==(const MultiwaySplit&) const = default;
};

// One branch of a multiway node: rows whose binned value equals `bin` go to node `child`.
struct MultiwayBranch {
  std::uint16_t bin = 0;
  std::uint64_t child = 0;

  static constexpr std::string_view kName = "MultiwayBranch";
  static constexpr auto kFields = std::tuple{
      field("bin", &MultiwayBranch::bin),
      field("child", &MultiwayBranch::child),
  };
  bool operator==(const MultiwayBranch&) const = default;
};

namespace node_tree_node {

struct Leaf {
  std::uint64_t node_id = 0;
  std::uint64_t depth = 0;  // edges from the root
  LeafPayload leaf{};
  NodeStats stats{};

  static constexpr std::string_view kName = "Leaf";
  static constexpr std::string_view kTag = "leaf";
  static constexpr auto kFields = std::tuple{
      field("node_id", &Leaf::node_id),
      field("depth", &Leaf::depth),
      field("leaf", &Leaf::leaf),
      field("stats", &Leaf::stats),
  };
  bool operator==(const Leaf&) const = default;
};

struct BinaryBranch {
  std::uint64_t node_id = 0;
  std::uint64_t depth = 0;
  BinarySplit split{};
  BinaryChildren children{};
  NodeStats stats{};

  static constexpr std::string_view kName = "BinaryBranch";
  static constexpr std::string_view kTag = "binary_branch";
  static constexpr auto kFields = std::tuple{
      field("node_id", &BinaryBranch::node_id),
      field("depth", &BinaryBranch::depth),
      field("split", &BinaryBranch::split),
      field("children", &BinaryBranch::children),
      field("stats", &BinaryBranch::stats),
  };
  bool operator==(const BinaryBranch&) const = default;
};

// The variant shares its name with the branch record, hence the qualified ir::MultiwayBranch.
struct MultiwayBranch {
  std::uint64_t node_id = 0;
  std::uint64_t depth = 0;
  MultiwaySplit split{};
  std::vector<ir::MultiwayBranch> branches{};
  LeafPayload unmatched_leaf{};  // the prediction for a bin that matches no branch
  NodeStats stats{};

  static constexpr std::string_view kName = "MultiwayBranch";
  static constexpr std::string_view kTag = "multiway_branch";
  static constexpr auto kFields = std::tuple{
      field("node_id", &MultiwayBranch::node_id),
      field("depth", &MultiwayBranch::depth),
      field("split", &MultiwayBranch::split),
      field("branches", &MultiwayBranch::branches),
      field("unmatched_leaf", &MultiwayBranch::unmatched_leaf),
      field("stats", &MultiwayBranch::stats),
  };
  bool operator==(const MultiwayBranch&) const = default;
};

}  // namespace node_tree_node

// One node of a node tree; `stats` is the last field of every kind.
struct NodeTreeNode {
  using Leaf = node_tree_node::Leaf;
  using BinaryBranch = node_tree_node::BinaryBranch;
  using MultiwayBranch = node_tree_node::MultiwayBranch;

  std::variant<Leaf, BinaryBranch, MultiwayBranch> value{};

  static constexpr std::string_view kName = "NodeTreeNode";
  static constexpr std::string_view kTagKey = "kind";
  bool operator==(const NodeTreeNode&) const = default;
};

namespace oblivious_split {

struct NumericBinThreshold {
  std::uint64_t feature_index = 0;
  std::string feature_name{};
  std::string operator_{};
  std::uint16_t threshold_bin = 0;
  std::optional<double> threshold_upper_bound{};  // written as null when absent, never dropped
  std::string comparison_dtype{};
  std::uint8_t bit_when_true = 0;
  std::uint8_t bit_when_false = 0;

  static constexpr std::string_view kName = "NumericBinThreshold";
  static constexpr std::string_view kTag = "numeric_bin_threshold";
  static constexpr auto kFields = std::tuple{
      field("feature_index", &NumericBinThreshold::feature_index),
      field("feature_name", &NumericBinThreshold::feature_name),
      field("operator", &NumericBinThreshold::operator_),
      field("threshold_bin", &NumericBinThreshold::threshold_bin),
      field("threshold_upper_bound", &NumericBinThreshold::threshold_upper_bound, Absent::Null).upper_bound_of_bin(),
      field("comparison_dtype", &NumericBinThreshold::comparison_dtype),
      field("bit_when_true", &NumericBinThreshold::bit_when_true),
      field("bit_when_false", &NumericBinThreshold::bit_when_false),
  };
  bool operator==(const NumericBinThreshold&) const = default;
};

struct BooleanTest {
  std::uint64_t feature_index = 0;
  std::string feature_name{};
  std::uint8_t bit_when_false = 0;
  std::uint8_t bit_when_true = 0;

  static constexpr std::string_view kName = "BooleanTest";
  static constexpr std::string_view kTag = "boolean_test";
  static constexpr auto kFields = std::tuple{
      field("feature_index", &BooleanTest::feature_index),
      field("feature_name", &BooleanTest::feature_name),
      field("bit_when_false", &BooleanTest::bit_when_false),
      field("bit_when_true", &BooleanTest::bit_when_true),
  };
  bool operator==(const BooleanTest&) const = default;
};

}  // namespace oblivious_split

// The test of one oblivious level. The two variants declare their bit fields in opposite orders,
// and writers keep them.
struct ObliviousSplit {
  using NumericBinThreshold = oblivious_split::NumericBinThreshold;
  using BooleanTest = oblivious_split::BooleanTest;

  std::variant<NumericBinThreshold, BooleanTest> value{};

  // Bare name, as readers report it.
  static constexpr std::string_view kName = "ObliviousSplit";
  static constexpr std::string_view kTagKey = "split_type";
  bool operator==(const ObliviousSplit&) const = default;
};

// One level of an oblivious tree, counted from 0 at the top.
struct ObliviousLevel {
  std::uint64_t level = 0;
  ObliviousSplit split{};
  NodeStats stats{};

  static constexpr std::string_view kName = "ObliviousLevel";
  static constexpr auto kFields = std::tuple{
      field("level", &ObliviousLevel::level),
      field("split", &ObliviousLevel::split),
      field("stats", &ObliviousLevel::stats),
  };
  bool operator==(const ObliviousLevel&) const = default;
};

// How the per-level bits of an oblivious tree form a leaf index, stated as text.
struct LeafIndexing {
  std::string bit_order{};
  std::string index_formula{};

  static constexpr std::string_view kName = "LeafIndexing";
  static constexpr auto kFields = std::tuple{
      field("bit_order", &LeafIndexing::bit_order),
      field("index_formula", &LeafIndexing::index_formula),
  };
  bool operator==(const LeafIndexing&) const = default;
};

// One leaf of an oblivious tree under its leaf index.
struct IndexedLeaf {
  std::uint64_t leaf_index = 0;
  LeafPayload leaf{};
  NodeStats stats{};

  static constexpr std::string_view kName = "IndexedLeaf";
  static constexpr auto kFields = std::tuple{
      field("leaf_index", &IndexedLeaf::leaf_index),
      field("leaf", &IndexedLeaf::leaf),
      field("stats", &IndexedLeaf::stats),
  };
  bool operator==(const IndexedLeaf&) const = default;
};

namespace tree_definition {

struct NodeTree {
  std::uint64_t tree_id = 0;
  double weight = 0.0;
  std::uint64_t root_node_id = 0;
  std::vector<NodeTreeNode> nodes{};  // every node once, in any order; linked by node_id

  static constexpr std::string_view kName = "NodeTree";
  static constexpr std::string_view kTag = "node_tree";
  static constexpr auto kFields = std::tuple{
      field("tree_id", &NodeTree::tree_id),
      field("weight", &NodeTree::weight),
      field("root_node_id", &NodeTree::root_node_id),
      field("nodes", &NodeTree::nodes),
  };
  bool operator==(const NodeTree&) const = default;
};

struct ObliviousLevels {
  std::uint64_t tree_id = 0;
  double weight = 0.0;
  std::uint64_t depth = 0;             // number of levels
  std::vector<ObliviousLevel> levels{};  // first level first
  LeafIndexing leaf_indexing{};
  std::vector<IndexedLeaf> leaves{};

  static constexpr std::string_view kName = "ObliviousLevels";
  static constexpr std::string_view kTag = "oblivious_levels";
  static constexpr auto kFields = std::tuple{
      field("tree_id", &ObliviousLevels::tree_id),
      field("weight", &ObliviousLevels::weight),
      field("depth", &ObliviousLevels::depth),
      field("levels", &ObliviousLevels::levels),
      field("leaf_indexing", &ObliviousLevels::leaf_indexing),
      field("leaves", &ObliviousLevels::leaves),
  };
  bool operator==(const ObliviousLevels&) const = default;
};

}  // namespace tree_definition

// One tree of the package.
struct TreeDefinition {
  using NodeTree = tree_definition::NodeTree;
  using ObliviousLevels = tree_definition::ObliviousLevels;

  std::variant<NodeTree, ObliviousLevels> value{};

  static constexpr std::string_view kName = "TreeDefinition";
  static constexpr std::string_view kTagKey = "representation";
  bool operator==(const TreeDefinition&) const = default;
};

}  // namespace veltrane::ir
