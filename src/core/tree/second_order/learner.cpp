#include "core/tree/second_order/learner.h"

#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "core/tree/histogram.h"
#include "core/tree/second_order/oblivious.h"
#include "core/tree/second_order/split_scoring.h"
#include "core/tree/shared.h"
#include "support/check.h"

namespace veltrane::second_order {

namespace {

using core::SecondOrderRegressionTreeError;
using regressor::RegressionNode;
using regressor::RegressionTreeKind;

std::unexpected<SecondOrderRegressionTreeError> fail(auto variant) {
  return std::unexpected(SecondOrderRegressionTreeError{std::move(variant)});
}

// Finite and not below 0; -0.0 passes.
bool finite_non_negative(double value) { return std::isfinite(value) && !(value < 0.0); }

std::expected<void, SecondOrderRegressionTreeError> check_inputs(const data::TableAccess& table,
                                                                 std::span<const double> gradients,
                                                                 std::span<const double> hessians,
                                                                 const SecondOrderRegressionTreeOptions& options) {
  const std::size_t n = table.n_rows();
  if (n == 0) {
    return fail(SecondOrderRegressionTreeError::EmptyTable{});
  }
  if (gradients.size() != n) {
    return fail(SecondOrderRegressionTreeError::GradientLengthMismatch{n, gradients.size()});
  }
  if (hessians.size() != n) {
    return fail(SecondOrderRegressionTreeError::HessianLengthMismatch{n, hessians.size()});
  }
  if (!finite_non_negative(options.l2_regularization)) {
    return fail(SecondOrderRegressionTreeError::InvalidL2Regularization{options.l2_regularization});
  }
  if (!finite_non_negative(options.min_sum_hessian_in_leaf)) {
    return fail(SecondOrderRegressionTreeError::InvalidMinSumHessianInLeaf{options.min_sum_hessian_in_leaf});
  }
  if (!finite_non_negative(options.min_gain_to_split)) {
    return fail(SecondOrderRegressionTreeError::InvalidMinGainToSplit{options.min_gain_to_split});
  }
  // Every gradient is checked before any hessian.
  for (std::size_t row = 0; row < n; ++row) {
    if (!std::isfinite(gradients[row])) {
      return fail(SecondOrderRegressionTreeError::NonFiniteGradient{row, gradients[row]});
    }
  }
  for (std::size_t row = 0; row < n; ++row) {
    if (!std::isfinite(hessians[row])) {
      return fail(SecondOrderRegressionTreeError::NonFiniteHessian{row, hessians[row]});
    }
    if (hessians[row] < 0.0) {
      return fail(SecondOrderRegressionTreeError::NegativeHessian{row, hessians[row]});
    }
  }
  return {};
}

RegressionNode split_node(const StandardSplitChoice& choice, const StandardNodeEvaluation& eval,
                          std::size_t left_child) {
  if (const SplitChoice* axis = choice.as_axis()) {
    // Missing values went right while training; when predicting they stop here and take the
    // node's value.
    return RegressionNode::BinarySplit{axis->feature_index,
                                       axis->threshold_bin,
                                       core::MissingBranchDirection::Node,
                                       left_child,
                                       left_child + 1,
                                       eval.sample_count,
                                       eval.score,
                                       axis->gain,
                                       std::nullopt,
                                       {eval.value}};
  }
  const ObliqueSplitChoice& oblique = *choice.as_oblique();
  return RegressionNode::ObliqueSplit{{oblique.feature_indices[0], oblique.feature_indices[1]},
                                      {oblique.weights[0], oblique.weights[1]},
                                      {oblique.missing_directions[0], oblique.missing_directions[1]},
                                      oblique.threshold,
                                      left_child,
                                      left_child + 1,
                                      eval.sample_count,
                                      eval.score,
                                      oblique.gain,
                                      std::nullopt,
                                      {eval.value}};
}

// A node waiting to be evaluated: its range [start, end) of the row list and, below the root, its
// histograms when its parent derived them.
struct ActiveNode {
  std::optional<std::vector<SecondOrderHistogram>> histograms;
  std::size_t node_index = 0;
  std::size_t depth = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

// A split waiting for its children: left rows [start, mid), right rows [mid, end).
struct PendingSplit {
  std::vector<SecondOrderHistogram> histograms;
  std::size_t depth = 0;
  std::size_t start = 0;
  std::size_t mid = 0;
  std::size_t end = 0;
  std::size_t left_child = 0;
};

// The two children of a split, left first. The smaller child's histograms are built from its rows
// (the left one when both are equal) and the other's are the parent's minus them. Children that
// cannot split (at `max_depth`, or both below `min_samples_split` rows) never read histograms, so
// none are built for them.
std::array<ActiveNode, 2> child_active_nodes(PendingSplit pending, const SecondOrderLearnerContext& context,
                                             std::span<const std::size_t> row_list) {
  std::optional<std::vector<SecondOrderHistogram>> left;
  std::optional<std::vector<SecondOrderHistogram>> right;
  const std::size_t left_count = pending.mid - pending.start;
  const std::size_t right_count = pending.end - pending.mid;
  const SecondOrderRegressionTreeOptions& options = context.options;
  const bool children_may_split = pending.depth + 1 < options.max_depth &&
                                  (left_count >= options.min_samples_split || right_count >= options.min_samples_split);
  if (children_may_split) {
    if (right_count < left_count) {
      right = build_second_order_feature_histograms(context, row_list.subspan(pending.mid, right_count));
      left = core::subtract_feature_histograms(std::move(pending.histograms), *right);
    } else {
      left = build_second_order_feature_histograms(context, row_list.subspan(pending.start, left_count));
      right = core::subtract_feature_histograms(std::move(pending.histograms), *left);
    }
  }
  return {ActiveNode{std::move(left), pending.left_child, pending.depth + 1, pending.start, pending.mid},
          ActiveNode{std::move(right), pending.left_child + 1, pending.depth + 1, pending.mid, pending.end}};
}

}  // namespace

std::expected<SecondOrderTreeResult, SecondOrderRegressionTreeError> train_second_order_regressor(
    const data::TableAccess& table, std::span<const double> gradients, std::span<const double> hessians,
    RegressionTreeKind kind, support::Pool* pool, const SecondOrderRegressionTreeOptions& options,
    const std::vector<core::FeaturePreprocessing>* feature_preprocessing) {
  if (auto checked = check_inputs(table, gradients, hessians, options); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  const SecondOrderLearnerContext context{options, table, gradients, hessians, pool, kind};
  regressor::RegressionTreeStructure structure;
  bool root_canary_blocked = false;
  if (kind == RegressionTreeKind::Oblivious) {
    ObliviousGrowth growth = train_oblivious_structure(context);
    structure = std::move(growth.structure);
    root_canary_blocked = growth.root_canary_blocked;
  } else {
    StandardGrowth growth = train_standard_structure(context);
    structure = std::move(growth.structure);
    root_canary_blocked = growth.root_canary_blocked;
  }
  std::vector<core::FeaturePreprocessing> preprocessing =
      feature_preprocessing != nullptr ? *feature_preprocessing : core::capture_feature_preprocessing(table);
  VELTRANE_CHECK(preprocessing.size() == table.n_features(), "one feature preprocessing entry per real feature");
  return SecondOrderTreeResult{
      regressor::DecisionTreeRegressor::from_ir_parts(kind, core::Criterion::Mean, std::move(structure),
                                                      static_cast<const core::DecisionTreeOptions&>(options),
                                                      table.n_features(), std::move(preprocessing), table.canaries()),
      root_canary_blocked};
}

StandardGrowth train_standard_structure(const SecondOrderLearnerContext& context) {
  const std::size_t n = context.table.n_rows();
  std::vector<std::size_t> row_list(n);
  std::iota(row_list.begin(), row_list.end(), std::size_t{0});
  StandardGrowth growth;
  std::vector<RegressionNode>& arena = growth.structure.nodes;
  arena.emplace_back(RegressionNode::Leaf{0.0, 0, std::nullopt});
  std::vector<ActiveNode> frontier;
  frontier.push_back({std::nullopt, 0, 0, 0, n});
  support::Pool* pool = context.pool;

  while (!frontier.empty()) {
    // The nodes of one level own disjoint ranges of the row list, which nobody writes while they
    // are evaluated.
    const std::span<const std::size_t> rows_view(row_list);
    std::vector<StandardNodeEvaluation> evals =
        support::parallel_map(frontier.size() >= 2 ? pool : nullptr, frontier.size(), [&](std::size_t i) {
          ActiveNode& node = frontier[i];
          return evaluate_standard_node(context, rows_view.subspan(node.start, node.end - node.start), node.depth,
                                        std::move(node.histograms));
        });

    std::vector<PendingSplit> pending;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const ActiveNode& node = frontier[i];
      StandardNodeEvaluation& eval = evals[i];
      // The split's own gain decides, not its lookahead ranking; a NaN gain is not greater either.
      if (!eval.split.has_value() || !(eval.split->gain() > context.options.min_gain_to_split)) {
        arena[node.node_index] = RegressionNode::Leaf{eval.value, eval.sample_count, std::nullopt};
        if (node.depth == 0 && eval.canary_blocked) {
          growth.root_canary_blocked = true;
        }
        continue;
      }
      const std::span<std::size_t> range = std::span<std::size_t>(row_list).subspan(node.start, eval.sample_count);
      const std::size_t left_count = partition_rows_for_choice(context.table, *eval.split, range);
      const std::size_t left_child = arena.size();
      arena.emplace_back(RegressionNode::Leaf{eval.value, left_count, std::nullopt});
      arena.emplace_back(RegressionNode::Leaf{eval.value, eval.sample_count - left_count, std::nullopt});
      arena[node.node_index] = split_node(*eval.split, eval, left_child);
      VELTRANE_CHECK(eval.histograms.has_value(), "splittable second-order node must retain histograms");
      pending.push_back({std::move(*eval.histograms), node.depth, node.start, node.start + left_count, node.end,
                         left_child});
    }
    evals.clear();

    const std::span<const std::size_t> children_view(row_list);
    std::vector<std::array<ActiveNode, 2>> children =
        support::parallel_map(pending.size() >= 2 ? pool : nullptr, pending.size(), [&](std::size_t i) {
          return child_active_nodes(std::move(pending[i]), context, children_view);
        });
    frontier.clear();
    for (std::array<ActiveNode, 2>& pair : children) {
      frontier.push_back(std::move(pair[0]));
      frontier.push_back(std::move(pair[1]));
    }
  }
  return growth;
}

StandardNodeEvaluation evaluate_standard_node(const SecondOrderLearnerContext& context,
                                              std::span<const std::size_t> rows, std::size_t depth,
                                              std::optional<std::vector<SecondOrderHistogram>> histograms) {
  const SecondOrderRegressionTreeOptions& options = context.options;
  const GradientSums sums = sum_gradients(context, rows);
  StandardNodeEvaluation eval;
  eval.sample_count = rows.size();
  eval.value = context.value(sums.gradient, sums.hessian);
  eval.score = context.score(sums.gradient, sums.hessian);
  if (depth >= options.max_depth || rows.empty() || rows.size() < options.min_samples_split ||
      !(sums.hessian > 0.0)) {
    return eval;
  }
  if (!histograms.has_value()) {
    histograms = build_second_order_feature_histograms(context, rows);
  }
  const std::vector<std::size_t> candidates = core::candidate_feature_indices(
      context.table, options.max_features, core::node_seed(options.seed, depth, rows, core::kRegressionNodeSalt));
  std::vector<StandardSplitChoice> choices =
      score_node_split_choices(context, rows, *histograms, candidates, context.pool);
  const RankingLimits limits = ranking_limits_for(options, choices.size());
  std::vector<RankedStandardSplitChoice> ranked =
      rank_standard_split_choices_with_limits(context, rows, depth, std::move(choices), limits);
  core::NonCanarySelection<RankedStandardSplitChoice> selected = core::select_best_non_canary_candidate(
      context.table, std::move(ranked), options.canary_filter,
      [](const RankedStandardSplitChoice& r) { return r.ranking; },
      [](const RankedStandardSplitChoice& r) { return r.choice.guard_feature(); });
  if (selected.candidate.has_value()) {
    eval.split = std::move(selected.candidate->choice);
  }
  eval.canary_blocked = selected.canary_blocked;
  eval.histograms = std::move(histograms);
  return eval;
}

std::vector<SecondOrderHistogram> build_second_order_feature_histograms(const SecondOrderLearnerContext& context,
                                                                       std::span<const std::size_t> rows) {
  return core::build_feature_histograms_parallel(
      context.table, rows, core::SecondOrderRowData{context.gradients, context.hessians}, context.pool);
}

}  // namespace veltrane::second_order
