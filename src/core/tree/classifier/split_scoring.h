#pragma once

// The classification learner's class counts and impurity, and the scoring of binary (two-way)
// splits for the cart and randomized tree types.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/config.h"
#include "core/tree/classifier.h"
#include "core/tree/classifier/context.h"
#include "core/tree/histogram.h"
#include "core/tree/split_choice.h"
#include "data/table_access.h"

namespace veltrane::classifier {

// One summed sample weight per class over `rows` (each row weighs 1.0 on an unweighted table), rows
// added in slice order. A class index at or beyond `n_classes` is a broken invariant.
std::vector<double> class_counts(const data::TableAccess& table, std::span<const std::size_t> rows,
                                 std::span<const std::size_t> class_indices, std::size_t n_classes);

// Gini 1 - sum (c/total)^2, or entropy -sum over c > 0 of (c/total) log2(c/total), summed in class
// order from -0.0. Any other criterion is a broken invariant.
double classification_impurity(std::span<const double> counts, core::Criterion criterion, double total);

// Whether every row has the class of the first row (true for no rows).
bool rows_share_one_class(std::span<const std::size_t> rows, std::span<const std::size_t> class_indices);

// Scores a fixed threshold with every place the missing rows may take: Node alone when their weight
// is 0, else Left and then Right (the later one wins equal scores). A candidate leaving a side
// below `min_samples_leaf` (in weight) has no score; none when no candidate has one.
std::optional<tree::BinarySplitChoice> score_binary_missing_assignment(
    const ClassificationLearnerContext& context, std::size_t feature, std::uint16_t threshold_bin,
    std::span<const double> parent_counts, std::span<const double> left_counts, std::span<const double> right_counts,
    double left_weight, double right_weight, double missing_weight, std::span<const double> missing_counts);

// A binary column's split (false rows left, true rows right, threshold 0) under the column's
// missing-value strategy. Heuristic first requires both non-missing sides to reach
// `min_samples_leaf` and their split to have a finite gain.
std::optional<tree::BinarySplitChoice> score_binary_cart_split_choice_from_counts(
    const ClassificationLearnerContext& context, std::size_t feature, std::span<const double> parent_counts,
    std::span<const double> left_counts, std::span<const double> right_counts, double left_weight,
    double right_weight, double missing_weight, std::span<const double> missing_counts);

// The best split of one column from the node's histogram of it. cart sweeps the thresholds (the
// whole node under Optimal; the non-missing rows under Heuristic, placing the missing rows after
// the threshold is chosen); randomized draws one threshold from the rows and the column. Any other
// tree type gets no choice. `rows` are the node's rows (they seed the random threshold) and
// `node_counts` its class counts.
std::optional<tree::BinarySplitChoice> score_binary_split_choice_from_hist(const ClassificationLearnerContext& context,
                                                                           const ClassificationHistogram& histogram,
                                                                           std::size_t feature,
                                                                           std::span<const std::size_t> rows,
                                                                           std::span<const double> node_counts,
                                                                           core::TreeType tree_type);

}  // namespace veltrane::classifier
