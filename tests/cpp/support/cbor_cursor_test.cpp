#include "support/cbor_cursor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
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

// The quick reads take an item only in the forms they know, to the value pull() gives it, and
// otherwise leave every byte to pull().
TEST(CborCursor, QuickReadsAgreeWithPull) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool taken;
  };
  const Case unsigned_cases[] = {
      {"in the initial byte", {0x17}, true},
      {"one byte", {0x18, 0xFF}, true},
      {"eight bytes", {0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
      {"eight bytes announced, seven present", {0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"reserved additional information", {0x1C}, false},
      {"negative", {0x20}, false},
      {"tagged", {0xC2, 0x41, 0x01}, false},
  };
  for (const Case& c : unsigned_cases) {
    CborCursor quick(c.bytes);
    std::uint64_t value = 0;
    EXPECT_EQ(quick.take_unsigned(value), c.taken) << c.name;
    CborCursor pulled(c.bytes);
    auto head = pulled.pull();
    if (c.taken) {
      ASSERT_TRUE(head.has_value()) << c.name;
      EXPECT_EQ(value, head->argument) << c.name;
      EXPECT_EQ(quick.offset(), pulled.offset()) << c.name;
    } else {
      EXPECT_EQ(quick.offset(), 0u) << c.name;
    }
  }
  const Case float_cases[] = {
      {"half", {0xF9, 0xC4, 0x00}, true},
      {"single", {0xFA, 0x47, 0xC3, 0x50, 0x00}, true},
      {"double", {0xFB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}, true},
      {"double cut short", {0xFB, 0x3F, 0xB9}, false},
      {"simple value", {0xF6}, false},
      {"integer", {0x01}, false},
  };
  for (const Case& c : float_cases) {
    CborCursor quick(c.bytes);
    double value = 0.0;
    EXPECT_EQ(quick.take_float(value), c.taken) << c.name;
    if (c.taken) {
      CborCursor pulled(c.bytes);
      EXPECT_EQ(value, pulled.pull()->float_value) << c.name;
      EXPECT_EQ(quick.remaining(), 0u) << c.name;
    } else {
      EXPECT_EQ(quick.offset(), 0u) << c.name;
    }
  }
  const Case text_cases[] = {
      {"short", {0x62, 'f', '4'}, true},
      {"empty", {0x60}, true},
      {"length in the next byte", {0x78, 0x02, 'o', 'k'}, true},
      {"longer than the input", {0x63, 'a', 'b'}, false},
      {"not ASCII", {0x62, 0xC3, 0xA9}, false},
      {"not UTF-8", {0x62, 0xC3, 0x28}, false},
      {"byte string", {0x42, 'a', 'b'}, false},
      {"chunked", {0x7F, 0x61, 'a', 0xFF}, false},
  };
  for (const Case& c : text_cases) {
    CborCursor quick(c.bytes);
    const std::string_view text = quick.take_ascii_text();
    EXPECT_EQ(text.data() != nullptr, c.taken) << c.name;
    if (c.taken) {
      CborCursor pulled(c.bytes);
      std::string whole;
      ASSERT_TRUE(pulled.read_string(*pulled.pull(), whole).has_value()) << c.name;
      EXPECT_EQ(text, whole) << c.name;
      EXPECT_EQ(quick.remaining(), 0u) << c.name;
    } else {
      EXPECT_EQ(quick.offset(), 0u) << c.name;
    }
  }
  // A head put back comes first, so no quick read looks past it.
  const Bytes two{0x01, 0x02};
  CborCursor cursor(two);
  cursor.push(*cursor.pull());
  std::uint64_t value = 0;
  EXPECT_FALSE(cursor.peek_initial().has_value());
  EXPECT_FALSE(cursor.take_unsigned(value));
  EXPECT_EQ(cursor.pull()->argument, 1u);
}

TEST(CborCursor, DebugFormEscapesTheMessage) {
  EXPECT_EQ(CborReadError::semantic("missing field `runtime`").debug(), "Semantic(None, \"missing field `runtime`\")");
  EXPECT_EQ(CborReadError::semantic("expected bool", 12).debug(), "Semantic(Some(12), \"expected bool\")");
  EXPECT_EQ(CborReadError::semantic("a \"b\" \\").debug(), "Semantic(None, \"a \\\"b\\\" \\\\\")");
}

}  // namespace
}  // namespace veltrane::support
