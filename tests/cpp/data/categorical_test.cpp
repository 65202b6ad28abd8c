/*
 * Tests the categorical layer: the messages of each TableCategoricalError, how
 * TableCategoricalEncoder fits in target or dummy mode, how categorical columns are detected or
 * listed, how transform_rows encodes new rows and when it refuses them, and the signal-strength
 * score of a column with its shuffled variants. Each encoder test fits from rows, targets and
 * column names through a TableCategoricalConfig built by the helpers below, then checks either the
 * stored specs or the encoded rows. The shuffle tests rebuild the expected permutation with
 * shuffle_canary_values, so a shuffled column must match the canary shuffle of the same round and
 * feature.
 */
#include "data/categorical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data/canary.h"
#include "support/rng.h"

namespace veltrane::data {
namespace {

// Used both as an expected NaN output cell and as an invalid smoothing. It is never compared with
// EXPECT_EQ, since NaN never equals itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Cell builders that keep the row literals short: a text cell, a numeric cell and a missing cell.
CategoricalValue t(std::string text) { return CategoricalValue::text(std::move(text)); }
CategoricalValue n(double number) { return CategoricalValue::number(number); }
CategoricalValue missing() { return CategoricalValue::missing(); }

// Lets the table-driven cases compare failures as strings, with an empty string standing for
// success.
std::string message_of(const TableCategoricalError& error) { return error.message(); }

// The fields are the feature list, the base smoothing, the per-column smoothing map and the
// strategy. A nullopt list lets the columns be detected, as the detection test shows for
// dummy_config().
TableCategoricalConfig target_config(double smoothing) {
  return TableCategoricalConfig{std::nullopt, smoothing, {}, TableCategoricalStrategy::Target};
}

// An empty vector here differs from nullopt: it lists no categorical column, so every column
// passes through.
TableCategoricalConfig dummy_config(std::optional<std::vector<std::size_t>> features = std::nullopt) {
  return TableCategoricalConfig{std::move(features), 0.0, {}, TableCategoricalStrategy::Dummy};
}

// Compares doubles bit for bit where NaN is expected.
void expect_rows(const std::vector<std::vector<double>>& actual, const std::vector<std::vector<double>>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t r = 0; r < actual.size(); ++r) {
    ASSERT_EQ(actual[r].size(), expected[r].size()) << "row " << r;
    for (std::size_t c = 0; c < actual[r].size(); ++c) {
      // A NaN cell only has to be NaN, whatever its bits.
      if (std::isnan(expected[r][c])) {
        EXPECT_TRUE(std::isnan(actual[r][c])) << "row " << r << " column " << c;
      } else {
        EXPECT_EQ(actual[r][c], expected[r][c]) << "row " << r << " column " << c;
      }
    }
  }
}

TEST(TableCategoricalError, Messages) {
  struct Case {
    TableCategoricalError error;
    std::string text;
  };
  // The field order follows the messages: RaggedRow is row, expected and found; LengthMismatch is
  // rows then targets; InvalidFeatureIndex is index then count. The NaN smoothing prints as "NaN".
  const Case cases[] = {
      {{TableCategoricalError::EmptyInput{}}, "Categorical inputs cannot be empty."},
      {{TableCategoricalError::RaggedRow{2, 3, 1}}, "Ragged row at index 2: expected 3 columns, found 1."},
      {{TableCategoricalError::LengthMismatch{4, 3}},
       "Categorical training rows/targets length mismatch: 4 rows vs 3 targets."},
      {{TableCategoricalError::InvalidFeatureIndex{5, 2}}, "Invalid categorical feature index 5 for feature count 2."},
      {{TableCategoricalError::ColumnMismatch{}}, "Prediction columns do not match the categorical training columns."},
      {{TableCategoricalError::InvalidTargetSmoothing{-1.0}}, "target_smoothing must be finite and non-negative. Found -1."},
      {{TableCategoricalError::InvalidTargetSmoothing{kNaN}}, "target_smoothing must be finite and non-negative. Found NaN."},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.error), c.text);
}

