/*
 * Checks how tree definitions, with their nodes, splits, leaf payloads and statistics, are read
 * from JSON text and from CBOR. Small builders wrap one part in a minimal complete tree. run reads
 * each case both ways through read_both and compares the results with the refusal that refused
 * predicts for each encoding. Later tests read whole lists through read_tree_definition_list with
 * JSON and CBOR cursors. They check that records read back into the expected values, that straight
 * and buffered reads agree, and that deep nesting, huge announced lengths and malformed text are
 * refused with fixed messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cbor_fixtures.h"
#include "core/ir/reader.h"
#include "core/ir/tree_records.h"

namespace veltrane::ir {
namespace {

using namespace testing;

// Each of these fixed parts is a valid record on its own, so a case that replaces one of them
// isolates the refusal in that part.
const std::string kLeaf = R"({"prediction_kind": "regression_value", "value": 0.5})";
const std::string kStats = R"({"sample_count": 10})";
const std::string kChildren = R"({"left": 1, "right": 2})";
const std::string kNumericSplit =
    R"({"split_type": "numeric_bin_threshold", "feature_index": 2, "feature_name": "f2", "operator": "<=", "threshold_bin": 17, "threshold_upper_bound": null, "comparison_dtype": "uint16"})";

// Wraps a leaf payload and stats in a leaf node with its tag first. stats defaults to the minimal
// record that holds only sample_count.
std::string leaf_node(const std::string& leaf, const std::string& stats = kStats) {
  return R"({"kind": "leaf", "node_id": 3, "depth": 1, "leaf": )" + leaf + R"(, "stats": )" + stats + "}";
}
// Builds a binary branch with node_id 0 at depth 0, so it can stand as the root of a node tree.
std::string binary_node(const std::string& split, const std::string& children = kChildren) {
  return R"({"kind": "binary_branch", "node_id": 0, "depth": 0, "split": )" + split + R"(, "children": )" + children +
         R"(, "stats": )" + kStats + "}";
}
// Puts a single node into a node_tree whose root_node_id is 0. The node's own id is not checked
// against the root id, since leaf_node's id 3 reads as well.
std::string node_tree(const std::string& node) {
  return R"({"representation": "node_tree", "tree_id": 0, "weight": 1.0, "root_node_id": 0, "nodes": [)" + node + "]}";
}
// Builds an oblivious tree of depth 1 with one level holding the given split and an empty leaves
// list, which reads without complaint.
std::string oblivious_tree(const std::string& split) {
  return R"({"representation": "oblivious_levels", "tree_id": 0, "weight": 1.0, "depth": 1, "levels": [{"level": 0, "split": )" +
         split + R"(, "stats": )" + kStats +
         R"(}], "leaf_indexing": {"bit_order": "msb_first", "index_formula": "f"}, "leaves": []})";
}

// Holds one result per encoding, each either "ok" or the rendered refusal.
struct Outcome {
  std::string json;
  std::string cbor;
};

// Reads one tree definition from the JSON text and from its CBOR form.
Outcome read_both(const std::string& text) {
  Outcome out;
  auto from_json = read_json<TreeDefinition>(text);
  out.json = from_json ? "ok" : from_json.error().text();
  // The CBOR input is the same document converted by cbor_of_json, so both reads see one structure
  // and any difference in outcome comes from the reader.
  auto from_cbor = read_cbor<TreeDefinition>(cbor_of_json(text));
  out.cbor = from_cbor ? "ok" : from_cbor.error().debug();
  return out;
}

// What a refusal from inside a tree looks like in each encoding: in JSON it stands just past the
// tree definition's closing bracket, in CBOR it is a message without offset.
Outcome refused(const std::string& text, const std::string& json_message, const std::string& cbor_message = "") {
  return {json_message + " at line 1 column " + std::to_string(text.size()),
          support::CborReadError::semantic(cbor_message.empty() ? json_message : cbor_message).debug()};
}

// One row of a table: the whole tree text, the refusal without its position, and a CBOR wording
// only where that differs.
struct Case {
  const char* name;
  std::string tree;
  std::string message;       // empty: the tree reads
  std::string cbor_message = {};  // where CBOR names the value differently
};

// Each case is checked in both encodings separately, so a failure names both the case and the
// encoding that disagreed.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Outcome got = read_both(c.tree);
    const Outcome want = c.message.empty() ? Outcome{"ok", "ok"} : refused(c.tree, c.message, c.cbor_message);
    EXPECT_EQ(got.json, want.json) << c.name << " (JSON)";
    EXPECT_EQ(got.cbor, want.cbor) << c.name << " (CBOR)";
  }
}

// The node tag kind may stand anywhere among the keys. It may also be given as its position in
// leaf, binary_branch, multiway_branch, so kind 1 reads as binary_branch and 3 is out of range.
// The tag is checked before the body: an unknown tag is reported even when a bad node_id comes
// before it, and a first unknown tag wins over the duplicate that follows.
TEST(ReadTreeNode, TagsBodiesAndTheirRefusals) {
  // A body with missing fields names the first in declaration order: node_id for a leaf, branches
  // for a multiway node. The tag does not count toward a positional body's length, so ["leaf", 3,
  // 1, leaf] has length 3 against the 4 expected, and a fifth element gets a different wording. A
  // multiway split's split_type is free text.
  run({
      {"keyed node", node_tree(leaf_node(kLeaf)), ""},
      {"tag last", node_tree(R"({"node_id": 3, "depth": 1, "leaf": )" + kLeaf + R"(, "stats": )" + kStats + R"(, "kind": "leaf"})"), ""},
      {"positional node", node_tree(R"(["leaf", 3, 1, )" + kLeaf + ", " + kStats + "]"), ""},
      {"tag by position", node_tree(R"({"kind": 1, "node_id": 0, "depth": 0, "split": )" + kNumericSplit + R"(, "children": )" +
                                    kChildren + R"(, "stats": )" + kStats + "}"),
       ""},
      {"unknown keys and other variants' fields ignored",
       node_tree(R"({"kind": "leaf", "comment": [1, {"x": null}], "children": 5, "split": "x", "node_id": 3, "depth": 1, "leaf": )" +
                 kLeaf + R"(, "stats": )" + kStats + "}"),
       ""},
      {"node of another kind", node_tree("7"), "invalid type: integer `7`, expected internally tagged enum NodeTreeNode"},
      {"node as a string", node_tree("\"leaf\""), "invalid type: string \"leaf\", expected internally tagged enum NodeTreeNode"},
      {"no tag", node_tree(R"({"node_id": 3})"), "missing field `kind`"},
      {"empty array", node_tree("[]"), "missing field `kind`"},
      {"tag twice", node_tree(R"({"kind": "leaf", "kind": "leaf"})"), "duplicate field `kind`"},
      {"tag twice, the first unknown", node_tree(R"({"kind": "twig", "kind": "leaf"})"),
       "unknown variant `twig`, expected one of `leaf`, `binary_branch`, `multiway_branch`"},
      {"tag position out of range", node_tree(R"({"kind": 3})"), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"tags are case-sensitive", node_tree(R"({"kind": "Leaf"})"),
       "unknown variant `Leaf`, expected one of `leaf`, `binary_branch`, `multiway_branch`"},
      {"negative tag", node_tree(R"({"kind": -1})"), "invalid type: integer `-1`, expected variant identifier"},
      {"boolean tag", node_tree(R"({"kind": true})"), "invalid type: boolean `true`, expected variant identifier"},
      {"tag fault before body fault", node_tree(R"({"node_id": "x", "kind": "twig"})"),
       "unknown variant `twig`, expected one of `leaf`, `binary_branch`, `multiway_branch`"},
      {"positional body short", node_tree(R"(["leaf", 3, 1, )" + kLeaf + "]"),
       "invalid length 3, expected struct variant NodeTreeNode::Leaf with 4 elements"},
      {"positional body empty", node_tree(R"(["leaf"])"),
       "invalid length 0, expected struct variant NodeTreeNode::Leaf with 4 elements"},
      {"positional body long", node_tree(R"(["leaf", 3, 1, )" + kLeaf + ", " + kStats + ", 7]"),
       "invalid length 5, expected 4 elements in sequence"},
      {"negative id", node_tree(R"({"kind": "leaf", "node_id": -1})"), "invalid value: integer `-1`, expected usize"},
      {"fractional id", node_tree(R"({"kind": "leaf", "node_id": 2.5})"),
       "invalid type: floating point `2.5`, expected usize"},
      {"field twice", node_tree(R"({"kind": "leaf", "node_id": 1, "node_id": 1})"), "duplicate field `node_id`"},
      {"first absent field in declaration order", node_tree(R"({"kind": "leaf", "stats": )" + kStats + "}"),
       "missing field `node_id`"},
      {"multiway node without branches and stats",
       node_tree(R"({"kind": "multiway_branch", "node_id": 0, "depth": 0, "split": {"split_type": "any", "feature_index": 1, "feature_name": "f1", "comparison_dtype": "uint16"}, "unmatched_leaf": )" +
                 kLeaf + "}"),
       "missing field `branches`"},
      {"nodes as a map", R"({"representation": "node_tree", "tree_id": 0, "weight": 1.0, "root_node_id": 0, "nodes": {}})",
       "invalid type: map, expected a sequence"},
  });
}

// Leaf payloads follow the same tag rules under prediction_kind, in the order regression_value,
// multi_target_regression_value, class_index, so 2 means class_index.
TEST(ReadLeafPayload, VariantsAndTheirRefusals) {
  // Wraps a payload in the default leaf node and its tree so that only the payload varies.
  const auto tree = [](const std::string& leaf) { return node_tree(leaf_node(leaf)); };
  // JSON names a null where a float is expected as null, and CBOR names it as Option value, hence
  // the second message. An integer such as 4 is taken as a float, but a class index must be a
  // whole integer, so 2.0 is refused. An empty values list and a stray value key in a class_index
  // payload are both accepted.
  run({
      {"class index positional", tree(R"(["class_index", 2, 1.0])"), ""},
      {"tag last with an extra key",
       tree(R"({"class_index": 1, "class_value": 2.0, "value": "ignored", "prediction_kind": "class_index"})"), ""},
      {"tag by position", tree(R"({"prediction_kind": 2, "class_index": 1, "class_value": 2.0})"), ""},
      {"empty multi-target values", tree(R"({"prediction_kind": "multi_target_regression_value", "values": []})"), ""},
      {"integer value", tree(R"({"prediction_kind": "regression_value", "value": 4})"), ""},
      {"tag position out of range", tree(R"({"prediction_kind": 3})"),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"unknown tag", tree(R"({"prediction_kind": "probability"})"),
       "unknown variant `probability`, expected one of `regression_value`, `multi_target_regression_value`, `class_index`"},
      {"null value", tree(R"({"prediction_kind": "regression_value", "value": null})"), "invalid type: null, expected f64",
       "invalid type: Option value, expected f64"},
      {"null among values", tree(R"({"prediction_kind": "multi_target_regression_value", "values": [1, null]})"),
       "invalid type: null, expected f64", "invalid type: Option value, expected f64"},
      {"values not a sequence", tree(R"({"prediction_kind": "multi_target_regression_value", "values": "x"})"),
       "invalid type: string \"x\", expected a sequence"},
      {"tag alone", tree(R"(["regression_value"])"),
       "invalid length 0, expected struct variant LeafPayload::RegressionValue with 1 element"},
      {"one value too many", tree(R"(["regression_value", 1, 2])"), "invalid length 2, expected 1 element in sequence"},
      {"fractional class index", tree(R"(["class_index", 2.0, 1.0])"),
       "invalid type: floating point `2.0`, expected usize"},
      {"both class fields absent", tree(R"({"prediction_kind": "class_index"})"), "missing field `class_index`"},
  });
}

TEST(ReadNodeParts, StatsChildrenAndMultiwayRecords) {
  // Each builder puts one part into an otherwise valid tree: the stats of a leaf, the children of
  // a binary branch, or the split and branches of a multiway node.
  const auto stats = [](const std::string& s) { return node_tree(leaf_node(kLeaf, s)); };
  const auto children = [](const std::string& c) { return node_tree(binary_node(kNumericSplit, c)); };
  const auto multiway = [](const std::string& split, const std::string& branches) {
    return node_tree(R"({"kind": "multiway_branch", "node_id": 0, "depth": 0, "split": )" + split + R"(, "branches": )" +
                     branches + R"(, "unmatched_leaf": )" + kLeaf + R"(, "stats": )" + kStats + "}");
  };
  // split_type here is arbitrary text, which a multiway split accepts.
  const std::string multiway_split = R"({"split_type": "anything", "feature_index": 1, "feature_name": "f1", "comparison_dtype": "uint16"})";
  // NodeStats has five positions: sample_count, then four optionals that the positional form must
  // fill, with null where a value is absent. Bins are u16, so 65535 reads and 65536 does not.
  // Repeated or unordered bins and an empty branch list are not refused, and a positional branch
  // such as [3, 2] may stand beside keyed ones.
  run({
      {"stats positional with nulls", stats("[10, null, null, null, null]"), ""},
      {"stats with integer floats", stats(R"({"sample_count": 10, "impurity": 1, "class_counts": [3, 0, 2.5], "weight": 1})"), ""},
      {"stats short", stats("[10]"), "invalid length 1, expected struct NodeStats with 5 elements"},
      {"stats long", stats("[10, null, null, null, null, 1]"), "invalid length 6, expected 5 elements in sequence"},
      {"stats without sample count", stats(R"({"impurity": 0.5})"), "missing field `sample_count`"},
      {"optional field twice, first null", stats(R"({"sample_count": 10, "gain": null, "gain": 0.1})"), "duplicate field `gain`"},
      {"class counts not a sequence", stats(R"({"sample_count": 10, "class_counts": 3})"),
       "invalid type: integer `3`, expected a sequence"},
      {"class count not a number", stats(R"({"sample_count": 10, "class_counts": ["a"]})"),
       "invalid type: string \"a\", expected f64"},
      {"stats of another kind", stats("7"), "invalid type: integer `7`, expected struct NodeStats"},
      {"children positional", children("[4, 7]"), ""},
      {"children short", children("[4]"), "invalid length 1, expected struct BinaryChildren with 2 elements"},
      {"children long", children("[4, 7, 9]"), "invalid length 3, expected 2 elements in sequence"},
      {"children without left", children(R"({"right": 7})"), "missing field `left`"},
      {"children left twice", children(R"({"left": 4, "left": 5, "right": 7})"), "duplicate field `left`"},
      {"branches in any order, bins repeated",
       multiway(multiway_split, R"([{"bin": 65535, "child": 1}, [3, 2], {"bin": 3, "child": 4}])"), ""},
      {"empty branches", multiway(multiway_split, "[]"), ""},
      {"bin past 16 bits", multiway(multiway_split, R"([{"bin": 65536, "child": 1}])"),
       "invalid value: integer `65536`, expected u16"},
      {"negative bin", multiway(multiway_split, R"([{"bin": -1, "child": 1}])"), "invalid value: integer `-1`, expected u16"},
      {"fractional bin", multiway(multiway_split, R"([{"bin": 3.0, "child": 1}])"),
       "invalid type: floating point `3.0`, expected u16"},
      {"branches as a map", multiway(multiway_split, "{}"), "invalid type: map, expected a sequence"},
      {"multiway split short", multiway(R"(["anything", 1])", "[]"),
       "invalid length 2, expected struct MultiwaySplit with 4 elements"},
  });
}

TEST(ReadBinarySplit, VariantsAndTheirRefusals) {
  const auto tree = [](const std::string& split) { return node_tree(binary_node(split)); };
  // An oblique split without operator and threshold. Cases either append them or close the object
  // as it is. Its four lists have lengths 2, 2, 3 and 2, and the reader does not require them to
  // match.
  const std::string oblique_head =
      R"({"split_type": "oblique_linear_combination", "feature_indices": [1, 2], "feature_names": ["a", "b"], "weights": [0.5, 1, 2], "missing_directions": ["up", "down"])";
  // Binary splits take the split_type positions numeric_bin_threshold 0, boolean_test 1 and
  // oblique_linear_combination 2. An optional field keeps its position in the positional form, so
  // the numeric split needs six body elements, with null for a missing upper bound. Keys of
  // another variant, such as threshold_bin in a boolean test, are dropped even when their values
  // would not fit that variant.
  run({
      {"numeric keyed", tree(kNumericSplit), ""},
      {"numeric without upper bound", tree(R"(["numeric_bin_threshold", 2, "f2", "<=", 17, null, "uint16"])"), ""},
      {"boolean positional", tree(R"(["boolean_test", 4, "f4", "a", "b"])"), ""},
      {"tag last, other variant's key dropped",
       tree(R"({"feature_index": 4, "feature_name": "f4", "threshold_bin": "x", "false_child_semantics": "a", "true_child_semantics": "b", "split_type": "boolean_test"})"),
       ""},
      {"oblique lists of any lengths", tree(oblique_head + R"(, "operator": "<=", "threshold": 1})"), ""},
      {"tag by position", tree(R"({"split_type": 2, "feature_indices": [], "feature_names": [], "weights": [], "missing_directions": [], "operator": "<=", "threshold": 0.5})"),
       ""},
      {"bin at 16 bits", tree(R"(["numeric_bin_threshold", 2, "f2", "<=", 65535, 0.5, "uint16"])"), ""},
      {"bin past 16 bits", tree(R"(["numeric_bin_threshold", 2, "f2", "<=", 65536, 0.5, "uint16"])"),
       "invalid value: integer `65536`, expected u16"},
      {"fractional bin", tree(R"(["numeric_bin_threshold", 2, "f2", "<=", 17.0, 0.5, "uint16"])"),
       "invalid type: floating point `17.0`, expected u16"},
      {"negative feature index", tree(R"(["boolean_test", -3, "f", "a", "b"])"), "invalid value: integer `-3`, expected usize"},
      {"boolean feature index", tree(R"(["boolean_test", true, "f", "a", "b"])"),
       "invalid type: boolean `true`, expected usize"},
      {"upper bound twice", tree(R"({"split_type": "numeric_bin_threshold", "threshold_upper_bound": null, "threshold_upper_bound": 1})"),
       "duplicate field `threshold_upper_bound`"},
      {"upper bound left out of the array", tree(R"(["numeric_bin_threshold", 2, "f2", "<=", 17, 0.5])"),
       "invalid length 5, expected struct variant BinarySplit::NumericBinThreshold with 6 elements"},
      {"boolean short", tree(R"(["boolean_test", 4, "f4", "a"])"),
       "invalid length 3, expected struct variant BinarySplit::BooleanTest with 4 elements"},
      {"boolean long", tree(R"(["boolean_test", 4, "f4", "a", "b", "c"])"), "invalid length 5, expected 4 elements in sequence"},
      {"unknown tag", tree(R"({"split_type": "Boolean_Test"})"),
       "unknown variant `Boolean_Test`, expected one of `numeric_bin_threshold`, `boolean_test`, `oblique_linear_combination`"},
      {"tag position out of range", tree(R"({"split_type": 3})"),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"split of another kind", tree("7"), "invalid type: integer `7`, expected internally tagged enum BinarySplit"},
      {"empty split", tree("{}"), "missing field `split_type`"},
      {"oblique without operator and threshold", tree(oblique_head + "}"), "missing field `operator`"},
      {"oblique null threshold", tree(oblique_head + R"(, "operator": "<=", "threshold": null})"),
       "invalid type: null, expected f64", "invalid type: Option value, expected f64"},
      {"oblique list of another kind", tree(R"({"split_type": "oblique_linear_combination", "weights": 1})"),
       "invalid type: integer `1`, expected a sequence"},
      {"integer for a text", tree(R"(["boolean_test", 4, 4, "a", "b"])"), "invalid type: integer `4`, expected a string"},
  });
}

// For tree bodies, an oblivious tag with node-tree fields is missing depth, and a node tree
// ignores an extra depth key. The positional oblivious tree reads its levels, leaf indexing and
// leaf up to the leaf's stats [4], whose single element is refused against five.
TEST(ReadObliviousTree, LevelsSplitsAndTreeBodies) {
  // Oblivious splits admit only numeric_bin_threshold and boolean_test, so positions run from 0 to
  // 1. They add two u8 bits, so 256 and 1.0 are refused. The numeric form is eight body elements
  // long. When bits are absent, the boolean form names bit_when_false first and the numeric form
  // names bit_when_true.
  run({
      {"numeric split positional", oblivious_tree(R"(["numeric_bin_threshold", 3, "f3", "<=", 9, null, "uint16", 1, 0])"), ""},
      {"boolean split keyed in any order",
       oblivious_tree(R"({"split_type": "boolean_test", "feature_index": 3, "feature_name": "f3", "bit_when_true": 1, "bit_when_false": 0})"),
       ""},
      {"bit past 8 bits", oblivious_tree(R"(["boolean_test", 3, "f3", 0, 256])"), "invalid value: integer `256`, expected u8"},
      {"fractional bit", oblivious_tree(R"(["boolean_test", 3, "f3", 0, 1.0])"),
       "invalid type: floating point `1.0`, expected u8"},
      {"oblique is no oblivious split", oblivious_tree(R"({"split_type": "oblique_linear_combination"})"),
       "unknown variant `oblique_linear_combination`, expected `numeric_bin_threshold` or `boolean_test`"},
      {"tag position out of range", oblivious_tree(R"({"split_type": 2})"),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"numeric split short", oblivious_tree(R"(["numeric_bin_threshold", 3, "f3", "<=", 9, null, "uint16", 1])"),
       "invalid length 7, expected struct variant ObliviousSplit::NumericBinThreshold with 8 elements"},
      {"boolean split long", oblivious_tree(R"(["boolean_test", 3, "f3", 0, 1, 1])"),
       "invalid length 5, expected 4 elements in sequence"},
      {"boolean bits absent", oblivious_tree(R"({"split_type": "boolean_test", "feature_index": 3, "feature_name": "f3"})"),
       "missing field `bit_when_false`"},
      {"numeric bits absent",
       oblivious_tree(R"({"split_type": "numeric_bin_threshold", "feature_index": 3, "feature_name": "f3", "operator": "<=", "threshold_bin": 9, "comparison_dtype": "uint16"})"),
       "missing field `bit_when_true`"},
      {"split as a number", oblivious_tree("7"), "invalid type: integer `7`, expected internally tagged enum ObliviousSplit"},
      {"oblivious tag with node-tree fields",
       R"({"representation": "oblivious_levels", "tree_id": 0, "weight": 1.0, "root_node_id": 0, "nodes": []})",
       "missing field `depth`"},
      {"node tree with an extra depth",
       R"({"representation": "node_tree", "tree_id": 0, "weight": 1.0, "depth": 4, "root_node_id": 0, "nodes": []})", ""},
      {"positional oblivious tree",
       R"(["oblivious_levels", 0, 1.0, 5, [[0, ["boolean_test", 3, "f3", 0, 1], [10, null, null, null, null]]], ["msb_first", "f"], [[0, ["class_index", 1, 2.0], [4]]]])",
       "invalid length 1, expected struct NodeStats with 5 elements"},
      {"positional node tree short", R"(["node_tree", 0, 1.0, 0])",
       "invalid length 3, expected struct variant TreeDefinition::NodeTree with 4 elements"},
      {"levels as a map", R"({"representation": "oblivious_levels", "levels": {}})", "invalid type: map, expected a sequence"},
      {"negative tree id", R"({"representation": "node_tree", "tree_id": -1})", "invalid value: integer `-1`, expected usize"},
      {"whole float tree id", R"({"representation": "node_tree", "tree_id": 2.0})",
       "invalid type: floating point `2.0`, expected usize"},
      {"null weight", R"({"representation": "node_tree", "tree_id": 0, "weight": null})", "invalid type: null, expected f64",
       "invalid type: Option value, expected f64"},
      {"empty tree", "[]", "missing field `representation`"},
      {"tree without a tag", R"({"tree_id": 0})", "missing field `representation`"},
  });
}

// The tag of a tree definition is read straight from the input, so its refusals come with the
// JSON position at the tag, and an integer is no tag.
TEST(ReadTreeDefinition, TagReadStraightFromTheInput) {
  struct JsonCase {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Positions are those of the tag itself. Column 20 is the integer 0, and column 27 is the
  // closing quote of forest, so the "x" key after it is never reached. Column 49 is the colon of
  // the second representation key, so a duplicate is refused before its value.
  const JsonCase json_cases[] = {
      {"integer tag", R"({"representation": 0})", "invalid type: integer `0`, expected variant identifier at line 1 column 20"},
      {"unknown tag", R"({"representation": "forest", "x": 1})",
       "unknown variant `forest`, expected `node_tree` or `oblivious_levels` at line 1 column 27"},
      {"tag twice", R"({"representation": "node_tree", "representation": "node_tree"})",
       "duplicate field `representation` at line 1 column 49"},
      {"tree of another kind", "true", "invalid type: boolean `true`, expected internally tagged enum TreeDefinition at line 1 column 4"},
  };
  for (const JsonCase& c : json_cases) {
    auto read = read_json<TreeDefinition>(c.text);
    // Unlike run, nothing is appended here: each expected text already carries the column where
    // the tag stood.
    EXPECT_EQ(read ? "ok" : read.error().text(), c.expected) << c.name;
  }
  const auto semantic = [](const std::string& text) { return "Semantic(None, \"" + text + "\")"; };
  struct CborCase {
    const char* name;
    Bytes bytes;
    std::string expected;
  };
  // A CBOR tag must be text or bytes. A semantic tag in front of it is skipped, so the bytes
  // "nodes" are read and refused as an unknown variant. A byte-string tag that is not valid UTF-8
  // still reaches the variant check, while a text tag with the same problem is Syntax(1), just
  // past the one-byte array header. A semantic tag, byte string, null or bignum in place of the
  // whole tree is named by the kind the decoder saw.
  const CborCase cbor_cases[] = {
      {"integer tag", cat({map(1), text("representation"), uint(0)}),
       semantic("invalid type: integer `0`, expected str or bytes")},
      {"tag behind a semantic tag", cat({map(1), bytes("representation"), tag(7), bytes("nodes")}),
       semantic("unknown variant `nodes`, expected `node_tree` or `oblivious_levels`")},
      {"tag bytes that are not UTF-8", cat({array(1), bytes("\xFF" "A")}),
       semantic("unknown variant `\xEF\xBF\xBD" "A`, expected `node_tree` or `oblivious_levels`")},
      {"tag text that is not UTF-8", cat({array(1), raw({0x62, 0xC3, 0x28})}), "Syntax(1)"},
      {"tree behind a semantic tag", cat({tag(7), map(0)}),
       semantic("invalid type: enum, expected internally tagged enum TreeDefinition")},
      {"tree as a byte string", bytes("ab"), semantic("invalid type: byte array, expected internally tagged enum TreeDefinition")},
      {"tree as null", null(), semantic("invalid type: Option value, expected internally tagged enum TreeDefinition")},
      {"tree as a bignum", cat({tag(2), bytes(std::string("\x01\x00", 2))}),
       semantic("invalid type: integer `256` as u128, expected internally tagged enum TreeDefinition")},
      {"indefinite empty array", raw({0x9F, 0xFF}), semantic("missing field `representation`")},
      {"tag longer than the scratch buffer", cat({array(1), text(std::string(4097, 'n'))}),
       semantic("invalid type: string, expected str or bytes")},
  };
  for (const CborCase& c : cbor_cases) {
    auto read = read_cbor<TreeDefinition>(c.bytes);
    EXPECT_EQ(read ? "ok" : read.error().debug(), c.expected) << c.name;
  }
}

// Inside a tree (always buffered) CBOR keys may be field positions or byte strings, texts may come
// as byte strings, integers are floats, and no semantic tag may stand anywhere.
TEST(ReadTreeDefinition, BufferedCborKeysValuesAndTags) {
  const auto semantic = [](const std::string& text) { return "Semantic(None, \"" + text + "\")"; };
  const Bytes leaf = cbor_of_json(kLeaf);
  const Bytes stats = cbor_of_json(kStats);
  // A five-pair tree map around one node. weight is the integer 1, which inside a tree stands for
  // a float.
  const auto tree_of = [](const Bytes& node) {
    return cat({map(5), text("representation"), text("node_tree"), text("tree_id"), uint(0), text("weight"), uint(1),
                text("root_node_id"), uint(0), text("nodes"), array(1), node});
  };
  struct BytesCase {
    const char* name;
    Bytes bytes;
    std::string expected;
  };
  // Node keys 0 to 3 are the positions of node_id, depth, leaf and stats in the leaf body, so
  // uint(0) followed by uint(3) sets node_id to 3. A position past the last field is ignored like
  // an unknown key, but giving one field both by position and by name is a duplicate. A 5000-byte
  // key is simply unknown here, whereas a straight read refuses a 4097-byte key.
  const BytesCase cases[] = {
      {"body keyed by positions", tree_of(cat({map(5), text("kind"), text("leaf"), uint(0), uint(3), uint(1), uint(1),
                                               uint(2), leaf, uint(3), stats})),
       "ok"},
      {"position past the fields ignored", tree_of(cat({map(6), text("kind"), text("leaf"), uint(9), text("x"), uint(0),
                                                        uint(3), uint(1), uint(1), uint(2), leaf, uint(3), stats})),
       "ok"},
      {"position and name of one field", tree_of(cat({map(3), text("kind"), text("leaf"), uint(0), uint(3), text("node_id"),
                                                      uint(3)})),
       semantic("duplicate field `node_id`")},
      {"negative key", tree_of(cat({map(2), text("kind"), text("leaf"), neg(0), uint(3)})),
       semantic("invalid type: integer `-1`, expected field identifier")},
      {"float key", tree_of(cat({map(2), text("kind"), text("leaf"), f64(1.5), uint(3)})),
       semantic("invalid type: floating point `1.5`, expected field identifier")},
      {"byte-string tag and keys, texts as bytes",
       tree_of(cat({map(6), bytes("kind"), bytes("binary_branch"), bytes("node_id"), uint(0), bytes("depth"), uint(0),
                    bytes("split"),
                    cat({map(5), bytes("split_type"), bytes("boolean_test"), uint(0), uint(4), bytes("feature_name"),
                         bytes("f4"), uint(2), bytes("a"), uint(3), bytes("b")}),
                    bytes("children"), cbor_of_json(kChildren), bytes("stats"), stats})),
       "ok"},
      {"text bytes that are not UTF-8",
       tree_of(cat({array(6), text("binary_branch"), uint(0), uint(0),
                    cat({array(5), text("boolean_test"), uint(4), bytes("\xFF"), text("a"), text("b")}),
                    cbor_of_json(kChildren), stats})),
       semantic("invalid value: byte array, expected a string")},
      {"long key inside a tree is unknown",
       tree_of(cat({map(6), text("kind"), text("leaf"), text(std::string(5000, 'k')), uint(1), uint(0), uint(3), uint(1),
                    uint(1), uint(2), leaf, uint(3), stats})),
       "ok"},
      {"semantic tag inside a tree",
       tree_of(cat({map(5), text("kind"), text("leaf"), uint(0), tag(1), uint(3), uint(1), uint(1), uint(2), leaf, uint(3), stats})),
       semantic("untagged and internally tagged enums do not support enum input")},
      {"bignum inside a tree", tree_of(cat({map(2), text("kind"), text("leaf"), uint(0), tag(2), bytes(std::string("\x01\x00", 2))})),
       semantic("invalid type: integer `256` as u128, expected any value")},
      {"unknown simple value inside a tree", tree_of(cat({map(2), text("kind"), text("leaf"), text("x"), raw({0xF0})})),
       semantic("invalid type: simple, expected known simple value")},
      {"indefinite items inside definite ones",
       tree_of(cat({raw({0xBF}), text("kind"), text("leaf"), text("node_id"), uint(3), text("depth"), uint(1), text("leaf"),
                    raw({0x9F}), text("regression_value"), f64(0.5), raw({0xFF}), text("stats"), raw({0x9F}), uint(10),
                    null(), raw({0xF7}), null(), null(), raw({0xFF, 0xFF})})),
       "ok"},
  };
  // The last case mixes an indefinite map and indefinite arrays inside definite items. 0xF7, which
  // is undefined, fills one optional stats position, and the final two break bytes close the stats
  // array and then the node map.
  for (const BytesCase& c : cases) {
    auto read = read_cbor<TreeDefinition>(c.bytes);
    EXPECT_EQ(read ? "ok" : read.error().debug(), c.expected) << c.name;
  }
}

// A tree list read straight from CBOR also takes a byte string, which can only stand for no trees.
TEST(ReadTreeDefinitionList, EmptyAndByteStringLists) {
  // A CBOR cursor over an empty byte string, read as a tree list, gives an empty list.
  const Bytes empty_bytes = bytes("");
  support::CborCursor from_bytes(empty_bytes);
  auto none = read_tree_definition_list(from_bytes);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A one-byte string yields the integer 7 as the first element, which is refused as a tree
  // definition.
  const Bytes one_byte = bytes("\x07");
  support::CborCursor from_byte(one_byte);
  auto refused = read_tree_definition_list(from_byte);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().debug(),
            "Semantic(None, \"invalid type: integer `7`, expected internally tagged enum TreeDefinition\")");

  // Whitespace between the brackets is allowed for an empty JSON list.
  support::JsonCursor json("[ ]");
  auto empty = read_tree_definition_list(json);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // JSON has no byte-string case, so an object is refused at column 1 as a map.
  support::JsonCursor map_text("{}");
  auto not_a_list = read_tree_definition_list(map_text);
  ASSERT_FALSE(not_a_list.has_value());
  EXPECT_EQ(not_a_list.error().text(), "invalid type: map, expected a sequence at line 1 column 1");
}

// Every tree record, written as the writers lay it out, reads back into the records it came from,
// from JSON text and from CBOR.
// Every record kind inside a tree, with its tag first as the writers put it.
const std::string kEveryRecordList = R"json([
  {"representation": "node_tree", "tree_id": 0, "weight": 1.0, "root_node_id": 0, "nodes": [
    {"kind": "binary_branch", "node_id": 0, "depth": 0,
     "split": {"split_type": "numeric_bin_threshold", "feature_index": 2, "feature_name": "f2", "operator": "<=", "threshold_bin": 17, "threshold_upper_bound": 0.25, "comparison_dtype": "uint16"},
     "children": {"left": 1, "right": 2}, "stats": {"sample_count": 10, "impurity": 0.5, "gain": 0.125, "class_counts": [4.0, 6.0]}},
    {"kind": "binary_branch", "node_id": 1, "depth": 1,
     "split": {"split_type": "boolean_test", "feature_index": 0, "feature_name": "f0", "false_child_semantics": "left", "true_child_semantics": "right"},
     "children": {"left": 3, "right": 4}, "stats": {"sample_count": 4, "variance": 2.5}},
    {"kind": "binary_branch", "node_id": 2, "depth": 1,
     "split": {"split_type": "oblique_linear_combination", "feature_indices": [0, 2], "feature_names": ["f0", "f2"], "weights": [0.5, -1.5], "missing_directions": ["left", "node"], "operator": "<=", "threshold": 1e-7},
     "children": {"left": 5, "right": 6}, "stats": {"sample_count": 6, "class_counts": []}},
    {"kind": "leaf", "node_id": 3, "depth": 2, "leaf": {"prediction_kind": "regression_value", "value": -0.0}, "stats": {"sample_count": 1}},
    {"kind": "leaf", "node_id": 4, "depth": 2, "leaf": {"prediction_kind": "multi_target_regression_value", "values": [1.0, 1e16]}, "stats": {"sample_count": 3}},
    {"kind": "multiway_branch", "node_id": 5, "depth": 2,
     "split": {"split_type": "multiway_bin", "feature_index": 1, "feature_name": "f1", "comparison_dtype": "uint16"},
     "branches": [{"bin": 0, "child": 6}, {"bin": 65535, "child": 7}],
     "unmatched_leaf": {"prediction_kind": "class_index", "class_index": 1, "class_value": 2.0}, "stats": {"sample_count": 2}},
    {"kind": "leaf", "node_id": 6, "depth": 3, "leaf": {"prediction_kind": "class_index", "class_index": 0, "class_value": 1.0}, "stats": {"sample_count": 1}}
  ]},
  {"representation": "oblivious_levels", "tree_id": 0, "weight": 1.0, "depth": 2,
   "levels": [
     {"level": 0, "split": {"split_type": "numeric_bin_threshold", "feature_index": 3, "feature_name": "f3", "operator": "<=", "threshold_bin": 9, "threshold_upper_bound": null, "comparison_dtype": "uint16", "bit_when_true": 1, "bit_when_false": 0}, "stats": {"sample_count": 8}},
     {"level": 1, "split": {"split_type": "boolean_test", "feature_index": 4, "feature_name": "f4", "bit_when_false": 0, "bit_when_true": 255}, "stats": {"sample_count": 8}}],
   "leaf_indexing": {"bit_order": "msb_first", "index_formula": "sum(bit[level] << (depth - 1 - level))"},
   "leaves": [{"leaf_index": 0, "leaf": {"prediction_kind": "regression_value", "value": 0.5}, "stats": {"sample_count": 2}}]}
])json";

TEST(ReadTreeDefinition, EveryRecordReadsBack) {
  // The expected records mirror kEveryRecordList entry by entry. Child 7 of the multiway node has
  // no node of its own, and the reader accepts it without checking such references.
  const std::string& node_text = kEveryRecordList;
  using binary_split::BooleanTest;
  using binary_split::NumericBinThreshold;
  using binary_split::ObliqueLinearCombination;
  // These wrap a variant body in the record that holds it in value, so the expectations can be
  // written with designated initializers.
  const auto leaf_of = [](auto body) { LeafPayload p; p.value = body; return p; };
  const auto split_of = [](auto body) { BinarySplit s; s.value = body; return s; };
  const auto node_of = [](auto body) { NodeTreeNode n; n.value = body; return n; };
  TreeDefinition node_tree_def;
  // Optional stats fields that the text leaves out stay at their defaults. class_counts given as
  // an empty list is expected as a present, empty vector.
  node_tree_def.value = TreeDefinition::NodeTree{
      .tree_id = 0, .weight = 1.0, .root_node_id = 0,
      .nodes = {
          node_of(NodeTreeNode::BinaryBranch{
              .node_id = 0, .depth = 0,
              .split = split_of(NumericBinThreshold{.feature_index = 2, .feature_name = "f2", .operator_ = "<=", .threshold_bin = 17,
                                                    .threshold_upper_bound = 0.25, .comparison_dtype = "uint16"}),
              .children = {.left = 1, .right = 2},
              .stats = {.sample_count = 10, .impurity = 0.5, .gain = 0.125, .class_counts = std::vector<double>{4.0, 6.0}}}),
          node_of(NodeTreeNode::BinaryBranch{
              .node_id = 1, .depth = 1,
              .split = split_of(BooleanTest{.feature_index = 0, .feature_name = "f0", .false_child_semantics = "left",
                                            .true_child_semantics = "right"}),
              .children = {.left = 3, .right = 4},
              .stats = {.sample_count = 4, .variance = 2.5}}),
          node_of(NodeTreeNode::BinaryBranch{
              .node_id = 2, .depth = 1,
              .split = split_of(ObliqueLinearCombination{.feature_indices = {0, 2}, .feature_names = {"f0", "f2"},
                                                         .weights = {0.5, -1.5}, .missing_directions = {"left", "node"},
                                                         .operator_ = "<=", .threshold = 1e-7}),
              .children = {.left = 5, .right = 6},
              .stats = {.sample_count = 6, .class_counts = std::vector<double>{}}}),
          node_of(NodeTreeNode::Leaf{.node_id = 3, .depth = 2, .leaf = leaf_of(LeafPayload::RegressionValue{-0.0}),
                                     .stats = {.sample_count = 1}}),
          node_of(NodeTreeNode::Leaf{.node_id = 4, .depth = 2,
                                     .leaf = leaf_of(LeafPayload::MultiTargetRegressionValue{{1.0, 1e16}}),
                                     .stats = {.sample_count = 3}}),
          node_of(NodeTreeNode::MultiwayBranch{
              .node_id = 5, .depth = 2,
              .split = {.split_type = "multiway_bin", .feature_index = 1, .feature_name = "f1", .comparison_dtype = "uint16"},
              .branches = {{.bin = 0, .child = 6}, {.bin = 65535, .child = 7}},
              .unmatched_leaf = leaf_of(LeafPayload::ClassIndex{.class_index = 1, .class_value = 2.0}),
              .stats = {.sample_count = 2}}),
          node_of(NodeTreeNode::Leaf{.node_id = 6, .depth = 3,
                                     .leaf = leaf_of(LeafPayload::ClassIndex{.class_index = 0, .class_value = 1.0}),
                                     .stats = {.sample_count = 1}}),
      }};
  // level0 leaves threshold_upper_bound unset because the text gives it as null.
  ObliviousSplit level0;
  level0.value = ObliviousSplit::NumericBinThreshold{.feature_index = 3, .feature_name = "f3", .operator_ = "<=",
                                                     .threshold_bin = 9, .comparison_dtype = "uint16",
                                                     .bit_when_true = 1, .bit_when_false = 0};
  ObliviousSplit level1;
  // bit_when_true 255 is the largest u8. The text gives bit_when_false before it, which shows that
  // key order is free.
  level1.value = ObliviousSplit::BooleanTest{.feature_index = 4, .feature_name = "f4", .bit_when_false = 0, .bit_when_true = 255};
  TreeDefinition oblivious_def;
  oblivious_def.value = TreeDefinition::ObliviousLevels{
      .tree_id = 0, .weight = 1.0, .depth = 2,
      .levels = {{.level = 0, .split = level0, .stats = {.sample_count = 8}}, {.level = 1, .split = level1, .stats = {.sample_count = 8}}},
      .leaf_indexing = {.bit_order = "msb_first", .index_formula = "sum(bit[level] << (depth - 1 - level))"},
      .leaves = {{.leaf_index = 0, .leaf = leaf_of(LeafPayload::RegressionValue{0.5}), .stats = {.sample_count = 2}}}};
  const std::vector<TreeDefinition> expected{node_tree_def, oblivious_def};

  support::JsonCursor json(node_text);
  auto from_json = read_tree_definition_list(json);
  ASSERT_TRUE(from_json.has_value()) << from_json.error().text();
  // Equality does not tell -0.0 from 0.0, so the sign of node 3's regression value is checked
  // separately with signbit.
  EXPECT_EQ(*from_json, expected);
  const auto& negative_zero = std::get<LeafPayload::RegressionValue>(
      std::get<NodeTreeNode::Leaf>(std::get<TreeDefinition::NodeTree>((*from_json)[0].value).nodes[3].value).leaf.value);
  EXPECT_TRUE(std::signbit(negative_zero.value));

  // The CBOR read goes through the converted form of the same text and is held to the same
  // expected records.
  const Bytes cbor = cbor_of_json(node_text);
  support::CborCursor cursor(cbor);
  auto from_cbor = read_tree_definition_list(cursor);
  ASSERT_TRUE(from_cbor.has_value()) << from_cbor.error().debug();
  EXPECT_EQ(*from_cbor, expected);
}

// Reads a list and records a failure without stopping the test. On failure it returns an empty
// list, so the comparison that follows fails as well.
std::vector<TreeDefinition> read_json_list(const std::string& text) {
  support::JsonCursor cursor(text);
  auto read = read_tree_definition_list(cursor);
  EXPECT_TRUE(read.has_value()) << read.error().text();
  return read.value_or(std::vector<TreeDefinition>{});
}

// The CBOR counterpart of read_json_list converts the text first, then reads the bytes through a
// cursor.
std::vector<TreeDefinition> read_cbor_list(const std::string& text) {
  const Bytes bytes = cbor_of_json(text);
  support::CborCursor cursor(bytes);
  auto read = read_tree_definition_list(cursor);
  EXPECT_TRUE(read.has_value()) << read.error().debug();
  return read.value_or(std::vector<TreeDefinition>{});
}

// A tagged record with its tag first is read straight from the input; one whose tag stands behind
// another key is read from a buffer. Both ways give the same records.
TEST(ReadTreeDefinition, StraightAndBufferedReadsAgree) {
  // Moves every tag behind an extra key by rewriting each {"tag_key": opening as {"unknown": 0,
  // "tag_key":. A record that was read straight must then be read from a buffer.
  std::string behind = kEveryRecordList;
  for (const std::string tag_key : {"representation", "kind", "prediction_kind", "split_type"}) {
    const std::string tag = "{\"" + tag_key + "\":";
    // After each replacement the search resumes past the inserted text, so the same opening is not
    // found and rewritten again.
    for (std::size_t at = behind.find(tag); at != std::string::npos; at = behind.find(tag, at + tag.size() + 13)) {
      behind.replace(at, 1, "{\"unknown\": 0, ");
    }
  }
  // Makes sure the rewrite reached at least the leaf payloads instead of silently changing
  // nothing.
  ASSERT_NE(behind.find("{\"unknown\": 0, \"prediction_kind\":"), std::string::npos);
  const std::vector<TreeDefinition> straight = read_json_list(kEveryRecordList);
  ASSERT_EQ(straight.size(), 2u);
  EXPECT_EQ(read_json_list(behind), straight);
  // All four reads, straight or buffered and JSON or CBOR, must give the two records of
  // kEveryRecordList.
  EXPECT_EQ(read_cbor_list(behind), straight);
  EXPECT_EQ(read_cbor_list(kEveryRecordList), straight);
}

// A straight read that gives up deep inside a record (here at a key it does not know, after the
// nodes) leaves the nesting budget as it found it: many such records in a row still read.
TEST(ReadTreeDefinitionList, RecordsGivenUpLateKeepTheBudget) {
  const std::string tree = node_tree(binary_node(kNumericSplit));
  // Cutting the final brace places the unknown key at tree level after nodes, and its value nests
  // two more levels.
  const std::string late = tree.substr(0, tree.size() - 1) + R"(, "unknown": [[0]]})";
  std::string list = "[";
  // JSON accepts 127 nesting levels in all (see the hostile-input test). If each record leaked
  // even one level, the budget would run out long before the 300th record.
  for (int i = 0; i < 300; ++i) list += (i == 0 ? "" : ", ") + late;
  list += "]";
  // Each of the 300 expected records equals the tree read on its own, so the unknown key leaves no
  // trace in the result.
  const std::vector<TreeDefinition> expected(300, read_json_list("[" + tree + "]").at(0));
  EXPECT_EQ(read_json_list(list), expected);
  EXPECT_EQ(read_cbor_list(list), expected);
}

// Input built to exhaust the reader: nesting at the budget and one past it, lengths announced far
// beyond the bytes present, malformed text inside a tree.
TEST(ReadTreeDefinitionList, HostileInputIsRefusedWithoutHarm) {
  const std::string tree_head = R"([{"representation": "node_tree", "tree_id": 0, "weight": 1.0, "root_node_id": 0, "nodes": [], "x": )";
  // Builds a tree whose unknown key x holds the given number of nested arrays, so that value is
  // buffered at that depth.
  const auto json_nested = [&](int arrays) {
    return tree_head + std::string(static_cast<std::size_t>(arrays), '[') + std::string(static_cast<std::size_t>(arrays), ']') + "}]";
  };
  const auto json_outcome = [](const std::string& text) {
    support::JsonCursor cursor(text);
    auto read = read_tree_definition_list(cursor);
    return read ? std::string("ok") : read.error().message;
  };
  // The list and the tree take two levels; a buffered unknown key counts.
  EXPECT_EQ(json_outcome(json_nested(125)), "ok");
  // One more array, making 128 levels together with the list and the tree, is refused with the
  // recursion limit.
  EXPECT_EQ(json_outcome(json_nested(126)), "recursion limit exceeded");
  // Text inside an unknown value is still checked even though the value is otherwise ignored. A
  // lone leading surrogate escape and invalid UTF-8 bytes are both refused.
  EXPECT_EQ(json_outcome(tree_head + "\"\\ud800\"}]"), "lone leading surrogate in hex escape");
  EXPECT_EQ(json_outcome(tree_head + "\"\xED\xA0\x80\"}]"), "invalid UTF-8 in string");

  // The tree map announces five pairs and ends on the nodes key, so each case supplies the value
  // for nodes.
  const Bytes cbor_head = cat({array(1), map(5), text("representation"), text("node_tree"), text("tree_id"), uint(0),
                               text("weight"), uint(1), text("root_node_id"), uint(0), text("nodes")});
  const auto cbor_outcome = [](const Bytes& bytes) {
    support::CborCursor cursor(bytes);
    auto read = read_tree_definition_list(cursor);
    return read ? std::string("ok") : read.error().debug();
  };
  // In CBOR each 0x81 opens a one-element array, and the 0x00 at the innermost level is the
  // integer 0.
  const auto cbor_nested = [&](int arrays) {
    Bytes out = cbor_head;
    out.insert(out.end(), static_cast<std::size_t>(arrays), 0x81);
    out.push_back(0x00);
    return out;
  };
  // The list and the tree map take two levels; 256 levels in all are accepted, 257 are not.
  EXPECT_EQ(cbor_outcome(cbor_nested(254)), "Semantic(None, \"invalid type: sequence, expected variant identifier\")");
  // 255 arrays make 257 levels with the list and the tree map, and hit the limit. With 254 the
  // nesting passes, and the read fails afterwards because the first node's tag position holds an
  // array.
  EXPECT_EQ(cbor_outcome(cbor_nested(255)), "RecursionLimitExceeded");
  // Each oversized header below announces a length far beyond the bytes present, and the read ends
  // with this end-of-input error.
  const std::string eof = "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })";
  // A top-level list announcing a huge length is still read element by element, so its first
  // element, an empty map, is refused for lacking representation.
  EXPECT_EQ(cbor_outcome(cat({raw({0x9B, 0x10, 0, 0, 0, 0, 0, 0, 0}), map(0)})),
            "Semantic(None, \"missing field `representation`\")");
  // The same happens for a huge array of nodes, a huge text string and a huge map: each runs out
  // of bytes.
  EXPECT_EQ(cbor_outcome(cat({cbor_head, raw({0x9B, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x00})})), eof);
  EXPECT_EQ(cbor_outcome(cat({cbor_head, raw({0x7B, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x61})})), eof);
  EXPECT_EQ(cbor_outcome(cat({array(1), raw({0xBB, 0x10, 0, 0, 0, 0, 0, 0, 0}), text("kind")})), eof);
  // Invalid UTF-8 in a text string is a syntax error at the offset where the string starts, which
  // is the length of cbor_head.
  EXPECT_EQ(cbor_outcome(cat({cbor_head, raw({0x62, 0xC3, 0x28})})), "Syntax(" + std::to_string(cbor_head.size()) + ")");
}

}  // namespace
}  // namespace veltrane::ir
