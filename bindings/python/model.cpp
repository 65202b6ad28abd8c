/*
 * Defines the Python class Model over a trained core model: prediction, reading and writing the
 * package JSON, the tree questions, optimization, the attribute table and deallocation. Each
 * `*_entry` function casts `self` to PyModel and hands a lambda to run_entry_point, which turns
 * the PyResult into a Python return value or a raised exception. The inner functions bind
 * arguments against their Signature first and stop at the first failed step, returning the error
 * already set. The class object is built lazily by model_type and cached in a file-level pointer.
 * new_model_object fills a freshly allocated object by placement new, and model_dealloc undoes
 * this by running the destructor before freeing.
 */
#include "model.h"

#include <array>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "argument_binder.h"
#include "argument_parsing.h"
#include "errors.h"
#include "gil.h"
#include "input_conversion.h"
#include "model_attributes.h"
#include "model_methods.h"
#include "numpy_api.h"
#include "optimized_model.h"
#include "prediction.h"
#include "tree_export.h"

namespace veltrane::python {

namespace {

// Valid only for objects of this class: PyObject_HEAD is the first member of PyModel, so the
// pointer is reinterpreted, not converted.
PyModel* as_model(PyObject* self) { return reinterpret_cast<PyModel*>(self); }

// ---------------------------------------------------------------------------------------------
// Predictions

constexpr std::array<std::string_view, 1> kPredictParameters = {"x"};
// predict and predict_proba bind the same single parameter but keep separate signatures, so a
// binding error names the method that was called.
constexpr Signature kPredictSignature{"Model.predict()", kPredictParameters, 1};
constexpr Signature kPredictProbaSignature{"Model.predict_proba()", kPredictParameters, 1};

// Every target of a multi-target model, one row per input row: the input is read whole as rows
// (a lazy frame is collected at once; a NumPy array is read in place and its predictions written
// into the memory the result array takes over), predicted with the lock released.
PyResult<Ref> predict_all_targets(const core::Model& model, PyObject* x) {
  // The source is a variant: a HeldArray for input that can be read in place, or a RowMatrix of
  // rows read from anything else.
  PyResult<MatrixSource> source = extract_matrix_source(x);
  if (!source) return pending_error();
  // `held` is null when the input was read as rows; this choice picks the input form here and, at
  // the end, tells the result whether it takes over the array's memory.
  auto* held = std::get_if<HeldArray>(&*source);
  // For an array, its view becomes the matrix and `owner` moves into the input with it, keeping
  // the array referenced while the lock is released; rows need no owner, so an empty Ref is
  // passed.
  InferenceInput input = held != nullptr
                             ? InferenceInput{InferenceInput::Matrix{matrix_view(held->view)}, std::move(held->owner)}
                             : InferenceInput{InferenceInput::Rows{std::move(std::get<RowMatrix>(*source))}, Ref{}};
  PyResult<input::ProbabilityMatrix> predicted =
      predict_released(model, core::PredictionKind::AllTargets, std::move(input));
  if (!predicted) return pending_error();
  return prediction_rows_to_array(PythonPrediction{std::move(*predicted), held != nullptr});
}

// Multi-target models go to predict_all_targets; every other model predicts plain values, which
// are then passed with the object's string labels to decoded_predictions.
PyResult<Ref> predict(PyModel* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kPredictSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyObject* x = (*bound)[0].get();
  const core::Model& model = self->model;
  // Multi-target results bypass decoded_predictions, so string labels are never applied to them.
  if (model.is_multi_target()) return predict_all_targets(model, x);
  PyResult<PythonPrediction> predictions = predict_python_input(model, core::PredictionKind::Values, x);
  if (!predictions) return pending_error();
  return decoded_predictions(std::move(predictions->rows.values), self->string_labels);
}

// Unlike predict, there is no multi-target branch and no label decoding: the bound input goes
// straight to predict_proba_array.
PyResult<Ref> predict_proba(PyModel* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kPredictProbaSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  return predict_proba_array(self->model, (*bound)[0].get());
}

PyObject* predict_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return predict(as_model(self), args, nargs, kwnames); });
}

PyObject* predict_proba_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return predict_proba(as_model(self), args, nargs, kwnames); });
}

