#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/training/training.h"
#include "data/table.h"
#include "../model/predictions.h"

namespace veltrane::training {
namespace {

using namespace core;

// 0/1 columns of 240 rows, about one row in six holding 1, and a target that three of them decide
// with a little noise: a table whose twin stored as sparse ones must train exactly as it does.
struct ZeroOneColumns {
  std::vector<std::vector<double>> columns;
  std::vector<double> classes;
  std::vector<double> values;
};

ZeroOneColumns zero_one_columns() {
  constexpr std::size_t kRows = 240;
  constexpr std::size_t kFeatures = 12;
  ZeroOneColumns data;
  data.columns.assign(kFeatures, std::vector<double>(kRows, 0.0));
  for (std::size_t f = 0; f < kFeatures; ++f) {
    for (std::size_t row = 0; row < kRows; ++row) {
      data.columns[f][row] = ((row * (2 * f + 3) + f * f) % 11) < 2 ? 1.0 : 0.0;
    }
  }
  for (std::size_t row = 0; row < kRows; ++row) {
    const double score = 2.0 * data.columns[1][row] + data.columns[4][row] - data.columns[7][row];
    const bool noise = row % 13 == 0;
    data.classes.push_back((score > 0.0) != noise ? 1.0 : 0.0);
    data.values.push_back(score + 0.25 * static_cast<double>(row % 5));
  }
  return data;
}

struct Twins {
  data::Table dense;
  data::Table sparse;
};

Twins twin_tables(Task task) {
  const ZeroOneColumns data = zero_one_columns();
  const std::vector<double>& targets = task == Task::Classification ? data.classes : data.values;
  const std::size_t n_rows = targets.size();
  const std::size_t n_features = data.columns.size();
  constexpr std::size_t kCanaries = 2;
  return Twins{data::Table(data::DenseTable::from_columns(data.columns, targets, n_rows, n_features, kCanaries,
                                                          data::NumericBins::automatic())),
               data::Table(data::SparseTable::from_columns(data.columns, targets, n_rows, n_features, kCanaries,
                                                           data::NumericBins::automatic()))};
}

// Each stage's splits in node order: feature and threshold bin.
std::vector<std::vector<std::pair<std::size_t, std::uint16_t>>> stage_splits(const Model& model) {
  std::vector<std::vector<std::pair<std::size_t, std::uint16_t>>> splits;
  for (const regressor::DecisionTreeRegressor& stage : std::get<boosting::GradientBoostedTrees>(model.value).trees) {
    auto& these = splits.emplace_back();
    for (const auto& node : std::get<regressor::RegressionTreeStructure::Standard>(stage.structure.value).nodes) {
      if (const auto* split = std::get_if<regressor::RegressionNode::BinarySplit>(&node.value)) {
        these.emplace_back(split->feature_index, split->threshold_bin);
      }
    }
  }
  return splits;
}

// What the model answers for every row of `table`: values for regression, probabilities for
// classification.
std::vector<double> scores(const Model& model, const data::TableAccess& table, Task task) {
  if (task == Task::Regression) {
    const auto values = predict_table(model, table);
    EXPECT_TRUE(values.has_value());
    return values.value_or(std::vector<double>{});
  }
  const auto rows = predict_proba_table(model, table);
  EXPECT_TRUE(rows.has_value());
  std::vector<double> flat;
  for (const std::vector<double>& row : rows.value_or(PredictedRows{})) {
    flat.insert(flat.end(), row.begin(), row.end());
  }
  return flat;
}

TEST(SparseTableTrainingTest, ASparseTableTrainsTheSplitsOfItsDenseTwin) {
  struct Case {
    std::string name;
    TrainAlgorithm algorithm;
    Task task;
    std::size_t threads;
  };
  const Case cases[] = {
      {"dt classification", TrainAlgorithm::Dt, Task::Classification, 1},
      {"dt regression", TrainAlgorithm::Dt, Task::Regression, 2},
      {"rf classification", TrainAlgorithm::Rf, Task::Classification, 2},
      {"rf regression", TrainAlgorithm::Rf, Task::Regression, 1},
      {"gbm classification", TrainAlgorithm::Gbm, Task::Classification, 2},
      {"gbm regression", TrainAlgorithm::Gbm, Task::Regression, 1},
  };
  for (const Case& c : cases) {
    const Twins twins = twin_tables(c.task);
    ASSERT_TRUE(twins.dense.is_dense() && twins.sparse.is_sparse()) << c.name;
    TrainConfig config;
    config.algorithm = c.algorithm;
    config.task = c.task;
    config.physical_cores = c.threads;
    config.n_trees = 12;
    const auto dense = train(twins.dense, config);
    const auto sparse = train(twins.sparse, config);
    ASSERT_TRUE(dense.has_value()) << c.name << ": " << dense.error().message();
    ASSERT_TRUE(sparse.has_value()) << c.name << ": " << sparse.error().message();
    if (c.algorithm != TrainAlgorithm::Gbm) {
      // Class counts are exact and regression sums of a node's false bin differ at most in their
      // last bits, which a tree's splits and leaves on this table do not show.
      EXPECT_EQ(*sparse, *dense) << c.name;
      continue;
    }
    // Boosting's sums reach the leaves: the splits are the same, the predictions the same within
    // rounding.
    const auto splits = stage_splits(*dense);
    EXPECT_EQ(stage_splits(*sparse), splits) << c.name;
    EXPECT_GT(splits.size(), 1u) << c.name;
    EXPECT_FALSE(splits.front().empty()) << c.name;
    const std::vector<double> expected = scores(*dense, twins.dense, c.task);
    const std::vector<double> predicted = scores(*sparse, twins.sparse, c.task);
    ASSERT_EQ(predicted.size(), expected.size()) << c.name;
    ASSERT_FALSE(expected.empty()) << c.name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR(predicted[i], expected[i], 1e-9) << c.name << " entry " << i;
    }
  }
}

}  // namespace
}  // namespace veltrane::training
