#pragma once

#include "object.h"

#include <string>
#include <variant>
#include <vector>

namespace veltrane::python {

// One categorical input cell: missing (None, NaN), a text category, or a number (booleans as
// 1.0 / 0.0, never NaN).
struct CategoricalCell {
  struct Missing {
    bool operator==(const Missing&) const = default;
  };
  std::variant<Missing, std::string, double> value;

  static CategoricalCell missing() { return {Missing{}}; }
  static CategoricalCell text(std::string text) { return {std::move(text)}; }
  static CategoricalCell number(double number) { return {number}; }
  bool operator==(const CategoricalCell&) const = default;
};

using CategoricalRows = std::vector<std::vector<CategoricalCell>>;

// The categorical rows of `x`: `collect`, then `to_pylist()` rows, then `to_dict("list")`
// columns (a failing call falls through), then `__array__`, then plain iteration of rows of
// cells. There are no NumPy dtype probes.
PyResult<CategoricalRows> extract_categorical_matrix(PyObject* x);
PyResult<CategoricalRows> extract_categorical_matrix_from_rows(PyObject* x);
PyResult<CategoricalCell> extract_categorical_scalar(PyObject* value);

}  // namespace veltrane::python
