#pragma once

// One level loop for the oblivious trees of every learner. A level applies one split (a binned
// column and a threshold bin) to every current leaf, so d levels give 2^d leaves, leaf 2i and 2i + 1
// being the left and right part of leaf i. The rows live in one list, each leaf a slice of it.
//
// Each level's candidates are the sampled columns (a fresh sample per level, seeded by the level
// alone), each scored by the learner over all leaves, one task per column on the learner's pool,
// and kept in column order; they are ranked (lookahead to the levels below on copies of the rows
// and leaves, on the calling task), filtered by the canary filter, and the best is added when its
// own gain exceeds the learner's minimum. The tree is the same for any pool.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/tree/canary_filter.h"
#include "core/tree/node_seed.h"
#include "core/tree/options.h"
#include "core/tree/ranking.h"
#include "core/tree/split_choice.h"
#include "core/tree/split_node.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::tree {

// What a learner gives the grower: its table, options and pool; the feature sample size of a
// level; the gain a level must exceed (its own gain, whatever its lookahead ranking); the leaf over
// every row; a scorer of one level (`level_scorer(rows, leaves)` returns a callable that scores one
// column over all leaves, none when the column cannot split them, safe to call from many tasks);
// the split of every leaf by a level, reordering each leaf's slice of the rows in place; and the
// impurity a level records once its leaves are split.
template <class L>
concept ObliviousLearner = requires(const L& learner, std::span<std::size_t> rows,
                                    std::span<const std::size_t> const_rows,
                                    std::span<const typename L::Leaf> leaves, std::size_t level, std::size_t feature,
                                    std::uint16_t threshold_bin) {
  requires requires(const typename L::Leaf& leaf) {
    { leaf.start } -> std::convertible_to<std::size_t>;
    { leaf.end } -> std::convertible_to<std::size_t>;
  };
  { learner.table() } -> std::same_as<const data::TableAccess&>;
  { learner.options() } -> std::convertible_to<const DecisionTreeOptions&>;
  { learner.pool() } -> std::same_as<support::Pool*>;
  { learner.max_features(level) } -> std::same_as<std::optional<std::size_t>>;
  { learner.min_gain() } -> std::same_as<double>;
  { learner.root_leaf(const_rows) } -> std::same_as<typename L::Leaf>;
  { learner.level_scorer(const_rows, leaves)(feature) } -> std::same_as<std::optional<BinarySplitChoice>>;
  { learner.split_leaves(rows, leaves, feature, threshold_bin) } -> std::same_as<std::vector<typename L::Leaf>>;
  { learner.level_impurity(const_rows, leaves) } -> std::same_as<double>;
};

// The grown levels and the final leaves.
template <class Leaf>
struct ObliviousLevels {
  std::vector<ObliviousSplit> splits;
  std::vector<Leaf> leaves;
  // The first level was not added because every inspected candidate was a canary.
  bool root_canary_blocked = false;
};

// Whether some leaf holds enough rows to be split.
template <class Leaf>
bool some_oblivious_leaf_may_split(std::span<const Leaf> leaves, std::size_t min_samples_split) {
  return std::any_of(leaves.begin(), leaves.end(),
                     [&](const Leaf& leaf) { return leaf.end - leaf.start >= min_samples_split; });
}

// The scored candidates of level `level`, present ones in column order (one task per column on
// `pool`, null: one after another).
template <ObliviousLearner L>
std::vector<BinarySplitChoice> score_oblivious_level(const L& learner, std::span<const std::size_t> rows,
                                                     std::span<const typename L::Leaf> leaves, std::size_t level,
                                                     support::Pool* pool) {
  const DecisionTreeOptions& options = learner.options();
  // The level seed depends only on the seed and the level.
  const std::uint64_t seed = node_seed(options.seed, level, {}, kObliviousLevelSalt);
  const std::vector<std::size_t> features =
      candidate_feature_indices(learner.table(), learner.max_features(level), seed);
  const auto score = learner.level_scorer(rows, leaves);
  const std::vector<std::optional<BinarySplitChoice>> scored =
      support::parallel_map(pool, features.size(), [&](std::size_t i) { return score(features[i]); });
  std::vector<BinarySplitChoice> candidates;
  candidates.reserve(scored.size());
  for (const std::optional<BinarySplitChoice>& candidate : scored) {
    if (candidate.has_value()) {
      candidates.push_back(*candidate);
    }
  }
  return candidates;
}

template <ObliviousLearner L>
double oblivious_ranking_score(const L& learner, std::span<const std::size_t> rows,
                               std::span<const typename L::Leaf> leaves, std::size_t level,
                               const BinarySplitChoice& candidate, const RankingLimits& limits);

