/*
 * Tests the tree configuration in four groups: the names, parsing and value lists of the option
 * enums; the resolution of a missing-value strategy setting into one strategy per binned column;
 * the capture of each feature's bin boundaries from a table; and the sharing rules of
 * SharedFeaturePreprocessing. Test tables are given column by column and transposed by
 * build_table, because Table::with_options takes rows. ForwardingTable passes every TableAccess
 * call through to a wrapped table, and RebinnedView and RowsView override only what they change.
 * expect_capture_reproduces_bins is the common check: the captured boundaries must rebin every raw
 * value to the bin the table or view reports.
 */
#include "core/tree/config.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "data/binning.h"
#include "data/table.h"
#include "support/float_order.h"

namespace veltrane::core {
namespace {

using data::NumericBins;
using data::Table;

// NaN entries in the test columns are the missing values, as in scrambled_values and the capture
// cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// One-letter aliases keep the expected per-column strategy vectors in the resolution tests on one
// line.
constexpr auto H = MissingValueStrategy::Heuristic;
constexpr auto O = MissingValueStrategy::Optimal;

// ---------------------------------------------------------------------------------------------
// Option names: the printed variant name, the external lowercase text and its parse, per code.

struct Names {
  // The name variant_name must print for the code at this position in the array.
  std::string_view variant;
  // The text lowercase_name must give, which is also the text parse_option accepts.
  std::string_view lowercase;
};

// Checks the codes 0 to N-1 of E in order, so the array must list the variants in code order;
// codes at or above N are not checked.
template <class E, std::size_t N>
void expect_names(const char* type, const std::array<Names, N>& names) {
  // Restricts the helper to one-byte enums, the size every option enum here is expected to have.
  static_assert(sizeof(E) == 1);
  for (std::size_t code = 0; code < N; ++code) {
    const auto value = static_cast<E>(code);
    // Labels each failure with the enum and the code that failed.
    SCOPED_TRACE(std::string(type) + " code " + std::to_string(code));
    EXPECT_EQ(variant_name(value), names[code].variant);
    EXPECT_EQ(lowercase_name(value), names[code].lowercase);
  }
}

// The array order fixes each variant's code; for example, Criterion code 5 is SecondOrder and
// TreeType code 4 is Oblivious.
TEST(ConfigNames, EveryVariantPrintsItsNameAndExternalText) {
  expect_names<TrainAlgorithm, 3>("TrainAlgorithm", {{{"Dt", "dt"}, {"Rf", "rf"}, {"Gbm", "gbm"}}});
  expect_names<Task, 2>("Task", {{{"Regression", "regression"}, {"Classification", "classification"}}});
  expect_names<TreeType, 5>("TreeType", {{{"Id3", "id3"},
                                          {"C45", "c45"},
                                          {"Cart", "cart"},
                                          {"Randomized", "randomized"},
                                          {"Oblivious", "oblivious"}}});
  expect_names<SplitStrategy, 2>("SplitStrategy", {{{"AxisAligned", "axis_aligned"}, {"Oblique", "oblique"}}});
  expect_names<TreeBuilder, 4>("TreeBuilder",
                               {{{"Greedy", "greedy"}, {"Lookahead", "lookahead"}, {"Beam", "beam"}, {"Optimal", "optimal"}}});
  expect_names<Criterion, 6>("Criterion", {{{"Auto", "auto"},
                                            {"Gini", "gini"},
                                            {"Entropy", "entropy"},
                                            {"Mean", "mean"},
                                            {"Median", "median"},
                                            {"SecondOrder", "second_order"}}});
  expect_names<MissingValueStrategy, 2>("MissingValueStrategy", {{{"Heuristic", "heuristic"}, {"Optimal", "optimal"}}});
}

// parse_option returns an optional that holds a value only for an exact external text.
TEST(ConfigNames, OptionValuesParseToTheirVariantsAndNothingElseParses) {
  EXPECT_EQ(parse_option<TrainAlgorithm>("gbm"), TrainAlgorithm::Gbm);
  EXPECT_EQ(parse_option<Task>("classification"), Task::Classification);
  EXPECT_EQ(parse_option<TreeType>("c45"), TreeType::C45);
  EXPECT_EQ(parse_option<TreeType>("oblivious"), TreeType::Oblivious);
  EXPECT_EQ(parse_option<SplitStrategy>("axis_aligned"), SplitStrategy::AxisAligned);
  EXPECT_EQ(parse_option<TreeBuilder>("optimal"), TreeBuilder::Optimal);
  EXPECT_EQ(parse_option<Criterion>("median"), Criterion::Median);
  EXPECT_EQ(parse_option<Criterion>("auto"), Criterion::Auto);
  EXPECT_EQ(parse_option<MissingValueStrategy>("optimal"), MissingValueStrategy::Optimal);

  // Refused: the boosting-only criterion, printed names, "auto" for a task, near misses.
  EXPECT_EQ(parse_option<Criterion>("second_order"), std::nullopt);
  // The printed name is refused, so parsing is case sensitive.
  EXPECT_EQ(parse_option<TreeType>("Cart"), std::nullopt);
  EXPECT_EQ(parse_option<Task>("auto"), std::nullopt);
  // An empty text matches no variant.
  EXPECT_EQ(parse_option<TrainAlgorithm>(""), std::nullopt);
  // A hyphen does not stand in for the underscore of the external text.
  EXPECT_EQ(parse_option<SplitStrategy>("axis-aligned"), std::nullopt);
  // A trailing space is not trimmed, so the text fails the exact match.
  EXPECT_EQ(parse_option<TreeBuilder>("greedy "), std::nullopt);
}

// The lists that refusals of an option value show: exactly the texts that parse, so the boosting-only
// criterion is left out.
TEST(ConfigNames, OptionValueListsHoldWhatParses) {
  // Each list joins the accepted lowercase texts with a comma and a space, in code order.
  EXPECT_EQ(option_values<TrainAlgorithm>(), "dt, rf, gbm");
  EXPECT_EQ(option_values<Task>(), "regression, classification");
  EXPECT_EQ(option_values<TreeType>(), "id3, c45, cart, randomized, oblivious");
  EXPECT_EQ(option_values<SplitStrategy>(), "axis_aligned, oblique");
  EXPECT_EQ(option_values<TreeBuilder>(), "greedy, lookahead, beam, optimal");
  EXPECT_EQ(option_values<Criterion>(), "auto, gini, entropy, mean, median");
  EXPECT_EQ(option_values<MissingValueStrategy>(), "heuristic, optimal");
}

// ---------------------------------------------------------------------------------------------
// Missing-value strategy resolution, the one check of the configuration.

struct ResolveCase {
  // Label for SCOPED_TRACE, so a failing case names itself.
  const char* name;
  MissingValueStrategyConfig config;
  // Passed as both the real feature count and the binned column count, so these cases model tables
  // without canaries.
  std::size_t count;
  std::vector<MissingValueStrategy> expected;                    // when it succeeds
  std::optional<MissingValueStrategyFeatureOutOfRange> error;    // when it fails
  // The text the error's message() must produce; empty for the cases that succeed.
  const char* message;
};

// Columns without a key resolve to heuristic; for example, per_feature({{1, O}}) over 4 columns
// gives {H, O, H, H}. A key equal to the count is already out of range, and when several keys are
// too large only the smallest is reported, as 12 rather than 20 against 10 features.
TEST(MissingValueStrategyConfig, ResolvesOrRefusesTheFirstKeyOutOfRange) {
  const ResolveCase cases[] = {
      {"global optimal for 3 features and 2 canary rounds", MissingValueStrategyConfig::global(O), 9,
       {O, O, O, O, O, O, O, O, O}, std::nullopt, ""},
      {"global for no columns", MissingValueStrategyConfig::global(O), 0, {}, std::nullopt, ""},
      {"per-feature fills the rest with heuristic", MissingValueStrategyConfig::per_feature({{1, O}}), 4,
       {H, O, H, H}, std::nullopt, ""},
      {"per-feature first and last column", MissingValueStrategyConfig::per_feature({{0, O}, {3, O}}), 4,
       {O, H, H, O}, std::nullopt, ""},
      {"explicit heuristic entry", MissingValueStrategyConfig::per_feature({{2, H}}), 3, {H, H, H}, std::nullopt,
       ""},
      {"empty map", MissingValueStrategyConfig::per_feature({}), 2, {H, H}, std::nullopt, ""},
      {"key equal to the count", MissingValueStrategyConfig::per_feature({{9, O}}), 9, {},
       MissingValueStrategyFeatureOutOfRange{9, 9},
       "missing_value_strategy references feature 9, but the training table only has 9 features."},
      {"smallest key out of range is named", MissingValueStrategyConfig::per_feature({{2, O}, {12, O}, {20, H}}), 10,
       {}, MissingValueStrategyFeatureOutOfRange{12, 10},
       "missing_value_strategy references feature 12, but the training table only has 10 features."},
      {"any key against no columns", MissingValueStrategyConfig::per_feature({{0, H}}), 0, {},
       MissingValueStrategyFeatureOutOfRange{0, 0},
       "missing_value_strategy references feature 0, but the training table only has 0 features."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each result holds either the per-column vector or the range error, so the error branch reads
    // only error() and the success branch reads only the value.
    const auto resolved = c.config.resolve_for_feature_count(c.count, c.count);
    if (c.error) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error(), *c.error);
      EXPECT_EQ(resolved.error().message(), c.message);
    } else {
      // On an unexpected refusal, the error's message is streamed into the failure output.
      ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
      EXPECT_EQ(*resolved, c.expected);
    }
  }
}

// Builds a table from per-feature columns. The row count comes from the first column, so every
// column must have that length, and an empty list gives zero rows. The values are copied as
// rows[r][f] because the table takes rows, and every target is 0.0.
Table build_table(const std::vector<std::vector<double>>& columns, std::size_t canaries, NumericBins bins) {
  const std::size_t n_rows = columns.empty() ? 0 : columns.front().size();
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(columns.size()));
  for (std::size_t f = 0; f < columns.size(); ++f) {
    for (std::size_t r = 0; r < n_rows; ++r) {
      rows[r][f] = columns[f][r];
    }
  }
  auto table = Table::with_options(std::move(rows), std::vector<double>(n_rows, 0.0), canaries, bins);
  // Reports a refused construction as a failure of the calling test.
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

TEST(MissingValueStrategyConfig, ResolutionCoversTheCanariesButKeysNameRealFeatures) {
  // 3 real features and 2 canary rounds: binned columns 0-2 are real, 3-8 canary copies.
  const Table table = build_table({{0.5, 1.5, 2.5, 3.5}, {4.0, 3.0, 2.0, 1.0}, {0.0, 1.0, 0.0, 1.0}}, 2,
                                  NumericBins::automatic());
  ASSERT_EQ(table.n_features(), 3u);
  // 9 binned columns are the 3 real features plus 3 canary copies for each of the 2 rounds.
  ASSERT_EQ(table.binned_feature_count(), 9u);
  // Keys are checked against the real feature count, while the result has one entry per binned
  // column, canaries included.
  auto resolve = [&](const MissingValueStrategyConfig& config) {
    return config.resolve_for_feature_count(table.n_features(), table.binned_feature_count());
  };

  const auto global = resolve(MissingValueStrategyConfig::global(O));
  ASSERT_TRUE(global.has_value());
  // A global setting fills all 9 binned columns, canaries as well.
  EXPECT_EQ(*global, std::vector<MissingValueStrategy>(9, O));

  const auto last_real = resolve(MissingValueStrategyConfig::per_feature({{2, O}}));
  ASSERT_TRUE(last_real.has_value());
  // Key 2 sets only real column 2, and every canary column stays heuristic.
  EXPECT_EQ(*last_real, (std::vector<MissingValueStrategy>{H, H, O, H, H, H, H, H, H}));

  // A key naming a canary column, or one past every column, is refused against the real features.
  for (const std::size_t key : {3u, 8u, 9u}) {
    const auto refused = resolve(MissingValueStrategyConfig::per_feature({{1, O}, {key, O}}));
    ASSERT_FALSE(refused.has_value()) << key;
    EXPECT_EQ(refused.error(), (MissingValueStrategyFeatureOutOfRange{key, 3}));
    EXPECT_EQ(refused.error().message(), "missing_value_strategy references feature " + std::to_string(key) +
                                             ", but the training table only has 3 features.");
  }
}

// ---------------------------------------------------------------------------------------------
// Feature preprocessing capture.

// Forwards every operation to a wrapped table, so a test view overrides only what it changes.
class ForwardingTable : public data::TableAccess {
 public:
  // Keeps a reference, so the wrapped table must outlive the view.
  explicit ForwardingTable(const data::TableAccess& base) : base_(base) {}
  std::size_t n_rows() const override { return base_.n_rows(); }
  std::size_t n_features() const override { return base_.n_features(); }
  std::size_t canaries() const override { return base_.canaries(); }
  std::uint16_t numeric_bin_cap() const override { return base_.numeric_bin_cap(); }
  std::size_t binned_feature_count() const override { return base_.binned_feature_count(); }
  double feature_value(std::size_t f, std::size_t r) const override { return base_.feature_value(f, r); }
  bool is_missing(std::size_t f, std::size_t r) const override { return base_.is_missing(f, r); }
  bool is_binary_feature(std::size_t f) const override { return base_.is_binary_feature(f); }
  std::uint16_t binned_value(std::size_t c, std::size_t r) const override { return base_.binned_value(c, r); }
  std::optional<bool> binned_boolean_value(std::size_t c, std::size_t r) const override {
    return base_.binned_boolean_value(c, r);
  }
  data::BinnedColumnKind binned_column_kind(std::size_t c) const override { return base_.binned_column_kind(c); }
  bool is_binary_binned_feature(std::size_t c) const override { return base_.is_binary_binned_feature(c); }
  double target_value(std::size_t r) const override { return base_.target_value(r); }

