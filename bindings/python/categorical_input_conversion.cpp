#include "categorical_input_conversion.h"

#include <cmath>

#include "argument_parsing.h"
#include "errors.h"
#include "input_conversion.h"
#include "numpy_api.h"

namespace veltrane::python {

namespace {

PyResult<data::CategoricalRow> cells_of(PyObject* x) {
  data::CategoricalRow cells;
  PyResult<void> done = for_each_item(x, [&](PyObject* item) -> PyResult<void> {
    PyResult<data::CategoricalValue> cell = extract_categorical_scalar(item);
    if (!cell) return pending_error();
    cells.push_back(std::move(*cell));
    return {};
  });
  if (!done) return pending_error();
  return cells;
}

// The refusal of a row of `x` that is a single value: text would be read as one cell per
// character, and anything else cannot be iterated. Either way `x` is most likely one sample, or
// one feature's values.
std::unexpected<PyErrorSet> refuse_single_value_row(std::size_t index, PyObject* row) {
  std::string shown = "the single value " + shown_cell(row);
  if (PyUnicode_Check(row)) {
    // A str subclass (NumPy's str_) shown as the plain text it holds.
    Ref text = Ref::steal(PyUnicode_FromObject(row));
    if (!text) return pending_error();
    shown = "the text " + shown_cell(text.get());
  }
  return raise_type_error("x needs one row of cells per sample, but its row " + std::to_string(index) + " is " + shown +
                          ": pass one sample as [x], or the values of a single feature as [[v] for v in x].");
}

// The rows of `x`, which came from the input `origin`.
PyResult<CategoricalRows> rows_of(PyObject* x, PyObject* origin) {
  PyResult<bool> single = is_zero_dimensional_numpy_array(x);
  if (!single) return pending_error();
  if (*single || !is_iterable(x)) {
    return raise_type_error("x must hold one row of cells per sample (a list of rows, a data frame or a "
                            "two-dimensional NumPy array), but " + described_kind(origin) + ".");
  }
  CategoricalRows rows;
  PyResult<void> done = for_each_item(x, [&](PyObject* item) -> PyResult<void> {
    if (PyUnicode_Check(item) || !is_iterable(item)) return refuse_single_value_row(rows.size(), item);
    PyResult<data::CategoricalRow> row = cells_of(item);
    if (!row) return pending_error();
    rows.push_back(std::move(*row));
    return {};
  });
  if (!done) return pending_error();
  return rows;
}

// The rows of a `to_pylist()` result. Data frames such as PyArrow tables list each row as a dict
// from column name to value; such a row's cells are its values in column order, not its names.
PyResult<CategoricalRows> records_of(PyObject* listed) {
  CategoricalRows rows;
  PyResult<void> done = for_each_item(listed, [&](PyObject* item) -> PyResult<void> {
    Ref values;
    if (PyDict_Check(item)) {
      values = Ref::steal(PyDict_Values(item));
      if (!values) return pending_error();
    } else if (PyUnicode_Check(item) || !is_iterable(item)) {
      return refuse_single_value_row(rows.size(), item);
    }
    PyResult<data::CategoricalRow> row = cells_of(values ? values.get() : item);
    if (!row) return pending_error();
    rows.push_back(std::move(*row));
    return {};
  });
  if (!done) return pending_error();
  return rows;
}

PyResult<CategoricalRows> rows_from_column_dict(PyObject* columns_dict) {
  if (!PyDict_Check(columns_dict)) return raise_conversion_error(columns_dict, "dict");
  DictSnapshot snapshot(columns_dict);
  for (const auto& [key, value] : snapshot.items()) {
    if (!PyUnicode_Check(key.get())) return raise_conversion_error(key.get(), "str");
  }
  std::vector<data::CategoricalRow> columns;
  columns.reserve(snapshot.items().size());
  for (const auto& [key, value] : snapshot.items()) {
    PyResult<data::CategoricalRow> column = cells_of(value.get());
    if (!column) return pending_error();
    columns.push_back(std::move(*column));
  }
  PyResult<void> unchanged = snapshot.verify_unchanged();
  if (!unchanged) return pending_error();
  if (columns.empty()) return CategoricalRows{};
  const std::size_t length = columns.front().size();
  for (const auto& column : columns) {
    if (column.size() != length) return raise_value_error("Column-oriented input must contain equally sized columns.");
  }
  CategoricalRows rows(length);
  for (std::size_t r = 0; r < length; ++r) {
    rows[r].reserve(columns.size());
    for (auto& column : columns) rows[r].push_back(std::move(column[r]));
  }
  return rows;
}

// `origin` is the input as given, whose kind a refusal of an input without rows names.
PyResult<CategoricalRows> categorical_matrix(PyObject* x, int depth, PyObject* origin) {
  if (depth >= kMaxConversionDepth) {
    return raise(PyExc_RecursionError, "maximum depth exceeded while converting an input");
  }

  PyResult<Ref> collect = optional_attribute(x, "collect");
  if (!collect) return pending_error();
  if (*collect) {
    PyResult<Ref> collected = call_without_arguments(collect->get());
    if (!collected) return pending_error();
    return categorical_matrix(collected->get(), depth + 1, collected->get());
  }

  PyResult<Ref> to_pylist = optional_attribute(x, "to_pylist");
  if (!to_pylist) return pending_error();
  if (*to_pylist) {
    PyResult<Ref> listed = call_without_arguments(to_pylist->get());
    if (!listed) return pending_error();
    return records_of(listed->get());
  }

  PyResult<Ref> to_dict = optional_attribute(x, "to_dict");
  if (!to_dict) return pending_error();
  if (*to_dict) {
    Ref orient = Ref::steal(PyUnicode_FromString("list"));
    if (!orient) return pending_error();
    Ref columns = Ref::steal(PyObject_CallOneArg(to_dict->get(), orient.get()));
    // An object whose to_dict takes no orientation is read by the probes below instead.
    if (columns) return rows_from_column_dict(columns.get());
    PyErr_Clear();
  }

  PyResult<Ref> array_method = optional_attribute(x, "__array__");
  if (!array_method) return pending_error();
  if (*array_method) {
    PyResult<Ref> array = call_without_arguments(array_method->get());
    if (!array) return pending_error();
    if (array->get() == x) return rows_of(x, origin);
    return categorical_matrix(array->get(), depth + 1, origin);
  }

  return rows_of(x, origin);
}

}  // namespace

PyResult<data::CategoricalValue> extract_categorical_scalar(PyObject* value) {
  if (value == Py_None) return data::CategoricalValue::missing();
  if (PyUnicode_Check(value)) {
    PyResult<std::string> text = to_text(value);
    if (!text) return pending_error();
    return data::CategoricalValue::text(std::move(*text));
  }
  PyResult<bool> bool_like = is_bool_like(value);
  if (!bool_like) return pending_error();
  if (*bool_like) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return pending_error();
    return data::CategoricalValue::number(truth == 1 ? 1.0 : 0.0);
  }
  if (PyResult<double> number = to_float(value)) {
    return std::isnan(*number) ? data::CategoricalValue::missing() : data::CategoricalValue::number(*number);
  }
  // pandas' string and nullable columns hold pandas.NA for a missing cell, where others hold None
  // or NaN.
  if (is_pandas_missing(value)) {
    PyErr_Clear();
    return data::CategoricalValue::missing();
  }
  PyErr_Clear();
  if (PyResult<std::int64_t> integer = to_signed(value)) return data::CategoricalValue::number(static_cast<double>(*integer));
  PyErr_Clear();
  return raise_type_error("Categorical inputs must contain strings, booleans, numbers, or missing values.");
}

PyResult<CategoricalRows> extract_categorical_matrix(PyObject* x) {
  // Iterated as rows, scipy's sparse matrices give matrices for cells and its sparse arrays give
  // their dense values, so one kind would be refused by the cell's type and the other read slowly;
  // both are refused alike, with the way to their cells.
  PyResult<bool> sparse = is_sparse_input(x);
  if (!sparse) return pending_error();
  if (*sparse) {
    return raise_type_error("x is a sparse matrix, which a categorical model does not read: pass its cells as "
                            "rows, for example x.toarray().");
  }
  return categorical_matrix(x, 0, x);
}

PyResult<CategoricalRows> extract_categorical_matrix_from_rows(PyObject* x) { return rows_of(x, x); }

}  // namespace veltrane::python
