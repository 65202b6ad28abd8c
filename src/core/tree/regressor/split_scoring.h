#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/config.h"
#include "core/tree/histogram.h"
#include "core/tree/ranking.h"
#include "core/tree/regressor/context.h"
#include "core/tree/split_choice.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::regressor {

// Scores are decreases of the node loss (`regression_loss`). Two families:
// - bin sums (criterion mean, no missing value of the column among the node's rows): from the
//   node's histogram or one pass over the rows; `min_samples_leaf` is compared with summed weights,
//   and of two equal gains the lower threshold wins;
// - row lists (`score_split`): losses of explicit lists; `min_samples_leaf` is compared with row
//   counts, and of two equal gains the higher threshold wins. Under criterion mean and unit
//   weights, a column with missing values is scored from its bin sums first and in row order only
//   at the thresholds within the rounding of the best: the same choice and gain, bit for bit.
// Missing values are judged from the bins (`is_binned_missing`), so canary columns take part like
// real ones.

// One column at a node from its histogram; falls back to `score_binary_split_choice` under
// criterion median and when the histogram holds weight in its missing bin.
std::optional<tree::BinarySplitChoice> score_binary_split_choice_from_hist(const RegressionLearnerContext& context,
                                                                           const RegressionHistogram& histogram,
                                                                           std::size_t feature,
                                                                           std::span<const std::size_t> rows);

// One column at a node without a histogram.
std::optional<tree::BinarySplitChoice> score_binary_split_choice(const RegressionLearnerContext& context,
                                                                 std::size_t feature,
                                                                 std::span<const std::size_t> rows);

// Bin-sum scans of a numeric column in one pass over the rows (criterion mean). None when a row
// holds the missing bin or a bin above it. The direction is left as Node for the caller to set.
std::optional<tree::BinarySplitChoice> score_numeric_split_mean_fast(const data::TableAccess& table,
                                                                     std::span<const double> targets,
                                                                     std::size_t feature,
                                                                     std::span<const std::size_t> rows,
                                                                     std::size_t min_samples_leaf);
std::optional<tree::BinarySplitChoice> score_randomized_split_mean_fast(const data::TableAccess& table,
                                                                        std::span<const double> targets,
                                                                        std::size_t feature,
                                                                        std::span<const std::size_t> rows,
                                                                        std::size_t min_samples_leaf);

// The row-list search of one column: exhaustive, heuristic or randomized by the kind, the criterion,
// the column's missing values and its strategy (`optimal`).
std::optional<tree::BinarySplitChoice> score_split(const data::TableAccess& table, std::span<const double> targets,
                                                   std::size_t feature, std::span<const std::size_t> rows,
                                                   core::Criterion criterion, std::size_t min_samples_leaf,
                                                   RegressionTreeKind kind, bool optimal);

// The split of `rows` at `threshold_bin` (a binary column: false left) with the missing rows sent
// Left or Right, whichever gains more against `parent_loss` (Right on equal gains); Node when no
// row is missing. None when a side has fewer than `min_samples_leaf` rows.
std::optional<tree::BinarySplitChoice> evaluate_regression_missing_assignment(
    const data::TableAccess& table, std::span<const double> targets, std::size_t feature,
    std::span<const std::size_t> rows, double parent_loss, core::Criterion criterion, std::size_t min_samples_leaf,
    std::uint16_t threshold_bin);

// The choices of one node: the candidate columns from the node seed, each scored (from
// `histograms` when given; one task per candidate on `pool`), and the oblique choices after them
// under the oblique strategy. In candidate order whatever the pool. With `order_only`, the caller
// reads of the choices only what the canary filter (`options.canary_filter`) reads, ranking them by
// gain: which choices it inspects, in their order, and the gain of the first real (non-canary) one
// among them. The others may then carry estimates of their gains that keep those readings.
std::vector<tree::StandardSplitChoice> score_node_split_choices(const RegressionLearnerContext& context,
                                                                std::span<const std::size_t> rows, std::size_t depth,
                                                                const std::vector<RegressionHistogram>* histograms,
                                                                support::Pool* pool, bool order_only = false);

// `score_node_split_choices` with each feature pair's oblique choices kept to its `keep` best
// (every choice when absent).
tree::KeptChoices<tree::StandardSplitChoice> kept_node_split_choices(const RegressionLearnerContext& context,
                                                                     std::span<const std::size_t> rows,
                                                                     std::size_t depth,
                                                                     const std::vector<RegressionHistogram>* histograms,
                                                                     std::optional<std::size_t> keep,
                                                                     support::Pool* pool, bool order_only = false);

// ---------------------------------------------------------------------------------------------
// Ranking with lookahead.

// The node's choices ranked with `limits_for(number of choices)`, in the order of the full choice
// list. Where the ranking reads only the best choices, the oblique ones are kept only that far; the
// list is formed in full when the kept part would not show what the full list shows.
std::vector<tree::RankedStandardSplitChoice> rank_node_split_choices(
    const RegressionLearnerContext& context, std::span<const std::size_t> rows, std::size_t depth,
    const std::vector<RegressionHistogram>* histograms,
    const std::function<tree::RankingLimits(std::size_t)>& limits_for, support::Pool* pool);

// Every choice in its incoming order; the `top_count` best by gain (stable, total order) ranked by
// their lookahead score, the others by their gain. The lookaheads of the top choices run one task
// each on `pool` when it is given (the node's own ranking); the recursion below them runs on the
// calling thread.
std::vector<tree::RankedStandardSplitChoice> rank_standard_split_choices_with_limits(
    const RegressionLearnerContext& context, std::span<const std::size_t> rows, std::size_t depth,
    std::vector<tree::StandardSplitChoice> choices, const tree::RankingLimits& limits, support::Pool* pool = nullptr);

// The gain plus `weight` times the best scores of the two children the choice makes.
double standard_split_recursive_ranking_score(const RegressionLearnerContext& context,
                                              std::span<const std::size_t> rows, std::size_t depth,
                                              const tree::StandardSplitChoice& choice, bool limited,
                                              std::size_t depth_limit, double weight);

// The best ranking among the `beam` best non-canary choices of a node with these rows; 0 when the
// node cannot split. Never negative.
double best_standard_split_recursive_score(const RegressionLearnerContext& context,
                                           std::span<const std::size_t> rows, std::size_t depth, bool limited,
                                           std::size_t depth_limit, std::size_t beam, double weight);

}  // namespace veltrane::regressor
