#pragma once

// The two views a forest member trains on: the training table without its canary columns, and a
// row list over it (the member's bootstrap sample, or its out-of-bag rows).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "data/table_access.h"
#include "data/table_views.h"

namespace veltrane::forest {

// The training table seen through a member's row list (row r of the view is row `rows[r]` of the
// base, repeats allowed, in the order given). Borrows both the list and the base, which must
// outlive the view. Hot loops read the base's column storage through the list (`row_selection`),
// so a member never copies the training table.
class SampledTable final : public data::RowMappedTable {
 public:
  // Every row must lie inside the base: a row outside it is a broken invariant.
  SampledTable(std::span<const std::size_t> rows, const data::TableAccess& base) : RowMappedTable(rows, base) {}

  std::optional<data::RowSelection> row_selection() const override {
    return data::RowSelection{&table(), rows()};
  }
};

// A table that reports no canary rounds, so the learners take their candidates from the real
// features only. Its binned column count is the base's minus the base's canary rounds; every
// column below that count reads as the base's. Borrows the base, which must outlive the view.
class NoCanaryTable final : public data::ForwardingTable {
 public:
  explicit NoCanaryTable(const data::TableAccess& base);

  std::size_t canaries() const override { return 0; }
  std::size_t binned_feature_count() const override { return binned_feature_count_; }
  std::uint16_t binned_value(std::size_t column, std::size_t row) const override;
  std::optional<bool> binned_boolean_value(std::size_t column, std::size_t row) const override;
  data::BinnedColumnKind binned_column_kind(std::size_t column) const override;
  bool is_binary_binned_feature(std::size_t column) const override;
  bool is_canary_binned_feature(std::size_t column) const override { return binned_column_kind(column).is_canary(); }
  data::BinnedColumnData binned_column_data(std::size_t column) const override;
  // Real features keep the base's rows, raw values and bins.
  std::optional<std::span<const data::NumericBinBoundary>> stored_bin_boundaries(std::size_t feature) const override {
    return table().stored_bin_boundaries(feature);
  }
  // The base's rows, canary columns included: readers skip columns past this table's count.
  std::optional<data::SparseRows> sparse_rows() const override { return table().sparse_rows(); }
  std::optional<std::span<const double>> stored_targets() const override { return table().stored_targets(); }

 private:
  std::size_t checked_column(std::size_t column) const;

  std::size_t binned_feature_count_;  // the base never changes, so this is read once
};

}  // namespace veltrane::forest
