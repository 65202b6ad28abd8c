/*
 * Tests oblique regression splits, which cut a node along a weighted sum of two features.
 * collect_oblique_regression_candidates gives each feature pair a direction and thresholds halfway
 * between neighbouring distinct projections, each paired with sides for rows missing one or both
 * features. The tests rebuild those sides by hand with projected_rows_for_pair and compare gains
 * with regression_loss, exactly where stated. Further cases cover score_oblique_split_choices
 * falling back to axis choices, the order of canary pairs, sample weights leaving the direction
 * unchanged, pooled lists equal to serial ones, kept best candidates, and full training with every
 * builder.
 */
#include "core/tree/regressor/oblique.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/tree/regressor/learner.h"
#include "data/table.h"
#include "kept_choices_check.h"
#include "data/table_views.h"
#include "layout_table.h"
#include "support/check.h"
#include "support/pool.h"
#include "table_fixtures.h"

namespace veltrane::regressor {
namespace {

using tree::BinarySplitChoice;
using tree::ObliqueSplitChoice;
using tree::StandardSplitChoice;
using tree::testing::all_rows;
using tree::testing::LayoutTable;
using Layout = data::BinnedColumnData::Layout;
using Column = LayoutTable::Column;
using D = tree::MissingBranchDirection;

// Quiet NaN marking a missing raw feature value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Default options with the oblique split strategy, the starting point for most tests here.
tree::DecisionTreeOptions oblique_options() {
  tree::DecisionTreeOptions options;
  options.split_strategy = core::SplitStrategy::Oblique;
  return options;
}

// Raw values of a real feature; its bins are never read by the oblique candidates.
Column raw_column(std::vector<double> values) {
  return Column::numeric(std::vector<std::uint16_t>(values.size(), 0), std::move(values));
}

// A 4 x 4 grid whose target is 1 above the anti-diagonal x1 + x2 = 2.5 and 0 below it: no
// axis-aligned threshold separates the two groups, the diagonal direction does.
struct DiagonalGrid {
  // Parallel lists over 16 cells: cell i sits at (x1[i], x2[i]) and has target y[i].
  std::vector<double> x1;
  std::vector<double> x2;
  std::vector<double> y;
};

// Fills the cells for a, b in 0..3. y is 1 when a + b >= 3, so the six cells with a + b <= 2 hold
// 0 and the other ten hold 1.
DiagonalGrid diagonal_grid() {
  DiagonalGrid grid;
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 4; ++b) {
      grid.x1.push_back(a);
      grid.x2.push_back(b);
      grid.y.push_back(a + b >= 3 ? 1.0 : 0.0);
    }
  }
  return grid;
}

TEST(RegressionObliqueCandidates, DiagonalSplitSeparatesWhatNoAxisSplitCan) {
  const DiagonalGrid grid = diagonal_grid();
  const LayoutTable table({raw_column(grid.x1), raw_column(grid.x2)}, 8, Layout::U8);
  const tree::DecisionTreeOptions options = oblique_options();
  const RegressionLearnerContext context{options, table, grid.y, nullptr, RegressionTreeKind::Cart,
                                         core::Criterion::Mean};
  const std::vector<std::size_t> rows = all_rows(16);
  // Only the pair of features 0 and 1 is scored.
  const std::vector<tree::FeaturePair> pairs = {{0, 1}};

  const std::vector<ObliqueSplitChoice> choices = collect_oblique_regression_candidates(context, rows, pairs);
  ASSERT_FALSE(choices.empty());
  // Parent loss with six zeros and ten ones: 16 * (10/16) * (6/16) = 3.75.
  const double parent_loss = regression_loss(table, rows, grid.y, core::Criterion::Mean);
  const ObliqueSplitChoice* best = &choices[0];
  // Every choice shares the diagonal direction and the Node directions, so the best is found by
  // scanning the gains.
  for (const ObliqueSplitChoice& choice : choices) {
    // The grid is symmetric, so both covariances are equal: the direction is the diagonal.
    EXPECT_EQ(choice.weights[0], choice.weights[1]);
    // sqrt(0.5) twice gives a direction of length 1, since 0.5 + 0.5 = 1.
    EXPECT_NEAR(choice.weights[0], std::sqrt(0.5), 1e-15);
    EXPECT_EQ(choice.missing_directions, (tree::ObliqueMissingDirections{D::Node, D::Node}));
    if (choice.gain > best->gain) {
      best = &choice;
    }
  }
  // Both sides pure: the whole loss is removed.
  EXPECT_EQ(best->gain, parent_loss);

  // Every axis threshold leaves some loss behind.
  for (std::size_t feature = 0; feature < 2; ++feature) {
    const std::vector<double>& x = feature == 0 ? grid.x1 : grid.x2;
    // Thresholds 0, 1 and 2 between the grid values 0..3 cover every axis cut.
    for (double t = 0; t < 3; ++t) {
      std::vector<std::size_t> left;
      std::vector<std::size_t> right;
      for (const std::size_t row : rows) {
        (x[row] <= t ? left : right).push_back(row);
      }
      const double axis_gain = parent_loss - (regression_loss(table, left, grid.y, core::Criterion::Mean) +
                                              regression_loss(table, right, grid.y, core::Criterion::Mean));
      // For x1 <= 1 the left eight cells hold three ones and the right eight hold one zero, so
      // neither side is pure.
      EXPECT_LT(axis_gain, best->gain) << "feature " << feature << " threshold " << t;
    }
  }

  // The chosen split sends exactly the rows below the diagonal left.
  std::vector<std::size_t> partitioned = rows;
  // Reorders a copy of the rows so the left-going rows come first, and returns their count; six
  // cells lie below the diagonal.
  const std::size_t left_count = tree::partition_rows_for_oblique_split(
      table, best->feature_indices, best->weights, best->missing_directions, partitioned, best->threshold);
  ASSERT_EQ(left_count, 6u);
  for (std::size_t j = 0; j < partitioned.size(); ++j) {
    EXPECT_EQ(grid.y[partitioned[j]], j < left_count ? 0.0 : 1.0) << "position " << j;
  }
}

