/*
 * Trains one regression tree from a table and wraps it with the ensemble member's feature
 * preprocessing. `train_regressor` reads finite targets, then picks one of three builders: a
 * multi-target structure for non-oblivious mean trees with two or more targets, the oblivious
 * levels, or level-wise growth of a binary node arena. In that growth, `evaluate_regression_node`
 * computes each node's value, loss and variance from weight, sum and square-sum totals. If the
 * node may split, it also ranks split choices over feature histograms, and `leaf_node` and
 * `split_node` then turn an evaluation into arena nodes.
 */
#include "core/tree/regressor/learner.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "core/tree/histogram.h"
#include "core/tree/ranking.h"
#include "core/tree/regressor/multi_target.h"
#include "core/tree/regressor/oblivious.h"
#include "support/check.h"
#include "support/try.h"

namespace veltrane::regressor {

namespace {

using core::Criterion;

}  // namespace

std::expected<DecisionTreeRegressor, tree::DecisionTreeError> train_regressor(
    const data::TableAccess& table, RegressionTreeKind kind, Criterion criterion, support::Pool* pool,
    const tree::DecisionTreeOptions& options, const tree::EnsembleMemberParts& ensemble) {
  VELTRANE_CHECK(criterion == Criterion::Mean || criterion == Criterion::Median,
                 "internal error: entered unreachable code: regression criterion only supports mean or median");
  // If the finiteness read of the targets fails, its error returns to the caller here, before any
  // structure is built.
  VELTRANE_TRY(const std::vector<double> targets, tree::read_finite_targets(table));

  RegressionTreeStructure structure;
  // A median tree with several targets fails this test and falls to the binary builder, while
  // oblivious trees go to their own builder for any target count.
  if (kind != RegressionTreeKind::Oblivious && criterion == Criterion::Mean && table.n_targets() >= 2) {
    const RegressionLearnerContext context{options, table, targets, nullptr, kind, criterion};
    structure = train_multi_target_structure(context);
  } else if (kind == RegressionTreeKind::Oblivious) {
    const RegressionLearnerContext context{options, table, targets, pool, kind, criterion};
    structure = train_oblivious_structure(context);
  } else {
    // Only the binary path gets the square sum; the other contexts keep -1, which marks it
    // unknown. For example, targets 1 and 2 give 5.
    double square_sum = 0.0;
    for (const double y : targets) {
      square_sum += y * y;
    }
    const RegressionLearnerContext context{options, table, targets, pool, kind, criterion, square_sum};
    structure = train_binary_structure(context);
  }

  DecisionTreeRegressor tree;
  tree.options = options;
  tree.feature_preprocessing = tree::member_feature_preprocessing(ensemble, table, pool);
  tree.structure = std::move(structure);
  tree.num_features = table.n_features();
  tree.canaries = table.canaries();
  tree.kind = kind;
  tree.criterion = criterion;
  return tree;
}

RegressionTreeStructure::Standard train_binary_structure(const RegressionLearnerContext& context) {
  RegressionGrowth growth{context};
  // The grown arena is taken with its root at index 0.
  return {tree::grow_level_wise(growth), 0};
}

RegressionNode RegressionGrowth::leaf_node(RegressionNodeEvaluation& evaluation,
                                           const tree::ActiveNode<Bin>& node) const {
  const RegressionNodeStats& stats = evaluation.stats;
  return RegressionNode::Leaf{stats.value, node.end - node.start, stats.variance};
}

RegressionNode RegressionGrowth::split_node(RegressionNodeEvaluation& evaluation, const tree::ActiveNode<Bin>& node,
                                            std::size_t left_child) const {
  const RegressionNodeStats& stats = evaluation.stats;
  const std::size_t sample_count = node.end - node.start;
  const tree::StandardSplitChoice& choice = *evaluation.split;
  // The right child is placed directly after the left, and the split keeps its own mean as a
  // one-entry value list held in place, without a heap block.
  return tree::split_node_from_choice<RegressionNode>(choice, {left_child, left_child + 1, sample_count, stats.impurity},
                                                      SplitValues{stats.variance, {stats.value}});
}

namespace {

// A per-row callback that does nothing, so `add_row_sums` produces only the totals.
constexpr auto kNoStore = [](std::size_t, double, double, double) {};

// The node's sums from its rows themselves, for a node whose histograms were not built from them.
// The rows are checked against the target list once, up front, so the loop that adds them holds no
// check: it runs once per row of every larger child.
tree::RegressionRowSums read_row_sums(const data::TableAccess& table, std::span<const std::size_t> rows,
                                      std::span<const double> targets) {
  if (rows.empty()) {
    return {};
  }
  const std::size_t largest = tree::largest_row(rows);
  VELTRANE_CHECK(largest < targets.size(), "row " + std::to_string(largest) + " is outside the target list of " +
                                               std::to_string(targets.size()) + " rows");
  // The unit-weight case is a separate call so that its weight lambda is a constant 1.0.
  if (table.has_unit_weights()) {
    return tree::add_row_sums<true>(rows, targets.data(), [](std::size_t) { return 1.0; }, kNoStore);
  }
  return tree::add_row_sums<true>(rows, targets.data(), [&](std::size_t row) { return table.sample_weight(row); },
                                  kNoStore);
}

}  // namespace

RegressionNodeEvaluation evaluate_regression_node(const RegressionLearnerContext& context,
                                                  std::span<const std::size_t> rows, std::size_t depth,
                                                  std::optional<std::vector<RegressionHistogram>> histograms,
                                                  const tree::RegressionRowSums* sums) {
  const data::TableAccess& table = context.table;
  const tree::DecisionTreeOptions& options = context.options;
  const std::span<const double> targets = context.targets;
  const bool by_mean = context.criterion == Criterion::Mean;

  // W, S and Q come from one pass in row order; S and W are the same sums the value and the
  // variance use. A node that will build its histograms here adds them in the pass that gathers
  // its rows' data for those histograms, in the same order with the same operations.
  tree::RegressionRowSums row_sums;
  // Sums handed in take precedence. Otherwise a mean node that has no histograms and may still
  // split by size builds them here, getting the sums from the same pass; every other node reads
  // the sums from its rows.
  if (sums != nullptr) {
    row_sums = *sums;
  } else if (by_mean && !histograms.has_value() && tree::may_split_by_size(options, rows.size(), depth)) {
    histograms = tree::build_feature_histograms_parallel(table, rows, tree::RegressionRowData{targets},
                                                         context.pool, row_sums);
  } else {
    row_sums = read_row_sums(table, rows, targets);
  }
  const double w_sum = row_sums.weight;
  const double s_sum = row_sums.weighted_sum;
  const double q_sum = row_sums.weighted_square_sum;
  const bool constant = row_sums.constant;

  RegressionNodeEvaluation evaluation;
  RegressionNodeStats& stats = evaluation.stats;
  if (by_mean) {
    // Example with unit weights and targets 1 and 3: W 2, S 4 and Q 10 give value 2, impurity 10 -
    // 16/2 = 2 and variance 10/2 - 2*2 = 1.
    stats.value = w_sum != 0.0 ? s_sum / w_sum : 0.0;
    stats.impurity = rows.empty() || w_sum == 0.0 ? 0.0 : q_sum - s_sum * s_sum / w_sum;
  } else {
    stats.value = median(rows, targets);
    stats.impurity = regression_loss(table, rows, targets, context.criterion);
  }
  // With zero weight the variance stays unset rather than dividing by zero.
  if (w_sum != 0.0) {
    const double mean = s_sum / w_sum;
    stats.variance = q_sum / w_sum - mean * mean;
  }

  // A node stopped here returns without a split and without keeping any histograms, even ones
  // built above.
  if (rows.empty() || depth >= options.max_depth || rows.size() < options.min_samples_split || constant) {
    return evaluation;
  }
  if (by_mean) {
    if (!histograms.has_value()) {
      histograms = build_regression_node_histograms_par(context, rows);
    }
  } else {
    // Median scoring never uses histograms, so any passed in are dropped and the ranking gets
    // null.
    histograms.reset();
  }

  std::vector<tree::RankedStandardSplitChoice> ranked = rank_node_split_choices(
      context, rows, depth, histograms.has_value() ? &*histograms : nullptr,
      [&](std::size_t count) { return tree::ranking_limits_for_builder(options, count); }, context.pool);
  tree::NonCanarySelection<tree::RankedStandardSplitChoice> selected =
      tree::select_best_ranked_choice(table, std::move(ranked), options.canary_filter);
  if (selected.candidate.has_value()) {
    evaluation.split = std::move(selected.candidate->choice);
  }
  // The histograms are handed back to the caller with the evaluation.
  evaluation.histograms = std::move(histograms);
  return evaluation;
}

std::vector<RegressionHistogram> build_regression_node_histograms_par(const RegressionLearnerContext& context,
                                                                      std::span<const std::size_t> rows) {
  // Unlike the call in `evaluate_regression_node`, this one returns no row sums.
  return tree::build_feature_histograms_parallel(context.table, rows, tree::RegressionRowData{context.targets},
                                                 context.pool);
}

}  // namespace veltrane::regressor
