#pragma once

#include "object.h"

#include <optional>
#include <string>
#include <vector>

#include "core/categorical/model.h"

namespace veltrane::python {

// The Python class CategoricalModel: a trained core categorical model and, for a classifier
// trained on string targets, its labels in class-index order. Never changes after construction.
struct PyCategoricalModel {
  PyObject_HEAD
  categorical::CategoricalModel model;
  std::optional<std::vector<std::string>> string_labels;
};

// The class object, created on first use and kept for the life of the process. Its objects come
// from `train` and `CategoricalModel.deserialize`; the class cannot be instantiated from Python.
PyResult<PyTypeObject*> categorical_model_type();

// A new CategoricalModel object owning `model` and the labels.
PyResult<Ref> new_categorical_model_object(categorical::CategoricalModel model,
                                           std::optional<std::vector<std::string>> string_labels);

}  // namespace veltrane::python
