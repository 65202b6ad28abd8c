#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tree/error.h"
#include "core/tree/histogram.h"
#include "core/tree/option_table.h"
#include "data/table_access.h"

namespace veltrane::tree {

// The per-tree options every learner reads and every trained tree keeps. Built and checked by
// training; the learners trust them.
struct DecisionTreeOptions {
  std::optional<std::size_t> max_features;  // absent: every feature is a candidate at every node
  core::CanaryFilter canary_filter;
  // One entry per binned column (real features, then every canary copy).
  std::vector<core::MissingValueStrategy> missing_value_strategies;
  std::size_t max_depth = core::options::kMaxDepth.default_value;
  std::size_t min_samples_split = core::options::kMinSamplesSplit.default_value;
  std::size_t min_samples_leaf = core::options::kMinSamplesLeaf.default_value;
  std::uint64_t seed = 0;
  std::size_t lookahead_depth = core::options::kLookaheadDepth.default_value;
  std::size_t lookahead_top_k = core::options::kLookaheadTopK.default_value;
  double lookahead_weight = core::options::kLookaheadWeight.default_value;
  std::size_t beam_width = core::options::kBeamWidth.default_value;
  core::SplitStrategy split_strategy = core::options::kSplitStrategy.default_value;
  core::TreeBuilder builder = core::options::kBuilder.default_value;

  // The strategy of a binned column; a column beyond the list is Heuristic.
  core::MissingValueStrategy missing_value_strategy_for(std::size_t column) const {
    return column < missing_value_strategies.size() ? missing_value_strategies[column]
                                                    : core::MissingValueStrategy::Heuristic;
  }

  bool operator==(const DecisionTreeOptions&) const = default;
};

// What a tree grown as one member of an ensemble records from the ensemble rather than from its own
// table, which is a row sample of the ensemble's: the class labels, so that every member numbers
// the classes alike (a label that no sampled row carries is a class of zero count), and the
// feature preprocessing of the whole training table, so that every member bins new rows as the
// ensemble does. Absent parts are taken from the table as for a single tree.
struct EnsembleMemberParts {
  // Ascending and distinct in the total order, holding every target of the member's table.
  std::optional<std::vector<double>> class_labels;
  std::optional<std::vector<core::FeaturePreprocessing>> feature_preprocessing;  // one per real feature

