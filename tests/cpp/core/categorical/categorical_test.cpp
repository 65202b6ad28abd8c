// Categorical training, the Fisher and canary-informed fits, the core encoder and the model's
// predictions and package section.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/categorical/encoder.h"
#include "core/categorical/error.h"
#include "core/categorical/fitting.h"
#include "core/categorical/model.h"
#include "core/categorical/package.h"
#include "core/categorical/training.h"
#include "core/package/model_to_ir.h"

namespace veltrane::categorical {
namespace {

using data::CategoricalRows;
using data::CategoricalValue;

// Kept quiet so it can stand in as a target, a smoothing base or an expected cell; any check
// against it must go through std::isnan, since NaN never compares equal to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Short builders for the three kinds of raw cell (text, number, missing) keep the row literals
// below on one line each.
CategoricalValue t(std::string text) { return CategoricalValue::text(std::move(text)); }
CategoricalValue n(double number) { return CategoricalValue::number(number); }
CategoricalValue missing() { return CategoricalValue::missing(); }

// Every training call here starts from this config; the classifier test copies it and switches
// only the task.
training::TrainConfig regression_config() {
  training::TrainConfig config;
  config.task = core::Task::Regression;
  config.physical_cores = 1;
  return config;
}

// Fields go in the order columns, smoothing, strategy; leaving the columns unset lets training
// choose them, while an empty list means no categorical column at all.
CategoricalConfig settings(CategoricalStrategy strategy, double smoothing = 20.0,
                           std::optional<std::vector<std::size_t>> features = std::nullopt) {
  return CategoricalConfig{std::move(features), smoothing, strategy};
}

// Trains with no column names, automatic numeric bins and 0 in the argument where the classifier
// test passes 2.
std::expected<CategoricalModel, CategoricalError> train_on(const CategoricalRows& rows,
                                                           const std::vector<double>& targets,
                                                           const CategoricalConfig& categorical) {
  return train(rows, targets, std::nullopt, 0, data::NumericBins::automatic(), regression_config(), categorical);
}

// Colour decides the target (red 10, green 20, blue 30, white 40); a numeric column of noise beside
// it. Four categories, so that the single encoded column of the target and Fisher encodings gets one
// automatic bin per category.
struct ColourData {
  // Two cells per row: the colour as text, then the noise number.
  CategoricalRows rows;
  // One regression target per row, in row order.
  std::vector<double> targets;
};
// With the default 60 rows each colour appears 15 times; for example, row 5 is green (5 % 4 = 1)
// with noise 35 % 5 = 0 and target 20.
ColourData colour_data(std::size_t n_rows = 60) {
  const char* colours[] = {"red", "green", "blue", "white"};
  ColourData data;
  for (std::size_t r = 0; r < n_rows; ++r) {
    // The factor 7 spreads the noise values 0 to 4 across the colours, so the number never lines
    // up with the target.
    data.rows.push_back({t(colours[r % 4]), n(static_cast<double>((r * 7) % 5))});
    data.targets.push_back(10.0 * static_cast<double>(r % 4 + 1));
  }
  return data;
}

// The three strategies the loops below cover, so each refusal and round trip is checked on every
// encoder.
constexpr CategoricalStrategy kStrategies[] = {CategoricalStrategy::Dummy, CategoricalStrategy::Target,
                                               CategoricalStrategy::Fisher};

// Each wrapped error kind (table, prediction, plain text, training) must show its own message
// unchanged through the categorical error.
TEST(CategoricalError, ShowsTheWrappedText) {
  EXPECT_EQ(CategoricalError(data::TableCategoricalError{data::TableCategoricalError::EmptyInput{}}).message(),
            "Categorical inputs cannot be empty.");
  EXPECT_EQ(CategoricalError(input::PredictError{input::PredictError::ProbabilityPredictionRequiresClassification{}})
                .message(),
            "predict_proba is only available for classification models.");
  EXPECT_EQ(CategoricalError::from_text("Mismatched lengths: X has 3 rows while y has 2 values.").message(),
            "Mismatched lengths: X has 3 rows while y has 2 values.");
  EXPECT_EQ(CategoricalError(training::TrainError{training::TrainError::InvalidMaxDepth{0}}).message(),
            "max_depth must be at least 1. Received 0.");
}

TEST(FisherFit, RanksSmoothedMeansWithTiesInCategoryOrder) {
  // Equal means: ranks follow the category order, bytewise and a prefix first.
  const CategoricalRows tied = {{t("b")}, {t("ab")}, {t("a")}, {t("b")}, {t("ab")}, {t("a")}};
  // All six targets are 1.0, so every category's smoothed mean is the same and only the tie order
  // decides the ranks.
  auto encoder = fit_fisher_encoder(tied, std::vector<double>(6, 1.0), {"f0"}, settings(CategoricalStrategy::Fisher));
  ASSERT_TRUE(encoder.has_value());
  ASSERT_EQ(encoder->fisher_specs.size(), 1u);
  EXPECT_EQ(encoder->fisher_specs[0].mapping, (data::CategoryMap<double>{{"a", 0.0}, {"ab", 1.0}, {"b", 2.0}}));

  // Distinct means: ranked by the smoothed mean, not the text; the numeric column passes through.
  const CategoricalRows rows = {{t("hi"), n(1.0)}, {t("lo"), n(2.0)}, {t("mid"), n(3.0)},
                                {t("hi"), n(4.0)}, {t("lo"), n(5.0)}, {t("mid"), n(6.0)}};
  // Per category the targets are hi 9, lo 1, mid 5.
  const std::vector<double> targets = {9.0, 1.0, 5.0, 9.0, 1.0, 5.0};
  // A smoothing of 0 leaves each mean at its raw value, so the ranks are lo 0, mid 1, hi 2, which
  // differs from the text order hi, lo, mid.
  auto ranked = fit_fisher_encoder(rows, targets, {"f0", "f1"}, settings(CategoricalStrategy::Fisher, 0.0));
  ASSERT_TRUE(ranked.has_value());
  // With no column list, only column 0 (which holds text) is ranked; column 1 holds numbers only
  // and passes through.
  EXPECT_EQ(ranked->passthrough_features, std::vector<std::size_t>{1});
  EXPECT_EQ(ranked->fisher_specs[0].mapping, (data::CategoryMap<double>{{"hi", 2.0}, {"lo", 0.0}, {"mid", 1.0}}));
  // Names are kept for every raw column, ranked or passed through.
  EXPECT_EQ(ranked->column_names, (std::vector<std::string>{"f0", "f1"}));
}

TEST(FisherEncoder, TransformsPassThroughAndRanks) {
  // Column 1 passes through and column 0 is ranked with a → 0 and b → 1.
  const FisherEncoder encoder{{"f0", "f1"}, {1}, {FisherFeatureSpec{0, {{"a", 0.0}, {"b", 1.0}}}}};
  auto encoded = encoder.transform_rows({{t("b"), n(2.5)}, {t("new"), t("x")}, {missing(), missing()}, {n(1.0), n(0.0)}});
  ASSERT_TRUE(encoded.has_value());
  // Pass-through columns come first, then ranks. Row 0 gives 2.5 and rank 1 for "b". Row 1 gives
  // NaN for both the text "x" passed through and the unseen "new". Row 3 gives 0.0 passed through,
  // while its number in the ranked column ranks as NaN.
  const std::vector<std::vector<double>> expected = {{2.5, 1.0}, {kNaN, kNaN}, {kNaN, kNaN}, {0.0, kNaN}};
  for (std::size_t r = 0; r < expected.size(); ++r) {
    for (std::size_t c = 0; c < 2; ++c) {
      const double want = expected[r][c];
      const double got = (*encoded)[r][c];
      EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : got == want) << "row " << r << " column " << c;
    }
  }
  // Rows one cell too wide or too narrow share this single message.
  const std::string mismatch = "Prediction columns do not match the categorical training columns.";
  struct Case {
    const char* name;
    CategoricalRows rows;
    std::string expected;
  };
  // Its only spec names column 3 of a one-column schema, so a one-cell row must be refused rather
  // than read at that index.
  const FisherEncoder past_its_columns{{"f0"}, {}, {FisherFeatureSpec{3, {}}}};
  // The checks run in this order: empty input first, then rows whose widths differ from the first
  // row's, then the width against the two column names.
  const Case cases[] = {
      {"no rows", {}, "Categorical inputs cannot be empty."},
      {"ragged", {{t("a"), n(1)}, {t("a")}}, "Ragged row at index 1: expected 2 columns, found 1."},
      {"one column more", {{t("a"), n(1), n(2)}}, mismatch},
      {"one column fewer", {{t("a")}}, mismatch},
  };
  for (const Case& c : cases) {
    auto result = encoder.transform_rows(c.rows);
    // A success maps to the empty string, so it can never equal an expected message and the case
    // fails.
    EXPECT_EQ(result ? std::string() : result.error().message(), c.expected) << c.name;
  }
  auto refused = past_its_columns.transform_rows({{t("a")}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), mismatch);
}

TEST(CanaryInformedSmoothing, GrowsWithHowInformativeTheCanaryLooks) {
  // No signal at all (every category has the overall mean): the ratio is 4.
  const CategoricalRows flat = {{t("a")}, {t("b")}, {t("a")}, {t("b")}};
  struct Case {
    double base;
    double expected;
  };
  for (const Case& c : {Case{20.0, 100.0}, Case{0.5, 4.5}, Case{0.0, 4.0}}) {
    // Every target is 3.0, so every category mean equals the overall mean; with no column list the
    // result is keyed by raw column 0, the only column.
    auto smoothing = canary_informed_target_smoothing(c.base, flat, std::vector<double>(4, 3.0), std::nullopt);
    ASSERT_TRUE(smoothing.has_value());
    EXPECT_EQ(*smoothing, (std::map<std::size_t, double>{{0, c.expected}})) << c.base;
  }
  // A strong column: its shuffled copy looks weaker, so the smoothing stays within [base, base + 4b].
  const ColourData data = colour_data();
  // The colour data has a text column and a numeric one; only the text column (index 0) gets a
  // smoothing.
  auto strong = canary_informed_target_smoothing(2.0, data.rows, data.targets, std::nullopt);
  ASSERT_TRUE(strong.has_value());
  ASSERT_EQ(strong->size(), 1u);
  EXPECT_GE(strong->at(0), 2.0);
  // The upper bound 10 is 2 + 4 × 2.
  EXPECT_LT(strong->at(0), 10.0);
  // NaN targets: the ratio and the smoothing are NaN, and nothing is reported.
  auto with_nan = canary_informed_target_smoothing(2.0, data.rows, std::vector<double>(data.rows.size(), kNaN),
                                                   std::nullopt);
  // The call still succeeds; the NaN is left for training's own target check to report.
  ASSERT_TRUE(with_nan.has_value());
  EXPECT_TRUE(std::isnan(with_nan->at(0)));
  // Listed columns are resolved first.
  auto bad = canary_informed_target_smoothing(2.0, data.rows, data.targets, std::vector<std::size_t>{2});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Invalid categorical feature index 2 for feature count 2.");
}

TEST(CanaryInformedSmoothing, RefusesAValidBaseThatOverflows) {
  // Every category has the overall mean: the ratio is 4, so a column's smoothing is five times the
  // base, and both encoders weigh the mean by it.
  const CategoricalRows flat = {{t("a")}, {t("b")}, {t("a")}, {t("b")}};
  // Even a mean of 0 cannot save this base, because five times it already overflows.
  const double largest = std::numeric_limits<double>::max();
  // Used both as an infinite target and as an invalid base.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double base;
    double target;
    std::optional<double> smoothing;  // none: the base is refused
  };
  // With the ratio of 4, a base b becomes 5b and is then multiplied by the mean. 1e308 × 5
  // overflows. 3e307 × 5 = 1.5e308 fits, but times ±3 it overflows. 1e307 × 5 × 3 = 1.5e308 fits.
  // A mean of 0 makes 1.5e308 × 0 = 0.
  const Case cases[] = {
      {"the column's smoothing overflows", 1e308, 3.0, std::nullopt},
      {"the largest double", largest, 0.0, std::nullopt},
      {"its product with the mean overflows", 3e307, 3.0, std::nullopt},
      {"... with a negative mean", 3e307, -3.0, std::nullopt},
      {"the largest that fits a mean of 3", 1e307, 3.0, 1e307 + 1e307 * 4.0},
      {"a mean of 0 weighs nothing", 3e307, 0.0, 3e307 + 3e307 * 4.0},
      // Left to the checks that refuse them with their own messages.
      {"NaN targets", 1e308, kNaN, kNaN},
      {"infinite targets", 1e308, inf, kNaN},
      {"an invalid base", inf, 3.0, kNaN},
  };
  for (const Case& c : cases) {
    // Four equal targets over two categories in a flat layout, so the ratio is exactly 4 in every
    // case.
    auto smoothing = canary_informed_target_smoothing(c.base, flat, std::vector<double>(4, c.target), std::nullopt);
    if (!c.smoothing) {
      ASSERT_FALSE(smoothing.has_value()) << c.name;
      // The refusal carries the base exactly as it was given, not the scaled smoothing.
      EXPECT_EQ(smoothing.error(),
                data::TableCategoricalError{data::TableCategoricalError::InvalidTargetSmoothing{c.base}})
          << c.name;
      continue;
    }
    ASSERT_TRUE(smoothing.has_value()) << c.name;
    ASSERT_EQ(smoothing->size(), 1u) << c.name;
    const double got = smoothing->at(0);
    // NaN expectations match any NaN; everything else must match bit for bit.
    EXPECT_TRUE(std::isnan(*c.smoothing) ? std::isnan(got) : got == *c.smoothing) << c.name << ": " << got;
  }
}

