/*
 * Exposes a trained core categorical model to Python as the class CategoricalModel, together with
 * the string labels of a classifier trained on string targets. Each Python method reaches a
 * fast-call entry that hands a PyResult-returning body to run_entry_point. Prediction and package
 * text go through the shared templates of categorical_methods.h. Deserialization and optimization
 * build new objects here. The type is made from its spec on first use and cached, and objects come
 * only from new_categorical_model_object, which constructs the C++ fields inside memory from
 * tp_alloc; dealloc destroys them before freeing.
 */
#include "categorical_model.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <string_view>
#include <utility>

#include "argument_binder.h"
#include "argument_parsing.h"
#include "categorical_methods.h"
#include "categorical_optimized_model.h"
#include "core/categorical/optimized_model.h"
#include "errors.h"
#include "model.h"
#include "model_attributes.h"

namespace veltrane::python {

namespace {

// The cast holds because PyObject_HEAD is the first member of PyCategoricalModel, so the object's
// address is also the struct's address.
PyCategoricalModel* as_categorical_model(PyObject* self) { return reinterpret_cast<PyCategoricalModel*>(self); }

// Turns a four-argument fast-call entry into the PyCFunction type that the method table stores.
// The METH_FASTCALL | METH_KEYWORDS flags make CPython call it back with its real signature.
template <auto Entry>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

// ---------------------------------------------------------------------------------------------
// Predictions of raw rows, encoded and predicted with the lock released.

constexpr std::array<std::string_view, 1> kPredictParameters = {"x"};
constexpr Signature kPredictSignature{"CategoricalModel.predict()", kPredictParameters, 1};
constexpr Signature kPredictProbaSignature{"CategoricalModel.predict_proba()", kPredictParameters, 1};

// Passes the string labels, so a classifier trained on string targets answers with its labels
// rather than class indices.
PyObject* predict_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return categorical_predict(as_categorical_model(self)->model, as_categorical_model(self)->string_labels,
                               kPredictSignature, args, nargs, kwnames);
  });
}

// Takes no labels: probabilities are one column per class and are never decoded.
PyObject* predict_proba_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return categorical_predict_proba(as_categorical_model(self)->model, kPredictProbaSignature, args, nargs,
                                     kwnames);
  });
}

// ---------------------------------------------------------------------------------------------
// The model package, with its categorical section, as JSON text, and the model read back from it.
// The lock stays held: writing or reading a package is not worth a release.

constexpr std::array<std::string_view, 1> kPrettyParameters = {"pretty"};
constexpr Signature kSerializeSignature{"CategoricalModel.serialize()", kPrettyParameters, 0};
constexpr Signature kToIrJsonSignature{"CategoricalModel.to_ir_json()", kPrettyParameters, 0};

// serialize and to_ir_json differ only in the signature and the refusal text. Both produce the
// same package text, and both refuse a model with string labels only after `pretty` has been
// converted.
PyObject* serialize_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return categorical_package_text(as_categorical_model(self)->model, as_categorical_model(self)->string_labels,
                                    kSerializeSignature, kSerializeRefusal, args, nargs, kwnames);
  });
}

PyObject* to_ir_json_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return categorical_package_text(as_categorical_model(self)->model, as_categorical_model(self)->string_labels,
                                    kToIrJsonSignature, kIrExportRefusal, args, nargs, kwnames);
  });
}

constexpr std::array<std::string_view, 1> kDeserializeParameters = {"serialized"};
constexpr Signature kDeserializeSignature{"CategoricalModel.deserialize()", kDeserializeParameters, 1};

// A class method, so it has no object. The text is read into a fresh model.
PyResult<Ref> deserialize(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kDeserializeSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<std::string> text = text_argument("serialized", (*bound)[0].get(), "");
  if (!text) return pending_error();
  auto model = categorical::CategoricalModel::deserialize(*text);
  if (!model) return raise_core_error(model.error());
  // Always carries no labels, since package text is refused for models trained with string labels.
  return new_categorical_model_object(std::move(*model), std::nullopt);
}

// The unused first argument is the class, which METH_CLASS passes.
PyObject* deserialize_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return deserialize(args, nargs, kwnames); });
}

// ---------------------------------------------------------------------------------------------
// Optimization, with the lock held throughout: the inference pool is built on this thread. The
// missing features are raw columns; the string labels travel along.

constexpr std::array<std::string_view, 2> kOptimizeParameters = {"physical_cores", "missing_features"};
constexpr Signature kOptimizeSignature{"CategoricalModel.optimize_inference()", kOptimizeParameters, 0};

