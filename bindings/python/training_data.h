#pragma once

#include "object.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/table.h"
#include "data/table_views.h"
#include "support/pool.h"

namespace veltrane::python {

// Targets of a training table: numeric values, or the indices of string class labels together
// with the distinct labels in order of first appearance.
struct TrainingTargets {
  std::vector<double> values;
  std::optional<std::vector<std::string>> labels;
};

// A training table and, for string class targets, the labels its targets index.
struct TrainingTable {
  data::Table table;
  std::optional<std::vector<std::string>> labels;
};

// Everything one numeric training call owns, built with the interpreter lock held and then moved
// into the region that runs without it.
struct TrainingData {
  data::Table table;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<std::vector<double>>> extra_targets;

  // Calls `train` with the view the core trains on: the table, wrapped by a MultiTargetDenseTable
  // for extra targets and then by a WeightedTable for weights. Consumes the weights and targets.
  template <class Train>
  auto with_view(Train&& train) {
    const data::TableAccess* view = &table;
    std::optional<data::MultiTargetDenseTable> multi_target;
    if (extra_targets) view = &multi_target.emplace(std::move(*extra_targets), *view);
    std::optional<data::WeightedTable> weighted;
    if (weights) view = &weighted.emplace(std::move(*weights), *view);
    return std::forward<Train>(train)(*view);
  }
};

// Replaces each label by the position of its first appearance: b, a, b, c -> 0, 1, 0, 2 with the
// labels b, a, c.
std::pair<std::vector<double>, std::vector<std::string>> encode_string_labels(const std::vector<std::string>& labels);

// The targets of `y`: string labels through `to_pylist()`, `tolist()` or, for a Polars Series,
// `to_list()`, when one gives at least one str value and only str values (one row or one column of
// them); otherwise the numbers of `extract_vector`.
PyResult<TrainingTargets> extract_training_targets(PyObject* y);

// The training table of `x` and `y` (null: not given). A Table object as `x` is copied (its
// column buffers shared) and must come without `y` and without integer bins; sparse matrices go
// through their nonzero entries; anything else through `extract_matrix`. `x` is always converted
// before `y`. A dense table built here keeps its raw numeric values or not as `raw` says.
PyResult<TrainingTable> build_training_table(PyObject* x, PyObject* y, std::size_t canaries,
                                             const data::NumericBins& bins, data::RawValues raw,
                                             support::Pool* pool);

// A pool of `threads` threads for building a training table; none below two threads or when the
// threads cannot be started, and the table is then built on the calling thread, the same table.
std::shared_ptr<support::Pool> table_building_pool(std::size_t threads);

// For a regression `y` of two dimensions with more than one column: its columns, read from
// `y.tolist()`. Nothing for every other `y`.
PyResult<std::optional<std::vector<std::vector<double>>>> multi_target_columns(PyObject* y);

// The table of a multi-target regression: rows of `x` by `extract_matrix` and the first column
// as the targets, its raw values kept or not as `raw` says.
PyResult<data::Table> build_multi_target_table(PyObject* x, std::vector<double> first_targets, std::size_t canaries,
                                               const data::NumericBins& bins, data::RawValues raw,
                                               support::Pool* pool);

// One finite, non-negative weight per table row.
PyResult<std::vector<double>> extract_sample_weights(PyObject* sample_weight, std::size_t n_rows);

}  // namespace veltrane::python
