#pragma once

#include "object.h"

#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace veltrane::python {

// The Python class Model: a trained core model and, for a classifier trained on string targets,
// its labels in class-index order. Never changes after construction.
struct PyModel {
  PyObject_HEAD
  core::Model model;
  std::optional<std::vector<std::string>> string_labels;
};

// The four model classes. Their objects come only from training, reading and optimizing models,
// never from calling the class, so the classes cannot be instantiated from Python.
PyResult<PyTypeObject*> model_type();
PyResult<PyTypeObject*> optimized_model_type();
PyResult<PyTypeObject*> categorical_model_type();
PyResult<PyTypeObject*> categorical_optimized_model_type();

// A new Model object owning `model` and the labels.
PyResult<Ref> new_model_object(core::Model model, std::optional<std::vector<std::string>> string_labels);

}  // namespace veltrane::python