// The smoothing is validated for every strategy, Dummy included, although Dummy does not use it.
TEST(CategoricalTrain, TargetSmoothingCheckedOnEveryStrategy) {
  const ColourData data = colour_data();
  for (CategoricalStrategy strategy : kStrategies) {
    const std::string name(strategy_name(strategy));
    struct Case {
      double smoothing;
      std::string expected;  // empty: trains
    };
    // Negative zero compares equal to 0, so it counts as non-negative and trains.
    const Case cases[] = {
        {-0.0, ""},
        {-1.0, "target_smoothing must be finite and non-negative. Found -1."},
        {kNaN, "target_smoothing must be finite and non-negative. Found NaN."},
        {std::numeric_limits<double>::infinity(), "target_smoothing must be finite and non-negative. Found inf."},
    };
    for (const Case& c : cases) {
      auto trained = train_on(data.rows, data.targets, settings(strategy, c.smoothing));
      // A success maps to the empty string, matching only the cases that expect to train.
      EXPECT_EQ(trained ? std::string() : trained.error().message(), c.expected) << name << " " << c.smoothing;
    }
  }
}

// 1e308 is finite and non-negative, so it passes validation, but it overflows once it is scaled
// for the Target and Fisher encoders.
TEST(CategoricalTrain, RefusesASmoothingThatOverflowsWhereItIsUsed) {
  const ColourData data = colour_data();
  // The error names the base as given, 1e308.
  const data::TableCategoricalError too_large{data::TableCategoricalError::InvalidTargetSmoothing{1e308}};
  for (CategoricalStrategy strategy : kStrategies) {
    const std::string name(strategy_name(strategy));
    auto trained = train_on(data.rows, data.targets, settings(strategy, 1e308));
    if (strategy == CategoricalStrategy::Dummy) {
      EXPECT_TRUE(trained.has_value()) << name;  // dummy columns are not smoothed
    } else {
      ASSERT_FALSE(trained.has_value()) << name;
      EXPECT_EQ(trained.error(), CategoricalError(too_large)) << name;
    }
    // A NaN target is training's to report, at its row.
    std::vector<double> targets = data.targets;
    // Even with the overflowing smoothing, a NaN target at row 7 must surface as training's own
    // row-numbered message on every strategy.
    targets[7] = kNaN;
    auto nan_target = train_on(data.rows, targets, settings(strategy, 1e308));
    ASSERT_FALSE(nan_target.has_value()) << name;
    EXPECT_EQ(nan_target.error().message(), "Regression targets must be finite values. Found NaN at row 7.") << name;
  }
}

