#pragma once

// Oblivious classification trees: every node of a level shares one split (feature and threshold
// bin), so a tree of d levels has 2^d leaves, addressed most significant bit first. Levels compare
// bins only: a missing value always takes the right (greater) side.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/config.h"
#include "core/tree/classifier.h"
#include "core/tree/classifier/split_scoring.h"
#include "data/table_access.h"

namespace veltrane::classifier::oblivious {

// One current leaf: its slice [start, end) of the learner's row list, its class counts and summed
// sample weight, and its majority class.
struct ObliviousLeafState {
  std::vector<double> class_counts;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t class_index = 0;
  double weight = 0.0;
  bool operator==(const ObliviousLeafState&) const = default;
};

// A scored split for the next level; a binary feature's threshold is 0.
struct ObliviousSplitCandidate {
  std::size_t feature_index = 0;
  double score = 0.0;
  std::uint16_t threshold_bin = 0;
  bool operator==(const ObliviousSplitCandidate&) const = default;
};

struct RankedObliviousSplitCandidate {
  ObliviousSplitCandidate candidate;
  double ranking = 0.0;
  bool operator==(const RankedObliviousSplitCandidate&) const = default;
};

// Grows the levels until `max_depth`, until no leaf holds `min_samples_split` rows, or until the
// best non-canary level candidate gains nothing. Every level records the table's row count, the
// root impurity and its own score. Candidates of a level are scored one task each on the
// context's pool; the tree does not depend on it.
TreeStructure::Oblivious train_oblivious_structure(const ClassificationLearnerContext& context);

// The best threshold of `feature` for the next level: the sum over the leaves of W*I - (L*I_L +
// R*I_R), a leaf counting only when both of its sides weigh at least `min_samples_leaf`. A numeric
// column without missing values is scored per bin, each leaf adding its gain at the bins it holds;
// a column with missing values, or one whose per-bin scores gain nothing, is scored by sweeping
// every threshold over all leaves. Equal sums go to the higher bin. None when nothing gains.
std::optional<ObliviousSplitCandidate> score_oblivious_split(const data::TableAccess& table,
                                                             std::span<const std::size_t> rows,
                                                             std::span<const std::size_t> class_indices,
                                                             std::size_t feature,
                                                             std::span<const ObliviousLeafState> leaves,
                                                             std::size_t n_classes, core::Criterion criterion,
                                                             std::size_t min_samples_leaf);

// Splits every leaf by the level (false, or a non-missing bin at most `threshold_bin`, goes left),
// reordering its slice of `rows` in place. Leaf i becomes leaves 2i (left) and 2i + 1 (right); a
// side without rows keeps its parent's class.
std::vector<ObliviousLeafState> split_oblivious_leaves_in_place(const data::TableAccess& table,
                                                                std::span<std::size_t> rows,
                                                                std::span<const std::size_t> class_indices,
                                                                std::size_t n_classes,
                                                                std::span<const ObliviousLeafState> leaves,
                                                                std::size_t feature, std::uint16_t threshold_bin);

// Rankings in the order of `candidates`: the recursive score for the `top_k` best scores (stable,
// total order), the score itself for the others. `level` is the level the candidates would fill;
// `limits_on` makes `depth_limit` (levels looked at, this one included) bound the recursion.
std::vector<RankedObliviousSplitCandidate> rank_oblivious_split_choices_with_limits(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const ObliviousLeafState> leaves, std::size_t level, std::vector<ObliviousSplitCandidate> candidates,
    bool limits_on, std::size_t depth_limit, std::size_t top_k, double lookahead_weight);

// s + lookahead_weight * (best ranking, at least 0, among the beam of non-canary candidates of the
// next level once the candidate's level is in place); s itself for s <= 0, at the last level, at
// the depth limit, or when no split leaf could split again. Works on copies, on the calling
// thread.
double oblivious_split_recursive_ranking_score(const ClassificationLearnerContext& context,
                                               std::span<const std::size_t> rows,
                                               std::span<const ObliviousLeafState> leaves, std::size_t level,
                                               const ObliviousSplitCandidate& candidate, bool limits_on,
                                               std::size_t depth_limit, double lookahead_weight);

}  // namespace veltrane::classifier::oblivious
