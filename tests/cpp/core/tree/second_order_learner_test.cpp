/*
 * Tests for the second-order regression tree learner, which grows a tree from per-row gradients
 * and hessians through train_second_order_regressor. They pin the order of input checks and their
 * exact error messages, the Newton leaf value and score, the shape of trivial and single-split
 * trees, and how missing rows are routed. They also cover canary blocking, feature sampling at the
 * root, and results that must not change with pools, thread counts or lent buffers. Small
 * hand-built LayoutTables give exact expected nodes. random_fixture builds larger tables with
 * missing values, whose trees are checked by walking every training row with walk_end and
 * comparing each leaf's row count and Newton value.
 */
#include "core/tree/second_order/learner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/tree/node_walk.h"
#include "core/tree/second_order/oblivious.h"
#include "data/table.h"
#include "layout_table.h"
#include "support/pool.h"
#include "support/rng.h"
#include "table_fixtures.h"

namespace veltrane::second_order {
namespace {

using tree::testing::LayoutTable;
using tree::testing::make_table;
using regressor::DecisionTreeRegressor;
using regressor::RegressionNode;
using regressor::RegressionTreeKind;
using regressor::RegressionTreeStructure;
using Column = LayoutTable::Column;
using Layout = data::BinnedColumnData::Layout;

// Used only to build invalid gradients, hessians and options for the validation cases.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A numeric column of bins 0..3 (4 is the missing bin) for `n` rows.
LayoutTable numeric_table(std::size_t n) {
  std::vector<std::uint16_t> bins(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Bins cycle 0, 1, 2, 3, so no row falls in the missing bin (row 5 gets bin 1) and every row
    // passes the table side of validation.
    bins[r] = static_cast<std::uint16_t>(r % 4);
  }
  return LayoutTable({Column::numeric(bins)}, 4, Layout::U8);
}

// With max_depth 0 no split is allowed, so training with these options gives the single-leaf tree
// that later tests use as a baseline. It also serves where only validation matters.
const SecondOrderRegressionTreeOptions kOneLeaf = [] {
  SecondOrderRegressionTreeOptions options;
  options.max_depth = 0;
  return options;
}();

// std::get throws std::bad_variant_access unless the structure is Standard, so call this only on
// Cart or Randomized trees, never Oblivious ones.
const std::vector<RegressionNode>& nodes_of(const DecisionTreeRegressor& tree) {
  return std::get<RegressionTreeStructure::Standard>(tree.structure.value).nodes;
}

// Defaults to a serial Cart tree. The EXPECT records the learner's error message as a test
// failure, so a case that should train shows why it did not.
SecondOrderTreeResult train(const data::TableAccess& table, const std::vector<double>& g, const std::vector<double>& h,
                            const SecondOrderRegressionTreeOptions& options,
                            RegressionTreeKind kind = RegressionTreeKind::Cart, support::Pool* pool = nullptr) {
  auto result = train_second_order_regressor(table, g, h, kind, pool, options);
  EXPECT_TRUE(result.has_value()) << (result.has_value() ? "" : result.error().message());
  return std::move(*result);
}

// Each case breaks one check, and some break several at once, so the reported message shows which
// check runs first.
TEST(SecondOrderLearner, ChecksRunInOrderAndTheFirstFailureIsReturned) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::vector<double> g;
    std::vector<double> h;
    std::function<void(SecondOrderRegressionTreeOptions&)> configure;
    std::string expected;  // empty: trains
  };
  // Mixed-sign finite gradients and unit hessians pass every check, so cases that use them fail
  // only on what they change.
  const std::vector<double> six = {0.5, -1.0, 2.0, 0.0, 1.5, -0.5};
  const std::vector<double> ones(6, 1.0);
  // Leaves the default options, which pass the option checks.
  const auto none = [](SecondOrderRegressionTreeOptions&) {};
  // The case order follows the check order. An empty table comes first, then gradient length, then
  // hessian length, then l2, min hessian and min gain, then every gradient, then every hessian.
  // Within the hessians the first bad row wins, whatever kind of failure it is. {1, -2, inf}
  // reports -2 as negative, while {1, inf, -1} reports inf as not finite, both at row 1.
  const std::vector<Case> cases = {
      {"empty table and lists", 0, {}, {}, none, "Cannot train on an empty table."},
      {"empty table before lengths", 0, {1.0}, {1.0}, none, "Cannot train on an empty table."},
      {"gradient length", 3, {1.0, 2.0}, {1.0, 1.0, 1.0}, none, "Gradient length mismatch: expected 3 values, found 2."},
      {"hessian length", 3, {1.0, 2.0, 3.0}, {1.0, 1.0, 1.0, 1.0}, none,
       "Hessian length mismatch: expected 3 values, found 4."},
      {"lengths before options", 3, {1.0}, {1.0}, [](auto& o) { o.l2_regularization = kNaN; },
       "Gradient length mismatch: expected 3 values, found 1."},
      {"l2 before the other options", 6, six, ones,
       [](auto& o) {
         // Both options are invalid, but only the l2 message is expected, so l2 is checked before
         // min_sum_hessian_in_leaf.
         o.l2_regularization = -1.0;
         o.min_sum_hessian_in_leaf = kInf;
       },
       "l2_regularization must be finite and non-negative. Found -1."},
      {"min hessian", 6, six, ones, [](auto& o) { o.min_sum_hessian_in_leaf = kInf; },
       "min_sum_hessian_in_leaf must be finite and non-negative. Found inf."},
      {"options before gradients", 6, {kNaN, 0, 0, 0, 0, 0}, ones, [](auto& o) { o.min_gain_to_split = -0.5; },
       "min_gain_to_split must be finite and non-negative. Found -0.5."},
      // Every gradient is checked before any hessian.
      {"gradients before hessians", 6, {0, 0, 0, 0, 0, kNaN}, {1, -1, 1, 1, 1, 1}, none,
       "Gradients must be finite values. Found NaN at row 5."},
      {"infinite gradient", 6, {0, -kInf, 0, 0, 0, 0}, ones, none,
       "Gradients must be finite values. Found -inf at row 1."},
      {"negative hessian", 6, six, {1, 1, -0.5, 1, 1, 1}, none, "Hessians must be non-negative. Found -0.5 at row 2."},
      {"the first bad hessian", 6, six, {1, -2, kInf, 1, 1, 1}, none,
       "Hessians must be non-negative. Found -2 at row 1."},
      {"infinite hessian", 6, six, {1, kInf, -1, 1, 1, 1}, none, "Hessians must be finite values. Found inf at row 1."},
      {"negative zeros pass", 6, six, {1, -0.0, 1, 1, 1, 1},
       [](auto& o) {
         // -0.0 compares equal to 0.0, so the non-negative checks accept it. The -0.0 hessian at
         // row 1 must also pass.
         o.l2_regularization = -0.0;
         o.min_sum_hessian_in_leaf = -0.0;
         o.min_gain_to_split = -0.0;
       },
       ""},
  };
  for (const Case& c : cases) {
    // rows 0 gives the empty table that the first two cases need.
    const LayoutTable table = numeric_table(c.rows);
    SecondOrderRegressionTreeOptions options;
    c.configure(options);
    const auto result = train_second_order_regressor(table, c.g, c.h, RegressionTreeKind::Cart, nullptr, options);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      // ASSERT_FALSE returns from the whole test, so a case that trains unexpectedly hides every
      // case after it.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message(), c.expected) << c.name;
    }
  }
}