// Candidates in their incoming order, each with its ranking: the lookahead score for the
// `limits.top` best by gain (stable, total order), the gain for the others. `level` is the level the
// candidates would fill.
template <ObliviousLearner L>
std::vector<RankedBinarySplitChoice> rank_oblivious_level(const L& learner, std::span<const std::size_t> rows,
                                                          std::span<const typename L::Leaf> leaves, std::size_t level,
                                                          std::vector<BinarySplitChoice> candidates,
                                                          const RankingLimits& limits) {
  return rank_top_choices(
      std::move(candidates), limits.top, [](const BinarySplitChoice& candidate) { return candidate.gain; },
      [&](const BinarySplitChoice& candidate) {
        return oblivious_ranking_score(learner, rows, leaves, level, candidate, limits);
      });
}

// The candidate's gain plus the limits' weight times the best non-canary ranking, at least 0, among
// the beam of the level below once the candidate's level is in place; the gain itself when it does
// not exceed the learner's minimum (NaN does), at the last level, at the depth limit, or when no
// split leaf could split again. Works on copies of the rows and leaves, on the calling task.
template <ObliviousLearner L>
double oblivious_ranking_score(const L& learner, std::span<const std::size_t> rows,
                               std::span<const typename L::Leaf> leaves, std::size_t level,
                               const BinarySplitChoice& candidate, const RankingLimits& limits) {
  using Leaf = typename L::Leaf;
  const DecisionTreeOptions& options = learner.options();
  const double gain = candidate.gain;
  if (gain <= learner.min_gain() || level + 1 >= options.max_depth || (limits.limited && limits.remaining < 2)) {
    return gain;
  }
  std::vector<std::size_t> copied(rows.begin(), rows.end());
  const std::vector<Leaf> split = learner.split_leaves(copied, leaves, candidate.feature_index, candidate.threshold_bin);
  if (!some_oblivious_leaf_may_split(std::span<const Leaf>(split), options.min_samples_split)) {
    return gain;
  }
  const std::size_t next_level = level + 1;
  std::vector<BinarySplitChoice> next = score_oblivious_level(learner, copied, std::span<const Leaf>(split),
                                                              next_level, nullptr);
  RankingLimits deeper = deeper_limits(limits);
  deeper.top = limits.limited ? options.lookahead_top_k : next.size();
  const std::vector<RankedBinarySplitChoice> ranked =
      rank_oblivious_level(learner, copied, std::span<const Leaf>(split), next_level, std::move(next), deeper);
  return gain + limits.weight * aggregate_ranked_choices(learner.table(), ranked, options.canary_filter, limits.beam);
}

// Grows levels until `max_depth`, until no leaf holds `min_samples_split` rows, or until the best
// non-canary candidate's own gain does not exceed the learner's minimum. Every level records the
// table's row count, the learner's impurity of its leaves and its own gain.
template <ObliviousLearner L>
ObliviousLevels<typename L::Leaf> grow_oblivious_levels(const L& learner) {
  using Leaf = typename L::Leaf;
  const DecisionTreeOptions& options = learner.options();
  const data::TableAccess& table = learner.table();
  const std::size_t n = table.n_rows();
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  ObliviousLevels<Leaf> grown;
  grown.leaves.push_back(learner.root_leaf(rows));
  for (std::size_t level = 0; level < options.max_depth; ++level) {
    if (!some_oblivious_leaf_may_split(std::span<const Leaf>(grown.leaves), options.min_samples_split)) {
      break;
    }
    std::vector<BinarySplitChoice> candidates = score_oblivious_level(learner, rows, std::span<const Leaf>(grown.leaves),
                                                                      level, learner.pool());
    const RankingLimits limits = ranking_limits_for_builder(options, candidates.size());
    NonCanarySelection<RankedBinarySplitChoice> selection = select_best_ranked_choice(
        table,
        rank_oblivious_level(learner, rows, std::span<const Leaf>(grown.leaves), level, std::move(candidates),
                             limits),
        options.canary_filter);
    // The level is chosen by its ranking but kept for its own gain; a lookahead may rank it higher,
    // never record more.
    if (!selection.candidate.has_value() || !(selection.candidate->choice.gain > learner.min_gain())) {
      grown.root_canary_blocked = level == 0 && selection.canary_blocked;
      break;
    }
    const BinarySplitChoice chosen = selection.candidate->choice;
    grown.leaves = learner.split_leaves(rows, std::span<const Leaf>(grown.leaves), chosen.feature_index,
                                        chosen.threshold_bin);
    grown.splits.push_back({.feature_index = chosen.feature_index,
                            .threshold_bin = chosen.threshold_bin,
                            .sample_count = n,
                            .impurity = learner.level_impurity(rows, std::span<const Leaf>(grown.leaves)),
                            .gain = chosen.gain});
  }
  return grown;
}

}  // namespace veltrane::tree
