#pragma once

#include "object.h"

#include <optional>
#include <string>
#include <vector>

#include "core/runtime/optimized_model.h"
#include "tree_export.h"

namespace veltrane::python {

// The Python class OptimizedModel: a core optimized model (its own copy of the model, the runtime
// and the inference pool, which lives as long as this object) and, for a classifier trained on
// string targets, its labels in class-index order. Never changes after construction.
struct PyOptimizedModel {
  PyObject_HEAD
  runtime::OptimizedModel model;
  std::optional<std::vector<std::string>> string_labels;
  // Built at the first tree question or export.
  KeptPackage package;
};

// The class object, created on first use and kept for the life of the process. Its objects come
// from `Model.optimize_inference`; the class cannot be instantiated from Python.
PyResult<PyTypeObject*> optimized_model_type();

// A new OptimizedModel object owning `model` and the labels.
PyResult<Ref> new_optimized_model_object(runtime::OptimizedModel model,
                                         std::optional<std::vector<std::string>> string_labels);

}  // namespace veltrane::python
