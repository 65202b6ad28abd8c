/*
 * Builds an OptimizedModel and answers its predictions. `create` resolves the executor first, then
 * finds the input features the model's splits read, maps them to compact indices and lowers the
 * model into a runtime over them; `from_runtime` skips the lowering and takes a runtime as given.
 * Table, row, named-column and sparse inputs are turned into a table whose feature i is the
 * runtime's feature i, then handed to the runtime. Matrix input tries three paths in order: raw
 * routing by the model itself for a single tree, a column-major bin matrix for batch-capable
 * runtimes, then the same projected table. `predict` picks between values and probabilities and
 * dispatches on the input's variant.
 */
#include "core/runtime/optimized_model.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/input/projected_table_view.h"
#include "core/runtime/batch_prediction.h"
#include "core/model/matrix_routing.h"
#include "core/model/prepared_table.h"
#include "core/runtime/lowering.h"
#include "core/runtime/row_prediction.h"
#include "support/cpu_isa.h"
#include "support/overloaded.h"
#include "support/pool.h"
#include "support/try.h"

namespace veltrane::runtime {

using input::ColumnMajorBinnedMatrix;
using input::InferenceTable;
using input::MatrixView;
using input::NamedColumns;
using input::PredictError;
using input::ProjectedTableView;
using ProbabilityRows = std::vector<std::vector<double>>;

// Three checks run in a fixed order, each failure becoming its own OptimizeError: the thread
// count, then the kernels' instruction-set cap, then building the pool. No executor exists until
// all three pass.
std::expected<InferenceExecutor, OptimizeError> OptimizedModel::executor_for(
    std::optional<std::size_t> physical_cores) {
  std::expected<std::size_t, support::PhysicalCoreCountError> threads = support::resolve_physical_cores(physical_cores);
  if (!threads) return std::unexpected(OptimizeError{std::move(threads).error()});
  // The executor's kernels choose their instruction set from the cap: a misspelt one is refused
  // here rather than met by a prediction on another path.
  if (auto isa = support::kernel_isa(); !isa) return std::unexpected(OptimizeError{std::move(isa).error()});
  std::expected<InferenceExecutor, std::string> executor = InferenceExecutor::create(*threads);
  if (!executor) {
    return std::unexpected(OptimizeError{OptimizeError::ThreadPoolBuildFailed{std::move(executor.error())}});
  }
  return std::move(*executor);
}

std::expected<OptimizedModel, OptimizeError> OptimizedModel::create(
    core::Model model, std::optional<std::size_t> physical_cores,
    std::optional<std::vector<std::uint64_t>> missing_features) {
  // The thread count is judged before any lowering work is spent on a model that cannot run.
  VELTRANE_TRY(InferenceExecutor executor, executor_for(physical_cores));
  // The used features, ascending, become the projection. For example, with 5 input features and
  // splits reading features 1 and 3, the projection is [1, 3] and the compact map is [none, 0,
  // none, 1, none].
  const std::vector<std::uint64_t> used = core::model_used_feature_indices(model);
  std::vector<std::size_t> projection(used.begin(), used.end());
  const CompactIndexMap compact_indices = compact_index_map(static_cast<std::size_t>(model.num_features()), used);
  // An absent list leaves the optional empty, which lowering reads as every feature keeping its
  // missing-value routing. A given but empty list yields an empty set instead, so no feature keeps
  // it.
  MissingFeatureSet missing_set;
  if (missing_features.has_value()) {
    missing_set.emplace(missing_features->begin(), missing_features->end());
  }
  OptimizedRuntime runtime = from_model(model, compact_indices, missing_set);
  // Only an absent list counts here. A list that happens to name every feature still sets false,
  // so such a model never takes the raw-row routing path.
  const bool keeps_every_missing_route = !missing_features.has_value();
  return OptimizedModel(std::move(model), std::move(runtime), std::move(executor), std::move(projection),
                        keeps_every_missing_route);
}

std::expected<OptimizedModel, OptimizeError> OptimizedModel::from_runtime(core::Model model, OptimizedRuntime runtime,
                                                                          std::vector<std::size_t> feature_projection,
                                                                          std::optional<std::size_t> physical_cores) {
  VELTRANE_TRY(InferenceExecutor executor, executor_for(physical_cores));
  // The flag is false because nothing says which missing-value routes the given runtime kept. A
  // model built here therefore never routes raw matrix rows through the model and always predicts
  // through its runtime.
  return OptimizedModel(std::move(model), std::move(runtime), std::move(executor), std::move(feature_projection),
                        false);
}

std::vector<std::uint64_t> OptimizedModel::used_feature_indices() const {
  // Each compact position's input feature index, widened from size_t to uint64_t, in the same
  // ascending order.
  return std::vector<std::uint64_t>(feature_projection_.begin(), feature_projection_.end());
}

std::vector<double> OptimizedModel::predict_projected(const data::TableAccess& table) const {
  return runtime::predict_table(runtime_, table, executor_);
}

namespace {

// The probability rows of a table, one list each. Where the laid-out rows stop at a row of another
// length (which only a damaged runtime gives), every row is walked on its own, so that no row is
// lost.
std::expected<ProbabilityRows, PredictError> probability_rows(const OptimizedRuntime& runtime,
                                                              const data::TableAccess& table,
                                                              const InferenceExecutor& executor) {
  // The fast path lays out all rows at once. Only a matrix that reports a ragged width falls back
  // to walking the rows one at a time.
  VELTRANE_TRY(const input::ProbabilityMatrix laid_out, runtime::predict_proba_table(runtime, table, executor));
  if (!laid_out.ragged_width.has_value()) {
    return laid_out.to_rows();
  }
  ProbabilityRows rows;
  rows.reserve(table.n_rows());
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    // The laid-out matrix is discarded and every row is recomputed on its own, so rows of any
    // length survive. The first row that fails ends the whole call with that row's error.
    VELTRANE_TRY(std::vector<double> probabilities, predict_proba_table_row(runtime, table, row));
    rows.push_back(std::move(probabilities));
  }
  return rows;
}

}  // namespace

