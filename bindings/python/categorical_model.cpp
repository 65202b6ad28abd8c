#include "categorical_model.h"

#include <array>
#include <expected>
#include <new>
#include <string_view>
#include <utility>

#include "argument_binder.h"
#include "argument_parsing.h"
#include "categorical_input_conversion.h"
#include "errors.h"
#include "gil.h"
#include "model.h"
#include "prediction.h"

namespace veltrane::python {

namespace {

PyCategoricalModel* as_categorical_model(PyObject* self) { return reinterpret_cast<PyCategoricalModel*>(self); }

template <auto Entry>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

// ---------------------------------------------------------------------------------------------
// Predictions: the whole input converted with the lock held (a lazy frame collected at once), the
// rows encoded and predicted with the lock released, the error's text made there.

constexpr std::array<std::string_view, 1> kPredictParameters = {"x"};
constexpr Signature kPredictSignature{"CategoricalModel.predict()", kPredictParameters, 1};
constexpr Signature kPredictProbaSignature{"CategoricalModel.predict_proba()", kPredictParameters, 1};

template <class Value, class Predict>
PyResult<std::vector<Value>> predict_categorical_rows(PyObject* x, Predict predict) {
  PyResult<CategoricalRows> rows = extract_categorical_matrix(x);
  if (!rows) return pending_error();
  PredictionResult<Value> predicted = ReleasedInterpreterLock::run([&]() -> PredictionResult<Value> {
    const CategoricalRows owned = std::move(*rows);
    auto result = predict(owned);
    if (!result) return std::unexpected(result.error().message());
    return std::move(*result);
  });
  if (!predicted) return raise_value_error(predicted.error());
  return std::move(*predicted);
}

PyResult<Ref> predict(PyCategoricalModel* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kPredictSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  const categorical::CategoricalModel& model = self->model;
  PyResult<std::vector<double>> predictions = predict_categorical_rows<double>(
      (*bound)[0].get(), [&model](const CategoricalRows& rows) { return model.predict_rows(rows); });
  if (!predictions) return pending_error();
  return decoded_predictions(std::move(*predictions), self->string_labels);
}

PyResult<Ref> predict_proba(PyCategoricalModel* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kPredictProbaSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  const categorical::CategoricalModel& model = self->model;
  PyResult<std::vector<std::vector<double>>> probabilities = predict_categorical_rows<std::vector<double>>(
      (*bound)[0].get(), [&model](const CategoricalRows& rows) { return model.predict_proba_rows(rows); });
  if (!probabilities) return pending_error();
  return matrix_to_array(*probabilities);
}

PyObject* predict_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return predict(as_categorical_model(self), args, nargs, kwnames); });
}

PyObject* predict_proba_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return predict_proba(as_categorical_model(self), args, nargs, kwnames); });
}

// ---------------------------------------------------------------------------------------------
// The model package, with its categorical section, as JSON text

constexpr std::array<std::string_view, 1> kPrettyParameters = {"pretty"};
constexpr Signature kSerializeSignature{"CategoricalModel.serialize()", kPrettyParameters, 0};
constexpr Signature kToIrJsonSignature{"CategoricalModel.to_ir_json()", kPrettyParameters, 0};

// `refusal` is the text for a model trained on string labels, which the package cannot name.
PyResult<Ref> package_text(PyCategoricalModel* self, const Signature& signature, std::string_view refusal,
                           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(signature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<bool> pretty = flag_argument("pretty", (*bound)[0].get(), false);
  if (!pretty) return pending_error();
  if (self->string_labels) return raise_value_error(refusal);
  const auto text = *pretty ? self->model.to_ir_json_pretty() : self->model.to_ir_json();
  if (!text) return raise_core_error(text.error());
  return new_text(*text);
}

PyObject* serialize_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return package_text(as_categorical_model(self), kSerializeSignature,
                        "Serialization is not supported for models trained with string class labels.", args, nargs,
                        kwnames);
  });
}

PyObject* to_ir_json_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return package_text(as_categorical_model(self), kToIrJsonSignature,
                        "IR export is not supported for models trained with string class labels.", args, nargs,
                        kwnames);
  });
}

PyMethodDef categorical_model_methods[] = {
    {"predict", fastcall<predict_entry>(), METH_FASTCALL | METH_KEYWORDS, "predict($self, x)\n--\n\n"},
    {"predict_proba", fastcall<predict_proba_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_proba($self, x)\n--\n\n"},
    {"to_ir_json", fastcall<to_ir_json_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "to_ir_json($self, pretty=False)\n--\n\n"},
    {"serialize", fastcall<serialize_entry>(), METH_FASTCALL | METH_KEYWORDS, "serialize($self, pretty=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Attributes of the numeric model inside, read as the Model class reads them.

template <auto Answer>
PyObject* getter(PyObject* self, void*) {
  return run_entry_point([&] { return Answer(as_categorical_model(self)->model.model); });
}

PyResult<Ref> get_algorithm(const core::Model& model) { return new_text(describe(model).algorithm); }
PyResult<Ref> get_task(const core::Model& model) { return new_text(core::lowercase_name(describe(model).task)); }
PyResult<Ref> get_criterion(const core::Model& model) {
  return new_text(core::lowercase_name(describe(model).criterion));
}
PyResult<Ref> get_tree_type(const core::Model& model) {
  return new_text(core::lowercase_name(describe(model).tree_type));
}
PyResult<Ref> get_n_trees(const core::Model& model) {
  const std::optional<std::uint64_t> n_trees = model.n_trees();
  if (!n_trees) return Ref::borrow(Py_None);
  Ref result = Ref::steal(PyLong_FromUnsignedLongLong(*n_trees));
  if (!result) return pending_error();
  return result;
}

PyGetSetDef categorical_model_getters[] = {
    {"algorithm", getter<get_algorithm>, nullptr, nullptr, nullptr},
    {"task", getter<get_task>, nullptr, nullptr, nullptr},
    {"criterion", getter<get_criterion>, nullptr, nullptr, nullptr},
    {"tree_type", getter<get_tree_type>, nullptr, nullptr, nullptr},
    {"n_trees", getter<get_n_trees>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void categorical_model_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_categorical_model(self)->~PyCategoricalModel();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot categorical_model_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(categorical_model_dealloc)},
    {Py_tp_methods, categorical_model_methods},
    {Py_tp_getset, categorical_model_getters},
    {0, nullptr},
};

PyType_Spec categorical_model_spec = {
    "veltrane._core.CategoricalModel",
    static_cast<int>(sizeof(PyCategoricalModel)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    categorical_model_slots,
};

PyTypeObject* categorical_model_type_object = nullptr;

}  // namespace

PyResult<PyTypeObject*> categorical_model_type() {
  if (categorical_model_type_object == nullptr) {
    PyObject* type = PyType_FromSpec(&categorical_model_spec);
    if (type == nullptr) return pending_error();
    categorical_model_type_object = reinterpret_cast<PyTypeObject*>(type);
  }
  return categorical_model_type_object;
}

PyResult<Ref> new_categorical_model_object(categorical::CategoricalModel model,
                                           std::optional<std::vector<std::string>> string_labels) {
  PyResult<PyTypeObject*> type = categorical_model_type();
  if (!type) return pending_error();
  Ref self = Ref::steal((*type)->tp_alloc(*type, 0));
  if (!self) return pending_error();
  PyCategoricalModel* object = as_categorical_model(self.get());
  new (&object->model) categorical::CategoricalModel(std::move(model));
  new (&object->string_labels) std::optional<std::vector<std::string>>(std::move(string_labels));
  return self;
}

}  // namespace veltrane::python