TEST(RegressionObliqueCandidates, TrainedStumpOnTheDiagonalIsAnObliqueSplit) {
  const DiagonalGrid grid = diagonal_grid();
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < grid.y.size(); ++i) {
    // Offsets keep the columns numeric (values other than 0 and 1).
    rows.push_back({grid.x1[i] + 2.0, grid.x2[i] + 2.0});
  }
  const auto table = data::Table::with_options(rows, grid.y, 0, data::NumericBins::automatic());
  ASSERT_TRUE(table.has_value());
  tree::DecisionTreeOptions options = oblique_options();
  options.max_depth = 1;
  const auto tree = train_regressor(*table, RegressionTreeKind::Cart, core::Criterion::Mean, nullptr, options);
  ASSERT_TRUE(tree.has_value());
  const auto& structure = std::get<RegressionTreeStructure::Standard>(tree->structure.value);
  // Depth 1 yields the root and two leaves.
  ASSERT_EQ(structure.nodes.size(), 3u);
  const auto* root = std::get_if<RegressionNode::ObliqueSplit>(&structure.nodes[structure.root].value);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->feature_indices, (std::vector<std::size_t>{0, 1}));
  for (std::size_t i = 0; i < grid.y.size(); ++i) {
    // Both leaves are pure, so each prediction equals the row's 0 or 1 target exactly.
    EXPECT_EQ(tree->predict_row(*table, i), grid.y[i]) << "row " << i;
  }
}

