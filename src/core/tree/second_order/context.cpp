#include "core/tree/second_order/context.h"

#include <string>

#include "support/check.h"

namespace veltrane::second_order {

GradientSums sum_gradients(const SecondOrderLearnerContext& context, std::span<const std::size_t> rows) {
  GradientSums sums;
  const std::size_t g_size = context.gradients.size();
  const std::size_t h_size = context.hessians.size();
  for (const std::size_t row : rows) {
    VELTRANE_CHECK(row < g_size && row < h_size, "row " + std::to_string(row) +
                                                     " is outside the gradient and hessian lists");
    sums.gradient += context.gradients[row];
    sums.hessian += context.hessians[row];
  }
  return sums;
}

RankingLimits ranking_limits_for(const core::DecisionTreeOptions& options, std::size_t choice_count) {
  switch (options.builder) {
    case core::TreeBuilder::Optimal:
      // The depth is not read without limits; the tree's own depth bounds the recursion.
      return {false, options.max_depth, 1.0, choice_count};
    case core::TreeBuilder::Greedy:
      return {true, 1, options.lookahead_weight, options.lookahead_top_k};
    case core::TreeBuilder::Lookahead:
    case core::TreeBuilder::Beam:
      return {true, options.lookahead_depth, options.lookahead_weight, options.lookahead_top_k};
  }
  VELTRANE_CHECK(false, "unknown tree builder " + std::to_string(static_cast<int>(options.builder)));
  return {};
}

std::size_t lookahead_beam(const core::DecisionTreeOptions& options) {
  return options.builder == core::TreeBuilder::Beam ? options.beam_width : 1;
}

double StandardSplitChoice::gain() const {
  if (const SplitChoice* axis = as_axis()) {
    return axis->gain;
  }
  return std::get<ObliqueSplitChoice>(value).gain;
}

std::size_t StandardSplitChoice::guard_feature() const {
  if (const SplitChoice* axis = as_axis()) {
    return axis->feature_index;
  }
  return std::get<ObliqueSplitChoice>(value).feature_indices[0];
}

std::size_t partition_rows_for_choice(const data::TableAccess& table, const StandardSplitChoice& choice,
                                      std::span<std::size_t> rows) {
  if (const SplitChoice* axis = choice.as_axis()) {
    return core::partition_rows_for_binary_split(table, axis->feature_index, axis->threshold_bin, true, rows);
  }
  const ObliqueSplitChoice& oblique = *choice.as_oblique();
  return core::partition_rows_for_oblique_split(table, oblique.feature_indices, oblique.weights,
                                                oblique.missing_directions, rows, oblique.threshold);
}

}  // namespace veltrane::second_order
