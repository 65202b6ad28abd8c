/*
 * Checks the optimized runtime's per-row walk against its batch kernel over column-major binned
 * matrices. Hand-built flat node lists, oblique branches, forests, boosted sums and oblivious
 * trees are run over small tables whose numeric bins match the values 0..9. The expected outputs
 * pin down branch direction, missing-value routing, how ensembles combine members, class choice
 * and how oblivious leaves are indexed. Batch calls take a one-thread executor.
 */
#include "core/runtime/row_prediction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/runtime/batch_prediction.h"

namespace veltrane::runtime {
namespace {

using input::ColumnMajorBinnedMatrix;
using input::InferenceTable;
using D = tree::MissingBranchDirection;
using RNode = OptimizedBinaryRegressorNode;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<core::FeaturePreprocessing> numeric_features(std::size_t n) {
  std::vector<core::NumericBinBoundary> boundaries;
  // Ten boundaries at values 0..9, so the values 0.0 to 9.0 used below fall in bins 0 to 9; the
  // cases show NaN is binned as 128.
  for (std::uint16_t bin = 0; bin < 10; ++bin) {
    boundaries.push_back({bin, static_cast<double>(bin)});
  }
  return std::vector<core::FeaturePreprocessing>(n, core::FeaturePreprocessing::numeric(boundaries, 128));
}

// Width comes from the first row; an empty list gives zero features.
InferenceTable table_of(std::vector<std::vector<double>> rows) {
  const std::size_t width = rows.empty() ? 0 : rows.front().size();
  auto table = InferenceTable::from_rows(std::move(rows), numeric_features(width));
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// A single tree given as a flat node list; nodes refer to one another by position.
OptimizedRuntime flat(std::vector<RNode> nodes) { return {OptimizedRuntime::BinaryRegressor{std::move(nodes)}}; }

// Entry 0 tests feature 0 against bin 5; its adjacent child is leaf 1.0, the other leaf 2.0.
OptimizedRuntime one_split(bool jump_if_greater, std::optional<std::uint16_t> missing_bin = std::nullopt,
                           std::optional<std::size_t> missing_jump = std::nullopt,
                           std::optional<double> missing_value = std::nullopt) {
  // A branch on feature 0 at bin 5 that jumps to entry 2 and otherwise falls through to entry 1;
  // the optional fields set the missing bin, its jump and a value to stop with.
  return flat({RNode{RNode::Branch{0, 5, 2, jump_if_greater, missing_bin, missing_jump, missing_value}},
               RNode{RNode::Leaf{1.0}}, RNode{RNode::Leaf{2.0}}});
}

// The row walk and the batch kernel read a branch alike, with and without missing-value routing.
TEST(RowPredictionTest, BranchesRouteByBinAndMissingBin) {
  struct Case {
    std::string name;
    OptimizedRuntime runtime;
    double value;
    double expected;
  };
  // Bin 5 is not greater than 5, so it jumps only when `jump_if_greater` is false; NaN without
  // routing is bin 128, above 5, so with jump-on-lesser it falls through to 1.0.
  const Case cases[] = {
      {"bin 5 stays left, jump on greater", one_split(true), 5.0, 1.0},
      {"bin 6 goes right, jump on greater", one_split(true), 6.0, 2.0},
      {"bin 5 stays left, jump on lesser", one_split(false), 5.0, 2.0},
      {"bin 6 goes right, jump on lesser", one_split(false), 6.0, 1.0},
      {"missing without routing compares bin 128", one_split(false), kNaN, 1.0},
      {"missing stops with the node value", one_split(true, 128, 1, 7.5), kNaN, 7.5},
      {"missing follows its jump", one_split(true, 128, 2), kNaN, 2.0},
      {"missing follows the next entry", one_split(true, 128, 1), kNaN, 1.0},
      {"routing leaves other bins alone", one_split(true, 128, 1, 7.5), 9.0, 2.0},
  };
  InferenceExecutor serial = *InferenceExecutor::create(1);
  for (const Case& c : cases) {
    // Two identical rows, so the batch output has two entries and row 1 can be read from the
    // columns.
    const InferenceTable table = table_of({{c.value}, {c.value}});
    EXPECT_EQ(predict_table_row(c.runtime, table, 0), c.expected) << c.name;
    const auto matrix = ColumnMajorBinnedMatrix::from_inference_table(table);
    EXPECT_EQ(predict_binned_row_from_columns(c.runtime, matrix, 1), c.expected) << c.name;
    EXPECT_EQ(predict_column_major_matrix(c.runtime, matrix, serial), (std::vector<double>{c.expected, c.expected}))
        << c.name;
  }
}

// Infinite values take part in the projection like any number; only NaN is missing. A NaN
// projection (inf - inf) goes to the greater side, as training partitioned it.
TEST(RowPredictionTest, ObliqueBranchesRouteAsTheTrainedTree) {
  // Weights project features 0 and 1 against threshold 0.0; greater jumps to the 1.0 leaf at entry
  // 2, and a Node direction stops with 9.0.
  const auto oblique = [](D first, D second, double w0, double w1) {
    return flat({RNode{RNode::ObliqueBranch{{0, 1}, {w0, w1}, {first, second}, 0.0, 2, true, 9.0}},
                 RNode{RNode::Leaf{-1.0}}, RNode{RNode::Leaf{1.0}}});
  };
  struct Case {
    std::string name;
    OptimizedRuntime runtime;
    std::vector<double> row;
    double expected;
  };
  // With both features missing, the larger absolute weight picks whose direction is followed and a
  // tie picks the first; -2 + 1 = -1 is at most 0, so the first case ends at -1.0.
  const Case cases[] = {
      {"projection at most the threshold", oblique(D::Left, D::Left, 1.0, 1.0), {-2.0, 1.0}, -1.0},
      {"projection above the threshold", oblique(D::Left, D::Left, 1.0, 1.0), {2.0, 1.0}, 1.0},
      {"+inf is a value", oblique(D::Left, D::Left, 1.0, 1.0), {kInf, 1.0}, 1.0},
      {"-inf is a value", oblique(D::Right, D::Right, 1.0, 1.0), {-kInf, 1.0}, -1.0},
      {"inf - inf is a NaN projection", oblique(D::Left, D::Left, 1.0, 1.0), {kInf, -kInf}, 1.0},
      {"0 times inf is a NaN projection", oblique(D::Left, D::Left, 0.0, 1.0), {kInf, 1.0}, 1.0},
      {"first missing follows its direction", oblique(D::Right, D::Left, 1.0, 1.0), {kNaN, -5.0}, 1.0},
      {"second missing follows its direction", oblique(D::Right, D::Left, 1.0, 1.0), {5.0, kNaN}, -1.0},
      {"Node stops with the node value", oblique(D::Node, D::Left, 1.0, 1.0), {kNaN, 1.0}, 9.0},
      {"both missing, equal weights: first feature", oblique(D::Left, D::Right, 0.5, -0.5), {kNaN, kNaN}, -1.0},
      {"both missing, larger second weight", oblique(D::Left, D::Right, 0.1, -0.5), {kNaN, kNaN}, 1.0},
      {"both missing, either Node stops", oblique(D::Left, D::Node, 0.9, 0.1), {kNaN, kNaN}, 9.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(predict_table_row(c.runtime, table_of({c.row}), 0), c.expected) << c.name;
    // The batch matrix path does not take oblique branches, so only the row walk is checked.
    EXPECT_FALSE(supports_batch_matrix(c.runtime)) << c.name;
  }
}

TEST(RowPredictionTest, EnsemblesCombineTheirMembers) {
  const auto constant = [](double v) { return flat({RNode{RNode::Leaf{v}}}); };
  const InferenceTable table = table_of({{0.0}, {1.0}, {2.0}});
  InferenceExecutor serial = *InferenceExecutor::create(1);
  const auto matrix = ColumnMajorBinnedMatrix::from_inference_table(table);
  struct Case {
    std::string name;
    OptimizedRuntime runtime;
    double expected;
  };
  // Forest: (1 + 2 + 6) / 3 = 3. Boosting: 0.5 + 1 * 0.5 + 2 * 0.25 = 1.5, and the third tree has
  // no weight, so it is not counted.
  const Case cases[] = {
      {"forest mean", {OptimizedRuntime::ForestRegressor{{constant(1.0), constant(2.0), constant(6.0)}}}, 3.0},
      {"boosting uses the shorter of trees and weights",
       {OptimizedRuntime::BoostedRegressor{{constant(1.0), constant(2.0), constant(4.0)}, {0.5, 0.25}, 0.5}},
       1.5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(predict_table_row(c.runtime, table, 0), c.expected) << c.name;
    // Constant members give the same answer for all three rows.
    EXPECT_EQ(predict_column_major_matrix(c.runtime, matrix, serial), std::vector<double>(3, c.expected)) << c.name;
    ASSERT_FALSE(predict_proba_table_row(c.runtime, table, 0).has_value()) << c.name;
    EXPECT_EQ(predict_proba_table_row(c.runtime, table, 0).error().message(),
              "predict_proba is only available for classification models.");
  }
}

TEST(RowPredictionTest, ClassChoice) {
  struct Case {
    std::vector<double> probabilities;
    std::size_t index;
  };
  // Ties go to the lower index, yet -0.0 against 0.0 picks index 1, so signed zeros are not
  // treated as equal here.
  const Case cases[] = {{{0.3, 0.3, 0.4}, 2}, {{0.5, 0.5}, 0}, {{0.2, 0.4, 0.4}, 1}, {{1.0}, 0}, {{-0.0, 0.0}, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(chosen_class_index(c.probabilities), c.index) << c.probabilities.size();
  }
  // The boosted rule is the model's: a probability of one half picks the second label.
  const std::vector<double> labels = {3.0, 8.0};
  EXPECT_EQ(boosted_class_label(0.0, labels), 8.0);
  EXPECT_EQ(boosted_class_label(-1e-9, labels), 3.0);
  EXPECT_EQ(boosted_class_label(kNaN, labels), 3.0);
  // The logistic value 1 / (1 + e^-2) is about 0.8808.
  EXPECT_NEAR(boosted_probability(2.0), 0.8808, 1e-4);
}

TEST(RowPredictionTest, ObliviousLeavesAreAddressedMostSignificantLevelFirst) {
  const OptimizedRuntime runtime{
      OptimizedRuntime::ObliviousRegressor{{0, 1, 2}, {3, 3, 3}, {0, 1, 2, 3, 4, 5, 6, 7}}};
  // Each level adds a bit when its bin is above 3, first level most significant: {5, 1, 9} gives 4
  // + 0 + 1 = 5, and {NaN, 9, 0} gives bin 128 and so 4 + 2 + 0 = 6.
  const InferenceTable table = table_of({{5.0, 1.0, 9.0}, {1.0, 1.0, 1.0}, {kNaN, 9.0, 0.0}});
  InferenceExecutor serial = *InferenceExecutor::create(1);
  EXPECT_EQ(predict_table_row(runtime, table, 0), 5.0);
  EXPECT_EQ(predict_column_major_matrix(runtime, ColumnMajorBinnedMatrix::from_inference_table(table), serial),
            (std::vector<double>{5.0, 0.0, 6.0}));
  // With no levels, the address is 0 and every row gets the single leaf.
  const OptimizedRuntime no_levels{OptimizedRuntime::ObliviousRegressor{{}, {}, {4.25}}};
  EXPECT_EQ(predict_column_major_matrix(no_levels, ColumnMajorBinnedMatrix::from_inference_table(table), serial),
            std::vector<double>(3, 4.25));
}

}  // namespace
}  // namespace veltrane::runtime
