/*
 * Test double for the table interface whose columns are given directly as bin lists and served
 * through one chosen storage layout. Columns without a kind become real features numbered by their
 * position; canary columns carry their own kind. Real-feature reads use raw values when a column
 * has them, else bins, treating the cap (numeric) or 2 (binary) as missing. `rows_table` builds
 * one from rows of optional values for cell-by-cell reads, and `layout_name` labels layouts in
 * test output.
 */
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "data/table_access.h"
#include "support/check.h"

namespace veltrane::tree::testing {

// A small table whose binned columns can be served through any storage layout, so that the direct
// column paths of the learners can be checked against the cell-by-cell reads of the same data.
// Binary columns hold 0 (false), 1 (true) and 2 (missing).
class LayoutTable final : public data::TableAccess {
 public:
  using Layout = data::BinnedColumnData::Layout;

  // One column of the test table: its bins, whether it is binary, and an optional kind and raw
  // values.
  struct Column {
    std::vector<std::uint16_t> bins;
    bool binary = false;
    std::optional<data::BinnedColumnKind> kind;  // absent: a real feature
    std::vector<double> raw;                     // raw values of a real feature (NaN: missing); empty: the bins

    static Column numeric(std::vector<std::uint16_t> bins, std::vector<double> raw = {}) {
      Column column;
      column.bins = std::move(bins);
      column.raw = std::move(raw);
      return column;
    }
    static Column binary_column(std::vector<std::uint16_t> bins) {
      Column column;
      column.bins = std::move(bins);
      column.binary = true;
      return column;
    }
    // A canary column copies feature `source` in canary round `round`; it never counts as a real
    // feature.
    static Column canary(std::vector<std::uint16_t> bins, std::size_t source, std::size_t round, bool binary = false) {
      Column column;
      column.bins = std::move(bins);
      column.binary = binary;
      column.kind = data::BinnedColumnKind::canary(source, round);
      return column;
    }
  };

  LayoutTable(std::vector<Column> columns, std::uint16_t cap, Layout layout, std::size_t canaries = 0,
              std::vector<double> weights = {})
      : columns_(std::move(columns)), cap_(cap), layout_(layout), canaries_(canaries), weights_(std::move(weights)) {
    // The row count is taken from the first column, so every column is expected to have as many
    // bins as the first.
    n_rows_ = columns_.empty() ? 0 : columns_[0].bins.size();
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      Column& column = columns_[c];
      // Only columns without a kind are numbered as real features, by their column index, so
      // `real(feature)` finds them only when every real column comes before the canaries.
      if (!column.kind.has_value()) {
        column.kind = data::BinnedColumnKind::real(c);
        ++n_features_;
      }
      // A one-byte copy of each bin, served by the U8 layout.
      narrow_.emplace_back(column.bins.begin(), column.bins.end());
      // Rows whose bin is 1, in ascending row order, served by the SparseOnes layout.
      std::vector<std::size_t> ones;
      for (std::size_t r = 0; r < column.bins.size(); ++r) {
        if (column.bins[r] == 1) {
          ones.push_back(r);
        }
      }
      ones_.push_back(std::move(ones));
    }
  }

  std::size_t n_rows() const override { return n_rows_; }
  std::size_t n_features() const override { return n_features_; }
  // The canary round count is the one passed in; it is not derived from the canary columns.
  std::size_t canaries() const override { return canaries_; }
  std::uint16_t numeric_bin_cap() const override { return cap_; }
  std::size_t binned_feature_count() const override { return columns_.size(); }
  double feature_value(std::size_t feature, std::size_t row) const override {
    const Column& column = real(feature);
    if (!column.raw.empty()) {
      return column.raw.at(row);
    }
    const std::uint16_t bin = column.bins.at(row);
    // Without raw values a present bin reads as its number; with cap 4, bin 3 reads 3.0 and bin 4
    // reads NaN, while a binary column reads bin 2 as NaN.
    return (column.binary ? bin == 2 : bin == cap_) ? std::nan("") : static_cast<double>(bin);
  }
  bool is_missing(std::size_t feature, std::size_t row) const override {
    // Missing exactly when the value read is NaN, so a NaN raw value counts as missing too.
    return std::isnan(feature_value(feature, row));
  }
  bool is_binary_feature(std::size_t feature) const override { return real(feature).binary; }
  std::uint16_t binned_value(std::size_t column, std::size_t row) const override {
    return columns_.at(column).bins.at(row);
  }
  std::optional<bool> binned_boolean_value(std::size_t column, std::size_t row) const override {
    const Column& c = columns_.at(column);
    const std::uint16_t bin = c.bins.at(row);
    // Non-binary columns and the binary missing bin 2 have no boolean value.
    if (!c.binary || bin == 2) {
      return std::nullopt;
    }
    return bin == 1;
  }
  data::BinnedColumnKind binned_column_kind(std::size_t column) const override { return *columns_.at(column).kind; }
  bool is_binary_binned_feature(std::size_t column) const override { return columns_.at(column).binary; }
  // Each row's target is its own index, so a test can tell which rows a learner summed.
  double target_value(std::size_t row) const override { return static_cast<double>(row); }
  // Without weights every row weighs 1.0 and the table reports unit weights.
  double sample_weight(std::size_t row) const override { return weights_.empty() ? 1.0 : weights_.at(row); }
  bool has_unit_weights() const override { return weights_.empty(); }

