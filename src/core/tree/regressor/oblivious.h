#pragma once

// Oblivious regression trees: every level applies one split (a binned column and a threshold bin)
// to all leaves at once, so d levels give 2^d leaves addressed by d bits, the first level the most
// significant. Levels are chosen greedily by the summed loss decrease over the current leaves,
// ranked with lookahead and guarded by the canary filter like the node trees' choices.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/config.h"
#include "core/tree/regressor.h"
#include "core/tree/ranking.h"
#include "core/tree/regressor/context.h"
#include "core/tree/split_choice.h"
#include "data/table_access.h"

namespace veltrane::regressor {

// One leaf while the tree grows: its range of the row list and the sums of its rows (w the
// sample weight, y the base target, summed in row-list order from 0).
struct ObliviousRegressionLeaf {
  std::optional<double> variance;  // Q/W - (S/W)^2; absent when W is 0
  std::size_t start = 0;
  std::size_t end = 0;
  // The mean or median of its rows; a leaf without rows, or whose rows weigh nothing under the
  // mean, keeps its parent's value.
  double value = 0.0;
  double weighted_sum = 0.0;         // S = sum of w*y
  double weighted_square_sum = 0.0;  // Q = sum of y*(w*y)
  double weight = 0.0;               // W = sum of w
  bool operator==(const ObliviousRegressionLeaf&) const = default;
};

// The oblivious path: levels grown on the base target with the context's criterion (mean or
// median) until `max_depth`, no leaf large enough to split, or no positive gain.
RegressionTreeStructure::Oblivious train_oblivious_structure(const RegressionLearnerContext& context);

// The leaf over every row of `row_list` (which must list rows of `targets`).
ObliviousRegressionLeaf oblivious_root_leaf(const data::TableAccess& table, std::span<const std::size_t> row_list,
                                            std::span<const double> targets, core::Criterion criterion);

// The summed gain the column's best threshold brings to every leaf it can split; none when
// nothing improves. Missing values are sent right, as the level will send them.
std::optional<tree::BinarySplitChoice> score_oblivious_split(const data::TableAccess& table,
                                                            std::span<const std::size_t> row_list,
                                                            std::span<const double> targets,
                                                            std::span<const ObliviousRegressionLeaf> leaves,
                                                            std::size_t feature, core::Criterion criterion,
                                                            std::size_t min_samples_leaf);

// Splits every leaf by the level, reordering its range of `row_list` in place (left rows keep their
// order), and returns the leaf list twice as long: leaf 2i is the left part of leaf i, 2i + 1 its
// right part.
std::vector<ObliviousRegressionLeaf> split_oblivious_leaves_in_place(std::vector<ObliviousRegressionLeaf> leaves,
                                                                     const data::TableAccess& table,
                                                                     std::span<std::size_t> row_list,
                                                                     std::span<const double> targets,
                                                                     std::size_t feature, std::uint16_t threshold_bin,
                                                                     core::Criterion criterion);

// Candidates in their incoming order, each with its ranking: the lookahead score for the
// `limits.top` best by gain, the gain for the others.
std::vector<tree::RankedBinarySplitChoice> rank_oblivious_split_choices_with_limits(
    const RegressionLearnerContext& context, std::span<const std::size_t> row_list,
    std::span<const ObliviousRegressionLeaf> leaves, std::size_t level, std::vector<tree::BinarySplitChoice> candidates,
    const tree::RankingLimits& limits);

}  // namespace veltrane::regressor
