#include "data/binning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "data/table.h"
#include "support/float_order.h"

namespace veltrane::data {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> zero_to_nine() {
  std::vector<double> values(10);
  std::iota(values.begin(), values.end(), 0.0);
  return values;
}

std::string bins_name(NumericBins bins) {
  return bins.is_auto() ? "Auto" : "Fixed(" + std::to_string(bins.missing_bin()) + ")";
}

TEST(NumericBinsTest, ExamplesOfTheBinningRules) {
  struct Case {
    std::string name;
    std::vector<double> values;
    NumericBins bins;
    std::vector<std::uint16_t> expected;
  };
  const std::vector<Case> cases = {
      {"auto 0..9: four quantile bins", zero_to_nine(), NumericBins::automatic(), {0, 0, 0, 1, 1, 2, 2, 2, 3, 3}},
      {"fixed 128 0..9: one bin per value", zero_to_nine(), NumericBins::fixed(128), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"fixed 4 0..9: rank bins", zero_to_nine(), NumericBins::fixed(4), {0, 0, 0, 1, 1, 1, 2, 2, 2, 3}},
      {"auto three values share bin 0", {5.0, -1.0, 3.0}, NumericBins::automatic(), {0, 0, 0}},
      {"auto one repeated value", {7.5, 7.5, 7.5, 7.5, 7.5, 7.5}, NumericBins::automatic(), {0, 0, 0, 0, 0, 0}},
      {"fixed one repeated value", {7.5, 7.5, 7.5}, NumericBins::fixed(8), {0, 0, 0}},
      {"auto missing bin", {1.0, kNaN, 2.0}, NumericBins::automatic(), {0, 128, 0}},
      {"fixed missing bin", {1.0, kNaN, 2.0}, NumericBins::fixed(5), {0, 5, 1}},
      {"fixed 1: everything in bin 0", {3.0, 1.0, 2.0, kNaN}, NumericBins::fixed(1), {0, 0, 0, 1}},
      {"auto ties take the bin of the run's first position",
       {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 2.0, 3.0},
       NumericBins::automatic(),
       {0, 0, 0, 0, 0, 0, 1, 1}},
      // -0.0 and +0.0 are different values; infinities are ordinary values.
      {"signed zeros are distinct", {0.0, -0.0, kInf, -kInf, -0.0}, NumericBins::fixed(128), {2, 1, 3, 0, 1}},
      {"all missing", {kNaN, kNaN}, NumericBins::fixed(3), {3, 3}},
      {"empty", {}, NumericBins::automatic(), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numeric_bins(c.values, c.bins), c.expected) << c.name;
  }
}

TEST(NumericBinsTest, BoundaryExamples) {
  struct Case {
    std::string name;
    std::vector<double> values;
    NumericBins bins;
    std::vector<NumericBinBoundary> expected;
  };
  const std::vector<Case> cases = {
      {"auto 0..9", zero_to_nine(), NumericBins::automatic(), {{0, 2.0}, {1, 4.0}, {2, 7.0}, {3, 9.0}}},
      {"fixed 4 0..9", zero_to_nine(), NumericBins::fixed(4), {{0, 2.0}, {1, 5.0}, {2, 8.0}, {3, 9.0}}},
      {"missing values are left out", {kNaN, 2.0, kNaN, 1.0}, NumericBins::fixed(128), {{0, 1.0}, {1, 2.0}}},
      {"no present value", {kNaN, kNaN}, NumericBins::automatic(), {}},
      {"empty", {}, NumericBins::fixed(4), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numeric_bin_boundaries(c.values, c.bins), c.expected) << c.name;
  }
}

TEST(NumericBinsTest, BoundaryLookup) {
  const std::vector<NumericBinBoundary> boundaries = {{0, -0.0}, {3, 2.0}, {7, 5.0}};
  struct Case {
    double value;
    std::uint16_t expected;
  };
  const std::vector<Case> cases = {
      {kNaN, 9},  {-kNaN, 9}, {-kInf, 0}, {-0.0, 0}, {0.0, 3}, {2.0, 3},
      {2.5, 7},   {5.0, 7},   {6.0, 7},   {kInf, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bin_for_value(boundaries, c.value, 9), c.expected) << "value " << c.value;
  }
  EXPECT_EQ(bin_for_value({}, 4.0, 9), 0);
  EXPECT_EQ(bin_for_value({}, kNaN, 9), 9);

  // The whole-column form gives the same bins, in its side-by-side lanes and its tail alike.
  std::vector<double> column;
  for (int repeat = 0; repeat < 3; ++repeat) {
    for (const Case& c : cases) column.push_back(c.value);
  }
  for (const std::vector<NumericBinBoundary>& lookup_boundaries : {boundaries, std::vector<NumericBinBoundary>{}}) {
    std::vector<std::uint8_t> out(column.size());
    BinLookup(lookup_boundaries, 9).bin_column(std::span<const double>(column), std::span<std::uint8_t>(out));
    for (std::size_t i = 0; i < column.size(); ++i) {
      EXPECT_EQ(out[i], bin_for_value(lookup_boundaries, column[i], 9)) << "value " << column[i] << " at " << i;
    }
  }
}

// The rule written out plainly (stable comparison sort, explicit runs), to check the fast path.
// Without `mend`, automatic bins are the quantile bins of the runs' first positions alone.
std::vector<std::uint16_t> reference_bins(const std::vector<double>& values, NumericBins bins, bool mend = true) {
  std::vector<std::size_t> rows;
  for (std::size_t r = 0; r < values.size(); ++r) {
    if (!std::isnan(values[r])) rows.push_back(r);
  }
  std::ranges::stable_sort(rows, support::TotalLess{}, [&](std::size_t r) { return values[r]; });
  const std::size_t n = rows.size();
  std::vector<std::size_t> run_starts;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 || support::total_cmp(values[rows[i]], values[rows[i - 1]]) != 0) run_starts.push_back(i);
  }
  const std::size_t d = run_starts.size();
  std::size_t c = 1;
  if (bins.is_auto()) {
    const std::size_t m = std::min({d, n >= 4 ? n / 2 : std::size_t{1}, std::size_t{128}});
    while (c * 2 <= m) c *= 2;
  } else {
    c = std::max<std::size_t>(std::min<std::size_t>(d, bins.missing_bin()), 1);
  }
  std::vector<std::size_t> run_bin(d);
  for (std::size_t k = 0; k < d; ++k) {
    run_bin[k] = bins.is_auto() ? run_starts[k] * c / n : (d > 1 ? (c - 1) * k / (d - 1) : 0);
  }
  if (bins.is_auto() && mend) {
    // While a bin is empty and a bin holds two runs, cut the bin of most rows (the lowest of equals)
    // at the run start nearest its middle (the lower of two as near).
    std::vector<bool> opens(d, false);
    for (std::size_t k = 0; k < d; ++k) opens[k] = k == 0 || run_bin[k] != run_bin[k - 1];
    auto start = [&](std::size_t k) { return k < d ? run_starts[k] : n; };
    while (static_cast<std::size_t>(std::ranges::count(opens, true)) < std::min(c, d)) {
      std::size_t best_first = 0, best_end = 0, best_rows = 0;
      for (std::size_t first = 0; first < d;) {
        std::size_t end = first + 1;
        while (end < d && !opens[end]) ++end;
        if (end - first >= 2 && start(end) - start(first) > best_rows) {
          best_first = first;
          best_end = end;
          best_rows = start(end) - start(first);
        }
        first = end;
      }
      if (best_rows == 0) {
        ADD_FAILURE() << "a bin is empty but none holds two values";
        break;
      }
      const double middle = (static_cast<double>(start(best_first)) + static_cast<double>(start(best_end))) / 2;
      std::size_t cut = best_first + 1;
      for (std::size_t k = best_first + 2; k < best_end; ++k) {
        if (std::abs(static_cast<double>(run_starts[k]) - middle) < std::abs(static_cast<double>(run_starts[cut]) - middle)) {
          cut = k;
        }
      }
      opens[cut] = true;
    }
    for (std::size_t k = 0, bin = 0; k < d; ++k) {
      if (k > 0 && opens[k]) ++bin;
      run_bin[k] = bin;
    }
  }
  std::vector<std::uint16_t> out(values.size(), bins.missing_bin());
  for (std::size_t k = 0; k < d; ++k) {
    const std::size_t end = k + 1 < d ? run_starts[k + 1] : n;
    for (std::size_t i = run_starts[k]; i < end; ++i) out[rows[i]] = static_cast<std::uint16_t>(run_bin[k]);
  }
  return out;
}

