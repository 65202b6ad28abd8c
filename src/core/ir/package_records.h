/*
 * Declares the model package as plain records. Each record names itself in kName and lists in
 * kFields every field's key and member, in the order the fields are written. A record may hold
 * another record, or a list or optional of one, and ModelPackageIr at the root gathers eleven
 * sections. Three records are tagged unions: a std::variant value plus a kTagKey, whose text
 * chooses among the alternatives, each naming its own tag in kTag. Fields marked Absent::Omitted
 * may leave no key, and every record compares member by member through a defaulted operator==.
 */
#pragma once

// The model package: the root ModelPackageIr and its section records. Field descriptions and tags
// follow the conventions of core/ir/fields.h; the tree records are in core/ir/tree_records.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/ir/fields.h"
#include "core/ir/tree_records.h"

namespace veltrane::ir {

// Text fields only, none marked Absent::Omitted, so this record has no optional member; each
// string is kept as written, an empty one included.
struct ProducerMetadata {
  std::string library{};
  std::string library_version{};
  std::string language{};
  std::string platform{};

  static constexpr std::string_view kName = "ProducerMetadata";
  static constexpr auto kFields = std::tuple{
      field("library", &ProducerMetadata::library),
      field("library_version", &ProducerMetadata::library_version),
      field("language", &ProducerMetadata::language),
      field("platform", &ProducerMetadata::platform),
  };
  bool operator==(const ProducerMetadata&) const = default;
};

// How the tree outputs combine: one weight per tree, in tree order.
struct Aggregation {
  std::string kind{};
  std::vector<double> tree_weights{};
  // A required boolean; JsonSource::read_bool takes only the literals true and false, so 1 or the
  // quoted text "true" is refused as not a boolean.
  bool normalize_by_weight_sum = false;
  // Marked Absent::Omitted in kFields, so a package without a base_score key leaves this empty,
  // while an explicit 0.0 makes it engaged; defaulted equality tells the two apart.
  std::optional<double> base_score{};

  static constexpr std::string_view kName = "Aggregation";
  static constexpr auto kFields = std::tuple{
      field("kind", &Aggregation::kind),
      field("tree_weights", &Aggregation::tree_weights),
      field("normalize_by_weight_sum", &Aggregation::normalize_by_weight_sum),
      field("base_score", &Aggregation::base_score, Absent::Omitted),
  };
  bool operator==(const Aggregation&) const = default;
};

struct ModelSection {
  std::string algorithm{};
  std::string task{};
  std::string tree_type{};
  std::string representation{};  // "node_tree" or "oblivious_levels"
  // A count held as uint64; JsonSource::read_unsigned refuses -3 as an invalid value and 3.5 as an
  // invalid type, rather than wrapping or rounding either.
  std::uint64_t num_features = 0;
  std::uint64_t num_outputs = 0;
  bool supports_missing = false;
  bool supports_categorical = false;
  bool is_ensemble = false;
  // Grown one element at a time in JSON: JsonSource::read_list_into emplaces a default
  // TreeDefinition at the end and reads into it, so an empty array gives an empty list.
  std::vector<TreeDefinition> trees{};  // in model order
  Aggregation aggregation{};

  static constexpr std::string_view kName = "ModelSection";
  static constexpr auto kFields = std::tuple{
      field("algorithm", &ModelSection::algorithm),
      field("task", &ModelSection::task),
      field("tree_type", &ModelSection::tree_type),
      field("representation", &ModelSection::representation),
      field("num_features", &ModelSection::num_features),
      field("num_outputs", &ModelSection::num_outputs),
      field("supports_missing", &ModelSection::supports_missing),
      field("supports_categorical", &ModelSection::supports_categorical),
      field("is_ensemble", &ModelSection::is_ensemble),
      field("trees", &ModelSection::trees),
      field("aggregation", &ModelSection::aggregation),
  };
  bool operator==(const ModelSection&) const = default;
};

struct InputFeature {
  // Kept as written; nothing in this record ties it to the feature's place in
  // InputSchema::features, so a reordered list keeps each feature's own index.
  std::uint64_t index = 0;
  std::string name{};
  std::string dtype{};
  std::string logical_type{};
  bool nullable = false;

