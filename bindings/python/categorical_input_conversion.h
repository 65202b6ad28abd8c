#pragma once

#include "object.h"

#include "data/categorical.h"

namespace veltrane::python {

// Cells are missing (None, NaN, pandas.NA), a text category, or a number (booleans as 1.0 / 0.0;
// never NaN, which becomes missing).
using data::CategoricalRows;

// The categorical rows of `x`: `collect`, then `to_pylist()` rows (a row given as a dict read as
// its values), then `to_dict("list")` columns (a failing call falls through), then `__array__`,
// then plain iteration of rows of cells. There are no NumPy dtype probes. Sparse input (as
// `is_sparse_input` tells it), an input that cannot be iterated as rows and a row that is text or
// a single value are refused, naming `x` and what to pass.
PyResult<CategoricalRows> extract_categorical_matrix(PyObject* x);
PyResult<CategoricalRows> extract_categorical_matrix_from_rows(PyObject* x);
PyResult<data::CategoricalValue> extract_categorical_scalar(PyObject* value);

}  // namespace veltrane::python
