/*
 * Implements the module function train. It binds the arguments, converts every option into a
 * TrainConfig, builds the training data, and trains with the interpreter lock released, returning
 * a model object. All arguments are converted first, in position order. Then the task is resolved:
 * when task is "auto" it is inferred from y, or from a Table's targets. Options are then checked
 * in a fixed order, so the first invalid one is the one reported. A categorical strategy sends the
 * call to train_categorical; otherwise a numeric table is built (with extra targets for
 * multi-target regression) and train_numeric runs. Both paths turn std::bad_alloc into a
 * MemoryError, and new_train_function sets the doc that carries the signature.
 */
#include "train.h"

#include <array>
#include <cmath>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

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
#include "support/number_text.h"
#include "support/try.h"
#include "table.h"
#include "train_options.h"
#include "training_data.h"

namespace veltrane::python {

namespace {

// Position of each parameter of train.
enum Parameter : std::size_t {
  // The order here is train's positional order. It indexes both kTrainParameters and the bound
  // slots, so it must match that array entry for entry; kParameterCount sizes both.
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

namespace options = core::options;

// Options shared with the core take their names from core::options, so the keyword and the core
// option cannot drift apart; the rest are named here.
constexpr std::array<std::string_view, kParameterCount> kTrainParameters = {
    "x",
    "y",
    options::kAlgorithm.name,
    "task",
    options::kTreeType.name,
    options::kSplitStrategy.name,
    options::kBuilder.name,
    options::kCriterion.name,
    options::kCanaries.name,
    "bins",
    "histogram_bins",
    "physical_cores",
    options::kMaxDepth.name,
    options::kMinSamplesSplit.name,
    options::kMinSamplesLeaf.name,
    options::kLookaheadDepth.name,
    options::kLookaheadTopK.name,
    options::kLookaheadWeight.name,
    options::kBeamWidth.name,
    "n_trees",
    "max_features",
    "seed",
    options::kComputeOob.name,
    options::kLearningRate.name,
    options::kBootstrap.name,
    options::kTopGradientFraction.name,
    options::kOtherGradientFraction.name,
    "missing_value_strategy",
    "filter",
    "boosting_first_stage_retry_filter",
    "categorical_strategy",
    "categorical_features",
    options::kTargetSmoothing.name,
    "sample_weight",
};

// Only x is required; every later parameter has a default in the signature.
constexpr Signature kTrainSignature{"train()", kTrainParameters, 1};

// The task text that asks train to infer the task from y, or from a Table's targets.
constexpr std::string_view kAutomaticTask = "auto";

// Defaults as Python literals, for the text signature.
std::string python_literal(std::size_t value) { return std::to_string(value); }
// A double default is written as support::json_number renders it.
std::string python_literal(double value) { return support::json_number(value); }
std::string python_literal(bool value) { return value ? "True" : "False"; }
// Wraps the text in double quotes as is, so the default dt appears as "dt".
std::string python_literal(std::string_view text) {
  std::string literal(1, '"');
  literal.append(text);
  literal.push_back('"');
  return literal;
}
template <class E>
  requires std::is_enum_v<E>
std::string python_literal(E value) {
  // An enum default is shown as its lowercase name in quotes.
  return python_literal(core::lowercase_name(value));
}

// "train(x, y=None, algorithm=\"dt\", ...)\n--\n\n": the interpreter derives
// `__text_signature__` from the text before "\n--\n\n", so the function shows its parameters to
// inspect.signature and has no doc text of its own. Parameters without a default of their own
// default to None, which training reads as absent.
const char* train_doc() {
  // Built on the first call and kept in a static, so the returned pointer stays valid for the rest
  // of the process.
  static const std::string doc = [] {
    std::array<std::string, kParameterCount> defaults;
    // Every parameter not given a default below shows None.
    defaults.fill("None");
    defaults[kAlgorithm] = python_literal(options::kAlgorithm.default_value);
    defaults[kTask] = python_literal(kAutomaticTask);
    defaults[kTreeType] = python_literal(options::kTreeType.default_value);
    defaults[kSplitStrategy] = python_literal(options::kSplitStrategy.default_value);
    defaults[kBuilder] = python_literal(options::kBuilder.default_value);
    defaults[kCriterion] = python_literal(options::kCriterion.default_value);
    defaults[kCanaries] = python_literal(options::kCanaries.default_value);
    defaults[kLookaheadDepth] = python_literal(options::kLookaheadDepth.default_value);
    defaults[kLookaheadTopK] = python_literal(options::kLookaheadTopK.default_value);
    defaults[kLookaheadWeight] = python_literal(options::kLookaheadWeight.default_value);
    defaults[kBeamWidth] = python_literal(options::kBeamWidth.default_value);
    defaults[kComputeOob] = python_literal(options::kComputeOob.default_value);
    defaults[kBootstrap] = python_literal(options::kBootstrap.default_value);
    defaults[kTargetSmoothing] = python_literal(options::kTargetSmoothing.default_value);
    std::string text = "train(";
    for (std::size_t parameter = 0; parameter < kParameterCount; ++parameter) {
      if (parameter != 0) text += ", ";
      text += kTrainParameters[parameter];
      // Parameters before `required` (only x) get no "=default".
      if (parameter >= kTrainSignature.required) {
        text.push_back('=');
        text += defaults[parameter];
      }
    }
    return text + ")\n--\n\n";
  }();
  return doc.c_str();
}

// The categorical settings beside the TrainConfig.
struct CategoricalSettings {
  // Stays Dummy only when no categorical_strategy is given, because train builds these settings
  // only from a parsed strategy.
  CategoricalStrategy strategy = CategoricalStrategy::Dummy;
  PyObject* features = nullptr;  // the categorical_features argument, checked after the data
  double target_smoothing = options::kTargetSmoothing.default_value;
};

// Whether a to_pylist() / tolist() result names classes: str values, flat or nested one level.
bool holds_text_labels(PyObject* values) {
  // Either shape is enough: ["a", "b"] and [["a"], ["b"]] both name classes.
  return as_text_list(values).has_value() || as_text_list_list(values).has_value();
}

PyResult<core::Task> task_from_dense_y(PyObject* y) {
  using core::Task;
  // A str result from to_pylist or tolist means classification straight away.
  for (const char* method : {"to_pylist", "tolist"}) {
    VELTRANE_TRY(Ref values, call_if_present(y, method));
    if (values && holds_text_labels(values.get())) return Task::Classification;
  }
  // An int64, int32 or bool NumPy array with one or two dimensions means classification; float
  // arrays fall through to the tests below.
  for (ArrayDtype dtype : {ArrayDtype::Int64, ArrayDtype::Int32, ArrayDtype::Bool}) {
    for (int ndim : {1, 2}) {
      VELTRANE_TRY(std::optional<ArrayView> view, match_array(y, dtype, ndim));
      if (view) return Task::Classification;
    }
  }
  VELTRANE_TRY(Ref pylist, call_if_present(y, "to_pylist"));
  if (pylist) {
    // is_integer_list reports an empty list through `empty`: an empty to_pylist result gives
    // regression, a non-empty integer one gives classification.
    bool empty = false;
    if (is_integer_list(pylist.get(), &empty)) return empty ? Task::Regression : Task::Classification;
  }
  VELTRANE_TRY(Ref listed, call_if_present(y, "tolist"));
  // tolist may also give nested integer lists, from a two-dimensional array.
  if (listed && (is_integer_list(listed.get()) || is_integer_list_list(listed.get()))) return Task::Classification;
  // A Polars Series has neither list method above nor is it a NumPy array, so only its own list
  // form can tell its classes: str labels or integers, as from the other array libraries.
  VELTRANE_TRY(Ref series, polars_series_list(y));
  if (series && (holds_text_labels(series.get()) || is_integer_list(series.get()))) return Task::Classification;
  // When no test finds classes, the task is regression.
  return Task::Regression;
}

// A sparse y is neither an array nor a list; its targets are read from its dense form, whose
// values and dtype then tell the task as they would have told it given dense.
PyResult<core::Task> task_from_y(PyObject* y) {
  VELTRANE_TRY(bool sparse, is_sparse_input(y));
  if (sparse) {
    // A sparse y without toarray is judged as it was given.
    VELTRANE_TRY(Ref dense, call_if_present(y, "toarray"));
    if (dense) return task_from_dense_y(dense.get());
  }
  return task_from_dense_y(y);
}

// The MemoryError of a training run that ran out of memory: what it was building, the options
// that size its memory with the values they had, and the way out. A single tree and each boosting
// stage hold histograms of every binned column, canary copies included, with a slot per bin, and
// a stage gathers every such column of its rows; a forest's members hide the canaries and grow on
// as many threads at once as physical_cores allows, each with its own working memory. The trees'
// count and depth size the model. The rows and features are the data's own.
std::unexpected<PyErrorSet> raise_training_out_of_memory(const training::TrainConfig& config, std::size_t n_rows,
                                                         std::size_t n_features, std::size_t canaries) {
  const std::string data = " on " + std::to_string(n_rows) + " rows of " + std::to_string(n_features) + " features";
  // An unset max_depth is reported with the option's default value.
  const std::string depth = "max_depth=" + std::to_string(config.max_depth.value_or(options::kMaxDepth.default_value));
  const std::string canary_rounds = "canaries=" + std::to_string(canaries);
  std::string text;
  switch (config.algorithm) {
    case core::TrainAlgorithm::Dt:
      text = "training a decision tree" + data + " ran out of memory with " + depth + " and " + canary_rounds +
             "; give a smaller max_depth, fewer canaries or fewer bins, or fewer rows or features";
      break;
    case core::TrainAlgorithm::Rf: {
      // An unset n_trees is reported as the forest default, not the boosting default used below.
      const std::size_t n_trees = config.n_trees.value_or(core::kDefaultForestTreeCount);
      // A thread count that training would refuse is shown as 1.
      const std::size_t threads = training::resolve_thread_count(config.physical_cores).value_or(1);
      text = "training a random forest of " + std::to_string(n_trees) + " trees" + data +
             " ran out of memory with n_trees=" + std::to_string(n_trees) + ", " + depth +
             " and physical_cores=" + std::to_string(threads) +
             "; give fewer trees, a smaller max_depth or fewer physical_cores";
      break;
    }
    case core::TrainAlgorithm::Gbm: {
      const std::size_t n_trees = config.n_trees.value_or(core::kDefaultBoostingTreeCount);
      text = "training gradient boosting of " + std::to_string(n_trees) + " stages" + data +
             " ran out of memory with n_trees=" + std::to_string(n_trees) + ", " + depth + " and " + canary_rounds +
             "; give fewer trees, a smaller max_depth, fewer canaries or fewer bins";
      break;
    }
  }
  return raise(PyExc_MemoryError, text);
}

// Trains with the interpreter lock released. The inputs move into the region and are freed there;
// a failure's text is made there too, so no core error value crosses back to the lock.
PyResult<Ref> train_numeric(TrainingData prepared, const training::TrainConfig& config,
                            const MissingValueStrategyKeys& strategy_keys) {
  // Labels and sizes are read before the data moves into the released region, so they are still
  // available afterwards, on success or when memory runs out.
  std::optional<std::vector<std::string>> labels = std::move(prepared.labels);
  const std::size_t n_rows = prepared.table.n_rows();
  const std::size_t n_features = prepared.table.n_features();
  const std::size_t canaries = prepared.table.canaries();
  // Training's allocations are gone once the failure reaches here, so its text can be made.
  std::optional<std::expected<core::Model, std::string>> trained;
  try {
    trained.emplace(ReleasedInterpreterLock::run(
        [&prepared, &config, &strategy_keys]() -> std::expected<core::Model, std::string> {
          // Moving into a local inside the lambda means the table is destroyed inside the region,
          // before the lock returns.
          TrainingData owned = std::move(prepared);
          return owned.with_view([&](const data::TableAccess& view) -> std::expected<core::Model, std::string> {
            // Weight totals are checked only for weighted data; for regression the check is told
            // that the targets are weighted as well.
            if (!view.has_unit_weights()) {
              const bool weighted_targets = config.task == core::Task::Regression;
              auto totals = data::check_sample_weight_totals(view, weighted_targets);
              if (!totals) return std::unexpected(totals.error().message());
            }
            auto result = training::train(view, config);
            if (!result) {
              using OutOfRange = training::TrainError::MissingValueStrategyFeatureOutOfRange;
              // An out-of-range feature in missing_value_strategy is reworded in terms of the keys
              // the caller gave, which strategy_keys recorded.
              if (const auto* refused = std::get_if<OutOfRange>(&result.error().value)) {
                return std::unexpected(missing_value_strategy_key_refusal(*refused, strategy_keys));
              }
              return std::unexpected(result.error().message());
            }
            return std::move(*result);
          });
        }));
  } catch (const std::bad_alloc&) {
    return raise_training_out_of_memory(config, n_rows, n_features, canaries);
  }
  // A refusal from training becomes a ValueError carrying the text made inside the region.
  if (!*trained) return raise_value_error(trained->error());
  return new_model_object(std::move(**trained), std::move(labels));
}

PyResult<Ref> train_categorical(PyObject* x, PyObject* y, std::size_t canaries, const data::NumericBins& bins,
                                const training::TrainConfig& config, const CategoricalSettings& settings) {
  // Categorical training reads raw rows and never a Table, so y cannot be omitted.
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
  const std::size_t n_rows = rows.size();
  // Sizes are kept for the memory message, because the rows move into the region.
  const std::size_t n_features = rows.empty() ? 0 : rows.front().size();
  std::optional<std::expected<categorical::CategoricalModel, std::string>> trained;
  try {
    trained.emplace(ReleasedInterpreterLock::run([&]() -> std::expected<categorical::CategoricalModel, std::string> {
      // The rows and targets move into locals, so they are freed inside the region.
      const CategoricalRows owned_rows = std::move(rows);
      const std::vector<double> owned_targets = std::move(targets.values);
      auto result = categorical::train(owned_rows, owned_targets, std::nullopt, canaries, bins, config,
                                       categorical_config);
      if (!result) return std::unexpected(result.error().message());
      return std::move(*result);
    }));
  } catch (const std::bad_alloc&) {
    return raise_training_out_of_memory(config, n_rows, n_features, canaries);
  }
  if (!*trained) return raise_value_error(trained->error());
  return new_categorical_model_object(std::move(**trained), std::move(labels));
}

PyResult<Ref> train(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Binding fills every slot, so each later slot() read has an object, even when the argument was
  // omitted.
  VELTRANE_TRY(BoundArguments slots, bind_vector_call(kTrainSignature, args, nargs, kwnames));
  auto slot = [&](Parameter parameter) { return slots[parameter].get(); };
  auto name = [](Parameter parameter) { return kTrainParameters[parameter]; };

  // Converting the arguments, in position order.
  PyObject* x = slot(kX);
  // given() marks an omitted y as null, which later steps read as "no targets".
  PyObject* y = given(slots[kY]);
  VELTRANE_TRY(std::string algorithm, option_text_argument(options::kAlgorithm, slot(kAlgorithm)));
  VELTRANE_TRY(std::string task_text, text_argument(name(kTask), slot(kTask), kAutomaticTask));
  VELTRANE_TRY(std::string tree_type, option_text_argument(options::kTreeType, slot(kTreeType)));
  VELTRANE_TRY(std::string split_strategy, option_text_argument(options::kSplitStrategy, slot(kSplitStrategy)));
  VELTRANE_TRY(std::string builder, option_text_argument(options::kBuilder, slot(kBuilder)));
  VELTRANE_TRY(std::string criterion, option_text_argument(options::kCriterion, slot(kCriterion)));
  VELTRANE_TRY(std::size_t canaries, option_argument(options::kCanaries, slot(kCanaries)));
  // Arguments that are parsed later are kept as raw objects here and converted in the checking
  // order below.
  PyObject* bins = given(slots[kBins]);
  PyObject* histogram_bins = given(slots[kHistogramBins]);
  VELTRANE_TRY(auto physical_cores,
               optional_unsigned_argument(name(kPhysicalCores), slot(kPhysicalCores), 1));
  VELTRANE_TRY(auto max_depth, optional_option_argument(options::kMaxDepth, slot(kMaxDepth)));
  VELTRANE_TRY(auto min_samples_split, optional_option_argument(options::kMinSamplesSplit, slot(kMinSamplesSplit)));
  VELTRANE_TRY(auto min_samples_leaf, optional_option_argument(options::kMinSamplesLeaf, slot(kMinSamplesLeaf)));
  VELTRANE_TRY(std::size_t lookahead_depth, option_argument(options::kLookaheadDepth, slot(kLookaheadDepth)));
  VELTRANE_TRY(std::size_t lookahead_top_k, option_argument(options::kLookaheadTopK, slot(kLookaheadTopK)));
  VELTRANE_TRY(double lookahead_weight, option_argument(options::kLookaheadWeight, slot(kLookaheadWeight)));
  VELTRANE_TRY(std::size_t beam_width, option_argument(options::kBeamWidth, slot(kBeamWidth)));
  VELTRANE_TRY(auto n_trees, optional_unsigned_argument(name(kNTrees), slot(kNTrees)));
  PyObject* max_features = given(slots[kMaxFeatures]);
  VELTRANE_TRY(auto seed, optional_unsigned_argument(name(kSeed), slot(kSeed)));
  VELTRANE_TRY(bool compute_oob, option_argument(options::kComputeOob, slot(kComputeOob)));
  VELTRANE_TRY(auto learning_rate, optional_option_argument(options::kLearningRate, slot(kLearningRate)));
  VELTRANE_TRY(bool bootstrap, option_argument(options::kBootstrap, slot(kBootstrap)));
  VELTRANE_TRY(auto top_gradient_fraction,
               optional_option_argument(options::kTopGradientFraction, slot(kTopGradientFraction)));
  VELTRANE_TRY(auto other_gradient_fraction,
               optional_option_argument(options::kOtherGradientFraction, slot(kOtherGradientFraction)));
  PyObject* missing_value_strategy = given(slots[kMissingValueStrategy]);
  PyObject* filter = given(slots[kFilter]);
  PyObject* retry_filter = given(slots[kBoostingFirstStageRetryFilter]);
  VELTRANE_TRY(auto categorical_strategy_text,
               optional_text_argument(name(kCategoricalStrategy), slot(kCategoricalStrategy)));
  PyObject* categorical_features = given(slots[kCategoricalFeatures]);
  VELTRANE_TRY(double target_smoothing, option_argument(options::kTargetSmoothing, slot(kTargetSmoothing)));
  PyObject* sample_weight = given(slots[kSampleWeight]);

  // Resolving the task.
  training::TrainConfig config;
  // Resolving the task first means an invalid y or task is reported before any option.
  if (task_text == kAutomaticTask) {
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
  VELTRANE_TRY(config.max_depth, checked_option(options::kMaxDepth, max_depth));
  VELTRANE_TRY(config.min_samples_split, checked_option(options::kMinSamplesSplit, min_samples_split));
  VELTRANE_TRY(config.min_samples_leaf, checked_option(options::kMinSamplesLeaf, min_samples_leaf));
  VELTRANE_TRY(config.lookahead_depth, checked_option(options::kLookaheadDepth, lookahead_depth));
  VELTRANE_TRY(config.lookahead_top_k, checked_option(options::kLookaheadTopK, lookahead_top_k));
  VELTRANE_TRY(config.lookahead_weight, checked_option(options::kLookaheadWeight, lookahead_weight));
  VELTRANE_TRY(config.beam_width, checked_option(options::kBeamWidth, beam_width));
  VELTRANE_TRY(config.max_features, parse_max_features(max_features));
  VELTRANE_TRY(config.filter, parse_canary_filter(filter));
  VELTRANE_TRY(config.boosting_first_stage_retry_filter, parse_boosting_first_stage_retry_filter(retry_filter));
  VELTRANE_TRY(config.learning_rate, checked_option(options::kLearningRate, learning_rate));
  VELTRANE_TRY(config.top_gradient_fraction, checked_option(options::kTopGradientFraction, top_gradient_fraction));
  VELTRANE_TRY(config.other_gradient_fraction,
               checked_option(options::kOtherGradientFraction, other_gradient_fraction));
  // strategy_keys records the keys as given, so train_numeric can reword an out-of-range refusal
  // from training.
  MissingValueStrategyKeys strategy_keys;
  VELTRANE_TRY(config.missing_value_strategy, parse_missing_value_strategy(missing_value_strategy, &strategy_keys));
  // histogram_bins is written to the config only when given; otherwise the config keeps its own
  // value.
  if (histogram_bins != nullptr) {
    VELTRANE_TRY(config.histogram_bins, parse_bins(histogram_bins));
  }
  // Taken as converted.
  if (physical_cores) config.physical_cores = static_cast<std::size_t>(*physical_cores);
  // n_trees stays unset when omitted, so each algorithm uses its own default count, as the memory
  // message also shows.
  if (n_trees) config.n_trees = static_cast<std::size_t>(*n_trees);
  config.seed = seed;
  config.compute_oob = compute_oob;
  config.bootstrap = bootstrap;

  // A categorical strategy switches to the categorical path before any numeric table or pool is
  // built.
  if (categorical_strategy) {
    CategoricalSettings settings{*categorical_strategy, categorical_features, target_smoothing};
    return train_categorical(x, y, canaries, table_bins, config, settings);
  }

  // The table is built with the thread count training will use; a count training refuses builds
  // serially and is reported by training.
  std::shared_ptr<support::Pool> pool =
      table_building_pool(training::resolve_thread_count(config.physical_cores).value_or(1));
  // The table lives only for this call, so it keeps no more than the training reads.
  const data::RawValues raw = training::raw_values_read_by(config);
  // The training table, its labels and the extra targets of a multi-target regression.
  std::optional<TrainingData> prepared;
  // For regression, multi_target_columns may split y into several target columns; single-target y
  // leaves `prepared` empty and falls through to the ordinary builder.
  if (config.task == core::Task::Regression && y != nullptr) {
    VELTRANE_TRY(auto columns, multi_target_columns(y));
    if (columns) {
      // With three target columns, column 0 becomes the table's target and columns 1 and 2 are
      // kept as extra targets.
      std::vector<double> first = std::move(columns->front());
      columns->erase(columns->begin());
      VELTRANE_TRY(data::Table table,
                   build_multi_target_table(x, std::move(first), canaries, table_bins, raw, pool.get()));
      prepared.emplace(TrainingData{std::move(table), std::nullopt, std::nullopt, std::move(*columns)});
    }
  }
  // Single-target regression and every classification build the ordinary training table, which may
  // carry string labels.
  if (!prepared) {
    VELTRANE_TRY(TrainingTable built, build_training_table(x, y, canaries, table_bins, raw, pool.get()));
    prepared.emplace(TrainingData{std::move(built.table), std::move(built.labels), std::nullopt, std::nullopt});
  }
  // The pool is used only for building the table, so it is dropped here, before training.
  pool.reset();
  if (sample_weight != nullptr) {
    // Weights are read after the table, so their count can be checked against its rows.
    VELTRANE_TRY(prepared->weights, extract_sample_weights(sample_weight, prepared->table.n_rows()));
  }
  return train_numeric(std::move(*prepared), config, strategy_keys);
}

PyObject* train_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // run_entry_point turns the PyResult into the null-or-object return that CPython expects.
  return run_entry_point([&] { return train(args, nargs, kwnames); });
}

// METH_FASTCALL | METH_KEYWORDS matches train_entry's vector-call parameters; the cast through
// void(*)() stores it in the PyCFunction slot.
PyMethodDef train_definition = {
    "train",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    nullptr,  // set from train_doc() when the function is made
};

}  // namespace

core::Task task_from_targets(const data::TableAccess& table) {
  // Targets 0, 1, 2 give classification; any 0.5, infinity or NaN gives regression; a table with
  // no rows gives classification.
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    const double target = table.target_value(row);
    if (!std::isfinite(target) || std::trunc(target) != target) return core::Task::Regression;
  }
  return core::Task::Classification;
}

PyResult<core::Task> resolve_automatic_task(PyObject* x, PyObject* y) {
  if (y != nullptr) return task_from_y(y);
  const data::Table* table = held_table(x);
  // With no y, only a Table has targets to infer from.
  if (table == nullptr) return raise_value_error("task='auto' requires y unless x is already a Table.");
  return task_from_targets(*table);
}

PyResult<Ref> new_train_function(PyObject* module) {
  // The doc is assigned here because train_doc builds its text at runtime and cannot appear in the
  // static initialiser.
  train_definition.ml_doc = train_doc();
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return pending_error();
  // Passing the module name sets the function's __module__.
  Ref function = Ref::steal(PyCFunction_NewEx(&train_definition, module, module_name.get()));
  if (!function) return pending_error();
  return function;
}

}  // namespace veltrane::python
