/*
 * Trains random forests through training::train and RandomForest::train, then checks refusal
 * order, max-features resolution, member seeds, metadata, predictions, shared class labels,
 * out-of-bag scores and independence from the thread count. To check members one by one, the
 * helpers replay each member's bootstrap sample with BootstrapSampler and member_seed. They train
 * a single tree on that sample, seen through NoCanaryTable and SampledTable, and compare it with
 * the forest's own member wrapped as a one-tree Model. When no seed is configured, the forest
 * trains with kDefaultSeed.
 */
#include "core/forest/random_forest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/forest/sampled_table.h"
#include "core/model/model.h"
#include "core/package/introspection.h"
#include "core/package/model_to_ir.h"
#include "core/sampling/bootstrap.h"
#include "core/training/training.h"
#include "data/table.h"
#include "data/table_views.h"
#include "support/float_order.h"
#include "support/pool.h"
#include "../model/predictions.h"

namespace veltrane::forest {
namespace {

using core::MaxFeatures;
using core::Model;
using core::Task;
using core::TrainAlgorithm;
using training::TrainConfig;
using training::TrainError;

using Rows = std::vector<std::vector<double>>;

// Used both as a missing feature value and as a target the forest must refuse.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The seed the forest uses when none is configured, as
// AbsentSeedTrainsWithTheDefaultSeedButReportsNone checks.
constexpr std::uint64_t kDefaultSeed = 0x5EEDF0E57ULL;

// Four features (f1 binary, f0 with missing values); three classes or a real target.
data::Table make_table(std::size_t n, Task task, std::size_t canaries = 2) {
  Rows rows;
  std::vector<double> targets;
  for (std::size_t i = 0; i < n; ++i) {
    // f0 is missing at rows 6, 17, 28 and so on. Elsewhere it runs from 0 to 12 in steps of 1/8;
    // row 3 gives 123 mod 97 = 26, so 3.25.
    const double f0 = i % 11 == 6 ? kNaN : static_cast<double>((i * 41) % 97) / 8.0;
    // Since 7 and 3 share no factor, f1 is 1 exactly when i is a multiple of 3.
    const double f1 = (i * 7) % 3 == 0 ? 1.0 : 0.0;
    const double f2 = static_cast<double>((i * 29) % 31) - 15.0;
    const double f3 = static_cast<double>((i * 13) % 23);
    rows.push_back({f0, f1, f2, f3});
    // A missing f0 counts as 5 in the targets, which places those rows below the class-2 threshold
    // of 7.
    const double x0 = std::isnan(f0) ? 5.0 : f0;
    if (task == Task::Classification) {
      // Row 3 has x0 = 3.25 and f1 = 1, so class 1. Row 7 has x0 = 93 / 8 = 11.625, so class 2.
      targets.push_back(x0 > 7.0 ? 2.0 : (f1 == 1.0 || f2 > 6.0 ? 1.0 : 0.0));
    } else {
      // Row 3 gives 4.875 + 4 + 2 + 1.6 = 12.475, and row 7 gives 17.4375 + 0 + 2 + 2.2 = 21.6375.
      // These are the two targets the weighted test depends on.
      targets.push_back(1.5 * x0 + 4.0 * f1 + (f2 > 0 ? 2.0 : -2.0) + 0.1 * f3);
    }
  }
  auto table = data::Table::with_options(std::move(rows), std::move(targets), canaries, data::NumericBins::automatic());
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// Unlike make_table, it adds no canary rounds by default.
data::Table table_of(Rows rows, std::vector<double> targets, std::size_t canaries = 0) {
  auto table = data::Table::with_options(std::move(rows), std::move(targets), canaries, data::NumericBins::automatic());
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// Depth 5 and one core; the tree count and task vary per test.
TrainConfig forest_config(Task task, std::size_t n_trees) {
  TrainConfig config;
  config.algorithm = TrainAlgorithm::Rf;
  config.task = task;
  config.n_trees = n_trees;
  config.max_depth = 5;
  config.physical_cores = 1;
  return config;
}

// Reports a training error's message before the dereference.
Model train_forest(const data::TableAccess& table, const TrainConfig& config) {
  auto model = training::train(table, config);
  EXPECT_TRUE(model.has_value()) << model.error().message();
  return std::move(*model);
}

// std::get throws if the model does not hold a forest.
const RandomForest& forest_of(const Model& model) { return std::get<RandomForest>(model.value); }

// Each member as a single-tree model, to ask it what a model answers.
std::vector<Model> member_models(RandomForest forest) {
  std::vector<Model> models;
  std::visit(
      [&](auto& trees) {
        for (auto& tree : trees) {
          models.emplace_back(std::move(tree));
        }
      },
      forest.members);
  return models;
}

// One tree trained with the settings, as a model; none when training fails.
std::optional<Model> train_member_model(const data::TableAccess& table, const tree::SingleTreeSettings& settings) {
  auto single = tree::train_single_tree(table, settings);
  if (!single) {
    return std::nullopt;
  }
  // The trained result is itself a variant of tree kinds, and each alternative becomes a Model.
  return std::visit([](auto& trained) { return Model(std::move(trained)); }, *single);
}

// The options `random_forest_options` builds from a configuration, with the resolved criterion.
RandomForestOptions options_for(const data::TableAccess& table, Task task, std::size_t n_trees) {
  RandomForestOptions options;
  options.member.task = task;
  options.n_trees = n_trees;
  // Classification resolves to Gini and regression to Mean, the criteria the forest resolves for
  // itself.
  options.member.criterion = task == Task::Classification ? core::Criterion::Gini : core::Criterion::Mean;
  options.member.options.max_depth = 5;
  // One Heuristic strategy for each binned column, canary columns included.
  options.member.options.missing_value_strategies.assign(table.binned_feature_count(),
                                                         core::MissingValueStrategy::Heuristic);
  return options;
}

// Replays a member's bootstrap draw from its derived seed and keeps the rows it left out.
std::vector<std::size_t> out_of_bag_rows(std::size_t n_rows, std::uint64_t forest_seed, std::size_t member) {
  return sampling::BootstrapSampler{n_rows}.sample_with_oob(member_seed(forest_seed, member)).out_of_bag;
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST(RandomForestTest, RefusesZeroTreesAndZeroFeaturesInThatOrder) {
  const data::Table table = make_table(20, Task::Regression);
  struct Case {
    const char* name;
    std::size_t n_trees;
    MaxFeatures max_features;
    ForestError error;
    std::string message;
  };
  const Case cases[] = {
      {"no trees", 0, MaxFeatures::automatic(), {ForestError::InvalidTreeCount{0}},
       "Random forest requires at least one tree. Received 0."},
      {"no trees and no features", 0, MaxFeatures::count(0), {ForestError::InvalidTreeCount{0}},
       "Random forest requires at least one tree. Received 0."},
      {"no features", 3, MaxFeatures::count(0), {ForestError::InvalidMaxFeatures{0}},
       "max_features must be at least 1 when provided as an integer. Received 0."},
  };
  for (const Case& c : cases) {
    RandomForestOptions options = options_for(table, Task::Regression, c.n_trees);
    options.max_features = c.max_features;
    // A null pool trains serially.
    const auto forest = RandomForest::train(table, options, nullptr);
    ASSERT_FALSE(forest.has_value()) << c.name;
    EXPECT_EQ(forest.error(), c.error) << c.name;
    EXPECT_EQ(forest.error().message(), c.message) << c.name;
  }
}

// Every target is checked before any member trains, at its training row, whether or not a member's
// sample draws it, and the forest reports it as a single tree on the same table does.
TEST(RandomForestTest, RefusesABadTargetAtItsTrainingRowOnAnyThreadCount) {
  const std::size_t n = 30;
  // Builds 30 rows whose targets are i mod 3, except that one chosen row gets the bad value.
  const auto rows_with = [&](std::size_t bad_row, double bad) {
    std::vector<double> targets;
    for (std::size_t i = 0; i < n; ++i) {
      targets.push_back(i == bad_row ? bad : static_cast<double>(i % 3));
    }
    Rows rows;
    for (std::size_t i = 0; i < n; ++i) {
      rows.push_back({static_cast<double>(i), static_cast<double>((i * 7) % 5)});
    }
    return table_of(std::move(rows), std::move(targets));
  };
  // A row that the one member's sample never draws, and one that it draws at another position.
  const std::vector<std::size_t> left_out = out_of_bag_rows(n, kDefaultSeed, 0);
  ASSERT_FALSE(left_out.empty());
  // Member 0's seed equals the forest seed (see MemberSeedsMixTheIndexIntoTheForestSeed), so this
  // is member 0's sample.
  const std::vector<std::size_t> drawn = sampling::BootstrapSampler{n}.sample_with_oob(kDefaultSeed).sample;
  std::size_t moved = 0;
  // Finds the first sample position that holds a row other than its own index and whose row is
  // drawn only once. A bad target there sits at a different sample position from its training row,
  // so the message must name the training row.
  while (moved < n && (drawn[moved] == moved || std::count(drawn.begin(), drawn.end(), drawn[moved]) != 1)) {
    ++moved;
  }
  ASSERT_LT(moved, n);
  const double inf = std::numeric_limits<double>::infinity();
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  struct Case {
    const char* name;
    data::Table table;
    Task task;
    std::size_t n_trees;
    std::string message;
  };
  const Case cases[] = {
      {"regression, never drawn", rows_with(left_out.front(), kNaN), Task::Regression, 1,
       "Regression targets must be finite values. Found NaN at row " + std::to_string(left_out.front()) + "."},
      {"regression, drawn elsewhere", rows_with(drawn[moved], kNaN), Task::Regression, 1,
       "Regression targets must be finite values. Found NaN at row " + std::to_string(drawn[moved]) + "."},
      {"regression, many members", rows_with(17, -inf), Task::Regression, 9,
       "Regression targets must be finite values. Found -inf at row 17."},
      {"classification, never drawn", rows_with(left_out.front(), kNaN), Task::Classification, 1,
       "Classification targets must be finite values. Found NaN at row " + std::to_string(left_out.front()) + "."},
      {"classification, many members", rows_with(4, inf), Task::Classification, 9,
       "Classification targets must be finite values. Found inf at row 4."},
      {"no rows", table_of({}, {}), Task::Classification, 5, "Cannot train on an empty target vector."},
  };
  for (const Case& c : cases) {
    // Each case runs once serially and once on a three-thread pool.
    for (support::Pool* p : {static_cast<support::Pool*>(nullptr), pool->get()}) {
      const auto forest = RandomForest::train(c.table, options_for(c.table, c.task, c.n_trees), p);
      ASSERT_FALSE(forest.has_value()) << c.name;
      EXPECT_EQ(forest.error().message(), c.message) << c.name;
    }
    // A single decision tree on the same table must give the identical message.
    TrainConfig single = forest_config(c.task, 1);
    single.algorithm = TrainAlgorithm::Dt;
    const auto tree = training::train(c.table, single);
    ASSERT_FALSE(tree.has_value()) << c.name;
    EXPECT_EQ(tree.error().message(), c.message) << c.name;
  }
}

TEST(RandomForestTest, FailingMemberReturnsItsOwnErrorOnAnyThreadCount) {
  // A criterion that no classification tree takes: every member refuses it.
  const data::Table table = make_table(20, Task::Classification);
  RandomForestOptions options = options_for(table, Task::Classification, 5);
  options.member.criterion = core::Criterion::Mean;
  // The forest wraps the member's own single-tree error unchanged and does not replace it.
  const ForestError expected{ForestError::Tree{{tree::SingleTreeError::UnsupportedConfiguration{
      Task::Classification, core::TreeType::Cart, core::Criterion::Mean}}}};
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  for (support::Pool* p : {static_cast<support::Pool*>(nullptr), pool->get()}) {
    const auto forest = RandomForest::train(table, options, p);
    ASSERT_FALSE(forest.has_value());
    EXPECT_EQ(forest.error(), expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Settings

TEST(RandomForestTest, MaxFeaturesResolveAgainstBinnedColumnsLessCanaryRounds) {
  struct Case {
    const char* name;
    MaxFeatures max_features;
    Task task;
    std::size_t w;
    std::size_t resolved;
  };
  // 10 real features and 2 canary rounds: w = 30 - 2 = 28.
  const Case cases[] = {
      {"count above w", MaxFeatures::count(1000), Task::Regression, 28, 28},
      {"count below w", MaxFeatures::count(3), Task::Regression, 28, 3},
      {"auto regression", MaxFeatures::automatic(), Task::Regression, 28, 9},
      {"auto classification", MaxFeatures::automatic(), Task::Classification, 28, 5},
      {"all", MaxFeatures::all(), Task::Classification, 28, 28},
      {"sqrt", MaxFeatures::sqrt(), Task::Regression, 28, 5},
      {"third", MaxFeatures::third(), Task::Classification, 28, 9},
      {"sqrt of a square", MaxFeatures::sqrt(), Task::Regression, 49, 7},
      {"third raised to one", MaxFeatures::third(), Task::Regression, 2, 1},
      {"no columns", MaxFeatures::all(), Task::Regression, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_max_features(c.max_features, c.task, c.w), c.resolved) << c.name;
  }

  // The same resolutions reach the trained forest on such a table.
  Rows rows;
  std::vector<double> targets;
  for (std::size_t i = 0; i < 40; ++i) {
    std::vector<double> row;
    for (std::size_t f = 0; f < 10; ++f) {
      row.push_back(static_cast<double>((i * (f + 3)) % 17));
    }
    rows.push_back(std::move(row));
    targets.push_back(static_cast<double>(i % 2));
  }
  // Ten features and two canary rounds make 30 binned columns.
  const data::Table table = table_of(rows, targets, 2);
  ASSERT_EQ(table.binned_feature_count(), 30u);
  // Only cases whose w is 28 match this table, and of those, cases 0, 2 and 3 are trained.
  for (const Case& c : {cases[0], cases[2], cases[3]}) {
    TrainConfig config = forest_config(c.task, 2);
    config.max_features = c.max_features;
    const Model model = train_forest(table, config);
    EXPECT_EQ(model.max_features(), c.resolved) << c.name;
    EXPECT_EQ(forest_of(model).max_features, c.resolved) << c.name;
  }
}

TEST(RandomForestTest, MemberSeedsMixTheIndexIntoTheForestSeed) {
  // With index 0, the product with the constant is 0 and so is its rotation, leaving the seed
  // unchanged. Every other index XORs the seed with rotl(index × constant, 17).
  EXPECT_EQ(member_seed(kDefaultSeed, 0), kDefaultSeed);
  EXPECT_EQ(member_seed(0, 1), std::rotl(0x9E3779B97F4A7C15ULL, 17));
  EXPECT_EQ(member_seed(12345, 3), 12345ULL ^ std::rotl(3 * 0x9E3779B97F4A7C15ULL, 17));
}

// Each member is the tree of its own bootstrap sample, in draw order, seen without canaries and
// trained with its own seed, the forest's resolved feature count and the top-1 canary filter. For
// every learner the forest may hand it, whether or not it reads the sample in another order.
TEST(RandomForestTest, MembersAreTheTreesOfTheirOwnSamples) {
  struct Case {
    const char* name;
    Task task;
    core::TreeType tree_type;
    core::TreeBuilder builder;
    core::SplitStrategy split_strategy;
    bool weighted;
  };
  using core::SplitStrategy;
  using core::TreeBuilder;
  using core::TreeType;
  const Case cases[] = {
      {"classification cart", Task::Classification, TreeType::Cart, TreeBuilder::Greedy, SplitStrategy::AxisAligned,
       false},
      {"classification randomized lookahead", Task::Classification, TreeType::Randomized, TreeBuilder::Lookahead,
       SplitStrategy::AxisAligned, false},
      {"classification beam", Task::Classification, TreeType::Cart, TreeBuilder::Beam, SplitStrategy::AxisAligned,
       false},
      {"classification weighted", Task::Classification, TreeType::Cart, TreeBuilder::Greedy,
       SplitStrategy::AxisAligned, true},
      {"classification oblique", Task::Classification, TreeType::Cart, TreeBuilder::Greedy, SplitStrategy::Oblique,
       false},
      {"classification c45", Task::Classification, TreeType::C45, TreeBuilder::Greedy, SplitStrategy::AxisAligned,
       false},
      {"classification oblivious", Task::Classification, TreeType::Oblivious, TreeBuilder::Greedy,
       SplitStrategy::AxisAligned, false},
      {"regression cart", Task::Regression, TreeType::Cart, TreeBuilder::Greedy, SplitStrategy::AxisAligned, false},
      {"regression randomized weighted", Task::Regression, TreeType::Randomized, TreeBuilder::Greedy,
       SplitStrategy::AxisAligned, true},
  };
  for (const Case& c : cases) {
    const data::Table base = make_table(50, c.task);
    std::vector<double> weights(base.n_rows());
    for (std::size_t r = 0; r < weights.size(); ++r) {
      // Weights cycle through 0.5, 1.5, 2.5 and 3.5.
      weights[r] = 0.5 + static_cast<double>(r % 4);
    }
    const data::WeightedTable weighted(weights, base);
    const data::TableAccess& table = c.weighted ? static_cast<const data::TableAccess&>(weighted) : base;
    TrainConfig config = forest_config(c.task, 3);
    config.tree_type = c.tree_type;
    config.builder = c.builder;
    config.split_strategy = c.split_strategy;
    config.seed = 77;
    config.max_features = MaxFeatures::count(2);
    config.filter = core::CanaryFilter::top_n(4);  // not read by a forest
    const Model model = train_forest(table, config);
    const RandomForest& forest = forest_of(model);
    ASSERT_EQ(forest.member_count(), 3u) << c.name;
    const std::vector<Model> members = member_models(forest);

    tree::SingleTreeSettings settings;
    settings.task = c.task;
    settings.tree_type = c.tree_type;
    // The criterion is resolved the same way the forest resolves Auto for its members.
    settings.criterion = *training::resolve_criterion(TrainAlgorithm::Rf, c.task, c.tree_type, core::Criterion::Auto);
    settings.options = training::decision_tree_options(
        config, std::vector<core::MissingValueStrategy>(table.binned_feature_count(),
                                                        core::MissingValueStrategy::Heuristic));
    // The forest's resolved count, from MaxFeatures::count(2).
    settings.options.max_features = 2;
    // Members filter with top 1 whatever the configuration asks for.
    settings.options.canary_filter = core::CanaryFilter::top_n(1);
    settings.ensemble.feature_preprocessing = forest.feature_preprocessing;
    if (c.task == Task::Classification) {
      // Every member receives the whole table's class list, not the labels found in its own
      // sample.
      settings.ensemble.class_labels = std::vector<double>{0.0, 1.0, 2.0};
    }
    // Members see the table without canary columns. SampledTable presents the drawn rows in draw
    // order, repeats included.
    const NoCanaryTable no_canaries(table);
    for (std::size_t i = 0; i < members.size(); ++i) {
      const sampling::BootstrapSample sample =
          sampling::BootstrapSampler{table.n_rows()}.sample_with_oob(member_seed(77, i));
      const SampledTable view(sample.sample, no_canaries);
      // Each member trains with its own derived seed, not the forest seed.
      settings.options.seed = member_seed(77, i);
      const auto member = train_member_model(view, settings);
      ASSERT_TRUE(member.has_value()) << c.name;
      EXPECT_EQ(*member, members[i]) << c.name << ", member " << i;
      EXPECT_EQ(members[i].canaries(), 0u) << c.name;
    }
    // The forest's preprocessing is the training table's real features.
    EXPECT_EQ(forest.feature_preprocessing, core::capture_feature_preprocessing(table)) << c.name;
    // Four real features; canary columns are not counted.
    EXPECT_EQ(forest.num_features, 4u) << c.name;
  }
}

TEST(RandomForestTest, CountAboveTheColumnsGivesEveryNodeEveryFeature) {
  const data::Table table = make_table(60, Task::Regression);
  TrainConfig config = forest_config(Task::Regression, 1);
  config.max_features = MaxFeatures::count(1000);
  const Model model = train_forest(table, config);
  // The replay tree sets no max_features. Matching it shows that a count of 1000, clamped to every
  // column, samples nothing.
  const NoCanaryTable no_canaries(table);
  const sampling::BootstrapSample sample = sampling::BootstrapSampler{table.n_rows()}.sample_with_oob(kDefaultSeed);
  const SampledTable view(sample.sample, no_canaries);
  tree::SingleTreeSettings settings;
  settings.options.max_depth = 5;
  settings.task = Task::Regression;
  settings.criterion = core::Criterion::Mean;
  settings.options.seed = kDefaultSeed;
  const auto unsampled = train_member_model(view, settings);
  ASSERT_TRUE(unsampled.has_value());
  EXPECT_EQ(std::get<std::vector<regressor::DecisionTreeRegressor>>(forest_of(model).members)[0].structure,
            std::get<regressor::DecisionTreeRegressor>(unsampled->value).structure);
}

TEST(RandomForestTest, AbsentSeedTrainsWithTheDefaultSeedButReportsNone) {
  const data::Table table = make_table(40, Task::Classification);
  TrainConfig config = forest_config(Task::Classification, 4);
  const Model unseeded = train_forest(table, config);
  // Giving the default seed explicitly must yield the same members. Only the reported seed
  // differs.
  config.seed = kDefaultSeed;
  const Model seeded = train_forest(table, config);
  EXPECT_EQ(forest_of(unseeded).members, forest_of(seeded).members);
  EXPECT_EQ(unseeded.seed(), std::nullopt);
  EXPECT_EQ(seeded.seed(), kDefaultSeed);
  // Any other seed must change at least one member.
  config.seed = kDefaultSeed + 1;
  EXPECT_NE(forest_of(train_forest(table, config)).members, forest_of(seeded).members);
}

TEST(RandomForestTest, TrainingMetadataIsMemberZerosWithTheForestsFields) {
  const data::Table table = make_table(40, Task::Classification);
  TrainConfig config = forest_config(Task::Classification, 3);
  config.seed = 9;
  config.compute_oob = true;
  config.bootstrap = true;  // not read by a forest
  config.min_samples_leaf = 2;
  const Model model = train_forest(table, config);
  const ir::TrainingMetadata metadata = model.training_metadata();
  EXPECT_EQ(metadata.algorithm, "rf");
  EXPECT_EQ(metadata.task, "classification");
  EXPECT_EQ(metadata.tree_type, "cart");
  EXPECT_EQ(metadata.criterion, "gini");
  EXPECT_EQ(metadata.canaries, 0u);  // member 0 sees no canary columns
  EXPECT_EQ(metadata.n_trees, 3u);
  EXPECT_EQ(metadata.max_features, 3u);  // floor(sqrt(4 * 3 - 2))
  EXPECT_EQ(metadata.seed, 9u);
  EXPECT_TRUE(metadata.compute_oob);
  EXPECT_EQ(metadata.oob_score, forest_of(model).oob_score);
  EXPECT_TRUE(metadata.oob_score.has_value());
  EXPECT_EQ(metadata.max_depth, 5u);
  EXPECT_EQ(metadata.min_samples_leaf, 2u);
  EXPECT_EQ(metadata.min_samples_split, 2u);
  EXPECT_EQ(metadata.class_labels, (std::vector<double>{0.0, 1.0, 2.0}));
  // bootstrap was set to true in the configuration, yet the metadata and the model both report it
  // as unset or false.
  EXPECT_EQ(metadata.bootstrap, std::nullopt);
  EXPECT_FALSE(model.bootstrap());
  EXPECT_EQ(metadata.learning_rate, std::nullopt);
  EXPECT_EQ(metadata.top_gradient_fraction, std::nullopt);
  EXPECT_EQ(metadata.other_gradient_fraction, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Predictions

TEST(RandomForestTest, PredictionsAverageTheMembers) {
  const data::Table classification = make_table(60, Task::Classification);
  const data::Table regression = make_table(60, Task::Regression);
  for (const std::size_t n_trees : {std::size_t{1}, std::size_t{4}}) {
    const Model classifier = train_forest(classification, forest_config(Task::Classification, n_trees));
    const Model regressor = train_forest(regression, forest_config(Task::Regression, n_trees));
    const std::vector<Model> classifier_members = member_models(forest_of(classifier));
    const std::vector<Model> regressor_members = member_models(forest_of(regressor));

    // The mean is built in member order and then divided by the tree count, because the forest's
    // predictions are compared with EXPECT_EQ, bit for bit.
    std::vector<double> mean(regression.n_rows(), 0.0);
    for (const Model& member : regressor_members) {
      const std::vector<double> values = predict_prepared_table(member, regression);
      for (std::size_t r = 0; r < mean.size(); ++r) {
        mean[r] += values[r];
      }
    }
    for (double& v : mean) {
      v /= static_cast<double>(n_trees);
    }
    EXPECT_EQ(predict_table(regressor, regression), mean) << n_trees;

    std::vector<std::vector<double>> probabilities(classification.n_rows(), std::vector<double>(3, 0.0));
    for (const Model& member : classifier_members) {
      const auto rows = predict_proba_prepared_table(member, classification);
      for (std::size_t r = 0; r < probabilities.size(); ++r) {
        for (std::size_t k = 0; k < 3; ++k) {
          probabilities[r][k] += (*rows)[r][k];
        }
      }
    }
    std::vector<double> labels;
    for (std::vector<double>& row : probabilities) {
      for (double& p : row) {
        p /= static_cast<double>(n_trees);
      }
      // First position of the largest probability.
      std::size_t best = 0;
      // A strict comparison, so on a tie the earliest class wins.
      for (std::size_t k = 1; k < row.size(); ++k) {
        best = row[k] > row[best] ? k : best;
      }
      labels.push_back(static_cast<double>(best));
    }
    EXPECT_EQ(predict_proba_table(classifier, classification), probabilities) << n_trees;
    EXPECT_EQ(predict_table(classifier, classification), labels) << n_trees;
    if (n_trees == 1) {
      // One tree is its member, in every input kind.
      const Rows rows = {{3.0, 1.0, -4.0, 2.0}, {kNaN, 0.0, 9.0, 20.0}};
      EXPECT_EQ(predict_rows(regressor, rows), predict_rows(regressor_members[0], rows));
      EXPECT_EQ(predict_proba_rows(classifier, rows), predict_proba_rows(classifier_members[0], rows));
    }
  }
}

// A member whose bootstrap sample drew only rows of weight 0 has learned nothing: it answers the
// whole table's weighted class shares (or weighted mean) at every row, so every forest row's
// probabilities still add up to 1 and no regression row is pulled towards 0. Members that drew a
// weighted row are the trees of their own samples.
TEST(RandomForestTest, MembersWhoseSampleWeighsNothingAnswerAsTheWholeTable) {
  using core::TreeType;
  struct Case {
    const char* name;
    Task task;
    TreeType tree_type;
  };
  const Case cases[] = {
      {"classification cart", Task::Classification, TreeType::Cart},
      {"classification c45", Task::Classification, TreeType::C45},
      {"classification oblivious", Task::Classification, TreeType::Oblivious},
      {"regression cart", Task::Regression, TreeType::Cart},
      {"regression oblivious", Task::Regression, TreeType::Oblivious},
  };
  for (const Case& c : cases) {
    const data::Table base = make_table(40, c.task, 0);
    // Rows 3 and 7 (classes 1 and 2; targets 12.475 and 21.6375) alone weigh anything, so about one
    // member in eight draws neither.
    std::vector<double> weights(base.n_rows(), 0.0);
    // The total weight is 4, so the class shares are 1/4 for class 1 and 3/4 for class 2. The
    // weighted mean is (12.475 + 3 × 21.6375) / 4 = 19.346875.
    weights[3] = 1.0;
    weights[7] = 3.0;
    const data::WeightedTable table(weights, base);
    TrainConfig config = forest_config(c.task, 60);
    config.tree_type = c.tree_type;
    const Model model = train_forest(table, config);
    const std::vector<Model> members = member_models(forest_of(model));

    std::vector<double> class_shares(3, 0.0);
    double weighted_sum = 0.0;
    for (const std::size_t row : {std::size_t{3}, std::size_t{7}}) {
      if (c.task == Task::Classification) {
        class_shares[static_cast<std::size_t>(base.target_value(row))] += weights[row] / 4.0;
      }
      weighted_sum += weights[row] * base.target_value(row);
    }
    const double mean = weighted_sum / 4.0;
    std::size_t weightless = 0;
    for (std::size_t m = 0; m < members.size(); ++m) {
      // Replays member m's draw to find the members whose sample holds no weighted row.
      const std::vector<std::size_t> drawn =
          sampling::BootstrapSampler{table.n_rows()}.sample_with_oob(member_seed(kDefaultSeed, m)).sample;
      if (std::any_of(drawn.begin(), drawn.end(), [&](std::size_t row) { return weights[row] != 0.0; })) {
        continue;
      }
      ++weightless;
      if (c.task == Task::Classification) {
        const auto rows = predict_proba_prepared_table(members[m], base);
        for (const std::vector<double>& row : *rows) EXPECT_EQ(row, class_shares) << c.name << ", member " << m;
      } else {
        for (const double value : predict_prepared_table(members[m], base)) {
          EXPECT_DOUBLE_EQ(value, mean) << c.name << ", member " << m;
        }
      }
    }
    EXPECT_GT(weightless, 0u) << c.name << ": the fixture needs members that drew no weighted row";
    if (c.task == Task::Classification) {
      const auto probabilities = predict_proba_table(model, base);
      ASSERT_TRUE(probabilities.has_value()) << c.name;
      for (const std::vector<double>& row : *probabilities) {
        double total = 0.0;
        for (const double p : row) total += p;
        EXPECT_NEAR(total, 1.0, 1e-12) << c.name;
      }
    } else {
      const auto values = predict_table(model, base);
      ASSERT_TRUE(values.has_value()) << c.name;
      for (const double value : *values) {
        // Every forest prediction must stay between the two weighted targets.
        EXPECT_GE(value, 12.475 - 1e-9) << c.name;
        EXPECT_LE(value, 21.6375 + 1e-9) << c.name;
      }
    }
  }
}

TEST(RandomForestTest, RegressionForestHasNoProbabilitiesOrLabels) {
  const data::Table table = make_table(30, Task::Regression);
  const Model model = train_forest(table, forest_config(Task::Regression, 2));
  const auto refused = predict_proba_table(model, table);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "predict_proba is only available for classification models.");
  // Row input is refused with the same message as table input.
  EXPECT_EQ(predict_proba_rows(model, {{1.0, 0.0, 2.0, 3.0}}).error().message(),
            "predict_proba is only available for classification models.");
  EXPECT_EQ(model.class_labels(), std::nullopt);
  EXPECT_EQ(model.task(), Task::Regression);
}

TEST(RandomForestTest, ForestOfMultiTargetMembersPredictsOneValuePerRow) {
  const data::Table table = make_table(30, Task::Regression);
  std::vector<double> second(table.n_rows());
  for (std::size_t r = 0; r < second.size(); ++r) {
    second[r] = static_cast<double>(r % 5);
  }
  // Adds a second target column of r mod 5 alongside the table's own target.
  const data::MultiTargetDenseTable multi({second}, table);
  const Model model = train_forest(multi, forest_config(Task::Regression, 2));
  EXPECT_FALSE(model.is_multi_target());
  const std::vector<double> values = *predict_table(model, table);
  const auto all = predict_all_table(model, table);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), values.size());
  for (std::size_t r = 0; r < values.size(); ++r) {
    // Each predict_all row is a one-element vector equal to the single prediction.
    EXPECT_EQ((*all)[r], std::vector<double>{values[r]}) << r;
  }
}

TEST(RandomForestTest, TreeQuestionsCoverEveryMember) {
  const data::Table table = make_table(60, Task::Classification);
  const Model model = train_forest(table, forest_config(Task::Classification, 5));
  const std::vector<Model> members = member_models(forest_of(model));
  EXPECT_EQ(model.tree_count(), 5u);
  const std::vector<ir::TreeDefinition> trees = package::model_to_ir(model).model.trees;
  ASSERT_EQ(trees.size(), 5u);
  std::set<std::uint64_t> used;
  std::vector<double> importances(4, 0.0);
  for (std::size_t i = 0; i < members.size(); ++i) {
    // The forest's IR trees are its members' trees in member order.
    EXPECT_EQ(trees[i], package::model_to_ir(members[i]).model.trees.front()) << i;
    for (const std::uint64_t f : members[i].used_feature_indices()) {
      used.insert(f);
    }
    const std::vector<double> own = members[i].feature_importances();
    for (std::size_t f = 0; f < 4; ++f) {
      importances[f] += own[f];
    }
  }
  for (double& v : importances) {
    v /= 5.0;
  }
  // The forest's used features are the sorted union over its members, as std::set orders them.
  EXPECT_EQ(model.used_feature_indices(), std::vector<std::uint64_t>(used.begin(), used.end()));
  const std::vector<double> forest_importances = model.feature_importances();
  ASSERT_EQ(forest_importances.size(), 4u);
  for (std::size_t f = 0; f < 4; ++f) {
    // The forest's importances are the plain mean of the members' importances.
    EXPECT_DOUBLE_EQ(forest_importances[f], importances[f]) << f;
  }
}

// ---------------------------------------------------------------------------------------------
// Class labels

// A class rare enough that some member's sample lacks it. Labels learned from such a sample are
// one shorter and shifted, so adding probability rows by position credits one class with another's
// probability; every member numbering the classes by the forest's list keeps the sums aligned.
TEST(RandomForestTest, MembersShareTheForestsClassLabels) {
  // Class 0 is row 0 alone; classes 1 and 2 split on f0 at 10.5.
  Rows rows;
  std::vector<double> targets;
  for (std::size_t i = 0; i < 21; ++i) {
    rows.push_back({static_cast<double>(i)});
    // Class 0 is row 0 alone, class 1 is rows 1 to 10 and class 2 is rows 11 to 20.
    targets.push_back(i == 0 ? 0.0 : (i <= 10 ? 1.0 : 2.0));
  }
  const data::Table table = table_of(rows, targets);
  // A forest seed whose member 0 never draws the rare row.
  std::uint64_t seed = 0;
  // Tries seeds in turn until row 0 is among member 0's left-out rows.
  while (out_of_bag_rows(table.n_rows(), seed, 0).front() != 0) {
    ++seed;
  }
  TrainConfig config = forest_config(Task::Classification, 15);
  config.seed = seed;
  const Model model = train_forest(table, config);
  const RandomForest& forest = forest_of(model);

  const std::vector<double> all_labels = {0.0, 1.0, 2.0};
  EXPECT_EQ(model.class_labels(), all_labels);
  std::size_t lacking = 0;
  const std::vector<Model> members = member_models(forest);
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members[i].class_labels(), all_labels) << i;
    // Counts the members whose out-of-bag list begins with row 0, that is, members that never saw
    // class 0.
    lacking += out_of_bag_rows(table.n_rows(), seed, i).front() == 0 ? 1U : 0U;
  }
  ASSERT_GE(lacking, 1u);
  const std::vector<double> predicted = *predict_table(model, table);
  const auto probabilities = *predict_proba_table(model, table);
  // Row 0, the lone class-0 row, is not checked.
  for (std::size_t r = 1; r < table.n_rows(); ++r) {
    EXPECT_EQ(predicted[r], targets[r]) << r;
    ASSERT_EQ(probabilities[r].size(), 3u);
    EXPECT_NEAR(probabilities[r][0] + probabilities[r][1] + probabilities[r][2], 1.0, 1e-12) << r;
  }

  // The same members with labels learned from their own samples, summed by position and read with
  // member 0's (short) list, call the class-1 rows class 2.
  const NoCanaryTable no_canaries(table);
  std::vector<std::vector<double>> sums;
  std::vector<double> member0_labels;
  for (std::size_t i = 0; i < forest.member_count(); ++i) {
    const sampling::BootstrapSample sample =
        sampling::BootstrapSampler{table.n_rows()}.sample_with_oob(member_seed(seed, i));
    const SampledTable view(sample.sample, no_canaries);
    tree::SingleTreeSettings settings;
    settings.options.max_depth = 5;
    settings.task = Task::Classification;
    settings.criterion = core::Criterion::Gini;
    settings.options.max_features = forest.max_features;
    settings.options.seed = member_seed(seed, i);
    const auto own_labels = train_member_model(view, settings);
    ASSERT_TRUE(own_labels.has_value());
    const auto rows_of_member = *predict_proba_prepared_table(*own_labels, table);
    if (i == 0) {
      sums = rows_of_member;
      member0_labels = *own_labels->class_labels();
      continue;
    }
    for (std::size_t r = 0; r < sums.size(); ++r) {
      // Members with different label counts are added only over their shorter width.
      for (std::size_t k = 0; k < std::min(sums[r].size(), rows_of_member[r].size()); ++k) {
        sums[r][k] += rows_of_member[r][k];
      }
    }
  }
  // Member 0 never saw class 0, so its list holds only classes 1 and 2.
  ASSERT_EQ(member0_labels, (std::vector<double>{1.0, 2.0}));
  std::size_t wrong = 0;
  for (std::size_t r = 1; r <= 10; ++r) {
    // Rows 1 to 10 are class 1. Three-label members put class 1 at position 1, but member 0's list
    // reads position 1 as class 2.
    const std::size_t best = sums[r][1] > sums[r][0] ? 1 : 0;
    wrong += member0_labels[best] != targets[r] ? 1U : 0U;
  }
  EXPECT_GT(wrong, 0u) << "position-wise sums of sample-labelled members should go wrong here";
}

// ---------------------------------------------------------------------------------------------
// Out-of-bag score

// The score recomputed from the members' own predictions of the full training table, restricted to
// each member's out-of-bag rows.
std::optional<double> expected_oob_score(const data::Table& table, const RandomForest& forest, std::uint64_t seed) {
  const std::size_t n = table.n_rows();
  std::vector<std::vector<double>> sums(n);
  std::vector<std::size_t> counts(n, 0);
  const std::vector<Model> members = member_models(forest);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Model& member = members[i];
    std::vector<std::vector<double>> rows;
    if (forest.task() == Task::Classification) {
      rows = *predict_proba_prepared_table(member, table);
    } else {
      for (const double v : predict_prepared_table(member, table)) {
        rows.push_back({v});
      }
    }
    // A row gathers predictions only from the members that left it out.
    for (const std::size_t row : out_of_bag_rows(n, seed, i)) {
      // The row's width is set on its first visit and stays the same afterwards.
      sums[row].resize(rows[row].size(), 0.0);
      for (std::size_t k = 0; k < rows[row].size(); ++k) {
        sums[row][k] += rows[row][k];
      }
      ++counts[row];
    }
  }
  std::vector<std::size_t> scored;
  for (std::size_t r = 0; r < n; ++r) {
    if (counts[r] > 0) scored.push_back(r);
  }
  // A row never left out is never scored, and with no scored rows there is no score.
  if (scored.empty()) return std::nullopt;
  // Equal regression targets give no score. This is tested directly because a rounded mean can
  // leave the sum of squares slightly above zero.
  if (forest.task() == Task::Regression && std::all_of(scored.begin(), scored.end(), [&](std::size_t r) {
        return table.target_value(r) == table.target_value(scored.front());
      })) {
    return std::nullopt;
  }
  if (forest.task() == Task::Classification) {
    // Every member shares the forest's class list, so member 0's list names every position.
    const std::vector<double> labels = *members[0].class_labels();
    std::size_t correct = 0;
    for (const std::size_t r : scored) {
      std::size_t best = 0;
      for (std::size_t k = 1; k < sums[r].size(); ++k) {
        // Uses the total-order comparisons. Ties keep the earliest class, and the -0.0 edge case
        // below expects -0.0 not to match a +0.0 label.
        best = support::total_less(sums[r][best], sums[r][k]) ? k : best;
      }
      correct += support::total_cmp(labels[best], table.target_value(r)) == 0 ? 1U : 0U;
    }
    return static_cast<double>(correct) / static_cast<double>(scored.size());
  }
  // Starts from -0.0, the identity for floating addition, so a sum of negative zeros keeps its
  // sign.
  double total = -0.0;
  for (const std::size_t r : scored) total += table.target_value(r);
  const double mean = total / static_cast<double>(scored.size());
  double ss_res = 0.0;
  double ss_tot = 0.0;
  for (const std::size_t r : scored) {
    const double y = table.target_value(r);
    // A regression row's prediction is the mean over the members that left it out.
    const double p = sums[r][0] / static_cast<double>(counts[r]);
    ss_res += (y - p) * (y - p);
    ss_tot += (y - mean) * (y - mean);
  }
  if (ss_tot == 0.0) return std::nullopt;
  // R² is computed over the scored rows only.
  return 1.0 - ss_res / ss_tot;
}

TEST(RandomForestTest, OutOfBagScoreIsComputedFromEachMembersLeftOutRows) {
  for (const Task task : {Task::Classification, Task::Regression}) {
    const data::Table table = make_table(70, task);
    TrainConfig config = forest_config(task, 6);
    config.compute_oob = true;
    const Model model = train_forest(table, config);
    const RandomForest& forest = forest_of(model);
    // Without a score here, the comparison that follows would prove nothing.
    ASSERT_TRUE(forest.oob_score.has_value()) << core::lowercase_name(task);
    EXPECT_EQ(forest.oob_score, expected_oob_score(table, forest, kDefaultSeed)) << core::lowercase_name(task);
    EXPECT_EQ(model.oob_score(), forest.oob_score);
    EXPECT_TRUE(model.compute_oob());
  }
}

TEST(RandomForestTest, OutOfBagScoreEdgeCases) {
  Rows flat_rows(12, std::vector<double>{1.0, 2.0});
  std::vector<double> flat_signs(12, 0.0);
  // One negative zero among eleven positive zeros.
  flat_signs[3] = -0.0;
  Rows varied_rows;
  for (std::size_t i = 0; i < 12; ++i) {
    varied_rows.push_back({static_cast<double>(i), static_cast<double>(i % 3)});
  }
  struct Case {
    const char* name;
    data::Table table;
    Task task;
    bool compute_oob;
    std::optional<double> score;
  };
  const Case cases[] = {
      {"not requested", make_table(40, Task::Regression), Task::Regression, false, std::nullopt},
      {"one row: nothing is ever left out", table_of({{1.0, 2.0}}, {3.0}), Task::Regression, true, std::nullopt},
      // Equal targets have no R^2, whatever their rounded mean makes of the sums of squares.
      {"equal regression targets", table_of(varied_rows, std::vector<double>(12, 4.5)), Task::Regression, true,
       std::nullopt},
      {"equal targets 0.1", table_of(varied_rows, std::vector<double>(12, 0.1)), Task::Regression, true,
       std::nullopt},
      {"equal targets -3.3", table_of(varied_rows, std::vector<double>(12, -3.3)), Task::Regression, true,
       std::nullopt},
      {"equal targets 1e100", table_of(varied_rows, std::vector<double>(12, 1e100)), Task::Regression, true,
       std::nullopt},
      {"zeros of both signs", table_of(varied_rows, flat_signs), Task::Regression, true, std::nullopt},
      // Every member is one leaf voting +0.0 (the majority); the -0.0 row never counts as right.
      {"-0.0 is not +0.0", table_of(flat_rows, flat_signs), Task::Classification, true, 11.0 / 12.0},
  };
  for (const Case& c : cases) {
    TrainConfig config = forest_config(c.task, 30);
    config.compute_oob = c.compute_oob;
    const Model model = train_forest(c.table, config);
    EXPECT_EQ(model.oob_score(), c.score) << c.name;
    EXPECT_EQ(model.compute_oob(), c.compute_oob) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST(RandomForestTest, ThreadCountDoesNotChangeTheForest) {
  // Raises the reported core count to 8 so that requests for 2 and 8 threads can be honoured.
  const support::ScopedPhysicalCoreCountOverride cores(8);
  for (const Task task : {Task::Classification, Task::Regression}) {
    const data::Table table = make_table(120, task);
    TrainConfig config = forest_config(task, 9);
    config.compute_oob = true;
    const Model serial = train_forest(table, config);
    const std::vector<ir::TreeDefinition> serial_trees = package::model_to_ir(serial).model.trees;
    for (const std::size_t threads : {std::size_t{2}, std::size_t{8}}) {
      // physical_cores sets how many threads training may use.
      config.physical_cores = threads;
      const Model parallel = train_forest(table, config);
      EXPECT_EQ(package::model_to_ir(parallel).model.trees, serial_trees) << threads;
      EXPECT_EQ(parallel.oob_score(), serial.oob_score()) << threads;
      // Beyond the trees and the score, the whole model must compare equal to the serial one.
      EXPECT_EQ(parallel, serial) << threads;
    }
  }
}

}  // namespace
}  // namespace veltrane::forest
