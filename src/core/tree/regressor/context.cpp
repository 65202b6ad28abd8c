/*
 * Learner helpers that work on rows alone: testing a binned cell for missing, the median of a row
 * set's targets, and the node loss under the mean or median criterion.
 */
#include "core/tree/regressor/context.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/check.h"
#include "support/float_order.h"

namespace veltrane::regressor {

bool is_binned_missing(const data::TableAccess& table, std::size_t column, std::size_t row) {
  // Binary columns mark a missing value as an absent boolean; numeric columns reserve the bin
  // numbered `numeric_bin_cap()` for it.
  if (table.is_binary_binned_feature(column)) {
    return !table.binned_boolean_value(column, row).has_value();
  }
  return table.binned_value(column, row) == table.numeric_bin_cap();
}

double median(std::span<const std::size_t> rows, std::span<const double> targets) {
  if (rows.empty()) {
    return 0.0;
  }
  std::vector<double> values;
  values.reserve(rows.size());
  for (const std::size_t row : rows) {
    VELTRANE_CHECK(row < targets.size(), "row " + std::to_string(row) + " is outside the target list of " +
                                             std::to_string(targets.size()) + " rows");
    values.push_back(targets[row]);
  }
  // Elements equal in the total order have the same bits, so selecting the middle elements gives
  // exactly the values a stable sort would put there.
  const std::size_t count = values.size();
  const std::size_t upper = count / 2;
  // `nth_element` puts the element of rank count/2 at `upper` and leaves only values no greater
  // before it, so for an even count the largest of those is the lower middle. Example: targets 4,
  // 1, 3, 2 give upper 2, upper value 3, lower value 2, median 2.5.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(upper), values.end(),
                   support::TotalLess{});
  const double upper_value = values[upper];
  if (count % 2 == 1) {
    return upper_value;
  }
  const double lower_value =
      *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(upper), support::TotalLess{});
  return (lower_value + upper_value) * 0.5;
}

double regression_loss(const data::TableAccess& table, std::span<const std::size_t> rows,
                       std::span<const double> targets, core::Criterion criterion) {
  switch (criterion) {
    case core::Criterion::Mean: {
      if (rows.empty()) {
        return 0.0;
      }
      double w_sum = 0.0;
      double s_sum = 0.0;
      double q_sum = 0.0;
      const bool unit = table.has_unit_weights();
      for (const std::size_t row : rows) {
        VELTRANE_CHECK(row < targets.size(), "row " + std::to_string(row) + " is outside the target list of " +
                                                 std::to_string(targets.size()) + " rows");
        const double w = unit ? 1.0 : table.sample_weight(row);
        const double y = targets[row];
        const double wy = w * y;
        w_sum += w;
        s_sum += wy;
        q_sum += y * wy;
      }
      // Worked example: unit weights and targets 1 and 3 give W 2, S 4, Q 10, so the loss is 10 -
      // 16/2 = 2.
      return w_sum != 0.0 ? q_sum - s_sum * s_sum / w_sum : 0.0;
    }
    case core::Criterion::Median: {
      const double m = median(rows, targets);
      // Starting at -0.0 makes an empty row set give -0.0; the targets need no check in this loop
      // because `median` already checked every row.
      double loss = -0.0;
      for (const std::size_t row : rows) {
        loss += std::fabs(targets[row] - m);
      }
      return loss;
    }
    default:
      break;
  }
  VELTRANE_CHECK(false, "internal error: entered unreachable code: regression criterion only supports mean or median");
  return 0.0;
}

}  // namespace veltrane::regressor
