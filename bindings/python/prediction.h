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
#include "core/matrix_prediction.h"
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
};

// The array's memory as the core reads it.
input::MatrixView matrix_view(const ArrayView& array);

// The rows of a matrix, for a model that predicts rows only.
RowMatrix matrix_rows(const input::MatrixView& view);

// Rows of a Polars lazy frame collected and predicted at a time.
inline constexpr std::size_t kLazyFrameBatchRows = 10000;

// The input kinds in order: a Table object, a sparse matrix (getnnz and nonzero), a dict as named
// columns (a key that is not a str refused by name), rows (`extract_matrix`), one row
// (`extract_vector`), named columns (a lazy frame collected into a dict). The conversion failures
// of the named columns, rows and one row are discarded in favour of one TypeError when nothing
// fits. Lock held.
PyResult<InferenceInput> build_inference_input(PyObject* x);

template <class Value>
using PredictionResult = std::expected<std::vector<Value>, std::string>;

// An empty dict names no feature at all, so a model with features refuses it by the count rather
// than predicting no rows; nothing for every other input.
template <class CoreModel>
std::optional<std::string> empty_named_columns_error(const CoreModel& model, const InferenceInput& input) {
  const auto* named = std::get_if<InferenceInput::NamedColumns>(&input.value);
  const std::size_t expected = static_cast<std::size_t>(model.num_features());
  if (named == nullptr || !named->columns.empty() || expected == 0) return std::nullopt;
  return input::PredictError{input::PredictError::FeatureCountMismatch{expected, 0}}.message();
}

// The core prediction of one input, for a core `Model` or `OptimizedModel` (both offer the same
// four predictions per input kind). Runs without the interpreter lock: the error's text is made
// here, and the input is freed here.
template <class CoreModel>
PredictionResult<double> predict_input_result(const CoreModel& model, InferenceInput input) {
  if (std::optional<std::string> refused = empty_named_columns_error(model, input)) {
    return std::unexpected(std::move(*refused));
  }
  auto result = std::visit(
      [&](auto& held) {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, InferenceInput::Table>) {
          return model.predict_table(held.table);
        } else if constexpr (std::is_same_v<Held, InferenceInput::Rows>) {
          return model.predict_rows(std::move(held.rows));
        } else if constexpr (std::is_same_v<Held, InferenceInput::Matrix>) {
          if constexpr (requires { model.predict_matrix(held.view); }) {
            return model.predict_matrix(held.view);
          } else {
            return model.predict_rows(matrix_rows(held.view));
          }
        } else if constexpr (std::is_same_v<Held, InferenceInput::NamedColumns>) {
          return model.predict_named_columns(std::move(held.columns));
        } else {
          return model.predict_sparse_binary_columns(held.columns.n_rows, held.columns.n_features,
                                                     std::move(held.columns.columns));
        }
      },
      input.value);
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

template <class CoreModel>
PredictionResult<std::vector<double>> predict_proba_input_result(const CoreModel& model, InferenceInput input) {
  if (std::optional<std::string> refused = empty_named_columns_error(model, input)) {
    return std::unexpected(std::move(*refused));
  }
  auto result = std::visit(
      [&](auto& held) {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, InferenceInput::Table>) {
          return model.predict_proba_table(held.table);
        } else if constexpr (std::is_same_v<Held, InferenceInput::Rows>) {
          return model.predict_proba_rows(std::move(held.rows));
        } else if constexpr (std::is_same_v<Held, InferenceInput::Matrix>) {
          return model.predict_proba_rows(matrix_rows(held.view));
        } else if constexpr (std::is_same_v<Held, InferenceInput::NamedColumns>) {
          return model.predict_proba_named_columns(std::move(held.columns));
        } else {
          return model.predict_proba_sparse_binary_columns(held.columns.n_rows, held.columns.n_features,
                                                           std::move(held.columns.columns));
        }
      },
      input.value);
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

// Runs `dispatch(input)` (a PredictionResult) with the interpreter lock released, then raises
// ValueError with the error text once the lock is back.
template <class Value, class Dispatch>
PyResult<std::vector<Value>> predict_released(Dispatch& dispatch, InferenceInput input) {
  const Ref owner = std::move(input.owner);
  PredictionResult<Value> result =
      ReleasedInterpreterLock::run([&]() -> PredictionResult<Value> { return dispatch(std::move(input)); });
  if (!result) return raise_value_error(result.error());
  return std::move(*result);
}

