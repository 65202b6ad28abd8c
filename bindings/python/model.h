#pragma once

#include "object.h"

#include <optional>
#include <string>
#include <vector>

#include "core/model/model.h"

namespace veltrane::python {

// The Python class Model: a trained core model and, for a classifier trained on string targets,
// its labels in class-index order. Never changes after construction.
struct PyModel {
  PyObject_HEAD
  core::Model model;
  std::optional<std::vector<std::string>> string_labels;
};

// The class object, created on first use and kept for the life of the process. Its objects come
// only from `train` and `Model.deserialize`; the class cannot be instantiated from Python.
PyResult<PyTypeObject*> model_type();

// A new Model object owning `model` and the labels.
PyResult<Ref> new_model_object(core::Model model, std::optional<std::vector<std::string>> string_labels);

}  // namespace veltrane::python
