#pragma once

// The methods that both categorical classes answer alike (`CategoricalModel`,
// `CategoricalOptimizedModel`): predictions of raw categorical rows and the model package as JSON
// text, each under the calling class's own signature.

#include "object.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "argument_binder.h"
#include "argument_parsing.h"
#include "categorical_input_conversion.h"
#include "errors.h"
#include "gil.h"
#include "prediction.h"

namespace veltrane::python {

// The whole input converted with the lock held (a lazy frame collected at once), the rows encoded
// and predicted with the lock released, the error's text made there. `predict(rows)` gives the
// core's values or a CategoricalError.
template <class Value, class Predict>
PyResult<std::vector<Value>> predict_categorical_rows(PyObject* x, Predict predict) {
  PyResult<CategoricalRows> rows = extract_categorical_matrix(x);
  if (!rows) return pending_error();
  using Predicted = std::expected<std::vector<Value>, std::string>;
  Predicted predicted = ReleasedInterpreterLock::run([&]() -> Predicted {
    const CategoricalRows owned = std::move(*rows);
    auto result = predict(owned);
    if (!result) return std::unexpected(result.error().message());
    return std::move(*result);
  });
  if (!predicted) return raise_value_error(predicted.error());
  return std::move(*predicted);
}

// `predict(x)`: values, or the labels of a classifier trained on string targets.
template <class CategoricalCore>
PyResult<Ref> categorical_predict(const CategoricalCore& model,
                                  const std::optional<std::vector<std::string>>& string_labels,
                                  const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(signature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<std::vector<double>> predictions = predict_categorical_rows<double>(
      (*bound)[0].get(), [&model](const CategoricalRows& rows) { return model.predict_rows(rows); });
  if (!predictions) return pending_error();
  return decoded_predictions(std::move(*predictions), string_labels);
}

// `predict_proba(x)`: a 2-D float64 array, never decoded.
template <class CategoricalCore>
PyResult<Ref> categorical_predict_proba(const CategoricalCore& model, const Signature& signature,
                                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(signature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<std::vector<std::vector<double>>> probabilities = predict_categorical_rows<std::vector<double>>(
      (*bound)[0].get(), [&model](const CategoricalRows& rows) { return model.predict_proba_rows(rows); });
  if (!probabilities) return pending_error();
  return matrix_to_array(*probabilities);
}

// The package with its categorical section as JSON text. `refusal` is the text for a model
// trained on string labels, which the package cannot name; the argument is converted first.
template <class CategoricalCore>
PyResult<Ref> categorical_package_text(const CategoricalCore& model,
                                       const std::optional<std::vector<std::string>>& string_labels,
                                       const Signature& signature, std::string_view refusal, PyObject* const* args,
                                       Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(signature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<bool> pretty = flag_argument("pretty", (*bound)[0].get(), false);
  if (!pretty) return pending_error();
  if (string_labels) return raise_value_error(refusal);
  const auto text = *pretty ? model.to_ir_json_pretty() : model.to_ir_json();
  if (!text) return raise_core_error(text.error());
  return new_text(*text);
}

inline constexpr std::string_view kSerializeRefusal =
    "Serialization is not supported for models trained with string class labels.";
inline constexpr std::string_view kIrExportRefusal =
    "IR export is not supported for models trained with string class labels.";

}  // namespace veltrane::python
