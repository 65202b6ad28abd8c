/*
 * Tests Table from its build paths (rows, sparse 0/1 row lists and column sources) through its
 * reads and the views stacked on it. The build tests check when storage is dense or sparse, the
 * order errors come in, how canary rounds are sized or refused with std::length_error, and that
 * thread count and raw-value dropping leave every binned read unchanged. The read tests check
 * binning, missing cells, column kinds and that the direct column storage agrees with the cell
 * reads. WeightedTable and MultiTargetDenseTable layer weights and extra targets over a table in
 * either order. The sample-weight tests call check_sample_weights, then check_sample_weight_totals
 * on the view.
 */
#include "data/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <span>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/table_views.h"
#include "support/check.h"
#include "support/pool.h"

namespace veltrane::data {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Rows = std::vector<std::vector<double>>;

// Targets r + 0.5 are distinct and never whole numbers, so a target read from the wrong row or
// taken for a class index shows up.
Table build(Rows rows, std::size_t canaries = 0, NumericBins bins = NumericBins::automatic()) {
  std::vector<double> targets(rows.size());
  for (std::size_t r = 0; r < targets.size(); ++r) targets[r] = static_cast<double>(r) + 0.5;
  auto table = Table::with_options(std::move(rows), std::move(targets), canaries, bins);
  EXPECT_TRUE(table.has_value()) << table.error().message();
  return std::move(*table);
}

Rows column_rows(const std::vector<double>& values) {
  Rows rows;
  for (double v : values) rows.push_back({v});
  return rows;
}

// A table is sparse only when every cell is exactly 0 or 1. -0.0 makes it dense and makes its own
// feature non-binary, though it compares equal to 0.0. A NaN makes it dense but leaves its feature
// binary. Tables with no rows or no columns count as sparse.
TEST(TableBuildTest, ChoosesDenseOrSparseByTheValues) {
  struct Case {
    std::string name;
    Rows rows;
    std::string kind;
    std::size_t n_rows;
    std::size_t n_features;
    std::vector<bool> binary_features;
  };
  // binary_features gives the expected flag of each feature, checked both on the raw feature and
  // on its binned column.
  const std::vector<Case> cases = {
      {"zeros and ones", {{0, 1}, {1, 0}}, "sparse", 2, 2, {true, true}},
      {"a negative zero", {{0, 1}, {1, -0.0}}, "dense", 2, 2, {true, false}},
      {"a missing value", {{0, 1}, {1, kNaN}}, "dense", 2, 2, {true, true}},
      {"a numeric value", {{0, 2}, {1, 0}}, "dense", 2, 2, {true, false}},
      {"all missing column", {{kNaN, 3}, {kNaN, 4}}, "dense", 2, 2, {true, false}},
      {"no rows", {}, "sparse", 0, 0, {}},
      {"rows without columns", {{}, {}, {}}, "sparse", 3, 0, {}},
  };
  for (const Case& c : cases) {
    const Table table = build(c.rows);
    EXPECT_EQ(table.kind(), c.kind) << c.name;
    EXPECT_EQ(table.n_rows(), c.n_rows) << c.name;
    EXPECT_EQ(table.n_features(), c.n_features) << c.name;
    for (std::size_t f = 0; f < c.binary_features.size(); ++f) {
      EXPECT_EQ(table.is_binary_feature(f), c.binary_features[f]) << c.name << " feature " << f;
      EXPECT_EQ(table.is_binary_binned_feature(f), c.binary_features[f]) << c.name << " feature " << f;
    }
  }
}

TEST(TableBuildTest, ErrorsComeInTheOrderOfTheChecks) {
  using E = DenseTableError;
  struct Case {
    std::string name;
    std::function<std::expected<std::size_t, DenseTableError>()> build;
    DenseTableError expected;
    std::string message;
  };
  // Each dense case builds with one canary round and returns the row count on success, so dense
  // and sparse cases share one function type.
  auto rows = [](Rows r, std::size_t targets) {
    return [r, targets]() -> std::expected<std::size_t, DenseTableError> {
      auto t = Table::with_options(r, std::vector<double>(targets, 0.0), 1, NumericBins::automatic());
      if (!t) return std::unexpected(t.error());
      return t->n_rows();
    };
  };
  auto sparse = [](std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns,
                   std::size_t targets) {
    return [=]() -> std::expected<std::size_t, DenseTableError> {
      auto t = SparseTable::from_sparse_binary_columns_with_options(n_rows, n_features, columns,
                                                                    std::vector<double>(targets, 0.0), 1,
                                                                    NumericBins::automatic());
      if (!t) return std::unexpected(t.error());
      return t->n_rows();
    };
  };
  // Dense checks run targets first, then widths against row 0; the first short or long row is
  // reported. Sparse checks run targets first, then the number of row lists, reported as a
  // RaggedRow whose index is the list count. Any row index at or past n_rows, SIZE_MAX included,
  // names the first such column (column 1 here, not the 99 in column 2).
  const std::vector<Case> cases = {
      {"targets before ragged rows", rows({{1, 2}, {3}, {4, 5}}, 2), {E::MismatchedLengths{3, 2}},
       "Mismatched lengths: X has 3 rows while y has 2 values."},
      {"longer last row", rows({{1, 2}, {3, 4}, {5, 6, 7}}, 3), {E::RaggedRow{2, 2, 3}},
       "Ragged row at index 2: expected 2 columns, found 3."},
      {"first offending row", rows({{1, 2}, {3}, {5, 6, 7}}, 3), {E::RaggedRow{1, 2, 1}},
       "Ragged row at index 1: expected 2 columns, found 1."},
      {"empty first row", rows({{}, {1.5}}, 2), {E::RaggedRow{1, 0, 1}},
       "Ragged row at index 1: expected 0 columns, found 1."},
      {"rows without targets", rows({{1.5}}, 0), {E::MismatchedLengths{1, 0}},
       "Mismatched lengths: X has 1 rows while y has 0 values."},
      {"sparse targets first", sparse(5, 4, {{9}, {}, {}}, 4), {E::MismatchedLengths{5, 4}},
       "Mismatched lengths: X has 5 rows while y has 4 values."},
      {"sparse list count", sparse(5, 4, {{9}, {}, {}}, 5), {E::RaggedRow{3, 4, 3}},
       "Ragged row at index 3: expected 4 columns, found 3."},
      {"sparse first column out of range", sparse(5, 3, {{0, 1}, {4, 5}, {99}}, 5), {E::NonBinarySparseColumn{1}},
       "SparseTable requires binary features, but column 1 contains non-binary values."},
      {"sparse huge index", sparse(5, 1, {{SIZE_MAX, 2}}, 5), {E::NonBinarySparseColumn{0}},
       "SparseTable requires binary features, but column 0 contains non-binary values."},
  };
  for (const Case& c : cases) {
    const auto result = c.build();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
  // No build here produces InvalidBins, so its message is checked on a directly made error.
  EXPECT_EQ(DenseTableError{DenseTableError::InvalidBins{0}}.message(),
            "Invalid bins value 0. Expected 'auto' or an integer between 1 and 128.");
}

// Canary rounds are refused before any copy is made when the table cannot be held, including
// counts whose column count or size wraps; a table without features holds any count at once.
TEST(TableBuildTest, CanaryRoundsThatCannotBeHeldAreRefusedAtOnce) {
  // The binned column count is features times (rounds + 1). With two features, 2^63 rounds gives 2
  // * (2^63 + 1), which wraps to 2, so the wrapped count alone would look harmless.
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::string name;
    Rows rows;  // 0/1 rows build a sparse table, others a dense one
    std::size_t canaries;
  };
  const Rows dense = {{0.5, 1.0}, {2.5, 0.0}, {-1.0, 7.0}};
  const Rows sparse = {{1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}};
  const std::vector<Case> cases = {
      {"dense, 2^64 - 1 rounds", dense, max},
      {"dense, 2^63 rounds: the column count wraps to a small one", dense, std::size_t{1} << 63},
      {"dense, 2^62 rounds", dense, std::size_t{1} << 62},
      {"dense, 2^40 rounds: no wrap, more than any memory", dense, std::size_t{1} << 40},
      {"dense, 2^32 rounds", dense, std::size_t{1} << 32},
      {"sparse, 2^64 - 1 rounds", sparse, max},
      {"sparse, 2^62 rounds", sparse, std::size_t{1} << 62},
      {"sparse, 2^40 rounds", sparse, std::size_t{1} << 40},
  };
  // Refusal comes as a thrown std::length_error, not as an error value in the expected.
  for (const Case& c : cases) {
    EXPECT_THROW((void)Table::with_options(c.rows, std::vector<double>(c.rows.size(), 0.0), c.canaries,
                                           NumericBins::automatic()),
                 std::length_error)
        << c.name;
  }
  EXPECT_THROW((void)SparseTable::from_sparse_binary_columns_with_options(3, 2, {{0, 2}, {1}}, {0, 0, 0},
                                                                          std::size_t{1} << 62,
                                                                          NumericBins::automatic()),
               std::length_error);

  // With no features there are 0 columns for any round count, and the table still reports the
  // count it was given.
  for (const std::size_t canaries : {max, std::size_t{1} << 62}) {
    const Table empty = build({{}, {}}, canaries);
    EXPECT_EQ(empty.canaries(), canaries);
    EXPECT_EQ(empty.binned_feature_count(), 0u);
  }
  // A count that fits still builds every copy.
  EXPECT_EQ(build(dense, 1000).binned_feature_count(), 2002u);
}

TEST(TableBuildTest, SparseColumnsAreSortedAndDeduplicated) {
  // The lists are sorted and deduplicated: {4, 1, 4, 2} is stored as {1, 2, 4}.
  auto table = SparseTable::from_sparse_binary_columns_with_options(5, 2, {{4, 1, 4, 2}, {}}, {0, 0, 0, 0, 0}, 0,
                                                                    NumericBins::automatic());
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*table->feature_columns()[0].row_indices, (std::vector<std::size_t>{1, 2, 4}));
  // Wrapping the SparseTable in a Table must give the same reads as building through rows.
  const Table wrapped(std::move(*table));
  const std::vector<double> expected = {0, 1, 1, 0, 1};
  for (std::size_t r = 0; r < 5; ++r) {
    EXPECT_EQ(wrapped.feature_value(0, r), expected[r]);
    EXPECT_EQ(wrapped.binned_value(0, r), expected[r]);
    EXPECT_EQ(wrapped.binned_boolean_value(0, r), expected[r] == 1.0);
    // A column without ones.
    EXPECT_EQ(wrapped.feature_value(1, r), 0.0);
    EXPECT_EQ(wrapped.binned_value(1, r), 0);
    // A sparse feature never has a missing cell, even in a column with no ones.
    EXPECT_FALSE(wrapped.is_missing(1, r));
  }
}

