/*
 * Converts Python inputs into the core's training tables, targets and weights.
 * `build_training_table` dispatches on `x`: a held Table is copied, a sparse matrix goes through
 * its binary columns, and anything else goes through `matrix_values` and then `table_of`. In every
 * branch `x` is converted before `y`, so a NumPy array's features are read and binned before
 * target conversion can run Python code. Targets are first tried as string class labels through
 * the listing methods and the Polars path, then read as numbers. Multi-target regression reads its
 * extra columns with `multi_target_columns` and builds its table with `build_multi_target_table`;
 * `extract_sample_weights` reads the weights and checks them against the row count.
 */
#include "training_data.h"

#include <cmath>
#include <memory>
#include <variant>
#include <string_view>

#include "argument_parsing.h"
#include "errors.h"
#include "input_conversion.h"
#include "table.h"

namespace veltrane::python {

namespace {

// The labels of a `to_pylist()` / `tolist()` / Polars `to_list()` result: a list of str, or one
// row or one column of str given as a list of lists. Nothing when the result holds anything else,
// and nothing when it is empty: no values are no labels, and the numeric path reports the empty
// target.
PyResult<std::optional<std::vector<std::string>>> string_labels(PyObject* values) {
  using Result = std::optional<std::vector<std::string>>;
  // A flat list of str is tried first; only when that fails is a list of lists tried.
  std::optional<std::vector<std::string>> labels = as_text_list(values);
  if (!labels) {
    std::optional<std::vector<std::vector<std::string>>> rows = as_text_list_list(values);
    if (!rows) return Result{};
    // A single row is taken whole, so [["a","b","c"]] gives a, b, c. Otherwise every row must hold
    // exactly one str: [["a"],["b"]] gives a, b, and [["a","b"],["c","d"]] is refused.
    if (rows->size() == 1) {
      labels = std::move(rows->front());
    } else {
      labels.emplace();
      labels->reserve(rows->size());
      for (auto& row : *rows) {
        if (row.size() != 1) {
          return raise_value_error("Target arrays must be one-dimensional or have a single row/column.");
        }
        labels->push_back(std::move(row.front()));
      }
    }
  }
  // This also catches [[]] and a list of no rows, which reach here as an empty label list.
  if (labels->empty()) return Result{};
  return labels;
}

// Turns the core's dense-table error into a raised Python exception, so both builders below share
// one failure path.
PyResult<data::Table> table_or_error(std::expected<data::Table, data::DenseTableError> built) {
  if (!built) return raise_core_error(built.error());
  return std::move(*built);
}

// A matrix input ready for its targets: a NumPy array's features, read and binned before the
// targets' conversion can run Python code, or rows.
struct MatrixValues {
  // TableFeatures are already binned with the caller's bins, while a RowMatrix still needs binning
  // when the table is built.
  std::variant<RowMatrix, data::TableFeatures> value;
};

PyResult<MatrixValues> matrix_values(PyObject* x, const data::NumericBins& bins, data::RawValues raw,
                                     support::Pool* pool) {
  PyResult<MatrixSource> source = extract_matrix_source(x);
  if (!source) return pending_error();
  // The held view is read and binned here, with the pool when one is given, before the caller goes
  // on to convert the targets.
  if (auto* held = std::get_if<HeldArray>(&*source)) {
    return MatrixValues{data::TableFeatures::from_source(array_column_source(held->view), bins, raw, pool)};
  }
  return MatrixValues{std::move(std::get<RowMatrix>(*source))};
}

PyResult<data::Table> table_of(MatrixValues matrix, std::vector<double> targets, std::size_t canaries,
                               const data::NumericBins& bins, data::RawValues raw, support::Pool* pool) {
  // Bins and raw were already applied to these features, so only the row-matrix path below passes
  // them again.
  if (auto* features = std::get_if<data::TableFeatures>(&matrix.value)) {
    return table_or_error(data::Table::from_features(std::move(*features), std::move(targets), canaries, pool));
  }
  return table_or_error(data::Table::with_options(std::move(std::get<RowMatrix>(matrix.value)), std::move(targets),
                                                  canaries, bins, pool, raw));
}

// One weight per item of `source`. An item that is no number is refused with its index; one that
// is itself a sequence means weights given in two dimensions, refused with the way to flatten them.
PyResult<std::vector<double>> weights_of(PyObject* source) {
  // Each accepted item pushes one weight, so `weights.size()` is the index of the item currently
  // being read.
  std::vector<double> weights;
  PyResult<void> done = for_each_sequence_item(source, [&](PyObject* item) -> PyResult<void> {
    PyResult<double> weight = to_float(item);
    if (!weight) {
      // Only a TypeError is reworded; any other exception from the conversion propagates
      // unchanged.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return pending_error();
      // Captures the pending TypeError so it becomes the cause of the reworded one.
      FetchedError failure;
      const std::string refused =
          "sample_weight[" + std::to_string(weights.size()) + "] = " + shown_cell(item) + " is not a number: ";
      // A str is a sequence too, but it gets the plain message rather than the hint about
      // flattening nested weights.
      if (!PyUnicode_Check(item) && PySequence_Check(item)) {
        return raise_caused(PyExc_TypeError,
                            refused +
                                "sample_weight takes one weight per row of x, as a flat list or a one-dimensional "
                                "array (numpy.ravel(sample_weight) flattens a column of weights).",
                            std::move(failure));
      }
      return raise_caused(PyExc_TypeError, refused + "sample_weight takes one finite, non-negative number per row of x.",
                          std::move(failure));
    }
    weights.push_back(*weight);
    return {};
  });
  if (!done) return pending_error();
  return weights;
}

}  // namespace

// Distinct labels are found by a linear scan, which costs labels × distinct labels. For b, a, b, c
// the scan finds b at 0 (new), a at 1 (new), b at 0 and c at 2 (new). Indices are stored as
// doubles because they become the numeric targets.
std::pair<std::vector<double>, std::vector<std::string>> encode_string_labels(const std::vector<std::string>& labels) {
  std::vector<double> indices;
  indices.reserve(labels.size());
  std::vector<std::string> distinct;
  for (const std::string& label : labels) {
    std::size_t position = 0;
    while (position < distinct.size() && distinct[position] != label) ++position;
    if (position == distinct.size()) distinct.push_back(label);
    indices.push_back(static_cast<double>(position));
  }
  return {std::move(indices), std::move(distinct)};
}

PyResult<TrainingTargets> extract_training_targets(PyObject* y) {
  // Each method that exists is called in turn. A result that is not all str falls through to the
  // next method, then to the Polars path, and finally to the numeric path.
  for (const char* method_name : {"to_pylist", "tolist"}) {
    PyResult<Ref> method = optional_attribute(y, method_name);
    if (!method) return pending_error();
    if (!*method) continue;
    PyResult<Ref> values = call_without_arguments(method->get());
    if (!values) return pending_error();
    PyResult<std::optional<std::vector<std::string>>> labels = string_labels(values->get());
    if (!labels) return pending_error();
    if (*labels) {
      auto [indices, distinct] = encode_string_labels(**labels);
      return TrainingTargets{std::move(indices), std::move(distinct)};
    }
  }
  PyResult<Ref> series = polars_series_list(y);
  if (!series) return pending_error();
  if (*series) {
    PyResult<std::optional<std::vector<std::string>>> labels = string_labels(series->get());
    if (!labels) return pending_error();
    if (*labels) {
      auto [indices, distinct] = encode_string_labels(**labels);
      return TrainingTargets{std::move(indices), std::move(distinct)};
    }
  }
  // No str labels were found by any route, so `y` is read as numbers and no label list is kept.
  PyResult<std::vector<double>> values = extract_target_vector(y);
  if (!values) return pending_error();
  return TrainingTargets{std::move(*values), std::nullopt};
}

std::shared_ptr<support::Pool> table_building_pool(std::size_t threads) {
  // Fewer than two threads builds on the calling thread; a pool that fails to start gives the same
  // fallback.
  if (threads < 2) return nullptr;
  auto created = support::Pool::create(threads);
  return created ? std::move(*created) : nullptr;
}

PyResult<TrainingTable> build_training_table(PyObject* x, PyObject* y, std::size_t canaries,
                                             const data::NumericBins& bins, data::RawValues raw,
                                             support::Pool* pool) {
  // Automatic bins are accepted with a held Table; only a fixed bin count is refused, because the
  // table is already binned.
  if (const data::Table* held = held_table(x)) {
    if (y != nullptr) return raise_value_error("y must be omitted when x is already a Table.");
    if (std::holds_alternative<data::NumericBins::Fixed>(bins.value)) {
      return raise_value_error("bins must be omitted when x is already a Table.");
    }
    // The copy leaves the caller's Table object untouched.
    return TrainingTable{data::Table(*held), std::nullopt};
  }
  if (y == nullptr) return raise_value_error("y is required unless x is already a Table.");

  PyResult<bool> sparse = is_sparse_input(x);
  if (!sparse) return pending_error();
  // The sparse columns are extracted before `y`, keeping the x-before-y order; `raw` is not passed
  // on this path.
  if (*sparse) {
    PyResult<SparseBinaryColumns> columns = extract_sparse_binary_columns(x);
    if (!columns) return pending_error();
    PyResult<TrainingTargets> targets = extract_training_targets(y);
    if (!targets) return pending_error();
    auto built = data::SparseTable::from_sparse_binary_columns_with_options(
        columns->n_rows, columns->n_features, std::move(columns->columns), std::move(targets->values), canaries, bins,
        pool);
    if (!built) return raise_core_error(built.error());
    return TrainingTable{data::Table(std::move(*built)), std::move(targets->labels)};
  }

  // The array is read and binned here, before `extract_training_targets` can run Python code that
  // might change it.
  PyResult<MatrixValues> matrix = matrix_values(x, bins, raw, pool);
  if (!matrix) return pending_error();
  PyResult<TrainingTargets> targets = extract_training_targets(y);
  if (!targets) return pending_error();
  PyResult<data::Table> table = table_of(std::move(*matrix), std::move(targets->values), canaries, bins, raw, pool);
  if (!table) return pending_error();
  return TrainingTable{std::move(*table), std::move(targets->labels)};
}

PyResult<std::optional<std::vector<std::vector<double>>>> multi_target_columns(PyObject* y) {
  using Result = std::optional<std::vector<std::vector<double>>>;
  // Returns nothing when `y` has no shape, when the shape is not two-dimensional, or when it has
  // at most one column. For example (100, 1) returns nothing, and (100, 3) returns three columns.
  PyResult<Ref> shape = optional_attribute(y, "shape");
  if (!shape) return pending_error();
  if (!*shape) return Result{};
  const Py_ssize_t dimensions = PyObject_Length(shape->get());
  if (dimensions < 0) return pending_error();
  if (dimensions != 2) return Result{};
  // PySequence_GetItem returns a new reference, which the Ref takes over.
  Ref second = Ref::steal(PySequence_GetItem(shape->get(), 1));
  if (!second) return pending_error();
  PyResult<std::uint64_t> column_count = to_unsigned(second.get());
  if (!column_count) return pending_error();
  if (*column_count <= 1) return Result{};

  // scipy's sparse matrices have no `tolist`: their dense form lists the rows, as the one-column
  // targets are read through it too.
  PyResult<Ref> tolist = optional_attribute(y, "tolist");
  if (!tolist) return pending_error();
  if (!*tolist) {
    PyResult<Ref> dense = call_if_present(y, "toarray");
    if (!dense) return pending_error();
    // Neither: the lookup's AttributeError says what `y` lacks.
    tolist = Ref::steal(PyObject_GetAttrString(*dense ? dense->get() : y, "tolist"));
    if (!*tolist) return pending_error();
  }
  PyResult<Ref> listed = call_without_arguments(tolist->get());
  if (!listed) return pending_error();
  Ref iterator = Ref::steal(PyObject_GetIter(listed->get()));
  if (!iterator) return pending_error();

  std::vector<std::vector<double>> rows;
  // PyIter_Next returns null both at the end and on failure; the PyErr_Occurred check after the
  // loop tells the two apart.
  while (Ref row_object = Ref::steal(PyIter_Next(iterator.get()))) {
    PyResult<std::vector<double>> row = to_float_list(row_object.get());
    if (!row) return pending_error();
    rows.push_back(std::move(*row));
  }
  if (PyErr_Occurred()) return pending_error();
  for (const auto& row : rows) {
    // Each row must match the width that `shape` declared, not just the first row's width.
    if (row.size() != *column_count) return raise_value_error("Multi-target y has ragged rows");
  }
  // The column count comes from `shape`, which an empty array may declare as large as it likes
  // (a (0, 10**12) array is valid): allocate by it only when rows have shown the width. Without
  // rows the table is empty and only needs to stay multi-target, which two columns do.
  const std::size_t width = rows.empty() ? 2 : static_cast<std::size_t>(*column_count);
  std::vector<std::vector<double>> columns(width);
  for (auto& column : columns) column.reserve(rows.size());
  for (const auto& row : rows) {
    // Transposes rows into columns: [[1,2],[3,4]] becomes [1,3] and [2,4].
    for (std::size_t c = 0; c < row.size(); ++c) columns[c].push_back(row[c]);
  }
  return Result{std::move(columns)};
}

PyResult<data::Table> build_multi_target_table(PyObject* x, std::vector<double> first_targets, std::size_t canaries,
                                               const data::NumericBins& bins, data::RawValues raw,
                                               support::Pool* pool) {
  PyResult<MatrixValues> matrix = matrix_values(x, bins, raw, pool);
  if (!matrix) return pending_error();
  // `x` is converted here; the caller has already read `y` to obtain `first_targets`.
  return table_of(std::move(*matrix), std::move(first_targets), canaries, bins, raw, pool);
}

PyResult<std::vector<double>> extract_sample_weights(PyObject* sample_weight, std::size_t n_rows) {
  PyResult<Ref> tolist = optional_attribute(sample_weight, "tolist");
  if (!tolist) return pending_error();
  // The object itself is read unless it has `tolist`, whose result replaces it.
  Ref source = Ref::borrow(sample_weight);
  if (*tolist) {
    PyResult<Ref> listed = call_without_arguments(tolist->get());
    if (!listed) return pending_error();
    source = std::move(*listed);
  } else {
    // Only objects without `tolist` are tested for sparseness, which is where sparse matrices end
    // up.
    PyResult<bool> sparse = is_sparse_input(sample_weight);
    if (!sparse) return pending_error();
    if (*sparse) {
      return raise_type_error("sample_weight is a sparse matrix, but it takes one weight per row of x as a flat list "
                              "or a one-dimensional array: pass numpy.ravel(sample_weight.toarray()).");
    }
  }
  // A str is refused as a list by the reading below.
  if (!PyUnicode_Check(source.get()) && !PySequence_Check(source.get())) {
    return raise_type_error("sample_weight must hold one weight per row of x (a list or a one-dimensional NumPy "
                            "array), but " + described_kind(sample_weight) + ".");
  }
  PyResult<std::vector<double>> weights = weights_of(source.get());
  if (!weights) return pending_error();
  // The core checks the values and their count against `n_rows` after every item has converted.
  if (auto checked = data::check_sample_weights(*weights, n_rows); !checked) return raise_core_error(checked.error());
  return weights;
}

}  // namespace veltrane::python
