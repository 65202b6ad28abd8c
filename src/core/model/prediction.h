#pragma once

// The one prediction entry of a trained model: any kind of output for any kind of input. Runs on
// the calling thread and starts no pool work; many threads may predict with one model at once.

#include <cstddef>
#include <expected>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/input/probability_matrix.h"
#include "core/runtime/inference_input.h"
#include "data/table_access.h"

namespace veltrane::core {

struct Model;

enum class PredictionKind {
  // One value per row: the class label of a classification model, the (first target's) value of
  // a regression model.
  Values,
  // Class probabilities in the order of `Model::class_labels()`; a regression model is refused
  // with `PredictError::ProbabilityPredictionRequiresClassification`, after the input's own checks.
  Probabilities,
  // Every target of a multi-target model; one value per row for any other model.
  AllTargets,
};

struct PredictionInput {
  // A table, read with its own bins when they are the model's (see core/model/prepared_table.h),
  // else with its raw values binned by the model's preprocessing. The caller keeps it alive.
  struct Table {
    const data::TableAccess* table = nullptr;
  };
  struct Rows {
    std::vector<std::vector<double>> rows;
  };
  struct NamedColumns {
    runtime::NamedColumns columns;
  };
  // `columns[i]` lists the rows where feature i is 1.
  struct SparseBinaryColumns {
    std::size_t n_rows = 0;
    std::size_t n_features = 0;
    std::vector<std::vector<std::size_t>> columns;
  };
  // Rows read in place, predicted as the same rows given as `Rows` are: the same checks and
  // errors, the same values. Their raw values are routed through the splits without binning
  // where the model allows it (see core/model/matrix_routing.h).
  struct Matrix {
    runtime::MatrixView matrix;
  };

  std::variant<Table, Rows, NamedColumns, SparseBinaryColumns, Matrix> value;
};

// One output row per input row, in input row order, laid out row after row (a `Values` prediction
// is rows of width 1). Every input but a table becomes an `InferenceTable` (or is checked as one)
// first, and its error is returned unchanged before any check of the kind.
std::expected<input::ProbabilityMatrix, PredictError> predict(const Model& model, PredictionKind kind,
                                                              PredictionInput input);

// The same prediction for a table whose bins are known to be the model's: its training table or a
// view of it, or an inference table built with the model's preprocessing. Nothing is compared: the
// trees read the table's bins as they stand.
std::expected<input::ProbabilityMatrix, PredictError> predict_binned_table(const Model& model, PredictionKind kind,
                                                                           const data::TableAccess& table);

}  // namespace veltrane::core