// Builds a CategoricalOptimizedModel from this model. The model itself is left in place.
PyResult<Ref> optimize_inference(PyCategoricalModel* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kOptimizeSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<std::optional<std::uint64_t>> physical_cores =
      optional_unsigned_argument("physical_cores", given((*bound)[0]), 1);
  if (!physical_cores) return pending_error();
  PyResult<std::optional<std::vector<std::uint64_t>>> missing_features =
      optional_unsigned_list_argument("missing_features", given((*bound)[1]));
  if (!missing_features) return pending_error();
  // An absent physical_cores leaves `cores` empty for the core. A given count is narrowed to
  // size_t.
  std::optional<std::size_t> cores;
  if (*physical_cores) cores = static_cast<std::size_t>(**physical_cores);
  // missing_features goes to the core as given: raw column indices, or empty when absent.
  auto optimized = self->model.optimize_inference(cores, std::move(*missing_features));
  if (!optimized) return raise_core_error(optimized.error());
  // The labels are passed by value from an lvalue, so they are copied and this object keeps its
  // own.
  return new_categorical_optimized_model_object(std::move(*optimized), self->string_labels);
}

PyObject* optimize_inference_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return optimize_inference(as_categorical_model(self), args, nargs, kwnames); });
}

// The text after "--\n\n" in each docstring is the signature that inspect reads. The all-null
// entry ends the table.
PyMethodDef categorical_model_methods[] = {
    {"deserialize", fastcall<deserialize_entry>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "deserialize($cls, serialized)\n--\n\n"},
    {"predict", fastcall<predict_entry>(), METH_FASTCALL | METH_KEYWORDS, "predict($self, x)\n--\n\n"},
    {"predict_proba", fastcall<predict_proba_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_proba($self, x)\n--\n\n"},
    {"optimize_inference", fastcall<optimize_inference_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "optimize_inference($self, physical_cores=None, missing_features=None)\n--\n\n"},
    {"to_ir_json", fastcall<to_ir_json_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "to_ir_json($self, pretty=False)\n--\n\n"},
    {"serialize", fastcall<serialize_entry>(), METH_FASTCALL | METH_KEYWORDS, "serialize($self, pretty=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Attributes of the numeric model inside, read as the Model class reads them.

template <auto Answer>
PyObject* getter(PyObject* self, void*) {
  // The shared attribute functions receive the numeric model that the categorical model wraps. The
  // getset closure argument is unused.
  return run_entry_point([&] { return Answer(as_categorical_model(self)->model.model); });
}

// Each setter is null, so these attributes are read-only.
PyGetSetDef categorical_model_getters[] = {
    {"algorithm", getter<model_attributes_detail::get_algorithm>, nullptr, nullptr, nullptr},
    {"task", getter<model_attributes_detail::get_task>, nullptr, nullptr, nullptr},
    {"criterion", getter<model_attributes_detail::get_criterion>, nullptr, nullptr, nullptr},
    {"tree_type", getter<model_attributes_detail::get_tree_type>, nullptr, nullptr, nullptr},
    {"n_trees", getter<model_attributes_detail::get_n_trees>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type is read before the object is freed, because the object cannot be touched afterwards.
void categorical_model_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // An explicit destructor call is needed: the fields were placement-constructed, and tp_free only
  // releases memory.
  as_categorical_model(self)->~PyCategoricalModel();
  type->tp_free(self);
  // Instances of a heap type hold a reference to their type, which is dropped here.
  Py_DECREF(type);
}

PyType_Slot categorical_model_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(categorical_model_dealloc)},
    {Py_tp_methods, categorical_model_methods},
    {Py_tp_getset, categorical_model_getters},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION rejects CategoricalModel() from Python. IMMUTABLETYPE stops attributes
// from being set on the class.
PyType_Spec categorical_model_spec = {
    "veltrane._core.CategoricalModel",
    static_cast<int>(sizeof(PyCategoricalModel)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    categorical_model_slots,
};

// Stays null until the first successful creation.
PyTypeObject* categorical_model_type_object = nullptr;

}  // namespace

// After a failed creation the cache stays null, so the next call tries again.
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
  // The object exists before its C++ fields do; the next steps construct them in place.
  Ref self = Ref::steal((*type)->tp_alloc(*type, 0));
  if (!self) return pending_error();
  PyCategoricalModel* object = as_categorical_model(self.get());
  new (&object->model) categorical::CategoricalModel(std::move(model));
  new (&object->string_labels) std::optional<std::vector<std::string>>(std::move(string_labels));
  return self;
}

}  // namespace veltrane::python
