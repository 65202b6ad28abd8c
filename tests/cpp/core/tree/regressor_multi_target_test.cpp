/*
 * Trains multi-target regression trees with train_regressor on a base table wrapped by
 * MultiTargetDenseTable, which adds extra target columns after the base target, and checks the
 * node arena that results. Each subtree is stored before the split that joins it, so the root
 * comes last. Leaves and split payloads hold one mean per target. Split gains are summed over all
 * targets, while impurity comes from the base target alone. Other cases cover weighted means,
 * missing-value directions and strategies, canary columns, the Randomized kind matching Cart under
 * default options, unbounded depth, and serial and pooled training giving equal trees.
 */
#include "core/tree/regressor/multi_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/tree/regressor/learner.h"
#include "data/table.h"
#include "data/table_views.h"
#include "layout_table.h"
#include "support/pool.h"
#include "table_fixtures.h"

namespace veltrane::regressor {
namespace {

using tree::testing::LayoutTable;
using tree::testing::make_table;
using Layout = data::BinnedColumnData::Layout;
using Column = LayoutTable::Column;
using Leaf = RegressionNode::MultiTargetLeaf;
using Split = RegressionNode::BinarySplit;

// Quiet NaN placed in feature rows to mark a value as missing.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Trains a Cart tree with the Mean criterion and nullptr in the pool slot, and records a failure
// if no tree or another criterion comes back. Returns the Standard structure; std::get throws
// std::bad_variant_access if the structure holds another alternative.
RegressionTreeStructure::Standard train_structure(const data::TableAccess& table,
                                                  const tree::DecisionTreeOptions& options) {
  const auto tree = train_regressor(table, RegressionTreeKind::Cart, core::Criterion::Mean, nullptr, options);
  EXPECT_TRUE(tree.has_value());
  EXPECT_EQ(tree->criterion, core::Criterion::Mean);
  return std::get<RegressionTreeStructure::Standard>(tree->structure.value);
}

TEST(MultiTargetRegression, SubtreesPrecedeTheirSplitInTheArena) {
  // Gaps of 1, 9 and 89 between neighbouring targets: the root splits the largest gap, its
  // children the next ones, and depth 2 ends the tree.
  const std::vector<double> x = {6.0, 1.0, 8.0, 3.0, 5.0, 2.0, 7.0, 4.0};
  // Filled in the shuffled order of x: row r holds x[r], with y0 taken from by_x and y1 = -2 * y0.
  std::vector<std::vector<double>> rows;
  std::vector<double> y0;
  std::vector<double> y1;
  const double by_x[] = {0.0, 1.0, 10.0, 11.0, 100.0, 101.0, 110.0, 111.0};
  for (const double value : x) {
    rows.push_back({value});
    // Values are whole numbers 1..8, so value - 1 indexes by_x; x = 5 gives y0 = 100 and y1 =
    // -200.
    y0.push_back(by_x[static_cast<int>(value) - 1]);
    y1.push_back(-2.0 * by_x[static_cast<int>(value) - 1]);
  }
  const data::Table base = make_table(rows, y0);
  // y0 stays the base target and y1 follows it, so every leaf and payload lists its values as {y0,
  // y1}.
  const data::MultiTargetDenseTable table({y1}, base);
  tree::DecisionTreeOptions options;
  // Depth 2 allows one root, two inner splits and four leaves of two rows each.
  options.max_depth = 2;
  const RegressionTreeStructure::Standard structure = train_structure(table, options);

  // Seven nodes, three splits and four leaves; the root takes the last index because both of its
  // subtrees are written before it.
  ASSERT_EQ(structure.nodes.size(), 7u);
  EXPECT_EQ(structure.root, 6u);
  // Maps a raw feature value to the bin the table gave its row, or 0 if no row holds it;
  // thresholds are compared as bins, not as raw values.
  const auto bin_of = [&](double value) {
    for (std::size_t row = 0; row < x.size(); ++row) {
      if (x[row] == value) return table.binned_value(0, row);
    }
    return std::uint16_t{0};
  };
  struct Expected {
    std::size_t index;
    std::uint16_t threshold;
    std::size_t left;
    std::size_t right;
    std::size_t sample_count;
    std::vector<double> values;
  };
  // The root (node 6) cuts at the bin of x = 4. It sends x 1..4 (y0 0, 1, 10, 11, mean 5.5) to
  // node 2 and x 5..8 (mean 105.5) to node 5. Its own payload is the mean of all eight rows, 444 /
  // 8 = 55.5, and -111 for y1.
  const std::vector<Expected> splits = {
      {2, bin_of(2.0), 0, 1, 4, {5.5, -11.0}},
      {5, bin_of(6.0), 3, 4, 4, {105.5, -211.0}},
      {6, bin_of(4.0), 2, 5, 8, {55.5, -111.0}},
  };
  for (const Expected& e : splits) {
    // get_if yields null when the node is a leaf, which the ASSERT reports with the node index.
    const auto* split = std::get_if<Split>(&structure.nodes[e.index].value);
    ASSERT_NE(split, nullptr) << "node " << e.index;
    EXPECT_EQ(split->feature_index, 0u) << "node " << e.index;
    EXPECT_EQ(split->threshold_bin, e.threshold) << "node " << e.index;
    EXPECT_EQ(split->left_child, e.left) << "node " << e.index;
    EXPECT_EQ(split->right_child, e.right) << "node " << e.index;
    EXPECT_EQ(split->sample_count, e.sample_count) << "node " << e.index;
    EXPECT_EQ(split->payload.values, e.values) << "node " << e.index;
    // No row lacks the feature, so every split records the Node direction rather than Left or
    // Right.
    EXPECT_EQ(split->missing_direction, tree::MissingBranchDirection::Node) << "node " << e.index;
    EXPECT_FALSE(split->payload.variance.has_value()) << "node " << e.index;
    EXPECT_GT(split->gain, 0.0) << "node " << e.index;
  }
  // Each leaf holds two rows: x 1, 2 has y0 mean 0.5 and y1 -1.0, and x 7, 8 has 110.5 and -221.0.
  // Leaves 0 and 1 sit below node 2, and leaves 3 and 4 below node 5.
  const std::vector<std::pair<std::size_t, std::vector<double>>> leaves = {
      {0, {0.5, -1.0}}, {1, {10.5, -21.0}}, {3, {100.5, -201.0}}, {4, {110.5, -221.0}}};
  for (const auto& [index, values] : leaves) {
    EXPECT_EQ(structure.nodes[index], RegressionNode(Leaf{values, 2})) << "node " << index;
  }
  // The impurity is the base target's loss alone.
  const auto& root = std::get<Split>(structure.nodes[6].value);
  // All eight row indices, the row set of the root.
  std::vector<std::size_t> all(8);
  std::iota(all.begin(), all.end(), std::size_t{0});
  EXPECT_DOUBLE_EQ(root.impurity, regression_loss(table, all, y0, core::Criterion::Mean));
}

TEST(MultiTargetRegression, OneSplitGivesLeftLeafRightLeafRoot) {
  // Two rows at x = 2 and two at x = 3; only the second target tells the two groups apart.
  const std::vector<std::vector<double>> rows = {{2.0}, {3.0}, {2.0}, {3.0}};
  // Only the second target varies: the node still splits, and its impurity (base target) is 0.
  const data::Table base = make_table(rows, {5.0, 5.0, 5.0, 5.0});
  const data::MultiTargetDenseTable table({{0.0, 1.0, 0.0, 1.0}}, base);
  // Default options; after one split both children are constant in both targets, so only three
  // nodes result.
  const RegressionTreeStructure::Standard structure = train_structure(table, {});
  ASSERT_EQ(structure.nodes.size(), 3u);
  EXPECT_EQ(structure.root, 2u);
  EXPECT_EQ(structure.nodes[0], RegressionNode(Leaf{{5.0, 0.0}, 2}));
  EXPECT_EQ(structure.nodes[1], RegressionNode(Leaf{{5.0, 1.0}, 2}));
  const auto& root = std::get<Split>(structure.nodes[2].value);
  EXPECT_EQ(root.left_child, 0u);
  EXPECT_EQ(root.right_child, 1u);
  EXPECT_EQ(root.impurity, 0.0);
  // Gains sum over targets. y0 is constant and adds 0. y1 = {0, 1, 0, 1} has squared-deviation
  // loss 4 * 0.25 = 1 around its mean 0.5, and 0 in each pure child, so the gain is 1.
  EXPECT_EQ(root.gain, 1.0);
  // The root payload holds the means of all four rows: 5 for y0 and 0.5 for y1.
  EXPECT_EQ(root.payload.values, (std::vector<double>{5.0, 0.5}));
}

TEST(MultiTargetRegression, TooFewRowsGiveOneLeafOfWeightedMeans) {
  const data::Table base = make_table({{2.0}, {3.0}, {4.0}}, {1.0, 3.0, 5.0});
  // Row weights 1, 3 and 0; the last row still counts as a sample but adds nothing to the means.
  const data::WeightedTable weighted({1.0, 3.0, 0.0}, base);
  const data::MultiTargetDenseTable table({{2.0, 2.0, 8.0}}, weighted);
  tree::DecisionTreeOptions options;
  // Three rows are fewer than the four a split needs, so the root stays a leaf.
  options.min_samples_split = 4;
  const RegressionTreeStructure::Standard structure = train_structure(table, options);
  ASSERT_EQ(structure.nodes.size(), 1u);
  EXPECT_EQ(structure.root, 0u);
  // Weighted means: y0 is (1*1 + 3*3 + 0*5) / 4 = 2.5 and y1 is (1*2 + 3*2 + 0*8) / 4 = 2.0. The
  // count of 3 includes the zero-weight row.
  EXPECT_EQ(structure.nodes[0], RegressionNode(Leaf{{2.5, 2.0}, 3}));
}

TEST(MultiTargetRegression, ColumnsWithWeightedMissingRowsSplitAndSendThemToTheBetterSide) {
  // Column 0 separates rows {0, 1, 2} from {3, 4, 5} (LayoutTable targets are the row indices) but
  // one row lacks it; column 1 separates them less well. The missing row joins the side whose
  // targets it shares, the gain is measured against all six rows and summed over the targets, and
  // the trained tree sends the row where it trained. A missing row of weight 0 leaves the split
  // without a direction: such a row stops at the split and answers its means.
  const std::vector<double> second = {1.0, 1.0, 1.0, 3.0, 3.0, 3.0};
  // Puts rows {0, 1, 3} in bin 0 and {2, 4, 5} in bin 1, a worse cut of both targets, so every
  // case expects column 0 at the root.
  const Column weaker = Column::numeric({0, 0, 1, 0, 1, 1});
  struct Case {
    std::string name;
    Column column;
    std::vector<double> weights;
    std::size_t missing_row;
    tree::MissingBranchDirection direction;
    double gain;
    std::vector<double> missing_row_values;
  };
  using tree::MissingBranchDirection;
  // Per target: 17.5 - (2 + 2) for the row indices, 6 - 0 for `second`; without row 5, 10 - (2 + 0.5)
  // and 4.8 - 0, the missing row then stopping at the root's means.
  const std::vector<Case> cases = {
      {"numeric, high row missing", Column::numeric({0, 0, 0, 1, 1, 4}), {}, 5, MissingBranchDirection::Right, 19.5,
       {4.0, 3.0}},
      {"numeric, low row missing", Column::numeric({4, 0, 0, 1, 1, 1}), {}, 0, MissingBranchDirection::Left, 19.5,
       {1.0, 1.0}},
      {"binary, high row missing", Column::binary_column({0, 0, 0, 1, 1, 2}), {}, 5, MissingBranchDirection::Right,
       19.5, {4.0, 3.0}},
      {"binary, low row missing", Column::binary_column({2, 0, 0, 1, 1, 1}), {}, 0, MissingBranchDirection::Left,
       19.5, {1.0, 1.0}},
      {"missing row weighs nothing", Column::numeric({0, 0, 0, 1, 1, 4}), {1.0, 1.0, 1.0, 1.0, 1.0, 0.0}, 5,
       MissingBranchDirection::Node, 12.3, {2.0, 1.8}},
  };
  for (const Case& c : cases) {
    // An empty weight list gives every row unit weight, as the 19.5 gains assume; the weighted
    // case zeroes only the missing row.
    const LayoutTable training({c.column, weaker}, 4, Layout::U8, 0, c.weights);
    const data::MultiTargetDenseTable table({second}, training);
    tree::DecisionTreeOptions options;
    // A stump, so the missing row is predicted with a leaf's means or, when the split has no
    // direction, with the root's.
    options.max_depth = 1;
    const auto tree = train_regressor(table, RegressionTreeKind::Cart, core::Criterion::Mean, nullptr, options);
    ASSERT_TRUE(tree.has_value()) << c.name;
    const auto& structure = std::get<RegressionTreeStructure::Standard>(tree->structure.value);
    const auto* root = std::get_if<Split>(&structure.nodes[structure.root].value);
    ASSERT_NE(root, nullptr) << c.name;
    EXPECT_EQ(root->feature_index, 0u) << c.name;
    EXPECT_EQ(root->threshold_bin, 0u) << c.name;
    EXPECT_EQ(root->missing_direction, c.direction) << c.name;
    EXPECT_NEAR(root->gain, c.gain, 1e-12) << c.name;
    // A high missing row goes right and gets the means of rows 3..5: index 4 and second target 3.
    // A low missing row goes left to rows 0..2: 1 and 1. With weight 0, the root's means over rows
    // 0..4 are 10 / 5 = 2 and 9 / 5 = 1.8.
    EXPECT_EQ(tree->predict_all_row(table, c.missing_row), c.missing_row_values) << c.name;
  }
}

TEST(MultiTargetRegression, OptimalMissingValuesMaySplitObservedFromMissingRows) {
  // Only missingness tells the targets apart: the observed rows alternate between two bins that
  // carry alike targets, and rows 6 and 7 lack the column. The optimal strategy finds the split of
  // every observed row against the missing ones; the heuristic chooses among the observed rows.
  const LayoutTable training({Column::numeric({0, 1, 0, 1, 0, 1, 4, 4})}, 4, Layout::U8);
  const data::MultiTargetDenseTable table({{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 50.0, 50.0}}, training);
  struct Case {
    core::MissingValueStrategy strategy;
    std::uint16_t threshold;
    double gain;
  };
  // Optimal: the row indices gain 42 - (17.5 + 0.5), the second target all of its 3750. Heuristic:
  // the missing rows join rows {1, 3, 5}, whose indices come nearer theirs.
  const std::vector<Case> cases = {{core::MissingValueStrategy::Optimal, 1, 3774.0},
                                   {core::MissingValueStrategy::Heuristic, 0, 42.0 - (8.0 + 23.2) + 3750.0 - 3000.0}};
  for (const Case& c : cases) {
    tree::DecisionTreeOptions options;
    options.max_depth = 1;
    // Column 0 is the only feature, so the one-entry strategy list covers it.
    options.missing_value_strategies = {c.strategy};
    const RegressionTreeStructure::Standard structure = train_structure(table, options);
    const auto* root = std::get_if<Split>(&structure.nodes[structure.root].value);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->threshold_bin, c.threshold);
    // Under both strategies the missing rows 6 and 7 end on the right.
    EXPECT_EQ(root->missing_direction, tree::MissingBranchDirection::Right);
    EXPECT_NEAR(root->gain, c.gain, 1e-9);
  }
}

// A canary that separates the targets better than any real feature must not be chosen: nothing
// guards a multi-target split against canaries, and the trained tree is read by prediction tables
// that have no canary columns.
TEST(MultiTargetRegression, CanaryColumnsNeverSplitANode) {
  // LayoutTable targets are the row indices 0..7.
  const LayoutTable training(
      {Column::numeric({0, 1, 0, 1, 0, 1, 0, 1}), Column::canary({0, 0, 0, 0, 1, 1, 1, 1}, 0, 0)}, 4, Layout::U8, 1);
  // The second target is 2 * row. The canary's bins split rows 0..3 from 4..7, which cuts both
  // targets far better than the alternating real column.
  const data::MultiTargetDenseTable table({{0.0, 2.0, 4.0, 6.0, 8.0, 10.0, 12.0, 14.0}}, training);
  tree::DecisionTreeOptions options;
  options.max_depth = 3;
  const auto tree = train_regressor(table, RegressionTreeKind::Cart, core::Criterion::Mean, nullptr, options);
  ASSERT_TRUE(tree.has_value());
  const auto& structure = std::get<RegressionTreeStructure::Standard>(tree->structure.value);
  // At least one split is required, and each must name an index below training.n_features().
  ASSERT_GT(structure.nodes.size(), 1u);
  for (const RegressionNode& node : structure.nodes) {
    if (const auto* split = std::get_if<Split>(&node.value)) {
      EXPECT_LT(split->feature_index, training.n_features());
    }
  }
  // The prediction table holds only the real column. Each row must predict without throwing and
  // yield two values: the base target and the extra one.
  const LayoutTable prediction({Column::numeric({0, 1, 0, 1, 0, 1, 0, 1})}, 4, Layout::U8);
  for (std::size_t row = 0; row < 8; ++row) {
    std::vector<double> values;
    ASSERT_NO_THROW(values = tree->predict_all_row(prediction, row)) << "row " << row;
    EXPECT_EQ(values.size(), 2u) << "row " << row;
  }
}

TEST(MultiTargetRegression, RandomizedGrowsTheCartTree) {
  std::mt19937_64 rng(5);
  std::vector<std::vector<double>> rows;
  std::vector<double> y0;
  std::vector<double> y1;
  // 60 rows with a in steps of 0.1 over [0, 99.9] and whole b in [0, 49], seeded so the data
  // repeats.
  for (std::size_t i = 0; i < 60; ++i) {
    const double a = static_cast<double>(rng() % 1000) / 10.0;
    const double b = static_cast<double>(rng() % 50);
    rows.push_back({a, b});
    y0.push_back(a + b);
    y1.push_back(a - 2.0 * b);
  }
  const data::Table base = make_table(rows, y0);
  const data::MultiTargetDenseTable table({y1}, base);
  const tree::DecisionTreeOptions options;
  // Both kinds use default options; the Randomized tree must match Cart's structure exactly and
  // differ only in its recorded kind.
  const auto cart = train_regressor(table, RegressionTreeKind::Cart, core::Criterion::Mean, nullptr, options);
  const auto randomized =
      train_regressor(table, RegressionTreeKind::Randomized, core::Criterion::Mean, nullptr, options);
  ASSERT_TRUE(cart.has_value());
  ASSERT_TRUE(randomized.has_value());
  EXPECT_EQ(cart->structure, randomized->structure);
  EXPECT_EQ(randomized->kind, RegressionTreeKind::Randomized);
}

TEST(MultiTargetRegression, UnboundedDepthSplitsUntilEveryLeafIsConstant) {
  // 120 distinct feature values whose targets all differ: only nodes within one bin stop.
  const std::size_t n = 3000;
  std::vector<std::vector<double>> rows;
  std::vector<double> y0;
  std::vector<double> y1;
  for (std::size_t i = 0; i < n; ++i) {
    // x cycles through 2..121, 25 rows each. y0 = 2^((i % 120) / 4) doubles every four values, and
    // y1 = i % 120 differs for every value.
    rows.push_back({static_cast<double>(i % 120) + 2.0});
    y0.push_back(std::ldexp(1.0, static_cast<int>(i % 120) / 4));
    y1.push_back(static_cast<double>(i % 120));
  }
  const data::Table base = make_table(rows, y0);
  const data::MultiTargetDenseTable table({y1}, base);
  tree::DecisionTreeOptions options;
  // The largest size_t removes the depth limit, so growth stops only where a node cannot be split.
  options.max_depth = std::numeric_limits<std::size_t>::max();
  const RegressionTreeStructure::Standard structure = train_structure(table, options);
  // Subtrees precede their split, so the root takes the final index.
  EXPECT_EQ(structure.root, structure.nodes.size() - 1);
  std::size_t leaves = 0;
  for (const RegressionNode& node : structure.nodes) {
    if (std::holds_alternative<Leaf>(node.value)) ++leaves;
  }
  // One flag per bin value up to numeric_bin_cap(); every bin that holds a row is marked.
  std::vector<bool> bins(table.numeric_bin_cap() + 1, false);
  for (std::size_t row = 0; row < n; ++row) {
    bins[table.binned_value(0, row)] = true;
  }
  // One leaf per occupied bin: a bin holding several values cannot be split further.
  EXPECT_EQ(leaves, static_cast<std::size_t>(std::count(bins.begin(), bins.end(), true)));
}

TEST(MultiTargetRegression, TrainsAlikeOnOneAndEightThreadsWithMissingValuesAndCanaries) {
  std::mt19937_64 rng(11);
  // The top 53 bits of a 64-bit draw, scaled by 2^-53, give a double in [0, 1).
  auto uniform = [&rng]() { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  std::vector<std::vector<double>> rows;
  std::vector<double> y0;
  std::vector<double> y1;
  std::vector<double> y2;
  std::vector<double> weights;
  // 150 rows. Column 0 is NaN when i % 5 == 2 and column 1 when i % 8 == 3. Targets use a and b
  // from before they are blanked, and weights cycle 0.5, 1.5, 2.5.
  for (std::size_t i = 0; i < 150; ++i) {
    const double a = uniform() * 8.0;
    const double b = uniform() < 0.5 ? 0.0 : 1.0;
    std::vector<double> row = {a, b, uniform()};
    if (i % 5 == 2) row[0] = kNaN;
    if (i % 8 == 3) row[1] = kNaN;
    rows.push_back(row);
    y0.push_back(a + b + uniform());
    y1.push_back(a * b);
    y2.push_back(-a);
    weights.push_back(0.5 + static_cast<double>(i % 3));
  }
  const data::Table base = make_table(rows, y0, 2);
  const data::WeightedTable weighted(weights, base);
  // Eight-worker pool for the parallel run of each configuration.
  auto pool = support::Pool::create(8);
  ASSERT_TRUE(pool.has_value());

  for (const bool use_weights : {false, true}) {
    // Both branches are cast to the common TableAccess base so the conditional has one type.
    const data::MultiTargetDenseTable table({y1, y2}, use_weights ? static_cast<const data::TableAccess&>(weighted)
                                                                  : static_cast<const data::TableAccess&>(base));
    // Every mix of weighting, tree kind and max_features (unset or 2) is trained with seed 3.
    for (const RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Randomized}) {
      for (const std::optional<std::size_t> max_features :
           {std::optional<std::size_t>{}, std::optional<std::size_t>{2}}) {
        const std::string name = std::string(use_weights ? "weighted " : "") + "kind " +
                                 std::to_string(static_cast<int>(kind)) + (max_features ? " sampled" : "");
        tree::DecisionTreeOptions options;
        options.max_features = max_features;
        options.seed = 3;
        // Held in an optional so that ASSERT_NO_THROW can wrap the assignment.
        std::optional<std::expected<DecisionTreeRegressor, tree::DecisionTreeError>> serial;
        ASSERT_NO_THROW(serial = train_regressor(table, kind, core::Criterion::Mean, nullptr, options)) << name;
        ASSERT_TRUE(serial->has_value()) << name;
        const auto& structure = std::get<RegressionTreeStructure::Standard>((*serial)->structure.value);
        EXPECT_GT(structure.nodes.size(), 1u) << name;
        for (const RegressionNode& node : structure.nodes) {
          if (const auto* split = std::get_if<Split>(&node.value)) {
            EXPECT_LT(split->feature_index, base.n_features()) << name;
          } else {
            // Leaves carry one value per target: y0, y1 and y2.
            EXPECT_EQ(std::get<Leaf>(node.value).values.size(), 3u) << name;
          }
        }
        const auto parallel = train_regressor(table, kind, core::Criterion::Mean, pool->get(), options);
        ASSERT_TRUE(parallel.has_value()) << name;
        // The pooled regressor must equal the serial one as a whole.
        EXPECT_EQ(**serial, *parallel) << name;
      }
    }
  }
}

}  // namespace
}  // namespace veltrane::regressor