// The gains of the running sums must be the losses of the explicit row lists, bit for bit, in the
// order pair, threshold, first direction, second direction.
TEST(RegressionObliqueCandidates, GainsAreTheLossesOfTheExplicitRowLists) {
  // Rows 1 and 6: first feature missing; row 3: second missing; row 5: both.
  const std::vector<double> x1 = {0.3, kNaN, 1.7, 2.2, -1.0, kNaN, 4.0, 0.9, 2.2, 3.1};
  const std::vector<double> x2 = {1.0, 2.0, 0.4, kNaN, 3.3, kNaN, -0.5, 1.2, 0.8, 2.9};
  const std::vector<double> y = {1.5, 0.2, 3.1, 2.7, -0.4, 1.1, 5.5, 0.9, 2.0, 4.4};
  // Uneven weights make the losses depend on weighting as well as on which rows go where.
  const std::vector<double> weights = {1.0, 0.5, 2.0, 1.5, 1.0, 3.0, 0.25, 1.0, 2.5, 0.75};
  const LayoutTable table({raw_column(x1), raw_column(x2)}, 8, Layout::U8, 0, weights);
  const std::vector<std::size_t> rows = {9, 0, 4, 1, 2, 3, 5, 6, 7, 8};  // node order, not row order

  for (const core::Criterion criterion : {core::Criterion::Mean, core::Criterion::Median}) {
    const std::string name = criterion == core::Criterion::Mean ? "mean" : "median";
    tree::DecisionTreeOptions options = oblique_options();
    // Candidates leaving fewer than two rows on a side are dropped, and the rebuild below skips
    // them the same way, counting rows rather than weights.
    options.min_samples_leaf = 2;
    const RegressionLearnerContext context{options, table, y, nullptr, RegressionTreeKind::Cart, criterion};
    const std::vector<ObliqueSplitChoice> choices =
        collect_oblique_regression_candidates(context, rows, std::vector<tree::FeaturePair>{{0, 1}});
    ASSERT_FALSE(choices.empty()) << name;

    // Computed once on all ten rows, this is the reference for every candidate.
    const double parent_loss = regression_loss(table, rows, y, criterion);
    // The rebuild reuses the first choice's weights, so the equality below also checks that the
    // pair keeps one direction for all its thresholds.
    const tree::ObliqueWeights w = choices[0].weights;
    std::vector<std::size_t> complete;
    std::vector<std::size_t> missing[3];
    for (const std::size_t row : rows) {
      // Bit 1 marks x1 missing and bit 2 marks x2. Row 1 goes to missing[0], row 3 to missing[1],
      // and row 5, missing both, to missing[2].
      const int mask = (std::isnan(x1[row]) ? 1 : 0) | (std::isnan(x2[row]) ? 2 : 0);
      (mask == 0 ? complete : missing[mask - 1]).push_back(row);
    }
    // Complete rows sorted by their projection onto w; rows up to position i form the left side of
    // threshold i.
    const auto projected = tree::projected_rows_for_pair(table, complete, {0, 1}, w);
    ASSERT_TRUE(projected.has_value());

    std::vector<ObliqueSplitChoice> expected;
    for (std::size_t i = 0; i + 1 < projected->size(); ++i) {
      const double p = (*projected)[i].projection;
      const double q = (*projected)[i + 1].projection;
      // Equal neighbours leave no threshold between them.
      if (p == q) {
        continue;
      }
      // Both features have missing rows here, so each direction is Left or Right. Choices run by
      // threshold, then first direction, then second.
      for (const D d1 : {D::Left, D::Right}) {
        for (const D d2 : {D::Left, D::Right}) {
          std::vector<std::size_t> left;
          std::vector<std::size_t> right;
          for (std::size_t j = 0; j < projected->size(); ++j) {
            (j <= i ? left : right).push_back((*projected)[j].row);
          }
          // Rows missing both features follow the feature with the larger absolute weight, or the
          // first feature on a tie.
          const D both = std::fabs(w[0]) >= std::fabs(w[1]) ? d1 : d2;
          for (const auto& [list, direction] :
               {std::pair{&missing[0], d1}, std::pair{&missing[1], d2}, std::pair{&missing[2], both}}) {
            auto& side = direction == D::Left ? left : right;
            side.insert(side.end(), list->begin(), list->end());
          }
          if (left.size() < 2 || right.size() < 2) {
            continue;
          }
          const double gain = parent_loss - (regression_loss(table, left, y, criterion) +
                                             regression_loss(table, right, y, criterion));
          // The threshold is the midpoint (p + q) / 2 of the neighbouring projections.
          expected.push_back({{0, 1}, w, {d1, d2}, (p + q) * 0.5, gain});
        }
      }
    }
    // The whole list must equal the rebuild, choice by choice and in order, under both Mean and
    // Median.
    EXPECT_EQ(choices, expected) << name;
  }
}

TEST(RegressionObliqueCandidates, ChoicesPerThresholdFollowTheMissingFeatures) {
  struct Case {
    std::string name;
    std::vector<double> x1;
    std::vector<double> x2;
    std::vector<tree::ObliqueMissingDirections> per_threshold;
  };
  const std::vector<double> full1 = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0};
  const std::vector<double> full2 = {1.0, 0.0, 3.0, 2.0, 5.0, 4.0};
  // Directions cycle within each threshold: Node for a feature with no missing row, and Left then
  // Right otherwise, with the first feature's direction changing slowest.
  const std::vector<Case> cases = {
      {"no missing value", full1, full2, {{D::Node, D::Node}}},
      {"first feature missing", {0.0, 1.0, kNaN, 3.0, 4.0, 5.0}, full2, {{D::Left, D::Node}, {D::Right, D::Node}}},
      {"second feature missing", full1, {1.0, kNaN, 3.0, 2.0, 5.0, 4.0}, {{D::Node, D::Left}, {D::Node, D::Right}}},
      {"both missing in one row",
       {0.0, 1.0, kNaN, 3.0, 4.0, 5.0},
       {1.0, 0.0, kNaN, 2.0, 5.0, 4.0},
       {{D::Left, D::Left}, {D::Left, D::Right}, {D::Right, D::Left}, {D::Right, D::Right}}},
  };
  const std::vector<double> y = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0};
  for (const Case& c : cases) {
    const LayoutTable table({raw_column(c.x1), raw_column(c.x2)}, 8, Layout::U8);
    const tree::DecisionTreeOptions options = oblique_options();
    const RegressionLearnerContext context{options, table, y, nullptr, RegressionTreeKind::Cart,
                                           core::Criterion::Mean};
    const std::vector<ObliqueSplitChoice> choices =
        collect_oblique_regression_candidates(context, all_rows(6), std::vector<tree::FeaturePair>{{0, 1}});
    ASSERT_FALSE(choices.empty()) << c.name;
    // Choices come in whole groups, one per direction pattern.
    ASSERT_EQ(choices.size() % c.per_threshold.size(), 0u) << c.name;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      EXPECT_EQ(choices[i].missing_directions, c.per_threshold[i % c.per_threshold.size()])
          << c.name << " choice " << i;
      // i - i % k is the first choice of i's group, and every choice in a group shares its
      // threshold.
      EXPECT_EQ(choices[i].threshold, choices[i - i % c.per_threshold.size()].threshold) << c.name << " choice " << i;
    }
  }
}

