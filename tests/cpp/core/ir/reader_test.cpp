/*
 * Checks how the intermediate-representation reader turns JSON text and CBOR bytes into package
 * records, and what it reports when it refuses them. Each case feeds one input through read_json
 * or read_cbor and compares either "ok" or the rendered refusal with an expected string, so the
 * exact wording and position of every message is part of what is tested. JSON refusals end with a
 * line and column. CBOR refusals appear in their debug form, such as Semantic(None, ...) or
 * Syntax(offset). The same_text comparison used to match keys is tested on its own first.
 */
#include "core/ir/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ir/package_records.h"
#include "cbor_fixtures.h"

namespace veltrane::ir {
namespace {

using namespace testing;

// Turns a JSON read into "ok" or the refusal's text, which ends with the line and column, so one
// string comparison checks both that the read failed and where it failed.
template <class T>
std::string json_outcome(std::string_view text) {
  auto read = read_json<T>(text);
  return read ? "ok" : read.error().text();
}

// The CBOR counterpart renders a refusal with debug(), which names the error kind and, where there
// is one, a byte offset, for example Syntax(1) or Semantic(None, ...).
template <class T>
std::string cbor_outcome(const Bytes& bytes) {
  auto read = read_cbor<T>(bytes);
  return read ? "ok" : read.error().debug();
}

// A complete InputFeature whose five fields come in the order the positional form expects: index,
// name, dtype, logical_type, nullable. Cases below rely on its length when they append text to it.
constexpr const char* kFeature = R"({"index": 1, "name": "f1", "dtype": "float64", "logical_type": "numeric", "nullable": false})";

// Keys are matched by a comparison that takes eight bytes at a time and the last eight apart, so
// a difference must be found at every place in texts of every length around a word.
TEST(SameText, FindsADifferenceAnywhere) {
  // The lengths straddle 8 and 16, so texts shorter than one word, exactly one or two words, and
  // words with a partial tail are all covered. Length 0 checks that two empty texts compare equal.
  for (const std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 21u}) {
    const std::string text(length, 'k');
    EXPECT_TRUE(same_text(text, std::string(length, 'k'))) << length;
    // A text that is a prefix of the other must not match, so lengths count and not only the bytes
    // both texts share.
    EXPECT_FALSE(same_text(text, text + "k")) << length;
    for (std::size_t at = 0; at < length; ++at) {
      std::string other = text;
      other[at] = 'z';
      EXPECT_FALSE(same_text(text, other)) << length << " differing at " << at;
    }
  }
  // Because this is a static_assert, same_text must also be evaluable at compile time.
  static_assert(same_text("threshold_upper_bound", "threshold_upper_bound") && !same_text("kind", "kinx"));
}

// Records read straight from JSON text: objects or positional arrays, every refusal with its text
// and the position the reader stood at.
TEST(ReadJsonRecord, RefusalsCarryTheirTextAndPosition) {
  // name labels a failing case, and expected holds either "ok" or the full refusal text including
  // its position.
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"keyed form", kFeature, "ok"},
      {"keys in reverse order", R"({"nullable": true, "logical_type": "n", "dtype": "d", "name": "f", "index": 0})", "ok"},
      {"positional form", R"([1, "f1", "float64", "numeric", false])", "ok"},
      {"wrong kind of record", "7", "invalid type: integer `7`, expected struct InputFeature at line 1 column 1"},
      {"string for a record", "\"x\"", "invalid type: string \"x\", expected struct InputFeature at line 1 column 3"},
      {"negative unsigned", R"({"index": -1})", "invalid value: integer `-1`, expected usize at line 1 column 12"},
      {"float for unsigned", R"({"index": 2.5})", "invalid type: floating point `2.5`, expected usize at line 1 column 13"},
      {"whole float for unsigned", R"({"index": 3.0})", "invalid type: floating point `3.0`, expected usize at line 1 column 13"},
      {"integer past 64 bits", R"({"index": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 30"},
      {"digits in a string", R"({"index": "7"})", "invalid type: string \"7\", expected usize at line 1 column 13"},
      {"null for a text", R"({"index": 1, "name": null})", "invalid type: null, expected a string at line 1 column 25"},
      {"integer for a boolean", R"({"nullable": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {"missing field after the brace",
       "{\"index\": 1, \"name\": \"a\",\n \"dtype\": \"f\", \"logical_type\": \"x\"}",
       "missing field `nullable` at line 2 column 35"},
      {"first missing field in declaration order", R"({"dtype": "f"})", "missing field `index` at line 1 column 14"},
      {"duplicate field at its colon", R"({"index": 1, "index" : 1})", "duplicate field `index` at line 1 column 22"},
      {"duplicate even with a malformed value", R"({"index": 1, "index": x})",
       "duplicate field `index` at line 1 column 21"},
      {"unknown keys skipped at any depth",
       std::string(R"({"note": )") + std::string(200, '[') + std::string(200, ']') +
           R"(, "note": {"a": [1, {"b": null}]}, "index": 1, "name": "f", "dtype": "d", "logical_type": "n", "nullable": true})",
       "ok"},
      {"unknown key must hold well-formed JSON", R"({"note": [1,,2], "index": 1})",
       "expected value at line 1 column 13"},
      {"key spelt with an escape", R"({"ind\u0065x": 1, "name": "f", "dtype": "d", "logical_type": "n", "nullable": true})",
       "ok"},
      {"key in capitals is unknown", R"({"INDEX": 1, "name": "f", "dtype": "d", "logical_type": "n", "nullable": true})",
       "missing field `index` at line 1 column 78"},
      {"positional form too short", R"([1, "f1"])",
       "invalid length 2, expected struct InputFeature with 5 elements at line 1 column 9"},
      {"positional form too long", R"([1, "f1", "float64", "numeric", false, 9])",
       "trailing characters at line 1 column 40"},
      {"positional trailing comma", R"([1, "f1", "float64", "numeric", false,])", "trailing comma at line 1 column 39"},
      {"text after the record", std::string(kFeature) + " x", "trailing characters at line 1 column 94"},
  };
  // These cases also fix several rules. Unknown keys may repeat and may nest 200 arrays deep. An
  // escape inside a key is resolved before matching, while capitals are not folded. A sixth
  // positional element is reported as trailing characters at column 40, where the 9 stands, and
  // not as a length error.
  for (const Case& c : cases) {
    EXPECT_EQ(json_outcome<InputFeature>(c.text), c.expected) << c.name;
  }
}

