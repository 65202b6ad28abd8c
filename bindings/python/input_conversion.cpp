#include "input_conversion.h"

#include <datetime.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "argument_parsing.h"
#include "errors.h"
#include "numpy_api.h"
#include "support/number_text.h"

namespace veltrane::python {

namespace {

constexpr ArrayDtype kArrayDtypes[] = {ArrayDtype::Float64, ArrayDtype::Bool, ArrayDtype::Int64, ArrayDtype::Int32};

PyResult<void> check_depth(int depth) {
  if (depth < kMaxConversionDepth) return {};
  return raise(PyExc_RecursionError, "maximum depth exceeded while converting an input");
}

// The first matching NumPy probe of `ndim` dimensions, trying the dtypes in probe order.
PyResult<std::optional<ArrayView>> match_any_dtype(PyObject* x, int ndim) {
  for (ArrayDtype dtype : kArrayDtypes) {
    PyResult<std::optional<ArrayView>> view = match_array(x, dtype, ndim);
    if (!view) return pending_error();
    if (*view) return view;
  }
  return std::optional<ArrayView>{};
}

RowMatrix rows_from_view(const ArrayView& view) {
  RowMatrix rows(view.rows());
  const std::size_t columns = view.columns();
  const bool packed_rows = view.dtype == ArrayDtype::Float64 && view.strides[1] == sizeof(double);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<double>& row = rows[r];
    row.resize(columns);
    if (packed_rows && columns != 0) {
      std::memcpy(row.data(), view.data + static_cast<std::ptrdiff_t>(r) * view.strides[0], columns * sizeof(double));
    } else {
      for (std::size_t c = 0; c < columns; ++c) row[c] = view.value(r, c);
    }
  }
  return rows;
}

// `value` as a refusal shows it: a str as it is when `str_as_is`, anything else as its repr.
// Only a refusal asks, so a failure here clears its exception and gives nothing.
std::optional<std::string> shown_text(PyObject* value, bool str_as_is) {
  Ref shown = Ref::steal(str_as_is && PyUnicode_Check(value) ? Py_NewRef(value) : PyObject_Repr(value));
  PyResult<std::string_view> text = shown ? utf8_view(shown.get()) : PyResult<std::string_view>{};
  if (!shown || !text) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(*text);
}

// A dict key as a column's name in a refusal: the str itself, anything else as its repr.
std::string key_text(PyObject* key) { return shown_text(key, true).value_or("?"); }

// Where a run of cells lies, so that a cell that is no number can be named: in the input `x`, row
// `row` of `origin` (the cell's position is its column, named by `origin.columns` when the input
// has such names) or the column named `column` (the cell's position is its row); or, with
// `targets` set, the targets `y` given as `origin` (the cell's position is its row).
struct CellPlace {
  PyObject* origin = nullptr;
  std::size_t row = 0;
  std::optional<std::string> column;
  bool targets = false;
};

// Whether x is one of scipy's sparse arrays (`csr_array` and its kin): they offer `nonzero` but,
// unlike scipy's sparse matrices, no `getnnz`, and they convert themselves to dense through
// `toarray` as readily, so without this they would skip the rules of sparse input. No such array
// exists before `scipy.sparse` has been imported, so the answer never imports it.
PyResult<bool> is_scipy_sparse_array(PyObject* x) {
  Ref name = Ref::steal(PyUnicode_FromString("scipy.sparse"));
  if (!name) return pending_error();
  Ref module = Ref::steal(PyImport_GetModule(name.get()));
  if (!module) {
    if (PyErr_Occurred()) return pending_error();
    return false;
  }
  PyResult<Ref> array_type = optional_attribute(module.get(), "sparray");
  if (!array_type) return pending_error();
  if (!*array_type || !PyType_Check(array_type->get())) return false;
  const int instance = PyObject_IsInstance(x, array_type->get());
  if (instance < 0) return pending_error();
  return instance == 1;
}

// The name of `origin`'s column `column` as its repr, when the input names its columns with str or
// int names (`column_names` of a PyArrow table, `columns` of a pandas or Polars frame); nothing
// otherwise. Only a refusal asks, so a failure here just leaves the name out.
std::optional<std::string> column_name(PyObject* origin, std::size_t column) {
  Ref name;
  for (const char* attribute : {"column_names", "columns"}) {
    Ref names = Ref::steal(PyObject_GetAttrString(origin, attribute));
    if (!names || PyUnicode_Check(names.get()) || !PySequence_Check(names.get())) {
      PyErr_Clear();
      continue;
    }
    name = Ref::steal(PySequence_GetItem(names.get(), static_cast<Py_ssize_t>(column)));
    if (!name) PyErr_Clear();
    break;
  }
  if (!name || !(PyUnicode_Check(name.get()) || PyLong_Check(name.get()))) return std::nullopt;
  return shown_text(name.get(), false);
}

// Why a date, a time or a duration is refused, in a cell of `x` or as the type of a frame's column:
// what follows "x holds {cell or type} in column {c}[ at row {r}], which ".
constexpr std::string_view kDateOrTimeReason =
    "is a date or time, not a number. Turn dates and times into numbers first, for example with .timestamp(), or "
    "x.astype(\"int64\") for a NumPy datetime64 or timedelta64 array.";

// The library whose data frame `x` is, judged by the module of its type, so that no library is
// imported or asked: a frame's conversion to an array would read dates, times and durations as
// their raw numbers (Polars) or fail in NumPy's words (PyArrow), so their columns are refused first.
enum class FrameLibrary { None, Polars, PyArrow, Pandas };

FrameLibrary frame_library(PyObject* x) {
  FetchedError untouched;
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(x)), "__module__"));
  PyResult<std::string_view> name =
      module && PyUnicode_Check(module.get()) ? utf8_view(module.get()) : PyResult<std::string_view>{};
  PyErr_Clear();
  untouched.restore();
  if (!module || !name) return FrameLibrary::None;
  const auto from = [&](std::string_view library) {
    return *name == library || (name->starts_with(library) && (*name)[library.size()] == '.');
  };
  if (from("polars")) return FrameLibrary::Polars;
  if (from("pyarrow")) return FrameLibrary::PyArrow;
  if (from("pandas")) return FrameLibrary::Pandas;
  return FrameLibrary::None;
}

// Whether a column type of a frame of `library` holds dates, times or durations.
PyResult<bool> is_date_or_time_type(FrameLibrary library, PyObject* type) {
  if (library == FrameLibrary::Polars) {
    PyResult<Ref> temporal = call_if_present(type, "is_temporal");
    if (!temporal) return pending_error();
    return *temporal && PyObject_IsTrue(temporal->get()) == 1;
  }
  if (library == FrameLibrary::PyArrow) {
    Ref types = Ref::steal(PyImport_ImportModule("pyarrow.types"));
    if (!types) return pending_error();
    Ref temporal = Ref::steal(PyObject_CallMethod(types.get(), "is_temporal", "O", type));
    if (!temporal) return pending_error();
    return PyObject_IsTrue(temporal.get()) == 1;
  }
  PyResult<Ref> kind = optional_attribute(type, "kind");
  if (!kind) return pending_error();
  if (!*kind || !PyUnicode_Check(kind->get())) return false;
  PyResult<std::string_view> letter = utf8_view(kind->get());
  if (!letter) return pending_error();
  return *letter == "M" || *letter == "m";
}

