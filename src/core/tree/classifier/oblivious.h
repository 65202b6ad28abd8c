#pragma once

// Oblivious classification trees: every node of a level shares one split (feature and threshold
// bin), so a tree of d levels has 2^d leaves, addressed most significant bit first. Levels compare
// bins only: a missing value always takes the right (greater) side.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/config.h"
#include "core/tree/classifier.h"
#include "core/tree/classifier/context.h"
#include "core/tree/classifier/split_scoring.h"
#include "core/tree/ranking.h"
#include "core/tree/split_choice.h"
#include "data/table_access.h"

namespace veltrane::classifier {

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

// Grows the levels until `max_depth`, until no leaf holds `min_samples_split` rows, or until the
// best non-canary level candidate gains nothing. Every level records the table's row count, the
// root impurity and its own score. A leaf whose rows all weigh 0 takes the class counts (and so
// the class) of its nearest ancestor that weighs something. Candidates of a level are scored one
// task each on the context's pool; the tree does not depend on it.
TreeStructure::Oblivious train_oblivious_structure(const ClassificationLearnerContext& context);

// The best threshold of `feature` for the next level: the sum over the leaves of W*I - (L*I_L +
// R*I_R), a leaf counting only when both of its sides weigh at least `min_samples_leaf`. A numeric
// column without missing values is scored per bin, each leaf adding its gain at the bins it holds;
// a column with missing values, or one whose per-bin scores gain nothing, is scored by sweeping
// every threshold over all leaves. Equal sums go to the higher bin. None when nothing gains.
std::optional<tree::BinarySplitChoice> score_oblivious_split(const data::TableAccess& table,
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

// Rankings in the order of `candidates`: the recursive score for the `limits.top` best gains
// (stable, total order), the gain itself for the others. `level` is the level the candidates would
// fill.
std::vector<tree::RankedBinarySplitChoice> rank_oblivious_split_choices_with_limits(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const ObliviousLeafState> leaves, std::size_t level, std::vector<tree::BinarySplitChoice> candidates,
    const tree::RankingLimits& limits);

}  // namespace veltrane::classifier
