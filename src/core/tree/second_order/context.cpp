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

}  // namespace veltrane::second_order