TEST(RegressionObliqueCandidates, RowsMissingBothFeaturesFollowTheLargerWeight) {
  // The target follows the second feature far more than the first, so |w2| > |w1|: a row missing
  // both features goes where the second feature's direction sends it.
  const std::vector<double> x1 = {0.0, 1.0, 0.0, 1.0, kNaN};
  const std::vector<double> x2 = {0.0, 0.0, 1.0, 1.0, kNaN};
  // y rises by 10 from x2 = 0 to x2 = 1 but only by 0.1 across x1. Row 4, missing both, has y 10
  // like the high-x2 rows.
  const std::vector<double> y = {0.0, 0.1, 10.0, 10.1, 10.0};
  const LayoutTable table({raw_column(x1), raw_column(x2)}, 8, Layout::U8);
  const tree::DecisionTreeOptions options = oblique_options();
  const RegressionLearnerContext context{options, table, y, nullptr, RegressionTreeKind::Cart, core::Criterion::Mean};
  const std::vector<std::size_t> rows = all_rows(5);
  const std::vector<ObliqueSplitChoice> choices =
      collect_oblique_regression_candidates(context, rows, std::vector<tree::FeaturePair>{{0, 1}});
  ASSERT_FALSE(choices.empty());
  // The second feature must get the larger absolute weight, so that row 4 follows the second
  // direction.
  ASSERT_GT(std::fabs(choices[0].weights[1]), std::fabs(choices[0].weights[0]));
  const double parent_loss = regression_loss(table, rows, y, core::Criterion::Mean);
  for (const ObliqueSplitChoice& choice : choices) {
    std::vector<std::size_t> moved = rows;
    const std::size_t left_count = tree::partition_rows_for_oblique_split(
        table, choice.feature_indices, choice.weights, choice.missing_directions, moved, choice.threshold);
    // Row 4 is on the left when it lies among the first left_count rows after the partition.
    const bool row4_left =
        std::find(moved.begin(), moved.begin() + static_cast<std::ptrdiff_t>(left_count), 4u) !=
        moved.begin() + static_cast<std::ptrdiff_t>(left_count);
    // Row 4 misses both features, so the second direction alone sets its side.
    EXPECT_EQ(row4_left, choice.missing_directions[1] == D::Left);
    // The scored sides are the sides the partition makes.
    const std::vector<std::size_t> left(moved.begin(), moved.begin() + static_cast<std::ptrdiff_t>(left_count));
    const std::vector<std::size_t> right(moved.begin() + static_cast<std::ptrdiff_t>(left_count), moved.end());
    EXPECT_NEAR(choice.gain,
                parent_loss - (regression_loss(table, left, y, core::Criterion::Mean) +
                               regression_loss(table, right, y, core::Criterion::Mean)),
                1e-12);
  }
}

