#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace veltrane::python {

// A strong reference, released when the owner goes away. Everything the bindings read from a
// Python object while user code may run (a __float__, a conversion method) is held through one,
// so a container changed under the conversion cannot free what is being read.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (or null).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference to a borrowed object (or null).
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// The error of a binding step: a Python exception is pending in the interpreter.
struct PyErrorSet {};

template <class T>
using PyResult = std::expected<T, PyErrorSet>;

// A failed C API call (which has set the exception) as an error value.
inline std::unexpected<PyErrorSet> pending_error() { return std::unexpected(PyErrorSet{}); }

// `name` of `object`, or an empty reference when reading it raises AttributeError (or a subclass
// of it). Any other exception of the lookup is the error.
PyResult<Ref> optional_attribute(PyObject* object, const char* name);

// Calls a callable without arguments; the result is a new reference.
PyResult<Ref> call_without_arguments(PyObject* callable);

// Reads attribute `name` of x and calls it when present: the call's result, or an empty
// reference when x has no such attribute.
PyResult<Ref> call_if_present(PyObject* x, const char* name);

// The qualified name of the object's type, as the interpreter's own messages show it.
std::string type_qualified_name(PyObject* object);

// The object's type as a refusal names it to a user: its module and qualified name
// ("numpy.float64"), the qualified name alone for a builtin ("float").
std::string type_full_name(PyObject* object);

// A Python bool, or a NumPy bool scalar (a type of module "numpy" named "bool_" or "bool").
PyResult<bool> is_bool_like(PyObject* object);

// The UTF-8 text of a str object (the caller has checked the type).
PyResult<std::string_view> utf8_view(PyObject* text);

// A new str holding UTF-8 text.
PyResult<Ref> new_text(std::string_view text);

// Iterates `x` and calls `each(item)` on every item, holding a reference to the item meanwhile;
// stops at the first error. An `x` that is not iterable raises the interpreter's TypeError.
template <class Each>
PyResult<void> for_each_item(PyObject* x, Each&& each) {
  Ref iterator = Ref::steal(PyObject_GetIter(x));
  if (!iterator) return pending_error();
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    PyResult<void> done = each(item.get());
    if (!done) return pending_error();
  }
  if (PyErr_Occurred()) return pending_error();
  return {};
}

}  // namespace veltrane::python
