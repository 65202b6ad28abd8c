#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <variant>
#include <vector>

#include "data/table_access.h"
#include "support/pool.h"
#include "support/row_chunks.h"

namespace veltrane::tree {

// ---------------------------------------------------------------------------------------------
// Histogram bins of the three learners. Their arithmetic is shared because building and
// subtraction are: the order in which rows are added fixes the floating-point sums bit for bit.

// Regression: w = sample weight, y = target; weight += w, weighted_sum += w*y,
// weighted_square_sum += y*(w*y). Non-empty when weight > 0.
struct RegressionHistogramBin {
  double weight = 0.0;
  double weighted_sum = 0.0;
  double weighted_square_sum = 0.0;

  bool is_non_empty() const { return weight > 0.0; }
  bool operator==(const RegressionHistogramBin&) const = default;
};

// A node's own regression sums, added row by row in the node's order with the bins' operations
// (W += w, S += w*y, Q += y*(w*y)), and whether every target equals the first row's. The pass that
// gathers a node's row data for its histograms adds them as it goes, so the node's value and
// impurity need no second pass over its rows.
struct RegressionRowSums {
  double weight = 0.0;
  double weighted_sum = 0.0;
  double weighted_square_sum = 0.0;
  bool constant = true;
};

// Adds the sums of `rows` in their order: row j has weight `weight_of(rows[j])` and target
// `target[rows[j]]`, and `each(j, w, w*y, y*(w*y))` receives its terms as they are formed (to store
// them for a histogram pass). Without `kSums` only `each` runs. The sums are plain locals of one
// function that is never inlined: each then stays in a register across the loop, where a chain
// through memory (which GCC made of them inside a large caller) adds a store and a load to every row.
template <bool kSums, class WeightOf, class Each>
[[gnu::noinline]] RegressionRowSums add_row_sums(std::span<const std::size_t> rows, const double* target,
                                                 WeightOf weight_of, Each each) {
  // The rows of a node below the root are sparse in the target list: the target of a row some way
  // ahead is requested while this one is added.
  constexpr std::size_t kPrefetchDistance = 32;
  const std::size_t n = rows.size();
  const std::size_t* row = rows.data();
  const double first = n > 0 ? target[row[0]] : 0.0;
  double weight = 0.0;
  double weighted_sum = 0.0;
  double weighted_square_sum = 0.0;
  bool constant = true;
  for (std::size_t j = 0; j < n; ++j) {
    if (j + kPrefetchDistance < n) {
      __builtin_prefetch(target + row[j + kPrefetchDistance]);
    }
    const double w = weight_of(row[j]);
    const double y = target[row[j]];
    const double wy = w * y;
    const double ywy = y * wy;
    each(j, w, wy, ywy);
    if constexpr (kSums) {
      weight += w;
      weighted_sum += wy;
      weighted_square_sum += ywy;
      constant = constant && y == first;
    }
  }
  return RegressionRowSums{weight, weighted_sum, weighted_square_sum, constant};
}

using support::largest_row;

// The gradient and hessian sums of a node's rows, each added in row-list order from 0.
struct SecondOrderRowSums {
  double gradient = 0.0;
  double hessian = 0.0;
};

// The sums of the first `n` entries of a node's gradients and hessians held in node order, each
// added in order from 0.
inline SecondOrderRowSums sum_node_values(const double* gradients, const double* hessians, std::size_t n) {
  SecondOrderRowSums sums;
  for (std::size_t j = 0; j < n; ++j) {
    sums.gradient += gradients[j];
    sums.hessian += hessians[j];
  }
  return sums;
}

// What building a node's histograms also learns about its rows: regression sums for regression
// bins, gradient sums for second-order bins, nothing for the others.
template <class Bin>
struct HistogramRowTotals {
  using type = std::monostate;
};
template <>
struct HistogramRowTotals<RegressionHistogramBin> {
  using type = RegressionRowSums;
};

// The per-class weights of one classification bin, used like a vector of doubles. Up to two
// classes (the common case) are held in place, more on the heap: a node keeps one bin per column
// and bin value, and the histograms every frontier node passes on to its children would otherwise
// cost an allocation and about twice the memory per bin.
class ClassWeights {
 public:
  ClassWeights() = default;
  ClassWeights(std::initializer_list<double> values) { copy_from(values.begin(), values.size()); }
  // Implicit, as the weights stand in for a vector of them.
  ClassWeights(const std::vector<double>& values) { copy_from(values.data(), values.size()); }
  ClassWeights(const ClassWeights& other) { copy_from(other.data(), other.size()); }
  ClassWeights(ClassWeights&& other) noexcept { take(other); }
  ClassWeights& operator=(const ClassWeights& other) {
    if (this != &other) {
      release();
      copy_from(other.data(), other.size());
    }
    return *this;
  }
  ClassWeights& operator=(ClassWeights&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~ClassWeights() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  double* data() { return on_heap() ? heap_ : inline_; }
  const double* data() const { return on_heap() ? heap_ : inline_; }
  double* begin() { return data(); }
  double* end() { return data() + size_; }
  const double* begin() const { return data(); }
  const double* end() const { return data() + size_; }
  double& operator[](std::size_t i) { return data()[i]; }
  const double& operator[](std::size_t i) const { return data()[i]; }

  // Keeps the first min(n, size()) entries; new entries are 0.0.
  void resize(std::size_t n);
  void assign(std::size_t n, double value) {
    resize(n);
    std::fill(begin(), end(), value);
  }

  bool operator==(const ClassWeights& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

 private:
  static constexpr std::size_t kInline = 2;

  bool on_heap() const { return size_ > kInline; }
  void release() {
    if (on_heap()) {
      delete[] heap_;
    }
    size_ = 0;
  }
  // Both expect an empty (released) object.
  void copy_from(const double* values, std::size_t count) {
    resize(count);
    std::copy(values, values + count, begin());
  }
  void take(ClassWeights& other) {
    if (other.on_heap()) {
      heap_ = other.heap_;
    } else {
      std::copy(other.inline_, other.inline_ + other.size_, inline_);
    }
    size_ = other.size_;
    other.size_ = 0;
  }

  std::size_t size_ = 0;
  union {
    double inline_[kInline] = {0.0, 0.0};
    double* heap_;
  };
};

// Classification: the sample weight of every row goes to its class. One entry per class label.
// Non-empty when some entry is > 0.
struct ClassificationHistogramBin {
  ClassWeights class_weights;

  bool is_non_empty() const;
  bool operator==(const ClassificationHistogramBin&) const = default;
};

// Second order: rows counted, gradients and hessians summed; sample weights take no part.
// Non-empty when row_count != 0.
struct SecondOrderHistogramBin {
  std::uint64_t row_count = 0;
  double gradient_sum = 0.0;
  double hessian_sum = 0.0;

  bool is_non_empty() const { return row_count != 0; }
  bool operator==(const SecondOrderHistogramBin&) const = default;
};

template <>
struct HistogramRowTotals<SecondOrderHistogramBin> {
  using type = SecondOrderRowSums;
};

// One binned column's histogram over a node's rows.
template <class Bin>
struct FeatureHistogram {
  // A binary column: rows whose boolean bin is false, true or missing.
  struct Binary {
    Bin false_bin;
    Bin true_bin;
    Bin missing_bin;
    bool operator==(const Binary&) const = default;
  };
  // A numeric column: `numeric_bin_cap() + 1` bins indexed by bin value, the last one the
  // missing bin; `observed_bins` lists the non-empty ones ascending (missing bin included).
  struct Numeric {
    std::vector<Bin> bins;
    std::vector<std::uint16_t> observed_bins;
    bool operator==(const Numeric&) const = default;
  };

  std::variant<Binary, Numeric> value;

  bool is_binary() const { return std::holds_alternative<Binary>(value); }
  const Binary* binary() const { return std::get_if<Binary>(&value); }
  const Numeric* numeric() const { return std::get_if<Numeric>(&value); }
  bool operator==(const FeatureHistogram&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Per-row data of each learner, indexed by row index (not by position in the node). Sample
// weights are read from the table. A row at or beyond a list's length, or a class index at or
// beyond `n_classes`, is a broken invariant.

struct RegressionRowData {
  std::span<const double> targets;
};

struct ClassificationRowData {
  std::span<const std::size_t> class_indices;
  std::size_t n_classes = 0;
};

struct SecondOrderRowData {
  std::span<const double> gradients;
  std::span<const double> hessians;
};

// Entry j of `gradients` and `hessians` = the values of row rows[j] in `data`, gathered in chunks on
// `pool` (each chunk writes its own entries, so the pool never changes them). The rows must be
// within the lists.
void gather_row_values(std::span<const std::size_t> rows, const SecondOrderRowData& data, double* gradients,
                       double* hessians, support::Pool* pool);

// A node's gradients and hessians kept in node order by the caller: entry j belongs to the node's
// row j, not to row j of the table.
struct SecondOrderNodeValues {
  std::span<const double> gradients;
  std::span<const double> hessians;
};

// One column's histogram over `rows`, rows added in slice order. A binned value above
// `numeric_bin_cap()` (or above 2 in a binary column) is a broken invariant.
FeatureHistogram<RegressionHistogramBin> build_feature_histogram_for_feature(const data::TableAccess& table,
                                                                            std::size_t feature,
                                                                            std::span<const std::size_t> rows,
                                                                            const RegressionRowData& data);
FeatureHistogram<ClassificationHistogramBin> build_feature_histogram_for_feature(const data::TableAccess& table,
                                                                                std::size_t feature,
                                                                                std::span<const std::size_t> rows,
                                                                                const ClassificationRowData& data);
FeatureHistogram<SecondOrderHistogramBin> build_feature_histogram_for_feature(const data::TableAccess& table,
                                                                             std::size_t feature,
                                                                             std::span<const std::size_t> rows,
                                                                             const SecondOrderRowData& data);

// The binned columns a node keeps histograms for: every column that can be a split candidate. That
// is every binned column, except for a table that reports no canary rounds: its candidates are its
// real features alone, so columns past those never compete and get no histogram.
std::size_t histogram_column_count(const data::TableAccess& table);

// The histograms of every column `histogram_column_count` counts, in column order: one task per column on `pool`, or one
// column after another when `pool` is null. The result does not depend on the pool. Weights and
// per-row data are gathered once for the node, not once per column.
std::vector<FeatureHistogram<RegressionHistogramBin>> build_feature_histograms_parallel(
    const data::TableAccess& table, std::span<const std::size_t> rows, const RegressionRowData& data,
    support::Pool* pool);
// The same histograms, and the node's own sums in `sums`.
std::vector<FeatureHistogram<RegressionHistogramBin>> build_feature_histograms_parallel(
    const data::TableAccess& table, std::span<const std::size_t> rows, const RegressionRowData& data,
    support::Pool* pool, RegressionRowSums& sums);
std::vector<FeatureHistogram<ClassificationHistogramBin>> build_feature_histograms_parallel(
    const data::TableAccess& table, std::span<const std::size_t> rows, const ClassificationRowData& data,
    support::Pool* pool);
std::vector<FeatureHistogram<SecondOrderHistogramBin>> build_feature_histograms_parallel(
    const data::TableAccess& table, std::span<const std::size_t> rows, const SecondOrderRowData& data,
    support::Pool* pool);
// The same histograms, and the node's own sums in `sums`.
std::vector<FeatureHistogram<SecondOrderHistogramBin>> build_feature_histograms_parallel(
    const data::TableAccess& table, std::span<const std::size_t> rows, const SecondOrderRowData& data,
    support::Pool* pool, SecondOrderRowSums& sums);
// The same histograms and sums from values in node order, read in place (each list must hold one
// value per row of the node).
std::vector<FeatureHistogram<SecondOrderHistogramBin>> build_feature_histograms_parallel(
    const data::TableAccess& table, std::span<const std::size_t> rows, const SecondOrderNodeValues& values,
    support::Pool* pool, SecondOrderRowSums& sums);

// The histograms of the listed columns only, each at its own index of a list of
// `histogram_column_count` entries (one task per listed column on `pool`); every other entry is an
// empty placeholder that nothing may read. For a node that reads its candidates' histograms and
// passes none on to its children.
std::vector<FeatureHistogram<ClassificationHistogramBin>> build_listed_feature_histograms(
    const data::TableAccess& table, std::span<const std::size_t> rows, const ClassificationRowData& data,
    std::span<const std::size_t> columns, support::Pool* pool);

// A node's class totals read from one of its histograms, bins added in bin order (binary: false,
// true, missing). With unit weights these are exact integers, the very totals a pass over the rows
// gives in any order.
std::vector<double> class_counts_from_histogram(const FeatureHistogram<ClassificationHistogramBin>& histogram,
                                                std::size_t n_classes);

// The sibling's histogram: parent minus child, component by component. Numeric bins pair by bin
// value over the shorter bin list (classification bins pair classes over the shorter class
// list); `observed_bins` is recomputed from the differences. A binary histogram paired with a
// numeric one is a broken invariant. Taking the parent by value lets callers that drop it move
// it in, so the difference is computed in its storage.
template <class Bin>
FeatureHistogram<Bin> subtract_feature_histogram(FeatureHistogram<Bin> parent, const FeatureHistogram<Bin>& child);

// Column by column; the shorter list bounds the pairing.
template <class Bin>
std::vector<FeatureHistogram<Bin>> subtract_feature_histograms(std::vector<FeatureHistogram<Bin>> parent,
                                                               std::span<const FeatureHistogram<Bin>> child);

template <class Bin>
std::vector<FeatureHistogram<Bin>> subtract_feature_histograms(std::vector<FeatureHistogram<Bin>> parent,
                                                               const std::vector<FeatureHistogram<Bin>>& child) {
  return subtract_feature_histograms(std::move(parent), std::span<const FeatureHistogram<Bin>>(child));
}

// Membership of rows in a column stored as the ascending list of the rows holding 1. Rows asked in
// ascending order are found by walking forward from the previous answer, so a node whose rows
// ascend costs one merge instead of a binary search per row; a row below the previous one
// restarts the search.
class SparseOnesLookup {
 public:
  explicit SparseOnesLookup(std::span<const std::size_t> ones) : ones_(ones) {}

  bool contains(std::size_t row) {
    // Every one before the cursor must lie below `row` for the forward search to be valid.
    if (cursor_ > 0 && ones_[cursor_ - 1] >= row) {
      cursor_ = 0;
    }
    if (cursor_ < ones_.size() && ones_[cursor_] < row) {
      cursor_ = static_cast<std::size_t>(
          std::lower_bound(ones_.begin() + static_cast<std::ptrdiff_t>(cursor_), ones_.end(), row) - ones_.begin());
    }
    return cursor_ < ones_.size() && ones_[cursor_] == row;
  }

 private:
  std::span<const std::size_t> ones_;
  std::size_t cursor_ = 0;
};

extern template FeatureHistogram<RegressionHistogramBin> subtract_feature_histogram(
    FeatureHistogram<RegressionHistogramBin>, const FeatureHistogram<RegressionHistogramBin>&);
extern template FeatureHistogram<ClassificationHistogramBin> subtract_feature_histogram(
    FeatureHistogram<ClassificationHistogramBin>, const FeatureHistogram<ClassificationHistogramBin>&);
extern template FeatureHistogram<SecondOrderHistogramBin> subtract_feature_histogram(
    FeatureHistogram<SecondOrderHistogramBin>, const FeatureHistogram<SecondOrderHistogramBin>&);
extern template std::vector<FeatureHistogram<RegressionHistogramBin>> subtract_feature_histograms(
    std::vector<FeatureHistogram<RegressionHistogramBin>>, std::span<const FeatureHistogram<RegressionHistogramBin>>);
extern template std::vector<FeatureHistogram<ClassificationHistogramBin>> subtract_feature_histograms(
    std::vector<FeatureHistogram<ClassificationHistogramBin>>,
    std::span<const FeatureHistogram<ClassificationHistogramBin>>);
extern template std::vector<FeatureHistogram<SecondOrderHistogramBin>> subtract_feature_histograms(
    std::vector<FeatureHistogram<SecondOrderHistogramBin>>, std::span<const FeatureHistogram<SecondOrderHistogramBin>>);

}  // namespace veltrane::tree
