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

#include "core/artifact/error.h"
#include "core/error.h"
#include "core/input/probability_matrix.h"
#include "core/model/model.h"
#include "core/model/prediction.h"
#include "core/runtime/executor.h"
#include "core/runtime/inference_input.h"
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
  static std::expected<OptimizedModel, core::OptimizeError> create(
      core::Model model, std::optional<std::size_t> physical_cores,
      std::optional<std::vector<std::uint64_t>> missing_features);

  // The compiled artifact: the header and the payload with the model's IR, this runtime and the
  // projection. Writing into memory does not fail.
  std::expected<std::vector<std::uint8_t>, artifact::CompiledArtifactError> serialize_compiled() const;

  // An optimized model read back from a compiled artifact: the header checked, the payload read,
  // the model rebuilt from the IR, and the stored runtime and projection kept as stored once they
  // are found to fit that model (else a decode error), with a new executor whose thread count is
  // resolved as `create` resolves it. The first failure in that order is reported.
  static std::expected<OptimizedModel, artifact::CompiledArtifactError> deserialize_compiled(
      std::span<const std::uint8_t> serialized, std::optional<std::size_t> physical_cores);

  // Predictions with the inputs, results and errors of the model's own. Only the projected
  // features are binned; a table is read with its bins when they are the model's. Two or more rows
  // of a runtime without two-feature tests or multiway nodes are evaluated from a column-major bin
  // matrix; other runtimes walk row by row, in the pool from 256 rows up.
  std::expected<std::vector<double>, core::PredictError> predict_table(const data::TableAccess& table) const;
  std::expected<std::vector<double>, core::PredictError> predict_rows(std::vector<std::vector<double>> rows) const;
  std::expected<std::vector<double>, core::PredictError> predict_named_columns(NamedColumns columns) const;
  std::expected<std::vector<double>, core::PredictError> predict_sparse_binary_columns(
      std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const;
  // Rows read in place, predicted as `predict_rows` predicts the same rows. On the batch path the
  // projected features are binned straight into the bin matrix, in the executor's pool from 256
  // rows up.
  std::expected<std::vector<double>, core::PredictError> predict_matrix(const MatrixView& matrix) const;

  std::expected<std::vector<std::vector<double>>, core::PredictError> predict_proba_table(
      const data::TableAccess& table) const;
  std::expected<std::vector<std::vector<double>>, core::PredictError> predict_proba_rows(
      std::vector<std::vector<double>> rows) const;
  std::expected<std::vector<std::vector<double>>, core::PredictError> predict_proba_named_columns(
      NamedColumns columns) const;
  std::expected<std::vector<std::vector<double>>, core::PredictError> predict_proba_sparse_binary_columns(
      std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const;
  // Laid out in one array, row after row.
  std::expected<input::ProbabilityMatrix, core::PredictError> predict_proba_matrix(const MatrixView& matrix) const;

  const core::Model& model() const { return model_; }
  const OptimizedRuntime& runtime() const { return runtime_; }
  const InferenceExecutor& executor() const { return executor_; }
  // Ascending input feature indices; position i is the runtime's feature i.
  const std::vector<std::size_t>& feature_projection() const { return feature_projection_; }
  std::vector<std::uint64_t> used_feature_indices() const;
  std::uint64_t num_features() const { return model_.num_features(); }

 private:
  OptimizedModel(core::Model model, OptimizedRuntime runtime, InferenceExecutor executor,
                 std::vector<std::size_t> feature_projection)
      : model_(std::move(model)),
        runtime_(std::move(runtime)),
        executor_(std::move(executor)),
        feature_projection_(std::move(feature_projection)) {}

  // The executor of min(P, physical_cores) threads, P the physical cores the calling thread may run
  // on (all of them when absent); 0 is refused.
  static std::expected<InferenceExecutor, core::OptimizeError> executor_for(std::optional<std::size_t> physical_cores);

  // Values of a table whose feature i is the runtime's feature i.
  std::vector<double> predict_projected(const data::TableAccess& table) const;

  core::Model model_;
  OptimizedRuntime runtime_;
  InferenceExecutor executor_;
  std::vector<std::size_t> feature_projection_;
};

// The optimized model's predictions through the model's one entry: the same kinds and inputs, the
// same results and errors as `core::predict` of its model. An all-targets prediction gives the
// values, one per row: the runtime keeps each leaf's first target.
std::expected<input::ProbabilityMatrix, core::PredictError> predict(const OptimizedModel& model,
                                                                    core::PredictionKind kind,
                                                                    core::PredictionInput input);

}  // namespace veltrane::runtime