// Long lists are checked in chunks on a pool: the failure reported is still the first row's, every
// gradient before any hessian, wherever the chunks fall.
TEST(SecondOrderLearner, ChunkedChecksReturnTheFirstFailingRow) {
  // Long enough that validation on the pool is split into chunks.
  constexpr std::size_t kRows = 200'000;
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  const LayoutTable table = numeric_table(kRows);
  struct Case {
    const char* name;
    // Each pair overwrites one entry. The pairs are listed out of row order so that the
    // later-listed, earlier row must still be the one reported.
    std::vector<std::pair<std::size_t, double>> gradients;  // (row, value) set in the lists
    std::vector<std::pair<std::size_t, double>> hessians;
    std::string expected;
  };
  // Row 150000 is set first, but 70000 is the earlier row and is reported. A bad gradient at the
  // last row beats a bad hessian at row 3. 65536 and 131072 sit on power-of-two boundaries.
  const std::vector<Case> cases = {
      {"two chunks hold a bad gradient", {{150'000, kInf}, {70'000, kNaN}}, {},
       "Gradients must be finite values. Found NaN at row 70000."},
      {"a late gradient before an early hessian", {{199'999, -kInf}}, {{3, -1.0}},
       "Gradients must be finite values. Found -inf at row 199999."},
      {"the first bad hessian across chunks", {}, {{140'000, kNaN}, {66'000, -0.25}},
       "Hessians must be non-negative. Found -0.25 at row 66000."},
      {"an infinite hessian first", {}, {{65'536, kInf}, {131'072, -2.0}},
       "Hessians must be finite values. Found inf at row 65536."},
  };
  for (const Case& c : cases) {
    // The defaults 0.5 and 1.0 are valid, so only the injected values can fail.
    std::vector<double> g(kRows, 0.5);
    std::vector<double> h(kRows, 1.0);
    for (const auto& [row, value] : c.gradients) {
      g[row] = value;
    }
    for (const auto& [row, value] : c.hessians) {
      h[row] = value;
    }
    // Each case runs serially and on the pool, and both runs must report the same message.
    for (support::Pool* on : {static_cast<support::Pool*>(nullptr), pool->get()}) {
      // kOneLeaf keeps growth trivial, although validation fails before any growth.
      const auto result = train_second_order_regressor(table, g, h, RegressionTreeKind::Cart, on, kOneLeaf);
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message(), c.expected) << c.name << (on != nullptr ? ", pool" : "");
    }
  }
}

TEST(SecondOrderLearner, NewtonValueAndScore) {
  // g = [1, 3], h = [1, 1], lambda 1: value -4/3, score 16/6.
  EXPECT_EQ(newton_value(4.0, 2.0, 1.0), -4.0 / 3.0);
  // Worked through: value -G/(H+lambda) = -4/(2+1). Score G²/(2(H+lambda)) = 16/(2·3). EXPECT_EQ
  // compares the doubles exactly.
  EXPECT_EQ(newton_score(4.0, 2.0, 1.0), 16.0 / 6.0);
  // No positive denominator: both 0.
  EXPECT_EQ(newton_value(4.0, -1.0, 1.0), 0.0);
  EXPECT_EQ(newton_score(4.0, 0.0, 0.0), 0.0);
  // An empty leaf's value is -0.0.
  EXPECT_TRUE(std::signbit(newton_value(0.0, 0.0, 1.0)));
}

// Each case blocks splitting in a different way: depth 0, min_samples_split 3 above the two rows,
// or zero hessians.
TEST(SecondOrderLearner, ATreeThatMayNotSplitIsOneLeafOverAllRows) {
  struct Case {
    const char* name;
    std::vector<double> h;
    std::size_t max_depth;
    std::size_t min_samples_split;
  };
  const Case cases[] = {
      {"max depth 0", {1.0, 1.0}, 0, 2},
      {"too few rows", {1.0, 1.0}, 8, 3},
      {"no hessian", {0.0, 0.0}, 8, 2},
  };
  const LayoutTable table({Column::numeric({0, 1})}, 4, Layout::U8);
  for (const Case& c : cases) {
    for (const RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Oblivious}) {
      SecondOrderRegressionTreeOptions options;
      options.max_depth = c.max_depth;
      options.min_samples_split = c.min_samples_split;
      // The gradients sum to 4. The expectations use lambda 1, the value the default options must
      // give.
      const SecondOrderTreeResult result = train(table, {1.0, 3.0}, c.h, options, kind);
      // The table has no canary column, so nothing can block the root.
      EXPECT_FALSE(result.root_canary_blocked) << c.name;
      // In the "no hessian" case H is 0, so the value is -4/(0+1) = -4. With unit hessians it is
      // -4/3.
      const double h_sum = c.h[0] + c.h[1];
      for (std::size_t row = 0; row < 2; ++row) {
        EXPECT_EQ(result.tree.predict_row(table, row), newton_value(4.0, h_sum, 1.0)) << c.name;
      }
      if (kind == RegressionTreeKind::Cart) {
        // A Cart tree that cannot split is one Leaf holding both rows.
        ASSERT_EQ(nodes_of(result.tree).size(), 1u) << c.name;
        EXPECT_EQ(nodes_of(result.tree)[0], RegressionNode(RegressionNode::Leaf{newton_value(4.0, h_sum, 1.0), 2}))
            << c.name;
      } else {
        // Oblivious trees store levels instead of nodes. No levels means no splits, and a single
        // leaf holds both rows.
        const auto& oblivious = std::get<RegressionTreeStructure::Oblivious>(result.tree.structure.value);
        EXPECT_TRUE(oblivious.splits.empty()) << c.name;
        EXPECT_EQ(oblivious.leaf_sample_counts, std::vector<std::size_t>{2}) << c.name;
      }
    }
  }
}

