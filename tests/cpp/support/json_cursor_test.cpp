/*
 * Tests a JSON cursor. Its syntax errors must carry a message with a line and column. Numbers must
 * keep an unsigned, signed or float kind. Strings must decode escapes, including surrogate pairs,
 * and validate UTF-8. enter() and leave() keep a budget of open containers. Each case builds a
 * cursor over its own text and reads from its start.
 */
#include "support/json_cursor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace veltrane::support {
namespace {

// Skips one value and requires the end of the text: the whole syntax layer in one call.
std::string skip_whole(std::string_view text) {
  JsonCursor cursor(text);
  auto ok = cursor.skip_value();
  // finish() runs only after a successful skip, so it reports text left after the one value.
  if (ok) ok = cursor.finish();
  return ok ? "ok" : ok.error().text();
}

TEST(JsonCursor, SyntaxFaultsCarryTheirMessageAndPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The column is the one on which the fault is noticed. For "{\"a\" 1}", the 1 is the sixth
  // character, giving column 6. For empty text it is column 0, and for "tru" column 3, where the
  // text ends.
  const Case cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"no value", "  @", "expected value at line 1 column 3"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"missing comma in array", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"number key", "{1:2}", "key must be a string at line 1 column 2"},
      {"misspelt literal", "trux", "expected ident at line 1 column 4"},
      {"cut literal", "tru", "EOF while parsing a value at line 1 column 3"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"sign alone", "-x", "invalid number at line 1 column 2"},
      {"bare fraction point", "1.e3", "invalid number at line 1 column 3"},
      {"overflowing exponent", "1e999", "number out of range at line 1 column 5"},
      {"open array", "[1, [2]", "EOF while parsing a list at line 1 column 7"},
      {"open object", "{\"a\": {}", "EOF while parsing an object at line 1 column 8"},
      {"open string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"control character", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"bad escape", "\"\\q\"", "invalid escape at line 1 column 3"},
      {"bad hex digit", "\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"lone leading surrogate", "\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"leading surrogate before a non-trailing escape", "\"\\ud800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"leading surrogate before another escape", "\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"lone trailing surrogate", "\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"invalid UTF-8", "\"a\xFF\"", "invalid UTF-8 in string at line 1 column 3"},
      {"overlong UTF-8", "\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 3"},
      {"text after the value", "[1] 2", "trailing characters at line 1 column 5"},
      {"position on a later line", "[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"well-formed nesting of any depth", std::string(100000, '[') + std::string(100000, ']'), "ok"},
      {"escapes and a surrogate pair", "\"\\ud83d\\ude00 \\\"\\\\\\/\\b\\f\\n\\r\\t\"", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skip_whole(c.text), c.expected) << c.name;
  }
}

TEST(JsonCursor, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    JsonNumber::Kind kind;
    double value;
  };
  // Integers from 0 to 2^64 - 1 are Unsigned, and negatives down to -2^63 are Signed. Anything
  // past those bounds, -0, fractions and exponents are Float. 1e-999 underflows to 0.0 without
  // error, unlike 1e999.
  const Case cases[] = {
      {"0", JsonNumber::Kind::Unsigned, 0.0},
      {"9999999999999999999", JsonNumber::Kind::Unsigned, 9999999999999999999.0},
      {"10000000000000000000", JsonNumber::Kind::Unsigned, 10000000000000000000.0},
      {"18446744073709551615", JsonNumber::Kind::Unsigned, 18446744073709551615.0},
      {"18446744073709551616", JsonNumber::Kind::Float, 18446744073709551616.0},
      {"-9223372036854775808", JsonNumber::Kind::Signed, -9223372036854775808.0},
      {"-9223372036854775809", JsonNumber::Kind::Float, -9223372036854775809.0},
      {"-0", JsonNumber::Kind::Float, -0.0},
      {"3.0", JsonNumber::Kind::Float, 3.0},
      {"2e3", JsonNumber::Kind::Float, 2000.0},
      {"1e-999", JsonNumber::Kind::Float, 0.0},
  };
  for (const Case& c : cases) {
    JsonCursor cursor(c.text);
    auto n = cursor.parse_number();
    ASSERT_TRUE(n.has_value()) << c.text;
    EXPECT_EQ(n->kind, c.kind) << c.text;
    EXPECT_EQ(n->as_double(), c.value) << c.text;
  }
  JsonCursor largest_summed("9999999999999999999");
  // 9999999999999999999 has no exact double, so only unsigned_value shows that all nineteen digits
  // were kept.
  EXPECT_EQ(largest_summed.parse_number()->unsigned_value, 9999999999999999999ull);
  JsonCursor negative_zero("-0");
  // -0 is read as a Float so its sign survives, which no integer kind could hold.
  EXPECT_TRUE(std::signbit(negative_zero.parse_number()->float_value));
}

TEST(JsonCursor, StringsDecodeEscapes) {
  JsonCursor cursor("\"a\\u00e9\\ud83d\\ude00\\n\"");
  auto s = cursor.parse_string();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "a\xC3\xA9\xF0\x9F\x98\x80\n");
}

// A string without escapes is read in place; whatever else it holds is found as in any string.
TEST(JsonCursor, StringsWithoutEscapesReadAsTheyStand) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // the string, or the refusal with its position
  };
  const Case cases[] = {
      {"plain", "\"feature_name\" :", "feature_name"},
      {"empty", "\"\"", ""},
      {"UTF-8", "\"\xC3\xA9t\xC3\xA9\"", "\xC3\xA9t\xC3\xA9"},
      {"escape after a plain run", "\"abc\\tdef\"", "abc\tdef"},
      {"invalid UTF-8", "\"ab\xC3\x28\"", "invalid UTF-8 in string at line 1 column 5"},
      {"control character", "\"ab\x01" "cd\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"unterminated", "\"abc", "EOF while parsing a string at line 1 column 4"},
  };
  for (const Case& c : cases) {
    JsonCursor cursor(c.text);
    auto s = cursor.parse_string();
    // A success gives the decoded string and a failure its message with position, so one expected
    // column covers both.
    EXPECT_EQ(s ? std::string(*s) : s.error().text(), c.expected) << c.name;
  }
}

TEST(JsonCursor, NestingBudgetAllowsOneHundredTwentySevenOpenContainers) {
  JsonCursor cursor("");
  // The first 127 enters succeed and the 128th is refused.
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(cursor.enter().has_value()) << i;
  auto refused = cursor.enter();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
  // leave() frees levels, so a later enter() succeeds again.
  cursor.leave();
  cursor.leave();
  EXPECT_TRUE(cursor.enter().has_value());
}

}  // namespace
}  // namespace veltrane::support