// Refuses a data frame `x` (Polars, PyArrow or pandas) that has a column of dates, times or
// durations, naming the column and its type in the words a date cell is refused in.
PyResult<void> check_frame_column_types(PyObject* x) {
  const FrameLibrary library = frame_library(x);
  if (library == FrameLibrary::None) return {};
  PyResult<Ref> types;
  if (library == FrameLibrary::PyArrow) {
    PyResult<Ref> schema = optional_attribute(x, "schema");
    if (!schema) return pending_error();
    if (!*schema) return {};
    types = optional_attribute(schema->get(), "types");
  } else {
    types = optional_attribute(x, "dtypes");
  }
  if (!types) return pending_error();
  // A Series, an Index or a column has no column types of its own to tell.
  if (!*types || !PySequence_Check(types->get()) || PyUnicode_Check(types->get())) return {};
  std::size_t column = 0;
  return for_each_item(types->get(), [&](PyObject* type) -> PyResult<void> {
    PyResult<bool> dated = is_date_or_time_type(library, type);
    if (!dated) return pending_error();
    if (*dated) {
      std::string place = std::to_string(column);
      if (std::optional<std::string> name = column_name(x, column)) place += " (" + *name + ")";
      Ref shown = Ref::steal(PyObject_Str(type));
      PyResult<std::string_view> type_text = shown ? utf8_view(shown.get()) : PyResult<std::string_view>{};
      if (!type_text) return pending_error();
      return raise_type_error(std::string(kCellRefusal) + std::string(*type_text) + " in column " + place + ", which " +
                              std::string(kDateOrTimeReason));
    }
    ++column;
    return {};
  });
}

// The refusal of an `x` that holds no rows, whatever reads it as rows.
std::unexpected<PyErrorSet> refuse_no_rows(PyObject* x) {
  return raise_type_error("x must hold one row per sample (a two-dimensional NumPy array, a list of rows, a dict of "
                          "columns, a data frame, a sparse matrix or a Table), but " + described_kind(x) + ".");
}

// The refusal of a NumPy array `x` of more than two dimensions as the input `x`.
std::unexpected<PyErrorSet> refuse_dimensions(PyObject* x, int dimensions) {
  return raise_type_error(dimension_refusal_text(x, dimensions));
}

// Whether a two-dimensional array has a single row or a single column, and so reads as one line of
// values.
PyResult<bool> is_single_line(PyObject* array) {
  Ref shape = Ref::steal(PyObject_GetAttrString(array, "shape"));
  if (!shape) return pending_error();
  PyResult<std::vector<std::uint64_t>> extents = to_unsigned_list(shape.get());
  if (!extents) return pending_error();
  return extents->size() == 2 && ((*extents)[0] == 1 || (*extents)[1] == 1);
}

// The shape of a NumPy array as a refusal shows it; "?" when it cannot be read.
std::string shown_shape(PyObject* array) {
  Ref shape = Ref::steal(PyObject_GetAttrString(array, "shape"));
  if (!shape) {
    PyErr_Clear();
    return "?";
  }
  return shown_cell(shape.get());
}

// The dtype of a NumPy array as a refusal names it ("|V8", "complex128"); "?" when it cannot be
// read.
std::string dtype_text(PyObject* array) {
  Ref dtype = Ref::steal(PyObject_GetAttrString(array, "dtype"));
  Ref text = dtype ? Ref::steal(PyObject_Str(dtype.get())) : Ref{};
  PyResult<std::string_view> shown = text ? utf8_view(text.get()) : PyResult<std::string_view>{};
  if (!text || !shown) {
    PyErr_Clear();
    return "?";
  }
  return std::string(*shown);
}

// What binary data is, as its refusal says after "binary data (": a NumPy array of raw bytes by its
// dtype, anything else as `described_kind` says.
std::string binary_kind(PyObject* value) {
  PyResult<bool> raw = is_raw_bytes_array(value);
  if (!raw) PyErr_Clear();
  if (!raw || !*raw) return described_kind(value);
  return "it is a NumPy array of dtype " + dtype_text(value);
}

// The refusal of a cell of the targets that is no number: its row, and the ways targets are given.
std::unexpected<PyErrorSet> refuse_target_cell(std::size_t row, PyObject* cell, FetchedError failure) {
  const std::string at = " at row " + std::to_string(row);
  if (PyUnicode_Check(cell)) {
    return raise_caused(PyExc_TypeError,
                        "y holds text" + at + ": " + shown_cell(cell) +
                            ". Text class labels are read from a NumPy array or a pandas, Polars or PyArrow "
                            "column: pass numpy.asarray(y).",
                        std::move(failure));
  }
  return raise_caused(PyExc_TypeError,
                      "y holds " + shown_cell(cell) + at +
                          ", which is not a number. y takes one number per row of x, text class labels as a "
                          "NumPy array, or several regression targets as a two-dimensional NumPy array.",
                      std::move(failure));
}

// Whether `cell` is a date, a time or a duration: Python's own (and their subclasses, pandas'
// Timestamp among them) or NumPy's datetime64 and timedelta64 scalars.
PyResult<bool> is_date_or_time(PyObject* cell) {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) return pending_error();
  }
  if (PyDate_Check(cell) || PyTime_Check(cell) || PyDelta_Check(cell)) return true;
  PyResult<NumpyScalarKind> kind = numpy_scalar_kind(cell);
  if (!kind) return pending_error();
  return *kind == NumpyScalarKind::DateOrTime;
}

// Whether `value` is binary data (bytes, a bytearray or a memoryview), which iterates as the
// numbers of its bytes.
bool is_binary_data(PyObject* value) {
  return PyBytes_Check(value) || PyByteArray_Check(value) || PyMemoryView_Check(value);
}

// The way out for complex numbers in `x`.
constexpr std::string_view kComplexWayOut =
    "A model reads real numbers: pass the real parts (x.real) or the magnitudes (abs(x)).";

// The way out for a cell of a kind that `refused_cell_reason` has no words of its own for.
constexpr std::string_view kNumericCellKinds =
    "A model reads numbers, booleans and None for a missing value: convert the column to numbers first.";

// Why a cell of `x` that is no number, and no text or pandas.NA, was refused, and the way out:
// what follows "x holds {cell} in column {c} at row {r}, which ".
// A cell of another kind is "not a number ({its type}). {other_kind}".
PyResult<std::string> refused_cell_reason(PyObject* cell, bool too_large, std::string_view other_kind) {
  if (too_large) {
    return std::string("is too large for a float64. Pass float(\"inf\") or float(\"-inf\") for a value beyond "
                       "every bound, or rescale the column.");
  }
  PyResult<bool> date_or_time = is_date_or_time(cell);
  if (!date_or_time) return pending_error();
  if (*date_or_time) return std::string(kDateOrTimeReason);
  PyResult<NumpyScalarKind> kind = numpy_scalar_kind(cell);
  if (!kind) return pending_error();
  if (PyComplex_Check(cell) || *kind == NumpyScalarKind::Complex) {
    return "is a complex number. " + std::string(kComplexWayOut);
  }
  // Binary data iterates as the numbers of its bytes (a NumPy void scalar as none), but holds no
  // values of x's own.
  if (!is_binary_data(cell) && *kind != NumpyScalarKind::RawBytes && is_iterable(cell)) {
    return std::string("is not a number but holds values, as if x had more than two dimensions. x holds one row "
                       "per sample, each a sequence of numbers: pass a two-dimensional array or a list of rows.");
  }
  return "is not a number (" + described_kind(cell) + "). " + std::string(other_kind);
}

// The column of a refused cell as a refusal names it: a dict's key quoted, else its position,
// followed by its name in the input when the input names its columns.
std::string column_words(const CellLocation& where) {
  if (where.key) return "'" + *where.key + "'";
  std::string words = std::to_string(where.column);
  if (where.origin != nullptr) {
    if (std::optional<std::string> name = column_name(where.origin, where.column)) words += " (" + *name + ")";
  }
  return words;
}

// The pending conversion failure of `cell` at `position` of the cells at `place`, replaced by one
// that names its place and the way out: a TypeError for a cell of the wrong kind, an OverflowError
// for an integer beyond every float64.
std::unexpected<PyErrorSet> refuse_cell(const CellPlace& place, std::size_t position, PyObject* cell) {
  const bool too_large = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
  FetchedError failure;
  if (place.targets) return refuse_target_cell(position, cell, std::move(failure));
  const CellLocation where{place.origin, place.column ? position : place.row, position, place.column};
  const std::string column = column_words(where);
  const std::string at = " at row " + std::to_string(where.row);
  if (PyUnicode_Check(cell)) {
    Ref shown = Ref::steal(PyObject_Repr(cell));
    if (!shown) return pending_error();
    PyResult<std::string_view> value = utf8_view(shown.get());
    if (!value) return pending_error();
    return raise_caused(PyExc_TypeError,
                        std::string(kTextCellRefusal) + column + ": " + std::string(*value) + at +
                            ". A numeric model reads numbers only: train with categorical_strategy "
                            "(\"dummy\", \"target\" or \"fisher\") to use text columns.",
                        std::move(failure));
  }
  if (is_pandas_missing(cell)) {
    return raise_caused(PyExc_TypeError,
                        std::string(kMissingCellRefusal) + column + at +
                            ". Missing values are read as NaN or None: x.astype(\"float64\") turns pandas.NA "
                            "into NaN.",
                        std::move(failure));
  }
  PyResult<std::string> text = cell_refusal_text(where, cell, too_large, kNumericCellKinds);
  if (!text) return pending_error();
  return raise_caused(too_large ? PyExc_OverflowError : PyExc_TypeError, *text, std::move(failure));
}

