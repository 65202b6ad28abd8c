#pragma once

// Single-tree training: one classification or regression tree trained with the settings' tree type,
// criterion and options, alone or as an ensemble member. It sits with the learners, so a forest
// trains its members here and the training entry trains a single tree the same way.

#include <expected>
#include <variant>

#include "core/tree/classifier.h"
#include "core/tree/config.h"
#include "core/tree/error.h"
#include "core/tree/options.h"
#include "core/tree/regressor.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::tree {

// What one single-tree training receives: a single decision tree, or one forest member. The tree
// options are the record the learner itself reads, so nothing is copied on the way to it.
struct SingleTreeSettings {
  core::Task task = core::Task::Regression;
  core::TreeType tree_type = core::TreeType::Cart;
  core::Criterion criterion = core::Criterion::Gini;  // resolved: never Auto
  DecisionTreeOptions options;
  // The training pool; null trains on the calling thread (a forest member always does).
  support::Pool* pool = nullptr;
  // What a forest member takes from its forest; empty for a single tree.
  EnsembleMemberParts ensemble;
};

// A classification tree for a classification task, a regression tree for regression.
using SingleTree = std::variant<classifier::DecisionTreeClassifier, regressor::DecisionTreeRegressor>;

// One classification or regression tree with the settings' tree type, criterion and options.
std::expected<SingleTree, SingleTreeError> train_single_tree(const data::TableAccess& table,
                                                             const SingleTreeSettings& settings);

}  // namespace veltrane::tree
