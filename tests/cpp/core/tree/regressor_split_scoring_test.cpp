#include "core/tree/regressor/split_scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/tree/histogram.h"
#include "core/tree/node_seed.h"
#include "core/tree/options.h"
#include "core/tree/split_node.h"
#include "data/table.h"
#include "data/table_views.h"
#include "support/check.h"
#include "support/rng.h"
#include "table_fixtures.h"

namespace veltrane::regressor {
namespace {

using tree::BinarySplitChoice;
using tree::StandardSplitChoice;
using core::Criterion;
using tree::MissingBranchDirection;
using core::MissingValueStrategy;
using tree::testing::all_rows;
using tree::testing::targets_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A dense table whose numeric columns get one bin per distinct value in ascending order (values 2,
// 3, 4 land in bins 0, 1, 2; NaN in the missing bin 128). Columns of 0, 1 and NaN only are binary.
data::Table make_table(std::vector<std::vector<double>> columns, std::vector<double> targets,
                       std::size_t canaries = 0) {
  std::vector<std::vector<double>> rows(targets.size());
  for (std::size_t r = 0; r < targets.size(); ++r) {
    for (const auto& column : columns) {
      rows[r].push_back(column[r]);
    }
  }
  return tree::testing::make_table(std::move(rows), std::move(targets), canaries, data::NumericBins::fixed(128));
}

RegressionHistogram histogram_of(const data::TableAccess& table, std::span<const double> targets, std::size_t feature,
                                 std::span<const std::size_t> rows) {
  return tree::build_feature_histogram_for_feature(table, feature, rows, tree::RegressionRowData{targets});
}

// The scorer paths, each reached the way the learner reaches it.
enum class Path { Histogram, RowPass, RowList };

std::optional<BinarySplitChoice> score_by(Path path, const RegressionLearnerContext& context, std::size_t feature) {
  const std::vector<std::size_t> rows = all_rows(context.table);
  switch (path) {
    case Path::Histogram:
      return score_binary_split_choice_from_hist(context, histogram_of(context.table, context.targets, feature, rows),
                                                 feature, rows);
    case Path::RowPass:
      return score_binary_split_choice(context, feature, rows);
    case Path::RowList:
      return score_split(context.table, context.targets, feature, rows, context.criterion,
                         context.options.min_samples_leaf, context.kind,
                         context.options.missing_value_strategy_for(feature) == MissingValueStrategy::Optimal);
  }
  return std::nullopt;
}

TEST(RegressorSplitScoring, OneBinGivesNoChoiceAndTwoBinsGiveTheLowerBin) {
  const data::Table one_bin = make_table({{5, 5, 5, 5}}, {1, 2, 3, 4});
  const data::Table two_bins = make_table({{5, 5, 6, 6}}, {1, 2, 3, 4});
  tree::DecisionTreeOptions options;
  for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
    for (const Path path : {Path::Histogram, Path::RowPass, Path::RowList}) {
      const std::string name = std::string(core::lowercase_name(criterion)) + " path " +
                               std::to_string(static_cast<int>(path));
      {
        const std::vector<double> targets = targets_of(one_bin);
        const RegressionLearnerContext context{options, one_bin, targets, nullptr, RegressionTreeKind::Cart, criterion};
        EXPECT_FALSE(score_by(path, context, 0).has_value()) << name;
      }
      const std::vector<double> targets = targets_of(two_bins);
      const RegressionLearnerContext context{options, two_bins, targets, nullptr, RegressionTreeKind::Cart, criterion};
      const std::optional<BinarySplitChoice> choice = score_by(path, context, 0);
      ASSERT_TRUE(choice.has_value()) << name;
      EXPECT_EQ(choice->threshold_bin, 0) << name;
      EXPECT_EQ(choice->missing_direction, MissingBranchDirection::Node) << name;
    }
  }
}

// Targets 0, 5, 10 in bins 0, 1, 2: the thresholds 0 and 1 gain exactly the same under both
// criteria (37.5 for the mean, 5 for the median).
TEST(RegressorSplitScoring, EqualGainsGoToTheLowerBinInBinSumsAndTheHigherInRowLists) {
  struct Case {
    const char* name;
    Criterion criterion;
    Path path;
    std::vector<double> column;  // a trailing NaN row is observed-missing
    std::vector<double> targets;
    MissingValueStrategy strategy;
    std::uint16_t threshold;
    double gain;
  };
  const Case cases[] = {
      {"histogram scan", Criterion::Mean, Path::Histogram, {2, 3, 4}, {0, 5, 10}, MissingValueStrategy::Heuristic, 0,
       37.5},
      {"row pass", Criterion::Mean, Path::RowPass, {2, 3, 4}, {0, 5, 10}, MissingValueStrategy::Heuristic, 0, 37.5},
      {"row-pass fallback of score_split", Criterion::Mean, Path::RowList, {2, 3, 4}, {0, 5, 10},
       MissingValueStrategy::Heuristic, 0, 37.5},
      {"exhaustive search", Criterion::Median, Path::RowList, {2, 3, 4}, {0, 5, 10}, MissingValueStrategy::Optimal, 1,
       5.0},
      {"exhaustive search from the histogram path", Criterion::Median, Path::Histogram, {2, 3, 4}, {0, 5, 10},
       MissingValueStrategy::Heuristic, 1, 5.0},
      // The observed rows tie at 37.5 against their loss 50; at threshold 1 the missing row (target
      // 5) costs less on the left, {0, 5, 5} | {10}, than on the right, {0, 5} | {10, 5}, and the
      // gain is measured against the loss of all four rows, 50 as well.
      {"heuristic search", Criterion::Mean, Path::Histogram, {2, 3, 4, kNaN}, {0, 5, 10, 5},
       MissingValueStrategy::Heuristic, 1, 50.0 - ((50.0 - 100.0 / 3.0) + 0.0)},
  };
  for (const Case& c : cases) {
    const data::Table table = make_table({c.column}, c.targets);
    tree::DecisionTreeOptions options;
    options.missing_value_strategies = {c.strategy};
    const std::vector<double> targets = targets_of(table);
    const RegressionLearnerContext context{options, table, targets, nullptr, RegressionTreeKind::Cart, c.criterion};
    const std::optional<BinarySplitChoice> choice = score_by(c.path, context, 0);
    ASSERT_TRUE(choice.has_value()) << c.name;
    EXPECT_EQ(choice->threshold_bin, c.threshold) << c.name;
    EXPECT_EQ(choice->gain, c.gain) << c.name;
  }
}

TEST(RegressorSplitScoring, MissingRowsTakeTheBetterSideAndRightOnEqualGains) {
  struct Case {
    const char* name;
    std::vector<double> targets;  // rows in bins 0 and 1, then one missing row
    MissingBranchDirection direction;
  };
  const Case cases[] = {
      // {0, 5} | {10} against {0} | {10, 5}: 12.5 either way.
      {"equal gains", {0, 10, 5}, MissingBranchDirection::Right},
      {"closer to the left", {0, 10, 1}, MissingBranchDirection::Left},
      {"closer to the right", {0, 10, 9}, MissingBranchDirection::Right},
  };
  for (const Case& c : cases) {
    const data::Table table = make_table({{2, 3, kNaN}}, c.targets);
    const std::vector<double> targets = targets_of(table);
    const std::vector<std::size_t> rows = all_rows(table);
    const std::optional<BinarySplitChoice> choice = evaluate_regression_missing_assignment(
        table, targets, 0, rows, regression_loss(table, rows, targets, Criterion::Mean), Criterion::Mean, 1, 0);
    ASSERT_TRUE(choice.has_value()) << c.name;
    EXPECT_EQ(choice->missing_direction, c.direction) << c.name;
  }
  // Without a missing row the direction is Node.
  const data::Table complete = make_table({{2, 3, 4}}, {0, 10, 5});
  const std::vector<double> targets = targets_of(complete);
  const std::vector<std::size_t> rows = all_rows(complete);
  const auto choice = evaluate_regression_missing_assignment(complete, targets, 0, rows, 100.0, Criterion::Mean, 1, 0);
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->missing_direction, MissingBranchDirection::Node);
}

// Sends the rows of a choice to their sides the way the tree does, missing rows last.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> sides_of(const data::TableAccess& table,
                                                                       const BinarySplitChoice& choice) {
  std::vector<std::size_t> left, right, missing;
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    if (is_binned_missing(table, choice.feature_index, row)) {
      missing.push_back(row);
    } else if (table.binned_value(choice.feature_index, row) <= choice.threshold_bin) {
      left.push_back(row);
    } else {
      right.push_back(row);
    }
  }
  auto& side = choice.missing_direction == MissingBranchDirection::Left ? left : right;
  side.insert(side.end(), missing.begin(), missing.end());
  return {left, right};
}

