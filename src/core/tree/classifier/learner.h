#pragma once

// The classification tree learner: target checks and class labels, and the binary-split node tree
// of the cart and randomized tree types, grown one level at a time.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/config.h"
#include "core/tree/classifier.h"
#include "core/tree/classifier/lookahead.h"
#include "core/tree/classifier/oblique.h"
#include "core/tree/classifier/split_scoring.h"
#include "core/tree/learner_error.h"
#include "core/tree/shared.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::classifier {

// A node waiting to be evaluated: its slice [start, end) of the learner's row list and, below the
// root, its histograms (one per binned column).
struct ActiveClassificationNode {
  std::optional<std::vector<ClassificationHistogram>> histograms;
  std::size_t node_index = 0;
  std::size_t depth = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The evaluation of one node. A node that cannot split has no histograms, no split and impurity 0.
struct ClassificationNodeEval {
  std::vector<double> class_counts;
  std::optional<std::vector<ClassificationHistogram>> histograms;
  std::optional<StandardSplitChoice> split;
  std::size_t class_index = 0;
  double impurity = 0.0;
};

// A split waiting for its children: left rows [start, mid), right rows [mid, end).
struct ClassificationSplitWork {
  std::vector<ClassificationHistogram> histograms;  // the parent's
  std::size_t depth = 0;                            // the parent's
  std::size_t start = 0;
  std::size_t mid = 0;
  std::size_t end = 0;
  std::size_t left_child = 0;
  std::size_t right_child = 0;
};

// Grows one classification tree: multiway nodes for id3 and c45, binary splits for cart and
// randomized, levels for oblivious. Fails on an empty table and on the first NaN or infinite
// target. `pool` null: everything runs on the calling thread; the tree is the same either way.
// `criterion` is Gini or Entropy (training refuses the others).
std::expected<DecisionTreeClassifier, core::DecisionTreeError> train_classifier(const data::TableAccess& table,
                                                                                core::TreeType tree_type,
                                                                                core::Criterion criterion,
                                                                                support::Pool* pool,
                                                                                const core::DecisionTreeOptions& options);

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
ClassificationNodeEval evaluate_classification_node(const ClassificationLearnerContext& context,
                                                    std::span<const std::size_t> rows, std::size_t depth,
                                                    std::optional<std::vector<ClassificationHistogram>> histograms);

// The two children of a split, left first: the smaller child's histograms are built from its rows
// (the left one when both are equal) and the other's are the parent's minus them.
std::vector<ActiveClassificationNode> classification_child_active_nodes(ClassificationSplitWork work,
                                                                        const ClassificationLearnerContext& context,
                                                                        std::span<const std::size_t> row_list);

}  // namespace veltrane::classifier
