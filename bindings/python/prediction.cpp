/*
 * Converts what Python passes to the model methods into owned inputs that the core can read
 * without the interpreter lock, and turns the core's results back into NumPy arrays.
 * build_inference_input tries the input kinds in a fixed order. A pending Python error either
 * stops that search or, once cleared, lets the next kind be tried. core_input then moves the
 * chosen kind into a core::PredictionInput. On the way back, append_rows joins lazy-frame batches,
 * and decoded_predictions, matrix_to_array and prediction_rows_to_array build the arrays, raising
 * ValueError on unknown labels or rows of unequal width.
 */
#include "prediction.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "numpy_api.h"
#include "table.h"

namespace veltrane::python {

namespace {

// Steps of build_inference_input whose failure only means "not this kind": the exception is
// dropped and the next kind is tried.
template <class Value>
std::optional<Value> discarding_failure(PyResult<Value> converted) {
  // A success passes through unchanged. A failure has its pending exception cleared, so the caller
  // can try the next reading with no error set.
  if (converted) return std::move(*converted);
  PyErr_Clear();
  return std::nullopt;
}

// The single TypeError raised when no input kind fits, both after a dict fails and at the very
// end.
constexpr std::string_view kUninterpretableInput = "Input could not be interpreted as rows or named columns.";

// The class index a predicted class value names: truncated toward zero, saturating at both ends
// of the unsigned range, NaN giving 0.
std::size_t label_index(double prediction) {
  // Written as a negated comparison so that NaN, which compares false with everything, lands here
  // along with zero and negatives: -0.7 and NaN both give 0.
  if (!(prediction > 0.0)) return 0;
  const double truncated = std::trunc(prediction);
  // A double at or above 2^64 would overflow the cast, so it saturates instead; 1e30 gives the
  // maximum size_t.
  constexpr double kBeyond = 18446744073709551616.0;  // 2^64
  if (truncated >= kBeyond) return std::numeric_limits<std::size_t>::max();
  // In range the cast truncates: 2.9 gives index 2.
  return static_cast<std::size_t>(truncated);
}

}  // namespace

// Both counts go into the text, so a 3-value array offered to a 1-feature model shows both
// reshapes next to the numbers that differ.
std::string one_dimensional_array_message(std::size_t found, std::size_t expected) {
  return "x is a one-dimensional array of " + std::to_string(found) + " values, which is read as one row, but the "
         "model expects " + std::to_string(expected) + " features. Pass one row as x.reshape(1, -1), or the values "
         "of a single feature, one per row, as x.reshape(-1, 1).";
}

// The view borrows array.data and holds both strides, so C- and Fortran-ordered arrays are read
// without a copy; it is valid only while the array lives.
input::MatrixView matrix_view(const ArrayView& array) {
  return {.data = array.data,
          .n_rows = array.rows(),
          .n_columns = array.columns(),
          .row_stride = array.strides[0],
          .column_stride = array.strides[1],
          .element = array.dtype};
}

RowMatrix matrix_rows(const input::MatrixView& view) {
  // Every row is sized to the column count up front, so a view with 0 columns gives n_rows empty
  // rows.
  RowMatrix rows(view.n_rows, std::vector<double>(view.n_columns));
  for (std::size_t r = 0; r < view.n_rows; ++r) {
    for (std::size_t c = 0; c < view.n_columns; ++c) rows[r][c] = view.value(r, c);
  }
  return rows;
}

PyResult<InferenceInput> build_inference_input(PyObject* x) {
  // A Table object is checked first. It is copied, so the input owns its table and needs no owner
  // Ref.
  if (const data::Table* held = held_table(x)) {
    return InferenceInput{InferenceInput::Table{data::Table(*held)}, Ref{}};
  }
  PyResult<bool> sparse = is_sparse_input(x);
  // An error from the sparse check itself is passed on, not treated as "not sparse".
  if (!sparse) return pending_error();
  if (*sparse) {
    PyResult<SparseBinaryColumns> columns = extract_sparse_binary_columns(x);
    if (!columns) return pending_error();
    return InferenceInput{InferenceInput::SparseBinaryColumns{std::move(*columns)}, Ref{}};
  }
  // A dict is always read as named columns; a failure here never falls through to the row readers.
  if (PyDict_Check(x)) {
    PyResult<void> named = check_column_names(x);
    if (!named) return pending_error();
    PyResult<NamedColumns> columns = extract_named_columns(x);
    if (columns) return InferenceInput{InferenceInput::NamedColumns{std::move(*columns)}, Ref{}};
    // A refusal that input_refused reports keeps its own message. Any other failure is cleared and
    // replaced by the common TypeError.
    if (input_refused()) return pending_error();
    PyErr_Clear();
    return raise_type_error(kUninterpretableInput);
  }
  PyResult<MatrixSource> source = extract_matrix_source(x);
  if (source) {
    // An array read in place moves its owner into the input, so the memory the view points at
    // outlives the move.
    if (auto* held = std::get_if<HeldArray>(&*source)) {
      return InferenceInput{InferenceInput::Matrix{matrix_view(held->view)}, std::move(held->owner)};
    }
    return InferenceInput{InferenceInput::Rows{std::move(std::get<RowMatrix>(*source))}, Ref{}};
  }
  // Rows holding cells that are no numbers are rows still: no other reading of them succeeds, and the
  // refusal says why.
  if (input_refused()) return pending_error();
  PyErr_Clear();
  // A flat vector becomes one row. The extra flag records whether it came from a 1-D NumPy array,
  // so a width mismatch can suggest a reshape.
  if (auto row = discarding_failure(extract_vector(x))) {
    PyResult<bool> one_dimensional = is_one_dimensional_numpy_array(x);
    if (!one_dimensional) return pending_error();
    RowMatrix rows;
    rows.push_back(std::move(*row));
    return InferenceInput{InferenceInput::Rows{std::move(rows)}, Ref{}, *one_dimensional};
  }
  // Named columns from an object other than a dict are tried last; their failure is discarded too.
  if (auto columns = discarding_failure(extract_named_columns(x))) {
    return InferenceInput{InferenceInput::NamedColumns{std::move(*columns)}, Ref{}};
  }
  return raise_type_error(kUninterpretableInput);
}

core::PredictionInput core_input(InferenceInput& input) {
  // Rows, named columns and sparse columns are moved out, so `input` must not be read for them
  // afterwards. Table passes a pointer and Matrix a view, and both borrow from `input` or its
  // owner.
  return std::visit(
      [](auto& held) -> core::PredictionInput {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, InferenceInput::Table>) {
          return {core::PredictionInput::Table{&held.table}};
        } else if constexpr (std::is_same_v<Held, InferenceInput::Rows>) {
          return {core::PredictionInput::Rows{std::move(held.rows)}};
        } else if constexpr (std::is_same_v<Held, InferenceInput::Matrix>) {
          return {core::PredictionInput::Matrix{held.view}};
        } else if constexpr (std::is_same_v<Held, InferenceInput::NamedColumns>) {
          return {core::PredictionInput::NamedColumns{std::move(held.columns)}};
        } else {
          return {core::PredictionInput::SparseBinaryColumns{held.columns.n_rows, held.columns.n_features,
                                                             std::move(held.columns.columns)}};
        }
      },
      input.value);
}

