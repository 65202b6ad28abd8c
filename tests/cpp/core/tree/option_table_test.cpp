/*
 * Tests how TrainOption::accepts checks a value against its OptionRule. A table of double cases
 * covers the edges of each finite rule and shows that Any lets NaN through. A size_t option covers
 * AtLeastOne. Each case builds its own option.
 */
#include "core/tree/option_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>

namespace veltrane::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// -0.0 compares equal to zero, so the non-negative rule takes it. -denorm_min is the negative
// double nearest zero. 1.0000000000000002 is the next double above one.
TEST(OptionRule, FloatingRulesRefuseNaNAndInfinities) {
  struct Case {
    const char* name;
    OptionRule rule;
    double value;
    bool accepted;
  };
  const Case cases[] = {
      {"any takes NaN", OptionRule::Any, kNaN, true},
      {"non-negative takes zero", OptionRule::FiniteNonNegative, 0.0, true},
      {"non-negative takes negative zero", OptionRule::FiniteNonNegative, -0.0, true},
      {"non-negative refuses the smallest negative", OptionRule::FiniteNonNegative,
       -std::numeric_limits<double>::denorm_min(), false},
      {"non-negative refuses NaN", OptionRule::FiniteNonNegative, kNaN, false},
      {"non-negative refuses infinity", OptionRule::FiniteNonNegative, kInf, false},
      {"positive refuses zero", OptionRule::FinitePositive, 0.0, false},
      {"positive takes the smallest positive", OptionRule::FinitePositive,
       std::numeric_limits<double>::denorm_min(), true},
      {"positive refuses NaN", OptionRule::FinitePositive, kNaN, false},
      {"positive refuses infinity", OptionRule::FinitePositive, kInf, false},
      {"unit interval takes zero", OptionRule::FiniteUnitInterval, 0.0, true},
      {"unit interval takes one", OptionRule::FiniteUnitInterval, 1.0, true},
      {"unit interval refuses just above one", OptionRule::FiniteUnitInterval, 1.0000000000000002, false},
      {"unit interval refuses below zero", OptionRule::FiniteUnitInterval, -0.5, false},
      {"unit interval refuses NaN", OptionRule::FiniteUnitInterval, kNaN, false},
  };
  for (const Case& c : cases) {
    const TrainOption<double> option{"x", 0.0, c.rule};
    // The case name goes into the failure message, so a failing row of the table can be told
    // apart.
    EXPECT_EQ(option.accepts(c.value), c.accepted) << c.name;
  }
}

TEST(OptionRule, CountsAtLeastOneRefuseOnlyZero) {
  const TrainOption<std::size_t> option{"x", 1, OptionRule::AtLeastOne};
  EXPECT_FALSE(option.accepts(0));
  EXPECT_TRUE(option.accepts(1));
  // The largest size_t is accepted, which shows that zero is the only value this rule refuses.
  EXPECT_TRUE(option.accepts(std::numeric_limits<std::size_t>::max()));
}

}  // namespace
}  // namespace veltrane::core