// Columns that stress the order: ties, both zeros, infinities, NaNs of either sign, tiny and huge
// magnitudes; sizes on both sides of each switch between the sorts.
std::vector<std::pair<std::string, std::vector<double>>> stress_columns() {
  std::vector<std::pair<std::string, std::vector<double>>> columns;
  const std::vector<double> specials = {0.0, -0.0, kInf, -kInf, kNaN, -kNaN, 1e-310, -1e-310, 1e300, -2.5, 1.0};
  for (const std::size_t n : {1u, 5u, 10u, 37u, 255u, 256u, 3001u, 270001u}) {
    std::uint64_t state = 0x9E3779B97F4A7C15ULL * (n + 1);
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    std::vector<double> ties(n), spread(n), mixed(n), ulps(n);
    for (std::size_t i = 0; i < n; ++i) {
      ties[i] = static_cast<double>(next() % 7) - 3.0;
      // Neighbours a few units in the last place apart, on both sides of zero.
      ulps[i] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(1.5) + next() % 700) * (next() % 2 ? 1.0 : -1.0);
      spread[i] = static_cast<double>(static_cast<std::int64_t>(next() % 2000001) - 1000000) / 7.0;
      mixed[i] = next() % 3 == 0 ? specials[next() % specials.size()] : static_cast<double>(next() % 50) * 0.25;
    }
    columns.emplace_back("ties n=" + std::to_string(n), ties);
    columns.emplace_back("spread n=" + std::to_string(n), spread);
    columns.emplace_back("specials n=" + std::to_string(n), mixed);
    columns.emplace_back("ulps n=" + std::to_string(n), ulps);
  }
  return columns;
}

