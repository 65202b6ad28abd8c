#include "tree_export.h"

#include "core/package/model_to_ir.h"
#include "errors.h"

namespace veltrane::python {

const ir::ModelPackageIr& KeptPackage::get() const {
  std::call_once(built_, [&] { package_ = std::make_unique<const ir::ModelPackageIr>(package::model_to_ir(*model_)); });
  return *package_;
}

PyResult<Ref> import_json() {
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return pending_error();
  return json;
}

PyResult<Ref> loads_json(const Ref& json_module, std::string_view text) {
  Ref loads = Ref::steal(PyObject_GetAttrString(json_module.get(), "loads"));
  if (!loads) return pending_error();
  Ref argument = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!argument) return pending_error();
  Ref result = Ref::steal(PyObject_CallOneArg(loads.get(), argument.get()));
  if (!result) return pending_error();
  return result;
}

namespace {

// `constructor` of `module` (an attribute path of one or two names) called with the rows and, when
// not null, the keyword arguments `keywords`.
PyResult<Ref> call_attribute(PyObject* module, const char* attribute, const char* method, PyObject* rows,
                             PyObject* keywords = nullptr) {
  Ref callable = Ref::steal(PyObject_GetAttrString(module, attribute));
  if (!callable) return pending_error();
  if (method != nullptr) {
    callable = Ref::steal(PyObject_GetAttrString(callable.get(), method));
    if (!callable) return pending_error();
  }
  Ref arguments = Ref::steal(PyTuple_Pack(1, rows));
  if (!arguments) return pending_error();
  Ref result = Ref::steal(PyObject_Call(callable.get(), arguments.get(), keywords));
  if (!result) return pending_error();
  return result;
}

}  // namespace

PyResult<Ref> build_dataframe(const std::vector<package::TreeDataFrameRow>& rows) {
  PyResult<Ref> json = import_json();
  if (!json) return pending_error();
  PyResult<Ref> list = loads_json(*json, ir::to_json_text(rows));
  if (!list) return pending_error();

  Ref polars = Ref::steal(PyImport_ImportModule("polars"));
  if (polars) {
    // Once polars is imported its failures are the caller's: there is no fallback.
    // Polars would guess each column's type from the first 100 rows alone, and a column that is
    // null in all of them (the leaf fields of a tree with over 100 splits before its first leaf)
    // would then refuse its first value; so every row takes part.
    Ref keywords = Ref::steal(Py_BuildValue("{s:O}", "infer_schema_length", Py_None));
    if (!keywords) return pending_error();
    return call_attribute(polars.get(), "DataFrame", nullptr, list->get(), keywords.get());
  }
  PyErr_Clear();
  Ref pyarrow = Ref::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return pending_error();
  return call_attribute(pyarrow.get(), "Table", "from_pylist", list->get());
}

PyResult<Ref> model_dataframe(std::span<const ir::TreeDefinition> trees, std::optional<std::uint64_t> tree_index,
                              const std::optional<std::vector<std::string>>& string_labels) {
  std::vector<package::TreeDataFrameRow> rows;
  if (tree_index) {
    auto appended = package::append_tree_rows(trees, *tree_index, string_labels, rows);
    if (!appended) return raise_core_error(appended.error());
    return build_dataframe(rows);
  }
  for (std::uint64_t index = 0; index < trees.size(); ++index) {
    auto appended = package::append_tree_rows(trees, index, string_labels, rows);
    if (!appended) return raise_core_error(appended.error());
  }
  return build_dataframe(rows);
}

}  // namespace veltrane::python
