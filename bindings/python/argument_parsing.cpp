/*
 * Turns single Python values into C++ integers, floats, text, flags and lists of these, using the
 * interpreter's own conversions. The plain conversions leave the interpreter's exception pending
 * on failure. The list helpers walk a sequence through for_each_sequence_item and stop at the
 * first failing item; the probing helpers then clear that error and answer no. The argument forms
 * turn a null value into a default and pass failures to the reraise helpers, which attach the
 * parameter's name.
 */
#include "argument_parsing.h"

#include "errors.h"

namespace veltrane::python {

PyResult<std::uint64_t> to_unsigned(PyObject* value) {
  // PyNumber_Index accepts ints and objects with __index__ but refuses floats; it returns a new
  // reference, hence steal.
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return pending_error();
  const unsigned long long result = PyLong_AsUnsignedLongLong(index.get());
  // (unsigned long long)-1 is both the error sentinel and the valid value 2^64 - 1, so only
  // PyErr_Occurred tells them apart; negative or oversized ints fail here with OverflowError.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return pending_error();
  return static_cast<std::uint64_t>(result);
}

PyResult<std::int64_t> to_signed(PyObject* value) {
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return pending_error();
  const long long result = PyLong_AsLongLong(index.get());
  // Here -1 is a legitimate result as well, so the pending-error check is what decides failure.
  if (result == -1 && PyErr_Occurred()) return pending_error();
  return static_cast<std::int64_t>(result);
}

PyResult<double> to_float(PyObject* value) {
  // An exact float is read directly; subclasses and other numbers go through PyFloat_AsDouble,
  // which may run user conversion code.
  if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
  const double result = PyFloat_AsDouble(value);
  // -1.0 is a valid float, so only a pending exception marks failure.
  if (result == -1.0 && PyErr_Occurred()) return pending_error();
  return result;
}

PyResult<std::string> to_text(PyObject* value) {
  // PyUnicode_Check also accepts str subclasses.
  if (!PyUnicode_Check(value)) return raise_conversion_error(value, "str");
  PyResult<std::string_view> text = utf8_view(value);
  if (!text) return pending_error();
  return std::string(*text);
}

PyResult<bool> to_flag(PyObject* value) {
  // The two singletons are checked by identity first, so plain bools never reach is_bool_like.
  if (value == Py_True) return true;
  if (value == Py_False) return false;
  PyResult<bool> bool_like = is_bool_like(value);
  if (!bool_like) return pending_error();
  // is_bool_like's own error is passed on, while a plain "no" becomes a conversion error naming
  // 'bool'.
  if (!*bool_like) return raise_conversion_error(value, "bool");
  const int truth = PyObject_IsTrue(value);
  // PyObject_IsTrue returns -1 when the object's truth test raises.
  if (truth < 0) return pending_error();
  return truth == 1;
}

PyResult<std::vector<std::uint64_t>> to_unsigned_list(PyObject* value) {
  std::vector<std::uint64_t> result;
  // The first bad item ends the walk; the partly filled result is discarded.
  PyResult<void> done = for_each_sequence_item(value, [&](PyObject* item) -> PyResult<void> {
    PyResult<std::uint64_t> entry = to_unsigned(item);
    if (!entry) return pending_error();
    result.push_back(*entry);
    return {};
  });
  if (!done) return pending_error();
  return result;
}

PyResult<std::vector<double>> to_float_list(PyObject* value) {
  std::vector<double> result;
  PyResult<void> done = for_each_sequence_item(value, [&](PyObject* item) -> PyResult<void> {
    PyResult<double> entry = to_float(item);
    if (!entry) return pending_error();
    result.push_back(*entry);
    return {};
  });
  if (!done) return pending_error();
  return result;
}

std::optional<std::vector<std::string>> as_text_list(PyObject* value) {
  std::vector<std::string> texts;
  PyResult<void> done = for_each_sequence_item(value, [&](PyObject* item) -> PyResult<void> {
    PyResult<std::string> text = to_text(item);
    if (!text) return pending_error();
    texts.push_back(std::move(*text));
    return {};
  });
  // Any failure, whether a str, a non-sequence or a non-str item, is cleared and turned into
  // nullopt, so the caller sees an answer rather than an exception.
  if (!done) {
    PyErr_Clear();
    return std::nullopt;
  }
  return texts;
}

bool is_integer_list(PyObject* value, bool* empty) {
  std::size_t count = 0;
  PyResult<void> done = for_each_sequence_item(value, [&](PyObject* item) -> PyResult<void> {
    // Items go through to_signed, so an int outside the signed 64-bit range makes the answer
    // false.
    PyResult<std::int64_t> integer = to_signed(item);
    if (!integer) return pending_error();
    ++count;
    return {};
  });
  if (!done) {
    PyErr_Clear();
    return false;
  }
  // *empty is written only on success; an empty sequence answers true with *empty set to true.
  if (empty != nullptr) *empty = count == 0;
  return true;
}

std::optional<std::vector<std::vector<std::string>>> as_text_list_list(PyObject* value) {
  std::vector<std::vector<std::string>> rows;
  PyResult<void> done = for_each_sequence_item(value, [&](PyObject* item) -> PyResult<void> {
    std::optional<std::vector<std::string>> row = as_text_list(item);
    // as_text_list has already cleared the item's error, so a fresh TypeError is raised just to
    // stop the outer walk, and it is cleared again below.
    if (!row) return raise_type_error("not a list of str");
    rows.push_back(std::move(*row));
    return {};
  });
  if (!done) {
    PyErr_Clear();
    return std::nullopt;
  }
  return rows;
}

bool is_integer_list_list(PyObject* value) {
  PyResult<void> done = for_each_sequence_item(value, [&](PyObject* item) -> PyResult<void> {
    // Same pattern as above: the inner probe leaves no exception, so one is raised to end the walk
    // early.
    if (!is_integer_list(item)) return raise_type_error("not a list of integers");
    return {};
  });
  if (!done) {
    PyErr_Clear();
    return false;
  }
  return true;
}

PyResult<std::uint64_t> unsigned_argument(std::string_view name, PyObject* value, std::uint64_t fallback,
                                          std::uint64_t minimum) {
  // Null means the argument was not given; None is not treated as absent here and reaches
  // to_unsigned, where it fails.
  if (value == nullptr) return fallback;
  PyResult<std::uint64_t> result = to_unsigned(value);
  if (!result) return reraise_for_unsigned_argument(name, value, minimum);
  return result;
}

PyResult<std::optional<std::uint64_t>> optional_unsigned_argument(std::string_view name, PyObject* value,
                                                                  std::uint64_t minimum) {
  if (value == nullptr || value == Py_None) return std::optional<std::uint64_t>{};
  PyResult<std::uint64_t> result = to_unsigned(value);
  if (!result) return reraise_for_unsigned_argument(name, value, minimum);
  return std::optional<std::uint64_t>{*result};
}

PyResult<std::optional<std::vector<std::uint64_t>>> optional_unsigned_list_argument(std::string_view name,
                                                                                    PyObject* value) {
  if (value == nullptr || value == Py_None) return std::optional<std::vector<std::uint64_t>>{};
  PyResult<std::vector<std::uint64_t>> result = to_unsigned_list(value);
  // The failure may come from any entry, so neither a single value nor a minimum is passed for the
  // message.
  if (!result) return reraise_for_unsigned_argument(name, nullptr, 0);
  return std::optional<std::vector<std::uint64_t>>{std::move(*result)};
}

PyResult<double> float_argument(std::string_view name, PyObject* value, double fallback) {
  if (value == nullptr) return fallback;
  PyResult<double> result = to_float(value);
  if (!result) return reraise_for_argument(name);
  return result;
}

PyResult<std::optional<double>> optional_float_argument(std::string_view name, PyObject* value) {
  if (value == nullptr || value == Py_None) return std::optional<double>{};
  PyResult<double> result = to_float(value);
  if (!result) return reraise_for_argument(name);
  return std::optional<double>{*result};
}

PyResult<std::string> text_argument(std::string_view name, PyObject* value, std::string_view fallback) {
  if (value == nullptr) return std::string(fallback);
  PyResult<std::string> result = to_text(value);
  if (!result) return reraise_for_argument(name);
  return result;
}

PyResult<std::span<const std::uint8_t>> bytes_argument(std::string_view name, PyObject* value) {
  // A missing argument is reported as though None had been passed: raise_conversion_error sets the
  // TypeError, and reraise_for_argument wraps it with the name. PyBytes_Check also accepts bytes
  // subclasses.
  if (value == nullptr || !PyBytes_Check(value)) {
    raise_conversion_error(value == nullptr ? Py_None : value, "bytes");
    return reraise_for_argument(name);
  }
  // The span points into the bytes object's own buffer; nothing is copied.
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
  return std::span<const std::uint8_t>(data, static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
}

PyResult<std::optional<std::string>> optional_text_argument(std::string_view name, PyObject* value) {
  if (value == nullptr || value == Py_None) return std::optional<std::string>{};
  PyResult<std::string> result = to_text(value);
  if (!result) return reraise_for_argument(name);
  return std::optional<std::string>{std::move(*result)};
}

PyResult<bool> flag_argument(std::string_view name, PyObject* value, bool fallback) {
  if (value == nullptr) return fallback;
  PyResult<bool> result = to_flag(value);
  if (!result) return reraise_for_argument(name);
  return result;
}

}  // namespace veltrane::python