const std::vector<NumericBins>& all_settings() {
  static const std::vector<NumericBins> settings = {NumericBins::automatic(), NumericBins::fixed(1),
                                                    NumericBins::fixed(4), NumericBins::fixed(128),
                                                    NumericBins::fixed(300)};
  return settings;
}

// Automatic bins of columns of a few distinct values, value k repeated counts[k] times (in
// descending order, so the sort has work to do): `expected` is the bin of each value, empty where
// only the properties are checked. Every case has the bins its quantile rule allows all in use.
TEST(NumericBinsTest, DistinctValuesNeverShareABinWhileABinIsEmpty) {
  struct Case {
    std::string name;
    std::vector<std::size_t> counts;
    std::vector<std::uint16_t> expected;
  };
  auto iota_bins = [](std::uint16_t count) {
    std::vector<std::uint16_t> bins(count);
    std::iota(bins.begin(), bins.end(), std::uint16_t{0});
    return bins;
  };
  // The first value a little short of its share, the second a little over it: by the first
  // position alone the two share bin 0 and bin 1 stays empty.
  auto first_short = [](std::size_t values, std::size_t share) {
    std::vector<std::size_t> counts(values, share);
    counts[0] = share - 1;
    counts[1] = share + 1;
    return counts;
  };
  std::vector<std::size_t> heavy_first(41, 1);
  heavy_first[0] = 60;
  std::vector<std::size_t> heavy_middle(300, 1);
  heavy_middle[150] = 1000;
  const std::vector<Case> cases = {
      {"4 values, equal shares", {750, 750, 750, 750}, iota_bins(4)},
      {"4 values, the first two sharing by position", {740, 760, 760, 740}, iota_bins(4)},
      {"4 values, unequal shares", {100, 400, 400, 100}, iota_bins(4)},
      {"8 values", first_short(8, 100), iota_bins(8)},
      {"8 values, one holding most rows", {10, 10, 10, 900, 10, 10, 10, 40}, iota_bins(8)},
      {"16 values", first_short(16, 50), iota_bins(16)},
      {"128 values", first_short(128, 40), iota_bins(128)},
      {"128 values, unequal shares", {}, iota_bins(128)},
      // Five values in four bins: the empty bin goes to the fuller of the two bins of two values.
      {"5 values in 4 bins", {10, 45, 10, 20, 15}, {0, 1, 2, 2, 3}},
      {"a heavy value, then 40 single ones (counted)", heavy_first, {}},
      {"a heavy value among 300 single ones (sorted)", heavy_middle, {}},
  };
  for (Case c : cases) {
    if (c.counts.empty()) {
      for (std::size_t k = 0; k < 128; ++k) c.counts.push_back(1 + (k * k) % 97);
    }
    std::vector<double> values;
    for (std::size_t k = 0; k < c.counts.size(); ++k) {
      values.insert(values.end(), c.counts[k], static_cast<double>(k) * 0.5 - 3.0);
    }
    std::ranges::reverse(values);
    const std::vector<std::uint16_t> bins = numeric_bins(values, NumericBins::automatic());
    EXPECT_EQ(bins, reference_bins(values, NumericBins::automatic())) << c.name;
    std::vector<std::uint16_t> bin_of_value;
    for (std::size_t row = values.size(); row-- > 0;) {
      if (row + 1 == values.size() || values[row] != values[row + 1]) bin_of_value.push_back(bins[row]);
    }
    if (!c.expected.empty()) {
      EXPECT_EQ(bin_of_value, c.expected) << c.name;
    }
    const std::size_t n = values.size();
    const std::size_t bin_count = std::bit_floor(std::min({c.counts.size(), n / 2, std::size_t{128}}));
    std::vector<std::uint16_t> used = bin_of_value;
    used.erase(std::unique(used.begin(), used.end()), used.end());
    EXPECT_EQ(used, iota_bins(static_cast<std::uint16_t>(bin_count))) << c.name;
  }
}

