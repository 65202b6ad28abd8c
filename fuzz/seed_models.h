#pragma once

// Small models of every kind the package holds, trained afresh: the seeds of the package targets.
// Beside them, packages this system does not write but reads (leaves without class counts, whose
// class only their class index tells; multiway nodes with a branch at the last bin of a dense
// child lookup and at a bin far past it, which the preprocessing declares) and packages one step
// from a refusal (a multiway node that lists a bin twice, a numeric bin at its feature's
// missing-value bin, multi-target leaves of two lengths), whose damaged copies probe both sides
// of the rule.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/ir/package_records.h"
#include "core/package/model_to_ir.h"
#include "core/training/training.h"
#include "data/table.h"
#include "data/table_views.h"

namespace veltrane::fuzz {

// The package with the last branch of its first multiway node on a numeric feature moved to
// `bin`, which the top boundary of that feature then names; none without such a node.
inline std::optional<ir::ModelPackageIr> with_far_multiway_bin(ir::ModelPackageIr package, std::uint16_t bin) {
  auto* tree = package.model.trees.empty() ? nullptr
                                           : std::get_if<ir::TreeDefinition::NodeTree>(&package.model.trees.front().value);
  if (tree == nullptr) return std::nullopt;
  for (ir::NodeTreeNode& node : tree->nodes) {
    auto* multiway = std::get_if<ir::NodeTreeNode::MultiwayBranch>(&node.value);
    if (multiway == nullptr || multiway->branches.empty()) continue;
    for (ir::FeatureBinning& binning : package.preprocessing.numeric_binning.features) {
      auto* numeric = std::get_if<ir::FeatureBinning::Numeric>(&binning.value);
      if (numeric == nullptr || numeric->feature_index != multiway->split.feature_index ||
          numeric->boundaries.empty() || numeric->boundaries.back().bin >= bin) {
        continue;
      }
      numeric->boundaries.back().bin = bin;
      multiway->branches.back().bin = bin;
      return package;
    }
  }
  return std::nullopt;
}

inline std::vector<ir::ModelPackageIr> seed_packages() {
  using core::Task;
  using core::TrainAlgorithm;
  using core::TreeType;
  struct Kind {
    TrainAlgorithm algorithm;
    Task task;
    TreeType tree_type;
    core::SplitStrategy split = core::SplitStrategy::AxisAligned;
    std::size_t n_trees = 2;
    bool multi_target = false;
  };
  const Kind kinds[] = {
      {TrainAlgorithm::Dt, Task::Classification, TreeType::Cart},
      {TrainAlgorithm::Dt, Task::Regression, TreeType::Cart},
      {TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, core::SplitStrategy::Oblique},
      {TrainAlgorithm::Dt, Task::Regression, TreeType::Randomized, core::SplitStrategy::Oblique},
      {TrainAlgorithm::Dt, Task::Classification, TreeType::Id3},
      {TrainAlgorithm::Dt, Task::Classification, TreeType::Oblivious},
      {TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious},
      {TrainAlgorithm::Rf, Task::Classification, TreeType::Cart},
      {TrainAlgorithm::Rf, Task::Regression, TreeType::Oblivious},
      {TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart},
      {TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious},
      {TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart, core::SplitStrategy::AxisAligned, 0},
      {TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious, core::SplitStrategy::AxisAligned, 0},
      {TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, core::SplitStrategy::AxisAligned, 2, true},
  };
  std::vector<ir::ModelPackageIr> packages;
  for (const Kind& kind : kinds) {
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    std::vector<double> second_targets;
    for (std::size_t i = 0; i < 24; ++i) {
      const double a = static_cast<double>((i * 7) % 11);
      const double b = i % 3 == 0 ? 1.0 : 0.0;
      const double c = static_cast<double>((i * 5) % 13) - 6.0;
      rows.push_back({a, b, i % 5 == 0 ? std::numeric_limits<double>::quiet_NaN() : c});
      const bool positive = a + c > 3.0;
      targets.push_back(kind.task == Task::Regression ? a - 2.0 * c
                        : kind.algorithm == TrainAlgorithm::Gbm ? (positive ? 1.0 : 0.0)
                                                                 : (positive ? 2.0 : b));
      second_targets.push_back(a * b);
    }
    auto table = data::Table::with_options(std::move(rows), std::move(targets), 1, data::NumericBins::automatic());
    if (!table) continue;
    const data::MultiTargetDenseTable multi_target({second_targets}, *table);
    training::TrainConfig config;
    config.algorithm = kind.algorithm;
    config.task = kind.task;
    config.tree_type = kind.tree_type;
    config.split_strategy = kind.split;
    config.physical_cores = 1;
    config.max_depth = 2;
    config.n_trees = kind.n_trees;
    auto model = kind.multi_target ? training::train(multi_target, config) : training::train(*table, config);
    if (!model) continue;
    packages.push_back(package::model_to_ir(*model));
    const ir::ModelPackageIr trained = packages.back();
    if (kind.task == Task::Classification && kind.algorithm == TrainAlgorithm::Dt) {
      ir::ModelPackageIr without_counts = packages.back();
      for (ir::TreeDefinition& tree : without_counts.model.trees) {
        if (auto* nodes = std::get_if<ir::TreeDefinition::NodeTree>(&tree.value)) {
          for (ir::NodeTreeNode& node : nodes->nodes) {
            std::visit([](auto& body) { body.stats.class_counts.reset(); }, node.value);
          }
        } else {
          for (ir::IndexedLeaf& leaf : std::get<ir::TreeDefinition::ObliviousLevels>(tree.value).leaves) {
            leaf.stats.class_counts.reset();
          }
        }
      }
      packages.push_back(std::move(without_counts));
    }
    ir::ModelPackageIr refused = packages.back();
    auto* nodes = refused.model.trees.empty()
                      ? nullptr
                      : std::get_if<ir::TreeDefinition::NodeTree>(&refused.model.trees.front().value);
    if (kind.tree_type == TreeType::Id3 && nodes != nullptr) {
      for (const std::uint16_t far_bin : {std::uint16_t{255}, std::uint16_t{65533}}) {
        if (auto far = with_far_multiway_bin(refused, far_bin)) packages.push_back(std::move(*far));
      }
      for (ir::NodeTreeNode& node : nodes->nodes) {
        auto* multiway = std::get_if<ir::NodeTreeNode::MultiwayBranch>(&node.value);
        if (multiway != nullptr && multiway->branches.size() > 1) {
          multiway->branches.back().bin = multiway->branches.front().bin;
          packages.push_back(std::move(refused));
          break;
        }
      }
    } else if (kind.multi_target && nodes != nullptr) {
      for (ir::NodeTreeNode& node : nodes->nodes) {
        if (auto* leaf = std::get_if<ir::NodeTreeNode::Leaf>(&node.value)) {
          std::get<ir::LeafPayload::MultiTargetRegressionValue>(leaf->leaf.value).values.push_back(1.0);
          packages.push_back(std::move(refused));
          break;
        }
      }
    } else if (kind.algorithm == TrainAlgorithm::Dt && kind.tree_type == TreeType::Cart && kind.n_trees > 0) {
      for (ir::FeatureBinning& binning : refused.preprocessing.numeric_binning.features) {
        auto* numeric = std::get_if<ir::FeatureBinning::Numeric>(&binning.value);
        if (numeric != nullptr && !numeric->boundaries.empty()) {
          numeric->boundaries.back().bin = 65535;
          packages.push_back(std::move(refused));
          break;
        }
      }
    }
    // The first feature, numeric and split on at bin thresholds, declared binary (refused); and its
    // lowest bound the lowest finite double, listed twice more for the bin after it (read, and
    // written back as one).
    if (kind.algorithm == TrainAlgorithm::Dt && kind.task == Task::Regression && kind.tree_type == TreeType::Cart &&
        !kind.multi_target) {
      auto& features = trained.preprocessing.numeric_binning.features;
      const auto* first = features.empty() ? nullptr : std::get_if<ir::FeatureBinning::Numeric>(&features[0].value);
      if (first != nullptr && first->boundaries.size() >= 2) {
        ir::ModelPackageIr declared_binary = trained;
        declared_binary.preprocessing.numeric_binning.features[0] = {ir::FeatureBinning::Binary{.feature_index = 0}};
        packages.push_back(std::move(declared_binary));
        ir::ModelPackageIr repeated = trained;
        auto& boundaries =
            std::get<ir::FeatureBinning::Numeric>(repeated.preprocessing.numeric_binning.features[0].value).boundaries;
        const ir::NumericBinBoundary lowest{.bin = boundaries[1].bin,
                                            .upper_bound = std::numeric_limits<double>::lowest()};
        boundaries[0].upper_bound = lowest.upper_bound;
        boundaries.insert(boundaries.begin() + 1, {lowest, lowest});
        packages.push_back(std::move(repeated));
      }
    }
  }
  return packages;
}

}  // namespace veltrane::fuzz
