#include "core/runtime/batch_prediction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/runtime/row_prediction.h"

namespace veltrane::runtime {
namespace {

using input::ColumnMajorBinnedMatrix;
using input::CompactBinnedColumn;
using input::InferenceTable;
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

// A chain of branches on alternating columns down to `depth`, each sending its greater side to a
// leaf, so the tree is exactly `depth` deep.
OptimizedRuntime chain(std::size_t depth) {
  std::vector<RNode> nodes;
  for (std::size_t level = 0; level < depth; ++level) {
    const std::size_t at = nodes.size();
    nodes.push_back(RNode{RNode::Branch{level % 3, static_cast<std::uint16_t>(20 + level * 9), at + 2, false, 128,
                                        std::nullopt, level % 2 == 0 ? std::optional<double>(-1.0 - static_cast<double>(level))
                                                                     : std::nullopt}});
    nodes.push_back(RNode{RNode::Leaf{static_cast<double>(level) + 0.5}});
  }
  nodes.push_back(RNode{RNode::Leaf{99.0}});
  return flat(std::move(nodes));
}

// Every way a bin can route in the batch kernels gives what the matrix-row walk gives: missing bins
// that stop a row or leave the ordinary side, thresholds and missing bins beyond a byte, leaves
// above the last level, and trees as deep as the kernels take and deeper; chunks with and without
// missing bins, on one thread and four.
TEST(BatchPredictionTest, KernelsRouteEveryBinAsTheRowWalk) {
  constexpr std::size_t kRows = 9000;
  ColumnMajorBinnedMatrix matrix{{}, kRows};
  for (std::size_t column = 0; column < 3; ++column) {
    std::vector<std::uint8_t> bins(kRows);
    for (std::size_t row = 0; row < kRows; ++row) {
      // The first 4096 rows (one chunk) hold no missing bin; the rest do now and then.
      const std::size_t mixed = (row * 2654435761u + column * 97u) % 1000;
      bins[row] = row >= 4096 && mixed < 40 ? std::uint8_t{128} : static_cast<std::uint8_t>(mixed % 131);
    }
    matrix.columns.push_back({CompactBinnedColumn::U8{std::move(bins)}});
  }
  struct Case {
    std::string name;
    OptimizedRuntime runtime;
  };
  const Case cases[] = {
      {"missing stops at the root and below",
       flat({RNode{RNode::Branch{0, 60, 4, true, 128, std::nullopt, 7.5}},
             RNode{RNode::Branch{1, 30, 3, false, 128, std::nullopt, -2.25}}, RNode{RNode::Leaf{1.0}},
             RNode{RNode::Leaf{2.0}}, RNode{RNode::Leaf{3.0}}})},
      {"missing goes to the lesser side",
       flat({RNode{RNode::Branch{2, 64, 2, true, 128, 1, std::nullopt}}, RNode{RNode::Leaf{-1.0}},
             RNode{RNode::Branch{0, 10, 4, false, 128, 3, std::nullopt}}, RNode{RNode::Leaf{4.0}},
             RNode{RNode::Leaf{5.0}}})},
      {"threshold above every value bin, missing to the greater side",
       flat({RNode{RNode::Branch{1, 200, 2, true, 128, 2, std::nullopt}}, RNode{RNode::Leaf{1.5}},
             RNode{RNode::Leaf{2.5}}})},
      {"threshold and missing bin beyond a byte",
       flat({RNode{RNode::Branch{0, 300, 2, true, 300, std::nullopt, 8.0}}, RNode{RNode::Leaf{-3.0}},
             RNode{RNode::Branch{1, 3, 4, true, std::nullopt, std::nullopt, std::nullopt}},
             RNode{RNode::Leaf{6.0}}, RNode{RNode::Leaf{7.0}}})},
      {"a single leaf", flat({RNode{RNode::Leaf{0.25}}})},
      {"eight levels", chain(8)},
      {"nine levels", chain(9)},
  };
  InferenceExecutor serial = *InferenceExecutor::create(1);
  InferenceExecutor four = *InferenceExecutor::create(4);
  for (const Case& c : cases) {
    std::vector<double> by_rows(kRows);
    for (std::size_t row = 0; row < kRows; ++row) {
      by_rows[row] = predict_binned_row_from_columns(c.runtime, matrix, row);
    }
    EXPECT_EQ(predict_column_major_matrix(c.runtime, matrix, serial), by_rows) << c.name;
    EXPECT_EQ(predict_column_major_matrix(c.runtime, matrix, four), by_rows) << c.name;
    const OptimizedRuntime boosted{OptimizedRuntime::BoostedRegressor{{c.runtime, c.runtime}, {1.0, 1.0}, 0.0}};
    const std::vector<double> sums = predict_column_major_matrix(boosted, matrix, four);
    for (std::size_t row = 0; row < kRows; ++row) {
      ASSERT_EQ(sums[row], by_rows[row] + (by_rows[row] + 0.0)) << c.name << " row " << row;
    }
  }
}

}  // namespace
}  // namespace veltrane::runtime
