/*
 * Tests the model package readers on JSON text and on CBOR bytes, for the whole package and for
 * single section records. small_package builds a one-tree regression package. package_text writes
 * it with write_ir_json, while section_texts, root_entries and keyed rebuild the same root by hand
 * so cases can reorder, drop, duplicate or rename its keys. package_outcome, json_outcome and the
 * CBOR helpers reduce each read to "ok" or its error text. JSON cases compare only a prefix of
 * that text; CBOR cases compare it whole.
 */
#include "core/ir/package_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cbor_fixtures.h"
#include "core/ir/package_records.h"
#include "core/ir/reader.h"
#include "core/ir/writer.h"
#include "support/cbor_writer.h"

namespace veltrane::ir {
namespace {

using namespace testing;

// A small package of one tree, in the compact form the writer gives.
ModelPackageIr small_package() {
  ModelPackageIr package;
  package.ir_version = "1.0.0";
  package.format_name = "veltrane-ir";
  package.producer = {.library = "veltrane-core", .library_version = "0.7.0", .language = "c++", .platform = "x86_64"};
  // The single leaf has node_id 0, which root_node_id points at.
  TreeDefinition::NodeTree tree{.tree_id = 0, .weight = 1.0, .root_node_id = 0, .nodes = {}};
  tree.nodes.push_back({NodeTreeNode::Leaf{.node_id = 0,
                                           .depth = 0,
                                           .leaf = {LeafPayload::RegressionValue{.value = 1.5}},
                                           .stats = {.sample_count = 4, .impurity = std::nullopt, .gain = std::nullopt,
                                                     .class_counts = std::nullopt, .variance = 0.25}}});
  package.model = {.algorithm = "dt",
                   .task = "regression",
                   .tree_type = "cart",
                   .representation = "node_tree",
                   .num_features = 1,
                   .num_outputs = 1,
                   .supports_missing = false,
                   .supports_categorical = false,
                   .is_ensemble = false,
                   .trees = {TreeDefinition{std::move(tree)}},
                   .aggregation = {.kind = "identity_single_tree",
                                   .tree_weights = {1.0},
                                   .normalize_by_weight_sum = true,
                                   .base_score = std::nullopt}};
  package.input_schema = {.feature_count = 1,
                          .features = {{.index = 0, .name = "f0", .dtype = "float64", .logical_type = "numeric",
                                        .nullable = false}},
                          .ordering = "strict_index_order",
                          .input_tensor_layout = "row_major",
                          .accepts_feature_names = false};
  package.output_schema = {.raw_outputs = {{.name = "value", .kind = "regression_value", .shape = {}, .dtype = "float64"}},
                           .final_outputs = {{.name = "prediction", .kind = "value", .shape = {}, .dtype = "float64"}},
                           .class_order = std::nullopt};
  package.inference_options = {.numeric_precision = "float64",
                               .threshold_comparison = "leq_left_gt_right",
                               .nan_policy = "not_supported",
                               .bool_encoding = {.false_values = {"0"}, .true_values = {"1"}},
                               .tie_breaking = {.classification = "lowest_class_index", .argmax = "first_max_index"},
                               .determinism = {.guaranteed = true, .notes = "n"}};
  package.preprocessing = {
      .included_in_model = true,
      .numeric_binning = {.kind = "rank_bin_128",
                          .features = {{FeatureBinning::Numeric{.feature_index = 0,
                                                                .boundaries = {{.bin = 0, .upper_bound = 0.5},
                                                                               {.bin = 1, .upper_bound = 2.0}}}}}},
      .categorical = std::nullopt,
      .notes = "n"};
  package.postprocessing = {.raw_output_kind = "regression_value", .steps = {{PostprocessingStep::Identity{}}}};
  package.training_metadata = {.algorithm = "dt", .task = "regression", .tree_type = "cart", .criterion = "mean",
                               .canaries = 2, .compute_oob = false, .max_depth = 8};
  package.integrity = {.serialization = "json",
                       .canonical_json = true,
                       .compatibility = {.minimum_runtime_version = "1.0.0", .required_capabilities = {"node_tree"}}};
  return package;
}

// Assumes the writer succeeds and dereferences its result directly.
std::string package_text() { return *write_ir_json(small_package()); }

// The text of each section of the small package, in declaration order, for building texts by hand.
std::vector<std::string> section_texts() {
  const ModelPackageIr package = small_package();
  std::vector<std::string> texts;
  // ir_version and format_name are plain strings, so their JSON text is written as quoted
  // literals. These must match the values small_package sets.
  texts.push_back("\"1.0.0\"");
  texts.push_back("\"veltrane-ir\"");
  texts.push_back(to_json_text(package.producer));
  texts.push_back(to_json_text(package.model));
  texts.push_back(to_json_text(package.input_schema));
  texts.push_back(to_json_text(package.output_schema));
  texts.push_back(to_json_text(package.inference_options));
  texts.push_back(to_json_text(package.preprocessing));
  texts.push_back(to_json_text(package.postprocessing));
  texts.push_back(to_json_text(package.training_metadata));
  texts.push_back(to_json_text(package.integrity));
  return texts;
}

// A comma goes before every entry but the first, since the text is longer than "{" only once an
// entry is in. Keys are pasted in unescaped, so a JSON escape written in a key reaches the reader
// as an escape. Values must already be JSON text.
std::string keyed(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text = "{";
  for (const auto& [key, value] : entries) {
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":" + value;
  }
  return text + "}";
}

// Pairs key i with section text i by position. This relies on field_keys<ModelPackageIr>() and
// section_texts listing the 11 root fields in the same order.
std::vector<std::pair<std::string, std::string>> root_entries() {
  const auto keys = field_keys<ModelPackageIr>();
  const auto texts = section_texts();
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::size_t i = 0; i < keys.size(); ++i) entries.emplace_back(std::string(keys[i]), texts[i]);
  return entries;
}

template <class T>
std::string json_outcome(std::string_view text) {
  auto read = read_json<T>(text);
  // Gives "ok" or the error's text, so a case's expected string covers the message and any
  // position after it.
  return read ? "ok" : read.error().text();
}

std::string package_outcome(std::string_view text) {
  auto read = read_model_package_json(text);
  if (!read) return read.error().text();
  // A read that succeeds but differs from small_package has its own outcome, so the "ok" cases
  // also prove the content was read correctly.
  return *read == small_package() ? "ok" : "read a different package";
}

TEST(ReadModelPackageJson, TheRootAndItsTexts) {
  const std::string whole = package_text();
  auto reversed = root_entries();
  std::reverse(reversed.begin(), reversed.end());
  auto without_model_and_integrity = root_entries();
  // Integrity (index 10) is erased before model (index 3), so the first erase does not shift the
  // second index.
  without_model_and_integrity.erase(without_model_and_integrity.begin() + 10);
  without_model_and_integrity.erase(without_model_and_integrity.begin() + 3);
  std::string positional = "[";
  // The positional form lists the values alone, in field order, inside a JSON array. The closing
  // bracket is left to the cases so one of them can append a twelfth element.
  for (const auto& [key, value] : root_entries()) positional += (positional.size() > 1 ? "," : "") + value;
  auto with_comment = root_entries();
  // An unknown key placed after model holds 200 nested arrays around an object. At the root the
  // reader skips it and still reads the package.
  with_comment.insert(with_comment.begin() + 4,
                      {"comment", std::string(200, '[') + "{\"x\":[1,{\"y\":null}]}" + std::string(200, ']')});
  auto escaped = root_entries();
  escaped[0].first = "ir\\u005fversion";
  auto capitals = root_entries();
  // Key matching is case-sensitive: the capitalised key is skipped as unknown, and ir_version is
  // then reported missing.
  capitals[0].first = "IR_VERSION";
  auto duplicate = root_entries();
  // A second producer with a malformed value is inserted just after the first. The expected error
  // names the duplicate key, not the bad value, so the repeat is refused before that value is
  // parsed.
  duplicate.insert(duplicate.begin() + 3, {"producer", "{\"library\": x"});

  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"the written text", whole, "ok"},
      {"blanks after the package", whole + "\n  \t\r", "ok"},
      {"keys in reverse order", keyed(reversed), "ok"},
      {"positional form", positional + "]", "ok"},
      {"unknown key nested 200 deep", keyed(with_comment), "ok"},
      {"escaped underscore in a key", keyed(escaped), "ok"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"blanks only", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"empty object", "{}", "missing field `ir_version` at line 1 column 2"},
      {"empty array", "[]", "invalid length 0, expected struct ModelPackageIr with 11 elements at line 1 column 2"},
      {"null", "null", "invalid type: null, expected struct ModelPackageIr at line 1 column 4"},
      {"a number", "42", "invalid type: integer `42`, expected struct ModelPackageIr at line 1 column 2"},
      {"a second value", whole + "\n{}", "trailing characters at line 2 column 1"},
      {"twelve positional elements", positional + ",1]",
       "trailing characters at line 1 column " + std::to_string(positional.size() + 2)},
      {"producer twice, the second malformed", keyed(duplicate), "duplicate field `producer`"},
      {"model and integrity missing", keyed(without_model_and_integrity), "missing field `model`"},
      {"capital letters are another key", keyed(capitals), "missing field `ir_version`"},
  };
  for (const Case& c : cases) {
    const std::string outcome = package_outcome(c.text);
    // Comparing only the expected prefix lets a case leave out the position or detail that
    // follows.
    EXPECT_EQ(outcome.substr(0, c.expected.size()), c.expected) << c.name << ": " << outcome;
  }
}