TEST(ReadJsonRecord, FloatsOptionalsListsAndTheFixedWidthWord) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // In JSON an integer is accepted wherever a float is expected, and an explicit null for an
  // optional field reads as none. A null is still refused inside a float list, and a repeated
  // optional is a duplicate even when the first one is null.
  const Case aggregation[] = {
      {"integers are floats", R"({"kind": "sum", "tree_weights": [1, -2, 0.5], "normalize_by_weight_sum": false})", "ok"},
      {"null optional is none", R"({"kind": "sum", "tree_weights": [], "normalize_by_weight_sum": false, "base_score": null})",
       "ok"},
      {"null in a float list", R"({"kind": "sum", "tree_weights": [null]})",
       "invalid type: null, expected f64 at line 1 column 37"},
      {"map for a list", R"({"kind": "sum", "tree_weights": {}})",
       "invalid type: map, expected a sequence at line 1 column 33"},
      {"optional given twice", R"({"base_score": null, "base_score": 1.0})",
       "duplicate field `base_score` at line 1 column 34"},
  };
  for (const Case& c : aggregation) {
    EXPECT_EQ(json_outcome<Aggregation>(c.text), c.expected) << c.name;
  }
  // The object is left open after compute_oob, so each check appends one more field and the
  // closing brace. The columns 130 and 135 differ by 5, the extra length of the key max_depth over
  // seed.
  const std::string metadata =
      R"({"algorithm": "dt", "task": "regression", "tree_type": "cart", "criterion": "mse", "canaries": 2, "compute_oob": false, )";
  EXPECT_EQ(json_outcome<TrainingMetadata>(metadata + R"("seed": -1})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 130");
  EXPECT_EQ(json_outcome<TrainingMetadata>(metadata + R"("max_depth": -1})"),
            "invalid value: integer `-1`, expected usize at line 1 column 135");

  // In this positional Aggregation, kind keeps its leading space and the integer 1 becomes 1.0.
  // The trailing null leaves base_score at its default, which the expected value gets by not
  // naming it.
  auto read = read_json<Aggregation>(R"([" sum", [1, 2.5], true, null])");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (Aggregation{.kind = " sum", .tree_weights = {1.0, 2.5}, .normalize_by_weight_sum = true}));
}

