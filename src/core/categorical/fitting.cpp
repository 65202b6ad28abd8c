#include "core/categorical/fitting.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/tree/option_table.h"
#include "support/float_order.h"

namespace veltrane::categorical {

namespace {

using data::TableCategoricalError;

// Below this the real column carries no signal to compare a canary with.
constexpr double kSignalFloor = std::numeric_limits<double>::epsilon();
constexpr double kMaxCanaryRatio = 4.0;

std::expected<void, TableCategoricalError> check_smoothing(double smoothing) {
  if (!core::options::kTargetSmoothing.accepts(smoothing)) {
    return std::unexpected(TableCategoricalError{TableCategoricalError::InvalidTargetSmoothing{smoothing}});
  }
  return {};
}

// The targets' mean as the encoders weigh it in: summed in row order from -0.0; 0.0 without targets.
double target_mean(std::span<const double> targets) {
  double sum = -0.0;
  for (double target : targets) sum += target;
  return targets.empty() ? 0.0 : sum / static_cast<double>(targets.size());
}

}  // namespace

std::expected<std::map<std::size_t, double>, TableCategoricalError> canary_informed_target_smoothing(
    double target_smoothing, const data::CategoricalRows& rows, std::span<const double> targets,
    const std::optional<std::vector<std::size_t>>& categorical_features) {
  auto features = data::resolve_categorical_features(rows, categorical_features);
  if (!features) return std::unexpected(features.error());
  const double base = std::isnan(target_smoothing) ? 1.0 : std::max(target_smoothing, 1.0);
  // Both encoders weigh the targets' mean by a column's smoothing. A valid base near the largest
  // double overflows, in the signal strengths, in the column's smoothing or in that product, and
  // the column's encodings would come out NaN or infinite. An invalid base is left to the fits and
  // non-finite targets to training, which refuse them with their own messages.
  const double mean = target_mean(targets);
  const bool refuse_overflow = std::isfinite(mean) && check_smoothing(target_smoothing).has_value() &&
                               std::ranges::all_of(targets, [](double target) { return std::isfinite(target); });
  std::map<std::size_t, double> smoothing;
  for (std::size_t feature : *features) {
    const double real = data::category_signal_strength(rows, targets, feature, target_smoothing);
    const double canary = data::shuffled_category_signal_strength(rows, targets, feature, 0, target_smoothing);
    double ratio = kMaxCanaryRatio;
    if (!(real <= kSignalFloor)) {
      // A NaN ratio (NaN targets) passes both bounds and stays NaN.
      ratio = canary / real;
      if (ratio < 0.0) ratio = 0.0;
      if (ratio > kMaxCanaryRatio) ratio = kMaxCanaryRatio;
    }
    const double own = target_smoothing + base * ratio;
    if (refuse_overflow && !std::isfinite(own * mean)) {
      return std::unexpected(TableCategoricalError{TableCategoricalError::InvalidTargetSmoothing{target_smoothing}});
    }
    smoothing.emplace(feature, own);
  }
  return smoothing;
}

std::expected<FisherEncoder, TableCategoricalError> fit_fisher_encoder(const data::CategoricalRows& rows,
                                                                       std::span<const double> targets,
                                                                       std::vector<std::string> column_names,
                                                                       const CategoricalConfig& config) {
  auto smoothing =
      canary_informed_target_smoothing(config.target_smoothing, rows, targets, config.categorical_features);
  if (!smoothing) return std::unexpected(smoothing.error());
  auto features = data::resolve_categorical_features(rows, config.categorical_features);
  if (!features) return std::unexpected(features.error());
  // Checked where the target strategy's fit checks it: after the categorical columns resolve.
  if (auto valid = check_smoothing(config.target_smoothing); !valid) return std::unexpected(valid.error());

  const double mean = target_mean(targets);

  FisherEncoder encoder;
  for (std::size_t feature : *features) {
    const auto own = smoothing->find(feature);
    const double l = own != smoothing->end() ? own->second : config.target_smoothing;
    struct Scored {
      std::string_view category;
      double score;
    };
    std::vector<Scored> scored;
    for (const data::CategoryTargetSum& group : data::category_target_sums(rows, targets, feature)) {
      scored.push_back({group.category, (group.sum + l * mean) / (l + static_cast<double>(group.count))});
    }
    // The groups come in category order, so equal scores keep it.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return support::total_less(a.score, b.score); });
    FisherFeatureSpec spec{feature, {}};
    for (std::size_t k = 0; k < scored.size(); ++k) spec.mapping.emplace(scored[k].category, static_cast<double>(k));
    encoder.fisher_specs.push_back(std::move(spec));
  }
  const std::size_t width = rows.empty() ? 0 : rows.front().size();
  for (std::size_t column = 0; column < width; ++column) {
    if (!std::binary_search(features->begin(), features->end(), column)) {
      encoder.passthrough_features.push_back(column);
    }
  }
  encoder.column_names = std::move(column_names);
  return encoder;
}

std::expected<CoreEncoder, TableCategoricalError> fit_encoder(const data::CategoricalRows& rows,
                                                             std::span<const double> targets,
                                                             std::vector<std::string> column_names,
                                                             const CategoricalConfig& config) {
  if (config.strategy == CategoricalStrategy::Fisher) {
    auto fisher = fit_fisher_encoder(rows, targets, std::move(column_names), config);
    if (!fisher) return std::unexpected(fisher.error());
    return CoreEncoder{std::move(*fisher)};
  }
  data::TableCategoricalConfig table_config{config.categorical_features, config.target_smoothing, {},
                                            data::TableCategoricalStrategy::Dummy};
  if (config.strategy == CategoricalStrategy::Target) {
    auto smoothing =
        canary_informed_target_smoothing(config.target_smoothing, rows, targets, config.categorical_features);
    if (!smoothing) return std::unexpected(smoothing.error());
    table_config.feature_target_smoothing = std::move(*smoothing);
    table_config.strategy = data::TableCategoricalStrategy::Target;
  }
  auto table = data::TableCategoricalEncoder::fit(rows, targets, std::move(column_names), table_config);
  if (!table) return std::unexpected(table.error());
  return CoreEncoder{std::move(*table)};
}

}  // namespace veltrane::categorical