// Columns are built on a pool one feature at a time; the table is the same for any thread count.
TEST(TableBuildTest, EveryThreadCountBuildsTheSameTable) {
  Rows rows;
  for (std::size_t r = 0; r < 3000; ++r) {
    const auto i = static_cast<double>(r);
    // Five features: a numeric fmod column, a binary column with NaNs, a negative numeric column
    // with NaNs, a numeric column over -6 to 6, and a column of mixed 0.0 and -0.0.
    rows.push_back({std::fmod(i * 0.37, 11.0), r % 5 == 0 ? kNaN : static_cast<double>(r % 2), r % 9 == 0 ? kNaN : -i,
                    std::fmod(i * 7.0, 13.0) - 6.0, r % 3 == 0 ? -0.0 : 0.0});
  }
  // 300 fixed bins needs 16-bit bin storage, as the column data test shows, so both widths go
  // through the pool.
  const NumericBins settings[] = {NumericBins::automatic(), NumericBins::fixed(300)};
  for (const NumericBins& bins : settings) {
    const Table serial = build(rows, 2, bins);
    for (const std::size_t threads : {std::size_t{2}, std::size_t{8}}) {
      auto pool = support::Pool::create(threads);
      ASSERT_TRUE(pool.has_value());
      // The serial targets are reused so that only the pool differs between the builds.
      const std::span<const double> targets = serial.targets();
      auto built = Table::with_options(rows, {targets.begin(), targets.end()}, 2, bins, pool->get());
      ASSERT_TRUE(built.has_value());
      // The missing bin tells the two bin settings apart in failure messages.
      const std::string name = std::to_string(threads) + " threads, missing bin " + std::to_string(bins.missing_bin());
      ASSERT_EQ(built->binned_feature_count(), serial.binned_feature_count()) << name;
      for (std::size_t column = 0; column < serial.binned_feature_count(); ++column) {
        EXPECT_EQ(built->binned_column_kind(column), serial.binned_column_kind(column)) << name;
        for (std::size_t row = 0; row < serial.n_rows(); ++row) {
          ASSERT_EQ(built->binned_value(column, row), serial.binned_value(column, row))
              << name << " column " << column << " row " << row;
        }
      }
      for (std::size_t feature = 0; feature < serial.n_features(); ++feature) {
        EXPECT_EQ(built->is_binary_feature(feature), serial.is_binary_feature(feature)) << name;
        EXPECT_EQ(binned_column_boundaries(*built, feature), binned_column_boundaries(serial, feature)) << name;
        for (std::size_t row = 0; row < serial.n_rows(); ++row) {
          // Raw values are compared as bits so that -0.0 against 0.0, or one NaN against another,
          // is told apart.
          ASSERT_EQ(std::bit_cast<std::uint64_t>(built->feature_value(feature, row)),
                    std::bit_cast<std::uint64_t>(serial.feature_value(feature, row)))
              << name << " feature " << feature << " row " << row;
        }
      }
    }
  }
}

