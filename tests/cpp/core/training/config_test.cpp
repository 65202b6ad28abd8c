/*
 * Pins the defaults of a default-constructed TrainConfig. It also pins the option-table values
 * that its unset optional fields fall back to at training time. It then checks that the tree
 * options and the categorical config start from those same numbers.
 */
#include "core/training/config.h"

#include <gtest/gtest.h>

#include "core/categorical/encoder.h"
#include "core/tree/option_table.h"
#include "core/tree/options.h"

namespace veltrane::training {
namespace {

using core::CanaryFilter;
using core::Criterion;
using core::MaxFeatures;
using core::MissingValueStrategy;
using core::MissingValueStrategyConfig;
using core::SplitStrategy;
using core::TrainAlgorithm;
using core::TreeBuilder;
using core::TreeType;
namespace options = core::options;

// The defaults a caller sees, written out as numbers: every record that carries an option starts
// from them, so a change to the option table shows here.
TEST(TrainConfig, DefaultsAreThoseOfAnUnconfiguredCall) {
  const TrainConfig config;
  EXPECT_EQ(config.algorithm, TrainAlgorithm::Dt);
  EXPECT_EQ(config.tree_type, TreeType::Cart);
  EXPECT_EQ(config.split_strategy, SplitStrategy::AxisAligned);
  EXPECT_EQ(config.builder, TreeBuilder::Greedy);
  EXPECT_EQ(config.criterion, Criterion::Auto);
  // An unset optional means the option table's default applies, as listed after the config checks
  // below.
  EXPECT_FALSE(config.histogram_bins.has_value());
  EXPECT_FALSE(config.physical_cores.has_value());
  EXPECT_FALSE(config.max_depth.has_value());
  EXPECT_FALSE(config.min_samples_split.has_value());
  EXPECT_FALSE(config.min_samples_leaf.has_value());
  EXPECT_EQ(config.lookahead_depth, 1u);
  EXPECT_EQ(config.lookahead_top_k, 8u);
  EXPECT_EQ(config.lookahead_weight, 1.0);
  EXPECT_EQ(config.beam_width, 4u);
  EXPECT_FALSE(config.n_trees.has_value());
  EXPECT_EQ(config.max_features, MaxFeatures::automatic());
  // No seed here, so forests and boosting use the default seeds pinned below.
  EXPECT_FALSE(config.seed.has_value());
  EXPECT_FALSE(config.compute_oob);
  EXPECT_FALSE(config.learning_rate.has_value());
  EXPECT_FALSE(config.bootstrap);
  EXPECT_FALSE(config.top_gradient_fraction.has_value());
  EXPECT_FALSE(config.other_gradient_fraction.has_value());
  EXPECT_EQ(config.missing_value_strategy, MissingValueStrategyConfig::global(MissingValueStrategy::Heuristic));
  EXPECT_EQ(config.filter, CanaryFilter::top_n(1));
  EXPECT_EQ(config.boosting_first_stage_retry_filter, CanaryFilter::top_n(1));

  // What the absent options train with.
  EXPECT_EQ(options::kMaxDepth.default_value, 8u);
  EXPECT_EQ(options::kMinSamplesSplit.default_value, 2u);
  EXPECT_EQ(options::kMinSamplesLeaf.default_value, 1u);
  EXPECT_EQ(options::kLearningRate.default_value, 0.1);
  EXPECT_EQ(options::kTopGradientFraction.default_value, 0.2);
  EXPECT_EQ(options::kOtherGradientFraction.default_value, 0.1);
  // Tree counts used when n_trees stays unset, with forest and boosting each having their own.
  EXPECT_EQ(core::kDefaultForestTreeCount, 1000u);
  EXPECT_EQ(core::kDefaultBoostingTreeCount, 100u);
  EXPECT_EQ(core::kDefaultForestSeed, 0x5EEDF0E57u);
  EXPECT_EQ(core::kDefaultBoostingSeed, 0xB0057EEDu);
  EXPECT_EQ(options::kCanaries.default_value, 2u);
  EXPECT_EQ(options::kTargetSmoothing.default_value, 20.0);
}

TEST(TrainConfig, TheRecordsBelowStartFromTheSameDefaults) {
  // A default DecisionTreeOptions must agree with the config defaults and the option table, so a
  // tree built without a TrainConfig trains as an unconfigured call does.
  const tree::DecisionTreeOptions tree_options;
  EXPECT_EQ(tree_options.max_depth, 8u);
  EXPECT_EQ(tree_options.min_samples_split, 2u);
  EXPECT_EQ(tree_options.min_samples_leaf, 1u);
  EXPECT_EQ(tree_options.lookahead_depth, 1u);
  EXPECT_EQ(tree_options.lookahead_top_k, 8u);
  EXPECT_EQ(tree_options.lookahead_weight, 1.0);
  EXPECT_EQ(tree_options.beam_width, 4u);
  EXPECT_EQ(tree_options.split_strategy, SplitStrategy::AxisAligned);
  EXPECT_EQ(tree_options.builder, TreeBuilder::Greedy);

  // The categorical encoder's target smoothing matches the kTargetSmoothing default above.
  EXPECT_EQ(categorical::CategoricalConfig{}.target_smoothing, 20.0);
}

}  // namespace
}  // namespace veltrane::training
