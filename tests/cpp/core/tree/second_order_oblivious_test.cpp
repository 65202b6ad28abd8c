#include "core/tree/second_order/oblivious.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/tree/second_order/learner.h"
#include "data/table.h"
#include "layout_table.h"
#include "support/rng.h"
#include "table_fixtures.h"

namespace veltrane::second_order {
namespace {

using tree::testing::all_rows;
using tree::testing::LayoutTable;
using tree::testing::make_table;
using regressor::RegressionTreeKind;
using regressor::RegressionTreeStructure;
using Column = LayoutTable::Column;
using Layout = data::BinnedColumnData::Layout;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

double gain_of(const SecondOrderObliviousLeaf& leaf, double gl, double hl) {
  return newton_score(gl, hl, 1.0) + newton_score(leaf.gradient_sum - gl, leaf.hessian_sum - hl, 1.0) -
         newton_score(leaf.gradient_sum, leaf.hessian_sum, 1.0);
}

TEST(SecondOrderObliviousTree, TwoLevelsOrderTheLeavesMostSignificantLevelFirst) {
  // Feature 0 (numeric, bins 0 and 2) moves the gradient by 10, feature 1 (binary) by 3; hessians
  // of 10 keep lambda from outweighing the second level. Rows are scrambled so that the partitions
  // reorder them.
  const std::vector<std::uint16_t> f0 = {2, 0, 2, 0, 0, 2, 0, 2};
  const std::vector<std::uint16_t> f1 = {1, 0, 0, 1, 0, 1, 1, 0};
  std::vector<double> g;
  for (std::size_t r = 0; r < f0.size(); ++r) {
    g.push_back((f0[r] == 2 ? 10.0 : -10.0) + (f1[r] == 1 ? 3.0 : -3.0));
  }
  const std::vector<double> h(8, 10.0);
  const LayoutTable table({Column::numeric(f0), Column::binary_column(f1)}, 4, Layout::U8);
  const auto result = train_second_order_regressor(table, g, h, RegressionTreeKind::Oblivious, nullptr, {});
  ASSERT_TRUE(result.has_value());
  const auto& structure = std::get<RegressionTreeStructure::Oblivious>(result->tree.structure.value);
  ASSERT_EQ(structure.splits.size(), 2u);
  EXPECT_EQ(structure.splits[0].feature_index, 0u);
  EXPECT_EQ(structure.splits[0].threshold_bin, 0u);
  EXPECT_EQ(structure.splits[1].feature_index, 1u);
  EXPECT_EQ(structure.splits[0].sample_count, 8u);
  // The impurity of a level sums the scores of its leaves from -0.0.
  EXPECT_EQ(structure.splits[0].impurity, -0.0 + newton_score(-40.0, 40.0, 1.0) + newton_score(40.0, 40.0, 1.0));
  // Leaf 2i + 1 is the right part of leaf i: leaf 3 went right at both levels.
  EXPECT_EQ(structure.leaf_values,
            (std::vector<double>{newton_value(-26.0, 20.0, 1.0), newton_value(-14.0, 20.0, 1.0),
                                 newton_value(14.0, 20.0, 1.0), newton_value(26.0, 20.0, 1.0)}));
  EXPECT_EQ(structure.leaf_sample_counts, (std::vector<std::size_t>{2, 2, 2, 2}));
  EXPECT_EQ(structure.leaf_variances, (std::vector<std::optional<double>>(4)));
  for (std::size_t row = 0; row < 8; ++row) {
    const std::size_t leaf = (f0[row] == 2 ? 2u : 0u) + (f1[row] == 1 ? 1u : 0u);
    EXPECT_EQ(result->tree.predict_row(table, row), structure.leaf_values[leaf]) << "row " << row;
  }
}

TEST(SecondOrderObliviousTree, ScoringAColumnOverTheLeaves) {
  struct Case {
    const char* name;
    Column column;
    std::vector<double> g;
    std::vector<SecondOrderObliviousLeaf> leaves;  // over rows 0..n-1 in order; sums filled in below
    std::optional<std::uint16_t> threshold;         // none: no choice
  };
  const std::vector<Case> cases = {
      // Thresholds 0 and 1 gain the same: the higher bin wins.
      {"tie", Column::numeric({0, 1, 2}), {-2.0, 0.0, 2.0}, {{0, 3}}, 1},
      // The second leaf has all its rows in bin 2, so no threshold is valid for it.
      {"a leaf in one bin", Column::numeric({0, 1, 2, 2}), {-2.0, 2.0, 1.0, 1.0}, {{0, 2}, {2, 4}}, std::nullopt},
      {"an empty leaf", Column::numeric({0, 1, 2, 3}), {-2.0, 2.0, -1.0, 1.0}, {{0, 4}, {4, 4}}, std::nullopt},
      // Missing values lie on the right of every threshold, where the level sends them: rows in one
      // bin and the missing bin are two groups.
      {"numeric with missing values", Column::numeric({0, 0, 4, 4}), {-2.0, -2.0, 2.0, 2.0}, {{0, 4}}, 0},
      {"binary with missing values", Column::binary_column({0, 0, 2, 2}), {-2.0, -2.0, 2.0, 2.0}, {{0, 4}}, 0},
      {"no gain", Column::numeric({0, 1, 2, 3}), {1.0, 1.0, 1.0, 1.0}, {{0, 4}}, std::nullopt},
  };
  for (Case c : cases) {
    const LayoutTable table({c.column}, 4, Layout::U8);
    const std::vector<double> h(c.g.size(), 1.0);
    const std::vector<std::size_t> rows = all_rows(table);
    for (SecondOrderObliviousLeaf& leaf : c.leaves) {
      for (std::size_t r = leaf.start; r < leaf.end; ++r) {
        leaf.gradient_sum += c.g[r];
        leaf.hessian_sum += h[r];
      }
    }
    const std::optional<tree::BinarySplitChoice> choice = score_oblivious_split(table, rows, c.g, h, 0, c.leaves, {});
    ASSERT_EQ(choice.has_value(), c.threshold.has_value()) << c.name;
    if (!choice.has_value()) {
      continue;
    }
    EXPECT_EQ(choice->threshold_bin, *c.threshold) << c.name;
    // A single leaf: the gain of its rows at or below the threshold against the rest.
    ASSERT_EQ(c.leaves.size(), 1u);
    double gl = 0.0;
    double hl = 0.0;
    for (std::size_t r = 0; r < c.g.size(); ++r) {
      const std::uint16_t bin = table.binned_value(0, r);
      if (bin <= *c.threshold && !(c.column.binary ? bin == 2 : bin == 4)) {
        gl += c.g[r];
        hl += h[r];
      }
    }
    EXPECT_EQ(choice->gain, gain_of(c.leaves[0], gl, hl)) << c.name;
  }
}

TEST(SecondOrderObliviousTree, ScoringAndRoutingAgreeOnMissingValues) {
  // Numeric and binary columns with missing values, over the four leaves of two levels: the gain a
  // column is scored with is the gain of the leaves its split actually makes.
  auto rng = support::ChaCha12Rng::seed_from_u64(3);
  const std::size_t n = 400;
  std::vector<std::vector<double>> rows(n, std::vector<double>(4));
  std::vector<double> g(n);
  std::vector<double> h(n);
  for (std::size_t r = 0; r < n; ++r) {
    rows[r][0] = rng.bounded_u32(8) == 0 ? kNaN : static_cast<double>(rng.bounded_u32(20));
    rows[r][1] = rng.bounded_u32(6) == 0 ? kNaN : static_cast<double>(rng.bounded_u32(2));
    rows[r][2] = static_cast<double>(rng.bounded_u32(3));
    rows[r][3] = static_cast<double>(rng.bounded_u32(2));
    g[r] = (std::isnan(rows[r][0]) ? 2.0 : rows[r][0] / 10.0 - 1.0) + (rows[r][1] == 1.0 ? -1.0 : 0.5);
    h[r] = 0.5 + 0.1 * static_cast<double>(rng.bounded_u32(5));
  }
  const data::Table table = make_table(rows, std::vector<double>(n, 0.0));
  ASSERT_TRUE(table.is_binary_feature(1));
  std::vector<std::size_t> row_list = all_rows(table);
  std::vector<SecondOrderObliviousLeaf> leaves = {{0, n, 0.0, 0.0}};
  for (std::size_t r = 0; r < n; ++r) {
    leaves[0].gradient_sum += g[r];
    leaves[0].hessian_sum += h[r];
  }
  // Two levels on the columns without missing values first, so that the others are scored over
  // four leaves.
  leaves = split_oblivious_leaves_in_place(table, row_list, g, h, leaves, 2, 0);
  leaves = split_oblivious_leaves_in_place(table, row_list, g, h, leaves, 3, 0);
  for (const std::size_t column : {std::size_t{0}, std::size_t{1}}) {
    const std::optional<tree::BinarySplitChoice> choice = score_oblivious_split(table, row_list, g, h, column, leaves, {});
    ASSERT_TRUE(choice.has_value()) << column;
    std::vector<std::size_t> copy = row_list;
    const std::vector<SecondOrderObliviousLeaf> split =
        split_oblivious_leaves_in_place(table, copy, g, h, leaves, column, choice->threshold_bin);
    double total = 0.0;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      EXPECT_EQ(split[2 * i + 1].end - split[2 * i].start, leaves[i].end - leaves[i].start);
      total += gain_of(leaves[i], split[2 * i].gradient_sum, split[2 * i].hessian_sum);
    }
    // The right parts' sums run in another row order than the leaf's minus the left part's.
    EXPECT_NEAR(choice->gain, total, 1e-9 * std::abs(total)) << column;
  }
}

TEST(SecondOrderObliviousTree, SplittingLeavesSendsMissingValuesRightAndKeepsEmptyParts) {
  const LayoutTable table({Column::numeric({4, 0, 3, 1, 4, 0})}, 4, Layout::U8);
  const std::vector<double> g = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  const std::vector<double> h = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  std::vector<std::size_t> rows = all_rows(table);
  const std::vector<SecondOrderObliviousLeaf> leaves = {{0, 4, 10.0, 2.0}, {4, 6, 11.0, 1.0}};
  const std::vector<SecondOrderObliviousLeaf> split = split_oblivious_leaves_in_place(table, rows, g, h, leaves, 0, 3);
  // Leaf 0 (rows 0..3): bins 4 (missing), 0, 3, 1 -> left 1, 2, 3 in order, right 0. Leaf 1 (rows
  // 4, 5): bins 4, 0 -> left 5, right 4.
  EXPECT_EQ(rows, (std::vector<std::size_t>{1, 2, 3, 0, 5, 4}));
  EXPECT_EQ(split, (std::vector<SecondOrderObliviousLeaf>{
                       {0, 3, 9.0, 1.5}, {3, 4, 1.0, 0.5}, {4, 5, 6.0, 0.5}, {5, 6, 5.0, 0.5}}));
  // A part may be empty; its value is then -0.0.
  std::vector<std::size_t> three = {0, 1, 2};
  const std::vector<SecondOrderObliviousLeaf> all_left =
      split_oblivious_leaves_in_place(LayoutTable({Column::numeric({0, 0, 0})}, 4, Layout::U8), three, g, h,
                                      std::vector<SecondOrderObliviousLeaf>{{0, 3, 6.0, 1.5}}, 0, 3);
  EXPECT_EQ(all_left, (std::vector<SecondOrderObliviousLeaf>{{0, 3, 6.0, 1.5}, {3, 3, 0.0, 0.0}}));
  EXPECT_TRUE(std::signbit(newton_value(all_left[1].gradient_sum, all_left[1].hessian_sum, 1.0)));
}

}  // namespace
}  // namespace veltrane::second_order
