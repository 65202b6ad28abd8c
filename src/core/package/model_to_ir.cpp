#include "core/package/model_to_ir.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/check.h"
#include "support/overloaded.h"

namespace veltrane::package {

using ir::Aggregation;
using ir::BinarySplit;
using ir::FeatureBinning;
using ir::InferenceOptions;
using ir::InputSchema;
using ir::ModelPackageIr;
using ir::NodeTreeNode;
using ir::ObliviousLevel;
using ir::ObliviousSplit;
using ir::OutputSchema;
using ir::PostprocessingSection;
using ir::PostprocessingStep;
using ir::TreeDefinition;

namespace {


constexpr std::string_view kIrVersion = "1.0.0";
constexpr std::string_view kFormatName = "veltrane-ir";
constexpr std::string_view kLibrary = "veltrane-core";
constexpr std::string_view kLibraryVersion = "0.7.0";
constexpr std::string_view kLanguage = "c++";

constexpr std::string_view platform_name() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "powerpc64le";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// What the conversion needs to know of the model's variant; the rest of the package follows from
// it and from what every model holds (preprocessing, class labels, training metadata).
struct ModelShape {
  std::string_view algorithm;
  core::Task task = core::Task::Regression;
  core::TreeType tree_type = core::TreeType::Cart;
  std::vector<TreeDefinition> trees;
  Aggregation aggregation;
};

// The records of an ensemble's members or stages, in their order.
template <class Tree>
std::vector<TreeDefinition> tree_records(const std::vector<Tree>& trees) {
  std::vector<TreeDefinition> records;
  records.reserve(trees.size());
  for (const Tree& tree : trees) {
    records.push_back(tree.to_ir_tree());
  }
  return records;
}

// A single tree is its own list of one, combined by the identity.
template <class Tree>
ModelShape single_tree_shape(const Tree& tree, core::Task task, core::TreeType tree_type) {
  ModelShape shape{.algorithm = "dt", .task = task, .tree_type = tree_type, .trees = {}, .aggregation = {}};
  shape.trees.push_back(tree.to_ir_tree());
  shape.aggregation = {.kind = "identity_single_tree",
                       .tree_weights = {1.0},
                       .normalize_by_weight_sum = true,
                       .base_score = std::nullopt};
  return shape;
}

// Members in member order, each weighing 1.0 in a plain average.
ModelShape forest_shape(const forest::RandomForest& forest) {
  ModelShape shape{.algorithm = "rf", .task = forest.task(), .tree_type = forest.tree_type, .trees = {},
                   .aggregation = {}};
  shape.trees = std::visit([](const auto& trees) { return tree_records(trees); }, forest.members);
  shape.aggregation = {.kind = forest.task() == core::Task::Classification ? "average_class_probabilities" : "average",
                       .tree_weights = std::vector<double>(forest.member_count(), 1.0),
                       .normalize_by_weight_sum = true,
                       .base_score = std::nullopt};
  return shape;
}

// Stages in stage order; their weights and the base score travel in the aggregation, while each
// stage tree keeps the weight 1.0 its export writes.
ModelShape boosted_shape(const boosting::GradientBoostedTrees& ensemble) {
  ModelShape shape{.algorithm = "gbm", .task = ensemble.task, .tree_type = ensemble.tree_type, .trees = {},
                   .aggregation = {}};
  shape.trees = tree_records(ensemble.trees);
  shape.aggregation = {.kind = ensemble.task == core::Task::Classification ? "sum_tree_outputs_then_sigmoid"
                                                                            : "sum_tree_outputs",
                       .tree_weights = ensemble.tree_weights,
                       .normalize_by_weight_sum = false,
                       .base_score = ensemble.base_score};
  return shape;
}

// Every variant of Model is listed here: a new one fails to compile until the package knows how
// to write it.
ModelShape shape_of(const core::Model& model) {
  return std::visit(
      support::Overloaded{
          [](const classifier::DecisionTreeClassifier& tree) {
            return single_tree_shape(tree, core::Task::Classification, tree.tree_type);
          },
          [](const regressor::DecisionTreeRegressor& tree) {
            return single_tree_shape(tree, core::Task::Regression, regressor::tree_type_of(tree.kind));
          },
          [](const forest::RandomForest& forest) { return forest_shape(forest); },
          [](const boosting::GradientBoostedTrees& ensemble) { return boosted_shape(ensemble); },
      },
      model.value);
}

std::string_view representation_of(const TreeDefinition& tree) { return tag_of(tree); }

std::string feature_name(std::size_t index) {
  std::string name = "f";
  name += std::to_string(index);
  return name;
}

// The top bin of a feature whose training values reached +inf has the upper bound +inf. The package
// holds the largest finite double there instead, in both encodings: the bounds ascend strictly, so
// only the last one can be +inf, and the boundary lookup gives the last bin to every value above
// all bounds anyway, so each value keeps its bin. Any other infinite bound (the lowest one of a
// column holding -inf) stays in the package; its JSON text writes the largest finite double of the
// same sign there (ir::Field::bin_bound), and the reader restores -inf where that double repeats.
constexpr double kLargestFinite = std::numeric_limits<double>::max();

bool is_positive_infinity(double value) { return value == std::numeric_limits<double>::infinity(); }

// A lowest bound of -inf reads back from JSON text as the lowest finite double, and the reader
// takes it for -inf only when the next bound is that double too (then the column's next bin holds
// that double alone). Otherwise the next bin, which holds the lowest finite double in the model, is
// listed once more ahead of its own entry, ending at that double: the reader restores -inf from the
// pair and drops the repeat, and a reader that keeps it still gives every value the same bin.
void mark_negative_infinity(std::vector<ir::NumericBinBoundary>& boundaries) {
  if (boundaries.size() >= 2 && boundaries[0].upper_bound == -std::numeric_limits<double>::infinity() &&
      boundaries[1].upper_bound != std::numeric_limits<double>::lowest()) {
    const ir::NumericBinBoundary repeat{.bin = boundaries[1].bin, .upper_bound = std::numeric_limits<double>::lowest()};
    boundaries.insert(boundaries.begin() + 1, repeat);
  }
}

// The package's binning of every feature, and for each feature whose top bound was rewritten the
// bin it belongs to.
struct Binning {
  std::vector<FeatureBinning> features;
  std::vector<std::optional<std::uint16_t>> rewritten_top_bin;
};

Binning package_binning(const std::vector<core::FeaturePreprocessing>& preprocessing) {
  Binning binning;
  binning.features.reserve(preprocessing.size());
  binning.rewritten_top_bin.resize(preprocessing.size());
  for (std::size_t index = 0; index < preprocessing.size(); ++index) {
    const auto* numeric = std::get_if<core::FeaturePreprocessing::Numeric>(&preprocessing[index].value);
    if (numeric == nullptr) {
      binning.features.push_back({FeatureBinning::Binary{.feature_index = index}});
      continue;
    }
    FeatureBinning::Numeric entry{.feature_index = index, .boundaries = {}};
    entry.boundaries.reserve(numeric->boundaries.size());
    for (const core::NumericBinBoundary& boundary : numeric->boundaries) {
      entry.boundaries.push_back({.bin = boundary.bin, .upper_bound = boundary.upper_bound});
    }
    if (!entry.boundaries.empty() && is_positive_infinity(entry.boundaries.back().upper_bound)) {
      entry.boundaries.back().upper_bound = kLargestFinite;
      binning.rewritten_top_bin[index] = entry.boundaries.back().bin;
    }
    mark_negative_infinity(entry.boundaries);
    binning.features.push_back({std::move(entry)});
  }
  return binning;
}

// A split's upper bound is its bin's bound, so it follows the rewrite of that bound.
template <class Threshold>
void follow_rewritten_bound(Threshold& split, const Binning& binning) {
  if (split.threshold_upper_bound && is_positive_infinity(*split.threshold_upper_bound) &&
      split.feature_index < binning.rewritten_top_bin.size() &&
      binning.rewritten_top_bin[split.feature_index] == split.threshold_bin) {
    split.threshold_upper_bound = kLargestFinite;
  }
}

void follow_rewritten_bounds(std::vector<TreeDefinition>& trees, const Binning& binning) {
  if (std::none_of(binning.rewritten_top_bin.begin(), binning.rewritten_top_bin.end(),
                   [](const std::optional<std::uint16_t>& bin) { return bin.has_value(); })) {
    return;
  }
  for (TreeDefinition& tree : trees) {
    std::visit(support::Overloaded{
                   [&](TreeDefinition::NodeTree& node_tree) {
                     for (NodeTreeNode& node : node_tree.nodes) {
                       auto* branch = std::get_if<NodeTreeNode::BinaryBranch>(&node.value);
                       if (branch == nullptr) continue;
                       if (auto* split = std::get_if<BinarySplit::NumericBinThreshold>(&branch->split.value)) {
                         follow_rewritten_bound(*split, binning);
                       }
                     }
                   },
                   [&](TreeDefinition::ObliviousLevels& oblivious) {
                     for (ObliviousLevel& level : oblivious.levels) {
                       if (auto* split = std::get_if<ObliviousSplit::NumericBinThreshold>(&level.split.value)) {
                         follow_rewritten_bound(*split, binning);
                       }
                     }
                   },
               },
               tree.value);
  }
}

InputSchema input_schema(const std::vector<core::FeaturePreprocessing>& preprocessing, std::uint64_t num_features) {
  InputSchema schema{.feature_count = num_features,
                     .features = {},
                     .ordering = "strict_index_order",
                     .input_tensor_layout = "row_major",
                     .accepts_feature_names = false};
  schema.features.reserve(preprocessing.size());
  for (std::size_t index = 0; index < preprocessing.size(); ++index) {
    const bool binary = preprocessing[index].is_binary();
    schema.features.push_back({.index = index,
                               .name = feature_name(index),
                               .dtype = binary ? "bool" : "float64",
                               .logical_type = binary ? "boolean" : "numeric",
                               .nullable = false});
  }
  return schema;
}

OutputSchema output_schema(bool classification, const std::optional<std::vector<double>>& class_labels) {
  if (classification) {
    return {.raw_outputs = {{.name = "class_index", .kind = "class_index", .shape = {}, .dtype = "uint64"}},
            .final_outputs = {{.name = "predicted_class", .kind = "class_label", .shape = {}, .dtype = "float64"}},
            .class_order = class_labels};
  }
  return {.raw_outputs = {{.name = "value", .kind = "regression_value", .shape = {}, .dtype = "float64"}},
          .final_outputs = {{.name = "prediction", .kind = "value", .shape = {}, .dtype = "float64"}},
          .class_order = std::nullopt};
}

InferenceOptions inference_options() {
  return {.numeric_precision = "float64",
          .threshold_comparison = "leq_left_gt_right",
          .nan_policy = "not_supported",
          .bool_encoding = {.false_values = {"0", "false"}, .true_values = {"1", "true"}},
          .tie_breaking = {.classification = "lowest_class_index", .argmax = "first_max_index"},
          .determinism = {.guaranteed = true,
                          .notes = "Inference is deterministic when the serialized preprocessing artifacts are "
                                   "applied before split evaluation."}};
}

PostprocessingSection postprocessing(bool classification, const std::optional<std::vector<double>>& class_labels) {
  if (classification) {
    return {.raw_output_kind = "class_index",
            .steps = {{PostprocessingStep::MapClassIndexToLabel{.labels = class_labels.value_or(std::vector<double>{})}}}};
  }
  return {.raw_output_kind = "regression_value", .steps = {{PostprocessingStep::Identity{}}}};
}

std::vector<std::string> required_capabilities(std::string_view representation, core::TreeType tree_type,
                                               bool has_oblique_split, bool has_binary_feature,
                                               bool classification) {
  std::vector<std::string> capabilities;
  capabilities.emplace_back(representation);
  capabilities.emplace_back("training_rank_bin_128");
  // Follows the tree type alone, whether or not a multiway node was grown.
  const bool multiway_type = tree_type == core::TreeType::Id3 || tree_type == core::TreeType::C45;
  capabilities.emplace_back(multiway_type ? "binned_multiway_splits" : "numeric_bin_threshold_splits");
  if (has_oblique_split) {
    capabilities.emplace_back("oblique_linear_splits");
  }
  if (has_binary_feature) {
    capabilities.emplace_back("boolean_features");
  }
  capabilities.emplace_back(classification ? "class_index_leaves" : "regression_value_leaves");
  return capabilities;
}

bool has_oblique_node(const classifier::DecisionTreeClassifier& tree) {
  const auto* standard = std::get_if<classifier::TreeStructure::Standard>(&tree.structure.value);
  if (standard == nullptr) return false;
  return std::any_of(standard->nodes.begin(), standard->nodes.end(), [](const classifier::TreeNode& node) {
    return std::holds_alternative<classifier::TreeNode::ObliqueSplit>(node.value);
  });
}

bool has_oblique_node(const regressor::DecisionTreeRegressor& tree) {
  const auto* standard = std::get_if<regressor::RegressionTreeStructure::Standard>(&tree.structure.value);
  if (standard == nullptr) return false;
  return std::any_of(standard->nodes.begin(), standard->nodes.end(), [](const regressor::RegressionNode& node) {
    return std::holds_alternative<regressor::RegressionNode::ObliqueSplit>(node.value);
  });
}

// Trees in order; the search stops at the first hit.
template <class Tree>
bool any_oblique_node(const std::vector<Tree>& trees) {
  return std::any_of(trees.begin(), trees.end(), [](const Tree& tree) { return has_oblique_node(tree); });
}

}  // namespace

bool model_has_oblique_split(const core::Model& model) {
  return std::visit(support::Overloaded{
                        [](const forest::RandomForest& forest) {
                          return std::visit([](const auto& trees) { return any_oblique_node(trees); },
                                            forest.members);
                        },
                        [](const boosting::GradientBoostedTrees& ensemble) { return any_oblique_node(ensemble.trees); },
                        [](const auto& tree) { return has_oblique_node(tree); },
                    },
                    model.value);
}

ModelPackageIr model_to_ir(const core::Model& model) {
  ModelShape shape = shape_of(model);
  const std::vector<core::FeaturePreprocessing>& preprocessing = model.feature_preprocessing();
  Binning binning = package_binning(preprocessing);
  follow_rewritten_bounds(shape.trees, binning);

  std::string representation;
  if (!shape.trees.empty()) {
    representation = representation_of(shape.trees.front());
  } else {
    representation = shape.tree_type == core::TreeType::Oblivious ? "oblivious_levels" : "node_tree";
  }

  const bool classification = shape.task == core::Task::Classification;
  // Trained classifiers always hold their labels. A boosted classifier read from a package that
  // named none has none: it is written the same way, without `class_order` and with an empty
  // label list, so it reads back as it was.
  const std::optional<std::vector<double>> class_labels = model.class_labels();
  VELTRANE_CHECK(!classification || class_labels.has_value() || shape.algorithm == "gbm",
                 "a single-tree or forest classifier without class labels");
  const bool has_binary_feature = std::any_of(preprocessing.begin(), preprocessing.end(),
                                              [](const core::FeaturePreprocessing& f) { return f.is_binary(); });

  ModelPackageIr package;
  package.ir_version = kIrVersion;
  package.format_name = kFormatName;
  package.producer = {.library = std::string(kLibrary),
                      .library_version = std::string(kLibraryVersion),
                      .language = std::string(kLanguage),
                      .platform = std::string(platform_name())};
  const std::uint64_t num_features = model.num_features();
  package.model = {.algorithm = std::string(shape.algorithm),
                   .task = std::string(core::lowercase_name(shape.task)),
                   .tree_type = std::string(core::lowercase_name(shape.tree_type)),
                   .representation = representation,
                   .num_features = num_features,
                   .num_outputs = 1,
                   .supports_missing = false,
                   .supports_categorical = false,
                   .is_ensemble = shape.algorithm != "dt",
                   .trees = std::move(shape.trees),
                   .aggregation = std::move(shape.aggregation)};
  package.input_schema = input_schema(preprocessing, num_features);
  package.output_schema = output_schema(classification, class_labels);
  package.inference_options = inference_options();
  package.preprocessing = {
      .included_in_model = true,
      .numeric_binning = {.kind = "rank_bin_128", .features = std::move(binning.features)},
      .categorical = std::nullopt,
      .notes = "Numeric features use serialized training-time rank bins. Binary features are serialized as "
               "booleans. Missing values and categorical encodings are not implemented in IR v1."};
  package.postprocessing = postprocessing(classification, class_labels);
  package.training_metadata = model.training_metadata();
  package.integrity = {
      .serialization = "json",
      .canonical_json = true,
      .compatibility = {.minimum_runtime_version = "1.0.0",
                        .required_capabilities = required_capabilities(representation, shape.tree_type,
                                                                       model_has_oblique_split(model),
                                                                       has_binary_feature, classification)}};
  return package;
}

}  // namespace veltrane::package
