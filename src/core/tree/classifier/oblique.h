#pragma once

// The classification learner's two-feature split candidates, and the split choice that holds
// either kind of binary split.

#include <cstddef>
#include <span>
#include <variant>
#include <vector>

#include "core/tree/classifier/split_scoring.h"
#include "core/tree/oblique.h"
#include "core/tree/shared.h"

namespace veltrane::classifier {

// A two-feature split: w1*v1 + w2*v2 <= threshold goes left; a row missing one feature follows
// that feature's direction.
struct ObliqueSplitChoice {
  core::FeaturePair feature_indices{};
  core::ObliqueWeights weights{};
  core::ObliqueMissingDirections missing_directions{};
  double threshold = 0.0;
  double gain = 0.0;  // the candidate's score
  bool operator==(const ObliqueSplitChoice&) const = default;
};

// A node's split choice of either kind.
struct StandardSplitChoice {
  std::variant<BinarySplitChoice, ObliqueSplitChoice> value;

  static StandardSplitChoice axis(const BinarySplitChoice& choice) { return {choice}; }
  static StandardSplitChoice oblique(const ObliqueSplitChoice& choice) { return {choice}; }
  const BinarySplitChoice* as_axis() const { return std::get_if<BinarySplitChoice>(&value); }
  const ObliqueSplitChoice* as_oblique() const { return std::get_if<ObliqueSplitChoice>(&value); }
  // The axis choice's score or the oblique choice's gain.
  double score() const;
  // The column whose canary status guards the choice: the axis feature, the pair's first feature.
  std::size_t guard_feature() const;
  bool operator==(const StandardSplitChoice&) const = default;
};

// Moves the node's rows that go left under `choice` to the front of `rows`, in place, and returns
// their count. Missing rows of an axis split go right unless its direction is Left.
std::size_t partition_rows_for_standard_split(const data::TableAccess& table, const StandardSplitChoice& choice,
                                              std::span<std::size_t> rows);

// The node's combined candidate list: the axis choices in order, then, for an oblique cart or
// randomized tree whose node has at least 2 * min_samples_leaf rows, the oblique choices of every
// pair of real candidate features and then of their matched canary pairs.
std::vector<StandardSplitChoice> score_oblique_split_choices(const ClassificationLearnerContext& context,
                                                             std::span<const std::size_t> rows,
                                                             std::span<const double> node_counts,
                                                             const std::vector<BinarySplitChoice>& axis_choices,
                                                             std::span<const std::size_t> candidate_features);

// Every threshold between distinct neighbouring projections of every pair, with every direction
// option for the missing rows; negative gains included, non-finite ones dropped.
std::vector<ObliqueSplitChoice> collect_oblique_classification_candidates(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const double> node_counts, std::span<const core::FeaturePair> pairs);

}  // namespace veltrane::classifier
