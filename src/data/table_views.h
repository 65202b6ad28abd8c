#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "data/error.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::data {

// A view that answers every operation from a borrowed table, which must outlive it. The views
// below derive from it and override only what they change.
class ForwardingTable : public TableAccess {
 public:
  explicit ForwardingTable(const TableAccess& table) : table_(&table) {}

  const TableAccess& table() const { return *table_; }

  std::size_t n_rows() const override { return table_->n_rows(); }
  std::size_t n_features() const override { return table_->n_features(); }
  std::size_t canaries() const override { return table_->canaries(); }
  std::uint16_t numeric_bin_cap() const override { return table_->numeric_bin_cap(); }
  std::size_t binned_feature_count() const override { return table_->binned_feature_count(); }
  double feature_value(std::size_t feature, std::size_t row) const override {
    return table_->feature_value(feature, row);
  }
  bool is_missing(std::size_t feature, std::size_t row) const override { return table_->is_missing(feature, row); }
  bool is_binary_feature(std::size_t feature) const override { return table_->is_binary_feature(feature); }
  std::uint16_t binned_value(std::size_t column, std::size_t row) const override {
    return table_->binned_value(column, row);
  }
  std::optional<bool> binned_boolean_value(std::size_t column, std::size_t row) const override {
    return table_->binned_boolean_value(column, row);
  }
  BinnedColumnKind binned_column_kind(std::size_t column) const override {
    return table_->binned_column_kind(column);
  }
  bool is_binary_binned_feature(std::size_t column) const override {
    return table_->is_binary_binned_feature(column);
  }
  double target_value(std::size_t row) const override { return table_->target_value(row); }
  double sample_weight(std::size_t row) const override { return table_->sample_weight(row); }
  std::size_t n_targets() const override { return table_->n_targets(); }
  double target_value_at(std::size_t row, std::size_t target) const override {
    return table_->target_value_at(row, target);
  }
  bool is_canary_binned_feature(std::size_t column) const override {
    return table_->is_canary_binned_feature(column);
  }
  BinnedColumnData binned_column_data(std::size_t column) const override {
    return table_->binned_column_data(column);
  }
  std::span<const double> numeric_feature_values(std::size_t feature) const override {
    return table_->numeric_feature_values(feature);
  }
  bool has_unit_weights() const override { return table_->has_unit_weights(); }

 private:
  const TableAccess* table_;
};

// A table seen through a list of its rows: row r of the view is row `rows[r]` of the borrowed table
// (repeats allowed, in the order given); everything that is not about a row is the borrowed
// table's. The row-indexed operations change and nothing else: the borrowed table's raw columns
// and column storage are indexed by its own rows, so they read as absent here, and each kind of
// row view says how its hot loops reach the binned columns (through `row_selection`, or storage
// of its own). Borrows the list and the table, which must outlive the view.
class RowMappedTable : public ForwardingTable {
 public:
  std::span<const std::size_t> rows() const { return rows_; }

  std::size_t n_rows() const override { return rows_.size(); }
  double feature_value(std::size_t feature, std::size_t row) const override;
  bool is_missing(std::size_t feature, std::size_t row) const override;
  std::uint16_t binned_value(std::size_t column, std::size_t row) const override;
  std::optional<bool> binned_boolean_value(std::size_t column, std::size_t row) const override;
  double target_value(std::size_t row) const override;
  double sample_weight(std::size_t row) const override;
  double target_value_at(std::size_t row, std::size_t target) const override;
  bool is_canary_binned_feature(std::size_t column) const override { return binned_column_kind(column).is_canary(); }
  BinnedColumnData binned_column_data(std::size_t /*column*/) const override { return {}; }
  std::span<const double> numeric_feature_values(std::size_t /*feature*/) const override { return {}; }

 protected:
  // Every row must lie inside `table`: a row outside it is a broken invariant, checked once here
  // (in chunks on `pool` when it is not null) so that readers of the table's storage can index it
  // by these rows unchecked.
  RowMappedTable(std::span<const std::size_t> rows, const TableAccess& table, support::Pool* pool = nullptr);

 private:
  std::size_t base_row(std::size_t row) const;

  std::span<const std::size_t> rows_;
};

// A table with one sample weight per row. Borrows the wrapped table, which must outlive the view;
// every operation but `sample_weight` and `has_unit_weights` is the wrapped table's.
class WeightedTable final : public ForwardingTable {
 public:
  // `weights` holds one weight per row of `table` (the caller has checked the length).
  WeightedTable(std::vector<double> weights, const TableAccess& table);

  std::span<const double> weights() const { return weights_; }

  double sample_weight(std::size_t row) const override;
  bool has_unit_weights() const override { return false; }
  std::optional<std::span<const NumericBinBoundary>> stored_bin_boundaries(std::size_t feature) const override {
    return table().stored_bin_boundaries(feature);
  }
  std::optional<SparseRows> sparse_rows() const override { return table().sparse_rows(); }

 private:
  std::vector<double> weights_;
};

// Sample weights for a table of `n_rows` rows: as many, each finite and not below 0 (-0.0 passes);
// the first weight that is not is named.
std::expected<void, SampleWeightError> check_sample_weights(std::span<const double> weights, std::size_t n_rows);

// The totals that training forms from the weights of `table` (a view with sample weights): the
// weights' total W and, when the targets are weighted (`weighted_targets`: regression), per target
// column S = Σ |w·y| and Q = Σ y·(w·y). The gains square W and S, so both must stay below the
// square root of the largest double, and Q must be finite; W must not be 0 on a table with rows,
// where every node would weigh nothing (an empty table is left to training, which words its own
// refusal). A total whose unit-weight counterpart (the row count, Σ |y|, Σ y·y) already fails is
// the targets' doing, not the weights': training refuses such targets naming them. Rows whose
// target is not finite are left to training too, which words its own refusal of them.
std::expected<void, SampleWeightError> check_sample_weight_totals(const TableAccess& table, bool weighted_targets);

// Whether the gains can square a total of weights or of |targets|: its square is finite (NaN fails).
bool squarable_total(double total);

// A table with further regression targets: target 0 is the wrapped table's, target k >= 1 is
// entry k - 1 of `extra_targets`. Borrows the wrapped table; every other operation, `sample_weight`
// included, is the wrapped table's.
class MultiTargetDenseTable final : public ForwardingTable {
 public:
  // Each extra column holds one value per row of `table` (the caller has checked the lengths).
  MultiTargetDenseTable(std::vector<std::vector<double>> extra_targets, const TableAccess& table);

  const std::vector<std::vector<double>>& extra_targets() const { return extra_targets_; }

  std::size_t n_targets() const override { return 1 + extra_targets_.size(); }
  double target_value_at(std::size_t row, std::size_t target) const override;
  // The canary test reads the kind the wrapped table reports.
  bool is_canary_binned_feature(std::size_t column) const override { return binned_column_kind(column).is_canary(); }
  std::optional<std::span<const NumericBinBoundary>> stored_bin_boundaries(std::size_t feature) const override {
    return table().stored_bin_boundaries(feature);
  }

 private:
  std::vector<std::vector<double>> extra_targets_;
};

}  // namespace veltrane::data
