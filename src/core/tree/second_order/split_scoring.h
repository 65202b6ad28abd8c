#pragma once

// Scoring the candidate splits of one node of a second-order cart or randomized tree: axis-aligned
// splits from the node's histograms, two-feature splits from its rows, and the ranking of all of
// them by gain or by a lookahead score. Every score is a gain in the second-order score:
// score(left) + score(right) - score(parent). The limits are `min_samples_leaf` (rows counted on
// each side) and `min_sum_hessian_in_leaf` (hessian sum on each side).

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/oblique.h"
#include "core/tree/ranking.h"
#include "core/tree/second_order/context.h"
#include "core/tree/split_choice.h"
#include "support/pool.h"

namespace veltrane::second_order {

// One column from its histogram over the node's `rows` (`row_count` of them). A binary column sends
// its false rows left and its true rows right. A numeric column: cart scans every observed bin
// below the missing bin as a threshold (the lowest bin wins a tie), randomized scores one threshold
// drawn from those bins and keeps it whatever its gain. When the node holds rows missing the
// feature, each threshold is scored with them on the right and on the left, against all the node's
// rows, and the choice takes the better side as its direction (Right on a tie); otherwise its
// direction is Node. None for the oblivious kind, whose levels are scored elsewhere.
std::optional<tree::BinarySplitChoice> score_feature_from_hist(const SecondOrderLearnerContext& context,
                                                   const SecondOrderHistogram& histogram, std::size_t feature,
                                                   std::span<const std::size_t> rows, std::size_t row_count);

// The axis choices in order, then, when at least two candidates are real features, the oblique
// choices of every pair of real candidates (a before b in candidate order) and then of their
// matched canary pairs.
std::vector<tree::StandardSplitChoice> score_standard_split_choices(const SecondOrderLearnerContext& context,
                                                              std::span<const std::size_t> rows,
                                                              std::span<const tree::BinarySplitChoice> axis_choices,
                                                              std::span<const std::size_t> candidate_features);

// The oblique choices of the given pairs over a node's rows, in the order pair, threshold, first
// direction, second direction. A pair's direction is the covariance of its values with the
// gradients over the rows where both are present; non-finite gains are dropped.
// The pairs are collected in tasks on `pool` (null: one after another) and listed in pair order.
std::vector<tree::ObliqueSplitChoice> collect_oblique_split_choices(const SecondOrderLearnerContext& context,
                                                              std::span<const std::size_t> rows,
                                                              std::span<const tree::FeaturePair> pairs,
                                                              support::Pool* pool = nullptr);

// The axis choices of a node's candidate columns from the node's histograms (one task per candidate
// on `pool`), then the oblique choices under the oblique strategy. In candidate order whatever the
// pool.
std::vector<tree::StandardSplitChoice> score_node_split_choices(const SecondOrderLearnerContext& context,
                                                          std::span<const std::size_t> rows,
                                                          std::span<const SecondOrderHistogram> histograms,
                                                          std::span<const std::size_t> candidate_features,
                                                          support::Pool* pool);

// Every choice in its incoming order with its ranking: the lookahead score for the `limits.top`
// best by gain (descending, total order, stable), the gain for the others. With `pool` the top
// choices' lookaheads run one task each (the node's own ranking); the rankings are the same.
std::vector<tree::RankedStandardSplitChoice> rank_standard_split_choices_with_limits(
    const SecondOrderLearnerContext& context, std::span<const std::size_t> rows, std::size_t depth,
    std::vector<tree::StandardSplitChoice> choices, const tree::RankingLimits& limits,
    support::Pool* pool = nullptr);

// The choice's gain plus the limits' weight times the best rankings its two children could reach,
// looking `limits.remaining` levels down (the choice's own included) when the limits apply.
double standard_split_recursive_ranking_score(const SecondOrderLearnerContext& context,
                                              std::span<const std::size_t> rows, std::size_t depth,
                                              const tree::StandardSplitChoice& choice,
                                              const tree::RankingLimits& limits);

// The best ranking among the `limits.beam` best non-canary choices of a node with these rows; 0
// when the node cannot split. Never negative.
double best_standard_split_recursive_score(const SecondOrderLearnerContext& context,
                                           std::span<const std::size_t> rows, std::size_t depth,
                                           const tree::RankingLimits& limits);

}  // namespace veltrane::second_order