  bool operator==(const EnsembleMemberParts&) const = default;
};

// The preprocessing of the table's real features, as `core::capture_feature_preprocessing` gives it.
// Each feature's is read from its own column alone, so they are captured one task each on `pool`
// (null: one after another) and listed in feature order.
std::vector<core::FeaturePreprocessing> capture_feature_preprocessing_in_pool(const data::TableAccess& table,
                                                                            support::Pool* pool);

// Where a row whose split feature is missing goes at a binary split. Node: the row stops at the
// split node and takes that node's own prediction.
enum class MissingBranchDirection : std::uint8_t { Left = 0, Right = 1, Node = 2 };

// "Left", "Right", "Node".
std::string_view missing_branch_direction_name(MissingBranchDirection direction);

// The target of every row, in row order, as every tree learner starts from it: fails on a table
// without rows and on the first row whose target is NaN or infinite.
std::expected<std::vector<double>, DecisionTreeError> read_finite_targets(const data::TableAccess& table);

// ---------------------------------------------------------------------------------------------
// Deterministic seeds. All arithmetic wraps on 64 bits.

inline constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;
inline constexpr std::uint64_t kMixMultiplier1 = 0xBF58476D1CE4E5B9ULL;
inline constexpr std::uint64_t kMixMultiplier2 = 0x94D049BB133111EBULL;

// Salts of the node seeds and random thresholds.
inline constexpr std::uint64_t kClassificationNodeSalt = 0xC1A55EEDULL;
inline constexpr std::uint64_t kRegressionNodeSalt = 0xA11CE5E1ULL;  // regression and second order
inline constexpr std::uint64_t kObliviousLevelSalt = 0x0B11A10CULL;
inline constexpr std::uint64_t kClassificationThresholdSalt = 0xC1A551F1ULL;
inline constexpr std::uint64_t kRegressionThresholdSalt = 0xA11CE551ULL;  // regression and second order

constexpr std::uint64_t mix64(std::uint64_t z) {
  z ^= z >> 30;
  z *= kMixMultiplier1;
  z ^= z >> 27;
  z *= kMixMultiplier2;
  z ^= z >> 31;
  return z;
}

// A hash of a set of rows that ignores their order; 0 for no rows.
std::uint64_t row_set_hash(std::span<const std::size_t> rows);

// A hash of a list of bins that depends on their order.
std::uint64_t bin_list_hash(std::span<const std::uint16_t> bins);

// The seed of one node: the same rows in any order give the same seed.
std::uint64_t node_seed(std::uint64_t seed, std::size_t depth, std::span<const std::size_t> rows, std::uint64_t salt);

// One threshold drawn uniformly from the candidate bins with a generator seeded from the rows, the
// feature, the bins and the salt (not from the options' seed); none for no candidates.
std::optional<std::uint16_t> choose_random_threshold(std::span<const std::uint16_t> candidate_bins,
                                                     std::size_t feature, std::span<const std::size_t> rows,
                                                     std::uint64_t salt);

// The candidate binned columns of one node. Without canaries: the sampled real features in
// sample order (0..n-1 when `max_features` is absent). With canaries: every binned column,
// ascending, whose source feature was sampled, so a canary competes exactly when its source does.
std::vector<std::size_t> candidate_feature_indices(const data::TableAccess& table,
                                                   std::optional<std::size_t> max_features, std::uint64_t seed);

// `candidate_feature_indices` of a node with its seed from `node_seed`. The seed is computed only
// when features are sampled: without a sample nothing reads it, and hashing a large node's rows
// would cost as much as one of its histograms.
std::vector<std::size_t> node_candidate_feature_indices(const data::TableAccess& table,
                                                        const DecisionTreeOptions& options, std::size_t depth,
                                                        std::span<const std::size_t> rows, std::uint64_t salt);

// Whether building each node's histograms for its own candidate columns alone, from its rows, costs
// less than building every column's for the smaller child and deriving the larger child's by
// subtraction: sampling k of f features costs about k passes over each level's rows, subtraction
// about f / 2, so the sample alone is cheaper when 2k < f. A learner may only switch when its
// histogram sums are exact, so that a directly built histogram equals the derived one.
bool feature_sample_is_cheaper_than_subtraction(const data::TableAccess& table, const DecisionTreeOptions& options);

// ---------------------------------------------------------------------------------------------
// Row partition.

// Moves the rows that go left to the front, in place, and returns their count. Left: a binary
// column's false rows; a numeric column's rows with a bin at most `threshold_bin` other than the
// missing bin; missing rows unless `missing_goes_right`. Left rows keep their order; the right
// rows' order follows from the swaps (later sums over them depend on it).
std::size_t partition_rows_for_binary_split(const data::TableAccess& table, std::size_t feature,
                                            std::uint16_t threshold_bin, bool missing_goes_right,
                                            std::span<std::size_t> rows);

// The same split with the right rows, too, in their incoming order, so that ascending rows give
// two ascending halves: a set of rows then has one order, whichever splits produced it.
std::size_t partition_rows_for_binary_split_keeping_order(const data::TableAccess& table, std::size_t feature,
                                                          std::uint16_t threshold_bin, bool missing_goes_right,
                                                          std::span<std::size_t> rows);

// ---------------------------------------------------------------------------------------------
// Canary filter and beam aggregation. Candidates of any kind; `score(c)` gives a candidate's score
// (double) and `guard_feature(c)` the binned column whose canary status guards it (an axis
// candidate's feature, the first feature of an oblique pair).

// How many of `candidates` ranked candidates the filter inspects: at least 1, at most all of them
// (0 for an empty list).
std::size_t canary_filter_inspected_count(const core::CanaryFilter& filter, std::size_t candidates);

// Positions of `scores` ordered by score, descending, in the IEEE total order; equal scores keep
// their incoming order.
std::vector<std::size_t> rank_positions_by_score(std::span<const double> scores);

// The first `count` positions of `rank_positions_by_score` (all of them when `count` is at least
// their number), without ordering the rest: a node's oblique candidates run into millions, of
// which the ranking reads a handful.
std::vector<std::size_t> rank_positions_by_score(std::span<const double> scores, std::size_t count);

// Whether each position of `scores` is among the `count` best in the order of
// `rank_positions_by_score` (every position when `count` is at least their number).
std::vector<bool> top_score_positions(std::span<const double> scores, std::size_t count);

template <class Candidate>
struct NonCanarySelection {
  std::optional<Candidate> candidate;
  bool canary_blocked = false;  // every inspected candidate was a canary
};

// The candidates the canary filter inspects: `order[begin, end)`, where `order` holds the
// candidate positions by ranking, best first (stable, total order).
struct CanaryFilterWindow {
  std::vector<std::size_t> order;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Normally the first k of the ranking (k from the filter). A lookahead ranking credits a choice
// with the best splits its children could make, so a canary's shuffled split followed by a real
// split can rank as high as that real split alone, or higher: it then outranks the real features
// only through what a real feature achieves below it. So when the first k by ranking are all
// canaries, they stop the node only if the first k by `base_score` (the gain of the node's own
// split, which is what the filter guards) are canaries as well; otherwise the canaries ranked
// ahead of the first real candidate are passed over and the k candidates from there on are
// inspected. Where the rankings are the base scores (no lookahead) the two orders agree, and a
// window whose first k hold a real candidate is never moved.
template <class Candidate, class RankingFn, class BaseScoreFn, class GuardFn>
CanaryFilterWindow canary_filter_window(const data::TableAccess& table, std::span<const Candidate> candidates,
                                        const core::CanaryFilter& filter, RankingFn&& ranking,
                                        BaseScoreFn&& base_score, GuardFn&& guard_feature) {
  const auto is_canary = [&](std::size_t position) {
    return table.is_canary_binned_feature(static_cast<std::size_t>(guard_feature(candidates[position])));
  };
  const auto top_k_all_canaries = [&](const std::vector<std::size_t>& by_score, std::size_t k) {
    return std::all_of(by_score.begin(), by_score.begin() + static_cast<std::ptrdiff_t>(k), is_canary);
  };
  std::vector<double> scores;
  scores.reserve(candidates.size());
  for (const Candidate& candidate : candidates) {
    scores.push_back(static_cast<double>(ranking(candidate)));
  }
  CanaryFilterWindow window;
  const std::size_t k = canary_filter_inspected_count(filter, candidates.size());
  // Only the window is read: the first k by ranking unless they are all canaries.
  window.order = rank_positions_by_score(scores, k);
  window.end = k;
  if (k == 0 || !top_k_all_canaries(window.order, k)) {
    return window;
  }
  window.order = rank_positions_by_score(scores);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    scores[i] = static_cast<double>(base_score(candidates[i]));
  }
  if (top_k_all_canaries(rank_positions_by_score(scores, k), k)) {
    return window;
  }
  std::size_t first_real = k;
  while (first_real < candidates.size() && is_canary(window.order[first_real])) {
    ++first_real;
  }
  window.begin = first_real;
  window.end = std::min(first_real + k, candidates.size());
  return window;
}

// The best-ranked candidate among the inspected ones (see `canary_filter_window`) whose guard
// feature is not a canary; none with `canary_blocked` when all of them are canaries. Candidates
// outside the window are never chosen.
template <class Candidate, class RankingFn, class BaseScoreFn, class GuardFn>
NonCanarySelection<Candidate> select_best_non_canary_candidate(const data::TableAccess& table,
                                                               std::vector<Candidate> candidates,
                                                               const core::CanaryFilter& filter, RankingFn&& ranking,
                                                               BaseScoreFn&& base_score, GuardFn&& guard_feature) {
  if (candidates.empty()) {
    return {};
  }
  const CanaryFilterWindow window = canary_filter_window(table, std::span<const Candidate>(candidates), filter,
                                                         ranking, base_score, guard_feature);
  for (std::size_t i = window.begin; i < window.end; ++i) {
    Candidate& candidate = candidates[window.order[i]];
    if (!table.is_canary_binned_feature(static_cast<std::size_t>(guard_feature(std::as_const(candidate))))) {
      return {std::move(candidate), false};
    }
  }
  return {std::nullopt, true};
}

// The same where the ranking is the candidate's own score.
template <class Candidate, class ScoreFn, class GuardFn>
NonCanarySelection<Candidate> select_best_non_canary_candidate(const data::TableAccess& table,
                                                               std::vector<Candidate> candidates,
                                                               const core::CanaryFilter& filter, ScoreFn&& score,
                                                               GuardFn&& guard_feature) {
  return select_best_non_canary_candidate(table, std::move(candidates), filter, score, score,
                                          std::forward<GuardFn>(guard_feature));
}

// The best positive ranking among the first `beam_width` (at least 1) non-canary candidates of
// the inspected ones (see `canary_filter_window`); 0 when there is none. NaN rankings count as 0,
// so the result is never negative.
template <class Candidate, class RankingFn, class BaseScoreFn, class GuardFn>
double aggregate_beam_non_canary_score(const data::TableAccess& table, std::span<const Candidate> candidates,
                                       const core::CanaryFilter& filter, std::size_t beam_width, RankingFn&& ranking,
                                       BaseScoreFn&& base_score, GuardFn&& guard_feature) {
  if (candidates.empty()) {
    return 0.0;
  }
  const CanaryFilterWindow window = canary_filter_window(table, candidates, filter, ranking, base_score,
                                                         guard_feature);
  const std::size_t beam = std::max<std::size_t>(beam_width, 1);
  double result = 0.0;
  std::size_t taken = 0;
  for (std::size_t i = window.begin; i < window.end && taken < beam; ++i) {
    const Candidate& candidate = candidates[window.order[i]];
    if (table.is_canary_binned_feature(static_cast<std::size_t>(guard_feature(candidate)))) {
      continue;
    }
    ++taken;
    // max(result, max(ranking, 0)) with NaN operands ignored; written as comparisons so that a
    // negative zero never replaces the starting +0.
    const double value = static_cast<double>(ranking(candidate));
    if (value > result) {
      result = value;
    }
  }
  return result;
}

template <class Candidate, class RankingFn, class BaseScoreFn, class GuardFn>
double aggregate_beam_non_canary_score(const data::TableAccess& table, const std::vector<Candidate>& candidates,
                                       const core::CanaryFilter& filter, std::size_t beam_width, RankingFn&& ranking,
                                       BaseScoreFn&& base_score, GuardFn&& guard_feature) {
  return aggregate_beam_non_canary_score(table, std::span<const Candidate>(candidates), filter, beam_width, ranking,
                                         base_score, guard_feature);
}

// The same where the ranking is the candidate's own score.
template <class Candidate, class ScoreFn, class GuardFn>
double aggregate_beam_non_canary_score(const data::TableAccess& table, const std::vector<Candidate>& candidates,
                                       const core::CanaryFilter& filter, std::size_t beam_width, ScoreFn&& score,
                                       GuardFn&& guard_feature) {
  return aggregate_beam_non_canary_score(table, std::span<const Candidate>(candidates), filter, beam_width, score,
                                         score, guard_feature);
}

}  // namespace veltrane::tree