// The heuristic strategy chooses its threshold on the observed rows alone, the optimal one with the
// missing rows placed; both measure the chosen split against the loss of all the node's rows. On
// these rows the two strategies choose different thresholds under both criteria.
TEST(RegressorSplitScoring, HeuristicChoosesOnTheObservedRowsAndBothMeasureGainsAgainstAllRows) {
  const data::Table table = make_table({{2, 3, 4, 5, kNaN, kNaN}}, {10, 3, 12, 7, 4, 0});
  const std::vector<double> targets = targets_of(table);
  const std::vector<std::size_t> rows = all_rows(table);
  const std::vector<std::size_t> observed = {0, 1, 2, 3};
  for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
    const std::string name(core::lowercase_name(criterion));
    // The threshold of the observed rows' best split, a later one winning ties.
    const double observed_loss = regression_loss(table, observed, targets, criterion);
    std::optional<std::uint16_t> observed_best;
    double observed_best_gain = 0.0;
    for (const std::ptrdiff_t cut : {1, 2, 3}) {
      const std::vector<std::size_t> left(observed.begin(), observed.begin() + cut);
      const std::vector<std::size_t> right(observed.begin() + cut, observed.end());
      const double gain = observed_loss - (regression_loss(table, left, targets, criterion) +
                                           regression_loss(table, right, targets, criterion));
      if (!observed_best.has_value() || !support::total_less(gain, observed_best_gain)) {
        observed_best = table.binned_value(0, left.back());
        observed_best_gain = gain;
      }
    }
    std::optional<BinarySplitChoice> chosen[2];
    for (const bool optimal : {false, true}) {
      const std::string label = name + (optimal ? " optimal" : " heuristic");
      const auto choice = score_split(table, targets, 0, rows, criterion, 1, RegressionTreeKind::Cart, optimal);
      ASSERT_TRUE(choice.has_value()) << label;
      EXPECT_NE(choice->missing_direction, MissingBranchDirection::Node) << label;
      const auto [left, right] = sides_of(table, *choice);
      EXPECT_EQ(choice->gain, regression_loss(table, rows, targets, criterion) -
                                  (regression_loss(table, left, targets, criterion) +
                                   regression_loss(table, right, targets, criterion)))
          << label;
      EXPECT_GT(choice->gain, 0.0) << label;
      chosen[optimal ? 1 : 0] = choice;
    }
    EXPECT_EQ(chosen[0]->threshold_bin, *observed_best) << name;
    EXPECT_NE(chosen[0]->threshold_bin, chosen[1]->threshold_bin) << name;
  }
}

