#pragma once

// Two-feature candidates of the regression node trees: the direction of a pair is its covariance
// with the target, every threshold between distinct projections is tried, and every combination
// of missing-value directions the node's rows require is scored with the node loss.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/oblique.h"
#include "core/tree/regressor/context.h"
#include "core/tree/split_choice.h"
#include "support/pool.h"

namespace veltrane::regressor {

// The node's axis choices (in order), followed, with the oblique split strategy and at least
// 2 * min_samples_leaf rows, by the oblique choices of every pair of real candidate features (a
// before b in candidate order) and then of their matched canary pairs.
std::vector<tree::StandardSplitChoice> score_oblique_split_choices(
    const RegressionLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const tree::BinarySplitChoice> axis_choices, std::span<const std::size_t> candidate_features,
    support::Pool* pool = nullptr);

// The oblique choices of the given pairs over a node's rows, in the order pair, threshold
// position, first direction, second direction. Gains are measured against the loss of all the
// node's rows; negative gains are kept, non-finite ones dropped. The pairs are collected one task
// each on `pool` (null: one after another).
std::vector<tree::ObliqueSplitChoice> collect_oblique_regression_candidates(const RegressionLearnerContext& context,
                                                                            std::span<const std::size_t> rows,
                                                                            std::span<const tree::FeaturePair> pairs,
                                                                            support::Pool* pool = nullptr);

// The same candidates kept as a ranking that reads at most the `keep` best of each pair needs them
// (`tree::BestChoiceKeeper`); every choice when `keep` is absent.
tree::KeptChoices<tree::ObliqueSplitChoice> kept_oblique_regression_candidates(
    const RegressionLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const tree::FeaturePair> pairs, std::optional<std::size_t> keep, support::Pool* pool = nullptr);

// `score_oblique_split_choices` with each pair's oblique choices kept to its `keep` best.
tree::KeptChoices<tree::StandardSplitChoice> kept_oblique_split_choices(
    const RegressionLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const tree::BinarySplitChoice> axis_choices, std::span<const std::size_t> candidate_features,
    std::optional<std::size_t> keep, support::Pool* pool = nullptr);

}  // namespace veltrane::regressor