 protected:
  // Protected so that the overriding views can still reach the wrapped table for their remapped
  // calls.
  const data::TableAccess& base_;
};

// A table whose numeric features were re-binned under another setting, the way training re-bins
// with histogram_bins: new bins from the boundaries of the raw values, raw values unchanged.
class RebinnedView : public ForwardingTable {
 public:
  // Recomputes the bins of every non-binary real feature from its raw values: first the boundaries
  // under the new setting, then the binning of those same values, with the new setting's missing
  // bin.
  RebinnedView(const data::TableAccess& base, NumericBins bins) : ForwardingTable(base), bins_(bins) {
    // Holds one slot per real feature; a slot left empty, as for a binary feature, means the base
    // bins are used.
    replacement_.resize(base.n_features());
    for (std::size_t f = 0; f < base.n_features(); ++f) {
      if (base.is_binary_feature(f)) {
        continue;
      }
      std::vector<double> values(base.n_rows());
      for (std::size_t r = 0; r < base.n_rows(); ++r) {
        values[r] = base.feature_value(f, r);
      }
      replacement_[f] = data::bin_values(data::numeric_bin_boundaries(values, bins), values, bins.missing_bin());
    }
  }
  // Reports the new setting's missing bin, which the capture check compares with the captured
  // missing_bin.
  std::uint16_t numeric_bin_cap() const override { return bins_.missing_bin(); }
  std::uint16_t binned_value(std::size_t c, std::size_t r) const override {
    // Canary columns, whose index is at or past n_features, and binary features fall back to the
    // wrapped table's bins.
    return c < replacement_.size() && !replacement_[c].empty() ? replacement_[c][r] : base_.binned_value(c, r);
  }