// A tagged record's unknown keys are buffered, not skipped, and the nesting budget applies while
// buffering. The same 200-deep value that passes at the root is refused here.
TEST(ReadModelPackageJson, TaggedRecordsBufferWhatUnknownKeysHold) {
  // The nesting budget holds inside a tagged record, unknown keys included.
  std::string text = package_text();
  // The tree definition opens with its tag; the model section's own representation field does not.
  const auto at = text.find("{\"representation\":\"node_tree\"");
  ASSERT_NE(at, std::string::npos);
  // The trailing comma keeps the object valid before the keys that were already there.
  text.insert(at + 1, "\"deep\":" + std::string(200, '[') + std::string(200, ']') + ",");
  // "recursion limit exceeded " is exactly 25 characters, so the position that follows is not
  // compared.
  EXPECT_EQ(package_outcome(text).substr(0, 25), "recursion limit exceeded ");
}

// The section records read straight from JSON text, with the texts their Parts name.
TEST(ReadModelPackageJson, SectionRefusals) {
  struct Case {
    const char* name;
    std::string outcome;
    std::string expected;
  };
  // The six keys TrainingMetadata needs at minimum.
  const std::string kMetadata = R"("algorithm":"dt","task":"t","tree_type":"c","criterion":"gini","canaries":2,"compute_oob":false)";
  // Twelve nulls, each taking five characters with its comma. After the six leading values they
  // make 18 elements, and substr(5) drops one null to make 17.
  const std::string kNulls = "null,null,null,null,null,null,null,null,null,null,null,null";
  // A positional Aggregation needs four elements even though base_score may be null. A seed past
  // 64 bits is read as a float and reported as 1.8446744073709552e19. An identity step accepts and
  // ignores extra keys such as labels.
  const Case cases[] = {
      {"aggregation without base score", json_outcome<Aggregation>(R"({"kind":"k","tree_weights":[1,2.5,-3],"normalize_by_weight_sum":false})"), "ok"},
      {"aggregation of three elements", json_outcome<Aggregation>(R"(["k", [], false])"),
       "invalid length 3, expected struct Aggregation with 4 elements at line 1 column 16"},
      {"aggregation with a null fourth", json_outcome<Aggregation>(R"(["k", [], false, null])"), "ok"},
      {"model without aggregation", json_outcome<ModelSection>(R"({"algorithm":"dt","task":"t","tree_type":"c","representation":"r","num_features":1,"num_outputs":1,"supports_missing":false,"supports_categorical":false,"is_ensemble":false,"trees":[]})"),
       "missing field `aggregation`"},
      {"float feature count", json_outcome<ModelSection>(R"({"num_features":3.0})"),
       "invalid type: floating point `3.0`, expected usize"},
      {"negative feature count", json_outcome<ModelSection>(R"({"num_features":-1})"),
       "invalid value: integer `-1`, expected usize"},
      {"flag as a string", json_outcome<ModelSection>(R"({"supports_missing":"false"})"),
       "invalid type: string \"false\", expected a boolean"},
      {"trees twice", json_outcome<ModelSection>(R"({"trees":[],"trees":x})"), "duplicate field `trees` at line 1 column 20"},
      {"metadata with only the required keys", json_outcome<TrainingMetadata>("{" + kMetadata + "}"), "ok"},
      {"negative seed", json_outcome<TrainingMetadata>(R"({"seed":-1})"), "invalid value: integer `-1`, expected u64"},
      {"negative max depth", json_outcome<TrainingMetadata>(R"({"max_depth":-1})"),
       "invalid value: integer `-1`, expected usize"},
      {"largest seed", json_outcome<TrainingMetadata>("{" + kMetadata + R"(,"seed":18446744073709551615})"), "ok"},
      {"seed past 64 bits", json_outcome<TrainingMetadata>(R"({"seed":18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"string class labels", json_outcome<TrainingMetadata>(R"({"class_labels":["a"]})"),
       "invalid type: string \"a\", expected f64"},
      {"positional metadata of 18", json_outcome<TrainingMetadata>(R"(["dt","t","c","gini",2,false,)" + kNulls + "]"), "ok"},
      {"positional metadata of 17",
       json_outcome<TrainingMetadata>(R"(["dt","t","c","gini",2,false,)" + kNulls.substr(5) + "]"),
       "invalid length 17, expected struct TrainingMetadata with 18 elements"},
      {"capabilities missing", json_outcome<IntegritySection>(R"({"serialization":"json","canonical_json":true,"compatibility":{"minimum_runtime_version":"1"}})"),
       "missing field `required_capabilities`"},
      {"outputs of two empty lists", json_outcome<OutputSchema>("[[],[]]"),
       "invalid length 2, expected struct OutputSchema with 3 elements"},
      {"outputs with a null class order", json_outcome<OutputSchema>("[[],[],null]"), "ok"},
      {"class order twice", json_outcome<OutputSchema>(R"({"class_order":null,"class_order":[]})"),
       "duplicate field `class_order`"},
      {"features as an object", json_outcome<InputSchema>(R"({"feature_count":3,"features":{}})"),
       "invalid type: map, expected a sequence"},
      {"options without determinism and bool encoding",
       json_outcome<InferenceOptions>(R"({"numeric_precision":"x","threshold_comparison":"x","nan_policy":"x","tie_breaking":{"classification":"x","argmax":"x"}})"),
       "missing field `bool_encoding`"},
      {"empty tie breaking", json_outcome<TieBreaking>("{}"), "missing field `classification`"},
      {"short determinism", json_outcome<Determinism>("[true]"),
       "invalid length 1, expected struct Determinism with 2 elements"},
      {"preprocessing of two elements", json_outcome<PreprocessingSection>(R"([true, ["k", []]])"),
       "invalid length 3, expected struct PreprocessingSection with 4 elements"},
      {"preprocessing with a text third", json_outcome<PreprocessingSection>(R"([true, ["k", []], "x"])"),
       "invalid type: string \"x\", expected struct CategoricalTransformSection"},
      {"preprocessing with a null third", json_outcome<PreprocessingSection>(R"([true, ["k", []], null, "n"])"), "ok"},
      {"categorical section of three", json_outcome<CategoricalTransformSection>(R"([1, [], "dummy"])"),
       "invalid length 3, expected struct CategoricalTransformSection with 6 elements"},
      {"null smoothing", json_outcome<CategoricalTransformSection>(R"({"target_smoothing":null})"),
       "invalid type: null, expected f64"},
      {"step tag as a number", json_outcome<PostprocessingSection>(R"({"steps":[{"op":1}]})"),
       "invalid type: integer `1`, expected variant identifier"},
      {"step tag in capitals", json_outcome<PostprocessingSection>(R"({"steps":[{"op":"Identity"}]})"),
       "unknown variant `Identity`, expected `identity` or `map_class_index_to_label`"},
      {"identity with a following element", json_outcome<PostprocessingSection>(R"({"steps":[["identity", 1]]})"),
       "invalid length 1, expected 0 elements in sequence"},
      {"identity ignores keys", json_outcome<PostprocessingSection>(R"({"raw_output_kind":"x","steps":[["identity"],{"op":"identity","labels":[1.0]}]})"), "ok"},
      {"label step without labels", json_outcome<PostprocessingSection>(R"({"steps":[["map_class_index_to_label"]]})"),
       "invalid length 0, expected struct variant PostprocessingStep::MapClassIndexToLabel with 1 element"},
      {"label step with two", json_outcome<PostprocessingSection>(R"({"steps":[["map_class_index_to_label", [1.0], 5]]})"),
       "invalid length 2, expected 1 element in sequence"},
      {"short numeric binning", json_outcome<NumericBinning>(R"({"features":[["numeric", 3]]})"),
       "invalid length 1, expected struct variant FeatureBinning::Numeric with 2 elements"},
      {"long binary binning", json_outcome<NumericBinning>(R"({"features":[["binary", 2, 5]]})"),
       "invalid length 2, expected 1 element in sequence"},
      {"fisher encoder by position",
       json_outcome<CategoricalEncoder>(R"(["fisher", ["a"], [0], [{"feature_index": 1, "mapping": [["x", 2]]}]])"), "ok"},
  };
  // As in the root test, only the prefix each case gives is compared.
  for (const Case& c : cases) {
    EXPECT_EQ(c.outcome.substr(0, c.expected.size()), c.expected) << c.name << ": " << c.outcome;
  }
}

// Reads the whole package from a cursor over the bytes and reports failures in their debug form,
// which the CBOR cases match exactly.
std::string cbor_package_outcome(const Bytes& bytes) {
  support::CborCursor cursor(bytes);
  auto read = read_model_package_cbor(cursor);
  return read ? "ok" : read.error().debug();
}

// Reads one section record straight from bytes, with the same "ok" or debug outcome.
template <class T>
std::string cbor_outcome(const Bytes& bytes) {
  auto read = read_cbor<T>(bytes);
  return read ? "ok" : read.error().debug();
}

// The root and section records read straight from CBOR: maps only, byte-string keys, byte strings
// standing for lists.
TEST(ReadModelPackageCbor, TheRootAndItsSections) {
  // Every expected CBOR failure has this debug form, so cases name only the inner message.
  const auto semantic = [](const std::string& text) { return "Semantic(None, \"" + text + "\")"; };
  const ModelPackageIr package = small_package();
  support::CborWriter writer;
  serialize(package, writer);
  // The package is written by serialize and read back, and it must come out equal, before any
  // refusal is tried.
  const Bytes whole = writer.take();
  {
    support::CborCursor cursor(whole);
    auto read = read_model_package_cbor(cursor);
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    EXPECT_EQ(*read, package);
  }
  // A correct producer section in CBOR, reused as the value under both keys of the duplicate case.
  const Bytes producer = cbor_of_json(to_json_text(package.producer));
  // A step map whose single label is a float under tag 1, used to show that a tag inside a step is
  // refused.
  const Bytes labels = cat({map(2), text("op"), text("map_class_index_to_label"), text("labels"), array(1), tag(1), f64(1.0)});
  struct Case {
    const char* name;
    std::string outcome;
    std::string expected;
  };
  // A text key and a byte-string key with the same contents count as the same field. CBOR integers
  // are refused where floats are expected, unlike the JSON weights [1, 2.5, -3]. A byte string
  // read as a list yields its bytes as integers, so byte 7 is reported as the first tree or step.
  const Case cases[] = {
      {"root as an array", cbor_package_outcome(cat({array(0)})), semantic("invalid type: sequence, expected map")},
      {"empty root", cbor_package_outcome(map(0)), semantic("missing field `ir_version`")},
      {"model as text, then as bytes",
       cbor_package_outcome(cat({map(2), text("producer"), producer, bytes("producer"), producer})),
       semantic("duplicate field `producer`")},
      {"key of 4097 bytes", cbor_package_outcome(cat({map(1), text(std::string(4097, 'k')), uint(1)})),
       semantic("invalid type: string, expected str or bytes")},
      {"integer key", cbor_package_outcome(cat({map(1), uint(3), uint(1)})),
       semantic("invalid type: integer `3`, expected str or bytes")},
      {"float feature count", cbor_outcome<ModelSection>(cat({map(1), text("num_features"), f64(3.0)})),
       semantic("invalid type: floating point `3.0`, expected integer")},
      {"negative feature count", cbor_outcome<ModelSection>(cat({map(1), text("num_features"), neg(0)})),
       semantic("unexpected negative integer")},
      {"integer weights", cbor_outcome<Aggregation>(cat({map(1), text("tree_weights"), array(2), uint(1), uint(2)})),
       semantic("invalid type: integer `1`, expected float")},
      {"integer base score", cbor_outcome<Aggregation>(cat({map(1), text("base_score"), uint(0)})),
       semantic("invalid type: integer `0`, expected float")},
      {"trees as a non-empty byte string", cbor_outcome<ModelSection>(cat({map(1), text("trees"), bytes("\x07")})),
       semantic("invalid type: integer `7`, expected internally tagged enum TreeDefinition")},
      {"steps as byte 7", cbor_outcome<PostprocessingSection>(cat({map(1), text("steps"), bytes("\x07")})),
       semantic("invalid type: integer `7`, expected internally tagged enum PostprocessingStep")},
      {"a tag inside a step", cbor_outcome<PostprocessingSection>(cat({map(1), text("steps"), array(1), labels})),
       semantic("untagged and internally tagged enums do not support enum input")},
      {"boundaries as a byte string",
       cbor_outcome<NumericBinning>(cat({map(1), text("features"), array(1), map(3), text("kind"), text("numeric"),
                                         text("feature_index"), uint(0), text("boundaries"), bytes("")})),
       semantic("invalid type: byte array, expected a sequence")},
      {"bool encoding as an array", cbor_outcome<InferenceOptions>(cat({map(1), text("bool_encoding"), array(2), array(0), array(0)})),
       semantic("invalid type: sequence, expected map")},
      {"capability as an integer",
       cbor_outcome<Compatibility>(cat({map(1), text("required_capabilities"), array(1), uint(4)})),
       semantic("invalid type: integer `4`, expected string")},
      {"canaries negative", cbor_outcome<TrainingMetadata>(cat({map(1), text("canaries"), neg(0)})),
       semantic("unexpected negative integer")},
      {"features as byte 1", cbor_outcome<InputSchema>(cat({map(1), text("features"), bytes("\x01")})),
       semantic("invalid type: integer `1`, expected struct InputFeature")},
  };
  for (const Case& c : cases) {
    // Whole-string equality here, unlike the prefix checks of the JSON tests.
    EXPECT_EQ(c.outcome, c.expected) << c.name;
  }
}

TEST(ReadModelPackageCbor, ByteStringsStandForListsOfTheirBytes) {
  // Each byte becomes one list element, so "\x01\x01" yields weights 1.0, 1.0. The flag's key is
  // written as a byte string and its value as the raw false byte 0xF4.
  auto aggregation = read_cbor<Aggregation>(cat({map(3), text("kind"), text("k"), text("tree_weights"), bytes("\x01\x01"),
                                                 bytes("normalize_by_weight_sum"), raw({0xF4})}));
  ASSERT_TRUE(aggregation.has_value()) << aggregation.error().debug();
  EXPECT_EQ(aggregation->tree_weights, (std::vector<double>{1.0, 1.0}));
  auto outputs = read_cbor<OutputSchema>(
      cat({map(3), text("raw_outputs"), bytes(""), text("final_outputs"), array(0), text("class_order"), bytes(std::string("\x00\x01", 2))}));
  ASSERT_TRUE(outputs.has_value()) << outputs.error().debug();
  EXPECT_EQ(outputs->class_order, (std::vector<double>{0.0, 1.0}));
  // An empty byte string in place of steps reads as an empty list of steps.
  auto steps = read_cbor<PostprocessingSection>(cat({map(2), text("raw_output_kind"), text("x"), text("steps"), bytes("")}));
  ASSERT_TRUE(steps.has_value()) << steps.error().debug();
  EXPECT_TRUE(steps->steps.empty());
}

}  // namespace
}  // namespace veltrane::ir
