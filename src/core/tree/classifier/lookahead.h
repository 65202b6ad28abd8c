#pragma once

// Ranking of a node's binary split choices: each of the best choices is scored by its own gain plus
// the weighted best scores its children could reach, for the lookahead, beam and optimal builders
// (the greedy builder ranks by the gain alone).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/config.h"
#include "core/tree/classifier/oblique.h"
#include "core/tree/classifier/split_scoring.h"
#include "core/tree/node_seed.h"
#include "core/tree/ranking.h"
#include "core/tree/split_choice.h"
#include "support/pool.h"

namespace veltrane::classifier {

// The binned columns a deep search counts, row after row: each row's class index, then its value
// in every column the table stores as one byte per row. A search node's rows are then counted into
// every such column in one pass, reading one short run of bytes per row instead of one byte of
// every column's array. Each stored value is checked once, when the table is built.
struct SearchRowTable {
  std::size_t width = 0;            // bytes per row: the class index, then one per packed column
  std::vector<std::size_t> packed;  // the packed binned columns, ascending
  std::vector<std::size_t> byte_of;  // per binned column: its byte within a row, 0 when not packed
  std::vector<std::uint8_t> bytes;   // row r at [r * width, (r + 1) * width)
};

// The search's row table for a training call whose ranking searches below its nodes with counted
// histograms (see `rank_node_split_choices`); none when nothing would read it (greedy ranking,
// weighted rows, more than 256 classes, no column stored one byte per row).
std::optional<SearchRowTable> search_row_table(const ClassificationLearnerContext& context);

// The node's split choices: the axis choice of every candidate feature (scored one task per
// candidate on `pool`, results in candidate order), then the oblique choices when the tree splits
// obliquely. `histograms` holds one histogram per binned column over `rows`.
std::vector<tree::StandardSplitChoice> node_standard_split_choices(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows, std::size_t depth,
    std::span<const double> node_counts, const std::vector<ClassificationHistogram>& histograms, support::Pool* pool);

// The node's candidate features: `candidate_feature_indices` with the node's own seed.
std::vector<std::size_t> node_candidate_features(const ClassificationLearnerContext& context,
                                                 std::span<const std::size_t> rows, std::size_t depth);

// The same choices for candidates already drawn with `node_candidate_features`.
std::vector<tree::StandardSplitChoice> node_standard_split_choices_of(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const std::size_t> candidates, std::span<const double> node_counts,
    const std::vector<ClassificationHistogram>& histograms, support::Pool* pool);

// `node_standard_split_choices_of` with each feature pair's oblique choices kept to its `keep` best
// (every choice when absent).
tree::KeptChoices<tree::StandardSplitChoice> kept_node_standard_split_choices_of(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const std::size_t> candidates, std::span<const double> node_counts,
    const std::vector<ClassificationHistogram>& histograms, std::optional<std::size_t> keep, support::Pool* pool);

// The node's choices of `candidates`, ranked with `limits` (absent: the builder's limits for the
// node, `tree::ranking_limits_for_builder`) in the order of the full choice list. Where the ranking
// reads only the best choices, the oblique ones are kept only that far; the list is formed in full
// when the kept part would not show what the full list shows. On `pool`, each looked-ahead choice
// is one task, and so is each looked-ahead choice of a searched node below it that still has many
// rows; the rankings are the same on any number of threads. Where the search keeps rows ascending,
// it remembers each searched node's best score by the node's path (`child_search_path`).
std::vector<tree::RankedStandardSplitChoice> rank_node_split_choices(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows, std::size_t depth,
    std::span<const std::size_t> candidates, std::span<const double> node_counts,
    const std::vector<ClassificationHistogram>& histograms, const std::optional<tree::RankingLimits>& limits,
    support::Pool* pool);

// The conditions that select a searched node's rows from the rows of the node where the search
// started: one word per column that a split on the way constrained, ascending by column, holding
// the range of non-missing bins kept and whether missing rows are kept. With rows kept ascending,
// equal paths select the same rows in the same order, whatever splits in whatever order led there.
using SearchPath = std::vector<std::uint64_t>;

// The path of the left (or right) side of an axis split of the node at `path`.
SearchPath child_search_path(const data::TableAccess& table, const SearchPath& path,
                             const tree::BinarySplitChoice& split, bool left);

// Rankings in the order of `choices`: the recursive score for the `top` best base scores (stable,
// total order), the base score for the others.
std::vector<tree::RankedStandardSplitChoice> rank_standard_split_choices_with_limits(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows, std::size_t depth,
    std::vector<tree::StandardSplitChoice> choices, const tree::RankingLimits& limits);

// s + weight * (best score of the left rows + best score of the right rows), one level further;
// s itself at the last level, at max_depth - 1 and for s <= 0.
double standard_split_recursive_ranking_score(const ClassificationLearnerContext& context,
                                              std::span<const std::size_t> rows, std::size_t depth,
                                              const tree::StandardSplitChoice& choice,
                                              const tree::RankingLimits& limits);

// The best ranking (at least 0) among the beam of non-canary choices a node at `depth` could make;
// 0 for a node that cannot split. Runs on the calling thread.
double best_standard_split_recursive_score(const ClassificationLearnerContext& context,
                                           std::span<const std::size_t> rows, std::size_t depth,
                                           const tree::RankingLimits& limits);

}  // namespace veltrane::classifier
