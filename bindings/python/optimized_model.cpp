/*
 * Defines the Python type veltrane._core.OptimizedModel, a heap type built once from a spec and
 * cached. Each instance holds a runtime model, optional string class labels, and a kept package
 * built from the model. Python cannot instantiate the type; new_optimized_model_object constructs
 * its fields in place, and optimized_model_dealloc destroys them. Each method is a fastcall entry
 * that hands a PyResult-returning lambda to run_entry_point. The methods bind arguments against a
 * Signature, then call the shared prediction, package-text and tree-question helpers with this
 * object's model, labels and package.
 */
#include "optimized_model.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "argument_binder.h"
#include "argument_parsing.h"
#include "core/artifact/optimized_model_artifact.h"
#include "errors.h"
#include "model_attributes.h"
#include "model_methods.h"
#include "prediction.h"

namespace veltrane::python {

namespace {

// Each entry below is reached only through this type's method and attribute tables, so self is
// always a PyOptimizedModel.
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
  // Binding succeeded, so the single parameter x is present in the first bound slot.
  PyResult<PythonPrediction> predictions = predict_python_input(model, core::PredictionKind::Values, (*bound)[0].get());
  if (!predictions) return pending_error();
  // The row values are moved out and passed to decoded_predictions along with the object's string
  // labels.
  return decoded_predictions(std::move(predictions->rows.values), self->string_labels);
}

PyResult<Ref> predict_proba(PyOptimizedModel* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kPredictProbaSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  return predict_proba_array(self->model, (*bound)[0].get());
}

PyObject* predict_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The lambda captures by reference; this is sound because run_entry_point runs it before this
  // function returns.
  return run_entry_point([&] { return predict(as_optimized(self), args, nargs, kwnames); });
}

PyObject* predict_proba_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return predict_proba(as_optimized(self), args, nargs, kwnames); });
}

// ---------------------------------------------------------------------------------------------
// The package text, tree questions and tree export: those of the model the object holds.

constexpr std::array<std::string_view, 1> kPrettyParameters = {"pretty"};
constexpr Signature kSerializeSignature{"OptimizedModel.serialize()", kPrettyParameters, 0};
constexpr Signature kToIrJsonSignature{"OptimizedModel.to_ir_json()", kPrettyParameters, 0};

const core::Model& model_of(PyObject* self) { return as_optimized(self)->model.model(); }
const std::optional<std::vector<std::string>>& labels_of(PyObject* self) { return as_optimized(self)->string_labels; }

PyObject* serialize_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    // serialize and to_ir_json share model_package_text. They differ only in their signature and
    // in the refusal message used for models with string labels.
    return model_package_text(model_of(self), labels_of(self), kSerializeSignature,
                              "Serialization is not supported for models trained with string class labels.", args,
                              nargs, kwnames);
  });
}

PyObject* to_ir_json_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return model_package_text(model_of(self), labels_of(self), kToIrJsonSignature,
                              "IR export is not supported for models trained with string class labels.", args, nargs,
                              kwnames);
  });
}

const KeptPackage& package_of(PyObject* self) { return as_optimized(self)->package; }

constexpr TreeQuestionSignatures kTreeQuestionSignatures{
    .tree_structure = {"OptimizedModel.tree_structure()", kTreeParameters, 0},
    .tree_prediction_stats = {"OptimizedModel.tree_prediction_stats()", kTreeParameters, 0},
    .tree_node = {"OptimizedModel.tree_node()", kNodeParameters, 1},
    .tree_level = {"OptimizedModel.tree_level()", kLevelParameters, 1},
    .tree_leaf = {"OptimizedModel.tree_leaf()", kLeafParameters, 1},
    .to_dataframe = {"OptimizedModel.to_dataframe()", kTreeParameters, 0},
};
using TreeQuestions = TreeQuestionEntries<package_of, labels_of, kTreeQuestionSignatures>;

// ---------------------------------------------------------------------------------------------
// The compiled artifact. The lock stays held for both, also while the loaded object's pool starts.

PyObject* serialize_compiled_entry(PyObject* self, PyObject*) {
  return run_entry_point([&]() -> PyResult<Ref> {
    // A model with string labels is refused before any bytes are produced.
    if (labels_of(self).has_value()) {
      return raise_value_error("Compiled serialization is not supported for models trained with string class labels.");
    }
    auto bytes = artifact::serialize_compiled(as_optimized(self)->model);
    if (!bytes) return raise_core_error(bytes.error());
    // The serialized bytes are copied into a new Python bytes object. Their size is passed
    // explicitly, so zero bytes inside the data are kept.
    Ref out = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                                   static_cast<Py_ssize_t>(bytes->size())));
    if (!out) return pending_error();
    return out;
  });
}

constexpr std::array<std::string_view, 2> kDeserializeCompiledParameters = {"serialized", "physical_cores"};
constexpr Signature kDeserializeCompiledSignature{"OptimizedModel.deserialize_compiled()",
                                                  kDeserializeCompiledParameters, 1};

