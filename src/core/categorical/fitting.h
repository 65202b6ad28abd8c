#pragma once

// Fitting a categorical encoder on raw training rows: the canary-informed smoothing of each
// categorical column, the Fisher ranks, and the dispatch by strategy.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/categorical/encoder.h"
#include "data/categorical.h"

namespace veltrane::categorical {

// Per categorical column, target_smoothing + max(target_smoothing, 1) * ratio, where ratio (0 to 4)
// is how informative a shuffled copy of the column looks next to the column itself: a column no
// stronger than noise gets up to five times the base smoothing. With finite targets, a valid base
// so large that a column's smoothing, or its product with the targets' mean, is not finite (it
// overflows) is refused as an invalid smoothing.
std::expected<std::map<std::size_t, double>, data::TableCategoricalError> canary_informed_target_smoothing(
    double target_smoothing, const data::CategoricalRows& rows, std::span<const double> targets,
    const std::optional<std::vector<std::size_t>>& categorical_features);

// Each category of each categorical column replaced by the rank of its smoothed target mean
// (ties keep category order). The smoothing must be finite and not negative, as for the table
// encoder: a negative one can zero a denominator and turn the ranks into NaN.
std::expected<FisherEncoder, data::TableCategoricalError> fit_fisher_encoder(const data::CategoricalRows& rows,
                                                                             std::span<const double> targets,
                                                                             std::vector<std::string> column_names,
                                                                             const CategoricalConfig& config);

// The encoder of `config.strategy` fitted on validated rows.
std::expected<CoreEncoder, data::TableCategoricalError> fit_encoder(const data::CategoricalRows& rows,
                                                                   std::span<const double> targets,
                                                                   std::vector<std::string> column_names,
                                                                   const CategoricalConfig& config);

}  // namespace veltrane::categorical
