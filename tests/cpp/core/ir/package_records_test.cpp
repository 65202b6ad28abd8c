/*
 * Tests the package record descriptions through two walkers that exist only in these tests.
 * LinePrinter walks values and writes flat "path=value" lines. TypeWalker walks types through
 * their field descriptions alone and checks each description for consistency. Both collect a set
 * of "struct …", "struct variant …" and "internally tagged enum …" texts. The tests compare those
 * sets with one hand-kept list, built alongside a fully populated package. Further tests cover key
 * order and presence rules, exact tag lookup, key-driven field filling with first-missing-field
 * detection, and deep copy and clone.
 */
#include "core/ir/package_records.h"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/check.h"

namespace veltrane::ir {
namespace {

// ---- Test-only generic walkers -------------------------------------------------------------

template <class T>
constexpr bool is_scalar_field_type =
    std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint8_t> ||
    std::is_same_v<T, double> || std::is_same_v<T, bool> || std::is_same_v<T, std::string>;

// Builds the text for one variant of a union. For example, PostprocessingStep::Identity gives
// "unit variant PostprocessingStep::Identity", and LeafPayload::ClassIndex gives "struct variant
// LeafPayload::ClassIndex (2)". Both walkers and all_package_texts use this same format, so their
// sets can be compared directly.
template <TaggedUnion U, class V>
std::string variant_text() {
  const std::string qualified = std::string(U::kName) + "::" + std::string(V::kName);
  return is_unit_variant<V> ? "unit variant " + qualified
                            : "struct variant " + qualified + " (" + std::to_string(field_count<V>) + ")";
}

// The count comes from field_count, so a field added to a record changes its text (for example
// "struct NodeStats (5)"). The entry in all_package_texts must then be updated too.
template <DescribedRecord R>
std::string record_text() {
  return "struct " + std::string(R::kName) + " (" + std::to_string(field_count<R>) + ")";
}

// A union's text carries no count; its shape is covered by the texts of its variants.
template <TaggedUnion U>
std::string union_text() {
  return "internally tagged enum " + std::string(U::kName);
}

// Writes "path=value" lines by the writing rules: a union's tag entry first, then fields in
// declared order; an absent optional field is skipped or written as null as its description says.
// It also records the expecting text of every record, variant and union it meets.
class LinePrinter {
 public:
  // Kept in the order written; the tests index into it and compare it positionally.
  std::vector<std::string> lines;
  // A set, so a record met many times (such as the NodeStats of every node) leaves one entry.
  std::set<std::string> met;

  // The branch is chosen at compile time. A union's tag line and its active variant's fields are
  // written under the same path, and a record's fields go under that path. Each element of a list
  // goes under path[i]. Any other type must be one of the scalar field types.
  template <class T>
  void value(const std::string& path, const T& v) {
    if constexpr (TaggedUnion<T>) {
      met.insert(union_text<T>());
      // Visits the active alternative of the union's value member. The tag line is pushed before
      // any body field, so a union's tag always comes first.
      std::visit(
          [&](const auto& body) {
            using V = std::remove_cvref_t<decltype(body)>;
            met.insert(variant_text<T, V>());
            // With an empty path this gives "kind=leaf". Nested under a field it gives, for
            // example, "leaf.prediction_kind=regression_value".
            lines.push_back(join(path, T::kTagKey) + "=" + std::string(tag_of(v)));
            // The body's fields share the tag's prefix rather than nesting under a variant name. A
            // union therefore prints as one flat record, tag included.
            fields(path, body);
          },
          v.value);
    } else if constexpr (DescribedRecord<T>) {
      met.insert(record_text<T>());
      fields(path, v);
    } else if constexpr (is_list_v<T>) {
      // An empty list still writes "path=[]", so it stays distinct from an absent optional, which
      // writes nothing or "null". A non-empty list writes only its elements.
      if (v.empty()) {
        lines.push_back(path + "=[]");
      }
      for (std::size_t i = 0; i < v.size(); ++i) {
        value(path + "[" + std::to_string(i) + "]", v[i]);
      }
    } else {
      // Fails compilation for any field type outside is_scalar_field_type. A new field type needs
      // both an entry there and a scalar overload below.
      static_assert(is_scalar_field_type<T>, "a field of a type no writer knows");
      lines.push_back(path + "=" + scalar(v));
    }
  }

  // for_each_field hands over each field's description f and its member value v, in declared
  // order; the field's path is prefix.key.
  template <DescribedRecord R>
  void fields(const std::string& prefix, const R& record) {
    for_each_field(record, [&](const auto& f, const auto& v) {
      const std::string path = join(prefix, f.key);
      // A present optional is written as its inner value at the same path. An absent one writes
      // "path=null" only when its description says NullWhenAbsent, and otherwise writes no line,
      // so its key disappears. BinarySplit::NumericBinThreshold{} keeps threshold_upper_bound as
      // null, while Aggregation{} drops base_score.
      if constexpr (is_optional_v<std::remove_cvref_t<decltype(v)>>) {
        if (v.has_value()) {
          value(path, *v);
        } else if (f.presence == Presence::NullWhenAbsent) {
          lines.push_back(path + "=null");
        }
      } else {
        value(path, v);
      }
    });
  }