PyResult<Ref> deserialize_compiled(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kDeserializeCompiledSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<std::span<const std::uint8_t>> serialized = bytes_argument("serialized", (*bound)[0].get());
  if (!serialized) return pending_error();
  PyResult<std::optional<std::uint64_t>> physical_cores =
      optional_unsigned_argument("physical_cores", given((*bound)[1]), 1);
  if (!physical_cores) return pending_error();
  std::optional<std::size_t> cores;
  // When physical_cores is absent or None, cores stays empty, and that choice passes to
  // deserialize_compiled.
  if (*physical_cores) cores = static_cast<std::size_t>(**physical_cores);
  auto model = artifact::deserialize_compiled(*serialized, cores);
  if (!model) return raise_core_error(model.error());
  // A deserialized model is given no string labels, which matches the refusal in
  // serialize_compiled.
  return new_optimized_model_object(std::move(*model), std::nullopt);
}

// As a class method, the entry receives the class as its first argument and ignores it.
PyObject* deserialize_compiled_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return deserialize_compiled(args, nargs, kwnames); });
}

template <auto Entry>
PyCFunction fastcall() {
  // Casting through void(*)() converts the fastcall signature to the PyCFunction type the table
  // stores, without a direct cast between incompatible function types. The METH_FASTCALL |
  // METH_KEYWORDS flags tell the interpreter the real signature.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

// Each docstring starts with "name(...)\n--\n\n", which the interpreter exposes as the text
// signature. serialize_compiled takes no arguments and needs no cast. The all-null entry ends the
// table.
PyMethodDef optimized_model_methods[] = {
    {"deserialize_compiled", fastcall<deserialize_compiled_entry>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "deserialize_compiled($cls, serialized, physical_cores=None)\n--\n\n"},
    {"predict", fastcall<predict_entry>(), METH_FASTCALL | METH_KEYWORDS, "predict($self, x)\n--\n\n"},
    {"predict_proba", fastcall<predict_proba_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_proba($self, x)\n--\n\n"},
    {"tree_structure", fastcall<TreeQuestions::tree_structure>(), METH_FASTCALL | METH_KEYWORDS,
     "tree_structure($self, tree_index=0)\n--\n\n"},
    {"tree_prediction_stats", fastcall<TreeQuestions::tree_prediction_stats>(), METH_FASTCALL | METH_KEYWORDS,
     "tree_prediction_stats($self, tree_index=0)\n--\n\n"},
    {"tree_node", fastcall<TreeQuestions::tree_node>(), METH_FASTCALL | METH_KEYWORDS,
     "tree_node($self, node_index, tree_index=0)\n--\n\n"},
    {"tree_level", fastcall<TreeQuestions::tree_level>(), METH_FASTCALL | METH_KEYWORDS,
     "tree_level($self, level_index, tree_index=0)\n--\n\n"},
    {"tree_leaf", fastcall<TreeQuestions::tree_leaf>(), METH_FASTCALL | METH_KEYWORDS,
     "tree_leaf($self, leaf_index, tree_index=0)\n--\n\n"},
    {"to_dataframe", fastcall<TreeQuestions::to_dataframe>(), METH_FASTCALL | METH_KEYWORDS,
     "to_dataframe($self, tree_index=None)\n--\n\n"},
    {"to_ir_json", fastcall<to_ir_json_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "to_ir_json($self, pretty=False)\n--\n\n"},
    {"serialize", fastcall<serialize_entry>(), METH_FASTCALL | METH_KEYWORDS, "serialize($self, pretty=False)\n--\n\n"},
    {"serialize_compiled", serialize_compiled_entry, METH_NOARGS, "serialize_compiled($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Attributes: the model's, except the used features, which are the stored feature projection.

PyObject* get_used_feature_count(PyObject* self, void*) {
  return run_entry_point([&]() -> PyResult<Ref> {
    // The used-feature count is the length of the stored feature projection. PyLong_FromSize_t can
    // fail only on allocation.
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
  // The type is read before the object is freed. The reference that each instance of a heap type
  // holds on its type is released last.
  Py_DECREF(type);
}

PyType_Slot optimized_model_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(optimized_model_dealloc)},
    {Py_tp_methods, optimized_model_methods},
    {Py_tp_getset, model_attributes<model_of, get_used_feature_count, get_used_feature_indices>()},
    {0, nullptr},
};

// basicsize is the whole C++ object, with no items. DISALLOW_INSTANTIATION leaves
// new_optimized_model_object as the only way to create an instance.
PyType_Spec optimized_model_spec = {
    "veltrane._core.OptimizedModel",
    static_cast<int>(sizeof(PyOptimizedModel)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    optimized_model_slots,
};

// Created on first use by optimized_model_type and never released.
PyTypeObject* optimized_model_type_object = nullptr;

}  // namespace

PyResult<PyTypeObject*> optimized_model_type() {
  if (optimized_model_type_object == nullptr) {
    // If creation fails, the cache stays null, so a later call tries again.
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
  // tp_alloc returns raw memory, so each field is built with placement new. The package is built
  // last because it is made from the model already moved into place.
  new (&object->model) runtime::OptimizedModel(std::move(model));
  new (&object->string_labels) std::optional<std::vector<std::string>>(std::move(string_labels));
  new (&object->package) KeptPackage(object->model.model());
  return self;
}

}  // namespace veltrane::python