 private:
  NumericBins bins_;
  std::vector<std::vector<std::uint16_t>> replacement_;
};

// A view on some rows of a table, as the ensembles' sampled tables are.
class RowsView : public ForwardingTable {
 public:
  // View row r reads base row rows_[r], and at() throws for a view row past the list.
  RowsView(const data::TableAccess& base, std::vector<std::size_t> rows)
      : ForwardingTable(base), rows_(std::move(rows)) {}
  // Only feature_value, is_missing and binned_value are remapped; per-feature answers such as
  // is_binary_feature and numeric_bin_cap still come from the whole base table.
  std::size_t n_rows() const override { return rows_.size(); }
  double feature_value(std::size_t f, std::size_t r) const override { return base_.feature_value(f, rows_.at(r)); }
  bool is_missing(std::size_t f, std::size_t r) const override { return base_.is_missing(f, rows_.at(r)); }
  std::uint16_t binned_value(std::size_t c, std::size_t r) const override {
    return base_.binned_value(c, rows_.at(r));
  }

 private:
  std::vector<std::size_t> rows_;
};

// Gives the distinct values 0, 1, ..., n-1 in increasing order.
std::vector<double> iota_values(std::size_t n) {
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = static_cast<double>(i);
  }
  return values;
}

// Duplicate-heavy, unsorted values with a few missing ones.
std::vector<double> scrambled_values(std::size_t n) {
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Since 53 is prime and 37 is not a multiple of it, k steps through all residues mod 53, so
    // the pattern repeats every 53 rows.
    const std::size_t k = (i * 37 + 11) % 53;
    // k values 0, 17, 34 and 51 become NaN, and the rest map into [-2.0, 3.5] in steps of 0.25.
    // For example, i = 0 gives k = 11, value 0.75, and i = 1 gives k = 48, 48 % 23 = 2, value
    // -1.5.
    values[i] = k % 17 == 0 ? kNaN : static_cast<double>(k % 23) * 0.25 - 2.0;
  }
  return values;
}

