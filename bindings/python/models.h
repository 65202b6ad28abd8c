#pragma once

#include "object.h"

namespace veltrane::python {

// The four model classes. Their objects come only from training, reading and optimizing models,
// never from calling the class, so the classes cannot be instantiated from Python.
PyResult<PyTypeObject*> model_type();
PyResult<PyTypeObject*> optimized_model_type();
PyResult<PyTypeObject*> categorical_model_type();
PyResult<PyTypeObject*> categorical_optimized_model_type();

}  // namespace veltrane::python
