#include "categorical_optimized_model.h"

#include <array>
#include <new>
#include <string_view>
#include <utility>

#include "argument_binder.h"
#include "categorical_methods.h"
#include "errors.h"

namespace veltrane::python {

namespace {

PyCategoricalOptimizedModel* as_optimized(PyObject* self) {
  return reinterpret_cast<PyCategoricalOptimizedModel*>(self);
}

template <auto Entry>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

// ---------------------------------------------------------------------------------------------
// Predictions of raw rows: encoded on the calling thread with the lock released, then predicted by
// the runtime (in the object's pool when the core decides so).

constexpr std::array<std::string_view, 1> kPredictParameters = {"x"};
constexpr Signature kPredictSignature{"CategoricalOptimizedModel.predict()", kPredictParameters, 1};
constexpr Signature kPredictProbaSignature{"CategoricalOptimizedModel.predict_proba()", kPredictParameters, 1};

PyObject* predict_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return categorical_predict(as_optimized(self)->model, as_optimized(self)->string_labels, kPredictSignature,
                               args, nargs, kwnames);
  });
}

PyObject* predict_proba_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return categorical_predict_proba(as_optimized(self)->model, kPredictProbaSignature, args, nargs, kwnames);
  });
}

// ---------------------------------------------------------------------------------------------
// The package of the model the object holds, as JSON text.

constexpr std::array<std::string_view, 1> kPrettyParameters = {"pretty"};
constexpr Signature kSerializeSignature{"CategoricalOptimizedModel.serialize()", kPrettyParameters, 0};
constexpr Signature kToIrJsonSignature{"CategoricalOptimizedModel.to_ir_json()", kPrettyParameters, 0};

PyObject* serialize_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return categorical_package_text(as_optimized(self)->model, as_optimized(self)->string_labels,
                                    kSerializeSignature, kSerializeRefusal, args, nargs, kwnames);
  });
}

PyObject* to_ir_json_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return categorical_package_text(as_optimized(self)->model, as_optimized(self)->string_labels,
                                    kToIrJsonSignature, kIrExportRefusal, args, nargs, kwnames);
  });
}

PyMethodDef categorical_optimized_model_methods[] = {
    {"predict", fastcall<predict_entry>(), METH_FASTCALL | METH_KEYWORDS, "predict($self, x)\n--\n\n"},
    {"predict_proba", fastcall<predict_proba_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_proba($self, x)\n--\n\n"},
    {"to_ir_json", fastcall<to_ir_json_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "to_ir_json($self, pretty=False)\n--\n\n"},
    {"serialize", fastcall<serialize_entry>(), METH_FASTCALL | METH_KEYWORDS, "serialize($self, pretty=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

void categorical_optimized_model_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The pool's workers are joined here, after every call into the object has returned.
  as_optimized(self)->~PyCategoricalOptimizedModel();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot categorical_optimized_model_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(categorical_optimized_model_dealloc)},
    {Py_tp_methods, categorical_optimized_model_methods},
    {0, nullptr},
};

PyType_Spec categorical_optimized_model_spec = {
    "veltrane._core.CategoricalOptimizedModel",
    static_cast<int>(sizeof(PyCategoricalOptimizedModel)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    categorical_optimized_model_slots,
};

PyTypeObject* categorical_optimized_model_type_object = nullptr;

}  // namespace

PyResult<PyTypeObject*> categorical_optimized_model_type() {
  if (categorical_optimized_model_type_object == nullptr) {
    PyObject* type = PyType_FromSpec(&categorical_optimized_model_spec);
    if (type == nullptr) return pending_error();
    categorical_optimized_model_type_object = reinterpret_cast<PyTypeObject*>(type);
  }
  return categorical_optimized_model_type_object;
}

PyResult<Ref> new_categorical_optimized_model_object(categorical::CategoricalOptimizedModel model,
                                                     std::optional<std::vector<std::string>> string_labels) {
  PyResult<PyTypeObject*> type = categorical_optimized_model_type();
  if (!type) return pending_error();
  Ref self = Ref::steal((*type)->tp_alloc(*type, 0));
  if (!self) return pending_error();
  PyCategoricalOptimizedModel* object = as_optimized(self.get());
  new (&object->model) categorical::CategoricalOptimizedModel(std::move(model));
  new (&object->string_labels) std::optional<std::vector<std::string>>(std::move(string_labels));
  return self;
}

}  // namespace veltrane::python
