#pragma once

// The trained model: one tree, or an ensemble of trees (a random forest's members, a boosted
// ensemble's stages), its class labels and its training options. Its predictions are
// `core::predict` (core/model/prediction.h).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/boosting/gradient_boosted_trees.h"
#include "core/tree/config.h"
#include "core/forest/random_forest.h"
#include "core/ir/error.h"
#include "core/ir/package_records.h"
#include "core/tree/classifier.h"
#include "core/tree/regressor.h"

namespace veltrane::core {

// Never changes after it is built; every operation only reads it, so many threads may predict
// with one model at once.
//
// Copies are deep: a model owns every tree, member and stage it holds. Only the feature
// preprocessing, which nothing changes once it is made, is shared by a model's trees and copies.
struct Model {
  // The variants in their fixed order: the two trees, then the random forest and the
  // gradient-boosted ensemble, which hold their members and stages as trained trees.
  using Variant = std::variant<classifier::DecisionTreeClassifier, regressor::DecisionTreeRegressor,
                               forest::RandomForest, boosting::GradientBoostedTrees>;

  Variant value;

  Model(classifier::DecisionTreeClassifier tree) : value(std::move(tree)) {}
  Model(regressor::DecisionTreeRegressor tree) : value(std::move(tree)) {}
  Model(forest::RandomForest forest) : value(std::move(forest)) {}
  Model(boosting::GradientBoostedTrees ensemble) : value(std::move(ensemble)) {}

  // -------------------------------------------------------------------------------------------
  // What the model is.

  // The sorted class labels of a classification model; none for regression.
  std::optional<std::vector<double>> class_labels() const;
  // A standard regression tree with at least one multi-target leaf.
  bool is_multi_target() const;
  Task task() const;
  // One entry per real feature of the training table; prediction inputs are binned with it.
  const std::vector<FeaturePreprocessing>& feature_preprocessing() const;
  // The number of real features of the training table.
  std::uint64_t num_features() const;

  // -------------------------------------------------------------------------------------------
  // The model package and what its trees answer. The texts build the package
  // (`package::model_to_ir`) afresh. The tree count, the importances and the used features are
  // read from the trained trees themselves (one for a single tree, one per forest member or
  // boosting stage, in that order), each exactly as the package's tree records would answer it,
  // without building the package. Nothing is cached; the questions about one tree, node, level or
  // leaf are asked of a package (core/package/introspection.h), which a caller asking many of them
  // builds once.

  // The package as compact / two-space-indented JSON text; `serialize` and `serialize_pretty` give
  // the same texts. Fails only for a package that JSON cannot hold (see ir::JsonWriteError).
  std::expected<std::string, ir::JsonWriteError> to_ir_json() const;
  std::expected<std::string, ir::JsonWriteError> to_ir_json_pretty() const;
  std::expected<std::string, ir::JsonWriteError> serialize() const { return to_ir_json(); }
  std::expected<std::string, ir::JsonWriteError> serialize_pretty() const { return to_ir_json_pretty(); }

  // A model rebuilt from the package text that `to_ir_json` writes. Text that does not read as a
  // package gives `IrError::InvalidJson` with the reader's message and position; a package whose
  // values no model can hold gives the refusal of `package::model_from_ir`. Only a package's own
  // fields come back: see package/model_from_ir.h for the fixed values the rest takes.
  static std::expected<Model, ir::IrError> deserialize(std::string_view text);

  // The number of trees in the package.
  std::uint64_t tree_count() const;

  // One entry per real feature (`num_features()`): each tree's weighted split gains, normalized to
  // sum 1 when positive, averaged over the trees (package::feature_importances); all zeros when no
  // split recorded a finite gain.
  std::vector<double> feature_importances() const;
  // Ascending, distinct indices of the features that any split tests.
  std::vector<std::uint64_t> used_feature_indices() const;
  std::uint64_t used_feature_count() const;

  // -------------------------------------------------------------------------------------------
  // Training options, each one field of `training_metadata()`, rebuilt at every call.

  ir::TrainingMetadata training_metadata() const;
  std::optional<std::uint64_t> seed() const;
  std::optional<std::uint64_t> n_trees() const;
  std::optional<std::uint64_t> max_depth() const;
  std::optional<std::uint64_t> min_samples_split() const;
  std::optional<std::uint64_t> min_samples_leaf() const;
  std::optional<std::uint64_t> max_features() const;
  bool compute_oob() const;
  std::optional<double> oob_score() const;
  std::optional<double> learning_rate() const;
  bool bootstrap() const;  // false when the metadata leaves it absent
  std::optional<double> top_gradient_fraction() const;
  std::optional<double> other_gradient_fraction() const;
  std::uint64_t canaries() const;

  // A deep copy of every tree, member, stage and list.
  Model clone() const { return *this; }

  bool operator==(const Model&) const = default;
};

// Ascending, distinct indices of the features used by any split of any tree of the model (numeric,
// boolean, oblique and multiway splits and oblivious levels), read from its trees. Cannot fail.
std::vector<std::uint64_t> model_used_feature_indices(const Model& model);

}  // namespace veltrane::core