  static constexpr std::string_view kName = "InputFeature";
  static constexpr auto kFields = std::tuple{
      field("index", &InputFeature::index),
      field("name", &InputFeature::name),
      field("dtype", &InputFeature::dtype),
      field("logical_type", &InputFeature::logical_type),
      field("nullable", &InputFeature::nullable),
  };
  bool operator==(const InputFeature&) const = default;
};

struct InputSchema {
  // Stored apart from features and kept as read, so a count of 5 beside three features is held
  // here as it stands.
  std::uint64_t feature_count = 0;
  std::vector<InputFeature> features{};
  std::string ordering{};
  std::string input_tensor_layout{};
  bool accepts_feature_names = false;

  static constexpr std::string_view kName = "InputSchema";
  static constexpr auto kFields = std::tuple{
      field("feature_count", &InputSchema::feature_count),
      field("features", &InputSchema::features),
      field("ordering", &InputSchema::ordering),
      field("input_tensor_layout", &InputSchema::input_tensor_layout),
      field("accepts_feature_names", &InputSchema::accepts_feature_names),
  };
  bool operator==(const InputSchema&) const = default;
};

struct OutputField {
  std::string name{};
  std::string kind{};
  std::vector<std::uint64_t> shape{};  // the dimensions of one output
  std::string dtype{};

  static constexpr std::string_view kName = "OutputField";
  static constexpr auto kFields = std::tuple{
      field("name", &OutputField::name),
      field("kind", &OutputField::kind),
      field("shape", &OutputField::shape),
      field("dtype", &OutputField::dtype),
  };
  bool operator==(const OutputField&) const = default;
};

struct OutputSchema {
  std::vector<OutputField> raw_outputs{};
  std::vector<OutputField> final_outputs{};
  // With no key this stays std::nullopt, while an empty array gives an engaged empty vector, and
  // equality treats the two as different; labels are doubles, so a label written as 2 is held as
  // 2.0.
  std::optional<std::vector<double>> class_order{};  // classifiers only: labels in class-index order

  static constexpr std::string_view kName = "OutputSchema";
  static constexpr auto kFields = std::tuple{
      field("raw_outputs", &OutputSchema::raw_outputs),
      field("final_outputs", &OutputSchema::final_outputs),
      field("class_order", &OutputSchema::class_order, Absent::Omitted),
  };
  bool operator==(const OutputSchema&) const = default;
};

struct BoolEncoding {
  std::vector<std::string> false_values{};
  std::vector<std::string> true_values{};

  static constexpr std::string_view kName = "BoolEncoding";
  static constexpr auto kFields = std::tuple{
      field("false_values", &BoolEncoding::false_values),
      field("true_values", &BoolEncoding::true_values),
  };
  bool operator==(const BoolEncoding&) const = default;
};

struct TieBreaking {
  std::string classification{};
  std::string argmax{};

  static constexpr std::string_view kName = "TieBreaking";
  static constexpr auto kFields = std::tuple{
      field("classification", &TieBreaking::classification),
      field("argmax", &TieBreaking::argmax),
  };
  bool operator==(const TieBreaking&) const = default;
};

struct Determinism {
  bool guaranteed = false;
  std::string notes{};

  static constexpr std::string_view kName = "Determinism";
  static constexpr auto kFields = std::tuple{
      field("guaranteed", &Determinism::guaranteed),
      field("notes", &Determinism::notes),
  };
  bool operator==(const Determinism&) const = default;
};

struct InferenceOptions {
  std::string numeric_precision{};
  std::string threshold_comparison{};
  std::string nan_policy{};
  BoolEncoding bool_encoding{};
  TieBreaking tie_breaking{};
  Determinism determinism{};

  static constexpr std::string_view kName = "InferenceOptions";
  static constexpr auto kFields = std::tuple{
      field("numeric_precision", &InferenceOptions::numeric_precision),
      field("threshold_comparison", &InferenceOptions::threshold_comparison),
      field("nan_policy", &InferenceOptions::nan_policy),
      field("bool_encoding", &InferenceOptions::bool_encoding),
      field("tie_breaking", &InferenceOptions::tie_breaking),
      field("determinism", &InferenceOptions::determinism),
  };
  bool operator==(const InferenceOptions&) const = default;
};

// One bin of a numeric feature as the package writes it: values up to and including
// `upper_bound` (and above the previous boundary's) fall into `bin`. The package keeps its own
// record so its format does not follow the trained model's preprocessing type.
struct NumericBinBoundary {
  // Held in 16 bits; read with that width as the limit, JsonSource::read_unsigned refuses 65536 or
  // -1 as an invalid value instead of wrapping it.
  std::uint16_t bin = 0;
  // A double, so a boundary written as 4 is held as 4.0; its entry in kFields carries
  // upper_bound_of_bin(), which no other field here has.
  double upper_bound = 0.0;