TEST(NumericBinsTest, BinsFollowTheRuleOnStressColumns) {
  for (const auto& [name, values] : stress_columns()) {
    for (const NumericBins& bins : all_settings()) {
      EXPECT_EQ(numeric_bins(values, bins), reference_bins(values, bins)) << name << " " << bins_name(bins);
    }
  }
}

// What the training configuration relies on when it stores boundaries in a model: the lookup over
// the boundaries of a column reproduces that column's bins exactly.
TEST(NumericBinsTest, BoundaryLookupReproducesTheBins) {
  for (const auto& [name, values] : stress_columns()) {
    for (const NumericBins& bins : all_settings()) {
      const std::vector<NumericBinBoundary> boundaries = numeric_bin_boundaries(values, bins);
      EXPECT_EQ(bin_values(boundaries, values, bins.missing_bin()), numeric_bins(values, bins))
          << name << " " << bins_name(bins);
      for (std::size_t i = 1; i < boundaries.size(); ++i) {
        EXPECT_LT(boundaries[i - 1].bin, boundaries[i].bin) << name;
        EXPECT_TRUE(support::total_less(boundaries[i - 1].upper_bound, boundaries[i].upper_bound)) << name;
      }
    }
  }
}

// A built table's own numeric bins, whatever its setting, are recovered exactly from the table.
TEST(NumericBinsTest, BoundariesRecoveredFromABuiltTable) {
  for (const NumericBins& bins : all_settings()) {
    for (const auto& [name, values] : stress_columns()) {
      if (is_binary_column(values)) continue;
      std::vector<std::vector<double>> rows;
      for (double v : values) rows.push_back({v, 0.5});
      auto table = Table::with_options(std::move(rows), std::vector<double>(values.size(), 0.0), 1, bins);
      ASSERT_TRUE(table.has_value());
      const std::vector<NumericBinBoundary> recovered = binned_column_boundaries(*table, 0);
      EXPECT_EQ(recovered, numeric_bin_boundaries(values, bins)) << name << " " << bins_name(bins);
      // The boundaries kept from the build are the ones a pass over the rows finds (a plain
      // forwarding view passes on no kept boundaries), down to the sign of a zero.
      ASSERT_TRUE(table->stored_bin_boundaries(0).has_value()) << name;
      const std::vector<NumericBinBoundary> scanned = binned_column_boundaries(ForwardingTable(*table), 0);
      ASSERT_EQ(recovered.size(), scanned.size()) << name << " " << bins_name(bins);
      for (std::size_t i = 0; i < scanned.size(); ++i) {
        EXPECT_EQ(recovered[i].bin, scanned[i].bin) << name << " " << bins_name(bins);
        EXPECT_TRUE(support::total_cmp(recovered[i].upper_bound, scanned[i].upper_bound) == 0)
            << name << " " << bins_name(bins) << " boundary " << i;
      }
      for (std::size_t r = 0; r < values.size(); ++r) {
        ASSERT_EQ(bin_for_value(recovered, values[r], table->numeric_bin_cap()), table->binned_value(0, r))
            << name << " " << bins_name(bins) << " row " << r;
      }
    }
  }
}

