/*
 * Turns a training configuration into decision-tree options and trains one classification or
 * regression tree from prepared settings. `decision_tree_options` fills absent limits with their
 * defaults, and `train_single_tree` checks the criterion against the task, picks the learner and
 * wraps its failure as a `TrainError`.
 */
#include "core/training/single_model.h"

#include <utility>

#include "core/tree/classifier/learner.h"
#include "core/tree/regressor/learner.h"

namespace veltrane::training {

using core::Criterion;
using core::Task;
using core::TreeType;

namespace {

// Wraps any `TrainError` alternative as a failed result, so each refusal below is a single return.
std::unexpected<TrainError> fail(auto variant) { return std::unexpected(TrainError{std::move(variant)}); }

}  // namespace

tree::DecisionTreeOptions decision_tree_options(const TrainConfig& config,
                                                std::vector<core::MissingValueStrategy> missing_value_strategies) {
  tree::DecisionTreeOptions options;
  options.max_features = std::nullopt;
  options.canary_filter = config.filter;
  options.missing_value_strategies = std::move(missing_value_strategies);
  // Limits are copied here, not checked: an unset `max_depth` becomes `kMaxDepth.default_value`.
  options.max_depth = config.max_depth.value_or(core::options::kMaxDepth.default_value);
  options.min_samples_split = config.min_samples_split.value_or(core::options::kMinSamplesSplit.default_value);
  options.min_samples_leaf = config.min_samples_leaf.value_or(core::options::kMinSamplesLeaf.default_value);
  options.seed = 0;
  options.lookahead_depth = config.lookahead_depth;
  options.lookahead_top_k = config.lookahead_top_k;
  options.lookahead_weight = config.lookahead_weight;
  options.beam_width = config.beam_width;
  options.split_strategy = config.split_strategy;
  options.builder = config.builder;
  return options;
}

std::expected<SingleTree, TrainError> train_single_tree(const data::TableAccess& table,
                                                        const SingleModelSettings& settings) {
  // Every refusal reports the settings' task, tree type and criterion unchanged.
  const auto unsupported = [&] {
    return fail(TrainError::UnsupportedConfiguration{settings.task, settings.tree_type, settings.criterion});
  };
  if (settings.task == Task::Classification) {
    // Classification takes only Gini or Entropy; a regression criterion such as Mean is refused
    // before the learner runs.
    if (settings.criterion != Criterion::Gini && settings.criterion != Criterion::Entropy) {
      return unsupported();
    }
    auto tree = classifier::train_classifier(table, settings.tree_type, settings.criterion, settings.pool,
                                             settings.options, settings.ensemble);
    // The learner's own error is kept whole, so its message stays in the learner's words.
    if (!tree) {
      return fail(TrainError::Classifier{std::move(tree).error()});
    }
    return SingleTree(std::move(*tree));
  }

  // The switch overwrites this initial value; a tree type outside Cart, Randomized and Oblivious,
  // such as Id3, is refused.
  regressor::RegressionTreeKind kind = regressor::RegressionTreeKind::Cart;
  switch (settings.tree_type) {
    case TreeType::Cart:
      kind = regressor::RegressionTreeKind::Cart;
      break;
    case TreeType::Randomized:
      kind = regressor::RegressionTreeKind::Randomized;
      break;
    case TreeType::Oblivious:
      kind = regressor::RegressionTreeKind::Oblivious;
      break;
    default:
      return unsupported();
  }
  // Regression takes only Mean or Median.
  if (settings.criterion != Criterion::Mean && settings.criterion != Criterion::Median) {
    return unsupported();
  }
  auto tree =
      regressor::train_regressor(table, kind, settings.criterion, settings.pool, settings.options, settings.ensemble);
  if (!tree) {
    return fail(TrainError::Regressor{std::move(tree).error()});
  }
  return SingleTree(std::move(*tree));
}

}  // namespace veltrane::training
