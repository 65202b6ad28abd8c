/*
 * Exercises InferenceTable, which bins raw inference input under a model's FeaturePreprocessing.
 * The input comes as rows, columns, named columns or sparse 0/1 row-index lists, each also in a
 * projected form restricted to chosen model features. The first bad input is reported as a
 * PredictError, and a broken caller invariant throws support::InternalFailure. The numeric() and
 * binary() helpers build preprocessing entries, and bins_of reads a column back through
 * binned_value or bin. Later tests read tables through TableAccess and check when
 * CompactBinnedColumn picks byte or 16-bit storage. They also compare ColumnMajorBinnedMatrix,
 * built from a table, a feature range or a matrix view read in place (serially or in a
 * support::Pool), with the projected inference table bin for bin.
 */
#include "core/input/inference_input.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/check.h"
#include "support/pool.h"

namespace veltrane::input {
namespace {

using core::FeaturePreprocessing;
using core::NumericBinBoundary;

using Preprocessing = std::vector<FeaturePreprocessing>;
using Rows = std::vector<std::vector<double>>;
using Lists = std::vector<std::vector<std::size_t>>;
using Result = std::expected<InferenceTable, PredictError>;

// NaN is the only input value the tables treat as missing; the tests feed it as both +NaN and
// -NaN.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The default boundaries send values up to 1.0 to bin 0, values up to 2.0 to bin 1 and the rest to
// bin 3. Bin 2 is never produced, and NaN goes to missing_bin, 128 unless given.
FeaturePreprocessing numeric(std::vector<NumericBinBoundary> boundaries = {{0, 1.0}, {1, 2.0}, {3, 5.0}},
                             std::uint16_t missing_bin = 128) {
  return FeaturePreprocessing::numeric(std::move(boundaries), missing_bin);
}
FeaturePreprocessing binary() { return FeaturePreprocessing::binary(); }

// Reads one feature row by row through the TableAccess virtual interface, so the same helper
// serves InferenceTable and any other table.
std::vector<std::uint16_t> bins_of(const data::TableAccess& table, std::size_t feature) {
  std::vector<std::uint16_t> out;
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    out.push_back(table.binned_value(feature, row));
  }
  return out;
}

// Reads through CompactBinnedColumn::bin, which hides whether the column holds bytes or 16-bit
// values.
std::vector<std::uint16_t> bins_of(const CompactBinnedColumn& column) {
  std::vector<std::uint16_t> out;
  for (std::size_t row = 0; row < column.size(); ++row) {
    out.push_back(column.bin(row));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Binning and coding of single values

TEST(InferenceTableTest, NumericValuesTakeTheBinOfTheFirstBoundaryNotBelowThem) {
  struct Case {
    const char* name;
    double value;
    std::uint16_t bin;
  };
  // Worked cases: 4.0 is above 2.0 and not above 5.0, so it takes bin 3. 5.5 and +inf lie above
  // every bound and still take the last boundary's bin 3, with no extra overflow bin.
  const Case cases[] = {
      {"-inf takes the first bin", -kInf, 0},
      {"below the first bound", 0.5, 0},
      {"equal to a bound", 1.0, 0},
      {"just above a bound", std::nextafter(1.0, 2.0), 1},
      {"equal to the second bound", 2.0, 1},
      {"skips an absent bin number", 4.0, 3},
      {"equal to the last bound", 5.0, 3},
      {"above every bound", 5.5, 3},
      {"+inf", kInf, 3},
      {"NaN takes the missing bin", kNaN, 128},
      {"negative NaN", -kNaN, 128},
  };
  // All cases become one column, so row i of the table is case i.
  std::vector<double> values;
  for (const Case& c : cases) {
    values.push_back(c.value);
  }
  const Preprocessing preprocessing = {numeric()};
  auto table = InferenceTable::from_columns({values}, preprocessing, 0);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  // Rows map one to one onto cases, so cases[row] names the value being checked.
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    EXPECT_EQ(table->binned_value(0, row), cases[row].bin) << cases[row].name;
    // The raw value is kept as given.
    const double kept = table->feature_value(0, row);
    // NaN never compares equal to itself, so NaN inputs are matched by isnan on both sides.
    EXPECT_TRUE(kept == cases[row].value || (std::isnan(kept) && std::isnan(cases[row].value))) << cases[row].name;
    // The missing flag follows NaN alone; the infinities are present values.
    EXPECT_EQ(table->is_missing(0, row), std::isnan(cases[row].value)) << cases[row].name;
  }
}

// With no boundaries there is no bound to compare against, so every non-NaN value lands in bin 0.
// NaN still takes the entry's missing bin, here 16.
TEST(InferenceTableTest, FeatureWithoutBoundariesPutsEveryPresentValueInBinZero) {
  const Preprocessing preprocessing = {numeric({}, 16)};
  auto table = InferenceTable::from_rows({{-kInf}, {3.0}, {kNaN}, {kInf}}, preprocessing);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  EXPECT_EQ(bins_of(*table, 0), (std::vector<std::uint16_t>{0, 0, 16, 0}));
}

// A binary feature takes every number: those above 0 read as 1, the others as 0, NaN as missing.
TEST(InferenceTableTest, BinaryFeatureCodesEveryValueByItsSideOfZero) {
  // code is the binned value: 0 or 1 for a present value, 2 for missing.
  struct Case {
    const char* name;
    double value;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"zero", 0.0, 0},
      {"one", 1.0, 1},
      {"NaN is missing", kNaN, 2},
      {"negative NaN is missing", -kNaN, 2},
      {"negative zero", -0.0, 0},
      {"half", 0.5, 1},
      {"two", 2.0, 1},
      {"next above one", std::nextafter(1.0, 2.0), 1},
      {"smallest positive", std::numeric_limits<double>::denorm_min(), 1},
      {"minus one", -1.0, 0},
      {"infinity", kInf, 1},
      {"minus infinity", -kInf, 0},
  };
  std::vector<double> values;
  for (const Case& c : cases) {
    values.push_back(c.value);
  }
  // The numeric feature 0 only fills the first slot so the binary feature sits at index 1. Each
  // row repeats the value for both features.
  const Preprocessing preprocessing = {numeric(), binary()};
  Rows rows;
  for (const double value : values) {
    rows.push_back({value, value});
  }
  // The same cases go through the column and the row constructor, so both must code binary values
  // identically.
  for (const auto& built : {InferenceTable::from_columns({values, values}, preprocessing, 0),
                            InferenceTable::from_rows(rows, preprocessing)}) {
    ASSERT_TRUE(built.has_value()) << built.error().message();
    for (std::size_t row = 0; row < std::size(cases); ++row) {
      const Case& c = cases[row];
      EXPECT_EQ(built->binned_value(1, row), c.code) << c.name;
      // is_missing and code 2 must agree: a binary feature's missing state is carried by the code
      // itself.
      EXPECT_EQ(built->is_missing(1, row), c.code == 2) << c.name;
      const double read = built->feature_value(1, row);
      // A missing binary value reads back as NaN, not as the code 2.
      if (c.code == 2) {
        EXPECT_TRUE(std::isnan(read)) << c.name;
      } else {
        // The value reads back as the +0.0 or 1.0 it stands for, bit for bit.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(read), std::bit_cast<std::uint64_t>(static_cast<double>(c.code)))
            << c.name;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Checks, in the order the constructors make them

TEST(InferenceTableTest, ConstructorsReportTheFirstFailureInCheckOrder) {
  // Features: 0 numeric, 1 binary, 2 numeric, 3 binary.
  const Preprocessing four = {numeric(), binary(), numeric(), binary()};
  // Features: 0 binary, 1 binary, 2 numeric.
  const Preprocessing sparse = {binary(), binary(), numeric()};
  // Used only by the last sparse case, where every feature is binary.
  const Preprocessing binary_three = {binary(), binary(), binary()};
  // Feature 7 is binary, every other numeric.
  Preprocessing eight(8, numeric());
  // Eight features, so projecting feature 7 shows that rows must still span every model feature.
  eight[7] = binary();
  const std::vector<std::size_t> projection_7 = {7};
  const std::vector<std::size_t> projection_0_2 = {0, 2};
  const std::vector<std::size_t> projection_2 = {2};
  const std::vector<std::size_t> projection_1 = {1};

  // An empty message means the build must succeed. build is deferred in a std::function so each
  // constructor runs inside the loop.
  struct Case {
    const char* name;
    std::function<Result()> build;
    std::string message;
  };
  const Case cases[] = {
      // Rows.
      {"ragged row",
       [&] { return InferenceTable::from_rows({{1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1}}, four); },
       "Ragged inference row at index 3: expected 4 columns, found 3."},
      {"too wide a row", [&] { return InferenceTable::from_rows({{1, 0, 1, 0, 9}}, four); },
       "Ragged inference row at index 0: expected 4 columns, found 5."},
      {"ragged row after other values in a binary feature",
       [&] { return InferenceTable::from_rows({{1, 0.5, 1, 0}, {1, 0, 1}}, four); },
       "Ragged inference row at index 1: expected 4 columns, found 3."},
      {"other values in binary features are taken",
       [&] { return InferenceTable::from_rows({{1, 0, 1, 7}, {1, -0.0, 1, 0}, {1, 0.5, 1, -kInf}}, four); },
       ""},
      {"projected rows are checked against every model feature",
       [&] { return InferenceTable::from_rows_projected({{1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1}}, four,
                                                        projection_0_2); },
       "Ragged inference row at index 3: expected 4 columns, found 3."},
      {"projected rows take other values in a binary feature",
       [&] {
         // Row 2 holds 0.5 in the projected binary feature 7 and is still accepted.
         return InferenceTable::from_rows_projected({{0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0},
                                                     {0, 0, 0, 0, 0, 0, 0, 0.5}},
                                                    eight, projection_7);
       },
       ""},

      // Columns through the shared builder.
      {"column count", [&] { return InferenceTable::from_columns({{1.0}, {0.0}}, four, 1); },
       "Inference input has 2 features, but the model expects 4."},
      {"column length against the first column",
       [&] { return InferenceTable::from_columns({{1, 2, 3}, {0, 1}, {1, 2, 3}, {0, 1, 1}}, four, 0); },
       "Feature 'f1' has 2 values, expected 3."},
      {"other values in a binary column do not stop the length checks",
       [&] { return InferenceTable::from_columns({{1, 2}, {0, 3}, {1}, {0, 1}}, four, 0); },
       "Feature 'f2' has 1 values, expected 2."},

      // Named columns: "f0", "f1", ... with f = feature 0 numeric, 1 binary, 2 numeric, 3 binary.
      {"missing name among too few",
       [&] { return InferenceTable::from_named_columns({{"f0", {1}}, {"f2", {1}}, {"x", {1}}}, four); },
       "Missing required feature 'f1'."},
      {"unexpected name among too many",
       [&] {
         // Five names for four features: the extra 'x' is reported as unexpected rather than any
         // name as missing.
         return InferenceTable::from_named_columns(
             {{"f0", {1}}, {"f1", {1}}, {"f2", {1}}, {"f3", {1}}, {"x", {1}}}, four);
       },
       "Unexpected feature 'x'."},
      {"index beyond the model",
       [&] {
         // 'f4' does parse as an index, but 4 is not below the model's four features, so it counts
         // as unexpected.
         return InferenceTable::from_named_columns(
             {{"f0", {1}}, {"f1", {1}}, {"f2", {1}}, {"f3", {1}}, {"f4", {1}}}, four);
       },
       "Unexpected feature 'f4'."},
      {"unexpected names are walked in bytewise order",
       [&] {
         // Uppercase letters sort before lowercase ones in byte order, so 'F' is reported before
         // 'g'.
         return InferenceTable::from_named_columns(
             {{"f0", {1}}, {"f1", {1}}, {"f2", {1}}, {"f3", {1}}, {"g", {1}}, {"F", {1}}}, four);
       },
       "Unexpected feature 'F'."},
      {"a sign alone is no index",
       [&] {
         // A '+' with no digits after it does not parse as an index.
         return InferenceTable::from_named_columns(
             {{"f0", {1}}, {"f1", {1}}, {"f2", {1}}, {"f3", {1}}, {"f+", {1}}}, four);
       },
       "Unexpected feature 'f+'."},
      {"a minus sign is refused",
       [&] {
         return InferenceTable::from_named_columns(
             {{"f0", {1}}, {"f1", {1}}, {"f2", {1}}, {"f3", {1}}, {"f-1", {1}}}, four);
       },
       "Unexpected feature 'f-1'."},
      {"an empty index is refused",
       [&] {
         // 'f' alone carries no digits and is no index.
         return InferenceTable::from_named_columns({{"f0", {1}}, {"f1", {1}}, {"f2", {1}}, {"f3", {1}}, {"f", {1}}},
                                                   four);
       },
       "Unexpected feature 'f'."},
      {"an overflowing index is refused",
       [&] {
         // The index is one more than the largest 64-bit unsigned value, so it does not parse and
         // the name is unexpected.
         return InferenceTable::from_named_columns(
             {{"f0", {1}}, {"f1", {1}}, {"f2", {1}}, {"f3", {1}}, {"f18446744073709551616", {1}}}, four);
       },
       "Unexpected feature 'f18446744073709551616'."},
      {"a trailing character is refused",
       [&] {
         // The whole remainder must be digits; a trailing space makes the name unparsable.
         return InferenceTable::from_named_columns(
             {{"f0", {1}}, {"f1", {1}}, {"f2", {1}}, {"f3", {1}}, {"f1 ", {1}}}, four);
       },
       "Unexpected feature 'f1 '."},
      {"with exactly enough names a wrong one is reported as the missing one",
       [&] { return InferenceTable::from_named_columns({{"f0", {1}}, {"f1", {1}}, {"f2", {1}}, {"x", {1}}}, four); },
       "Missing required feature 'f3'."},
      {"extra names that read as feature indices are ignored",
       [&] {
         // 'f01', 'f+1' and 'f0003' parse as indices 1, 1 and 3, already supplied, so they are
         // skipped. The first-sorting name is 'f+1' with one value, so the row count is 1, and the
         // two-value 'f0003' is never length-checked.
         return InferenceTable::from_named_columns(
             {{"f0", {1}}, {"f1", {1}}, {"f2", {1}}, {"f3", {1}}, {"f01", {1}}, {"f+1", {9}}, {"f0003", {1, 2}}},
             four);
       },
       ""},
      {"the first-sorting column sets the row count",
       [&] {
         // Names are taken in sorted order f0, f1, f2, f3. f0 holds two values, so f2's three
         // values fail.
         return InferenceTable::from_named_columns(
             {{"f0", {1, 2}}, {"f1", {0, 1}}, {"f2", {1, 2, 3}}, {"f3", {0, 1}}}, four);
       },
       "Feature 'f2' has 3 values, expected 2."},
      {"even when it is an ignored extra name",
       [&] {
         // '+' sorts before the digits, so the ignored 'f+0' comes first and its five values set
         // the expected count that f0 then fails.
         return InferenceTable::from_named_columns(
             {{"f+0", {1, 2, 3, 4, 5}}, {"f0", {1, 2}}, {"f1", {0, 1}}, {"f2", {1, 2}}, {"f3", {0, 1}}}, four);
       },
       "Feature 'f0' has 2 values, expected 5."},
      {"named columns take other values in a binary feature",
       [&] { return InferenceTable::from_named_columns({{"f0", {1}}, {"f1", {2}}, {"f2", {1}}, {"f3", {-1}}}, four); },
       ""},
      {"projected names still need every model feature",
       [&] {
         // Only feature 2 is projected, yet the absent f1 is still reported.
         return InferenceTable::from_named_columns_projected({{"f0", {1}}, {"f2", {1}}, {"f3", {1}}}, four,
                                                             projection_2);
       },
       "Missing required feature 'f1'."},
      {"projected names: a column not projected still sets the row count",
       [&] {
         // f0 is not projected but, sorting first, still fixes the row count at 2.
         return InferenceTable::from_named_columns_projected(
             {{"f0", {1, 2}}, {"f1", {0, 1}}, {"f2", {1, 2, 3}}, {"f3", {0, 1}}}, four, projection_2);
       },
       "Feature 'f2' has 3 values, expected 2."},
      {"projected names check the lengths of columns not projected too",
       [&] {
         // f1 is not projected, but its single value is still checked against the count of 2.
         return InferenceTable::from_named_columns_projected(
             {{"f0", {1, 2}}, {"f1", {0}}, {"f2", {1, 2}}, {"f3", {0, 1, 1}}}, four, projection_0_2);
       },
       "Feature 'f1' has 1 values, expected 2."},
      {"projected names take other values in a binary feature",
       [&] {
         // The projected binary f1 holds 0.5 and is accepted.
         return InferenceTable::from_named_columns_projected(
             {{"f0", {1, 2}}, {"f1", {0, 0.5}}, {"f2", {1, 2}}, {"f3", {0, 1}}}, four, projection_1);
       },
       ""},

      // Sparse 0/1 columns: feature 2 is numeric.
      {"sparse feature count", [&] { return InferenceTable::from_sparse_binary_columns(10, 2, {{}, {}}, sparse); },
       "Inference input has 2 features, but the model expects 3."},
      {"sparse numeric feature refused even with an empty list",
       [&] { return InferenceTable::from_sparse_binary_columns(10, 3, {{1}, {2}, {}}, sparse); },
       "Feature 2 at row 0 must be binary for inference, found 1."},
      {"sparse row index beyond the row count",
       [&] { return InferenceTable::from_sparse_binary_columns(10, 3, {{3, 10}, {}, {}}, sparse); },
       "Feature 'f0' has 11 values, expected 10."},
      {"sparse lists are checked in order",
       [&] { return InferenceTable::from_sparse_binary_columns(10, 3, {{0}, {12}, {}}, sparse); },
       "Feature 'f1' has 13 values, expected 10."},
      {"sparse fewer lists than features, after the lists given",
       [&] { return InferenceTable::from_sparse_binary_columns(10, 3, {{1}, {2}}, sparse); },
       "Inference input has 2 features, but the model expects 3."},
      {"sparse fewer lists: a bad list comes first",
       [&] { return InferenceTable::from_sparse_binary_columns(10, 3, {{1}, {10}}, sparse); },
       "Feature 'f1' has 11 values, expected 10."},
      {"projected sparse feature count",
       [&] { return InferenceTable::from_sparse_binary_columns_projected(10, 4, {}, sparse, projection_1); },
       "Inference input has 4 features, but the model expects 3."},
      {"projected sparse numeric feature",
       [&] { return InferenceTable::from_sparse_binary_columns_projected(10, 3, {{}, {}, {}}, sparse, projection_2); },
       "Feature 2 at row 0 must be binary for inference, found 1."},
      {"projected sparse refuses a numeric feature it does not read",
       [&] { return InferenceTable::from_sparse_binary_columns_projected(10, 3, {{}, {}, {}}, sparse, projection_1); },
       "Feature 2 at row 0 must be binary for inference, found 1."},
      {"projected sparse names the model feature",
       [&] {
         // Row 20 in a 10-row input is reported as a length of 21, the highest index plus one.
         return InferenceTable::from_sparse_binary_columns_projected(10, 3, {{}, {4, 20}, {}}, sparse, projection_1);
       },
       "Feature 'f1' has 21 values, expected 10."},
      {"projected sparse checks every list in order, projected or not",
       [&] {
         // f0's list is checked first, and its row 10 fails as 11 values before f1's bad row 20 is
         // reached.
         return InferenceTable::from_sparse_binary_columns_projected(10, 3, {{10}, {4, 20}, {}}, sparse,
                                                                     projection_1);
       },
       "Feature 'f0' has 11 values, expected 10."},
      {"projected sparse reads a missing list as holding no 1",
       [&] {
         // Only two lists for three binary features: feature 2 reads as all zeros and the
         // projected build succeeds.
         return InferenceTable::from_sparse_binary_columns_projected(10, 3, {{1}, {4}}, binary_three, projection_1);
       },
       ""},
  };
  // Every case runs even after an earlier one fails, since only the ASSERT inside a failing branch
  // ends the test.
  for (const Case& c : cases) {
    const Result result = c.build();
    if (c.message.empty()) {
      // Google Test builds the streamed message only when the expectation fails, so error() is
      // read only from a failed result.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    } else {
      // ASSERT_FALSE ends the test on an unexpected success, so error() below is never read from a
      // value.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
  }
}

// Errors compare by their fields, so each check pins down the exact numbers a variant carries.
TEST(InferenceTableTest, ErrorsCarryTheOffendingValues) {
  const Preprocessing two = {numeric(), binary()};
  // RaggedRows carries the row index 1, the model width 2 and the found width 1.
  EXPECT_EQ(InferenceTable::from_rows({{1, 0}, {1}}, two).error(), (PredictError{PredictError::RaggedRows{1, 2, 1}}));
  // FeatureCountMismatch carries the model's count 2 first and the supplied count 1 second.
  EXPECT_EQ(InferenceTable::from_sparse_binary_columns(5, 1, {{}}, two).error(),
            (PredictError{PredictError::FeatureCountMismatch{2, 1}}));
  // ColumnLengthMismatch carries f0's length 1 as expected and f1's 2 as found.
  EXPECT_EQ(InferenceTable::from_named_columns({{"f0", {1}}, {"f1", {0, 1}}}, two).error(),
            (PredictError{PredictError::ColumnLengthMismatch{"f1", 1, 2}}));
  EXPECT_EQ(InferenceTable::from_named_columns({{"f0", {1}}}, two).error(),
            (PredictError{PredictError::MissingFeature{"f1"}}));
}

// ---------------------------------------------------------------------------------------------
// What the constructors build

TEST(InferenceTableTest, RowsBecomeColumnsOfTheModelFeatures) {
  // Feature 2 has bounds 10.0 to bin 0 and 20.0 to bin 1, so 15 and 25 both take bin 1 and 5 takes
  // bin 0.
  const Preprocessing preprocessing = {numeric(), binary(), numeric({{0, 10.0}, {1, 20.0}})};
  auto table = InferenceTable::from_rows({{0.5, 1.0, 15.0}, {4.0, kNaN, 25.0}, {kNaN, 0.0, 5.0}}, preprocessing);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  EXPECT_EQ(table->n_rows(), 3u);
  EXPECT_EQ(table->n_features(), 3u);
  EXPECT_EQ(table->binned_feature_count(), 3u);
  // 0.5 takes bin 0, 4.0 bin 3 and NaN the missing bin 128.
  EXPECT_EQ(bins_of(*table, 0), (std::vector<std::uint16_t>{0, 3, 128}));
  EXPECT_EQ(bins_of(*table, 1), (std::vector<std::uint16_t>{1, 2, 0}));
  EXPECT_EQ(bins_of(*table, 2), (std::vector<std::uint16_t>{1, 1, 0}));
  EXPECT_FALSE(table->is_binary_feature(0));
  EXPECT_TRUE(table->is_binary_feature(1));
  EXPECT_TRUE(table->is_binary_binned_feature(1));
  // Numeric raw values stay readable after binning.
  EXPECT_EQ(table->feature_value(2, 1), 25.0);
}

// Projection {1, 2} yields a two-feature table: its feature 0 is model feature 1 (binary) and its
// feature 1 is model feature 2 (numeric).
TEST(InferenceTableTest, ProjectedTablesHoldOnlyProjectedFeaturesInProjectionOrder) {
  const Preprocessing preprocessing = {numeric(), binary(), numeric({{0, 10.0}, {1, 20.0}}), binary()};
  const std::vector<std::size_t> projection = {1, 2};
  const Rows rows = {{0.5, 1.0, 15.0, 0.0}, {4.0, 0.0, 25.0, 1.0}};
  // Named columns carry the same data as rows, so both projected constructors must build identical
  // tables.
  const NamedColumns named = {{"f0", {0.5, 4.0}}, {"f1", {1.0, 0.0}}, {"f2", {15.0, 25.0}}, {"f3", {0.0, 1.0}}};

  for (const auto& [name, result] :
       {std::pair{"rows", InferenceTable::from_rows_projected(rows, preprocessing, projection)},
        std::pair{"named", InferenceTable::from_named_columns_projected(named, preprocessing, projection)}}) {
    ASSERT_TRUE(result.has_value()) << name << ": " << result.error().message();
    EXPECT_EQ(result->n_features(), 2u) << name;
    EXPECT_TRUE(result->is_binary_feature(0)) << name;
    EXPECT_FALSE(result->is_binary_feature(1)) << name;
    // Binary values 1.0 and 0.0 code as 1 and 0; 15.0 and 25.0 both fall in bin 1 of feature 2.
    EXPECT_EQ(bins_of(*result, 0), (std::vector<std::uint16_t>{1, 0})) << name;
    EXPECT_EQ(bins_of(*result, 1), (std::vector<std::uint16_t>{1, 1})) << name;
    // The kind reports the projected position 1, not model feature 2.
    EXPECT_EQ(result->binned_column_kind(1), data::BinnedColumnKind::real(1)) << name;
  }

  const Preprocessing all_binary(4, binary());
  // Three rows and four declared features, but lists for features 0 to 2 only. Projecting {1, 3},
  // feature 1's list {2, 0, 2} sets rows 0 and 2.
  auto sparse = InferenceTable::from_sparse_binary_columns_projected(3, 4, {{0}, {2, 0, 2}, {}}, all_binary,
                                                                    std::vector<std::size_t>{1, 3});
  ASSERT_TRUE(sparse.has_value()) << sparse.error().message();
  EXPECT_EQ(sparse->n_features(), 2u);
  EXPECT_EQ(bins_of(*sparse, 0), (std::vector<std::uint16_t>{1, 0, 1}));
  // Feature 3 was given no list: it holds no 1.
  EXPECT_EQ(bins_of(*sparse, 1), (std::vector<std::uint16_t>{0, 0, 0}));
}

TEST(InferenceTableTest, SparseListsBecomeZeroOneCodes) {
  const Preprocessing preprocessing = {binary(), binary()};
  // Any order, repeats allowed.
  auto table = InferenceTable::from_sparse_binary_columns(5, 2, {{4, 1, 4, 2}, {}}, preprocessing);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  EXPECT_EQ(table->n_rows(), 5u);
  EXPECT_EQ(bins_of(*table, 0), (std::vector<std::uint16_t>{0, 1, 1, 0, 1}));
  EXPECT_EQ(bins_of(*table, 1), (std::vector<std::uint16_t>{0, 0, 0, 0, 0}));
  // A listed row reads back as the value 1.0, an unlisted one as boolean false.
  EXPECT_EQ(table->feature_value(0, 4), 1.0);
  EXPECT_EQ(table->binned_boolean_value(0, 0), std::optional<bool>(false));
}

// Each case fixes the row and feature counts an empty input must still report.
TEST(InferenceTableTest, EmptyInputsKeepTheirWidthAndRowCount) {
  const Preprocessing three = {numeric(), binary(), numeric()};
  const Preprocessing two_binary = {binary(), binary()};
  // An empty projection keeps the input's row count but holds no features.
  const std::vector<std::size_t> none;
  struct Case {
    const char* name;
    std::function<Result()> build;
    std::size_t n_rows;
    std::size_t n_features;
  };
  // Row counts come from the input itself: four row lists, two-value named columns or the sparse
  // count of 7. Width comes from the model or the projection.
  const Case cases[] = {
      {"no rows", [&] { return InferenceTable::from_rows({}, three); }, 0, 3},
      {"no named rows",
       [&] { return InferenceTable::from_named_columns({{"f0", {}}, {"f1", {}}, {"f2", {}}}, three); }, 0, 3},
      {"no sparse rows", [&] { return InferenceTable::from_sparse_binary_columns(0, 2, {{}, {}}, two_binary); },
       0, 2},
      {"empty projection of rows",
       [&] { return InferenceTable::from_rows_projected({{1, 0, 1}, {1, 1, 1}, {2, 0, 2}, {3, 1, 3}}, three, none); },
       4, 0},
      {"empty projection of named columns",
       [&] {
         return InferenceTable::from_named_columns_projected({{"f0", {1, 2}}, {"f1", {0, 1}}, {"f2", {1, 2}}}, three,
                                                             none);
       },
       2, 0},
      {"empty projection of sparse columns",
       [&] { return InferenceTable::from_sparse_binary_columns_projected(7, 3, {}, three, none); }, 7, 0},
      {"no model features", [&] { return InferenceTable::from_rows({{}, {}}, {}); }, 2, 0},
  };
  for (const Case& c : cases) {
    const Result result = c.build();
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->n_rows(), c.n_rows) << c.name;
    EXPECT_EQ(result->n_features(), c.n_features) << c.name;
    // The check counts the span of either layout, so it holds whichever layout a column uses.
    for (std::size_t feature = 0; feature < result->n_features(); ++feature) {
      const data::BinnedColumnData data = result->binned_column_data(feature);
      EXPECT_EQ(data.u8.size() + data.u16.size(), c.n_rows) << c.name;
    }
  }
}

// These are caller bugs rather than bad data, so they throw support::InternalFailure instead of
// returning a PredictError.
TEST(InferenceTableTest, BrokenCallerInvariantsAreInternalFailures) {
  const Preprocessing two = {binary(), binary()};
  // Three lists while declaring two features.
  EXPECT_THROW((void)InferenceTable::from_sparse_binary_columns(3, 2, {{}, {}, {}}, two), support::InternalFailure);
  // Projection index 2 lies outside the two-feature model.
  EXPECT_THROW((void)InferenceTable::from_rows_projected({{0, 1}}, two, std::vector<std::size_t>{2}),
               support::InternalFailure);
  // Projection index 5 lies outside the two-feature model.
  EXPECT_THROW((void)InferenceTable::from_named_columns_projected({{"f0", {1}}, {"f1", {1}}}, two,
                                                                   std::vector<std::size_t>{5}),
               support::InternalFailure);
}

// ---------------------------------------------------------------------------------------------
// Answers through the table interface

TEST(InferenceTableTest, AnswersTheTableInterface) {
  // A model trained with 16 bins: the table still reports the fixed cap.
  const Preprocessing preprocessing = {numeric({{0, 1.0}, {5, 3.0}}, 16), binary()};
  // Feature 0 sends values up to 1.0 to bin 0 and the rest to bin 5, so 0.0 takes bin 0, 2.0 bin 5
  // and NaN the missing bin 16.
  auto table = InferenceTable::from_rows({{0.0, 1.0}, {kNaN, kNaN}, {2.0, 0.0}}, preprocessing);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  const data::TableAccess& access = *table;

  EXPECT_EQ(access.numeric_bin_cap(), 128);
  EXPECT_EQ(access.canaries(), 0u);
  // An inference table has no targets or weights, so it answers one zero target and unit weights.
  EXPECT_EQ(access.n_targets(), 1u);
  EXPECT_EQ(access.target_value(0), 0.0);
  EXPECT_EQ(access.target_value_at(2, 3), 0.0);
  EXPECT_EQ(access.sample_weight(1), 1.0);
  EXPECT_TRUE(access.has_unit_weights());
  EXPECT_EQ(access.binned_column_kind(1), data::BinnedColumnKind::real(1));
  EXPECT_FALSE(access.is_canary_binned_feature(1));

  // Numeric feature: raw values, bins, the model's missing bin, never a boolean.
  EXPECT_EQ(access.feature_value(0, 2), 2.0);
  // 2.0 lies above the 1.0 bound and not above 3.0, so it takes bin 5.
  EXPECT_EQ(access.binned_value(0, 2), 5);
  EXPECT_TRUE(access.is_missing(0, 1));
  EXPECT_EQ(access.binned_value(0, 1), 16);
  // A numeric feature yields no boolean even for a present value.
  EXPECT_EQ(access.binned_boolean_value(0, 0), std::nullopt);
  EXPECT_FALSE(access.is_binary_feature(0));

  // Binary feature: a missing row reads as code 2 everywhere.
  EXPECT_TRUE(access.is_missing(1, 1));
  EXPECT_TRUE(std::isnan(access.feature_value(1, 1)));
  EXPECT_EQ(access.binned_value(1, 1), 2);
  EXPECT_EQ(access.binned_boolean_value(1, 1), std::nullopt);
  // Binary rows 0 and 2 hold 1.0 and 0.0, so they read as true and false.
  EXPECT_EQ(access.binned_boolean_value(1, 0), std::optional<bool>(true));
  EXPECT_EQ(access.binned_boolean_value(1, 2), std::optional<bool>(false));
  EXPECT_EQ(access.feature_value(1, 0), 1.0);
  EXPECT_EQ(access.feature_value(1, 2), 0.0);
  EXPECT_FALSE(access.is_missing(1, 2));

  // Indices outside the table stop.
  EXPECT_THROW((void)access.feature_value(2, 0), support::InternalFailure);
  EXPECT_THROW((void)access.binned_value(0, 3), support::InternalFailure);
  EXPECT_THROW((void)access.is_missing(1, 3), support::InternalFailure);
  EXPECT_THROW((void)access.binned_boolean_value(1, 3), support::InternalFailure);
  EXPECT_THROW((void)access.is_binary_binned_feature(2), support::InternalFailure);
  EXPECT_THROW((void)access.binned_column_data(2), support::InternalFailure);
}

// Layout follows the bins a feature could produce, not the ones it holds. Feature 2 holds only
// bins 0, 256 and 5 here yet uses 16 bits because of its bin-256 boundary; feature 0's largest
// possible bin is its missing bin 128, which still fits a byte.
TEST(InferenceTableTest, BinnedColumnDataAgreesWithBinnedValues) {
  // Bytes while every possible bin fits, 16 bits once the missing bin or a boundary's bin exceeds 255.
  const Preprocessing preprocessing = {numeric(), numeric({{0, 1.0}, {1, 2.0}}, 300),
                                       numeric({{0, 1.0}, {256, 2.0}}, 5), binary()};
  auto table = InferenceTable::from_rows({{0.0, 0.0, 0.0, 0.0}, {3.0, kNaN, 9.0, 1.0}, {kNaN, 1.5, kNaN, kNaN}},
                                         preprocessing);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  using Layout = data::BinnedColumnData::Layout;
  // The binary feature's codes 0 to 2 fit in bytes.
  const Layout expected_layouts[] = {Layout::U8, Layout::U16, Layout::U16, Layout::U8};
  for (std::size_t feature = 0; feature < table->n_features(); ++feature) {
    const data::BinnedColumnData data = table->binned_column_data(feature);
    EXPECT_EQ(data.layout, expected_layouts[feature]) << "feature " << feature;
    for (std::size_t row = 0; row < table->n_rows(); ++row) {
      // Reads the span of the reported layout directly, which must match binned_value row by row.
      const std::uint16_t direct = data.layout == Layout::U8 ? data.u8[row] : data.u16[row];
      EXPECT_EQ(direct, table->binned_value(feature, row)) << "feature " << feature << " row " << row;
    }
  }
  // Feature 1: 0.0 takes bin 0, NaN its missing bin 300, 1.5 bin 1.
  EXPECT_EQ(bins_of(*table, 1), (std::vector<std::uint16_t>{0, 300, 1}));
  // Feature 2: 0.0 takes bin 0, 9.0 lies above every bound and takes bin 256, and NaN takes its
  // missing bin 5.
  EXPECT_EQ(bins_of(*table, 2), (std::vector<std::uint16_t>{0, 256, 5}));
}

// ---------------------------------------------------------------------------------------------
// Compact columns and the column-major matrix

TEST(CompactBinnedColumnTest, NarrowsToBytesOnlyWhenEveryBinFits) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> bins;
    bool u8;
  };
  // Unlike table layout, compacting looks only at the values given, so one value above 255 widens
  // the whole column.
  const Case cases[] = {
      {"empty", {}, true},
      {"up to 255", {0, 255}, true},
      {"256 anywhere widens the whole column", {0, 256}, false},
      {"a wide bin first", {65535, 0, 3}, false},
  };
  for (const Case& c : cases) {
    const CompactBinnedColumn column = compact_binned_column(c.bins);
    EXPECT_EQ(column.is_u8(), c.u8) << c.name;
    EXPECT_EQ(bins_of(column), c.bins) << c.name;
    EXPECT_EQ(column.data().layout, c.u8 ? data::BinnedColumnData::Layout::U8 : data::BinnedColumnData::Layout::U16)
        << c.name;
  }
  // Row 1 is past the end of a one-value column.
  EXPECT_THROW((void)compact_binned_column(std::vector<std::uint16_t>{1}).bin(1), support::InternalFailure);
}

// Matrix columns are compacted by the bins each column holds, unlike the table's layout, which
// follows the possible bins.
TEST(ColumnMajorBinnedMatrixTest, FromAnInferenceTableCompactsEachColumn) {
  // Feature 1 may produce bin 300 but holds only small bins here, so its matrix column is narrow;
  // feature 2 really holds bin 300.
  const Preprocessing preprocessing = {binary(), numeric({{0, 1.0}, {1, 2.0}}, 300), numeric({{7, 1.0}}, 300)};
  // Feature 2 maps 0.0 and 0.5 to bin 7 and NaN to bin 300; feature 1's bins here are only 0 and
  // 1.
  auto table = InferenceTable::from_rows({{1.0, 0.0, 0.0}, {kNaN, 2.0, kNaN}, {0.0, 1.5, 0.5}}, preprocessing);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  const ColumnMajorBinnedMatrix matrix = ColumnMajorBinnedMatrix::from_inference_table(*table);
  EXPECT_EQ(matrix.n_rows, 3u);
  ASSERT_EQ(matrix.columns.size(), 3u);
  EXPECT_TRUE(matrix.columns[0].is_u8());
  EXPECT_EQ(bins_of(matrix.columns[0]), (std::vector<std::uint16_t>{1, 2, 0}));
  EXPECT_TRUE(matrix.columns[1].is_u8());
  EXPECT_EQ(bins_of(matrix.columns[1]), (std::vector<std::uint16_t>{0, 1, 1}));
  EXPECT_FALSE(matrix.columns[2].is_u8());
  EXPECT_EQ(bins_of(matrix.columns[2]), (std::vector<std::uint16_t>{7, 300, 7}));

  // Through the generic table path, listed features only and in the listed order.
  const std::vector<std::size_t> features = {2, 0};
  // from_table takes features in the listed order, so the matrix columns are model features 2 then
  // 0.
  const ColumnMajorBinnedMatrix listed = ColumnMajorBinnedMatrix::from_table(*table, features);
  ASSERT_EQ(listed.columns.size(), 2u);
  EXPECT_EQ(listed.columns[0], matrix.columns[2]);
  EXPECT_EQ(listed.columns[1], matrix.columns[0]);
  // The range is half open: features 1 and 2 of three.
  const ColumnMajorBinnedMatrix range = ColumnMajorBinnedMatrix::from_table_range(*table, 1, 3);
  ASSERT_EQ(range.columns.size(), 2u);
  EXPECT_EQ(range.columns[0], matrix.columns[1]);
  EXPECT_EQ(range.columns[1], matrix.columns[2]);
}

// Boundaries of every shape a preprocessing can hold, with the values around each of them.
struct BoundaryShape {
  // Labels a failure with the shape it came from.
  std::string name;
  FeaturePreprocessing entry;
};

// Each shape becomes one model feature, in list order, so feature index j names shapes[j].
std::vector<BoundaryShape> boundary_shapes() {
  std::vector<NumericBinBoundary> quantiles;  // 128 bins, the automatic binning's most
  for (std::uint16_t bin = 0; bin < 128; ++bin) {
    // ldexp by -3 divides by 8, so bounds run from -7.9375 for bin 0 to 7.9375 for bin 127.
    quantiles.push_back({bin, std::ldexp(static_cast<double>(bin) - 63.5, -3)});
  }
  std::vector<NumericBinBoundary> many;  // more boundaries than any bin setting gives
  for (std::uint16_t bin = 0; bin < 200; ++bin) {
    // Bounds run from -100 to 99; the missing bin is set to 300, beyond every boundary bin.
    many.push_back({bin, static_cast<double>(bin) - 100.0});
  }
  std::vector<NumericBinBoundary> odd;  // 13: a partial last block
  for (std::uint16_t bin = 0; bin < 13; ++bin) {
    // Bins 0, 2, ... 24 with bounds from -4.0 in steps of 0.75 up to 5.0.
    odd.push_back({static_cast<std::uint16_t>(bin * 2), static_cast<double>(bin) * 0.75 - 4.0});
  }
  return {
      {"binary", binary()},
      {"128 quantile bins", numeric(quantiles)},
      {"200 boundaries", numeric(many, 300)},
      {"13 boundaries, every other bin", numeric(odd)},
      {"signed zeros and infinities", numeric({{0, -kInf}, {1, -0.0}, {2, 0.0}, {3, kInf}})},
      {"equal upper bounds", numeric({{0, -1.0}, {1, 2.0}, {2, 2.0}, {5, 3.0}})},
      {"out of order", numeric({{0, 3.0}, {1, -1.0}, {2, 2.0}})},
      {"bins beyond a byte", numeric({{0, 1.0}, {300, 2.0}}, 301)},
      {"no boundaries", numeric({}, 64)},
  };
}

// Rows read in place are binned straight into the matrix exactly as the projected inference table
// of the same rows bins them, for every boundary shape and element type, serially and in a pool,
// across task edges.
TEST(ColumnMajorBinnedMatrixTest, RowsReadInPlaceBinAsTheProjectedTable) {
  // The nine shapes make nine features, matching projection {0, ..., 8} below.
  const std::vector<BoundaryShape> shapes = boundary_shapes();
  Preprocessing preprocessing;
  // Fixed probes cover both NaN signs, both infinities, both zeros, extreme magnitudes and the
  // smallest subnormals of each sign. Each numeric boundary then adds itself and its two
  // neighbouring doubles.
  std::vector<double> probes = {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, 1e308, -1e308, 5e-324, -5e-324};
  for (const BoundaryShape& shape : shapes) {
    preprocessing.push_back(shape.entry);
    if (const auto* entry = std::get_if<FeaturePreprocessing::Numeric>(&shape.entry.value)) {
      for (const NumericBinBoundary& boundary : entry->boundaries) {
        probes.push_back(boundary.upper_bound);
        probes.push_back(std::nextafter(boundary.upper_bound, kInf));
        probes.push_back(std::nextafter(boundary.upper_bound, -kInf));
      }
    }
  }
  const std::size_t width = preprocessing.size();
  constexpr std::size_t kRows = 40000;  // several binning tasks
  // The same grid is filled twice, as doubles and as 64-bit integers, to exercise both element
  // types.
  std::vector<double> cells(kRows * width);
  std::vector<std::int64_t> integers(kRows * width);
  for (std::size_t row = 0; row < kRows; ++row) {
    for (std::size_t feature = 0; feature < width; ++feature) {
      // mixed scatters probe choices and integers over the cells, so each feature meets many
      // different probes across the rows.
      const std::size_t mixed = (row * 2654435761u + feature * 40503u) % 1000003u;
      // Binary features take the probes too: any number is coded by its side of zero.
      cells[row * width + feature] = probes[mixed % probes.size()];
      // Integers run from -20 to 20, which cross the zero and small bounds of several shapes.
      integers[row * width + feature] = static_cast<std::int64_t>(mixed % 41) - 20;
    }
  }
  // The view is row major with strides in bytes: one cell apart within a row, width cells apart
  // between rows.
  const auto view_of = [&](const void* data, MatrixView::Element element, std::size_t cell) {
    return MatrixView{.data = static_cast<const char*>(data),
                      .n_rows = kRows,
                      .n_columns = width,
                      .row_stride = static_cast<std::ptrdiff_t>(width * cell),
                      .column_stride = static_cast<std::ptrdiff_t>(cell),
                      .element = element};
  };
  const std::vector<std::size_t> projection = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::size_t> some = {1, 3, 8};
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  for (const MatrixView& view : {view_of(cells.data(), MatrixView::Element::Float64, sizeof(double)),
                                 view_of(integers.data(), MatrixView::Element::Int64, sizeof(std::int64_t))}) {
    // Rows are read back through view.value so the reference table sees exactly the doubles the
    // in-place path reads, including the integer conversion.
    Rows rows(kRows, std::vector<double>(width));
    for (std::size_t row = 0; row < kRows; ++row) {
      for (std::size_t feature = 0; feature < width; ++feature) {
        rows[row][feature] = view.value(row, feature);
      }
    }
    for (const std::vector<std::size_t>* features : {&projection, &some}) {
      auto table = InferenceTable::from_rows_projected(rows, preprocessing, *features);
      ASSERT_TRUE(table.has_value()) << table.error().message();
      // The projected table is the reference each in-place build must match.
      const ColumnMajorBinnedMatrix expected = ColumnMajorBinnedMatrix::from_inference_table(*table);
      // A null runner builds serially; the pool builds the same matrix in tasks.
      for (support::Pool* runner : {static_cast<support::Pool*>(nullptr), pool->get()}) {
        auto actual = ColumnMajorBinnedMatrix::from_matrix(view, preprocessing, *features, runner);
        ASSERT_TRUE(actual.has_value()) << actual.error().message();
        ASSERT_EQ(actual->n_rows, kRows);
        ASSERT_EQ(actual->columns.size(), features->size());
        for (std::size_t j = 0; j < features->size(); ++j) {
          // Bins are compared as values, so the check does not depend on each column's storage
          // width.
          EXPECT_EQ(bins_of(actual->columns[j]), bins_of(expected.columns[j]))
              << shapes[(*features)[j]].name << (runner != nullptr ? " in the pool" : "");
        }
      }
    }
  }
}

// Rows read in place fail only on their width, as the projected table does; other values in binary
// features are coded wherever a task meets them.
TEST(ColumnMajorBinnedMatrixTest, RowsReadInPlaceFailAsTheProjectedTable) {
  const Preprocessing preprocessing = {numeric(), binary(), binary(), numeric()};
  constexpr std::size_t kRows = 50000;
  // Every row is valid; the edits below plant non-0/1 values in both binary features and a changed
  // value in numeric feature 0, far apart in the rows.
  Rows rows(kRows, std::vector<double>{0.5, 1.0, 0.0, 2.0});
  rows[45000][1] = 0.5;
  rows[30000][2] = -0.0;
  rows[20000][2] = 2.0;
  rows[100][0] = 7.0;
  auto pool = support::Pool::create(4);
  ASSERT_TRUE(pool.has_value());
  struct Case {
    std::string name;
    std::vector<std::size_t> projection;
    std::size_t width;
    std::string message;
  };
  // Only the too-narrow view must fail; planted binary values never cause an error whichever
  // features are projected.
  const Case cases[] = {
      {"both binary features", {0, 1, 2, 3}, 4, ""},
      {"the second only", {0, 2}, 4, ""},
      {"numeric only", {0, 3}, 4, ""},
      {"too narrow", {0, 2}, 3, "Ragged inference row at index 0: expected 4 columns, found 3."},
  };
  // Cells hold the rows contiguously, four doubles per row.
  std::vector<double> cells;
  for (const auto& row : rows) {
    cells.insert(cells.end(), row.begin(), row.end());
  }
  for (const Case& c : cases) {
    // The row stride stays at four doubles while n_columns follows the case, so a width-3 view
    // skips each row's last cell and reads as ragged.
    const MatrixView view{.data = reinterpret_cast<const char*>(cells.data()),
                          .n_rows = kRows,
                          .n_columns = c.width,
                          .row_stride = static_cast<std::ptrdiff_t>(4 * sizeof(double)),
                          .column_stride = static_cast<std::ptrdiff_t>(sizeof(double)),
                          .element = MatrixView::Element::Float64};
    for (support::Pool* runner : {static_cast<support::Pool*>(nullptr), pool->get()}) {
      auto actual = ColumnMajorBinnedMatrix::from_matrix(view, preprocessing, c.projection, runner);
      // check_matrix_projected checks the same view without binning and must agree with
      // from_matrix on success and on the message.
      auto checked = check_matrix_projected(view, preprocessing, c.projection);
      if (c.message.empty()) {
        EXPECT_TRUE(actual.has_value() && checked.has_value()) << c.name;
        continue;
      }
      ASSERT_FALSE(actual.has_value()) << c.name;
      EXPECT_EQ(actual.error().message(), c.message) << c.name;
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().message(), c.message) << c.name;
      // The row constructor can be compared only at width 4, since every row list holds four
      // values.
      if (c.width == 4) {
        EXPECT_EQ(InferenceTable::from_rows_projected(rows, preprocessing, c.projection).error().message(), c.message)
            << c.name;
      }
    }
  }
}

// A table without direct column storage, so the matrix reads it cell by cell.
class CellOnlyTable final : public data::TableAccess {
 public:
  std::size_t n_rows() const override { return 3; }
  std::size_t n_features() const override { return 2; }
  std::size_t canaries() const override { return 0; }
  std::uint16_t numeric_bin_cap() const override { return 128; }
  std::size_t binned_feature_count() const override { return 2; }
  double feature_value(std::size_t, std::size_t) const override { return 0.0; }
  bool is_missing(std::size_t, std::size_t) const override { return false; }
  bool is_binary_feature(std::size_t) const override { return false; }
  // Column 0 holds bins 0, 1, 2 and column 1 holds 254, 255, 256, so only column 1 crosses the
  // byte limit.
  std::uint16_t binned_value(std::size_t column, std::size_t row) const override {
    return static_cast<std::uint16_t>(column == 0 ? row : 254 + row);
  }
  std::optional<bool> binned_boolean_value(std::size_t, std::size_t) const override { return std::nullopt; }
  data::BinnedColumnKind binned_column_kind(std::size_t column) const override {
    return data::BinnedColumnKind::real(column);
  }
  bool is_binary_binned_feature(std::size_t) const override { return false; }
  double target_value(std::size_t) const override { return 0.0; }
};

// Without direct storage, from_table_range reads every cell through binned_value and still
// compacts each column by the bins it holds.
TEST(ColumnMajorBinnedMatrixTest, ReadsTablesWithoutDirectStorageCellByCell) {
  const CellOnlyTable table;
  const ColumnMajorBinnedMatrix matrix = ColumnMajorBinnedMatrix::from_table_range(table, 0, 2);
  EXPECT_EQ(matrix.n_rows, 3u);
  ASSERT_EQ(matrix.columns.size(), 2u);
  EXPECT_TRUE(matrix.columns[0].is_u8());
  EXPECT_EQ(bins_of(matrix.columns[0]), (std::vector<std::uint16_t>{0, 1, 2}));
  EXPECT_FALSE(matrix.columns[1].is_u8());
  EXPECT_EQ(bins_of(matrix.columns[1]), (std::vector<std::uint16_t>{254, 255, 256}));
  // Feature 2 is beyond the table's two features.
  EXPECT_THROW((void)ColumnMajorBinnedMatrix::from_table(table, std::vector<std::size_t>{2}), support::InternalFailure);
}

}  // namespace
}  // namespace veltrane::input
