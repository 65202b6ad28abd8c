#include "core/tree/second_order/context.h"

#include <memory>
#include <string>

#include "support/check.h"
#include "support/row_chunks.h"

namespace veltrane::second_order {

namespace {

// The sums of a large node: its rows' values are gathered in chunks on the pool (the reads, spread
// over the lists, are what costs), then added in row-list order on the calling thread, as the
// single pass adds them.
GradientSums sum_gathered_gradients(const SecondOrderLearnerContext& context, std::span<const std::size_t> rows) {
  const std::size_t n = rows.size();
  const std::size_t g_size = context.gradients.size();
  const std::size_t h_size = context.hessians.size();
  const auto gradients = std::make_unique_for_overwrite<double[]>(n);
  const auto hessians = std::make_unique_for_overwrite<double[]>(n);
  support::for_row_chunks(context.pool, n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      const std::size_t row = rows[j];
      VELTRANE_CHECK(row < g_size && row < h_size, "row " + std::to_string(row) +
                                                       " is outside the gradient and hessian lists");
      gradients[j] = context.gradients[row];
      hessians[j] = context.hessians[row];
    }
  });
  return tree::sum_node_values(gradients.get(), hessians.get(), n);
}

}  // namespace

GradientSums sum_gradients(const SecondOrderLearnerContext& context, std::span<const std::size_t> rows) {
  if (context.pool != nullptr && rows.size() > support::kRowChunk) {
    return sum_gathered_gradients(context, rows);
  }
  GradientSums sums;
  const std::size_t g_size = context.gradients.size();
  const std::size_t h_size = context.hessians.size();
  // The rows of a node below the root are sparse in the gradient lists: the values of a row some
  // way ahead are requested while this one is added. The sums keep their one order.
  constexpr std::size_t kPrefetchDistance = 32;
  const std::size_t n = rows.size();
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t row = rows[j];
    VELTRANE_CHECK(row < g_size && row < h_size, "row " + std::to_string(row) +
                                                     " is outside the gradient and hessian lists");
    if (j + kPrefetchDistance < n) {
      // A prefetch never faults, even for a row that the check will refuse.
      __builtin_prefetch(context.gradients.data() + rows[j + kPrefetchDistance]);
      __builtin_prefetch(context.hessians.data() + rows[j + kPrefetchDistance]);
    }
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
      draws ? tree::node_seed(context.options.seed, depth, rows, tree::kRegressionNodeSalt, context.pool) : 0;
  return tree::candidate_feature_indices(context.table, max_features, seed);
}

}  // namespace veltrane::second_order
