#include "data/canary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "data/table.h"
#include "support/rng.h"

namespace veltrane::data {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::uint16_t> bins_of(const TableAccess& table, std::size_t column) {
  std::vector<std::uint16_t> out(table.n_rows());
  for (std::size_t r = 0; r < table.n_rows(); ++r) out[r] = table.binned_value(column, r);
  return out;
}

// Rows of a dense table: feature 0 numeric (0..n-1), feature 1 binary with a missing entry every
// seventh row, feature 2 numeric with repeats.
std::vector<std::vector<double>> mixed_rows(std::size_t n) {
  std::vector<std::vector<double>> rows;
  for (std::size_t r = 0; r < n; ++r) {
    rows.push_back({static_cast<double>(r), r % 7 == 0 ? kNaN : static_cast<double>(r % 2), static_cast<double>(r % 5)});
  }
  return rows;
}

Table build(std::vector<std::vector<double>> rows, std::size_t canaries) {
  const std::size_t n = rows.size();
  auto table = Table::with_options(std::move(rows), std::vector<double>(n, 0.0), canaries, NumericBins::automatic());
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

TEST(CanaryTest, SeedMixesRoundRowsAndFeature) {
  EXPECT_EQ(canary_seed(1, 1000, 3), 0xB12265EEEULL);
  EXPECT_EQ(canary_seed(0, 0, 0), 0xA11CE5EEDULL);
  // Bits shifted past 64 are dropped, never wrapped.
  EXPECT_EQ(canary_seed(std::size_t{1} << 40, 0, 0), 0xA11CE5EEDULL);
}

TEST(CanaryTest, ShuffleIsFisherYatesFromTheEndOnTheSeededGenerator) {
  // Lengths around the blocks in which the picks are drawn ahead of the swaps, around powers of two
  // (where the acceptance zone of the draws changes) and past several refills of the words.
  for (const std::size_t length : {0u, 1u, 2u, 31u, 32u, 33u, 34u, 50u, 64u, 65u, 129u, 1000u, 4097u}) {
    std::vector<std::uint16_t> values(length);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(i);
    std::vector<std::uint16_t> expected = values;
    auto rng = support::ChaCha12Rng::seed_from_u64(canary_seed(2, values.size(), 9));
    for (std::size_t k = expected.size(); k >= 2; --k) {
      const std::size_t j = rng.bounded_index(k);
      std::swap(expected[k - 1], expected[j]);
    }
    shuffle_canary_values(std::span<std::uint16_t>(values), 2, 9);
    EXPECT_EQ(values, expected) << "length " << length;
  }
}

// A copy depends only on its source column, its round and its feature: not on the other features,
// on how many rounds the table has, or on the order the copies are made in.
TEST(CanaryTest, CopiesAreIndependentOfBuildOrder) {
  const Table three_rounds = build(mixed_rows(60), 3);
  const Table one_round = build(mixed_rows(60), 1);
  ASSERT_EQ(three_rounds.binned_feature_count(), 12u);
  for (std::size_t f = 0; f < 3; ++f) {
    EXPECT_EQ(bins_of(three_rounds, 3 + f), bins_of(one_round, 3 + f)) << "feature " << f;
    for (std::size_t round = 0; round < 3; ++round) {
      const BinnedFeatureColumn standalone =
          shuffle_canary_column(three_rounds.dense().binned_feature_columns()[f], round, f);
      const std::size_t column = 3 + round * 3 + f;
      EXPECT_EQ(three_rounds.binned_column_kind(column), BinnedColumnKind::canary(f, round));
      for (std::size_t r = 0; r < 60; ++r) {
        const std::uint16_t expected = std::visit(
            [r](const auto& c) -> std::uint16_t {
              if constexpr (requires { c.bins; }) return (*c.bins)[r];
              else return (*c.values)[r];
            },
            standalone.value);
        ASSERT_EQ(three_rounds.binned_value(column, r), expected) << "feature " << f << " round " << round;
      }
    }
  }
  // The same column as feature 0 of a one-feature table gets the same copy.
  std::vector<std::vector<double>> alone;
  for (std::size_t r = 0; r < 60; ++r) alone.push_back({static_cast<double>(r)});
  EXPECT_EQ(bins_of(build(std::move(alone), 1), 1), bins_of(one_round, 3));
  // And a second build is the same, bit for bit.
  const Table again = build(mixed_rows(60), 3);
  for (std::size_t c = 0; c < 12; ++c) EXPECT_EQ(bins_of(again, c), bins_of(three_rounds, c)) << "column " << c;
}

TEST(CanaryTest, CopiesPermuteTheSourceBins) {
  const Table table = build(mixed_rows(80), 2);
  for (std::size_t c = 3; c < 9; ++c) {
    const std::size_t source = c % 3;
    std::vector<std::uint16_t> copy = bins_of(table, c);
    std::vector<std::uint16_t> original = bins_of(table, source);
    EXPECT_NE(copy, original) << "column " << c << " was not shuffled";
    if (source == 1) {
      // A binary copy reads missing entries as false and has no missing values of its own.
      std::ranges::replace(original, std::uint16_t{kBinaryMissing}, std::uint16_t{kBinaryFalse});
      EXPECT_TRUE(table.is_binary_binned_feature(c));
      for (std::size_t r = 0; r < 80; ++r) ASSERT_TRUE(table.binned_boolean_value(c, r).has_value());
    }
    std::ranges::sort(copy);
    std::ranges::sort(original);
    EXPECT_EQ(copy, original) << "column " << c;
  }
}

TEST(CanaryTest, SparseCopyShufflesTheRowMask) {
  const SparseBinaryColumn column{make_column_buffer(std::vector<std::size_t>{0, 3, 4, 10, 29})};
  const SparseBinaryColumn copy = shuffle_sparse_binary_column(column, 30, 1, 2);

  std::vector<std::uint8_t> mask(30, 0);
  for (std::size_t r : *column.row_indices) mask[r] = 1;
  shuffle_canary_values(std::span<std::uint8_t>(mask), 1, 2);
  std::vector<std::size_t> expected;
  for (std::size_t r = 0; r < 30; ++r) {
    if (mask[r]) expected.push_back(r);
  }
  EXPECT_EQ(*copy.row_indices, expected);
  EXPECT_EQ(copy.one_count(), 5u);
  EXPECT_NE(*copy.row_indices, *column.row_indices);

  const SparseBinaryColumn empty{make_column_buffer(std::vector<std::size_t>{})};
  EXPECT_TRUE(shuffle_sparse_binary_column(empty, 30, 0, 0).row_indices->empty());
}

}  // namespace
}  // namespace veltrane::data