// ---------------------------------------------------------------------------------------------
// Reading a model back from its package text

constexpr std::array<std::string_view, 1> kDeserializeParameters = {"serialized"};
constexpr Signature kDeserializeSignature{"Model.deserialize()", kDeserializeParameters, 1};

// The lock stays held: reading a package is not worth a release.
PyResult<Ref> deserialize(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kDeserializeSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  // The text is read as the `serialized` argument with an empty default, and a failed conversion
  // stops here with its Python error.
  PyResult<std::string> text = text_argument("serialized", (*bound)[0].get(), "");
  if (!text) return pending_error();
  auto model = core::Model::deserialize(*text);
  // Failures from the core reader are turned into Python exceptions by raise_core_error.
  if (!model) return raise_core_error(model.error());
  return new_model_object(std::move(*model), std::nullopt);
}

// Registered with METH_CLASS, so the unused first argument is the class, not an instance.
PyObject* deserialize_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return deserialize(args, nargs, kwnames); });
}

// ---------------------------------------------------------------------------------------------
// The model package as JSON text

constexpr std::array<std::string_view, 1> kPrettyParameters = {"pretty"};
// `pretty` is the only parameter; both signatures share it, and the docstrings give it the default
// False.
constexpr Signature kSerializeSignature{"Model.serialize()", kPrettyParameters, 0};
constexpr Signature kToIrJsonSignature{"Model.to_ir_json()", kPrettyParameters, 0};

// serialize and to_ir_json produce the same text through model_package_text; only the method name
// used in binding errors and the refusal message for string-labelled models differ.
PyObject* serialize_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return model_package_text(as_model(self)->model, as_model(self)->string_labels, kSerializeSignature,
                              "Serialization is not supported for models trained with string class labels.", args,
                              nargs, kwnames);
  });
}

PyObject* to_ir_json_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return model_package_text(as_model(self)->model, as_model(self)->string_labels, kToIrJsonSignature,
                              "IR export is not supported for models trained with string class labels.", args, nargs,
                              kwnames);
  });
}

// ---------------------------------------------------------------------------------------------
// Tree questions and the tree export

const KeptPackage& package_of(PyObject* self) { return as_model(self)->package; }
// package_of and labels_of are passed as template arguments to TreeQuestionEntries, which reaches
// each object's kept package and labels through them.
const std::optional<std::vector<std::string>>& labels_of(PyObject* self) { return as_model(self)->string_labels; }

// Each tree question is bound under a Model-qualified name; tree_node, tree_level and tree_leaf
// have one required index, while the others take only optional arguments.
constexpr TreeQuestionSignatures kTreeQuestionSignatures{
    .tree_structure = {"Model.tree_structure()", kTreeParameters, 0},
    .tree_prediction_stats = {"Model.tree_prediction_stats()", kTreeParameters, 0},
    .tree_node = {"Model.tree_node()", kNodeParameters, 1},
    .tree_level = {"Model.tree_level()", kLevelParameters, 1},
    .tree_leaf = {"Model.tree_leaf()", kLeafParameters, 1},
    .to_dataframe = {"Model.to_dataframe()", kTreeParameters, 0},
};
using TreeQuestions = TreeQuestionEntries<package_of, labels_of, kTreeQuestionSignatures>;

// ---------------------------------------------------------------------------------------------
// Optimization: a copy of the model lowered with the lock released (the inference pool starts
// there too); the string labels travel along.

constexpr std::array<std::string_view, 2> kOptimizeParameters = {"physical_cores", "missing_features"};
constexpr Signature kOptimizeSignature{"Model.optimize_inference()", kOptimizeParameters, 0};

