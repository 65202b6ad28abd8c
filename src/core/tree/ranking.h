#pragma once

// How a learner ranks the split choices of a node (or of an oblivious level) before the canary
// filter picks one: the builder's ranking limits, the ranked choice record, the ranking of the best
// choices by a lookahead score, and the canary filter and beam aggregation over ranked choices.
// Each learner supplies its own lookahead score; the rules around it are the same everywhere.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/tree/canary_filter.h"
#include "core/tree/options.h"
#include "core/tree/split_choice.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::tree {

// Fixed per node evaluation and handed down a lookahead recursion, `remaining` one less per level.
struct RankingLimits {
  bool limited = true;        // whether `remaining` bounds the recursion
  std::size_t remaining = 1;  // levels still to look at, the current one included
  double weight = 1.0;        // weight of the children's best scores
  std::size_t beam = 1;       // non-canary candidates the beam aggregation inspects
  std::size_t top = 1;        // choices of a node that get a lookahead score
  bool operator==(const RankingLimits&) const = default;
};

// `beam_width` for the beam builder, 1 for the others.
std::size_t lookahead_beam_width(const DecisionTreeOptions& options);

// The limits of the tree's builder for a node with `choice_count` choices. Greedy looks at its own
// level only (so every ranking is the gain); lookahead and beam look `lookahead_depth` levels;
// optimal has no depth limit, weight 1 and ranks all `choice_count` choices.
RankingLimits ranking_limits_for_builder(const DecisionTreeOptions& options, std::size_t choice_count);

// The limits one level further down: `remaining` one less (never below 0).
inline RankingLimits deeper_limits(RankingLimits limits) {
  limits.remaining = limits.remaining > 0 ? limits.remaining - 1 : 0;
  return limits;
}

// How many of a node's best choices by gain (per pair of features, see `BestChoiceKeeper`) its
// ranking can read when that does not depend on how many choices there are: the `top` that are
// looked ahead (none for the greedy builder, whose lookahead is the gain) and the k that the canary
// filter inspects (a top-n filter). None (every choice) for
// a filter by fraction, whose k grows with the list, and for the unlimited ranking of the optimal
// builder, whose top count is the whole list.
std::optional<std::size_t> ranked_choice_budget(const DecisionTreeOptions& options, bool limited, std::size_t top);

// A choice with the value the canary filter and the beam aggregation order it by.
template <class Choice>
struct RankedChoice {
  Choice choice;
  double ranking = 0.0;
  bool operator==(const RankedChoice&) const = default;
};

using RankedStandardSplitChoice = RankedChoice<StandardSplitChoice>;
using RankedBinarySplitChoice = RankedChoice<BinarySplitChoice>;

// Every choice in its incoming order with its ranking: `lookahead(choice)` for the `top` best by
// `gain(choice)` (descending, IEEE total order, stable), the gain for the others. With a pool and
// two or more top choices the lookaheads run one task each; every lookahead reads only its
// arguments, so the rankings are the same either way.
template <class Choice, class Gain, class Lookahead>
std::vector<RankedChoice<Choice>> rank_top_choices(std::vector<Choice> choices, std::size_t top, Gain&& gain,
                                                   Lookahead&& lookahead, support::Pool* pool = nullptr) {
  std::vector<double> rankings;
  rankings.reserve(choices.size());
  for (const Choice& choice : choices) {
    rankings.push_back(static_cast<double>(gain(choice)));
  }
  const std::vector<std::size_t> order = rank_positions_by_score(rankings, top);
  const std::size_t looked_at = std::min(top, order.size());
  const std::vector<double> looked_ahead =
      support::parallel_map(looked_at >= 2 ? pool : nullptr, looked_at,
                            [&](std::size_t i) { return static_cast<double>(lookahead(choices[order[i]])); });
  for (std::size_t i = 0; i < looked_at; ++i) {
    rankings[order[i]] = looked_ahead[i];
  }
  std::vector<RankedChoice<Choice>> ranked;
  ranked.reserve(choices.size());
  for (std::size_t position = 0; position < choices.size(); ++position) {
    ranked.push_back({std::move(choices[position]), rankings[position]});
  }
  return ranked;
}

