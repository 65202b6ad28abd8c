/*
 * Creates the four model class objects on first request, each cached in its own file-level pointer
 * and returned unchanged on later calls. All four are built from the same spec shape, which holds
 * no slots beyond the terminator and the size of a bare PyObject. Each is flagged immutable and
 * cannot be instantiated from Python.
 */
#include "models.h"

namespace veltrane::python {

namespace {

// Only the terminating entry: these classes define no methods, attributes or deallocator.
PyType_Slot model_slots[] = {
    {0, nullptr},
};

// The classes share one layout until they hold their models.
PyType_Spec model_spec(const char* name) {
  return PyType_Spec{
      name,
      static_cast<int>(sizeof(PyObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      model_slots,
  };
}

// The cache is taken by reference, so each getter fills its own pointer. A failed creation leaves
// it null, so a later call retries.
PyResult<PyTypeObject*> cached_type(PyTypeObject*& cache, const char* name) {
  if (cache == nullptr) {
    PyType_Spec spec = model_spec(name);
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) return pending_error();
    cache = reinterpret_cast<PyTypeObject*>(type);
  }
  return cache;
}

PyTypeObject* model_type_object = nullptr;
PyTypeObject* optimized_model_type_object = nullptr;
PyTypeObject* categorical_model_type_object = nullptr;
PyTypeObject* categorical_optimized_model_type_object = nullptr;

}  // namespace

PyResult<PyTypeObject*> model_type() { return cached_type(model_type_object, "veltrane._core.Model"); }

PyResult<PyTypeObject*> optimized_model_type() {
  return cached_type(optimized_model_type_object, "veltrane._core.OptimizedModel");
}

PyResult<PyTypeObject*> categorical_model_type() {
  return cached_type(categorical_model_type_object, "veltrane._core.CategoricalModel");
}

PyResult<PyTypeObject*> categorical_optimized_model_type() {
  return cached_type(categorical_optimized_model_type_object, "veltrane._core.CategoricalOptimizedModel");
}

}  // namespace veltrane::python
