// The only file that includes NumPy's headers. The array interface table is filled here on first
// use, from the "_ARRAY_API" capsule of NumPy's multiarray module, instead of at import, so that
// importing the extension does no work beyond creating its classes.
#include "numpy_api.h"

// Defining the unique symbol without NO_IMPORT_ARRAY makes NumPy's header define the table pointer
// in this file. load_numpy_api fills that pointer, and every PyArray_ macro below calls through
// it.
#define PY_ARRAY_UNIQUE_SYMBOL veltrane_numpy_array_api
// The deprecated struct-field API is turned off, so array fields are read only through accessor
// macros such as PyArray_DESCR, PyArray_DIM and PyArray_STRIDE.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "errors.h"
#include "support/check.h"

namespace veltrane::python {

namespace {

// Set by ensure_numpy_api only after the whole load and both version checks have passed, so a
// failed load is tried again on the next call. Nothing here ever clears it.
bool api_loaded = false;

// Reads the leading decimal digits of __version__ as the major version. For "2.0.1", '2' gives 2,
// then '.' stops the loop. For "1.26.4" the result is 1. At most seven digits are accumulated,
// which keeps the long from overflowing.
PyResult<long> numpy_major_version(PyObject* numpy) {
  Ref version = Ref::steal(PyObject_GetAttrString(numpy, "__version__"));
  if (!version) return pending_error();
  if (!PyUnicode_Check(version.get())) return raise(PyExc_RuntimeError, "numpy.__version__ is not a str");
  PyResult<std::string_view> text = utf8_view(version.get());
  if (!text) return pending_error();
  long major = 0;
  std::size_t digits = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') break;
    major = major * 10 + (c - '0');
    if (++digits > 6) break;
  }
  // A version text that starts with a non-digit, or an empty one, gives no number at all.
  if (digits == 0) return raise(PyExc_RuntimeError, "numpy.__version__ does not start with a version number");
  return major;
}

PyResult<void> load_numpy_api() {
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return pending_error();
  PyResult<long> major = numpy_major_version(numpy.get());
  if (!major) return pending_error();
  // The multiarray module that carries the capsule is numpy._core.multiarray for major version 2
  // and above, and numpy.core.multiarray below that.
  const char* module_name = *major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
  Ref multiarray = Ref::steal(PyImport_ImportModule(module_name));
  if (!multiarray) return pending_error();
  Ref capsule = Ref::steal(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
  if (!capsule) return pending_error();
  if (!PyCapsule_CheckExact(capsule.get())) return raise(PyExc_RuntimeError, "_ARRAY_API is not a PyCapsule object");
  // With a null name, PyCapsule_GetPointer succeeds only for a capsule whose own name is null.
  // Otherwise it raises and returns null, which is handled on the next line.
  void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (table == nullptr) return pending_error();

  // The table is installed before the checks because PyArray_GetNDArrayCVersion and
  // PyArray_GetNDArrayCFeatureVersion are themselves macros that call through it.
  PyArray_API = table;
  // NPY_VERSION is the ABI version this module was compiled against. A runtime that reports a
  // higher one is refused, and the table is reset to null so no later macro calls through it.
  // api_loaded stays false.
  if (NPY_VERSION < PyArray_GetNDArrayCVersion()) {
    PyArray_API = nullptr;
    return raise(PyExc_RuntimeError, "the installed NumPy has a newer, incompatible array ABI");
  }
  // The runtime's feature version is stored where NumPy's headers expect it. It must be at least
  // the feature level this module was compiled for.
  PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
  if (NPY_FEATURE_VERSION > PyArray_RUNTIME_VERSION) {
    PyArray_API = nullptr;
    return raise(PyExc_RuntimeError, "the installed NumPy is older than the array interface this module needs");
  }
  return {};
}

// Maps each cell type to its NumPy type number, for PyArray_DescrFromType in match_array. A value
// that matches no case falls back to float64.
int type_number(ArrayDtype dtype) {
  switch (dtype) {
    case ArrayDtype::Float64:
      return NPY_FLOAT64;
    case ArrayDtype::Bool:
      return NPY_BOOL;
    case ArrayDtype::Int64:
      return NPY_INT64;
    case ArrayDtype::Int32:
      return NPY_INT32;
    case ArrayDtype::Float32:
      return NPY_FLOAT32;
    case ArrayDtype::Int16:
      return NPY_INT16;
    case ArrayDtype::Int8:
      return NPY_INT8;
    case ArrayDtype::UInt64:
      return NPY_UINT64;
    case ArrayDtype::UInt32:
      return NPY_UINT32;
    case ArrayDtype::UInt16:
      return NPY_UINT16;
    case ArrayDtype::UInt8:
      return NPY_UINT8;
  }
  return NPY_FLOAT64;
}

// With NumPy loaded, whether `object` is an array; without it, no object can be one.
PyResult<bool> is_array_if_loaded(PyObject* object) {
  // Without the interface, the module dictionary is consulted without importing anything: if numpy
  // is not in it, no object can be an array. A program that never imported NumPy therefore pays
  // nothing. Once numpy is present, the interface is loaded, and a load failure becomes the error.
  if (!api_loaded) {
    if (PyDict_GetItemString(PyImport_GetModuleDict(), "numpy") == nullptr) return false;
    PyResult<void> loaded = ensure_numpy_api();
    if (!loaded) return pending_error();
  }
  // PyArray_Check also accepts subclasses of ndarray.
  return PyArray_Check(object) != 0;
}

}  // namespace

// Idempotent: after the first success it returns at once, and a failure leaves the flag unset so
// the load can be retried.
PyResult<void> ensure_numpy_api() {
  if (api_loaded) return {};
  PyResult<void> loaded = load_numpy_api();
  if (!loaded) return pending_error();
  api_loaded = true;
  return {};
}

PyResult<bool> is_numpy_array(PyObject* object) { return is_array_if_loaded(object); }

PyResult<int> numpy_dimension_count(PyObject* object) {
  PyResult<bool> array = is_array_if_loaded(object);
  if (!array) return pending_error();
  // -1 keeps non-arrays apart from a zero-dimensional array, whose count is 0.
  return *array ? PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) : -1;
}

