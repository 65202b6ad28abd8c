#pragma once

// Questions about a model's trees, answered from the tree records of its package (a single tree's
// one record, a forest's members or a boosted model's stages, in order): one tree, node, level or
// leaf by position, structure summaries, statistics of the leaf values, feature importances and
// the features the splits use. Trees are addressed by their position in the package's list, nodes
// by their position in `nodes`, levels and leaves by theirs in `levels` and `leaves`; the ids
// written inside the records address nothing here.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/ir/fields.h"
#include "core/ir/tree_records.h"
#include "core/package/error.h"

namespace veltrane::package {

// The shape of one tree. Depths are the ones stored in the records, not counted edges.
struct TreeStructureSummary {
  std::string representation{};  // "node_tree" or "oblivious_levels"
  std::uint64_t node_count = 0;   // internal_node_count + leaf_count
  std::uint64_t internal_node_count = 0;
  std::uint64_t leaf_count = 0;
  std::uint64_t actual_depth = 0;  // the greatest leaf depth
  std::uint64_t shortest_path = 0;
  std::uint64_t longest_path = 0;
  double average_path = 0.0;

  static constexpr std::string_view kName = "TreeStructureSummary";
  static constexpr auto kFields = std::tuple{
      ir::field("representation", &TreeStructureSummary::representation),
      ir::field("node_count", &TreeStructureSummary::node_count),
      ir::field("internal_node_count", &TreeStructureSummary::internal_node_count),
      ir::field("leaf_count", &TreeStructureSummary::leaf_count),
      ir::field("actual_depth", &TreeStructureSummary::actual_depth),
      ir::field("shortest_path", &TreeStructureSummary::shortest_path),
      ir::field("longest_path", &TreeStructureSummary::longest_path),
      ir::field("average_path", &TreeStructureSummary::average_path),
  };
  bool operator==(const TreeStructureSummary&) const = default;
};

// The leaf values that share one shortest decimal text, and that text read back.
struct PredictionHistogramEntry {
  double prediction = 0.0;
  std::uint64_t count = 0;

  static constexpr std::string_view kName = "PredictionHistogramEntry";
  static constexpr auto kFields = std::tuple{
      ir::field("prediction", &PredictionHistogramEntry::prediction),
      ir::field("count", &PredictionHistogramEntry::count),
  };
  bool operator==(const PredictionHistogramEntry&) const = default;
};

struct PredictionValueStats {
  std::uint64_t count = 0;         // leaf values
  std::uint64_t unique_count = 0;  // histogram entries
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double std_dev = 0.0;  // the population deviation
  std::vector<PredictionHistogramEntry> histogram{};