// The next slice of a lazy frame, collected: x.slice(offset, kLazyFrameBatchRows).collect().
PyResult<Ref> collect_lazy_frame_slice(PyObject* frame, std::size_t offset);

// The predictions of any input the model methods accept: a Polars lazy frame slice by slice (the
// lock released once per slice, results gathered in order), anything else converted whole and
// predicted with the lock released once. `dispatch` maps an InferenceInput to a PredictionResult.
template <class Value, class Dispatch>
PyResult<std::vector<Value>> predict_python_input(PyObject* x, Dispatch dispatch) {
  PyResult<bool> lazy = is_polars_lazyframe(x);
  if (!lazy) return pending_error();
  if (!*lazy) {
    PyResult<InferenceInput> input = build_inference_input(x);
    if (!input) return pending_error();
    return predict_released<Value>(dispatch, std::move(*input));
  }
  std::vector<Value> gathered;
  std::size_t offset = 0;
  while (true) {
    PyResult<Ref> batch = collect_lazy_frame_slice(x, offset);
    if (!batch) return pending_error();
    PyResult<std::size_t> rows = row_count(batch->get());
    if (!rows) return pending_error();
    if (*rows == 0) break;
    PyResult<InferenceInput> input = build_inference_input(batch->get());
    if (!input) return pending_error();
    PyResult<std::vector<Value>> predicted = predict_released<Value>(dispatch, std::move(*input));
    if (!predicted) return pending_error();
    if (gathered.empty()) {
      gathered = std::move(*predicted);
    } else {
      gathered.insert(gathered.end(), std::make_move_iterator(predicted->begin()),
                      std::make_move_iterator(predicted->end()));
    }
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

// Probabilities (or all targets' values) laid out row after row as a float64 array over their own
// memory; raises as `matrix_to_array` does on rows of unequal length.
PyResult<Ref> probability_matrix_to_array(input::ProbabilityMatrix probabilities);

// The probabilities of a NumPy array read in place, written straight into one array that NumPy
// then takes over: no list per row, no copy of the result.
template <class CoreModel>
PyResult<Ref> predict_proba_matrix(const CoreModel& model, InferenceInput input) {
  const Ref owner = std::move(input.owner);
  const input::MatrixView view = std::get<InferenceInput::Matrix>(input.value).view;
  std::expected<input::ProbabilityMatrix, std::string> predicted =
      ReleasedInterpreterLock::run([&]() -> std::expected<input::ProbabilityMatrix, std::string> {
        auto result = model.predict_proba_matrix(view);
        if (!result) return std::unexpected(result.error().message());
        return std::move(*result);
      });
  if (!predicted) return raise_value_error(predicted.error());
  return probability_matrix_to_array(std::move(*predicted));
}

// `predict_proba(x)` of a core `Model` or `OptimizedModel` for any input the methods accept, as a
// float64 array of one row per input row.
template <class CoreModel>
PyResult<Ref> predict_proba_array(const CoreModel& model, PyObject* x) {
  PyResult<bool> lazy = is_polars_lazyframe(x);
  if (!lazy) return pending_error();
  if (!*lazy) {
    PyResult<InferenceInput> input = build_inference_input(x);
    if (!input) return pending_error();
    if (std::holds_alternative<InferenceInput::Matrix>(input->value)) {
      return predict_proba_matrix(model, std::move(*input));
    }
    auto dispatch = [&model](InferenceInput held) { return predict_proba_input_result(model, std::move(held)); };
    PyResult<std::vector<std::vector<double>>> probabilities =
        predict_released<std::vector<double>>(dispatch, std::move(*input));
    if (!probabilities) return pending_error();
    return matrix_to_array(*probabilities);
  }
  PyResult<std::vector<std::vector<double>>> probabilities = predict_python_input<std::vector<double>>(
      x, [&model](InferenceInput input) { return predict_proba_input_result(model, std::move(input)); });
  if (!probabilities) return pending_error();
  return matrix_to_array(*probabilities);
}

}  // namespace veltrane::python
