/*
 * Tests a CBOR writer by encoding one value per fresh writer and comparing the hex of its bytes
 * with expected strings. Unsigned integers and doubles must take the shortest head or width that
 * holds them exactly. Containers, texts and simple values are checked byte by byte.
 * to_half_exactly is checked over every 16-bit half pattern.
 */
#include "support/cbor_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace veltrane::support {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each byte becomes two uppercase digits, high nibble first, so 0x1A gives "1A" and an empty span
// gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

TEST(CborWriter, UnsignedIntegersTakeTheShortestHead) {
  struct Case {
    std::uint64_t value;
    const char* expected;
  };
  // The cases sit on both sides of each head width. Up to 23 fits in the initial byte; 24 needs
  // one following byte (18); 256 needs two (19); 65536 needs four (1A); 2^32 needs eight (1B).
  const Case cases[] = {
      {0, "00"},
      {10, "0A"},
      {23, "17"},
      {24, "1818"},
      {255, "18FF"},
      {256, "190100"},
      {65535, "19FFFF"},
      {65536, "1A00010000"},
      {4294967295ULL, "1AFFFFFFFF"},
      {4294967296ULL, "1B0000000100000000"},
      {18446744073709551615ULL, "1BFFFFFFFFFFFFFFFF"},
  };
  for (const Case& c : cases) {
    // A fresh writer per case, so its bytes hold only that one value.
    CborWriter writer;
    writer.unsigned_integer(c.value);
    EXPECT_EQ(hex(writer.bytes()), c.expected) << c.value;
  }
}

TEST(CborWriter, DoublesTakeTheShortestExactWidth) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double value;
    const char* expected;
  };
  // F9, FA and FB lead 16-, 32- and 64-bit floats. A value takes the narrowest width that holds it
  // exactly. 65520 lies past the largest half, 65504, so it takes 32 bits. 1 + 2^-11 needs 11
  // mantissa bits where a half has 10. The NaN with payload 0x20000000 has zero low 29 bits, so it
  // fits a float.
  const Case cases[] = {
      {"0.5", 0.5, "F93800"},
      {"1.0", 1.0, "F93C00"},
      {"0.0", 0.0, "F90000"},
      {"-0.0", -0.0, "F98000"},
      {"largest half", 65504.0, "F97BFF"},
      {"smallest half subnormal", 0x1p-24, "F90001"},
      {"largest half subnormal", 0x3FFp-24, "F903FF"},
      {"half grid, negative", -2.75, "F9C180"},
      {"+inf", inf, "F97C00"},
      {"-inf", -inf, "F9FC00"},
      {"quiet NaN", std::numeric_limits<double>::quiet_NaN(), "F97E00"},
      {"just above the half range", 65520.0, "FA477FF000"},
      {"below the half subnormals", 0x1p-25, "FA33000000"},
      {"half exponent, more mantissa bits", 1.0 + 0x1p-11, "FA3F801000"},
      {"100000.0", 100000.0, "FA47C35000"},
      {"largest float", 3.4028234663852886e38, "FA7F7FFFFF"},
      {"0.1", 0.1, "FB3FB999999999999A"},
      {"above the float range", 1e300, "FB7E37E43C8800759C"},
      {"float exponent, more mantissa bits", 1.0 + 0x1p-24, "FB3FF0000010000000"},
      {"NaN with a low payload", std::bit_cast<double>(0x7FF8000000000001ULL), "FB7FF8000000000001"},
      {"NaN with a float payload", std::bit_cast<double>(0x7FF8000020000000ULL), "FA7FC00001"},
  };
  for (const Case& c : cases) {
    CborWriter writer;
    writer.float64(c.value);
    EXPECT_EQ(hex(writer.bytes()), c.expected) << c.name;
  }
}

// Every half value is exact in a double; converting it back must give the same 16 bits, and the
// double one step away (where it is not a half) must be refused.
TEST(CborWriter, HalfConversionIsExactForEveryHalfValue) {
  // Bit 15 is the sign, bits 10 to 14 the exponent and bits 0 to 9 the mantissa.
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
    const int exponent = static_cast<int>((bits >> 10) & 0x1F);
    const int mantissa = static_cast<int>(bits & 0x3FF);
    const double sign = (bits & 0x8000) != 0 ? -1.0 : 1.0;
    double value = 0.0;
    if (exponent == 0x1F) {
      if (mantissa != 0) {
        continue;  // NaNs: payloads are checked in the width table
      }
      value = sign * std::numeric_limits<double>::infinity();
    } else if (exponent == 0) {
      // A subnormal half is mantissa × 2^-24, so pattern 0x0001 gives 2^-24.
      value = sign * std::ldexp(mantissa, -24);
    } else {
      // (1024 + m) × 2^(e-25) equals (1 + m/1024) × 2^(e-15). Pattern 0x3C00 has e = 15 and m = 0,
      // giving 1024 × 2^-10 = 1.0.
      value = sign * std::ldexp(1024 + mantissa, exponent - 25);
    }
    std::uint16_t half = 0;
    ASSERT_TRUE(to_half_exactly(value, half)) << bits;
    EXPECT_EQ(half, bits);
    if (std::isfinite(value) && value != 0.0) {
      std::uint16_t unused = 0;
      // The double one step toward zero carries bits below the half's 10-bit mantissa, so it must
      // be refused rather than rounded. Zero and the infinities are skipped because they have no
      // such neighbour.
      EXPECT_FALSE(to_half_exactly(std::nextafter(value, 0.0), unused)) << bits;
    }
  }
}

TEST(CborWriter, ContainersTextsAndSimpleValues) {
  CborWriter writer;
  writer.map_header(2);
  writer.text("sample_count");
  writer.unsigned_integer(10);
  writer.text("caf\xc3\xa9");
  writer.array_header(3);
  writer.boolean(false);
  writer.boolean(true);
  writer.null();
  // A2 is a map of 2. 6C is a 12-byte text. 0A is 10. 65 is a 5-byte text, since é takes two UTF-8
  // bytes. 83 is an array of 3, then F4, F5 and F6 for false, true and null.
  EXPECT_EQ(hex(writer.bytes()), "A2" "6C73616D706C655F636F756E74" "0A" "65636166C3A9" "83F4F5F6");
  CborWriter big;
  // Counts past 23 take following bytes: 24 gives 98 18, 300 gives B9 01 2C, and a 24-byte text
  // gives 78 18.
  big.array_header(24);
  big.map_header(300);
  big.text(std::string(24, 'x'));
  EXPECT_EQ(hex(big.bytes()).substr(0, 12), "9818B9012C78");
  // The writer emits headers without the elements they announce, so the size is 2 + 3 + 2 header
  // bytes plus 24 text bytes.
  EXPECT_EQ(big.bytes().size(), 2u + 3u + 2u + 24u);
}

}  // namespace
}  // namespace veltrane::support
