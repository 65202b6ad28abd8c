#pragma once

#include "object.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "data/table.h"
#include "numpy_api.h"

namespace veltrane::python {

// Input conversion: data inputs (arrays, data frames, sparse matrices, rows, named columns) into
// plain owned values; single argument values are parsed by argument_parsing.h. Every function takes a borrowed object,
// probes it in a fixed order (NumPy arrays of float64, bool, int64 and int32 first, then the
// conversion methods of data-frame, sparse-matrix and array libraries, then plain iteration) and
// returns a copy that holds no Python object, or raises. A plain array of another numeric dtype
// (float32, int8, int16, unsigned) that the probes hand to iteration is read in place instead,
// which gives the same values (see `match_plain_numeric_array`). A probe "has m" reads the attribute;
// only an AttributeError means it is absent. Conversion methods that lead back into a conversion
// are followed at most kMaxConversionDepth times, so an object whose conversion returns an object
// that converts back to it raises RecursionError instead of recursing without end.

inline constexpr int kMaxConversionDepth = 32;

// Rows of f64 in column order; widths are checked by the consumers.
using RowMatrix = std::vector<std::vector<double>>;

// A two-dimensional NumPy array found by the matrix conversion, read in place while `owner` is
// held and no Python code runs.
struct HeldArray {
  Ref owner;
  ArrayView view;
};

// What the matrix conversion found: a NumPy array to read in place, or rows built from anything
// else.
using MatrixSource = std::variant<RowMatrix, HeldArray>;

// Column name -> values, ascending by the names' bytes.
using NamedColumns = std::map<std::string, std::vector<double>>;

struct SparseBinaryColumns {
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
  // Per feature the rows holding 1, in the order the input's nonzero() lists them.
  std::vector<std::vector<std::size_t>> columns;
};

// One Python value as f64: None NaN, bools 1.0 / 0.0, else the interpreter's float conversion; a
// complex value, which that conversion would cut to its real part, is refused as Python refuses
// a complex for a float.
PyResult<double> numeric_cell(PyObject* value);

// The interpreter's float conversion of `value`, with OverflowError for a number that converts to
// an infinity without being one (Decimal("1e400")), as for an int beyond every float64.
PyResult<double> float_in_range(PyObject* value);

// The conversions of numeric inputs refuse a cell of `x` (a row's cell or a named column's) that
// is no number with an error starting with this, which names the cell, its column and row and
// the way out: a TypeError for a cell of another kind, an OverflowError for an integer beyond
// every float64. A text cell's refusal starts with kTextCellRefusal and names the way to train on
// text, pandas' missing value (pandas.NA)'s with kMissingCellRefusal and names the way to NaN.
inline constexpr std::string_view kCellRefusal = "x holds ";
inline constexpr std::string_view kTextCellRefusal = "x holds text in column ";
inline constexpr std::string_view kMissingCellRefusal = "x holds pandas.NA in column ";
// The refusal of a NumPy array of more than two dimensions as `x` starts with this.
inline constexpr std::string_view kDimensionRefusal = "x is a NumPy array of ";
// Whether `value` is pandas' own missing value (pandas.NA), which its nullable and string columns
// hold for a missing cell. Judged by its type's name and module, so pandas is never imported or
// asked; a pending exception stays pending.
bool is_pandas_missing(PyObject* value);
// Whether iterating `x` can start: what `PyObject_GetIter` asks, without making the iterator.
bool is_iterable(PyObject* x);
// What a refusal says a value of the wrong kind is, after "but ": "its type is numpy.float64", or
// "it is a zero-dimensional NumPy array", whose type would not tell it from the arrays taken.
std::string described_kind(PyObject* value);
// A refused cell as a refusal shows it: its repr, cut to 40 characters, as a refusal names the
// cell and need not print a whole list. Only a refusal asks: a failure gives "?".
std::string shown_cell(PyObject* cell);
// The refusal of a dict of columns given as `x` whose column is of the wrong kind (a set, a
// mapping, an iterator, a single value among columns, an array of more than one dimension)
// starts with this, followed by the column's name.
inline constexpr std::string_view kColumnRefusal = "x is a dict of columns, but its column ";
// The refusal of columns of unequal lengths given as `x` (a dict's, or those a data frame converts
// to) starts with this, and names the first column and the first of another length, with their
// lengths: a ValueError.
inline constexpr std::string_view kColumnLengthRefusal = "x holds columns of unequal lengths: ";
// That refusal when `lengths` (each column's name and length, in the order the input gives them)
// are not all equal; nothing otherwise.
PyResult<void> check_column_lengths(std::span<const std::pair<std::string, std::size_t>> lengths);
// Whether the pending exception is one of those refusals of `x`'s cells, columns, column lengths
// or dimensions, which no other reading of the same input avoids; the exception stays pending.
bool input_refused();

// Where a cell of the input `x` lies, for a refusal to name it: row `row`, column `column` of
// `origin` (the input as given; its own name for the column is shown when it names its columns),
// or, when `key` is set, row `row` of the column of that name (a dict's key).
struct CellLocation {
  PyObject* origin = nullptr;
  std::size_t row = 0;
  std::size_t column = 0;
  std::optional<std::string> key;
};
// The words of the refusal of a cell of `x` that no model reads as a number: "x holds {cell} in
// column {c} at row {r}, which {why}". `why` says what a number beyond every float64
// (`too_large`), a date or time, a complex number and a cell holding values are and the way out;
// a cell of any other kind "is not a number ({its type}). " followed by `other_kind`. The text
// only: the caller raises (a TypeError, an OverflowError for `too_large`).
PyResult<std::string> cell_refusal_text(const CellLocation& where, PyObject* cell, bool too_large,
                                        std::string_view other_kind);
// The refusal of binary data (bytes, a bytearray, a memoryview, a NumPy array of raw bytes) given
// as `x`, or as its row `row`, starting with kCellRefusal: read as rows it would be the numbers of
// its bytes.
std::string binary_data_refusal_text(PyObject* value, std::optional<std::size_t> row);
// The refusal of a NumPy array `x` of more than two dimensions given as `x`, starting with
// kDimensionRefusal: its shape, and the way to rows.
std::string dimension_refusal_text(PyObject* x, int dimensions);


// A dict given as `x` holds named columns, read by their names "f0", "f1", ... as a prediction
// reads them (one per feature, in any order; other names are refused), so that a model trained on
// a dict predicts from the same dict. A NumPy array of more than two dimensions is refused.
PyResult<RowMatrix> extract_matrix(PyObject* x);
// The probes of `extract_matrix`, stopping at a two-dimensional NumPy array instead of copying it
// into rows.
PyResult<MatrixSource> extract_matrix_source(PyObject* x);
// The array's columns as a table reads them, one array column per feature, read in place: valid
// only while the view is. An array without rows has no columns, as rows would give none. Runs no
// Python code.
data::FeatureColumnSource array_column_source(const ArrayView& view);
PyResult<RowMatrix> extract_matrix_from_rows(PyObject* x);
PyResult<RowMatrix> extract_matrix_from_columns(PyObject* columns);
PyResult<std::vector<double>> extract_vector(PyObject* x);
// `extract_vector` for the targets `y`: a cell that is no number, or a `y` that is no collection,
// is refused with a TypeError that names `y`, the row and the ways targets are given.
PyResult<std::vector<double>> extract_target_vector(PyObject* y);
PyResult<NamedColumns> extract_named_columns(PyObject* x);
// A dict is named columns, whatever its keys: iterated as rows or as one row it would be read as
// its keys (an int-keyed dict as the single row of its keys), so every key must be a str.
PyResult<void> check_column_names(PyObject* dict);
// Read as `x.toarray()` holds it: the entries stored at one position added up as scipy adds them
// (in their stored order, in the data's dtype: 64-bit integers wrapping, a longdouble in its own
// precision), then zeros dropped; a value other than 1 left is refused naming `x` and
// `x.toarray()`, and complex data is refused naming `x` as a dense array of it is. `x` is never changed. A `format` other than csr, csc and
// coo (scipy's dok, lil, dia and bsr keep their values in other layouts) is read from `x.tocsr()`.
PyResult<SparseBinaryColumns> extract_sparse_binary_columns(PyObject* x);
PyResult<std::vector<std::uint64_t>> extract_index_vector(PyObject* x);
PyResult<std::size_t> row_count(PyObject* x);
PyResult<bool> is_polars_lazyframe(PyObject* x);

// `x.to_list()` when x is a Polars Series (its type is named "Series" and defined in polars or a
// submodule), else an empty reference. A Series offers neither `to_pylist` nor `tolist`; this is
// its list form for target probing. The type is judged first, so no other object has an attribute
// read here.
PyResult<Ref> polars_series_list(PyObject* x);

// Whether x offers both `getnnz` and `nonzero`, the mark of a sparse matrix, or is one of scipy's
// sparse arrays, which follow the same rules.
PyResult<bool> is_sparse_input(PyObject* x);

// The items of a dict (or subclass) with their own references, in the dict's order, taken before
// any user code runs. `verify_unchanged` refuses a dict that was changed meanwhile, so a dict
// mutated by the conversion of its own values is never read half old, half new.
class DictSnapshot {
 public:
  explicit DictSnapshot(PyObject* dict);
  const std::vector<std::pair<Ref, Ref>>& items() const { return items_; }
  PyResult<void> verify_unchanged() const;

 private:
  Ref dict_;
  std::vector<std::pair<Ref, Ref>> items_;
};

// The values of a dict given as `x`, in feature order: its keys must be the names "f0", "f1", ...
// of as many features, in any order, as a dict of columns is read by name wherever `x` is taken.
// A key that is not a str, or a missing name, is refused naming `x`.
PyResult<std::vector<Ref>> columns_by_feature(const DictSnapshot& snapshot);
// Whether a dict's values are columns (any value is a collection) rather than the cells of one
// row (none is). In columns, a value that is a single cell is refused, naming `x` and its column:
// one value among columns is a mistake, whichever value came first. `is_cell` tells a single cell.
PyResult<bool> dict_holds_columns(const DictSnapshot& snapshot, PyResult<bool> (*is_cell)(PyObject*));
// Refuses a value of a dict of columns that holds no cells in row order: a set, a mapping, an
// iterator or generator, or a NumPy array of more dimensions than one column has (one, or two
// with one of them 1), naming `x` and the column `key`.
PyResult<void> check_column_kind(PyObject* column, std::string_view key);

}  // namespace veltrane::python
