/*
 * Checks how a chosen split, axis-aligned or oblique, partitions a node's rows and becomes a tree
 * node. partition_rows_for_choice moves the left rows to the front and returns their count,
 * routing each missing value by the choice's direction for that feature. guard_feature names the
 * column used for canary checks. split_node_from_choice copies the split and its gain into a
 * caller-defined node type, alongside separately supplied stats and a payload.
 */
#include "core/tree/split_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "layout_table.h"

namespace veltrane::tree {
namespace {

using testing::LayoutTable;
using D = MissingBranchDirection;

// Row 2 misses feature 0 (bin 4 is the missing bin); feature 1 is complete.
LayoutTable missing_in_first_feature() {
  return LayoutTable({LayoutTable::Column::numeric({0, 2, 4, 1, 3}), LayoutTable::Column::numeric({1, 1, 1, 1, 1})},
                     4, LayoutTable::Layout::U8);
}

TEST(SplitChoice, PartitionSendsMissingRowsRightUnlessTheirDirectionIsLeft) {
  const LayoutTable table = missing_in_first_feature();
  struct Case {
    std::string name;
    StandardSplitChoice choice;
    std::vector<std::size_t> left_rows;  // ascending
    double gain;
    std::size_t guard;
  };
  // Axis split on feature 0 at threshold bin 1 with gain 0.5. Rows 0 and 3 (bins 0 and 1) go left
  // and row 2 follows its direction; with Node it goes right, so only Left yields {0, 2, 3}.
  const auto axis = [](D direction) { return StandardSplitChoice::axis({0, 0.5, 1, direction}); };
  // The pair lists feature 1 first, so feature 0's direction is the second one.
  const auto oblique = [](D second) {
    // Feature 1 has weight 0, so feature 0 alone decides: rows 0, 1 and 3 go left, row 4 goes
    // right, and only the missing row 2 moves with the direction.
    return StandardSplitChoice::oblique({{1, 0}, {0.0, 1.0}, {D::Node, second}, 2.5, -0.25});
  };
  const std::vector<Case> cases = {
      {"axis, missing left", axis(D::Left), {0, 2, 3}, 0.5, 0},
      {"axis, missing right", axis(D::Right), {0, 3}, 0.5, 0},
      {"axis, missing at the node goes right while growing", axis(D::Node), {0, 3}, 0.5, 0},
      {"oblique, missing left", oblique(D::Left), {0, 1, 2, 3}, -0.25, 1},
      {"oblique, missing right", oblique(D::Right), {0, 1, 3}, -0.25, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> rows = {0, 1, 2, 3, 4};
    const std::size_t left = partition_rows_for_choice(table, c.choice, rows);
    std::vector<std::size_t> left_rows(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(left));
    // Only membership is compared, so the left rows are sorted.
    std::sort(left_rows.begin(), left_rows.end());
    EXPECT_EQ(left_rows, c.left_rows) << c.name;
    EXPECT_EQ(c.choice.gain(), c.gain) << c.name;
    // An axis split guards its own feature 0, while the oblique split guards its first listed
    // feature, 1.
    EXPECT_EQ(guard_feature(c.choice), c.guard) << c.name;
    // For axis choices the BinarySplitChoice overload must give the same count and the same row
    // order.
    if (const BinarySplitChoice* axis_choice = c.choice.as_axis()) {
      std::vector<std::size_t> same = {0, 1, 2, 3, 4};
      EXPECT_EQ(partition_rows_for_choice(table, *axis_choice, same), left) << c.name;
      EXPECT_EQ(same, rows) << c.name;
    }
  }
}

// A node tree of this test's own: its split nodes carry a label as their payload.
struct LabelledNode {
  using BinarySplit = BinarySplitNode<std::string>;
  using ObliqueSplit = ObliqueSplitNode<std::string>;
  std::variant<BinarySplit, ObliqueSplit> value;
  // Non-explicit constructors from either split type let split_node_from_choice build this node
  // type directly.
  LabelledNode(BinarySplit split) : value(std::move(split)) {}
  LabelledNode(ObliqueSplit split) : value(std::move(split)) {}
};

TEST(SplitChoice, BecomesASplitNodeWithItsSplitAndGainBesideTheGivenStatsAndPayload) {
  // The stats supply the children, sample count and impurity, while the gain comes from the
  // choice, so 0.25 and 3.0 appear in the nodes.
  const SplitNodeStats stats{.left_child = 3, .right_child = 8, .sample_count = 40, .impurity = 0.5};
  const LabelledNode axis = split_node_from_choice<LabelledNode>(
      StandardSplitChoice::axis({.feature_index = 2, .gain = 0.25, .threshold_bin = 7, .missing_direction = D::Left}),
      stats, std::string("axis"));
  EXPECT_EQ(std::get<LabelledNode::BinarySplit>(axis.value),
            (LabelledNode::BinarySplit{.feature_index = 2,
                                       .threshold_bin = 7,
                                       .missing_direction = D::Left,
                                       .left_child = 3,
                                       .right_child = 8,
                                       .sample_count = 40,
                                       .impurity = 0.5,
                                       .gain = 0.25,
                                       .payload = "axis"}));
  // The oblique node keeps the feature order {4, 1} with its weights and missing directions
  // unchanged.
  const LabelledNode oblique = split_node_from_choice<LabelledNode>(
      StandardSplitChoice::oblique({.feature_indices = {4, 1},
                                    .weights = {0.75, -2.0},
                                    .missing_directions = {D::Right, D::Node},
                                    .threshold = -1.5,
                                    .gain = 3.0}),
      stats, std::string("oblique"));
  EXPECT_EQ(std::get<LabelledNode::ObliqueSplit>(oblique.value),
            (LabelledNode::ObliqueSplit{.feature_indices = {4, 1},
                                        .weights = {0.75, -2.0},
                                        .missing_directions = {D::Right, D::Node},
                                        .threshold = -1.5,
                                        .left_child = 3,
                                        .right_child = 8,
                                        .sample_count = 40,
                                        .impurity = 0.5,
                                        .gain = 3.0,
                                        .payload = "oblique"}));
}

}  // namespace
}  // namespace veltrane::tree
