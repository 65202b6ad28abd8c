#pragma once

// Many rows at once from a column-major bin matrix: the tree-at-a-time kernel of flat trees, the
// level-at-a-time kernel of oblivious trees, ensemble combination, and the choice between the batch
// path and row walks.

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "core/input/error.h"
#include "core/input/inference_input.h"
#include "core/input/probability_matrix.h"
#include "core/runtime/executor.h"
#include "core/runtime/runtime_model.h"
#include "data/table_access.h"

namespace veltrane::runtime {

inline constexpr std::size_t kBinaryRegressorChunkRows = 4096;
inline constexpr std::size_t kObliviousChunkRows = 256;
inline constexpr std::size_t kRowWalkChunkRows = 256;

// Whether the runtime can be evaluated from bins alone: every tree without two-feature tests.
bool supports_batch_matrix(const OptimizedRuntime& runtime);

// Every prediction below runs in chunks of rows, in the executor's pool from 256 rows up when it
// has more than one thread; every chunk evaluates all members of an ensemble and combines them row
// by row in member order, so the thread count never changes a bit of the result.

// One value per matrix row (class labels for classifiers). The runtime must support the matrix.
std::vector<double> predict_column_major_matrix(const OptimizedRuntime& runtime,
                                                const input::ColumnMajorBinnedMatrix& matrix,
                                                const InferenceExecutor& executor);

// The probability rows of every matrix row, laid out in one array; regressors give
// `PredictError::ProbabilityPredictionRequiresClassification`. The runtime must support the matrix.
std::expected<input::ProbabilityMatrix, input::PredictError> predict_proba_column_major_matrix(
    const OptimizedRuntime& runtime, const input::ColumnMajorBinnedMatrix& matrix, const InferenceExecutor& executor);

// The values and the probability rows of every row of a table whose features are numbered as the
// runtime's: from a bin matrix when there are 2 or more rows and the runtime supports it, else
// walked row by row.
std::vector<double> predict_table(const OptimizedRuntime& runtime, const data::TableAccess& table,
                                  const InferenceExecutor& executor);
std::expected<input::ProbabilityMatrix, input::PredictError> predict_proba_table(
    const OptimizedRuntime& runtime, const data::TableAccess& table, const InferenceExecutor& executor);

// The chunk kernels: rows [start, start + output.size()) of the matrix into `output`.
void predict_binary_regressor_column_major_matrix(std::span<const OptimizedBinaryRegressorNode> nodes,
                                                  const input::ColumnMajorBinnedMatrix& matrix, std::size_t start,
                                                  std::span<double> output);
void predict_oblivious_column_major_matrix(std::span<const std::size_t> feature_indices,
                                           std::span<const std::uint16_t> threshold_bins,
                                           std::span<const double> leaf_values,
                                           const input::ColumnMajorBinnedMatrix& matrix, std::size_t start,
                                           std::span<double> output);

}  // namespace veltrane::runtime