// Long columns whose values crowd into a few parts of the order: one value holding most rows,
// far outliers beside a narrow bulk, clusters of neighbouring values, exactly 128 and 129 distinct
// values, runs straddling the quantile positions, pairs of neighbours far apart.
std::vector<std::pair<std::string, std::vector<double>>> crowded_columns() {
  std::vector<std::pair<std::string, std::vector<double>>> columns;
  std::uint64_t state = 0xD1B54A32D192ED03ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto uniform = [&] { return static_cast<double>(next() >> 11) * 0x1.0p-53; };
  auto ulps_above = [](double value, std::uint64_t ulps) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(value) + ulps);
  };
  const std::size_t n = 70001;
  std::vector<double> one_value(n), outliers(n), clusters(n), distinct128(n), distinct129(n), straddling(n),
      neighbours(n), zeros(n);
  for (std::size_t i = 0; i < n; ++i) {
    one_value[i] = next() % 10 < 7 ? 0.25 : (next() % 50 == 0 ? kNaN : uniform() * 4.0 - 2.0);
    outliers[i] = i % 997 == 0 ? (i % 2 ? 1e300 : -kInf) : 1.0 + uniform() * 1e-9;
    // Three clusters of a few dozen neighbours each, one of them holding half the rows.
    const std::size_t cluster = next() % 4;
    clusters[i] = ulps_above(cluster == 0 ? -3.0 : cluster == 1 ? 7.0 : 1e-200, next() % (cluster == 3 ? 40 : 60));
    distinct128[i] = static_cast<double>(next() % 128) - 20.5;
    distinct129[i] = i < 129 ? static_cast<double>(i) : static_cast<double>(next() % 129);
    // Runs of 600 equal values, so many quantile positions fall inside one run.
    straddling[i] = static_cast<double>(i / 600) * 0.5;
    // 200 pairs of neighbouring values, each pair at its own magnitude and holding ~350 rows.
    const std::size_t pair = next() % 200;
    neighbours[i] = ulps_above(std::ldexp(1.0, static_cast<int>(pair) - 100), next() % 2);
    zeros[i] = next() % 3 == 0 ? -0.0 : (next() % 2 ? 0.0 : ulps_above(0.0, 1 + next() % 300));
  }
  std::ranges::reverse(straddling);
  columns.emplace_back("one value", one_value);
  columns.emplace_back("outliers", outliers);
  columns.emplace_back("clusters", clusters);
  columns.emplace_back("128 distinct", distinct128);
  columns.emplace_back("129 distinct", distinct129);
  columns.emplace_back("straddling runs", straddling);
  columns.emplace_back("neighbours", neighbours);
  columns.emplace_back("zeros and subnormals", zeros);
  // 128 pairs of neighbours holding 4,200 rows each: every quantile bucket is heavy and holds
  // two values.
  std::vector<double> heavy_pairs(128 * 4200);
  for (std::size_t i = 0; i < heavy_pairs.size(); ++i) {
    heavy_pairs[i] = ulps_above(std::ldexp(1.0, static_cast<int>(i % 128)), (i / 128) % 2);
  }
  columns.emplace_back("heavy pairs", heavy_pairs);
  // Normal values: their keys crowd into a few hundred of the buckets that span them.
  std::vector<double> normal(270001);
  for (double& value : normal) value = std::sqrt(-2.0 * std::log(1.0 - uniform())) * std::cos(6.283185307179586 * uniform());
  columns.emplace_back("normal", normal);
  return columns;
}

