#pragma once

#include "object.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/input/error.h"
#include "core/input/inference_input.h"
#include "core/input/probability_matrix.h"
#include "core/model/prediction.h"
#include "data/table.h"
#include "errors.h"
#include "gil.h"
#include "input_conversion.h"
#include "numpy_api.h"

namespace veltrane::python {

// One prediction input in owned, lock-free form. It is built with the interpreter lock held,
// moved into the region that runs without the lock and consumed there.
struct InferenceInput {
  // A copy of a Table object's table (dense columns shared with it), read with its own bins.
  struct Table {
    data::Table table;
  };
  struct Rows {
    RowMatrix rows;
  };
  // Ascending by name; the model matches "f0", "f1", ...
  struct NamedColumns {
    python::NamedColumns columns;
  };
  struct SparseBinaryColumns {
    python::SparseBinaryColumns columns;
  };
  // A two-dimensional NumPy array read in place; `owner` keeps its memory.
  struct Matrix {
    input::MatrixView view;
  };

  std::variant<Table, Rows, NamedColumns, SparseBinaryColumns, Matrix> value;
  // The array a Matrix reads. It stays with the interpreter lock: `predict_released` keeps it out
  // of the region that runs without the lock and drops it once the lock is back.
  Ref owner{};
  // Whether `value` is the one row that a one-dimensional NumPy array is read as.
  bool one_dimensional_array = false;
};

// The array's memory as the core reads it.
input::MatrixView matrix_view(const ArrayView& array);

// The rows of a matrix, for a model that predicts rows only.
RowMatrix matrix_rows(const input::MatrixView& view);

// Rows of a Polars lazy frame collected and predicted at a time.
inline constexpr std::size_t kLazyFrameBatchRows = 10000;

// The input kinds in order: a Table object, sparse input (`is_sparse_input`), a dict as named
// columns (a key that is not a str refused by name), rows (`extract_matrix`), one row
// (`extract_vector`), named columns (a lazy frame collected into a dict). The conversion failures
// of the named columns, rows and one row are discarded in favour of one TypeError when nothing
// fits. Lock held.
PyResult<InferenceInput> build_inference_input(PyObject* x);

using PredictionResult = std::expected<input::ProbabilityMatrix, std::string>;

// An empty dict names no feature at all, so a model with features refuses it by the count rather
// than predicting no rows; nothing for every other input.
template <class CoreModel>
std::optional<std::string> empty_named_columns_error(const CoreModel& model, const InferenceInput& input) {
  const auto* named = std::get_if<InferenceInput::NamedColumns>(&input.value);
  const std::size_t expected = static_cast<std::size_t>(model.num_features());
  if (named == nullptr || !named->columns.empty() || expected == 0) return std::nullopt;
  return input::PredictError{input::PredictError::FeatureCountMismatch{expected, 0}}.message();
}

// The refusal of a one-dimensional array of `found` values for a model of `expected` features.
std::string one_dimensional_array_message(std::size_t found, std::size_t expected);

// A one-dimensional array is read as one row. When that row's width is not the model's feature
// count, the array was more likely meant as one feature's column: the refusal says how each is
// passed instead of reporting a ragged row. Nothing for every other input.
template <class CoreModel>
std::optional<std::string> one_dimensional_array_error(const CoreModel& model, const InferenceInput& input) {
  const auto* rows = std::get_if<InferenceInput::Rows>(&input.value);
  if (!input.one_dimensional_array || rows == nullptr || rows->rows.size() != 1) return std::nullopt;
  const std::size_t found = rows->rows.front().size();
  const auto expected = static_cast<std::size_t>(model.num_features());
  if (found == expected) return std::nullopt;
  return one_dimensional_array_message(found, expected);
}

// The input as the core reads it. A held table stays in `input`, which outlives the prediction.
core::PredictionInput core_input(InferenceInput& input);

// The core prediction of one input, for a core `Model` or `OptimizedModel` (each has the one entry
// `predict(model, kind, input)`). Runs without the interpreter lock: the error's text is made here,
// and the input is freed here.
template <class CoreModel>
PredictionResult predict_input_result(const CoreModel& model, core::PredictionKind kind, InferenceInput input) {
  if (std::optional<std::string> refused = empty_named_columns_error(model, input)) {
    return std::unexpected(std::move(*refused));
  }
  if (std::optional<std::string> refused = one_dimensional_array_error(model, input)) {
    return std::unexpected(std::move(*refused));
  }
  auto result = predict(model, kind, core_input(input));
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

// What `predict_python_input` gives: the rows, and whether they are of an array read in place.
struct PythonPrediction {
  input::ProbabilityMatrix rows;
  bool read_in_place = false;
};

// Runs `predict_input_result` with the interpreter lock released, then raises ValueError with the
// error text once the lock is back.
template <class CoreModel>
PyResult<input::ProbabilityMatrix> predict_released(const CoreModel& model, core::PredictionKind kind,
                                                    InferenceInput input) {
  const Ref owner = std::move(input.owner);
  PredictionResult result = ReleasedInterpreterLock::run(
      [&]() -> PredictionResult { return predict_input_result(model, kind, std::move(input)); });
  if (!result) return raise_value_error(result.error());
  return std::move(*result);
}

// The next slice of a lazy frame, collected: x.slice(offset, kLazyFrameBatchRows).collect().
PyResult<Ref> collect_lazy_frame_slice(PyObject* frame, std::size_t offset);

// `batch`'s rows after `gathered`'s, as long as they are as wide as the first row.
void append_rows(input::ProbabilityMatrix& gathered, input::ProbabilityMatrix batch);

// The predictions of any input the model methods accept: a Polars lazy frame slice by slice (the
// lock released once per slice, results gathered in order), anything else converted whole and
// predicted with the lock released once.
template <class CoreModel>
PyResult<PythonPrediction> predict_python_input(const CoreModel& model, core::PredictionKind kind, PyObject* x) {
  PyResult<bool> lazy = is_polars_lazyframe(x);
  if (!lazy) return pending_error();
  if (!*lazy) {
    PyResult<InferenceInput> input = build_inference_input(x);
    if (!input) return pending_error();
    const bool read_in_place = std::holds_alternative<InferenceInput::Matrix>(input->value);
    PyResult<input::ProbabilityMatrix> predicted = predict_released(model, kind, std::move(*input));
    if (!predicted) return pending_error();
    return PythonPrediction{std::move(*predicted), read_in_place};
  }
  PythonPrediction gathered;
  std::size_t offset = 0;
  while (true) {
    PyResult<Ref> batch = collect_lazy_frame_slice(x, offset);
    if (!batch) return pending_error();
    PyResult<std::size_t> rows = row_count(batch->get());
    if (!rows) return pending_error();
    if (*rows == 0) break;
    PyResult<InferenceInput> input = build_inference_input(batch->get());
    if (!input) return pending_error();
    PyResult<input::ProbabilityMatrix> predicted = predict_released(model, kind, std::move(*input));
    if (!predicted) return pending_error();
    append_rows(gathered.rows, std::move(*predicted));
    if (*rows < kLazyFrameBatchRows) break;
    offset += *rows;
  }
  return gathered;
}

// One-dimensional predictions as NumPy: without labels a float64 array that takes over the
// vector's memory; with labels an array of the label strings (prediction p names label
// trunc(p), saturated to the unsigned range), through numpy.array.
PyResult<Ref> decoded_predictions(std::vector<double> predictions,
                                  const std::optional<std::vector<std::string>>& string_labels);

// Rows of equal length copied into a new C-ordered float64 array of shape (rows, width of the
// first row); (0, 0) for no rows.
PyResult<Ref> matrix_to_array(const std::vector<std::vector<double>>& rows);

// Probabilities (or all targets' values) laid out row after row as a float64 array: over the
// vector's memory for the rows of an array read in place, else a copy in memory the array owns.
// Raises as `matrix_to_array` does on rows of unequal length.
PyResult<Ref> prediction_rows_to_array(PythonPrediction predicted);

// `predict_proba(x)` of a core `Model` or `OptimizedModel` for any input the methods accept, as a
// float64 array of one row per input row.
template <class CoreModel>
PyResult<Ref> predict_proba_array(const CoreModel& model, PyObject* x) {
  PyResult<PythonPrediction> probabilities = predict_python_input(model, core::PredictionKind::Probabilities, x);
  if (!probabilities) return pending_error();
  return prediction_rows_to_array(std::move(*probabilities));
}

}  // namespace veltrane::python
