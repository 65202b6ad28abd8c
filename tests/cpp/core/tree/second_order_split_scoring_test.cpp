#include "core/tree/second_order/split_scoring.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/tree/histogram.h"
#include "layout_table.h"
#include "support/pool.h"
#include "table_fixtures.h"

namespace veltrane::second_order {
namespace {

using tree::MissingBranchDirection;
using tree::testing::all_rows;
using tree::testing::LayoutTable;
using regressor::RegressionTreeKind;
using Column = LayoutTable::Column;
using Layout = data::BinnedColumnData::Layout;

std::optional<tree::BinarySplitChoice> score_column(const LayoutTable& table, std::size_t column, const std::vector<double>& g,
                                        const std::vector<double>& h, const SecondOrderRegressionTreeOptions& options,
                                        RegressionTreeKind kind = RegressionTreeKind::Cart) {
  const SecondOrderLearnerContext context{options, table, g, h, nullptr, kind};
  const std::vector<std::size_t> rows = all_rows(table);
  const SecondOrderHistogram histogram =
      tree::build_feature_histogram_for_feature(table, column, rows, tree::SecondOrderRowData{g, h});
  return score_feature_from_hist(context, histogram, column, rows, rows.size());
}

double gain_of(double gl, double hl, double gr, double hr) {
  return newton_score(gl, hl, 1.0) + newton_score(gr, hr, 1.0) - newton_score(gl + gr, hl + hr, 1.0);
}

TEST(SecondOrderSplitScoring, AxisChoicesFromHistograms) {
  struct Case {
    const char* name;
    Column column;
    std::uint16_t cap;
    std::vector<double> g;
    std::optional<tree::BinarySplitChoice> expected;
  };
  const std::vector<double> g4 = {-1.0, -1.0, 2.0, 2.0};
  const std::vector<Case> cases = {
      {"one bin", Column::numeric({3, 3, 3, 3}), 4, g4, std::nullopt},
      {"only false rows", Column::binary_column({0, 0, 0, 0}), 4, g4, std::nullopt},
      {"binary", Column::binary_column({0, 0, 1, 1}), 4, g4, tree::BinarySplitChoice{0, gain_of(-2, 2, 4, 2), 0}},
      // Thresholds 0 and 2 gain the same: the lower one wins.
      {"tie", Column::numeric({0, 1, 1, 2}), 4, {1.0, 0.0, 0.0, 1.0}, tree::BinarySplitChoice{0, gain_of(1, 1, 1, 3), 0}},
      // Missing rows join the side whose gradients they share, and the gain counts every row of
      // the node: a column without missing rows keeps Node (above), one with them Left or Right.
      {"binary, missing rows right", Column::binary_column({0, 0, 1, 1, 2, 2}), 4, {-1.0, -1.0, 2.0, 2.0, 9.0, 9.0},
       tree::BinarySplitChoice{0, gain_of(-2, 2, 22, 4), 0, MissingBranchDirection::Right}},
      {"binary, missing rows left", Column::binary_column({0, 0, 1, 1, 2, 2}), 4, {-1.0, -1.0, 2.0, 2.0, -3.0, -3.0},
       tree::BinarySplitChoice{0, gain_of(-8, 4, 4, 2), 0, MissingBranchDirection::Left}},
      // No true rows: the false rows against the missing ones.
      {"binary, false and missing rows", Column::binary_column({0, 0, 2, 2}), 4, g4,
       tree::BinarySplitChoice{0, gain_of(-2, 2, 4, 2), 0, MissingBranchDirection::Right}},
      {"binary, missing rows only", Column::binary_column({2, 2, 2, 2}), 4, g4, std::nullopt},
      // One present bin: present rows left, missing rows (bin 128 of an automatic table) right.
      {"missing bin", Column::numeric({0, 0, 128, 128}), 128, g4,
       tree::BinarySplitChoice{0, gain_of(-2, 2, 4, 2), 0, MissingBranchDirection::Right}},
      {"missing rows only", Column::numeric({4, 4, 4, 4}), 4, g4, std::nullopt},
      // The missing rows' negative gradients join bin 0's: threshold 0 with them on the left
      // beats every split that keeps them right (threshold 0 or 1).
      {"numeric, missing rows left", Column::numeric({0, 0, 1, 1, 4, 4}), 4, {-1.0, -1.0, 2.0, 2.0, -1.0, -1.0},
       tree::BinarySplitChoice{0, gain_of(-4, 4, 4, 2), 0, MissingBranchDirection::Left}},
      // Kept on the right, the missing rows would make threshold 2 the best; joining bins 0 and 1
      // on the left, they make threshold 1 better still.
      {"numeric, missing rows choose the threshold", Column::numeric({0, 1, 2, 2, 4, 4}), 4,
       {-3.0, -1.0, 3.0, 3.0, -3.0, -3.0},
       tree::BinarySplitChoice{0, gain_of(-10, 4, 6, 2), 1, MissingBranchDirection::Left}},
  };
  for (const Case& c : cases) {
    const LayoutTable table({c.column}, c.cap, Layout::U8);
    const std::vector<double> h(c.g.size(), 1.0);
    EXPECT_EQ(score_column(table, 0, c.g, h, {}), c.expected) << c.name;
  }
}

TEST(SecondOrderSplitScoring, TheLimitsApplyToEverySide) {
  const LayoutTable table({Column::numeric({0, 1, 2, 3})}, 4, Layout::U8);
  const std::vector<double> g = {-3.0, -1.0, 1.0, 3.0};
  struct Case {
    const char* name;
    std::size_t min_samples_leaf;
    double min_sum_hessian;
    std::vector<double> h;
    std::optional<std::uint16_t> threshold;
  };
  const Case cases[] = {
      {"free", 1, 0.001, {1, 1, 1, 1}, 1},
      {"two rows a side", 2, 0.001, {1, 1, 1, 1}, 1},
      {"three rows a side", 3, 0.001, {1, 1, 1, 1}, std::nullopt},
      // The left side of threshold 1 holds hessian 0.5 only: threshold 2 is the only valid one.
      {"hessian", 1, 1.0, {0.25, 0.25, 1, 1}, 2},
  };
  for (const Case& c : cases) {
    SecondOrderRegressionTreeOptions options;
    options.min_samples_leaf = c.min_samples_leaf;
    options.min_sum_hessian_in_leaf = c.min_sum_hessian;
    const std::optional<tree::BinarySplitChoice> choice = score_column(table, 0, g, c.h, options);
    ASSERT_EQ(choice.has_value(), c.threshold.has_value()) << c.name;
    if (choice.has_value()) {
      EXPECT_EQ(choice->threshold_bin, *c.threshold) << c.name;
    }
  }
}

TEST(SecondOrderSplitScoring, ARandomizedChoiceKeepsItsGainWhateverItsSign) {
  // Every threshold of this column loses: the drawn one is still returned, with its gain.
  const LayoutTable table({Column::numeric({0, 1, 2, 3})}, 4, Layout::U8);
  const std::vector<double> g = {1.0, 1.0, 1.0, 1.0};
  const std::vector<double> h(4, 1.0);
  const std::optional<tree::BinarySplitChoice> choice = score_column(table, 0, g, h, {}, RegressionTreeKind::Randomized);
  ASSERT_TRUE(choice.has_value());
  EXPECT_LT(choice->gain, 0.0);
  const std::uint16_t t = choice->threshold_bin;
  double gl = 0.0;
  for (std::uint16_t b = 0; b <= t; ++b) {
    gl += g[b];
  }
  EXPECT_EQ(choice->gain, gain_of(gl, t + 1.0, 4.0 - gl, 3.0 - t));
}

TEST(SecondOrderSplitScoring, ARandomizedChoiceNeverDrawsTheMissingBinAndPicksASideForIt) {
  // Bin 0 is the only present bin: whatever the rows, the draw is bin 0, and the missing rows
  // (bin 4) take the better side, which alone makes a split.
  const std::vector<double> h(4, 1.0);
  for (const std::vector<std::size_t>& rows : {std::vector<std::size_t>{0, 1, 2, 3}, {3, 2, 1, 0}, {0, 2, 1, 3}}) {
    const LayoutTable table({Column::numeric({0, 4, 4, 4})}, 4, Layout::U8);
    const std::vector<double> g = {-3.0, 1.0, 1.0, 1.0};
    const SecondOrderRegressionTreeOptions options;
    const SecondOrderLearnerContext context{options, table, g, h, nullptr, RegressionTreeKind::Randomized};
    const SecondOrderHistogram histogram =
        tree::build_feature_histogram_for_feature(table, 0, rows, tree::SecondOrderRowData{g, h});
    EXPECT_EQ(score_feature_from_hist(context, histogram, 0, rows, rows.size()),
              (tree::BinarySplitChoice{0, gain_of(-3, 1, 3, 3), 0, MissingBranchDirection::Right}));
  }
}

std::vector<tree::ObliqueSplitChoice> oblique_choices(const LayoutTable& table, const std::vector<double>& g) {
  const std::vector<double> h(g.size(), 1.0);
  const SecondOrderRegressionTreeOptions options;
  const SecondOrderLearnerContext context{options, table, g, h, nullptr, RegressionTreeKind::Cart};
  const std::vector<tree::FeaturePair> pairs = {{0, 1}};
  return collect_oblique_split_choices(context, all_rows(table), pairs);
}

TEST(SecondOrderSplitScoring, ObliqueChoicesFollowTheGradientsAndOfferDirectionsForMissingValues) {
  // Equal gradients have no covariance with the values: no direction, no choice.
  const LayoutTable plain({Column::numeric({0, 1, 2, 3}), Column::numeric({3, 1, 2, 0})}, 4, Layout::U8);
  EXPECT_TRUE(oblique_choices(plain, {1.0, 1.0, 1.0, 1.0}).empty());

  // Feature 0 is missing at row 4: every threshold comes with the first direction Left and Right
  // and the second one Node.
  const LayoutTable first_missing({Column::numeric({0, 1, 2, 3, 4}), Column::numeric({0, 2, 1, 3, 1})}, 4,
                                  Layout::U8);
  const std::vector<tree::ObliqueSplitChoice> choices = oblique_choices(first_missing, {-2.0, -1.0, 1.0, 2.0, 5.0});
  ASSERT_FALSE(choices.empty());
  ASSERT_EQ(choices.size() % 2, 0u);
  for (std::size_t i = 0; i < choices.size(); i += 2) {
    EXPECT_EQ(choices[i].threshold, choices[i + 1].threshold);
    EXPECT_EQ(choices[i].missing_directions,
              (tree::ObliqueMissingDirections{MissingBranchDirection::Left, MissingBranchDirection::Node}));
    EXPECT_EQ(choices[i + 1].missing_directions,
              (tree::ObliqueMissingDirections{MissingBranchDirection::Right, MissingBranchDirection::Node}));
    // Sending the missing row's large gradient left or right changes the gain.
    EXPECT_NE(choices[i].gain, choices[i + 1].gain);
  }
}

TEST(SecondOrderSplitScoring, ARowMissingBothFeaturesFollowsTheFirstDirectionOnEqualWeights) {
  // The values move together with the gradients, so both weights are 1/sqrt(2); row 4 misses both.
  const LayoutTable table({Column::numeric({0, 1, 2, 3, 4}), Column::numeric({0, 1, 2, 3, 4})}, 4, Layout::U8);
  const std::vector<double> g = {-2.0, -1.0, 1.0, 2.0, 7.0};
  const std::vector<tree::ObliqueSplitChoice> choices = oblique_choices(table, g);
  ASSERT_EQ(choices.size(), 3u * 4u);  // three thresholds, two directions for each feature
  EXPECT_EQ(std::abs(choices[0].weights[0]), std::abs(choices[0].weights[1]));
  for (const tree::ObliqueSplitChoice& choice : choices) {
    // The projected rows left of the threshold, plus row 4 when the first direction is Left.
    double gl = 0.0;
    double hl = 0.0;
    for (std::size_t row = 0; row < 4; ++row) {
      const double value = static_cast<double>(row);
      const double projection = choice.weights[0] * value + choice.weights[1] * value;
      if (projection <= choice.threshold) {
        gl += g[row];
        hl += 1.0;
      }
    }
    if (choice.missing_directions[0] == MissingBranchDirection::Left) {
      gl += g[4];
      hl += 1.0;
    }
    EXPECT_EQ(choice.gain, gain_of(gl, hl, 7.0 - gl, 5.0 - hl));
  }
}

// The oblique sweep written out plainly over the table: missing rows moved to the left one by one.
std::vector<tree::ObliqueSplitChoice> plain_oblique_sweep(const SecondOrderLearnerContext& context,
                                                          std::span<const std::size_t> rows,
                                                          const tree::FeaturePair& pair,
                                                          const tree::ObliqueWeights& weights) {
  std::vector<std::size_t> complete;
  std::array<std::vector<std::size_t>, 3> missing;
  double g_total = 0.0;
  double h_total = 0.0;
  for (const std::size_t row : rows) {
    const std::uint8_t mask = tree::missing_mask_for_pair(context.table, pair, row);
    (mask == 0 ? complete : missing[mask - 1]).push_back(row);
    g_total += context.gradients[row];
    h_total += context.hessians[row];
  }
  const auto sorted = tree::projected_rows_for_pair(context.table, complete, pair, weights);
  EXPECT_TRUE(sorted.has_value());
  using D = MissingBranchDirection;
  const std::vector<D> first_options =
      missing[0].empty() && missing[2].empty() ? std::vector<D>{D::Node} : std::vector<D>{D::Left, D::Right};
  const std::vector<D> second_options =
      missing[1].empty() && missing[2].empty() ? std::vector<D>{D::Node} : std::vector<D>{D::Left, D::Right};
  std::vector<tree::ObliqueSplitChoice> choices;
  double g_left = 0.0;
  double h_left = 0.0;
  for (std::size_t i = 0; i + 1 < sorted->size(); ++i) {
    g_left += context.gradients[(*sorted)[i].row];
    h_left += context.hessians[(*sorted)[i].row];
    if ((*sorted)[i].projection == (*sorted)[i + 1].projection) {
      continue;
    }
    for (const D d1 : first_options) {
      for (const D d2 : second_options) {
        double gl = g_left;
        double hl = h_left;
        double gr = g_total - g_left;
        double hr = h_total - h_left;
        const std::array<D, 3> sides = {d1, d2, std::fabs(weights[0]) >= std::fabs(weights[1]) ? d1 : d2};
        for (std::size_t list = 0; list < 3; ++list) {
          if (sides[list] != D::Left) {
            continue;
          }
          for (const std::size_t row : missing[list]) {
            gr -= context.gradients[row];
            hr -= context.hessians[row];
            gl += context.gradients[row];
            hl += context.hessians[row];
          }
        }
        const double gain = context.score(gl, hl) + context.score(gr, hr) - context.score(gl + gr, hl + hr);
        const double threshold = ((*sorted)[i].projection + (*sorted)[i + 1].projection) * 0.5;
        choices.push_back({pair, weights, {d1, d2}, threshold, gain});
      }
    }
  }
  return choices;
}

// Gradients and hessians of missing rows join a side as a whole where every sum is exact and one by
// one where the order shows in the bits; a pool gives the same list as one thread.
TEST(SecondOrderSplitScoring, ObliqueMissingRowsMoveAsIfOneByOneOnAnyPool) {
  constexpr std::size_t kRows = 160;
  struct Case {
    const char* name;
    double (*gradient)(std::size_t);
    double (*hessian)(std::size_t);
  };
  const Case cases[] = {
      {"quarter gradients, unit hessians",
       [](std::size_t r) { return 0.25 * (static_cast<double>((r * 13) % 11) - 5.0); }, [](std::size_t) { return 1.0; }},
      {"decimal gradients and hessians", [](std::size_t r) { return 0.1 * (static_cast<double>((r * 13) % 11) - 5.0); },
       [](std::size_t r) { return 0.3 + 0.1 * static_cast<double>(r % 4); }},
      {"gradients far apart",
       [](std::size_t r) { return r % 5 == 0 ? 0x1p52 : static_cast<double>((r * 13) % 11) - 5.0; },
       [](std::size_t r) { return r % 3 == 0 ? 0x1p53 : 1.0; }},
  };
  auto created = support::Pool::create(3);
  ASSERT_TRUE(created.has_value());
  for (const Case& c : cases) {
    std::vector<std::uint16_t> a(kRows);
    std::vector<std::uint16_t> b(kRows);
    std::vector<double> g(kRows);
    std::vector<double> h(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      a[r] = r % 9 == 4 ? 200 : static_cast<std::uint16_t>((r * 37) % 41);
      b[r] = r % 7 == 2 ? 200 : static_cast<std::uint16_t>((r * 11) % 17);
      g[r] = c.gradient(r) + static_cast<double>(a[r] % 7);
      h[r] = c.hessian(r);
    }
    // Bin 200 is the missing bin of both columns.
    const LayoutTable table({Column::numeric(a), Column::numeric(b)}, 200, Layout::U8);
    const SecondOrderRegressionTreeOptions options;
    const SecondOrderLearnerContext context{options, table, g, h, nullptr, RegressionTreeKind::Cart};
    const std::vector<std::size_t> rows = all_rows(table);
    const std::vector<tree::FeaturePair> pairs = {{0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}};
    const std::vector<tree::ObliqueSplitChoice> serial = collect_oblique_split_choices(context, rows, pairs);
    ASSERT_FALSE(serial.empty()) << c.name;
    EXPECT_EQ(collect_oblique_split_choices(context, rows, pairs, created->get()), serial) << c.name;
    const std::vector<tree::ObliqueSplitChoice> expected = plain_oblique_sweep(context, rows, {0, 1}, serial[0].weights);
    ASSERT_LE(expected.size(), serial.size()) << c.name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(serial[i].missing_directions, expected[i].missing_directions) << c.name << " #" << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(serial[i].threshold), std::bit_cast<std::uint64_t>(expected[i].threshold))
          << c.name << " #" << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(serial[i].gain), std::bit_cast<std::uint64_t>(expected[i].gain))
          << c.name << " #" << i << ": " << serial[i].gain << " against " << expected[i].gain;
    }
  }
}

