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

std::vector<std::size_t> node_candidate_features(const SecondOrderLearnerContext& context,
                                                 std::span<const std::size_t> rows, std::size_t depth) {
  const std::optional<std::size_t> max_features = context.options.max_features_at(depth);
  const bool draws = max_features.has_value() && *max_features < context.table.n_features();
  const std::uint64_t seed =
      draws ? tree::node_seed(context.options.seed, depth, rows, tree::kRegressionNodeSalt) : 0;
  return tree::candidate_feature_indices(context.table, max_features, seed);
}

}  // namespace veltrane::second_order
