#pragma once

// The model of algorithm "gbm": an additive ensemble of second-order regression trees (stages) on
// a base score, for regression (squared error) or binary classification (logistic loss). Each stage
// fits the Newton step of the loss at the current raw scores on a gradient-sampled share of the
// rows.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/boosting/error.h"
#include "core/ir/package_records.h"
#include "core/tree/option_table.h"
#include "core/tree/regressor.h"
#include "core/tree/second_order/learner.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::boosting {

// The seed of stage k: seed ^ rotl(k * golden gamma, 17).
std::uint64_t stage_seed(std::uint64_t seed, std::size_t stage);

// The two class values of a binary classification table, ascending, and the 0/1 target of every
// row (1 for the higher class). Fails on the first non-finite target and on other than two distinct
// values, told apart in the IEEE total order (0.0 and -0.0 are two classes).
struct BinaryTargets {
  std::vector<double> class_labels;
  std::vector<double> targets;
};

std::expected<BinaryTargets, BoostingError> binary_classification_targets(const data::TableAccess& table);

// P(class 1) of a raw score: 1 / (e^-s + 1) for s >= 0, e^s / (e^s + 1) below, so neither form
// overflows. NaN for a NaN score.
double sigmoid(double raw_score);

// Fits one stage tree of a cart, randomized or oblivious tree type on the stage table (any other
// type is a broken invariant). The tree keeps `feature_preprocessing`, the ensemble's. `buffers`
// (optional) are the working lists the stages of one run share (see `train_second_order_regressor`).
std::expected<second_order::SecondOrderTreeResult, tree::SecondOrderRegressionTreeError> train_boosting_stage(
    core::TreeType tree_type, const data::TableAccess& stage_table, std::span<const double> gradients,
    std::span<const double> hessians, support::Pool* pool, const second_order::SecondOrderRegressionTreeOptions& options,
    const core::SharedFeaturePreprocessing& feature_preprocessing, second_order::RowListValues* buffers = nullptr);

// The options of a training call that boosting reads, as the training entry hands them down. Absent
// ones take their defaults where they are read: the option table's, and the ensemble's own
// kDefaultBoostingTreeCount and kDefaultBoostingSeed. The stages' canary filter is their tree
// options' own.
struct GradientBoostingOptions {
  core::Task task = core::Task::Regression;
  core::TreeType tree_type = core::options::kTreeType.default_value;
  std::optional<std::size_t> n_trees;
  core::MaxFeatures max_features;
  std::optional<std::uint64_t> seed;  // reported as absent when absent
  std::optional<double> learning_rate;
  bool bootstrap = core::options::kBootstrap.default_value;
  std::optional<double> top_gradient_fraction;
  std::optional<double> other_gradient_fraction;
  // Absent disables the first-stage retry.
  std::optional<core::CanaryFilter> boosting_first_stage_retry_filter = core::CanaryFilter{};
};

struct GradientBoostedTrees {
  std::optional<std::uint64_t> seed;       // the caller's seed option, absent when none was given
  std::vector<regressor::DecisionTreeRegressor> trees;  // the stages in training order
  std::vector<double> tree_weights;        // one per stage: the learning rate
  core::SharedFeaturePreprocessing feature_preprocessing;  // one per real feature, shared with the stages
  std::optional<std::vector<double>> class_labels;  // classification: the two classes, ascending
  double base_score = 0.0;                 // the raw score before any stage
  double learning_rate = core::options::kLearningRate.default_value;
  double top_gradient_fraction = core::options::kTopGradientFraction.default_value;
  double other_gradient_fraction = core::options::kOtherGradientFraction.default_value;
  std::uint64_t max_features = 1;  // the resolved feature count sampled per node
  std::uint64_t num_features = 0;
  std::uint64_t canaries = 0;
  core::Task task = core::Task::Regression;
  bool bootstrap = false;
  core::TreeType tree_type = core::TreeType::Cart;

  // Trains on `table` with the boosting options and the tree options training built beside them,
  // which carry the resolved missing-value strategy of every binned column.
  // Every stage grows with those options, its own seed and the resolved feature count. Stages run
  // one after another; each stage's learner and the per-row steps around it use `pool` when it is
  // given, with the same result as without.
  static std::expected<GradientBoostedTrees, BoostingError> train_with_missing_value_strategies(
      const data::TableAccess& table, const GradientBoostingOptions& config, support::Pool* pool,
      tree::DecisionTreeOptions tree_options);

  // The base score plus every stage's weighted prediction, one per row. The table's bins must be
  // the model's (its training table, or a table binned with `feature_preprocessing`).
  std::vector<double> raw_scores(const data::TableAccess& table) const;
  // Regression: the raw scores. Classification: the class label of each raw score, the second one
  // when its probability is at least 0.5.
  std::vector<double> predict_table(const data::TableAccess& table) const;
  // Classification: [1 - p, p] per row. Regression models are refused by the caller.
  std::vector<std::vector<double>> predict_proba_table(const data::TableAccess& table) const;

  ir::TrainingMetadata training_metadata() const;

  bool operator==(const GradientBoostedTrees&) const = default;
};

}  // namespace veltrane::boosting
