/*
 * Tests two number-to-text forms. message_number writes the shortest digits in plain positional
 * form. json_number picks a positional or exponent layout by the decimal exponent and writes
 * non-finite values as null. A seeded random sweep then reads both forms back with std::from_chars
 * and requires the original bits.
 */
#include "support/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace veltrane::support {
namespace {

struct Case {
  double value;
  std::string expected;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// one_then_zeros(3) gives "1000".
std::string one_then_zeros(std::size_t zeros) { return "1" + std::string(zeros, '0'); }

// No exponent is ever used, so 5e-324 spells out 323 zeros after the point. NaN loses its sign,
// while the infinities keep theirs.
TEST(NumberText, MessageNumberWritesShortestDigitsWithoutExponent) {
  const Case cases[] = {
      {3.0, "3"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-1.0, "-1"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {-2.25, "-2.25"},
      {1e-7, "0.0000001"},
      {1.2345e-7, "0.00000012345"},
      {1e16, "10000000000000000"},
      {1.5e16, "15000000000000000"},
      {1e300, one_then_zeros(300)},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_number(c.value), c.expected) << "value " << c.expected;
  }
}

// Integers below 1e16 keep ".0", and magnitudes down to 1e-5 stay positional. 1e-6 and 1e16 switch
// to an exponent, with no plus sign or leading zeros, and non-finite values give null.
TEST(NumberText, JsonNumberPicksLayoutByDecimalExponent) {
  const Case cases[] = {
      // Integers up to 16 digits keep a ".0".
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {-3.0, "-3.0"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      // Point inside the digits.
      {1.5, "1.5"},
      {123.456, "123.456"},
      {-0.5, "-0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      // Small magnitudes down to 1e-5 stay positional.
      {0.001, "0.001"},
      {1e-5, "0.00001"},
      {0.00012345, "0.00012345"},
      // Everything else takes an exponent.
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.2345e-7, "1.2345e-7"},
      {-1.2345e-7, "-1.2345e-7"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {2.5e20, "2.5e20"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_number(c.value), c.expected) << "value " << c.expected;
  }
}

// The whole text must be consumed without error, so stray characters or a wrong format fail the
// test.
double read_back(const std::string& text) {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  EXPECT_EQ(ec, std::errc{}) << text;
  EXPECT_EQ(end, text.data() + text.size()) << text;
  return value;
}

TEST(NumberText, BothFormsReadBackToTheSameBits) {
  // Raw bit patterns cover the whole exponent range; scaled values cover the positional layouts.
  std::mt19937_64 source(20240611);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> decade(-8, 18);
  int checked = 0;
  while (checked < 4000) {
    // Even steps take random bit patterns across every exponent, subnormals included. Odd steps
    // take a mantissa scaled by 10^-8 to 10^18, which lands in the positional layouts.
    const double value = checked % 2 == 0 ? std::bit_cast<double>(source())
                                          : mantissa(source) * std::pow(10.0, decade(source));
    // Infinities and NaNs do not read back bit for bit, so they are skipped and not counted.
    if (!std::isfinite(value)) continue;
    ++checked;
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const std::string json = json_number(value);
    const std::string message = message_number(value);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read_back(json)), bits) << json;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read_back(message)), bits) << message;
    // message_number must stay positional even for the largest and smallest exponents.
    EXPECT_EQ(message.find('e'), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace veltrane::support
