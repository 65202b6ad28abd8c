/*
 * Checks that model_to_ir turns trained single trees of every kind, random forests,
 * gradient-boosted ensembles and a hand-built tree into a ModelPackageIr whose sections match the
 * model. make_table and infinite_table build small synthetic tables, and train fits a model on
 * them with a fixed config. The expect_* helpers then check the header values every package
 * shares, the per-feature schema and binning entries copied from the model's preprocessing, and
 * the output and postprocessing sections chosen by task. Most cases also convert twice to show the
 * result repeats, and call write_ir_json to show the package can be written. The infinity tests
 * follow how infinite bin bounds become finite doubles in the package and come back through JSON
 * text and Model::deserialize.
 */
#include "core/package/model_to_ir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/boosting/gradient_boosted_trees.h"
#include "core/forest/random_forest.h"
#include "core/ir/writer.h"
#include "core/training/training.h"
#include "data/binning.h"
#include "data/table.h"
#include "data/table_views.h"
#include "../model/predictions.h"

namespace veltrane::package {
namespace {

using namespace ir;

using Strings = std::vector<std::string>;

// Positive infinity, used both as a training value and as an expected bin bound in the infinity
// tests.
const double kInf = std::numeric_limits<double>::infinity();

// Six features: f0 and f2 numeric and informative, f1 binary and informative, f3 numeric noise,
// f4 binary noise, f5 constant.
data::Table make_table(core::Task task, std::size_t n = 80) {
  // One inner vector per row, holding the six feature values in column order f0 to f5.
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t i = 0; i < n; ++i) {
    // Quarter steps from 0 to 10; for example i = 1 gives 37 % 41 = 37, so f0 = 9.25.
    const double f0 = static_cast<double>((i * 37) % 41) / 4.0;
    // The value is 1.0 when (i * 7) % 5 is 0 or 1: i = 0 gives 0, so 1.0, and i = 1 gives 2, so
    // 0.0.
    const double f1 = (i * 7) % 5 < 2 ? 1.0 : 0.0;
    // Integers from -9 to 9; i = 1 gives 23 % 19 = 4, so f2 = -5.
    const double f2 = static_cast<double>((i * 23) % 19) - 9.0;
    const double f3 = static_cast<double>((i * 11) % 7);
    const double f4 = (i * 3) % 4 == 1 ? 1.0 : 0.0;
    // The last column is always 2.5, which makes f5 the constant feature.
    rows.push_back({f0, f1, f2, f3, f4, 2.5});
    // Classes 0, 1 and 2: class 2 when f0 + f2 > 4, otherwise class 1 when f1 is set. For i = 1,
    // 9.25 - 5 = 4.25 gives class 2. The regression target for the same row is 2 * 9.25 + 0 - 5 =
    // 13.5.
    targets.push_back(task == core::Task::Classification ? (f0 + f2 > 4.0 ? 2.0 : (f1 == 1.0 ? 1.0 : 0.0))
                                                         : 2.0 * f0 + 3.0 * f1 + f2);
  }
  auto table = data::Table::with_options(std::move(rows), std::move(targets), 0, data::NumericBins::automatic());
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions that
  // return void.
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// Trains with a task, tree type and split strategy chosen by the caller; depth is capped at 4 and
// training runs on one core.
core::Model train(const data::TableAccess& table, core::Task task, core::TreeType tree_type,
                  core::SplitStrategy split_strategy = core::SplitStrategy::AxisAligned) {
  training::TrainConfig config;
  config.task = task;
  config.tree_type = tree_type;
  config.split_strategy = split_strategy;
  config.physical_cores = 1;
  config.max_depth = 4;
  auto model = training::train(table, config);
  // gtest evaluates the streamed message only when the check fails, so error() is called only when
  // there is no model.
  EXPECT_TRUE(model.has_value()) << model.error().message();
  return std::move(*model);
}

// The values every package holds whatever the model.
void expect_fixed_values(const ModelPackageIr& package) {
  // These constants do not depend on the model, so every test in this file runs them on each
  // package it builds.
  EXPECT_EQ(package.ir_version, "1.0.0");
  EXPECT_EQ(package.format_name, "veltrane-ir");
  EXPECT_EQ(package.producer.library, "veltrane-core");
  EXPECT_EQ(package.producer.library_version, "0.7.0");
  EXPECT_EQ(package.producer.language, "c++");
#if defined(__x86_64__)
  // Only x86_64 and aarch64 builds check the platform string; on any other architecture no
  // platform expectation runs.
  EXPECT_EQ(package.producer.platform, "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(package.producer.platform, "aarch64");
#endif
  // One output even for the multi-target regression case in the first test, since that case runs
  // this helper as well.
  EXPECT_EQ(package.model.num_outputs, 1u);
  EXPECT_FALSE(package.model.supports_missing);
  EXPECT_FALSE(package.model.supports_categorical);
  EXPECT_EQ(package.input_schema.ordering, "strict_index_order");
  EXPECT_EQ(package.input_schema.input_tensor_layout, "row_major");
  EXPECT_FALSE(package.input_schema.accepts_feature_names);
  EXPECT_EQ(package.inference_options.numeric_precision, "float64");
  // Names the comparison rule for splits: a value at or below a threshold goes left, and a value
  // above it goes right.
  EXPECT_EQ(package.inference_options.threshold_comparison, "leq_left_gt_right");
  EXPECT_EQ(package.inference_options.nan_policy, "not_supported");
  // The spellings accepted for boolean inputs, listed in order: "0" and "false" for false, then
  // "1" and "true" for true.
  EXPECT_EQ(package.inference_options.bool_encoding.false_values, (Strings{"0", "false"}));
  EXPECT_EQ(package.inference_options.bool_encoding.true_values, (Strings{"1", "true"}));
  EXPECT_EQ(package.inference_options.tie_breaking.classification, "lowest_class_index");
  EXPECT_EQ(package.inference_options.tie_breaking.argmax, "first_max_index");
  EXPECT_TRUE(package.inference_options.determinism.guaranteed);
  EXPECT_TRUE(package.preprocessing.included_in_model);
  EXPECT_EQ(package.preprocessing.numeric_binning.kind, "rank_bin_128");
  EXPECT_FALSE(package.preprocessing.categorical.has_value());
  EXPECT_EQ(package.integrity.serialization, "json");
  EXPECT_TRUE(package.integrity.canonical_json);
  EXPECT_EQ(package.integrity.compatibility.minimum_runtime_version, "1.0.0");
}

// The parts that follow the model's preprocessing: one schema entry and one binning entry per
// feature, named "f{i}", with the model's own bounds.
void expect_feature_sections(const ModelPackageIr& package, const core::Model& model) {
  const auto& preprocessing = model.feature_preprocessing();
  // Both sizes are asserted before the loop so that indexing by i below cannot go out of range.
  ASSERT_EQ(package.input_schema.features.size(), preprocessing.size());
  ASSERT_EQ(package.preprocessing.numeric_binning.features.size(), preprocessing.size());
  EXPECT_EQ(package.input_schema.feature_count, model.num_features());
  EXPECT_EQ(package.model.num_features, model.num_features());
  for (std::size_t i = 0; i < preprocessing.size(); ++i) {
    // Tags any failure in this iteration with its feature index.
    SCOPED_TRACE(testing::Message() << "feature " << i);
    const InputFeature& feature = package.input_schema.features[i];
    // Binary features must be written as bool/boolean with a Binary binning entry and no bounds;
    // every other feature as float64/numeric with its bounds.
    const bool binary = preprocessing[i].is_binary();
    EXPECT_EQ(feature.index, i);
    std::string name = "f";
    name += std::to_string(i);
    EXPECT_EQ(feature.name, name);
    EXPECT_EQ(feature.dtype, binary ? "bool" : "float64");
    EXPECT_EQ(feature.logical_type, binary ? "boolean" : "numeric");
    EXPECT_FALSE(feature.nullable);
    const FeatureBinning& binning = package.preprocessing.numeric_binning.features[i];
    if (binary) {
      EXPECT_EQ(binning, (FeatureBinning{FeatureBinning::Binary{.feature_index = i}}));
      continue;
    }
    // std::get throws if a non-binary feature was not written as Numeric binning, and gtest
    // reports that throw as a failure.
    const auto& numeric = std::get<FeatureBinning::Numeric>(binning.value);
    EXPECT_EQ(numeric.feature_index, i);
    // The model's own bounds, compared entry by entry against the package with exact double
    // equality on both bin and upper_bound.
    const auto& stored = std::get<core::FeaturePreprocessing::Numeric>(preprocessing[i].value).boundaries;
    ASSERT_EQ(numeric.boundaries.size(), stored.size());
    for (std::size_t b = 0; b < stored.size(); ++b) {
      EXPECT_EQ(numeric.boundaries[b].bin, stored[b].bin);
      EXPECT_EQ(numeric.boundaries[b].upper_bound, stored[b].upper_bound);
    }
  }
}

// The output schema and postprocessing of a classifier with `labels`, or of a regression model
// when there are none.
void expect_output_sections(const ModelPackageIr& package, const std::optional<std::vector<double>>& labels) {
  // Classifiers: the raw output is a uint64 class index, and a single MapClassIndexToLabel step
  // turns it into a float64 label taken from `labels`. class_order carries the same list.
  if (labels) {
    EXPECT_EQ(package.output_schema,
              (OutputSchema{
                  .raw_outputs = {{.name = "class_index", .kind = "class_index", .shape = {}, .dtype = "uint64"}},
                  .final_outputs = {{.name = "predicted_class", .kind = "class_label", .shape = {}, .dtype = "float64"}},
                  .class_order = labels}));
    EXPECT_EQ(package.postprocessing,
              (PostprocessingSection{.raw_output_kind = "class_index",
                                     .steps = {{PostprocessingStep::MapClassIndexToLabel{.labels = *labels}}}}));
    return;
  }
  // Regression: the raw value passes through one Identity step, and class_order must be absent.
  EXPECT_EQ(package.output_schema,
            (OutputSchema{
                .raw_outputs = {{.name = "value", .kind = "regression_value", .shape = {}, .dtype = "float64"}},
                .final_outputs = {{.name = "prediction", .kind = "value", .shape = {}, .dtype = "float64"}},
                .class_order = std::nullopt}));
  EXPECT_EQ(package.postprocessing, (PostprocessingSection{.raw_output_kind = "regression_value",
                                                           .steps = {{PostprocessingStep::Identity{}}}}));
}

TEST(ModelToIr, EverySingleTreeKindWritesItsFixedValuesAndCapabilities) {
  using core::SplitStrategy;
  using core::Task;
  using core::TreeType;
  // One row per tree kind: the representation string the package must report, and the exact
  // capability list, in order.
  struct Case {
    const char* name;
    Task task;
    TreeType tree_type;
    SplitStrategy split_strategy;
    bool multi_target;
    const char* representation;
    Strings capabilities;
  };
  // Oblique cases add oblique_linear_splits after the threshold splits, ID3 and C45 use
  // binned_multiway_splits instead, and oblivious trees list oblivious_levels in place of
  // node_tree. The leaf capability follows the task.
  const Case cases[] = {
      {"classification cart", Task::Classification, TreeType::Cart, SplitStrategy::AxisAligned, false, "node_tree",
       {"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "class_index_leaves"}},
      {"classification oblique", Task::Classification, TreeType::Cart, SplitStrategy::Oblique, false, "node_tree",
       {"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits", "oblique_linear_splits",
        "boolean_features", "class_index_leaves"}},
      {"classification id3", Task::Classification, TreeType::Id3, SplitStrategy::AxisAligned, false, "node_tree",
       {"node_tree", "training_rank_bin_128", "binned_multiway_splits", "boolean_features", "class_index_leaves"}},
      {"classification c45", Task::Classification, TreeType::C45, SplitStrategy::AxisAligned, false, "node_tree",
       {"node_tree", "training_rank_bin_128", "binned_multiway_splits", "boolean_features", "class_index_leaves"}},
      {"classification oblivious", Task::Classification, TreeType::Oblivious, SplitStrategy::AxisAligned, false,
       "oblivious_levels",
       {"oblivious_levels", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "class_index_leaves"}},
      {"regression cart", Task::Regression, TreeType::Cart, SplitStrategy::AxisAligned, false, "node_tree",
       {"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "regression_value_leaves"}},
      {"regression randomized", Task::Regression, TreeType::Randomized, SplitStrategy::AxisAligned, false,
       "node_tree",
       {"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "regression_value_leaves"}},
      {"regression oblique", Task::Regression, TreeType::Cart, SplitStrategy::Oblique, false, "node_tree",
       {"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits", "oblique_linear_splits",
        "boolean_features", "regression_value_leaves"}},
      {"regression oblivious", Task::Regression, TreeType::Oblivious, SplitStrategy::AxisAligned, false,
       "oblivious_levels",
       {"oblivious_levels", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "regression_value_leaves"}},
      {"regression multi-target", Task::Regression, TreeType::Cart, SplitStrategy::AxisAligned, true, "node_tree",
       {"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "regression_value_leaves"}},
  };
  const data::Table classification = make_table(Task::Classification);
  const data::Table regression = make_table(Task::Regression);
  // A second target equal to the negated regression target, so that the two targets differ.
  std::vector<double> second_target;
  for (std::size_t row = 0; row < regression.n_rows(); ++row) {
    second_target.push_back(-regression.target_value(row));
  }
  // Pairs the regression table with the extra target column to give a two-target table for the
  // multi-target case.
  const data::MultiTargetDenseTable multi_target({second_target}, regression);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast gives the nested conditional operators a common type, so one expression can choose
    // among tables of different types.
    const data::TableAccess& table = c.multi_target                       ? multi_target
                                     : c.task == Task::Classification     ? static_cast<const data::TableAccess&>(classification)
                                                                          : regression;
    const core::Model model = train(table, c.task, c.tree_type, c.split_strategy);
    // Guards that the multi-target case really trained a multi-target model, and the others did
    // not.
    ASSERT_EQ(model.is_multi_target(), c.multi_target);
    const ModelPackageIr package = model_to_ir(model);
    expect_fixed_values(package);
    expect_feature_sections(package, model);

    const bool classifier = c.task == Task::Classification;
    EXPECT_EQ(package.model.algorithm, "dt");
    EXPECT_EQ(package.model.task, classifier ? "classification" : "regression");
    EXPECT_EQ(package.model.tree_type, core::lowercase_name(c.tree_type));
    EXPECT_EQ(package.model.representation, c.representation);
    EXPECT_FALSE(package.model.is_ensemble);
    ASSERT_EQ(package.model.trees.size(), 1u);
    EXPECT_EQ(tag_of(package.model.trees[0]), c.representation);
    // The package's tree must equal the one the trained tree writes for itself. The requires check
    // picks out alternatives that have to_ir_tree; any other alternative records a failure and
    // yields an empty TreeDefinition.
    EXPECT_EQ(package.model.trees[0], std::visit(
                                          [](const auto& tree) -> TreeDefinition {
                                            if constexpr (requires { tree.to_ir_tree(); }) return tree.to_ir_tree();
                                            ADD_FAILURE() << "not a single tree";
                                            return {};
                                          },
                                          model.value));
    // A single tree is aggregated as identity with one weight of 1.0.
    EXPECT_EQ(package.model.aggregation,
              (Aggregation{.kind = "identity_single_tree", .tree_weights = {1.0}, .normalize_by_weight_sum = true}));
    // Only the oblique cases may contain an oblique split.
    EXPECT_EQ(model_has_oblique_split(model), c.split_strategy == SplitStrategy::Oblique);

    EXPECT_EQ(model.class_labels().has_value(), classifier);
    expect_output_sections(package, model.class_labels());
    // Training metadata is copied from the model unchanged.
    EXPECT_EQ(package.training_metadata, model.training_metadata());
    EXPECT_EQ(package.integrity.compatibility.required_capabilities, c.capabilities);
    EXPECT_EQ(model.tree_count(), 1u);
    // A second conversion of the same model must give an equal package.
    EXPECT_EQ(model_to_ir(model), package);
    EXPECT_TRUE(write_ir_json(package).has_value());
  }
}

// ---- Infinite training values ----------------------------------------------------------------

// f0 reaches +inf in its top bin; f1 holds -inf in a bin of its own; f2 is plain.
data::Table infinite_table() {
  // 64 rows of three features; the target depends on all three.
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t i = 0; i < 64; ++i) {
    // f0 cycles through 0 to 6, and every eighth row (i % 8 == 7) is +inf.
    const double f0 = i % 8 == 7 ? kInf : static_cast<double>(i % 8);
    // -inf on every fourth row; otherwise i % 5. For example, i = 4 gives -inf and i = 5 gives 0.
    const double f1 = i % 4 == 0 ? -kInf : static_cast<double>(i % 5);
    const double f2 = static_cast<double>((i * 13) % 11);
    rows.push_back({f0, f1, f2});
    // 10 when f0 > 3 (which includes +inf), plus 5 when f1 < 0 (only -inf, since other f1 values
    // are at least 0), plus 0.1 * f2. Row i = 7 gives 10 + 0 + 0.3 = 10.3.
    targets.push_back((f0 > 3.0 ? 10.0 : 0.0) + (f1 < 0.0 ? 5.0 : 0.0) + 0.1 * f2);
  }
  auto table = data::Table::with_options(std::move(rows), std::move(targets), 0, data::NumericBins::automatic());
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// Returns a reference into the model's own preprocessing; std::get throws if the feature is not
// numeric.
const std::vector<core::NumericBinBoundary>& model_bounds(const core::Model& model, std::size_t feature) {
  return std::get<core::FeaturePreprocessing::Numeric>(model.feature_preprocessing()[feature].value).boundaries;
}

// Copies the package's IR bounds into the core type, so they can be compared with model bounds and
// passed to bin_for_value.
std::vector<core::NumericBinBoundary> package_bounds(const ModelPackageIr& package, std::size_t feature) {
  std::vector<core::NumericBinBoundary> bounds;
  for (const NumericBinBoundary& b :
       std::get<FeatureBinning::Numeric>(package.preprocessing.numeric_binning.features[feature].value).boundaries) {
    bounds.push_back({b.bin, b.upper_bound});
  }
  return bounds;
}

// A top bound of +inf is written as the largest finite double, and every value keeps its bin. A
// bin holding only -inf keeps its bound in the package (CBOR holds it exactly), and its JSON text
// holds the lowest finite double there: the model read back from that text bins every value as the
// original does but that lowest finite double itself, and predicts the same on every training row.
TEST(ModelToIr, InfiniteTrainingValues) {
  const double largest = std::numeric_limits<double>::max();
  const data::Table table = infinite_table();
  const core::Model model = train(table, core::Task::Regression, core::TreeType::Cart);
  // Preconditions: training must have kept +inf as f0's top bound and -inf as f1's first bound, or
  // the rest of the test checks nothing.
  ASSERT_EQ(model_bounds(model, 0).back().upper_bound, kInf);
  ASSERT_EQ(model_bounds(model, 1).front().upper_bound, -kInf);
  const ModelPackageIr package = model_to_ir(model);

  const auto written = package_bounds(package, 0);
  ASSERT_EQ(written.size(), model_bounds(model, 0).size());
  // The +inf top bound is written as the largest finite double.
  EXPECT_EQ(written.back().upper_bound, largest);
  // Probes cover both infinities, the extreme finite doubles and values between f0's training
  // values.
  const double probes[] = {-kInf, -largest, -1.0, 0.0, 3.0, 6.0, 6.5, 7.0, 1e300, largest, kInf};
  for (const double probe : probes) {
    EXPECT_EQ(data::bin_for_value(written, probe, 128), data::bin_for_value(model_bounds(model, 0), probe, 128))
        << probe;
  }
  // The in-memory package still holds -inf as f1's first bound.
  EXPECT_EQ(package_bounds(package, 1).front().upper_bound, -kInf);

  const auto text = write_ir_json(package);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // The pretty writer must succeed on the same package too.
  EXPECT_EQ(write_ir_json_pretty(package).has_value(), true);
  // In the compact JSON text, f1's bin 0 ends at the lowest finite double instead of -inf.
  EXPECT_NE(text->find(R"({"bin":0,"upper_bound":-1.7976931348623157e308})"), std::string::npos);
  auto read = core::Model::deserialize(*text);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The bin after -inf, which holds the lowest finite double in the model, is written once more
  // ending at that double, so the reader tells the lowest bound from that double; it drops the repeat.
  const auto written_low = package_bounds(package, 1);
  ASSERT_EQ(written_low.size(), model_bounds(model, 1).size() + 1);
  EXPECT_EQ(written_low[1].bin, written_low[2].bin);
  EXPECT_EQ(written_low[1].upper_bound, -largest);
  const auto read_bounds = model_bounds(*read, 1);
  // The reader drops the repeated entry and restores the model's bounds exactly, including -inf.
  EXPECT_EQ(read_bounds, model_bounds(model, 1));
  for (const double probe : probes) {
    EXPECT_EQ(data::bin_for_value(read_bounds, probe, 128), data::bin_for_value(model_bounds(model, 1), probe, 128))
        << probe;
    // Even without reading back, the written bounds bin each probe as the model does.
    EXPECT_EQ(data::bin_for_value(written_low, probe, 128), data::bin_for_value(model_bounds(model, 1), probe, 128))
        << probe;
  }
  std::vector<std::vector<double>> training_rows;
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    training_rows.push_back({table.feature_value(0, row), table.feature_value(1, row), table.feature_value(2, row)});
  }
  // The model read from JSON predicts exactly what the trained model does on every training row.
  EXPECT_EQ(predict_rows(*read, training_rows).value(), predict_rows(model, training_rows).value());
  // Converting and writing the read model reproduces the same text byte for byte.
  EXPECT_EQ(write_ir_json(model_to_ir(*read)).value(), *text);

  // Without the -inf bin the model is written, and a model rebuilt with the written bounds
  // predicts what the original predicts.
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    // Keeps f0 and f2 only, dropping the -inf feature, so the only infinite bound left is f0's
    // +inf top.
    rows.push_back({table.feature_value(0, row), table.feature_value(2, row)});
    targets.push_back(table.target_value(row));
  }
  auto plus_only = data::Table::with_options(rows, targets, 0, data::NumericBins::automatic());
  ASSERT_TRUE(plus_only.has_value());
  const core::Model plus_model = train(*plus_only, core::Task::Regression, core::TreeType::Cart);
  const ModelPackageIr plus_package = model_to_ir(plus_model);
  const auto plus_text = write_ir_json(plus_package);
  ASSERT_TRUE(plus_text.has_value()) << plus_text.error().message();
  // f0's last bin, bin 7, ends the boundary list at the largest finite double.
  EXPECT_NE(plus_text->find(R"({"bin":7,"upper_bound":1.7976931348623157e308}]})"), std::string::npos);

  // A copy of the model whose feature 0 bounds are replaced by the bounds from the package, with
  // +inf swapped for the largest double.
  core::Model rebuilt = plus_model;
  auto& tree = std::get<regressor::DecisionTreeRegressor>(rebuilt.value);
  std::get<core::FeaturePreprocessing::Numeric>(tree.feature_preprocessing.edit()[0].value).boundaries =
      package_bounds(plus_package, 0);
  std::vector<std::vector<double>> probe_rows;
  for (const double probe : probes) {
    // Only f0 varies across probe rows; the second feature stays fixed at 4.0.
    probe_rows.push_back({probe, 4.0});
  }
  // Replacing the bounds with the written ones does not change any prediction.
  EXPECT_EQ(predict_rows(rebuilt, probe_rows).value(), predict_rows(plus_model, probe_rows).value());
}

// A split at the bin whose bound was rewritten carries the written bound too.
TEST(ModelToIr, SplitBoundsFollowTheWrittenBinBound) {
  regressor::DecisionTreeRegressor tree;
  // One numeric feature with two bins: bin 0 up to 1.0, and bin 3 up to +inf.
  tree.feature_preprocessing = {core::FeaturePreprocessing::numeric({{0, 1.0}, {3, kInf}}, 128)};
  regressor::RegressionTreeStructure::Standard standard;
  // The root splits on bin 3, the bin whose +inf bound the package rewrites, and has two leaves.
  standard.nodes = {
      regressor::RegressionNode::BinarySplit{.feature_index = 0, .threshold_bin = 3, .left_child = 1, .right_child = 2, .payload = {.values = {0.0}}},
      regressor::RegressionNode::Leaf{.value = 1.0},
      regressor::RegressionNode::Leaf{.value = 2.0},
  };
  tree.structure = standard;
  tree.num_features = 1;
  const ModelPackageIr package = model_to_ir(core::Model(tree));
  const auto& root = std::get<NodeTreeNode::BinaryBranch>(
      std::get<TreeDefinition::NodeTree>(package.model.trees[0].value).nodes[0].value);
  // The split's threshold bound is rewritten to the largest finite double, the same as its bin's
  // bound.
  EXPECT_EQ(std::get<BinarySplit::NumericBinThreshold>(root.split.value).threshold_upper_bound,
            std::numeric_limits<double>::max());
  EXPECT_TRUE(write_ir_json(package).has_value());
}

// A forest writes one tree per member, in member order, each with tree_id 0 and weight 1.0, and
// averages them with one weight of 1.0 per member.
TEST(ModelToIr, ForestsWriteTheirMembersAndAggregation) {
  using core::SplitStrategy;
  using core::Task;
  using core::TreeType;
  // Like the single-tree cases, plus the aggregation kind expected for each task.
  struct Case {
    const char* name;
    Task task;
    TreeType tree_type;
    SplitStrategy split_strategy;
    const char* representation;
    const char* aggregation;
    Strings capabilities;
  };
  // Classification forests average class probabilities; regression forests use plain averaging.
  const Case cases[] = {
      {"classification cart", Task::Classification, TreeType::Cart, SplitStrategy::AxisAligned, "node_tree",
       "average_class_probabilities",
       {"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "class_index_leaves"}},
      {"classification c45", Task::Classification, TreeType::C45, SplitStrategy::AxisAligned, "node_tree",
       "average_class_probabilities",
       {"node_tree", "training_rank_bin_128", "binned_multiway_splits", "boolean_features", "class_index_leaves"}},
      {"classification oblique", Task::Classification, TreeType::Cart, SplitStrategy::Oblique, "node_tree",
       "average_class_probabilities",
       {"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits", "oblique_linear_splits",
        "boolean_features", "class_index_leaves"}},
      {"regression cart", Task::Regression, TreeType::Cart, SplitStrategy::AxisAligned, "node_tree", "average",
       {"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "regression_value_leaves"}},
      {"regression oblivious", Task::Regression, TreeType::Oblivious, SplitStrategy::AxisAligned,
       "oblivious_levels", "average",
       {"oblivious_levels", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "regression_value_leaves"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const data::Table table = make_table(c.task);
    training::TrainConfig config;
    config.algorithm = core::TrainAlgorithm::Rf;
    config.task = c.task;
    config.tree_type = c.tree_type;
    config.split_strategy = c.split_strategy;
    config.physical_cores = 1;
    config.max_depth = 3;
    // Four members, matching the four weights of 1.0 expected in the aggregation below.
    config.n_trees = 4;
    auto trained = training::train(table, config);
    ASSERT_TRUE(trained.has_value()) << trained.error().message();
    // std::get throws, failing the test, if random-forest training returned anything other than a
    // RandomForest.
    const auto& forest = std::get<forest::RandomForest>(trained->value);
    ASSERT_EQ(forest.member_count(), 4u);
    // forest.members is a variant of containers; the visit copies each member into a core::Model
    // so it can be converted on its own.
    const std::vector<core::Model> members =
        std::visit([](const auto& trees) { return std::vector<core::Model>(trees.begin(), trees.end()); },
                   forest.members);
    const ModelPackageIr package = model_to_ir(*trained);
    expect_fixed_values(package);
    expect_feature_sections(package, *trained);

    const bool classifier = c.task == Task::Classification;
    EXPECT_EQ(package.model.algorithm, "rf");
    EXPECT_EQ(package.model.task, classifier ? "classification" : "regression");
    EXPECT_EQ(package.model.tree_type, core::lowercase_name(c.tree_type));
    EXPECT_EQ(package.model.representation, c.representation);
    EXPECT_TRUE(package.model.is_ensemble);
    ASSERT_EQ(package.model.trees.size(), members.size());
    EXPECT_EQ(trained->tree_count(), members.size());
    for (std::size_t member = 0; member < members.size(); ++member) {
      SCOPED_TRACE(testing::Message() << "member " << member);
      const TreeDefinition& tree = package.model.trees[member];
      // Each member's tree in the package equals the tree that member writes when converted alone.
      EXPECT_EQ(tree, model_to_ir(members[member]).model.trees.front());
      EXPECT_EQ(std::visit([](const auto& t) { return t.tree_id; }, tree.value), 0u);
      EXPECT_EQ(std::visit([](const auto& t) { return t.weight; }, tree.value), 1.0);
    }
    EXPECT_EQ(package.model.aggregation, (Aggregation{.kind = c.aggregation,
                                                      .tree_weights = {1.0, 1.0, 1.0, 1.0},
                                                      .normalize_by_weight_sum = true,
                                                      .base_score = std::nullopt}));
    EXPECT_EQ(model_has_oblique_split(*trained), c.split_strategy == SplitStrategy::Oblique);
    // A classification forest's labels are those of the whole training table, which every member
    // shares.
    const std::optional<std::vector<double>> labels =
        classifier ? std::optional<std::vector<double>>(std::vector<double>{0.0, 1.0, 2.0}) : std::nullopt;
    // make_table's classification targets are 0, 1 and 2, so the forest's labels are those three,
    // in order.
    EXPECT_EQ(trained->class_labels(), labels);
    expect_output_sections(package, labels);
    EXPECT_EQ(package.training_metadata, trained->training_metadata());
    EXPECT_EQ(package.training_metadata.algorithm, "rf");
    EXPECT_EQ(package.integrity.compatibility.required_capabilities, c.capabilities);
    EXPECT_EQ(model_to_ir(*trained), package);
    EXPECT_TRUE(write_ir_json(package).has_value());
  }
}

// A boosted model writes one tree per stage, in stage order, each with tree_id 0 and weight 1.0;
// the stage weights and the base score travel in the aggregation.
TEST(ModelToIr, BoostedModelsWriteTheirStagesAndAggregation) {
  using core::Task;
  // Boosting cases: the task, the tree type and the aggregation kind expected for each.
  struct Case {
    const char* name;
    Task task;
    core::TreeType tree_type;
    const char* aggregation;
    Strings capabilities;
  };
  // Regression sums the tree outputs; binary classification sums them and then applies a sigmoid.
  const Case cases[] = {
      {"regression", Task::Regression, core::TreeType::Cart, "sum_tree_outputs",
       {"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "regression_value_leaves"}},
      {"classification", Task::Classification, core::TreeType::Cart, "sum_tree_outputs_then_sigmoid",
       {"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "class_index_leaves"}},
      {"oblivious regression", Task::Regression, core::TreeType::Oblivious, "sum_tree_outputs",
       {"oblivious_levels", "training_rank_bin_128", "numeric_bin_threshold_splits", "boolean_features",
        "regression_value_leaves"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two classes for boosting: the classification table's class 2 joins class 1.
    data::Table table = make_table(c.task);
    // Binarizes the targets: any target above 0.5 (classes 1 and 2) becomes 1.0, and class 0 stays
    // 0.0.
    if (c.task == Task::Classification) {
      std::vector<std::vector<double>> rows;
      std::vector<double> targets;
      for (std::size_t row = 0; row < table.n_rows(); ++row) {
        rows.push_back({});
        for (std::size_t f = 0; f < table.n_features(); ++f) rows.back().push_back(table.feature_value(f, row));
        targets.push_back(table.target_value(row) > 0.5 ? 1.0 : 0.0);
      }
      // The table is rebuilt from the same feature values with the new targets.
      table = std::move(*data::Table::with_options(rows, targets, 0, data::NumericBins::automatic()));
    }
    training::TrainConfig config;
    config.algorithm = core::TrainAlgorithm::Gbm;
    config.task = c.task;
    config.tree_type = c.tree_type;
    config.physical_cores = 1;
    config.max_depth = 3;
    config.n_trees = 5;
    auto trained = training::train(table, config);
    ASSERT_TRUE(trained.has_value()) << trained.error().message();
    const auto& ensemble = std::get<boosting::GradientBoostedTrees>(trained->value);
    const ModelPackageIr package = model_to_ir(*trained);
    expect_fixed_values(package);
    expect_feature_sections(package, *trained);

    EXPECT_EQ(package.model.algorithm, "gbm");
    EXPECT_EQ(package.model.task, c.task == Task::Classification ? "classification" : "regression");
    EXPECT_EQ(package.model.tree_type, core::lowercase_name(c.tree_type));
    EXPECT_TRUE(package.model.is_ensemble);
    ASSERT_EQ(package.model.trees.size(), ensemble.trees.size());
    EXPECT_EQ(trained->tree_count(), ensemble.trees.size());
    for (std::size_t stage = 0; stage < ensemble.trees.size(); ++stage) {
      // Each stage's package tree equals the tree that stage writes for itself.
      EXPECT_EQ(package.model.trees[stage],
                ensemble.trees[stage].to_ir_tree());
    }
    // The ensemble's stage weights and base score are copied into the aggregation, with no
    // normalizing by the weight sum.
    EXPECT_EQ(package.model.aggregation, (Aggregation{.kind = c.aggregation,
                                                      .tree_weights = ensemble.tree_weights,
                                                      .normalize_by_weight_sum = false,
                                                      .base_score = ensemble.base_score}));
    // class_order is taken from the ensemble's labels.
    EXPECT_EQ(package.output_schema.class_order, ensemble.class_labels);
    EXPECT_EQ(package.training_metadata, trained->training_metadata());
    EXPECT_EQ(package.integrity.compatibility.required_capabilities, c.capabilities);
    EXPECT_TRUE(write_ir_json(package).has_value());
  }
}

// A boosted classifier that holds no class labels (as one read from a package that named none)
// is written without `class_order` and with an empty label list, rather than failing.
TEST(ModelToIr, BoostedClassifierWithoutLabels) {
  // Trains a regression GBM; its task is switched to classification and its labels cleared below,
  // giving a classifier with no labels.
  data::Table table = make_table(core::Task::Regression);
  training::TrainConfig config;
  config.algorithm = core::TrainAlgorithm::Gbm;
  config.task = core::Task::Regression;
  config.physical_cores = 1;
  config.n_trees = 2;
  auto trained = training::train(table, config);
  ASSERT_TRUE(trained.has_value());
  auto& ensemble = std::get<boosting::GradientBoostedTrees>(trained->value);
  ensemble.task = core::Task::Classification;
  ensemble.class_labels.reset();
  const ModelPackageIr package = model_to_ir(*trained);
  EXPECT_FALSE(package.output_schema.class_order.has_value());
  // The label-mapping step is still written, with an empty label list.
  EXPECT_EQ(package.postprocessing,
            (PostprocessingSection{.raw_output_kind = "class_index",
                                   .steps = {{PostprocessingStep::MapClassIndexToLabel{.labels = {}}}}}));
  EXPECT_TRUE(write_ir_json(package).has_value());
}

}  // namespace
}  // namespace veltrane::package