// The property the model relies on: binning the table's raw values with the captured boundaries
// gives every row the bin the table holds, and binary features are captured as binary.
void expect_capture_reproduces_bins(const data::TableAccess& table) {
  // One entry per real feature; canary columns are not captured.
  const auto captured = capture_feature_preprocessing(table);
  ASSERT_EQ(captured.size(), table.n_features());
  for (std::size_t f = 0; f < table.n_features(); ++f) {
    SCOPED_TRACE("feature " + std::to_string(f));
    if (table.is_binary_feature(f)) {
      // A binary feature carries no boundaries, so there is nothing more to check for it.
      EXPECT_TRUE(captured[f].is_binary());
      continue;
    }
    ASSERT_FALSE(captured[f].is_binary());
    const auto& numeric = std::get<FeaturePreprocessing::Numeric>(captured[f].value);
    EXPECT_EQ(numeric.missing_bin, table.numeric_bin_cap());
    // Boundaries must rise strictly both in bin number and in upper bound, with the bounds
    // compared by support::total_less.
    for (std::size_t i = 1; i < numeric.boundaries.size(); ++i) {
      EXPECT_LT(numeric.boundaries[i - 1].bin, numeric.boundaries[i].bin);
      EXPECT_TRUE(support::total_less(numeric.boundaries[i - 1].upper_bound, numeric.boundaries[i].upper_bound));
    }
    for (std::size_t r = 0; r < table.n_rows(); ++r) {
      const double value = table.feature_value(f, r);
      // ASSERT stops at the first row whose raw value, NaN included, rebins to a value other than
      // the stored bin, and the failure names the row and its value.
      ASSERT_EQ(data::bin_for_value(numeric.boundaries, value, numeric.missing_bin), table.binned_value(f, r))
          << "row " << r << " value " << value;
    }
  }
}