  data::BinnedColumnData binned_column_data(std::size_t column) const override {
    data::BinnedColumnData data;
    data.layout = layout_;
    switch (layout_) {
      case Layout::U8:
        data.u8 = narrow_.at(column);
        break;
      case Layout::U16:
        data.u16 = columns_.at(column).bins;
        break;
      case Layout::SparseOnes:
        // Only a binary column without missing values can be stored as its ones.
        for (const std::uint16_t bin : columns_.at(column).bins) {
          if (!columns_.at(column).binary || bin > 1) {
            // A default-constructed result is returned when the column cannot be served as its
            // ones.
            return {};
          }
        }
        data.ones = ones_.at(column);
        break;
      // With no layout only the layout field is set, so learners fall back to reading cells one at
      // a time.
      case Layout::None:
        break;
    }
    return data;
  }

 private:
  const Column& real(std::size_t feature) const {
    VELTRANE_CHECK(feature < n_features_, "feature outside the test table");
    return columns_.at(feature);
  }

  std::vector<Column> columns_;
  std::vector<std::vector<std::uint8_t>> narrow_;
  std::vector<std::vector<std::size_t>> ones_;
  std::uint16_t cap_;
  Layout layout_;
  std::size_t canaries_;
  std::vector<double> weights_;
  std::size_t n_rows_ = 0;
  std::size_t n_features_ = 0;
};

// A cell of `rows_table`; none: missing.
using Cell = std::optional<double>;

// A table given row by row and read cell by cell: one numeric column per feature, a present
// value's bin is its integer part (bin 0 outside [0, 255)), a missing value has the missing bin 255
// and a NaN raw value.
inline LayoutTable rows_table(const std::vector<std::vector<Cell>>& rows) {
  // 255 serves both as the numeric bin cap and as the missing bin.
  constexpr std::uint16_t kCap = 255;
  const std::size_t features = rows.empty() ? 0 : rows[0].size();
  std::vector<LayoutTable::Column> columns;
  for (std::size_t f = 0; f < features; ++f) {
    std::vector<std::uint16_t> bins;
    std::vector<double> raw;
    for (const std::vector<Cell>& row : rows) {
      const Cell cell = row[f];
      raw.push_back(cell.value_or(std::nan("")));
      // A value counts as small when finite and in [0, 255); for example 3.7 gives bin 3, while
      // -1.0, 300.0 and infinities all give bin 0.
      const bool small = cell.has_value() && std::isfinite(*cell) && *cell >= 0.0 && *cell < kCap;
      bins.push_back(!cell.has_value() ? kCap : small ? static_cast<std::uint16_t>(*cell) : 0);
    }
    columns.push_back(LayoutTable::Column::numeric(std::move(bins), std::move(raw)));
  }
  // The None layout offers no direct column data, so every read goes through the cell accessors.
  return LayoutTable(std::move(columns), kCap, LayoutTable::Layout::None);
}

inline std::string_view layout_name(data::BinnedColumnData::Layout layout) {
  switch (layout) {
    case data::BinnedColumnData::Layout::U8:
      return "u8";
    case data::BinnedColumnData::Layout::U16:
      return "u16";
    case data::BinnedColumnData::Layout::SparseOnes:
      return "sparse";
    case data::BinnedColumnData::Layout::None:
      return "cells";
  }
  // Reached only for a value outside the enumerators listed above.
  return "?";
}

}  // namespace veltrane::tree::testing
