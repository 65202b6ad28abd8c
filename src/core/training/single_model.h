#pragma once

// Single-tree training: the tree options a configuration asks for, and one classification or
// regression tree trained with them, alone or as an ensemble member. Below every ensemble, so a
// forest can train its members here without reaching back up to the training entry.

#include <expected>
#include <variant>
#include <vector>

#include "core/tree/config.h"
#include "core/training/error.h"
#include "core/training/config.h"
#include "core/tree/classifier.h"
#include "core/tree/options.h"
#include "core/tree/regressor.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::training {

// What one single-tree training receives: a single decision tree, or one forest member. The tree
// options are the record the learner itself reads, so nothing is copied on the way to it.
struct SingleModelSettings {
  core::Task task = core::Task::Regression;
  core::TreeType tree_type = core::TreeType::Cart;
  core::Criterion criterion = core::Criterion::Gini;  // resolved: never Auto
  tree::DecisionTreeOptions options;
  // The training pool; null trains on the calling thread (a forest member always does).
  support::Pool* pool = nullptr;
  // What a forest member takes from its forest; empty for a single tree.
  tree::EnsembleMemberParts ensemble;
};

// The one place where a configuration becomes tree options, for every algorithm: the canary
// filter, the per-column missing-value strategies, the limits (absent ones at their defaults), the
// lookahead and beam settings, the split strategy and the builder. The result is what a single
// tree trains with: no feature sample and seed 0. Ensemble members set their own `max_features`
// and `seed` (and, where their algorithm fixes it, their canary filter) on a copy.
tree::DecisionTreeOptions decision_tree_options(const TrainConfig& config,
                                                std::vector<core::MissingValueStrategy> missing_value_strategies);

// A classification tree for a classification task, a regression tree for regression.
using SingleTree = std::variant<classifier::DecisionTreeClassifier, regressor::DecisionTreeRegressor>;

// One classification or regression tree with the settings' tree type, criterion and options.
std::expected<SingleTree, TrainError> train_single_tree(const data::TableAccess& table,
                                                        const SingleModelSettings& settings);

}  // namespace veltrane::training