// A matrix of row-major rows read one feature at a time, as an array is read in place.
FeatureColumnSource rows_source(const Rows& rows) {
  FeatureColumnSource source;
  source.n_rows = rows.size();
  source.n_features = rows.empty() ? 0 : rows.front().size();
  // The callback fills out.size() cells of one feature starting at first_row. It holds rows by
  // reference, so the matrix must outlive the source.
  source.read = [&rows](std::size_t feature, std::size_t first_row, std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = rows[first_row + i][feature];
  };
  return source;
}

// Uses the same r + 0.5 targets as build, so expect_same_bins can compare the targets too.
Table table_of_source(const Rows& rows, std::size_t canaries, NumericBins bins, RawValues raw, support::Pool* pool) {
  std::vector<double> targets(rows.size());
  for (std::size_t r = 0; r < targets.size(); ++r) targets[r] = static_cast<double>(r) + 0.5;
  auto table =
      Table::from_features(TableFeatures::from_source(rows_source(rows), bins, raw, pool), targets, canaries, pool);
  EXPECT_TRUE(table.has_value()) << table.error().message();
  return std::move(*table);
}

// Everything a learner reads of a table but the raw values: shape, kinds, bins, missing cells,
// boundaries and targets.
void expect_same_bins(const Table& actual, const Table& expected, const std::string& name) {
  ASSERT_EQ(actual.kind(), expected.kind()) << name;
  ASSERT_EQ(actual.n_rows(), expected.n_rows()) << name;
  ASSERT_EQ(actual.n_features(), expected.n_features()) << name;
  ASSERT_EQ(actual.binned_feature_count(), expected.binned_feature_count()) << name;
  EXPECT_EQ(actual.canaries(), expected.canaries()) << name;
  EXPECT_EQ(actual.numeric_bin_cap(), expected.numeric_bin_cap()) << name;
  for (std::size_t column = 0; column < expected.binned_feature_count(); ++column) {
    EXPECT_EQ(actual.binned_column_kind(column), expected.binned_column_kind(column)) << name;
    EXPECT_EQ(actual.is_binary_binned_feature(column), expected.is_binary_binned_feature(column)) << name;
    for (std::size_t row = 0; row < expected.n_rows(); ++row) {
      ASSERT_EQ(actual.binned_value(column, row), expected.binned_value(column, row))
          << name << " column " << column << " row " << row;
    }
  }
  for (std::size_t feature = 0; feature < expected.n_features(); ++feature) {
    EXPECT_EQ(actual.is_binary_feature(feature), expected.is_binary_feature(feature)) << name;
    // Whether boundaries are stored at all must match, not only the boundaries a binned column
    // reports.
    EXPECT_EQ(actual.stored_bin_boundaries(feature).has_value(), expected.stored_bin_boundaries(feature).has_value())
        << name;
    EXPECT_EQ(binned_column_boundaries(actual, feature), binned_column_boundaries(expected, feature)) << name;
    for (std::size_t row = 0; row < expected.n_rows(); ++row) {
      ASSERT_EQ(actual.is_missing(feature, row), expected.is_missing(feature, row))
          << name << " feature " << feature << " row " << row;
    }
  }
  EXPECT_TRUE(std::ranges::equal(actual.targets(), expected.targets())) << name;
}

// Matrices whose 0/1 test, binning and missing cells a column source must reproduce: the sparse
// test reads the source in blocks, so some cases hide their first other value past the first one.
struct SourceCase {
  std::string name;
  Rows rows;
  NumericBins bins;
};