PyResult<bool> is_one_dimensional_numpy_array(PyObject* object) {
  PyResult<int> dimensions = numpy_dimension_count(object);
  if (!dimensions) return pending_error();
  return *dimensions == 1;
}

PyResult<NumpyScalarKind> numpy_scalar_kind(PyObject* object) {
  // An array is no scalar; asking whether one could be loads the interface as the probes do.
  PyResult<bool> array = is_array_if_loaded(object);
  if (!array) return pending_error();
  // If NumPy was never imported, is_array_if_loaded did not load the interface, so
  // PyArray_IsScalar cannot be used. Every object is then Other.
  if (!api_loaded || *array) return NumpyScalarKind::Other;
  if (PyArray_IsScalar(object, ComplexFloating)) return NumpyScalarKind::Complex;
  if (PyArray_IsScalar(object, Datetime) || PyArray_IsScalar(object, Timedelta)) return NumpyScalarKind::DateOrTime;
  // A void scalar with fields is a structured record and stays Other. Only a fieldless void counts
  // as raw bytes.
  if (PyArray_IsScalar(object, Void)) {
    // PyArray_DescrFromScalar returns a new reference, so it is released before the result is
    // returned.
    PyArray_Descr* dtype = PyArray_DescrFromScalar(object);
    if (dtype == nullptr) return pending_error();
    const bool fields = PyDataType_HASFIELDS(dtype);
    Py_DECREF(dtype);
    if (!fields) return NumpyScalarKind::RawBytes;
  }
  return NumpyScalarKind::Other;
}

PyResult<bool> is_date_or_time_array(PyObject* object) {
  PyResult<bool> array = is_array_if_loaded(object);
  if (!array) return pending_error();
  if (!*array) return false;
  // 'M' is the kind of datetime64 and 'm' the kind of timedelta64. PyArray_DESCR borrows the
  // descriptor, so nothing is released here.
  const char kind = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(object))->kind;
  return kind == 'M' || kind == 'm';
}

PyResult<bool> is_raw_bytes_array(PyObject* object) {
  PyResult<bool> array = is_array_if_loaded(object);
  if (!array) return pending_error();
  if (!*array) return false;
  PyArray_Descr* dtype = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(object));
  return dtype->type_num == NPY_VOID && !PyDataType_HASFIELDS(dtype);
}

PyResult<bool> is_complex_array(PyObject* object) {
  PyResult<bool> array = is_array_if_loaded(object);
  if (!array) return pending_error();
  return *array && PyArray_ISCOMPLEX(reinterpret_cast<PyArrayObject*>(object));
}

