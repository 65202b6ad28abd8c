#include "core/tree/ranking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tree/config.h"
#include "layout_table.h"
#include "support/pool.h"

namespace veltrane::tree {
namespace {

using core::TreeBuilder;

TEST(RankingLimitsForBuilder, OneRowPerBuilder) {
  DecisionTreeOptions options;
  options.max_depth = 6;
  options.lookahead_depth = 3;
  options.lookahead_top_k = 5;
  options.lookahead_weight = 0.25;
  options.beam_width = 7;
  struct Case {
    TreeBuilder builder;
    RankingLimits expected;
  };
  const std::vector<Case> cases = {
      {TreeBuilder::Greedy, {true, 1, 0.25, 1, 5}},
      {TreeBuilder::Lookahead, {true, 3, 0.25, 1, 5}},
      {TreeBuilder::Beam, {true, 3, 0.25, 7, 5}},
      {TreeBuilder::Optimal, {false, 6, 1.0, 1, 11}},
  };
  for (const Case& c : cases) {
    options.builder = c.builder;
    EXPECT_EQ(ranking_limits_for_builder(options, 11), c.expected) << core::lowercase_name(c.builder);
    EXPECT_EQ(lookahead_beam_width(options), c.expected.beam) << core::lowercase_name(c.builder);
  }
}

// Choices are plain numbers here: their gain is the value, their lookahead the value plus 100.
TEST(RankTopChoices, TheTopGainsGetTheirLookaheadAndEveryChoiceKeepsItsPlace) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<double> gains;
    std::size_t top;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"top 0 keeps every gain", {1.0, 3.0, 2.0}, 0, {1.0, 3.0, 2.0}},
      {"top 2 of 3", {1.0, 3.0, 2.0}, 2, {1.0, 103.0, 102.0}},
      {"equal gains: the earlier one is in the top set", {2.0, 5.0, 2.0}, 2, {102.0, 105.0, 2.0}},
      {"a NaN gain ranks above every number", {nan, 1.0, 4.0}, 2, {nan, 1.0, 104.0}},
      {"top beyond the count", {1.0, -1.0}, 9, {101.0, 99.0}},
  };
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  for (const Case& c : cases) {
    for (support::Pool* on : {static_cast<support::Pool*>(nullptr), pool->get()}) {
      const std::vector<RankedChoice<double>> ranked = rank_top_choices(
          c.gains, c.top, [](double gain) { return gain; }, [](double gain) { return gain + 100.0; }, on);
      ASSERT_EQ(ranked.size(), c.expected.size()) << c.name;
      for (std::size_t i = 0; i < ranked.size(); ++i) {
        EXPECT_TRUE(std::isnan(c.gains[i]) ? std::isnan(ranked[i].choice) : ranked[i].choice == c.gains[i])
            << c.name << ", choice " << i;
        EXPECT_TRUE(std::isnan(c.expected[i]) ? std::isnan(ranked[i].ranking) : ranked[i].ranking == c.expected[i])
            << c.name << ", choice " << i << (on == nullptr ? "" : " on the pool");
      }
    }
  }
}

// The budget is the lookahead's top count plus the filter's k, except for the greedy builder, whose
// lookahead is the gain itself; none where the filter's k grows with the list or the ranking is
// unlimited.
TEST(RankedChoiceBudget, TopCountAndInspectedChoices) {
  struct Case {
    const char* name;
    TreeBuilder builder;
    core::CanaryFilter filter;
    bool limited;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"greedy, top 2", TreeBuilder::Greedy, core::CanaryFilter::top_n(2), true, 2},
      {"greedy, top 0 reads one", TreeBuilder::Greedy, core::CanaryFilter::top_n(0), true, 1},
      {"lookahead", TreeBuilder::Lookahead, core::CanaryFilter::top_n(2), true, 10},
      {"beam", TreeBuilder::Beam, core::CanaryFilter::top_n(1), true, 9},
      {"fraction", TreeBuilder::Greedy, core::CanaryFilter::top_fraction(0.5), true, std::nullopt},
      {"unlimited", TreeBuilder::Optimal, core::CanaryFilter::top_n(2), false, std::nullopt},
  };
  for (const Case& c : cases) {
    DecisionTreeOptions options;
    options.builder = c.builder;
    options.canary_filter = c.filter;
    EXPECT_EQ(ranked_choice_budget(options, c.limited, 8), c.expected) << c.name;
  }
}

// Columns 0 and 1 are real features, 2 and 3 canaries. A kept list answers for the full one when
// the filter's first choice by ranking is known to be first in the full list too: a real one ranked
// before every left-out choice, or a canary when the first by gain is a canary ranked before every
// left-out choice as well (the node then stops at it).
TEST(RankingReadsOnlyKept, FirstChoicesKnownFromTheKeptOnes) {
  using testing::LayoutTable;
  using Column = LayoutTable::Column;
  const std::vector<std::uint16_t> bins = {0, 1, 2, 3};
  const LayoutTable table({Column::numeric(bins), Column::numeric(bins), Column::canary(bins, 0, 0),
                           Column::canary(bins, 1, 0)},
                          4, data::BinnedColumnData::Layout::U8, 1);
  struct Entry {
    std::size_t feature;
    double gain;
    double ranking;
  };
  struct Case {
    const char* name;
    std::vector<Entry> kept;
    std::optional<ChoiceKey> left_out;
    bool expected;
  };
  const Case cases[] = {
      {"a real choice first", {{0, 0.5, 0.5}, {2, 0.3, 0.3}}, ChoiceKey{0.2, 9}, true},
      {"the first could follow a left-out one", {{0, 0.5, 0.5}, {2, 0.3, 0.3}}, ChoiceKey{0.6, 9}, false},
      {"nothing left out", {{2, 0.5, 0.5}, {0, 0.3, 0.3}}, std::nullopt, true},
      {"a canary first by ranking and by gain", {{2, 0.5, 0.9}, {0, 0.4, 0.4}}, ChoiceKey{0.3, 9}, true},
      {"a canary first by ranking, a real one by gain", {{2, 0.3, 0.9}, {1, 0.4, 0.4}}, ChoiceKey{0.2, 9}, false},
      {"a canary first by gain among the kept only", {{3, 0.5, 0.9}, {0, 0.1, 0.1}}, ChoiceKey{0.6, 9}, false},
  };
  for (const Case& c : cases) {
    KeptChoices<BinarySplitChoice> kept;
    std::vector<RankedChoice<BinarySplitChoice>> ranked;
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      const BinarySplitChoice choice{c.kept[i].feature, c.kept[i].gain, 1, MissingBranchDirection::Node};
      kept.choices.push_back(choice);
      kept.positions.push_back(i);
      ranked.push_back({choice, c.kept[i].ranking});
    }
    kept.full_count = 12;
    kept.left_out = c.left_out;
    EXPECT_EQ(ranking_reads_only_kept(table, core::CanaryFilter::top_n(1), ranked, kept), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::tree
