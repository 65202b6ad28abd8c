#pragma once

// What every step of the second-order learner reads: its options, the learner context with the
// gradients and hessians, and the Newton statistics of a set of rows. Its split choices, their
// ranking and the node-tree growth are the learner toolkit's.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/histogram.h"
#include "core/tree/node_seed.h"
#include "core/tree/options.h"
#include "core/tree/regressor.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::second_order {

using SecondOrderHistogram = tree::FeatureHistogram<tree::SecondOrderHistogramBin>;

// The tree options every learner reads, followed by the three second-order settings. A trained
// tree keeps only the `DecisionTreeOptions` part.
struct SecondOrderRegressionTreeOptions : tree::DecisionTreeOptions {
  double l2_regularization = 1.0;         // lambda, added to every hessian sum in values and scores
  double min_sum_hessian_in_leaf = 0.001;  // each side of a split needs at least this hessian sum
  double min_gain_to_split = 0.0;          // a split is made only when its gain is strictly greater
  // The root (the first level of an oblivious tree) takes every feature as a candidate, whatever
  // `max_features` says; the nodes below sample as usual.
  bool every_feature_at_root = false;

  // The feature sample size of a node at `depth` (of a level, in an oblivious tree).
  std::optional<std::size_t> max_features_at(std::size_t depth) const {
    return depth == 0 && every_feature_at_root ? std::nullopt : max_features;
  }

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
using GradientSums = tree::SecondOrderRowSums;

GradientSums sum_gradients(const SecondOrderLearnerContext& context, std::span<const std::size_t> rows);

// The candidate columns of the node holding `rows` at `depth`: `candidate_feature_indices` with the
// node seed of the rows. The seed hashes every row of the node, so it is formed only when a
// feature sample draws from it.
std::vector<std::size_t> node_candidate_features(const SecondOrderLearnerContext& context,
                                                 std::span<const std::size_t> rows, std::size_t depth);

}  // namespace veltrane::second_order
