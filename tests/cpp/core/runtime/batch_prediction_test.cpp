#include "core/runtime/batch_prediction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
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

using CNode = OptimizedBinaryClassifierNode;
using SNode = OptimizedClassifierNode;

std::vector<double> p3(double a, double b) { return {a, b, 1.0 - a - b}; }

// A flat classification tree of three classes whose missing bins stop at entry 1 and follow the
// jump at entries 0 and 4; entry 5's class is not the largest of its probabilities.
OptimizedRuntime flat_classifier() {
  return {OptimizedRuntime::BinaryClassifier{
      {CNode{CNode::Branch{0, 4, 4, true, 128, 4, std::nullopt}},
       CNode{CNode::Branch{1, 6, 3, false, 128, std::nullopt, p3(0.2, 0.3)}}, CNode{CNode::Leaf{p3(0.7, 0.2)}},
       CNode{CNode::Leaf{p3(0.1, 0.8)}}, CNode{CNode::Branch{2, 2, 6, true, 128, 5, std::nullopt}},
       CNode{CNode::Leaf{p3(0.3, 0.3)}}, CNode{CNode::Leaf{p3(0.0, 0.0)}}},
      {10.0, 20.0, 30.0},
      {0, 2, 0, 1, 0, 0, 2}}};
}

// A chain deeper than the block walk takes, each level's greater side a leaf.
OptimizedRuntime deep_classifier(std::size_t depth) {
  OptimizedRuntime::BinaryClassifier tree;
  for (std::size_t level = 0; level < depth; ++level) {
    const std::size_t at = tree.nodes.size();
    const double share = static_cast<double>(level % 10) / 10.0;
    tree.nodes.push_back(CNode{CNode::Branch{level % 3, static_cast<std::uint16_t>(level % 9), at + 2, false, 128,
                                             std::nullopt,
                                             level % 4 == 0 ? std::optional(p3(share, 0.05)) : std::nullopt}});
    tree.nodes.push_back(CNode{CNode::Leaf{p3(0.05, share)}});
  }
  tree.nodes.push_back(CNode{CNode::Leaf{p3(0.4, 0.4)}});
  tree.class_labels = {1.0, 2.0, 3.0};
  for (std::size_t entry = 0; entry < tree.nodes.size(); ++entry) {
    tree.class_indices.push_back(entry % 3);
  }
  return {std::move(tree)};
}

OptimizedRuntime oblivious_classifier(std::vector<std::vector<double>> leaves) {
  return {OptimizedRuntime::ObliviousClassifier{{0, 1}, {5, 2}, std::move(leaves), {10.0, 20.0, 30.0}, {0, 1, 2, 0}}};
}

// A multiway root over feature 0 (bins 4 and above 8 without a child), a binary node below it whose
// missing bin stops.
OptimizedRuntime multiway_classifier() {
  return {OptimizedRuntime::StandardClassifier{
      {SNode{SNode::Multiway{0, {1, 1, 2, 2, kNoChild, 3, 3, 1, 2}, 8, 128, 3, p3(0.5, 0.5)}},
       SNode{SNode::Leaf{p3(0.6, 0.1)}}, SNode{SNode::Binary{1, 5, {4, 5}, 128, std::nullopt, p3(0.25, 0.25)}},
       SNode{SNode::Leaf{p3(0.0, 1.0)}}, SNode{SNode::Leaf{p3(0.2, 0.2)}}, SNode{SNode::Leaf{p3(0.9, 0.05)}}},
      0,
      {10.0, 20.0, 30.0},
      {0, 1, 2, 1, 0, 2}}};
}

OptimizedRuntime oblique_classifier() {
  using D = tree::MissingBranchDirection;
  return {OptimizedRuntime::BinaryClassifier{
      {CNode{CNode::ObliqueBranch{{0, 1}, {1.0, -0.5}, {D::Left, D::Node}, 1.5, 2, true, p3(0.3, 0.6)}},
       CNode{CNode::Leaf{p3(0.8, 0.1)}}, CNode{CNode::Leaf{p3(0.1, 0.1)}}},
      {10.0, 20.0, 30.0},
      {1, 0, 2}}};
}

OptimizedRuntime forest_of(std::vector<OptimizedRuntime> trees) {
  return {OptimizedRuntime::ForestClassifier{std::move(trees), {10.0, 20.0, 30.0}}};
}

