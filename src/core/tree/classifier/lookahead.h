#pragma once

// Ranking of a node's binary split choices: each of the best choices is scored by its own gain plus
// the weighted best scores its children could reach, for the lookahead, beam and optimal builders
// (the greedy builder ranks by the gain alone).

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/config.h"
#include "core/tree/classifier/oblique.h"
#include "core/tree/classifier/split_scoring.h"
#include "core/tree/shared.h"
#include "support/pool.h"

namespace veltrane::classifier {

// Fixed per node evaluation and handed down the recursion unchanged, except `remaining`.
struct RankingLimits {
  bool limited = true;         // whether `remaining` bounds the recursion
  std::size_t remaining = 1;   // levels still to look at, the current one included
  double weight = 1.0;         // weight of the children's best scores
  std::size_t beam = 1;        // non-canary candidates the beam aggregation inspects
  std::size_t top = 1;         // choices of a node that get a recursive score
  bool operator==(const RankingLimits&) const = default;
};

// The limits of the tree's builder for a node with `choice_count` choices (the optimal builder
// ranks every choice of that node, and passes the same count to deeper levels).
RankingLimits ranking_limits_for_builder(const core::DecisionTreeOptions& options, std::size_t choice_count);

struct RankedStandardSplitChoice {
  StandardSplitChoice choice;
  double ranking = 0.0;
  bool operator==(const RankedStandardSplitChoice&) const = default;
};

// The node's split choices: the axis choice of every candidate feature (scored one task per
// candidate on `pool`, results in candidate order), then the oblique choices when the tree splits
// obliquely. `histograms` holds one histogram per binned column over `rows`.
std::vector<StandardSplitChoice> node_standard_split_choices(const ClassificationLearnerContext& context,
                                                             std::span<const std::size_t> rows, std::size_t depth,
                                                             std::span<const double> node_counts,
                                                             const std::vector<ClassificationHistogram>& histograms,
                                                             support::Pool* pool);

// Rankings in the order of `choices`: the recursive score for the `top` best base scores (stable,
// total order), the base score for the others.
std::vector<RankedStandardSplitChoice> rank_standard_split_choices_with_limits(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows, std::size_t depth,
    std::vector<StandardSplitChoice> choices, const RankingLimits& limits);

// s + weight * (best score of the left rows + best score of the right rows), one level further;
// s itself at the last level, at max_depth - 1 and for s <= 0.
double standard_split_recursive_ranking_score(const ClassificationLearnerContext& context,
                                              std::span<const std::size_t> rows, std::size_t depth,
                                              const StandardSplitChoice& choice, const RankingLimits& limits);

// The best ranking (at least 0) among the beam of non-canary choices a node at `depth` could make;
// 0 for a node that cannot split. Runs on the calling thread.
double best_standard_split_recursive_score(const ClassificationLearnerContext& context,
                                           std::span<const std::size_t> rows, std::size_t depth,
                                           const RankingLimits& limits);

}  // namespace veltrane::classifier