// The searches compute their losses without building the side lists; the gains must be exactly
// those of `regression_loss` over the lists (left rows then missing rows, both in row order).
TEST(RegressorSplitScoring, AssignmentGainsAreTheLossesOfTheExplicitSideLists) {
  auto rng = support::ChaCha12Rng::seed_from_u64(5);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t n = 3 + rng.bounded_u32(30);
    std::vector<double> column(n);
    std::vector<double> targets(n);
    std::vector<double> weights(n);
    const bool binary = trial % 4 == 3;
    for (std::size_t r = 0; r < n; ++r) {
      const bool missing = trial % 2 == 1 && rng.bounded_u32(4) == 0;
      column[r] = missing ? kNaN : (binary ? static_cast<double>(rng.bounded_u32(2)) : 2.0 + rng.bounded_u32(6));
      // Few distinct targets, so medians and ties between rows are common; -0.0 among them.
      const std::uint32_t t = rng.bounded_u32(7);
      targets[r] = t == 0 ? -0.0 : static_cast<double>(t) * 0.3 - 1.0;
      weights[r] = 0.5 + rng.bounded_u32(4) * 0.5;
    }
    const data::Table base = make_table({column}, targets);
    const data::WeightedTable table(weights, base);
    const std::vector<std::size_t> rows = all_rows(table);
    std::vector<bool> observed_bin(7, false);
    bool any_missing = false;
    for (const std::size_t row : rows) {
      if (is_binned_missing(table, 0, row)) {
        any_missing = true;
      } else {
        observed_bin[table.binned_value(0, row)] = true;
      }
    }
    for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
      const double parent = regression_loss(table, rows, targets, criterion);
      std::optional<BinarySplitChoice> best;  // over the observed bins: greatest gain, later on ties
      for (std::uint16_t threshold = 0; threshold < 7; ++threshold) {
        const std::string name = "trial " + std::to_string(trial) + " " +
                                 std::string(core::lowercase_name(criterion)) + " threshold " +
                                 std::to_string(threshold);
        const auto choice =
            evaluate_regression_missing_assignment(table, targets, 0, rows, parent, criterion, 1, threshold);
        if (!choice.has_value()) {
          continue;
        }
        BinarySplitChoice placed = *choice;
        placed.threshold_bin = binary ? 0 : threshold;
        const auto [left, right] = sides_of(table, placed);
        const double expected = parent - (regression_loss(table, left, targets, criterion) +
                                          regression_loss(table, right, targets, criterion));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(choice->gain), std::bit_cast<std::uint64_t>(expected)) << name;
        if (observed_bin[threshold] && (!best.has_value() || !support::total_less(choice->gain, best->gain))) {
          best = choice;
        }
      }
      // The exhaustive search reuses its state from one threshold to the next.
      if (!binary && (criterion == Criterion::Median || any_missing)) {
        const auto searched = score_split(table, targets, 0, rows, criterion, 1, RegressionTreeKind::Cart, true);
        ASSERT_EQ(searched.has_value(), best.has_value()) << trial;
        if (searched.has_value()) {
          EXPECT_EQ(searched->threshold_bin, best->threshold_bin) << trial;
          EXPECT_EQ(searched->missing_direction, best->missing_direction) << trial;
          EXPECT_EQ(std::bit_cast<std::uint64_t>(searched->gain), std::bit_cast<std::uint64_t>(best->gain)) << trial;
        }
      }
    }
  }
}

