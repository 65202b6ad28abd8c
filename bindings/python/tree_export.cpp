#include "tree_export.h"

#include <cmath>
#include <utility>

#include "core/package/model_to_ir.h"
#include "errors.h"

namespace veltrane::python {

const ir::ModelPackageIr& KeptPackage::get() const {
  std::call_once(built_, [&] { package_ = std::make_unique<const ir::ModelPackageIr>(package::model_to_ir(*model_)); });
  return *package_;
}

void PythonValueSink::number(double value, ir::record_writer::NumberSlot) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  place(PyFloat_FromDouble(value));
}

void PythonValueSink::open(PyObject* container) {
  if (failed_ || container == nullptr) {
    failed_ = true;
    return;
  }
  open_.push_back({Ref::steal(container), pending_key_});
}

void PythonValueSink::close() {
  if (failed_) return;
  Open closed = std::move(open_.back());
  open_.pop_back();
  pending_key_ = closed.key;
  place(closed.container.release());
}

void PythonValueSink::place(PyObject* value) {
  Ref owned = Ref::steal(value);
  if (failed_ || !owned) {
    failed_ = true;
    return;
  }
  if (open_.empty()) {
    result_ = std::move(owned);
    return;
  }
  PyObject* parent = open_.back().container.get();
  if (PyList_Check(parent)) {
    failed_ = PyList_Append(parent, owned.get()) != 0;
    return;
  }
  Ref key = Ref::steal(PyUnicode_FromStringAndSize(pending_key_.data(), static_cast<Py_ssize_t>(pending_key_.size())));
  failed_ = !key || PyDict_SetItem(parent, key.get(), owned.get()) != 0;
}

PyResult<Ref> PythonValueSink::take() {
  if (failed_) return pending_error();
  return std::move(result_);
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
  PyResult<Ref> list = to_python_value(rows);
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
  if (!pyarrow) {
    // NumPy is veltrane's only dependency, so a plain install has neither frame library.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return pending_error();
    FetchedError missing;
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(missing.value())));
    return raise_caused(type.get(),
                        "to_dataframe() returns a Polars or PyArrow frame and neither is installed; install one of "
                        "them, for example with `pip install polars` or `pip install pyarrow`.",
                        std::move(missing));
  }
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