TEST(TableCategoricalEncoder, TargetEncodingSmoothsTowardsThePrior) {
  // The prior is the mean of all four targets, the missing row's included: (1 + 0 + 1 + 0) / 4 =
  // 0.5. The missing cell gets no entry in the mapping.
  const CategoricalRows rows = {{t("a")}, {t("b")}, {t("a")}, {missing()}};
  const std::vector<double> targets = {1.0, 0.0, 1.0, 0.0};

  auto plain = TableCategoricalEncoder::fit(rows, targets, {"f0"}, target_config(0.0));
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->target_specs.size(), 1u);
  const TargetFeatureSpec& spec = plain->target_specs[0];
  EXPECT_EQ(spec.priors, std::vector<double>{0.5});
  EXPECT_EQ(spec.mapping, (CategoryMap<std::vector<double>>{{"a", {1.0}}, {"b", {0.0}}}));
  EXPECT_TRUE(plain->dummy_specs.empty());
  EXPECT_TRUE(plain->numeric_features.empty());
  // An unseen category "c" and a missing cell both fall back to the prior of 0.5.
  auto encoded = plain->transform_rows({{t("a")}, {t("c")}, {missing()}});
  ASSERT_TRUE(encoded.has_value());
  expect_rows(*encoded, {{1.0}, {0.5}, {0.5}});

  // Smoothing 2 pulls "a" towards the prior: (2 * 1.0 + 2 * 0.5) / (2 + 2) = 0.75.
  auto smoothed = TableCategoricalEncoder::fit(rows, targets, {"f0"}, target_config(2.0));
  ASSERT_TRUE(smoothed.has_value());
  EXPECT_EQ(smoothed->target_specs[0].mapping.at("a"), std::vector<double>{0.75});

  // A per-column smoothing replaces the base one for its column only.
  TableCategoricalConfig per_column = target_config(0.0);
  // The map goes from column index to smoothing. A base of 0 with column 0 set to 2 gives the same
  // 0.75 as a base of 2.
  per_column.feature_target_smoothing = {{0, 2.0}};
  auto replaced = TableCategoricalEncoder::fit(rows, targets, {"f0"}, per_column);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->target_specs[0].mapping.at("a"), std::vector<double>{0.75});
}

TEST(TableCategoricalEncoder, DummyColumnsFollowFirstAppearanceThenTheNoneColumn) {
  // Column 0 holds only texts, with categories in first-appearance order "b" then "a". Column 1
  // holds numbers and a missing cell, so it passes through. That makes 1 pass-through, 2 category
  // columns and 1 none column, 4 in all.
  const CategoricalRows rows = {{t("b"), n(1.5)}, {t("a"), n(2.0)}, {t("b"), missing()}};
  auto encoder = TableCategoricalEncoder::fit(rows, std::vector<double>{0, 1, 0}, {"x", "y"}, dummy_config());
  ASSERT_TRUE(encoder.has_value());
  EXPECT_EQ(encoder->numeric_features, std::vector<std::size_t>{1});
  ASSERT_EQ(encoder->dummy_specs.size(), 1u);
  EXPECT_EQ(encoder->dummy_specs[0], (DummyFeatureSpec{0, {"b", "a"}}));
  EXPECT_EQ(encoder->encoded_feature_count(), 4u);
  // Pass-through first; an unseen text, a number and a missing cell all land in the last column.
  auto encoded = encoder->transform_rows({{t("a"), n(3.0)}, {missing(), t("q")}, {t("zz"), n(1.0)}, {n(7.0), n(0.0)}});
  ASSERT_TRUE(encoded.has_value());
  // Row 1 shows that a text in the pass-through column becomes NaN, not an error.
  expect_rows(*encoded, {{3.0, 0.0, 1.0, 0.0}, {kNaN, 0.0, 0.0, 1.0}, {1.0, 0.0, 0.0, 1.0}, {0.0, 0.0, 0.0, 1.0}});
}

