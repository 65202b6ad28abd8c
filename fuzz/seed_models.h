#pragma once

// Small models of every kind the package holds, trained afresh: the seeds of the package targets.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/ir/model_to_ir.h"
#include "core/ir/package_records.h"
#include "core/training.h"
#include "data/table.h"

namespace veltrane::fuzz {

inline std::vector<ir::ModelPackageIr> seed_packages() {
  using core::Task;
  using core::TrainAlgorithm;
  using core::TreeType;
  struct Kind {
    TrainAlgorithm algorithm;
    Task task;
    TreeType tree_type;
    core::SplitStrategy split = core::SplitStrategy::AxisAligned;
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
  };
  std::vector<ir::ModelPackageIr> packages;
  for (const Kind& kind : kinds) {
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (std::size_t i = 0; i < 24; ++i) {
      const double a = static_cast<double>((i * 7) % 11);
      const double b = i % 3 == 0 ? 1.0 : 0.0;
      const double c = static_cast<double>((i * 5) % 13) - 6.0;
      rows.push_back({a, b, i % 5 == 0 ? std::numeric_limits<double>::quiet_NaN() : c});
      const bool positive = a + c > 3.0;
      targets.push_back(kind.task == Task::Regression ? a - 2.0 * c
                        : kind.algorithm == TrainAlgorithm::Gbm ? (positive ? 1.0 : 0.0)
                                                                 : (positive ? 2.0 : b));
    }
    auto table = data::Table::with_options(std::move(rows), std::move(targets), 1, data::NumericBins::automatic());
    if (!table) continue;
    core::TrainConfig config;
    config.algorithm = kind.algorithm;
    config.task = kind.task;
    config.tree_type = kind.tree_type;
    config.split_strategy = kind.split;
    config.physical_cores = 1;
    config.max_depth = 2;
    config.n_trees = 2;
    auto model = core::train(*table, config);
    if (model) packages.push_back(ir::model_to_ir(*model));
  }
  return packages;
}

}  // namespace veltrane::fuzz