  static constexpr std::string_view kName = "NumericBinBoundary";
  static constexpr auto kFields = std::tuple{
      field("bin", &NumericBinBoundary::bin),
      field("upper_bound", &NumericBinBoundary::upper_bound).upper_bound_of_bin(),
  };
  bool operator==(const NumericBinBoundary&) const = default;
};

namespace feature_binning {

// The FeatureBinning alternative chosen when the tag under "kind" is "numeric". Written as
// {"kind":"numeric","feature_index":0,"boundaries":[...]} with the tag first, it is read by
// JsonSource straight from the text, without buffering.
struct Numeric {
  std::uint64_t feature_index = 0;
  std::vector<NumericBinBoundary> boundaries{};  // in stored order

  static constexpr std::string_view kName = "Numeric";
  static constexpr std::string_view kTag = "numeric";
  static constexpr auto kFields = std::tuple{
      field("feature_index", &Numeric::feature_index),
      field("boundaries", &Numeric::boundaries),
  };
  bool operator==(const Numeric&) const = default;
};

// The other FeatureBinning alternative, holding only the feature's index. In the positional form
// ["binary", 4], JsonSource takes the first element as the tag and buffers [4] as the body.
struct Binary {
  std::uint64_t feature_index = 0;

  static constexpr std::string_view kName = "Binary";
  static constexpr std::string_view kTag = "binary";
  static constexpr auto kFields = std::tuple{field("feature_index", &Binary::feature_index)};
  bool operator==(const Binary&) const = default;
};

}  // namespace feature_binning

// The binning of one input feature.
struct FeatureBinning {
  using Numeric = feature_binning::Numeric;
  using Binary = feature_binning::Binary;

  // A default-built FeatureBinning holds the first alternative: a Numeric for feature 0 with no
  // boundaries. The tag's text picks an alternative by position through variant_position, and a
  // text that matches none is refused as an unknown tag.
  std::variant<Numeric, Binary> value{};

  static constexpr std::string_view kName = "FeatureBinning";
  // The tag must be the first entry for a straight read, so {"feature_index":2,"kind":"binary"}
  // gives up that attempt and is read by buffering. Buffering finds the tag wherever it stands,
  // refuses a second "kind" as a duplicate field, and refuses an object that has no "kind" as
  // missing it.
  static constexpr std::string_view kTagKey = "kind";
  bool operator==(const FeatureBinning&) const = default;
};

struct NumericBinning {
  // An ordinary text field of this record, unrelated to the "kind" tag key inside each
  // FeatureBinning of features.
  std::string kind{};
  std::vector<FeatureBinning> features{};  // one per input feature

  static constexpr std::string_view kName = "NumericBinning";
  static constexpr auto kFields = std::tuple{
      field("kind", &NumericBinning::kind),
      field("features", &NumericBinning::features),
  };
  bool operator==(const NumericBinning&) const = default;
};

// A dummy-encoded raw column: one encoded column per category, in order.
struct CategoricalDummyFeature {
  std::uint64_t feature_index = 0;
  std::vector<std::string> categories{};

  static constexpr std::string_view kName = "CategoricalDummyFeature";
  static constexpr auto kFields = std::tuple{
      field("feature_index", &CategoricalDummyFeature::feature_index),
      field("categories", &CategoricalDummyFeature::categories),
  };
  bool operator==(const CategoricalDummyFeature&) const = default;
};

struct CategoricalMappingEntry {
  std::string category{};
  // Held as doubles like the priors of its feature; this record does not require encoded and
  // priors to have the same length.
  std::vector<double> encoded{};

  static constexpr std::string_view kName = "CategoricalMappingEntry";
  static constexpr auto kFields = std::tuple{
      field("category", &CategoricalMappingEntry::category),
      field("encoded", &CategoricalMappingEntry::encoded),
  };
  bool operator==(const CategoricalMappingEntry&) const = default;
};

// A target-encoded raw column: its priors and, per category, the encoded values.
struct CategoricalTargetFeature {
  std::uint64_t feature_index = 0;
  std::vector<double> priors{};
  std::vector<CategoricalMappingEntry> mapping{};

