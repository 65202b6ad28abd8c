#pragma once

// A trained model prepared for fast prediction: its own copy of the model, the features its splits
// read (the feature projection), the model lowered into a runtime over those features, and the
// executor with the model's own worker pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/input/error.h"
#include "core/input/inference_input.h"
#include "core/input/probability_matrix.h"
#include "core/model/model.h"
#include "core/model/prediction.h"
#include "core/runtime/error.h"
#include "core/runtime/executor.h"
#include "core/runtime/runtime_model.h"
#include "data/table_access.h"

namespace veltrane::runtime {

// Never changes after it is built; several threads may predict with one object at once, their
// parallel work sharing its pool. Every prediction equals the model's, bit for bit.
class OptimizedModel {
 public:
  // The thread count is min(P, physical_cores), P being the physical cores the calling thread may
  // run on (all of them when absent); 0 is refused. Missing-value routing is kept for every feature
  // when `missing_features` is absent, else only for the listed input features.
  static std::expected<OptimizedModel, OptimizeError> create(
      core::Model model, std::optional<std::size_t> physical_cores,
      std::optional<std::vector<std::uint64_t>> missing_features);

  // An optimized model around a runtime already lowered from `model` over `feature_projection`
  // (ascending input features; position i is the runtime's feature i), kept as given: the caller
  // vouches that it fits the model, as a compiled artifact's reader checks. The thread count is
  // resolved as `create` resolves it.
  static std::expected<OptimizedModel, OptimizeError> from_runtime(core::Model model, OptimizedRuntime runtime,
                                                                   std::vector<std::size_t> feature_projection,
                                                                   std::optional<std::size_t> physical_cores);

  // Predictions with the inputs, results and errors of the model's own. Only the projected
  // features are binned; a table is read with its bins when they are the model's. Two or more rows
  // of a runtime without two-feature tests are evaluated from a column-major bin matrix; other
  // runtimes walk the table row by row. Either way the rows go in chunks, in the pool
  // from 256 rows up.
  std::expected<std::vector<double>, input::PredictError> predict_table(const data::TableAccess& table) const;
  std::expected<std::vector<double>, input::PredictError> predict_rows(std::vector<std::vector<double>> rows) const;
  std::expected<std::vector<double>, input::PredictError> predict_named_columns(input::NamedColumns columns) const;
  std::expected<std::vector<double>, input::PredictError> predict_sparse_binary_columns(
      std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const;
  // Rows read in place, predicted as `predict_rows` predicts the same rows. On the batch path the
  // projected features are binned straight into the bin matrix, in the executor's pool from 256
  // rows up. A single tree that keeps every missing-value route of its model reads the raw values
  // instead, as the model routes them, chunk by chunk in the pool.
  std::expected<std::vector<double>, input::PredictError> predict_matrix(const input::MatrixView& matrix) const;

  std::expected<std::vector<std::vector<double>>, input::PredictError> predict_proba_table(
      const data::TableAccess& table) const;
  std::expected<std::vector<std::vector<double>>, input::PredictError> predict_proba_rows(
      std::vector<std::vector<double>> rows) const;
  std::expected<std::vector<std::vector<double>>, input::PredictError> predict_proba_named_columns(
      input::NamedColumns columns) const;
  std::expected<std::vector<std::vector<double>>, input::PredictError> predict_proba_sparse_binary_columns(
      std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const;
  // Laid out in one array, row after row.
  std::expected<input::ProbabilityMatrix, input::PredictError> predict_proba_matrix(
      const input::MatrixView& matrix) const;

  const core::Model& model() const { return model_; }
  const OptimizedRuntime& runtime() const { return runtime_; }
  const InferenceExecutor& executor() const { return executor_; }
  // Ascending input feature indices; position i is the runtime's feature i.
  const std::vector<std::size_t>& feature_projection() const { return feature_projection_; }
  std::vector<std::uint64_t> used_feature_indices() const;
  std::uint64_t num_features() const { return model_.num_features(); }

 private:
  OptimizedModel(core::Model model, OptimizedRuntime runtime, InferenceExecutor executor,
                 std::vector<std::size_t> feature_projection, bool keeps_every_missing_route)
      : model_(std::move(model)),
        runtime_(std::move(runtime)),
        executor_(std::move(executor)),
        feature_projection_(std::move(feature_projection)),
        keeps_every_missing_route_(keeps_every_missing_route) {}

  // The executor of min(P, physical_cores) threads, P the physical cores the calling thread may run
  // on (all of them when absent); 0 is refused.
  static std::expected<InferenceExecutor, OptimizeError> executor_for(std::optional<std::size_t> physical_cores);

  // Values of a table whose feature i is the runtime's feature i.
  std::vector<double> predict_projected(const data::TableAccess& table) const;

  // Probabilities of each input as `Result`: one list per row (std::vector<std::vector<double>>),
  // or laid out in one array (input::ProbabilityMatrix).
  template <class Result>
  std::expected<Result, input::PredictError> probabilities_of_projected(const data::TableAccess& table) const;
  template <class Result>
  std::expected<Result, input::PredictError> probabilities_of_table(const data::TableAccess& table) const;
  template <class Result>
  std::expected<Result, input::PredictError> probabilities_of_rows(std::vector<std::vector<double>> rows) const;
  template <class Result>
  std::expected<Result, input::PredictError> probabilities_of_named_columns(input::NamedColumns columns) const;
  template <class Result>
  std::expected<Result, input::PredictError> probabilities_of_sparse_binary_columns(
      std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const;
  std::expected<input::ProbabilityMatrix, input::PredictError> laid_out_probabilities(
      core::PredictionInput input) const;

  friend std::expected<input::ProbabilityMatrix, input::PredictError> predict(const OptimizedModel& model,
                                                                              core::PredictionKind kind,
                                                                              core::PredictionInput input);

  core::Model model_;
  OptimizedRuntime runtime_;
  InferenceExecutor executor_;
  std::vector<std::size_t> feature_projection_;
  // Whether the runtime routes missing values wherever the model does (no list of features
  // narrowed it), so that the model's own routing of raw rows gives the runtime's results.
  bool keeps_every_missing_route_ = false;
};

// The optimized model's predictions through the model's one entry: the same kinds and inputs, the
// same results and errors as `core::predict` of its model. An all-targets prediction gives the
// values, one per row: the runtime keeps each leaf's first target.
std::expected<input::ProbabilityMatrix, input::PredictError> predict(const OptimizedModel& model,
                                                                     core::PredictionKind kind,
                                                                     core::PredictionInput input);

}  // namespace veltrane::runtime