// One capture scenario: per-feature columns for build_table, the number of canary rounds, and the
// binning setting.
struct CaptureCase {
  const char* name;
  std::vector<std::vector<double>> columns;
  std::size_t canaries;
  NumericBins bins;
};

// The cases cover fixed and automatic bin counts, ties across cuts, signed zeros, NaN, infinities,
// a constant non-binary column and a table with canaries.
std::vector<CaptureCase> capture_cases() {
  return {
      {"auto, ten distinct values (fewer bins than values)", {iota_values(10)}, 0, NumericBins::automatic()},
      {"fixed 4, ten distinct values", {iota_values(10)}, 0, NumericBins::fixed(4)},
      {"fixed 128, one bin per value", {iota_values(10)}, 0, NumericBins::fixed(128)},
      {"auto, ties straddling quantile cuts",
       {{5, 1, 1, 1, 3, 3, 2, 9, 9, 9, 7, 7, 4, 4, 4, 4, 8, 0, 6, 6}}, 0, NumericBins::automatic()},
      {"fixed 3, ties", {{5, 1, 1, 1, 3, 3, 2, 9, 9, 9, 7, 7, 4, 4, 4, 4, 8, 0, 6, 6}}, 0, NumericBins::fixed(3)},
      {"auto, NaN and both zeros",
       {{-0.0, 0.0, -0.0, 0.0, 1.5, kNaN, -2.0, 0.0, 3.0, kNaN, 2.0, -0.0, -0.0, 0.0}}, 0, NumericBins::automatic()},
      {"fixed 128, both zeros in their own bins", {{0.0, -0.0, 0.0, -0.0, 2.0, kNaN, -1.0}}, 0,
       NumericBins::fixed(128)},
      {"fixed 2, NaN and both zeros", {{-0.0, 0.0, -0.0, 0.5, kNaN, -3.0, 7.0}}, 0, NumericBins::fixed(2)},
      {"auto, infinities", {{-kInf, 1, 2, kInf, kInf, 3, -1, 0, kNaN}}, 0, NumericBins::automatic()},
      {"auto, one repeated non-binary value", {{2.5, 2.5, 2.5, kNaN, 2.5}}, 0, NumericBins::automatic()},
      {"auto, three values share bin 0", {{3.0, -1.0, 2.0}}, 0, NumericBins::automatic()},
      {"auto, many duplicates", {scrambled_values(300)}, 0, NumericBins::automatic()},
      {"fixed 16, many duplicates", {scrambled_values(300)}, 0, NumericBins::fixed(16)},
      {"mixed features with canaries",
       {{0.5, 1.5, -0.0, kNaN, 4.0, 4.0, 2.0, 0.0},
        {0.0, 1.0, kNaN, 1.0, 0.0, 0.0, 1.0, 1.0},
        {9.0, 8.0, 7.0, 6.0, 5.0, 4.0, 3.0, 2.0}},
       2, NumericBins::automatic()},
  };
}

