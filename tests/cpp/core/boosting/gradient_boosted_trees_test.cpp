/*
 * Tests that train gradient boosted trees and check option and target validation, the sigmoid,
 * binary class targets, base scores, the retry of stages blocked by canary columns, determinism
 * across thread counts, the sum that forms predictions, training metadata and the model interface.
 * `table_of`, `boosting_config` and `boost` build every table and config. `boost` calls
 * `train_with_missing_value_strategies` directly, giving one Heuristic missing-value strategy to
 * each binned feature. Two tests go through `training::train` instead, so they also cover the
 * model wrapper.
 */
#include "core/boosting/gradient_boosted_trees.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../tree/layout_table.h"
#include "core/model/model.h"
#include "core/training/training.h"
#include "data/table.h"
#include "support/pool.h"
#include "support/rng.h"
#include "../model/predictions.h"

namespace veltrane::boosting {
namespace {

using core::Model;
using core::Task;
using training::TrainConfig;
using core::TreeType;
using tree::testing::LayoutTable;
using Column = LayoutTable::Column;
using Layout = data::BinnedColumnData::Layout;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Builds a table with automatic numeric bins and `canaries` as the canary count. It dereferences
// the result of `with_options` unchecked, so callers must pass rows and targets that the table
// accepts.
data::Table table_of(std::vector<std::vector<double>> rows, std::vector<double> targets, std::size_t canaries = 0) {
  return std::move(*data::Table::with_options(std::move(rows), std::move(targets), canaries,
                                              data::NumericBins::automatic()));
}

// Converts one config into both the boosting options and the per-tree options. It sizes the
// strategy list from `binned_feature_count`, so it matches the table even when canaries add
// features. With a null pool, training runs without a thread pool.
std::expected<GradientBoostedTrees, BoostingError> boost(const data::TableAccess& table, const TrainConfig& config,
                                                        support::Pool* pool = nullptr) {
  return GradientBoostedTrees::train_with_missing_value_strategies(
      table, training::gradient_boosting_options(config), pool,
      training::decision_tree_options(config, std::vector<core::MissingValueStrategy>(
                                              table.binned_feature_count(), core::MissingValueStrategy::Heuristic)));
}

// A Gbm config for `task` with `n_trees` stages, three unless given. Every other field keeps its
// TrainConfig default, which the metadata test reads back.
TrainConfig boosting_config(Task task, std::size_t n_trees = 3) {
  TrainConfig config;
  config.algorithm = core::TrainAlgorithm::Gbm;
  config.task = task;
  config.n_trees = n_trees;
  return config;
}

// Each case fails at its first broken check. The checks run in this order: learning rate, top
// fraction, other fraction, finite targets, then class count. Cases that break two checks at once
// show which check comes first.
TEST(GradientBoostedTrees, OptionsAndTargetsAreCheckedInOrder) {
  const data::Table empty = table_of({}, {});
  struct Case {
    const char* name;
    Task task;
    std::vector<double> targets;  // empty: the regression table above
    std::function<void(TrainConfig&)> configure;
    std::string expected;  // empty: trains
  };
  // Leaves the config at its defaults, for cases that only vary the targets.
  const auto none = [](TrainConfig&) {};
  // Boundaries: 1e-300 passes because the rate only has to be finite and above 0. Other -0.0
  // passes the [0, 1) test as zero, while learning rate -0.0 fails and is printed as "-0". Top 1
  // with other 0 sums to exactly 1 and trains. 0.9 + 0.2 = 1.1 is reported against the other
  // fraction.
  const std::vector<Case> cases = {
      {"learning rate 0", Task::Regression, {}, [](auto& c) { c.learning_rate = 0.0; },
       "learning_rate must be finite and greater than 0. Found 0."},
      {"learning rate -0", Task::Regression, {}, [](auto& c) { c.learning_rate = -0.0; },
       "learning_rate must be finite and greater than 0. Found -0."},
      {"learning rate NaN", Task::Regression, {}, [](auto& c) { c.learning_rate = kNaN; },
       "learning_rate must be finite and greater than 0. Found NaN."},
      {"learning rate inf", Task::Regression, {}, [](auto& c) { c.learning_rate = kInf; },
       "learning_rate must be finite and greater than 0. Found inf."},
      {"tiny learning rate", Task::Regression, {}, [](auto& c) { c.learning_rate = 1e-300; }, ""},
      {"learning rate before fractions", Task::Regression, {},
       [](auto& c) {
         c.learning_rate = 0.0;
         c.top_gradient_fraction = 0.0;
       },
       "learning_rate must be finite and greater than 0. Found 0."},
      {"top 0", Task::Regression, {}, [](auto& c) { c.top_gradient_fraction = 0.0; },
       "top_gradient_fraction must be in the interval (0, 1]. Found 0."},
      {"top above 1", Task::Regression, {}, [](auto& c) { c.top_gradient_fraction = 1.5; },
       "top_gradient_fraction must be in the interval (0, 1]. Found 1.5."},
      {"top NaN before other", Task::Regression, {},
       [](auto& c) {
         c.top_gradient_fraction = kNaN;
         c.other_gradient_fraction = -1.0;
       },
       "top_gradient_fraction must be in the interval (0, 1]. Found NaN."},
      {"top 1 and other 0", Task::Regression, {},
       [](auto& c) {
         c.top_gradient_fraction = 1.0;
         c.other_gradient_fraction = 0.0;
       },
       ""},
      {"other -0", Task::Regression, {}, [](auto& c) { c.other_gradient_fraction = -0.0; }, ""},
      {"other 1", Task::Regression, {}, [](auto& c) { c.other_gradient_fraction = 1.0; },
       "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + other_gradient_fraction "
       "must be at most 1. Found 1."},
      {"fractions above 1", Task::Regression, {},
       [](auto& c) {
         c.top_gradient_fraction = 0.9;
         c.other_gradient_fraction = 0.2;
       },
       "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + other_gradient_fraction "
       "must be at most 1. Found 0.2."},
      {"options before targets", Task::Regression, {1.0, kNaN, 2.0, 3.0}, [](auto& c) { c.learning_rate = -1.0; },
       "learning_rate must be finite and greater than 0. Found -1."},
      {"non-finite target", Task::Regression, {1.0, 2.0, -kInf, kNaN}, none,
       "Boosting targets must be finite values. Found -inf at row 2."},
      {"non-finite class", Task::Classification, {0.0, kNaN, 1.0, 1.0}, none,
       "Boosting targets must be finite values. Found NaN at row 1."},
      {"one class", Task::Classification, {1.0, 1.0, 1.0, 1.0}, none,
       "Gradient boosting currently supports binary classification only. Found 1 classes."},
      {"three classes", Task::Classification, {0.0, 1.0, 2.0, 1.0}, none,
       "Gradient boosting currently supports binary classification only. Found 3 classes."},
      {"four classes", Task::Classification, {3.0, 0.0, 2.0, 1.0}, none,
       "Gradient boosting currently supports binary classification only. Found 4 classes."},
      {"non-finite class after a third one", Task::Classification, {0.0, 1.0, 2.0, kInf}, none,
       "Boosting targets must be finite values. Found inf at row 3."},
      {"zero and negative zero", Task::Classification, {0.0, -0.0, 0.0, -0.0}, none, ""},
  };
  // In {0, 1, 2, inf}, the class count alone would fail as three classes, yet the inf at row 3 is
  // reported. The finiteness check therefore covers every target before classes are counted, and
  // it names the first bad row: -inf at row 2, ahead of NaN at row 3.
  for (const Case& c : cases) {
    TrainConfig config = boosting_config(c.task);
    c.configure(config);
    // An empty target list selects the regression targets 1, 2, 3, 5. Both tables have the same
    // four single-feature rows.
    const data::Table table = c.targets.empty() ? table_of({{1.0}, {2.0}, {3.0}, {4.0}}, {1.0, 2.0, 3.0, 5.0})
                                                : table_of({{1.0}, {2.0}, {3.0}, {4.0}}, c.targets);
    const auto model = boost(table, config);
    if (c.expected.empty()) {
      // The ternary reads `error()` only on failure, so a passing case never touches the error of
      // a model that succeeded.
      EXPECT_TRUE(model.has_value()) << c.name << ": " << (model ? "" : model.error().message());
    } else {
      ASSERT_FALSE(model.has_value()) << c.name;
      EXPECT_EQ(model.error().message(), c.expected) << c.name;
    }
  }
  // No rows is the learner's empty table, before any option check.
  TrainConfig config = boosting_config(Task::Regression);
  // On its own, NaN would fail with the learning_rate message, so getting the empty-table error
  // shows that the row check runs first.
  config.learning_rate = kNaN;
  const auto model = boost(empty, config);
  ASSERT_FALSE(model.has_value());
  // The error is compared by value, as the tree learner's EmptyTable wrapped in the SecondOrder
  // alternative.
  EXPECT_EQ(model.error(), (BoostingError{BoostingError::SecondOrder{{tree::SecondOrderRegressionTreeError::EmptyTable{}}}}));
}

// The probability of a raw score: 1 / (exp(-x) + 1) from 0 up and exp(x) / (exp(x) + 1) below, bit
// for bit, so that neither side overflows and both signs of zero give a half.
TEST(GradientBoostedTrees, TheSigmoidTakesTheSideOfItsScoresSign) {
  const double inf = std::numeric_limits<double>::infinity();
  // The list covers both zeros, tiny magnitudes, and ±745.2 and ±800, where exp of a double
  // underflows to 0 or overflows to inf. For example, -800 gives exp(-800) = 0, so 0 / (0 + 1) =
  // 0, and 800 gives 1 / (0 + 1) = 1.
  for (const double x : {0.0, -0.0, 1e-300, -1e-300, 0.75, -0.75, 3.0, -3.0, 36.7, -36.7, 745.2, -745.2, 800.0, -800.0,
                         inf, -inf}) {
    const double expected = x >= 0.0 ? 1.0 / (std::exp(-x) + 1.0) : std::exp(x) / (std::exp(x) + 1.0);
    // Bit patterns are compared, so the rounding must match exactly and a zero must carry the same
    // sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(sigmoid(x)), std::bit_cast<std::uint64_t>(expected)) << x;
  }
  EXPECT_EQ(sigmoid(0.0), 0.5);
  EXPECT_EQ(sigmoid(-800.0), 0.0);
  EXPECT_EQ(sigmoid(800.0), 1.0);
  // A NaN score gives a NaN probability rather than either class.
  EXPECT_TRUE(std::isnan(sigmoid(std::numeric_limits<double>::quiet_NaN())));
}

// -0.0 and 0.0 compare equal as doubles, yet the class labels keep them apart by sign.
TEST(GradientBoostedTrees, ZeroAndNegativeZeroAreTwoClasses) {
  const data::Table table = table_of({{1.0}, {2.0}, {3.0}, {4.0}}, {0.0, -0.0, 0.0, -0.0});
  const auto targets = binary_classification_targets(table);
  ASSERT_TRUE(targets.has_value());
  ASSERT_EQ(targets->class_labels.size(), 2u);
  // The label carrying the sign bit sorts first, so -0.0 is class 0.
  EXPECT_TRUE(std::signbit(targets->class_labels[0]));
  EXPECT_FALSE(std::signbit(targets->class_labels[1]));
  // Rows holding +0.0, the second label, get target 1 and rows holding -0.0 get target 0.
  EXPECT_EQ(targets->targets, (std::vector<double>{1.0, 0.0, 1.0, 0.0}));
}

TEST(GradientBoostedTrees, TheBaseScoreAndWhatAModelWithoutStagesPredicts) {
  struct Case {
    const char* name;
    Task task;
    std::size_t n_rows;
    std::size_t high_rows;  // classification: rows of the higher class, the first ones
    std::vector<double> targets;  // regression
    double base_score;
  };
  // The log-odds of a high-class share of 0.999999, the upper clamp.
  const double clamped = std::log(0.999999 / (1.0 - 0.999999));
  const Case cases[] = {
      {"regression mean", Task::Regression, 4, 0, {1.0, 2.0, 3.0, 6.0}, 3.0},
      // Balanced classes: a raw score of exactly 0, which predicts the second class.
      {"balanced", Task::Classification, 4, 2, {}, 0.0},
      // One low row in more than a million: the share of the high class is clamped.
      {"almost all high", Task::Classification, 1'000'001, 1'000'000, {}, clamped},
      {"almost all low", Task::Classification, 1'000'001, 1, {}, std::log(1e-6 / (1.0 - 1e-6))},
  };
  EXPECT_NEAR(clamped, 13.8155, 1e-4);
  for (const Case& c : cases) {
    // One sparse feature that is 0 everywhere.
    std::vector<double> targets = c.targets;
    if (c.task == Task::Classification) {
      // The first `high_rows` rows get 7 and the rest get 3, so the sorted labels are {3, 7} with
      // 7 as the high class.
      targets.assign(c.n_rows, 3.0);
      std::fill(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(c.high_rows), 7.0);
    }
    const auto sparse = data::SparseTable::from_sparse_binary_columns_with_options(
        c.n_rows, 1, {{}}, std::move(targets), 0, data::NumericBins::automatic());
    ASSERT_TRUE(sparse.has_value()) << c.name;
    const data::Table table(std::move(*sparse));
    // No stages, so every raw score is the base score.
    const auto model = boost(table, boosting_config(c.task, 0));
    ASSERT_TRUE(model.has_value()) << c.name;
    EXPECT_EQ(model->base_score, c.base_score) << c.name;
    EXPECT_TRUE(model->trees.empty()) << c.name;
    const std::vector<double> predictions = model->predict_table(table);
    if (c.task == Task::Regression) {
      EXPECT_EQ(predictions, std::vector<double>(c.n_rows, c.base_score)) << c.name;
      continue;
    }
    EXPECT_EQ(model->class_labels, (std::vector<double>{3.0, 7.0})) << c.name;
    // A raw score of 0 or more predicts the high class, 7. The balanced case, with a score of
    // exactly 0, lands on that side.
    EXPECT_EQ(predictions.front(), c.base_score >= 0.0 ? 7.0 : 3.0) << c.name;
    if (c.base_score == 0.0) {
      // sigmoid(0) is exactly 0.5, so both probabilities are equal.
      EXPECT_EQ(model->predict_proba_table(table).front(), (std::vector<double>{0.5, 0.5})) << c.name;
    }
  }
}

// Eight rows whose targets are their row numbers (the layout table's targets): the canary copy
// (round 0) of feature 0 holds the order of the rows, so it is the best split of every stage.
LayoutTable blocking_table(std::vector<std::uint16_t> real) {
  return LayoutTable({Column::numeric(std::move(real)), Column::canary({0, 0, 0, 0, 1, 1, 1, 1}, 0, 0)}, 4,
                     Layout::U8, 1);
}

// Regression stages on the `top` share of their rows with the largest gradients, and no others.
std::expected<GradientBoostedTrees, BoostingError> boost_top_rows(const LayoutTable& table, std::size_t n_trees,
                                                                  double top,
                                                                  std::optional<core::CanaryFilter> retry) {
  TrainConfig config = boosting_config(Task::Regression, n_trees);
  config.top_gradient_fraction = top;
  // With no other fraction no rows are drawn at random, so no gradient is rescaled.
  config.other_gradient_fraction = 0.0;
  // nullopt turns off the first-stage retry.
  config.boosting_first_stage_retry_filter = retry;
  return boost(table, config);
}

// Reads the root of a stage with standard structure. std::get throws bad_variant_access, failing
// the test, when the structure is another kind or the root is not a binary split.
const regressor::RegressionNode::BinarySplit& root_split(const regressor::DecisionTreeRegressor& stage) {
  const auto& nodes = std::get<regressor::RegressionTreeStructure::Standard>(stage.structure.value).nodes;
  return std::get<regressor::RegressionNode::BinarySplit>(nodes[0].value);
}

// A real feature's bins, the first-stage retry filter and the stages kept.
struct BlockedStageCase {
  const char* name;
  std::vector<std::uint16_t> real;
  std::optional<core::CanaryFilter> retry;
  std::size_t stages;
};

TEST(GradientBoostedTrees, ABlockedFirstStageIsRetriedOnlyWithAnotherFilter) {
  // Alternating bins carry only a weak signal about targets 0 to 7.
  const std::vector<std::uint16_t> weak = {0, 1, 0, 1, 0, 1, 0, 1};
  // A single bin gives the real feature nothing to split on.
  const std::vector<std::uint16_t> constant = {0, 0, 0, 0, 0, 0, 0, 0};
  const BlockedStageCase cases[] = {
      {"retry disabled", weak, std::nullopt, 0},
      {"retry with the same filter", weak, core::CanaryFilter::top_n(1), 0},
      // The retry looks past the canary; the next stage is blocked again and ends training.
      {"retry with top 3", weak, core::CanaryFilter::top_n(3), 1},
      {"retry with a fraction", weak, core::CanaryFilter::top_fraction(1.0), 1},
      // The real feature cannot split: the retried root stays a leaf.
      {"retry without a real split", constant, core::CanaryFilter::top_n(3), 0},
  };
  for (const BlockedStageCase& c : cases) {
    // Every stage sees all rows, so trying a blocked stage again on all of them changes nothing.
    const auto model = boost_top_rows(blocking_table(c.real), 5, 1.0, c.retry);
    ASSERT_TRUE(model.has_value()) << c.name;
    // Each kept stage has exactly one weight.
    ASSERT_EQ(model->trees.size(), c.stages) << c.name;
    EXPECT_EQ(model->tree_weights.size(), c.stages) << c.name;
    if (c.stages == 1) {
      // The kept stage splits on the real feature.
      EXPECT_EQ(root_split(model->trees[0]).feature_index, 0u) << c.name;
      // The kept stage is the retried tree, grown with the retry's filter.
      EXPECT_EQ(model->trees[0].options.canary_filter, *c.retry) << c.name;
    }
  }
}

// Ten rows (targets 0..9) of which a stage with top fraction 0.2 samples the two extreme ones,
// rows 0 and 9. Only the canary tells those two apart, so the sampled root is blocked; over all
// ten rows the real feature separates rows 1-4 from the rest, far better than the canary does.
TEST(GradientBoostedTrees, ABlockedStageIsTriedAgainOnEveryRowAndFeature) {
  // Bin 0 marks rows 1 to 4 and bin 1 marks the rest, so over all ten rows the real feature
  // isolates targets 1 to 4.
  const std::vector<std::uint16_t> learnable = {1, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  const BlockedStageCase cases[] = {
      {"learnable", learnable, core::CanaryFilter::top_n(1), 3},
      // The retry on the sample cannot split on the real feature either; the second try can.
      {"learnable after a failed first-stage retry", learnable, core::CanaryFilter::top_n(3), 3},
      {"learnable without a first-stage retry", learnable, std::nullopt, 3},
      // Nothing real to split on: the second try is blocked too and training ends.
      {"constant", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, core::CanaryFilter::top_n(1), 0},
  };
  for (const BlockedStageCase& c : cases) {
    // The canary holds 0 for row 0 and 1 for row 9, while the real feature holds 1 for both. In
    // the sample of those two rows, only the canary can split.
    const LayoutTable table({Column::numeric(c.real), Column::canary({0, 1, 1, 1, 1, 0, 0, 0, 0, 1}, 0, 0)}, 4,
                            Layout::U8, 1);
    // Top fraction 0.2 of 10 rows keeps 2 rows, with no rows drawn besides.
    const auto model = boost_top_rows(table, 3, 0.2, c.retry);
    ASSERT_TRUE(model.has_value()) << c.name;
    ASSERT_EQ(model->trees.size(), c.stages) << c.name;
    for (const regressor::DecisionTreeRegressor& stage : model->trees) {
      // Each stage is the second try: grown on all ten rows under the configured filter.
      EXPECT_EQ(root_split(stage).feature_index, 0u) << c.name;
      // A count of 10 at the root shows the stage saw every row, not the two sampled ones.
      EXPECT_EQ(root_split(stage).sample_count, 10u) << c.name;
      EXPECT_EQ(stage.options.canary_filter, core::CanaryFilter{}) << c.name;
    }
  }
}

// Rows with two numeric features, a binary one and missing values in both kinds.
struct Rows {
  std::vector<std::vector<double>> x;
  std::vector<double> classes;
  std::vector<double> values;
};

Rows random_rows(std::size_t n, std::uint64_t seed) {
  // A fixed seed makes the rows the same on every run.
  auto rng = support::ChaCha12Rng::seed_from_u64(seed);
  Rows rows;
  for (std::size_t r = 0; r < n; ++r) {
    // Feature 0 lies in [0, 9.99] in steps of 0.01, feature 1 in [0, 29.9] in steps of 0.1, and
    // feature 2 is 0 or 1.
    std::vector<double> x = {static_cast<double>(rng.bounded_u32(1000)) / 100.0,
                             static_cast<double>(rng.bounded_u32(300)) / 10.0,
                             static_cast<double>(rng.bounded_u32(2))};
    // About one row in 15 loses feature 0 and one in 20 loses feature 2.
    if (rng.bounded_u32(15) == 0) x[0] = kNaN;
    if (rng.bounded_u32(20) == 0) x[2] = kNaN;
    // A missing feature 0 contributes 1. A missing feature 2 contributes -1, because NaN == 1.0 is
    // false.
    const double signal = (std::isnan(x[0]) ? 1.0 : x[0] - 5.0) + 0.1 * x[1] - 1.5 + (x[2] == 1.0 ? 1.0 : -1.0);
    // Regression noise lies in [0, 0.99]. The class threshold adds noise in [-1, 0.99] before
    // comparing with 0.
    rows.values.push_back(signal + static_cast<double>(rng.bounded_u32(100)) / 100.0);
    rows.classes.push_back(signal + static_cast<double>(rng.bounded_u32(200)) / 100.0 - 1.0 > 0.0 ? 1.0 : 0.0);
    rows.x.push_back(std::move(x));
  }
  return rows;
}

TEST(GradientBoostedTrees, TheSameEnsembleForEveryThreadCount) {
  const Rows rows = random_rows(3000, 21);
  const support::ScopedPhysicalCoreCountOverride cores(8);
  struct Case {
    const char* name;
    Task task;
    TreeType tree_type;
    std::function<void(TrainConfig&)> configure;
  };
  const Case cases[] = {
      {"classification cart", Task::Classification, TreeType::Cart, [](TrainConfig&) {}},
      {"regression oblivious", Task::Regression, TreeType::Oblivious, [](TrainConfig&) {}},
      {"classification randomized oblique with bootstrap", Task::Classification, TreeType::Randomized,
       [](TrainConfig& c) {
         c.split_strategy = core::SplitStrategy::Oblique;
         c.bootstrap = true;
         c.max_depth = 3;
       }},
  };
  for (const Case& c : cases) {
    // Two canaries, so the canary handling is part of what must match.
    const data::Table table = table_of(rows.x, c.task == Task::Classification ? rows.classes : rows.values, 2);
    std::optional<Model> first;
    // The first model, trained with one thread, is the reference for the 2- and 8-thread runs.
    for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
      TrainConfig config = boosting_config(c.task, 20);
      config.tree_type = c.tree_type;
      config.max_features = core::MaxFeatures::all();
      config.physical_cores = threads;
      // A fixed seed makes a difference between runs come from threading alone.
      config.seed = 5;
      c.configure(config);
      auto model = training::train(table, config);
      ASSERT_TRUE(model.has_value()) << c.name << ": " << model.error().message();
      // At least two trees, so the comparison covers more than the first stage.
      ASSERT_GE(model->n_trees().value_or(0), 2u) << c.name;
      if (!first.has_value()) {
        first = std::move(*model);
      } else {
        EXPECT_EQ(*model, *first) << c.name << " with " << threads << " threads";
      }
    }
  }
}

TEST(GradientBoostedTrees, PredictionsSumTheWeightedStagesOnTheBaseScore) {
  const Rows rows = random_rows(2000, 3);
  const data::Table table = table_of(rows.x, rows.classes, 1);
  TrainConfig config = boosting_config(Task::Classification, 15);
  config.learning_rate = 0.3;
  config.max_depth = 4;
  const auto model = boost(table, config);
  ASSERT_TRUE(model.has_value());
  ASSERT_GE(model->trees.size(), 2u);
  const std::vector<double> raw = model->raw_scores(table);
  const std::vector<double> labels = model->predict_table(table);
  const std::vector<std::vector<double>> probabilities = model->predict_proba_table(table);
  std::size_t correct = 0;
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    double expected = model->base_score;
    for (const regressor::DecisionTreeRegressor& stage : model->trees) {
      // The sum starts from the base score and adds 0.3 times each stage in stage order. ASSERT_EQ
      // demands exact equality, so the order and form of the sum must match `raw_scores`.
      expected = 0.3 * stage.predict_row(table, row) + expected;
    }
    ASSERT_EQ(raw[row], expected) << row;
    const double p = sigmoid(raw[row]);
    EXPECT_EQ(probabilities[row], (std::vector<double>{1.0 - p, p}));
    // A probability of exactly 0.5 predicts class 1.
    EXPECT_EQ(labels[row], p >= 0.5 ? 1.0 : 0.0);
    correct += labels[row] == rows.classes[row] ? 1u : 0u;
  }
  // With 2000 rows, more than 2000 * 8 / 10 = 1600 must be right.
  EXPECT_GT(correct, table.n_rows() * 8 / 10);
  // Every stage is a mean regression tree with the ensemble's preprocessing and its stage seed.
  for (std::size_t i = 0; i < model->trees.size(); ++i) {
    const regressor::DecisionTreeRegressor& stage = model->trees[i];
    EXPECT_EQ(stage.criterion, core::Criterion::Mean);
    EXPECT_EQ(stage.feature_preprocessing, model->feature_preprocessing);
    // Stage i's seed is derived from the default boosting seed and the stage index.
    EXPECT_EQ(stage.options.seed, stage_seed(core::kDefaultBoostingSeed, i));
    EXPECT_EQ(stage.options.max_features, model->max_features);
  }
  // Stage 0 keeps the seed it is given unchanged.
  EXPECT_EQ(stage_seed(0xB0057EED, 0), 0xB0057EEDu);
}

TEST(GradientBoostedTrees, TrainingMetadata) {
  const Rows rows = random_rows(500, 8);
  const data::Table table = table_of(rows.x, rows.values, 1);
  TrainConfig config = boosting_config(Task::Regression, 4);
  config.tree_type = TreeType::Oblivious;
  config.max_depth = 3;
  config.min_samples_leaf = 2;
  config.bootstrap = true;
  config.max_features = core::MaxFeatures::count(2);
  const auto model = boost(table, config);
  ASSERT_TRUE(model.has_value());
  const ir::TrainingMetadata metadata = model->training_metadata();
  EXPECT_EQ(metadata.algorithm, "gbm");
  EXPECT_EQ(metadata.task, "regression");
  EXPECT_EQ(metadata.tree_type, "oblivious");
  EXPECT_EQ(metadata.criterion, "second_order");
  EXPECT_EQ(metadata.canaries, 1u);
  EXPECT_FALSE(metadata.compute_oob);
  EXPECT_EQ(metadata.max_depth, 3u);
  // 2 is the default split minimum; the config sets only the leaf minimum.
  EXPECT_EQ(metadata.min_samples_split, 2u);
  EXPECT_EQ(metadata.min_samples_leaf, 2u);
  EXPECT_EQ(metadata.n_trees, model->trees.size());
  EXPECT_EQ(metadata.max_features, 2u);
  // No seed was set in the config, so none is recorded.
  EXPECT_EQ(metadata.seed, std::nullopt);
  EXPECT_EQ(metadata.oob_score, std::nullopt);
  EXPECT_EQ(metadata.class_labels, std::nullopt);
  // 0.1, 0.2 and 0.1 are the defaults for the learning rate and the two gradient fractions.
  EXPECT_EQ(metadata.learning_rate, 0.1);
  EXPECT_EQ(metadata.bootstrap, true);
  EXPECT_EQ(metadata.top_gradient_fraction, 0.2);
  EXPECT_EQ(metadata.other_gradient_fraction, 0.1);

  // Without stages the depth and the sample limits are absent. Resolved feature counts: the
  // classification default is the square root, the regression default a third, at least 1.
  struct Count {
    Task task;
    core::MaxFeatures max_features;
    std::uint64_t expected;
  };
  // With 3 features: automatic regression gives 3 / 3 = 1, classification gives the floor of
  // sqrt(3) ≈ 1.73, which is 1, and all gives 3. count(0) is raised to 1 and count(7) is capped at
  // 3.
  const Count counts[] = {{Task::Regression, core::MaxFeatures::automatic(), 1},
                          {Task::Classification, core::MaxFeatures::automatic(), 1},
                          {Task::Regression, core::MaxFeatures::all(), 3},
                          {Task::Regression, core::MaxFeatures::count(0), 1},
                          {Task::Regression, core::MaxFeatures::count(7), 3}};
  for (const Count& c : counts) {
    TrainConfig none = boosting_config(c.task, 0);
    none.max_features = c.max_features;
    // The 0/1 classes serve as finite regression targets too, so one table fits both tasks.
    const auto empty = boost(table_of(rows.x, rows.classes), none);
    ASSERT_TRUE(empty.has_value());
    const ir::TrainingMetadata metadata_of_none = empty->training_metadata();
    EXPECT_EQ(metadata_of_none.max_depth, std::nullopt);
    EXPECT_EQ(metadata_of_none.n_trees, 0u);
    EXPECT_EQ(metadata_of_none.max_features, c.expected);
  }
}

TEST(GradientBoostedTrees, TheModelAnswersAsAnEnsemble) {
  const Rows rows = random_rows(400, 4);
  const data::Table regression = table_of(rows.x, rows.values);
  TrainConfig config = boosting_config(Task::Regression, 3);
  auto model = training::train(regression, config);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->task(), Task::Regression);
  EXPECT_EQ(model->class_labels(), std::nullopt);
  EXPECT_FALSE(model->is_multi_target());
  EXPECT_EQ(model->tree_count(), model->n_trees());
  EXPECT_EQ(model->learning_rate(), 0.1);
  // Asking a regression model for probabilities fails with an error instead of returning values.
  const auto probabilities = predict_proba_rows(*model, {{1.0, 2.0, 0.0}});
  ASSERT_FALSE(probabilities.has_value());
  EXPECT_EQ(probabilities.error().message(), "predict_proba is only available for classification models.");
  // Rows are binned with the ensemble's preprocessing, so they predict what the training table does.
  EXPECT_EQ(*predict_rows(*model, rows.x), *predict_table(*model, regression));

  const data::Table classification = table_of(rows.x, rows.classes);
  model = training::train(classification, boosting_config(Task::Classification, 3));
  ASSERT_TRUE(model.has_value());
  // Class labels come back sorted from the 0/1 targets.
  EXPECT_EQ(model->class_labels(), (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(*predict_proba_rows(*model, rows.x), *predict_proba_table(*model, classification));
}

}  // namespace
}  // namespace veltrane::boosting