 private:
  // An empty prefix marks the top level: join("", "producer") is "producer", and join("producer",
  // "library") is "producer.library".
  static std::string join(const std::string& prefix, std::string_view key) {
    return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
  }
  static std::string scalar(const std::string& v) { return v; }
  static std::string scalar(bool v) { return v ? "true" : "false"; }
  // std::to_chars without a format writes the shortest text that reads back to the same double. So
  // 0.5 prints "0.5" and 0.125 prints "0.125", with no trailing zeros; result.ptr marks the end of
  // the written characters.
  static std::string scalar(double v) {
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v);
    return std::string(buffer.data(), result.ptr);
  }
  // One overload serves every unsigned width. Widening to uint64 picks a single to_string
  // overload, so 65535 prints as "65535" and 255 as "255".
  template <class T>
    requires std::is_unsigned_v<T>
  static std::string scalar(T v) {
    return std::to_string(static_cast<std::uint64_t>(v));
  }
};

// A fresh printer with an empty path, so top-level keys carry no prefix.
template <class T>
std::vector<std::string> print(const T& v) {
  LinePrinter printer;
  printer.value("", v);
  return printer.lines;
}

// The top-level keys a record or union writes, in written order.
template <class T>
std::vector<std::string> written_keys(const T& v) {
  // Each line's key is the text before the first '.', '=' or '['. Thus "stats.sample_count=10" and
  // "stats.class_counts=[]" both give "stats", and "model.trees[0]..." gives "model".
  std::vector<std::string> keys;
  for (const std::string& line : print(v)) {
    const std::string key = line.substr(0, line.find_first_of(".=["));
    // Comparing with the last key alone is enough because all lines of one field are written
    // contiguously. The result therefore keeps write order with one entry per field.
    if (keys.empty() || keys.back() != key) {
      keys.push_back(key);
    }
  }
  return keys;
}

// Walks the types reachable from T through the field descriptions alone, collecting the expecting
// text of every record, variant and union, and checking each description's own consistency.
class TypeWalker {
 public:
  std::set<std::string> met;
  std::vector<std::string> fixed_width_fields;
  std::vector<std::string> problems;

  // Works on types, not values, so it reaches every variant and every optional field whatever an
  // instance holds. Optional and list types add no text; they are unwrapped to their element type.
  template <class T>
  void walk() {
    if constexpr (TaggedUnion<T>) {
      // A false second from insert means this union was already walked. Returning here keeps each
      // type's fields checked once, even when many records refer to it.
      if (!met.insert(union_text<T>()).second) {
        return;
      }
      // Receives each variant type wrapped in a type carrier, together with its index in the
      // union.
      for_each_variant_type<T>([&](auto type, std::size_t index) {
        using V = typename decltype(type)::type;
        static_assert(VariantBody<V>, "every variant carries its tag text");
        met.insert(variant_text<T, V>());
        // Looks the tag up by text. A position other than this variant's own index means the
        // lookup lands on another variant, so two variants share the tag.
        if (variant_position<T>(V::kTag) != index) {
          problems.push_back(std::string(T::kName) + ": tag " + std::string(V::kTag) + " not unique");
        }
        // The tag and the body fields are written at one level. A body field with the tag's key
        // would produce two entries under one key.
        if (field_position<V>(T::kTagKey).has_value()) {
          problems.push_back(std::string(T::kName) + "::" + std::string(V::kName) + " has a field named like the tag");
        }
        // The owner text "Union::Variant" prefixes any problem found in this variant's fields.
        record_fields<V>(std::string(T::kName) + "::" + std::string(V::kName));
      });
    } else if constexpr (DescribedRecord<T>) {
      // Fields are checked only the first time the record is met.
      if (met.insert(record_text<T>()).second) {
        record_fields<T>(std::string(T::kName));
      }
    } else if constexpr (is_optional_v<T>) {
      walk<typename IsOptional<T>::Value>();
    } else if constexpr (is_list_v<T>) {
      walk<typename IsList<T>::Element>();
    } else {
      // A type that is not a union, record, optional, list or known scalar stops compilation.
      static_assert(is_scalar_field_type<T>, "a field of a type no reader knows");
    }
  }

