#pragma once

#include "object.h"

#include "data/table.h"

namespace veltrane::python {

// The Python class Table: one data table, built by the constructor and never changed.
struct PyTable {
  PyObject_HEAD
  data::Table table;
};

// The class object, created on first use and kept for the life of the process.
PyResult<PyTypeObject*> table_type();

// The table held by a Table object, or null when `object` is not one.
const data::Table* held_table(PyObject* object);

}  // namespace veltrane::python
