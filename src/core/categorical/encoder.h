#pragma once

// The fitted encoder of a categorical model: the data library's table encoder (dummy and target
// encodings) or the Fisher ranks of each category, and the numeric rows it makes of raw rows.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/categorical/error.h"
#include "core/tree/option_table.h"
#include "data/categorical.h"

namespace veltrane::categorical {

enum class CategoricalStrategy : std::uint8_t { Dummy = 0, Target = 1, Fisher = 2 };

// "dummy", "target", "fisher".
std::string_view strategy_name(CategoricalStrategy strategy);
// The strategy of one of the three names; nothing for any other text.
std::optional<CategoricalStrategy> parse_strategy(std::string_view text);

struct CategoricalConfig {
  // Absent: every column holding a text somewhere. Present: exactly these raw columns.
  std::optional<std::vector<std::size_t>> categorical_features;
  double target_smoothing = core::options::kTargetSmoothing.default_value;  // the base smoothing
  CategoricalStrategy strategy = CategoricalStrategy::Dummy;
  bool operator==(const CategoricalConfig&) const = default;
};

struct FisherFeatureSpec {
  std::size_t feature_index = 0;
  data::CategoryMap<double> mapping;  // category -> rank
  bool operator==(const FisherFeatureSpec&) const = default;
};

struct FisherEncoder {
  std::vector<std::string> column_names;          // one per raw column
  std::vector<std::size_t> passthrough_features;  // ascending, not categorical
  std::vector<FisherFeatureSpec> fisher_specs;    // ascending by column

  // Rows must be exactly as wide as `column_names`. Each row becomes its pass-through numbers (NaN
  // for a text or a missing cell), then the rank of each spec's category (NaN for a missing cell,
  // a number or an unseen category).
  std::expected<std::vector<std::vector<double>>, data::TableCategoricalError> transform_rows(
      const data::CategoricalRows& rows) const;

  bool operator==(const FisherEncoder&) const = default;
};

struct CoreEncoder {
  using Table = data::TableCategoricalEncoder;
  using Fisher = FisherEncoder;

  std::variant<Table, Fisher> value;

  // The numeric rows of the raw rows, which must be as wide as the training rows: the encoders
  // read cells by position, so a row with a column more or fewer would put every later cell under
  // another column's encoding. Another width is refused with `PredictError::FeatureCountMismatch`,
  // as a numeric model refuses it, before the encoder's own checks.
  std::expected<std::vector<std::vector<double>>, CategoricalError> transform_rows(
      const data::CategoricalRows& rows) const;

  // The number of raw columns the encoder was fitted on.
  std::size_t raw_feature_count() const;

  // The number of numeric columns of an encoded row.
  std::size_t encoded_feature_count() const;

  // The encoded columns made from the listed raw columns, ascending and distinct: a pass-through
  // column, every column of a dummy or target spec, the one column of a Fisher spec. Raw indices
  // that name no column are ignored.
  std::vector<std::size_t> encoded_features_of(std::span<const std::size_t> raw_features) const;

  bool operator==(const CoreEncoder&) const = default;
};

}  // namespace veltrane::categorical
