#pragma once

// The multiway node tree of the id3 and c45 tree types: one branch per observed bin of the chosen
// feature, grown depth first into a post-order arena, with the scoring of multiway splits (plain
// gain for id3, gain ratio for c45) and their lookahead ranking.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/config.h"
#include "core/tree/classifier.h"
#include "core/tree/classifier/lookahead.h"
#include "core/tree/classifier/split_scoring.h"
#include "core/tree/ranking.h"

namespace veltrane::classifier {

// A split of one binned column into one branch per bin: the false (0) and true (1) branches of a
// binary column, the observed non-missing bins of a numeric one.
struct MultiwaySplitChoice {
  std::vector<std::uint16_t> branch_bins;  // ascending, one per branch
  std::size_t feature_index = 0;
  double score = 0.0;  // gain, or gain ratio for c45
  // The bin of the branch that rows missing this feature join; none when the node has no such row.
  std::optional<std::uint16_t> missing_branch_bin;
  bool operator==(const MultiwaySplitChoice&) const = default;
};

// A multiway choice's own score, and the feature that guards it in the canary filter.
inline double base_score(const MultiwaySplitChoice& choice) { return choice.score; }
inline std::size_t guard_feature(const MultiwaySplitChoice& choice) { return choice.feature_index; }

using RankedMultiwaySplitChoice = tree::RankedChoice<MultiwaySplitChoice>;

// The multiway split of `feature` over `rows`; none when fewer than two branches exist, a branch
// weighs less than `min_samples_leaf`, or (gain ratio) the split information is 0. Rows missing the
// feature join, in turn, every branch, and the best-scoring one (the later on equal scores) keeps
// them.
std::optional<MultiwaySplitChoice> score_multiway_split_choice(const ClassificationLearnerContext& context,
                                                               std::size_t feature,
                                                               std::span<const std::size_t> rows, bool gain_ratio);

// Rankings in the order of `choices`: the recursive score for the `limits.top` best scores
// (stable, total order), the score itself for the others.
std::vector<RankedMultiwaySplitChoice> rank_multiway_split_choices_with_limits(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows, std::size_t depth,
    core::TreeType tree_type, std::vector<MultiwaySplitChoice> choices, const tree::RankingLimits& limits);

// s + weight * (sum over the branches of the best ranking, at least 0, among the beam of
// non-canary choices of the branch's rows); s itself at the last level, at max_depth - 1 and for
// s <= 0. Works on a copy of `rows`, on the calling thread.
double multiway_split_recursive_ranking_score(const ClassificationLearnerContext& context,
                                              std::span<const std::size_t> rows, std::size_t depth,
                                              core::TreeType tree_type, const MultiwaySplitChoice& choice,
                                              const tree::RankingLimits& limits);

// Builds the subtree of the node holding `rows` at `depth`, appending its nodes to `arena` in
// depth-first post-order (every subtree before its parent, branches in bin order), and returns the
// index of the subtree's root, the last node appended. `rows` is reordered so that every branch
// holds a contiguous slice. The tree type must be id3 or c45. The subtree is grown without
// recursion, so its depth is limited by `max_depth` alone, never by the call stack.
std::size_t build_multiway_node_in_place(const ClassificationLearnerContext& context, std::vector<TreeNode>& arena,
                                         std::span<std::size_t> rows, std::size_t depth);

}  // namespace veltrane::classifier
