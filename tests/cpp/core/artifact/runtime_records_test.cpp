// The stored form of the optimized runtime: how its records are written to CBOR and read back, and
// every refusal of the readers.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "../ir/cbor_fixtures.h"
#include "core/ir/reader.h"
#include "core/ir/writer.h"
#include "core/runtime/runtime_model.h"
#include "support/cbor_writer.h"

namespace veltrane::runtime {
namespace {

using namespace ir::testing;
using Direction = MissingBranchDirection;

// Serializes any record through ir::serialize into a fresh CborWriter and copies the writer's
// bytes into an owned Bytes buffer, so results can be compared with fixtures built by cat.
template <class T>
Bytes written(const T& value) {
  support::CborWriter writer;
  ir::serialize(value, writer);
  const auto out = writer.bytes();
  return Bytes(out.begin(), out.end());
}

// Reads the whole buffer as T through ir::read_cbor; the result holds either the value or a
// CborReadError.
template <class T>
std::expected<T, support::CborReadError> read(const Bytes& bytes) {
  return ir::read_cbor<T>(bytes);
}

// The semantic message of a refusal, or the error's debug form for the other kinds.
template <class T>
std::string refusal(const Bytes& bytes) {
  auto value = read<T>(bytes);
  if (value) return "read without error";
  const support::CborReadError& error = value.error();
  // Only semantic errors without a byte offset yield their bare message. A semantic error that
  // carries an offset, as in the integer jump_if_greater case, and I/O errors such as an early end
  // of input come back in debug form, which is why the expected strings in the refusal tables
  // differ in shape.
  return error.kind == support::CborReadError::Kind::Semantic && !error.offset ? error.message : error.debug();
}

// Builds one runtime that nests every runtime variant and every node kind, with edge values that a
// lossy or reordering writer would change: -0.0, negative infinity, a NaN with its own payload
// bits, the u16 bin 65535, kNoChild lookup slots, and optional missing fields both set and absent.
OptimizedRuntime every_node_kind() {
  using RNode = OptimizedBinaryRegressorNode;
  using CNode = OptimizedBinaryClassifierNode;
  using SNode = OptimizedClassifierNode;
  // std::bit_cast keeps the exact bit pattern of the integer, so the NaN carries these bits into
  // the record.
  const double nan_payload = std::bit_cast<double>(std::uint64_t{0x7FF8000000000123});
  // Jump indices point inside this seven-node vector: nodes 0 and 1 jump to 4 and 3, and node 4
  // jumps to 6. Node 0 sets all three missing fields, while node 4 leaves all three nullopt.
  OptimizedRuntime regressor{OptimizedRuntime::BinaryRegressor{{
      RNode{RNode::Branch{.feature_index = 0, .threshold_bin = 300, .jump_index = 4, .jump_if_greater = true,
                          .missing_bin = 129, .missing_jump_index = 4, .missing_value = -0.0}},
      RNode{RNode::ObliqueBranch{.feature_indices = {1, 2}, .weights = {0.1, -2.5},
                                 .missing_directions = {Direction::Left, Direction::Node}, .threshold = 1e300,
                                 .jump_index = 3, .jump_if_greater = false, .missing_value = nan_payload}},
      RNode{RNode::Leaf{1.5}},
      RNode{RNode::Leaf{-std::numeric_limits<double>::infinity()}},
      RNode{RNode::Branch{.feature_index = 2, .threshold_bin = 23, .jump_index = 6, .jump_if_greater = false,
                          .missing_bin = std::nullopt, .missing_jump_index = std::nullopt,
                          .missing_value = std::nullopt}},
      RNode{RNode::Leaf{0.0}},
      RNode{RNode::Leaf{2.0}},
  }}};
  // The first branch mixes a present missing_bin with an absent missing_jump_index, so both states
  // of an optional are written within one node.
  OptimizedRuntime classifier{OptimizedRuntime::BinaryClassifier{
      {CNode{CNode::Branch{.feature_index = 1, .threshold_bin = 2, .jump_index = 2, .jump_if_greater = true,
                           .missing_bin = 2, .missing_jump_index = std::nullopt,
                           .missing_probabilities = std::vector<double>{0.5, 0.5}}},
       CNode{CNode::ObliqueBranch{.feature_indices = {0, 1}, .weights = {1.0, 1.0},
                                  .missing_directions = {Direction::Right, Direction::Right}, .threshold = 0.25,
                                  .jump_index = 3, .jump_if_greater = true, .missing_probabilities = {1.0, 0.0}}},
       CNode{CNode::Leaf{{0.25, 0.75}}}, CNode{CNode::Leaf{{0.0, 0.0}}}},
      {0.0, 1.0}}};
  // The multiway lookup has four slots, matching max_bin_index 3, with kNoChild in the two middle
  // ones. The 0 after the nodes is the root index, and the two label values follow it.
  OptimizedRuntime standard{OptimizedRuntime::StandardClassifier{
      {SNode{SNode::Multiway{.feature_index = 0, .child_lookup = {1, kNoChild, kNoChild, 2}, .max_bin_index = 3,
                             .missing_bin = 7, .missing_child = 2, .fallback_probabilities = {1.0, 0.0}}},
       SNode{SNode::Binary{.feature_index = 1, .threshold_bin = 0, .children = {3, 2}, .missing_bin = std::nullopt,
                           .missing_child = std::nullopt, .missing_probabilities = std::nullopt}},
       SNode{SNode::Leaf{{0.5, 0.5}}}, SNode{SNode::Leaf{{0.0, 1.0}}}},
      0,
      {-1.0, 3.5}}};
  // leaf_class_indices is left empty because the writer omits that field, as the written-form test
  // shows, so its content cannot change the round-trip bytes.
  OptimizedRuntime oblivious_classifier{OptimizedRuntime::ObliviousClassifier{
      .feature_indices = {0}, .threshold_bins = {4}, .leaf_values = {{1.0, 0.0}, {0.0, 0.0}},
      .class_labels = {0.0, 1.0}, .leaf_class_indices = {}}};
  // Uses two feature indices, two threshold bins and four leaf values. 65535 is the top of the u16
  // range the reader allows; 65536 is refused in NodeRefusals.
  OptimizedRuntime oblivious_regressor{OptimizedRuntime::ObliviousRegressor{{2, 0}, {1, 65535}, {0.1, 0.2, 0.3, 0.4}}};
  // The outer forest holds a boosted regressor, a classifier forest and a boosted binary
  // classifier. Together they reach all nine runtime variants, and the regressor tree is written
  // twice.
  return OptimizedRuntime{OptimizedRuntime::ForestRegressor{{
      OptimizedRuntime{OptimizedRuntime::BoostedRegressor{{regressor, oblivious_regressor}, {0.1, 0.5}, -0.0}},
      OptimizedRuntime{OptimizedRuntime::ForestClassifier{{classifier, standard, oblivious_classifier}, {0.0, 1.0}}},
      OptimizedRuntime{OptimizedRuntime::BoostedBinaryClassifier{{regressor}, {1.0}, 0.5, {0.0, 1.0}}},
  }}};
}

TEST(RuntimeRecords, EveryVariantRoundTripsBitForBit) {
  const OptimizedRuntime runtime = every_node_kind();
  const Bytes bytes = written(runtime);
  auto back = read<OptimizedRuntime>(bytes);
  // ASSERT stops the test before *back is dereferenced on a failed read.
  ASSERT_TRUE(back.has_value()) << back.error().debug();
  // Written again, the same bytes: every field came back, each double with its bit pattern (-0.0
  // and the NaN payload, which compare equal or unequal by value).
  EXPECT_EQ(written(*back), bytes);
}

TEST(RuntimeRecords, WrittenFormIsExternallyTaggedMapsInDeclaredOrder) {
  struct Case {
    std::string name;
    Bytes actual;
    Bytes expected;
  };
  using RNode = OptimizedBinaryRegressorNode;
  // Each expected buffer spells out external tagging: a one-entry map from the variant name to its
  // body, with struct bodies as maps whose keys follow declaration order. Absent optionals are
  // written as null and are not dropped. Doubles that are exact in half precision use CBOR's
  // 3-byte half form (head 0xF9), 0.1 keeps a full f64, and 300 takes the two-byte integer form
  // 0x19 0x01 0x2C.
  const Case cases[] = {
      {"regressor leaf", written(RNode{RNode::Leaf{1.5}}), cat({map(1), text("Leaf"), raw({0xF9, 0x3E, 0x00})})},
      {"classifier leaf", written(OptimizedBinaryClassifierNode{OptimizedBinaryClassifierNode::Leaf{{0.25, 0.75}}}),
       cat({map(1), text("Leaf"), array(2), raw({0xF9, 0x34, 0x00, 0xF9, 0x3A, 0x00})})},
      {"branch without missing handling",
       written(RNode{RNode::Branch{.feature_index = 1, .threshold_bin = 300, .jump_index = 2, .jump_if_greater = true,
                                   .missing_bin = std::nullopt, .missing_jump_index = std::nullopt,
                                   .missing_value = std::nullopt}}),
       cat({map(1), text("Branch"), map(7), text("feature_index"), uint(1), text("threshold_bin"),
            raw({0x19, 0x01, 0x2C}), text("jump_index"), uint(2), text("jump_if_greater"), raw({0xF5}),
            text("missing_bin"), null(), text("missing_jump_index"), null(), text("missing_value"), null()})},
      {"oblique directions",
       written(RNode{RNode::ObliqueBranch{.feature_indices = {0, 1}, .weights = {1.0, 0.1},
                                          .missing_directions = {Direction::Left, Direction::Node}, .threshold = 0.0,
                                          .jump_index = 2, .jump_if_greater = false, .missing_value = 0.0}}),
       cat({map(1), text("ObliqueBranch"), map(7), text("feature_indices"), array(2), uint(0), uint(1),
            text("weights"), array(2), raw({0xF9, 0x3C, 0x00}), f64(0.1), text("missing_directions"), array(2),
            text("Left"), text("Node"), text("threshold"), raw({0xF9, 0x00, 0x00}), text("jump_index"), uint(2),
            text("jump_if_greater"), raw({0xF4}), text("missing_value"), raw({0xF9, 0x00, 0x00})})},
      {"single-tree regressor", written(OptimizedRuntime{OptimizedRuntime::BinaryRegressor{{RNode{RNode::Leaf{1.0}}}}}),
       cat({map(1), text("BinaryRegressor"), map(1), text("nodes"), array(1), map(1), text("Leaf"),
            raw({0xF9, 0x3C, 0x00})})},
      {"oblivious classifier keeps its derived classes out",
       written(OptimizedRuntime{OptimizedRuntime::ObliviousClassifier{
           .feature_indices = {}, .threshold_bins = {}, .leaf_values = {}, .class_labels = {},
           .leaf_class_indices = {0}}}),
       cat({map(1), text("ObliviousClassifier"), map(4), text("feature_indices"), array(0), text("threshold_bins"),
            array(0), text("leaf_values"), array(0), text("class_labels"), array(0)})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Inputs the writer never produces but the readers accept.
TEST(RuntimeRecords, AcceptedInputForms) {
  using RNode = OptimizedBinaryRegressorNode;
  // Every accepted form below must read back to this value. Its optional missing fields are
  // nullopt, so inputs that omit them, send null or send undefined must all land on it.
  const RNode plain{RNode::Branch{.feature_index = 3, .threshold_bin = 7, .jump_index = 5, .jump_if_greater = false,
                                  .missing_bin = std::nullopt, .missing_jump_index = std::nullopt,
                                  .missing_value = std::nullopt}};
  struct Case {
    std::string name;
    Bytes input;
  };
  // Each case departs from the written form in one way: reversed keys; byte-string keys and
  // variant name; unknown keys, repeated and with a nested value that is skipped whole; a
  // positional array of all seven fields; an indefinite-length map closed by 0xFF; CBOR tags
  // before the union and before a value; and undefined (0xF7) for an optional field.
  const Case cases[] = {
      {"keys reversed, optional fields absent",
       cat({map(1), text("Branch"), map(4), text("jump_if_greater"), raw({0xF4}), text("jump_index"), uint(5),
            text("threshold_bin"), uint(7), text("feature_index"), uint(3)})},
      {"byte-string keys and name, unknown keys twice",
       cat({map(1), bytes("Branch"), map(6), bytes("feature_index"), uint(3), text("x"), uint(1), text("x"),
            cbor_of_json(R"({"deep": [[[1]]]})"), bytes("threshold_bin"), uint(7), bytes("jump_index"), uint(5),
            bytes("jump_if_greater"), raw({0xF4})})},
      {"positional body with nulls",
       cat({map(1), text("Branch"), array(7), uint(3), uint(7), uint(5), raw({0xF4}), null(), null(), null()})},
      {"indefinite map body and tags before the union and values",
       cat({tag(55), map(1), text("Branch"), raw({0xBF}), text("feature_index"), tag(9), uint(3),
            text("threshold_bin"), uint(7), text("jump_index"), uint(5), text("jump_if_greater"), raw({0xF4}),
            text("missing_bin"), raw({0xF7}), raw({0xFF})})},
  };
  // The ASSERT inside the loop ends the test at the first form that fails, before an empty result
  // is dereferenced.
  for (const Case& c : cases) {
    auto node = read<RNode>(c.input);
    ASSERT_TRUE(node.has_value()) << c.name << ": " << node.error().debug();
    EXPECT_EQ(*node, plain) << c.name;
  }
  // A multiway body by position reads as by name; pairs from byte strings; directions as one-entry maps.
  using SNode = OptimizedClassifierNode;
  // Fields by position in declared order: feature_index 0, child_lookup [1, 2], max_bin_index 1,
  // missing_bin 9, missing_child null, fallback_probabilities [1.0].
  auto multiway = read<SNode>(cat({map(1), text("Multiway"), array(6), uint(0), array(2), uint(1), uint(2),
                                   uint(1), uint(9), null(), array(1), f64(1.0)}));
  ASSERT_TRUE(multiway.has_value());
  EXPECT_EQ(std::get<SNode::Multiway>(multiway->value).child_lookup, (std::vector<std::size_t>{1, 2}));
  // Only three fields are sent, so the optional missing fields are absent. children arrives as the
  // two-byte string 03 07, and each byte becomes one element of the pair.
  auto binary = read<SNode>(cat({map(1), text("Binary"), map(3), text("feature_index"), uint(0),
                                 text("threshold_bin"), uint(1), text("children"), bytes("\x03\x07")}));
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(std::get<SNode::Binary>(binary->value).children, (std::array<std::size_t, 2>{3, 7}));
  // A direction may also arrive as a one-entry map whose value is null, not only as the bare text
  // the writer produces.
  auto direction = read<Direction>(cat({map(1), text("Node"), null()}));
  ASSERT_TRUE(direction.has_value());
  EXPECT_EQ(*direction, Direction::Node);
  // A half-precision float is widened to double: the 0xF9 head with these bits reads as exactly
  // 2.0.
  auto half = read<RNode>(cat({map(1), text("Leaf"), raw({0xF9, 0x40, 0x00})}));
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(std::get<RNode::Leaf>(half->value).value, 2.0);
  // An empty byte string stands for an empty list, so the forest is read with no trees and is not
  // refused.
  auto empty = read<OptimizedRuntime>(cat({map(1), text("ForestRegressor"), map(1), text("trees"), bytes("")}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(std::get<OptimizedRuntime::ForestRegressor>(empty->value).trees.empty());
}

// Wraps pre-encoded fragments in a Branch union whose body map announces count pairs. The caller
// states the count because the helper does not track how the fragments pair up into keys and
// values.
Bytes branch_map(std::initializer_list<Bytes> entries, std::uint64_t count) {
  Bytes out = cat({map(1), text("Branch"), map(count)});
  for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

TEST(RuntimeRecords, NodeRefusals) {
  using RNode = OptimizedBinaryRegressorNode;
  // Pre-encoded key/value pairs for the four required Branch fields. Each case combines them to
  // leave one out, repeat one or follow them with a bad entry.
  const Bytes fi = cat({text("feature_index"), uint(1)});
  const Bytes tb = cat({text("threshold_bin"), uint(2)});
  const Bytes ji = cat({text("jump_index"), uint(3)});
  const Bytes jg = cat({text("jump_if_greater"), raw({0xF5})});
  struct Case {
    std::string name;
    Bytes input;
    std::string message;
  };
  // A positional body must hold all seven Branch fields, optional ones included, so short, empty
  // and surplus arrays all get this same expectation.
  const std::string branch7 = "struct variant OptimizedBinaryRegressorNode::Branch with 7 elements";
  // Key rules: the first missing field is named in declared order. A duplicate key is refused
  // before its value is read. Keys match case-sensitively, so Threshold_bin is skipped as unknown.
  // Keys must be text or bytes, and a 4097-character key is refused. Bins must fit u16, and
  // booleans and floats are not taken from integers. Body rules: only a definite map or a definite
  // array of exactly seven is accepted, and input ending mid-key gives the I/O end-of-input error.
  const Case cases[] = {
      {"missing jump_index", branch_map({fi, tb, jg}, 3), "missing field `jump_index`"},
      {"first missing in declared order", branch_map({tb, jg}, 2), "missing field `feature_index`"},
      {"duplicate before its bad value", branch_map({fi, tb, text("threshold_bin"), text("bad")}, 3),
       "duplicate field `threshold_bin`"},
      {"key in other case", branch_map({fi, text("Threshold_bin"), uint(2), ji, jg}, 4),
       "missing field `threshold_bin`"},
      {"integer key", branch_map({uint(1), uint(1)}, 1), "invalid type: integer `1`, expected str or bytes"},
      {"key too long", branch_map({text(std::string(4097, 'k')), uint(1)}, 1),
       "invalid type: string, expected str or bytes"},
      {"bin too large", branch_map({fi, text("threshold_bin"), uint(65536)}, 2),
       "invalid value: integer `65536`, expected u16"},
      {"negative bin", branch_map({fi, text("threshold_bin"), neg(0)}, 2), "unexpected negative integer"},
      {"flag as integer", branch_map({fi, tb, ji, text("jump_if_greater"), uint(1)}, 4),
       "Semantic(Some(67), \"expected bool\")"},
      {"leaf integer", cat({map(1), text("Leaf"), uint(1)}), "invalid type: integer `1`, expected float"},
      {"short array body", cat({map(1), text("Branch"), array(4), uint(1), uint(2), uint(3), raw({0xF5})}),
       "invalid length 4, expected " + branch7},
      {"empty array body", cat({map(1), text("Branch"), array(0)}), "invalid length 0, expected " + branch7},
      {"surplus element", cat({map(1), text("Branch"), array(8), uint(1), uint(2), uint(3), raw({0xF5}), null(),
                               null(), null(), uint(9)}),
       "invalid length 8, expected " + branch7},
      {"indefinite array body", cat({map(1), text("Branch"), raw({0x9F}), uint(1), uint(2), uint(3), raw({0xF5}),
                                     null(), null(), null(), raw({0xFF})}),
       "invalid type: indefinite-length sequence, expected " + branch7},
      {"byte string body", cat({map(1), text("Branch"), bytes("ab")}),
       "invalid type: byte array, expected struct variant OptimizedBinaryRegressorNode::Branch"},
      {"null body", cat({map(1), text("Branch"), null()}),
       "invalid type: Option value, expected struct variant OptimizedBinaryRegressorNode::Branch"},
      {"tagged body", cat({map(1), text("Branch"), tag(40), map(0)}),
       "invalid type: enum, expected struct variant OptimizedBinaryRegressorNode::Branch"},
      {"text body", cat({map(1), text("Branch"), text("a\"b")}),
       "invalid type: string \"a\\\"b\", expected struct variant OptimizedBinaryRegressorNode::Branch"},
      {"lower-case name", cat({map(1), bytes("branch"), map(0)}),
       "unknown variant `branch`, expected one of `Leaf`, `Branch`, `ObliqueBranch`"},
      {"bare name", text("Branch"),
       "invalid type: unit variant, expected struct variant OptimizedBinaryRegressorNode::Branch"},
      {"two-entry union", cat({map(2), text("Leaf"), f64(1.0), text("x"), uint(1)}),
       "invalid type: map, expected enum"},
      {"union as integer", uint(4), "invalid type: integer `4`, expected enum"},
      {"input ends", cat({map(1), text("Branch"), map(4), text("feature")}),
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
  };
  // Whole messages are compared, so rewording any reader error fails here even when the input is
  // still refused.
  for (const Case& c : cases) EXPECT_EQ(refusal<RNode>(c.input), c.message) << c.name;
}

TEST(RuntimeRecords, ObliqueAndPairRefusals) {
  using RNode = OptimizedBinaryRegressorNode;
  using CNode = OptimizedBinaryClassifierNode;
  // These two entries are shared by every oblique case. With missing_directions and the three
  // entries of rest they make six pairs, so a case that appends a last entry announces 7.
  const Bytes head_fields = cat({text("feature_indices"), array(2), uint(0), uint(1), text("weights"), array(2),
                                 f64(1.0), f64(1.0)});
  const Bytes rest = cat({text("threshold"), f64(0.0), text("jump_index"), uint(2), text("jump_if_greater"),
                          raw({0xF5})});
  // Assembles an oblique body under the given variant name. directions replaces only the
  // missing_directions value, and last appends an optional trailing entry, left empty ({}) in the
  // six-pair cases.
  const auto oblique = [&](const Bytes& directions, const Bytes& last, std::uint64_t count, const char* name) {
    return cat({map(1), text(name), map(count), head_fields, text("missing_directions"), directions, rest, last});
  };
  // Two valid directions, used wherever a case tests some other field.
  const Bytes good = cat({array(2), text("Left"), text("Right")});
  struct Case {
    std::string name;
    std::string message;
    std::string actual;
  };
  // Unlike Branch, whose missing fields may be absent, oblique nodes require missing_value or
  // missing_probabilities and refuse null for it. A wrongly typed value is refused as soon as it
  // is read, before any missing-field check, as the one-entry threshold map shows. Pairs must be
  // definite arrays or byte strings of exactly two. Bytes read as integers, which cannot then be
  // directions.
  const Case cases[] = {
      {"regressor without missing_value", "missing field `missing_value`",
       refusal<RNode>(oblique(good, {}, 6, "ObliqueBranch"))},
      {"classifier without missing_probabilities", "missing field `missing_probabilities`",
       refusal<CNode>(oblique(good, {}, 6, "ObliqueBranch"))},
      {"null missing_value", "invalid type: null, expected float",
       refusal<RNode>(oblique(good, cat({text("missing_value"), null()}), 7, "ObliqueBranch"))},
      {"integer threshold", "invalid type: integer `2`, expected float",
       refusal<RNode>(cat({map(1), text("ObliqueBranch"), map(1), text("threshold"), uint(2)}))},
      {"directions from bytes", "invalid type: integer `0`, expected enum MissingBranchDirection",
       refusal<RNode>(oblique(bytes(std::string("\x00\x01", 2)), {}, 6, "ObliqueBranch"))},
      {"lower-case direction", "unknown variant `left`, expected one of `Left`, `Right`, `Node`",
       refusal<RNode>(oblique(cat({array(2), text("left"), text("Node")}), {}, 6, "ObliqueBranch"))},
      {"direction as integer", "invalid type: integer `0`, expected enum",
       refusal<RNode>(oblique(cat({array(2), uint(0), uint(1)}), {}, 6, "ObliqueBranch"))},
      {"one-element pair", "invalid length 1, expected an array of length 2",
       refusal<RNode>(cat({map(1), text("ObliqueBranch"), map(1), text("feature_indices"), array(1), uint(0)}))},
      {"three-element pair", "invalid length 3, expected an array of length 2",
       refusal<RNode>(cat({map(1), text("ObliqueBranch"), map(1), text("feature_indices"), array(3), uint(0),
                           uint(1), uint(2)}))},
      {"indefinite pair", "invalid type: indefinite-length sequence, expected an array of length 2",
       refusal<RNode>(cat({map(1), text("ObliqueBranch"), map(1), text("feature_indices"), raw({0x9F}), uint(0),
                           uint(1), raw({0xFF})}))},
      {"pair of three bytes", "invalid length 3, expected an array of length 2",
       refusal<RNode>(cat({map(1), text("ObliqueBranch"), map(1), text("feature_indices"), bytes("abc")}))},
      {"children of one", "invalid length 1, expected an array of length 2",
       refusal<OptimizedClassifierNode>(cat({map(1), text("Binary"), map(1), text("children"), array(1), uint(3)}))},
      {"binary body as bytes", "invalid type: byte array, expected struct variant OptimizedClassifierNode::Binary",
       refusal<OptimizedClassifierNode>(cat({map(1), text("Binary"), bytes("")}))},
  };
  // actual is computed while the table is built, so each input is read once and only compared
  // here.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.message) << c.name;
}

TEST(RuntimeRecords, RuntimeVariantRefusals) {
  struct Case {
    std::string name;
    Bytes input;
    std::string message;
  };
  // Required fields are named in declared order (nodes before root). Known keys are case-sensitive
  // and checked for duplicates before their value is parsed. A byte string used as a list yields
  // each byte as an integer element. An indefinite array body is counted like a definite one and
  // reports length 1. A list announcing 2^40 elements with one present ends in the end-of-input
  // error. The unknown-name message lists all nine variants in declared order.
  const Case cases[] = {
      {"forest without fields", cat({map(1), text("ForestClassifier"), map(0)}), "missing field `trees`"},
      {"forest without labels", cat({map(1), text("ForestClassifier"), map(1), text("trees"), array(0)}),
       "missing field `class_labels`"},
      {"standard without root and labels",
       cat({map(1), text("StandardClassifier"), map(1), text("nodes"), array(0)}), "missing field `root`"},
      {"trees in other case", cat({map(1), text("ForestRegressor"), map(1), text("Trees"), array(0)}),
       "missing field `trees`"},
      {"trees twice, second malformed",
       cat({map(1), text("ForestRegressor"), map(2), text("trees"), array(0), text("trees"), raw({0xFF})}),
       "duplicate field `trees`"},
      {"integer key", cat({map(1), text("ForestRegressor"), map(1), uint(0), array(0)}),
       "invalid type: integer `0`, expected str or bytes"},
      {"integer base score",
       cat({map(1), text("BoostedRegressor"), map(3), text("trees"), array(0), text("tree_weights"), array(0),
            text("base_score"), uint(0)}),
       "invalid type: integer `0`, expected float"},
      {"null trees", cat({map(1), text("ForestRegressor"), map(1), text("trees"), null()}),
       "invalid type: null, expected array"},
      {"empty positional body", cat({map(1), text("BinaryRegressor"), array(0)}),
       "invalid length 0, expected struct variant OptimizedRuntime::BinaryRegressor with 1 element"},
      {"short positional body", cat({map(1), text("BoostedRegressor"), array(2), array(0), array(0)}),
       "invalid length 2, expected struct variant OptimizedRuntime::BoostedRegressor with 3 elements"},
      {"indefinite short body", cat({map(1), text("ObliviousClassifier"), raw({0x9F}), array(0), raw({0xFF})}),
       "invalid length 1, expected struct variant OptimizedRuntime::ObliviousClassifier with 4 elements"},
      {"byte string body", cat({map(1), text("ForestRegressor"), bytes("")}),
       "invalid type: byte array, expected struct variant OptimizedRuntime::ForestRegressor"},
      {"tagged body", cat({map(1), text("ForestRegressor"), tag(7), map(0)}),
       "invalid type: enum, expected struct variant OptimizedRuntime::ForestRegressor"},
      {"lower-case name", cat({map(1), text("binaryregressor"), map(0)}),
       "unknown variant `binaryregressor`, expected one of `BinaryClassifier`, `StandardClassifier`, "
       "`ObliviousClassifier`, `BinaryRegressor`, `ObliviousRegressor`, `ForestClassifier`, `ForestRegressor`, "
       "`BoostedBinaryClassifier`, `BoostedRegressor`"},
      {"trees from a byte", cat({map(1), text("ForestRegressor"), map(1), text("trees"), bytes("\x05")}),
       "invalid type: integer `5`, expected enum OptimizedRuntime"},
      {"nodes from a byte", cat({map(1), text("BinaryRegressor"), map(1), text("nodes"), bytes("\x05")}),
       "invalid type: integer `5`, expected enum OptimizedBinaryRegressorNode"},
      {"huge announced list", cat({map(1), text("BinaryRegressor"), map(1), text("nodes"), head(4, 1ull << 40),
                                   map(1), text("Leaf"), f64(1.0)}),
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal<OptimizedRuntime>(c.input), c.message) << c.name;
}

TEST(RuntimeRecords, NestingIsBoundedByTheBudget) {
  // Forests inside forests: each level takes three levels of the budget.
  Bytes deep;
  // Each level ends with an array(1) whose one element is the next level. At three budget levels
  // per forest, 100 levels ask for 300, and the recursion error comes before the input runs out at
  // the last, unfilled array.
  for (int i = 0; i < 100; ++i) {
    const Bytes level = cat({map(1), text("ForestRegressor"), map(1), text("trees"), array(1)});
    deep.insert(deep.end(), level.begin(), level.end());
  }
  EXPECT_EQ(refusal<OptimizedRuntime>(deep), "RecursionLimitExceeded");
  // The value under an unknown key is skipped, but skipping counts depth too. 300 nested
  // one-element array heads (0x81) with nothing inside raise the recursion error, not the
  // end-of-input error.
  Bytes skipped = cat({map(1), text("ForestRegressor"), map(1), text("unknown")});
  for (int i = 0; i < 300; ++i) skipped.push_back(0x81);
  EXPECT_EQ(refusal<OptimizedRuntime>(skipped), "RecursionLimitExceeded");
}

}  // namespace
}  // namespace veltrane::runtime
