/*
 * Tests the classification split scorer: impurity, the majority class, weighted class counts,
 * placing missing rows on a binary split, the best or drawn threshold of a binned column under
 * each tree type and missing-value strategy, and oblique candidates over pairs of raw-valued
 * features. A Fixture bundles a table, row labels, options, tree type and criterion. Each test
 * builds a learner context from it, sums parent class counts over every row, then calls the scorer
 * under test. Expected gains are worked out by hand with the testing gini helper. The oblique
 * sweep is also checked bit for bit against plain_sweep, a direct loop written below.
 */
#include "core/tree/classifier/split_scoring.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "class_table.h"
#include "core/tree/classifier/oblique.h"
#include "core/tree/histogram.h"
#include "core/tree/node_seed.h"
#include "kept_choices_check.h"
#include "layout_table.h"
#include "support/check.h"

namespace veltrane::classifier {
namespace {

using core::Criterion;
using core::MissingValueStrategy;
using core::TreeType;
using tree::BinarySplitChoice;
using tree::ObliqueSplitChoice;
using tree::StandardSplitChoice;
using tree::testing::gini;
using tree::testing::LayoutTable;
using D = tree::MissingBranchDirection;
using Column = LayoutTable::Column;
using Layout = data::BinnedColumnData::Layout;

// Every table here takes this as its bin capacity, and tests write kCap itself as a bin value to
// mark a row missing.
constexpr std::uint16_t kCap = 4;  // numeric bins 0..3, bin 4 missing
// Marks a raw value missing in the oblique tests.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Everything a scorer reads, over one table.
struct Fixture {
  // The table every scorer reads; numeric columns carry bins and, in the oblique tests, raw values
  // as well.
  LayoutTable table;
  // One class label per row, indexed like the table's rows.
  std::vector<std::size_t> classes;
  // Defaults; tests change missing_value_strategies, min_samples_leaf and split_strategy on their
  // own copy.
  tree::DecisionTreeOptions options{};
  // Goes into the context and is also passed on its own to the binary scorer in score().
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Gini;