// Only the first mismatching width is kept: once it is set, every later batch is ignored.
void append_rows(input::ProbabilityMatrix& gathered, input::ProbabilityMatrix batch) {
  if (gathered.ragged_width) return;
  // While nothing is gathered, the batch replaces the result whole, width included; an empty first
  // batch is simply replaced by the next one.
  if (gathered.n_rows == 0) {
    gathered = std::move(batch);
    return;
  }
  // An empty batch is never a mismatch. With width 3 gathered, a 2-wide batch that has rows sets
  // ragged_width to 2 and is dropped.
  if (batch.n_rows > 0 && batch.width != gathered.width) {
    gathered.ragged_width = batch.width;
    return;
  }
  gathered.values.insert(gathered.values.end(), batch.values.begin(), batch.values.end());
  gathered.n_rows += batch.n_rows;
  // A batch that is ragged itself passes its mismatch on.
  gathered.ragged_width = batch.ragged_width;
}

PyResult<Ref> collect_lazy_frame_slice(PyObject* frame, std::size_t offset) {
  // The caller stops on a batch shorter than kLazyFrameBatchRows or with no rows.
  Ref sliced = Ref::steal(PyObject_CallMethod(frame, "slice", "nn", static_cast<Py_ssize_t>(offset),
                                              static_cast<Py_ssize_t>(kLazyFrameBatchRows)));
  if (!sliced) return pending_error();
  Ref collected = Ref::steal(PyObject_CallMethod(sliced.get(), "collect", nullptr));
  if (!collected) return pending_error();
  return collected;
}

