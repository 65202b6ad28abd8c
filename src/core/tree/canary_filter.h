#pragma once

// The canary filter and the beam aggregation over ranked candidates of any kind: `score(c)` gives a
// candidate's score (double) and `guard_feature(c)` the binned column whose canary status guards it
// (an axis candidate's feature, the first feature of an oblique pair).

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/tree/config.h"
#include "data/table_access.h"

namespace veltrane::tree {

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