TEST(SecondOrderLearner, TheRootSplitKeepsItsStatisticsAndNumbersItsChildren) {
  // Threshold 0 separates the negative gradients; threshold 1 gains less.
  const LayoutTable table({Column::numeric({0, 0, 1, 1, 2, 2})}, 4, Layout::U8);
  // Worked for threshold 1: left {-2,-2,1,1} has G -2, H 4, score 4/10. Right has G 2, H 2, score
  // 4/6. The gain is about 1.07, below the 4.27 of threshold 0.
  const std::vector<double> g = {-2.0, -2.0, 1.0, 1.0, 1.0, 1.0};
  const std::vector<double> h(6, 1.0);
  SecondOrderRegressionTreeOptions options;
  options.max_depth = 1;
  const SecondOrderTreeResult result = train(table, g, h, options);
  const std::vector<RegressionNode>& nodes = nodes_of(result.tree);
  // Left G -4, H 2 scores 16/6. Right G 4, H 4 scores 16/10. The parent's G of 0 scores 0. So the
  // gain is about 4.27.
  const double gain = newton_score(-4.0, 2.0, 1.0) + newton_score(4.0, 4.0, 1.0) - newton_score(0.0, 6.0, 1.0);
  ASSERT_EQ(nodes.size(), 3u);
  // The root names feature 0 and threshold bin 0. Its missing direction is Node because no row is
  // missing. Its children are nodes 1 and 2, and it holds 6 rows, its own score, the gain and its
  // own Newton value.
  EXPECT_EQ(nodes[0], RegressionNode(RegressionNode::BinarySplit{0, 0, tree::MissingBranchDirection::Node, 1, 2, 6,
                                                                 newton_score(0.0, 6.0, 1.0), gain, std::nullopt,
                                                                 {newton_value(0.0, 6.0, 1.0)}}));
  EXPECT_EQ(nodes[1], RegressionNode(RegressionNode::Leaf{newton_value(-4.0, 2.0, 1.0), 2}));
  EXPECT_EQ(nodes[2], RegressionNode(RegressionNode::Leaf{newton_value(4.0, 4.0, 1.0), 4}));
  // The stage tree records criterion mean and keeps only the tree options.
  EXPECT_EQ(result.tree.criterion, core::Criterion::Mean);
  // The static_cast to tree::DecisionTreeOptions compares only the base part of the second-order
  // options.
  EXPECT_EQ(result.tree.options, static_cast<const tree::DecisionTreeOptions&>(options));
  EXPECT_EQ(result.tree.num_features, 1u);
}