  // The class count is one past the largest label, so {0, 1, 1, 0} gives 2 and an empty label list
  // gives 0. The context is rebuilt on each call, so edits to the fields above take effect.
  ClassificationLearnerContext context() const {
    std::size_t n_classes = 0;
    for (const std::size_t c : classes) {
      n_classes = std::max(n_classes, c + 1);
    }
    return {options, table, classes, n_classes, nullptr, tree_type, criterion};
  }
  // Row indices 0 to n_rows − 1 in table order: the node that score() and the oblique helpers
  // scan.
  std::vector<std::size_t> all_rows() const {
    std::vector<std::size_t> rows(table.n_rows());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      rows[r] = r;
    }
    return rows;
  }
  // The best split of `feature` over every row, as the learner scores it.
  std::optional<BinarySplitChoice> score(std::size_t feature) const {
    // Built afresh, so tree_type, criterion and options as they stand now are the ones scored.
    const ClassificationLearnerContext ctx = context();
    const std::vector<std::size_t> rows = all_rows();
    // A histogram of this one feature over all rows, built with the context's row data.
    const ClassificationHistogram histogram =
        tree::build_feature_histogram_for_feature(table, feature, rows, ctx.row_data());
    // Weighted parent counts over the same rows as the histogram; gains are measured against their
    // impurity.
    const std::vector<double> counts = class_counts(table, rows, classes, ctx.n_classes);
    // The tree type passed here decides whether a threshold is searched or drawn; for Id3, C45 and
    // Oblivious nothing comes back, as a test below shows.
    return score_binary_split_choice_from_hist(ctx, histogram, feature, rows, counts, tree_type);
  }
};

// A one-column numeric table whose bins equal to kCap are missing rows; weights, when given, hold
// one value per row.
Fixture numeric_fixture(std::vector<std::uint16_t> bins, std::vector<std::size_t> classes,
                        MissingValueStrategy strategy, std::vector<double> weights = {}) {
  Fixture fixture{LayoutTable({Column::numeric(std::move(bins))}, kCap, Layout::U8, 0, std::move(weights)),
                  std::move(classes)};
  // One strategy per column, and this table has one column.
  fixture.options.missing_value_strategies = {strategy};
  return fixture;
}

// Gini is one minus the sum of squared shares and entropy uses log2, both over the passed total.
// Three classes {1, 1, 2} of 4 give 1 − (1/16 + 1/16 + 4/16) = 0.625. Empty classes add nothing to
// entropy, and a zero total gives 0.
TEST(ClassificationImpurity, GiniAndEntropyOverTheGivenTotal) {
  struct Case {
    std::string name;
    std::vector<double> counts;
    Criterion criterion;
    double total;
    double expected;
  };
  const std::vector<Case> cases = {
      {"gini even", {2.0, 2.0}, Criterion::Gini, 4.0, 0.5},
      {"gini pure", {4.0, 0.0}, Criterion::Gini, 4.0, 0.0},
      {"gini three classes", {1.0, 1.0, 2.0}, Criterion::Gini, 4.0, 1.0 - (0.0625 + 0.0625 + 0.25)},
      {"entropy even", {2.0, 2.0}, Criterion::Entropy, 4.0, 1.0},
      {"entropy skips empty classes", {0.0, 1.0, 3.0}, Criterion::Entropy, 4.0,
       -(0.25 * std::log2(0.25) + 0.75 * std::log2(0.75))},
      {"entropy of nothing", {0.0, 0.0}, Criterion::Entropy, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    // Exact equality: each expected value must match the scorer's arithmetic bit for bit.
    EXPECT_EQ(classification_impurity(c.counts, c.criterion, c.total), c.expected) << c.name;
  }
  // A criterion that is not Gini or Entropy is rejected as an internal failure.
  EXPECT_THROW(classification_impurity(std::vector<double>{1.0}, Criterion::Mean, 1.0), support::InternalFailure);
}

// The first index holding the largest count wins: {1, 3, 3} gives 1. NaN compares false against
// everything, so {NaN, 5} keeps index 0, and an empty list also gives 0.
TEST(MajorityClassIndex, LowerIndexOnTiesAndNaN) {
  EXPECT_EQ(majority_class_index(std::vector<double>{1.0, 3.0, 3.0}), 1u);
  EXPECT_EQ(majority_class_index(std::vector<double>{2.0, 2.0}), 0u);
  EXPECT_EQ(majority_class_index(std::vector<double>{kNaN, 5.0}), 0u);
  EXPECT_EQ(majority_class_index(std::vector<double>{}), 0u);
}

// Weights are summed per class: class 0 takes rows 0 and 3 (0.5 + 1.0 = 1.5), class 1 rows 1 and 2
// (0.25 + 2.0 = 2.25).
TEST(ClassCounts, SumSampleWeightsPerClass) {
  const LayoutTable weighted({Column::numeric({0, 0, 0, 0})}, kCap, Layout::U8, 0, {0.5, 0.25, 2.0, 1.0});
  const std::vector<std::size_t> classes = {0, 1, 1, 0};
  EXPECT_EQ(class_counts(weighted, std::vector<std::size_t>{0, 1, 2, 3}, classes, 2), (std::vector<double>{1.5, 2.25}));
  const LayoutTable plain({Column::numeric({0, 0, 0, 0})}, kCap, Layout::U8);
  // Without weights each row counts 1. Rows 3, 2, 1 in that order give {1, 2, 0}, and class 2,
  // with no row, keeps 0.
  EXPECT_EQ(class_counts(plain, std::vector<std::size_t>{3, 2, 1}, classes, 3), (std::vector<double>{1.0, 2.0, 0.0}));
}

// The arguments after the context run feature, threshold bin, parent counts, left and right
// counts, left and right weights, missing weight and missing counts. The choice reads {feature,
// gain, threshold bin, direction}.
TEST(ScoreBinaryMissingAssignment, NodeWithoutMissingRowsElseLeftOrRightLaterOnTies) {
  const Fixture fixture = numeric_fixture({0, 0}, {0, 1}, MissingValueStrategy::Optimal);
  const ClassificationLearnerContext ctx = fixture.context();
  const std::vector<double> zeros = {0.0, 0.0};

  // No missing weight: Node is the only place.
  const auto node = score_binary_missing_assignment(ctx, 0, 3, std::vector<double>{2.0, 2.0},
                                                    std::vector<double>{2.0, 0.0}, std::vector<double>{0.0, 2.0},
                                                    2.0, 2.0, 0.0, zeros);
  ASSERT_TRUE(node.has_value());
  // Pure sides {2, 0} and {0, 2} under parent {2, 2} give the whole parent impurity, 0.5, as gain.
  EXPECT_EQ(*node, (BinarySplitChoice{0, 0.5, 3, D::Node}));

  // Missing rows (one of each class) placed left or right score the same: Right wins the tie.
  const std::vector<double> parent = {2.0, 2.0};
  const std::vector<double> left = {1.0, 0.0};
  const std::vector<double> right = {0.0, 1.0};
  const std::vector<double> missing = {1.0, 1.0};
  // Missing rows to the left give {2, 1} against {0, 1}; to the right, {1, 0} against {1, 2}.
  // These mirror each other, so both gains equal 0.5 − 0.75 · gini({2, 1}).
  const auto tie = score_binary_missing_assignment(ctx, 0, 1, parent, left, right, 1.0, 1.0, 2.0, missing);
  ASSERT_TRUE(tie.has_value());
  EXPECT_EQ(tie->missing_direction, D::Right);
  EXPECT_DOUBLE_EQ(tie->gain, 0.5 - 0.75 * gini({2.0, 1.0}));

  // Missing rows of the left side's class: Left is strictly better.
  const auto better_left = score_binary_missing_assignment(ctx, 0, 1, parent, left, right, 1.0, 1.0, 2.0,
                                                           std::vector<double>{2.0, 0.0});
  // Missing {2, 0} sent left gives {3, 0} and {0, 1}, both pure, gain 0.5. Sent right, the gain is
  // 0.5 − 0.75 · 4/9.
  ASSERT_TRUE(better_left.has_value());
  EXPECT_EQ(better_left->missing_direction, D::Left);

  // A side below min_samples_leaf (weights 1 against 2) rules out both placements.
  Fixture strict = fixture;
  // Either placement leaves the other side weighing 1, so neither reaches the minimum of 2 and no
  // choice comes back.
  strict.options.min_samples_leaf = 2;
  EXPECT_FALSE(score_binary_missing_assignment(strict.context(), 0, 1, parent, left, right, 1.0, 1.0, 2.0, missing)
                   .has_value());
}

// Non-missing rows: bin 0 {A, A}, bin 1 {A, B}, bin 2 {B, B}; missing rows {B, B}. On the present
// rows thresholds 0 and 1 tie; with the missing rows placed, threshold 1 (missing right) is better.
const std::vector<std::uint16_t> kSweepBins = {0, 0, 1, 1, 2, 2, kCap, kCap};
const std::vector<std::size_t> kSweepClasses = {0, 0, 0, 1, 1, 1, 1, 1};

// On the present rows, threshold 0 splits {2, 0} | {1, 3} and threshold 1 splits {3, 1} | {0, 2},
// mirror images. Heuristic keeps threshold 0, then sends the two B rows right, giving a child term
// of 0.75 · gini({1, 5}) = 0.75 · 10/36 ≈ 0.208.
TEST(ScoreBinarySplitChoiceFromHist, HeuristicChoosesOnPresentRowsThenPlacesMissingRows) {
  const auto heuristic = numeric_fixture(kSweepBins, kSweepClasses, MissingValueStrategy::Heuristic).score(0);
  ASSERT_TRUE(heuristic.has_value());
  EXPECT_EQ(heuristic->threshold_bin, 0);  // the lower of two equal gains
  EXPECT_EQ(heuristic->missing_direction, D::Right);
  // The score counts the missing rows: left {A, A}, right {A, B, B, B, B, B}.
  EXPECT_DOUBLE_EQ(heuristic->gain, gini({3.0, 5.0}) - 0.75 * gini({1.0, 5.0}));

  // Optimal scores each threshold with each placement. Threshold 1 with the B rows right gives {3,
  // 1} | {0, 4}, a child term of 0.5 · 6/16 = 0.1875, below the heuristic's 0.208.
  const auto optimal = numeric_fixture(kSweepBins, kSweepClasses, MissingValueStrategy::Optimal).score(0);
  ASSERT_TRUE(optimal.has_value());
  EXPECT_EQ(optimal->threshold_bin, 1);
  EXPECT_EQ(optimal->missing_direction, D::Right);
  EXPECT_DOUBLE_EQ(optimal->gain, gini({3.0, 5.0}) - 0.5 * gini({3.0, 1.0}));
}

// Rows 0 to 5 have no missing value: {A, A} | {A, B, B, B} at threshold 0, the pure left weighing
// 2 of 6.
TEST(ScoreBinarySplitChoiceFromHist, EqualGainsKeepTheLowerThreshold) {
  const std::vector<std::uint16_t> bins(kSweepBins.begin(), kSweepBins.begin() + 6);
  const std::vector<std::size_t> classes(kSweepClasses.begin(), kSweepClasses.begin() + 6);
  for (const MissingValueStrategy strategy : {MissingValueStrategy::Heuristic, MissingValueStrategy::Optimal}) {
    const auto choice = numeric_fixture(bins, classes, strategy).score(0);
    ASSERT_TRUE(choice.has_value()) << core::lowercase_name(strategy);
    // Node marks a split whose node had no missing rows to place.
    EXPECT_EQ(*choice, (BinarySplitChoice{0, 0.5 - 4.0 / 6.0 * gini({1.0, 3.0}), 0, D::Node}))
        << core::lowercase_name(strategy);
  }
}

// Every case uses classes {0, 0, 1, 1}; in each, rows 0 to 2 sit in bin 2.
TEST(ScoreBinarySplitChoiceFromHist, OneOccupiedBin) {
  struct Case {
    std::string name;
    TreeType tree_type;
    std::vector<std::uint16_t> bins;
    std::optional<BinarySplitChoice> expected;
  };
  // Cart finds nothing with one occupied bin, while Randomized scores bin 2 even though the left
  // side then holds every present row.
  const std::vector<Case> cases = {
      {"cart needs two thresholds", TreeType::Cart, {2, 2, 2, kCap}, std::nullopt},
      {"randomized leaves an empty side", TreeType::Randomized, {2, 2, 2, 2}, std::nullopt},
      // The drawn bin holds every present row; only the missing row can fill the right side.
      {"randomized filled by the missing rows", TreeType::Randomized, {2, 2, 2, kCap},
       BinarySplitChoice{0, gini({2.0, 2.0}) - 0.25 * gini({0.0, 1.0}) - 0.75 * gini({2.0, 1.0}), 2, D::Right}},
  };
  for (const Case& c : cases) {
    Fixture fixture = numeric_fixture(c.bins, {0, 0, 1, 1}, MissingValueStrategy::Optimal);
    fixture.tree_type = c.tree_type;
    // In the last case the left rows {0, 0, 1} weigh 3 of 4, and the class-1 missing row alone
    // makes the right side pure.
    const auto choice = fixture.score(0);
    ASSERT_EQ(choice.has_value(), c.expected.has_value()) << c.name;
    if (choice.has_value()) {
      EXPECT_EQ(choice->threshold_bin, c.expected->threshold_bin) << c.name;
      EXPECT_EQ(choice->missing_direction, c.expected->missing_direction) << c.name;
      EXPECT_DOUBLE_EQ(choice->gain, c.expected->gain) << c.name;
    }
  }
}

// The draw is recomputed here with the scorer's own inputs and salt, so the test holds for
// whichever bin comes out.
TEST(ScoreBinarySplitChoiceFromHist, RandomizedScoresTheDrawnThreshold) {
  // Bins 0..3 occupied; the threshold is drawn from them with the rows, the column and the salt.
  Fixture fixture = numeric_fixture({0, 1, 2, 3, 0, 1, 2, 3}, {0, 0, 1, 1, 0, 0, 1, 1}, MissingValueStrategy::Heuristic);
  fixture.tree_type = TreeType::Randomized;
  const std::vector<std::size_t> rows = fixture.all_rows();
  const std::vector<std::uint16_t> candidates = {0, 1, 2, 3};
  const std::optional<std::uint16_t> drawn =
      tree::choose_random_threshold(candidates, 0, rows, tree::kClassificationThresholdSalt);
  ASSERT_TRUE(drawn.has_value());
  const auto choice = fixture.score(0);
  // Bin 3 is the top occupied bin, so drawing it sends every row left.
  if (*drawn == 3) {
    EXPECT_FALSE(choice.has_value());  // the right side would be empty
    return;
  }
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->threshold_bin, *drawn);
  EXPECT_EQ(choice->missing_direction, D::Node);
  // Each bin holds two rows, so drawn bin t sends 2(t + 1) rows left. The first four rows to go
  // left are class 0. For t = 0 that gives left {2, 0} and right {2, 4}, for a gain of 0.5 − 0.75
  // · gini({2, 4}).
  const double left = 2.0 * (*drawn + 1);
  std::vector<double> left_counts = {std::min(left, 4.0), std::max(left - 4.0, 0.0)};
  std::vector<double> right_counts = {4.0 - left_counts[0], 4.0 - left_counts[1]};
  EXPECT_DOUBLE_EQ(choice->gain, 0.5 - (8.0 - left) / 8.0 * gini(right_counts) - left / 8.0 * gini(left_counts));
}

TEST(ScoreBinarySplitChoiceFromHist, MinSamplesLeafComparesSummedWeights) {
  struct Case {
    std::string name;
    double weight;
    bool splits;
  };
  // Two rows on each side; each side weighs twice the row weight against min_samples_leaf 1.
  const std::vector<Case> cases = {
      {"0.4 per row: sides weigh 0.8", 0.4, false},
      {"0.5 per row: sides weigh 1.0", 0.5, true},
  };
  // Row counts of two per side would pass both cases; only the weight sums separate them, and a
  // sum of exactly 1.0 passes.
  for (const Case& c : cases) {
    for (const MissingValueStrategy strategy : {MissingValueStrategy::Heuristic, MissingValueStrategy::Optimal}) {
      const Fixture fixture = numeric_fixture({0, 0, 1, 1}, {0, 0, 1, 1}, strategy, std::vector<double>(4, c.weight));
      EXPECT_EQ(fixture.score(0).has_value(), c.splits) << c.name << ", " << core::lowercase_name(strategy);
    }
  }
}

// For this binary column bin 0 is false, bin 1 true and bin 2 missing.
TEST(ScoreBinarySplitChoiceFromHist, BinaryColumnsUnderBothStrategies) {
  // Binary column: false {A}, true {B, B}, missing {A, A}.
  const std::vector<std::uint16_t> bins = {0, 1, 1, 2, 2};
  const std::vector<std::size_t> classes = {0, 1, 1, 0, 0};
  // Captures bins and classes by reference; each call builds a fresh fixture with its own strategy
  // and minimum leaf.
  const auto make = [&](MissingValueStrategy strategy, std::size_t min_leaf) {
    Fixture fixture{LayoutTable({Column::binary_column(bins)}, kCap, Layout::U8), classes};
    fixture.options.missing_value_strategies = {strategy};
    fixture.options.min_samples_leaf = min_leaf;
    return fixture;
  };
  // Parent {3, 2} is taken over all five rows, missing ones included.
  const double parent = gini({3.0, 2.0});

  // With min_samples_leaf 2 the false side alone is too light: Heuristic refuses before placing the
  // missing rows, Optimal sends them left and splits.
  EXPECT_FALSE(make(MissingValueStrategy::Heuristic, 2).score(0).has_value());
  // Missing rows sent left give {3, 0} weighing 3 and {0, 2} weighing 2, both pure, so the gain is
  // the whole parent impurity.
  const auto optimal = make(MissingValueStrategy::Optimal, 2).score(0);
  ASSERT_TRUE(optimal.has_value());
  EXPECT_EQ(*optimal, (BinarySplitChoice{0, parent - 0.4 * gini({0.0, 2.0}) - 0.6 * gini({3.0, 0.0}), 0, D::Left}));

  // With a minimum leaf of 1 the false side passes on its own, and the heuristic reaches the same
  // placement and gain.
  const auto heuristic = make(MissingValueStrategy::Heuristic, 1).score(0);
  ASSERT_TRUE(heuristic.has_value());
  EXPECT_EQ(heuristic->missing_direction, D::Left);
  EXPECT_DOUBLE_EQ(heuristic->gain, optimal->gain);

  // Randomized binary columns are scored the same way.
  Fixture randomized = make(MissingValueStrategy::Optimal, 2);
  randomized.tree_type = TreeType::Randomized;
  // The whole choice, threshold included, equals the Cart one.
  EXPECT_EQ(randomized.score(0), optimal);
}

// A column that Cart splits cleanly still yields nothing under these tree types.
TEST(ScoreBinarySplitChoiceFromHist, OnlyCartAndRandomizedScoreBinarySplits) {
  for (const TreeType tree_type : {TreeType::Id3, TreeType::C45, TreeType::Oblivious}) {
    Fixture fixture = numeric_fixture({0, 0, 1, 1}, {0, 0, 1, 1}, MissingValueStrategy::Heuristic);
    fixture.tree_type = tree_type;
    EXPECT_FALSE(fixture.score(0).has_value()) << core::lowercase_name(tree_type);
  }
}

// ---------------------------------------------------------------------------------------------
// Oblique candidates.

// Features 0 and 1 hold raw values (NaN missing); class 1 lies along the diagonal above class 0.
Fixture oblique_fixture(std::vector<double> first, std::vector<double> second, std::vector<std::size_t> classes,
                        std::size_t canaries = 0) {
  // Bins are all zero, so the raw values carry the data. With canaries, two canary columns are
  // appended as features 2 and 3. Their bins cycle 0, 1, 2 in one and run in reverse in the other.
  const std::vector<std::uint16_t> zeros(first.size(), 0);
  std::vector<Column> columns = {Column::numeric(zeros, std::move(first)), Column::numeric(zeros, std::move(second))};
  if (canaries > 0) {
    std::vector<std::uint16_t> bins(zeros.size());
    for (std::size_t r = 0; r < bins.size(); ++r) {
      bins[r] = static_cast<std::uint16_t>(r % 3);
    }
    columns.push_back(Column::canary(bins, 0, 0));
    columns.push_back(Column::canary(std::vector<std::uint16_t>(bins.rbegin(), bins.rend()), 1, 0));
  }
  Fixture fixture{LayoutTable(std::move(columns), kCap, Layout::U8, canaries), std::move(classes)};
  fixture.options.split_strategy = core::SplitStrategy::Oblique;
  return fixture;
}

// Parent counts over every row, then the candidates of the listed pairs.
std::vector<ObliqueSplitChoice> collect(const Fixture& fixture, std::vector<tree::FeaturePair> pairs) {
  const ClassificationLearnerContext ctx = fixture.context();
  const std::vector<std::size_t> rows = fixture.all_rows();
  const std::vector<double> counts = class_counts(fixture.table, rows, fixture.classes, ctx.n_classes);
  return collect_oblique_classification_candidates(ctx, rows, counts, pairs);
}

// A node whose ranking reads only its best choices keeps, of each pair, the `keep` best of the full
// list, in list order, and knows the best one it left out. Gains of three classes tie often (whole
// counts), so ties at the cut are decided by position; missing values and sample weights too. Two
// classes under unit weights with Gini form the gains of only the thresholds that can rank near the
// top, which must change nothing: the same with every threshold a candidate, and with classes
// alternating in runs so that many gains tie.
TEST(CollectObliqueClassificationCandidates, KeptCandidatesAreTheBestOfTheFullList) {
  struct Case {
    const char* name;
    bool missing;
    std::vector<double> weights;
    Criterion criterion;
    std::size_t classes = 3;
    std::size_t run = 7;  // rows per step of the class pattern
  };
  constexpr std::size_t kRows = 120;
  std::vector<double> weights(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    // Weights cycle 0.5, 0.75, 1.0, 1.25, 1.5 across rows.
    weights[r] = 0.5 + static_cast<double>(r % 5) * 0.25;
  }
  const Case cases[] = {
      {"gini", false, {}, Criterion::Gini},
      {"entropy with missing values", true, {}, Criterion::Entropy},
      {"gini, weighted, missing values", true, weights, Criterion::Gini},
      {"gini, two classes", false, {}, Criterion::Gini, 2},
      {"gini, two classes in runs of four", false, {}, Criterion::Gini, 2, 4},
  };
  for (const Case& c : cases) {
    std::vector<double> a(kRows);
    std::vector<double> b(kRows);
    std::vector<double> d(kRows);
    std::vector<std::size_t> classes(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      // Multiplying the row index modulo a small range scatters the values, and repeated values
      // make some projections tie.
      a[r] = static_cast<double>((r * 37) % 41);
      b[r] = static_cast<double>((r * 11) % 17) * 0.5;
      d[r] = static_cast<double>((r * 7) % 13);
      // The class pattern shifts by one every `run` rows.
      classes[r] = (r * 5 + r / c.run) % c.classes;
      // Runs of four alternate the two classes: rows 0–3 class 0, rows 4–7 class 1, and so on.
      if (c.classes == 2 && c.run == 4) classes[r] = (r / 4) % 2;
      // Only a and b get missing values; d never does, so pairs {2, 0} and {1, 2} miss on one
      // feature only.
      if (c.missing && r % 8 == 3) a[r] = kNaN;
      if (c.missing && r % 11 == 6) b[r] = kNaN;
    }
    const std::vector<std::uint16_t> zeros(kRows, 0);
    Fixture fixture{LayoutTable({Column::numeric(zeros, a), Column::numeric(zeros, b), Column::numeric(zeros, d)},
                                kCap, Layout::U8, 0, c.weights),
                    classes};
    fixture.options.split_strategy = core::SplitStrategy::Oblique;
    fixture.criterion = c.criterion;
    const ClassificationLearnerContext ctx = fixture.context();
    const std::vector<std::size_t> rows = fixture.all_rows();
    const std::vector<double> counts = class_counts(fixture.table, rows, fixture.classes, ctx.n_classes);
    const std::vector<tree::FeaturePair> pairs = {{0, 1}, {2, 0}, {1, 2}};
    const std::vector<ObliqueSplitChoice> full = collect_oblique_classification_candidates(ctx, rows, counts, pairs);
    ASSERT_GT(full.size(), 150u) << c.name;
    // Keep 500 exceeds every pair's list: 120 rows give at most 119 thresholds, times four
    // direction pairs, 476 choices.
    for (const std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{9}, std::size_t{500}}) {
      SCOPED_TRACE(std::string(c.name) + ", keep " + std::to_string(keep));
      tree::testing::expect_best_of_each_pair(
          full, kept_oblique_classification_candidates(ctx, rows, counts, pairs, keep), keep, true);
    }
  }
}

