/*
 * Checks the canary filter that guards split selection: how many ranked candidates it inspects,
 * which real candidate it picks, and the best score it reports over a beam of real candidates.
 * Each test builds candidates in input order and passes lambdas that read a score and a feature
 * index. The feature index is looked up in canary_table() to tell real columns from canaries.
 * Ranking follows a total order on doubles, so NaNs, infinities and signed zeros have fixed
 * places, and equal scores keep their input order. The last two tests check the position-ranking
 * helpers on their own.
 */
#include "core/tree/canary_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "layout_table.h"

namespace veltrane::tree {
namespace {

using core::CanaryFilter;
using testing::LayoutTable;
using Layout = data::BinnedColumnData::Layout;
using Column = LayoutTable::Column;

// The inspected count is the fraction of the list rounded up, or the count capped at the list, and
// never below one while any candidate exists. For example, 0.25 of 10 is 2.5, which gives 3. Both
// top_n(0) and a NaN fraction give 1, and an empty list gives 0.
TEST(CanaryFilter, InspectedCount) {
  struct Case {
    std::string name;
    CanaryFilter filter;
    std::size_t candidates;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"fraction 0.25 of 10", CanaryFilter::top_fraction(0.25), 10, 3},
      {"fraction 0.25 of 1", CanaryFilter::top_fraction(0.25), 1, 1},
      {"fraction 1 of 7", CanaryFilter::top_fraction(1.0), 7, 7},
      {"tiny fraction", CanaryFilter::top_fraction(1e-300), 50, 1},
      {"count 1", CanaryFilter::top_n(1), 4, 1},
      {"count above the list", CanaryFilter::top_n(9), 3, 3},
      {"count 0", CanaryFilter::top_n(0), 3, 1},
      {"no candidates", CanaryFilter::top_n(2), 0, 0},
      {"NaN fraction", CanaryFilter::top_fraction(std::nan("")), 4, 1},
      {"huge fraction", CanaryFilter::top_fraction(1e300), 4, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canary_filter_inspected_count(c.filter, c.candidates), c.expected) << c.name;
  }
}

// A plain candidate: kScore ranks it, and kGuard names the column that the canary check looks up
// in the table.
struct Scored {
  std::string name;
  double score;
  std::size_t feature;
};
// Projections passed into the filter functions, which read candidates only through these.
constexpr auto kScore = [](const Scored& c) { return c.score; };
constexpr auto kGuard = [](const Scored& c) { return c.feature; };

// Columns 0 and 1 are real, 2 and 3 canaries.
LayoutTable canary_table() {
  return LayoutTable({Column::numeric({0}), Column::numeric({0}), Column::canary({0}, 0, 0),
                      Column::canary({0}, 1, 0)},
                     4, Layout::U8, 1);
}

// The ranked list is cut to the filter's top k, and the first real candidate within it is chosen.
// When all k are canaries, the node is blocked and no candidate is returned. An empty list yields
// neither a candidate nor a block.
TEST(SelectBestNonCanaryCandidate, TakesTheFirstRealCandidateWithinTheTopK) {
  const LayoutTable table = canary_table();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<Scored> candidates;
    CanaryFilter filter;
    std::optional<std::string> expected;
    bool blocked;
  };
  // In the fraction case, 3 of the 10 candidates are inspected and all of them are canaries. So
  // r1, at 0.96 in fourth place, does not rescue the node.
  const std::vector<Case> cases = {
      {"empty", {}, CanaryFilter::top_n(1), std::nullopt, false},
      {"best is real", {{"a", 0.2, 0}, {"b", 0.5, 1}, {"c", 0.4, 2}}, CanaryFilter::top_n(1), "b", false},
      {"canary first, real second within k",
       {{"a", 0.2, 0}, {"canary", 0.9, 2}, {"b", 0.5, 1}},
       CanaryFilter::top_n(2),
       "b",
       false},
      {"top k all canaries, real just below",
       {{"real", 0.5, 0}, {"c1", 0.9, 2}, {"c2", 0.8, 3}},
       CanaryFilter::top_n(2),
       std::nullopt,
       true},
      {"fraction 0.25 of 10 inspects 3",
       {{"c1", 0.99, 2}, {"c2", 0.98, 3}, {"c3", 0.97, 2}, {"r1", 0.96, 0}, {"r2", 0.1, 1}, {"r3", 0.1, 1},
        {"r4", 0.1, 1}, {"r5", 0.1, 1}, {"r6", 0.1, 1}, {"r7", 0.1, 1}},
       CanaryFilter::top_fraction(0.25),
       std::nullopt,
       true},
      {"equal scores keep their order", {{"first", 0.5, 0}, {"second", 0.5, 1}}, CanaryFilter::top_n(1), "first",
       false},
      {"positive NaN above infinity", {{"inf", inf, 0}, {"nan", nan, 1}}, CanaryFilter::top_n(1), "nan", false},
      {"negative NaN below minus infinity",
       {{"negative nan", -nan, 0}, {"minus inf", -inf, 1}},
       CanaryFilter::top_n(1),
       "minus inf",
       false},
      {"negative zero below positive zero", {{"-0", -0.0, 0}, {"+0", 0.0, 1}}, CanaryFilter::top_n(1), "+0", false},
  };
  for (const Case& c : cases) {
    const NonCanarySelection<Scored> selection =
        select_best_non_canary_candidate(table, c.candidates, c.filter, kScore, kGuard);
    EXPECT_EQ(selection.canary_blocked, c.blocked) << c.name;
    // ASSERT_EQ returns from the whole test on failure, so an absent candidate is never
    // dereferenced below, but the remaining cases then go unchecked.
    ASSERT_EQ(selection.candidate.has_value(), c.expected.has_value()) << c.name;
    if (c.expected.has_value()) {
      EXPECT_EQ(selection.candidate->name, *c.expected) << c.name;
    }
  }
}