// Rows with numeric, binary and sparse-looking columns, missing values in both kinds, two canary
// rounds, and gradients and hessians of a logistic loss.
struct Fixture {
  // Rows of the table line up with entries of g and h by index.
  data::Table table;
  // One gradient per table row.
  std::vector<double> g;
  // One hessian per table row, always between 0.25 and 0.34.
  std::vector<double> h;
};

Fixture random_fixture(std::size_t n, std::uint64_t seed) {
  // Seeded, so the same n and seed always give the same table. Each row's draws come in a fixed
  // order, so adding or moving a draw changes every later row and every seed-dependent
  // expectation.
  auto rng = support::ChaCha12Rng::seed_from_u64(seed);
  std::vector<std::vector<double>> rows(n, std::vector<double>(4));
  std::vector<double> g(n);
  std::vector<double> h(n);
  for (std::size_t r = 0; r < n; ++r) {
    auto& x = rows[r];
    // 0.0 to 99.9 in steps of 0.1. Values above 50 push the gradient down.
    x[0] = static_cast<double>(rng.bounded_u32(1000)) / 10.0;
    // Only 0 or 1, so this column is binary, as a later test asserts.
    x[1] = rng.bounded_u32(2);
    x[2] = static_cast<double>(rng.bounded_u32(50));
    x[3] = static_cast<double>(rng.bounded_u32(7)) - 3.0;
    // About one row in ten is missing feature 0, and about one in twelve is missing feature 1.
    if (rng.bounded_u32(10) == 0) x[0] = kNaN;
    if (rng.bounded_u32(12) == 0) x[1] = kNaN;
    // The first two features move the gradients clearly, missing values included; the others
    // barely.
    const double first = std::isnan(x[0]) ? 0.3 : (x[0] > 50.0 ? -1.0 : 1.0);
    const double second = std::isnan(x[1]) ? -0.2 : (x[1] == 1.0 ? -0.6 : 0.6);
    // Worked example: x = (60, 1, 10, -3) with a noise draw of 2 gives g = -1 - 0.6 + 0.1 + 0.06 +
    // 0.1 = -1.34.
    g[r] = first + second + 0.01 * x[2] - 0.02 * x[3] + 0.05 * static_cast<double>(rng.bounded_u32(5));
    h[r] = 0.25 + 0.01 * static_cast<double>(rng.bounded_u32(10));
  }
  // The targets are all zero. The learner is trained only on g and h.
  return {make_table(rows, std::vector<double>(n, 0.0), 2), std::move(g), std::move(h)};
}

TEST(SecondOrderLearner, MissingRowsTakeTheBetterSideAndPredictionsFollowThem) {
  // Rows 4 and 5 are missing (bin 4); their gradients match the right side's or the left side's.
  const LayoutTable table({Column::numeric({0, 0, 1, 1, 4, 4})}, 4, Layout::U8);
  const std::vector<double> h(6, 1.0);
  struct Case {
    const char* name;
    std::vector<double> g;
    tree::MissingBranchDirection direction;
    double left_gradient;
    double right_gradient;
    std::size_t left_rows;
  };
  // Right case: missing rows on the right give left G -6 (score 36/6 = 6) and right G 8, H 4
  // (score 64/10 = 6.4). On the left they would score 0 + 4/6. Left case: missing rows on the left
  // give G -12, H 4 (score 14.4) plus 4/6, which beats 6 + 16/10.
  const Case cases[] = {
      {"right", {-3.0, -3.0, 1.0, 1.0, 3.0, 3.0}, tree::MissingBranchDirection::Right, -6.0, 8.0, 2},
      {"left", {-3.0, -3.0, 1.0, 1.0, -3.0, -3.0}, tree::MissingBranchDirection::Left, -12.0, 2.0, 4},
  };
  for (const Case& c : cases) {
    SecondOrderRegressionTreeOptions options;
    options.max_depth = 1;
    const SecondOrderTreeResult result = train(table, c.g, h, options);
    const std::vector<RegressionNode>& nodes = nodes_of(result.tree);
    ASSERT_EQ(nodes.size(), 3u) << c.name;
    const auto& split = std::get<RegressionNode::BinarySplit>(nodes[0].value);
    EXPECT_EQ(split.threshold_bin, 0) << c.name;
    EXPECT_EQ(split.missing_direction, c.direction) << c.name;
    const std::size_t right_rows = 6 - c.left_rows;
    // All hessians are 1, so each side's H equals its row count.
    const double left_value = newton_value(c.left_gradient, static_cast<double>(c.left_rows), 1.0);
    const double right_value = newton_value(c.right_gradient, static_cast<double>(right_rows), 1.0);
    EXPECT_EQ(nodes[1], RegressionNode(RegressionNode::Leaf{left_value, c.left_rows})) << c.name;
    EXPECT_EQ(nodes[2], RegressionNode(RegressionNode::Leaf{right_value, right_rows})) << c.name;
    // A missing row predicts the leaf it trained in.
    const bool left = c.direction == tree::MissingBranchDirection::Left;
    // Row 4 is in the missing bin, so at prediction it follows the direction recorded at training.
    EXPECT_EQ(result.tree.predict_row(table, 4), left ? left_value : right_value) << c.name;
    // Row 0 has bin 0 at or below the threshold, so it goes left. Row 2 has bin 1, so it goes
    // right.
    EXPECT_EQ(result.tree.predict_row(table, 0), left_value) << c.name;
    EXPECT_EQ(result.tree.predict_row(table, 2), right_value) << c.name;
  }
}