// mixed adds a column of 0.0/-0.0 and a column that is all NaN to the pool test's features.
std::vector<SourceCase> source_cases() {
  Rows mixed;
  for (std::size_t r = 0; r < 300; ++r) {
    const auto i = static_cast<double>(r);
    mixed.push_back({std::fmod(i * 0.37, 11.0), r % 5 == 0 ? kNaN : static_cast<double>(r % 2),
                     r % 9 == 0 ? kNaN : -i, r % 3 == 0 ? -0.0 : 0.0, kNaN});
  }
  // 5000 rows of only zeros and ones, with column 1 all ones, so the matrix builds a sparse table.
  Rows ones(5000, std::vector<double>{0.0, 1.0});
  for (std::size_t r = 0; r < ones.size(); r += 3) ones[r][0] = 1.0;
  Rows late = ones;
  // Only the very last cell, 0.25, is not 0/1, so a sparse check that stops early or skips the
  // last block would wrongly call the table sparse.
  late.back().back() = 0.25;
  return {
      {"numeric, binary, -0.0 and all-missing columns", mixed, NumericBins::automatic()},
      {"the same under 300 fixed bins", mixed, NumericBins::fixed(300)},
      {"the same under 3 fixed bins", mixed, NumericBins::fixed(3)},
      {"0/1 values over several blocks", ones, NumericBins::automatic()},
      {"a value other than 0/1 in the last block of the last column", late, NumericBins::automatic()},
      {"no rows", {}, NumericBins::automatic()},
      {"rows without columns", {{}, {}, {}}, NumericBins::automatic()},
  };
}

// A table read from a column source, one feature at a time, is the table of its rows, on any
// thread count; without raw values it reads the same bins, missing cells and boundaries.
TEST(TableBuildTest, ColumnSourceBuildsTheTableOfItsRows) {
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  for (const SourceCase& c : source_cases()) {
    for (const std::size_t canaries : {std::size_t{0}, std::size_t{2}}) {
      const Table expected = build(c.rows, canaries, c.bins);
      // A null pool builds serially and the pool builds on three threads; both must give the table
      // built from rows.
      for (support::Pool* threads : {static_cast<support::Pool*>(nullptr), pool->get()}) {
        for (const RawValues raw : {RawValues::Keep, RawValues::Drop}) {
          const std::string name = c.name + ", " + std::to_string(canaries) + " canaries" +
                                   (threads ? ", 3 threads" : "") + (raw == RawValues::Drop ? ", no raw values" : "");
          const Table actual = table_of_source(c.rows, canaries, c.bins, raw, threads);
          expect_same_bins(actual, expected, name);
          for (std::size_t feature = 0; feature < expected.n_features(); ++feature) {
            // Binary features keep their values even when raw values are dropped, while numeric
            // ones then store none.
            const bool kept = raw == RawValues::Keep || expected.is_binary_feature(feature);
            EXPECT_EQ(actual.numeric_feature_values(feature).size(),
                      kept ? expected.numeric_feature_values(feature).size() : 0u)
                << name;
            for (std::size_t row = 0; kept && row < expected.n_rows(); ++row) {
              ASSERT_EQ(std::bit_cast<std::uint64_t>(actual.feature_value(feature, row)),
                        std::bit_cast<std::uint64_t>(expected.feature_value(feature, row)))
                  << name << " feature " << feature << " row " << row;
            }
          }
        }
      }
    }
  }
}

// Dropping the raw values leaves every other read as it was, for the table built from rows and
// for its copies; only reading a numeric feature's raw value is then a broken invariant.
TEST(TableBuildTest, TableWithoutRawValuesReadsTheSameBins) {
  for (const SourceCase& c : source_cases()) {
    const Table kept = build(c.rows, 1, c.bins);
    std::vector<double> targets(kept.targets().begin(), kept.targets().end());
    // RawValues::Drop is given through the row path too, with the kept build's targets, so only
    // the raw values differ.
    auto built = Table::with_options(c.rows, targets, 1, c.bins, nullptr, RawValues::Drop);
    ASSERT_TRUE(built.has_value()) << c.name;
    // A copy is checked as well, so the dropped state survives copying.
    const Table copy(*built);
    expect_same_bins(*built, kept, c.name);
    expect_same_bins(copy, kept, c.name + ", copied");
    for (std::size_t feature = 0; feature < kept.n_features(); ++feature) {
      if (kept.is_binary_feature(feature)) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(copy.feature_value(feature, 0)),
                  std::bit_cast<std::uint64_t>(kept.feature_value(feature, 0)))
            << c.name;
      } else {
        EXPECT_TRUE(copy.numeric_feature_values(feature).empty()) << c.name;
        // Reading a dropped numeric raw value throws InternalFailure rather than returning a
        // value.
        EXPECT_THROW((void)copy.feature_value(feature, 0), support::InternalFailure) << c.name;
      }
    }
  }
}

TEST(TableBuildTest, BuiltFeaturesTakeTargetsOfTheirRowCount) {
  const Rows rows = {{0.5, 1.0}, {2.5, 0.0}, {-1.0, 7.0}};
  for (const Rows& matrix : {rows, Rows{{1.0}, {0.0}, {1.0}}}) {
    // The row-count check applies to both a dense and a sparse matrix built through features.
    auto table = Table::from_features(
        TableFeatures::from_source(rows_source(matrix), NumericBins::automatic(), RawValues::Keep), {1.0, 2.0}, 0);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().message(), "Mismatched lengths: X has 3 rows while y has 2 values.");
  }
  // Oversized canary counts throw on this path as well, even with raw values dropped.
  EXPECT_THROW((void)Table::from_features(
                   TableFeatures::from_source(rows_source(rows), NumericBins::automatic(), RawValues::Drop),
                   {0.0, 0.0, 0.0}, std::size_t{1} << 62),
               std::length_error);
}