// One cell as a number. When `place` says where the cells lie, a cell that the conversion
// refuses is refused with its place, `position` among the cells there; another failure (a
// __float__ that raises, say, ValueError) and any failure without a place keep the interpreter's
// own error, as do integers too large for the targets.
PyResult<double> cell_number(PyObject* item, const CellPlace* place, std::size_t position) {
  PyResult<double> value = numeric_cell(item);
  if (value || place == nullptr) return value;
  if (PyErr_ExceptionMatches(PyExc_TypeError) ||
      (PyErr_ExceptionMatches(PyExc_OverflowError) && !place->targets)) {
    return refuse_cell(*place, position, item);
  }
  return pending_error();
}

// The cells of `x` as numbers, refused as `cell_number` says.
PyResult<std::vector<double>> cells_of(PyObject* x, const CellPlace* place = nullptr) {
  std::vector<double> values;
  PyResult<void> done = for_each_item(x, [&](PyObject* item) -> PyResult<void> {
    PyResult<double> value = cell_number(item, place, values.size());
    if (!value) return pending_error();
    values.push_back(*value);
    return {};
  });
  if (!done) return pending_error();
  return values;
}

PyResult<RowMatrix> matrix(PyObject* x, int depth);

PyResult<MatrixSource> as_source(PyResult<RowMatrix> rows) {
  if (!rows) return pending_error();
  return MatrixSource{std::move(*rows)};
}
PyResult<std::vector<double>> vector(PyObject* x, int depth, const CellPlace* place = nullptr);

// The refusal of binary data given as `x` or as its row `row`.
std::unexpected<PyErrorSet> refuse_binary_data(PyObject* value, std::optional<std::size_t> row) {
  return raise_type_error(binary_data_refusal_text(value, row));
}

// The rows of `x`, which came from the input `origin`. A row that is a single number means a
// one-dimensional input, refused with the way to give one feature.
PyResult<RowMatrix> matrix_from_rows(PyObject* x, PyObject* origin) {
  RowMatrix rows;
  PyResult<void> done = for_each_item(x, [&](PyObject* item) -> PyResult<void> {
    if (is_binary_data(item)) return refuse_binary_data(item, rows.size());
    const CellPlace place{origin, rows.size(), std::nullopt};
    PyResult<std::vector<double>> row = cells_of(item, &place);
    if (!row) {
      if (PyErr_ExceptionMatches(PyExc_TypeError) && PyNumber_Check(item) && !PySequence_Check(item)) {
        return raise_caused(PyExc_TypeError,
                            "x needs one row per sample, each a sequence of feature values, but its row " +
                                std::to_string(rows.size()) +
                                " is a single number; for a single feature pass x.reshape(-1, 1) (or [[v] for v "
                                "in x]).",
                            FetchedError());
      }
      return pending_error();
    }
    rows.push_back(std::move(*row));
    return {};
  });
  if (!done) return pending_error();
  return rows;
}

// One row per index of the columns, which must all be as long as the first, named by `names` if
// not; no columns, no rows.
PyResult<RowMatrix> rows_of_columns(const std::vector<std::vector<double>>& columns,
                                    const std::vector<std::string>& names) {
  if (columns.empty()) return RowMatrix{};
  std::vector<std::pair<std::string, std::size_t>> lengths;
  lengths.reserve(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) lengths.emplace_back(names[c], columns[c].size());
  PyResult<void> equal = check_column_lengths(lengths);
  if (!equal) return pending_error();
  const std::size_t length = columns.front().size();
  RowMatrix rows(length, std::vector<double>(columns.size()));
  for (std::size_t c = 0; c < columns.size(); ++c) {
    for (std::size_t r = 0; r < length; ++r) rows[r][c] = columns[c][r];
  }
  return rows;
}

PyResult<RowMatrix> matrix_from_columns(PyObject* columns_dict, int depth) {
  if (!PyDict_Check(columns_dict)) return raise_conversion_error(columns_dict, "dict");
  DictSnapshot snapshot(columns_dict);
  std::vector<std::vector<double>> columns;
  std::vector<std::string> names;
  columns.reserve(snapshot.items().size());
  for (const auto& [key, value] : snapshot.items()) {
    const CellPlace place{nullptr, 0, key_text(key.get())};
    PyResult<std::vector<double>> column = vector(value.get(), depth + 1, &place);
    if (!column) return pending_error();
    columns.push_back(std::move(*column));
    names.push_back(*place.column);
  }
  PyResult<void> unchanged = snapshot.verify_unchanged();
  if (!unchanged) return pending_error();
  return rows_of_columns(columns, names);
}

PyResult<NamedColumns> named_columns(PyObject* x, int depth);

// The refusal of a dict of columns that lacks the name of feature `feature`.
std::unexpected<PyErrorSet> refuse_column_names(std::size_t column_count, std::size_t feature) {
  const std::string last = "'f" + std::to_string(column_count - 1) + "'";
  return raise_value_error("x is a dict of " + std::to_string(column_count) +
                           " columns, which are read by their names 'f0' to " + last +
                           " as predict reads them, but it has no column 'f" + std::to_string(feature) +
                           "'. Name the columns 'f0', 'f1', ... in feature order, or pass them as rows: "
                           "numpy.column_stack(list(x.values())).");
}

// The rows of a dict of columns named as a prediction names them, "f0", "f1", ... by feature, so
// that a model trained on a dict predicts from the same dict. Its keys must all be str: read as
// rows, a dict would be read as its keys.
PyResult<RowMatrix> matrix_from_named_columns(PyObject* dict, int depth) {
  PyResult<void> named = check_column_names(dict);
  if (!named) return pending_error();
  PyResult<NamedColumns> columns = named_columns(dict, depth + 1);
  if (!columns) return pending_error();
  std::vector<std::vector<double>> ordered;
  std::vector<std::string> names;
  ordered.reserve(columns->size());
  for (std::size_t feature = 0; feature < columns->size(); ++feature) {
    std::string name = "f";
    name += std::to_string(feature);
    const auto found = columns->find(name);
    if (found == columns->end()) return refuse_column_names(columns->size(), feature);
    ordered.push_back(std::move(found->second));
    names.push_back(std::move(name));
  }
  return rows_of_columns(ordered, names);
}