// Every classifier kind, chunked from a bin matrix or from table rows, gives the probability rows
// and labels of the row walk bit for bit: flat trees for each of the three kernels' depths,
// oblivious and multiway trees, two-feature tests, forests of mixed members, rows of unequal
// length, boosting; across chunk boundaries, missing values, and one thread or four.
TEST(BatchPredictionTest, ClassifiersChunkedGiveTheRowWalksResults) {
  constexpr std::size_t kRows = 9000;
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < kRows; ++i) {
    const std::size_t mixed = (i * 2654435761u) % 1000;
    rows.push_back({mixed < 30 ? kNaN : static_cast<double>(i % 11), static_cast<double>((i * 7) % 13),
                    mixed % 17 == 0 ? kNaN : static_cast<double>((i * 3) % 10)});
  }
  const InferenceTable table = table_of(rows);
  const auto matrix = ColumnMajorBinnedMatrix::from_inference_table(table);
  const std::vector<std::vector<double>> three_leaves{p3(0.5, 0.2), p3(0.1, 0.1), p3(0.3, 0.4), p3(0.0, 0.9)};
  OptimizedRuntime ragged = flat_classifier();
  std::get<CNode::Leaf>(std::get<OptimizedRuntime::BinaryClassifier>(ragged.value).nodes[5].value).probabilities = {
      0.5, 0.5};
  const OptimizedRuntime boosted_member =
      flat({RNode{RNode::Branch{0, 4, 2, true, 128, std::nullopt, 0.75}}, RNode{RNode::Leaf{-1.0}},
            RNode{RNode::Leaf{2.0}}});
  const OptimizedRuntime oblivious_member{
      OptimizedRuntime::ObliviousRegressor{{1, 2}, {3, 6}, {0.5, -1.5, 2.5, 0.0}}};
  struct Case {
    std::string name;
    OptimizedRuntime runtime;
  };
  const Case cases[] = {
      {"flat tree", flat_classifier()},
      {"flat tree deeper than the level kernel takes", deep_classifier(20)},
      {"flat tree beyond the block walk's depth", deep_classifier(60)},
      {"oblivious tree", oblivious_classifier(three_leaves)},
      {"multiway tree", multiway_classifier()},
      {"two-feature tests", oblique_classifier()},
      {"forest from the matrix",
       forest_of({flat_classifier(), oblivious_classifier(three_leaves), deep_classifier(60), flat_classifier()})},
      {"forest from table rows", forest_of({flat_classifier(), multiway_classifier(), oblique_classifier()})},
      {"rows of unequal length", ragged},
      {"forest members of unequal length",
       forest_of({flat_classifier(), oblivious_classifier({{0.5, 0.5}, {0.25, 0.75}, {1.0, 0.0}, {0.0, 1.0}})})},
      {"boosting",
       {OptimizedRuntime::BoostedBinaryClassifier{{boosted_member, oblivious_member}, {0.3, 0.7}, -0.1, {0.0, 1.0}}}},
  };
  const InferenceExecutor executors[] = {*InferenceExecutor::create(1), *InferenceExecutor::create(4)};
  // Every row, and a few rows, which walk the trees without building their kernel forms.
  const InferenceTable few = table_of({rows.begin(), rows.begin() + 100});
  const auto few_matrix = ColumnMajorBinnedMatrix::from_inference_table(few);
  const std::pair<const InferenceTable*, const ColumnMajorBinnedMatrix*> inputs[] = {{&table, &matrix},
                                                                                     {&few, &few_matrix}};
  for (const Case& c : cases) {
    for (const auto& [source, bins] : inputs) {
      std::vector<std::vector<double>> expected_rows;
      std::vector<double> expected_labels;
      for (std::size_t row = 0; row < source->n_rows(); ++row) {
        expected_rows.push_back(*predict_proba_table_row(c.runtime, *source, row));
        expected_labels.push_back(predict_table_row(c.runtime, *source, row));
      }
      const input::ProbabilityMatrix expected = input::ProbabilityMatrix::from_rows(expected_rows);
      for (const InferenceExecutor& executor : executors) {
        const std::string where = c.name + ", " + std::to_string(source->n_rows()) + " rows on " +
                                  std::to_string(executor.thread_count()) + " threads";
        EXPECT_EQ(*predict_proba_table(c.runtime, *source, executor), expected) << where;
        EXPECT_EQ(predict_table(c.runtime, *source, executor), expected_labels) << where;
        if (supports_batch_matrix(c.runtime)) {
          EXPECT_EQ(*predict_proba_column_major_matrix(c.runtime, *bins, executor), expected) << where;
          EXPECT_EQ(predict_column_major_matrix(c.runtime, *bins, executor), expected_labels) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace veltrane::runtime
