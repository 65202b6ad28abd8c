#include "core/categorical/model.h"

#include <utility>

namespace veltrane::categorical {

std::expected<std::vector<double>, CategoricalError> CategoricalModel::predict_rows(
    const data::CategoricalRows& rows) const {
  auto encoded = encoder.transform_rows(rows);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  auto predicted = model.predict_rows(std::move(*encoded));
  if (!predicted) return std::unexpected(CategoricalError(std::move(predicted).error()));
  return std::move(*predicted);
}

std::expected<std::vector<std::vector<double>>, CategoricalError> CategoricalModel::predict_proba_rows(
    const data::CategoricalRows& rows) const {
  auto encoded = encoder.transform_rows(rows);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  auto predicted = model.predict_proba_rows(std::move(*encoded));
  if (!predicted) return std::unexpected(CategoricalError(std::move(predicted).error()));
  return std::move(*predicted);
}

}  // namespace veltrane::categorical
