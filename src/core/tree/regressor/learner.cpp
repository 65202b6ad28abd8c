#include "core/tree/regressor/learner.h"

#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "core/tree/histogram.h"
#include "core/tree/regressor/multi_target.h"
#include "core/tree/regressor/oblivious.h"
#include "support/check.h"
#include "support/try.h"

namespace veltrane::regressor {

namespace {

using core::Criterion;

RegressionNode split_node(const StandardSplitChoice& choice, const RegressionNodeEval& eval, std::size_t left_child,
                          std::size_t sample_count) {
  if (const BinarySplitChoice* axis = choice.as_axis()) {
    return RegressionNode::BinarySplit{axis->feature_index,
                                       axis->threshold_bin,
                                       axis->missing_direction,
                                       left_child,
                                       left_child + 1,
                                       sample_count,
                                       eval.impurity,
                                       axis->gain,
                                       eval.variance,
                                       {eval.value}};
  }
  const ObliqueSplitChoice& oblique = *choice.as_oblique();
  return RegressionNode::ObliqueSplit{{oblique.feature_indices[0], oblique.feature_indices[1]},
                                      {oblique.weights[0], oblique.weights[1]},
                                      {oblique.missing_directions[0], oblique.missing_directions[1]},
                                      oblique.threshold,
                                      left_child,
                                      left_child + 1,
                                      sample_count,
                                      eval.impurity,
                                      oblique.gain,
                                      eval.variance,
                                      {eval.value}};
}

}  // namespace

std::expected<DecisionTreeRegressor, core::DecisionTreeError> train_regressor(const data::TableAccess& table,
                                                                              RegressionTreeKind kind,
                                                                              Criterion criterion,
                                                                              support::Pool* pool,
                                                                              const core::DecisionTreeOptions& options) {
  VELTRANE_CHECK(criterion == Criterion::Mean || criterion == Criterion::Median,
                 "internal error: entered unreachable code: regression criterion only supports mean or median");
  VELTRANE_TRY(const std::vector<double> targets, core::read_finite_targets(table));

  RegressionTreeStructure structure;
  if (kind != RegressionTreeKind::Oblivious && criterion == Criterion::Mean && table.n_targets() >= 2) {
    const RegressionLearnerContext context{options, table, targets, nullptr, kind, criterion};
    structure = train_multi_target_structure(context);
  } else if (kind == RegressionTreeKind::Oblivious) {
    const RegressionLearnerContext context{options, table, targets, pool, kind, criterion};
    structure = train_oblivious_structure(context);
  } else {
    const RegressionLearnerContext context{options, table, targets, pool, kind, criterion};
    structure = train_binary_structure(context);
  }

  DecisionTreeRegressor tree;
  tree.options = options;
  tree.feature_preprocessing = core::capture_feature_preprocessing(table);
  tree.structure = std::move(structure);
  tree.num_features = table.n_features();
  tree.canaries = table.canaries();
  tree.kind = kind;
  tree.criterion = criterion;
  return tree;
}

RegressionTreeStructure::Standard train_binary_structure(const RegressionLearnerContext& context) {
  const std::size_t n = context.table.n_rows();
  std::vector<std::size_t> row_list(n);
  std::iota(row_list.begin(), row_list.end(), std::size_t{0});
  std::vector<RegressionNode> arena;
  arena.emplace_back(RegressionNode::Leaf{0.0, 0, std::nullopt});
  std::vector<ActiveRegressionNode> frontier;
  frontier.push_back({std::nullopt, 0, 0, 0, n});
  support::Pool* pool = context.pool;

  while (!frontier.empty()) {
    // The nodes of one level own disjoint ranges of the row list, which nobody writes while they
    // are evaluated.
    const std::span<const std::size_t> rows_view(row_list);
    auto evaluate = [&](std::size_t i) {
      ActiveRegressionNode& node = frontier[i];
      return evaluate_regression_node(context, rows_view.subspan(node.start, node.end - node.start), node.depth,
                                      std::move(node.histograms));
    };
    std::vector<RegressionNodeEval> evals = support::parallel_map(frontier.size() >= 2 ? pool : nullptr,
                                                                  frontier.size(), evaluate);

    std::vector<RegressionSplitWork> works;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const ActiveRegressionNode& node = frontier[i];
      RegressionNodeEval& eval = evals[i];
      const std::size_t sample_count = node.end - node.start;
      // A NaN gain is not greater than 0 either.
      if (!eval.split.has_value() || !(eval.split->gain() > 0.0)) {
        arena[node.node_index] = RegressionNode::Leaf{eval.value, sample_count, eval.variance};
        continue;
      }
      const std::span<std::size_t> range = std::span<std::size_t>(row_list).subspan(node.start, sample_count);
      const std::size_t mid = node.start + partition_rows_for_choice(context.table, *eval.split, range);
      const std::size_t left_child = arena.size();
      arena.emplace_back(RegressionNode::Leaf{0.0, 0, std::nullopt});
      arena.emplace_back(RegressionNode::Leaf{0.0, 0, std::nullopt});
      arena[node.node_index] = split_node(*eval.split, eval, left_child, sample_count);
      works.push_back({std::move(eval.histograms), node.depth, node.start, mid, node.end, left_child, left_child + 1});
    }
    evals.clear();

    const std::span<const std::size_t> children_view(row_list);
    std::vector<std::array<ActiveRegressionNode, 2>> children =
        support::parallel_map(works.size() >= 2 ? pool : nullptr, works.size(), [&](std::size_t i) {
          return regression_child_active_nodes(std::move(works[i]), context, children_view);
        });
    frontier.clear();
    for (std::array<ActiveRegressionNode, 2>& pair : children) {
      frontier.push_back(std::move(pair[0]));
      frontier.push_back(std::move(pair[1]));
    }
  }
  return {std::move(arena), 0};
}