 private:
  // For each field, checks that its key is unique within the record, the same way as tags. The
  // description's optional() must agree with whether the member is a std::optional; otherwise the
  // writer and a reader could disagree on whether the key may be absent.
  template <DescribedRecord R>
  void record_fields(const std::string& owner) {
    for_each_field_description<R>([&](const auto& f, std::size_t position) {
      using Value = typename std::remove_cvref_t<decltype(f)>::ValueType;
      if (field_position<R>(f.key) != position) {
        problems.push_back(owner + ": key " + std::string(f.key) + " not unique");
      }
      if (f.optional() != is_optional_v<Value>) {
        problems.push_back(owner + "." + std::string(f.key) + ": presence does not match the member type");
      }
      // Collects every field described as Fixed64. The first test expects exactly one,
      // TrainingMetadata.seed.
      if (f.unsigned_name == UnsignedName::Fixed64) {
        fixed_width_fields.push_back(owner + "." + std::string(f.key));
      }
      // Recurses into the field's type, so nested records and unions are described and checked as
      // well.
      walk<Value>();
    });
  }
};

// ---- A fully populated package: every optional present, every variant used ----------------

NodeStats full_stats() { return {.sample_count = 12, .impurity = 0.25, .gain = 0.5, .class_counts = std::vector{4.0, 8.0}, .variance = 1.5}; }

// Every union variant appears at least once except CategoricalEncoder::Fisher, because the encoder
// field holds only Table; the second test prints Fisher separately. The node ids and children are
// test data only; nothing here walks the tree structure.
ModelPackageIr full_package() {
  const LeafPayload regression{LeafPayload::RegressionValue{0.5}};
  const LeafPayload multi{LeafPayload::MultiTargetRegressionValue{{1.0, 2.0}}};
  // ClassIndex takes two fields, which all_package_texts records as "(2)".
  const LeafPayload class_index{LeafPayload::ClassIndex{1, 7.0}};

  TreeDefinition::NodeTree node_tree{.tree_id = 0, .weight = 1.0, .root_node_id = 0, .nodes = {}};
  // The nodes cover each NodeTreeNode variant and each BinarySplit variant. Branch bin 65535 on
  // node 3 is checked later as "model.trees[0].nodes[3].branches[1].bin=65535".
  node_tree.nodes = {
      {NodeTreeNode::BinaryBranch{.node_id = 0,
                                  .depth = 0,
                                  .split = {BinarySplit::NumericBinThreshold{.feature_index = 0,
                                                                             .feature_name = "f0",
                                                                             .operator_ = "<=",
                                                                             .threshold_bin = 3,
                                                                             .threshold_upper_bound = 0.75,
                                                                             .comparison_dtype = "uint16"}},
                                  .children = {1, 2},
                                  .stats = full_stats()}},
      {NodeTreeNode::BinaryBranch{.node_id = 1,
                                  .depth = 1,
                                  .split = {BinarySplit::BooleanTest{.feature_index = 1,
                                                                     .feature_name = "f1",
                                                                     .false_child_semantics = "left",
                                                                     .true_child_semantics = "right"}},
                                  .children = {3, 4},
                                  .stats = full_stats()}},
      {NodeTreeNode::BinaryBranch{.node_id = 2,
                                  .depth = 1,
                                  .split = {BinarySplit::ObliqueLinearCombination{.feature_indices = {0, 1},
                                                                                  .feature_names = {"f0", "f1"},
                                                                                  .weights = {0.5, -1.0},
                                                                                  .missing_directions = {"left", "node"},
                                                                                  .operator_ = "<=",
                                                                                  .threshold = 0.125}},
                                  .children = {5, 6},
                                  .stats = full_stats()}},
      {NodeTreeNode::MultiwayBranch{.node_id = 3,
                                    .depth = 2,
                                    .split = {"bin_equals", 0, "f0", "uint16"},
                                    .branches = {{.bin = 0, .child = 7}, {.bin = 65535, .child = 8}},
                                    .unmatched_leaf = regression,
                                    .stats = full_stats()}},
      {NodeTreeNode::Leaf{.node_id = 4, .depth = 2, .leaf = multi, .stats = full_stats()}},
      {NodeTreeNode::Leaf{.node_id = 5, .depth = 2, .leaf = class_index, .stats = full_stats()}},
  };

  // This optional is left absent on purpose: threshold_upper_bound = std::nullopt must print as
  // "model.trees[1].levels[0].split.threshold_upper_bound=null". bit_when_false = 255 is checked
  // as printed text.
  TreeDefinition::ObliviousLevels oblivious{
      .tree_id = 0,
      .weight = 1.0,
      .depth = 2,
      .levels = {{.level = 0,
                  .split = {ObliviousSplit::NumericBinThreshold{.feature_index = 0,
                                                                .feature_name = "f0",
                                                                .operator_ = "<=",
                                                                .threshold_bin = 2,
                                                                .threshold_upper_bound = std::nullopt,
                                                                .comparison_dtype = "uint16",
                                                                .bit_when_true = 0,
                                                                .bit_when_false = 255}},
                  .stats = full_stats()},
                 {.level = 1,
                  .split = {ObliviousSplit::BooleanTest{
                      .feature_index = 1, .feature_name = "f1", .bit_when_false = 0, .bit_when_true = 1}},
                  .stats = full_stats()}},
      .leaf_indexing = {"level_0_most_significant", "sum(bit << level)"},
      .leaves = {{.leaf_index = 0, .leaf = regression, .stats = full_stats()}},
  };

  // f0 is reused in input_schema.features and in the categorical raw_features.
  const InputFeature f0{.index = 0, .name = "f0", .dtype = "float64", .logical_type = "numeric", .nullable = true};
  const OutputField output{.name = "prediction", .kind = "value", .shape = {1}, .dtype = "float64"};

  // trees holds one tree of each representation. The seed is written as a hex literal, but the
  // unsigned writer prints decimal, so the test looks for "training_metadata.seed=2953150189".
  ModelPackageIr package{
      .ir_version = "1.0.0",
      .format_name = "veltrane-ir",
      .producer = {"veltrane", "0.1.0", "cpp", "linux"},
      .model = {.algorithm = "gbm",
                .task = "classification",
                .tree_type = "cart",
                .representation = "node_tree",
                .num_features = 2,
                .num_outputs = 1,
                .supports_missing = true,
                .supports_categorical = true,
                .is_ensemble = true,
                .trees = {{node_tree}, {oblivious}},
                .aggregation = {.kind = "sum", .tree_weights = {0.1, 0.1}, .normalize_by_weight_sum = false, .base_score = 0.5}},
      .input_schema = {.feature_count = 2, .features = {f0}, .ordering = "by_index", .input_tensor_layout = "row_major",
                       .accepts_feature_names = true},
      .output_schema = {.raw_outputs = {output}, .final_outputs = {output}, .class_order = std::vector{0.0, 7.0}},
      .inference_options = {.numeric_precision = "float64",
                            .threshold_comparison = "leq_left_gt_right",
                            .nan_policy = "not_supported",
                            .bool_encoding = {{"false"}, {"true"}},
                            .tie_breaking = {"lowest_class_index", "first"},
                            .determinism = {true, "deterministic"}},
      .preprocessing = {.included_in_model = true,
                        .numeric_binning = {.kind = "rank_bins",
                                            .features = {{FeatureBinning::Numeric{0, {{0, 0.25}, {1, 0.75}}}},
                                                         {FeatureBinning::Binary{1}}}},
                        .categorical = CategoricalTransformSection{
                            .raw_feature_count = 3,
                            .raw_features = {f0},
                            .strategy = "dummy",
                            .categorical_features = std::vector<std::uint64_t>{1, 2},
                            .target_smoothing = 20.0,
                            .encoder = {CategoricalEncoder::Table{
                                .column_names = {"a", "b", "c"},
                                .numeric_features = {0},
                                .dummy_specs = {{.feature_index = 1, .categories = {"x", "y"}}},
                                .target_specs = {{.feature_index = 2, .priors = {0.5}, .mapping = {{"u", {0.25}}}}}}}},
                        .notes = "bins"},
      .postprocessing = {.raw_output_kind = "class_index",
                         .steps = {{PostprocessingStep::Identity{}},
                                   {PostprocessingStep::MapClassIndexToLabel{{0.0, 7.0}}}}},
      .training_metadata = {.algorithm = "gbm",
                            .task = "classification",
                            .tree_type = "cart",
                            .criterion = "second_order",
                            .canaries = 2,
                            .compute_oob = false,
                            .max_depth = 8,
                            .min_samples_split = 2,
                            .min_samples_leaf = 1,
                            .n_trees = 2,
                            .max_features = 2,
                            .seed = 0xB0057EEDULL,
                            .oob_score = 0.9,
                            .class_labels = std::vector{0.0, 7.0},
                            .learning_rate = 0.1,
                            .bootstrap = false,
                            .top_gradient_fraction = 0.2,
                            .other_gradient_fraction = 0.1},
      .integrity = {.serialization = "json", .canonical_json = true, .compatibility = {"0.1.0", {"node_tree"}}},
  };
  // Returned by value; the clone test takes a fresh copy of this package and reads its categorical
  // section.
  return package;
}

// Every record, variant and union of the package, with its declared field count.
const std::set<std::string>& all_package_texts() {
  // Built once on first call. Comparison is by set, so order is free, but every count in
  // parentheses must equal field_count of that type. A field added to or removed from a record
  // must be mirrored here.
  static const std::set<std::string> texts = {
      // package and section records
      "struct ModelPackageIr (11)", "struct ProducerMetadata (4)", "struct ModelSection (11)",
      "struct Aggregation (4)", "struct InputSchema (5)", "struct InputFeature (5)", "struct OutputSchema (3)",
      "struct OutputField (4)", "struct InferenceOptions (6)", "struct BoolEncoding (2)", "struct TieBreaking (2)",
      "struct Determinism (2)", "struct PreprocessingSection (4)", "struct NumericBinning (2)",
      "struct NumericBinBoundary (2)", "struct CategoricalTransformSection (6)", "struct CategoricalDummyFeature (2)",
      "struct CategoricalTargetFeature (3)", "struct CategoricalMappingEntry (2)",
      "struct CategoricalFisherFeature (2)", "struct CategoricalRankEntry (2)", "struct PostprocessingSection (2)",
      "struct TrainingMetadata (18)", "struct IntegritySection (3)", "struct Compatibility (2)",
      // section unions
      "internally tagged enum FeatureBinning", "struct variant FeatureBinning::Numeric (2)",
      "struct variant FeatureBinning::Binary (1)", "internally tagged enum CategoricalEncoder",
      "struct variant CategoricalEncoder::Table (4)", "struct variant CategoricalEncoder::Fisher (3)",
      "internally tagged enum PostprocessingStep", "unit variant PostprocessingStep::Identity",
      "struct variant PostprocessingStep::MapClassIndexToLabel (1)",
      // tree records
      "struct BinaryChildren (2)", "struct MultiwaySplit (4)", "struct MultiwayBranch (2)", "struct NodeStats (5)",
      "struct ObliviousLevel (3)", "struct LeafIndexing (2)", "struct IndexedLeaf (3)",
      // tree unions
      "internally tagged enum TreeDefinition", "struct variant TreeDefinition::NodeTree (4)",
      "struct variant TreeDefinition::ObliviousLevels (6)", "internally tagged enum NodeTreeNode",
      "struct variant NodeTreeNode::Leaf (4)", "struct variant NodeTreeNode::BinaryBranch (5)",
      "struct variant NodeTreeNode::MultiwayBranch (6)", "internally tagged enum BinarySplit",
      "struct variant BinarySplit::NumericBinThreshold (6)", "struct variant BinarySplit::BooleanTest (4)",
      "struct variant BinarySplit::ObliqueLinearCombination (6)", "internally tagged enum ObliviousSplit",
      "struct variant ObliviousSplit::NumericBinThreshold (8)", "struct variant ObliviousSplit::BooleanTest (4)",
      "internally tagged enum LeafPayload", "struct variant LeafPayload::RegressionValue (1)",
      "struct variant LeafPayload::MultiTargetRegressionValue (1)", "struct variant LeafPayload::ClassIndex (2)",
  };
  // Both walker tests compare their met sets with this one set.
  return texts;
}

// ---- Tests ---------------------------------------------------------------------------------

TEST(IrRecords, EveryRecordAndUnionOfThePackageIsDescribed) {
  // Walks types only, so this checks the descriptions independently of any value.
  TypeWalker walker;
  walker.walk<ModelPackageIr>();
  // Fails on a type reachable from ModelPackageIr but missing here, or on a listed type no longer
  // reachable.
  EXPECT_EQ(walker.met, all_package_texts());
  // gtest evaluates the streamed message only when the expectation fails, so front() is reached
  // only when problems is non-empty.
  EXPECT_TRUE(walker.problems.empty()) << walker.problems.front();
  // Only the seed is a fixed-width integer; every other unsigned field is a machine word.
  EXPECT_EQ(walker.fixed_width_fields, std::vector<std::string>{"TrainingMetadata.seed"});
}

// Checks that the value printer reaches the same set of types as the type walker, then checks
// selected lines and deep equality.
TEST(IrRecords, AFullyPopulatedPackageIsWalkedThroughEveryVariant) {
  LinePrinter printer;
  const ModelPackageIr package = full_package();
  printer.value("", package);
  // The encoder is a single field, so the fisher variant gets a walk of its own.
  printer.value("encoder", CategoricalEncoder{CategoricalEncoder::Fisher{{"a"}, {0}, {{1, {{"x", 2.0}}}}}});
  // The package together with this extra Fisher value must meet exactly the full list.
  EXPECT_EQ(printer.met, all_package_texts());

  const std::vector<std::string>& lines = printer.lines;
  // ASSERT stops the test here, before lines[0..2] are indexed, if too few lines were written.
  ASSERT_GE(lines.size(), 3u);
  // The first lines follow ModelPackageIr's declared order: ir_version, format_name, then
  // producer's first field.
  EXPECT_EQ(lines[0], "ir_version=1.0.0");
  EXPECT_EQ(lines[1], "format_name=veltrane-ir");
  EXPECT_EQ(lines[2], "producer.library=veltrane");
  // Linear search, so the checks below ignore position and test only that the line exists.
  const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  // TreeDefinition's tag key is "representation", written under the tree's own path.
  EXPECT_TRUE(has("model.trees[0].representation=node_tree"));
  EXPECT_TRUE(has("model.trees[0].nodes[0].kind=binary_branch"));
  EXPECT_TRUE(has("model.trees[0].nodes[0].split.split_type=numeric_bin_threshold"));
  EXPECT_TRUE(has("model.trees[1].levels[0].split.threshold_upper_bound=null"));
  EXPECT_TRUE(has("model.trees[0].nodes[3].branches[1].bin=65535"));
  EXPECT_TRUE(has("model.trees[1].levels[0].split.bit_when_false=255"));
  EXPECT_TRUE(has("training_metadata.seed=2953150189"));
  EXPECT_TRUE(has("postprocessing.steps[0].op=identity"));

  // Equality and copies are deep.
  ModelPackageIr copy = package;
  EXPECT_EQ(copy, package);
  // std::get works here because trees[0] holds a NodeTree. If the copy shared nodes with the
  // original, the package would change as well and EXPECT_NE would fail.
  std::get<TreeDefinition::NodeTree>(copy.model.trees[0].value).nodes[0].value = NodeTreeNode::Leaf{};
  EXPECT_NE(copy, package);
}

// Checks that a union's tag line comes first and that a nested union writes its own tag under its
// field's path.
TEST(IrRecords, AUnionWritesItsTagFirstAndNestedPayloadsTheirOwn) {
  const NodeTreeNode leaf{NodeTreeNode::Leaf{
      .node_id = 3, .depth = 2, .leaf = {LeafPayload::RegressionValue{0.5}}, .stats = {.sample_count = 10}}};
  // The same entries, in the same order, as the compact JSON
  // {"kind":"leaf","node_id":3,"depth":2,"leaf":{"prediction_kind":"regression_value","value":0.5},"stats":{"sample_count":10}}
  const std::vector<std::string> expected = {
      "kind=leaf", "node_id=3", "depth=2", "leaf.prediction_kind=regression_value", "leaf.value=0.5",
      "stats.sample_count=10",
  };
  // Compared as a whole vector, so both content and order are checked.
  EXPECT_EQ(print(leaf), expected);
  // Four fields and the tag: the CBOR map of five entries.
  EXPECT_EQ(written_field_count(std::get<NodeTreeNode::Leaf>(leaf.value)), 4u);
}

// Checks, case by case, which top-level keys are written when optional fields are absent, empty or
// set.
TEST(IrRecords, OptionalFieldsAreOmittedOrNulledAsDescribedAndKeepTheirPosition) {
  using Keys = std::vector<std::string>;
  // Three optionals are set, in an order different from the declared one. The expected keys still
  // come out as max_depth, class_labels, learning_rate, because writing follows declared order.
  TrainingMetadata gbm{.algorithm = "gbm", .task = "regression", .tree_type = "cart", .criterion = "mean"};
  gbm.learning_rate = 0.1;
  gbm.max_depth = 4;
  // An empty vector is a present value, so class_labels is written as "class_labels=[]" rather
  // than dropped.
  gbm.class_labels = std::vector<double>{};
  // An empty but present column list, as opposed to the default CategoricalTransformSection where
  // it is absent.
  CategoricalTransformSection with_list{.strategy = "dummy"};
  with_list.categorical_features = std::vector<std::uint64_t>{};
  PreprocessingSection categorical;
  categorical.categorical = with_list;
  OutputSchema classifier;
  classifier.class_order = std::vector{0.0, 1.0};

  // Pairs each case's name with the written and expected keys, so a failure reports which case
  // broke.
  struct Case {
    const char* name;
    Keys written;
    Keys expected;
  };
  // The default NumericBinThreshold case keeps threshold_upper_bound because that field is
  // null-marked. The "multiway node without branches" case still lists branches because an empty
  // list writes "branches=[]".
  const Case cases[] = {
      {"aggregation without base_score", written_keys(Aggregation{}),
       {"kind", "tree_weights", "normalize_by_weight_sum"}},
      {"aggregation with base_score", written_keys(Aggregation{.base_score = 0.5}),
       {"kind", "tree_weights", "normalize_by_weight_sum", "base_score"}},
      {"regression output schema", written_keys(OutputSchema{}), {"raw_outputs", "final_outputs"}},
      {"classifier output schema", written_keys(classifier), {"raw_outputs", "final_outputs", "class_order"}},
      {"numeric preprocessing", written_keys(PreprocessingSection{}), {"included_in_model", "numeric_binning", "notes"}},
      {"categorical preprocessing", written_keys(categorical),
       {"included_in_model", "numeric_binning", "categorical", "notes"}},
      {"categorical section without a column list", written_keys(CategoricalTransformSection{}),
       {"raw_feature_count", "raw_features", "strategy", "target_smoothing", "encoder"}},
      {"categorical section with an empty column list", written_keys(with_list),
       {"raw_feature_count", "raw_features", "strategy", "categorical_features", "target_smoothing", "encoder"}},
      {"training metadata with only the fixed keys", written_keys(TrainingMetadata{}),
       {"algorithm", "task", "tree_type", "criterion", "canaries", "compute_oob"}},
      {"training metadata with options set", written_keys(gbm),
       {"algorithm", "task", "tree_type", "criterion", "canaries", "compute_oob", "max_depth", "class_labels",
        "learning_rate"}},
      {"identity step", written_keys(PostprocessingStep{PostprocessingStep::Identity{}}), {"op"}},
      {"binary feature binning", written_keys(FeatureBinning{FeatureBinning::Binary{4}}), {"kind", "feature_index"}},
      {"numeric feature binning", written_keys(FeatureBinning{FeatureBinning::Numeric{}}),
       {"kind", "feature_index", "boundaries"}},
      {"bin boundary", written_keys(NumericBinBoundary{}), {"bin", "upper_bound"}},
      {"stats with only the sample count", written_keys(NodeStats{.sample_count = 1}), {"sample_count"}},
      {"stats with empty class counts", written_keys(NodeStats{.class_counts = std::vector<double>{}}),
       {"sample_count", "class_counts"}},
      {"numeric split without an upper bound", written_keys(BinarySplit{BinarySplit::NumericBinThreshold{}}),
       {"split_type", "feature_index", "feature_name", "operator", "threshold_bin", "threshold_upper_bound",
        "comparison_dtype"}},
      {"multiway node without branches", written_keys(NodeTreeNode{NodeTreeNode::MultiwayBranch{}}),
       {"kind", "node_id", "depth", "split", "branches", "unmatched_leaf", "stats"}},
      {"numeric oblivious split", written_keys(ObliviousSplit{ObliviousSplit::NumericBinThreshold{}}),
       {"split_type", "feature_index", "feature_name", "operator", "threshold_bin", "threshold_upper_bound",
        "comparison_dtype", "bit_when_true", "bit_when_false"}},
      {"boolean oblivious split", written_keys(ObliviousSplit{ObliviousSplit::BooleanTest{}}),
       {"split_type", "feature_index", "feature_name", "bit_when_false", "bit_when_true"}},
  };
  // The case name is streamed with each expectation, so a failing case is identified.
  for (const Case& c : cases) {
    EXPECT_EQ(c.written, c.expected) << c.name;
  }

  // The absent upper bound keeps its key with a null value; empty lists stay empty lists.
  EXPECT_EQ(print(BinarySplit{BinarySplit::NumericBinThreshold{}})[5], "threshold_upper_bound=null");
  EXPECT_EQ(print(NodeStats{.class_counts = std::vector<double>{}})[1], "class_counts=[]");

  // The CBOR map length: entries actually written, the null-marked field always counted.
  EXPECT_EQ(written_field_count(Aggregation{}), 3u);
  // Setting base_score adds its entry, giving 4.
  EXPECT_EQ(written_field_count(Aggregation{.base_score = 0.5}), 4u);
  // Only sample_count is written; NodeStats' other four fields are absent and omitted.
  EXPECT_EQ(written_field_count(NodeStats{}), 1u);
  // All six fields are counted, including the absent upper bound, because it is written as null.
  EXPECT_EQ(written_field_count(BinarySplit::NumericBinThreshold{}), 6u);
  // Six keys always written plus three optionals set (max_depth, class_labels, learning_rate)
  // gives 9.
  EXPECT_EQ(written_field_count(gbm), 9u);
  // A unit variant has no body fields, so only the tag would be written.
  EXPECT_EQ(written_field_count(PostprocessingStep::Identity{}), 0u);
}

// Checks each union's tag key and tag list, then exact tag lookup and building a variant from a
// runtime index.
TEST(IrRecords, UnionsMatchTheirTagsByTextOrIndex) {
  struct Case {
    const char* name;
    std::string_view tag_key;
    std::vector<std::string_view> tags;
    std::vector<std::string_view> expected;
  };
  // A template lambda picks U through a type_identity argument and copies the tag array into a
  // vector, so EXPECT_EQ can compare it with the expected list.
  const auto tags = []<class U>(std::type_identity<U>) {
    const auto array = variant_tags<U>();
    return std::vector<std::string_view>(array.begin(), array.end());
  };
  const Case cases[] = {
      {"TreeDefinition", TreeDefinition::kTagKey, tags(std::type_identity<TreeDefinition>{}),
       {"node_tree", "oblivious_levels"}},
      {"NodeTreeNode", NodeTreeNode::kTagKey, tags(std::type_identity<NodeTreeNode>{}),
       {"leaf", "binary_branch", "multiway_branch"}},
      {"BinarySplit", BinarySplit::kTagKey, tags(std::type_identity<BinarySplit>{}),
       {"numeric_bin_threshold", "boolean_test", "oblique_linear_combination"}},
      {"ObliviousSplit", ObliviousSplit::kTagKey, tags(std::type_identity<ObliviousSplit>{}),
       {"numeric_bin_threshold", "boolean_test"}},
      {"LeafPayload", LeafPayload::kTagKey, tags(std::type_identity<LeafPayload>{}),
       {"regression_value", "multi_target_regression_value", "class_index"}},
      {"FeatureBinning", FeatureBinning::kTagKey, tags(std::type_identity<FeatureBinning>{}), {"numeric", "binary"}},
      {"CategoricalEncoder", CategoricalEncoder::kTagKey, tags(std::type_identity<CategoricalEncoder>{}),
       {"table", "fisher"}},
      {"PostprocessingStep", PostprocessingStep::kTagKey, tags(std::type_identity<PostprocessingStep>{}),
       {"identity", "map_class_index_to_label"}},
  };
  // Parallel to cases by index; reordering cases means reordering this array too.
  const std::string_view expected_keys[] = {"representation", "kind", "split_type", "split_type",
                                            "prediction_kind", "kind", "kind", "op"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].tag_key, expected_keys[i]) << cases[i].name;
    EXPECT_EQ(cases[i].tags, cases[i].expected) << cases[i].name;
  }

  // Matching is exact: no case folding, no prefixes.
  EXPECT_EQ(variant_position<NodeTreeNode>("binary_branch"), 1u);
  // The test expects a case change to fail the lookup.
  EXPECT_EQ(variant_position<NodeTreeNode>("Leaf"), std::nullopt);
  // The test expects a prefix of "leaf" to fail the lookup.
  EXPECT_EQ(variant_position<NodeTreeNode>("lea"), std::nullopt);

  // An index selects the variant to build; the union then reports that variant's tag.
  for (std::size_t index = 0; index < variant_count<LeafPayload>; ++index) {
    // with_variant_type turns the runtime index into a type and builds a default value of that
    // variant. The loop checks that the index and the tag round-trip.
    const LeafPayload payload =
        with_variant_type<LeafPayload>(index, [](auto type) { return LeafPayload{typename decltype(type)::type{}}; });
    EXPECT_EQ(payload.value.index(), index);
    EXPECT_EQ(tag_of(payload), variant_tags<LeafPayload>()[index]);
  }
  // LeafPayload has three variants, so index 3 is one past the end; the test expects
  // support::InternalFailure.
  EXPECT_THROW(with_variant_type<LeafPayload>(3, [](auto) { return 0; }), support::InternalFailure);
}