  static constexpr std::string_view kName = "PredictionValueStats";
  static constexpr auto kFields = std::tuple{
      ir::field("count", &PredictionValueStats::count),
      ir::field("unique_count", &PredictionValueStats::unique_count),
      ir::field("min", &PredictionValueStats::min),
      ir::field("max", &PredictionValueStats::max),
      ir::field("mean", &PredictionValueStats::mean),
      ir::field("std_dev", &PredictionValueStats::std_dev),
      ir::field("histogram", &PredictionValueStats::histogram),
  };
  bool operator==(const PredictionValueStats&) const = default;
};

// The tree at `tree_index` of a package's tree list.
std::expected<const ir::TreeDefinition*, package::IntrospectionError> tree_at(std::span<const ir::TreeDefinition> trees,
                                                                              std::uint64_t tree_index);
// The node at `node_index` of a node tree's `nodes`.
std::expected<ir::NodeTreeNode, package::IntrospectionError> tree_node(const ir::TreeDefinition& tree,
                                                                       std::uint64_t node_index);
// The level at `level_index` of an oblivious tree's `levels`.
std::expected<ir::ObliviousLevel, package::IntrospectionError> tree_level(const ir::TreeDefinition& tree,
                                                                          std::uint64_t level_index);
// The leaf at `leaf_index` of `tree_leaves(tree)`.
std::expected<ir::IndexedLeaf, package::IntrospectionError> tree_leaf(const ir::TreeDefinition& tree,
                                                                      std::uint64_t leaf_index);

// The leaves of a tree: an oblivious tree's `leaves`; for a node tree one entry per leaf node in
// node order, its `leaf_index` being the node's id (the unmatched leaves of multiway nodes are not
// listed).
std::vector<ir::IndexedLeaf> tree_leaves(const ir::TreeDefinition& tree);

// Node counts and leaf depths. A node tree is walked from its root by node id (a later node wins
// an id two nodes share); a child or root id that names no node gives NodeIndexOutOfBounds with
// that id and the number of distinct ids. Each node is visited once, so a malformed tree whose ids
// form a cycle ends instead of looping. An oblivious tree of depth d counts 2^d − 1 internal nodes
// and its listed leaves, all at depth d.
std::expected<TreeStructureSummary, package::IntrospectionError> tree_structure_summary(const ir::TreeDefinition& tree);

// Statistics of the tree's leaf values (the unmatched leaves of multiway nodes included); all
// zeros and an empty histogram for a tree without values. The histogram groups values by their
// shortest decimal text ("0.5", "3", "-0", "NaN", "inf"), ordered by that text byte by byte.
PredictionValueStats prediction_value_stats(const ir::TreeDefinition& tree);

// The value a leaf payload stands for: its value, the first of several (0.0 for none), or its class
// value.
double leaf_value(const ir::LeafPayload& leaf);

// What feature importances and the used features read of one split, node or level: its recorded
// gain, the rows its gain is weighted by (its class counts summed, `class_count_sum`, where it keeps
// them, else its sample count) and the features it tests, in the split's order.
struct SplitFacts {
  std::optional<double> gain{};
  double weight = 0.0;
  std::span<const std::uint64_t> features{};
};
using SplitVisitor = std::function<void(const SplitFacts&)>;
// Calls a visitor once per split of one tree, in the tree's node or level order.
using TreeSplits = std::function<void(const SplitVisitor&)>;
// `splits_of(i, visit)` visits the splits of tree i.
using SplitsOfTree = std::function<void(std::size_t, const SplitVisitor&)>;

// The summed weight of class counts, from -0.0 in list order.
double class_count_sum(std::span<const double> class_counts);

// Visits the splits of a package tree: the binary and multiway branches of a node tree in `nodes`
// order, or the levels of an oblivious tree.
void for_each_split(const ir::TreeDefinition& tree, const SplitVisitor& visit);

// One entry per feature index below `n_features`: each tree's splits credit their gain times their
// weight to the features they test, an oblique split sharing it equally among its features; a tree
// whose credits sum to more than 0 is normalised to sum 1, and the result is the mean over the
// trees. Splits without a finite, nonzero gain credit nothing; the trees' own `weight` fields are
// not read. A tree whose credits overflow is credited with its gains and weights scaled by powers
// of two, which keeps their ratios. All zeros when there are no trees.
std::vector<double> feature_importances(std::size_t tree_count, const SplitsOfTree& splits_of, std::size_t n_features);
std::vector<double> feature_importances(std::span<const ir::TreeDefinition> trees, std::size_t n_features);

// The same questions asked of the tree at `tree_index` of a package's tree list: an index beyond
// the list gives TreeIndexOutOfBounds before any tree is read.
std::expected<TreeStructureSummary, IntrospectionError> tree_structure(std::span<const ir::TreeDefinition> trees,
                                                                       std::uint64_t tree_index);
std::expected<PredictionValueStats, IntrospectionError> tree_prediction_stats(
    std::span<const ir::TreeDefinition> trees, std::uint64_t tree_index);
std::expected<ir::NodeTreeNode, IntrospectionError> tree_node(std::span<const ir::TreeDefinition> trees,
                                                              std::uint64_t tree_index, std::uint64_t node_index);
std::expected<ir::ObliviousLevel, IntrospectionError> tree_level(std::span<const ir::TreeDefinition> trees,
                                                                 std::uint64_t tree_index, std::uint64_t level_index);
std::expected<ir::IndexedLeaf, IntrospectionError> tree_leaf(std::span<const ir::TreeDefinition> trees,
                                                             std::uint64_t tree_index, std::uint64_t leaf_index);

// Ascending, distinct indices of the features tested by any split or level of the trees.
std::vector<std::uint64_t> used_feature_indices(std::size_t tree_count, const SplitsOfTree& splits_of);
std::vector<std::uint64_t> used_feature_indices(std::span<const ir::TreeDefinition> trees);

}  // namespace veltrane::package
