#include "core/model/prepared_table.h"

#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

#include "core/model/model.h"
#include "data/binning.h"
#include "support/float_order.h"
#include "support/try.h"

namespace veltrane::core {

namespace {

bool same_boundaries(std::span<const NumericBinBoundary> a, std::span<const NumericBinBoundary> b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bit-level equality of the total order: -0.0 and +0.0 bin differently.
    if (a[i].bin != b[i].bin || support::total_cmp(a[i].upper_bound, b[i].upper_bound) != 0) {
      return false;
    }
  }
  return true;
}

// Whether the table's own bins are the ones the preprocessing gives its raw values. Equal
// boundaries suffice: a table's bins are monotone in its values, so a value lies above the
// largest value of every lower bin and at most the largest value of its own, which is exactly
// where the boundary lookup puts it. The cheap answers (binary flags, missing bins) come first.
bool table_bins_are_the_models(const data::TableAccess& table, std::span<const FeaturePreprocessing> preprocessing) {
  for (std::size_t feature = 0; feature < preprocessing.size(); ++feature) {
    const auto* numeric = std::get_if<FeaturePreprocessing::Numeric>(&preprocessing[feature].value);
    if (table.is_binary_feature(feature) != (numeric == nullptr)) {
      return false;
    }
    if (numeric != nullptr && numeric->missing_bin != table.numeric_bin_cap()) {
      return false;
    }
  }
  for (std::size_t feature = 0; feature < preprocessing.size(); ++feature) {
    const auto* numeric = std::get_if<FeaturePreprocessing::Numeric>(&preprocessing[feature].value);
    if (numeric != nullptr &&
        !same_boundaries(data::binned_column_boundaries(table, feature), numeric->boundaries)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<PreparedTable, PredictError> PreparedTable::prepare(const data::TableAccess& table,
                                                                  std::span<const FeaturePreprocessing> preprocessing) {
  if (table.n_features() < preprocessing.size()) {
    return std::unexpected(PredictError{PredictError::FeatureCountMismatch{preprocessing.size(), table.n_features()}});
  }
  if (table_bins_are_the_models(table, preprocessing)) {
    return PreparedTable(&table);
  }
  const std::size_t n_rows = table.n_rows();
  std::vector<std::vector<double>> columns(preprocessing.size());
  for (std::size_t feature = 0; feature < columns.size(); ++feature) {
    const std::span<const double> stored = table.numeric_feature_values(feature);
    if (stored.size() == n_rows) {
      columns[feature].assign(stored.begin(), stored.end());
      continue;
    }
    columns[feature].resize(n_rows);
    for (std::size_t row = 0; row < n_rows; ++row) {
      columns[feature][row] = table.feature_value(feature, row);
    }
  }
  VELTRANE_TRY(auto rebinned, runtime::InferenceTable::from_columns(std::move(columns), preprocessing, n_rows));
  return PreparedTable(std::move(rebinned));
}

std::expected<void, PredictError> read_prepared_table(const Model& model, const data::TableAccess& table,
                                                      const std::function<void(const data::TableAccess&)>& read) {
  VELTRANE_TRY(auto prepared, PreparedTable::prepare(table, model.feature_preprocessing()));
  read(prepared.table());
  return {};
}

}  // namespace veltrane::core