TEST(TableReadTest, MissingCells) {
  // Feature 0 binary with a missing entry in row 1; feature 1 numeric with a missing entry in row 2.
  for (const NumericBins bins : {NumericBins::automatic(), NumericBins::fixed(4)}) {
    // Feature 0 is binary with a missing cell in row 1; feature 1 is numeric with a missing cell
    // in row 2.
    const Table table = build({{1, 0.5}, {kNaN, 1.5}, {0, kNaN}, {1, 2.5}}, 0, bins);
    const std::string name = bins.is_auto() ? "auto" : "fixed 4";
    ASSERT_TRUE(table.is_dense()) << name;
    EXPECT_EQ(table.numeric_bin_cap(), bins.is_auto() ? 128 : 4) << name;

    EXPECT_TRUE(std::isnan(table.feature_value(0, 1))) << name;
    EXPECT_TRUE(table.is_missing(0, 1)) << name;
    // A binary feature's missing cell goes to bin 2, past the false and true bins 0 and 1.
    EXPECT_EQ(table.binned_value(0, 1), 2) << name;
    EXPECT_FALSE(table.binned_boolean_value(0, 1).has_value()) << name;
    const std::vector<double> binary = {1, 0, 0, 1};
    for (std::size_t r : {0u, 2u, 3u}) {
      EXPECT_EQ(table.feature_value(0, r), binary[r]) << name;
      EXPECT_FALSE(table.is_missing(0, r)) << name;
      EXPECT_EQ(table.binned_value(0, r), binary[r]) << name;
      EXPECT_EQ(table.binned_boolean_value(0, r), binary[r] == 1.0) << name;
    }

    EXPECT_TRUE(std::isnan(table.feature_value(1, 2))) << name;
    EXPECT_TRUE(table.is_missing(1, 2)) << name;
    // A numeric missing cell goes to the bin equal to numeric_bin_cap: 128 under automatic bins, 4
    // under fixed(4).
    EXPECT_EQ(table.binned_value(1, 2), table.numeric_bin_cap()) << name;
    EXPECT_EQ(table.feature_value(1, 3), 2.5) << name;
    // A numeric feature has no boolean reading, even for a present value.
    EXPECT_FALSE(table.binned_boolean_value(1, 0).has_value()) << name;
  }
}

TEST(TableReadTest, AllMissingColumnIsBinaryWithEveryEntryMissing) {
  // Two features and one round, so the first canary of feature 0 is binned column 2.
  const Table table = build({{kNaN, 3}, {kNaN, 4}}, 1);
  EXPECT_TRUE(std::holds_alternative<FeatureColumn::Binary>(table.dense().feature_columns()[0].value));
  for (std::size_t r = 0; r < 2; ++r) {
    EXPECT_TRUE(table.is_missing(0, r));
    EXPECT_EQ(table.binned_value(0, r), 2);
    // Its canary reads the missing entries as false.
    EXPECT_EQ(table.binned_value(2, r), 0);
  }
}

