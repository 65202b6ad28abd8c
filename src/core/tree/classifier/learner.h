#pragma once

// The classification tree learner: target checks and class labels, and the binary-split node tree
// of the cart and randomized tree types, grown one level at a time by the shared grower.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/config.h"
#include "core/tree/classifier.h"
#include "core/tree/classifier/context.h"
#include "core/tree/classifier/lookahead.h"
#include "core/tree/classifier/split_scoring.h"
#include "core/tree/error.h"
#include "core/tree/grower.h"
#include "core/tree/options.h"
#include "core/tree/split_choice.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::classifier {

// What the evaluation of a classification node records. A node that cannot split has impurity 0.
struct ClassificationNodeStats {
  std::vector<double> class_counts;
  std::size_t class_index = 0;  // the majority class
  double impurity = 0.0;
};

using ClassificationNodeEvaluation = tree::NodeEvaluation<tree::ClassificationHistogramBin, ClassificationNodeStats>;

// Grows one classification tree: multiway nodes for id3 and c45, binary splits for cart and
// randomized, levels for oblivious. Fails on an empty table and on the first NaN or infinite
// target. `pool` null: everything runs on the calling thread; the tree is the same either way.
// `criterion` is Gini or Entropy (training refuses the others).
//
// A member of an ensemble takes the class labels and preprocessing its `ensemble` parts give.
std::expected<DecisionTreeClassifier, tree::DecisionTreeError> train_classifier(
    const data::TableAccess& table, core::TreeType tree_type, core::Criterion criterion, support::Pool* pool,
    const tree::DecisionTreeOptions& options, const tree::EnsembleMemberParts& ensemble = {});

// The distinct targets in ascending IEEE total order (-0.0 and +0.0 are two labels).
std::vector<double> sorted_class_labels(std::span<const double> targets);

// The binary-split node tree of cart and randomized: node 0 is the root and every level's children
// are numbered in their parents' order, left before right.
TreeStructure::Standard train_binary_structure_classifier(const ClassificationLearnerContext& context);

// One histogram per binned column over `rows`, one task per column on the context's pool.
std::vector<ClassificationHistogram> build_classification_node_histograms_par(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows);

// Counts, majority class, impurity and the chosen split of the node holding `rows` at `depth`.
// `histograms` (the node's, when its parent derived them) are used instead of building them.
ClassificationNodeEvaluation evaluate_classification_node(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows, std::size_t depth,
    std::optional<std::vector<ClassificationHistogram>> histograms);

// The classifier's steps of the level-wise grower (`tree::GrowthSteps`): its node evaluation and
// histograms, the shared partition, a split at a positive gain, and its leaf and split nodes.
struct ClassificationGrowth {
  using Bin = tree::ClassificationHistogramBin;
  using Stats = ClassificationNodeStats;
  using Node = TreeNode;

  const ClassificationLearnerContext& context;

  const data::TableAccess& table() const { return context.table; }
  const tree::DecisionTreeOptions& options() const { return context.options; }
  support::Pool* pool() const { return context.pool; }
  double min_split_gain() const { return 0.0; }
  ClassificationNodeEvaluation evaluate(std::span<const std::size_t> rows, std::size_t depth,
                                        std::optional<std::vector<ClassificationHistogram>> histograms,
                                        support::Pool* work_pool) const {
    ClassificationLearnerContext on_pool = context;
    on_pool.pool = work_pool;
    return evaluate_classification_node(on_pool, rows, depth, std::move(histograms));
  }
  std::vector<ClassificationHistogram> build_histograms(std::span<const std::size_t> rows,
                                                        support::Pool* work_pool) const {
    return tree::build_feature_histograms_parallel(context.table, rows, context.row_data(), work_pool);
  }
  std::size_t partition(const tree::StandardSplitChoice& choice, std::span<std::size_t> rows) const {
    return tree::partition_rows_for_choice(context.table, choice, rows);
  }
  TreeNode leaf_node(ClassificationNodeEvaluation& evaluation, const tree::ActiveNode<Bin>& node) const;
  TreeNode split_node(ClassificationNodeEvaluation& evaluation, const tree::ActiveNode<Bin>& node,
                      std::size_t left_child) const;
};

static_assert(tree::GrowthSteps<ClassificationGrowth>);

}  // namespace veltrane::classifier
