#pragma once

// The classification learner's two-feature split candidates.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/classifier/context.h"
#include "core/tree/oblique.h"
#include "core/tree/split_choice.h"
#include "support/pool.h"

namespace veltrane::classifier {

// The node's combined candidate list: the axis choices in order, then, for an oblique cart or
// randomized tree whose node has at least 2 * min_samples_leaf rows, the oblique choices of every
// pair of real candidate features and then of their matched canary pairs.
std::vector<tree::StandardSplitChoice> score_oblique_split_choices(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const double> node_counts, std::span<const tree::BinarySplitChoice> axis_choices,
    std::span<const std::size_t> candidate_features, support::Pool* pool = nullptr);

// Every threshold between distinct neighbouring projections of every pair, with every direction
// option for the missing rows; negative gains included, non-finite ones dropped. The pairs are
// collected one task each on `pool` (null: one after another) and listed in pair order.
std::vector<tree::ObliqueSplitChoice> collect_oblique_classification_candidates(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const double> node_counts, std::span<const tree::FeaturePair> pairs, support::Pool* pool = nullptr);

// The same candidates kept as a ranking that reads at most the `keep` best of each pair needs them
// (`tree::BestChoiceKeeper`); every choice when `keep` is absent.
tree::KeptChoices<tree::ObliqueSplitChoice> kept_oblique_classification_candidates(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const double> node_counts, std::span<const tree::FeaturePair> pairs, std::optional<std::size_t> keep,
    support::Pool* pool = nullptr);

// `score_oblique_split_choices` with each pair's oblique choices kept to its `keep` best.
tree::KeptChoices<tree::StandardSplitChoice> kept_oblique_split_choices(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const double> node_counts, std::span<const tree::BinarySplitChoice> axis_choices,
    std::span<const std::size_t> candidate_features, std::optional<std::size_t> keep, support::Pool* pool = nullptr);

}  // namespace veltrane::classifier
