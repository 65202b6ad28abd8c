#pragma once

#include "object.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "support/typed_cell.h"

namespace veltrane::python {

// The element types the conversions read straight from array memory: the four that the NumPy
// probes match, and the other numeric types of a plain array whose values the element-by-element
// conversion would widen exactly as the in-place read does.
using ArrayDtype = support::CellType;

// A NumPy array's memory as read in place: one or two dimensions, any strides. Valid while the
// caller holds a reference to the array and runs no Python code.
struct ArrayView {
  ArrayDtype dtype = ArrayDtype::Float64;
  int ndim = 1;
  std::size_t shape[2] = {0, 1};
  std::ptrdiff_t strides[2] = {0, 0};
  const char* data = nullptr;

  std::size_t rows() const { return shape[0]; }
  std::size_t columns() const { return ndim == 2 ? shape[1] : 1; }
  std::size_t size() const { return rows() * columns(); }

  // The element at (row, column) as f64 (see support/typed_cell.h).
  double value(std::size_t row, std::size_t column = 0) const {
    const char* cell = data + static_cast<std::ptrdiff_t>(row) * strides[0] +
                       (ndim == 2 ? static_cast<std::ptrdiff_t>(column) * strides[1] : 0);
    return support::read_cell(dtype, cell);
  }

  std::int64_t integer(std::size_t row) const {
    const char* cell = data + static_cast<std::ptrdiff_t>(row) * strides[0];
    if (dtype == ArrayDtype::Int32) {
      std::int32_t v;
      std::memcpy(&v, cell, sizeof v);
      return v;
    }
    std::int64_t v;
    std::memcpy(&v, cell, sizeof v);
    return v;
  }
};

// The NumPy probe: a view when `object` is a NumPy array (or subclass) with exactly `ndim`
// dimensions and a dtype equivalent to `dtype` (native byte order), else nothing. When NumPy has
// not been imported no object can be an array, so NumPy is not loaded for the answer. The array
// interface is looked up on first use; a failure to load it is the error.
PyResult<std::optional<ArrayView>> match_array(PyObject* object, ArrayDtype dtype, int ndim);

// A view of `object` when it is a plain NumPy array (the array type itself, not a subclass, whose
// iteration could differ from its memory) with exactly `ndim` dimensions, native byte order and a
// numeric dtype that no NumPy probe matches but that reads in place: float32, int8, int16 and the
// unsigned integers. Iterating such an array and taking float() of every scalar gives exactly the
// values the view reads, so a conversion that would do that reads the memory instead.
PyResult<std::optional<ArrayView>> match_plain_numeric_array(PyObject* object, int ndim);

// Whether `object` is a NumPy array of any dtype and shape.
PyResult<bool> is_numpy_array(PyObject* object);
// Whether `object` is a NumPy array of one dimension, of any dtype.
PyResult<bool> is_one_dimensional_numpy_array(PyObject* object);
// Whether `object` is a NumPy array of no dimension (one value, which cannot be iterated).
PyResult<bool> is_zero_dimensional_numpy_array(PyObject* object);

// The number of dimensions of `object` when it is a NumPy array of any dtype, else -1.
PyResult<int> numpy_dimension_count(PyObject* object);

// NumPy scalars that a float conversion reads although they hold no real number (a complex value
// converts to its real part, with only a warning), or that it refuses in words that do not say
// what they are (dates and times, and raw bytes, a void scalar without fields, which it reads as
// text). Other for every other object, and without NumPy loaded.
enum class NumpyScalarKind { Other, Complex, DateOrTime, RawBytes };
PyResult<NumpyScalarKind> numpy_scalar_kind(PyObject* object);

// Whether `object` is a NumPy array of datetime64 or timedelta64 values.
PyResult<bool> is_date_or_time_array(PyObject* object);

// Whether `object` is a NumPy array of raw bytes: a void dtype without fields ("V8"), whose cells
// are no numbers. A structured array (a void dtype with fields) is not one.
PyResult<bool> is_raw_bytes_array(PyObject* object);

// Whether `object` is a NumPy array of complex numbers.
PyResult<bool> is_complex_array(PyObject* object);

// The values of `object` when it is a one-dimensional NumPy array of longdouble that float64 does
// not hold exactly (a wider type than float64 here), read as the platform's long double, which is
// NumPy's longdouble; else nothing.
PyResult<std::optional<std::vector<long double>>> long_double_values(PyObject* object);

// The values of `array`, a NumPy array, as a plain one-dimensional array (not of a subclass) in
// logical order: a view when its memory allows, else a copy.
PyResult<Ref> flattened_array(PyObject* array);

// Loads the NumPy array interface (importing NumPy) if it is not loaded yet.
PyResult<void> ensure_numpy_api();

// A one-dimensional float64 array over the vector's own memory, without a copy: the vector moves
// into a capsule that becomes the array's base, so the memory lives exactly as long as the array.
PyResult<Ref> new_vector_array(std::vector<double> values);

// A C-ordered float64 array of shape (rows, columns) over the vector's own memory, row after
// row, in the same way.
PyResult<Ref> new_matrix_array(std::vector<double> values, std::size_t rows, std::size_t columns);

// A new C-ordered float64 array of shape (rows, columns), uninitialised; `data` receives its
// buffer, which the caller fills before any Python code can see the array.
PyResult<Ref> new_matrix_array(std::size_t rows, std::size_t columns, double*& data);

}  // namespace veltrane::python