// The arena node where a row's walk through the tree ends: a leaf, or a split that stops it.
std::size_t walk_end(const RegressionTreeStructure::Standard& structure, const data::TableAccess& table,
                     std::size_t row) {
  // Every walk starts at the arena's root, which need not be index 0.
  std::size_t index = structure.root;
  // A walk through an acyclic arena visits at most nodes.size() nodes, so running past that bound
  // means the child links loop.
  for (std::size_t steps = 0; steps <= structure.nodes.size(); ++steps) {
    const RegressionNode::Variant& body = structure.nodes[index].value;
    std::optional<std::size_t> next;
    // The routing helpers return no child when the split does not send the row on. A Leaf matches
    // neither branch, so next stays empty there too.
    if (const auto* split = std::get_if<RegressionNode::BinarySplit>(&body)) {
      next = tree::route_binary_split(*split, table, row);
    } else if (const auto* oblique = std::get_if<RegressionNode::ObliqueSplit>(&body)) {
      next = tree::route_oblique_split(*oblique, table, row);
    }
    if (!next.has_value()) {
      return index;
    }
    index = *next;
  }
  // Reached only through a loop in the child links. The last index is returned so that the caller
  // can go on counting.
  ADD_FAILURE() << "walk longer than the arena";
  return index;
}

// Every training row, walked through the grown tree as a prediction walks it, ends at a leaf, and
// each leaf receives exactly the rows it was grown from: its row count and its Newton value.
// Returns the directions of the tree's axis splits.
std::vector<tree::MissingBranchDirection> check_rows_predict_where_they_trained(const DecisionTreeRegressor& tree,
                                                                             const Fixture& fixture,
                                                                             const std::string& name) {
  // Throws for an Oblivious structure, so only Cart and Randomized trees come here.
  const auto& structure = std::get<RegressionTreeStructure::Standard>(tree.structure.value);
  const std::size_t count = structure.nodes.size();
  // Tallies indexed by arena node, filled by the same walk that prediction uses.
  std::vector<std::size_t> rows(count, 0);
  std::vector<double> g(count, 0.0);
  std::vector<double> h(count, 0.0);
  for (std::size_t row = 0; row < fixture.table.n_rows(); ++row) {
    const std::size_t end = walk_end(structure, fixture.table, row);
    ++rows[end];
    g[end] += fixture.g[row];
    h[end] += fixture.h[row];
  }
  std::vector<tree::MissingBranchDirection> directions;
  for (std::size_t i = 0; i < count; ++i) {
    const RegressionNode::Variant& body = structure.nodes[i].value;
    if (const auto* leaf = std::get_if<RegressionNode::Leaf>(&body)) {
      EXPECT_EQ(rows[i], leaf->sample_count) << name << " leaf " << i;
      // Compared with a tolerance because these sums are added in row order, which need not match
      // the order in which the learner added them. Lambda 1 is the default.
      EXPECT_NEAR(leaf->value, newton_value(g[i], h[i], 1.0), 1e-9) << name << " leaf " << i;
      continue;
    }
    // A split that ends any training row's walk means that row was trained in a leaf that
    // prediction never reaches.
    EXPECT_EQ(rows[i], 0u) << name << ": training rows stop at split " << i;
    if (const auto* split = std::get_if<RegressionNode::BinarySplit>(&body)) {
      // Only axis splits carry a missing direction. Oblique splits are skipped.
      directions.push_back(split->missing_direction);
    }
  }
  return directions;
}

TEST(SecondOrderLearner, TrainingRowsPredictTheLeafTheyTrainedInUnderEveryBuilder) {
  const Fixture fixture = random_fixture(400, 3);
  // Two kinds, two strategies and two builders give eight trees from the same fixture.
  for (const RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Randomized}) {
    for (const bool oblique : {false, true}) {
      for (const core::TreeBuilder builder : {core::TreeBuilder::Greedy, core::TreeBuilder::Lookahead}) {
        SecondOrderRegressionTreeOptions options;
        options.max_depth = 4;
        options.builder = builder;
        options.lookahead_depth = 2;
        options.split_strategy = oblique ? core::SplitStrategy::Oblique : core::SplitStrategy::AxisAligned;
        const std::string name = "kind " + std::to_string(static_cast<int>(kind)) + (oblique ? " oblique" : "") +
                                 " builder " + std::to_string(static_cast<int>(builder));
        const SecondOrderTreeResult result = train(fixture.table, fixture.g, fixture.h, options, kind);
        const std::vector<tree::MissingBranchDirection> directions =
            check_rows_predict_where_they_trained(result.tree, fixture, name);
        // The axis splits of nodes holding missing rows carry a side for them.
        if (!oblique && kind == RegressionTreeKind::Cart) {
          EXPECT_NE(std::count(directions.begin(), directions.end(), tree::MissingBranchDirection::Left), 0) << name;
          EXPECT_NE(std::count(directions.begin(), directions.end(), tree::MissingBranchDirection::Right), 0) << name;
        }
      }
    }
  }
}

