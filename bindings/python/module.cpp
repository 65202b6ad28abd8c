// The extension module: five classes and the function `train`, created once per process.
//
// Each class lives in its own file (model.cpp, optimized_model.cpp, categorical_model.cpp,
// categorical_optimized_model.cpp, table.cpp).
#include <array>
#include <atomic>
#include <cstdint>

#include "categorical_model.h"
#include "categorical_optimized_model.h"
#include "errors.h"
#include "model.h"
#include "object.h"
#include "optimized_model.h"
#include "table.h"
#include "train.h"

namespace veltrane::python {

namespace {

PyModuleDef core_module_definition = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that first imported the module (-1: none yet). The classes are process-wide
// objects, so a second interpreter must not receive them.
std::atomic<std::int64_t> first_interpreter{-1};

// The module object once created, kept for the life of the process and handed out again on a
// repeated initialisation. Written only with the interpreter lock held.
PyObject* module_cell = nullptr;

constexpr std::array<const char*, 6> kExportedNames = {
    "Model", "OptimizedModel", "CategoricalModel", "CategoricalOptimizedModel", "Table", "train",
};

// Sets the attribute and records its name in `__all__`, creating the list when it is missing.
PyResult<void> add_exported(PyObject* module, const char* name, PyObject* value) {
  if (PyModule_AddObjectRef(module, name, value) < 0) return pending_error();
  PyResult<Ref> all = optional_attribute(module, "__all__");
  if (!all) return pending_error();
  if (!*all) {
    *all = Ref::steal(PyList_New(0));
    if (!*all) return pending_error();
    if (PyModule_AddObjectRef(module, "__all__", all->get()) < 0) return pending_error();
  }
  if (!PyList_Check(all->get())) return raise_type_error("__all__ must be a list");
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all->get(), text.get()) < 0) return pending_error();
  return {};
}

PyResult<void> add_class(PyObject* module, const char* name, PyResult<PyTypeObject*> type) {
  if (!type) return pending_error();
  return add_exported(module, name, reinterpret_cast<PyObject*>(*type));
}

PyResult<void> fill_module(PyObject* module) {
  if (!add_class(module, "Model", model_type())) return pending_error();
  if (!add_class(module, "OptimizedModel", optimized_model_type())) {
    return pending_error();
  }
  if (!add_class(module, "CategoricalModel", categorical_model_type())) return pending_error();
  if (!add_class(module, "CategoricalOptimizedModel", categorical_optimized_model_type())) return pending_error();
  if (!add_class(module, "Table", table_type())) return pending_error();
  PyResult<Ref> train = new_train_function(module);
  if (!train || !add_exported(module, "train", train->get())) return pending_error();

  Ref all = Ref::steal(PyList_New(0));
  if (!all) return pending_error();
  for (const char* name : kExportedNames) {
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return pending_error();
  }
  if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return pending_error();
  return {};
}

PyResult<Ref> initialise() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) {
    if (!PyErr_Occurred()) return raise(PyExc_SystemError, "attempted to fetch exception but none was set");
    return pending_error();
  }
  std::int64_t expected = -1;
  if (!first_interpreter.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
    return raise(PyExc_ImportError,
                 "veltrane._core does not support sub-interpreters: it can only be imported by the interpreter "
                 "that imported it first");
  }
  if (module_cell != nullptr) return Ref::borrow(module_cell);

  Ref module = Ref::steal(PyModule_Create(&core_module_definition));
  if (!module) return pending_error();
  if (!fill_module(module.get())) return pending_error();
  module_cell = Ref(module).release();
  return module;
}

}  // namespace

}  // namespace veltrane::python

PyMODINIT_FUNC PyInit__core() {
  return veltrane::python::run_entry_point([] { return veltrane::python::initialise(); });
}