// Each case breaks one rule while the checks before it pass, which pins down the order in which
// the refusals are made.
TEST(CategoricalTrain, RefusalsInOrder) {
  // Six rows of two columns, so the column indices 2 and 5 are out of range.
  const ColourData data = colour_data(6);
  struct Case {
    const char* name;
    CategoricalRows rows;
    std::vector<double> targets;
    CategoricalConfig config;
    std::string expected;
  };
  // In the Fisher case with index 5, the smoothing of −1 is also invalid, yet the index is what
  // gets reported. The two length cases reach different checks and so show different messages.
  const Case cases[] = {
      {"no rows", {}, {}, settings(CategoricalStrategy::Fisher), "Categorical inputs cannot be empty."},
      {"ragged", {{t("a"), n(1)}, {t("b")}}, {1, 2}, settings(CategoricalStrategy::Target),
       "Ragged row at index 1: expected 2 columns, found 1."},
      {"bad index, dummy", data.rows, data.targets, settings(CategoricalStrategy::Dummy, 1.0, std::vector<std::size_t>{0, 2}),
       "Invalid categorical feature index 2 for feature count 2."},
      {"bad index before smoothing, fisher", data.rows, data.targets,
       settings(CategoricalStrategy::Fisher, -1.0, std::vector<std::size_t>{5}), "Invalid categorical feature index 5 for feature count 2."},
      {"length, table encoder", data.rows, {1, 2}, settings(CategoricalStrategy::Dummy),
       "Categorical training rows/targets length mismatch: 6 rows vs 2 targets."},
      // The Fisher fit reads the first rows only; the table refuses the lengths.
      {"length, fisher", data.rows, {1, 2}, settings(CategoricalStrategy::Fisher),
       "Mismatched lengths: X has 6 rows while y has 2 values."},
      {"training", data.rows, {1, 2, 3, 4, 5, kNaN}, settings(CategoricalStrategy::Fisher),
       "Regression targets must be finite values. Found NaN at row 5."},
  };
  for (const Case& c : cases) {
    // Every case must be refused, each with its own exact message.
    auto trained = train_on(c.rows, c.targets, c.config);
    ASSERT_FALSE(trained.has_value()) << c.name;
    EXPECT_EQ(trained.error().message(), c.expected) << c.name;
  }
}