// The boundaries the rule gives: the largest value of each bin that occurs, bit for bit.
TEST(NumericBinsTest, LongCrowdedColumnsFollowTheRule) {
  for (const auto& [name, values] : crowded_columns()) {
    for (const NumericBins& bins : {NumericBins::automatic(), NumericBins::fixed(4), NumericBins::fixed(128)}) {
      const std::vector<std::uint16_t> expected = reference_bins(values, bins);
      std::vector<NumericBinBoundary> expected_boundaries;
      for (std::size_t r = 0; r < values.size(); ++r) {
        if (std::isnan(values[r])) continue;
        auto at = std::ranges::find(expected_boundaries, expected[r], &NumericBinBoundary::bin);
        if (at == expected_boundaries.end()) {
          expected_boundaries.push_back({expected[r], values[r]});
        } else if (support::total_less(at->upper_bound, values[r])) {
          at->upper_bound = values[r];
        }
      }
      std::ranges::sort(expected_boundaries, {}, &NumericBinBoundary::bin);
      const std::vector<NumericBinBoundary> boundaries = numeric_bin_boundaries(values, bins);
      ASSERT_EQ(boundaries.size(), expected_boundaries.size()) << name << " " << bins_name(bins);
      for (std::size_t i = 0; i < boundaries.size(); ++i) {
        EXPECT_EQ(boundaries[i].bin, expected_boundaries[i].bin) << name << " " << bins_name(bins) << " " << i;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(boundaries[i].upper_bound),
                  std::bit_cast<std::uint64_t>(expected_boundaries[i].upper_bound))
            << name << " " << bins_name(bins) << " boundary " << i;
      }
      EXPECT_EQ(numeric_bins(values, bins), expected) << name << " " << bins_name(bins);
    }
  }
}

