/*
 * Exposes a core optimized categorical model to Python as the class CategoricalOptimizedModel,
 * together with the string labels of a classifier trained on string targets. Prediction and
 * package text share the templates of categorical_methods.h with CategoricalModel. The compiled
 * artifact is written out as Python bytes and read back into a new object, with the lock held
 * throughout. Objects come from new_categorical_optimized_model_object, which
 * CategoricalModel.optimize_inference and deserialize_compiled call. The type is made once and
 * cached.
 */
#include "categorical_optimized_model.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "argument_binder.h"
#include "argument_parsing.h"
#include "categorical_methods.h"
#include "errors.h"

namespace veltrane::python {

namespace {

// Valid because PyObject_HEAD is the first member of PyCategoricalOptimizedModel.
PyCategoricalOptimizedModel* as_optimized(PyObject* self) {
  return reinterpret_cast<PyCategoricalOptimizedModel*>(self);
}

// Same conversion as in CategoricalModel: the table flags make CPython call the entry with its
// real four-argument signature.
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

// The labels decode class indices into the string targets the model was trained on.
PyObject* predict_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return categorical_predict(as_optimized(self)->model, as_optimized(self)->string_labels, kPredictSignature,
                               args, nargs, kwnames);
  });
}

// Probabilities are never decoded, so the labels are not passed.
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

// Refuses models with string labels after `pretty` is converted; otherwise writes the package of
// the held model.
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

// ---------------------------------------------------------------------------------------------
// The compiled artifact. The lock stays held for both, also while the loaded object's pool starts;
// reading rebuilds the runtime from the model instead of keeping the stored one.

PyObject* serialize_compiled_entry(PyObject* self, PyObject*) {
  // The label check comes before any core work, so a labeled model never produces compiled bytes.
  return run_entry_point([&]() -> PyResult<Ref> {
    if (as_optimized(self)->string_labels.has_value()) {
      return raise_value_error("Compiled serialization is not supported for models trained with string class labels.");
    }
    auto bytes = as_optimized(self)->model.serialize_compiled();
    if (!bytes) return raise_core_error(bytes.error());
    // PyBytes_FromStringAndSize copies the core's bytes, so the Python object does not depend on
    // `bytes` outliving this call.
    Ref out = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                                   static_cast<Py_ssize_t>(bytes->size())));
    if (!out) return pending_error();
    return out;
  });
}

// `serialized` is required; physical_cores may be omitted or None.
constexpr std::array<std::string_view, 2> kDeserializeCompiledParameters = {"serialized", "physical_cores"};
constexpr Signature kDeserializeCompiledSignature{"CategoricalOptimizedModel.deserialize_compiled()",
                                                  kDeserializeCompiledParameters, 1};

PyResult<Ref> deserialize_compiled(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kDeserializeCompiledSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  // The span views the bytes of the argument, which stays bound for the whole call.
  PyResult<std::span<const std::uint8_t>> serialized = bytes_argument("serialized", (*bound)[0].get());
  if (!serialized) return pending_error();
  PyResult<std::optional<std::uint64_t>> physical_cores =
      optional_unsigned_argument("physical_cores", given((*bound)[1]), 1);
  if (!physical_cores) return pending_error();
  // Absent cores stay empty for the core to decide. A given count is narrowed to size_t.
  std::optional<std::size_t> cores;
  if (*physical_cores) cores = static_cast<std::size_t>(**physical_cores);
  auto model = categorical::CategoricalOptimizedModel::deserialize_compiled(*serialized, cores);
  if (!model) return raise_core_error(model.error());
  // Has no labels, because serialize_compiled refuses any model that has them.
  return new_categorical_optimized_model_object(std::move(*model), std::nullopt);
}

// The first argument is the class passed by METH_CLASS, and it is unused.
PyObject* deserialize_compiled_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return deserialize_compiled(args, nargs, kwnames); });
}

// serialize_compiled is stored directly: as a METH_NOARGS function it already has the PyCFunction
// signature, and its second argument is always null.
PyMethodDef categorical_optimized_model_methods[] = {
    {"deserialize_compiled", fastcall<deserialize_compiled_entry>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "deserialize_compiled($cls, serialized, physical_cores=None)\n--\n\n"},
    {"predict", fastcall<predict_entry>(), METH_FASTCALL | METH_KEYWORDS, "predict($self, x)\n--\n\n"},
    {"predict_proba", fastcall<predict_proba_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_proba($self, x)\n--\n\n"},
    {"to_ir_json", fastcall<to_ir_json_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "to_ir_json($self, pretty=False)\n--\n\n"},
    {"serialize", fastcall<serialize_entry>(), METH_FASTCALL | METH_KEYWORDS, "serialize($self, pretty=False)\n--\n\n"},
    {"serialize_compiled", serialize_compiled_entry, METH_NOARGS,
     "serialize_compiled($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The type is saved first because the object's memory is released by tp_free.
void categorical_optimized_model_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The pool's workers are joined here, after every call into the object has returned.
  as_optimized(self)->~PyCategoricalOptimizedModel();
  // Freed only after the C++ fields have been destroyed.
  type->tp_free(self);
  // Drops the reference to the heap type that each instance holds.
  Py_DECREF(type);
}

// Has no getset slot, so this class shows none of CategoricalModel's attributes.
PyType_Slot categorical_optimized_model_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(categorical_optimized_model_dealloc)},
    {Py_tp_methods, categorical_optimized_model_methods},
    {0, nullptr},
};

// The Python side can neither construct the class nor set attributes on it.
PyType_Spec categorical_optimized_model_spec = {
    "veltrane._core.CategoricalOptimizedModel",
    static_cast<int>(sizeof(PyCategoricalOptimizedModel)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    categorical_optimized_model_slots,
};

PyTypeObject* categorical_optimized_model_type_object = nullptr;

}  // namespace

// Creates the type once. A failure leaves the cache null, so a later call retries.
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
  // Memory comes from tp_alloc; the fields below are then constructed in place, and dealloc
  // destroys them.
  Ref self = Ref::steal((*type)->tp_alloc(*type, 0));
  if (!self) return pending_error();
  PyCategoricalOptimizedModel* object = as_optimized(self.get());
  new (&object->model) categorical::CategoricalOptimizedModel(std::move(model));
  new (&object->string_labels) std::optional<std::vector<std::string>>(std::move(string_labels));
  return self;
}

}  // namespace veltrane::python
