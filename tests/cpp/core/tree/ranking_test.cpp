#include "core/tree/ranking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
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

}  // namespace
}  // namespace veltrane::tree