TEST(RegressionObliqueCandidates, NodesThatGetNoObliqueChoice) {
  const std::vector<double> x1 = {0.0, 1.0, 2.0, 3.0};
  const std::vector<double> x2 = {3.0, 1.0, 2.0, 0.0};
  const LayoutTable table({raw_column(x1), raw_column(x2), raw_column({5.0, 6.0, 7.0, 8.0})}, 8, Layout::U8);
  // Two axis choices that every case must get back unchanged and in order as
  // StandardSplitChoice::axis.
  const std::vector<BinarySplitChoice> axis = {{0, 1.5, 1, D::Node}, {2, 0.5, 0, D::Node}};
  struct Case {
    std::string name;
    std::vector<double> y;
    std::size_t min_samples_leaf;
    core::SplitStrategy strategy;
    std::vector<std::size_t> candidates;
  };
  const std::vector<double> varied = {0.0, 1.0, 4.0, 9.0};
  // Each case blocks oblique scoring in its own way. The four are: the axis-aligned strategy, four
  // rows against two leaves of at least three, a single candidate and so no pair, and a target
  // with nothing to separate.
  const std::vector<Case> cases = {
      {"axis-aligned strategy", varied, 1, core::SplitStrategy::AxisAligned, {0, 1}},
      {"fewer rows than two leaves", varied, 3, core::SplitStrategy::Oblique, {0, 1}},
      {"one real candidate", varied, 1, core::SplitStrategy::Oblique, {1}},
      {"constant target", {2.0, 2.0, 2.0, 2.0}, 1, core::SplitStrategy::Oblique, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    tree::DecisionTreeOptions options;
    options.split_strategy = c.strategy;
    options.min_samples_leaf = c.min_samples_leaf;
    const RegressionLearnerContext context{options, table, c.y, nullptr, RegressionTreeKind::Cart,
                                           core::Criterion::Mean};
    const std::vector<StandardSplitChoice> choices =
        score_oblique_split_choices(context, all_rows(4), axis, c.candidates);
    ASSERT_EQ(choices.size(), axis.size()) << c.name;
    for (std::size_t i = 0; i < axis.size(); ++i) {
      EXPECT_EQ(choices[i], StandardSplitChoice::axis(axis[i])) << c.name;
    }
  }
}

TEST(RegressionObliqueCandidates, CanaryPairsFollowTheRealPairsRoundByRound) {
  // Three real features and two canary rounds of each (columns 3..5 round 0, 6..8 round 1). Every
  // column's values rise with the target, so every pair has a direction.
  const std::vector<double> y = {0.0, 1.0, 3.0, 4.0, 7.0, 9.0};
  std::vector<Column> columns = {
      raw_column({0.0, 1.0, 2.0, 2.5, 4.0, 5.0}),
      raw_column({1.0, 1.5, 2.0, 4.0, 4.5, 6.0}),
      raw_column({-3.0, -1.0, 0.0, 0.5, 2.0, 3.0}),
  };
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t source = 0; source < 3; ++source) {
      // Identity cast to the bin type. Round r lifts row 2 to bin 2 + r, and source s puts row 4
      // at bin 4 + s.
      const auto shifted = [](std::size_t bin) { return static_cast<std::uint16_t>(bin); };
      columns.push_back(Column::canary({0, 1, shifted(2 + round), 3, shifted(4 + source), 6}, source, round));
    }
  }
  const LayoutTable table(std::move(columns), 8, Layout::U8, 2);
  const tree::DecisionTreeOptions options = oblique_options();
  const RegressionLearnerContext context{options, table, y, nullptr, RegressionTreeKind::Cart, core::Criterion::Mean};
  const std::vector<std::size_t> candidates = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // No axis choices are passed, so every returned choice must be oblique.
  const std::vector<StandardSplitChoice> choices = score_oblique_split_choices(context, all_rows(6), {}, candidates);

  std::vector<tree::FeaturePair> pair_order;
  for (const StandardSplitChoice& choice : choices) {
    const ObliqueSplitChoice* oblique = choice.as_oblique();
    ASSERT_NE(oblique, nullptr);
    // Records each pair once, when the list moves on to a new pair.
    if (pair_order.empty() || pair_order.back() != oblique->feature_indices) {
      pair_order.push_back(oblique->feature_indices);
    }
  }
  // Real pairs come first in index order; then each real pair's canary copies follow, round 0
  // before round 1. (0, 1) gives (3, 4) and (6, 7), and (0, 2) gives (3, 5) and (6, 8).
  const std::vector<tree::FeaturePair> expected = {{0, 1}, {0, 2}, {1, 2}, {3, 4}, {6, 7},
                                                   {3, 5}, {6, 8}, {4, 5}, {7, 8}};
  EXPECT_EQ(pair_order, expected);
}

