#include "train.h"

#include <array>
#include <cmath>
#include <expected>
#include <string>
#include <string_view>

#include "argument_binder.h"
#include "argument_parsing.h"
#include "categorical_input_conversion.h"
#include "categorical_model.h"
#include "core/categorical/training.h"
#include "core/training/training.h"
#include "errors.h"
#include "gil.h"
#include "input_conversion.h"
#include "model.h"
#include "numpy_api.h"
#include "support/try.h"
#include "table.h"
#include "training_data.h"

namespace veltrane::python {

namespace {

// Position of each parameter of train.
enum Parameter : std::size_t {
  kX,
  kY,
  kAlgorithm,
  kTask,
  kTreeType,
  kSplitStrategy,
  kBuilder,
  kCriterion,
  kCanaries,
  kBins,
  kHistogramBins,
  kPhysicalCores,
  kMaxDepth,
  kMinSamplesSplit,
  kMinSamplesLeaf,
  kLookaheadDepth,
  kLookaheadTopK,
  kLookaheadWeight,
  kBeamWidth,
  kNTrees,
  kMaxFeatures,
  kSeed,
  kComputeOob,
  kLearningRate,
  kBootstrap,
  kTopGradientFraction,
  kOtherGradientFraction,
  kMissingValueStrategy,
  kFilter,
  kBoostingFirstStageRetryFilter,
  kCategoricalStrategy,
  kCategoricalFeatures,
  kTargetSmoothing,
  kSampleWeight,
  kParameterCount,
};

constexpr std::array<std::string_view, kParameterCount> kTrainParameters = {
    "x",
    "y",
    "algorithm",
    "task",
    "tree_type",
    "split_strategy",
    "builder",
    "criterion",
    "canaries",
    "bins",
    "histogram_bins",
    "physical_cores",
    "max_depth",
    "min_samples_split",
    "min_samples_leaf",
    "lookahead_depth",
    "lookahead_top_k",
    "lookahead_weight",
    "beam_width",
    "n_trees",
    "max_features",
    "seed",
    "compute_oob",
    "learning_rate",
    "bootstrap",
    "top_gradient_fraction",
    "other_gradient_fraction",
    "missing_value_strategy",
    "filter",
    "boosting_first_stage_retry_filter",
    "categorical_strategy",
    "categorical_features",
    "target_smoothing",
    "sample_weight",
};

constexpr Signature kTrainSignature{"train()", kTrainParameters, 1};

// The interpreter derives `__text_signature__` from the text before "\n--\n\n", so the function
// shows its parameters to inspect.signature and has no doc text of its own.
constexpr const char* kTrainDoc =
    "train(x, y=None, algorithm=\"dt\", task=\"auto\", tree_type=\"cart\", split_strategy=\"axis_aligned\", "
    "builder=\"greedy\", criterion=\"auto\", canaries=2, bins=None, histogram_bins=None, physical_cores=None, "
    "max_depth=None, min_samples_split=None, min_samples_leaf=None, lookahead_depth=1, lookahead_top_k=8, "
    "lookahead_weight=1.0, beam_width=4, n_trees=None, max_features=None, seed=None, compute_oob=False, "
    "learning_rate=None, bootstrap=False, top_gradient_fraction=None, other_gradient_fraction=None, "
    "missing_value_strategy=None, filter=None, boosting_first_stage_retry_filter=None, categorical_strategy=None, "
    "categorical_features=None, target_smoothing=20.0, sample_weight=None)\n--\n\n";

// The categorical settings beside the TrainConfig.
struct CategoricalSettings {
  CategoricalStrategy strategy = CategoricalStrategy::Dummy;
  PyObject* features = nullptr;  // the categorical_features argument, checked after the data
  double target_smoothing = 20.0;
};

// Whether a to_pylist() / tolist() result names classes: str values, flat or nested one level.
bool holds_text_labels(PyObject* values) {
  return as_text_list(values).has_value() || as_text_list_list(values).has_value();
}

// Calls the method when present: the result, or an empty reference.
PyResult<Ref> call_method_if_present(PyObject* object, const char* name) {
  PyResult<Ref> method = optional_attribute(object, name);
  if (!method) return pending_error();
  if (!*method) return Ref{};
  return call_without_arguments(method->get());
}

PyResult<core::Task> task_from_y(PyObject* y) {
  using core::Task;
  for (const char* method : {"to_pylist", "tolist"}) {
    VELTRANE_TRY(Ref values, call_method_if_present(y, method));
    if (values && holds_text_labels(values.get())) return Task::Classification;
  }
  for (ArrayDtype dtype : {ArrayDtype::Int64, ArrayDtype::Int32, ArrayDtype::Bool}) {
    for (int ndim : {1, 2}) {
      VELTRANE_TRY(std::optional<ArrayView> view, match_array(y, dtype, ndim));
      if (view) return Task::Classification;
    }
  }
  VELTRANE_TRY(Ref pylist, call_method_if_present(y, "to_pylist"));
  if (pylist) {
    bool empty = false;
    if (is_integer_list(pylist.get(), &empty)) return empty ? Task::Regression : Task::Classification;
  }
  VELTRANE_TRY(Ref listed, call_method_if_present(y, "tolist"));
  if (listed && (is_integer_list(listed.get()) || is_integer_list_list(listed.get()))) return Task::Classification;
  // A Polars Series has neither list method above nor is it a NumPy array, so only its own list
  // form can tell its classes: str labels or integers, as from the other array libraries.
  VELTRANE_TRY(Ref series, polars_series_list(y));
  if (series && (holds_text_labels(series.get()) || is_integer_list(series.get()))) return Task::Classification;
  return Task::Regression;
}

// Trains with the interpreter lock released. The inputs move into the region and are freed there;
// a failure's text is made there too, so no core error value crosses back to the lock.
PyResult<Ref> train_numeric(TrainingData prepared, const core::TrainConfig& config) {
  std::optional<std::vector<std::string>> labels = std::move(prepared.labels);
  std::expected<core::Model, std::string> trained =
      ReleasedInterpreterLock::run([&prepared, &config]() -> std::expected<core::Model, std::string> {
        TrainingData owned = std::move(prepared);
        auto result = owned.with_view([&](const data::TableAccess& view) { return training::train(view, config); });
        if (!result) return std::unexpected(result.error().message());
        return std::move(*result);
      });
  if (!trained) return raise_value_error(trained.error());
  return new_model_object(std::move(*trained), std::move(labels));
}

PyResult<Ref> train_categorical(PyObject* x, PyObject* y, std::size_t canaries, const data::NumericBins& bins,
                                const core::TrainConfig& config, const CategoricalSettings& settings) {
  if (y == nullptr) return raise_value_error("y is required unless x is already a Table.");
  VELTRANE_TRY(CategoricalRows rows, extract_categorical_matrix(x));
  VELTRANE_TRY(TrainingTargets targets, extract_training_targets(y));
  VELTRANE_TRY(std::optional<std::vector<std::size_t>> features, parse_categorical_features(settings.features));
  // An empty list means every column of the rows.
  if (features && features->empty() && !rows.empty()) {
    for (std::size_t column = 0; column < rows.front().size(); ++column) features->push_back(column);
  }
  const categorical::CategoricalConfig categorical_config{std::move(features), settings.target_smoothing,
                                                          settings.strategy};
  std::optional<std::vector<std::string>> labels = std::move(targets.labels);
  std::expected<categorical::CategoricalModel, std::string> trained =
      ReleasedInterpreterLock::run([&]() -> std::expected<categorical::CategoricalModel, std::string> {
        const CategoricalRows owned_rows = std::move(rows);
        const std::vector<double> owned_targets = std::move(targets.values);
        auto result = categorical::train(owned_rows, owned_targets, std::nullopt, canaries, bins, config,
                                         categorical_config);
        if (!result) return std::unexpected(result.error().message());
        return std::move(*result);
      });
  if (!trained) return raise_value_error(trained.error());
  return new_categorical_model_object(std::move(*trained), std::move(labels));
}

PyResult<Ref> train(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  VELTRANE_TRY(BoundArguments slots, bind_vector_call(kTrainSignature, args, nargs, kwnames));
  auto slot = [&](Parameter parameter) { return slots[parameter].get(); };
  auto name = [](Parameter parameter) { return kTrainParameters[parameter]; };

  // Converting the arguments, in position order.
  PyObject* x = slot(kX);
  PyObject* y = given(slots[kY]);
  VELTRANE_TRY(std::string algorithm, text_argument(name(kAlgorithm), slot(kAlgorithm), "dt"));
  VELTRANE_TRY(std::string task_text, text_argument(name(kTask), slot(kTask), "auto"));
  VELTRANE_TRY(std::string tree_type, text_argument(name(kTreeType), slot(kTreeType), "cart"));
  VELTRANE_TRY(std::string split_strategy, text_argument(name(kSplitStrategy), slot(kSplitStrategy), "axis_aligned"));
  VELTRANE_TRY(std::string builder, text_argument(name(kBuilder), slot(kBuilder), "greedy"));
  VELTRANE_TRY(std::string criterion, text_argument(name(kCriterion), slot(kCriterion), "auto"));
  VELTRANE_TRY(std::uint64_t canaries, unsigned_argument(name(kCanaries), slot(kCanaries), 2));
  PyObject* bins = given(slots[kBins]);
  PyObject* histogram_bins = given(slots[kHistogramBins]);
  VELTRANE_TRY(auto physical_cores, optional_unsigned_argument(name(kPhysicalCores), slot(kPhysicalCores)));
  VELTRANE_TRY(auto max_depth, optional_unsigned_argument(name(kMaxDepth), slot(kMaxDepth)));
  VELTRANE_TRY(auto min_samples_split, optional_unsigned_argument(name(kMinSamplesSplit), slot(kMinSamplesSplit)));
  VELTRANE_TRY(auto min_samples_leaf, optional_unsigned_argument(name(kMinSamplesLeaf), slot(kMinSamplesLeaf)));
  VELTRANE_TRY(std::uint64_t lookahead_depth, unsigned_argument(name(kLookaheadDepth), slot(kLookaheadDepth), 1));
  VELTRANE_TRY(std::uint64_t lookahead_top_k, unsigned_argument(name(kLookaheadTopK), slot(kLookaheadTopK), 8));
  VELTRANE_TRY(double lookahead_weight, float_argument(name(kLookaheadWeight), slot(kLookaheadWeight), 1.0));
  VELTRANE_TRY(std::uint64_t beam_width, unsigned_argument(name(kBeamWidth), slot(kBeamWidth), 4));
  VELTRANE_TRY(auto n_trees, optional_unsigned_argument(name(kNTrees), slot(kNTrees)));
  PyObject* max_features = given(slots[kMaxFeatures]);
  VELTRANE_TRY(auto seed, optional_unsigned_argument(name(kSeed), slot(kSeed)));
  VELTRANE_TRY(bool compute_oob, flag_argument(name(kComputeOob), slot(kComputeOob), false));
  VELTRANE_TRY(auto learning_rate, optional_float_argument(name(kLearningRate), slot(kLearningRate)));
  VELTRANE_TRY(bool bootstrap, flag_argument(name(kBootstrap), slot(kBootstrap), false));
  VELTRANE_TRY(auto top_gradient_fraction,
               optional_float_argument(name(kTopGradientFraction), slot(kTopGradientFraction)));
  VELTRANE_TRY(auto other_gradient_fraction,
               optional_float_argument(name(kOtherGradientFraction), slot(kOtherGradientFraction)));
  PyObject* missing_value_strategy = given(slots[kMissingValueStrategy]);
  PyObject* filter = given(slots[kFilter]);
  PyObject* retry_filter = given(slots[kBoostingFirstStageRetryFilter]);
  VELTRANE_TRY(auto categorical_strategy_text,
               optional_text_argument(name(kCategoricalStrategy), slot(kCategoricalStrategy)));
  PyObject* categorical_features = given(slots[kCategoricalFeatures]);
  VELTRANE_TRY(double target_smoothing, float_argument(name(kTargetSmoothing), slot(kTargetSmoothing), 20.0));
  PyObject* sample_weight = given(slots[kSampleWeight]);

  // Resolving the task.
  core::TrainConfig config;
  if (task_text == "auto") {
    VELTRANE_TRY(config.task, resolve_automatic_task(x, y));
  } else {
    VELTRANE_TRY(config.task, parse_task(task_text));
  }

  // Checking the options, in this order.
  VELTRANE_TRY(std::optional<CategoricalStrategy> categorical_strategy,
               parse_categorical_strategy(categorical_strategy_text));
  VELTRANE_TRY(data::NumericBins table_bins, parse_bins(bins));
  VELTRANE_TRY(config.algorithm, parse_algorithm(algorithm));
  VELTRANE_TRY(config.tree_type, parse_tree_type(tree_type));
  VELTRANE_TRY(config.split_strategy, parse_split_strategy(split_strategy));
  VELTRANE_TRY(config.builder, parse_builder(builder));
  VELTRANE_TRY(config.criterion, parse_criterion(criterion));
  VELTRANE_TRY(config.max_depth, parse_optional_positive_usize(max_depth, name(kMaxDepth)));
  VELTRANE_TRY(config.min_samples_split, parse_optional_positive_usize(min_samples_split, name(kMinSamplesSplit)));
  VELTRANE_TRY(config.min_samples_leaf, parse_optional_positive_usize(min_samples_leaf, name(kMinSamplesLeaf)));
  VELTRANE_TRY(config.lookahead_depth, parse_positive_usize(lookahead_depth, name(kLookaheadDepth)));
  VELTRANE_TRY(config.lookahead_top_k, parse_positive_usize(lookahead_top_k, name(kLookaheadTopK)));
  VELTRANE_TRY(config.lookahead_weight, parse_nonnegative_f64(lookahead_weight));
  VELTRANE_TRY(config.beam_width, parse_positive_usize(beam_width, name(kBeamWidth)));
  VELTRANE_TRY(config.max_features, parse_max_features(max_features));
  VELTRANE_TRY(config.filter, parse_canary_filter(filter));
  VELTRANE_TRY(config.boosting_first_stage_retry_filter, parse_boosting_first_stage_retry_filter(retry_filter));
  VELTRANE_TRY(config.learning_rate, parse_optional_positive_f64(learning_rate));
  VELTRANE_TRY(config.top_gradient_fraction,
               parse_optional_fraction(top_gradient_fraction, name(kTopGradientFraction)));
  VELTRANE_TRY(config.other_gradient_fraction,
               parse_optional_fraction(other_gradient_fraction, name(kOtherGradientFraction)));
  VELTRANE_TRY(config.missing_value_strategy, parse_missing_value_strategy(missing_value_strategy));
  if (histogram_bins != nullptr) {
    VELTRANE_TRY(config.histogram_bins, parse_bins(histogram_bins));
  }
  // Taken as converted.
  if (physical_cores) config.physical_cores = static_cast<std::size_t>(*physical_cores);
  if (n_trees) config.n_trees = static_cast<std::size_t>(*n_trees);
  config.seed = seed;
  config.compute_oob = compute_oob;
  config.bootstrap = bootstrap;

  if (categorical_strategy) {
    CategoricalSettings settings{*categorical_strategy, categorical_features, target_smoothing};
    return train_categorical(x, y, canaries, table_bins, config, settings);
  }

  // The table is built with the thread count training will use; a count training refuses builds
  // serially and is reported by training.
  std::shared_ptr<support::Pool> pool =
      table_building_pool(training::resolve_thread_count(config.physical_cores).value_or(1));
  // The training table, its labels and the extra targets of a multi-target regression.
  std::optional<TrainingData> prepared;
  if (config.task == core::Task::Regression && y != nullptr) {
    VELTRANE_TRY(auto columns, multi_target_columns(y));
    if (columns) {
      std::vector<double> first = std::move(columns->front());
      columns->erase(columns->begin());
      VELTRANE_TRY(data::Table table, build_multi_target_table(x, std::move(first), canaries, table_bins, pool.get()));
      prepared.emplace(TrainingData{std::move(table), std::nullopt, std::nullopt, std::move(*columns)});
    }
  }
  if (!prepared) {
    VELTRANE_TRY(TrainingTable built, build_training_table(x, y, canaries, table_bins, pool.get()));
    prepared.emplace(TrainingData{std::move(built.table), std::move(built.labels), std::nullopt, std::nullopt});
  }
  pool.reset();
  if (sample_weight != nullptr) {
    VELTRANE_TRY(prepared->weights, extract_sample_weights(sample_weight, prepared->table.n_rows()));
  }
  return train_numeric(std::move(*prepared), config);
}

PyObject* train_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return train(args, nargs, kwnames); });
}

PyMethodDef train_definition = {
    "train",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    kTrainDoc,
};

}  // namespace

core::Task task_from_targets(const data::TableAccess& table) {
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    const double target = table.target_value(row);
    if (!std::isfinite(target) || std::trunc(target) != target) return core::Task::Regression;
  }
  return core::Task::Classification;
}

PyResult<core::Task> resolve_automatic_task(PyObject* x, PyObject* y) {
  if (y != nullptr) return task_from_y(y);
  const data::Table* table = held_table(x);
  if (table == nullptr) return raise_value_error("task='auto' requires y unless x is already a Table.");
  return task_from_targets(*table);
}

PyResult<Ref> new_train_function(PyObject* module) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return pending_error();
  Ref function = Ref::steal(PyCFunction_NewEx(&train_definition, module, module_name.get()));
  if (!function) return pending_error();
  return function;
}

}  // namespace veltrane::python
