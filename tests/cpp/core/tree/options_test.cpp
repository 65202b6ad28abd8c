/*
 * Tests that missing_value_strategy_for returns each column's listed strategy and gives Heuristic
 * to columns past the list.
 */
#include "core/tree/options.h"

#include <gtest/gtest.h>

namespace veltrane::tree {
namespace {

using core::MissingValueStrategy;

TEST(DecisionTreeOptions, ColumnsBeyondTheStrategyListAreHeuristic) {
  DecisionTreeOptions options;
  options.missing_value_strategies = {MissingValueStrategy::Optimal, MissingValueStrategy::Heuristic};
  EXPECT_EQ(options.missing_value_strategy_for(0), MissingValueStrategy::Optimal);
  EXPECT_EQ(options.missing_value_strategy_for(1), MissingValueStrategy::Heuristic);
  // Column 2 is past the end of the two-entry list, so it gets the fallback.
  EXPECT_EQ(options.missing_value_strategy_for(2), MissingValueStrategy::Heuristic);
}

}  // namespace
}  // namespace veltrane::tree
