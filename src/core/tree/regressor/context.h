#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "core/config.h"
#include "core/tree/oblique.h"
#include "core/tree/regressor.h"
#include "core/tree/shared.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::regressor {

// What every step of the regression learner reads: the node-tree path, the split scorers, the
// oblique candidates, the oblivious levels and the multi-target nodes. Borrowed for one training
// call; nothing in it is written after it is built.
struct RegressionLearnerContext {
  const core::DecisionTreeOptions& options;
  const data::TableAccess& table;
  // The base target of every row, indexed by row (read once, checked finite).
  std::span<const double> targets;
  // Null: every step runs on the calling thread. The multi-target path always passes null.
  support::Pool* pool = nullptr;
  RegressionTreeKind kind = RegressionTreeKind::Cart;
  core::Criterion criterion = core::Criterion::Mean;

  std::size_t threads() const { return pool == nullptr ? 1 : pool->thread_count(); }
};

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

// How a node (or an oblivious level) ranks its choices, from the builder: Optimal looks at every
// choice without a depth limit and weight 1; the others rank the `lookahead_top_k` best by a
// lookahead of `lookahead_depth` levels (1 for Greedy, which makes every ranking the gain).
struct RankingLimits {
  bool limited = true;
  std::size_t depth_limit = 1;
  double weight = 1.0;
  std::size_t top_count = 0;
};

RankingLimits ranking_limits_for(const core::DecisionTreeOptions& options, std::size_t choice_count);

// How many non-canary choices the lookahead aggregation of a child looks at: `beam_width` for the
// beam builder, 1 otherwise.
std::size_t lookahead_beam(const core::DecisionTreeOptions& options);

// ---------------------------------------------------------------------------------------------
// Split choices of regression node trees. They live here, with the context, so that the
// axis-aligned scorers and the oblique candidate collector share them without including each
// other.

// The best axis-aligned split of one binned column: rows with a bin at most `threshold_bin` go
// left (a binary column sends its false rows left and keeps threshold 0).
struct BinarySplitChoice {
  std::size_t feature_index = 0;
  double gain = 0.0;
  std::uint16_t threshold_bin = 0;
  core::MissingBranchDirection missing_direction = core::MissingBranchDirection::Node;
  bool operator==(const BinarySplitChoice&) const = default;
};

// A two-feature split: w1*x1 + w2*x2 <= threshold goes left.
struct ObliqueSplitChoice {
  core::FeaturePair feature_indices{};
  core::ObliqueWeights weights{};
  core::ObliqueMissingDirections missing_directions{};
  double threshold = 0.0;
  double gain = 0.0;  // parent loss minus the losses of the two sides
  bool operator==(const ObliqueSplitChoice&) const = default;
};

struct StandardSplitChoice {
  std::variant<BinarySplitChoice, ObliqueSplitChoice> value;

  static StandardSplitChoice axis(const BinarySplitChoice& choice) { return {choice}; }
  static StandardSplitChoice oblique(const ObliqueSplitChoice& choice) { return {choice}; }
  const BinarySplitChoice* as_axis() const { return std::get_if<BinarySplitChoice>(&value); }
  const ObliqueSplitChoice* as_oblique() const { return std::get_if<ObliqueSplitChoice>(&value); }
  double gain() const;
  // The column whose canary status guards the choice: the axis feature, the pair's first feature.
  std::size_t guard_feature() const;
  bool operator==(const StandardSplitChoice&) const = default;
};

}  // namespace veltrane::regressor