TEST(CaptureFeaturePreprocessing, BoundariesReproduceTheTablesOwnBins) {
  for (const auto& c : capture_cases()) {
    SCOPED_TRACE(c.name);
    const Table table = build_table(c.columns, c.canaries, c.bins);
    expect_capture_reproduces_bins(table);
  }
}

// The table is built under one setting and viewed under another, so the capture must follow the
// view's bins and cap rather than those the table was built with.
TEST(CaptureFeaturePreprocessing, BoundariesReproduceReBinnedColumns) {
  struct RebinCase {
    const char* name;
    NumericBins built;
    NumericBins rebinned;
  };
  const RebinCase cases[] = {
      {"fixed 8 re-binned auto", NumericBins::fixed(8), NumericBins::automatic()},
      {"auto re-binned fixed 3", NumericBins::automatic(), NumericBins::fixed(3)},
      {"fixed 2 re-binned fixed 128", NumericBins::fixed(2), NumericBins::fixed(128)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Table table =
        build_table({scrambled_values(120), iota_values(120), std::vector<double>(120, 1.0)}, 1, c.built);
    const RebinnedView view(table, c.rebinned);
    expect_capture_reproduces_bins(view);
  }
}

// Ten values give four bins under both settings. The missing bin is the fixed count, 4, for fixed
// bins, and 128 for automatic bins.
TEST(CaptureFeaturePreprocessing, FixedAndAutoBoundariesOfTenValues) {
  // With a fixed count the boundaries are exactly the fixed rule's; with automatic bins they are
  // the table's quantile bins, not one bin per value.
  const Table fixed = build_table({iota_values(10)}, 0, NumericBins::fixed(4));
  EXPECT_EQ(capture_feature_preprocessing(fixed),
            (std::vector<FeaturePreprocessing>{FeaturePreprocessing::numeric({{0, 2.0}, {1, 5.0}, {2, 8.0}, {3, 9.0}}, 4)}));

  const Table automatic = build_table({iota_values(10)}, 0, NumericBins::automatic());
  EXPECT_EQ(capture_feature_preprocessing(automatic),
            (std::vector<FeaturePreprocessing>{
                FeaturePreprocessing::numeric({{0, 2.0}, {1, 4.0}, {2, 7.0}, {3, 9.0}}, 128)}));
}

TEST(CaptureFeaturePreprocessing, BinaryFeaturesAndRanges) {
  // Feature 1 is binary with a missing entry, feature 2 numeric; a sparse table is all binary.
  const Table dense = build_table({{0.5, 1.5, 2.5, 3.5}, {1.0, kNaN, 0.0, 1.0}, {7.0, 7.0, 8.0, -0.0}}, 1,
                                  NumericBins::automatic());
  // Captures every real feature to compare with the ranged calls below.
  const auto all = capture_feature_preprocessing(dense);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FALSE(all[0].is_binary());
  EXPECT_TRUE(all[1].is_binary());
  EXPECT_FALSE(all[2].is_binary());
  // The two extra arguments select a half-open feature range: (1, 3) yields features 1 and 2, and
  // (2, 2) yields nothing.
  EXPECT_EQ(capture_feature_preprocessing(dense, 1, 3), (std::vector<FeaturePreprocessing>{all[1], all[2]}));
  EXPECT_TRUE(capture_feature_preprocessing(dense, 2, 2).empty());

  // Both columns hold only 0 and 1, the table reports itself sparse, and every feature is captured
  // as binary despite the fixed count of 5.
  const Table sparse = build_table({{0.0, 1.0, 1.0}, {0.0, 0.0, 0.0}}, 1, NumericBins::fixed(5));
  ASSERT_TRUE(sparse.is_sparse());
  EXPECT_EQ(capture_feature_preprocessing(sparse),
            (std::vector<FeaturePreprocessing>{FeaturePreprocessing::binary(), FeaturePreprocessing::binary()}));
}

TEST(CaptureFeaturePreprocessing, NumericFeatureWithoutValuesGetsNoBoundaries) {
  // Rows 1 and 3 of the numeric feature are missing; a view on just those rows sees no value.
  const Table table = build_table({{0.5, kNaN, 2.5, kNaN}}, 0, NumericBins::fixed(6));
  // Rows 1 and 3 are both NaN, so the view's feature has no value to place a boundary on.
  const RowsView view(table, {1, 3});
  // With no boundaries, the entry keeps the setting's missing bin of 6.
  EXPECT_EQ(capture_feature_preprocessing(view),
            (std::vector<FeaturePreprocessing>{FeaturePreprocessing::numeric({}, 6)}));
}

// Holders of one feature preprocessing share its entries until one of them edits its own.
TEST(SharedFeaturePreprocessing, CopiesShareEntriesUntilOneEdits) {
  const std::vector<FeaturePreprocessing> entries{FeaturePreprocessing::numeric({{0, 1.5}, {1, 4.0}}, 2),
                                                  FeaturePreprocessing::binary()};
  SharedFeaturePreprocessing original(entries);
  // Copying a holder shares its storage, as the identical entries() address shows.
  SharedFeaturePreprocessing copy = original;
  EXPECT_EQ(&copy.entries(), &original.entries());
  EXPECT_EQ(copy, entries);

  // edit() on a shared holder copies the entries first, so the original keeps its values.
  copy.edit()[1] = FeaturePreprocessing::numeric({}, 0);
  EXPECT_NE(&copy.entries(), &original.entries());
  EXPECT_EQ(original, entries);
  EXPECT_FALSE(copy == original);
  EXPECT_FALSE(copy[1].is_binary());

  // The one holder of its entries changes them in place; a moved holder takes them along.
  const std::vector<FeaturePreprocessing>* held = &copy.entries();
  // Editing as the only holder changes the entries in place, at the same address.
  copy.edit().pop_back();
  EXPECT_EQ(&copy.entries(), held);
  // Moving a holder carries its storage along without copying.
  const SharedFeaturePreprocessing moved = std::move(copy);
  EXPECT_EQ(&moved.entries(), held);
  EXPECT_EQ(moved.size(), 1u);

  // Equal entries in separate holders compare equal; no entries is an empty list.
  EXPECT_EQ(SharedFeaturePreprocessing(entries), original);
  EXPECT_TRUE(SharedFeaturePreprocessing().empty());
  // A default holder compares equal to an empty vector.
  EXPECT_EQ(SharedFeaturePreprocessing(), std::vector<FeaturePreprocessing>{});
}

}  // namespace
}  // namespace veltrane::core
