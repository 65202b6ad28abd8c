#include "data/columns.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "support/check.h"

namespace veltrane::data {

namespace {

// The bytes of a 0/1 column whose values all passed `is_binary_column`.
std::vector<std::uint8_t> binary_bytes(std::span<const double> values) {
  std::vector<std::uint8_t> bytes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    bytes[i] = *binary_code(values[i]);
  }
  return bytes;
}

}  // namespace

std::optional<std::uint8_t> binary_code(double value) {
  if (std::isnan(value)) {
    return kBinaryMissing;
  }
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  if (bits == std::bit_cast<std::uint64_t>(0.0)) {
    return kBinaryFalse;
  }
  if (bits == std::bit_cast<std::uint64_t>(1.0)) {
    return kBinaryTrue;
  }
  return std::nullopt;
}

std::size_t FeatureColumn::size() const {
  return std::visit([](const auto& column) -> std::size_t { return column.values ? column.values->size() : 0; },
                    value);
}

std::size_t BinnedFeatureColumn::size() const {
  if (const auto* u8 = std::get_if<U8>(&value)) {
    return u8->bins->size();
  }
  if (const auto* u16 = std::get_if<U16>(&value)) {
    return u16->bins->size();
  }
  return std::get<Binary>(value).values->size();
}

bool SparseBinaryColumn::contains(std::size_t row) const {
  return std::ranges::binary_search(*row_indices, row);
}

FeatureColumn build_feature_column(std::vector<double> values) {
  if (is_binary_column(values)) {
    return {FeatureColumn::Binary{make_column_buffer(binary_bytes(values))}};
  }
  return {FeatureColumn::Numeric{make_column_buffer(std::move(values))}};
}

BuiltBinnedColumn build_binned_feature_column(std::span<const double> values, NumericBins bins) {
  if (is_binary_column(values)) {
    return {{BinnedFeatureColumn::Binary{make_column_buffer(binary_bytes(values))}}, {}};
  }
  if (bins.missing_bin() <= 0xFF) {
    std::vector<std::uint8_t> out(values.size());
    std::vector<NumericBinBoundary> boundaries = write_numeric_bins(values, bins, std::span<std::uint8_t>(out));
    return {{BinnedFeatureColumn::U8{make_column_buffer(std::move(out))}}, std::move(boundaries)};
  }
  std::vector<std::uint16_t> out(values.size());
  std::vector<NumericBinBoundary> boundaries = write_numeric_bins(values, bins, std::span<std::uint16_t>(out));
  return {{BinnedFeatureColumn::U16{make_column_buffer(std::move(out))}}, std::move(boundaries)};
}

DenseFeature build_binned_dense_feature(std::span<const double> values, NumericBins bins) {
  DenseFeature feature{.raw = {FeatureColumn::Numeric{nullptr}}, .binned = build_binned_feature_column(values, bins)};
  if (const auto* binary = std::get_if<BinnedFeatureColumn::Binary>(&feature.binned.column.value)) {
    feature.raw = {FeatureColumn::Binary{binary->values}};
  }
  return feature;
}

DenseFeature build_dense_feature(std::vector<double> values, NumericBins bins, RawValues raw) {
  DenseFeature feature = build_binned_dense_feature(values, bins);
  if (raw == RawValues::Keep && !feature.raw.is_binary()) {
    feature.raw = {FeatureColumn::Numeric{make_column_buffer(std::move(values))}};
  }
  return feature;
}

}  // namespace veltrane::data
