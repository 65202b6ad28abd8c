#pragma once

#include "object.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"

namespace veltrane::python {

// Argument parsing: conversions of single Python values (an argument, a shape entry, a target
// label) into C++ values. Data inputs (arrays, frames, rows, columns) are read by
// input_conversion.h, which uses these only for single values. The plain forms leave the
// interpreter's own exception pending on failure; the argument forms (taking the parameter's name) report a
// TypeError as "argument '{name}': {message}" with the original as its cause, and the unsigned
// forms an integer out of range as a ValueError naming the argument.

// An int or an object with an integer index (NumPy integer scalars, bool) in [0, 2^64).
PyResult<std::uint64_t> to_unsigned(PyObject* value);
// The same in the signed 64-bit range.
PyResult<std::int64_t> to_signed(PyObject* value);
// The interpreter's float conversion of a number (never a parse of text).
PyResult<double> to_float(PyObject* value);
// A str object's UTF-8 text; anything else "'{}' object cannot be converted to 'str'".
PyResult<std::string> to_text(PyObject* value);
// A Python bool or a NumPy bool scalar; anything else "'{}' object cannot be converted to 'bool'".
PyResult<bool> to_flag(PyObject* value);

// Calls `each` with a strong reference to every item of a sequence, in order: a str is refused as
// a list, a non-sequence with "'{}' object cannot be converted to 'sequence'".
template <class Each>
PyResult<void> for_each_sequence_item(PyObject* value, Each&& each) {
  if (PyUnicode_Check(value)) return raise_str_as_list_error();
  if (!PySequence_Check(value)) return raise_conversion_error(value, "sequence");
  return for_each_item(value, std::forward<Each>(each));
}

// A list of unsigned integers from a sequence: a str is refused as a list, a non-sequence with
// "'{}' object cannot be converted to 'sequence'", an entry with the integer conversion's error.
PyResult<std::vector<std::uint64_t>> to_unsigned_list(PyObject* value);
// The same with every entry through the float conversion.
PyResult<std::vector<double>> to_float_list(PyObject* value);

// Whether `value` is a sequence (not a str) whose every item is a str / an integer. Failures of
// the items are answers, not errors; the texts are returned.
std::optional<std::vector<std::string>> as_text_list(PyObject* value);
bool is_integer_list(PyObject* value, bool* empty = nullptr);
// A sequence (not a str) of such sequences.
std::optional<std::vector<std::vector<std::string>>> as_text_list_list(PyObject* value);
bool is_integer_list_list(PyObject* value);

// Argument forms: `value` may be null (the argument was not given), which gives the default or
// nothing; None counts as not given only for the optional forms. The unsigned forms refuse an
// integer outside [0, 2^64) with a ValueError that names the argument and the range from
// `minimum`, the least value the argument takes (a value in range below it is left to the
// argument's own check).
PyResult<std::uint64_t> unsigned_argument(std::string_view name, PyObject* value, std::uint64_t fallback,
                                          std::uint64_t minimum = 0);
PyResult<std::optional<std::uint64_t>> optional_unsigned_argument(std::string_view name, PyObject* value,
                                                                  std::uint64_t minimum = 0);
PyResult<std::optional<std::vector<std::uint64_t>>> optional_unsigned_list_argument(std::string_view name,
                                                                                    PyObject* value);
PyResult<double> float_argument(std::string_view name, PyObject* value, double fallback);
PyResult<std::optional<double>> optional_float_argument(std::string_view name, PyObject* value);
PyResult<std::string> text_argument(std::string_view name, PyObject* value, std::string_view fallback);
// The bytes of a `bytes` object (no copy; valid while the object lives); any other kind, bytearray
// and memoryview included, is a TypeError naming the argument.
PyResult<std::span<const std::uint8_t>> bytes_argument(std::string_view name, PyObject* value);
PyResult<std::optional<std::string>> optional_text_argument(std::string_view name, PyObject* value);
PyResult<bool> flag_argument(std::string_view name, PyObject* value, bool fallback);

}  // namespace veltrane::python