// The sweep written out plainly: every threshold, every direction option, the missing rows moved
// from the right to the left one by one in list order.
std::vector<ObliqueSplitChoice> plain_sweep(const ClassificationLearnerContext& ctx, std::span<const std::size_t> rows,
                                            std::span<const double> counts, const tree::FeaturePair& pair,
                                            const tree::ObliqueWeights& weights) {
  // Rows are split into complete ones and three missing lists by the pair's mask.
  const data::TableAccess& table = ctx.table;
  std::vector<std::size_t> complete;
  std::array<std::vector<std::size_t>, 3> missing;
  for (const std::size_t row : rows) {
    // Mask 0 means complete. As the options and directions below read them, list 0 follows the
    // first feature's direction, list 1 the second's, and list 2 holds rows missing both.
    const std::uint8_t mask = tree::missing_mask_for_pair(table, pair, row);
    (mask == 0 ? complete : missing[mask - 1]).push_back(row);
  }
  // Complete rows sorted by ascending projection along the weights taken from the scorer's own
  // first choice.
  const auto sorted = tree::projected_rows_for_pair(table, complete, pair, weights);
  EXPECT_TRUE(sorted.has_value());
  double total = 0.0;
  for (const double c : counts) {
    total += c;
  }
  // The parent impurity spans every row, missing ones included, since counts covers all of them.
  const double parent = classification_impurity(counts, ctx.criterion, total);
  // A feature that no row misses gets Node alone; otherwise Left, then Right. With d1 outer and d2
  // inner below, this is the emission order the scorer must match.
  const std::vector<D> first_options =
      missing[0].empty() && missing[2].empty() ? std::vector<D>{D::Node} : std::vector<D>{D::Left, D::Right};
  const std::vector<D> second_options =
      missing[1].empty() && missing[2].empty() ? std::vector<D>{D::Node} : std::vector<D>{D::Left, D::Right};
  std::vector<double> left(ctx.n_classes, 0.0);
  double left_weight = 0.0;
  std::vector<ObliqueSplitChoice> choices;
  // Row i joins the left just before the threshold between rows i and i + 1. The last row never
  // does, so the right side keeps at least one complete row.
  for (std::size_t i = 0; i + 1 < sorted->size(); ++i) {
    const std::size_t row = (*sorted)[i].row;
    left[ctx.class_indices[row]] += table.sample_weight(row);
    left_weight += table.sample_weight(row);
    // Tied projections cannot be split apart: the row stays counted on the left, but no threshold
    // falls between the pair.
    if ((*sorted)[i].projection == (*sorted)[i + 1].projection) {
      continue;
    }
    for (const D d1 : first_options) {
      for (const D d2 : second_options) {
        // Each direction pair starts from the same left counts. Right is counts minus left, so
        // every missing row starts on the right.
        std::vector<double> l = left;
        std::vector<double> r(ctx.n_classes);
        for (std::size_t k = 0; k < r.size(); ++k) {
          r[k] = counts[k] - left[k];
        }
        double wl = left_weight;
        double wr = total - left_weight;
        // Rows missing both features follow d1 when the first weight's magnitude is at least the
        // second's, ties included, and d2 otherwise.
        const std::array<D, 3> directions = {d1, d2, std::fabs(weights[1]) <= std::fabs(weights[0]) ? d1 : d2};
        for (std::size_t list = 0; list < 3; ++list) {
          if (directions[list] != D::Left) {
            continue;
          }
          // Rows move one at a time in list order, so the rounding of each sum is the one the
          // scorer must reproduce.
          for (const std::size_t moved : missing[list]) {
            const double w = table.sample_weight(moved);
            r[ctx.class_indices[moved]] -= w;
            wr -= w;
            l[ctx.class_indices[moved]] += w;
            wl += w;
          }
        }
        // Both sides must reach min_samples_leaf by weight, not by row count.
        if (wl < ctx.min_samples_leaf() || wr < ctx.min_samples_leaf()) {
          continue;
        }
        // Gain is the parent impurity minus the weight-share average of the child impurities, each
        // taken over its own child's weight.
        const double gain = parent - (wl / (wl + wr) * classification_impurity(l, ctx.criterion, wl) +
                                      wr / (wl + wr) * classification_impurity(r, ctx.criterion, wr));
        // The midpoint of the two neighbouring projections.
        const double threshold = ((*sorted)[i].projection + (*sorted)[i + 1].projection) * 0.5;
        choices.push_back({pair, weights, {d1, d2}, threshold, gain});
      }
    }
  }
  return choices;
}

