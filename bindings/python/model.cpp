#include "model.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "argument_binder.h"
#include "argument_parsing.h"
#include "errors.h"
#include "gil.h"
#include "input_conversion.h"
#include "numpy_api.h"
#include "prediction.h"
#include "tree_export.h"

namespace veltrane::python {

namespace {

PyModel* as_model(PyObject* self) { return reinterpret_cast<PyModel*>(self); }

// The variant's own answers to the four descriptive attributes. Every variant of core::Model must
// be listed here: a new one fails to compile until it is.
struct VariantDescription {
  std::string_view algorithm;
  core::Task task;
  core::Criterion criterion;
  core::TreeType tree_type;
};

VariantDescription describe(const core::Model& model) {
  return std::visit(
      [](const auto& tree) -> VariantDescription {
        using Tree = std::decay_t<decltype(tree)>;
        if constexpr (std::is_same_v<Tree, classifier::DecisionTreeClassifier>) {
          return {"dt", core::Task::Classification, tree.criterion, tree.tree_type};
        } else if constexpr (std::is_same_v<Tree, forest::RandomForest>) {
          return {"rf", tree.task, tree.criterion, tree.tree_type};
        } else if constexpr (std::is_same_v<Tree, boosting::GradientBoostedTrees>) {
          return {"gbm", tree.task, core::Criterion::SecondOrder, tree.tree_type};
        } else {
          static_assert(std::is_same_v<Tree, regressor::DecisionTreeRegressor>);
          return {"dt", core::Task::Regression, tree.criterion, regressor::tree_type_of(tree.kind)};
        }
      },
      model.value);
}

// ---------------------------------------------------------------------------------------------
// Predictions

constexpr std::array<std::string_view, 1> kPredictParameters = {"x"};
constexpr Signature kPredictSignature{"Model.predict()", kPredictParameters, 1};
constexpr Signature kPredictProbaSignature{"Model.predict_proba()", kPredictParameters, 1};

// Every target of a multi-target model, one row per input row: the input is read whole as rows
// (a lazy frame is collected at once), predicted with the lock released.
PyResult<Ref> predict_all_targets(const core::Model& model, PyObject* x) {
  PyResult<RowMatrix> rows = extract_matrix(x);
  if (!rows) return pending_error();
  PredictionResult<std::vector<double>> predicted =
      ReleasedInterpreterLock::run([&]() -> PredictionResult<std::vector<double>> {
        auto result = model.predict_all_rows(std::move(*rows));
        if (!result) return std::unexpected(result.error().message());
        return std::move(*result);
      });
  if (!predicted) return raise_value_error(predicted.error());
  return matrix_to_array(*predicted);
}

PyResult<Ref> predict(PyModel* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kPredictSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyObject* x = (*bound)[0].get();
  const core::Model& model = self->model;
  if (model.is_multi_target()) return predict_all_targets(model, x);
  PyResult<std::vector<double>> predictions = predict_python_input<double>(
      x, [&model](InferenceInput input) { return predict_input_result(model, std::move(input)); });
  if (!predictions) return pending_error();
  return decoded_predictions(std::move(*predictions), self->string_labels);
}

PyResult<Ref> predict_proba(PyModel* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kPredictProbaSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  const core::Model& model = self->model;
  PyResult<std::vector<std::vector<double>>> probabilities =
      predict_python_input<std::vector<double>>((*bound)[0].get(), [&model](InferenceInput input) {
        return predict_proba_input_result(model, std::move(input));
      });
  if (!probabilities) return pending_error();
  return matrix_to_array(*probabilities);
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
  PyResult<std::string> text = text_argument("serialized", (*bound)[0].get(), "");
  if (!text) return pending_error();
  auto model = core::Model::deserialize(*text);
  if (!model) return raise_core_error(model.error());
  return new_model_object(std::move(*model), std::nullopt);
}

PyObject* deserialize_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return deserialize(args, nargs, kwnames); });
}

// ---------------------------------------------------------------------------------------------
// The model package as JSON text

constexpr std::array<std::string_view, 1> kPrettyParameters = {"pretty"};
constexpr Signature kSerializeSignature{"Model.serialize()", kPrettyParameters, 0};
constexpr Signature kToIrJsonSignature{"Model.to_ir_json()", kPrettyParameters, 0};

