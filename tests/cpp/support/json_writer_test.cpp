/*
 * Tests a JSON writer in its compact and pretty layouts. Strings escape only quotes, backslashes
 * and control characters. Scalars include the full unsigned range and non-finite numbers as null.
 * The writer places commas, colons and indentation itself from the begin, key and end calls.
 */
#include "support/json_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace veltrane::support {
namespace {

using Layout = JsonWriter::Layout;

// Runs the given calls on a fresh writer of that layout and returns the text it built.
std::string written(Layout layout, const std::function<void(JsonWriter&)>& write) {
  JsonWriter writer(layout);
  write(writer);
  return writer.take();
}

TEST(JsonWriter, StringsEscapeOnlyQuotesBackslashesAndControlCharacters) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"tab and quotation mark", "a\t\"b\"", R"("a\t\"b\"")"},
      {"backslash", "C:\\dir", R"("C:\\dir")"},
      {"named control escapes", "\b\f\n\r", R"("\b\f\n\r")"},
      {"other control characters as lowercase \\u00xx", std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"slash and DEL stay", "/\x7f", "\"/\x7f\""},
      {"non-ASCII stays as its UTF-8 bytes", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written(Layout::Compact, [&](JsonWriter& w) { w.string(c.text); }), c.expected) << c.name;
  }
}

TEST(JsonWriter, ScalarValues) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(written(Layout::Compact,
                    [&](JsonWriter& w) {
                      w.begin_array();
                      w.unsigned_integer(0);
                      // The largest unsigned 64-bit value is written digit for digit, with no
                      // detour through a double.
                      w.unsigned_integer(18446744073709551615ULL);
                      w.boolean(true);
                      w.boolean(false);
                      w.null();
                      w.number(0.5);
                      // -0.0 keeps both its sign and its point.
                      w.number(-0.0);
                      w.number(inf);
                      w.number(-inf);
                      w.number(std::numeric_limits<double>::quiet_NaN());
                      w.end_array();
                    }),
            "[0,18446744073709551615,true,false,null,0.5,-0.0,null,null,null]");
}

// {"a": 1, "b": [], "c": {}, "d": [{"e": [2, {}]}]} in both layouts.
void nested(JsonWriter& w) {
  // The caller writes no separators: key() comes before each member, and the writer adds the
  // commas and colons.
  w.begin_object();
  w.key("a");
  w.unsigned_integer(1);
  w.key("b");
  w.begin_array();
  w.end_array();
  w.key("c");
  w.begin_object();
  w.end_object();
  w.key("d");
  w.begin_array();
  w.begin_object();
  w.key("e");
  w.begin_array();
  w.unsigned_integer(2);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
}

TEST(JsonWriter, CompactLayoutHasNoWhitespace) {
  EXPECT_EQ(written(Layout::Compact, nested), R"({"a":1,"b":[],"c":{},"d":[{"e":[2,{}]}]})");
}

TEST(JsonWriter, PrettyLayoutIndentsTwoSpacesAndKeepsEmptyContainersOnOneLine) {
  EXPECT_EQ(written(Layout::Pretty, nested),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    {\n"
            "      \"e\": [\n"
            "        2,\n"
            "        {}\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
  // A lone scalar in the pretty layout gets no trailing newline.
  EXPECT_EQ(written(Layout::Pretty, [](JsonWriter& w) { w.string("top"); }), "\"top\"");
}

}  // namespace
}  // namespace veltrane::support
