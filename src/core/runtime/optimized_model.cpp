#include "core/runtime/optimized_model.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/runtime/batch_prediction.h"
#include "core/model/prepared_table.h"
#include "core/runtime/lowering.h"
#include "core/runtime/projected_table_view.h"
#include "core/runtime/row_prediction.h"
#include "support/overloaded.h"
#include "support/pool.h"
#include "support/try.h"

namespace veltrane::runtime {

using core::PredictError;
using ProbabilityRows = std::vector<std::vector<double>>;

std::expected<InferenceExecutor, core::OptimizeError> OptimizedModel::executor_for(
    std::optional<std::size_t> physical_cores) {
  const std::size_t available = std::max<std::size_t>(1, support::physical_core_count());
  const std::size_t requested = physical_cores.value_or(available);
  if (requested == 0) {
    return std::unexpected(core::OptimizeError{core::OptimizeError::InvalidPhysicalCoreCount{0, available}});
  }
  std::expected<InferenceExecutor, std::string> executor = InferenceExecutor::create(std::min(available, requested));
  if (!executor) {
    return std::unexpected(core::OptimizeError{core::OptimizeError::ThreadPoolBuildFailed{std::move(executor.error())}});
  }
  return std::move(*executor);
}

std::expected<OptimizedModel, core::OptimizeError> OptimizedModel::create(
    core::Model model, std::optional<std::size_t> physical_cores,
    std::optional<std::vector<std::uint64_t>> missing_features) {
  VELTRANE_TRY(InferenceExecutor executor, executor_for(physical_cores));
  const std::vector<std::uint64_t> used = core::model_used_feature_indices(model);
  std::vector<std::size_t> projection(used.begin(), used.end());
  const CompactIndexMap compact_indices = compact_index_map(static_cast<std::size_t>(model.num_features()), used);
  MissingFeatureSet missing_set;
  if (missing_features.has_value()) {
    missing_set.emplace(missing_features->begin(), missing_features->end());
  }
  OptimizedRuntime runtime = from_model(model, compact_indices, missing_set);
  return OptimizedModel(std::move(model), std::move(runtime), std::move(executor), std::move(projection));
}

std::vector<std::uint64_t> OptimizedModel::used_feature_indices() const {
  return std::vector<std::uint64_t>(feature_projection_.begin(), feature_projection_.end());
}

std::vector<double> OptimizedModel::predict_projected(const data::TableAccess& table) const {
  const std::size_t n = table.n_rows();
  if (n >= 2 && supports_batch_matrix(runtime_)) {
    const ColumnMajorBinnedMatrix matrix = ColumnMajorBinnedMatrix::from_table_range(table, 0, table.n_features());
    return predict_column_major_matrix(runtime_, matrix, executor_);
  }
  if (n >= 2 && executor_.runs_in_pool(n)) {
    support::Pool* pool = executor_.pool();
    return support::run_in_pool(pool, [&] {
      return support::parallel_map(pool, n, [&](std::size_t row) { return predict_table_row(runtime_, table, row); });
    });
  }
  std::vector<double> values;
  values.reserve(n);
  for (std::size_t row = 0; row < n; ++row) {
    values.push_back(predict_table_row(runtime_, table, row));
  }
  return values;
}

std::expected<std::vector<double>, PredictError> OptimizedModel::predict_table(const data::TableAccess& table) const {
  std::vector<double> values;
  VELTRANE_TRY_VOID(read_prepared_table(model_, table, [&](const data::TableAccess& prepared) {
    values = predict_projected(ProjectedTableView(prepared, feature_projection_));
  }));
  return values;
}

std::expected<std::vector<double>, PredictError> OptimizedModel::predict_rows(
    std::vector<std::vector<double>> rows) const {
  VELTRANE_TRY(const auto table,
               InferenceTable::from_rows_projected(std::move(rows), model_.feature_preprocessing(), feature_projection_));
  return predict_projected(table);
}

std::expected<std::vector<double>, PredictError> OptimizedModel::predict_named_columns(NamedColumns columns) const {
  VELTRANE_TRY(const auto table, InferenceTable::from_named_columns_projected(
                                     std::move(columns), model_.feature_preprocessing(), feature_projection_));
  return predict_projected(table);
}

std::expected<std::vector<double>, PredictError> OptimizedModel::predict_sparse_binary_columns(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const {
  VELTRANE_TRY(const auto table,
               InferenceTable::from_sparse_binary_columns_projected(n_rows, n_features, std::move(columns),
                                                                    model_.feature_preprocessing(), feature_projection_));
  return predict_projected(table);
}

std::expected<std::vector<double>, PredictError> OptimizedModel::predict_matrix(const MatrixView& matrix) const {
  const std::size_t n = matrix.n_rows;
  if (n >= 2 && supports_batch_matrix(runtime_)) {
    support::Pool* pool = executor_.runs_in_pool(n) ? executor_.pool() : nullptr;
    VELTRANE_TRY(const auto bins, ColumnMajorBinnedMatrix::from_matrix(matrix, model_.feature_preprocessing(),
                                                                       feature_projection_, pool));
    return predict_column_major_matrix(runtime_, bins, executor_);
  }
  VELTRANE_TRY(const auto table,
               InferenceTable::from_matrix_projected(matrix, model_.feature_preprocessing(), feature_projection_));
  return predict_projected(table);
}

std::expected<input::ProbabilityMatrix, PredictError> OptimizedModel::predict_proba_matrix(
    const MatrixView& matrix) const {
  const std::size_t n = matrix.n_rows;
  if (!is_classifier(runtime_)) {
    // The input's own errors come first, as a table built from the same rows would report them.
    VELTRANE_TRY_VOID(check_matrix_projected(matrix, model_.feature_preprocessing(), feature_projection_));
    return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
  }
  ProbabilityRows rows;
  if (n >= 2 && supports_batch_matrix(runtime_)) {
    support::Pool* pool = executor_.runs_in_pool(n) ? executor_.pool() : nullptr;
    VELTRANE_TRY(const auto bins, ColumnMajorBinnedMatrix::from_matrix(matrix, model_.feature_preprocessing(),
                                                                       feature_projection_, pool));
    VELTRANE_TRY(rows, predict_proba_column_major_matrix(runtime_, bins, executor_));
  } else {
    VELTRANE_TRY(const auto table,
                 InferenceTable::from_matrix_projected(matrix, model_.feature_preprocessing(), feature_projection_));
    VELTRANE_TRY(rows, runtime::predict_proba_table(runtime_, table, executor_));
  }
  return input::ProbabilityMatrix::from_rows(rows);
}

std::expected<ProbabilityRows, PredictError> OptimizedModel::predict_proba_table(const data::TableAccess& table) const {
  std::expected<ProbabilityRows, PredictError> rows;
  VELTRANE_TRY_VOID(read_prepared_table(model_, table, [&](const data::TableAccess& prepared) {
    rows = runtime::predict_proba_table(runtime_, ProjectedTableView(prepared, feature_projection_), executor_);
  }));
  return rows;
}

std::expected<ProbabilityRows, PredictError> OptimizedModel::predict_proba_rows(
    std::vector<std::vector<double>> rows) const {
  VELTRANE_TRY(const auto table,
               InferenceTable::from_rows_projected(std::move(rows), model_.feature_preprocessing(), feature_projection_));
  return runtime::predict_proba_table(runtime_, table, executor_);
}

std::expected<ProbabilityRows, PredictError> OptimizedModel::predict_proba_named_columns(NamedColumns columns) const {
  VELTRANE_TRY(const auto table, InferenceTable::from_named_columns_projected(
                                     std::move(columns), model_.feature_preprocessing(), feature_projection_));
  return runtime::predict_proba_table(runtime_, table, executor_);
}

std::expected<ProbabilityRows, PredictError> OptimizedModel::predict_proba_sparse_binary_columns(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const {
  VELTRANE_TRY(const auto table,
               InferenceTable::from_sparse_binary_columns_projected(n_rows, n_features, std::move(columns),
                                                                    model_.feature_preprocessing(), feature_projection_));
  return runtime::predict_proba_table(runtime_, table, executor_);
}

namespace {

std::expected<std::vector<double>, PredictError> optimized_values(const OptimizedModel& model,
                                                                  core::PredictionInput input) {
  return std::visit(support::Overloaded{
                        [&](const core::PredictionInput::Table& held) { return model.predict_table(*held.table); },
                        [&](core::PredictionInput::Rows& held) { return model.predict_rows(std::move(held.rows)); },
                        [&](core::PredictionInput::NamedColumns& held) {
                          return model.predict_named_columns(std::move(held.columns));
                        },
                        [&](core::PredictionInput::SparseBinaryColumns& held) {
                          return model.predict_sparse_binary_columns(held.n_rows, held.n_features,
                                                                     std::move(held.columns));
                        },
                        [&](const core::PredictionInput::Matrix& held) { return model.predict_matrix(held.matrix); },
                    },
                    input.value);
}

std::expected<input::ProbabilityMatrix, PredictError> optimized_probabilities(const OptimizedModel& model,
                                                                              core::PredictionInput input) {
  const auto rows = [](std::expected<ProbabilityRows, PredictError> predicted)
      -> std::expected<input::ProbabilityMatrix, PredictError> {
    if (!predicted) return std::unexpected(std::move(predicted).error());
    return input::ProbabilityMatrix::from_rows(*predicted);
  };
  return std::visit(
      support::Overloaded{
          [&](const core::PredictionInput::Table& held) { return rows(model.predict_proba_table(*held.table)); },
          [&](core::PredictionInput::Rows& held) { return rows(model.predict_proba_rows(std::move(held.rows))); },
          [&](core::PredictionInput::NamedColumns& held) {
            return rows(model.predict_proba_named_columns(std::move(held.columns)));
          },
          [&](core::PredictionInput::SparseBinaryColumns& held) {
            return rows(model.predict_proba_sparse_binary_columns(held.n_rows, held.n_features,
                                                                  std::move(held.columns)));
          },
          [&](const core::PredictionInput::Matrix& held) { return model.predict_proba_matrix(held.matrix); },
      },
      input.value);
}

}  // namespace

std::expected<input::ProbabilityMatrix, PredictError> predict(const OptimizedModel& model, core::PredictionKind kind,
                                                              core::PredictionInput input) {
  if (kind == core::PredictionKind::Probabilities) {
    return optimized_probabilities(model, std::move(input));
  }
  VELTRANE_TRY(std::vector<double> values, optimized_values(model, std::move(input)));
  return input::ProbabilityMatrix::from_values(std::move(values));
}

}  // namespace veltrane::runtime

namespace veltrane::core {

std::expected<runtime::OptimizedModel, OptimizeError> Model::optimize_inference_with_missing_features(
    std::optional<std::size_t> physical_cores, std::optional<std::vector<std::uint64_t>> missing_features) const {
  return runtime::OptimizedModel::create(clone(), physical_cores, std::move(missing_features));
}

}  // namespace veltrane::core