// `origin` is the input as given, whose column names a refusal of a text cell shows.
PyResult<MatrixSource> matrix_source(PyObject* x, int depth, PyObject* origin) {
  PyResult<void> deep_enough = check_depth(depth);
  if (!deep_enough) return pending_error();

  PyResult<Ref> collected = call_if_present(x, "collect");
  if (!collected) return pending_error();
  // A lazy frame would work out its schema again to name a column; its collected frame knows it.
  if (*collected) return matrix_source(collected->get(), depth + 1, collected->get());

  if (PyDict_Check(x)) return as_source(matrix_from_named_columns(x, depth));
  if (is_binary_data(x)) return refuse_binary_data(x, std::nullopt);

  PyResult<std::optional<ArrayView>> view = match_any_dtype(x, 2);
  if (!view) return pending_error();
  if (*view) return MatrixSource{HeldArray{Ref::borrow(x), **view}};

  for (const char* method : {"toarray", "todense"}) {
    PyResult<Ref> converted = call_if_present(x, method);
    if (!converted) return pending_error();
    if (*converted) return matrix_source(converted->get(), depth + 1, origin);
  }

  PyResult<void> column_types = check_frame_column_types(x);
  if (!column_types) return pending_error();

  PyResult<Ref> array = call_if_present(x, "__array__");
  if (!array) return pending_error();
  if (*array) {
    if (array->get() == x) {
      // A plain array of another numeric dtype: its rows and their float() values, read in place.
      PyResult<std::optional<ArrayView>> plain = match_plain_numeric_array(x, 2);
      if (!plain) return pending_error();
      if (*plain) return MatrixSource{HeldArray{Ref::borrow(x), **plain}};
      // Raw bytes, whose cells a float conversion would read as text, and whose rows of one
      // dimension iterate as no cells at all.
      PyResult<bool> raw = is_raw_bytes_array(x);
      if (!raw) return pending_error();
      if (*raw) return refuse_binary_data(x, std::nullopt);
      // What a NumPy scalar converts to: one value, which iteration would refuse in NumPy's words.
      PyResult<int> dimensions = numpy_dimension_count(x);
      if (!dimensions) return pending_error();
      if (*dimensions == 0) return refuse_no_rows(origin);
      // Its rows would be arrays and their cells arrays, which no float conversion reads.
      if (*dimensions > 2) return refuse_dimensions(x, *dimensions);
      // Dates or times in one dimension, which a prediction reads as one row: refused as that
      // row's cells, rather than as no rows at all.
      PyResult<bool> dated = is_date_or_time_array(x);
      if (!dated) return pending_error();
      if (*dimensions == 1 && *dated) {
        const CellPlace place{origin, 0, std::nullopt};
        PyResult<std::vector<double>> row = cells_of(x, &place);
        if (!row) return pending_error();
      }
      return as_source(matrix_from_rows(x, origin));
    }
    return matrix_source(array->get(), depth + 1, origin);
  }

  PyResult<Ref> numpy = call_if_present(x, "to_numpy");
  if (!numpy) return pending_error();
  if (*numpy) return matrix_source(numpy->get(), depth + 1, origin);

  PyResult<Ref> pydict = call_if_present(x, "to_pydict");
  if (!pydict) return pending_error();
  if (*pydict) return as_source(matrix_from_columns(pydict->get(), depth + 1));

  PyResult<Ref> pylist = call_if_present(x, "to_pylist");
  if (!pylist) return pending_error();
  if (*pylist) return as_source(matrix_from_rows(pylist->get(), origin));

  // The input itself, offering no conversion and no rows: it is no kind of input at all.
  if (depth == 0 && !is_iterable(x)) return refuse_no_rows(x);
  return as_source(matrix_from_rows(x, origin));
}

PyResult<RowMatrix> matrix(PyObject* x, int depth) {
  PyResult<MatrixSource> source = matrix_source(x, depth, x);
  if (!source) return pending_error();
  if (auto* held = std::get_if<HeldArray>(&*source)) return rows_from_view(held->view);
  return std::move(std::get<RowMatrix>(*source));
}

// The refusal of targets `y` that are no collection of targets.
std::unexpected<PyErrorSet> refuse_no_targets(PyObject* y) {
  return raise_type_error("y must hold one target per row of x (a list, a one-dimensional NumPy array or a pandas, "
                          "Polars or PyArrow column), but " + described_kind(y) + ".");
}

PyResult<std::vector<double>> vector_from_view(const ArrayView& view) {
  if (view.ndim == 2 && view.shape[0] != 1 && view.shape[1] != 1) {
    return raise_value_error("Target arrays must be one-dimensional or have a single row/column.");
  }
  std::vector<double> values;
  values.reserve(view.size());
  for (std::size_t r = 0; r < view.rows(); ++r) {
    for (std::size_t c = 0; c < view.columns(); ++c) values.push_back(view.value(r, c));
  }
  return values;
}

// The values of `x`, a NumPy array of two dimensions, when one of them is 1, in logical order.
PyResult<std::vector<double>> line_of(PyObject* x, int depth, const CellPlace* place) {
  PyResult<bool> single_line = is_single_line(x);
  if (!single_line) return pending_error();
  if (!*single_line) return raise_value_error("Target arrays must be one-dimensional or have a single row/column.");
  PyResult<Ref> line = flattened_array(x);
  if (!line) return pending_error();
  return vector(line->get(), depth + 1, place);
}

PyResult<std::vector<double>> vector(PyObject* x, int depth, const CellPlace* place) {
  PyResult<void> deep_enough = check_depth(depth);
  if (!deep_enough) return pending_error();

  for (ArrayDtype dtype : kArrayDtypes) {
    for (int ndim : {1, 2}) {
      PyResult<std::optional<ArrayView>> view = match_array(x, dtype, ndim);
      if (!view) return pending_error();
      if (*view) return vector_from_view(**view);
    }
  }

  for (const char* method : {"toarray", "todense"}) {
    PyResult<Ref> converted = call_if_present(x, method);
    if (!converted) return pending_error();
    if (*converted) return vector(converted->get(), depth + 1, place);
  }

  PyResult<Ref> array = call_if_present(x, "__array__");
  if (!array) return pending_error();
  if (*array) {
    if (array->get() == x) {
      for (int ndim : {1, 2}) {
        PyResult<std::optional<ArrayView>> plain = match_plain_numeric_array(x, ndim);
        if (!plain) return pending_error();
        if (*plain) return vector_from_view(**plain);
      }
      PyResult<int> dimensions = numpy_dimension_count(x);
      if (!dimensions) return pending_error();
      // Another two-dimensional array (float16, object, a subclass) holds a single row or column
      // as the probes read one, not as rows that are arrays themselves.
      if (*dimensions == 2) return line_of(x, depth, place);
      if (place != nullptr && place->targets) {
        PyResult<bool> single = is_zero_dimensional_numpy_array(x);
        if (!single) return pending_error();
        if (*single) return refuse_no_targets(place->origin);
      }
      return cells_of(x, place);
    }
    return vector(array->get(), depth + 1, place);
  }

  for (const char* method : {"to_numpy", "to_pylist"}) {
    PyResult<Ref> converted = call_if_present(x, method);
    if (!converted) return pending_error();
    if (*converted) return vector(converted->get(), depth + 1, place);
  }

  if (depth == 0 && place != nullptr && place->targets && !is_iterable(x)) return refuse_no_targets(x);
  return cells_of(x, place);
}

// A dict value that is one cell of a single row rather than a column: one that cannot be iterated.
PyResult<bool> is_numeric_dict_cell(PyObject* value) {
  Ref iterator = Ref::steal(PyObject_GetIter(value));
  if (iterator) return false;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return pending_error();
  PyErr_Clear();
  return true;
}

PyResult<NamedColumns> named_columns(PyObject* x, int depth) {
  PyResult<void> deep_enough = check_depth(depth);
  if (!deep_enough) return pending_error();

  PyResult<Ref> collected = call_if_present(x, "collect");
  if (!collected) return pending_error();
  if (*collected) return named_columns(collected->get(), depth + 1);

  if (!PyDict_Check(x)) return raise_type_error("Input is not a named-column mapping.");
  DictSnapshot snapshot(x);

  // Values that cannot be iterated make the dict one row of scalars.
  PyResult<bool> holds_columns = dict_holds_columns(snapshot, is_numeric_dict_cell);
  if (!holds_columns) return pending_error();
  const bool one_row = !*holds_columns;

  std::vector<std::vector<double>> columns;
  columns.reserve(snapshot.items().size());
  for (const auto& [key, value] : snapshot.items()) {
    const CellPlace place{nullptr, 0, key_text(key.get())};
    if (one_row) {
      PyResult<double> cell = cell_number(value.get(), &place, 0);
      if (!cell) return pending_error();
      columns.push_back({*cell});
    } else {
      PyResult<void> kind = check_column_kind(value.get(), *place.column);
      if (!kind) return pending_error();
      PyResult<std::vector<double>> column = vector(value.get(), depth + 1, &place);
      if (!column) return pending_error();
      columns.push_back(std::move(*column));
    }
  }

  std::vector<std::pair<std::string, std::size_t>> lengths;
  lengths.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    PyResult<std::string> name = to_text(snapshot.items()[i].first.get());
    if (!name) return pending_error();
    lengths.emplace_back(std::move(*name), columns[i].size());
  }
  PyResult<void> unchanged = snapshot.verify_unchanged();
  if (!unchanged) return pending_error();
  PyResult<void> equal = check_column_lengths(lengths);
  if (!equal) return pending_error();
  NamedColumns result;
  for (std::size_t i = 0; i < columns.size(); ++i) result.insert_or_assign(lengths[i].first, std::move(columns[i]));
  return result;
}

}  // namespace