TEST(SecondOrderSplitScoring, GreedyRanksByGainAndLookaheadAddsTheChildrensBestToTheTopChoice) {
  // Both features split the rows; each split leaves children that can still gain.
  const LayoutTable table({Column::numeric({0, 0, 0, 0, 1, 1, 1, 1}), Column::numeric({0, 1, 0, 1, 0, 0, 1, 1})}, 4,
                          Layout::U8);
  const std::vector<double> g = {-1.0, -1.0, -1.0, -1.0, -3.0, -3.0, 3.0, 3.0};
  const std::vector<double> h(8, 1.0);
  SecondOrderRegressionTreeOptions options;
  options.lookahead_weight = 0.5;
  options.lookahead_top_k = 1;
  const std::vector<std::size_t> rows = all_rows(table);
  const auto choices_of = [&](const SecondOrderLearnerContext& context) {
    const std::vector<SecondOrderHistogram> histograms =
        tree::build_feature_histograms_parallel(table, rows, tree::SecondOrderRowData{g, h}, nullptr);
    return score_node_split_choices(context, rows, histograms, std::vector<std::size_t>{0, 1}, nullptr);
  };

  options.builder = core::TreeBuilder::Greedy;
  const SecondOrderLearnerContext greedy{options, table, g, h, nullptr, RegressionTreeKind::Cart};
  const std::vector<tree::StandardSplitChoice> choices = choices_of(greedy);
  ASSERT_EQ(choices.size(), 2u);
  for (const tree::RankedStandardSplitChoice& ranked :
       rank_standard_split_choices_with_limits(greedy, rows, 0, choices, tree::ranking_limits_for_builder(options, 2))) {
    EXPECT_EQ(ranked.ranking, ranked.choice.gain());
  }

  options.builder = core::TreeBuilder::Lookahead;
  options.lookahead_depth = 2;
  const SecondOrderLearnerContext lookahead{options, table, g, h, nullptr, RegressionTreeKind::Cart};
  const std::vector<tree::RankedStandardSplitChoice> ranked =
      rank_standard_split_choices_with_limits(lookahead, rows, 0, choices, tree::ranking_limits_for_builder(options, 2));
  const std::size_t best = choices[0].gain() >= choices[1].gain() ? 0 : 1;
  // The best choice is ranked by its gain plus half the best gains of the two children it makes;
  // the other keeps its gain.
  const tree::StandardSplitChoice& top = choices[best];
  std::vector<std::size_t> copy = rows;
  const std::size_t left = tree::partition_rows_for_choice(table, top, copy);
  const std::span<const std::size_t> split_rows(copy);
  // One level below the node: the children rank by their gains.
  const tree::RankingLimits children{true, 1, 0.5, 1, 1};
  const double expected =
      top.gain() + 0.5 * (best_standard_split_recursive_score(lookahead, split_rows.first(left), 1, children) +
                          best_standard_split_recursive_score(lookahead, split_rows.subspan(left), 1, children));
  EXPECT_GT(expected, top.gain());
  EXPECT_EQ(ranked[best].ranking, expected);
  EXPECT_EQ(ranked[1 - best].ranking, choices[1 - best].gain());
}

}  // namespace
}  // namespace veltrane::second_order