// Row 0 is alone in bin 0 with weight 3; min_samples_leaf 2 counts weights in the bin-sum scans and
// rows in the row-list searches (heuristic strategy: the missing row is placed after the threshold).
TEST(RegressorSplitScoring, MinSamplesLeafComparesWeightsInBinSumsAndRowsInRowLists) {
  struct Case {
    const char* name;
    std::vector<double> column;
    Criterion criterion;
    Path path;
    bool accepted;
  };
  const Case cases[] = {
      {"numeric histogram scan", {2, 3, 3, 3}, Criterion::Mean, Path::Histogram, true},
      {"numeric row pass", {2, 3, 3, 3}, Criterion::Mean, Path::RowPass, true},
      {"binary histogram sums", {0, 1, 1, 1}, Criterion::Mean, Path::Histogram, true},
      {"binary row pass", {0, 1, 1, 1}, Criterion::Mean, Path::RowPass, true},
      {"numeric exhaustive search", {2, 3, 3, 3}, Criterion::Median, Path::Histogram, false},
      {"numeric search with a missing row", {2, 3, 3, 3, kNaN}, Criterion::Mean, Path::Histogram, false},
      {"binary search", {0, 1, 1, 1}, Criterion::Median, Path::RowPass, false},
      {"binary search with a missing row", {0, 1, 1, 1, kNaN}, Criterion::Mean, Path::Histogram, false},
  };
  for (const Case& c : cases) {
    std::vector<double> targets = {0, 4, 5, 6, 7};
    std::vector<double> weights = {3, 1, 1, 1, 1};
    targets.resize(c.column.size());
    weights.resize(c.column.size());
    const data::Table base = make_table({c.column}, targets);
    const data::WeightedTable table(weights, base);
    tree::DecisionTreeOptions options;
    options.min_samples_leaf = 2;
    const RegressionLearnerContext context{options, table, targets, nullptr, RegressionTreeKind::Cart, c.criterion};
    const std::optional<BinarySplitChoice> choice = score_by(c.path, context, 0);
    EXPECT_EQ(choice.has_value(), c.accepted) << c.name;
    if (choice.has_value()) {
      EXPECT_EQ(choice->threshold_bin, 0) << c.name;
    }
  }
}