PyResult<void> check_column_names(PyObject* dict) {
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (PyUnicode_Check(key)) continue;
    Ref held = Ref::borrow(key);
    Ref text = Ref::steal(PyObject_Repr(held.get()));
    if (!text) return pending_error();
    PyResult<std::string_view> shown = utf8_view(text.get());
    if (!shown) return pending_error();
    return raise_type_error("Input is not a named-column mapping: key " + std::string(*shown) + " is not a str.");
  }
  return {};
}

PyResult<std::vector<Ref>> columns_by_feature(const DictSnapshot& snapshot) {
  const std::size_t count = snapshot.items().size();
  std::map<std::string, Ref> by_name;
  for (const auto& [key, value] : snapshot.items()) {
    PyResult<std::string> name = to_text(key.get());
    if (!name) return pending_error();
    by_name.insert_or_assign(std::move(*name), value);
  }
  std::vector<Ref> columns;
  columns.reserve(count);
  for (std::size_t feature = 0; feature < count; ++feature) {
    std::string name = "f";
    name += std::to_string(feature);
    const auto found = by_name.find(name);
    if (found == by_name.end()) return refuse_column_names(count, feature);
    columns.push_back(found->second);
  }
  return columns;
}

PyResult<bool> dict_holds_columns(const DictSnapshot& snapshot, PyResult<bool> (*is_cell)(PyObject*)) {
  const std::pair<Ref, Ref>* single = nullptr;
  const std::pair<Ref, Ref>* collection = nullptr;
  for (const auto& item : snapshot.items()) {
    PyResult<bool> cell = is_cell(item.second.get());
    if (!cell) return pending_error();
    const std::pair<Ref, Ref>*& first = *cell ? single : collection;
    if (first == nullptr) first = &item;
  }
  if (single == nullptr) return true;
  if (collection == nullptr) return false;
  return raise_type_error(std::string(kColumnRefusal) + "'" + key_text(single->first.get()) + "' is the single value " +
                          shown_cell(single->second.get()) + ", while its column '" +
                          key_text(collection->first.get()) +
                          "' holds values: give every column as a sequence of values, one per row (or every "
                          "column as one value, for a single row).");
}

PyResult<void> check_column_kind(PyObject* column, std::string_view key) {
  PyResult<int> dimensions = numpy_dimension_count(column);
  if (!dimensions) return pending_error();
  // Binary data iterates as the numbers of its bytes, or as no values at all, not as values one
  // per row.
  PyResult<bool> raw = is_raw_bytes_array(column);
  if (!raw) return pending_error();
  if (*raw || is_binary_data(column)) {
    return raise_type_error(std::string(kColumnRefusal) + "'" + std::string(key) + "' is binary data (" +
                            binary_kind(column) + "): decode it first, for example with "
                            "numpy.frombuffer(data, dtype=\"float64\"), and give the values one per row.");
  }
  if (*dimensions >= 0) {
    if (*dimensions <= 1) return {};
    PyResult<bool> single_line = is_single_line(column);
    if (!single_line) return pending_error();
    if (*single_line) return {};
    return raise_type_error(std::string(kColumnRefusal) + "'" + std::string(key) + "' is a NumPy array of shape " +
                            shown_shape(column) +
                            ": give each column as a one-dimensional sequence of values, one per row.");
  }
  // A mapping iterates its keys, a set in an order of its own, and an iterator is used up by
  // reading it: none holds its cells in the order of the rows.
  if (!PyType_HasFeature(Py_TYPE(column), Py_TPFLAGS_MAPPING) && PySequence_Check(column)) return {};
  for (const char* method : {"__array__", "to_numpy", "to_pylist", "toarray", "todense"}) {
    PyResult<Ref> present = optional_attribute(column, method);
    if (!present) return pending_error();
    if (*present) return {};
  }
  return raise_type_error(std::string(kColumnRefusal) + "'" + std::string(key) +
                          "' is not a sequence of values in row order (" + described_kind(column) +
                          "): give each column as a list, a tuple or a one-dimensional array, one value per row.");
}

PyResult<std::string> cell_refusal_text(const CellLocation& where, PyObject* cell, bool too_large,
                                        std::string_view other_kind) {
  PyResult<std::string> reason = refused_cell_reason(cell, too_large, other_kind);
  if (!reason) return pending_error();
  return std::string(kCellRefusal) + shown_cell(cell) + " in column " + column_words(where) + " at row " +
         std::to_string(where.row) + ", which " + *reason;
}

std::string binary_data_refusal_text(PyObject* value, std::optional<std::size_t> row) {
  const std::string at = row ? " at row " + std::to_string(*row) : "";
  return std::string(kCellRefusal) + "binary data" + at + " (" + binary_kind(value) + "): " + shown_cell(value) +
         ". A model reads numbers, not the bytes that hold them: decode them first, for example with "
         "numpy.frombuffer(data, dtype=\"float64\").";
}

std::string dimension_refusal_text(PyObject* x, int dimensions) {
  return std::string(kDimensionRefusal) + std::to_string(dimensions) + " dimensions (shape " + shown_shape(x) +
         "), but x holds one row per sample, each a sequence of feature values: pass a two-dimensional array, for "
         "example x.reshape(len(x), -1).";
}

bool is_iterable(PyObject* x) { return Py_TYPE(x)->tp_iter != nullptr || PySequence_Check(x) != 0; }

bool is_pandas_missing(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  const std::string_view type_name = Py_TYPE(value)->tp_name;
  if (type_name != "NAType" && !type_name.ends_with(".NAType")) return false;
  FetchedError failure;
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  PyResult<std::string_view> name =
      module && PyUnicode_Check(module.get()) ? utf8_view(module.get()) : PyResult<std::string_view>{};
  const bool pandas = module && name && (*name == "pandas" || name->starts_with("pandas."));
  PyErr_Clear();
  failure.restore();
  return pandas;
}

std::string described_kind(PyObject* value) {
  PyResult<bool> single = is_zero_dimensional_numpy_array(value);
  if (!single) PyErr_Clear();
  if (single && *single) return "it is a zero-dimensional NumPy array";
  return "its type is " + type_full_name(value);
}

DictSnapshot::DictSnapshot(PyObject* dict) : dict_(Ref::borrow(dict)) {
  items_.reserve(static_cast<std::size_t>(PyDict_Size(dict)));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) items_.emplace_back(Ref::borrow(key), Ref::borrow(value));
}

PyResult<void> DictSnapshot::verify_unchanged() const {
  bool unchanged = static_cast<std::size_t>(PyDict_Size(dict_.get())) == items_.size();
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (std::size_t i = 0; unchanged && PyDict_Next(dict_.get(), &position, &key, &value); ++i) {
    unchanged = i < items_.size() && items_[i].first.get() == key && items_[i].second.get() == value;
  }
  if (unchanged) return {};
  return raise(PyExc_RuntimeError, "dictionary changed while it was being converted");
}

PyResult<void> check_column_lengths(std::span<const std::pair<std::string, std::size_t>> lengths) {
  if (lengths.empty()) return {};
  const auto& [first, length] = lengths.front();
  const auto other = std::ranges::find_if(lengths, [length](const auto& column) { return column.second != length; });
  if (other == lengths.end()) return {};
  return raise_value_error(std::string(kColumnLengthRefusal) + "its column '" + first + "' holds " +
                           std::to_string(length) + (length == 1 ? " value" : " values") + ", but its column '" +
                           other->first + "' holds " + std::to_string(other->second) +
                           ". Give every column one value per row.");
}

