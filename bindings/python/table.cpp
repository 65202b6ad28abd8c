/*
 * Defines the Python class Table: a data table that is built once from Python inputs and exposed
 * through read-only properties. table_new binds (x, y, canaries, bins), parses the options, builds
 * the table with build_table and constructs it in place inside the allocated object. table_dealloc
 * destroys it by hand before freeing the object. table_type creates the class object lazily and
 * caches it in a file-level pointer that held_table also reads, so held_table finds no Table until
 * table_type has run.
 */
#include "table.h"

#include <array>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "argument_binder.h"
#include "argument_parsing.h"
#include "errors.h"
#include "input_conversion.h"
#include "train_options.h"
#include "training_data.h"

namespace veltrane::python {

namespace {

// Null until table_type succeeds; held_table relies on this to return null for every object before
// then.
PyTypeObject* table_type_object = nullptr;

constexpr std::array<std::string_view, 4> kTableParameters = {"x", "y", "canaries", "bins"};
// The 1 makes x the only required parameter; y, canaries and bins may be omitted.
constexpr Signature kTableSignature{"Table.__new__()", kTableParameters, 1};

PyTable* as_table(PyObject* self) { return reinterpret_cast<PyTable*>(self); }

// The table of `Table(x, y, canaries, bins)`, built with the interpreter lock held.
PyResult<data::Table> build_table(PyObject* x, PyObject* y, std::size_t canaries, const data::NumericBins& bins) {
  // Built on every physical core this thread may run on; the table is the same for any thread count.
  std::shared_ptr<support::Pool> pool = table_building_pool(support::physical_core_count());
  // With targets, the training-table builder does the work and keeps raw values. String targets
  // are refused once the table is built, because PyTable has no field for labels.
  if (y != nullptr) {
    PyResult<TrainingTable> built = build_training_table(x, y, canaries, bins, data::RawValues::Keep, pool.get());
    if (!built) return pending_error();
    if (built->labels) {
      return raise_value_error("Table does not support string targets; pass raw inputs to train(...) instead.");
    }
    return std::move(built->table);
  }
  // Without targets every target is 0.0 and no canary columns are made, whatever `canaries` says.
  if (const data::Table* held = held_table(x)) {
    // Fixed bins given together with a Table are refused; any other bins value lets the table be
    // copied as it is.
    if (std::holds_alternative<data::NumericBins::Fixed>(bins.value)) {
      return raise_value_error("bins must be omitted when x is already a Table.");
    }
    return data::Table(*held);
  }
  PyResult<bool> sparse = is_sparse_input(x);
  if (!sparse) return pending_error();
  if (*sparse) {
    PyResult<SparseBinaryColumns> columns = extract_sparse_binary_columns(x);
    if (!columns) return pending_error();
    // One target of 0.0 per row and 0 canaries, so a sparse Table without y has no canary columns.
    std::vector<double> targets(columns->n_rows, 0.0);
    auto built = data::SparseTable::from_sparse_binary_columns_with_options(
        columns->n_rows, columns->n_features, std::move(columns->columns), std::move(targets), 0, bins);
    if (!built) return raise_core_error(built.error());
    return data::Table(std::move(*built));
  }
  PyResult<MatrixSource> source = extract_matrix_source(x);
  if (!source) return pending_error();
  // A NumPy array is read column by column from its own memory, without first being copied into
  // rows.
  if (auto* held = std::get_if<HeldArray>(&*source)) {
    data::TableFeatures features =
        data::TableFeatures::from_source(array_column_source(held->view), bins, data::RawValues::Keep, pool.get());
    std::vector<double> targets(features.n_rows(), 0.0);
    auto built = data::Table::from_features(std::move(features), std::move(targets), 0, pool.get());
    if (!built) return raise_core_error(built.error());
    return std::move(*built);
  }
  // Any other source is a row matrix, which is moved into the table builder.
  RowMatrix& rows = std::get<RowMatrix>(*source);
  std::vector<double> targets(rows.size(), 0.0);
  auto built = data::Table::with_options(std::move(rows), std::move(targets), 0, bins, pool.get());
  if (!built) return raise_core_error(built.error());
  return std::move(*built);
}

PyObject* table_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry_point([&]() -> PyResult<Ref> {
    // Arguments are checked in the order canaries, then bins, then data, so an invalid option is
    // reported before any data is converted.
    PyResult<BoundArguments> bound = bind_tuple_call(kTableSignature, args, kwargs);
    if (!bound) return pending_error();
    const BoundArguments& slots = *bound;
    // The 2 is the default used when canaries is omitted, matching the class's text signature.
    PyResult<std::uint64_t> canaries = unsigned_argument("canaries", slots[2].get(), 2);
    if (!canaries) return pending_error();
    PyResult<data::NumericBins> bins = parse_bins(given(slots[3]));
    if (!bins) return pending_error();
    PyResult<data::Table> table = build_table(slots[0].get(), given(slots[1]), *canaries, *bins);
    if (!table) return pending_error();

    // The object is allocated only after the table is built, so a failed build leaves no half-made
    // object.
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return pending_error();
    // tp_alloc gives memory with no Table constructed in it, so placement new builds one;
    // table_dealloc runs the matching destructor.
    new (&as_table(self.get())->table) data::Table(std::move(*table));
    return self;
  });
}

void table_dealloc(PyObject* self) {
  // The type is read before the object is freed. A heap type holds a reference from each instance,
  // and that reference is released last.
  PyTypeObject* type = Py_TYPE(self);
  as_table(self)->table.~Table();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* get_kind(PyObject* self, void*) {
  return run_entry_point([&]() { return new_text(as_table(self)->table.kind()); });
}

PyObject* get_n_rows(PyObject* self, void*) { return PyLong_FromSize_t(as_table(self)->table.n_rows()); }

PyObject* get_n_features(PyObject* self, void*) { return PyLong_FromSize_t(as_table(self)->table.n_features()); }

PyObject* get_canaries(PyObject* self, void*) { return PyLong_FromSize_t(as_table(self)->table.canaries()); }

// Every entry has a null setter, so the properties are read-only and the table stays as
// constructed.
PyGetSetDef table_getters[] = {
    {"kind", get_kind, nullptr, nullptr, nullptr},
    {"n_rows", get_n_rows, nullptr, nullptr, nullptr},
    {"n_features", get_n_features, nullptr, nullptr, nullptr},
    {"canaries", get_canaries, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot table_slots[] = {
    {Py_tp_doc, const_cast<char*>("Table(x, y=None, canaries=2, bins=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(table_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {Py_tp_getset, table_getters},
    {0, nullptr},
};

// Py_TPFLAGS_IMMUTABLETYPE forbids setting attributes on the class; the basic size is exactly
// PyTable.
PyType_Spec table_spec = {
    "veltrane._core.Table",
    sizeof(PyTable),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    table_slots,
};

}  // namespace

PyResult<PyTypeObject*> table_type() {
  // Created on the first call and then cached. A failed creation leaves the pointer null, so the
  // next call tries again.
  if (table_type_object == nullptr) {
    PyObject* type = PyType_FromSpec(&table_spec);
    if (type == nullptr) return pending_error();
    table_type_object = reinterpret_cast<PyTypeObject*>(type);
  }
  return table_type_object;
}

const data::Table* held_table(PyObject* object) {
  // The cached type is only compared here, never created, so before table_type has run every
  // object gives null.
  if (table_type_object == nullptr || !PyObject_TypeCheck(object, table_type_object)) return nullptr;
  return &as_table(object)->table;
}

}  // namespace veltrane::python
