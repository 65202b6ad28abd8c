/*
 * Answers what a trained model is and what it was trained with by dispatching on the variant it
 * holds. The two single trees answer from their own fields, while the forest and the boosted
 * ensemble are asked through their own members and methods. `is_multi_target` is the only question
 * that walks nodes. Each training option is one field of a freshly built `training_metadata()`, so
 * every option accessor rebuilds the whole metadata to read that field.
 */
#include "core/model/model.h"

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/overloaded.h"

namespace veltrane::core {

namespace {

using classifier::DecisionTreeClassifier;
using regressor::DecisionTreeRegressor;
using regressor::RegressionNode;
using regressor::RegressionTreeStructure;

}  // namespace

// ---------------------------------------------------------------------------------------------
// What the model is

std::optional<std::vector<double>> Model::class_labels() const {
  // A classifier tree gives a copy of its stored labels and a regression tree gives none. The
  // forest and the ensemble answer for themselves, so whether they give labels follows their own
  // task.
  return std::visit(support::Overloaded{
                        [](const DecisionTreeClassifier& tree) -> std::optional<std::vector<double>> {
                          return tree.class_labels;
                        },
                        [](const DecisionTreeRegressor&) -> std::optional<std::vector<double>> {
                          return std::nullopt;
                        },
                        [](const forest::RandomForest& forest) { return forest.class_labels(); },
                        [](const boosting::GradientBoostedTrees& ensemble) { return ensemble.class_labels; },
                    },
                    value);
}

// Only a single regression tree of the standard structure can answer true. Any other model or tree
// structure gives false without a scan. The loop stops at the first multi-target leaf, so a
// one-target tree walks every node on each call.
bool Model::is_multi_target() const {
  const auto* tree = std::get_if<DecisionTreeRegressor>(&value);
  if (tree == nullptr) {
    return false;
  }
  const auto* standard = std::get_if<RegressionTreeStructure::Standard>(&tree->structure.value);
  if (standard == nullptr) {
    return false;
  }
  for (const RegressionNode& node : standard->nodes) {
    if (std::holds_alternative<RegressionNode::MultiTargetLeaf>(node.value)) {
      return true;
    }
  }
  return false;
}

Task Model::task() const {
  return std::visit(support::Overloaded{
                        [](const DecisionTreeClassifier&) { return Task::Classification; },
                        [](const DecisionTreeRegressor&) { return Task::Regression; },
                        [](const forest::RandomForest& forest) { return forest.task(); },
                        [](const boosting::GradientBoostedTrees& ensemble) { return ensemble.task; },
                    },
                    value);
}

// Every variant has a `feature_preprocessing` member, which the generic lambda needs. The
// reference points into the held model and stays valid only while the model lives and keeps its
// variant.
const std::vector<FeaturePreprocessing>& Model::feature_preprocessing() const {
  return std::visit([](const auto& model) -> const std::vector<FeaturePreprocessing>& {
    return model.feature_preprocessing;
  }, value);
}

std::uint64_t Model::num_features() const {
  return std::visit([](const auto& model) -> std::uint64_t { return model.num_features; }, value);
}

// ---------------------------------------------------------------------------------------------
// Training options

ir::TrainingMetadata Model::training_metadata() const {
  // Each variant builds its own metadata. The result is returned by value, so nothing here is
  // cached between calls.
  return std::visit([](const auto& model) { return model.training_metadata(); }, value);
}

// Every accessor below calls `training_metadata()` again. A caller that reads several options can
// call it once and read the fields itself.
std::optional<std::uint64_t> Model::seed() const { return training_metadata().seed; }
std::optional<std::uint64_t> Model::n_trees() const { return training_metadata().n_trees; }
std::optional<std::uint64_t> Model::max_depth() const { return training_metadata().max_depth; }
std::optional<std::uint64_t> Model::min_samples_split() const { return training_metadata().min_samples_split; }
std::optional<std::uint64_t> Model::min_samples_leaf() const { return training_metadata().min_samples_leaf; }
std::optional<std::uint64_t> Model::max_features() const { return training_metadata().max_features; }
bool Model::compute_oob() const { return training_metadata().compute_oob; }
std::optional<double> Model::oob_score() const { return training_metadata().oob_score; }
std::optional<double> Model::learning_rate() const { return training_metadata().learning_rate; }
// An absent bootstrap flag reads as false, unlike the options above that stay optional.
bool Model::bootstrap() const { return training_metadata().bootstrap.value_or(false); }
std::optional<double> Model::top_gradient_fraction() const { return training_metadata().top_gradient_fraction; }
std::optional<double> Model::other_gradient_fraction() const { return training_metadata().other_gradient_fraction; }
std::uint64_t Model::canaries() const { return training_metadata().canaries; }

}  // namespace veltrane::core