  static constexpr std::string_view kName = "CategoricalTargetFeature";
  static constexpr auto kFields = std::tuple{
      field("feature_index", &CategoricalTargetFeature::feature_index),
      field("priors", &CategoricalTargetFeature::priors),
      field("mapping", &CategoricalTargetFeature::mapping),
  };
  bool operator==(const CategoricalTargetFeature&) const = default;
};

struct CategoricalRankEntry {
  std::string category{};
  // A double, so a rank written as 3 is held as 3.0.
  double rank = 0.0;

  static constexpr std::string_view kName = "CategoricalRankEntry";
  static constexpr auto kFields = std::tuple{
      field("category", &CategoricalRankEntry::category),
      field("rank", &CategoricalRankEntry::rank),
  };
  bool operator==(const CategoricalRankEntry&) const = default;
};

// A ranked raw column: per category, its rank.
struct CategoricalFisherFeature {
  std::uint64_t feature_index = 0;
  std::vector<CategoricalRankEntry> mapping{};

  static constexpr std::string_view kName = "CategoricalFisherFeature";
  static constexpr auto kFields = std::tuple{
      field("feature_index", &CategoricalFisherFeature::feature_index),
      field("mapping", &CategoricalFisherFeature::mapping),
  };
  bool operator==(const CategoricalFisherFeature&) const = default;
};

namespace categorical_encoder {

// The CategoricalEncoder alternative chosen by the tag "table"; any of its four lists may be an
// empty array, which reads as an empty list.
struct Table {
  std::vector<std::string> column_names{};
  std::vector<std::uint64_t> numeric_features{};  // raw columns passed through as numbers
  std::vector<CategoricalDummyFeature> dummy_specs{};
  std::vector<CategoricalTargetFeature> target_specs{};

  static constexpr std::string_view kName = "Table";
  static constexpr std::string_view kTag = "table";
  static constexpr auto kFields = std::tuple{
      field("column_names", &Table::column_names),
      field("numeric_features", &Table::numeric_features),
      field("dummy_specs", &Table::dummy_specs),
      field("target_specs", &Table::target_specs),
  };
  bool operator==(const Table&) const = default;
};

// The alternative chosen by "fisher". Its pass-through columns are named passthrough_features, not
// numeric_features as in Table, so a Fisher object carrying numeric_features meets an unknown key,
// which ends a straight read and falls back to buffering.
struct Fisher {
  std::vector<std::string> column_names{};
  std::vector<std::uint64_t> passthrough_features{};
  std::vector<CategoricalFisherFeature> fisher_specs{};

  static constexpr std::string_view kName = "Fisher";
  static constexpr std::string_view kTag = "fisher";
  static constexpr auto kFields = std::tuple{
      field("column_names", &Fisher::column_names),
      field("passthrough_features", &Fisher::passthrough_features),
      field("fisher_specs", &Fisher::fisher_specs),
  };
  bool operator==(const Fisher&) const = default;
};

}  // namespace categorical_encoder

// The fitted encoder of a categorical model.
struct CategoricalEncoder {
  using Table = categorical_encoder::Table;
  using Fisher = categorical_encoder::Fisher;

  // A default-built encoder holds an empty Table, the first alternative.
  std::variant<Table, Fisher> value{};

  static constexpr std::string_view kName = "CategoricalEncoder";
  // The same key text as FeatureBinning's tag, but each union judges its own tag only among its
  // own alternatives, here Table and Fisher.
  static constexpr std::string_view kTagKey = "kind";
  bool operator==(const CategoricalEncoder&) const = default;
};

// The categorical transform of a categorical model: its raw columns and the fitted encoder.
struct CategoricalTransformSection {
  std::uint64_t raw_feature_count = 0;
  std::vector<InputFeature> raw_features{};
  std::string strategy{};
  // A missing key leaves std::nullopt, which stays distinct from an engaged empty list of columns.
  std::optional<std::vector<std::uint64_t>> categorical_features{};  // the declared columns, if listed
  // Read as a double: JsonSource::read_float accepts an integer such as 10 and gives 10.0, and
  // refuses a quoted "10" because it does not start like a number.
  double target_smoothing = 0.0;
  CategoricalEncoder encoder{};

