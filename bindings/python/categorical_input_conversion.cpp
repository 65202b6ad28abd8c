#include "categorical_input_conversion.h"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "argument_parsing.h"
#include "errors.h"
#include "input_conversion.h"
#include "numpy_api.h"

namespace veltrane::python {

namespace {

constexpr std::string_view kCategoricalCells =
    "Categorical inputs must contain strings, booleans, numbers, or missing values.";
// The way out for a cell of a kind that the shared refusal has no words of its own for.
constexpr std::string_view kCategoricalCellKinds =
    "Convert such cells first, for example bytes with .decode() and other objects with str().";

// The refusal of a cell that is no category: the fixed sentence, then, when the cell's place is
// known, the cell, its column and row and why, in the words of the numeric conversions.
std::unexpected<PyErrorSet> refuse_categorical_cell(const CellLocation* where, PyObject* value, bool too_large) {
  if (where == nullptr) return raise_type_error(kCategoricalCells);
  PyResult<std::string> text = cell_refusal_text(*where, value, too_large, kCategoricalCellKinds);
  if (!text) return pending_error();
  return raise(too_large ? PyExc_OverflowError : PyExc_TypeError, std::string(kCategoricalCells) + " " + *text);
}

// One cell, refused naming `where` when it is given.
PyResult<data::CategoricalValue> categorical_cell(PyObject* value, const CellLocation* where) {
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
  // NumPy's complex values convert to their real part, and its dates and durations to counts of
  // their unit; neither is the number it looks like.
  PyResult<NumpyScalarKind> kind = numpy_scalar_kind(value);
  if (!kind) return pending_error();
  if (PyComplex_Check(value) || *kind != NumpyScalarKind::Other) return refuse_categorical_cell(where, value, false);
  if (PyResult<double> number = float_in_range(value)) {
    return std::isnan(*number) ? data::CategoricalValue::missing() : data::CategoricalValue::number(*number);
  }
  const bool too_large = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
  // pandas' string and nullable columns hold pandas.NA for a missing cell, where others hold None
  // or NaN.
  if (is_pandas_missing(value)) {
    PyErr_Clear();
    return data::CategoricalValue::missing();
  }
  PyErr_Clear();
  if (PyResult<std::int64_t> integer = to_signed(value)) return data::CategoricalValue::number(static_cast<double>(*integer));
  PyErr_Clear();
  return refuse_categorical_cell(where, value, too_large);
}

// The cells of one row of the input (`where.row`; the cells' positions are their columns) or, with
// `down_column`, of one column (`where.column` or `where.key`; their positions are their rows).
PyResult<data::CategoricalRow> cells_of(PyObject* x, CellLocation where, bool down_column) {
  data::CategoricalRow cells;
  PyResult<void> done = for_each_item(x, [&](PyObject* item) -> PyResult<void> {
    (down_column ? where.row : where.column) = cells.size();
    PyResult<data::CategoricalValue> cell = categorical_cell(item, &where);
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
    PyResult<data::CategoricalRow> row = cells_of(item, CellLocation{origin, rows.size(), 0, std::nullopt}, false);
    if (!row) return pending_error();
    rows.push_back(std::move(*row));
    return {};
  });
  if (!done) return pending_error();
  return rows;
}

// The rows of a `to_pylist()` result. Data frames such as PyArrow tables list each row as a dict
// from column name to value; such a row's cells are its values in column order, not its names.
PyResult<CategoricalRows> records_of(PyObject* listed, PyObject* origin) {
  CategoricalRows rows;
  PyResult<void> done = for_each_item(listed, [&](PyObject* item) -> PyResult<void> {
    Ref values;
    if (PyDict_Check(item)) {
      values = Ref::steal(PyDict_Values(item));
      if (!values) return pending_error();
    } else if (PyUnicode_Check(item) || !is_iterable(item)) {
      return refuse_single_value_row(rows.size(), item);
    }
    const CellLocation where{origin, rows.size(), 0, std::nullopt};
    PyResult<data::CategoricalRow> row = cells_of(values ? values.get() : item, where, false);
    if (!row) return pending_error();
    rows.push_back(std::move(*row));
    return {};
  });
  if (!done) return pending_error();
  return rows;
}

// One row per index of the columns, which must all be as long as the first, named by `names` if
// not; no columns, no rows.
PyResult<CategoricalRows> rows_of_columns(std::vector<data::CategoricalRow> columns,
                                          const std::vector<std::string>& names) {
  if (columns.empty()) return CategoricalRows{};
  std::vector<std::pair<std::string, std::size_t>> lengths;
  lengths.reserve(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) lengths.emplace_back(names[c], columns[c].size());
  PyResult<void> equal = check_column_lengths(lengths);
  if (!equal) return pending_error();
  const std::size_t length = columns.front().size();
  CategoricalRows rows(length);
  for (std::size_t r = 0; r < length; ++r) {
    rows[r].reserve(columns.size());
    for (auto& column : columns) rows[r].push_back(std::move(column[r]));
  }
  return rows;
}

// The columns of `to_dict("list")` of the input `origin`, in the dict's order.
PyResult<CategoricalRows> rows_from_column_dict(PyObject* columns_dict, PyObject* origin) {
  if (!PyDict_Check(columns_dict)) return raise_conversion_error(columns_dict, "dict");
  DictSnapshot snapshot(columns_dict);
  for (const auto& [key, value] : snapshot.items()) {
    if (!PyUnicode_Check(key.get())) return raise_conversion_error(key.get(), "str");
  }
  std::vector<data::CategoricalRow> columns;
  std::vector<std::string> names;
  columns.reserve(snapshot.items().size());
  for (const auto& [key, value] : snapshot.items()) {
    const CellLocation where{origin, 0, columns.size(), std::nullopt};
    PyResult<data::CategoricalRow> column = cells_of(value.get(), where, true);
    if (!column) return pending_error();
    columns.push_back(std::move(*column));
    PyResult<std::string> name = to_text(key.get());
    if (!name) return pending_error();
    names.push_back(std::move(*name));
  }
  PyResult<void> unchanged = snapshot.verify_unchanged();
  if (!unchanged) return pending_error();
  return rows_of_columns(std::move(columns), names);
}

// A dict value that is one cell of a single row rather than a column: a text, bytes (refused as
// a cell, not read byte by byte) or a value that cannot be iterated.
PyResult<bool> is_categorical_dict_cell(PyObject* value) {
  if (PyUnicode_Check(value) || PyBytes_Check(value)) return true;
  if (!is_iterable(value)) return true;
  return is_zero_dimensional_numpy_array(value);
}

// The cells of the dict column `key`, in row order. A PyArrow array iterates as its own scalars,
// so it is read through its list; an array of one row or one column is read as its values.
PyResult<data::CategoricalRow> named_column_cells(PyObject* column, const std::string& key) {
  PyResult<void> kind = check_column_kind(column, key);
  if (!kind) return pending_error();
  PyResult<Ref> listed = call_if_present(column, "to_pylist");
  if (!listed) return pending_error();
  if (!*listed) {
    PyResult<int> dimensions = numpy_dimension_count(column);
    if (!dimensions) return pending_error();
    if (*dimensions == 2) {
      listed = Ref::steal(PyObject_CallMethod(column, "ravel", nullptr));
      if (!*listed) return pending_error();
    }
  }
  return cells_of(*listed ? listed->get() : column, CellLocation{nullptr, 0, 0, key}, true);
}

// A dict is read as a numeric model reads one: columns named "f0", "f1", ... in any order, or,
// when no value is a collection, the cells of one row.
PyResult<CategoricalRows> rows_from_named_columns(PyObject* dict) {
  PyResult<void> named = check_column_names(dict);
  if (!named) return pending_error();
  DictSnapshot snapshot(dict);
  PyResult<std::vector<Ref>> ordered = columns_by_feature(snapshot);
  if (!ordered) return pending_error();
  PyResult<bool> holds_columns = dict_holds_columns(snapshot, is_categorical_dict_cell);
  if (!holds_columns) return pending_error();
  std::vector<data::CategoricalRow> columns;
  std::vector<std::string> names;
  columns.reserve(ordered->size());
  for (const Ref& value : *ordered) {
    std::string key = "f";
    key += std::to_string(columns.size());
    names.push_back(key);
    if (!*holds_columns) {
      const CellLocation where{nullptr, 0, 0, key};
      PyResult<data::CategoricalValue> cell = categorical_cell(value.get(), &where);
      if (!cell) return pending_error();
      columns.push_back({std::move(*cell)});
      continue;
    }
    PyResult<data::CategoricalRow> column = named_column_cells(value.get(), key);
    if (!column) return pending_error();
    columns.push_back(std::move(*column));
  }
  PyResult<void> unchanged = snapshot.verify_unchanged();
  if (!unchanged) return pending_error();
  return rows_of_columns(std::move(columns), names);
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

  if (PyDict_Check(x)) return rows_from_named_columns(x);

  PyResult<Ref> to_pylist = optional_attribute(x, "to_pylist");
  if (!to_pylist) return pending_error();
  if (*to_pylist) {
    PyResult<Ref> listed = call_without_arguments(to_pylist->get());
    if (!listed) return pending_error();
    return records_of(listed->get(), origin);
  }

  PyResult<Ref> to_dict = optional_attribute(x, "to_dict");
  if (!to_dict) return pending_error();
  if (*to_dict) {
    Ref orient = Ref::steal(PyUnicode_FromString("list"));
    if (!orient) return pending_error();
    Ref columns = Ref::steal(PyObject_CallOneArg(to_dict->get(), orient.get()));
    // An object whose to_dict takes no orientation is read by the probes below instead.
    if (columns) return rows_from_column_dict(columns.get(), origin);
    PyErr_Clear();
  }

  PyResult<Ref> array_method = optional_attribute(x, "__array__");
  if (!array_method) return pending_error();
  if (*array_method) {
    PyResult<Ref> array = call_without_arguments(array_method->get());
    if (!array) return pending_error();
    if (array->get() == x) {
      // Its rows' cells would be arrays, which no cell conversion reads.
      PyResult<int> dimensions = numpy_dimension_count(x);
      if (!dimensions) return pending_error();
      if (*dimensions > 2) {
        return raise_type_error(std::string(kCategoricalCells) + " " + dimension_refusal_text(x, *dimensions));
      }
      // Raw bytes, whose rows of one dimension iterate as no cells at all.
      PyResult<bool> raw = is_raw_bytes_array(x);
      if (!raw) return pending_error();
      if (*raw) {
        return raise_type_error(std::string(kCategoricalCells) + " " + binary_data_refusal_text(x, std::nullopt));
      }
      return rows_of(x, origin);
    }
    return categorical_matrix(array->get(), depth + 1, origin);
  }

  return rows_of(x, origin);
}

}  // namespace

PyResult<data::CategoricalValue> extract_categorical_scalar(PyObject* value) {
  return categorical_cell(value, nullptr);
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
