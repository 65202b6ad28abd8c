/*
 * Trains one tree by task. A classification task accepts only Gini or Entropy and goes to the
 * classifier learner. Any other task is trained as regression: the tree type is first mapped to a
 * regression kind, and only Mean or Median is accepted. A learner failure is wrapped in the
 * matching error alternative, and a trained tree becomes the matching alternative of SingleTree.
 */
#include "core/tree/single_tree.h"

#include <utility>

#include "core/tree/classifier/learner.h"
#include "core/tree/regressor/learner.h"

namespace veltrane::tree {

using core::Criterion;
using core::Task;
using core::TreeType;

namespace {

// Wraps any error alternative into the unexpected SingleTreeError that callers receive.
std::unexpected<SingleTreeError> fail(auto variant) { return std::unexpected(SingleTreeError{std::move(variant)}); }

}  // namespace

std::expected<SingleTree, SingleTreeError> train_single_tree(const data::TableAccess& table,
                                                             const SingleTreeSettings& settings) {
  // Captures settings so every rejected combination reports its task, tree type and criterion
  // together.
  const auto unsupported = [&] {
    return fail(SingleTreeError::UnsupportedConfiguration{settings.task, settings.tree_type, settings.criterion});
  };
  if (settings.task == Task::Classification) {
    if (settings.criterion != Criterion::Gini && settings.criterion != Criterion::Entropy) {
      return unsupported();
    }
    auto tree = classifier::train_classifier(table, settings.tree_type, settings.criterion, settings.pool,
                                             settings.options, settings.ensemble);
    if (!tree) {
      return fail(SingleTreeError::Classifier{std::move(tree).error()});
    }
    return SingleTree(std::move(*tree));
  }

  // The Cart initializer is overwritten by each accepted case; any other tree type returns before
  // the criterion is checked.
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
  // For example, a Regression task with the default Gini criterion is rejected here.
  if (settings.criterion != Criterion::Mean && settings.criterion != Criterion::Median) {
    return unsupported();
  }
  auto tree =
      regressor::train_regressor(table, kind, settings.criterion, settings.pool, settings.options, settings.ensemble);
  if (!tree) {
    return fail(SingleTreeError::Regressor{std::move(tree).error()});
  }
  return SingleTree(std::move(*tree));
}

}  // namespace veltrane::tree