// `select_best_non_canary_candidate` over ranked choices: compared by ranking, with
// `base_score(choice)` as the base score and `guard_feature(choice)` as the guard.
template <class Choice>
NonCanarySelection<RankedChoice<Choice>> select_best_ranked_choice(const data::TableAccess& table,
                                                                   std::vector<RankedChoice<Choice>> ranked,
                                                                   const core::CanaryFilter& filter) {
  return select_best_non_canary_candidate(
      table, std::move(ranked), filter, [](const RankedChoice<Choice>& r) { return r.ranking; },
      [](const RankedChoice<Choice>& r) { return base_score(r.choice); },
      [](const RankedChoice<Choice>& r) { return guard_feature(r.choice); });
}

// `aggregate_beam_non_canary_score` over ranked choices, by ranking, with the same base score and
// guard.
template <class Choice>
double aggregate_ranked_choices(const data::TableAccess& table, const std::vector<RankedChoice<Choice>>& ranked,
                                const core::CanaryFilter& filter, std::size_t beam_width) {
  return aggregate_beam_non_canary_score(
      table, ranked, filter, beam_width, [](const RankedChoice<Choice>& r) { return r.ranking; },
      [](const RankedChoice<Choice>& r) { return base_score(r.choice); },
      [](const RankedChoice<Choice>& r) { return guard_feature(r.choice); });
}

// Whether the canary filter and the beam aggregation read the same from `ranked` (kept choices, in
// list order, with their `positions` in the full list of `full_count` choices and every left-out
// choice ranked after `left_out`) as from the full list: the k choices the filter inspects (k from
// the full count) are the first k by ranking of both lists, which holds when the k-th of the kept
// ones ranks before `left_out` (a left-out choice is never looked ahead, so it ranks by its gain).
// When those k are all canaries, the filter reads the first k by base score next; it stays within
// the first k by ranking when those are all canaries too (the node is then stopped), which the kept
// ones show when their k-th by base score also ranks before `left_out`. Otherwise the filter reads
// further down the ranking.
template <class Choice>
bool ranking_reads_only_kept(const data::TableAccess& table, const core::CanaryFilter& filter,
                             const std::vector<RankedChoice<Choice>>& ranked, const KeptChoices<Choice>& kept) {
  if (!kept.left_out.has_value()) {
    return true;
  }
  const std::size_t k = canary_filter_inspected_count(filter, kept.full_count);
  std::vector<double> rankings;
  rankings.reserve(ranked.size());
  for (const RankedChoice<Choice>& choice : ranked) {
    rankings.push_back(choice.ranking);
  }
  const std::vector<std::size_t> order = rank_positions_by_score(rankings, k);
  if (k == 0 || order.size() < k) {
    return false;
  }
  const auto all_canaries = [&](const std::vector<std::size_t>& first) {
    return std::all_of(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(k), [&](std::size_t i) {
      return table.is_canary_binned_feature(guard_feature(ranked[i].choice));
    });
  };
  const std::size_t last = order[k - 1];
  if (!ranks_before(ChoiceKey{rankings[last], kept.positions[last]}, *kept.left_out)) {
    return false;
  }
  if (!all_canaries(order)) {
    return true;
  }
  std::vector<double> base_scores;
  base_scores.reserve(ranked.size());
  for (const RankedChoice<Choice>& choice : ranked) {
    base_scores.push_back(static_cast<double>(base_score(choice.choice)));
  }
  const std::vector<std::size_t> by_base = rank_positions_by_score(base_scores, k);
  const std::size_t last_base = by_base[k - 1];
  return all_canaries(by_base) &&
         ranks_before(ChoiceKey{base_scores[last_base], kept.positions[last_base]}, *kept.left_out);
}

}  // namespace veltrane::tree
