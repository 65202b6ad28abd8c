#include "core/tree/second_order/learner.h"

#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <utility>

#include "core/tree/canary_filter.h"
#include "core/tree/histogram.h"
#include "core/tree/options.h"
#include "core/tree/partition.h"
#include "core/tree/ranking.h"
#include "core/tree/second_order/oblivious.h"
#include "core/tree/second_order/split_scoring.h"
#include "support/check.h"

namespace veltrane::second_order {

namespace {

using tree::SecondOrderRegressionTreeError;
using regressor::RegressionNode;
using regressor::RegressionTreeKind;

std::unexpected<SecondOrderRegressionTreeError> fail(auto variant) {
  return std::unexpected(SecondOrderRegressionTreeError{std::move(variant)});
}

// Finite and not below 0; -0.0 passes.
bool finite_non_negative(double value) { return std::isfinite(value) && !(value < 0.0); }

// The first row whose gradient is not finite and the first whose hessian is not finite or below 0
// (n for none), in one pass over chunks on `pool`; the lowest failing chunk holds each first one.
// With `copy`, the rows' values are copied into its lists on the way.
struct FirstFailures {
  std::size_t gradient = 0;
  std::size_t hessian = 0;
};

FirstFailures first_failures(std::span<const double> gradients, std::span<const double> hessians,
                             support::Pool* pool, RowListValues* copy) {
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  const std::size_t n = gradients.size();
  double* gradients_out = copy != nullptr ? copy->gradients.get() : nullptr;
  double* hessians_out = copy != nullptr ? copy->hessians.get() : nullptr;
  const std::vector<FirstFailures> firsts = support::parallel_map_chunks(
      n > kChunk ? pool : nullptr, n, kChunk, [&](std::size_t begin, std::size_t end) {
        FirstFailures chunk{n, n};
        for (std::size_t row = begin; row < end; ++row) {
          const double g = gradients[row];
          const double h = hessians[row];
          if (gradients_out != nullptr) {
            gradients_out[row] = g;
            hessians_out[row] = h;
          }
          if (!std::isfinite(g) && chunk.gradient == n) [[unlikely]] {
            chunk.gradient = row;
          }
          if ((!std::isfinite(h) || h < 0.0) && chunk.hessian == n) [[unlikely]] {
            chunk.hessian = row;
          }
        }
        return chunk;
      });
  FirstFailures first{n, n};
  for (const FirstFailures& chunk : firsts) {
    first.gradient = std::min(first.gradient, chunk.gradient);
    first.hessian = std::min(first.hessian, chunk.hessian);
  }
  return first;
}

// With `copy`, the gradients and hessians are copied into its lists on the way, which are marked as
// holding them by row: a node tree's growth then needs no pass of its own to make its lists.
std::expected<void, SecondOrderRegressionTreeError> check_inputs(const data::TableAccess& table,
                                                                 std::span<const double> gradients,
                                                                 std::span<const double> hessians,
                                                                 const SecondOrderRegressionTreeOptions& options,
                                                                 support::Pool* pool, RowListValues* copy) {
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
  if (copy != nullptr) {
    copy->reserve(n);
  }
  // Every gradient is checked before any hessian: the first row that fails is reported.
  const FirstFailures first = first_failures(gradients, hessians, pool, copy);
  if (const std::size_t row = first.gradient; row < n) {
    return fail(SecondOrderRegressionTreeError::NonFiniteGradient{row, gradients[row]});
  }
  if (const std::size_t row = first.hessian; row < n) {
    if (!std::isfinite(hessians[row])) {
      return fail(SecondOrderRegressionTreeError::NonFiniteHessian{row, hessians[row]});
    }
    return fail(SecondOrderRegressionTreeError::NegativeHessian{row, hessians[row]});
  }
  if (copy != nullptr) {
    copy->in_row_order = true;
  }
  return {};
}

}  // namespace

std::expected<SecondOrderTreeResult, SecondOrderRegressionTreeError> train_second_order_regressor(
    const data::TableAccess& table, std::span<const double> gradients, std::span<const double> hessians,
    RegressionTreeKind kind, support::Pool* pool, const SecondOrderRegressionTreeOptions& options,
    const core::SharedFeaturePreprocessing* feature_preprocessing, RowListValues* buffers) {
  // A standard tree grows with lists of its own values in row-list order, made while they are
  // checked: in the lent buffers, else in lists of its own.
  RowListValues own;
  RowListValues* lists =
      kind == RegressionTreeKind::Oblivious ? nullptr : (buffers != nullptr ? buffers : &own);
  if (auto checked = check_inputs(table, gradients, hessians, options, pool, lists); !checked) {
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
    StandardGrowth growth = train_standard_structure(context, lists);
    structure = std::move(growth.structure);
    root_canary_blocked = growth.root_canary_blocked;
  }
  const core::SharedFeaturePreprocessing preprocessing =
      feature_preprocessing != nullptr ? *feature_preprocessing
                                       : core::SharedFeaturePreprocessing(core::capture_feature_preprocessing(table));
  VELTRANE_CHECK(preprocessing.size() == table.n_features(), "one feature preprocessing entry per real feature");
  return SecondOrderTreeResult{
      regressor::DecisionTreeRegressor::from_ir_parts(kind, core::Criterion::Mean, std::move(structure),
                                                      static_cast<const tree::DecisionTreeOptions&>(options),
                                                      table.n_features(), preprocessing, table.canaries()),
      root_canary_blocked};
}

void RowListValues::reserve(std::size_t n) {
  // Lists with room enough are written over; every entry is written by their user, so no pass
  // clears them first.
  if (capacity < n) {
    gradients = std::make_unique_for_overwrite<double[]>(n);
    hessians = std::make_unique_for_overwrite<double[]>(n);
    capacity = n;
  }
}

StandardGrowth train_standard_structure(const SecondOrderLearnerContext& context, RowListValues* buffers) {
  RowListValues own;
  SecondOrderGrowth growth{context, false, buffers != nullptr ? buffers : &own};
  regressor::RegressionTreeStructure::Standard structure{tree::grow_level_wise(growth), 0};
  return {std::move(structure), growth.root_canary_blocked};
}

void SecondOrderGrowth::follow_row_list(std::span<const std::size_t> row_list) {
  if (values == nullptr) {
    return;
  }
  const std::size_t n = row_list.size();
  VELTRANE_CHECK(context.gradients.size() == n && context.hessians.size() == n,
                 "one gradient and one hessian per row of the row list");
  values->row_list = row_list.data();
  // The grower shows the rows 0..n-1 in order: lists the input check filled already hold their
  // values in that order.
  if (!values->in_row_order) {
    values->reserve(n);
    tree::gather_row_values(row_list, {context.gradients, context.hessians}, values->gradients.get(),
                            values->hessians.get(), context.pool);
  }
  // The partitions move the values from here on.
  values->in_row_order = false;
  if (!values->partition_space.holds(n, context.pool)) {
    values->partition_space = tree::PartitionSpace(n, true, context.pool);
  }
}

StandardNodeEvaluation SecondOrderGrowth::evaluate(std::span<const std::size_t> rows, std::size_t depth,
                                                   std::optional<std::vector<SecondOrderHistogram>> histograms,
                                                   support::Pool* work_pool, const GradientSums* sums) const {
  SecondOrderLearnerContext on_pool = context;
  on_pool.pool = work_pool;
  if (values == nullptr || sums != nullptr) {
    return evaluate_standard_node(on_pool, rows, depth, std::move(histograms), sums);
  }
  // The node's histograms and sums come from its values in place, as the evaluation would add them.
  GradientSums own;
  if (tree::may_split_by_size(context.options, rows.size(), depth) && !histograms.has_value()) {
    histograms = build_histograms(rows, work_pool, own);
  } else {
    own = row_totals(rows);
  }
  return evaluate_standard_node(on_pool, rows, depth, std::move(histograms), &own);
}

GradientSums SecondOrderGrowth::row_totals(std::span<const std::size_t> rows) const {
  if (values == nullptr) {
    return sum_gradients(context, rows);
  }
  const std::size_t offset = offset_of(rows);
  return tree::sum_node_values(values->gradients.get() + offset, values->hessians.get() + offset, rows.size());
}

std::vector<SecondOrderHistogram> SecondOrderGrowth::build_histograms(std::span<const std::size_t> rows,
                                                                      support::Pool* work_pool,
                                                                      GradientSums& sums) const {
  if (values == nullptr) {
    return tree::build_feature_histograms_parallel(
        context.table, rows, tree::SecondOrderRowData{context.gradients, context.hessians}, work_pool, sums);
  }
  const std::size_t offset = offset_of(rows);
  // The rows are a range of the row list, so their values are the same range of the lists.
  const tree::SecondOrderNodeValues node_values{std::span<const double>(values->gradients.get() + offset, rows.size()),
                                                std::span<const double>(values->hessians.get() + offset, rows.size())};
  return tree::build_feature_histograms_parallel(context.table, rows, node_values, work_pool, sums);
}

std::size_t SecondOrderGrowth::partition(const tree::StandardSplitChoice& choice, std::span<std::size_t> rows) const {
  if (values == nullptr) {
    return tree::partition_rows_for_choice(context.table, choice, rows, context.pool);
  }
  const std::size_t offset = offset_of(rows);
  const std::span<double> gradients(values->gradients.get() + offset, rows.size());
  const std::span<double> hessians(values->hessians.get() + offset, rows.size());
  if (const tree::BinarySplitChoice* axis = choice.as_axis()) {
    return tree::partition_rows_and_values_for_binary_split(
        context.table, axis->feature_index, axis->threshold_bin,
        axis->missing_direction != tree::MissingBranchDirection::Left, rows, gradients, hessians, context.pool,
        values->partition_space.range(offset, rows.size()));
  }
  // Other splits move the rows alone; their values are read again in the new order.
  const std::size_t left = tree::partition_rows_for_choice(context.table, choice, rows, context.pool);
  tree::gather_row_values(rows, {context.gradients, context.hessians}, gradients.data(), hessians.data(),
                          context.pool);
  return left;
}

RegressionNode SecondOrderGrowth::leaf_node(StandardNodeEvaluation& evaluation, const tree::ActiveNode<Bin>& node) {
  const SecondOrderNodeStats& stats = evaluation.stats;
  if (node.depth == 0 && stats.canary_blocked) {
    root_canary_blocked = true;
  }
  return RegressionNode::Leaf{stats.value, stats.sample_count, std::nullopt};
}

RegressionNode SecondOrderGrowth::split_node(StandardNodeEvaluation& evaluation, const tree::ActiveNode<Bin>& node,
                                             std::size_t left_child) {
  const SecondOrderNodeStats& stats = evaluation.stats;
  const tree::StandardSplitChoice& choice = *evaluation.split;
  // At the depth limit the grower drops them: the children may not split.
  VELTRANE_CHECK(evaluation.histograms.has_value() || node.depth + 1 >= context.options.max_depth,
                 "splittable second-order node must retain histograms");
  // An axis choice carries the side its node's missing rows took while training (Left or Right),
  // and a prediction sends them there too; a node that held no missing rows keeps Node, so a row
  // missing the feature at prediction stops here and takes the node's value.
  return tree::split_node_from_choice<RegressionNode>(
      choice, {left_child, left_child + 1, stats.sample_count, stats.score},
      regressor::SplitValues{std::nullopt, {stats.value}});
}

StandardNodeEvaluation evaluate_standard_node(const SecondOrderLearnerContext& context,
                                              std::span<const std::size_t> rows, std::size_t depth,
                                              std::optional<std::vector<SecondOrderHistogram>> histograms,
                                              const GradientSums* given_sums) {
  const SecondOrderRegressionTreeOptions& options = context.options;
  const bool may_split = tree::may_split_by_size(options, rows.size(), depth);
  std::optional<GradientSums> sums;
  if (given_sums != nullptr) {
    sums = *given_sums;
  }
  // A node that may split by its size builds its histograms (unless its parent derived them) and
  // adds its sums on the way; the histograms are dropped below when its hessian sum rules a split
  // out.
  if (may_split && !histograms.has_value()) {
    GradientSums added;
    histograms = tree::build_feature_histograms_parallel(
        context.table, rows, tree::SecondOrderRowData{context.gradients, context.hessians}, context.pool, added);
    if (!sums.has_value()) {
      sums = added;
    }
  }
  if (!sums.has_value()) {
    sums = sum_gradients(context, rows);
  }
  StandardNodeEvaluation eval;
  eval.stats.sample_count = rows.size();
  eval.stats.value = context.value(sums->gradient, sums->hessian);
  eval.stats.score = context.score(sums->gradient, sums->hessian);
  if (!may_split || !(sums->hessian > 0.0)) {
    return eval;
  }
  const std::vector<std::size_t> candidates = node_candidate_features(context, rows, depth);
  std::vector<tree::StandardSplitChoice> choices =
      score_node_split_choices(context, rows, *histograms, candidates, context.pool);
  const tree::RankingLimits limits = tree::ranking_limits_for_builder(options, choices.size());
  tree::NonCanarySelection<tree::RankedStandardSplitChoice> selected = tree::select_best_ranked_choice(
      context.table, rank_standard_split_choices_with_limits(context, rows, depth, std::move(choices), limits, context.pool),
      options.canary_filter);
  if (selected.candidate.has_value()) {
    eval.split = std::move(selected.candidate->choice);
  }
  eval.stats.canary_blocked = selected.canary_blocked;
  eval.histograms = std::move(histograms);
  return eval;
}

}  // namespace veltrane::second_order