TEST(TableReadTest, AutomaticBinsOfTheExampleColumn) {
  // Ten distinct values are split into four bins of sizes 3, 2, 3 and 2, stored as 8-bit.
  const Table table = build(column_rows({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_TRUE(table.is_dense());
  EXPECT_TRUE(std::holds_alternative<BinnedFeatureColumn::U8>(table.dense().binned_feature_columns()[0].value));
  const std::vector<std::uint16_t> expected = {0, 0, 0, 1, 1, 2, 2, 2, 3, 3};
  for (std::size_t r = 0; r < 10; ++r) EXPECT_EQ(table.binned_value(0, r), expected[r]) << "row " << r;
}

TEST(TableReadTest, BinnedColumnKinds) {
  struct Case {
    std::string name;
    Rows rows;
  };
  const std::vector<Case> cases = {
      {"dense", {{0.5, 1, 7}, {1.5, 0, 8}}},
      {"sparse", {{0, 1, 1}, {1, 0, 0}}},
  };
  for (const Case& c : cases) {
    // Real columns come first, then each round's canaries in feature order: the canary of feature
    // f in round r is column 3 + r * 3 + f. Column 5 is 3 + 0 + 2, feature 2 round 0; column 6 is
    // 3 + 3 + 0, feature 0 round 1.
    const Table table = build(c.rows, 2);
    ASSERT_EQ(table.binned_feature_count(), 9u) << c.name;
    EXPECT_EQ(table.canaries(), 2u) << c.name;
    EXPECT_EQ(table.binned_column_kind(1), BinnedColumnKind::real(1)) << c.name;
    EXPECT_EQ(table.binned_column_kind(5), BinnedColumnKind::canary(2, 0)) << c.name;
    EXPECT_EQ(table.binned_column_kind(6), BinnedColumnKind::canary(0, 1)) << c.name;
    for (std::size_t col = 0; col < 9; ++col) {
      EXPECT_EQ(table.is_canary_binned_feature(col), col >= 3) << c.name << " column " << col;
    }
    EXPECT_EQ(build(c.rows, 0).binned_feature_count(), 3u) << c.name;
  }
}

TEST(TableReadTest, SparseTableIsBinaryEverywhere) {
  const Table table = build({{0, 1}, {1, 0}, {0, 0}}, 1);
  ASSERT_TRUE(table.is_sparse());
  for (std::size_t f = 0; f < 2; ++f) EXPECT_TRUE(table.is_binary_feature(f));
  for (std::size_t c = 0; c < 4; ++c) EXPECT_TRUE(table.is_binary_binned_feature(c));
  // Even a sparse table reports the automatic cap of 128.
  EXPECT_EQ(table.numeric_bin_cap(), 128);
}

TEST(TableReadTest, TargetsAndDefaults) {
  const Table table = build({{0.5}, {1.5}, {2.5}});
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(table.target_value(r), static_cast<double>(r) + 0.5);
    EXPECT_EQ(table.sample_weight(r), 1.0);
    EXPECT_EQ(table.target_value_at(r, 0), static_cast<double>(r) + 0.5);
    // With one target, any target index, 5 included, reads that target.
    EXPECT_EQ(table.target_value_at(r, 5), static_cast<double>(r) + 0.5);
  }
  EXPECT_EQ(table.n_targets(), 1u);
  EXPECT_TRUE(table.has_unit_weights());
}

// Hot loops read the column storage directly; it must agree with the cell reads for every kind of
// column, real and canary, through the views too.
TEST(TableReadTest, ColumnDataAgreesWithCellReads) {
  struct Case {
    std::string name;
    Rows rows;
    NumericBins bins;
    BinnedColumnData::Layout numeric_layout;
  };
  const std::vector<Case> cases = {
      {"dense 8-bit", {{0.5, 1, kNaN}, {1.5, kNaN, 4}, {kNaN, 0, 5}, {3.5, 1, 6}, {4.5, 0, 7}},
       NumericBins::automatic(), BinnedColumnData::Layout::U8},
      {"dense 16-bit", {{0.5, 1, kNaN}, {1.5, kNaN, 4}, {kNaN, 0, 5}}, NumericBins::fixed(300),
       BinnedColumnData::Layout::U16},
      {"sparse", {{0, 1, 1}, {1, 0, 0}, {1, 1, 0}}, NumericBins::automatic(), BinnedColumnData::Layout::SparseOnes},
  };
  for (const Case& c : cases) {
    const Table table = build(c.rows, 2, c.bins);
    const std::size_t n = table.n_rows();
    // The weighted view wraps the table and the multi-target view wraps the weighted one, so the
    // direct data is checked through two layers.
    const WeightedTable weighted(std::vector<double>(n, 2.0), table);
    const MultiTargetDenseTable multi({std::vector<double>(n, 1.0)}, weighted);
    // Column 0 is numeric, so its layout follows the bin setting.
    EXPECT_EQ(table.binned_column_data(0).layout, c.numeric_layout) << c.name;
    for (const TableAccess* view : {static_cast<const TableAccess*>(&table), static_cast<const TableAccess*>(&weighted),
                                    static_cast<const TableAccess*>(&multi)}) {
      for (std::size_t col = 0; col < view->binned_feature_count(); ++col) {
        const BinnedColumnData data = view->binned_column_data(col);
        for (std::size_t r = 0; r < n; ++r) {
          std::uint16_t direct = 0;
          switch (data.layout) {
            case BinnedColumnData::Layout::U8: direct = data.u8[r]; break;
            case BinnedColumnData::Layout::U16: direct = data.u16[r]; break;
            // In the sparse layout a row's bin is 1 when its index is in the sorted ones list,
            // else 0.
            case BinnedColumnData::Layout::SparseOnes: direct = std::ranges::binary_search(data.ones, r); break;
            // Every column here has storage, so a None layout is a failure.
            case BinnedColumnData::Layout::None: FAIL() << c.name;
          }
          ASSERT_EQ(direct, view->binned_value(col, r)) << c.name << " column " << col << " row " << r;
        }
      }
    }
  }
}

TEST(TableCopyTest, CopiesShareColumnBuffers) {
  for (const Rows& rows : {Rows{{0.5, 1, 3}, {1.5, 0, kNaN}}, Rows{{0, 1}, {1, 1}}}) {
    const Table original = build(rows, 1);
    const Table copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.kind(), original.kind());
    // Equal data pointers show a copy shares targets, bin storage, raw values and row lists
    // instead of duplicating them.
    EXPECT_EQ(copy.targets().data(), original.targets().data());
    for (std::size_t c = 0; c < original.binned_feature_count(); ++c) {
      const BinnedColumnData a = original.binned_column_data(c);
      const BinnedColumnData b = copy.binned_column_data(c);
      EXPECT_EQ(a.u8.data(), b.u8.data()) << "column " << c;
      EXPECT_EQ(a.u16.data(), b.u16.data()) << "column " << c;
      EXPECT_EQ(a.ones.data(), b.ones.data()) << "column " << c;
    }
    if (original.is_dense()) {
      for (std::size_t f = 0; f < original.n_features(); ++f) {
        const auto& a = original.dense().feature_columns()[f].value;
        const auto& b = copy.dense().feature_columns()[f].value;
        // Whatever alternative a feature column holds, its values pointer is compared.
        const void* pa = std::visit([](const auto& col) -> const void* { return col.values.get(); }, a);
        const void* pb = std::visit([](const auto& col) -> const void* { return col.values.get(); }, b);
        EXPECT_EQ(pa, pb) << "feature " << f;
      }
    } else {
      for (std::size_t f = 0; f < original.n_features(); ++f) {
        EXPECT_EQ(original.sparse().feature_columns()[f].row_indices.get(),
                  copy.sparse().feature_columns()[f].row_indices.get());
      }
    }
  }
}

TEST(TableViewTest, WeightedTableAddsWeightsAndForwardsTheRest) {
  const Table table = build({{0.5, 1}, {1.5, 0}, {kNaN, 1}}, 1);
  // A weight of zero is accepted; any weight other than 1 makes has_unit_weights false.
  const WeightedTable weighted({0.25, 2.0, 0.0}, table);
  EXPECT_EQ(weighted.sample_weight(1), 2.0);
  EXPECT_EQ(weighted.sample_weight(2), 0.0);
  EXPECT_FALSE(weighted.has_unit_weights());
  EXPECT_EQ(weighted.n_rows(), 3u);
  EXPECT_EQ(weighted.n_features(), 2u);
  EXPECT_EQ(weighted.canaries(), 1u);
  EXPECT_EQ(weighted.numeric_bin_cap(), 128);
  // Two features and one round give 2 * (1 + 1) = 4 binned columns.
  EXPECT_EQ(weighted.binned_feature_count(), 4u);
  EXPECT_EQ(weighted.n_targets(), 1u);
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(weighted.target_value(r), table.target_value(r));
    EXPECT_EQ(weighted.target_value_at(r, 0), table.target_value(r));
    for (std::size_t f = 0; f < 2; ++f) {
      EXPECT_EQ(weighted.is_missing(f, r), table.is_missing(f, r));
      EXPECT_EQ(weighted.is_binary_feature(f), table.is_binary_feature(f));
      // Raw values are compared only when present, since a missing cell reads as NaN.
      if (!table.is_missing(f, r)) {
        EXPECT_EQ(weighted.feature_value(f, r), table.feature_value(f, r));
      }
    }
    for (std::size_t c = 0; c < 4; ++c) {
      EXPECT_EQ(weighted.binned_value(c, r), table.binned_value(c, r));
      EXPECT_EQ(weighted.binned_boolean_value(c, r), table.binned_boolean_value(c, r));
      EXPECT_EQ(weighted.binned_column_kind(c), table.binned_column_kind(c));
      EXPECT_EQ(weighted.is_binary_binned_feature(c), table.is_binary_binned_feature(c));
      EXPECT_EQ(weighted.is_canary_binned_feature(c), table.is_canary_binned_feature(c));
    }
  }
}

