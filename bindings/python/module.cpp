#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef core_module = {PyModuleDef_HEAD_INIT, "_core", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__core() {
  PyObject* module = PyModule_Create(&core_module);
  if (module == nullptr) return nullptr;
  PyObject* names = PyList_New(0);
  if (names == nullptr || PyModule_AddObject(module, "__all__", names) < 0) {
    Py_XDECREF(names);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