TEST(RegressorSplitScoring, BinnedMissingAgreesWithRealFeaturesAndAnswersForCanaries) {
  const data::Table table =
      make_table({{2, kNaN, 4, 5, kNaN, 7}, {0, 1, kNaN, 1, 0, 0}}, {1, 2, 3, 4, 5, 6}, /*canaries=*/2);
  ASSERT_EQ(table.binned_feature_count(), 6u);
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    for (std::size_t feature = 0; feature < 2; ++feature) {
      EXPECT_EQ(is_binned_missing(table, feature, row), table.is_missing(feature, row)) << feature << " " << row;
    }
    // A canary copy of the binary column has no missing values.
    for (const std::size_t canary : {3u, 5u}) {
      EXPECT_FALSE(is_binned_missing(table, canary, row));
    }
  }
  // Canary copies of the numeric column keep its two missing bins, shuffled.
  for (const std::size_t canary : {2u, 4u}) {
    std::size_t missing = 0;
    for (std::size_t row = 0; row < table.n_rows(); ++row) {
      if (is_binned_missing(table, canary, row)) ++missing;
    }
    EXPECT_EQ(missing, 2u) << canary;
  }
  // The raw-value question has no answer for a canary column.
  EXPECT_THROW((void)table.is_missing(2, 0), support::InternalFailure);
}

// A canary column with missing values is searched like a real one, under the strategy entry of its
// own binned column.
TEST(RegressorSplitScoring, CanaryColumnsWithMissingValuesAreSearchedUnderTheirOwnStrategy) {
  std::vector<double> column;
  std::vector<double> targets;
  for (std::size_t r = 0; r < 24; ++r) {
    column.push_back(r % 5 == 0 ? kNaN : static_cast<double>(2 + r % 7));
    targets.push_back(static_cast<double>((r * 7) % 11));
  }
  const data::Table table = make_table({column}, targets, /*canaries=*/2);
  const std::vector<std::size_t> rows = all_rows(table);
  struct Case {
    const char* name;
    std::vector<MissingValueStrategy> strategies;
    bool canary_optimal;
  };
  const Case cases[] = {
      {"global optimal reaches the canaries", {3, MissingValueStrategy::Optimal}, true},
      {"a per-feature entry for the real column only", {MissingValueStrategy::Optimal}, false},
      {"heuristic everywhere", {3, MissingValueStrategy::Heuristic}, false},
  };
  for (const Case& c : cases) {
    for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
      tree::DecisionTreeOptions options;
      options.missing_value_strategies = c.strategies;
      const RegressionLearnerContext context{options, table, targets, nullptr, RegressionTreeKind::Cart, criterion};
      for (const std::size_t canary : {1u, 2u}) {
        const auto histogram = histogram_of(table, targets, canary, rows);
        const std::optional<BinarySplitChoice> choice =
            score_binary_split_choice_from_hist(context, histogram, canary, rows);
        const std::optional<BinarySplitChoice> expected =
            score_split(table, targets, canary, rows, criterion, 1, RegressionTreeKind::Cart, c.canary_optimal);
        ASSERT_TRUE(choice.has_value()) << c.name;
        EXPECT_EQ(*choice, *expected) << c.name;
        EXPECT_NE(choice->missing_direction, MissingBranchDirection::Node) << c.name;
      }
    }
  }
}