// The aggregate walks the same top k in ranked order. It skips canaries without spending the beam,
// lets each real candidate take one slot, and returns the largest positive score among them, or
// 0.0. In the beam-0 case, canary c at 0.9 is skipped and a at 0.2 fills the single slot, so b is
// never reached.
TEST(AggregateBeamNonCanaryScore, BestPositiveScoreOfTheBeam) {
  const LayoutTable table = canary_table();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<Scored> candidates;
    CanaryFilter filter;
    std::size_t beam;
    double expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, CanaryFilter::top_n(4), 4, 0.0},
      {"only negative scores", {{"a", -0.5, 0}, {"b", -0.1, 1}}, CanaryFilter::top_n(4), 4, 0.0},
      {"canaries skipped", {{"c", 0.9, 2}, {"a", 0.3, 0}}, CanaryFilter::top_n(4), 4, 0.3},
      {"only within the top k", {{"c", 0.9, 2}, {"a", 0.3, 0}}, CanaryFilter::top_n(1), 4, 0.0},
      {"NaN ignored", {{"nan", nan, 0}, {"a", 0.25, 1}}, CanaryFilter::top_n(4), 4, 0.25},
      {"beam of one stops after the first real candidate",
       {{"a", 0.7, 0}, {"b", 0.6, 1}},
       CanaryFilter::top_n(4),
       1,
       0.7},
      {"beam width 0 counts as 1", {{"c", 0.9, 3}, {"a", 0.2, 0}, {"b", 0.1, 1}}, CanaryFilter::top_n(3), 0, 0.2},
      // A NaN ranks first in the total order; with a beam of one it uses up the beam.
      {"NaN uses up a beam slot", {{"nan", nan, 0}, {"a", 0.25, 1}}, CanaryFilter::top_n(4), 1, 0.0},
  };
  for (const Case& c : cases) {
    const double result = aggregate_beam_non_canary_score(table, c.candidates, c.filter, c.beam, kScore, kGuard);
    EXPECT_EQ(result, c.expected) << c.name;
    // A result at or below zero comes back as +0.0, never as -0.0.
    EXPECT_FALSE(std::signbit(result)) << c.name;
  }
}

// A lookahead candidate: its ranking and the gain of its own split.
struct LookedAhead {
  std::string name;
  double ranking;
  double base;
  std::size_t feature;
};
constexpr auto kRanking = [](const LookedAhead& c) { return c.ranking; };
constexpr auto kBase = [](const LookedAhead& c) { return c.base; };
constexpr auto kLookedAheadGuard = [](const LookedAhead& c) { return c.feature; };

