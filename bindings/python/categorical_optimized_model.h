#pragma once

#include "object.h"

#include <optional>
#include <string>
#include <vector>

#include "core/categorical/optimized_model.h"

namespace veltrane::python {

// The Python class CategoricalOptimizedModel: a core categorical optimized model (its own copy of
// the numeric model, the runtime and the inference pool, which lives as long as this object, with
// the raw schema, the encoder and the categorical settings) and, for a classifier trained on
// string targets, its labels in class-index order. Never changes after construction.
struct PyCategoricalOptimizedModel {
  PyObject_HEAD
  categorical::CategoricalOptimizedModel model;
  std::optional<std::vector<std::string>> string_labels;
};

// The class object, created on first use and kept for the life of the process. Its objects come
// from `CategoricalModel.optimize_inference` and `deserialize_compiled`; the class cannot be instantiated from Python.
PyResult<PyTypeObject*> categorical_optimized_model_type();

// A new CategoricalOptimizedModel object owning `model` and the labels.
PyResult<Ref> new_categorical_optimized_model_object(categorical::CategoricalOptimizedModel model,
                                                     std::optional<std::vector<std::string>> string_labels);

}  // namespace veltrane::python