// Missing rows' weights join a side as a whole where every sum is exact, and one by one where the
// order of the additions shows in the bits: whole and quarter weights, decimal weights, and weights
// so far apart in magnitude that a list's sum rounds differently from adding its rows in turn.
TEST(CollectObliqueClassificationCandidates, MissingRowsMoveAsIfOneByOne) {
  constexpr std::size_t kRows = 150;
  struct Case {
    const char* name;
    // Null means no weights vector, so every row weighs 1.
    double (*weight)(std::size_t);
  };
  // In the last case a quarter of the rows weigh 2^52, so running sums reach magnitudes where
  // doubles lie whole numbers apart and small additions round.
  const Case cases[] = {
      {"unit weights", nullptr},
      {"quarter weights", [](std::size_t r) { return 0.25 * static_cast<double>(1 + r % 7); }},
      {"decimal weights", [](std::size_t r) { return 0.1 * static_cast<double>(1 + r % 9); }},
      {"weights far apart", [](std::size_t r) { return r % 4 == 0 ? 0x1p52 : 1.0 + static_cast<double>(r % 3); }},
  };
  for (const Case& c : cases) {
    std::vector<double> a(kRows);
    std::vector<double> b(kRows);
    std::vector<std::size_t> classes(kRows);
    std::vector<double> weights;
    for (std::size_t r = 0; r < kRows; ++r) {
      // The two features miss on different row patterns, leaving rows that miss a only, b only, or
      // both.
      a[r] = r % 9 == 4 ? kNaN : static_cast<double>((r * 37) % 41) * 0.5;
      b[r] = r % 7 == 2 ? kNaN : static_cast<double>((r * 11) % 17);
      classes[r] = (r * 5 + r / 7) % 3;
      if (c.weight != nullptr) {
        weights.push_back(c.weight(r));
      }
    }
    const std::vector<std::uint16_t> zeros(kRows, 0);
    Fixture fixture{
        LayoutTable({Column::numeric(zeros, a), Column::numeric(zeros, b)}, kCap, Layout::U8, 0, weights), classes};
    fixture.options.split_strategy = core::SplitStrategy::Oblique;
    const ClassificationLearnerContext ctx = fixture.context();
    const std::vector<std::size_t> rows = fixture.all_rows();
    const std::vector<double> counts = class_counts(fixture.table, rows, fixture.classes, ctx.n_classes);
    // One pair {0, 1}; the plain sweep reuses the first choice's weights so both project along the
    // same direction.
    const std::vector<ObliqueSplitChoice> choices = collect_oblique_classification_candidates(ctx, rows, counts, {{{0, 1}}});
    ASSERT_FALSE(choices.empty()) << c.name;
    const std::vector<ObliqueSplitChoice> expected = plain_sweep(ctx, rows, counts, {0, 1}, choices[0].weights);
    ASSERT_EQ(choices.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      ASSERT_EQ(choices[i].missing_directions, expected[i].missing_directions) << c.name << " #" << i;
      // Compared as bits, so any change in the order of additions shows up.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(choices[i].threshold), std::bit_cast<std::uint64_t>(expected[i].threshold))
          << c.name << " #" << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(choices[i].gain), std::bit_cast<std::uint64_t>(expected[i].gain))
          << c.name << " #" << i << ": " << choices[i].gain << " against " << expected[i].gain;
    }
  }
}

