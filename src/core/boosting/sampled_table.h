#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/table_access.h"
#include "data/table_views.h"
#include "support/pool.h"

namespace veltrane::boosting {

// The table of one boosting stage: row i is row `rows[i]` of the borrowed base table (repeats
// allowed); everything that is not about a row is the base table's. The base table must outlive
// the view.
//
// The binned columns of the sampled rows are gathered once when the view is built, so the stage's
// learner scans them as contiguous storage instead of looking every cell up through the row list.
// The gathered values are exactly what `binned_value` and `binned_boolean_value` answer.
class SampledTable final : public data::ForwardingTable {
 public:
  // Gathers the columns on `pool` (one task per column) or on the calling thread when it is null.
  // A row at or beyond the base table's row count is a broken invariant.
  SampledTable(std::vector<std::size_t> rows, const data::TableAccess& table, support::Pool* pool = nullptr);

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
  data::BinnedColumnData binned_column_data(std::size_t column) const override;
  // The base table's raw columns are not in sampled row order.
  std::span<const double> numeric_feature_values(std::size_t) const override { return {}; }

 private:
  std::size_t base_row(std::size_t row) const;

  // One gathered column per binned column: bytes for binary columns (0 false, 1 true, 2 missing)
  // and for numeric columns stored as bytes, 16-bit bins otherwise.
  struct GatheredColumn {
    std::vector<std::uint8_t> u8;
    std::vector<std::uint16_t> u16;
    bool wide = false;
  };

  std::vector<std::size_t> rows_;
  std::vector<GatheredColumn> columns_;
};

}  // namespace veltrane::boosting
