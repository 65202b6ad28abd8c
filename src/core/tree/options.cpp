/*
 * Builds the starting pieces every tree learner shares: feature preprocessing captured one task
 * per feature and listed in feature order, an ensemble's preprocessing reused when it gives one,
 * and the checked list of targets. Targets come from a stored array when one matches the table's
 * rows, reading through a row selection when the table re-lists rows of another; otherwise each
 * row is asked of the table.
 */
#include "core/tree/options.h"

#include <cmath>
#include <utility>

#include "support/check.h"

namespace veltrane::tree {

std::vector<core::FeaturePreprocessing> capture_feature_preprocessing_in_pool(const data::TableAccess& table,
                                                                            support::Pool* pool) {
  // Each task captures the one-feature range [feature, feature + 1), so each result should hold a
  // single entry, which the check below enforces.
  std::vector<std::vector<core::FeaturePreprocessing>> captured = support::parallel_map(
      pool, table.n_features(),
      [&](std::size_t feature) { return core::capture_feature_preprocessing(table, feature, feature + 1); });
  std::vector<core::FeaturePreprocessing> preprocessing;
  preprocessing.reserve(captured.size());
  for (std::vector<core::FeaturePreprocessing>& one : captured) {
    VELTRANE_CHECK(one.size() == 1, "one feature's preprocessing is one entry");
    preprocessing.push_back(std::move(one.front()));
  }
  return preprocessing;
}

core::SharedFeaturePreprocessing member_feature_preprocessing(const EnsembleMemberParts& ensemble,
                                                               const data::TableAccess& table,
                                                               support::Pool* pool) {
  if (ensemble.feature_preprocessing.has_value()) return *ensemble.feature_preprocessing;
  return capture_feature_preprocessing_in_pool(table, pool);
}

std::expected<std::vector<double>, DecisionTreeError> read_finite_targets(const data::TableAccess& table) {
  const std::size_t n = table.n_rows();
  if (n == 0) {
    return std::unexpected(DecisionTreeError::empty_target());
  }
  std::vector<double> targets(n);
  // A table that keeps its targets as one array, or a view that re-lists rows of one, is read from
  // that array, row by row as `target_value` would answer.
  const std::optional<data::RowSelection> selection = table.row_selection();
  const std::optional<std::span<const double>> stored =
      selection.has_value() ? selection->table->stored_targets() : table.stored_targets();
  // The stored array is used only when the listed rows, or the array itself, number exactly n; for
  // example, a selection of 3 rows over 10 stored targets reads stored[rows[0]], stored[rows[1]]
  // and stored[rows[2]].
  if (stored.has_value() && (selection.has_value() ? selection->rows.size() : stored->size()) == n) {
    for (std::size_t row = 0; row < n; ++row) {
      const std::size_t at = selection.has_value() ? selection->rows[row] : row;
      VELTRANE_CHECK(at < stored->size(), "a listed row lies inside the stored targets");
      const double target = (*stored)[at];
      if (!std::isfinite(target)) {
        // The error names the row in this table's order, not its position in the stored array.
        return std::unexpected(DecisionTreeError::non_finite_target(target, row));
      }
      targets[row] = target;
    }
    return targets;
  }
  for (std::size_t row = 0; row < n; ++row) {
    const double target = table.target_value(row);
    if (!std::isfinite(target)) {
      return std::unexpected(DecisionTreeError::non_finite_target(target, row));
    }
    targets[row] = target;
  }
  return targets;
}

}  // namespace veltrane::tree