TEST(CategoricalTrain, RawSchemaFollowsTheCells) {
  // Column 0: one text among numbers; column 1: numbers and a missing value; column 2: numbers.
  const CategoricalRows rows = {{n(1.0), n(1.0), n(5.0)}, {t("x"), missing(), n(6.0)}, {n(2.0), n(3.0), n(7.0)}};
  // Only column 2 is listed, although column 0 is the one holding text.
  auto model = train_on(rows, std::vector<double>{1.0, 2.0, 3.0}, settings(CategoricalStrategy::Fisher, 1.0, std::vector<std::size_t>{2}));
  ASSERT_TRUE(model.has_value()) << model.error().message();
  // The schema is built from the raw cells, not from the column list.
  const ir::InputSchema& schema = model->input_schema;
  EXPECT_EQ(schema.feature_count, 3u);
  EXPECT_EQ(schema.ordering, "strict_index_order");
  EXPECT_EQ(schema.input_tensor_layout, "row_major");
  EXPECT_FALSE(schema.accepts_feature_names);
  // Column 0 is a string because of its one text cell, and the last flag is set only for column 1,
  // the column with a missing cell.
  const std::vector<ir::InputFeature> expected = {
      {0, "f0", "string", "categorical", false},
      {1, "f1", "float64", "numeric", true},
      {2, "f2", "float64", "numeric", false},
  };
  EXPECT_EQ(schema.features, expected);
  // The stored config is the one given, list included.
  EXPECT_EQ(model->config, settings(CategoricalStrategy::Fisher, 1.0, std::vector<std::size_t>{2}));
  // The listed column is ranked although it holds numbers only; its numbers rank as NaN.
  const auto& fisher = std::get<FisherEncoder>(model->encoder.value);
  // The unlisted columns 0 and 1 pass through.
  EXPECT_EQ(fisher.passthrough_features, (std::vector<std::size_t>{0, 1}));
  // The ranked column holds numbers only, which all rank as NaN, so no category gets an entry.
  EXPECT_TRUE(fisher.fisher_specs[0].mapping.empty());

  // Given names replace the default f0, f1, f2 in both the schema and the encoder.
  auto named = train(rows, std::vector<double>{1.0, 2.0, 3.0}, std::vector<std::string>{"a", "b", "c"}, 0, data::NumericBins::automatic(),
                     regression_config(), settings(CategoricalStrategy::Dummy));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->input_schema.features[2].name, "c");
  EXPECT_EQ(std::get<data::TableCategoricalEncoder>(named->encoder.value).column_names,
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CategoricalModel, PredictsCategoriesSeenAndUnseen) {
  const ColourData data = colour_data();
  for (CategoricalStrategy strategy : kStrategies) {
    const std::string name(strategy_name(strategy));
    // A smoothing of 0 makes every encoded value follow the raw per-colour means exactly, so the
    // predictions below are exact.
    auto model = train_on(data.rows, data.targets, settings(strategy, 0.0));
    ASSERT_TRUE(model.has_value()) << name << ": " << model.error().message();
    // Each colour's target is constant (10, 20, 30, 40), so each prediction must equal it.
    auto predicted = model->predict_rows({{t("red"), n(1)}, {t("green"), n(1)}, {t("blue"), n(1)}, {t("white"), n(1)}});
    ASSERT_TRUE(predicted.has_value()) << name;
    EXPECT_EQ(*predicted, (std::vector<double>{10.0, 20.0, 30.0, 40.0})) << name;
    // Unseen and missing categories are predicted (NaN ranks, the none column, the priors).
    auto unseen = model->predict_rows({{t("purple"), n(1)}, {missing(), missing()}});
    ASSERT_TRUE(unseen.has_value()) << name;
    EXPECT_EQ(unseen->size(), 2u);
    // Probabilities need a classification task, so a regression model refuses them.
    auto proba = model->predict_proba_rows({{t("red"), n(1)}});
    ASSERT_FALSE(proba.has_value());
    EXPECT_EQ(proba.error().message(), "predict_proba is only available for classification models.");
  }
}

