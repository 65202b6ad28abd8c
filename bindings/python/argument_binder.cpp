/*
 * Binds a Python call's positional and keyword values to the parameter slots of a Signature, for
 * both the vectorcall and the tuple-and-dict calling forms. Each entry point first rejects excess
 * positional values, then fills the leading slots from the positionals, then sends every keyword
 * through bind_keyword, which matches names exactly and refuses unknown or repeated names. finish
 * then checks that the first `required` slots are filled. Every error is a TypeError worded as the
 * interpreter words it and raised through raise_type_error.
 */
#include "argument_binder.h"

#include <string>

#include "errors.h"

namespace veltrane::python {

namespace {

std::unexpected<PyErrorSet> too_many_positional(const Signature& signature, std::size_t given_count) {
  // Example: "train()" with 3 parameters, 1 required and 4 given yields "train() takes from 1 to 3
  // positional arguments but 4 were given"; when all 3 are required, it reads "takes 3 positional
  // arguments".
  const char* verb = given_count == 1 ? "was" : "were";
  std::string message(signature.full_name);
  if (signature.required == signature.parameters.size()) {
    message += " takes " + std::to_string(signature.parameters.size());
  } else {
    message += " takes from " + std::to_string(signature.required) + " to " +
               std::to_string(signature.parameters.size());
  }
  message += " positional arguments but " + std::to_string(given_count) + " " + verb + " given";
  return raise_type_error(message);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing parameters.
std::unexpected<PyErrorSet> missing_required(const Signature& signature, const std::vector<std::string_view>& names) {
  std::string message(signature.full_name);
  message += " missing " + std::to_string(names.size()) + " required positional " +
             (names.size() == 1 ? "argument" : "arguments") + ": ";
  // Three names get a comma before each separator, giving "'a', 'b', and 'c'"; with two names
  // there is no comma, giving "'a' and 'b'".
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) message += ",";
      message += i + 1 == names.size() ? " and " : " ";
    }
    message += "'";
    message += names[i];
    message += "'";
  }
  return raise_type_error(message);
}

// Places one keyword argument into its slot.
PyResult<void> bind_keyword(const Signature& signature, BoundArguments& slots, PyObject* name, PyObject* value) {
  // A keyword name that is not a str is refused before any matching is tried.
  if (!PyUnicode_Check(name)) {
    return raise_type_error(std::string(signature.full_name) + " keywords must be strings");
  }
  PyResult<std::string_view> text = utf8_view(name);
  // A failing utf8_view has already set the exception, so it is just passed on.
  if (!text) return pending_error();
  for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
    if (signature.parameters[i] != *text) continue;
    // A slot that is already filled was set by a positional value or an earlier keyword, which
    // makes this a duplicate.
    if (slots[i]) {
      return raise_type_error(std::string(signature.full_name) + " got multiple values for argument '" +
                              std::string(*text) + "'");
    }
    slots[i] = Ref::borrow(value);
    return {};
  }
  return raise_type_error(std::string(signature.full_name) + " got an unexpected keyword argument '" +
                          std::string(*text) + "'");
}

PyResult<BoundArguments> finish(const Signature& signature, BoundArguments slots) {
  std::vector<std::string_view> missing;
  // All missing required parameters are gathered, in parameter order, before raising, so one
  // message names every one of them.
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (!slots[i]) missing.push_back(signature.parameters[i]);
  }
  if (!missing.empty()) return missing_required(signature, missing);
  return slots;
}

}  // namespace

PyResult<BoundArguments> bind_vector_call(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  const auto positional = static_cast<std::size_t>(nargs);
  // This is checked before any slot is filled, so a positional overflow is reported ahead of any
  // keyword error.
  if (positional > signature.parameters.size()) return too_many_positional(signature, positional);
  BoundArguments slots(signature.parameters.size());
  for (std::size_t i = 0; i < positional; ++i) slots[i] = Ref::borrow(args[i]);
  if (kwnames != nullptr) {
    // In this calling form, the value for kwnames[k] sits right after the positionals, at
    // args[nargs + k].
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      PyResult<void> bound = bind_keyword(signature, slots, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]);
      // The first keyword error stops binding; any later keywords are not examined.
      if (!bound) return pending_error();
    }
  }
  return finish(signature, std::move(slots));
}

PyResult<BoundArguments> bind_tuple_call(const Signature& signature, PyObject* args, PyObject* kwargs) {
  // PyTuple_GET_SIZE does no type check, so args must be a tuple.
  const auto positional = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  if (positional > signature.parameters.size()) return too_many_positional(signature, positional);
  BoundArguments slots(signature.parameters.size());
  for (std::size_t i = 0; i < positional; ++i) slots[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
  if (kwargs != nullptr) {
    // Copy the items out first: the dict belongs to the caller and nothing here may depend on it
    // staying unchanged.
    std::vector<std::pair<Ref, Ref>> items;
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &name, &value)) items.emplace_back(Ref::borrow(name), Ref::borrow(value));
    for (const auto& [item_name, item_value] : items) {
      PyResult<void> bound = bind_keyword(signature, slots, item_name.get(), item_value.get());
      if (!bound) return pending_error();
    }
  }
  return finish(signature, std::move(slots));
}

}  // namespace veltrane::python