// An optional record (the categorical section) is none when absent or null; anything else is read
// as the record.
TEST(ReadOptionalRecord, NullAbsentOrTheRecord) {
  // head leaves the object open after numeric_binning, so each case adds the categorical field or
  // leaves it out, then notes and the closing brace.
  const std::string head = R"({"included_in_model": true, "numeric_binning": {"kind": "k", "features": []}, )";
  EXPECT_EQ(json_outcome<PreprocessingSection>(head + R"("notes": ""})"), "ok");
  EXPECT_EQ(json_outcome<PreprocessingSection>(head + R"("categorical": null, "notes": ""})"), "ok");
  // A misspelt literal is a syntax error reported as expected ident, not a type refusal, and its
  // column differs from the type refusal below.
  EXPECT_EQ(json_outcome<PreprocessingSection>(head + R"("categorical": nul, "notes": ""})"),
            "expected ident at line 1 column 97");
  EXPECT_EQ(json_outcome<PreprocessingSection>(head + R"("categorical": 1, "notes": ""})"),
            "invalid type: integer `1`, expected struct CategoricalTransformSection at line 1 column 94");

  // The CBOR map announces four pairs and ends on the categorical key, so each case appends only
  // that key's value. 0xF5 is the CBOR value true.
  const Bytes cbor_head = cat({map(4), text("included_in_model"), raw({0xF5}), text("numeric_binning"), map(2), text("kind"),
                               text("k"), text("features"), array(0), text("notes"), text(""), text("categorical")});
  // CBOR undefined (0xF7) reads as an absent categorical section.
  EXPECT_EQ(cbor_outcome<PreprocessingSection>(cat({cbor_head, raw({0xF7})})), "ok");
  // A null behind a semantic tag is not taken as none. It goes to the record reader, which wants a
  // map.
  EXPECT_EQ(cbor_outcome<PreprocessingSection>(cat({cbor_head, tag(1), null()})),
            "Semantic(None, \"invalid type: null, expected map\")");
}

// The same kinds of refusal for records read straight from CBOR: maps only, CBOR kinds named as
// the decoder sees them, no offsets except for the decoder's own "expected bool".
TEST(ReadCborRecord, RefusalsCarryTheirText) {
  // Builds the debug form of a semantic refusal that carries no offset.
  const auto semantic = [](const char* text) { return "Semantic(None, \"" + std::string(text) + "\")"; };
  // These are the four fields after index, so each case supplies only the index pair and a map
  // header that counts it.
  const Bytes rest_of_feature = cat({text("name"), text("f"), text("dtype"), text("d"), text("logical_type"), text("n"),
                                     text("nullable"), raw({0xF4})});
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;
  };
  // Offsets appear only in the expected bool refusal and in syntax errors. Some(10) is where the
  // offending value starts: after one byte of map header and nine bytes for the key nullable.
  // Syntax(1) points at the bad key just after the one-byte map header.
  const Case cases[] = {
      {"keyed form", cbor_of_json(kFeature), "ok"},
      {"tags in front of the record and its values skipped",
       cat({tag(55), map(5), tag(1), text("index"), tag(2), uint(3), rest_of_feature}), "ok"},
      {"byte-string keys", cat({map(5), bytes("index"), uint(3), rest_of_feature}), "ok"},
      {"indefinite map", cat({raw({0xBF}), text("index"), uint(3), rest_of_feature, raw({0xFF})}), "ok"},
      {"array has no positional form", cbor_of_json(R"([1, "f1", "float64", "numeric", false])"),
       semantic("invalid type: sequence, expected map")},
      {"integer for a record", uint(7), semantic("invalid type: integer `7`, expected map")},
      {"negative unsigned", cat({map(1), text("index"), neg(0)}), semantic("unexpected negative integer")},
      {"float for unsigned", cat({map(1), text("index"), f64(2.0)}),
       semantic("invalid type: floating point `2.0`, expected integer")},
      {"bignum that fits", cat({map(5), text("index"), tag(2), bytes(std::string("\0\0\x01\x00", 4)), rest_of_feature}),
       "ok"},
      {"bignum above 64 bits", cat({map(1), text("index"), tag(2), bytes(std::string(9, '\x01'))}),
       semantic("integer too large")},
      {"bignum above 128 bits", cat({map(1), text("index"), tag(2), bytes(std::string(17, '\x01'))}),
       semantic("bigint too large")},
      {"negative bignum", cat({map(1), text("index"), tag(3), bytes("\x01")}), semantic("unexpected negative integer")},
      {"integer for a text", cat({map(2), text("index"), uint(1), text("name"), uint(1)}),
       semantic("invalid type: integer `1`, expected string")},
      {"text for a boolean", cat({map(1), text("nullable"), text("yes")}), "Semantic(Some(10), \"expected bool\")"},
      {"key given by position", cat({map(1), uint(0), uint(1)}), semantic("invalid type: integer `0`, expected str or bytes")},
      {"key longer than the scratch buffer", cat({map(1), text(std::string(4097, 'k')), uint(1)}),
       semantic("invalid type: string, expected str or bytes")},
      {"chunked key", cat({map(1), raw({0x7F, 0x61, 0x6B, 0xFF}), uint(1)}),
       semantic("invalid type: string, expected str or bytes")},
      {"text key that is not UTF-8", cat({map(1), raw({0x62, 0xC3, 0x28}), uint(1)}), "Syntax(1)"},
      {"duplicate field", cat({map(2), text("index"), uint(1), bytes("index"), uint(1)}), semantic("duplicate field `index`")},
      {"missing field", cat({map(1), text("index"), uint(1)}), semantic("missing field `name`")},
      {"unknown key holding tags and nesting", cat({map(6), text("note"), tag(9), array(2), raw({0x9F, 0xFF}), null(),
                                                    text("index"), uint(3), rest_of_feature}),
       "ok"},
      {"unknown key holding an unknown simple value", cat({map(1), text("note"), raw({0xF0})}),
       semantic("invalid type: simple, expected known simple value")},
      {"unknown key holding a stray break", cat({map(1), text("note"), raw({0xFF})}),
       semantic("invalid type: break, expected non-break")},
  };
  // A bignum may carry leading zero bytes and still fit. Nine significant bytes exceed 64 bits and
  // seventeen exceed 128, and these two cases give different messages. A key of 4097 bytes, or one
  // sent in indefinite chunks, is refused as a key. An unknown key may hold nested and tagged
  // items, but not an unknown simple value or a stray break.
  for (const Case& c : cases) {
    EXPECT_EQ(cbor_outcome<InputFeature>(c.bytes), c.expected) << c.name;
  }
}