TEST(CategoricalModel, PredictionRowWidths) {
  const ColourData data = colour_data();
  struct Case {
    const char* name;
    CategoricalRows rows;
    std::string expected;
  };
  // Cells are read by position, so a row of another width is refused by every strategy, whether
  // its extra column comes first or last, before its cells are encoded.
  const Case cases[] = {
      {"one column more", {{t("blue"), n(1), t("extra")}}, "Inference input has 3 features, but the model expects 2."},
      {"one column more in front", {{t("id7"), t("blue"), n(1)}},
       "Inference input has 3 features, but the model expects 2."},
      {"one column fewer", {{t("blue")}}, "Inference input has 1 features, but the model expects 2."},
      {"ragged after a row of the width", {{t("blue"), n(1)}, {t("blue")}},
       "Ragged row at index 1: expected 2 columns, found 1."},
      {"no rows", {}, "Categorical inputs cannot be empty."},
  };
  for (CategoricalStrategy strategy : kStrategies) {
    const std::string name(strategy_name(strategy));
    auto model = train_on(data.rows, data.targets, settings(strategy, 0.0));
    ASSERT_TRUE(model.has_value());
    for (const Case& c : cases) {
      auto values = model->predict_rows(c.rows);
      ASSERT_FALSE(values.has_value()) << name << ": " << c.name;
      EXPECT_EQ(values.error().message(), c.expected) << name << ": " << c.name;
    }
    // A row of the right width still predicts, which shows that the refusals come from width
    // alone.
    auto same_width = model->predict_rows({{t("blue"), n(1)}});
    ASSERT_TRUE(same_width.has_value()) << name;
  }
}

