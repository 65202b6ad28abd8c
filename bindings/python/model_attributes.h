/*
 * Gathers the read-only Python attributes shared by classes that hold a core model. Small
 * converters turn optional numbers, flags and index vectors into new Python objects or None.
 * describe() maps each core::Model variant to its algorithm name, task, criterion and tree type.
 * The getter template pairs an accessor ModelOf with one answer function to make a CPython getter
 * that runs through run_entry_point. model_attributes builds one static table per template
 * instantiation, so each class gets its own table, built once and returned by pointer.
 */
#pragma once

// The attributes that the classes holding a trained model answer alike (`Model`,
// `OptimizedModel`, and the categorical model for the numeric model it holds): how the model was
// trained and what its trees use. Each answers from the core model at every read; nothing is
// cached.

#include "object.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/model/model.h"
#include "errors.h"
#include "numpy_api.h"

namespace veltrane::python {

// Indices as a new Python list of int.
inline PyResult<Ref> index_list(const std::vector<std::uint64_t>& features) {
  // The list is created at full size and filled slot by slot. If a conversion fails midway,
  // releasing the Ref frees the partial list, whose still-empty slots list deallocation skips.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(features.size())));
  if (!list) return pending_error();
  for (std::size_t i = 0; i < features.size(); ++i) {
    // unsigned long long holds every uint64 value, so no index is truncated.
    PyObject* index = PyLong_FromUnsignedLongLong(features[i]);
    if (index == nullptr) return pending_error();
    // PyList_SET_ITEM steals the new reference and does no checks, which is only correct on a
    // freshly created list like this one.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), index);
  }
  return list;
}

namespace model_attributes_detail {

// The variant's own answers to the four descriptive attributes. Every variant of core::Model must
// be listed here: a new one fails to compile until it is.
struct VariantDescription {
  // Filled only from string literals in describe, so the view never dangles.
  std::string_view algorithm;
  core::Task task;
  core::Criterion criterion;
  core::TreeType tree_type;
};

// The else branch ends in a static_assert, so a core::Model variant that none of the branches
// names stops compilation instead of being described as a regressor.
inline VariantDescription describe(const core::Model& model) {
  return std::visit(
      [](const auto& tree) -> VariantDescription {
        using Tree = std::decay_t<decltype(tree)>;
        if constexpr (std::is_same_v<Tree, classifier::DecisionTreeClassifier>) {
          // A classifier tree always reports the Classification task; a random forest asks its own
          // task() instead.
          return {"dt", core::Task::Classification, tree.criterion, tree.tree_type};
        } else if constexpr (std::is_same_v<Tree, forest::RandomForest>) {
          return {"rf", tree.task(), tree.criterion, tree.tree_type};
        } else if constexpr (std::is_same_v<Tree, boosting::GradientBoostedTrees>) {
          // Gradient-boosted trees always report the SecondOrder criterion, whatever else they
          // hold.
          return {"gbm", tree.task, core::Criterion::SecondOrder, tree.tree_type};
        } else {
          static_assert(std::is_same_v<Tree, regressor::DecisionTreeRegressor>);
          // The regressor has no tree_type field; it is derived from its `kind` by
          // regressor::tree_type_of.
          return {"dt", core::Task::Regression, tree.criterion, regressor::tree_type_of(tree.kind)};
        }
      },
      model.value);
}

// An absent value reads as None; a present one becomes a new Python int.
inline PyResult<Ref> int_or_none(std::optional<std::uint64_t> value) {
  if (!value) return Ref::borrow(Py_None);
  Ref result = Ref::steal(PyLong_FromUnsignedLongLong(*value));
  if (!result) return pending_error();
  return result;
}

inline PyResult<Ref> float_or_none(std::optional<double> value) {
  if (!value) return Ref::borrow(Py_None);
  Ref result = Ref::steal(PyFloat_FromDouble(*value));
  if (!result) return pending_error();
  return result;
}

// Flags answer with the shared True or False objects, never None.
inline PyResult<Ref> flag(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

// A getter reading one answer of the core model of a Python object.
template <auto ModelOf, auto Answer>
PyObject* getter(PyObject* self, void*) {
  // The closure pointer of the getter is unused. Conversion errors surface through run_entry_point
  // as a raised exception and a null return.
  return run_entry_point([&] { return Answer(ModelOf(self)); });
}

// The variant is described again at every read: reading `task` and then `criterion` visits the
// model twice.
inline PyResult<Ref> get_algorithm(const core::Model& model) { return new_text(describe(model).algorithm); }
inline PyResult<Ref> get_task(const core::Model& model) {
  return new_text(core::lowercase_name(describe(model).task));
}
inline PyResult<Ref> get_criterion(const core::Model& model) {
  return new_text(core::lowercase_name(describe(model).criterion));
}
inline PyResult<Ref> get_tree_type(const core::Model& model) {
  return new_text(core::lowercase_name(describe(model).tree_type));
}
// These hyperparameter attributes read None whenever the core model returns no value for them.
inline PyResult<Ref> get_canaries(const core::Model& model) { return int_or_none(model.canaries()); }
inline PyResult<Ref> get_max_depth(const core::Model& model) { return int_or_none(model.max_depth()); }
inline PyResult<Ref> get_min_samples_split(const core::Model& model) {
  return int_or_none(model.min_samples_split());
}
inline PyResult<Ref> get_min_samples_leaf(const core::Model& model) {
  return int_or_none(model.min_samples_leaf());
}
inline PyResult<Ref> get_n_trees(const core::Model& model) { return int_or_none(model.n_trees()); }
inline PyResult<Ref> get_max_features(const core::Model& model) { return int_or_none(model.max_features()); }
inline PyResult<Ref> get_seed(const core::Model& model) { return int_or_none(model.seed()); }
// compute_oob and bootstrap always read as a bool, even for models that may not use them.
inline PyResult<Ref> get_compute_oob(const core::Model& model) { return flag(model.compute_oob()); }
inline PyResult<Ref> get_oob_score(const core::Model& model) { return float_or_none(model.oob_score()); }
inline PyResult<Ref> get_learning_rate(const core::Model& model) { return float_or_none(model.learning_rate()); }
inline PyResult<Ref> get_bootstrap(const core::Model& model) { return flag(model.bootstrap()); }
inline PyResult<Ref> get_top_gradient_fraction(const core::Model& model) {
  return float_or_none(model.top_gradient_fraction());
}
inline PyResult<Ref> get_other_gradient_fraction(const core::Model& model) {
  return float_or_none(model.other_gradient_fraction());
}

// The structural attributes, answered from the model's trees at every read.
inline PyResult<Ref> get_tree_count(const core::Model& model) { return int_or_none(model.tree_count()); }
inline PyResult<Ref> get_used_feature_count(const core::Model& model) {
  return int_or_none(model.used_feature_count());
}
inline PyResult<Ref> get_used_feature_indices(const core::Model& model) {
  return index_list(model.used_feature_indices());
}
inline PyResult<Ref> get_feature_importances(const core::Model& model) {
  // Unlike the other attributes, the importances come back as an array built by new_vector_array.
  return new_vector_array(model.feature_importances());
}

}  // namespace model_attributes_detail

// The attribute table of a class whose objects hold a core model, `ModelOf(self)`. The used-feature
// attributes read the model's own answer unless the class gives its own getters.
template <const core::Model& (*ModelOf)(PyObject*),
          PyObject* (*UsedFeatureCount)(PyObject*, void*) =
              model_attributes_detail::getter<ModelOf, model_attributes_detail::get_used_feature_count>,
          PyObject* (*UsedFeatureIndices)(PyObject*, void*) =
              model_attributes_detail::getter<ModelOf, model_attributes_detail::get_used_feature_indices>>
PyGetSetDef* model_attributes() {
  using namespace model_attributes_detail;
  // Static per template instantiation, so each distinct ModelOf and getter combination gets one
  // table, built once. The null setters make every attribute read-only.
  static PyGetSetDef table[] = {
      {"algorithm", getter<ModelOf, get_algorithm>, nullptr, nullptr, nullptr},
      {"task", getter<ModelOf, get_task>, nullptr, nullptr, nullptr},
      {"criterion", getter<ModelOf, get_criterion>, nullptr, nullptr, nullptr},
      {"tree_type", getter<ModelOf, get_tree_type>, nullptr, nullptr, nullptr},
      {"canaries", getter<ModelOf, get_canaries>, nullptr, nullptr, nullptr},
      {"max_depth", getter<ModelOf, get_max_depth>, nullptr, nullptr, nullptr},
      {"min_samples_split", getter<ModelOf, get_min_samples_split>, nullptr, nullptr, nullptr},
      {"min_samples_leaf", getter<ModelOf, get_min_samples_leaf>, nullptr, nullptr, nullptr},
      {"n_trees", getter<ModelOf, get_n_trees>, nullptr, nullptr, nullptr},
      {"max_features", getter<ModelOf, get_max_features>, nullptr, nullptr, nullptr},
      {"seed", getter<ModelOf, get_seed>, nullptr, nullptr, nullptr},
      {"compute_oob", getter<ModelOf, get_compute_oob>, nullptr, nullptr, nullptr},
      {"oob_score", getter<ModelOf, get_oob_score>, nullptr, nullptr, nullptr},
      {"learning_rate", getter<ModelOf, get_learning_rate>, nullptr, nullptr, nullptr},
      {"bootstrap", getter<ModelOf, get_bootstrap>, nullptr, nullptr, nullptr},
      {"top_gradient_fraction", getter<ModelOf, get_top_gradient_fraction>, nullptr, nullptr, nullptr},
      {"other_gradient_fraction", getter<ModelOf, get_other_gradient_fraction>, nullptr, nullptr, nullptr},
      {"tree_count", getter<ModelOf, get_tree_count>, nullptr, nullptr, nullptr},
      {"used_feature_count", UsedFeatureCount, nullptr, nullptr, nullptr},
      {"used_feature_indices", UsedFeatureIndices, nullptr, nullptr, nullptr},
      {"feature_importances_", getter<ModelOf, get_feature_importances>, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // The returned pointer stays valid for the life of the process, as Py_tp_getset requires.
  return table;
}

}  // namespace veltrane::python