TEST(RegressionObliqueCandidates, SampleWeightsDoNotTurnTheDirection) {
  const std::vector<double> x1 = {0.0, 1.0, 2.0, 3.0, 4.0};
  const std::vector<double> x2 = {2.0, 0.0, 3.0, 1.0, 5.0};
  const std::vector<double> y = {0.5, 1.0, 2.5, 2.0, 6.0};
  const LayoutTable plain({raw_column(x1), raw_column(x2)}, 8, Layout::U8);
  // Weights far from uniform, from 5 down to 0.1.
  const LayoutTable weighted({raw_column(x1), raw_column(x2)}, 8, Layout::U8, 0, {5.0, 0.5, 1.0, 2.0, 0.1});
  const tree::DecisionTreeOptions options = oblique_options();
  const RegressionLearnerContext plain_context{options, plain, y, nullptr, RegressionTreeKind::Cart,
                                               core::Criterion::Mean};
  const RegressionLearnerContext weighted_context{options, weighted, y, nullptr, RegressionTreeKind::Cart,
                                                  core::Criterion::Mean};
  const std::vector<tree::FeaturePair> pairs = {{0, 1}};
  const auto a = collect_oblique_regression_candidates(plain_context, all_rows(5), pairs);
  const auto b = collect_oblique_regression_candidates(weighted_context, all_rows(5), pairs);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  bool some_gain_differs = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Weights and thresholds must match exactly: sample weights change neither the direction nor
    // the projections.
    EXPECT_EQ(a[i].weights, b[i].weights);
    EXPECT_EQ(a[i].threshold, b[i].threshold);
    some_gain_differs = some_gain_differs || a[i].gain != b[i].gain;
  }
  // The weighted losses do change at least one gain.
  EXPECT_TRUE(some_gain_differs);
}

// Criterion mean sums each side's rows in the order of its row list: the sorted complete rows, then
// the missing lists that join it. Over enough rows for several blocks of thresholds, with missing
// values in both features and with and without sample weights, every gain must be the loss of
// those explicit lists to the bit, and a pool must give the serial list.
TEST(RegressionObliqueCandidates, MeanGainsAreTheLossesOfTheExplicitSidesOnAnyPool) {
  constexpr std::size_t kRows = 75;
  std::vector<double> x1(kRows);
  std::vector<double> x2(kRows);
  std::vector<double> y(kRows);
  std::vector<double> weights(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    // The modular formulas give repeated, unordered values. x1 is missing at r = 3, 14, 25 and so
    // on; x2 at r = 5, 18, 31 and so on.
    x1[r] = r % 11 == 3 ? kNaN : static_cast<double>((r * 37) % 29) * 0.25;
    x2[r] = r % 13 == 5 ? kNaN : static_cast<double>((r * 17) % 23) * 0.5;
    y[r] = static_cast<double>((r * 7919) % 101) * 0.1 - 3.0;
    weights[r] = 0.5 + static_cast<double>(r % 7) * 0.375;
  }
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  const tree::DecisionTreeOptions options = oblique_options();
  const std::vector<std::size_t> rows = all_rows(kRows);
  // The pair in both orders, so the first and second feature roles swap.
  const std::vector<tree::FeaturePair> pairs = {{0, 1}, {1, 0}};
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "unit weights");
    const LayoutTable table({raw_column(x1), raw_column(x2)}, 8, Layout::U8, 0,
                            weighted ? weights : std::vector<double>{});
    const RegressionLearnerContext context{options, table, y, nullptr, RegressionTreeKind::Cart,
                                           core::Criterion::Mean};
    const std::vector<ObliqueSplitChoice> choices = collect_oblique_regression_candidates(context, rows, pairs);
    // A three-worker pool must reproduce the serial list exactly.
    EXPECT_EQ(collect_oblique_regression_candidates(context, rows, pairs, pool->get()), choices);
    ASSERT_GT(choices.size(), 100u);
    const double parent_loss = regression_loss(table, rows, y, core::Criterion::Mean);
    for (const ObliqueSplitChoice& choice : choices) {
      const tree::FeaturePair& pair = choice.feature_indices;
      std::vector<std::size_t> complete;
      // Below 75, each r with r % 11 == 3 has r % 13 of 3, 1, 12, 10, 8, 6 or 4, never 5, so no
      // row misses both features and the third list stays empty.
      std::array<std::vector<std::size_t>, 3> missing;
      for (const std::size_t row : rows) {
        // A nonzero mask picks one of the three missing lists through mask - 1.
        const std::uint8_t mask = tree::missing_mask_for_pair(table, pair, row);
        (mask == 0 ? complete : missing[mask - 1u]).push_back(row);
      }
      // Projected with the choice's own weights, so the pair (1, 0) uses its own direction.
      const auto sorted = tree::projected_rows_for_pair(table, complete, pair, choice.weights);
      ASSERT_TRUE(sorted.has_value());
      std::vector<std::size_t> left;
      std::vector<std::size_t> right;
      for (const tree::ProjectedRow& projected : *sorted) {
        (projected.projection <= choice.threshold ? left : right).push_back(projected.row);
      }
      const D first = choice.missing_directions[0];
      const D second = choice.missing_directions[1];
      const D both = std::fabs(choice.weights[0]) >= std::fabs(choice.weights[1]) ? first : second;
      const std::array<D, 3> directions = {first, second, both};
      for (std::size_t list = 0; list < 3; ++list) {
        const D direction = directions[list];
        // A Node direction keeps that list off both sides, so its rows add to neither child loss.
        if (direction != D::Node) {
          std::vector<std::size_t>& side = direction == D::Left ? left : right;
          side.insert(side.end(), missing[list].begin(), missing[list].end());
        }
      }
      const double expected = parent_loss - (regression_loss(table, left, y, core::Criterion::Mean) +
                                             regression_loss(table, right, y, core::Criterion::Mean));
      // bit_cast is stricter than ==: it tells 0.0 from -0.0, so the gain must be the very same
      // double.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(choice.gain), std::bit_cast<std::uint64_t>(expected))
          << "threshold " << choice.threshold << " of pair " << pair[0] << "," << pair[1];
    }
  }
}

