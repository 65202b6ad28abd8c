#include "core/runtime/batch_prediction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/runtime/row_prediction.h"

namespace veltrane::runtime {
namespace {

using RNode = OptimizedBinaryRegressorNode;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<core::FeaturePreprocessing> numeric_features(std::size_t n) {
  std::vector<core::NumericBinBoundary> boundaries;
  for (std::uint16_t bin = 0; bin < 10; ++bin) {
    boundaries.push_back({bin, static_cast<double>(bin)});
  }
  return std::vector<core::FeaturePreprocessing>(n, core::FeaturePreprocessing::numeric(boundaries, 128));
}

InferenceTable table_of(std::vector<std::vector<double>> rows) {
  const std::size_t width = rows.empty() ? 0 : rows.front().size();
  auto table = InferenceTable::from_rows(std::move(rows), numeric_features(width));
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

OptimizedRuntime flat(std::vector<RNode> nodes) { return {OptimizedRuntime::BinaryRegressor{std::move(nodes)}}; }

// Chunked evaluation gives the same values whatever the chunking and the thread count.
TEST(BatchPredictionTest, ThreadCountNeverChangesAValue) {
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < 10000; ++i) {
    rows.push_back({static_cast<double>(i % 11), static_cast<double>((i * 7) % 13), i % 17 == 0 ? kNaN : 3.0});
  }
  const InferenceTable table = table_of(rows);
  const auto matrix = ColumnMajorBinnedMatrix::from_inference_table(table);
  const OptimizedRuntime tree = flat({RNode{RNode::Branch{0, 4, 4, true, 128, 4, std::nullopt}},
                                      RNode{RNode::Branch{1, 6, 3, false, 128, std::nullopt, 0.125}},
                                      RNode{RNode::Leaf{1.0}}, RNode{RNode::Leaf{2.0}},
                                      RNode{RNode::Branch{2, 2, 6, true, 128, 5, std::nullopt}},
                                      RNode{RNode::Leaf{3.0}}, RNode{RNode::Leaf{4.0}}});
  const OptimizedRuntime oblivious{OptimizedRuntime::ObliviousRegressor{{0, 1}, {5, 2}, {0.5, 1.5, 2.5, 3.5}}};
  const OptimizedRuntime boosted{OptimizedRuntime::BoostedRegressor{{tree, oblivious, tree}, {0.1, 0.3, 0.7}, 0.2}};
  InferenceExecutor serial = *InferenceExecutor::create(1);
  InferenceExecutor four = *InferenceExecutor::create(4);
  for (const OptimizedRuntime* runtime : {&tree, &oblivious, &boosted}) {
    std::vector<double> by_rows;
    for (std::size_t row = 0; row < rows.size(); ++row) {
      by_rows.push_back(predict_table_row(*runtime, table, row));
    }
    EXPECT_EQ(predict_column_major_matrix(*runtime, matrix, serial), by_rows);
    EXPECT_EQ(predict_column_major_matrix(*runtime, matrix, four), by_rows);
  }
  // The partitioning kernel (deep trees, wide columns) gives what the block walk and the rows give.
  const auto& nodes = std::get<OptimizedRuntime::BinaryRegressor>(tree.value).nodes;
  std::vector<double> partitioned(4100);
  predict_binary_regressor_column_major_matrix(nodes, matrix, 5000, partitioned);
  for (std::size_t i = 0; i < partitioned.size(); ++i) {
    ASSERT_EQ(partitioned[i], predict_table_row(tree, table, 5000 + i)) << i;
  }
  EXPECT_TRUE(predict_column_major_matrix(tree, ColumnMajorBinnedMatrix{{}, 0}, four).empty());
}

}  // namespace
}  // namespace veltrane::runtime
