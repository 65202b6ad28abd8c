/*
 * Provides ClassTable, an in-memory TableAccess whose binned cells are given column by column. It
 * also provides helpers that append reversed canary columns, read class indices back from the
 * targets, and compute Gini impurity for expected values. Each column carries its own missing
 * code: kCap for numeric columns and 2 for binary ones. A column with canary_of set counts as a
 * canary of that source. Build the column list and append any canaries first, then construct the
 * table, because the real-feature count is fixed in the constructor.
 */
#pragma once

// Fixtures the classification learner tests share.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "data/table_access.h"
#include "table_fixtures.h"

namespace veltrane::tree::testing {

// A table whose binned columns are given directly: numeric bins (kCap = missing), binary columns
// (0 false, 1 true, 2 missing) and canary copies after the real columns. Targets are class values.
class ClassTable final : public data::TableAccess {
 public:
  static constexpr std::uint16_t kCap = 8;  // numeric bin cap: bin 8 is missing

  struct Column {
    std::vector<std::uint16_t> bins;
    bool binary = false;
    // Set only for canary columns, where it holds the index of the real column being copied.
    std::optional<std::size_t> canary_of;
  };
  static Column numeric(std::vector<std::uint16_t> bins) { return {std::move(bins), false, std::nullopt}; }
  static Column binary_column(std::vector<std::uint16_t> bins) { return {std::move(bins), true, std::nullopt}; }
  // Canaries built here are never binary, whereas append_reversed_canaries keeps the source
  // column's binary flag.
  static Column canary(std::vector<std::uint16_t> bins, std::size_t source) {
    return {std::move(bins), false, source};
  }

  ClassTable(std::vector<Column> columns, std::vector<double> targets, std::vector<double> weights = {},
             bool direct_storage = false)
      : columns_(std::move(columns)),
        targets_(std::move(targets)),
        weights_(std::move(weights)),
        direct_(direct_storage) {
    // Only columns without canary_of count as features, while binned_feature_count still includes
    // the canary columns.
    for (const Column& column : columns_) {
      if (!column.canary_of.has_value()) {
        ++n_features_;
      }
    }
  }

  std::size_t n_rows() const override { return targets_.size(); }
  std::size_t n_features() const override { return n_features_; }
  // Canary rounds per real feature: 2 real and 4 canary columns give (6 - 2) / 2 = 2. With no real
  // columns it returns 0 instead of dividing by zero.
  std::size_t canaries() const override { return n_features_ == 0 ? 0 : (columns_.size() - n_features_) / n_features_; }
  std::uint16_t numeric_bin_cap() const override { return kCap; }
  std::size_t binned_feature_count() const override { return columns_.size(); }
  double feature_value(std::size_t feature, std::size_t row) const override {
    // Missing cells read as NaN and other cells as their bin number. at() throws std::out_of_range
    // for a bad column or row.
    return is_missing(feature, row) ? std::nan("") : static_cast<double>(columns_.at(feature).bins.at(row));
  }
  bool is_missing(std::size_t feature, std::size_t row) const override {
    const Column& column = columns_.at(feature);
    return column.bins.at(row) == (column.binary ? 2 : kCap);
  }
  bool is_binary_feature(std::size_t feature) const override { return columns_.at(feature).binary; }
  std::uint16_t binned_value(std::size_t column, std::size_t row) const override {
    return columns_.at(column).bins.at(row);
  }
  std::optional<bool> binned_boolean_value(std::size_t column, std::size_t row) const override {
    const Column& c = columns_.at(column);
    if (!c.binary || c.bins.at(row) == 2) {
      return std::nullopt;
    }
    return c.bins.at(row) == 1;
  }
  data::BinnedColumnKind binned_column_kind(std::size_t column) const override {
    const Column& c = columns_.at(column);
    return c.canary_of.has_value() ? data::BinnedColumnKind::canary(*c.canary_of, 0)
                                   : data::BinnedColumnKind::real(column);
  }
  bool is_binary_binned_feature(std::size_t column) const override { return columns_.at(column).binary; }
  double target_value(std::size_t row) const override { return targets_.at(row); }
  // Empty weights mean every row weighs 1.0. has_unit_weights checks only that the vector is
  // empty, so explicit all-ones weights still report false.
  double sample_weight(std::size_t row) const override { return weights_.empty() ? 1.0 : weights_.at(row); }
  bool has_unit_weights() const override { return weights_.empty(); }
  data::BinnedColumnData binned_column_data(std::size_t column) const override {
    data::BinnedColumnData data;
    // With direct storage the bins are exposed as a U16 copy; otherwise the data is returned
    // default-constructed.
    if (direct_) {
      data.layout = data::BinnedColumnData::Layout::U16;
      data.u16 = columns_.at(column).bins;
    }
    return data;
  }

 private:
  std::vector<Column> columns_;
  std::vector<double> targets_;
  std::vector<double> weights_;
  bool direct_;
  std::size_t n_features_ = 0;
};

// Targets are class indices themselves (labels 0, 1, 2, ... in order).
inline std::vector<std::size_t> class_indices_of(const ClassTable& table) {
  std::vector<std::size_t> classes;
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    // The cast truncates, so targets are expected to be non-negative whole numbers.
    classes.push_back(static_cast<std::size_t>(table.target_value(row)));
  }
  return classes;
}

// Adds one canary round to `columns`: a copy of every column with its rows reversed.
inline void append_reversed_canaries(std::vector<ClassTable::Column>& columns) {
  // The size is taken first so the loop copies only the columns present on entry. For example, [A,
  // B] becomes [A, B, reversed A, reversed B], and the table's canaries() then returns 1.
  const std::size_t real = columns.size();
  for (std::size_t f = 0; f < real; ++f) {
    ClassTable::Column canary = columns[f];
    std::reverse(canary.bins.begin(), canary.bins.end());
    canary.canary_of = f;
    columns.push_back(std::move(canary));
  }
}

// The Gini impurity of class counts, written out as the tests' expectation.
inline double gini(std::vector<double> counts) {
  double total = 0.0;
  for (const double c : counts) {
    total += c;
  }
  double sum = 0.0;
  for (const double c : counts) {
    sum += (c / total) * (c / total);
  }
  // Counts {2, 2} give 1 - 0.25 - 0.25 = 0.5, and counts {4, 0} give 0.
  return 1.0 - sum;
}

}  // namespace veltrane::tree::testing