  static constexpr std::string_view kName = "CategoricalTransformSection";
  static constexpr auto kFields = std::tuple{
      field("raw_feature_count", &CategoricalTransformSection::raw_feature_count),
      field("raw_features", &CategoricalTransformSection::raw_features),
      field("strategy", &CategoricalTransformSection::strategy),
      field("categorical_features", &CategoricalTransformSection::categorical_features, Absent::Omitted),
      field("target_smoothing", &CategoricalTransformSection::target_smoothing),
      field("encoder", &CategoricalTransformSection::encoder),
  };
  bool operator==(const CategoricalTransformSection&) const = default;

  // A deep copy: every record owns its values, so a copy shares nothing with the original.
  CategoricalTransformSection clone() const { return *this; }
};

struct PreprocessingSection {
  bool included_in_model = false;
  NumericBinning numeric_binning{};
  // The only Absent::Omitted field of this section, and the only one marked may_end_positional in
  // kFields.
  std::optional<CategoricalTransformSection> categorical{};  // categorical models only
  std::string notes{};

  static constexpr std::string_view kName = "PreprocessingSection";
  static constexpr auto kFields = std::tuple{
      field("included_in_model", &PreprocessingSection::included_in_model),
      field("numeric_binning", &PreprocessingSection::numeric_binning),
      // A positional section of a model without categorical columns may stop before it.
      field("categorical", &PreprocessingSection::categorical, Absent::Omitted).may_end_positional(),
      field("notes", &PreprocessingSection::notes),
  };
  bool operator==(const PreprocessingSection&) const = default;
};

namespace postprocessing_step {

// No fields: written as an object holding only its tag.
struct Identity {
  static constexpr std::string_view kName = "Identity";
  static constexpr std::string_view kTag = "identity";
  // No fields, so {"op":"identity"} is read straight to an Identity; an object with any entry
  // beside the tag ends the straight attempt, and buffering reads it again from its first byte.
  static constexpr std::tuple<> kFields{};
  bool operator==(const Identity&) const = default;
};

// Class index i maps to labels[i].
struct MapClassIndexToLabel {
  std::vector<double> labels{};

  static constexpr std::string_view kName = "MapClassIndexToLabel";
  static constexpr std::string_view kTag = "map_class_index_to_label";
  static constexpr auto kFields = std::tuple{field("labels", &MapClassIndexToLabel::labels)};
  bool operator==(const MapClassIndexToLabel&) const = default;
};

}  // namespace postprocessing_step

// One step applied to the raw output.
struct PostprocessingStep {
  using Identity = postprocessing_step::Identity;
  using MapClassIndexToLabel = postprocessing_step::MapClassIndexToLabel;

  // A default-built step holds Identity, the first alternative.
  std::variant<Identity, MapClassIndexToLabel> value{};

  static constexpr std::string_view kName = "PostprocessingStep";
  // This union's tag key is "op", not "kind". {"op":"map_class_index_to_label","labels":[0,1]} is
  // read straight, while {"kind":"identity"} has no "op" and is refused for the missing field once
  // buffering has read it through.
  static constexpr std::string_view kTagKey = "op";
  bool operator==(const PostprocessingStep&) const = default;
};

struct PostprocessingSection {
  std::string raw_output_kind{};
  std::vector<PostprocessingStep> steps{};  // applied in order

  static constexpr std::string_view kName = "PostprocessingSection";
  static constexpr auto kFields = std::tuple{
      field("raw_output_kind", &PostprocessingSection::raw_output_kind),
      field("steps", &PostprocessingSection::steps),
  };
  bool operator==(const PostprocessingSection&) const = default;
};

// The options the model was trained with. The six leading fields are always written; an option
// that does not apply to the algorithm, or was not set, is absent and leaves no key.
struct TrainingMetadata {
  std::string algorithm{};
  std::string task{};
  std::string tree_type{};
  std::string criterion{};
  // A required count, unlike the optional settings after compute_oob; it is held in 64 bits and
  // has no Absent::Omitted mark.
  std::uint64_t canaries = 0;
  bool compute_oob = false;
  std::optional<std::uint64_t> max_depth{};
  std::optional<std::uint64_t> min_samples_split{};
  std::optional<std::uint64_t> min_samples_leaf{};
  std::optional<std::uint64_t> n_trees{};
  std::optional<std::uint64_t> max_features{};
  std::optional<std::uint64_t> seed{};
  std::optional<double> oob_score{};
  std::optional<std::vector<double>> class_labels{};
  std::optional<double> learning_rate{};
  // Three states: no key leaves it empty, while false and true are both held, so under equality a
  // written false stays distinct from an absent option.
  std::optional<bool> bootstrap{};
  std::optional<double> top_gradient_fraction{};
  std::optional<double> other_gradient_fraction{};