// A node whose ranking reads only its best choices keeps, of each pair, the `keep` best of the full
// list with their gains to the bit; the others are scored from running sums within a bound and
// passed over. Smooth and noisy targets (the first gives near-equal neighbouring gains), missing
// values in both features, unit and sample weights, and keeps from none to more than a pair has.
TEST(RegressionObliqueCandidates, KeptCandidatesAreTheBestOfTheFullList) {
  struct Case {
    const char* name;
    std::size_t rows;
    bool weighted;
    bool missing;
    bool smooth;
  };
  // Cases differ in row count, weighting, missing values and target shape; the rng keeps running
  // across cases, so each case draws fresh data.
  const Case cases[] = {
      {"plain", 300, false, false, false},
      {"smooth target", 300, false, false, true},
      {"missing values", 240, false, true, false},
      {"weighted with missing values", 240, true, true, true},
      {"weighted", 180, true, false, false},
  };
  std::mt19937_64 rng(77);
  auto uniform = [&rng]() { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  const tree::DecisionTreeOptions options = oblique_options();
  for (const Case& c : cases) {
    std::vector<double> x1(c.rows);
    std::vector<double> x2(c.rows);
    std::vector<double> x3(c.rows);
    std::vector<double> y(c.rows);
    std::vector<double> weights(c.rows);
    for (std::size_t r = 0; r < c.rows; ++r) {
      x1[r] = uniform() * 8.0 - 4.0;
      x2[r] = uniform() * 2.0;
      // x3 takes whole values 0..5.
      x3[r] = std::floor(uniform() * 6.0);
      // Targets are set before any value is blanked, so they use the original x1 and x2.
      y[r] = c.smooth ? x1[r] + 0.5 * x2[r] : 1.0e3 * uniform() - 5.0 * x3[r];
      weights[r] = 0.25 + uniform() * 3.0;
      // x1 is missing when r % 9 == 4 and x2 when r % 7 == 1; r = 22 misses both.
      if (c.missing && r % 9 == 4) x1[r] = kNaN;
      if (c.missing && r % 7 == 1) x2[r] = kNaN;
    }
    const LayoutTable table({raw_column(x1), raw_column(x2), raw_column(x3)}, 8, Layout::U8, 0,
                            c.weighted ? weights : std::vector<double>{});
    const RegressionLearnerContext context{options, table, y, nullptr, RegressionTreeKind::Cart,
                                           core::Criterion::Mean};
    const std::vector<std::size_t> rows = all_rows(c.rows);
    // The pair (2, 1) puts the whole-valued column first.
    const std::vector<tree::FeaturePair> pairs = {{0, 1}, {0, 2}, {2, 1}};
    const std::vector<ObliqueSplitChoice> full = collect_oblique_regression_candidates(context, rows, pairs);
    ASSERT_GT(full.size(), 300u) << c.name;
    for (const std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{9}, std::size_t{2000}}) {
      SCOPED_TRACE(std::string(c.name) + ", keep " + std::to_string(keep));
      const tree::KeptChoices<ObliqueSplitChoice> kept =
          kept_oblique_regression_candidates(context, rows, pairs, keep);
      tree::testing::expect_best_of_each_pair(full, kept, keep, false);
    }
  }
}

// A dense table with numeric and binary columns, missing values in both kinds, and two canary
// rounds, so canary pairs carry missing bins too.
struct TrainingFixture {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
};