// Pairs without missing rows take a sweep of their own, and two classes under unit weights with the
// Gini criterion one more: the same choices as the plain sweep, bit for bit, across more thresholds
// than one block of gains, with tied projections and a minimum leaf that drops the ends.
TEST(CollectObliqueClassificationCandidates, CompletePairsMatchThePlainSweep) {
  constexpr std::size_t kRows = 700;
  struct Case {
    const char* name;
    std::size_t classes;
    Criterion criterion;
    bool weighted;
    std::size_t min_leaf;
  };
  const Case cases[] = {
      {"two classes, gini", 2, Criterion::Gini, false, 1},
      {"two classes, gini, minimum leaf 9", 2, Criterion::Gini, false, 9},
      {"two classes, entropy", 2, Criterion::Entropy, false, 1},
      {"three classes, gini", 3, Criterion::Gini, false, 1},
      {"two classes, gini, decimal weights", 2, Criterion::Gini, true, 1},
  };
  for (const Case& c : cases) {
    std::vector<double> a(kRows);
    std::vector<double> b(kRows);
    std::vector<std::size_t> classes(kRows);
    std::vector<double> weights;
    for (std::size_t r = 0; r < kRows; ++r) {
      // Every value twice over (r and r + 350 agree), so some projections tie.
      const std::size_t v = r % 350;
      // a and b repeat every 350 rows, and a takes half-steps.
      a[r] = static_cast<double>((v * 37) % 101) * 0.5;
      b[r] = static_cast<double>((v * 11) % 53);
      // Class 1 lies above the line a + b = 40, with rows where r % 11 == 3 flipped, so the
      // classes overlap.
      classes[r] = (a[r] + b[r] > 40.0) != (r % 11 == 3) ? 1U : 0U;
      // In the three-class case every fifth row is forced to class 2.
      if (c.classes == 3 && r % 5 == 0) {
        classes[r] = 2;
      }
      if (c.weighted) {
        weights.push_back(0.1 * static_cast<double>(1 + r % 9));
      }
    }
    const std::vector<std::uint16_t> zeros(kRows, 0);
    Fixture fixture{
        LayoutTable({Column::numeric(zeros, a), Column::numeric(zeros, b)}, kCap, Layout::U8, 0, weights), classes};
    fixture.options.split_strategy = core::SplitStrategy::Oblique;
    // At 9, thresholds near either end leave a side too light, and the scorer must drop exactly
    // the ones the plain sweep drops.
    fixture.options.min_samples_leaf = c.min_leaf;
    fixture.criterion = c.criterion;
    const ClassificationLearnerContext ctx = fixture.context();
    const std::vector<std::size_t> rows = fixture.all_rows();
    const std::vector<double> counts = class_counts(fixture.table, rows, fixture.classes, ctx.n_classes);
    const std::vector<ObliqueSplitChoice> choices = collect_oblique_classification_candidates(ctx, rows, counts, {{{0, 1}}});
    ASSERT_GT(choices.size(), 128U) << c.name;
    const std::vector<ObliqueSplitChoice> expected = plain_sweep(ctx, rows, counts, {0, 1}, choices[0].weights);
    ASSERT_EQ(choices.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      ASSERT_EQ(choices[i].missing_directions, expected[i].missing_directions) << c.name << " #" << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(choices[i].threshold), std::bit_cast<std::uint64_t>(expected[i].threshold))
          << c.name << " #" << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(choices[i].gain), std::bit_cast<std::uint64_t>(expected[i].gain))
          << c.name << " #" << i << ": " << choices[i].gain << " against " << expected[i].gain;
    }
  }
}