TEST(TableViewTest, MultiTargetTableAddsTargetsInEitherNesting) {
  const Table table = build({{0.5}, {1.5}});
  // Target index 0 is the table's own target and index k reads extra vector k - 1, so
  // target_value_at(0, 2) reads 20.
  const MultiTargetDenseTable multi({{10, 11}, {20, 21}}, table);
  EXPECT_EQ(multi.n_targets(), 3u);
  EXPECT_EQ(multi.target_value_at(1, 0), 1.5);
  EXPECT_EQ(multi.target_value_at(1, 1), 11.0);
  EXPECT_EQ(multi.target_value_at(0, 2), 20.0);
  EXPECT_EQ(multi.target_value(1), 1.5);

  // Weights over targets, and targets over weights: the learner sees both either way.
  const WeightedTable weights_over({3.0, 4.0}, multi);
  EXPECT_EQ(weights_over.n_targets(), 3u);
  EXPECT_EQ(weights_over.target_value_at(1, 2), 21.0);
  EXPECT_EQ(weights_over.sample_weight(1), 4.0);
  const WeightedTable weighted({3.0, 4.0}, table);
  const MultiTargetDenseTable targets_over({{10, 11}}, weighted);
  EXPECT_EQ(targets_over.sample_weight(0), 3.0);
  EXPECT_FALSE(targets_over.has_unit_weights());
  EXPECT_EQ(targets_over.target_value_at(0, 1), 10.0);
}

// Weights are checked one by one against the table's rows, then by the totals that training
// forms from them: a refusal names the first weight or the total that fails.
TEST(TableViewTest, SampleWeightsAndTheirTotalsAreChecked) {
  using Total = SampleWeightError::Total;
  using Error = SampleWeightError;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<double> targets;
    std::vector<double> weights;
    bool weighted_targets = false;
    std::vector<std::vector<double>> extra_targets;
    std::optional<Error> expected;
  };
  // In "total cannot be squared", 1e200 + 1e200 = 2e200, whose square passes the largest double.
  // In the case just below it, 1.2e154 squared is about 1.44e308 and still fits. The weighted
  // targets total counts 1e160 + 1e160 = 2e160, so the opposite signs do not cancel. The squared
  // targets give 10 * (9e153)^2 = 8.1e308, which becomes inf. The second extra column totals 1e150
  // * 1e10 = 1e160 and is reported as target column 2.
  const std::vector<Case> cases = {
      {"valid", {0, 1, 0}, {1.0, 0.5, -0.0}, true, {}, std::nullopt},
      {"short", {0, 1, 0}, {1.0, 1.0}, false, {}, Error{Error::LengthMismatch{2, 3}}},
      {"negative", {0, 1, 0}, {1.0, -1.0, kNaN}, false, {}, Error{Error::InvalidWeight{1, -1.0}}},
      {"nan", {0, 1, 0}, {kNaN, 1.0, 1.0}, false, {}, std::nullopt},
      {"infinite", {0, 1, 0}, {1.0, 1.0, kInf}, false, {}, Error{Error::InvalidWeight{2, kInf}}},
      {"total overflows", {0, 1, 0}, {1e308, 1e308, 1e308}, false, {},
       Error{Error::TotalTooLarge{Total::Weights, kInf, {}}}},
      {"total cannot be squared", {0, 1, 0}, {1e200, 1e200, 0.0}, false, {},
       Error{Error::TotalTooLarge{Total::Weights, 2e200, {}}}},
      {"total just below the square root of the largest double", {0, 1, 0}, {6e153, 6e153, 0.0}, true, {},
       std::nullopt},
      {"weighted targets cannot be squared", {1e10, -1e10, 0}, {1e150, 1e150, 1.0}, true, {},
       Error{Error::TotalTooLarge{Total::WeightedTargets, 2 * (1e150 * 1e10), {}}}},
      {"same weights on class indices", {1e10, -1e10, 0}, {1e150, 1e150, 1.0}, false, {}, std::nullopt},
      {"large targets are the targets' doing", {1e200, 1e200, 0}, {1.0, 1.0, 1.0}, true, {}, std::nullopt},
      {"weighted squared targets overflow", {9e153, 9e153, 0}, {10.0, 10.0, 0.0}, true, {},
       Error{Error::TotalTooLarge{Total::WeightedSquaredTargets, kInf, {}}}},
      {"a target that is not finite is training's to refuse", {kNaN, 1, 0}, {2.0, 1.0, 1.0}, true, {}, std::nullopt},
      {"second target column", {0, 1, 0}, {1e150, 1e150, 1.0}, true, {{1.0, 2.0, 3.0}, {1e10, 0.0, 0.0}},
       Error{Error::TotalTooLarge{Total::WeightedTargets, 1e150 * 1e10, 2}}},
      {"all zero", {0, 1, 0}, {0.0, -0.0, 0.0}, false, {}, Error{Error::ZeroTotal{3}}},
      {"all zero on targets", {1.5, 2.5, 0}, {0.0, 0.0, 0.0}, true, {}, Error{Error::ZeroTotal{3}}},
      {"one positive weight is enough", {0, 1, 0}, {0.0, 1e-300, 0.0}, true, {}, std::nullopt},
      {"no rows are training's to refuse", {}, {}, true, {}, std::nullopt},
  };
  // A negative weight is reported at its own index, before the NaN after it. -0.0 weights count as
  // zero towards ZeroTotal, which carries the row count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows(c.targets.size(), std::vector<double>{0.5});
    auto table = Table::with_options(std::move(rows), c.targets, 0, NumericBins::automatic());
    ASSERT_TRUE(table.has_value());
    // The per-row check runs first. The totals are formed only for weights that passed, over the
    // weighted multi-target view so that every target column counts.
    std::expected<void, SampleWeightError> checked = check_sample_weights(c.weights, table->n_rows());
    if (checked) {
      const MultiTargetDenseTable multi(c.extra_targets, *table);
      const WeightedTable weighted(c.weights, multi);
      checked = check_sample_weight_totals(weighted, c.weighted_targets);
    }
    if (c.name == "nan") {
      // NaN is not comparable with itself: the variant carries it and the message shows it.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message(),
                "sample_weight[0] = NaN is invalid; weights must be non-negative finite numbers");
      continue;
    }
    // Success must match the absence of an expected error, and a refusal must equal it exactly.
    EXPECT_EQ(checked.has_value(), !c.expected.has_value());
    if (c.expected && !checked) {
      EXPECT_EQ(checked.error(), *c.expected) << checked.error().message();
    }
  }
}