TEST(ReadCborRecord, FloatsAndLists) {
  const auto semantic = [](const char* text) { return "Semantic(None, \"" + std::string(text) + "\")"; };
  // The map of three pairs starts with kind. Each case adds tree_weights and then the normalize
  // flag, whose value is CBOR true.
  const Bytes head3 = cat({map(3), text("kind"), text("sum")});
  const Bytes flag = cat({text("normalize_by_weight_sum"), raw({0xF5})});
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;
  };
  // Unlike JSON, a CBOR integer item is refused where a float is expected. A byte string is still
  // accepted as a float list, with each byte becoming one element.
  const Case cases[] = {
      {"integer for a float", cat({head3, text("tree_weights"), array(1), uint(1), flag}),
       semantic("invalid type: integer `1`, expected float")},
      {"byte string as a float list", cat({head3, text("tree_weights"), bytes("\x01\x02"), flag}), "ok"},
      {"map for a list", cat({head3, text("tree_weights"), map(0), flag}), semantic("invalid type: map, expected array")},
      {"tagged null is a value", cat({map(4), text("kind"), text("s"), text("tree_weights"), array(0), flag,
                                      text("base_score"), tag(1), null()}),
       semantic("invalid type: null, expected float")},
      {"undefined optional is none", cat({map(4), text("kind"), text("s"), text("tree_weights"), array(0), flag,
                                          text("base_score"), raw({0xF7})}),
       "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cbor_outcome<Aggregation>(c.bytes), c.expected) << c.name;
  }
  // This traces the byte-string case: the bytes 1 and 2 become 1.0 and 2.0.
  auto read = read_cbor<Aggregation>(cat({head3, text("tree_weights"), bytes("\x01\x02"), flag}));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->tree_weights, (std::vector<double>{1.0, 2.0}));
  // A byte string stands for a list of texts only when empty.
  EXPECT_EQ(cbor_outcome<std::vector<std::string>>(bytes("")), "ok");
  // A nonempty byte string offers integers, which a list of texts refuses at its first element,
  // here 7.
  EXPECT_EQ(cbor_outcome<std::vector<std::string>>(bytes("\x07")),
            semantic("invalid type: integer `7`, expected a string"));
}

}  // namespace
}  // namespace veltrane::ir
