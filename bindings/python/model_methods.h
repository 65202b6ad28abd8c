#pragma once

// The methods that the classes holding a trained model answer alike (`Model`, `OptimizedModel`):
// the model package as JSON text, the tree questions and the tree export, each under the calling
// class's own signature.

#include "object.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "argument_binder.h"
#include "argument_parsing.h"
#include "core/model/model.h"
#include "core/package/introspection.h"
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

// A question about one tree of the kept package: `ask(trees, tree_index)` gives a record or an
// IntrospectionError. The arguments are checked before the package is first built.
template <class Ask>
PyResult<Ref> model_tree_question(const KeptPackage& package, const Signature& signature, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames, Ask&& ask) {
  PyResult<BoundArguments> bound = bind_vector_call(signature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<std::uint64_t> tree_index = unsigned_argument("tree_index", (*bound)[0].get(), 0);
  if (!tree_index) return pending_error();
  const auto answer = ask(package.trees(), *tree_index);
  if (!answer) return raise_core_error(answer.error());
  return to_python_value(*answer);
}

// The same for a question about one node, level or leaf (`item`) of one tree.
template <class Ask>
PyResult<Ref> model_tree_item_question(const KeptPackage& package, const Signature& signature,
                                       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ask&& ask) {
  PyResult<BoundArguments> bound = bind_vector_call(signature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<std::uint64_t> item = unsigned_argument(signature.parameters[0], (*bound)[0].get(), 0);
  if (!item) return pending_error();
  PyResult<std::uint64_t> tree_index = unsigned_argument("tree_index", (*bound)[1].get(), 0);
  if (!tree_index) return pending_error();
  const auto answer = ask(package.trees(), *tree_index, *item);
  if (!answer) return raise_core_error(answer.error());
  return to_python_value(*answer);
}

// The tree rows of one tree, or of every tree when `tree_index` is absent, as a data frame.
inline PyResult<Ref> model_to_dataframe(const KeptPackage& package,
                                        const std::optional<std::vector<std::string>>& string_labels,
                                        const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_vector_call(signature, args, nargs, kwnames);
  if (!bound) return pending_error();
  PyResult<std::optional<std::uint64_t>> tree_index = optional_unsigned_argument("tree_index", (*bound)[0].get());
  if (!tree_index) return pending_error();
  return model_dataframe(package.trees(), *tree_index, string_labels);
}

// The signatures of the tree questions and the export under one class's name.
struct TreeQuestionSignatures {
  Signature tree_structure;
  Signature tree_prediction_stats;
  Signature tree_node;
  Signature tree_level;
  Signature tree_leaf;
  Signature to_dataframe;
};

inline constexpr std::array<std::string_view, 1> kTreeParameters = {"tree_index"};
inline constexpr std::array<std::string_view, 2> kNodeParameters = {"node_index", "tree_index"};
inline constexpr std::array<std::string_view, 2> kLevelParameters = {"level_index", "tree_index"};
inline constexpr std::array<std::string_view, 2> kLeafParameters = {"leaf_index", "tree_index"};

// The entry points of the tree questions and the export of a class whose objects keep their
// model's package (`PackageOf(self)`) and string labels (`LabelsOf(self)`).
template <const KeptPackage& (*PackageOf)(PyObject*),
          const std::optional<std::vector<std::string>>& (*LabelsOf)(PyObject*),
          const TreeQuestionSignatures& kSignatures>
struct TreeQuestionEntries {
  using Trees = std::span<const ir::TreeDefinition>;

  static PyObject* tree_structure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_entry_point([&] {
      return model_tree_question(PackageOf(self), kSignatures.tree_structure, args, nargs, kwnames,
                                 [](Trees trees, std::uint64_t tree) { return package::tree_structure(trees, tree); });
    });
  }

  static PyObject* tree_prediction_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    return run_entry_point([&] {
      return model_tree_question(
          PackageOf(self), kSignatures.tree_prediction_stats, args, nargs, kwnames,
          [](Trees trees, std::uint64_t tree) { return package::tree_prediction_stats(trees, tree); });
    });
  }

  static PyObject* tree_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_entry_point([&] {
      return model_tree_item_question(
          PackageOf(self), kSignatures.tree_node, args, nargs, kwnames,
          [](Trees trees, std::uint64_t tree, std::uint64_t node) { return package::tree_node(trees, tree, node); });
    });
  }

  static PyObject* tree_level(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_entry_point([&] {
      return model_tree_item_question(
          PackageOf(self), kSignatures.tree_level, args, nargs, kwnames,
          [](Trees trees, std::uint64_t tree, std::uint64_t level) { return package::tree_level(trees, tree, level); });
    });
  }

  static PyObject* tree_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_entry_point([&] {
      return model_tree_item_question(
          PackageOf(self), kSignatures.tree_leaf, args, nargs, kwnames,
          [](Trees trees, std::uint64_t tree, std::uint64_t leaf) { return package::tree_leaf(trees, tree, leaf); });
    });
  }

  static PyObject* to_dataframe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_entry_point([&] {
      return model_to_dataframe(PackageOf(self), LabelsOf(self), kSignatures.to_dataframe, args, nargs, kwnames);
    });
  }
};

}  // namespace veltrane::python