  static constexpr std::string_view kName = "TrainingMetadata";
  static constexpr auto kFields = std::tuple{
      field("algorithm", &TrainingMetadata::algorithm),
      field("task", &TrainingMetadata::task),
      field("tree_type", &TrainingMetadata::tree_type),
      field("criterion", &TrainingMetadata::criterion),
      field("canaries", &TrainingMetadata::canaries),
      field("compute_oob", &TrainingMetadata::compute_oob),
      field("max_depth", &TrainingMetadata::max_depth, Absent::Omitted),
      field("min_samples_split", &TrainingMetadata::min_samples_split, Absent::Omitted),
      field("min_samples_leaf", &TrainingMetadata::min_samples_leaf, Absent::Omitted),
      field("n_trees", &TrainingMetadata::n_trees, Absent::Omitted),
      field("max_features", &TrainingMetadata::max_features, Absent::Omitted),
      // The seed is a fixed-width 64-bit value, not a count: readers name it "u64".
      field("seed", &TrainingMetadata::seed, Absent::Omitted).fixed_width(),
      field("oob_score", &TrainingMetadata::oob_score, Absent::Omitted),
      field("class_labels", &TrainingMetadata::class_labels, Absent::Omitted),
      field("learning_rate", &TrainingMetadata::learning_rate, Absent::Omitted),
      field("bootstrap", &TrainingMetadata::bootstrap, Absent::Omitted),
      field("top_gradient_fraction", &TrainingMetadata::top_gradient_fraction, Absent::Omitted),
      field("other_gradient_fraction", &TrainingMetadata::other_gradient_fraction, Absent::Omitted),
  };
  bool operator==(const TrainingMetadata&) const = default;
};

struct Compatibility {
  // Kept as text; nothing in this record compares it with any running version.
  std::string minimum_runtime_version{};
  std::vector<std::string> required_capabilities{};

  static constexpr std::string_view kName = "Compatibility";
  static constexpr auto kFields = std::tuple{
      field("minimum_runtime_version", &Compatibility::minimum_runtime_version),
      field("required_capabilities", &Compatibility::required_capabilities),
  };
  bool operator==(const Compatibility&) const = default;
};

struct IntegritySection {
  std::string serialization{};
  bool canonical_json = false;
  Compatibility compatibility{};

  static constexpr std::string_view kName = "IntegritySection";
  static constexpr auto kFields = std::tuple{
      field("serialization", &IntegritySection::serialization),
      field("canonical_json", &IntegritySection::canonical_json),
      field("compatibility", &IntegritySection::compatibility),
  };
  bool operator==(const IntegritySection&) const = default;
};

// The root record: a trained model as a package of eleven sections.
struct ModelPackageIr {
  std::string ir_version{};
  std::string format_name{};
  ProducerMetadata producer{};
  ModelSection model{};
  InputSchema input_schema{};
  OutputSchema output_schema{};
  InferenceOptions inference_options{};
  PreprocessingSection preprocessing{};
  PostprocessingSection postprocessing{};
  TrainingMetadata training_metadata{};
  IntegritySection integrity{};

  static constexpr std::string_view kName = "ModelPackageIr";
  // This key order is the one JsonSource tries first. After producer is matched, the next key is
  // compared in place against model, input_schema and the keys after them. A key written out of
  // this order is parsed and matched by name instead, so it is still read.
  static constexpr auto kFields = std::tuple{
      field("ir_version", &ModelPackageIr::ir_version),
      field("format_name", &ModelPackageIr::format_name),
      field("producer", &ModelPackageIr::producer),
      field("model", &ModelPackageIr::model),
      field("input_schema", &ModelPackageIr::input_schema),
      field("output_schema", &ModelPackageIr::output_schema),
      field("inference_options", &ModelPackageIr::inference_options),
      field("preprocessing", &ModelPackageIr::preprocessing),
      field("postprocessing", &ModelPackageIr::postprocessing),
      field("training_metadata", &ModelPackageIr::training_metadata),
      field("integrity", &ModelPackageIr::integrity),
  };
  // Compares all eleven sections member by member with double == for floating values, so a NaN
  // anywhere, such as a tree weight, makes a package unequal even to its own copy.
  bool operator==(const ModelPackageIr&) const = default;
};

}  // namespace veltrane::ir