// Columns with missing values are scored from bin sums under unit weights, then rescored in row
// order near the best; explicit weights of 1.0 take the row-list search. Both must choose the same
// split with the same gain, bit for bit, on targets whose gains tie exactly (few distinct values),
// differ only by rounding (a large offset) or are plain noise, for node rows in any order.
TEST(RegressorSplitScoring, ColumnsWithMissingValuesChooseAsTheRowListsDoBitForBit) {
  struct Case {
    const char* name;
    double offset;
    double step;  // targets are multiples of it; 0 for noise
  };
  const Case cases[] = {
      {"exact ties", 0.0, 1.0},
      {"rounding near ties", 1.0e7, 0.1},
      {"noise", 0.0, 0.0},
      {"noise far from zero", -3.0e5, 0.0},
  };
  constexpr std::size_t kRows = 240;
  for (const Case& c : cases) {
    support::ChaCha12Rng rng = support::ChaCha12Rng::seed_from_u64(17);
    std::vector<double> numeric;
    std::vector<double> binary;
    std::vector<double> sparse;  // mostly missing
    std::vector<double> targets;
    for (std::size_t r = 0; r < kRows; ++r) {
      const std::uint64_t draw = rng.next_u64();
      numeric.push_back(draw % 7 == 0 ? kNaN : static_cast<double>(2 + (draw >> 8) % 23));
      binary.push_back(draw % 5 == 1 ? kNaN : static_cast<double>((draw >> 16) % 2));
      sparse.push_back(draw % 4 != 0 ? kNaN : static_cast<double>(2 + (draw >> 24) % 5));
      const double noise = static_cast<double>((draw >> 32) % 1000) / 1000.0 - 0.5;
      const double signal = static_cast<double>((draw >> 8) % 23) > 11 ? 1.0 : 0.0;
      const double y = c.step != 0.0 ? c.step * static_cast<double>((draw >> 40) % 4) + signal
                                     : signal + noise;
      targets.push_back(c.offset + y);
    }
    const data::Table table = make_table({numeric, binary, sparse}, targets, /*canaries=*/1);
    const data::WeightedTable ones(std::vector<double>(kRows, 1.0), table);
    // All rows in order, and every third row in reverse, as a node might hold them.
    std::vector<std::size_t> reversed;
    for (std::size_t r = kRows; r-- > 0;) {
      if (r % 3 != 0) {
        reversed.push_back(r);
      }
    }
    for (const std::vector<std::size_t>& rows : {all_rows(table), reversed}) {
      for (const MissingValueStrategy strategy : {MissingValueStrategy::Heuristic, MissingValueStrategy::Optimal}) {
        for (const RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Randomized}) {
          for (const std::size_t leaf : {1u, 9u}) {
            tree::DecisionTreeOptions options;
            options.missing_value_strategies = {strategy};
            options.min_samples_leaf = leaf;
            const RegressionLearnerContext unit{options, table, targets, nullptr, kind, Criterion::Mean};
            const RegressionLearnerContext weighted{options, ones, targets, nullptr, kind, Criterion::Mean};
            for (std::size_t feature = 0; feature < tree::histogram_column_count(table); ++feature) {
              const std::string name = std::string(c.name) + ", feature " + std::to_string(feature) + ", " +
                                       std::string(core::lowercase_name(strategy)) + ", kind " +
                                       std::to_string(static_cast<int>(kind)) + ", leaf " + std::to_string(leaf) +
                                       ", " + std::to_string(rows.size()) + " rows";
              const auto got = score_binary_split_choice_from_hist(
                  unit, histogram_of(table, targets, feature, rows), feature, rows);
              const auto want = score_binary_split_choice_from_hist(
                  weighted, histogram_of(ones, targets, feature, rows), feature, rows);
              ASSERT_EQ(got.has_value(), want.has_value()) << name;
              if (got.has_value()) {
                EXPECT_EQ(*got, *want) << name;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got->gain), std::bit_cast<std::uint64_t>(want->gain)) << name;
              }
              EXPECT_EQ(score_binary_split_choice(unit, feature, rows), score_binary_split_choice(weighted, feature, rows))
                  << name;
            }
          }
        }
      }
    }
  }
}

