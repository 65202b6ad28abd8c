#pragma once

#include "object.h"

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/check.h"

namespace veltrane::python {

// Sets a Python exception and returns the error value, so a failing step reads
// `return raise(PyExc_ValueError, "...")`.
std::unexpected<PyErrorSet> raise(PyObject* exception_type, std::string_view message);

inline std::unexpected<PyErrorSet> raise_value_error(std::string_view message) {
  return raise(PyExc_ValueError, message);
}
inline std::unexpected<PyErrorSet> raise_type_error(std::string_view message) {
  return raise(PyExc_TypeError, message);
}

// "'{}' object cannot be converted to '{}'": a value of the wrong Python type where a dict, a str,
// a tuple, a sequence or a bool is required.
std::unexpected<PyErrorSet> raise_conversion_error(PyObject* object, std::string_view required_kind);

// The TypeError for a str where a list of values is expected (a str iterates as characters, which
// is never what a caller meant).
std::unexpected<PyErrorSet> raise_str_as_list_error();

// The exception type through which a broken internal invariant reaches Python. It derives from
// BaseException so that `except Exception` does not swallow it. Made on first use, not exported.
PyObject* internal_failure_type();

// Core errors become ValueError with the error's own text.
template <class CoreError>
std::unexpected<PyErrorSet> raise_core_error(const CoreError& error) {
  return raise_value_error(error.message());
}

// Maps the C++ exception being handled to a Python exception: an internal failure to the
// internal-failure type, an allocation failure (or a size no container can hold) to MemoryError,
// anything else (never thrown on purpose) to the internal-failure type as well. Call only inside
// a catch block.
void raise_from_current_exception();

// The boundary of every entry point: runs `body` (returning a PyResult<Ref>) and hands the result
// to the interpreter, turning a C++ exception into a Python one instead of crashing.
template <class Body>
PyObject* run_entry_point(Body&& body) noexcept {
  try {
    PyResult<Ref> result = std::forward<Body>(body)();
    if (!result) return nullptr;
    return result->release();
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
}

// The pending exception, taken out of the interpreter and put back on request.
class FetchedError {
 public:
  // Takes the pending exception (the caller knows one is set).
  FetchedError();
  // The exception object itself (normalized).
  PyObject* value() const { return value_.get(); }
  // Whether its type is exactly `type` (not a subclass).
  bool has_exact_type(PyObject* type) const;
  // Puts the exception back as the pending one.
  void restore();

 private:
  Ref value_;
};

// Sets an exception of `type` with `message`, the fetched `cause` as its cause: a refusal that
// rewords the interpreter's own while keeping its type and its trace.
std::unexpected<PyErrorSet> raise_caused(PyObject* type, std::string_view message, FetchedError cause);

// A failed argument conversion: an exception of exactly type TypeError is replaced by
// TypeError "argument '{name}': {message}" with the original as its cause; anything else (an
// OverflowError) is left pending unchanged.
std::unexpected<PyErrorSet> reraise_for_argument(std::string_view name);

// A failed conversion of `value` to an unsigned integer argument: the interpreter's OverflowError
// for a negative or too large integer is replaced by ValueError "{name} must be an integer from
// {minimum} to 18446744073709551615; got {value}." with the original as its cause, so the refusal
// says which argument and what it takes; other failures as `reraise_for_argument`. A null `value`
// (an entry of a list that is not at hand) leaves out the "got" part.
std::unexpected<PyErrorSet> reraise_for_unsigned_argument(std::string_view name, PyObject* value,
                                                          std::uint64_t minimum);

}  // namespace veltrane::python
