/*
 * Tests a total order on doubles against positions in a strictly ascending table. The order puts
 * negative NaNs below -inf, -0.0 below +0.0 and positive NaNs above +inf, each ordered by payload.
 * The three comparisons and total_order_key must all agree with the table. Sorting a scramble of
 * it, stable sorting with ties, and first_max_index are checked too.
 */
#include "support/float_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace veltrane::support {
namespace {

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

struct Ordered {
  const char* name;
  double value;
};

// Strictly ascending in the total order.
const std::vector<Ordered>& ascending_values() {
  // Positive entries rise with their bit patterns and negative ones fall. So -NaN with payload 5
  // is the lowest entry, and the NaN 0x7FF0000000000001 sits below the quiet NaN
  // 0x7FF8000000000000.
  static const std::vector<Ordered> values = {
      {"-NaN payload 5", from_bits(0xFFF8000000000005ull)},
      {"-NaN quiet", from_bits(0xFFF8000000000000ull)},
      {"-NaN signalling", from_bits(0xFFF0000000000001ull)},
      {"-inf", -std::numeric_limits<double>::infinity()},
      {"-max", -std::numeric_limits<double>::max()},
      {"-1", -1.0},
      {"-min normal", -std::numeric_limits<double>::min()},
      {"-min subnormal", -std::numeric_limits<double>::denorm_min()},
      {"-0.0", -0.0},
      {"+0.0", 0.0},
      {"min subnormal", std::numeric_limits<double>::denorm_min()},
      {"min normal", std::numeric_limits<double>::min()},
      {"1", 1.0},
      {"1 + ulp", std::nextafter(1.0, 2.0)},
      {"max", std::numeric_limits<double>::max()},
      {"inf", std::numeric_limits<double>::infinity()},
      {"NaN signalling", from_bits(0x7FF0000000000001ull)},
      {"NaN quiet", from_bits(0x7FF8000000000000ull)},
      {"NaN payload 5", from_bits(0x7FF8000000000005ull)},
  };
  return values;
}

TEST(FloatOrder, EveryPairComparesByPositionInTheTable) {
  const auto& values = ascending_values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t j = 0; j < values.size(); ++j) {
      const std::string label = std::string(values[i].name) + " vs " + values[j].name;
      const double a = values[i].value;
      const double b = values[j].value;
      // i <=> j is a std::strong_ordering, so total_cmp must report -0.0 as less than +0.0 rather
      // than equivalent.
      EXPECT_EQ(total_cmp(a, b), i <=> j) << label;
      EXPECT_EQ(total_less(a, b), i < j) << label;
      EXPECT_EQ(TotalLess{}(a, b), i < j) << label;
      // Keys must compare exactly as their doubles do, so sorting by key gives the same order.
      EXPECT_EQ(total_order_key(a) <=> total_order_key(b), i <=> j) << label;
    }
  }
}

TEST(FloatOrder, SortOfShuffledTableRestoresIt) {
  const auto& values = ascending_values();
  std::vector<double> shuffled;
  // A fixed scramble: every seventh position modulo the length (coprime to it).
  for (std::size_t k = 0; k < values.size(); ++k) shuffled.push_back(values[(k * 7) % values.size()].value);
  std::sort(shuffled.begin(), shuffled.end(), TotalLess{});
  for (std::size_t k = 0; k < values.size(); ++k) {
    // Bits are compared because == would fail for NaNs and could not tell -0.0 from +0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(shuffled[k]), std::bit_cast<std::uint64_t>(values[k].value))
        << "position " << k << " should hold " << values[k].name;
  }
}

TEST(FloatOrder, StableSortKeepsEqualValuesInInputOrder) {
  struct Item {
    double value;
    int input_position;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Item> input = {{1.0, 0}, {nan, 1}, {0.0, 2}, {1.0, 3}, {-0.0, 4},
                                   {nan, 5}, {0.0, 6}, {-0.0, 7}, {1.0, 8}};
  std::vector<Item> sorted = input;
  // Both NaNs share one bit pattern and so tie. stable_sort must then keep them, like the two 1.0
  // entries, in input order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Item& a, const Item& b) { return TotalLess{}(a.value, b.value); });
  // -0.0 before +0.0, NaN last, ties in input order.
  const std::vector<int> expected = {4, 7, 2, 6, 0, 3, 8, 1, 5};
  std::vector<int> got;
  for (const Item& item : sorted) got.push_back(item.input_position);
  EXPECT_EQ(got, expected);
}

TEST(FloatOrder, FirstMaxIndexTakesTheFirstOfTheLargestInTheTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> values;
    std::size_t expected;
  };
  // An empty range gives 0, and ties give the lowest index, so {0.25, 0.5, 0.5, 0.25} gives 1. A
  // negative NaN is below -inf, so -inf at index 1 wins.
  const std::vector<Case> cases = {
      {"no values", {}, 0},
      {"one value", {-3.0}, 0},
      {"ties keep the first", {0.25, 0.5, 0.5, 0.25}, 1},
      {"positive zero above negative zero", {-0.0, 0.0, -0.0}, 1},
      {"NaN above infinity", {inf, nan, inf}, 1},
      {"negative NaN below everything", {-nan, -inf}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_max_index(c.values), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::support