// `refusal` is the text for a model trained on string labels, which the package cannot name.
PyResult<Ref> package_text(PyModel* self, const Signature& signature, std::string_view refusal, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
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
    return package_text(as_model(self), kSerializeSignature,
                        "Serialization is not supported for models trained with string class labels.", args, nargs,
                        kwnames);
  });
}

PyObject* to_ir_json_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return package_text(as_model(self), kToIrJsonSignature,
                        "IR export is not supported for models trained with string class labels.", args, nargs,
                        kwnames);
  });
}

// ---------------------------------------------------------------------------------------------
// Tree questions and the tree export

constexpr std::array<std::string_view, 1> kTreeParameters = {"tree_index"};
constexpr Signature kTreeStructureSignature{"Model.tree_structure()", kTreeParameters, 0};
constexpr Signature kTreePredictionStatsSignature{"Model.tree_prediction_stats()", kTreeParameters, 0};
constexpr Signature kToDataframeSignature{"Model.to_dataframe()", kTreeParameters, 0};
constexpr std::array<std::string_view, 2> kNodeParameters = {"node_index", "tree_index"};
constexpr std::array<std::string_view, 2> kLevelParameters = {"level_index", "tree_index"};
constexpr std::array<std::string_view, 2> kLeafParameters = {"leaf_index", "tree_index"};
constexpr Signature kTreeNodeSignature{"Model.tree_node()", kNodeParameters, 1};
constexpr Signature kTreeLevelSignature{"Model.tree_level()", kLevelParameters, 1};
constexpr Signature kTreeLeafSignature{"Model.tree_leaf()", kLeafParameters, 1};

// A question about one tree: `ask(model, tree_index)` gives a record or an IntrospectionError.
template <class Ask>
PyResult<Ref> tree_question(PyModel* self, const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, Ask&& ask) {
  PyResult<BoundArguments> bound = bind_vector_call(signature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<std::uint64_t> tree_index = unsigned_argument("tree_index", (*bound)[0].get(), 0);
  if (!tree_index) return pending_error();
  const auto answer = ask(self->model, *tree_index);
  if (!answer) return raise_core_error(answer.error());
  return to_python_json_value(*answer);
}

// The same for a question about one node, level or leaf (`item`) of one tree.
template <class Ask>
PyResult<Ref> tree_item_question(PyModel* self, const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames, Ask&& ask) {
  PyResult<BoundArguments> bound = bind_vector_call(signature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<std::uint64_t> item = unsigned_argument(signature.parameters[0], (*bound)[0].get(), 0);
  if (!item) return pending_error();
  PyResult<std::uint64_t> tree_index = unsigned_argument("tree_index", (*bound)[1].get(), 0);
  if (!tree_index) return pending_error();
  const auto answer = ask(self->model, *tree_index, *item);
  if (!answer) return raise_core_error(answer.error());
  return to_python_json_value(*answer);
}

PyObject* tree_structure_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return tree_question(as_model(self), kTreeStructureSignature, args, nargs, kwnames,
                         [](const core::Model& model, std::uint64_t tree) { return model.tree_structure(tree); });
  });
}

PyObject* tree_prediction_stats_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return tree_question(as_model(self), kTreePredictionStatsSignature, args, nargs, kwnames,
                         [](const core::Model& model, std::uint64_t tree) { return model.tree_prediction_stats(tree); });
  });
}

PyObject* tree_node_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return tree_item_question(
        as_model(self), kTreeNodeSignature, args, nargs, kwnames,
        [](const core::Model& model, std::uint64_t tree, std::uint64_t node) { return model.tree_node(tree, node); });
  });
}

PyObject* tree_level_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return tree_item_question(
        as_model(self), kTreeLevelSignature, args, nargs, kwnames,
        [](const core::Model& model, std::uint64_t tree, std::uint64_t level) { return model.tree_level(tree, level); });
  });
}

PyObject* tree_leaf_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] {
    return tree_item_question(
        as_model(self), kTreeLeafSignature, args, nargs, kwnames,
        [](const core::Model& model, std::uint64_t tree, std::uint64_t leaf) { return model.tree_leaf(tree, leaf); });
  });
}

