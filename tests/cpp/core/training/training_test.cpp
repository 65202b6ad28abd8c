/*
 * Drives train() end to end on small synthetic tables and pins what it accepts, refuses and
 * produces. Shared helpers build a three-feature table, a one-core config, and a string holding
 * either the error message or a success marker, so case tables can compare outcomes as text. The
 * tests cover check order and wording, target magnitude checks, the tree-count memory bound, every
 * TrainConfig field reaching the single-tree learner, and every tree type, builder and split
 * strategy. They also cover re-binning through TrainingTableRef, thread resolution and pool
 * failure, boosting without raw values, and models that do not change with the thread count.
 */
#include "core/training/training.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cmath>
#include <compare>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "data/canary.h"
#include "data/table.h"
#include "data/table_views.h"
#include "support/float_order.h"
#include "support/memory.h"
#include "support/overloaded.h"
#include "support/pool.h"
#include "../model/predictions.h"

namespace veltrane::training {
namespace {

using namespace core;

using classifier::DecisionTreeClassifier;
using regressor::DecisionTreeRegressor;
using tree::DecisionTreeOptions;
using Rows = std::vector<std::vector<double>>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// f0 numeric with missing values, f1 binary, f2 numeric; three classes or a real target.
data::Table make_table(std::size_t n, Task task, data::NumericBins bins = data::NumericBins::automatic(),
                       std::size_t canaries = 2) {
  Rows rows;
  std::vector<double> targets;
  for (std::size_t i = 0; i < n; ++i) {
    // Rows 4, 13, 22 and every ninth after them have f0 missing. The others take (i * 41) % 97 /
    // 8, which lies between 0 and 12.
    const double f0 = (i % 9 == 4) ? kNaN : static_cast<double>((i * 41) % 97) / 8.0;
    // Since 7 leaves remainder 1 modulo 3, f1 is 1 exactly on rows that are multiples of 3.
    const double f1 = (i * 7) % 3 == 0 ? 1.0 : 0.0;
    // f2 ranges over the integers -15 to 15.
    const double f2 = static_cast<double>((i * 29) % 31) - 15.0;
    rows.push_back({f0, f1, f2});
    // A missing f0 counts as 5 for the target only; the table itself keeps the NaN.
    const double x0 = std::isnan(f0) ? 5.0 : f0;
    if (task == Task::Classification) {
      // Class 2 above x0 = 7, else 1 when f1 is set or f2 exceeds 6, else 0. Row 4 has f0 missing
      // so x0 = 5, with f1 = 0 and f2 = 23 - 15 = 8, giving class 1.
      targets.push_back(x0 > 7.0 ? 2.0 : (f1 == 1.0 || f2 > 6.0 ? 1.0 : 0.0));
    } else {
      targets.push_back(1.5 * x0 + 4.0 * f1 + (f2 > 0 ? 2.0 : -2.0));
    }
  }
  // Canary rounds add shuffled feature copies as extra binned columns: 3 features and 2 rounds
  // give 9 columns.
  auto table = data::Table::with_options(std::move(rows), std::move(targets), canaries, bins);
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// One physical core by default, so a single tree trains without a pool unless a test asks for
// more.
TrainConfig config_for(Task task) {
  TrainConfig config;
  config.task = task;
  config.physical_cores = 1;
  return config;
}

// Returns the error's message, or the marker (trained) on success, so expected outcomes of both
// kinds fit one string column.
std::string train_error(const data::TableAccess& table, TrainConfig config) {
  auto model = train(table, std::move(config));
  return model ? std::string("(trained)") : model.error().message();
}

// ---------------------------------------------------------------------------------------------
// Checks

// Each case breaks its own check and every later one, so the message shows which check runs
// first.
TEST(TrainTest, ChecksRunInTheirFixedOrder) {
  // Fixes the detected core count at 8, so the core-count message reads the same on any machine.
  const support::ScopedPhysicalCoreCountOverride cores(8);
  const data::Table table = make_table(30, Task::Classification);
  struct Step {
    const char* name;
    std::function<void(TrainConfig&)> breaks;
    std::string message;
  };
  // Listed in the order train checks them. Iteration first breaks step first and every step after
  // it. If checks run in this order every earlier one passes, so the message must be step first's.
  // For first = 3, the core count, depth, sample, lookahead, beam and filter settings are all
  // broken, yet only the core count is reported.
  const std::vector<Step> steps = {
      {"criterion", [](TrainConfig& c) { c.criterion = Criterion::Mean; },
       "Unsupported training configuration: task=Classification, tree_type=Oblivious, criterion=Mean."},
      {"split strategy",
       [](TrainConfig& c) {
         // With first = 0 this later step also runs, which is why the criterion step's message
         // reads tree_type=Oblivious.
         c.tree_type = TreeType::Oblivious;
         c.split_strategy = SplitStrategy::Oblique;
       },
       "Unsupported split strategy: algorithm=Dt, task=Classification, tree_type=Oblivious, "
       "split_strategy=Oblique."},
      // 3 features and 2 canary rounds: binned columns 0..8, of which 3..8 are canary copies that
      // no key may name.
      {"missing value strategy",
       [](TrainConfig& c) {
         // Key 1 is a real feature and passes, so only 8 fails. The message counts the 3 real
         // features, not the 9 binned columns.
         c.missing_value_strategy = MissingValueStrategyConfig::per_feature(
             {{1, MissingValueStrategy::Optimal}, {8, MissingValueStrategy::Optimal}});
       },
       "missing_value_strategy references feature 8, but the training table only has 3 features."},
      {"physical cores", [](TrainConfig& c) { c.physical_cores = 0; },
       "Requested 0 physical cores, but the available physical core count is 8."},
      {"max depth", [](TrainConfig& c) { c.max_depth = 0; }, "max_depth must be at least 1. Received 0."},
      {"min samples split", [](TrainConfig& c) { c.min_samples_split = 0; },
       "min_samples_split must be at least 1. Received 0."},
      {"min samples leaf", [](TrainConfig& c) { c.min_samples_leaf = 0; },
       "min_samples_leaf must be at least 1. Received 0."},
      {"lookahead depth", [](TrainConfig& c) { c.lookahead_depth = 0; },
       "lookahead_depth must be at least 1. Received 0."},
      {"lookahead top k", [](TrainConfig& c) { c.lookahead_top_k = 0; },
       "lookahead_top_k must be at least 1. Received 0."},
      {"lookahead weight", [](TrainConfig& c) { c.lookahead_weight = -1.0; },
       "lookahead_weight must be finite and non-negative. Received -1."},
      {"beam width", [](TrainConfig& c) { c.beam_width = 0; }, "beam_width must be at least 1. Received 0."},
      {"filter top-n", [](TrainConfig& c) { c.filter = CanaryFilter::top_n(0); },
       "canary_filter top-n must be at least 1. Received 0."},
  };
  for (std::size_t first = 0; first < steps.size(); ++first) {
    TrainConfig config = config_for(Task::Classification);
    // Unset here so the core count resolves to the overridden 8 until the physical cores step sets
    // 0.
    config.physical_cores = std::nullopt;
    for (std::size_t i = first; i < steps.size(); ++i) {
      steps[i].breaks(config);
    }
    EXPECT_EQ(train_error(table, std::move(config)), steps[first].message) << steps[first].name;
  }
}

TEST(TrainTest, EachRefusedValueRendersItsMessage) {
  const data::Table classification = make_table(30, Task::Classification);
  const data::Table regression = make_table(30, Task::Regression);
  struct Case {
    const char* name;
    Task task;
    std::function<void(TrainConfig&)> configure;
    std::string message;
  };
  // Zero fractions keep their sign in the message, so -0.0 renders as -0, while -1e-7 renders in
  // fixed notation. A Gbm case left at Criterion::Auto reports Auto unresolved. Median is refused
  // with C45 for regression, though it resolves with Cart in the criterion test below.
  const Case cases[] = {
      {"gbm with gini", Task::Classification,
       [](TrainConfig& c) {
         c.algorithm = TrainAlgorithm::Gbm;
         c.criterion = Criterion::Gini;
       },
       "Unsupported training configuration: task=Classification, tree_type=Cart, criterion=Gini."},
      {"gbm with id3", Task::Classification,
       [](TrainConfig& c) {
         c.algorithm = TrainAlgorithm::Gbm;
         c.tree_type = TreeType::Id3;
       },
       "Unsupported training configuration: task=Classification, tree_type=Id3, criterion=Auto."},
      {"gbm regression with mean", Task::Regression,
       [](TrainConfig& c) {
         c.algorithm = TrainAlgorithm::Gbm;
         c.criterion = Criterion::Mean;
       },
       "Unsupported training configuration: task=Regression, tree_type=Cart, criterion=Mean."},
      {"regression c45 median", Task::Regression,
       [](TrainConfig& c) {
         c.tree_type = TreeType::C45;
         c.criterion = Criterion::Median;
       },
       "Unsupported training configuration: task=Regression, tree_type=C45, criterion=Median."},
      {"regression with gini", Task::Regression, [](TrainConfig& c) { c.criterion = Criterion::Gini; },
       "Unsupported training configuration: task=Regression, tree_type=Cart, criterion=Gini."},
      {"classification with median", Task::Classification, [](TrainConfig& c) { c.criterion = Criterion::Median; },
       "Unsupported training configuration: task=Classification, tree_type=Cart, criterion=Median."},
      {"oblique id3", Task::Classification,
       [](TrainConfig& c) {
         c.tree_type = TreeType::Id3;
         c.split_strategy = SplitStrategy::Oblique;
       },
       "Unsupported split strategy: algorithm=Dt, task=Classification, tree_type=Id3, split_strategy=Oblique."},
      {"lookahead weight nan", Task::Regression, [](TrainConfig& c) { c.lookahead_weight = kNaN; },
       "lookahead_weight must be finite and non-negative. Received NaN."},
      {"lookahead weight inf", Task::Regression, [](TrainConfig& c) { c.lookahead_weight = kInf; },
       "lookahead_weight must be finite and non-negative. Received inf."},
      {"fraction zero", Task::Regression, [](TrainConfig& c) { c.filter = CanaryFilter::top_fraction(0.0); },
       "canary_filter top fraction must be finite and in (0, 1]. Received 0."},
      {"fraction negative zero", Task::Regression, [](TrainConfig& c) { c.filter = CanaryFilter::top_fraction(-0.0); },
       "canary_filter top fraction must be finite and in (0, 1]. Received -0."},
      {"fraction tiny negative", Task::Regression,
       [](TrainConfig& c) { c.filter = CanaryFilter::top_fraction(-1e-7); },
       "canary_filter top fraction must be finite and in (0, 1]. Received -0.0000001."},
      {"fraction above one", Task::Regression, [](TrainConfig& c) { c.filter = CanaryFilter::top_fraction(1.5); },
       "canary_filter top fraction must be finite and in (0, 1]. Received 1.5."},
      {"fraction nan", Task::Regression, [](TrainConfig& c) { c.filter = CanaryFilter::top_fraction(kNaN); },
       "canary_filter top fraction must be finite and in (0, 1]. Received NaN."},
      {"forest without trees", Task::Regression,
       [](TrainConfig& c) {
         c.algorithm = TrainAlgorithm::Rf;
         c.n_trees = 0;
         c.filter = CanaryFilter::top_n(5);  // a forest does not read the filter
       },
       "Random forest requires at least one tree. Received 0."},
      {"forest with max_features 0", Task::Classification,
       [](TrainConfig& c) {
         c.algorithm = TrainAlgorithm::Rf;
         c.max_features = MaxFeatures::count(0);
       },
       "max_features must be at least 1 when provided as an integer. Received 0."},
      // Boosting's own checks come after training's and keep their message.
      {"boosting learning rate", Task::Regression,
       [](TrainConfig& c) {
         c.algorithm = TrainAlgorithm::Gbm;
         c.tree_type = TreeType::Oblivious;
         // Oblivious with Gbm passes training's own checks, so the zero learning rate reaches
         // boosting, whose message says Found rather than Received.
         c.learning_rate = 0.0;
       },
       "learning_rate must be finite and greater than 0. Found 0."},
  };
  for (const Case& c : cases) {
    TrainConfig config = config_for(c.task);
    c.configure(config);
    EXPECT_EQ(train_error(c.task == Task::Classification ? classification : regression, std::move(config)),
              c.message)
        << c.name;
  }
}

TEST(TrainTest, LearnerErrorsAreWordedByTask) {
  Rows rows = {{1.0, 2.0}, {2.0, 3.0}, {3.0, 5.0}};
  const auto with_targets = [&](std::vector<double> targets) {
    // Zero canaries keep these tables exactly the given rows and targets.
    return std::move(*data::Table::with_options(rows, std::move(targets), 0, data::NumericBins::automatic()));
  };
  // No rows and no targets still build a table; the learner then refuses the empty target for
  // either task.
  const data::Table empty = std::move(*data::Table::with_options({}, {}, 0, data::NumericBins::automatic()));
  const data::Table nan_target = with_targets({1.0, kNaN, 2.0});
  const data::Table inf_target = with_targets({1.0, 2.0, -kInf});
  struct Case {
    const char* name;
    const data::Table* table;
    Task task;
    std::string message;
  };
  // The message names the target's task and the row of the bad value: row 1 for NaN and row 2 for
  // -inf.
  const Case cases[] = {
      {"classification empty", &empty, Task::Classification, "Cannot train on an empty target vector."},
      {"regression empty", &empty, Task::Regression, "Cannot train on an empty target vector."},
      {"classification NaN", &nan_target, Task::Classification,
       "Classification targets must be finite values. Found NaN at row 1."},
      {"regression -inf", &inf_target, Task::Regression,
       "Regression targets must be finite values. Found -inf at row 2."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(train_error(*c.table, config_for(c.task)), c.message) << c.name;
  }
}

TEST(TrainTest, BoundaryValuesAreAccepted) {
  const data::Table table = make_table(30, Task::Classification);
  struct Case {
    const char* name;
    std::function<void(TrainConfig&)> configure;
  };
  // Each value sits on the accepted edge. Weights of -0.0 and 0 pass the non-negative check, and
  // 1.0 closes the fraction interval. Randomized takes oblique splits, and feature 2 is the
  // highest index a missing-value key may name.
  const Case cases[] = {
      {"lookahead weight -0.0", [](TrainConfig& c) { c.lookahead_weight = -0.0; }},
      {"lookahead weight 0", [](TrainConfig& c) { c.lookahead_weight = 0.0; }},
      {"filter fraction 1.0", [](TrainConfig& c) { c.filter = CanaryFilter::top_fraction(1.0); }},
      {"oblique randomized", [](TrainConfig& c) {
         c.tree_type = TreeType::Randomized;
         c.split_strategy = SplitStrategy::Oblique;
       }},
      {"strategy on the last real feature", [](TrainConfig& c) {
         c.missing_value_strategy = MissingValueStrategyConfig::per_feature({{2, MissingValueStrategy::Optimal}});
       }},
  };
  for (const Case& c : cases) {
    TrainConfig config = config_for(Task::Classification);
    c.configure(config);
    EXPECT_EQ(train_error(table, std::move(config)), "(trained)") << c.name;
  }
}

// The gains square the sum of the targets' absolute values: targets whose sum cannot be squared are
// refused for every algorithm, as weights of 1 would be, before any tree grows. Targets just below
// that bound train into models that predict finite values.
TEST(TrainTest, RegressionTargetsWhoseAbsoluteValuesTotalTooMuchAreRefused) {
  // Class labels at the largest double show that the sum check applies to regression only.
  constexpr double kLargest = std::numeric_limits<double>::max();
  const std::string bound = ", too large for training, which squares that total and needs it below about 1.34e154; "
                            "scale the targets down.";
  const std::string trained = "(trained)";
  const Rows rows = {{0.0}, {1.0}, {2.0}, {3.0}};
  struct Case {
    const char* name;
    TrainAlgorithm algorithm;
    std::vector<double> targets;
    std::vector<std::vector<double>> extra_targets;
    bool unit_weights;
    Task task;
    std::string expected;
  };
  // The check sums absolute values against about 1.34e154. -1e300 and 1e300 total 2e300. 1.7e308
  // twice overflows to inf. 1e154 twice is 2e154, above the bound, while 6e153 twice is 1.2e154,
  // below it, so those train. A NaN is left out of the sum, so 1 + 3 + 4 passes and the learner
  // reports the NaN, while -1e300 and 1e300 beside a NaN still fail.
  const Case cases[] = {
      {"dt", TrainAlgorithm::Dt, {-1e300, 0.0, 0.0, 1e300}, {}, false, Task::Regression,
       "The targets' absolute values (y) total 2e300" + bound},
      {"rf", TrainAlgorithm::Rf, {-1e300, 0.0, 0.0, 1e300}, {}, false, Task::Regression,
       "The targets' absolute values (y) total 2e300" + bound},
      {"gbm", TrainAlgorithm::Gbm, {-1e300, 0.0, 0.0, 1e300}, {}, false, Task::Regression,
       "The targets' absolute values (y) total 2e300" + bound},
      {"near the largest double", TrainAlgorithm::Dt, {-1.7e308, 0.0, 0.0, 1.7e308}, {}, false, Task::Regression,
       "The targets' absolute values (y) total inf" + bound},
      {"just beyond the bound", TrainAlgorithm::Gbm, {-1e154, 0.0, 0.0, 1e154}, {}, false, Task::Regression,
       "The targets' absolute values (y) total 2e154" + bound},
      {"weights of 1 name the targets", TrainAlgorithm::Rf, {-1e300, 0.0, 0.0, 1e300}, {}, true, Task::Regression,
       "The targets' absolute values (y) total 2e300" + bound},
      {"second target column", TrainAlgorithm::Dt, {1.0, 2.0, 3.0, 4.0}, {{0.0, 0.0, 1e160, 1e160}}, false,
       Task::Regression, "The targets' absolute values (y) total 2e160 in target column 1" + bound},
      {"a target that is not finite is the learner's", TrainAlgorithm::Dt, {1.0, kNaN, 3.0, 4.0}, {}, false,
       Task::Regression, "Regression targets must be finite values. Found NaN at row 1."},
      {"the finite targets beside it still count", TrainAlgorithm::Dt, {-1e300, kNaN, 0.0, 1e300}, {}, false,
       Task::Regression, "The targets' absolute values (y) total 2e300" + bound},
      {"just below the bound, dt", TrainAlgorithm::Dt, {-6e153, 0.0, 0.0, 6e153}, {}, false, Task::Regression,
       trained},
      {"just below the bound, rf", TrainAlgorithm::Rf, {-6e153, 0.0, 0.0, 6e153}, {}, true, Task::Regression,
       trained},
      {"just below the bound, gbm", TrainAlgorithm::Gbm, {-6e153, 0.0, 0.0, 6e153}, {}, false, Task::Regression,
       trained},
      {"class labels are not summed", TrainAlgorithm::Dt, {-kLargest, -kLargest, kLargest, kLargest}, {}, false,
       Task::Classification, trained},
  };
  for (const Case& c : cases) {
    const data::Table base = std::move(*data::Table::with_options(rows, c.targets, 0, data::NumericBins::automatic()));
    // Extra target columns sit beside the base table's own target. An empty list leaves only the
    // first target, and the second column's total is reported as target column 1.
    const data::MultiTargetDenseTable multi(c.extra_targets, base);
    // Weights of 1 over the same rows; the weighted case must be refused exactly like the
    // unweighted one.
    const data::WeightedTable weighted(std::vector<double>(rows.size(), 1.0), multi);
    const data::TableAccess& table = c.unit_weights ? static_cast<const data::TableAccess&>(weighted) : multi;
    TrainConfig config = config_for(c.task);
    config.algorithm = c.algorithm;
    // Three trees keep forests and boosting quick; a single tree does not read the count.
    config.n_trees = 3;
    auto model = train(table, config);
    EXPECT_EQ(model ? trained : model.error().message(), c.expected) << c.name;
    if (!model || c.task != Task::Regression) continue;
    // No model trained from finite targets predicts a value that is not finite.
    const auto predicted = predict_table(*model, base);
    ASSERT_TRUE(predicted.has_value()) << c.name;
    for (const double value : *predicted) EXPECT_TRUE(std::isfinite(value)) << c.name;
  }
}

// The gains square the targets: targets that vary but whose largest square is below the smallest
// normal double would leave every tree a leaf, and are refused for every algorithm. Targets that do
// not vary train their one leaf at any scale; targets just above the bound split.
TEST(TrainTest, RegressionTargetsTooSmallToSquareAreRefused) {
  const std::string bound = ", too small for training, which squares the targets and needs that value above about "
                            "1.49e-154; scale the targets up.";
  const std::string trained = "(trained)";
  const double smallest = std::numeric_limits<double>::denorm_min();
  const Rows rows = {{0.0}, {1.0}, {2.0}, {3.0}};
  struct Case {
    const char* name;
    TrainAlgorithm algorithm;
    std::vector<double> targets;
    std::vector<std::vector<double>> extra_targets;
    Task task;
    std::string expected;
  };
  // The largest absolute value is compared against about 1.49e-154. 1e-170, 1e-154, the subnormal
  // 5e-324 and 2e-160 in column 1 all fall below it and are refused, while 2e-154 is above it and
  // trains. Targets that are all equal, including 0 and -0, never vary and train at any scale. A
  // NaN is skipped, leaving 1e-170 to be judged.
  const Case cases[] = {
      {"dt", TrainAlgorithm::Dt, {-1e-170, 0.0, 0.0, 1e-170}, {}, Task::Regression,
       "The targets' largest absolute value (y) is 1e-170" + bound},
      {"rf", TrainAlgorithm::Rf, {-1e-170, 0.0, 0.0, 1e-170}, {}, Task::Regression,
       "The targets' largest absolute value (y) is 1e-170" + bound},
      {"gbm", TrainAlgorithm::Gbm, {-1e-170, 0.0, 0.0, 1e-170}, {}, Task::Regression,
       "The targets' largest absolute value (y) is 1e-170" + bound},
      {"just below the bound", TrainAlgorithm::Dt, {1e-154, 0.0, 0.0, 1e-154}, {}, Task::Regression,
       "The targets' largest absolute value (y) is 1e-154" + bound},
      {"the smallest subnormal", TrainAlgorithm::Dt, {0.0, 0.0, 0.0, smallest}, {}, Task::Regression,
       "The targets' largest absolute value (y) is 5e-324" + bound},
      {"second target column", TrainAlgorithm::Dt, {1.0, 2.0, 3.0, 4.0}, {{0.0, 0.0, 1e-160, 2e-160}},
       Task::Regression, "The targets' largest absolute value (y) is 2e-160 in target column 1" + bound},
      {"the finite targets beside a NaN still count", TrainAlgorithm::Dt, {1e-170, kNaN, 0.0, 0.0}, {},
       Task::Regression, "The targets' largest absolute value (y) is 1e-170" + bound},
      {"equal tiny targets", TrainAlgorithm::Rf, {1e-170, 1e-170, 1e-170, 1e-170}, {}, Task::Regression, trained},
      {"zeros of both signs", TrainAlgorithm::Gbm, {0.0, -0.0, 0.0, 0.0}, {}, Task::Regression, trained},
      {"class labels are not squared", TrainAlgorithm::Dt, {0.0, 1e-170, 0.0, 1e-170}, {}, Task::Classification,
       trained},
      {"just above the bound, dt", TrainAlgorithm::Dt, {-2e-154, 0.0, 0.0, 2e-154}, {}, Task::Regression, trained},
      {"just above the bound, rf", TrainAlgorithm::Rf, {-2e-154, 0.0, 0.0, 2e-154}, {}, Task::Regression, trained},
      {"just above the bound, gbm", TrainAlgorithm::Gbm, {-2e-154, 0.0, 0.0, 2e-154}, {}, Task::Regression,
       trained},
  };
  for (const Case& c : cases) {
    const data::Table base = std::move(*data::Table::with_options(rows, c.targets, 0, data::NumericBins::automatic()));
    const data::MultiTargetDenseTable multi(c.extra_targets, base);
    TrainConfig config = config_for(c.task);
    config.algorithm = c.algorithm;
    config.n_trees = 3;
    auto model = train(multi, config);
    EXPECT_EQ(model ? trained : model.error().message(), c.expected) << c.name;
    // Skips refusals, classification, and targets equal at both ends (the equal and zero cases),
    // which have nothing to separate.
    if (!model || c.task != Task::Regression || c.targets.front() == c.targets.back()) continue;
    // Targets that vary split: the first row and the last are told apart.
    const auto predicted = predict_table(*model, base);
    ASSERT_TRUE(predicted.has_value()) << c.name;
    // Row 0 holds the negative target and row 3 the positive one, so a split must place them in
    // different leaves.
    EXPECT_LT((*predicted)[0], (*predicted)[3]) << c.name;
  }
}

// A tree count whose trees cannot be held even at their smallest is refused before the first tree
// grows, with the bytes they would take when those can be counted, against the memory this process
// may use. A single tree does not read the count.
TEST(TrainTest, TreeCountsWhoseTreesCannotBeHeldAreRefused) {
  using TooLarge = TrainError::TreeCountTooLarge;
  const data::Table classification = make_table(30, Task::Classification, data::NumericBins::automatic(), 0);
  const data::Table regression = make_table(20, Task::Regression, data::NumericBins::automatic(), 0);
  // The process memory limit may be unknown. The refusal then carries no limit, and the cases that
  // need a limit to exceed are added only when one is found.
  const std::optional<support::MemoryLimit> memory = support::process_memory_limit();
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  // For 2^40 trees, the byte count still fits in 64 bits while per-tree bytes stay below 2^24.
  constexpr std::size_t kMany = std::size_t{1} << 40;
  struct Case {
    const char* name;
    TrainAlgorithm algorithm;
    Task task;
    std::size_t n_trees;
    std::size_t max_depth;
    std::optional<TrainError> expected;  // counted bytes filled in below
  };
  // 2^62 trees and half the largest size_t overflow the byte count, so their refusals carry no
  // bytes; a thousand trees fit.
  std::vector<Case> cases = {
      {"rf, uncountable", TrainAlgorithm::Rf, Task::Classification, std::size_t{1} << 62, 1,
       TrainError{TooLarge{TrainAlgorithm::Rf, std::size_t{1} << 62, std::nullopt, memory}}},
      {"gbm, uncountable", TrainAlgorithm::Gbm, Task::Regression, kMost / 2, 2,
       TrainError{TooLarge{TrainAlgorithm::Gbm, kMost / 2, std::nullopt, memory}}},
      {"dt does not read it", TrainAlgorithm::Dt, Task::Classification, kMost, 1, std::nullopt},
      {"rf, a thousand", TrainAlgorithm::Rf, Task::Regression, 1000, 8, std::nullopt},
      {"gbm, a thousand", TrainAlgorithm::Gbm, Task::Regression, 1000, 8, std::nullopt},
  };
  if (memory) {
    // 2^40 trees of a few hundred bytes each are far beyond any machine's memory, at any depth.
    cases.push_back({"rf beyond memory", TrainAlgorithm::Rf, Task::Classification, kMany, 1,
                     TrainError{TooLarge{TrainAlgorithm::Rf, kMany, 0, memory}}});
    cases.push_back({"gbm beyond memory", TrainAlgorithm::Gbm, Task::Classification, kMany, 2,
                     TrainError{TooLarge{TrainAlgorithm::Gbm, kMany, 0, memory}}});
    cases.push_back({"rf beyond memory, deep", TrainAlgorithm::Rf, Task::Regression, kMany, 30,
                     TrainError{TooLarge{TrainAlgorithm::Rf, kMany, 0, memory}}});
  }
  for (Case& c : cases) {
    TrainConfig config = config_for(c.task);
    config.algorithm = c.algorithm;
    config.n_trees = c.n_trees;
    config.max_depth = c.max_depth;
    const data::Table& table = c.task == Task::Classification ? classification : regression;
    if (c.expected) {
      auto& refused = std::get<TooLarge>(c.expected->value);
      // Only an engaged byte count is filled, so uncountable cases stay empty. The expected bytes
      // are the tree count times the smallest single tree for this config and table.
      if (refused.bytes) refused.bytes = c.n_trees * smallest_tree_bytes(config, table);
    }
    auto model = train(table, config);
    if (c.expected) {
      ASSERT_FALSE(model.has_value()) << c.name;
      // The whole error is compared, so algorithm, tree count, bytes and memory limit must all
      // match; the message is printed on failure.
      EXPECT_EQ(model.error(), *c.expected) << c.name << ": " << model.error().message();
    } else {
      EXPECT_TRUE(model.has_value()) << c.name << ": " << model.error().message();
    }
  }
}

// The sanitizers bring allocators of their own, whose bytes glibc's count does not see.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The bound set against what trained trees keep, as the allocator counts the bytes in use: trees
// that stop at their root (min_samples_split above the rows) must weigh at least the bound, and
// not much more, so that a bound drifting up (refusing models that fit) or down to the records
// alone shows; trees that grow (targets that follow the features) weigh more than it.
TEST(TrainTest, TheTreeCountBoundWeighsTreesThatStopAtTheirRootAtWhatTheyKeep) {
  struct Case {
    const char* name;
    TrainAlgorithm algorithm;
    Task task;
    TreeType tree_type;
    std::size_t max_depth;
    std::size_t n_rows;
    std::size_t n_targets;
  };
  // Cases vary depth, row count, the number of targets and tree type, each changing what a tree
  // keeps. At 20 rows and depth 6, the rows rather than the depth limit how far trees grow.
  const Case cases[] = {
      {"rf classification, depth 2", TrainAlgorithm::Rf, Task::Classification, TreeType::Cart, 2, 40, 1},
      {"rf classification, depth 4", TrainAlgorithm::Rf, Task::Classification, TreeType::Cart, 4, 4000, 1},
      {"rf regression, depth 2", TrainAlgorithm::Rf, Task::Regression, TreeType::Cart, 2, 40, 1},
      {"rf regression, depth 4", TrainAlgorithm::Rf, Task::Regression, TreeType::Cart, 4, 4000, 1},
      {"rf regression, two targets", TrainAlgorithm::Rf, Task::Regression, TreeType::Cart, 3, 1000, 2},
      {"rf regression, rows bound", TrainAlgorithm::Rf, Task::Regression, TreeType::Cart, 6, 20, 1},
      {"rf oblivious classification", TrainAlgorithm::Rf, Task::Classification, TreeType::Oblivious, 1, 100, 1},
      {"gbm stages, depth 2", TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart, 2, 40, 1},
      {"gbm stages, depth 4", TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart, 4, 4000, 1},
      {"gbm oblivious stages", TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious, 1, 100, 1},
  };
  // Averaging over 400 trees spreads the model's fixed allocations thin enough to compare per
  // tree.
  constexpr std::size_t kTrees = 400;
  for (const Case& c : cases) {
    // Features and noise from a fixed generator.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto next = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // Each step advances a fixed 64-bit linear congruential state. Its top 53 bits divided by
      // 2^53 give a value in [0, 1).
      return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    Rows rows(c.n_rows);
    std::vector<double> targets(c.n_rows);
    std::vector<std::vector<double>> extra_targets(c.n_targets - 1, std::vector<double>(c.n_rows));
    for (std::size_t row = 0; row < c.n_rows; ++row) {
      rows[row] = {next(), next(), next(), next()};
      // A signal from three features plus noise, below 2.2. The classification target floors 1.5
      // times it, giving classes 0 to 3.
      const double signal = rows[row][0] + rows[row][1] * rows[row][2] + 0.2 * next();
      targets[row] = c.task == Task::Classification ? std::floor(signal * 1.5) : signal;
      // The second target follows feature 3 alone.
      for (std::vector<double>& extra : extra_targets) extra[row] = rows[row][3] + 0.2 * next();
    }
    const data::Table base =
        std::move(*data::Table::with_options(std::move(rows), std::move(targets), 0, data::NumericBins::automatic()));
    const data::MultiTargetDenseTable multi(std::move(extra_targets), base);
    // Single-target cases train on the base table itself.
    const data::TableAccess& table = c.n_targets > 1 ? static_cast<const data::TableAccess&>(multi) : base;
    TrainConfig config = config_for(c.task);
    config.algorithm = c.algorithm;
    config.tree_type = c.tree_type;
    config.n_trees = kTrees;
    config.max_depth = c.max_depth;
    config.boosting_first_stage_retry_filter = std::nullopt;
    // Computed once, before either pass, and held against both.
    const double bound = static_cast<double>(smallest_tree_bytes(config, table));
    for (const bool at_the_root : {true, false}) {
      // A split threshold above the row count stops every tree at its root.
      if (at_the_root) config.min_samples_split = c.n_rows + 1;
      // Bytes the allocator has in use. The model stays alive in model when this is read again, so
      // the difference covers what the trained model keeps.
      const std::size_t before = mallinfo2().uordblks;
      auto model = train(table, config);
      ASSERT_TRUE(model.has_value()) << c.name << ": " << model.error().message();
      const double kept = static_cast<double>(mallinfo2().uordblks - before) / kTrees;
      // In both passes the bound may not exceed what each tree keeps.
      EXPECT_LE(bound, kept) << c.name << (at_the_root ? ", at the root" : "");
      // At the root the bound must reach at least three quarters of what is kept, so a bound of
      // 300 bytes allows up to 400 kept per tree.
      if (at_the_root) {
        EXPECT_GE(bound, 0.75 * kept) << c.name;
      } else {
        // Trees that split keep more than the root-only bound.
        EXPECT_GT(kept, bound) << c.name;
      }
      // Cleared so the second pass grows trees under the default threshold.
      config.min_samples_split = std::nullopt;
    }
  }
}
#endif

TEST(TrainTest, AutoCriterionResolvesByTaskAndTreeType) {
  struct Case {
    TrainAlgorithm algorithm;
    Task task;
    TreeType tree_type;
    Criterion given;
    Criterion resolved;
  };
  // Auto resolves to Entropy for Id3 and C45, Gini for other classification trees, Mean for
  // regression, and SecondOrder for boosting on either task. An explicit criterion passes through
  // unchanged.
  const Case cases[] = {
      {TrainAlgorithm::Dt, Task::Classification, TreeType::Id3, Criterion::Auto, Criterion::Entropy},
      {TrainAlgorithm::Dt, Task::Classification, TreeType::C45, Criterion::Auto, Criterion::Entropy},
      {TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, Criterion::Auto, Criterion::Gini},
      {TrainAlgorithm::Dt, Task::Classification, TreeType::Oblivious, Criterion::Auto, Criterion::Gini},
      {TrainAlgorithm::Dt, Task::Classification, TreeType::Id3, Criterion::Gini, Criterion::Gini},
      {TrainAlgorithm::Rf, Task::Classification, TreeType::Cart, Criterion::Entropy, Criterion::Entropy},
      {TrainAlgorithm::Dt, Task::Regression, TreeType::Randomized, Criterion::Auto, Criterion::Mean},
      {TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, Criterion::Median, Criterion::Median},
      {TrainAlgorithm::Gbm, Task::Classification, TreeType::Randomized, Criterion::Auto, Criterion::SecondOrder},
      {TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious, Criterion::Auto, Criterion::SecondOrder},
  };
  for (const Case& c : cases) {
    const auto resolved = resolve_criterion(c.algorithm, c.task, c.tree_type, c.given);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    EXPECT_EQ(*resolved, c.resolved) << variant_name(c.tree_type) << " " << variant_name(c.given);
  }
  // Trained models record the resolved criterion.
  TrainConfig config = config_for(Task::Classification);
  config.tree_type = TreeType::Id3;
  auto model = train(make_table(30, Task::Classification), config);
  ASSERT_TRUE(model.has_value());
  // Metadata records the resolved criterion in lowercase, not Auto.
  EXPECT_EQ(model->training_metadata().criterion, "entropy");
}

// A single tree ignores `seed` and `max_features`.
TEST(TrainTest, SingleTreeIgnoresSeedAndMaxFeatures) {
  const data::Table table = make_table(60, Task::Regression);
  const auto plain = train(table, config_for(Task::Regression));
  TrainConfig config = config_for(Task::Regression);
  config.seed = 12345;
  // Both are values a forest would read.
  config.max_features = MaxFeatures::count(1);
  const auto configured = train(table, config);
  ASSERT_TRUE(plain.has_value() && configured.has_value());
  // The whole model is equal, so the single tree neither sampled features nor drew from the seed.
  EXPECT_EQ(*plain, *configured);
  // The model reports no max_features at all.
  EXPECT_EQ(configured->max_features(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Option flow

// What a trained single tree keeps of the settings its learner received, and the missing bin of
// its first (numeric) feature, which is the bin cap of the table the learner read.
struct GrownWith {
  // Defaults match a regression call on Cart with Auto criterion, which resolves to Mean.
  Task task = Task::Regression;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Mean;
  DecisionTreeOptions options;
  // Bin index of missing values for feature 0: 128 under automatic binning and 4 under fixed(4),
  // as the cases below set.
  std::uint16_t missing_bin = 0;
  bool operator==(const GrownWith&) const = default;
};

// Only a single classifier or regressor fills the result. Forests, boosting and other model kinds
// leave it empty, which is how the tests tell that no single tree was grown.
std::optional<GrownWith> grown_with(const Model& model) {
  std::optional<GrownWith> seen;
  std::visit(support::Overloaded{
                 [&](const DecisionTreeClassifier& tree) {
                   seen = GrownWith{Task::Classification, tree.tree_type, tree.criterion, tree.options};
                 },
                 [&](const DecisionTreeRegressor& tree) {
                   // The regressor keeps its kind rather than a tree type, so tree_type_of maps it
                   // back.
                   seen = GrownWith{Task::Regression, regressor::tree_type_of(tree.kind), tree.criterion,
                                    tree.options};
                 },
                 [](const auto&) {},
             },
             model.value);
  if (seen) {
    // Feature 0 is f0, numeric in make_table. at and get throw if the first feature is absent or
    // not numeric.
    seen->missing_bin =
        std::get<FeaturePreprocessing::Numeric>(model.feature_preprocessing().at(0).value).missing_bin;
  }
  return seen;
}

// Binds every field of TrainConfig in declaration order, so a new field stops this file from
// compiling until it is named here and given its case in the test below.
std::size_t train_config_field_count() {
  // The binding needs exactly as many names as TrainConfig has fields, so adding or removing a
  // field stops compilation here.
  [[maybe_unused]] const auto& [algorithm, task, tree_type, split_strategy, builder, criterion, histogram_bins,
                                physical_cores, max_depth, min_samples_split, min_samples_leaf, lookahead_depth,
                                lookahead_top_k, lookahead_weight, beam_width, n_trees, max_features, seed,
                                compute_oob, learning_rate, bootstrap, top_gradient_fraction,
                                other_gradient_fraction, missing_value_strategy, filter,
                                boosting_first_stage_retry_filter] = TrainConfig{};
  // Must equal the number of names bound above; the test compares it with its case count.
  return 26;
}

// Each field of the configuration, changed alone, shows up in what the single-tree learner
// received, or is one that a single tree does not read; a copy missed on the way fails its case.
TEST(TrainTest, EveryConfigurationFieldReachesTheLearner) {
  const support::ScopedPhysicalCoreCountOverride cores(8);
  // 3 features and 2 canary rounds: 9 binned columns.
  const data::Table table = make_table(40, Task::Classification);
  // One strategy per binned column, canary copies included: 3 real columns plus 3 for each of 2
  // canary rounds.
  const auto all_columns = [](MissingValueStrategy strategy) {
    return std::vector<MissingValueStrategy>(9, strategy);
  };
  // What the baseline regression call grows: defaults of every record, heuristic missing values on
  // all 9 columns, and the automatic bin cap.
  GrownWith defaults;
  defaults.options.missing_value_strategies = all_columns(MissingValueStrategy::Heuristic);
  defaults.missing_bin = 128;

  // For fields a single tree does not read, the grown settings must equal the defaults.
  const auto unchanged = [](GrownWith&) {};
  struct Case {
    const char* field;
    std::function<void(TrainConfig&)> change;
    // The learner's settings the change leads to, from the defaults; null when no single tree is
    // grown at all.
    std::function<void(GrownWith&)> grown;
  };
  const std::vector<Case> cases = {
      {"algorithm", [](TrainConfig& c) { c.algorithm = TrainAlgorithm::Rf; }, nullptr},
      {"task", [](TrainConfig& c) { c.task = Task::Classification; },
       [](GrownWith& g) {
         g.task = Task::Classification;
         // The task changes the resolved criterion too: Auto on a Cart classifier becomes Gini.
         g.criterion = Criterion::Gini;
       }},
      {"tree_type", [](TrainConfig& c) { c.tree_type = TreeType::Randomized; },
       [](GrownWith& g) { g.tree_type = TreeType::Randomized; }},
      {"split_strategy", [](TrainConfig& c) { c.split_strategy = SplitStrategy::Oblique; },
       [](GrownWith& g) { g.options.split_strategy = SplitStrategy::Oblique; }},
      {"builder", [](TrainConfig& c) { c.builder = TreeBuilder::Lookahead; },
       [](GrownWith& g) { g.options.builder = TreeBuilder::Lookahead; }},
      {"criterion", [](TrainConfig& c) { c.criterion = Criterion::Median; },
       [](GrownWith& g) { g.criterion = Criterion::Median; }},
      {"histogram_bins", [](TrainConfig& c) { c.histogram_bins = data::NumericBins::fixed(4); },
       [](GrownWith& g) { g.missing_bin = 4; }},
      // The thread count picks the pool and never changes the tree; refusing 0 shows it is read.
      {"physical_cores", [](TrainConfig& c) { c.physical_cores = 0; }, nullptr},
      {"max_depth", [](TrainConfig& c) { c.max_depth = 3; }, [](GrownWith& g) { g.options.max_depth = 3; }},
      {"min_samples_split", [](TrainConfig& c) { c.min_samples_split = 5; },
       [](GrownWith& g) { g.options.min_samples_split = 5; }},
      {"min_samples_leaf", [](TrainConfig& c) { c.min_samples_leaf = 2; },
       [](GrownWith& g) { g.options.min_samples_leaf = 2; }},
      {"lookahead_depth", [](TrainConfig& c) { c.lookahead_depth = 2; },
       [](GrownWith& g) { g.options.lookahead_depth = 2; }},
      {"lookahead_top_k", [](TrainConfig& c) { c.lookahead_top_k = 3; },
       [](GrownWith& g) { g.options.lookahead_top_k = 3; }},
      {"lookahead_weight", [](TrainConfig& c) { c.lookahead_weight = 0.5; },
       [](GrownWith& g) { g.options.lookahead_weight = 0.5; }},
      {"beam_width", [](TrainConfig& c) { c.beam_width = 7; }, [](GrownWith& g) { g.options.beam_width = 7; }},
      {"n_trees", [](TrainConfig& c) { c.n_trees = 5; }, unchanged},
      {"max_features", [](TrainConfig& c) { c.max_features = MaxFeatures::count(1); }, unchanged},
      {"seed", [](TrainConfig& c) { c.seed = 99; }, unchanged},
      {"compute_oob", [](TrainConfig& c) { c.compute_oob = true; }, unchanged},
      {"learning_rate", [](TrainConfig& c) { c.learning_rate = 0.5; }, unchanged},
      {"bootstrap", [](TrainConfig& c) { c.bootstrap = true; }, unchanged},
      {"top_gradient_fraction", [](TrainConfig& c) { c.top_gradient_fraction = 0.3; }, unchanged},
      {"other_gradient_fraction", [](TrainConfig& c) { c.other_gradient_fraction = 0.3; }, unchanged},
      {"missing_value_strategy",
       [](TrainConfig& c) {
         c.missing_value_strategy = MissingValueStrategyConfig::global(MissingValueStrategy::Optimal);
       },
       [&](GrownWith& g) { g.options.missing_value_strategies = all_columns(MissingValueStrategy::Optimal); }},
      {"filter", [](TrainConfig& c) { c.filter = CanaryFilter::top_n(3); },
       [](GrownWith& g) { g.options.canary_filter = CanaryFilter::top_n(3); }},
      {"boosting_first_stage_retry_filter", [](TrainConfig& c) { c.boosting_first_stage_retry_filter.reset(); },
       unchanged},
  };
  // Ties the case list to the bound field count, so a new field without a case fails here.
  ASSERT_EQ(cases.size(), train_config_field_count());
  std::set<std::string> fields;
  for (const Case& c : cases) {
    // A duplicated field name would let the count match while another field goes untested.
    EXPECT_TRUE(fields.insert(c.field).second) << c.field << " has two cases";
  }

  const auto baseline = train(table, config_for(Task::Regression));
  ASSERT_TRUE(baseline.has_value()) << baseline.error().message();
  // The baseline must match the defaults before any single change is judged against them.
  ASSERT_EQ(grown_with(*baseline), defaults);
  for (const Case& c : cases) {
    TrainConfig config = config_for(Task::Regression);
    c.change(config);
    const auto trained = train(table, config);
    if (!c.grown) {
      // A case with no grown settings must be refused or yield a model other than a single tree:
      // Rf gives a forest and 0 cores is refused.
      EXPECT_FALSE(trained.has_value() && grown_with(*trained).has_value()) << c.field;
      continue;
    }
    ASSERT_TRUE(trained.has_value()) << c.field << ": " << trained.error().message();
    GrownWith expected = defaults;
    c.grown(expected);
    // Only the settings the case names may differ from the defaults.
    EXPECT_EQ(grown_with(*trained), expected) << c.field;
  }
}

// Every tree type, builder and split strategy the checks let through trains a model that
// predicts its training rows as it predicts its training table.
TEST(TrainTest, EveryTreeTypeBuilderAndSplitStrategyTrains) {
  const data::Table classification = make_table(40, Task::Classification);
  const data::Table regression = make_table(40, Task::Regression);
  const data::Table small_classification = make_table(16, Task::Classification, data::NumericBins::automatic(), 0);
  const data::Table small_regression = make_table(16, Task::Regression, data::NumericBins::automatic(), 0);
  for (const Task task : {Task::Classification, Task::Regression}) {
    for (const TreeType tree_type :
         {TreeType::Id3, TreeType::C45, TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
      for (const TreeBuilder builder :
           {TreeBuilder::Greedy, TreeBuilder::Lookahead, TreeBuilder::Beam, TreeBuilder::Optimal}) {
        for (const SplitStrategy strategy : {SplitStrategy::AxisAligned, SplitStrategy::Oblique}) {
          // Regression is refused for Id3 and C45.
          const bool regression_refused = task == Task::Regression && (tree_type == TreeType::Id3 ||
                                                                       tree_type == TreeType::C45);
          // Oblique splits are accepted only for Cart and Randomized trees.
          const bool oblique_refused = strategy == SplitStrategy::Oblique && tree_type != TreeType::Cart &&
                                       tree_type != TreeType::Randomized;
          if (regression_refused || oblique_refused) {
            continue;
          }
          const std::string name = std::string(variant_name(task)) + "/" +
                                   std::string(variant_name(tree_type)) + "/" +
                                   std::string(variant_name(builder)) + "/" +
                                   std::string(variant_name(strategy));
          TrainConfig config = config_for(task);
          config.tree_type = tree_type;
          config.builder = builder;
          config.split_strategy = strategy;
          // A depth of 3 with two-level lookahead keeps every combination small.
          config.max_depth = 3;
          config.lookahead_depth = 2;
          // The optimal builder ranks every oblique pair without a depth limit: a small table without
  // canaries keeps it quick.
          const bool exhaustive = builder == TreeBuilder::Optimal && strategy == SplitStrategy::Oblique;
          const data::Table& table = task == Task::Classification ? (exhaustive ? small_classification : classification)
                                                                  : (exhaustive ? small_regression : regression);
          auto model = train(table, config);
          ASSERT_TRUE(model.has_value()) << name << ": " << model.error().message();
          EXPECT_EQ(model->task(), task) << name;
          // Metadata names the tree type in lowercase form.
          EXPECT_EQ(model->training_metadata().tree_type, lowercase_name(tree_type)) << name;
          // predict_table and predict_prepared_table must return the same result for each
          // combination.
          EXPECT_EQ(predict_table(*model, table), predict_prepared_table(*model, table)) << name;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Re-binning

TEST(TrainingTableRefTest, RebinningReplacesNumericColumnsAndTheirCanaries) {
  // Built with 8 fixed bins and 2 canary rounds, then re-binned automatically: the table keeps its
  // cap of 8 while the reference reports 128.
  const data::Table table = make_table(50, Task::Regression, data::NumericBins::fixed(8), 2);
  const auto ref = TrainingTableRef::rebin(table, data::NumericBins::automatic());
  ASSERT_TRUE(ref.is_rebinned());
  EXPECT_EQ(table.numeric_bin_cap(), 8);
  EXPECT_EQ(ref.numeric_bin_cap(), 128);
  // One optional replacement per binned column, canaries included.
  ASSERT_EQ(ref.replacement_columns().size(), table.binned_feature_count());

  // f0 and f2 are numeric; f1 is binary and keeps the table's columns (its canaries too).
  for (std::size_t column = 0; column < table.binned_feature_count(); ++column) {
    const std::size_t source = table.binned_column_kind(column).source_feature();
    // Columns sourced from f1, the binary feature, have no replacement: column 1 and its canaries
    // at 4 and 7.
    EXPECT_EQ(ref.replacement_columns()[column].has_value(), source != 1) << column;
  }
  std::vector<double> f0;
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    f0.push_back(table.feature_value(0, row));
  }
  // The expected bins of f0 come straight from its raw values under automatic binning.
  const auto expected_f0 = data::numeric_bins(f0, data::NumericBins::automatic());
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    EXPECT_EQ(ref.binned_value(0, row), expected_f0[row]) << row;
    if (std::isnan(f0[row])) {
      // A missing f0 lands in bin 128, the missing bin equal to the new cap.
      EXPECT_EQ(ref.binned_value(0, row), 128) << row;
    }
    EXPECT_EQ(ref.binned_value(1, row), table.binned_value(1, row)) << row;
    // Raw values pass through unchanged; total_cmp lets a NaN compare equal to the same NaN.
    EXPECT_TRUE(std::is_eq(support::total_cmp(ref.feature_value(0, row), table.feature_value(0, row)))) << row;
  }
  // Column 3 + 3 * round + feature holds canary round `round` of `feature`, shuffled afresh.
  for (std::size_t round = 0; round < 2; ++round) {
    // Round 0 of f0 is column 3 and round 1 is column 6.
    const std::size_t column = 3 + 3 * round;
    std::vector<std::uint16_t> shuffled = expected_f0;
    // Shuffled by round, so each round's column must equal this permutation of the new f0 bins.
    data::shuffle_canary_values(std::span<std::uint16_t>(shuffled), round, 0);
    for (std::size_t row = 0; row < table.n_rows(); ++row) {
      ASSERT_EQ(ref.binned_value(column, row), shuffled[row]) << "round " << round << " row " << row;
    }
  }
  // The hot-loop storage agrees with the cell reads.
  for (std::size_t column = 0; column < table.binned_feature_count(); ++column) {
    const data::BinnedColumnData data = ref.binned_column_data(column);
    if (ref.replacement_columns()[column]) {
      // Replaced columns are stored as 16-bit bins, and each entry must equal the cell read.
      ASSERT_EQ(data.layout, data::BinnedColumnData::Layout::U16) << column;
      for (std::size_t row = 0; row < table.n_rows(); ++row) {
        EXPECT_EQ(data.u16[row], ref.binned_value(column, row)) << column;
      }
    }
  }
  // The plain reference wraps the table unchanged and keeps its cap of 8.
  EXPECT_FALSE(TrainingTableRef::plain(table).is_rebinned());
  EXPECT_EQ(TrainingTableRef::plain(table).numeric_bin_cap(), 8);
}

TEST(TrainTest, HistogramBinsTrainOnTheRebinnedTable) {
  const data::Table table = make_table(60, Task::Regression);
  TrainConfig config = config_for(Task::Regression);
  config.histogram_bins = data::NumericBins::fixed(4);
  auto model = train(table, config);
  ASSERT_TRUE(model.has_value());
  // The model's bins are the re-binned ones: at most 4 numeric bins, missing values in bin 4.
  const auto ref = TrainingTableRef::rebin(table, data::NumericBins::fixed(4));
  EXPECT_EQ(model->feature_preprocessing(), capture_feature_preprocessing(ref));
  const auto& f0 = std::get<FeaturePreprocessing::Numeric>(model->feature_preprocessing()[0].value);
  EXPECT_EQ(f0.missing_bin, 4);
  EXPECT_LE(f0.boundaries.size(), 4u);
  // And the same re-binned table given as a plain table trains the same tree.
  TrainConfig plain_config = config_for(Task::Regression);
  // The re-binned reference, trained as a plain table with no histogram_bins, must give an equal
  // model, so re-binning inside train adds nothing else.
  EXPECT_EQ(train(ref, plain_config), model);
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST(TrainTest, ThreadCountIsTheRequestCappedAtThePhysicalCores) {
  const support::ScopedPhysicalCoreCountOverride cores(4);
  struct Case {
    const char* name;
    std::optional<std::size_t> requested;
    std::size_t threads;
  };
  // With 4 cores, no request uses all 4, requests up to 4 are kept, and 64 is capped at 4.
  const Case cases[] = {{"absent", std::nullopt, 4}, {"one", 1, 1}, {"three", 3, 3}, {"equal", 4, 4},
                        {"above", 64, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_thread_count(c.requested), c.threads) << c.name;
  }
  // Zero is refused, and the error carries the available count of 4.
  EXPECT_EQ(resolve_thread_count(0).error(), (TrainError{TrainError::InvalidPhysicalCoreCount{0, 4}}));
  EXPECT_EQ(resolve_thread_count(0).error().message(),
            "Requested 0 physical cores, but the available physical core count is 4.");
}

TEST(TrainTest, WorkRunsInAPoolOfExactlyTheThreadCount) {
  // Zero and one thread build no pool and pass a null pool to the work. Two or more build a pool
  // of exactly that size and run the work on one of its workers.
  for (const std::size_t threads : {0u, 1u, 2u, 5u}) {
    std::atomic<bool> on_worker{false};
    auto seen = run_with_parallelism(threads, [&](support::Pool* pool) -> std::expected<std::size_t, TrainError> {
      on_worker = pool != nullptr && pool->is_worker_thread();
      return pool == nullptr ? 0 : pool->thread_count();
    });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, threads < 2 ? 0 : threads) << threads;
    EXPECT_EQ(on_worker.load(), threads >= 2) << threads;
  }
}

TEST(TrainTest, PoolThatCannotBeBuiltIsReportedAndTheWorkDoesNotRun) {
  // While this guard lives, starting a pool thread fails, so building the pool reports an error.
  const support::pool_detail::ScopedThreadStartFailure failure(1);
  bool ran = false;
  auto result = run_with_parallelism(3, [&](support::Pool*) -> std::expected<int, TrainError> {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<TrainError::ThreadPoolBuildFailed>(result.error().value));
  const std::string message = result.error().message();
  // rfind at position 0 checks that the message starts with the fixed prefix; the size check
  // requires a reason after it.
  EXPECT_EQ(message.rfind("Failed to build training thread pool: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("Failed to build training thread pool: .").size()) << message;

  // Through train: one thread builds no pool, so it trains regardless.
  TrainConfig config = config_for(Task::Regression);
  EXPECT_TRUE(train(make_table(20, Task::Regression), config).has_value());
  config.physical_cores = 3;
  // With 8 cores detected the request of 3 is kept, so train needs a pool and fails to build it.
  const support::ScopedPhysicalCoreCountOverride cores(8);
  auto failed = train(make_table(20, Task::Regression), config);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(std::holds_alternative<TrainError::ThreadPoolBuildFailed>(failed.error().value));
}

// ---------------------------------------------------------------------------------------------
// Raw values

// The rows of `make_table` with two classes, built keeping the raw values or not.
data::Table make_boosting_table(std::size_t n, Task task, data::RawValues raw) {
  // No canaries in the source. Its feature values are read back raw, and the table is rebuilt with
  // 2 canary rounds and the chosen raw-value setting.
  const data::Table table = make_table(n, task, data::NumericBins::automatic(), 0);
  Rows rows(n);
  std::vector<double> targets(n);
  for (std::size_t row = 0; row < n; ++row) {
    for (std::size_t feature = 0; feature < table.n_features(); ++feature) {
      rows[row].push_back(table.feature_value(feature, row));
    }
    const double target = table.target_value(row);
    // Classes 1 and 2 merge into 1, leaving a binary target for boosting classification.
    targets[row] = task == Task::Classification ? (target > 0.0 ? 1.0 : 0.0) : target;
  }
  auto built = data::Table::with_options(std::move(rows), std::move(targets), 2, data::NumericBins::automatic(),
                                         nullptr, raw);
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

// Boosting on axis-aligned splits reads bins alone, so a table without raw values trains the
// same model, whatever the stage settings; every other training keeps the raw values.
TEST(TrainTest, BoostingOnTheBinsAloneTrainsWithoutRawValues) {
  const support::ScopedPhysicalCoreCountOverride cores(8);
  struct Case {
    std::string name;
    std::function<void(TrainConfig&)> set;
    // When set, both tables are wrapped in the same row weights.
    bool weighted = false;
  };
  const std::vector<Case> cases = {
      {"cart", [](TrainConfig&) {}},
      {"randomized", [](TrainConfig& c) { c.tree_type = TreeType::Randomized; }},
      {"oblivious", [](TrainConfig& c) { c.tree_type = TreeType::Oblivious; }},
      {"lookahead", [](TrainConfig& c) { c.builder = TreeBuilder::Lookahead; }},
      {"beam", [](TrainConfig& c) { c.builder = TreeBuilder::Beam; }},
      {"every row and feature",
       [](TrainConfig& c) {
         // A top fraction of 1 with no other fraction keeps every row, and all features are
         // offered.
         c.top_gradient_fraction = 1.0;
         c.other_gradient_fraction = 0.0;
         c.max_features = MaxFeatures::all();
       }},
      {"bootstrap", [](TrainConfig& c) { c.bootstrap = true; }},
      {"optimal missing values",
       [](TrainConfig& c) { c.missing_value_strategy = MissingValueStrategyConfig::global(MissingValueStrategy::Optimal); }},
      {"weights on two threads", [](TrainConfig& c) { c.physical_cores = 2; }, true},
  };
  for (const Task task : {Task::Classification, Task::Regression}) {
    const data::Table kept = make_boosting_table(200, task, data::RawValues::Keep);
    const data::Table dropped = make_boosting_table(200, task, data::RawValues::Drop);
    ASSERT_TRUE(kept.is_dense() && dropped.is_dense());
    // The dropped table holds no raw values for f0.
    ASSERT_TRUE(dropped.numeric_feature_values(0).empty());
    std::vector<double> weights(kept.n_rows());
    // Weights cycle 0.5, 1.5, 2.5, 3.5.
    for (std::size_t row = 0; row < weights.size(); ++row) weights[row] = 0.5 + static_cast<double>(row % 4);
    for (const Case& c : cases) {
      const std::string name = std::string(variant_name(task)) + " " + c.name;
      TrainConfig config = config_for(task);
      config.algorithm = TrainAlgorithm::Gbm;
      config.n_trees = 6;
      config.max_depth = 3;
      c.set(config);
      // Each of these configurations must read bins only, which is what makes the dropped table
      // enough.
      ASSERT_EQ(raw_values_read_by(config), data::RawValues::Drop) << name;
      const data::WeightedTable weighted_kept(weights, kept);
      const data::WeightedTable weighted_dropped(weights, dropped);
      auto expected = train(c.weighted ? static_cast<const data::TableAccess&>(weighted_kept) : kept, config);
      auto actual = train(c.weighted ? static_cast<const data::TableAccess&>(weighted_dropped) : dropped, config);
      ASSERT_TRUE(expected.has_value() && actual.has_value()) << name;
      // Equal models show that nothing in these boosting runs reached for the raw values.
      EXPECT_EQ(*actual, *expected) << name;
    }
  }

  // Configurations that must keep raw values: single trees, forests, oblique boosting, and
  // re-binning, which recomputes bins from raw values as the re-binning test above shows.
  const std::vector<Case> keeping = {
      {"a single tree", [](TrainConfig& c) { c.algorithm = TrainAlgorithm::Dt; }},
      {"a forest", [](TrainConfig& c) { c.algorithm = TrainAlgorithm::Rf; }},
      {"oblique boosting", [](TrainConfig& c) { c.split_strategy = SplitStrategy::Oblique; }},
      {"re-binned boosting", [](TrainConfig& c) { c.histogram_bins = data::NumericBins::fixed(8); }},
  };
  for (const Case& c : keeping) {
    TrainConfig config = config_for(Task::Regression);
    config.algorithm = TrainAlgorithm::Gbm;
    c.set(config);
    EXPECT_EQ(raw_values_read_by(config), data::RawValues::Keep) << c.name;
  }
}

TEST(TrainTest, ThreadCountDoesNotChangeTheModel) {
  const support::ScopedPhysicalCoreCountOverride cores(8);
  struct Case {
    const char* name;
    Task task;
    TreeType tree_type;
    TreeBuilder builder;
    SplitStrategy strategy;
  };
  const Case cases[] = {
      {"classification cart", Task::Classification, TreeType::Cart, TreeBuilder::Greedy, SplitStrategy::AxisAligned},
      {"classification c45 lookahead", Task::Classification, TreeType::C45, TreeBuilder::Lookahead,
       SplitStrategy::AxisAligned},
      {"classification oblivious", Task::Classification, TreeType::Oblivious, TreeBuilder::Greedy,
       SplitStrategy::AxisAligned},
      {"regression cart oblique", Task::Regression, TreeType::Cart, TreeBuilder::Beam, SplitStrategy::Oblique},
      {"regression randomized", Task::Regression, TreeType::Randomized, TreeBuilder::Greedy,
       SplitStrategy::AxisAligned},
      {"regression oblivious", Task::Regression, TreeType::Oblivious, TreeBuilder::Greedy,
       SplitStrategy::AxisAligned},
  };
  for (const Case& c : cases) {
    const data::Table table = make_table(300, c.task);
    std::optional<Model> first;
    // Requests of 1, 2, 8 and 64 cores and none, under 8 detected cores. Both 64 and an absent
    // request resolve to 8, and 1 runs without a pool.
    for (const std::optional<std::size_t> cores_requested :
         {std::optional<std::size_t>(1), std::optional<std::size_t>(2), std::optional<std::size_t>(8),
          std::optional<std::size_t>(64), std::optional<std::size_t>()}) {
      TrainConfig config = config_for(c.task);
      config.tree_type = c.tree_type;
      config.builder = c.builder;
      config.split_strategy = c.strategy;
      config.physical_cores = cores_requested;
      auto model = train(table, config);
      ASSERT_TRUE(model.has_value()) << c.name << ": " << model.error().message();
      if (!first) {
        // The first model becomes the reference that every later thread count must equal.
        first = std::move(*model);
      } else {
        // An absent request prints as 0 cores.
        EXPECT_EQ(*model, *first) << c.name << " with " << cores_requested.value_or(0) << " cores";
      }
    }
  }
}

}  // namespace
}  // namespace veltrane::training