std::expected<std::vector<double>, PredictError> OptimizedModel::predict_table(const data::TableAccess& table) const {
  std::vector<double> values;
  // The projected view is built inside the callback because the prepared table only lives for the
  // duration of that call. If preparing fails, the error is returned and `values` is never read.
  VELTRANE_TRY_VOID(read_prepared_table(model_, table, [&](const data::TableAccess& prepared) {
    values = predict_projected(ProjectedTableView(prepared, feature_projection_));
  }));
  return values;
}

std::expected<std::vector<double>, PredictError> OptimizedModel::predict_rows(
    std::vector<std::vector<double>> rows) const {
  // Only the projected features are checked and binned against the model's preprocessing. Any
  // error in reading the rows is returned before the runtime runs.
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

namespace {

// Binning a row costs more than walking one tree, so a single tree reads the raw values of a
// matrix as the model's own routing does: on the calling thread all at once, in the pool in one
// chunk a thread of 4096 rows or more (each chunk prepares the routing anew, which costs about as
// much as routing a few thousand rows).
constexpr std::size_t kRawRouteChunkRows = 4096;

// Raw routing needs at least two rows, every missing route kept, a plain classifier or regressor
// tree, and a single target. For example, a one-row matrix or a multi-target tree goes on to the
// other paths.
bool routes_raw_rows(const core::Model& model, bool keeps_every_missing_route, std::size_t n) {
  const bool single_tree = std::holds_alternative<classifier::DecisionTreeClassifier>(model.value) ||
                           std::holds_alternative<regressor::DecisionTreeRegressor>(model.value);
  return n >= 2 && keeps_every_missing_route && single_tree && !model.is_multi_target();
}

// The rows of `matrix` laid out as `route(view)` gives them for views of consecutive chunks of its
// rows, the chunks in the executor's pool when it takes n rows. None when a chunk gives none (the
// model has a part the routing does not take) or rows of another width than the first chunk's.
template <class Route>
std::optional<input::ProbabilityMatrix> routed_in_chunks(const MatrixView& matrix, const InferenceExecutor& executor,
                                                         const Route& route) {
  const std::size_t n = matrix.n_rows;
  // When the executor would not use its pool for n rows, one call routes the whole matrix on the
  // calling thread.
  if (!executor.runs_in_pool(n)) {
    std::optional<input::ProbabilityMatrix> whole = route(matrix);
    if (!whole.has_value() || whole->ragged_width.has_value()) {
      return std::nullopt;
    }
    return whole;
  }
  const std::size_t threads = executor.thread_count();
  // Each thread's share is rounded up but never drops below 4096 rows. For example, with n = 10000
  // and 8 threads the share is 1250, so the chunk is 4096 and there are 3 chunks: 4096, 4096 and
  // 1808 rows.
  const std::size_t chunk = std::max(kRawRouteChunkRows, (n + threads - 1) / threads);
  const std::size_t chunks = n / chunk + (n % chunk != 0 ? 1 : 0);
  const auto run = [&](std::size_t k) -> std::optional<input::ProbabilityMatrix> {
    MatrixView view = matrix;
    // The view keeps the matrix's layout and moves its start to the first cell of row k*chunk. The
    // last chunk takes only the rows that remain.
    view.data = matrix.cell(k * chunk, 0);
    view.n_rows = std::min(chunk, n - k * chunk);
    return route(view);
  };
  support::Pool* pool = executor.pool();
  std::vector<std::optional<input::ProbabilityMatrix>> parts =
      support::run_in_pool(pool, [&] { return support::parallel_map(pool, chunks, run); });
  for (const std::optional<input::ProbabilityMatrix>& part : parts) {
    // The first iteration checks the front part itself, so `parts.front()` holds a value before
    // any other part is compared with its width.
    if (!part.has_value() || part->ragged_width.has_value() || part->width != parts.front()->width) {
      return std::nullopt;
    }
  }
  input::ProbabilityMatrix whole;
  whole.width = parts.front()->width;
  // All parts share one width, so n times that width is the exact final size. The values and row
  // counts are appended chunk after chunk.
  whole.values.reserve(n * whole.width);
  for (const std::optional<input::ProbabilityMatrix>& part : parts) {
    whole.values.insert(whole.values.end(), part->values.begin(), part->values.end());
    whole.n_rows += part->n_rows;
  }
  return whole;
}

}  // namespace

std::expected<std::vector<double>, PredictError> OptimizedModel::predict_matrix(const MatrixView& matrix) const {
  const std::size_t n = matrix.n_rows;
  if (routes_raw_rows(model_, keeps_every_missing_route_, n)) {
    // The raw values are checked as a table built from them would be, so that routing only ever
    // sees input that passed the model's checks.
    VELTRANE_TRY_VOID(check_matrix_projected(matrix, model_.feature_preprocessing(), feature_projection_));
    std::optional<input::ProbabilityMatrix> routed =
        routed_in_chunks(matrix, executor_, [&](const MatrixView& view) -> std::optional<input::ProbabilityMatrix> {
          std::optional<std::vector<double>> values = core::route_matrix(model_, view);
          if (!values) return std::nullopt;
          return input::ProbabilityMatrix::from_values(std::move(*values));
        });
    // When routing gives no result, the call falls through to the batch or table path. The check
    // above has already passed, so those paths re-check the same input.
    if (routed.has_value()) {
      return std::move(routed->values);
    }
  }
  // A single row, or a runtime without batch support, goes to the projected-table path. Binning
  // runs in the pool only when the executor would run n rows there.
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
  // Regression runtimes still check the input first, so that a malformed matrix reports its own
  // error rather than the classification error.
  if (!is_classifier(runtime_)) {
    // The input's own errors come first, as a table built from the same rows would report them.
    VELTRANE_TRY_VOID(check_matrix_projected(matrix, model_.feature_preprocessing(), feature_projection_));
    return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
  }
  // This mirrors `predict_matrix`, with probability rows in place of values. Route failure again
  // falls through to the batch or table paths.
  if (routes_raw_rows(model_, keeps_every_missing_route_, n)) {
    VELTRANE_TRY_VOID(check_matrix_projected(matrix, model_.feature_preprocessing(), feature_projection_));
    std::optional<input::ProbabilityMatrix> routed =
        routed_in_chunks(matrix, executor_, [&](const MatrixView& view) {
          return core::route_matrix_probabilities(model_, view);
        });
    if (routed.has_value()) {
      return std::move(*routed);
    }
  }
  if (n >= 2 && supports_batch_matrix(runtime_)) {
    support::Pool* pool = executor_.runs_in_pool(n) ? executor_.pool() : nullptr;
    VELTRANE_TRY(const auto bins, ColumnMajorBinnedMatrix::from_matrix(matrix, model_.feature_preprocessing(),
                                                                       feature_projection_, pool));
    return predict_proba_column_major_matrix(runtime_, bins, executor_);
  }
  VELTRANE_TRY(const auto table,
               InferenceTable::from_matrix_projected(matrix, model_.feature_preprocessing(), feature_projection_));
  return runtime::predict_proba_table(runtime_, table, executor_);
}

template <class Result>
std::expected<Result, PredictError> OptimizedModel::probabilities_of_table(const data::TableAccess& table) const {
  // The default-constructed result is overwritten inside the callback. It is returned only when
  // preparing the table succeeds.
  std::expected<Result, PredictError> result;
  VELTRANE_TRY_VOID(read_prepared_table(model_, table, [&](const data::TableAccess& prepared) {
    result = probabilities_of_projected<Result>(ProjectedTableView(prepared, feature_projection_));
  }));
  return result;
}

template <class Result>
std::expected<Result, PredictError> OptimizedModel::probabilities_of_projected(const data::TableAccess& table) const {
  // The choice is made at compile time. Row lists go through `probability_rows` and its per-row
  // fallback, while the laid-out form returns the runtime's matrix as it is.
  if constexpr (std::is_same_v<Result, ProbabilityRows>) {
    return probability_rows(runtime_, table, executor_);
  } else {
    return runtime::predict_proba_table(runtime_, table, executor_);
  }
}

template <class Result>
std::expected<Result, PredictError> OptimizedModel::probabilities_of_rows(std::vector<std::vector<double>> rows) const {
  // As with the value paths, only projected features are read from the rows, and conversion errors
  // return before any probabilities are computed.
  VELTRANE_TRY(const auto table,
               InferenceTable::from_rows_projected(std::move(rows), model_.feature_preprocessing(), feature_projection_));
  return probabilities_of_projected<Result>(table);
}

template <class Result>
std::expected<Result, PredictError> OptimizedModel::probabilities_of_named_columns(NamedColumns columns) const {
  VELTRANE_TRY(const auto table, InferenceTable::from_named_columns_projected(
                                     std::move(columns), model_.feature_preprocessing(), feature_projection_));
  return probabilities_of_projected<Result>(table);
}

template <class Result>
std::expected<Result, PredictError> OptimizedModel::probabilities_of_sparse_binary_columns(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const {
  VELTRANE_TRY(const auto table,
               InferenceTable::from_sparse_binary_columns_projected(n_rows, n_features, std::move(columns),
                                                                    model_.feature_preprocessing(), feature_projection_));
  return probabilities_of_projected<Result>(table);
}

std::expected<ProbabilityRows, PredictError> OptimizedModel::predict_proba_table(const data::TableAccess& table) const {
  return probabilities_of_table<ProbabilityRows>(table);
}

std::expected<ProbabilityRows, PredictError> OptimizedModel::predict_proba_rows(
    std::vector<std::vector<double>> rows) const {
  return probabilities_of_rows<ProbabilityRows>(std::move(rows));
}

std::expected<ProbabilityRows, PredictError> OptimizedModel::predict_proba_named_columns(NamedColumns columns) const {
  return probabilities_of_named_columns<ProbabilityRows>(std::move(columns));
}

std::expected<ProbabilityRows, PredictError> OptimizedModel::predict_proba_sparse_binary_columns(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const {
  return probabilities_of_sparse_binary_columns<ProbabilityRows>(n_rows, n_features, std::move(columns));
}

namespace {

std::expected<std::vector<double>, PredictError> optimized_values(const OptimizedModel& model,
                                                                  core::PredictionInput input) {
  // Owned inputs such as rows, named columns and sparse columns are moved out of the by-value
  // `input`. Tables and matrices are only read through const references.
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

}  // namespace

std::expected<input::ProbabilityMatrix, PredictError> OptimizedModel::laid_out_probabilities(
    core::PredictionInput input) const {
  using Laid = input::ProbabilityMatrix;
  // Matrices skip the templates and go straight to `predict_proba_matrix`, keeping its raw-routing
  // and batch paths. The other inputs are laid out as ProbabilityMatrix.
  return std::visit(
      support::Overloaded{
          [&](const core::PredictionInput::Table& held) { return probabilities_of_table<Laid>(*held.table); },
          [&](core::PredictionInput::Rows& held) { return probabilities_of_rows<Laid>(std::move(held.rows)); },
          [&](core::PredictionInput::NamedColumns& held) {
            return probabilities_of_named_columns<Laid>(std::move(held.columns));
          },
          [&](core::PredictionInput::SparseBinaryColumns& held) {
            return probabilities_of_sparse_binary_columns<Laid>(held.n_rows, held.n_features,
                                                                std::move(held.columns));
          },
          [&](const core::PredictionInput::Matrix& held) { return predict_proba_matrix(held.matrix); },
      },
      input.value);
}

std::expected<input::ProbabilityMatrix, PredictError> predict(const OptimizedModel& model, core::PredictionKind kind,
                                                              core::PredictionInput input) {
  // Only the Probabilities kind reads probabilities. Every other kind predicts values, which
  // `from_values` wraps into the same ProbabilityMatrix return type.
  if (kind == core::PredictionKind::Probabilities) {
    return model.laid_out_probabilities(std::move(input));
  }
  VELTRANE_TRY(std::vector<double> values, optimized_values(model, std::move(input)));
  return input::ProbabilityMatrix::from_values(std::move(values));
}

}  // namespace veltrane::runtime