// Class 0's centroid is (1/3, 1/3) and class 1's is (2.5, 2.5), so their difference lies along
// (−1, −1). At the second threshold, rows 4 and 3 (class 1) are left and rows 0–2 (class 0) right,
// both pure.
TEST(CollectObliqueClassificationCandidates, OneCandidatePerThresholdWithoutMissingValues) {
  // Five rows, two of which project to the same value on the diagonal direction.
  const Fixture fixture = oblique_fixture({0.0, 1.0, 0.0, 2.0, 3.0}, {0.0, 0.0, 1.0, 2.0, 3.0}, {0, 0, 0, 1, 1});
  const std::vector<ObliqueSplitChoice> choices = collect(fixture, {{0, 1}});
  ASSERT_EQ(choices.size(), 3u);  // rows 1 and 2 share a projection and are never separated
  for (const ObliqueSplitChoice& choice : choices) {
    EXPECT_EQ(choice.feature_indices, (tree::FeaturePair{0, 1}));
    EXPECT_EQ(choice.missing_directions, (tree::ObliqueMissingDirections{D::Node, D::Node}));
    // Centroid of class 0 minus centroid of class 1, normalised.
    EXPECT_DOUBLE_EQ(choice.weights[0], -std::sqrt(0.5));
    EXPECT_DOUBLE_EQ(choice.weights[1], -std::sqrt(0.5));
  }
  // Sorted projections: rows 4, 3, then 1 and 2 together, then row 0.
  const double w = choices[0].weights[0];
  // With w = −√0.5, row 4 projects to 6w, the smallest, and row 0 to 0, the largest.
  const std::vector<double> projections = {w * 3.0 + w * 3.0, w * 2.0 + w * 2.0, w * 1.0 + w * 0.0,
                                           w * 0.0 + w * 0.0};
  for (std::size_t i = 0; i < 3; ++i) {
    // Exact equality: the midpoint is formed the same way the scorer forms it.
    EXPECT_EQ(choices[i].threshold, (projections[i] + projections[i + 1]) * 0.5) << i;
  }
  // The second threshold separates the classes exactly.
  EXPECT_DOUBLE_EQ(choices[1].gain, gini({3.0, 2.0}));
}

