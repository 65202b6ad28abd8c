#pragma once

// The configuration of one training call. Its fields that have a default and a rule take them from
// the option table; the vocabulary it is written in belongs to the learners (core/tree/config.h).

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/tree/config.h"
#include "core/tree/option_table.h"
#include "data/binning.h"

namespace veltrane::training {

// Every option of one training call. Filled by the bindings (or the categorical front end) and
// moved into training. Optional fields left absent take their defaults where they are read; the
// others start at their option table default.
struct TrainConfig {
  core::TrainAlgorithm algorithm = core::options::kAlgorithm.default_value;
  core::Task task = core::Task::Regression;  // always set by the caller ("auto" is resolved before)
  core::TreeType tree_type = core::options::kTreeType.default_value;
  core::SplitStrategy split_strategy = core::options::kSplitStrategy.default_value;
  core::TreeBuilder builder = core::options::kBuilder.default_value;
  core::Criterion criterion = core::options::kCriterion.default_value;
  std::optional<data::NumericBins> histogram_bins;  // present: re-bin every numeric feature
  std::optional<std::size_t> physical_cores;        // absent: every physical core
  std::optional<std::size_t> max_depth;             // absent: the option table's default
  std::optional<std::size_t> min_samples_split;     // absent: the option table's default
  std::optional<std::size_t> min_samples_leaf;      // absent: the option table's default
  std::size_t lookahead_depth = core::options::kLookaheadDepth.default_value;
  std::size_t lookahead_top_k = core::options::kLookaheadTopK.default_value;
  double lookahead_weight = core::options::kLookaheadWeight.default_value;
  std::size_t beam_width = core::options::kBeamWidth.default_value;
  std::optional<std::size_t> n_trees;  // absent: kDefaultForestTreeCount / kDefaultBoostingTreeCount
  core::MaxFeatures max_features;
  std::optional<std::uint64_t> seed;  // absent: kDefaultForestSeed / kDefaultBoostingSeed
  bool compute_oob = core::options::kComputeOob.default_value;
  std::optional<double> learning_rate;  // absent: the option table's default
  bool bootstrap = core::options::kBootstrap.default_value;
  std::optional<double> top_gradient_fraction;    // absent: the option table's default
  std::optional<double> other_gradient_fraction;  // absent: the option table's default
  core::MissingValueStrategyConfig missing_value_strategy;
  core::CanaryFilter filter;
  // Absent disables the first-stage retry of boosting.
  std::optional<core::CanaryFilter> boosting_first_stage_retry_filter = core::CanaryFilter{};
};

}  // namespace veltrane::training