TEST(TableCategoricalEncoder, CategoricalColumnsDetectedOrListed) {
  // Column 0 has only numbers, column 1 one text among numbers, column 2 only texts.
  const CategoricalRows rows = {{n(1.0), n(2.0), t("x")}, {n(2.0), t("k"), t("y")}, {missing(), n(0.5), t("x")}};
  struct Case {
    const char* name;
    std::optional<std::vector<std::size_t>> listed;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {"detected", std::nullopt, {1, 2}},
      {"empty list: none", std::vector<std::size_t>{}, {}},
      {"listed, sorted and deduplicated", std::vector<std::size_t>{2, 0, 2}, {0, 2}},
  };
  // A listed set is taken as given and does not have to agree with detection; it is only sorted
  // and deduplicated.
  for (const Case& c : cases) {
    auto resolved = resolve_categorical_features(rows, c.listed);
    ASSERT_TRUE(resolved.has_value()) << c.name;
    EXPECT_EQ(*resolved, c.expected) << c.name;
  }
  // A column of only numbers passes through; its text cells would become NaN.
  auto encoder = TableCategoricalEncoder::fit(rows, std::vector<double>{0, 1, 0}, {"a", "b", "c"}, dummy_config());
  ASSERT_TRUE(encoder.has_value());
  EXPECT_EQ(encoder->numeric_features, std::vector<std::size_t>{0});
  // The text "text" sits in column 0, which is numeric after detection.
  auto encoded = encoder->transform_rows({{t("text"), n(2.0), t("y")}});
  ASSERT_TRUE(encoded.has_value());
  EXPECT_TRUE(std::isnan((*encoded)[0][0]));

  // The empty list overrides detection: all three columns pass through and no dummy spec is made.
  auto listed = TableCategoricalEncoder::fit(rows, std::vector<double>{0, 1, 0}, {"a", "b", "c"},
                                             dummy_config(std::vector<std::size_t>{}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->numeric_features, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(listed->dummy_specs.empty());
}

// The cases fix the check order: empty input, then ragged rows, then the row/target count, then
// smoothing, then feature indices. Smoothing is checked even under the dummy strategy. -0.0 is
// accepted because it is not below zero. Infinity prints as "inf".
TEST(TableCategoricalEncoder, FitRefusesInItsCheckOrder) {
  const CategoricalRows rows = {{t("a"), n(1.0)}, {t("b"), n(2.0)}};
  const std::vector<double> two = {0.0, 1.0};
  struct Case {
    const char* name;
    CategoricalRows rows;
    std::vector<double> targets;
    TableCategoricalConfig config;
    std::string expected;  // empty: fits
  };
  // Index 2 for a two-column table: valid indices lie below the column count.
  TableCategoricalConfig bad_index = dummy_config(std::vector<std::size_t>{0, 2});
  TableCategoricalConfig negative = dummy_config();
  negative.target_smoothing = -1.0;
  TableCategoricalConfig nan = target_config(kNaN);
  TableCategoricalConfig infinite = target_config(std::numeric_limits<double>::infinity());
  TableCategoricalConfig negative_zero = dummy_config();
  negative_zero.target_smoothing = -0.0;
  TableCategoricalConfig negative_with_bad_index = bad_index;
  negative_with_bad_index.target_smoothing = -1.0;
  const Case cases[] = {
      {"no rows", {}, {}, negative, "Categorical inputs cannot be empty."},
      {"ragged before length", {{t("a")}, {t("b"), n(1)}}, {0.0}, negative,
       "Ragged row at index 1: expected 1 columns, found 2."},
      {"length before smoothing", rows, {0.0}, negative,
       "Categorical training rows/targets length mismatch: 2 rows vs 1 targets."},
      {"negative smoothing, dummy too", rows, two, negative, "target_smoothing must be finite and non-negative. Found -1."},
      {"smoothing before feature index", rows, two, negative_with_bad_index,
       "target_smoothing must be finite and non-negative. Found -1."},
      {"NaN smoothing", rows, two, nan, "target_smoothing must be finite and non-negative. Found NaN."},
      {"infinite smoothing", rows, two, infinite, "target_smoothing must be finite and non-negative. Found inf."},
      {"index equal to the width", rows, two, bad_index, "Invalid categorical feature index 2 for feature count 2."},
      {"-0.0 smoothing accepted", rows, two, negative_zero, ""},
  };
  // An empty expected text means the fit must succeed.
  for (const Case& c : cases) {
    auto fitted = TableCategoricalEncoder::fit(c.rows, c.targets, {"a", "b"}, c.config);
    EXPECT_EQ(fitted ? std::string() : message_of(fitted.error()), c.expected) << c.name;
  }
}

TEST(TableCategoricalEncoder, TransformChecksRowsNamesAndWidth) {
  // Only column 1 is categorical. Columns 0 and 2 pass through, so the widest column a transform
  // reads is index 2.
  const CategoricalRows rows = {{n(1.0), t("a"), n(0.0)}, {n(2.0), t("b"), n(1.0)}};
  auto encoder = TableCategoricalEncoder::fit(rows, std::vector<double>{0, 1}, {"x", "y", "z"},
                                              dummy_config(std::vector<std::size_t>{1}));
  ASSERT_TRUE(encoder.has_value());
  const std::vector<std::string> same = {"x", "y", "z"};
  const std::vector<std::string> reordered = {"y", "x", "z"};
  const std::vector<std::string> fewer = {"x", "y"};
  struct Case {
    const char* name;
    CategoricalRows rows;
    const std::vector<std::string>* names;
    std::string expected;
  };
  const std::string mismatch = "Prediction columns do not match the categorical training columns.";
  // With a null names pointer no names are compared, so those cases pass or fail on the rows
  // alone. With names given, order and count must match the fit names exactly.
  const Case cases[] = {
      {"no rows", {}, nullptr, "Categorical inputs cannot be empty."},
      {"ragged", {{n(1), t("a"), n(0)}, {n(1)}}, nullptr, "Ragged row at index 1: expected 3 columns, found 1."},
      {"same names", rows, &same, ""},
      {"names in another order", rows, &reordered, mismatch},
      {"fewer names", rows, &fewer, mismatch},
      {"wider rows, extra column ignored", {{n(1), t("a"), n(0), t("extra")}}, nullptr, ""},
      // Narrower than the largest column read (2): refused instead of read past the row.
      {"narrower rows", {{n(1), t("a")}}, nullptr, mismatch},
      {"empty rows", {{}}, nullptr, mismatch},
  };
  for (const Case& c : cases) {
    auto encoded = encoder->transform_rows(c.rows, c.names);
    EXPECT_EQ(encoded ? std::string() : message_of(encoded.error()), c.expected) << c.name;
  }
}

TEST(TableCategoricalEncoder, TargetMappingOrdersCategoriesBytewise) {
  // "a" < "ab" < "b" < "é" (0xC3 0xA9 sorts after every ASCII byte).
  const CategoricalRows rows = {{t("b")}, {t("\xC3\xA9")}, {t("ab")}, {t("a")}};
  auto encoder = TableCategoricalEncoder::fit(rows, std::vector<double>{1, 2, 3, 4}, {"f0"}, target_config(0.0));
  ASSERT_TRUE(encoder.has_value());
  // The mapping iterates in key order, so collecting its keys shows how categories are sorted.
  std::vector<std::string> keys;
  for (const auto& [key, value] : encoder->target_specs[0].mapping) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b", "\xC3\xA9"}));
}

// The score averages, over the rows, the squared distance of each category's smoothed mean from
// the global target mean, each category weighted by its row count.
TEST(CategorySignalStrength, WeightedSpreadOfSmoothedMeans) {
  const CategoricalRows rows = {{t("a")}, {t("b")}, {t("a")}, {missing()}};
  const std::vector<double> targets = {1.0, 0.0, 1.0, 0.0};
  // mean 0.5; with x = 0: "a" 1.0 (n 2), "b" 0.0 (n 1): (0.25 * 2 + 0.25 * 1) / 4.
  EXPECT_EQ(category_signal_strength(rows, targets, 0, 0.0), 0.1875);
  // x = 2: "a" (1 + 2) / 4 = 0.75, "b" (1 + 0) / 3: (0.0625 * 2 + (1/3 - 0.5)^2) / 4.
  const double b = (2.0 * 0.5 + 0.0) / 3.0 - 0.5;
  EXPECT_DOUBLE_EQ(category_signal_strength(rows, targets, 0, 2.0), (0.0625 * 2.0 + b * b * 1.0) / 4.0);
  // Empty rows or empty targets give 0 rather than a division by zero.
  EXPECT_EQ(category_signal_strength({}, targets, 0, 1.0), 0.0);
  EXPECT_EQ(category_signal_strength(rows, {}, 0, 1.0), 0.0);
  // A column with no text category, only a number and a missing cell, has no groups and scores 0.
  // In the next case the divisor is the two targets: (0.25 * 1 + 0.25 * 1) / 2 = 0.25.
  EXPECT_EQ(category_signal_strength({{n(1.0)}, {missing()}}, std::vector<double>{1.0, 2.0}, 0, 1.0), 0.0);
  // Fewer targets than rows: groups over the first rows only, mean over every target.
  EXPECT_EQ(category_signal_strength(rows, std::vector<double>{1.0, 0.0}, 0, 0.0), 0.25);
}

TEST(ShuffledFeatureRows, PermutesOneColumnWithTheCanaryShuffle) {
  CategoricalRows rows;
  for (int r = 0; r < 20; ++r) rows.push_back({t(std::string("c").append(std::to_string(r))), n(r)});
  // The argument order differs: shuffled_feature_rows takes column then round, while
  // shuffle_canary_values takes round then feature. Here column 0 is shuffled as round 3 of
  // feature 0.
  const CategoricalRows shuffled = shuffled_feature_rows(rows, 0, 3);
  std::vector<CategoricalValue> expected;
  for (const auto& row : rows) expected.push_back(row[0]);
  shuffle_canary_values(std::span<CategoricalValue>(expected), 3, 0);
  ASSERT_EQ(shuffled.size(), rows.size());
  bool moved = false;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    EXPECT_EQ(shuffled[r][0], expected[r]);
    // Only the chosen column moves; column 1 keeps every row's own value.
    EXPECT_EQ(shuffled[r][1], rows[r][1]);
    moved = moved || !(shuffled[r][0] == rows[r][0]);
  }
  // Guards against the shuffle leaving all 20 cells in place, which would pass the comparisons
  // above trivially.
  EXPECT_TRUE(moved);
}

TEST(ShuffledFeatureRows, SignalOfTheShuffledColumnWithoutCopyingTheRows) {
  CategoricalRows rows;
  std::vector<double> targets;
  for (int r = 0; r < 97; ++r) {
    // Column 0 is numeric, column 1 holds seven letter categories, and column 2 is "x" with a
    // missing cell every fifth row. The targets (r * 13) % 11 spread over 0 to 10.
    rows.push_back({n(r), t(std::string(1, static_cast<char>('a' + r % 7))), r % 5 == 0 ? missing() : t("x")});
    targets.push_back(static_cast<double>((r * 13) % 11));
  }
  struct Case {
    std::size_t column;
    std::size_t round;
    std::size_t n_targets;
    double smoothing;
  };
  // The cases cover heavy smoothing, zero smoothing with another round, a column with missing
  // cells scored over only 40 targets, and a numeric column.
  for (const Case& c : {Case{1, 0, 97, 20.0}, Case{1, 3, 97, 0.0}, Case{2, 1, 40, 2.5}, Case{0, 0, 97, 1.0}}) {
    // Only the first n_targets targets are passed, matching the fewer-targets rule of
    // category_signal_strength.
    const std::span<const double> some(targets.data(), c.n_targets);
    // EXPECT_EQ, not a tolerance: the score computed without copying the rows must be the same
    // double as the score of the materialised shuffled rows.
    EXPECT_EQ(shuffled_category_signal_strength(rows, some, c.column, c.round, c.smoothing),
              category_signal_strength(shuffled_feature_rows(rows, c.column, c.round), some, c.column, c.smoothing))
        << c.column << " " << c.round;
  }
}

}  // namespace
}  // namespace veltrane::data
