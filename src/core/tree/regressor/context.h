#pragma once

#include <cstddef>
#include <span>

#include "core/tree/config.h"
#include "core/tree/histogram.h"
#include "core/tree/options.h"
#include "core/tree/regressor.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::regressor {

// What every step of the regression learner reads: the node-tree path, the split scorers, the
// oblique candidates, the oblivious levels and the multi-target nodes. Borrowed for one training
// call; nothing in it is written after it is built.
struct RegressionLearnerContext {
  const tree::DecisionTreeOptions& options;
  const data::TableAccess& table;
  // The base target of every row, indexed by row (read once, checked finite).
  std::span<const double> targets;
  // Null: every step runs on the calling thread. The multi-target path always passes null.
  support::Pool* pool = nullptr;
  RegressionTreeKind kind = RegressionTreeKind::Cart;
  core::Criterion criterion = core::Criterion::Mean;
  // The sum of y*y over every row of `targets`, when known (negative otherwise): it bounds the
  // rounding of any histogram sum of a node below, so the greedy builder may order columns with
  // missing values by their bin sums and score in row order only those whose order is in doubt.
  double target_square_sum = -1.0;

  std::size_t threads() const { return pool == nullptr ? 1 : pool->thread_count(); }
};

using RegressionHistogram = tree::FeatureHistogram<tree::RegressionHistogramBin>;

// Whether a binned column's value is missing at a row, judged from the bin alone: an absent
// boolean for a binary column, the missing bin (`numeric_bin_cap()`) for a numeric one. For a
// real column this agrees with `is_missing` of its feature; unlike `is_missing` it also answers
// for canary columns, which have no raw values.
bool is_binned_missing(const data::TableAccess& table, std::size_t column, std::size_t row);

// The node loss. Mean: the weighted sum of squared errors around the weighted mean, Q - S^2/W
// (0 for no rows or no weight). Median: the unweighted sum of |y - median| from -0.0. Any other
// criterion is a broken invariant.
double regression_loss(const data::TableAccess& table, std::span<const std::size_t> rows,
                       std::span<const double> targets, core::Criterion criterion);

// The unweighted median of the rows' targets in the IEEE total order (the mean of the two middle
// values for an even count); 0 for no rows.
double median(std::span<const std::size_t> rows, std::span<const double> targets);

}  // namespace veltrane::regressor