TEST(SecondOrderLearner, SplitsOfNodesWithoutMissingRowsKeepNode) {
  // The same rows with every missing value filled in: no split has a side for missing rows.
  Fixture fixture = random_fixture(400, 3);
  // Rebuilds the table from its own feature values so that only the NaNs change.
  std::vector<std::vector<double>> rows(fixture.table.n_rows(), std::vector<double>(fixture.table.n_features()));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t f = 0; f < rows[r].size(); ++f) {
      const double value = fixture.table.feature_value(f, r);
      // Missing values become 1.0, but g and h keep the values drawn with the NaNs, so the
      // gradients still differ by the old missingness.
      rows[r][f] = std::isnan(value) ? 1.0 : value;
    }
  }
  fixture.table = make_table(rows, std::vector<double>(rows.size(), 0.0), 2);
  for (const RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Randomized}) {
    SecondOrderRegressionTreeOptions options;
    options.max_depth = 4;
    const SecondOrderTreeResult result = train(fixture.table, fixture.g, fixture.h, options, kind);
    const std::vector<tree::MissingBranchDirection> directions =
        check_rows_predict_where_they_trained(result.tree, fixture, "filled");
    // Without a split, the all-Node check below would pass on an empty list.
    EXPECT_FALSE(directions.empty());
    EXPECT_EQ(directions,
              std::vector<tree::MissingBranchDirection>(directions.size(), tree::MissingBranchDirection::Node));
  }
}

TEST(SecondOrderLearner, ASplitMustGainMoreThanTheMinimum) {
  const LayoutTable table({Column::numeric({0, 0, 1, 1, 2, 2})}, 4, Layout::U8);
  const std::vector<double> g = {-2.0, -2.0, 1.0, 1.0, 1.0, 1.0};
  const std::vector<double> h(6, 1.0);
  SecondOrderRegressionTreeOptions options;
  options.max_depth = 1;
  // The gain of the best root split when no minimum gain is set.
  const double gain = std::get<RegressionNode::BinarySplit>(nodes_of(train(table, g, h, options).tree)[0].value).gain;
  for (const RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Oblivious}) {
    // A minimum equal to the gain must leave the one-leaf tree, so a split needs strictly more
    // gain than the minimum. The Cart gain is reused for the Oblivious tree's single level.
    options.min_gain_to_split = gain;
    EXPECT_EQ(train(table, g, h, options, kind).tree.structure,
              train(table, g, h, kOneLeaf, kind).tree.structure);
    // The largest double below the gain lets the split through.
    options.min_gain_to_split = std::nextafter(gain, 0.0);
    EXPECT_NE(train(table, g, h, options, kind).tree.structure,
              train(table, g, h, kOneLeaf, kind).tree.structure);
  }
}

// Real feature 0 and its canary copy (round 0); eight rows with gradients -4, -4, -2, -2, 3, 3, 5, 5.
LayoutTable canary_table(std::vector<std::uint16_t> real, std::vector<std::uint16_t> canary) {
  // Feature 1 is the canary column, binned like the real one.
  return LayoutTable({Column::numeric(std::move(real)), Column::canary(std::move(canary), 0, 0)}, 4, Layout::U8, 1);
}

TEST(SecondOrderLearner, OnlyACanaryBlockedRootIsReported) {
  const std::vector<double> g = {-4.0, -4.0, -2.0, -2.0, 3.0, 3.0, 5.0, 5.0};
  const std::vector<double> h(8, 1.0);
  struct Case {
    const char* name;
    LayoutTable table;
    bool root_blocked;
    std::size_t splits;  // split nodes, or levels
  };
  // Root case: the real feature gives each side G 2, gaining about 0.58, while the canary parts
  // -12 from 16 and gains about 39.8. Below-the-root case: the real feature parts {-4,-4,-2,-2}
  // from {3,3,5,5}, and inside each half only the canary separates the values.
  const Case cases[] = {
      // The canary separates the gradients best at the root.
      {"root", canary_table({0, 1, 0, 1, 0, 1, 0, 1}, {0, 0, 0, 0, 1, 1, 1, 1}), true, 0},
      // The real feature splits the root; below it only the canary can split.
      {"below the root", canary_table({0, 0, 0, 0, 1, 1, 1, 1}, {0, 0, 1, 1, 0, 0, 1, 1}), false, 1},
  };
  for (const Case& c : cases) {
    for (const RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Oblivious}) {
      // Default options, so depth does not limit the tree and only canary blocking decides where
      // growth stops.
      const SecondOrderTreeResult result = train(c.table, g, h, {}, kind);
      EXPECT_EQ(result.root_canary_blocked, c.root_blocked) << c.name;
      std::size_t splits = 0;
      // An Oblivious tree counts levels instead of split nodes.
      if (kind == RegressionTreeKind::Oblivious) {
        splits = std::get<RegressionTreeStructure::Oblivious>(result.tree.structure.value).splits.size();
      } else {
        for (const RegressionNode& node : nodes_of(result.tree)) {
          splits += std::holds_alternative<RegressionNode::BinarySplit>(node.value) ? 1u : 0u;
        }
      }
      EXPECT_EQ(splits, c.splits) << c.name;
    }
  }
}