TEST(RegressorSplitScoring, RandomizedThresholdsDependOnTheRowsNotOnTheSeed) {
  const data::Table table = make_table({{2, 3, 4, 5, 6, 7, 8, 9}, {2, 3, 4, 5, kNaN, 7, 8, 9}}, {1, 5, 2, 8, 3, 9, 4, 7});
  const std::vector<double> targets = targets_of(table);
  const std::vector<std::size_t> rows = all_rows(table);
  for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
    for (std::size_t feature = 0; feature < 2; ++feature) {
      std::optional<BinarySplitChoice> first;
      for (const std::uint64_t seed : {0ULL, 1ULL, 0xDEADBEEFULL}) {
        tree::DecisionTreeOptions options;
        options.seed = seed;
        const RegressionLearnerContext context{options, table, targets, nullptr, RegressionTreeKind::Randomized,
                                               criterion};
        const auto choice = score_binary_split_choice_from_hist(context, histogram_of(table, targets, feature, rows),
                                                                feature, rows);
        if (seed == 0) {
          first = choice;
        }
        EXPECT_EQ(choice, first) << "seed " << seed;
      }
      // The threshold is drawn from the bins present at the node, by the shared rule.
      std::vector<std::uint16_t> present;
      for (std::size_t row = 0; row < table.n_rows(); ++row) {
        if (!is_binned_missing(table, feature, row)) {
          present.push_back(table.binned_value(feature, row));
        }
      }
      std::sort(present.begin(), present.end());
      present.erase(std::unique(present.begin(), present.end()), present.end());
      const std::uint16_t drawn =
          *tree::choose_random_threshold(present, feature, rows, tree::kRegressionThresholdSalt);
      if (first.has_value()) {
        EXPECT_EQ(first->threshold_bin, drawn);
      } else {
        // Only a draw of the highest bin leaves a side empty.
        EXPECT_EQ(drawn, present.back());
      }
    }
  }
}

TEST(RegressorSplitScoring, BinSumScansMatchTheRowListLossesWithoutMissingValues) {
  // The sum gain of the scans is the loss gain of the lists, up to rounding; the scans decide the
  // same threshold on a table where gains are well separated.
  const data::Table table = make_table({{2, 3, 4, 5, 6, 7, 8, 2}}, {1, 1.5, 2, 9, 9.5, 10, 10.5, 0.5});
  const std::vector<double> targets = targets_of(table);
  const std::vector<std::size_t> rows = all_rows(table);
  const auto fast = score_numeric_split_mean_fast(table, targets, 0, rows, 1);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->threshold_bin, 2);
  const double parent = regression_loss(table, rows, targets, Criterion::Mean);
  const auto exhaustive = evaluate_regression_missing_assignment(table, targets, 0, rows, parent, Criterion::Mean, 1, 2);
  ASSERT_TRUE(exhaustive.has_value());
  EXPECT_NEAR(fast->gain, exhaustive->gain, 1e-9);
}

