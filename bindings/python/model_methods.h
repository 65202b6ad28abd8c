#pragma once

// The methods that the classes holding a trained model answer alike (`Model`, `OptimizedModel`):
// the model package as JSON text, the tree questions and the tree export, each under the calling
// class's own signature.

#include "object.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "argument_binder.h"
#include "argument_parsing.h"
#include "core/model/model.h"
#include "errors.h"
#include "tree_export.h"

namespace veltrane::python {

// `refusal` is the text for a model trained on string labels, which the package cannot name.
inline PyResult<Ref> model_package_text(const core::Model& model,
                                        const std::optional<std::vector<std::string>>& string_labels,
                                        const Signature& signature, std::string_view refusal, PyObject* const* args,
                                        Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(signature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<bool> pretty = flag_argument("pretty", (*bound)[0].get(), false);
  if (!pretty) return pending_error();
  if (string_labels) return raise_value_error(refusal);
  const auto text = *pretty ? model.to_ir_json_pretty() : model.to_ir_json();
  if (!text) return raise_core_error(text.error());
  return new_text(*text);
}

// A question about one tree: `ask(model, tree_index)` gives a record or an IntrospectionError.
template <class Ask>
PyResult<Ref> model_tree_question(const core::Model& model, const Signature& signature, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames, Ask&& ask) {
  PyResult<BoundArguments> bound = bind_vector_call(signature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<std::uint64_t> tree_index = unsigned_argument("tree_index", (*bound)[0].get(), 0);
  if (!tree_index) return pending_error();
  const auto answer = ask(model, *tree_index);
  if (!answer) return raise_core_error(answer.error());
  return to_python_json_value(*answer);
}

// The same for a question about one node, level or leaf (`item`) of one tree.
template <class Ask>
PyResult<Ref> model_tree_item_question(const core::Model& model, const Signature& signature,
                                       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ask&& ask) {
  PyResult<BoundArguments> bound = bind_vector_call(signature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<std::uint64_t> item = unsigned_argument(signature.parameters[0], (*bound)[0].get(), 0);
  if (!item) return pending_error();
  PyResult<std::uint64_t> tree_index = unsigned_argument("tree_index", (*bound)[1].get(), 0);
  if (!tree_index) return pending_error();
  const auto answer = ask(model, *tree_index, *item);
  if (!answer) return raise_core_error(answer.error());
  return to_python_json_value(*answer);
}

// The tree rows of one tree, or of every tree when `tree_index` is absent, as a data frame.
inline PyResult<Ref> model_to_dataframe(const core::Model& model,
                                        const std::optional<std::vector<std::string>>& string_labels,
                                        const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(signature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<std::optional<std::uint64_t>> tree_index = optional_unsigned_argument("tree_index", (*bound)[0].get());
  if (!tree_index) return pending_error();
  return model_dataframe(model, *tree_index, string_labels);
}

}  // namespace veltrane::python