PyResult<std::optional<std::vector<long double>>> long_double_values(PyObject* object) {
  using Values = std::optional<std::vector<long double>>;
  // Where long double has no more mantissa bits than double, float64 already holds every value. No
  // array is read in that case, and NumPy is not loaded.
  if constexpr (std::numeric_limits<long double>::digits <= std::numeric_limits<double>::digits) return Values{};
  PyResult<bool> is_array = is_array_if_loaded(object);
  if (!is_array) return pending_error();
  if (!*is_array) return Values{};
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(array) != 1) return Values{};
  PyArray_Descr* wanted = PyArray_DescrFromType(NPY_LONGDOUBLE);
  if (wanted == nullptr) return pending_error();
  // The array's descriptor is compared for equivalence with a new longdouble descriptor, which is
  // released straight away. An array of any other dtype gives nothing.
  const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), wanted) != 0;
  Py_DECREF(wanted);
  if (!equivalent) return Values{};
  // Each cell is copied with memcpy while the pointer steps by the stride. This handles unaligned,
  // strided and reversed views. For a[::-2] over five cells, the length is 3 and the stride is
  // negative. A zero-length array reads no memory.
  std::vector<long double> values(static_cast<std::size_t>(PyArray_DIM(array, 0)));
  const char* cell = static_cast<const char*>(PyArray_DATA(array));
  for (long double& value : values) {
    std::memcpy(&value, cell, sizeof value);
    cell += PyArray_STRIDE(array, 0);
  }
  return Values{std::move(values)};
}

PyResult<Ref> flattened_array(PyObject* array) {
  if (!ensure_numpy_api()) return pending_error();
  // Viewing the array as the base ndarray type first makes the raveled result a plain array, not
  // the caller's subclass.
  Ref plain = Ref::steal(PyArray_View(reinterpret_cast<PyArrayObject*>(array), nullptr, &PyArray_Type));
  if (!plain) return pending_error();
  // Raveling in C order returns a view when the memory is contiguous in that order, and a copy
  // otherwise. The caller must pass an ndarray, because nothing here checks the type.
  Ref flat = Ref::steal(PyArray_Ravel(reinterpret_cast<PyArrayObject*>(plain.get()), NPY_CORDER));
  if (!flat) return pending_error();
  return flat;
}

PyResult<bool> is_zero_dimensional_numpy_array(PyObject* object) {
  PyResult<int> dimensions = numpy_dimension_count(object);
  if (!dimensions) return pending_error();
  return *dimensions == 0;
}

