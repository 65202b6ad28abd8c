#pragma once

#include "object.h"

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace veltrane::python {

// The parameters of one function or method: every parameter may be given by position or by
// keyword, the first `required` ones must be given.
struct Signature {
  std::string_view full_name;  // as the messages show it: "train()", "Table.__new__()"
  std::span<const std::string_view> parameters;
  std::size_t required = 0;
};

// The bound arguments, one slot per parameter in position order; an empty slot was not given.
// Every slot holds its own reference, so the values stay alive whatever user code runs while
// they are converted.
using BoundArguments = std::vector<Ref>;

// Binds a METH_FASTCALL | METH_KEYWORDS call (positional values, then one value per keyword
// name). Binding errors raise TypeError with the interpreter's wording, the first one found in
// this order: too many positional arguments, an unknown keyword, a parameter given twice, missing
// required parameters.
PyResult<BoundArguments> bind_vector_call(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);

// The same for a tuple of positional values and an optional dict of keywords (a type's tp_new).
PyResult<BoundArguments> bind_tuple_call(const Signature& signature, PyObject* args, PyObject* kwargs);

// The slot's value, treating an explicit None like a missing argument.
inline PyObject* given(const Ref& slot) { return slot && slot.get() != Py_None ? slot.get() : nullptr; }

}  // namespace veltrane::python
