#pragma once

// Random forests: many trees, each grown on its own bootstrap sample of the training rows with a
// seeded feature subset at every node, that vote by averaging; with an optional out-of-bag score.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "core/forest/error.h"
#include "core/tree/config.h"
#include "core/input/error.h"
#include "core/tree/option_table.h"
#include "core/ir/package_records.h"
#include "core/tree/classifier.h"
#include "core/tree/options.h"
#include "core/tree/regressor.h"
#include "core/tree/single_tree.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::forest {

// What `RandomForest::train` receives from the training entry: the forest settings, and the
// single-tree settings every member starts from (task, resolved criterion, tree options with the
// per-column missing-value strategies and the learner settings). Each member replaces the tree
// options' feature sample, seed and canary filter with its own.
struct RandomForestOptions {
  std::optional<std::uint64_t> seed;  // absent: core::kDefaultForestSeed, reported as absent
  core::MaxFeatures max_features;
  std::size_t n_trees = core::kDefaultForestTreeCount;
  bool compute_oob = false;
  tree::SingleTreeSettings member;
};

// A trained forest. Never changes after it is built. Predictions run on the calling thread, member
// by member in index order.
struct RandomForest {
  // The members in member index order; never empty. One list of one tree type, so a forest's task
  // is the type of its members and no classification forest can hold a regression tree. The
  // members of a classification forest share one label list: the sorted classes of the whole
  // training table, so their probability rows line up position by position.
  using Members =
      std::variant<std::vector<classifier::DecisionTreeClassifier>, std::vector<regressor::DecisionTreeRegressor>>;

  std::optional<double> oob_score;  // absent when not requested or not computable
  std::optional<std::uint64_t> seed;  // the seed option as given; absent when the default was used
  Members members;
  core::SharedFeaturePreprocessing feature_preprocessing;  // one per real feature, shared with the members
  std::uint64_t max_features = 1;  // the resolved per-node feature count
  std::uint64_t num_features = 0;
  bool compute_oob = false;
  core::TreeType tree_type = core::TreeType::Cart;
  core::Criterion criterion = core::Criterion::Mean;

  // Trains `options.n_trees` members, each on a bootstrap sample of the table's rows seen without
  // canary columns. With a pool the members train as independent tasks in it (each tree itself on
  // one thread) and are collected by index, so the forest does not depend on the thread count.
  // A member whose sample drew only rows of weight 0 answers the whole table's weighted class
  // counts (or, by the mean, its weighted mean) at every node. Fails on a tree count of 0, a
  // max_features count of 0, a table without rows or a non-finite target (at its training row,
  // whichever samples draw it), or with the error of a failing member (after a failure no further
  // member starts; with several failures, the lowest index among those that ran is reported).
  static std::expected<RandomForest, ForestError> train(const data::TableAccess& table,
                                                        const RandomForestOptions& options, support::Pool* pool);

  // The table must be binned as the training table was (the model's preprocessing).
  // Classification: the label of the largest averaged probability; regression: the mean of the
  // members' values.
  std::vector<double> predict_table(const data::TableAccess& table) const;
  // The members' probability rows averaged; a regression forest is refused.
  std::expected<std::vector<std::vector<double>>, input::PredictError> predict_proba_table(
      const data::TableAccess& table) const;

  // Member 0's metadata with the forest's algorithm, tree count, feature count, seed and
  // out-of-bag fields.
  ir::TrainingMetadata training_metadata() const;

  // Classification when the members are classification trees.
  core::Task task() const;
  std::size_t member_count() const;
  // The members' shared label list; none for a regression forest.
  std::optional<std::vector<double>> class_labels() const;

  bool operator==(const RandomForest&) const = default;
};

// The per-node feature count for `w` candidate columns (the table's binned columns less its canary
// rounds): auto is sqrt for classification and a third for regression; a count is capped at w; the
// result is at least 1.
std::size_t resolve_max_features(const core::MaxFeatures& max_features, core::Task task, std::size_t w);

// Member i's seed: the forest seed mixed with the index, so member 0 uses the forest seed itself.
std::uint64_t member_seed(std::uint64_t forest_seed, std::size_t member_index);

}  // namespace veltrane::forest