// Four rows of classes {0, 0, 1, 1} with row 3 missing. The three complete rows give two
// thresholds, and each threshold is emitted once per direction pair.
TEST(CollectObliqueClassificationCandidates, MissingValuesMultiplyTheDirections) {
  struct Case {
    std::string name;
    std::vector<double> first;
    std::vector<double> second;
    std::vector<std::vector<D>> directions;  // per threshold, in emission order
  };
  const std::vector<Case> cases = {
      {"first feature missing", {0.0, 1.0, 3.0, kNaN}, {0.0, 1.0, 3.0, 2.0}, {{D::Left, D::Node}, {D::Right, D::Node}}},
      {"second feature missing",
       {0.0, 1.0, 3.0, 2.0},
       {0.0, 1.0, 3.0, kNaN},
       {{D::Node, D::Left}, {D::Node, D::Right}}},
      {"both missing",
       {0.0, 1.0, 3.0, kNaN},
       {0.0, 1.0, 3.0, kNaN},
       {{D::Left, D::Left}, {D::Left, D::Right}, {D::Right, D::Left}, {D::Right, D::Right}}},
  };
  for (const Case& c : cases) {
    const std::vector<ObliqueSplitChoice> choices = collect(oblique_fixture(c.first, c.second, {0, 0, 1, 1}), {{0, 1}});
    ASSERT_EQ(choices.size(), 2 * c.directions.size()) << c.name;  // two thresholds
    for (std::size_t i = 0; i < choices.size(); ++i) {
      // Direction pairs cycle fastest and thresholds change in the outer loop.
      const std::vector<D>& expected = c.directions[i % c.directions.size()];
      EXPECT_EQ(choices[i].missing_directions, (tree::ObliqueMissingDirections{expected[0], expected[1]}))
          << c.name << " #" << i;
    }
  }
}

TEST(CollectObliqueClassificationCandidates, RowMissingBothFeaturesFollowsTheFirstOnEqualWeights) {
  // The class-1 row 3 misses both features; the weights have equal absolute values, so it follows
  // d1 whatever d2 says.
  const Fixture fixture = oblique_fixture({0.0, 1.0, 3.0, kNaN}, {0.0, 1.0, 3.0, kNaN}, {0, 0, 1, 1});
  const std::vector<ObliqueSplitChoice> choices = collect(fixture, {{0, 1}});
  // Two thresholds times four direction pairs.
  ASSERT_EQ(choices.size(), 8u);
  // First threshold: row 2 (class 1) alone on the left.
  const ObliqueSplitChoice& left_right = choices[1];
  // Row 3 follows d1 = Left, so left {0, 2} and right {2, 0} are both pure.
  ASSERT_EQ(left_right.missing_directions, (tree::ObliqueMissingDirections{D::Left, D::Right}));
  EXPECT_DOUBLE_EQ(left_right.gain, 0.5);  // row 3 joins row 2 on the left
  // Here d1 = Right, so row 3 stays right, leaving left {0, 1} and right {2, 1}.
  const ObliqueSplitChoice& right_left = choices[2];
  ASSERT_EQ(right_left.missing_directions, (tree::ObliqueMissingDirections{D::Right, D::Left}));
  EXPECT_DOUBLE_EQ(right_left.gain, 0.5 - 0.75 * gini({2.0, 1.0}));  // row 3 stays right
}

