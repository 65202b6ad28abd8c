#include "optimized_model.h"

#include <array>
#include <cstddef>
#include <new>
#include <string_view>
#include <utility>

#include "argument_binder.h"
#include "errors.h"
#include "model_attributes.h"
#include "prediction.h"

namespace veltrane::python {

namespace {

PyOptimizedModel* as_optimized(PyObject* self) { return reinterpret_cast<PyOptimizedModel*>(self); }

// ---------------------------------------------------------------------------------------------
// Predictions: the runtime's, with the interpreter lock released; always one value per row.

constexpr std::array<std::string_view, 1> kPredictParameters = {"x"};
constexpr Signature kPredictSignature{"OptimizedModel.predict()", kPredictParameters, 1};
constexpr Signature kPredictProbaSignature{"OptimizedModel.predict_proba()", kPredictParameters, 1};

PyResult<Ref> predict(PyOptimizedModel* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kPredictSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  const runtime::OptimizedModel& model = self->model;
  PyResult<std::vector<double>> predictions = predict_python_input<double>(
      (*bound)[0].get(), [&model](InferenceInput input) { return predict_input_result(model, std::move(input)); });
  if (!predictions) return pending_error();
  return decoded_predictions(std::move(*predictions), self->string_labels);
}

PyResult<Ref> predict_proba(PyOptimizedModel* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kPredictProbaSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  const runtime::OptimizedModel& model = self->model;
  PyResult<std::vector<std::vector<double>>> probabilities =
      predict_python_input<std::vector<double>>((*bound)[0].get(), [&model](InferenceInput input) {
        return predict_proba_input_result(model, std::move(input));
      });
  if (!probabilities) return pending_error();
  return matrix_to_array(*probabilities);
}

PyObject* predict_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return predict(as_optimized(self), args, nargs, kwnames); });
}

PyObject* predict_proba_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return predict_proba(as_optimized(self), args, nargs, kwnames); });
}

template <auto Entry>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

PyMethodDef optimized_model_methods[] = {
    {"predict", fastcall<predict_entry>(), METH_FASTCALL | METH_KEYWORDS, "predict($self, x)\n--\n\n"},
    {"predict_proba", fastcall<predict_proba_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_proba($self, x)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Attributes: the model's, except the used features, which are the stored feature projection.

const core::Model& model_of(PyObject* self) { return as_optimized(self)->model.model(); }

PyObject* get_used_feature_count(PyObject* self, void*) {
  return run_entry_point([&]() -> PyResult<Ref> {
    Ref count = Ref::steal(PyLong_FromSize_t(as_optimized(self)->model.feature_projection().size()));
    if (!count) return pending_error();
    return count;
  });
}

PyObject* get_used_feature_indices(PyObject* self, void*) {
  return run_entry_point([&] { return index_list(as_optimized(self)->model.used_feature_indices()); });
}

void optimized_model_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The pool's workers are joined here, after every call into the object has returned.
  as_optimized(self)->~PyOptimizedModel();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot optimized_model_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(optimized_model_dealloc)},
    {Py_tp_methods, optimized_model_methods},
    {Py_tp_getset, model_attributes<model_of, get_used_feature_count, get_used_feature_indices>()},
    {0, nullptr},
};

PyType_Spec optimized_model_spec = {
    "veltrane._core.OptimizedModel",
    static_cast<int>(sizeof(PyOptimizedModel)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    optimized_model_slots,
};

PyTypeObject* optimized_model_type_object = nullptr;

}  // namespace

PyResult<PyTypeObject*> optimized_model_type() {
  if (optimized_model_type_object == nullptr) {
    PyObject* type = PyType_FromSpec(&optimized_model_spec);
    if (type == nullptr) return pending_error();
    optimized_model_type_object = reinterpret_cast<PyTypeObject*>(type);
  }
  return optimized_model_type_object;
}

PyResult<Ref> new_optimized_model_object(runtime::OptimizedModel model,
                                         std::optional<std::vector<std::string>> string_labels) {
  PyResult<PyTypeObject*> type = optimized_model_type();
  if (!type) return pending_error();
  Ref self = Ref::steal((*type)->tp_alloc(*type, 0));
  if (!self) return pending_error();
  PyOptimizedModel* object = as_optimized(self.get());
  new (&object->model) runtime::OptimizedModel(std::move(model));
  new (&object->string_labels) std::optional<std::vector<std::string>>(std::move(string_labels));
  return self;
}

}  // namespace veltrane::python