// Simulates a record reader using only the description functions: field_position, visit_field_at
// and for_each_field_description.
TEST(IrRecords, AReaderFillsFieldsByKeyOrPositionAndFindsTheFirstMissingField) {
  // What a record reader does with the description: match each key, set the field it names, and
  // after the last entry report the first required field not seen, in declared order.
  using Split = BinarySplit::NumericBinThreshold;
  Split split;
  // One bit per declared field; a set bit means the reader met that field's key.
  std::bitset<field_count<Split>> seen;
  // Marks the field as seen and writes a marker through visit_field_at: "set" for string fields,
  // 65535 for uint16 fields, nothing for other types. Returns visit_field_at's result, which is
  // false for a position past the last field.
  const auto set_field = [&](std::size_t position) {
    seen.set(position);
    return visit_field_at(split, position, [](const auto&, auto& value) {
      using Value = std::remove_cvref_t<decltype(value)>;
      if constexpr (std::is_same_v<Value, std::string>) {
        value = "set";
      } else if constexpr (std::is_same_v<Value, std::uint16_t>) {
        value = 65535;
      }
    });
  };
  // "Feature_index" and "unknown" find no position and are skipped. The rest mark feature_name,
  // threshold_bin and comparison_dtype (positions 1, 3 and 5 in declared order).
  for (const std::string_view key : {"threshold_bin", "Feature_index", "feature_name", "unknown", "comparison_dtype"}) {
    if (const auto position = field_position<Split>(key)) {
      EXPECT_TRUE(set_field(*position));
    }
  }
  // field_count is one past the last position, so the visit reports no field.
  EXPECT_FALSE(visit_field_at(split, field_count<Split>, [](const auto&, auto&) {}));  // past the fields: unknown
  // threshold_bin is a uint16 field, so it received the marker 65535.
  EXPECT_EQ(split.threshold_bin, 65535);
  EXPECT_EQ(split.feature_name, "set");
  EXPECT_EQ(split.comparison_dtype, "set");

  // Scans in declared order, skips optional fields, and keeps only the first required field not
  // seen. It returns an empty view when none is missing.
  const auto first_missing = [&] {
    std::string_view missing;
    for_each_field_description<Split>([&](const auto& f, std::size_t position) {
      if (missing.empty() && !f.optional() && !seen.test(position)) {
        missing = f.key;
      }
    });
    return missing;
  };
  // feature_index was only given in the wrong case; operator is missing too but comes later.
  EXPECT_EQ(first_missing(), "feature_index");
  // Setting position 0 leaves operator at position 2 as the first required gap.
  set_field(0);
  EXPECT_EQ(first_missing(), "operator");
  // With operator set, only position 4 is unseen, and it is optional.
  set_field(2);
  EXPECT_EQ(first_missing(), "");  // threshold_upper_bound is optional
  // The optional was never visited, so it keeps its empty default.
  EXPECT_EQ(split.threshold_upper_bound, std::nullopt);
}

// Checks that clone() copies the categorical section's nested vectors, so changes to the copy
// leave the original untouched.
TEST(IrRecords, CategoricalSectionCloneIsDeep) {
  // Dereferences the optional categorical section, which the fixture always fills.
  const CategoricalTransformSection original = *full_package().preprocessing.categorical;
  CategoricalTransformSection copy = original.clone();
  EXPECT_EQ(copy, original);
  // Changes a double three levels deep inside the copy's encoder table.
  std::get<CategoricalEncoder::Table>(copy.encoder.value).target_specs[0].mapping[0].encoded[0] = 9.0;
  copy.categorical_features->push_back(5);
  // The original keeps the fixture's 0.25, so the mapping vectors were not shared.
  EXPECT_EQ(std::get<CategoricalEncoder::Table>(original.encoder.value).target_specs[0].mapping[0].encoded[0], 0.25);
  // The original list keeps its two elements after the copy's push_back.
  EXPECT_EQ(original.categorical_features->size(), 2u);
}

}  // namespace
}  // namespace veltrane::ir
