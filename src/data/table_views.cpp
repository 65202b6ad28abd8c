/*
 * Implements the row, weight and extra-target views and the sample-weight checks. Each view
 * forwards to its borrowed table through ForwardingTable and overrides only what it changes:
 * RowMappedTable maps every row-indexed call through its row list, WeightedTable answers weights
 * from its own vector, and MultiTargetDenseTable appends target columns after the wrapped table's
 * one. check_sample_weights validates raw weights, and check_sample_weight_totals reads any
 * table's weights and targets through the interface.
 */
#include "data/table_views.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "support/check.h"
#include "support/row_chunks.h"

namespace veltrane::data {

RowMappedTable::RowMappedTable(std::span<const std::size_t> rows, const TableAccess& table, support::Pool* pool)
    : ForwardingTable(table), rows_(rows) {
  const std::size_t base_rows = table.n_rows();
  // Each chunk of kRowChunk rows yields only its largest row, so the check below costs one
  // comparison per chunk; the pool is passed only when the list is longer than one chunk.
  const std::vector<std::size_t> largest =
      support::parallel_map_chunks(rows.size() > support::kRowChunk ? pool : nullptr, rows.size(), support::kRowChunk,
                                   [&](std::size_t begin, std::size_t end) {
                                     return support::largest_row(rows.subspan(begin, end - begin));
                                   });
  // If a chunk's largest row lies inside the table, every row of that chunk does too.
  for (const std::size_t row : largest) {
    VELTRANE_CHECK(row < base_rows, "sampled row " + std::to_string(row) + " is outside the table of " +
                                        std::to_string(base_rows) + " rows");
  }
}

std::size_t RowMappedTable::base_row(std::size_t row) const {
  // This guards the view's own index on every call, before it is mapped to a row of the borrowed
  // table; the constructor only checked the mapped rows.
  if (row >= rows_.size()) [[unlikely]] {
    support::fail_internal("row < rows.size()",
                           "row " + std::to_string(row) + " is outside the sampled table of " +
                               std::to_string(rows_.size()) + " rows",
                           __FILE__, __LINE__);
  }
  return rows_[row];
}

double RowMappedTable::feature_value(std::size_t feature, std::size_t row) const {
  return table().feature_value(feature, base_row(row));
}

bool RowMappedTable::is_missing(std::size_t feature, std::size_t row) const {
  return table().is_missing(feature, base_row(row));
}

std::uint16_t RowMappedTable::binned_value(std::size_t column, std::size_t row) const {
  return table().binned_value(column, base_row(row));
}

std::optional<bool> RowMappedTable::binned_boolean_value(std::size_t column, std::size_t row) const {
  return table().binned_boolean_value(column, base_row(row));
}

double RowMappedTable::target_value(std::size_t row) const { return table().target_value(base_row(row)); }

double RowMappedTable::sample_weight(std::size_t row) const { return table().sample_weight(base_row(row)); }

double RowMappedTable::target_value_at(std::size_t row, std::size_t target) const {
  return table().target_value_at(base_row(row), target);
}

WeightedTable::WeightedTable(std::vector<double> weights, const TableAccess& table)
    : ForwardingTable(table), weights_(std::move(weights)) {
  VELTRANE_CHECK(weights_.size() == table.n_rows(), "one sample weight per row expected");
}

double WeightedTable::sample_weight(std::size_t row) const {
  VELTRANE_CHECK(row < weights_.size(), "sample weight row outside the table");
  return weights_[row];
}

std::expected<void, SampleWeightError> check_sample_weights(std::span<const double> weights, std::size_t n_rows) {
  if (weights.size() != n_rows) {
    return std::unexpected(SampleWeightError{SampleWeightError::LengthMismatch{weights.size(), n_rows}});
  }
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // Written as a negation so that NaN, which fails every comparison, is refused along with
    // infinities and negatives; e.g. weights {1, NaN, -1} name index 1.
    if (!(std::isfinite(weights[i]) && weights[i] >= 0.0)) {
      return std::unexpected(SampleWeightError{SampleWeightError::InvalidWeight{i, weights[i]}});
    }
  }
  return {};
}

// Infinity squared exceeds the maximum and NaN compares false, so both fail; e.g. 1e154 passes
// (1e308), while 2e154 squares to 4e308 and fails.
bool squarable_total(double total) { return total * total <= std::numeric_limits<double>::max(); }

std::expected<void, SampleWeightError> check_sample_weight_totals(const TableAccess& table, bool weighted_targets) {
  using Total = SampleWeightError::Total;
  auto refuse = [](Total total, double value, std::optional<std::size_t> target) {
    return std::unexpected(SampleWeightError{SampleWeightError::TotalTooLarge{total, value, target}});
  };
  const std::size_t n_rows = table.n_rows();
  double weight_total = 0.0;
  // The weights are read through sample_weight, so this works on any table, not only a
  // WeightedTable.
  for (std::size_t row = 0; row < n_rows; ++row) weight_total += table.sample_weight(row);
  if (!squarable_total(weight_total)) return refuse(Total::Weights, weight_total, std::nullopt);
  if (n_rows > 0 && weight_total == 0.0) {
    return std::unexpected(SampleWeightError{SampleWeightError::ZeroTotal{n_rows}});
  }
  if (!weighted_targets) return {};
  const std::size_t n_targets = table.n_targets();
  for (std::size_t target = 0; target < n_targets; ++target) {
    double weighted = 0.0;
    double weighted_squares = 0.0;
    double plain = 0.0;
    double plain_squares = 0.0;
    for (std::size_t row = 0; row < n_rows; ++row) {
      const double y = table.target_value_at(row, target);
      // Non-finite targets are left out of both the weighted and the plain sums, so they cannot
      // make either one fail.
      if (!std::isfinite(y)) continue;
      const double wy = table.sample_weight(row) * y;
      weighted += std::abs(wy);
      weighted_squares += y * wy;
      plain += std::abs(y);
      plain_squares += y * y;
    }
    const std::optional<std::size_t> column = n_targets > 1 ? std::optional{target} : std::nullopt;
    // A total is refused only when its unit-weight counterpart passes; e.g. y = 1e150 on two rows
    // of weight 1e5 gives S = 2e155, which fails, while Σ|y| = 2e150 passes.
    if (!squarable_total(weighted) && squarable_total(plain)) return refuse(Total::WeightedTargets, weighted, column);
    if (!std::isfinite(weighted_squares) && std::isfinite(plain_squares)) {
      return refuse(Total::WeightedSquaredTargets, weighted_squares, column);
    }
  }
  return {};
}

MultiTargetDenseTable::MultiTargetDenseTable(std::vector<std::vector<double>> extra_targets, const TableAccess& table)
    : ForwardingTable(table), extra_targets_(std::move(extra_targets)) {
  for (const std::vector<double>& column : extra_targets_) {
    VELTRANE_CHECK(column.size() == table.n_rows(), "one target per row expected in every target column");
  }
}

double MultiTargetDenseTable::target_value_at(std::size_t row, std::size_t target) const {
  VELTRANE_CHECK(target < n_targets(), "target index outside the table");
  if (target == 0) {
    // Target 0 is read through the wrapped table's target_value, whose own row checks apply under
    // the interface's rule.
    return table().target_value(row);
  }
  // Here 1 <= target < n_targets(); e.g. with two extra columns, target 2 reads extra_targets_[1].
  const std::vector<double>& column = extra_targets_[target - 1];
  VELTRANE_CHECK(row < column.size(), "target row outside the table");
  return column[row];
}

}  // namespace veltrane::data