PyResult<Ref> to_dataframe(PyModel* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(kToDataframeSignature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<std::optional<std::uint64_t>> tree_index = optional_unsigned_argument("tree_index", (*bound)[0].get());
  if (!tree_index) return pending_error();
  return model_dataframe(self->model, *tree_index, self->string_labels);
}

PyObject* to_dataframe_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry_point([&] { return to_dataframe(as_model(self), args, nargs, kwnames); });
}

template <auto Entry>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Entry));
}

PyMethodDef model_methods[] = {
    {"deserialize", fastcall<deserialize_entry>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "deserialize($cls, serialized)\n--\n\n"},
    {"predict", fastcall<predict_entry>(), METH_FASTCALL | METH_KEYWORDS, "predict($self, x)\n--\n\n"},
    {"predict_proba", fastcall<predict_proba_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "predict_proba($self, x)\n--\n\n"},
    {"tree_structure", fastcall<tree_structure_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "tree_structure($self, tree_index=0)\n--\n\n"},
    {"tree_prediction_stats", fastcall<tree_prediction_stats_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "tree_prediction_stats($self, tree_index=0)\n--\n\n"},
    {"tree_node", fastcall<tree_node_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "tree_node($self, node_index, tree_index=0)\n--\n\n"},
    {"tree_level", fastcall<tree_level_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "tree_level($self, level_index, tree_index=0)\n--\n\n"},
    {"tree_leaf", fastcall<tree_leaf_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "tree_leaf($self, leaf_index, tree_index=0)\n--\n\n"},
    {"to_dataframe", fastcall<to_dataframe_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "to_dataframe($self, tree_index=None)\n--\n\n"},
    {"to_ir_json", fastcall<to_ir_json_entry>(), METH_FASTCALL | METH_KEYWORDS,
     "to_ir_json($self, pretty=False)\n--\n\n"},
    {"serialize", fastcall<serialize_entry>(), METH_FASTCALL | METH_KEYWORDS, "serialize($self, pretty=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Attributes. Each answers from the model at every read.

PyResult<Ref> int_or_none(std::optional<std::uint64_t> value) {
  if (!value) return Ref::borrow(Py_None);
  Ref result = Ref::steal(PyLong_FromUnsignedLongLong(*value));
  if (!result) return pending_error();
  return result;
}

PyResult<Ref> float_or_none(std::optional<double> value) {
  if (!value) return Ref::borrow(Py_None);
  Ref result = Ref::steal(PyFloat_FromDouble(*value));
  if (!result) return pending_error();
  return result;
}

PyResult<Ref> flag(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

// A getter reading one answer of the core model.
template <auto Answer>
PyObject* getter(PyObject* self, void*) {
  return run_entry_point([&] { return Answer(as_model(self)->model); });
}

PyResult<Ref> get_algorithm(const core::Model& model) { return new_text(describe(model).algorithm); }
PyResult<Ref> get_task(const core::Model& model) { return new_text(core::lowercase_name(describe(model).task)); }
PyResult<Ref> get_criterion(const core::Model& model) {
  return new_text(core::lowercase_name(describe(model).criterion));
}
PyResult<Ref> get_tree_type(const core::Model& model) {
  return new_text(core::lowercase_name(describe(model).tree_type));
}
PyResult<Ref> get_canaries(const core::Model& model) { return int_or_none(model.canaries()); }
PyResult<Ref> get_max_depth(const core::Model& model) { return int_or_none(model.max_depth()); }
PyResult<Ref> get_min_samples_split(const core::Model& model) { return int_or_none(model.min_samples_split()); }
PyResult<Ref> get_min_samples_leaf(const core::Model& model) { return int_or_none(model.min_samples_leaf()); }
PyResult<Ref> get_n_trees(const core::Model& model) { return int_or_none(model.n_trees()); }
PyResult<Ref> get_max_features(const core::Model& model) { return int_or_none(model.max_features()); }
PyResult<Ref> get_seed(const core::Model& model) { return int_or_none(model.seed()); }
PyResult<Ref> get_compute_oob(const core::Model& model) { return flag(model.compute_oob()); }
PyResult<Ref> get_oob_score(const core::Model& model) { return float_or_none(model.oob_score()); }
PyResult<Ref> get_learning_rate(const core::Model& model) { return float_or_none(model.learning_rate()); }
PyResult<Ref> get_bootstrap(const core::Model& model) { return flag(model.bootstrap()); }
PyResult<Ref> get_top_gradient_fraction(const core::Model& model) {
  return float_or_none(model.top_gradient_fraction());
}
PyResult<Ref> get_other_gradient_fraction(const core::Model& model) {
  return float_or_none(model.other_gradient_fraction());
}

// The structural attributes, answered from the model's trees at every read.
PyResult<Ref> get_tree_count(const core::Model& model) { return int_or_none(model.tree_count()); }
PyResult<Ref> get_used_feature_count(const core::Model& model) { return int_or_none(model.used_feature_count()); }
PyResult<Ref> get_used_feature_indices(const core::Model& model) {
  const std::vector<std::uint64_t> features = model.used_feature_indices();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(features.size())));
  if (!list) return pending_error();
  for (std::size_t i = 0; i < features.size(); ++i) {
    PyObject* index = PyLong_FromUnsignedLongLong(features[i]);
    if (index == nullptr) return pending_error();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), index);
  }
  return list;
}
PyResult<Ref> get_feature_importances(const core::Model& model) {
  return new_vector_array(model.feature_importances());
}