// Sixteen rows whose gradients rise with the row; feature 2 follows them, features 0 and 1 only
// weakly. One feature is sampled per node.
TEST(SecondOrderLearner, EveryFeatureAtTheRootWidensOnlyTheRootsSample) {
  std::vector<std::uint16_t> weak(16), weaker(16), strong(16);
  std::vector<double> g(16);
  for (std::size_t r = 0; r < 16; ++r) {
    // Changes every two rows and repeats after eight, so it tracks the gradients only weakly.
    weak[r] = static_cast<std::uint16_t>(r / 2 % 4);
    weaker[r] = static_cast<std::uint16_t>(r % 4);
    strong[r] = static_cast<std::uint16_t>(r / 4);
    // Gradients run from -7.5 to 7.5 and sum to zero.
    g[r] = static_cast<double>(r) - 7.5;
  }
  const LayoutTable table({Column::numeric(weaker), Column::numeric(weak), Column::numeric(strong)}, 4, Layout::U8);
  const std::vector<double> h(16, 1.0);
  for (const RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Oblivious}) {
    std::size_t narrow_roots = 0;
    std::size_t same_roots = 0;
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
      SecondOrderRegressionTreeOptions options;
      options.max_depth = 3;
      // One feature is drawn per node, so the root often misses feature 2.
      options.max_features = 1;
      options.seed = seed;
      const DecisionTreeRegressor sampled = train(table, g, h, options, kind).tree;
      options.every_feature_at_root = true;
      const DecisionTreeRegressor widened = train(table, g, h, options, kind).tree;
      const auto root_feature = [&](const DecisionTreeRegressor& tree) {
        if (kind == RegressionTreeKind::Oblivious) {
          return std::get<RegressionTreeStructure::Oblivious>(tree.structure.value).splits.at(0).feature_index;
        }
        return std::get<RegressionNode::BinarySplit>(nodes_of(tree).at(0).value).feature_index;
      };
      // With every feature at the root, the root always takes the strong feature.
      EXPECT_EQ(root_feature(widened), 2u) << seed;
      if (root_feature(sampled) != 2u) {
        ++narrow_roots;
      } else {
        // The same root: the nodes below drew the same samples.
        ++same_roots;
        // Equal structures show that widening the root does not shift the random draws of the
        // nodes below.
        EXPECT_EQ(widened.structure, sampled.structure) << seed;
      }
    }
    // Both counts depend on the 16 seeds and the RNG, so changing either can leave one count at
    // zero.
    EXPECT_GT(narrow_roots, 0u);
    EXPECT_GT(same_roots, 0u);
  }
}

TEST(SecondOrderLearner, EveryBuilderTrainsOnMissingValuesInBothColumnKinds) {
  // Few rows: the optimal builder ranks every choice, oblique ones included, by its children's.
  const Fixture fixture = random_fixture(60, 7);
  // Missing values fall in a binary column and in a numeric one.
  ASSERT_TRUE(fixture.table.is_binary_feature(1));
  ASSERT_FALSE(fixture.table.is_binary_feature(0));
  struct Kind {
    RegressionTreeKind kind;
    bool oblique;
  };
  // The Oblivious kind is tested only with axis-aligned splits.
  const Kind kinds[] = {{RegressionTreeKind::Cart, false},
                        {RegressionTreeKind::Cart, true},
                        {RegressionTreeKind::Randomized, false},
                        {RegressionTreeKind::Randomized, true},
                        {RegressionTreeKind::Oblivious, false}};
  for (const Kind& k : kinds) {
    for (const core::TreeBuilder builder : {core::TreeBuilder::Greedy, core::TreeBuilder::Lookahead,
                                            core::TreeBuilder::Beam, core::TreeBuilder::Optimal}) {
      SecondOrderRegressionTreeOptions options;
      options.max_depth = 2;
      options.builder = builder;
      options.lookahead_depth = 2;
      options.split_strategy = k.oblique ? core::SplitStrategy::Oblique : core::SplitStrategy::AxisAligned;
      options.canary_filter = core::CanaryFilter::top_n(3);
      const std::string name = std::string(regressor::tree_type_of(k.kind) == core::TreeType::Oblivious ? "oblivious"
                                                                                                       : "node tree") +
                               (k.oblique ? " oblique" : "") + " builder " +
                               std::to_string(static_cast<int>(builder));
      // Called directly, without train, so that a failure stops this combination before
      // predictions are read.
      const auto result =
          train_second_order_regressor(fixture.table, fixture.g, fixture.h, k.kind, nullptr, options);
      ASSERT_TRUE(result.has_value()) << name;
      // Every row reaches a finite value, missing ones included.
      for (std::size_t row = 0; row < fixture.table.n_rows(); ++row) {
        // Missing rows must also reach a finite prediction.
        ASSERT_TRUE(std::isfinite(result->tree.predict_row(fixture.table, row))) << name;
      }
      // Comparing with the one-leaf tree shows that every builder actually split.
      EXPECT_NE(result->tree.structure, train(fixture.table, fixture.g, fixture.h, kOneLeaf, k.kind).tree.structure)
          << name << " grew no tree";
    }
  }
}

