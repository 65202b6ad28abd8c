/*
 * Turns failures into pending Python exceptions and returns the error value that callers pass up.
 * `raise` and its wrappers set a message on a given type. `raise_from_current_exception` maps a
 * caught C++ exception to MemoryError or the internal-failure type. FetchedError takes the pending
 * exception out as one normalized object, with code chosen by interpreter version, and can put it
 * back. `raise_caused` and the `reraise_for_*` helpers use it to reword a conversion failure while
 * keeping the original as the cause.
 */
#include "errors.h"

#include <limits>
#include <new>
#include <stdexcept>

namespace veltrane::python {

std::unexpected<PyErrorSet> raise(PyObject* exception_type, std::string_view message) {
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  // When the message text itself cannot be made, that failure stays pending in place of the
  // requested exception.
  if (text) PyErr_SetObject(exception_type, text.get());
  return pending_error();
}

std::unexpected<PyErrorSet> raise_conversion_error(PyObject* object, std::string_view required_kind) {
  std::string message = "'";
  message += type_qualified_name(object);
  message += "' object cannot be converted to '";
  message += required_kind;
  message += "'";
  return raise_type_error(message);
}

std::unexpected<PyErrorSet> raise_str_as_list_error() {
  return raise_type_error("Can't extract `str` to a list");
}

PyObject* internal_failure_type() {
  // Created with the interpreter lock held and kept for the life of the process, like the classes.
  static PyObject* type = nullptr;
  // A failed creation leaves `type` null, so the next call tries again.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("veltrane._core.InternalFailure",
                                     "A broken internal invariant of veltrane; please report it.",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

namespace {

void raise_internal_failure(const char* text) {
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // creating the type failed; that exception stays pending
  PyErr_SetString(type, text);
}

}  // namespace

void raise_from_current_exception() {
  try {
    // Rethrows the exception being handled; outside a catch block there is none, and a bare throw
    // then ends the program.
    throw;
  } catch (const support::InternalFailure& failure) {
    raise_internal_failure(failure.what());
  } catch (const std::bad_alloc&) {
    // Training words its own; elsewhere the bare type would say nothing at all.
    PyErr_SetString(PyExc_MemoryError, "out of memory");
  } catch (const std::length_error& failure) {
    // A size beyond what a container can hold: an input declaring an impossible shape, or a
    // table refused before it was built, whose text says what could not be held.
    PyErr_SetString(PyExc_MemoryError, failure.what());
  } catch (const std::exception& failure) {
    // bad_alloc and length_error also derive from std::exception, so their handlers must stay
    // above this one.
    raise_internal_failure(failure.what());
  } catch (...) {
    raise_internal_failure("internal failure: unknown exception");
  }
}

#if PY_VERSION_HEX >= 0x030C0000

// The raised exception comes back already normalized with its traceback attached, and the
// indicator is cleared.
FetchedError::FetchedError() : value_(Ref::steal(PyErr_GetRaisedException())) {}

void FetchedError::restore() { PyErr_SetRaisedException(value_.release()); }

#else

FetchedError::FetchedError() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing makes `value` an exception instance, and attaching the traceback lets that one
  // object carry everything restore needs.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  value_ = Ref::steal(value);
}

void FetchedError::restore() {
  // An empty holder or one already restored puts nothing back.
  if (!value_) return;
  PyObject* value = value_.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  // PyErr_Restore steals all three references: the type is increfed for it, and GetTraceback
  // already returns a new reference.
  PyErr_Restore(type, value, PyException_GetTraceback(value));
}

#endif

bool FetchedError::has_exact_type(PyObject* type) const {
  return value_ && reinterpret_cast<PyObject*>(Py_TYPE(value_.get())) == type;
}

std::unexpected<PyErrorSet> raise_caused(PyObject* type, std::string_view message, FetchedError cause) {
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return pending_error();
  // Calling the type with the text builds the replacement instance that PyErr_SetObject then
  // raises as it is.
  Ref replacement = Ref::steal(PyObject_CallOneArg(type, text.get()));
  if (!replacement) return pending_error();
  // SetCause steals the reference it is given.
  PyException_SetCause(replacement.get(), Ref::borrow(cause.value()).release());
  PyErr_SetObject(type, replacement.get());
  return pending_error();
}

std::unexpected<PyErrorSet> reraise_for_unsigned_argument(std::string_view name, PyObject* value,
                                                          std::uint64_t minimum) {
  // Only the interpreter's overflow for a negative or too large integer is reworded here.
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return reraise_for_argument(name);
  FetchedError error;
  std::string message(name);
  // For example, name "seed", minimum 0 and value -1 give "seed must be an integer from 0 to
  // 18446744073709551615; got -1."
  message += " must be an integer from " + std::to_string(minimum) + " to " +
             std::to_string(std::numeric_limits<std::uint64_t>::max());
  if (value != nullptr) {
    Ref shown = Ref::steal(PyObject_Str(value));
    // If the value cannot be shown, that failure stays pending and the fetched OverflowError is
    // dropped.
    if (!shown) return pending_error();
    PyResult<std::string_view> text = utf8_view(shown.get());
    if (!text) return pending_error();
    message += "; got ";
    message += *text;
  }
  message += ".";
  return raise_caused(PyExc_ValueError, message, std::move(error));
}

std::unexpected<PyErrorSet> reraise_for_argument(std::string_view name) {
  FetchedError error;
  // An OverflowError or a subclass of TypeError goes back unchanged.
  if (!error.has_exact_type(PyExc_TypeError)) {
    error.restore();
    return pending_error();
  }
  Ref cause_text = Ref::steal(PyObject_Str(error.value()));
  if (!cause_text) return pending_error();
  PyResult<std::string_view> cause_message = utf8_view(cause_text.get());
  if (!cause_message) return pending_error();
  // For example, name "x" and cause "must be real number, not str" give "argument 'x': must be
  // real number, not str".
  std::string message = "argument '";
  message += name;
  message += "': ";
  message += *cause_message;
  return raise_caused(PyExc_TypeError, message, std::move(error));
}

}  // namespace veltrane::python