TEST(TableViewTest, SampleWeightMessages) {
  using Total = SampleWeightError::Total;
  using Error = SampleWeightError;
  struct Case {
    Error error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Error{Error::LengthMismatch{2, 3}}, "sample_weight length 2 does not match number of rows 3"},
      {Error{Error::InvalidWeight{1, -1.0}},
       "sample_weight[1] = -1 is invalid; weights must be non-negative finite numbers"},
      {Error{Error::TotalTooLarge{Total::Weights, std::numeric_limits<double>::infinity(), {}}},
       "sample_weight totals inf, too large for training, which squares it; scale the weights down."},
      {Error{Error::TotalTooLarge{Total::WeightedTargets, 2e160, 1}},
       "sample_weight times the targets totals 2e160 in target column 1, too large for training, which squares it; "
       "scale the weights down."},
      {Error{Error::TotalTooLarge{Total::WeightedSquaredTargets, std::numeric_limits<double>::infinity(), {}}},
       "sample_weight times the squared targets totals inf, too large for training, which needs it finite; scale "
       "the weights down."},
      {Error{Error::ZeroTotal{60}},
       "sample_weight totals 0 over 60 rows, so training has nothing to learn from; give at least one row a positive "
       "weight."},
  };
  // Each refusal's message names the total that failed and, for a target column, its index.
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.expected);
}

// Indices outside a table are a broken invariant: an internal failure, never a wrong value.
TEST(TableReadTest, IndicesOutsideTheTableFailInternally) {
  const Table dense = build({{0.5, 1}, {1.5, 0}}, 1);
  const Table sparse = build({{0, 1}, {1, 0}}, 1);
  const WeightedTable weighted({1.0, 1.0}, dense);
  const MultiTargetDenseTable multi({{1.0, 2.0}}, dense);
  struct Case {
    std::string name;
    std::function<void()> read;
  };
  std::vector<Case> cases;
  // The same out-of-range reads run on a dense and on a sparse table. Two features and one round
  // make feature index 2, binned column 4 and row 2 the first ones outside.
  for (const auto& [kind, table] : {std::pair<std::string, const Table*>{"dense", &dense}, {"sparse", &sparse}}) {
    const Table& t = *table;
    cases.push_back({kind + " feature_value feature", [&t] { t.feature_value(2, 0); }});
    cases.push_back({kind + " feature_value row", [&t] { t.feature_value(0, 2); }});
    cases.push_back({kind + " is_binary_feature", [&t] { t.is_binary_feature(2); }});
    cases.push_back({kind + " binned_value column", [&t] { t.binned_value(4, 0); }});
    cases.push_back({kind + " binned_value row", [&t] { t.binned_value(3, 2); }});
    cases.push_back({kind + " binned_boolean_value", [&t] { t.binned_boolean_value(0, 9); }});
    cases.push_back({kind + " binned_column_kind", [&t] { t.binned_column_kind(4); }});
    cases.push_back({kind + " is_binary_binned_feature", [&t] { t.is_binary_binned_feature(4); }});
    cases.push_back({kind + " is_canary_binned_feature", [&t] { t.is_canary_binned_feature(4); }});
    cases.push_back({kind + " target_value", [&t] { t.target_value(2); }});
    cases.push_back({kind + " binned_column_data", [&t] { t.binned_column_data(4); }});
  }
  // Only the dense table checks is_missing indices. Asking a dense table for its sparse part also
  // fails.
  cases.push_back({"dense is_missing", [&] { dense.is_missing(0, 2); }});
  cases.push_back({"dense asked as sparse", [&] { dense.sparse(); }});
  cases.push_back({"weighted sample_weight", [&] { weighted.sample_weight(2); }});
  cases.push_back({"multi-target target index", [&] { multi.target_value_at(0, 2); }});
  cases.push_back({"multi-target row", [&] { multi.target_value_at(2, 1); }});
  // A WeightedTable with one weight for two rows fails as it is built.
  cases.push_back({"weights of the wrong length", [&] { WeightedTable({1.0}, dense); }});
  for (const Case& c : cases) {
    EXPECT_THROW(c.read(), support::InternalFailure) << c.name;
  }
  // A sparse table has no missing values and does not look at the indices.
  EXPECT_FALSE(sparse.is_missing(7, 7));
}

}  // namespace
}  // namespace veltrane::data