TEST(SecondOrderLearner, TheTreeDoesNotDependOnTheThreadCount) {
  const Fixture fixture = random_fixture(2000, 11);
  std::vector<std::shared_ptr<support::Pool>> pools;
  for (const std::size_t threads : {std::size_t{2}, std::size_t{8}}) {
    // Pools of 2 and 8 threads, each checked against the same serial tree.
    pools.push_back(std::move(*support::Pool::create(threads)));
  }
  for (const RegressionTreeKind kind :
       {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
    for (const bool oblique : {false, true}) {
      // Oblique splits are not combined with the Oblivious kind.
      if (oblique && kind == RegressionTreeKind::Oblivious) {
        continue;
      }
      SecondOrderRegressionTreeOptions options;
      options.max_depth = 6;
      options.max_features = 3;
      // A fixed seed makes the sampled features the same across runs, so any difference would come
      // from threading.
      options.seed = 99;
      options.split_strategy = oblique ? core::SplitStrategy::Oblique : core::SplitStrategy::AxisAligned;
      const SecondOrderTreeResult serial = train(fixture.table, fixture.g, fixture.h, options, kind);
      for (const auto& pool : pools) {
        const SecondOrderTreeResult parallel = train(fixture.table, fixture.g, fixture.h, options, kind, pool.get());
        // The whole regressor is compared, not just its structure.
        EXPECT_EQ(parallel.tree, serial.tree) << static_cast<int>(kind) << " oblique " << oblique << " threads "
                                              << pool->thread_count();
        EXPECT_EQ(parallel.root_canary_blocked, serial.root_canary_blocked);
      }
    }
  }
}

// Nodes large enough that their partition, their sums and their histograms split their rows into
// chunks on the pool: the tree is the serial one, bit for bit.
TEST(SecondOrderLearner, LargeNodesGiveTheSerialTreeOnAPool) {
  // Large enough that nodes near the root are processed in chunks on the pool.
  const Fixture fixture = random_fixture(50'000, 5);
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  SecondOrderRegressionTreeOptions options;
  options.max_depth = 4;
  const SecondOrderTreeResult serial = train(fixture.table, fixture.g, fixture.h, options);
  const SecondOrderTreeResult parallel =
      train(fixture.table, fixture.g, fixture.h, options, RegressionTreeKind::Cart, pool->get());
  EXPECT_EQ(parallel.tree, serial.tree);
  // More than 15 nodes at depth 4 means the tree reached its lower levels, not just the large
  // nodes.
  EXPECT_GT(nodes_of(serial.tree).size(), 15u);
}

// Buffers lent to a run of trees of different sizes, larger than 2^18 rows so that their balanced
// splits too are partitioned on the pool in the lent space, which each tree finds holding the last
// one's values: every tree is the serial tree grown without them.
TEST(SecondOrderLearner, BuffersLentToARunOfTreesLeaveEachTreeAsGrownAlone) {
  auto pool = support::Pool::create(4);
  ASSERT_TRUE(pool.has_value());
  SecondOrderRegressionTreeOptions options;
  options.max_depth = 3;
  // A single buffer set is shared across all three trees, so each tree starts with the previous
  // tree's values.
  RowListValues buffers;
  // 300k, then 2k, then 280k rows. The third tree fits in the capacity the first one left, along
  // with its stale values.
  for (const auto& [rows, seed] : {std::pair<std::size_t, std::uint64_t>{300'000, 1}, {2'000, 2}, {280'000, 3}}) {
    const Fixture fixture = random_fixture(rows, seed);
    // The reference tree is grown serially with no buffers.
    const SecondOrderTreeResult alone = train(fixture.table, fixture.g, fixture.h, options);
    auto lent = train_second_order_regressor(fixture.table, fixture.g, fixture.h, RegressionTreeKind::Cart,
                                             pool->get(), options, nullptr, &buffers);
    ASSERT_TRUE(lent.has_value());
    EXPECT_EQ(lent->tree, alone.tree) << rows << " rows";
    // More than 7 nodes at depth 3 rules out a trivial tree passing the comparison.
    EXPECT_GT(nodes_of(alone.tree).size(), 7u);
    // The capacity never drops below the current tree's rows.
    EXPECT_GE(buffers.capacity, rows);
  }
}

}  // namespace
}  // namespace veltrane::second_order