bool input_refused() {
  const bool value_error = PyErr_ExceptionMatches(PyExc_ValueError) != 0;
  if (!value_error && !PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) {
    return false;
  }
  FetchedError error;
  Ref text = Ref::steal(PyObject_Str(error.value()));
  PyResult<std::string_view> message = text ? utf8_view(text.get()) : PyResult<std::string_view>{};
  const bool refused =
      text && message &&
      (value_error ? message->starts_with(kColumnLengthRefusal)
                   : message->starts_with(kCellRefusal) || message->starts_with(kDimensionRefusal) ||
                         message->starts_with(kColumnRefusal));
  if (!text || !message) PyErr_Clear();
  error.restore();
  return refused;
}

PyResult<double> numeric_cell(PyObject* value) {
  if (value == Py_None) return std::numeric_limits<double>::quiet_NaN();
  if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
  if (value == Py_True) return 1.0;
  if (value == Py_False) return 0.0;
  if (PyLong_CheckExact(value)) {
    const double result = PyLong_AsDouble(value);
    if (result == -1.0 && PyErr_Occurred()) return pending_error();
    return result;
  }
  PyResult<bool> bool_like = is_bool_like(value);
  if (!bool_like) return pending_error();
  if (*bool_like) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return pending_error();
    return truth == 1 ? 1.0 : 0.0;
  }
  PyResult<NumpyScalarKind> kind = numpy_scalar_kind(value);
  if (!kind) return pending_error();
  if (PyComplex_Check(value) || *kind == NumpyScalarKind::Complex || *kind == NumpyScalarKind::RawBytes) {
    return raise_type_error("must be real number, not " + type_full_name(value));
  }
  return float_in_range(value);
}

PyResult<double> float_in_range(PyObject* value) {
  PyResult<double> number = to_float(value);
  if (!number || !std::isinf(*number)) return number;
  // A number beyond every float64 that converts to an infinity (Decimal("1e400"), a NumPy
  // longdouble) without being one is too large, as an int beyond every float64 is.
  Ref infinity = Ref::steal(PyFloat_FromDouble(*number));
  if (!infinity) return pending_error();
  const int infinite = PyObject_RichCompareBool(value, infinity.get(), Py_EQ);
  if (infinite < 0) return pending_error();
  if (infinite == 1) return number;
  return raise(PyExc_OverflowError, type_full_name(value) + " too large to convert to float");
}

PyResult<RowMatrix> extract_matrix(PyObject* x) { return matrix(x, 0); }

PyResult<MatrixSource> extract_matrix_source(PyObject* x) { return matrix_source(x, 0, x); }

data::FeatureColumnSource array_column_source(const ArrayView& view) {
  data::FeatureColumnSource source;
  source.n_rows = view.rows();
  source.n_features = source.n_rows == 0 ? 0 : view.columns();
  source.read = [view](std::size_t feature, std::size_t first_row, std::span<double> out) {
    support::with_cell_type(view.dtype, [&]<support::CellType kType>() {
      const char* cell = view.data + static_cast<std::ptrdiff_t>(first_row) * view.strides[0] +
                         static_cast<std::ptrdiff_t>(feature) * view.strides[1];
      for (double& value : out) {
        value = support::read_cell<kType>(cell);
        cell += view.strides[0];
      }
    });
  };
  return source;
}

PyResult<RowMatrix> extract_matrix_from_rows(PyObject* x) { return matrix_from_rows(x, x); }

PyResult<RowMatrix> extract_matrix_from_columns(PyObject* columns) { return matrix_from_columns(columns, 0); }

PyResult<std::vector<double>> extract_vector(PyObject* x) { return vector(x, 0); }

std::string shown_cell(PyObject* cell) {
  constexpr std::size_t kShownLength = 40;
  std::string shown = shown_text(cell, false).value_or("?");
  if (shown.size() > kShownLength) shown = shown.substr(0, kShownLength - 3) + "...";
  return shown;
}

PyResult<std::vector<double>> extract_target_vector(PyObject* y) {
  CellPlace place;
  place.origin = y;
  place.targets = true;
  return vector(y, 0, &place);
}

PyResult<NamedColumns> extract_named_columns(PyObject* x) { return named_columns(x, 0); }

PyResult<std::vector<std::uint64_t>> extract_index_vector(PyObject* x) {
  std::vector<std::int64_t> indices;
  bool from_array = false;
  for (ArrayDtype dtype : {ArrayDtype::Int64, ArrayDtype::Int32}) {
    PyResult<std::optional<ArrayView>> view = match_array(x, dtype, 1);
    if (!view) return pending_error();
    if (!*view) continue;
    indices.reserve((*view)->rows());
    for (std::size_t i = 0; i < (*view)->rows(); ++i) indices.push_back((*view)->integer(i));
    from_array = true;
    break;
  }
  if (!from_array) {
    PyResult<void> done = for_each_item(x, [&](PyObject* item) -> PyResult<void> {
      PyResult<std::int64_t> index = to_signed(item);
      if (!index) return pending_error();
      indices.push_back(*index);
      return {};
    });
    if (!done) return pending_error();
  }
  std::vector<std::uint64_t> result;
  result.reserve(indices.size());
  for (std::int64_t index : indices) {
    if (index < 0) return raise_value_error("Sparse indices must be non-negative.");
    result.push_back(static_cast<std::uint64_t>(index));
  }
  return result;
}

