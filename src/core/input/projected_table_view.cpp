/*
 * Maps view features to base features, stopping on an index past the projection, and refuses up
 * front a projection the base table is too narrow for.
 */
#include "core/input/projected_table_view.h"

#include <algorithm>

#include "support/check.h"

namespace veltrane::input {

std::expected<ProjectedTableView, PredictError> ProjectedTableView::checked(const data::TableAccess& base,
                                                                            std::span<const std::size_t> features) {
  if (!features.empty()) {
    // The projection {4, 1} needs 5 base features, so a base table with 4 features fails here.
    const std::size_t needed = std::ranges::max(features) + 1;
    if (needed > base.n_features()) {
      return std::unexpected(PredictError{PredictError::FeatureCountMismatch{needed, base.n_features()}});
    }
  }
  return ProjectedTableView(base, features);
}

std::size_t ProjectedTableView::base_feature(std::size_t feature) const {
  VELTRANE_CHECK(feature < features_.size(), "feature index outside the projected view");
  return features_[feature];
}

}  // namespace veltrane::input