// Fixed seed, so the fixture repeats. Columns are a in [0, 10), b in [-2, 2), a 0/1 flag and
// noise. Targets are a + 3b + 2 * flag plus noise, from the values before any are blanked.
TrainingFixture missing_value_fixture(std::size_t n) {
  std::mt19937_64 rng(20240611);
  auto uniform = [&rng]() { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  TrainingFixture fixture;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = uniform() * 10.0;
    const double b = uniform() * 4.0 - 2.0;
    const double flag = uniform() < 0.5 ? 0.0 : 1.0;
    std::vector<double> row = {a, b, flag, uniform()};
    // Column 0 is missing when i % 7 == 3, column 1 when i % 11 == 5, and the flag when i % 13 ==
    // 2. Both of the first two are missing when i % 17 == 0, so row 0 lacks both.
    if (i % 7 == 3) row[0] = kNaN;
    if (i % 11 == 5) row[1] = kNaN;
    if (i % 13 == 2) row[2] = kNaN;
    if (i % 17 == 0) row[0] = row[1] = kNaN;
    fixture.rows.push_back(row);
    fixture.targets.push_back(a + 3.0 * b + 2.0 * flag + uniform());
  }
  return fixture;
}

TEST(RegressionObliqueTraining, EveryConfigurationTrainsOnMissingValuesAndCanaries) {
  // The optimal builder ranks every oblique choice of a node by growing below it, so it gets the
  // smaller table.
  auto pool = support::Pool::create(8);
  ASSERT_TRUE(pool.has_value());
  std::size_t oblique_nodes = 0;
  for (const std::size_t n : {std::size_t{40}, std::size_t{16}}) {
    const TrainingFixture fixture = missing_value_fixture(n);
    const auto table = data::Table::with_options(fixture.rows, fixture.targets, 2, data::NumericBins::automatic());
    ASSERT_TRUE(table.has_value());
    std::vector<double> weights(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Weights cycle 0.5, 1.5, 2.5, 3.5.
      weights[i] = 0.5 + static_cast<double>(i % 4);
    }
    const data::WeightedTable weighted(weights, *table);
    // Sixteen rows for the optimal builder; forty for the greedy, lookahead and beam builders.
    const std::vector<core::TreeBuilder> builders =
        n == 16 ? std::vector<core::TreeBuilder>{core::TreeBuilder::Optimal}
                : std::vector<core::TreeBuilder>{core::TreeBuilder::Greedy, core::TreeBuilder::Lookahead,
                                                 core::TreeBuilder::Beam};
    for (const bool use_weights : {false, true}) {
      const data::TableAccess& source =
          use_weights ? static_cast<const data::TableAccess&>(weighted) : static_cast<const data::TableAccess&>(*table);
      for (const RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Randomized}) {
        for (const core::Criterion criterion : {core::Criterion::Mean, core::Criterion::Median}) {
          for (const core::TreeBuilder builder : builders) {
            const std::string name = std::string(use_weights ? "weighted " : "") +
                                     std::string(core::variant_name(builder)) + " " +
                                     std::string(core::variant_name(tree_type_of(kind))) + " " +
                                     std::string(core::variant_name(criterion));
            tree::DecisionTreeOptions options = oblique_options();
            options.builder = builder;
            // Depth 2 for the optimal builder and 3 for the others.
            options.max_depth = builder == core::TreeBuilder::Optimal ? 2 : 3;
            options.lookahead_depth = 2;
            options.lookahead_top_k = 3;
            options.beam_width = 2;
            options.min_samples_leaf = 2;
            // The optimal strategy reaches the canary columns too.
            options.missing_value_strategies.assign(source.binned_feature_count(),
                                                    use_weights ? core::MissingValueStrategy::Optimal
                                                                : core::MissingValueStrategy::Heuristic);
            std::optional<std::expected<DecisionTreeRegressor, tree::DecisionTreeError>> serial;
            ASSERT_NO_THROW(serial = train_regressor(source, kind, criterion, nullptr, options)) << name;
            ASSERT_TRUE(serial->has_value()) << name;
            const auto parallel = train_regressor(source, kind, criterion, pool->get(), options);
            ASSERT_TRUE(parallel.has_value()) << name;
            // Pooled training must give the same regressor as serial training.
            EXPECT_EQ(**serial, *parallel) << name;
            for (const RegressionNode& node :
                 std::get<RegressionTreeStructure::Standard>((*serial)->structure.value).nodes) {
              // Counted over all runs; at least one oblique split must appear somewhere.
              if (std::holds_alternative<RegressionNode::ObliqueSplit>(node.value)) ++oblique_nodes;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(oblique_nodes, 0u);
}

}  // namespace
}  // namespace veltrane::regressor