namespace {

// How a sparse input lists the positions of the values in its `data`: csr and csc by `indptr` and
// `indices`, coo by `row` and `col`, and an input without a format through its `nonzero()`, which
// lists the positions of its nonzero values in the order `data` holds them.
enum class SparseLayout { Csr, Csc, Coo, Nonzero };

struct ListedEntries {
  Ref matrix;
  SparseLayout layout = SparseLayout::Nonzero;
};

// `x` with its entries listed one by one in `data`, in the order `x.toarray()` adds them up: x
// itself for csr, csc and coo and for an input without a format; for any other format its own
// `tocsr()`: scipy's dok format has no `data`, lil's holds a list per row, dia's a row per diagonal
// and bsr's a block per entry.
PyResult<ListedEntries> with_listed_entries(PyObject* x) {
  PyResult<Ref> format = optional_attribute(x, "format");
  if (!format) return pending_error();
  if (!*format || !PyUnicode_Check(format->get())) return ListedEntries{Ref::borrow(x), SparseLayout::Nonzero};
  PyResult<std::string_view> name = utf8_view(format->get());
  if (!name) return pending_error();
  if (*name == "csr") return ListedEntries{Ref::borrow(x), SparseLayout::Csr};
  if (*name == "csc") return ListedEntries{Ref::borrow(x), SparseLayout::Csc};
  if (*name == "coo") return ListedEntries{Ref::borrow(x), SparseLayout::Coo};
  PyResult<Ref> csr = call_if_present(x, "tocsr");
  if (!csr) return pending_error();
  if (!*csr) {
    return raise_type_error("x is a sparse matrix of format '" + std::string(*name) +
                            "', which is read in the csr, csc or coo format only: pass x.tocsr().");
  }
  return ListedEntries{std::move(*csr), SparseLayout::Csr};
}

PyResult<std::vector<std::uint64_t>> index_attribute(PyObject* x, const char* name) {
  Ref indices = Ref::steal(PyObject_GetAttrString(x, name));
  if (!indices) return pending_error();
  return extract_index_vector(indices.get());
}

// The rows and columns of the entries `data` lists, one per value, in its order: `nonzero()` lists
// those of the nonzero values only (scipy's csc matrices list them sorted by row, so only an input
// without a format is asked).
struct EntryPositions {
  std::vector<std::uint64_t> rows;
  std::vector<std::uint64_t> columns;
};

PyResult<EntryPositions> entry_positions(PyObject* x, SparseLayout layout) {
  if (layout == SparseLayout::Coo) {
    PyResult<std::vector<std::uint64_t>> rows = index_attribute(x, "row");
    if (!rows) return pending_error();
    PyResult<std::vector<std::uint64_t>> columns = index_attribute(x, "col");
    if (!columns) return pending_error();
    return EntryPositions{std::move(*rows), std::move(*columns)};
  }
  if (layout == SparseLayout::Csr || layout == SparseLayout::Csc) {
    PyResult<std::vector<std::uint64_t>> pointers = index_attribute(x, "indptr");
    if (!pointers) return pending_error();
    PyResult<std::vector<std::uint64_t>> minor = index_attribute(x, "indices");
    if (!minor) return pending_error();
    if (!pointers->empty() && pointers->front() != 0) return raise_value_error("Sparse input metadata is inconsistent.");
    std::vector<std::uint64_t> major;
    major.reserve(minor->size());
    for (std::size_t m = 0; m + 1 < pointers->size(); ++m) {
      if ((*pointers)[m] > (*pointers)[m + 1] || (*pointers)[m + 1] > minor->size()) {
        return raise_value_error("Sparse input metadata is inconsistent.");
      }
      major.resize((*pointers)[m + 1], m);
    }
    if (major.size() != minor->size()) return raise_value_error("Sparse input metadata is inconsistent.");
    if (layout == SparseLayout::Csr) return EntryPositions{std::move(major), std::move(*minor)};
    return EntryPositions{std::move(*minor), std::move(major)};
  }
  Ref nonzero_method = Ref::steal(PyObject_GetAttrString(x, "nonzero"));
  if (!nonzero_method) return pending_error();
  PyResult<Ref> nonzero = call_without_arguments(nonzero_method.get());
  if (!nonzero) return pending_error();
  PyObject* pair = nonzero->get();
  if (!PyTuple_Check(pair)) return raise_conversion_error(pair, "tuple");
  if (PyTuple_GET_SIZE(pair) != 2) {
    return raise_type_error("expected tuple of length 2, but got tuple of length " +
                            std::to_string(PyTuple_GET_SIZE(pair)));
  }
  PyResult<std::vector<std::uint64_t>> rows = extract_index_vector(PyTuple_GET_ITEM(pair, 0));
  if (!rows) return pending_error();
  PyResult<std::vector<std::uint64_t>> columns = extract_index_vector(PyTuple_GET_ITEM(pair, 1));
  if (!columns) return pending_error();
  return EntryPositions{std::move(*rows), std::move(*columns)};
}

// What `x.toarray()` holds at one position, in the type of the sparse input's data: 64-bit integers
// and a longdouble wider than f64 as they are, the values of every other type exactly in f64.
using StoredSum = std::variant<double, std::int64_t, std::uint64_t, long double>;

bool sum_is(const StoredSum& sum, int value) {
  return std::visit([value](auto held) { return held == static_cast<decltype(held)>(value); }, sum);
}

// A longdouble as a refusal shows it: the shortest digits that read back to it, positional unless
// that is long.
std::string long_double_text(long double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[64];
  std::to_chars_result written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (written.ec != std::errc{}) written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

std::string shown_sum(const StoredSum& sum) {
  return std::visit(
      [](auto held) -> std::string {
        using Held = decltype(held);
        if constexpr (std::is_same_v<Held, double>) {
          return support::message_number(held);
        } else if constexpr (std::is_same_v<Held, long double>) {
          return long_double_text(held);
        } else {
          return std::to_string(held);
        }
      },
      sum);
}

// The values of a sparse input's stored entries, each kept as exactly as its data's type holds it,
// so that the entries stored at one position add up as `x.toarray()` adds them.
struct StoredValues {
  // The element type of `data` when it is a NumPy array of a type read in place; other inputs are
  // added up in f64.
  ArrayDtype dtype = ArrayDtype::Float64;
  // Every value as f64, which tells 0 and 1 apart from every other value of any type but a wide
  // longdouble; empty for that.
  std::vector<double> values;
  // For int64 and uint64 data, each value's two's-complement bits, which f64 rounds beyond 2^53.
  std::vector<std::uint64_t> integers;
  // For longdouble data wider than f64, its values.
  std::optional<std::vector<long double>> extended;

  std::size_t size() const { return extended ? extended->size() : values.size(); }
  bool is_zero(std::size_t i) const { return extended ? (*extended)[i] == 0.0L : values[i] == 0.0; }
  bool is_one(std::size_t i) const {
    if (extended) return (*extended)[i] == 1.0L;
    return std::bit_cast<std::uint64_t>(values[i]) == std::bit_cast<std::uint64_t>(1.0);
  }

  // Keeps the entries i for which keep(i), in their order.
  template <class Keep>
  void retain(Keep keep) {
    const std::size_t count = size();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!keep(i)) continue;
      if (extended) (*extended)[kept] = (*extended)[i];
      if (!values.empty()) values[kept] = values[i];
      if (!integers.empty()) integers[kept] = integers[i];
      ++kept;
    }
    if (extended) extended->resize(kept);
    if (!values.empty()) values.resize(kept);
    if (!integers.empty()) integers.resize(kept);
  }
};

PyResult<StoredValues> stored_values(PyObject* data) {
  StoredValues stored;
  PyResult<std::optional<ArrayView>> view = match_any_dtype(data, 1);
  if (!view) return pending_error();
  if (!*view) {
    view = match_plain_numeric_array(data, 1);
    if (!view) return pending_error();
  }
  if (!*view) {
    PyResult<std::optional<std::vector<long double>>> extended = long_double_values(data);
    if (!extended) return pending_error();
    if (*extended) {
      stored.extended = std::move(**extended);
      return stored;
    }
  }
  if (*view) {
    const ArrayView& array = **view;
    stored.dtype = array.dtype;
    if (array.dtype == ArrayDtype::Int64 || array.dtype == ArrayDtype::UInt64) {
      stored.integers.resize(array.rows());
      for (std::size_t i = 0; i < array.rows(); ++i) {
        std::memcpy(&stored.integers[i], array.data + static_cast<std::ptrdiff_t>(i) * array.strides[0],
                    sizeof(std::uint64_t));
      }
    }
  }
  PyResult<std::vector<double>> values = extract_vector(data);
  if (!values) return pending_error();
  stored.values = std::move(*values);
  return stored;
}

// A value of an integer type narrower than 64 bits, widened exactly to f64, as the two's-complement
// bits it wraps in.
std::uint64_t wrapping_bits(double value) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)); }

// What `x.toarray()` holds at a position stored at `entries` (indices into the stored values, in
// stored order): scipy adds them in that order into a zero of the data's dtype, so float32 and
// longdouble round at every step in their own precision, integers wrap at their width and booleans
// are or-ed.
// (The sum is written to `sum` rather than returned: a union holding a long double passes
// differently between compiler versions, which GCC notes at every such signature.)
void toarray_sum(const StoredValues& stored, std::span<const std::size_t> entries, StoredSum& sum) {
  if (stored.extended) {
    long double total = 0.0L;
    for (std::size_t k : entries) total += (*stored.extended)[k];
    sum = total;
    return;
  }
  support::with_cell_type(stored.dtype, [&]<support::CellType kType>() {
    if constexpr (kType == support::CellType::Float64) {
      double total = 0.0;
      for (std::size_t k : entries) total += stored.values[k];
      sum = total;
    } else if constexpr (kType == support::CellType::Float32) {
      float total = 0.0F;
      for (std::size_t k : entries) total += static_cast<float>(stored.values[k]);
      sum = static_cast<double>(total);
    } else if constexpr (kType == support::CellType::Bool) {
      sum = 1.0;  // every entry listed is true
    } else if constexpr (kType == support::CellType::Int64 || kType == support::CellType::UInt64) {
      std::uint64_t total = 0;
      for (std::size_t k : entries) total += stored.integers[k];
      if constexpr (kType == support::CellType::Int64) {
        sum = static_cast<std::int64_t>(total);
      } else {
        sum = total;
      }
    } else {
      constexpr bool kSigned =
          kType == support::CellType::Int32 || kType == support::CellType::Int16 || kType == support::CellType::Int8;
      constexpr int kBits = kType == support::CellType::Int32 || kType == support::CellType::UInt32   ? 32
                            : kType == support::CellType::Int16 || kType == support::CellType::UInt16 ? 16
                                                                                                        : 8;
      std::uint64_t total = 0;
      for (std::size_t k : entries) total += wrapping_bits(stored.values[k]);
      total &= (std::uint64_t{1} << kBits) - 1;
      const bool negative = kSigned && (total >> (kBits - 1)) != 0;
      sum = negative ? static_cast<double>(total) - std::ldexp(1.0, kBits) : static_cast<double>(total);
    }
  });
}