// A column whose quantile bins are all used keeps them as they are; one that leaves a bin empty
// uses every bin, or gives every value a bin of its own, after the mend.
TEST(NumericBinsTest, OnlyColumnsWithAnEmptyBinAreMended) {
  std::size_t kept = 0;
  std::size_t mended = 0;
  auto columns = stress_columns();
  for (auto& column : crowded_columns()) columns.push_back(std::move(column));
  for (const auto& [name, values] : columns) {
    const std::vector<std::uint16_t> plain = reference_bins(values, NumericBins::automatic(), /*mend=*/false);
    const std::vector<std::uint16_t> bins = numeric_bins(values, NumericBins::automatic());
    std::vector<double> present;
    for (const double value : values) {
      if (!std::isnan(value)) present.push_back(value);
    }
    std::ranges::sort(present, support::TotalLess{});
    const std::size_t distinct = static_cast<std::size_t>(
        std::ranges::distance(present.begin(), std::unique(present.begin(), present.end(), [](double a, double b) {
                                return support::total_cmp(a, b) == 0;
                              })));
    const std::size_t n = present.size();
    const std::size_t allowed = n < 4 ? 1 : std::min(std::bit_floor(std::min({distinct, n / 2, std::size_t{128}})), distinct);
    auto used = [&](const std::vector<std::uint16_t>& column_bins) {
      std::vector<std::uint16_t> seen;
      for (std::size_t row = 0; row < values.size(); ++row) {
        if (!std::isnan(values[row])) seen.push_back(column_bins[row]);
      }
      std::ranges::sort(seen);
      return static_cast<std::size_t>(std::ranges::distance(seen.begin(), std::unique(seen.begin(), seen.end())));
    };
    if (n == 0) continue;
    if (used(plain) == allowed) {
      EXPECT_EQ(bins, plain) << name;
      ++kept;
    } else {
      EXPECT_EQ(used(bins), allowed) << name;
      ++mended;
    }
  }
  EXPECT_GT(kept, 10u);
  EXPECT_GT(mended, 3u);
}

TEST(BinaryDetectionTest, ZeroOneOrMissingInTheTotalOrder) {
  struct Case {
    double value;
    bool expected;
  };
  const std::vector<Case> cases = {{0.0, true},  {1.0, true},  {kNaN, true},  {-kNaN, true}, {-0.0, false},
                                   {2.0, false}, {-1.0, false}, {kInf, false}, {1e-310, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_binary_value(c.value), c.expected) << c.value << (std::signbit(c.value) ? " (negative)" : "");
  }
  EXPECT_TRUE(is_binary_column(std::vector<double>{}));
  EXPECT_FALSE(is_binary_column(std::vector<double>{1.0, 0.0, -0.0}));
}

// At prediction a feature that held only 0 and 1 in training takes any number, and puts it where the
// boundary lookup of a numeric column of 0s and 1s binned apart (the bin of 0 ending at 0) does.
TEST(BinaryDetectionTest, AnyNumberTakesItsBinInANumericColumnOfZerosAndOnes) {
  const std::vector<double> probes = {-kInf, -1e308, -1.0,  -5e-324, -0.0, 0.0,  5e-324, 0.5,
                                      1.0,   std::nextafter(1.0, 2.0), 2.0, 1e308, kInf, kNaN, -kNaN};
  struct Column {
    const char* name;
    std::vector<double> values;
    NumericBins bins;
  };
  const Column columns[] = {
      {"two fixed bins", {0, 1, 1, 1, 0}, NumericBins::fixed(2)},
      {"128 fixed bins", {1, 0}, NumericBins::fixed(128)},
      {"quantile bins, as many zeros as ones", {0, 1, 0, 1, 1, 0}, NumericBins::automatic()},
      {"quantile bins, more zeros", {0, 0, 0, 1, kNaN}, NumericBins::automatic()},
  };
  for (const Column& column : columns) {
    const std::vector<NumericBinBoundary> boundaries = numeric_bin_boundaries(column.values, column.bins);
    ASSERT_EQ(boundaries, (std::vector<NumericBinBoundary>{{0, 0.0}, {1, 1.0}})) << column.name;
    for (const double probe : probes) {
      EXPECT_EQ(binary_code_of_any(probe), bin_for_value(boundaries, probe, kBinaryMissing))
          << column.name << ": " << probe << (std::signbit(probe) ? " (negative)" : "");
    }
  }
}

}  // namespace
}  // namespace veltrane::data