// Each case leaves no usable projection direction, so collect returns nothing.
TEST(CollectObliqueClassificationCandidates, PairsThatCannotProjectYieldNothing) {
  struct Case {
    std::string name;
    std::vector<double> first;
    std::vector<double> second;
    std::vector<std::size_t> classes;
  };
  // The complete rows 0 to 2 are all class 0; the lone class-1 row is missing a value.
  const std::vector<Case> cases = {
      {"one class among the complete rows", {0.0, 1.0, 2.0, kNaN}, {0.0, 1.0, 2.0, 3.0}, {0, 0, 0, 1}},
      // Class 0's centroid is (0, 0), but its first row projects beyond the largest double.
      {"a non-finite projection", {1.5e308, -1.5e308, 1.0, 2.0}, {1.5e308, -1.5e308, 1.0, 2.0}, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(collect(oblique_fixture(c.first, c.second, c.classes), {{0, 1}}).empty()) << c.name;
  }
}

// Axis choices keep the order given, 0.25 before 0.125, without being resorted. Real pair {0, 1}
// follows, then canary pair {2, 3}; features 0 and 1 are never paired with a canary here.
TEST(ScoreObliqueSplitChoices, AxisChoicesFirstThenRealPairsThenCanaryPairs) {
  const Fixture fixture = oblique_fixture({0.0, 1.0, 0.0, 2.0, 3.0}, {0.0, 0.0, 1.0, 2.0, 3.0}, {0, 0, 0, 1, 1}, 1);
  const ClassificationLearnerContext ctx = fixture.context();
  const std::vector<std::size_t> rows = fixture.all_rows();
  const std::vector<double> counts = class_counts(fixture.table, rows, fixture.classes, ctx.n_classes);
  const std::vector<BinarySplitChoice> axis = {{1, 0.25, 0, D::Node}, {0, 0.125, 0, D::Node}};
  const std::vector<std::size_t> candidates = {0, 1, 2, 3};

  const std::vector<StandardSplitChoice> choices = score_oblique_split_choices(ctx, rows, counts, axis, candidates);
  const std::vector<tree::FeaturePair> real_pairs = {{0, 1}};
  const std::vector<tree::FeaturePair> canary_pairs = {{2, 3}};
  const std::vector<ObliqueSplitChoice> real = collect(fixture, real_pairs);
  const std::vector<ObliqueSplitChoice> canary = collect(fixture, canary_pairs);
  ASSERT_FALSE(real.empty());
  ASSERT_FALSE(canary.empty());
  std::vector<StandardSplitChoice> expected = {StandardSplitChoice::axis(axis[0]), StandardSplitChoice::axis(axis[1])};
  for (const ObliqueSplitChoice& choice : real) {
    expected.push_back(StandardSplitChoice::oblique(choice));
  }
  for (const ObliqueSplitChoice& choice : canary) {
    expected.push_back(StandardSplitChoice::oblique(choice));
  }
  EXPECT_EQ(choices, expected);
  // The canary pair's choice reports feature 2 as its guard feature.
  EXPECT_EQ(choices.back().guard_feature(), 2u);
}

// The axis choice always comes first. Across these cases, oblique ones follow only for Cart or
// Randomized under Oblique, with two real candidates and at least 2 · min_samples_leaf rows; 5
// rows fall short of 6 when the minimum leaf is 3.
TEST(ScoreObliqueSplitChoices, AxisChoicesAloneUnlessAnObliqueBinaryTreeWithEnoughRows) {
  struct Case {
    std::string name;
    TreeType tree_type;
    core::SplitStrategy strategy;
    std::size_t min_samples_leaf;
    std::vector<std::size_t> candidates;
    bool oblique;
  };
  const std::vector<Case> cases = {
      {"cart", TreeType::Cart, core::SplitStrategy::Oblique, 1, {0, 1}, true},
      {"randomized", TreeType::Randomized, core::SplitStrategy::Oblique, 1, {0, 1}, true},
      {"axis-aligned strategy", TreeType::Cart, core::SplitStrategy::AxisAligned, 1, {0, 1}, false},
      {"id3", TreeType::Id3, core::SplitStrategy::Oblique, 1, {0, 1}, false},
      {"c45", TreeType::C45, core::SplitStrategy::Oblique, 1, {0, 1}, false},
      {"oblivious", TreeType::Oblivious, core::SplitStrategy::Oblique, 1, {0, 1}, false},
      {"fewer than 2 * min_samples_leaf rows", TreeType::Cart, core::SplitStrategy::Oblique, 3, {0, 1}, false},
      {"one real candidate", TreeType::Cart, core::SplitStrategy::Oblique, 1, {1}, false},
  };
  for (const Case& c : cases) {
    Fixture fixture = oblique_fixture({0.0, 1.0, 0.0, 2.0, 3.0}, {0.0, 0.0, 1.0, 2.0, 3.0}, {0, 0, 0, 1, 1});
    fixture.tree_type = c.tree_type;
    fixture.options.split_strategy = c.strategy;
    fixture.options.min_samples_leaf = c.min_samples_leaf;
    const ClassificationLearnerContext ctx = fixture.context();
    const std::vector<std::size_t> rows = fixture.all_rows();
    const std::vector<double> counts = class_counts(fixture.table, rows, fixture.classes, ctx.n_classes);
    // A lone axis choice that must head every result.
    const std::vector<BinarySplitChoice> axis = {{0, 0.1, 0, D::Node}};
    const auto choices = score_oblique_split_choices(ctx, rows, counts, axis, c.candidates);
    ASSERT_FALSE(choices.empty()) << c.name;
    EXPECT_EQ(choices[0], StandardSplitChoice::axis(axis[0])) << c.name;
    EXPECT_EQ(choices.size() > 1, c.oblique) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::classifier
