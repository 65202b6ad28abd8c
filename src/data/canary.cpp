/*
 * Builds shuffled copies of binned and sparse binary columns for a given round and feature. Each
 * copy is permuted by shuffle_canary_values, whose generator is seeded from canary_seed(round, row
 * count, feature). A copy therefore depends only on those numbers and on the column's contents,
 * never on which copies were made before it.
 */
#include "data/canary.h"

#include <vector>

#include "support/check.h"

namespace veltrane::data {

namespace {

template <class T>
ColumnBuffer<T> shuffled_copy(const std::vector<T>& values, std::size_t round, std::size_t feature) {
  std::vector<T> copy = values;
  shuffle_canary_values(std::span<T>(copy), round, feature);
  return make_column_buffer(std::move(copy));
}

}  // namespace

std::uint64_t canary_seed(std::size_t round, std::size_t n_rows, std::size_t feature) {
  const auto r = static_cast<std::uint64_t>(round);
  const auto n = static_cast<std::uint64_t>(n_rows);
  const auto f = static_cast<std::uint64_t>(feature);
  // Round 1, 3 rows and feature 0 put a 1 in bit 32 and 3 in bits 16 and 17, then XOR both with
  // the constant.
  return (r << 32) ^ (n << 16) ^ (f ^ 0xA11CE5EEDULL);
}

BinnedFeatureColumn shuffle_canary_column(const BinnedFeatureColumn& column, std::size_t round, std::size_t feature) {
  if (const auto* u8 = std::get_if<BinnedFeatureColumn::U8>(&column.value)) {
    // 8-bit and 16-bit columns are copied bin for bin, so the copy keeps the source's width and
    // values.
    return {BinnedFeatureColumn::U8{shuffled_copy(*u8->bins, round, feature)}};
  }
  if (const auto* u16 = std::get_if<BinnedFeatureColumn::U16>(&column.value)) {
    return {BinnedFeatureColumn::U16{shuffled_copy(*u16->bins, round, feature)}};
  }
  // A missing entry reads as false, so the copy carries no missing values.
  const std::vector<std::uint8_t>& source = *std::get<BinnedFeatureColumn::Binary>(column.value).values;
  std::vector<std::uint8_t> copy(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    // Every value is mapped to exactly kBinaryTrue or kBinaryFalse before shuffling, so the
    // shuffle only moves those two values.
    copy[i] = source[i] == kBinaryTrue ? kBinaryTrue : kBinaryFalse;
  }
  shuffle_canary_values(std::span<std::uint8_t>(copy), round, feature);
  return {BinnedFeatureColumn::Binary{make_column_buffer(std::move(copy))}};
}

SparseBinaryColumn shuffle_sparse_binary_column(const SparseBinaryColumn& column, std::size_t n_rows,
                                                std::size_t round, std::size_t feature) {
  // The shuffle runs over a dense mask of n_rows entries, so the seed sees the same row count as a
  // dense column of that length. A row listed twice still sets one entry.
  std::vector<std::uint8_t> mask(n_rows, 0);
  for (const std::size_t row : *column.row_indices) {
    VELTRANE_CHECK(row < n_rows, "sparse row index outside the column");
    mask[row] = 1;
  }
  shuffle_canary_values(std::span<std::uint8_t>(mask), round, feature);
  std::vector<std::size_t> ones;
  ones.reserve(column.row_indices->size());
  // The scan runs in ascending row order, so the rebuilt indices come out ascending whatever order
  // the source listed them in.
  for (std::size_t row = 0; row < n_rows; ++row) {
    if (mask[row] != 0) {
      ones.push_back(row);
    }
  }
  return {make_column_buffer(std::move(ones))};
}

}  // namespace veltrane::data
