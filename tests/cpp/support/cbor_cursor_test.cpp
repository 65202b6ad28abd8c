#include "support/cbor_cursor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::support {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string skip_whole(const Bytes& bytes, int budget = CborCursor::kNestingBudget) {
  CborCursor cursor(bytes, budget);
  auto ok = cursor.skip_value();
  if (!ok) return ok.error().debug();
  return cursor.remaining() == 0 ? "ok" : "left " + std::to_string(cursor.remaining());
}

TEST(CborCursor, SkipsWholeItemsAndRefusesMalformedOnes) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"empty input", {}, "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"reserved additional information", {0x1C}, "Syntax(0)"},
      {"indefinite integer", {0x82, 0x01, 0x1F}, "Syntax(2)"},
      {"array announcing 2^60 elements", {0x9B, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x01},
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"string longer than the input", {0x7B, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x61},
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"text that is not UTF-8", {0x82, 0x00, 0x62, 0xC3, 0x28}, "Syntax(2)"},
      {"chunk of another type", {0x7F, 0x41, 0x61, 0xFF}, "Syntax(1)"},
      {"unknown simple value", {0xF0}, "Semantic(None, \"invalid type: simple, expected known simple value\")"},
      {"stray break", {0x81, 0xFF}, "Semantic(None, \"invalid type: break, expected non-break\")"},
      {"indefinite inside definite", {0x82, 0x9F, 0x01, 0xBF, 0x61, 0x61, 0x02, 0xFF, 0xFF, 0xC1, 0xF9, 0x3C, 0x00},
       "ok"},
      {"chunked strings", {0x5F, 0x41, 0x01, 0x42, 0x02, 0x03, 0xFF}, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skip_whole(c.bytes), c.expected) << c.name;
  }
}

TEST(CborCursor, NestingBudgetCountsArraysMapsAndTags) {
  const auto nested = [](int arrays, int tags) {
    Bytes out(static_cast<std::size_t>(arrays), 0x81);
    out.insert(out.end(), static_cast<std::size_t>(tags), 0xC6);  // tag 6
    out.push_back(0x00);
    return out;
  };
  EXPECT_EQ(skip_whole(nested(256, 0)), "ok");
  EXPECT_EQ(skip_whole(nested(257, 0)), "RecursionLimitExceeded");
  EXPECT_EQ(skip_whole(nested(200, 56)), "ok");
  EXPECT_EQ(skip_whole(nested(200, 57)), "RecursionLimitExceeded");
}

TEST(CborCursor, FloatsWidenFromEveryPrecision) {
  struct Case {
    Bytes bytes;
    double value;
  };
  const Case cases[] = {
      {{0xF9, 0x3C, 0x00}, 1.0},
      {{0xF9, 0x00, 0x01}, std::ldexp(1.0, -24)},
      {{0xF9, 0xC4, 0x00}, -4.0},
      {{0xF9, 0x7C, 0x00}, INFINITY},
      {{0xFA, 0x47, 0xC3, 0x50, 0x00}, 100000.0},
      {{0xFB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}, 0.1},
  };
  for (const Case& c : cases) {
    CborCursor cursor(c.bytes);
    auto head = cursor.pull();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->major, CborHead::Major::Float);
    EXPECT_EQ(head->float_value, c.value);
  }
  const Bytes quiet_nan{0xF9, 0x7E, 0x00};
  CborCursor nan(quiet_nan);
  EXPECT_TRUE(std::isnan(nan.pull()->float_value));
}

TEST(CborCursor, DebugFormEscapesTheMessage) {
  EXPECT_EQ(CborReadError::semantic("missing field `runtime`").debug(), "Semantic(None, \"missing field `runtime`\")");
  EXPECT_EQ(CborReadError::semantic("expected bool", 12).debug(), "Semantic(Some(12), \"expected bool\")");
  EXPECT_EQ(CborReadError::semantic("a \"b\" \\").debug(), "Semantic(None, \"a \\\"b\\\" \\\\\")");
}

}  // namespace
}  // namespace veltrane::support