PyResult<Ref> decoded_predictions(std::vector<double> predictions,
                                  const std::optional<std::vector<std::string>>& string_labels) {
  if (!string_labels) return new_vector_array(std::move(predictions));

  // Each slot is filled by PyList_SET_ITEM, which steals the string's reference. On an early
  // return the partly filled list is released with its unset slots still null.
  Ref labels = Ref::steal(PyList_New(static_cast<Py_ssize_t>(predictions.size())));
  if (!labels) return pending_error();
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    const std::size_t index = label_index(predictions[i]);
    // With labels ["a", "b"], 1.0 gives "b", NaN gives "a", and 2.0 gives index 2 and raises.
    if (index >= string_labels->size()) {
      return raise_value_error("Prediction referenced an unknown string class label.");
    }
    PyResult<Ref> text = new_text((*string_labels)[index]);
    if (!text) return pending_error();
    PyList_SET_ITEM(labels.get(), static_cast<Py_ssize_t>(i), text->release());
  }
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return pending_error();
  // numpy.array picks a string dtype for the label strings.
  Ref array = Ref::steal(PyObject_CallMethod(numpy.get(), "array", "O", labels.get()));
  if (!array) return pending_error();
  return array;
}

PyResult<Ref> matrix_to_array(const std::vector<std::vector<double>>& rows) {
  // The first row sets the width. Rows of 3 and 2 values raise "invalid length: 2, but expected 3"
  // before any array is allocated.
  const std::size_t width = rows.empty() ? 0 : rows.front().size();
  for (const std::vector<double>& row : rows) {
    if (row.size() != width) {
      return raise_value_error("invalid length: " + std::to_string(row.size()) + ", but expected " +
                               std::to_string(width));
    }
  }
  double* data = nullptr;
  // new_matrix_array points data at the new array's buffer, which the copies below fill row after
  // row.
  PyResult<Ref> array = new_matrix_array(rows.size(), width, data);
  if (!array) return pending_error();
  // With width 0 no row has bytes to copy, so the loop is skipped.
  if (width != 0) {
    for (std::size_t r = 0; r < rows.size(); ++r) std::memcpy(data + r * width, rows[r].data(), width * sizeof(double));
  }
  return array;
}

PyResult<Ref> prediction_rows_to_array(PythonPrediction predicted) {
  input::ProbabilityMatrix& rows = predicted.rows;
  // Lazy-frame batches of different widths end here, with the same wording that matrix_to_array
  // uses.
  if (rows.ragged_width) {
    return raise_value_error("invalid length: " + std::to_string(*rows.ragged_width) + ", but expected " +
                             std::to_string(rows.width));
  }
  // Rows of an array read in place hand their vector to the new array without a copy; all other
  // results are copied into memory the array owns.
  if (predicted.read_in_place) return new_matrix_array(std::move(rows.values), rows.n_rows, rows.width);
  double* data = nullptr;
  PyResult<Ref> array = new_matrix_array(rows.n_rows, rows.width, data);
  if (!array) return pending_error();
  if (!rows.values.empty()) std::memcpy(data, rows.values.data(), rows.values.size() * sizeof(double));
  return array;
}

}  // namespace veltrane::python