namespace {

// shape and strides hold two axes, so ndim must be 1 or 2; the callers copy it from their own
// argument. With ndim 1, shape[1] keeps its default of 1, so columns() is 1.
ArrayView view_of(PyArrayObject* array, ArrayDtype dtype, int ndim) {
  ArrayView view;
  view.dtype = dtype;
  view.ndim = ndim;
  view.data = static_cast<const char*>(PyArray_DATA(array));
  for (int axis = 0; axis < ndim; ++axis) {
    view.shape[axis] = static_cast<std::size_t>(PyArray_DIM(array, axis));
    view.strides[axis] = PyArray_STRIDE(array, axis);
  }
  return view;
}

// The in-place type of a plain array's elements beyond the four probed ones, by kind and size.
std::optional<ArrayDtype> plain_numeric_dtype(PyArrayObject* array) {
  // Examples of the mapping: a uint16 array has kind 'u' and itemsize 2, giving UInt16. float16
  // (kind 'f', size 2) and any kind or size not listed give nothing. Those arrays are left to the
  // element-by-element path.
  const char kind = PyArray_DESCR(array)->kind;
  const npy_intp size = PyArray_ITEMSIZE(array);
  if (kind == 'f' && size == 4) return ArrayDtype::Float32;
  if (kind == 'i' && size == 2) return ArrayDtype::Int16;
  if (kind == 'i' && size == 1) return ArrayDtype::Int8;
  if (kind == 'u') {
    switch (size) {
      case 8:
        return ArrayDtype::UInt64;
      case 4:
        return ArrayDtype::UInt32;
      case 2:
        return ArrayDtype::UInt16;
      case 1:
        return ArrayDtype::UInt8;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

PyResult<std::optional<ArrayView>> match_plain_numeric_array(PyObject* object, int ndim) {
  PyResult<bool> is_array = is_array_if_loaded(object);
  if (!is_array) return pending_error();
  // PyArray_CheckExact rejects subclasses, so iterating the object and reading its memory agree.
  // Only then is the object cast to an array.
  if (!*is_array || !PyArray_CheckExact(object)) return std::optional<ArrayView>{};
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  // The view reads raw memory in native order, so a byte-swapped array is refused here rather than
  // read wrongly.
  if (PyArray_NDIM(array) != ndim || !PyArray_ISNOTSWAPPED(array)) return std::optional<ArrayView>{};
  const std::optional<ArrayDtype> dtype = plain_numeric_dtype(array);
  if (!dtype) return std::optional<ArrayView>{};
  return std::optional<ArrayView>{view_of(array, *dtype, ndim)};
}

PyResult<std::optional<ArrayView>> match_array(PyObject* object, ArrayDtype dtype, int ndim) {
  PyResult<bool> is_array = is_array_if_loaded(object);
  if (!is_array) return pending_error();
  if (!*is_array) return std::optional<ArrayView>{};
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  // Unlike the plain match, subclasses are accepted here. The dimension count must equal ndim
  // exactly, so a (n, 1) matrix does not match ndim 1.
  if (PyArray_NDIM(array) != ndim) return std::optional<ArrayView>{};
  // The wanted descriptor is a new reference, released once the comparison is done. For example,
  // an int64 array probed for Int32 is not equivalent and gives nothing.
  PyArray_Descr* wanted = PyArray_DescrFromType(type_number(dtype));
  if (wanted == nullptr) return pending_error();
  bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), wanted) != 0;
  Py_DECREF(wanted);
  if (!equivalent) return std::optional<ArrayView>{};

  return std::optional<ArrayView>{view_of(array, dtype, ndim)};
}

namespace {

// The same name must be given when the capsule is created and when its pointer is read back in the
// destructor.
constexpr const char* kVectorCapsuleName = "veltrane._core.float64_buffer";

void free_vector_capsule(PyObject* capsule) {
  // Deletes the vector that array_over_vector moved into the capsule. If the name did not match,
  // the pointer lookup would return null, and deleting null does nothing.
  delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(capsule, kVectorCapsuleName));
}

}  // namespace

namespace {

// A float64 array of `ndim` dimensions over the vector's own memory, which must hold the product
// of `shape` values; an empty vector may own no memory at all, so it gets NumPy's own empty array.
PyResult<Ref> array_over_vector(std::vector<double> values, int ndim, npy_intp* shape) {
  if (!ensure_numpy_api()) return pending_error();
  // An empty vector's data() need not point to owned memory, so NumPy allocates its own empty
  // array of the same shape.
  if (values.empty()) {
    Ref empty = Ref::steal(PyArray_SimpleNew(ndim, shape, NPY_FLOAT64));
    if (!empty) return pending_error();
    return empty;
  }
  auto owned = std::make_unique<std::vector<double>>(std::move(values));
  // The buffer pointer is taken before ownership passes on. Moving the unique_ptr does not move
  // the vector's elements, so the pointer stays valid.
  double* data = owned->data();
  // The capsule is created before the array. If capsule creation fails, the unique_ptr still frees
  // the vector; after the release below, dropping the capsule frees it.
  Ref capsule = Ref::steal(PyCapsule_New(owned.get(), kVectorCapsuleName, free_vector_capsule));
  if (!capsule) return pending_error();
  owned.release();  // the capsule frees it from now on
  // If creating the array fails, the capsule Ref is dropped on return, and its destructor deletes
  // the vector.
  Ref array = Ref::steal(PyArray_SimpleNewFromData(ndim, shape, NPY_FLOAT64, data));
  if (!array) return pending_error();
  // SetBaseObject takes over the capsule's reference, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    return pending_error();
  }
  return array;
}

}  // namespace

PyResult<Ref> new_vector_array(std::vector<double> values) {
  // The shape lives in a local npy_intp whose address is passed as a one-element shape.
  npy_intp length = static_cast<npy_intp>(values.size());
  return array_over_vector(std::move(values), 1, &length);
}

PyResult<Ref> new_matrix_array(std::vector<double> values, std::size_t rows, std::size_t columns) {
  // The values must fill the shape exactly: 3 rows by 2 columns need 6 values. A mismatch fails
  // the check instead of building an array over too little memory.
  VELTRANE_CHECK(values.size() == rows * columns, "a matrix's values fill its shape");
  npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
  return array_over_vector(std::move(values), 2, shape);
}

PyResult<Ref> new_matrix_array(std::size_t rows, std::size_t columns, double*& data) {
  if (!ensure_numpy_api()) return pending_error();
  npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
  Ref array = Ref::steal(PyArray_SimpleNew(2, shape, NPY_FLOAT64));
  if (!array) return pending_error();
  // data points into the returned array's buffer and stays valid only while that array is alive.
  data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  return array;
}

}  // namespace veltrane::python
