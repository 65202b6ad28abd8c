/*
 * Names and parses the three categorical strategies, and turns raw categorical rows into numeric
 * rows for whichever encoder a model was fitted with. CoreEncoder holds either the data library's
 * table encoder or a FisherEncoder and sends each call to the one it holds through std::visit.
 * Before that, it refuses rows whose first row's width differs from the fitted column count.
 * FisherEncoder checks the rows and its own column indices, then writes each row's pass-through
 * numbers followed by one rank per spec. encoded_features_of maps raw columns to encoded columns
 * by walking the encoded layout group by group in the same order.
 */
#include "core/categorical/encoder.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "support/overloaded.h"

namespace veltrane::categorical {

namespace {

// Marks a cell that gets no number: a non-number pass-through cell, or a category that has no
// rank.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A linear scan of the requested raw columns, so they may be unsorted or repeated; an index past
// the row width simply never matches.
bool listed(std::span<const std::size_t> raw_features, std::size_t column) {
  return std::find(raw_features.begin(), raw_features.end(), column) != raw_features.end();
}

}  // namespace

std::string_view strategy_name(CategoricalStrategy strategy) {
  switch (strategy) {
    case CategoricalStrategy::Dummy:
      return "dummy";
    case CategoricalStrategy::Target:
      return "target";
    case CategoricalStrategy::Fisher:
      return "fisher";
  }
  // Reached only for a value outside the three enumerators, which falls back to the Dummy name.
  return "dummy";
}

// Compares against strategy_name of each enumerator, so naming and parsing cannot disagree; the
// match is exact, so "Dummy" or " dummy" gives nothing.
std::optional<CategoricalStrategy> parse_strategy(std::string_view text) {
  for (CategoricalStrategy strategy :
       {CategoricalStrategy::Dummy, CategoricalStrategy::Target, CategoricalStrategy::Fisher}) {
    if (strategy_name(strategy) == text) return strategy;
  }
  return std::nullopt;
}

std::expected<std::vector<std::vector<double>>, data::TableCategoricalError> FisherEncoder::transform_rows(
    const data::CategoricalRows& rows) const {
  // The data library's row checks run first, so their error wins over any width mismatch found
  // below.
  if (auto valid = data::validate_rows(rows); !valid) return std::unexpected(valid.error());
  const data::TableCategoricalError mismatch{data::TableCategoricalError::ColumnMismatch{}};
  const std::size_t width = rows.front().size();
  // Every mismatch, whether of row width or of an index stored in the encoder, is reported as
  // ColumnMismatch.
  if (width != column_names.size()) return std::unexpected(mismatch);
  // An encoder put together by hand or read from elsewhere may name a column past the rows.
  for (std::size_t column : passthrough_features) {
    if (column >= width) return std::unexpected(mismatch);
  }
  for (const FisherFeatureSpec& spec : fisher_specs) {
    if (spec.feature_index >= width) return std::unexpected(mismatch);
  }

  // A hash map of category to rank is built once per spec for each call, so each cell lookup does
  // not search the spec's mapping; its keys view the spec's own category texts.
  std::vector<std::unordered_map<std::string_view, double>> ranks(fisher_specs.size());
  for (std::size_t s = 0; s < fisher_specs.size(); ++s) {
    for (const auto& [category, rank] : fisher_specs[s].mapping) ranks[s].emplace(category, rank);
  }
  std::vector<std::vector<double>> encoded(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const data::CategoricalRow& row = rows[r];
    std::vector<double>& out = encoded[r];
    // Each encoded row has one column per pass-through column plus one per spec, which matches
    // encoded_feature_count for Fisher.
    out.reserve(passthrough_features.size() + fisher_specs.size());
    for (std::size_t column : passthrough_features) {
      // Only a Number cell passes through; a text or missing cell becomes NaN.
      const auto* number = std::get_if<data::CategoricalValue::Number>(&row[column].value);
      out.push_back(number != nullptr ? number->value : kNaN);
    }
    for (std::size_t s = 0; s < fisher_specs.size(); ++s) {
      double rank = kNaN;
      // category_key gives nothing for a missing or numeric cell, so the rank stays NaN; an unseen
      // category also stays NaN (mapping {"a":0,"b":1} sends "c" to NaN).
      if (const std::optional<std::string_view> key = data::category_key(row[fisher_specs[s].feature_index])) {
        if (auto found = ranks[s].find(*key); found != ranks[s].end()) rank = found->second;
      }
      out.push_back(rank);
    }
  }
  return encoded;
}

std::expected<std::vector<std::vector<double>>, CategoricalError> CoreEncoder::transform_rows(
    const data::CategoricalRows& rows) const {
  // Only the first row: a later row of another width is the encoder's ragged row.
  if (!rows.empty() && rows.front().size() != raw_feature_count()) {
    // Reports the fitted count first, then the row's count.
    return std::unexpected(CategoricalError(
        input::PredictError{input::PredictError::FeatureCountMismatch{raw_feature_count(), rows.front().size()}}));
  }
  auto encoded = std::visit(
      support::Overloaded{
          // The encoder's own names, so the name check always passes.
          [&](const Table& table) { return table.transform_rows(rows, &table.column_names); },
          [&](const Fisher& fisher) { return fisher.transform_rows(rows); },
      },
      value);
  // Both alternatives fail with a TableCategoricalError, which is wrapped here as
  // CategoricalError::Table.
  if (!encoded) return std::unexpected(CategoricalError(std::move(encoded).error()));
  return std::move(*encoded);
}

std::size_t CoreEncoder::raw_feature_count() const {
  // Both alternatives keep one name per raw column they were fitted on.
  return std::visit([](const auto& encoder) { return encoder.column_names.size(); }, value);
}

std::size_t CoreEncoder::encoded_feature_count() const {
  return std::visit(support::Overloaded{
                        [](const Table& table) { return table.encoded_feature_count(); },
                        [](const Fisher& fisher) {
                          // One column per pass-through column plus one rank column per spec.
                          return fisher.passthrough_features.size() + fisher.fisher_specs.size();
                        },
                    },
                    value);
}

std::vector<std::size_t> CoreEncoder::encoded_features_of(std::span<const std::size_t> raw_features) const {
  std::vector<std::size_t> encoded;
  // next is the first encoded index of the group being walked, and it only grows.
  std::size_t next = 0;
  // Walks the encoded columns in their order, taking `width` columns for a raw column.
  auto take = [&](std::size_t raw, std::size_t width) {
    if (listed(raw_features, raw)) {
      for (std::size_t k = 0; k < width; ++k) encoded.push_back(next + k);
    }
    next += width;
  };
  std::visit(support::Overloaded{
                 [&](const Table& table) {
                   for (std::size_t column : table.numeric_features) take(column, 1);
                   // A dummy spec spans categories.size()+1 columns and a target spec spans
                   // priors.size(). For example, with numeric {0,2} and a dummy on raw 1 with two
                   // categories, the numeric columns take 0 and 1, the dummy takes 2 to 4, and raw
                   // {1} gives {2,3,4}.
                   for (const auto& spec : table.dummy_specs) take(spec.feature_index, spec.categories.size() + 1);
                   for (const auto& spec : table.target_specs) take(spec.feature_index, spec.priors.size());
                 },
                 [&](const Fisher& fisher) {
                   for (std::size_t column : fisher.passthrough_features) take(column, 1);
                   for (const auto& spec : fisher.fisher_specs) take(spec.feature_index, 1);
                 },
             },
             value);
  // Sorting and removing duplicates keep the result ascending and distinct even if one raw column
  // heads more than one group.
  std::sort(encoded.begin(), encoded.end());
  encoded.erase(std::unique(encoded.begin(), encoded.end()), encoded.end());
  return encoded;
}

}  // namespace veltrane::categorical
