#pragma once

// What every step of the second-order learner reads: its options, the learner context with the
// gradients and hessians, the Newton statistics of a set of rows, and the split choices its node
// trees and oblivious levels rank.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "core/config.h"
#include "core/tree/histogram.h"
#include "core/tree/oblique.h"
#include "core/tree/regressor.h"
#include "core/tree/shared.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::second_order {

using SecondOrderHistogram = core::FeatureHistogram<core::SecondOrderHistogramBin>;

// The tree options every learner reads, followed by the three second-order settings. A trained
// tree keeps only the `DecisionTreeOptions` part.
struct SecondOrderRegressionTreeOptions : core::DecisionTreeOptions {
  double l2_regularization = 1.0;         // lambda, added to every hessian sum in values and scores
  double min_sum_hessian_in_leaf = 0.001;  // each side of a split needs at least this hessian sum
  double min_gain_to_split = 0.0;          // a split is made only when its gain is strictly greater

  bool operator==(const SecondOrderRegressionTreeOptions&) const = default;
};

// The Newton step of a set of rows with gradient sum g and hessian sum h: -g / (h + lambda), 0 when
// the denominator is not positive.
inline double newton_value(double g, double h, double l2_regularization) {
  const double denominator = h + l2_regularization;
  return denominator > 0.0 ? -g / denominator : 0.0;
}

// The second-order score g^2 / (2 (h + lambda)), 0 when the denominator is not positive. The
// order of operations is fixed, g * (g * 0.5) first, so every scorer gets the same bits.
inline double newton_score(double g, double h, double l2_regularization) {
  const double denominator = h + l2_regularization;
  return denominator > 0.0 ? g * (g * 0.5) / denominator : 0.0;
}

// Borrowed for one training call; nothing in it is written after it is built.
struct SecondOrderLearnerContext {
  const SecondOrderRegressionTreeOptions& options;
  const data::TableAccess& table;
  // One value per row of the table, indexed by row.
  std::span<const double> gradients;
  std::span<const double> hessians;
  // Null: every step runs on the calling thread.
  support::Pool* pool = nullptr;
  regressor::RegressionTreeKind kind = regressor::RegressionTreeKind::Cart;

  double value(double g, double h) const { return newton_value(g, h, options.l2_regularization); }
  double score(double g, double h) const { return newton_score(g, h, options.l2_regularization); }
};

// Gradient and hessian sums of a set of rows, each added in row-list order from 0.
struct GradientSums {
  double gradient = 0.0;
  double hessian = 0.0;
};

GradientSums sum_gradients(const SecondOrderLearnerContext& context, std::span<const std::size_t> rows);

// How a node (or an oblivious level) ranks its choices, from the builder: Optimal looks at every
// choice without a depth limit and weight 1; the others rank the `lookahead_top_k` best by a
// lookahead of `lookahead_depth` levels (1 for Greedy, which makes every ranking the gain).
struct RankingLimits {
  bool limits_on = true;
  std::size_t lookahead_depth = 1;  // levels still to look at, the node's own included
  double weight = 1.0;
  std::size_t top_count = 0;
};

RankingLimits ranking_limits_for(const core::DecisionTreeOptions& options, std::size_t choice_count);

// How many non-canary choices the lookahead aggregation of a child looks at: `beam_width` for the
// beam builder, 1 otherwise.
std::size_t lookahead_beam(const core::DecisionTreeOptions& options);

// ---------------------------------------------------------------------------------------------
// Split choices.

// An axis-aligned split of one binned column (also the level candidate of oblivious trees): rows
// with a bin at most `threshold_bin` go left; a binary column sends its false rows left and keeps
// threshold 0. Rows with a missing value go right while training.
struct SplitChoice {
  std::size_t feature_index = 0;
  double gain = 0.0;
  std::uint16_t threshold_bin = 0;
  bool operator==(const SplitChoice&) const = default;
};

// A two-feature split: w1*v1 + w2*v2 <= threshold goes left.
struct ObliqueSplitChoice {
  core::FeaturePair feature_indices{};
  core::ObliqueWeights weights{};
  core::ObliqueMissingDirections missing_directions{};
  double threshold = 0.0;
  double gain = 0.0;
  bool operator==(const ObliqueSplitChoice&) const = default;
};

struct StandardSplitChoice {
  std::variant<SplitChoice, ObliqueSplitChoice> value;

  static StandardSplitChoice axis(const SplitChoice& choice) { return {choice}; }
  static StandardSplitChoice oblique(const ObliqueSplitChoice& choice) { return {choice}; }
  const SplitChoice* as_axis() const { return std::get_if<SplitChoice>(&value); }
  const ObliqueSplitChoice* as_oblique() const { return std::get_if<ObliqueSplitChoice>(&value); }
  double gain() const;
  // The column whose canary status guards the choice: the axis feature, the pair's first feature.
  std::size_t guard_feature() const;
  bool operator==(const StandardSplitChoice&) const = default;
};

struct RankedStandardSplitChoice {
  StandardSplitChoice choice;
  double ranking = 0.0;
  bool operator==(const RankedStandardSplitChoice&) const = default;
};

// Partitions `rows` in place as the node tree splits them (an axis choice sends missing values
// right; an oblique choice follows its directions) and returns the left count.
std::size_t partition_rows_for_choice(const data::TableAccess& table, const StandardSplitChoice& choice,
                                      std::span<std::size_t> rows);

}  // namespace veltrane::second_order