PyGetSetDef model_getters[] = {
    {"algorithm", getter<get_algorithm>, nullptr, nullptr, nullptr},
    {"task", getter<get_task>, nullptr, nullptr, nullptr},
    {"criterion", getter<get_criterion>, nullptr, nullptr, nullptr},
    {"tree_type", getter<get_tree_type>, nullptr, nullptr, nullptr},
    {"canaries", getter<get_canaries>, nullptr, nullptr, nullptr},
    {"max_depth", getter<get_max_depth>, nullptr, nullptr, nullptr},
    {"min_samples_split", getter<get_min_samples_split>, nullptr, nullptr, nullptr},
    {"min_samples_leaf", getter<get_min_samples_leaf>, nullptr, nullptr, nullptr},
    {"n_trees", getter<get_n_trees>, nullptr, nullptr, nullptr},
    {"max_features", getter<get_max_features>, nullptr, nullptr, nullptr},
    {"seed", getter<get_seed>, nullptr, nullptr, nullptr},
    {"compute_oob", getter<get_compute_oob>, nullptr, nullptr, nullptr},
    {"oob_score", getter<get_oob_score>, nullptr, nullptr, nullptr},
    {"learning_rate", getter<get_learning_rate>, nullptr, nullptr, nullptr},
    {"bootstrap", getter<get_bootstrap>, nullptr, nullptr, nullptr},
    {"top_gradient_fraction", getter<get_top_gradient_fraction>, nullptr, nullptr, nullptr},
    {"other_gradient_fraction", getter<get_other_gradient_fraction>, nullptr, nullptr, nullptr},
    {"tree_count", getter<get_tree_count>, nullptr, nullptr, nullptr},
    {"used_feature_count", getter<get_used_feature_count>, nullptr, nullptr, nullptr},
    {"used_feature_indices", getter<get_used_feature_indices>, nullptr, nullptr, nullptr},
    {"feature_importances_", getter<get_feature_importances>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void model_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_model(self)->~PyModel();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot model_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
    {Py_tp_methods, model_methods},
    {Py_tp_getset, model_getters},
    {0, nullptr},
};

PyType_Spec model_spec = {
    "veltrane._core.Model",
    static_cast<int>(sizeof(PyModel)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    model_slots,
};

PyTypeObject* model_type_object = nullptr;

}  // namespace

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
  Ref self = Ref::steal((*type)->tp_alloc(*type, 0));
  if (!self) return pending_error();
  PyModel* object = as_model(self.get());
  new (&object->model) core::Model(std::move(model));
  new (&object->string_labels) std::optional<std::vector<std::string>>(std::move(string_labels));
  return self;
}

}  // namespace veltrane::python