// The refusal of a sparse input whose data holds complex numbers, as a dense array of them is
// refused: naming its first stored entry where the positions of its entries are listed beside its
// data, else its dtype.
std::unexpected<PyErrorSet> refuse_complex_entries(PyObject* x, PyObject* data, SparseLayout layout) {
  if (layout != SparseLayout::Nonzero) {
    PyResult<EntryPositions> positions = entry_positions(x, layout);
    if (!positions) return pending_error();
    const Py_ssize_t stored = PyObject_Length(data);
    if (stored < 0) return pending_error();
    if (stored > 0 && !positions->rows.empty() && positions->rows.size() == positions->columns.size()) {
      Ref cell = Ref::steal(PySequence_GetItem(data, 0));
      if (!cell) return pending_error();
      const CellLocation where{nullptr, positions->rows.front(), positions->columns.front(), std::nullopt};
      PyResult<std::string> text = cell_refusal_text(where, cell.get(), false, kNumericCellKinds);
      if (!text) return pending_error();
      return raise_type_error(*text);
    }
  }
  return raise_type_error(std::string(kCellRefusal) + "values of dtype " + dtype_text(data) +
                          ", which are complex numbers. " + std::string(kComplexWayOut));
}

}  // namespace

PyResult<SparseBinaryColumns> extract_sparse_binary_columns(PyObject* given) {
  PyResult<ListedEntries> listed = with_listed_entries(given);
  if (!listed) return pending_error();
  PyObject* x = listed->matrix.get();
  Ref shape_object = Ref::steal(PyObject_GetAttrString(x, "shape"));
  if (!shape_object) return pending_error();
  PyResult<std::vector<std::uint64_t>> shape = to_unsigned_list(shape_object.get());
  if (!shape) return pending_error();
  if (shape->size() != 2) return raise_value_error("Sparse inputs must be two-dimensional.");

  Ref data_object = Ref::steal(PyObject_GetAttrString(x, "data"));
  if (!data_object) return pending_error();
  PyResult<bool> complex = is_complex_array(data_object.get());
  if (!complex) return pending_error();
  if (*complex) return refuse_complex_entries(x, data_object.get(), listed->layout);
  PyResult<StoredValues> stored = stored_values(data_object.get());
  if (!stored) return pending_error();
  PyResult<EntryPositions> positions = entry_positions(x, listed->layout);
  if (!positions) return pending_error();
  std::vector<std::uint64_t>& rows = positions->rows;
  std::vector<std::uint64_t>& columns = positions->columns;
  // A stored zero (-0.0 too) is no entry, as `nonzero()` has it, and adds nothing to a sum.
  if (listed->layout == SparseLayout::Nonzero) {
    stored->retain([&](std::size_t i) { return !stored->is_zero(i); });
  } else if (rows.size() == stored->size()) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (stored->is_zero(i)) continue;
      rows[kept] = rows[i];
      columns[kept] = columns[i];
      ++kept;
    }
    rows.resize(kept);
    columns.resize(kept);
    stored->retain([&](std::size_t i) { return !stored->is_zero(i); });
  }
  if (rows.size() != columns.size() || rows.size() != stored->size()) {
    return raise_value_error("Sparse input metadata is inconsistent.");
  }

  SparseBinaryColumns result;
  result.n_rows = (*shape)[0];
  result.n_features = (*shape)[1];
  result.columns.resize(result.n_features);
  bool ones = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= result.n_rows || columns[i] >= result.n_features) {
      return raise_value_error("Sparse input indices are out of bounds.");
    }
    result.columns[columns[i]].push_back(rows[i]);
    ones = ones && stored->is_one(i);
  }
  // Ones, each feature's rows strictly ascending: every position stored once, as scipy's own
  // matrices mostly are, and read as it is.
  const auto stored_once = [](const std::vector<std::size_t>& feature_rows) {
    return std::ranges::adjacent_find(feature_rows, std::ranges::greater_equal{}) == feature_rows.end();
  };
  if (ones && std::ranges::all_of(result.columns, stored_once)) return result;

  // Otherwise per feature its entries (positions in the lists above), sorted by row, keeping the
  // stored order of a row's entries, which is the order they are added in; then in place the rows
  // whose sum is 1.
  for (std::vector<std::size_t>& entries : result.columns) entries.clear();
  for (std::size_t i = 0; i < rows.size(); ++i) result.columns[columns[i]].push_back(i);
  const auto row_of = [&](std::size_t entry) { return rows[entry]; };
  for (std::vector<std::size_t>& entries : result.columns) {
    std::ranges::stable_sort(entries, {}, row_of);
    std::size_t kept = 0;
    for (std::size_t first = 0; first < entries.size();) {
      std::size_t end = first + 1;
      while (end < entries.size() && row_of(entries[end]) == row_of(entries[first])) ++end;
      StoredSum sum;
      toarray_sum(*stored, std::span(entries).subspan(first, end - first), sum);
      const std::size_t row = row_of(entries[first]);
      first = end;
      if (sum_is(sum, 0)) continue;
      if (!sum_is(sum, 1)) {
        return raise_value_error("SparseTable requires binary sparse inputs with stored values equal to 1. x holds " +
                                 shown_sum(sum) +
                                 ", its duplicate entries summed: pass x.toarray() to read values other than 0 and "
                                 "1.");
      }
      entries[kept++] = row;
    }
    entries.resize(kept);
  }
  return result;
}

PyResult<std::size_t> row_count(PyObject* x) {
  PyResult<Ref> height = optional_attribute(x, "height");
  if (!height) return pending_error();
  if (*height) return to_unsigned(height->get());

  PyResult<Ref> shape_object = optional_attribute(x, "shape");
  if (!shape_object) return pending_error();
  if (*shape_object) {
    PyResult<std::vector<std::uint64_t>> shape = to_unsigned_list(shape_object->get());
    if (!shape) return pending_error();
    return shape->empty() ? std::size_t{0} : (*shape)[0];
  }

  const Py_ssize_t length = PyObject_Length(x);
  if (length < 0) return pending_error();
  return static_cast<std::size_t>(length);
}

PyResult<bool> is_polars_lazyframe(PyObject* x) {
  for (const char* method : {"collect", "slice"}) {
    PyResult<Ref> present = optional_attribute(x, method);
    if (!present) return pending_error();
    if (!*present) return false;
  }
  Ref type = Ref::steal(PyObject_GetAttrString(x, "__class__"));
  if (!type) return pending_error();
  Ref name_object = Ref::steal(PyObject_GetAttrString(type.get(), "__name__"));
  if (!name_object) return pending_error();
  PyResult<std::string> name = to_text(name_object.get());
  if (!name) return pending_error();
  Ref module_object = Ref::steal(PyObject_GetAttrString(type.get(), "__module__"));
  if (!module_object) return pending_error();
  PyResult<std::string> module = to_text(module_object.get());
  if (!module) return pending_error();
  return *name == "LazyFrame" && module->starts_with("polars");
}

PyResult<Ref> polars_series_list(PyObject* x) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(x));
  Ref name_object = Ref::steal(PyObject_GetAttrString(type, "__name__"));
  if (!name_object) return pending_error();
  if (!PyUnicode_Check(name_object.get()) || PyUnicode_CompareWithASCIIString(name_object.get(), "Series") != 0) {
    return Ref{};
  }
  Ref module_object = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module_object) return pending_error();
  if (!PyUnicode_Check(module_object.get())) return Ref{};
  PyResult<std::string_view> module = utf8_view(module_object.get());
  if (!module) return pending_error();
  if (*module != "polars" && !module->starts_with("polars.")) return Ref{};
  return call_if_present(x, "to_list");
}

PyResult<bool> is_sparse_input(PyObject* x) {
  PyResult<Ref> getnnz = optional_attribute(x, "getnnz");
  if (!getnnz) return pending_error();
  if (!*getnnz) return is_scipy_sparse_array(x);
  PyResult<Ref> nonzero = optional_attribute(x, "nonzero");
  if (!nonzero) return pending_error();
  return static_cast<bool>(*nonzero);
}

}  // namespace veltrane::python
