/*
 * Small helpers over the CPython C API. Each failed call becomes a PyResult error, with the Python
 * exception left pending, and each new reference is held in a Ref. A missing attribute is told
 * apart from a failed lookup. The type-name helpers only build message text, so they never fail:
 * they clear any exception and fall back to the static tp_name or to the bare name. is_bool_like
 * runs a cheap tp_name test before reading any attribute.
 */
#include "object.h"

#include <cstring>

namespace veltrane::python {

PyResult<Ref> optional_attribute(PyObject* object, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(object, name));
  if (value) return value;
  // PyErr_ExceptionMatches also matches subclasses of AttributeError, and those are cleared too.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return pending_error();
  PyErr_Clear();
  return Ref{};
}

PyResult<Ref> call_without_arguments(PyObject* callable) {
  Ref result = Ref::steal(PyObject_CallNoArgs(callable));
  if (!result) return pending_error();
  return result;
}

PyResult<Ref> call_if_present(PyObject* x, const char* name) {
  PyResult<Ref> method = optional_attribute(x, name);
  if (!method) return pending_error();
  // An empty Ref means the attribute is absent, which is not an error. The caller distinguishes it
  // from a failed call by the PyResult.
  if (!*method) return Ref{};
  return call_without_arguments(method->get());
}

std::string type_qualified_name(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  Ref name = Ref::steal(PyType_GetQualName(type));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    // PyUnicode_AsUTF8AndSize fails for text that cannot be encoded, such as lone surrogates. That
    // case falls through to tp_name.
    if (text != nullptr) return std::string(text, static_cast<std::size_t>(size));
  }
  // Only a message is being built here: fall back to the static name rather than fail.
  PyErr_Clear();
  return type->tp_name;
}

std::string type_full_name(PyObject* object) {
  std::string name = type_qualified_name(object);
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__module__"));
  const char* text = module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
  // Only a message is being built here: without a readable module the name stands alone.
  if (text == nullptr) PyErr_Clear();
  // A builtin type is shown by its bare name, "float"; a type from another module gets a prefix,
  // as in "numpy.float64".
  if (text == nullptr || std::strcmp(text, "builtins") == 0) return name;
  return std::string(text) + "." + name;
}

namespace {

bool text_equals(PyObject* object, const char* expected) {
  if (!PyUnicode_Check(object)) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  const auto length = static_cast<std::size_t>(size);
  // The lengths are compared first, so a str with an embedded NUL that begins with the expected
  // text does not match.
  return length == std::strlen(expected) && std::memcmp(text, expected, length) == 0;
}

// The last dotted part of the static type name, which is the type's __name__.
bool named_like_bool(PyTypeObject* type) {
  const char* name = type->tp_name;
  const char* dot = std::strrchr(name, '.');
  if (dot != nullptr) name = dot + 1;
  return std::strcmp(name, "bool_") == 0 || std::strcmp(name, "bool") == 0;
}

}  // namespace

PyResult<bool> is_bool_like(PyObject* object) {
  if (PyBool_Check(object)) return true;
  PyTypeObject* type = Py_TYPE(object);
  // The name test is cheap and rules out nearly every value before any attribute is read.
  if (!named_like_bool(type)) return false;
  PyObject* type_object = reinterpret_cast<PyObject*>(type);
  Ref module = Ref::steal(PyObject_GetAttrString(type_object, "__module__"));
  if (!module) return pending_error();
  Ref name = Ref::steal(PyObject_GetAttrString(type_object, "__name__"));
  if (!name) return pending_error();
  // A type named bool_ that is defined outside the numpy module gives false. An exception while
  // reading either attribute is the error.
  return text_equals(module.get(), "numpy") && (text_equals(name.get(), "bool_") || text_equals(name.get(), "bool"));
}

PyResult<std::string_view> utf8_view(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return pending_error();
  return std::string_view(data, static_cast<std::size_t>(size));
}

PyResult<Ref> new_text(std::string_view text) {
  Ref result = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!result) return pending_error();
  return result;
}

}  // namespace veltrane::python