// Feature 0 splits the node into two pure children; feature 1 gains less and leaves two children
// that can split again.
TEST(RegressorSplitScoring, RankingsEqualGainsWithoutLookaheadAndChildrenThatCannotSplitAddNothing) {
  const data::Table table = make_table({{2, 2, 2, 3, 3, 3}, {2, 2, 3, 2, 3, 3}}, {0, 0, 0, 10, 10, 10});
  const std::vector<double> targets = targets_of(table);
  const std::vector<std::size_t> rows = all_rows(table);
  struct Case {
    const char* name;
    core::TreeBuilder builder;
    std::size_t lookahead_depth;
    double weight;
    bool equals_gain;
  };
  const Case cases[] = {
      {"greedy", core::TreeBuilder::Greedy, 3, 1.0, true},
      {"lookahead depth 1", core::TreeBuilder::Lookahead, 1, 1.0, true},
      {"lookahead weight 0", core::TreeBuilder::Lookahead, 3, 0.0, true},
      {"lookahead depth 3", core::TreeBuilder::Lookahead, 3, 1.0, false},
      {"beam", core::TreeBuilder::Beam, 3, 1.0, false},
      {"optimal", core::TreeBuilder::Optimal, 1, 0.5, false},
  };
  for (const Case& c : cases) {
    tree::DecisionTreeOptions options;
    options.builder = c.builder;
    options.lookahead_depth = c.lookahead_depth;
    options.lookahead_weight = c.weight;
    const RegressionLearnerContext context{options, table, targets, nullptr, RegressionTreeKind::Cart, Criterion::Mean};
    std::vector<StandardSplitChoice> choices = score_node_split_choices(context, rows, 0, nullptr, nullptr);
    ASSERT_EQ(choices.size(), 2u) << c.name;
    const auto ranked = rank_standard_split_choices_with_limits(
        context, rows, 0, choices, tree::ranking_limits_for_builder(options, choices.size()));
    ASSERT_EQ(ranked.size(), 2u) << c.name;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      EXPECT_EQ(ranked[i].choice, choices[i]) << c.name;
      if (c.equals_gain) {
        EXPECT_EQ(ranked[i].ranking, choices[i].gain()) << c.name;
      }
    }
    // Pure children add nothing; the impure ones add their best gains when the builder looks ahead.
    EXPECT_EQ(ranked[0].ranking, choices[0].gain()) << c.name;
    if (!c.equals_gain) {
      EXPECT_GT(ranked[1].ranking, choices[1].gain()) << c.name;
    }
  }
}

TEST(RegressorSplitScoring, NegativeScoresAreClampedByTheAggregation) {
  // Two targets one step apart: the parent's loss rounds below its children's, so the only choice
  // has a negative gain.
  const data::Table table = make_table({{2, 3}}, {std::nextafter(0.1, 1.0), 0.1});
  const std::vector<double> targets = targets_of(table);
  const std::vector<std::size_t> rows = all_rows(table);
  tree::DecisionTreeOptions options;
  options.builder = core::TreeBuilder::Lookahead;
  options.lookahead_depth = 2;
  const RegressionLearnerContext context{options, table, targets, nullptr, RegressionTreeKind::Cart, Criterion::Mean};
  const std::vector<StandardSplitChoice> choices = score_node_split_choices(context, rows, 0, nullptr, nullptr);
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_LT(choices[0].gain(), 0.0);
  EXPECT_EQ(best_standard_split_recursive_score(context, rows, 0, true, 2, 1, 1.0), 0.0);
  EXPECT_EQ(best_standard_split_recursive_score(context, {}, 0, true, 2, 1, 1.0), 0.0);
}

}  // namespace
}  // namespace veltrane::regressor
