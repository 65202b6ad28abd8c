#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "core/input/error.h"
#include "data/table_access.h"

namespace veltrane::input {

// A table seen through an optimized model's feature projection: view feature i is base feature
// projection[i], so a runtime that numbers features by projection position reads the base table
// with the bins it was built with. Borrows both the base table and the projection, which must
// outlive the view. Targets are the base table's; weights are not carried through.
class ProjectedTableView final : public data::TableAccess {
 public:
  // Does not compare the projection with the base table: a feature the base lacks stops at the
  // first read as an internal failure. Use `checked` for tables that come from a caller.
  ProjectedTableView(const data::TableAccess& base, std::span<const std::size_t> features)
      : base_(&base), features_(features) {}

  // Refuses, before anything is read, a base table that lacks a projected feature:
  // `PredictError::FeatureCountMismatch` with the width the projection needs (its largest entry
  // plus one) and the base table's feature count.
  static std::expected<ProjectedTableView, PredictError> checked(const data::TableAccess& base,
                                                                 std::span<const std::size_t> features);

  const data::TableAccess& base() const { return *base_; }
  std::span<const std::size_t> features() const { return features_; }

  std::size_t n_rows() const override { return base_->n_rows(); }
  std::size_t n_features() const override { return features_.size(); }
  std::size_t canaries() const override { return 0; }
  std::uint16_t numeric_bin_cap() const override { return base_->numeric_bin_cap(); }
  std::size_t binned_feature_count() const override { return features_.size(); }
  double feature_value(std::size_t feature, std::size_t row) const override {
    return base_->feature_value(base_feature(feature), row);
  }
  bool is_missing(std::size_t feature, std::size_t row) const override {
    return base_->is_missing(base_feature(feature), row);
  }
  bool is_binary_feature(std::size_t feature) const override {
    return base_->is_binary_feature(base_feature(feature));
  }
  std::uint16_t binned_value(std::size_t column, std::size_t row) const override {
    return base_->binned_value(base_feature(column), row);
  }
  std::optional<bool> binned_boolean_value(std::size_t column, std::size_t row) const override {
    return base_->binned_boolean_value(base_feature(column), row);
  }
  data::BinnedColumnKind binned_column_kind(std::size_t column) const override {
    return data::BinnedColumnKind::real(base_feature(column));
  }
  bool is_binary_binned_feature(std::size_t column) const override {
    return base_->is_binary_binned_feature(base_feature(column));
  }
  double target_value(std::size_t row) const override { return base_->target_value(row); }
  double sample_weight(std::size_t /*row*/) const override { return 1.0; }
  std::size_t n_targets() const override { return 1; }
  double target_value_at(std::size_t row, std::size_t /*target*/) const override { return base_->target_value(row); }
  bool is_canary_binned_feature(std::size_t column) const override {
    base_feature(column);
    return false;
  }
  data::BinnedColumnData binned_column_data(std::size_t column) const override {
    return base_->binned_column_data(base_feature(column));
  }
  std::span<const double> numeric_feature_values(std::size_t feature) const override {
    return base_->numeric_feature_values(base_feature(feature));
  }
  bool has_unit_weights() const override { return true; }

 private:
  std::size_t base_feature(std::size_t feature) const;

  const data::TableAccess* base_;
  std::span<const std::size_t> features_;
};

}  // namespace veltrane::input