// Both arguments are converted into C++ values while the lock is still held, so the released
// section touches no Python objects.
PyResult<Ref> optimize_inference(PyModel* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kOptimizeSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<std::optional<std::uint64_t>> physical_cores =
      optional_unsigned_argument("physical_cores", given((*bound)[0]), 1);
  if (!physical_cores) return pending_error();
  PyResult<std::optional<std::vector<std::uint64_t>>> missing_features =
      optional_unsigned_list_argument("missing_features", given((*bound)[1]));
  if (!missing_features) return pending_error();
  const core::Model& model = self->model;
  // The model is cloned so the optimized model owns its own copy. An error comes back as message
  // text and becomes a ValueError only after the lock is reacquired.
  std::expected<runtime::OptimizedModel, std::string> optimized =
      ReleasedInterpreterLock::run([&]() -> std::expected<runtime::OptimizedModel, std::string> {
        std::optional<std::size_t> cores;
        // An absent `physical_cores` stays nullopt in `cores`; a given value is narrowed from
        // uint64 to size_t.
        if (*physical_cores) cores = static_cast<std::size_t>(**physical_cores);
        auto result = runtime::OptimizedModel::create(model.clone(), cores, std::move(*missing_features));
        if (!result) return std::unexpected(result.error().message());
        return std::move(*result);
      });
  if (!optimized) return raise_value_error(optimized.error());
  // The string labels are copied into the new object, so the optimized model decodes predictions
  // the same way.
  return new_optimized_model_object(std::move(*optimized), self->string_labels);
}

PyObject* optimize_inference_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return optimize_inference(as_model(self), args, nargs, kwnames); });
}

// METH_FASTCALL | METH_KEYWORDS functions take four arguments, not PyCFunction's two. The cast
// goes through a plain function pointer type, and CPython calls the function with the signature
// that the method flags select.
template <auto Entry>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

// The docstrings use the `name($self, ...)\n--\n\n` form, from which CPython derives
// `__text_signature__` for inspect. The table ends at the all-null entry.
PyMethodDef model_methods[] = {
    {"deserialize", fastcall<deserialize_entry>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "deserialize($cls, serialized)\n--\n\n"},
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
    {"optimize_inference", fastcall<optimize_inference_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "optimize_inference($self, physical_cores=None, missing_features=None)\n--\n\n"},
    {"to_ir_json", fastcall<to_ir_json_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "to_ir_json($self, pretty=False)\n--\n\n"},
    {"serialize", fastcall<serialize_entry>(), METH_FASTCALL | METH_KEYWORDS, "serialize($self, pretty=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Attributes. Each answers from the model at every read.

const core::Model& model_of(PyObject* self) { return as_model(self)->model; }

// The type is read first because `self` is gone after tp_free. An instance of a heap type holds a
// reference to its type, which is released last.
void model_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_model(self)->~PyModel();
  type->tp_free(self);
  Py_DECREF(type);
}

// The attributes come from the shared table for classes holding a core model, read here through
// model_of.
PyType_Slot model_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
    {Py_tp_methods, model_methods},
    {Py_tp_getset, model_attributes<model_of>()},
    {0, nullptr},
};

// The basic size covers the whole PyModel. Py_TPFLAGS_DISALLOW_INSTANTIATION makes calling the
// class from Python an error, so objects arise only through new_model_object.
PyType_Spec model_spec = {
    "veltrane._core.Model",
    static_cast<int>(sizeof(PyModel)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    model_slots,
};

PyTypeObject* model_type_object = nullptr;

}  // namespace

// The first successful call caches the class for the life of the process. A failed creation leaves
// the pointer null, so the next call tries again.
PyResult<PyTypeObject*> model_type() {
  if (model_type_object == nullptr) {
    PyObject* type = PyType_FromSpec(&model_spec);
    if (type == nullptr) return pending_error();
    model_type_object = reinterpret_cast<PyTypeObject*>(type);
  }
  return model_type_object;
}

PyResult<Ref> new_model_object(core::Model model, std::optional<std::vector<std::string>> string_labels) {
  PyResult<PyTypeObject*> type = model_type();
  if (!type) return pending_error();
  // tp_alloc hands back zeroed memory with no C++ members constructed, so each field is built in
  // place below.
  Ref self = Ref::steal((*type)->tp_alloc(*type, 0));
  if (!self) return pending_error();
  PyModel* object = as_model(self.get());
  // The model must be in place first: the kept package is built from `object->model`, so
  // reordering these lines would build the package from unconstructed memory.
  new (&object->model) core::Model(std::move(model));
  new (&object->string_labels) std::optional<std::vector<std::string>>(std::move(string_labels));
  new (&object->package) KeptPackage(object->model);
  return self;
}

}  // namespace veltrane::python