// Canaries that lead the ranking stop the node only when they lead the node's own gains too.
TEST(CanaryFilterWithLookahead, CanariesBlockOnlyWhenTheirOwnSplitIsBetter) {
  // The first real candidate in ranking order is selected, even from outside the top k. The node
  // is blocked only when canaries fill the top k by ranking and also the top k by base. In the
  // second case a canary leads the ranking but strong leads the base scores, so weak, the
  // best-ranked real candidate at 0.51, is chosen over strong.
  const LayoutTable table = canary_table();
  struct Case {
    std::string name;
    std::vector<LookedAhead> candidates;
    CanaryFilter filter;
    std::size_t beam;
    std::optional<std::string> expected;  // the selected candidate; none when the node is blocked
    double aggregate;
  };
  // In the fourth case, the canary that tops the base scores (c2) differs from the one that tops
  // the ranking (c1), and the node is still blocked.
  const std::vector<Case> cases = {
      // A shuffled split followed by the real split ranks above the real split alone.
      {"canary ranked first through a real split below it",
       {{"real", 0.50, 0.50, 0}, {"canary", 0.52, 0.01, 2}},
       CanaryFilter::top_n(1), 1, "real", 0.50},
      {"the best-ranked real candidate is taken, not the best base score",
       {{"strong", 0.50, 0.50, 0}, {"weak", 0.51, 0.01, 1}, {"canary", 0.52, 0.02, 3}},
       CanaryFilter::top_n(1), 1, "weak", 0.51},
      {"canaries lead both orders",
       {{"real", 0.50, 0.10, 0}, {"canary", 0.52, 0.20, 2}},
       CanaryFilter::top_n(1), 1, std::nullopt, 0.0},
      {"another canary leads the base scores",
       {{"real", 0.50, 0.10, 0}, {"c1", 0.52, 0.01, 2}, {"c2", 0.30, 0.20, 3}},
       CanaryFilter::top_n(1), 1, std::nullopt, 0.0},
      {"a real candidate within the top k is kept whatever the base scores",
       {{"real", 0.60, 0.01, 0}, {"canary", 0.50, 0.40, 2}},
       CanaryFilter::top_n(1), 1, "real", 0.60},
      {"leading canaries passed over",
       {{"c1", 0.90, 0.01, 2}, {"c2", 0.80, 0.01, 3}, {"a", 0.70, 0.50, 0}, {"b", 0.60, 0.40, 1},
        {"c3", 0.65, 0.01, 2}},
       CanaryFilter::top_n(2), 4, "a", 0.70},
      {"top k by base all canaries although a real is next",
       {{"c1", 0.90, 0.30, 2}, {"c2", 0.80, 0.20, 3}, {"a", 0.70, 0.10, 0}},
       CanaryFilter::top_n(2), 4, std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    const NonCanarySelection<LookedAhead> selection =
        select_best_non_canary_candidate(table, c.candidates, c.filter, kRanking, kBase, kLookedAheadGuard);
    EXPECT_EQ(selection.canary_blocked, !c.expected.has_value()) << c.name;
    ASSERT_EQ(selection.candidate.has_value(), c.expected.has_value()) << c.name;
    if (c.expected.has_value()) {
      EXPECT_EQ(selection.candidate->name, *c.expected) << c.name;
    }
    // The aggregate reports ranking scores, not base ones, and is 0.0 in every case here where the
    // node is blocked.
    EXPECT_EQ(aggregate_beam_non_canary_score(table, c.candidates, c.filter, c.beam, kRanking, kBase,
                                              kLookedAheadGuard),
              c.aggregate)
        << c.name;
  }
}

// top_score_positions returns one flag per input position, true for the count best in the total
// order. Ties go to earlier positions: of three 0.7 scores with count 2, positions 1 and 2 are
// marked. A count above the list marks every position, and a count of 0 marks none.
TEST(TopScorePositions, MarksTheBestInTheTotalOrderWithStableTies) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<double> scores;
    std::size_t count;
    std::vector<bool> expected;
  };
  const std::vector<Case> cases = {
      {"two best", {0.1, 0.5, 0.3, 0.4}, 2, {false, true, false, true}},
      {"equal scores keep the earlier position", {0.2, 0.7, 0.7, 0.7}, 2, {false, true, true, false}},
      {"NaN ranks above every number", {0.9, nan, 0.1}, 1, {false, true, false}},
      {"count above the list", {0.1, 0.2}, 5, {true, true}},
      {"count 0", {0.1, 0.2}, 0, {false, false}},
      {"no scores", {}, 3, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(top_score_positions(c.scores, c.count), c.expected) << c.name;
  }
}

// The prefix form orders only what it returns; it must agree with the full ranking, ties and NaNs
// included, whichever of its two ways it takes.
TEST(RankPositionsByScore, PrefixIsTheFullRankingsPrefix) {
  std::vector<double> scores;
  // Position 0 is a NaN because 0 % 97 is 0. Position 1 gets 7919 % 13 = 2, minus 6, which is
  // -4.0. Position 89 is -0.0.
  for (std::size_t i = 0; i < 2000; ++i) {
    // Few distinct values, so ties are common; every 97th a NaN, every 89th a negative zero.
    scores.push_back(i % 97 == 0   ? std::numeric_limits<double>::quiet_NaN()
                     : i % 89 == 0 ? -0.0
                                   : static_cast<double>((i * 7919) % 13) - 6.0);
  }
  // The full ranking, taken with no count, is the reference that every prefix is compared to.
  const std::vector<std::size_t> full = rank_positions_by_score(scores);
  // Counts run from 0 through small prefixes up to the whole list and past it; a count of 5000
  // must return all 2000 positions.
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{40},
                                  std::size_t{499}, std::size_t{500}, std::size_t{1999}, std::size_t{2000},
                                  std::size_t{5000}}) {
    const std::vector<std::size_t> prefix = rank_positions_by_score(scores, count);
    // A count above the list is clamped, not padded.
    ASSERT_EQ(prefix.size(), std::min(count, full.size())) << count;
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), full.begin())) << count;
  }
}

}  // namespace
}  // namespace veltrane::tree