RegressionNodeEval evaluate_regression_node(const RegressionLearnerContext& context, std::span<const std::size_t> rows,
                                            std::size_t depth,
                                            std::optional<std::vector<RegressionHistogram>> histograms) {
  const data::TableAccess& table = context.table;
  const core::DecisionTreeOptions& options = context.options;
  const std::span<const double> targets = context.targets;
  const bool unit = table.has_unit_weights();

  // One pass gives W, S and Q; S and W are the same sums the value and the variance use.
  double w_sum = 0.0;
  double s_sum = 0.0;
  double q_sum = 0.0;
  bool constant = true;
  auto check_row = [&](std::size_t row) {
    VELTRANE_CHECK(row < targets.size(), "row " + std::to_string(row) + " is outside the target list of " +
                                             std::to_string(targets.size()) + " rows");
  };
  double first = 0.0;
  if (!rows.empty()) {
    check_row(rows[0]);
    first = targets[rows[0]];
  }
  for (const std::size_t row : rows) {
    check_row(row);
    const double w = unit ? 1.0 : table.sample_weight(row);
    const double y = targets[row];
    const double wy = w * y;
    w_sum += w;
    s_sum += wy;
    q_sum += y * wy;
    constant = constant && y == first;
  }

  RegressionNodeEval eval;
  if (context.criterion == Criterion::Mean) {
    eval.value = w_sum != 0.0 ? s_sum / w_sum : 0.0;
    eval.impurity = rows.empty() || w_sum == 0.0 ? 0.0 : q_sum - s_sum * s_sum / w_sum;
  } else {
    eval.value = median(rows, targets);
    eval.impurity = regression_loss(table, rows, targets, context.criterion);
  }
  if (w_sum != 0.0) {
    const double mean = s_sum / w_sum;
    eval.variance = q_sum / w_sum - mean * mean;
  }

  if (rows.empty() || depth >= options.max_depth || rows.size() < options.min_samples_split || constant) {
    return eval;
  }
  if (context.criterion == Criterion::Mean) {
    if (!histograms.has_value()) {
      histograms = build_regression_node_histograms_par(context, rows);
    }
  } else {
    histograms.reset();
  }

  std::vector<StandardSplitChoice> choices =
      score_node_split_choices(context, rows, depth, histograms.has_value() ? &*histograms : nullptr, context.pool);
  const RankingLimits limits = ranking_limits_for(options, choices.size());
  std::vector<RankedStandardSplitChoice> ranked =
      rank_standard_split_choices_with_limits(context, rows, depth, std::move(choices), limits, context.pool);
  core::NonCanarySelection<RankedStandardSplitChoice> selected = core::select_best_non_canary_candidate(
      table, std::move(ranked), options.canary_filter, [](const RankedStandardSplitChoice& r) { return r.ranking; },
      [](const RankedStandardSplitChoice& r) { return r.choice.gain(); },
      [](const RankedStandardSplitChoice& r) { return r.choice.guard_feature(); });
  if (selected.candidate.has_value()) {
    eval.split = std::move(selected.candidate->choice);
  }
  eval.histograms = std::move(histograms);
  return eval;
}

std::array<ActiveRegressionNode, 2> regression_child_active_nodes(RegressionSplitWork work,
                                                                  const RegressionLearnerContext& context,
                                                                  std::span<const std::size_t> row_list) {
  std::optional<std::vector<RegressionHistogram>> left;
  std::optional<std::vector<RegressionHistogram>> right;
  // Children at the depth limit become leaves, whose evaluation never reads histograms: building
  // them would only be thrown away.
  if (work.histograms.has_value() && work.depth + 1 < context.options.max_depth) {
    const std::size_t left_count = work.mid - work.start;
    const std::size_t right_count = work.end - work.mid;
    if (right_count < left_count) {
      right = build_regression_node_histograms_par(context, row_list.subspan(work.mid, right_count));
      left = core::subtract_feature_histograms(std::move(*work.histograms), *right);
    } else {
      left = build_regression_node_histograms_par(context, row_list.subspan(work.start, left_count));
      right = core::subtract_feature_histograms(std::move(*work.histograms), *left);
    }
  }
  return {ActiveRegressionNode{std::move(left), work.left_child, work.depth + 1, work.start, work.mid},
          ActiveRegressionNode{std::move(right), work.right_child, work.depth + 1, work.mid, work.end}};
}

std::vector<RegressionHistogram> build_regression_node_histograms_par(const RegressionLearnerContext& context,
                                                                      std::span<const std::size_t> rows) {
  return core::build_feature_histograms_parallel(context.table, rows, core::RegressionRowData{context.targets},
                                                 context.pool);
}

}  // namespace veltrane::regressor