TEST(CategoricalModel, ClassifierProbabilities) {
  const ColourData data = colour_data();
  std::vector<double> classes;
  // Blue (target 30) becomes class 1 and every other colour class 0.
  for (double target : data.targets) classes.push_back(target == 30.0 ? 1.0 : 0.0);
  training::TrainConfig config = regression_config();
  config.task = core::Task::Classification;
  // Two classes, passed where regression passes 0.
  auto model = train(data.rows, classes, std::nullopt, 2, data::NumericBins::automatic(), config,
                     settings(CategoricalStrategy::Target));
  ASSERT_TRUE(model.has_value()) << model.error().message();
  auto proba = model->predict_proba_rows({{t("blue"), n(0)}, {t("red"), n(0)}});
  ASSERT_TRUE(proba.has_value());
  // Blue is always class 1 and red always class 0, so the probabilities come out exactly one-hot.
  EXPECT_EQ(*proba, (std::vector<std::vector<double>>{{0.0, 1.0}, {1.0, 0.0}}));
}

TEST(CategoricalTrain, EmptyFeatureListMakesEveryColumnNumeric) {
  const ColourData data = colour_data(6);
  // An empty list marks no column as categorical, unlike leaving the list unset.
  auto fisher = train_on(data.rows, data.targets, settings(CategoricalStrategy::Fisher, 1.0, std::vector<std::size_t>{}));
  ASSERT_TRUE(fisher.has_value());
  const auto& ranks = std::get<FisherEncoder>(fisher->encoder.value);
  // Both raw columns, text included, are passed through and none are ranked.
  EXPECT_EQ(ranks.passthrough_features, (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(ranks.fisher_specs.empty());
  auto dummy = train_on(data.rows, data.targets, settings(CategoricalStrategy::Dummy, 1.0, std::vector<std::size_t>{}));
  ASSERT_TRUE(dummy.has_value());
  // The Dummy encoder likewise treats both raw columns as numeric.
  EXPECT_EQ(std::get<data::TableCategoricalEncoder>(dummy->encoder.value).numeric_features,
            (std::vector<std::size_t>{0, 1}));
}

TEST(CoreEncoder, EncodedFeaturesOfRawColumns) {
  data::TableCategoricalEncoder table;
  // Seven names, although only columns 0 to 3, 5 and 6 are encoded; column 4 has no spec.
  table.column_names = {"a", "b", "c", "d", "e", "f", "g"};
  table.numeric_features = {0, 1, 2, 3};
  table.dummy_specs = {data::DummyFeatureSpec{5, {"x", "y", "z"}}};  // encoded 4..7
  table.target_specs = {data::TargetFeatureSpec{6, {0.5}, {}}};      // encoded 8
  const CoreEncoder encoder{table};
  // 4 numeric columns, plus 4 dummy columns for 3 categories, plus 1 target column for its single
  // prior, gives 9.
  EXPECT_EQ(encoder.encoded_feature_count(), 9u);
  struct Case {
    std::vector<std::size_t> raw;
    std::vector<std::size_t> encoded;
  };
  // Each raw index maps to all of its encoded columns. The result is sorted with repeats merged,
  // so {6, 1, 6} gives {1, 8}, and raw indices with no encoding (4, or 99 past the end) add
  // nothing.
  const Case cases[] = {
      {{5}, {4, 5, 6, 7}},
      {{6, 1, 6}, {1, 8}},
      {{4, 99}, {}},  // column 4 is not encoded at all
  };
  for (const Case& c : cases) EXPECT_EQ(encoder.encoded_features_of(c.raw), c.encoded);

  // Pass-through columns 0 and 2 become encoded 0 and 1, and ranked column 1 becomes encoded 2; so
  // raw {1, 0} gives {0, 2}.
  const CoreEncoder fisher{FisherEncoder{{"a", "b", "c"}, {0, 2}, {FisherFeatureSpec{1, {}}}}};
  EXPECT_EQ(fisher.encoded_features_of(std::vector<std::size_t>{1, 0}), (std::vector<std::size_t>{0, 2}));
}

TEST(CategoricalPackage, SectionRoundTripsTheEncoder) {
  const ColourData data = colour_data();
  for (CategoricalStrategy strategy : kStrategies) {
    const std::string name(strategy_name(strategy));
    // Lists column 0 and sets a smoothing of 3, so both appear in the section.
    const CategoricalConfig config = settings(strategy, 3.0, std::vector<std::size_t>{0});
    auto model = train_on(data.rows, data.targets, config);
    ASSERT_TRUE(model.has_value());
    // The section records the raw schema, the strategy, the column list and the smoothing next to
    // the encoder itself.
    const ir::CategoricalTransformSection section =
        categorical_transform_section(model->encoder, model->config, model->input_schema);
    EXPECT_EQ(section.raw_feature_count, 2u) << name;
    EXPECT_EQ(section.raw_features, model->input_schema.features) << name;
    EXPECT_EQ(section.strategy, name);
    EXPECT_EQ(section.categorical_features, std::optional(std::vector<std::uint64_t>{0})) << name;
    EXPECT_EQ(section.target_smoothing, 3.0);
    // Reading the written encoder back must give one equal to the trained encoder.
    auto read = encoder_from_ir(section.encoder);
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error();
    EXPECT_EQ(*read, model->encoder) << name;
  }
  // An unset column list is written as an absent field, not as an empty one.
  EXPECT_FALSE(categorical_transform_section(CoreEncoder{FisherEncoder{}}, settings(CategoricalStrategy::Fisher), {})
                   .categorical_features.has_value());
}

TEST(CategoricalPackage, PackageOfTheModel) {
  const ColourData data = colour_data();
  auto model = train_on(data.rows, data.targets, settings(CategoricalStrategy::Dummy));
  ASSERT_TRUE(model.has_value());
  const ir::ModelPackageIr package = model->to_ir();
  // The package of the numeric model alone, built over the encoded columns.
  ir::ModelPackageIr numeric = package::model_to_ir(model->model);
  // Only these four change; the numeric part still describes the 6 encoded columns.
  EXPECT_TRUE(package.model.supports_categorical);
  EXPECT_EQ(package.input_schema, model->input_schema);
  EXPECT_EQ(package.preprocessing.categorical,
            categorical_transform_section(model->encoder, model->config, model->input_schema));
  EXPECT_EQ(package.preprocessing.notes,
            "Numeric features use serialized training-time rank bins. Categorical transforms are serialized "
            "alongside the model and applied before numeric/binary inference.");
  // Four colours give 5 dummy columns (one more than the categories, as in the core encoder
  // example), plus the noise column, for 6.
  EXPECT_EQ(package.model.num_features, 6u);
  EXPECT_EQ(package.preprocessing.numeric_binning.features.size(), 6u);
  // Copying the four changed fields onto the numeric package makes the full equality prove that
  // nothing else differs.
  numeric.model.supports_categorical = true;
  numeric.input_schema = package.input_schema;
  numeric.preprocessing.categorical = package.preprocessing.categorical;
  numeric.preprocessing.notes = package.preprocessing.notes;
  EXPECT_EQ(package, numeric);

  auto compact = model->serialize();
  auto pretty = model->serialize_pretty();
  ASSERT_TRUE(compact.has_value());
  ASSERT_TRUE(pretty.has_value());
  // The compact form must be exactly what to_ir_json returns.
  EXPECT_EQ(*compact, *model->to_ir_json());
  // The compact output has no whitespace between keys, and the pretty output indents by two
  // spaces.
  EXPECT_NE(compact->find(R"("categorical":{"raw_feature_count":2,)"), std::string::npos);
  EXPECT_NE(pretty->find("\n  \"preprocessing\": {"), std::string::npos);
}

TEST(CategoricalPackage, ReadEncoderKeepsLastMappingValueAndRefusesWhatItsTransformsCannotUse) {
  // What a fit never makes but the transforms handle: an empty dummy spec, a target spec without
  // priors, and mappings out of category order.
  ir::CategoricalEncoder::Table table{{"f0", "f1"}, {}, {{0, {}}}, {{1, {}, {{"b", {}}, {"a", {}}}}}};
  auto read_table = encoder_from_ir(ir::CategoricalEncoder{table});
  ASSERT_TRUE(read_table.has_value()) << read_table.error();
  // The empty dummy spec still yields one column and the target spec with no priors yields none,
  // for 1 in all.
  EXPECT_EQ(read_table->encoded_feature_count(), 1u);
  ir::CategoricalEncoder::Fisher fisher{{"f0", "f1"}, {1}, {{0, {{"b", 0.0}, {"a", 1.0}}}}};
  auto read_fisher = encoder_from_ir(ir::CategoricalEncoder{fisher});
  ASSERT_TRUE(read_fisher.has_value()) << read_fisher.error();
  // The mapping is stored by category, so "a" comes before "b" whatever order they were read in.
  EXPECT_EQ(std::get<FisherEncoder>(read_fisher->value).fisher_specs[0].mapping,
            (data::CategoryMap<double>{{"a", 1.0}, {"b", 0.0}}));

  // A mapping that lists a category twice keeps its last value.
  ir::CategoricalEncoder::Table target_twice{
      {"f0", "f1"}, {}, {}, {{1, {0.5}, {{"a", {1.0}}, {"b", {2.0}}, {"a", {3.0}}}}}};
  auto read_target_twice = encoder_from_ir(ir::CategoricalEncoder{target_twice});
  ASSERT_TRUE(read_target_twice.has_value()) << read_target_twice.error();
  // The later listing replaces the earlier one.
  EXPECT_EQ(std::get<CoreEncoder::Table>(read_target_twice->value).target_specs[0].mapping,
            (data::CategoryMap<std::vector<double>>{{"a", {3.0}}, {"b", {2.0}}}));
  // One encoded column, matching the one prior.
  EXPECT_EQ(read_target_twice->encoded_feature_count(), 1u);
  // The same rule holds for Fisher ranks, so "a" keeps 5.0.
  ir::CategoricalEncoder::Fisher fisher_twice{{"f0", "f1"}, {1}, {{0, {{"a", 1.0}, {"b", 0.0}, {"a", 5.0}}}}};
  auto read_fisher_twice = encoder_from_ir(ir::CategoricalEncoder{fisher_twice});
  ASSERT_TRUE(read_fisher_twice.has_value()) << read_fisher_twice.error();
  EXPECT_EQ(std::get<FisherEncoder>(read_fisher_twice->value).fisher_specs[0].mapping,
            (data::CategoryMap<double>{{"a", 5.0}, {"b", 0.0}}));

  struct Case {
    const char* name;
    ir::CategoricalEncoder encoder;
    std::string expected;
  };
  // One message for every kind of reference past the column names, whether spec, pass-through or
  // numeric.
  const std::string out_of_range = "categorical encoder column 1 is out of range for 1 columns";
  // Duplicate categories are refused with the index of the spec and the category text, the empty
  // text included. Every listing in a target mapping must have as many values as there are priors,
  // including a listing later replaced by a repeat.
  const Case cases[] = {
      {"fisher spec", {ir::CategoricalEncoder::Fisher{{"f0"}, {}, {{1, {}}}}}, out_of_range},
      {"fisher pass-through", {ir::CategoricalEncoder::Fisher{{"f0"}, {1}, {}}}, out_of_range},
      {"numeric feature", {ir::CategoricalEncoder::Table{{"f0"}, {1}, {}, {}}}, out_of_range},
      {"dummy spec", {ir::CategoricalEncoder::Table{{"f0"}, {}, {{1, {"a"}}}, {}}}, out_of_range},
      {"target spec", {ir::CategoricalEncoder::Table{{"f0"}, {}, {}, {{1, {0.5}, {}}}}}, out_of_range},
      // A spec's column is judged before its categories.
      {"dummy spec before its categories", {ir::CategoricalEncoder::Table{{"f0"}, {}, {{1, {"a", "a"}}}, {}}},
       out_of_range},
      {"dummy category twice",
       {ir::CategoricalEncoder::Table{{"f0", "f1"}, {}, {{0, {"a"}}, {1, {"red", "", "blue", "red"}}}, {}}},
       "preprocessing.categorical.encoder.dummy_specs[1].categories lists category 'red' twice"},
      {"dummy empty category twice", {ir::CategoricalEncoder::Table{{"f0"}, {}, {{0, {"", "x", ""}}}, {}}},
       "preprocessing.categorical.encoder.dummy_specs[0].categories lists category '' twice"},
      {"target values wider than the priors",
       {ir::CategoricalEncoder::Table{
           {"f0", "f1"}, {}, {}, {{0, {0.5}, {}}, {1, {0.5}, {{"a", {1.0}}, {"b", {1.0, 2.0}}}}}}},
       "preprocessing.categorical.encoder.target_specs[1].mapping[1].encoded has length 2, but "
       "target_specs[1].priors has length 1"},
      {"target values narrower than the priors",
       {ir::CategoricalEncoder::Table{{"f0"}, {}, {}, {{0, {0.5, 0.25}, {{"a", {1.0}}}}}}},
       "preprocessing.categorical.encoder.target_specs[0].mapping[0].encoded has length 1, but "
       "target_specs[0].priors has length 2"},
      // Every listing of a category is held to the priors' width, the replaced one as well.
      {"target width of a category's last listing",
       {ir::CategoricalEncoder::Table{{"f0"}, {}, {}, {{0, {0.5}, {{"a", {1.0}}, {"a", {}}}}}}},
       "preprocessing.categorical.encoder.target_specs[0].mapping[1].encoded has length 0, but "
       "target_specs[0].priors has length 1"},
      {"target width of a category's replaced listing",
       {ir::CategoricalEncoder::Table{{"f0"}, {}, {}, {{0, {0.5}, {{"a", {1.0, 2.0}}, {"a", {1.0}}}}}}},
       "preprocessing.categorical.encoder.target_specs[0].mapping[0].encoded has length 2, but "
       "target_specs[0].priors has length 1"},
  };
  for (const Case& c : cases) {
    // The reader refuses each case, and its error must be this exact text.
    auto refused = encoder_from_ir(c.encoder);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::categorical
