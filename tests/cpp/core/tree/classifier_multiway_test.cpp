/*
 * Tests the multiway split learner for ID3 and C4.5 classification trees, where each observed bin
 * of a feature gets its own branch. The tests cover partitioning rows by bin, scoring a split by
 * gain or gain ratio and routing missing rows, ranking candidates by looking ahead, and the
 * post-order node arena the builder fills. They also cover prediction through missing and unseen
 * bins, and getting the same tree across thread counts, storage modes, builders and missing-value
 * strategies. Each test builds a small ClassTable whose class counts can be worked by hand, and
 * checks the results against numbers traced in the comments.
 */
#include "core/tree/classifier/multiway.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "class_table.h"
#include "core/tree/classifier.h"
#include "core/tree/classifier/learner.h"
#include "core/tree/classifier/partitioning.h"
#include "support/check.h"
#include "support/pool.h"

namespace veltrane::classifier {
namespace {

using core::Criterion;
using tree::DecisionTreeOptions;
using core::TreeBuilder;
using core::TreeType;
using tree::RankingLimits;

// The classification fixtures: ClassTable (bin kCap = 8 is missing) and its row helpers.
using tree::testing::all_rows;
using tree::testing::class_indices_of;
using tree::testing::ClassTable;
using tree::testing::gini;

// M is a one-letter alias for the fixture's missing bin, so column literals such as {2, 0, M} stay
// readable.
constexpr std::uint16_t kCap = ClassTable::kCap;
constexpr std::uint16_t M = kCap;

// Calls train_classifier with the criterion and pool moved to the end, so tests can default to
// entropy and serial training. A call that returns no tree is recorded as a test failure.
DecisionTreeClassifier train(const data::TableAccess& table, TreeType type, const DecisionTreeOptions& options,
                             Criterion criterion = Criterion::Entropy, support::Pool* pool = nullptr) {
  auto tree = train_classifier(table, type, criterion, pool, options);
  EXPECT_TRUE(tree.has_value());
  return std::move(*tree);
}

// Reads the node arena of a standard tree; std::get throws std::bad_variant_access if the trained
// structure holds another alternative, and gtest reports that as a failure of the calling test.
const TreeStructure::Standard& standard(const DecisionTreeClassifier& tree) {
  return std::get<TreeStructure::Standard>(tree.structure.value);
}

// ---------------------------------------------------------------------------------------------
// Partition.

TEST(MultiwayPartition, StableCountingSortByBranch) {
  // Each case gives a column, the rows to sort, the bins that own a branch and the branch that
  // missing rows join. The expected ranges are {bin, start, end} into the reordered rows, one per
  // branch bin in the given order, with empty branches included.
  struct Case {
    std::string name;
    ClassTable::Column column;
    std::vector<std::size_t> rows;
    std::vector<std::uint16_t> branch_bins;
    std::optional<std::uint16_t> missing_bin;
    std::vector<std::size_t> expected_rows;
    std::vector<MultiwayBranchRange> expected_ranges;
  };
  // Trace of the first case: bin 0 holds rows 1 and 4, so [0, 2); bin 2 takes rows 0, 3 and 7 plus
  // the missing rows 2 and 6, in input order, so [2, 7); bin 5 holds row 5, so [7, 8); bin 7 has
  // no rows and keeps the empty range [8, 8). The second case shows that order within a branch
  // follows the input, not the row index: 4 comes before 1.
  const std::vector<Case> cases = {
      {"numeric, empty branch kept",
       ClassTable::numeric({2, 0, M, 2, 0, 5, M, 2}),
       {0, 1, 2, 3, 4, 5, 6, 7},
       {0, 2, 5, 7},
       2,
       {1, 4, 0, 2, 3, 6, 7, 5},
       {{0, 0, 2}, {2, 2, 7}, {5, 7, 8}, {7, 8, 8}}},
      {"numeric rows out of order",
       ClassTable::numeric({2, 0, M, 2, 0, 5, M, 2}),
       {7, 5, 4, 0, 1},
       {0, 2, 5},
       std::nullopt,
       {4, 1, 7, 0, 5},
       {{0, 0, 2}, {2, 2, 4}, {5, 4, 5}}},
      {"binary with missing to false",
       ClassTable::binary_column({1, 0, 2, 0, 1}),
       {0, 1, 2, 3, 4},
       {0, 1},
       0,
       {1, 2, 3, 0, 4},
       {{0, 0, 3}, {1, 3, 5}}},
  };
  // Every case runs under both storage modes of the fixture (its fourth constructor argument), so
  // the direct and the cell read paths of the partition must give identical rows and ranges.
  for (const bool direct : {false, true}) {
    for (const Case& c : cases) {
      const ClassTable table({c.column}, std::vector<double>(c.column.bins.size(), 0.0), {}, direct);
      std::vector<std::size_t> rows = c.rows;
      // The missing branch is passed as a flag and a bin; when a case has none, value_or(0) only
      // fills the bin argument while the flag is false.
      const auto ranges = partition_rows_for_multiway_split(table, 0, c.branch_bins, c.missing_bin.has_value(),
                                                            c.missing_bin.value_or(0), rows);
      EXPECT_EQ(rows, c.expected_rows) << c.name << (direct ? " (direct)" : " (cells)");
      EXPECT_EQ(ranges, c.expected_ranges) << c.name << (direct ? " (direct)" : " (cells)");
    }
  }
}

TEST(MultiwayPartition, RowsWithoutABranchAreBrokenInvariants) {
  // Row 1 is missing, and bins 0 and 1 are observed. The first call gives no missing branch. The
  // second gives one but leaves bin 1 without a branch. Each call must raise
  // support::InternalFailure with its own message.
  const ClassTable table({ClassTable::numeric({0, M, 1})}, {0, 0, 0});
  std::vector<std::size_t> rows = {0, 1, 2};
  // The messages are matched by substring, so rewording them where they are raised breaks this
  // test.
  try {
    partition_rows_for_multiway_split(table, 0, std::vector<std::uint16_t>{0, 1}, false, 0, rows);
    ADD_FAILURE() << "a missing value without a branch must stop";
  } catch (const support::InternalFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("training-time missing values must map to a branch"),
              std::string::npos);
  }
  try {
    partition_rows_for_multiway_split(table, 0, std::vector<std::uint16_t>{0}, true, 0, rows);
    ADD_FAILURE() << "a bin without a branch must stop";
  } catch (const support::InternalFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("branch bins must cover all observed bins"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------
// Scoring.

TEST(MultiwayScoring, GainGainRatioAndTheMissingBranch) {
  // expected holds the whole choice (branch bins, feature index, score, missing branch bin), or
  // nullopt when no split is allowed.
  struct Case {
    std::string name;
    ClassTable table;
    bool gain_ratio = false;
    Criterion criterion = Criterion::Gini;
    std::size_t min_samples_leaf = 1;
    std::optional<MultiwaySplitChoice> expected;
  };
  // Three branches, two of them pure: gain 0.5 - (2/6) * 0.5 = 1/3; split information log2(3).
  const ClassTable three({ClassTable::numeric({0, 0, 1, 1, 2, 2})}, {0, 0, 1, 1, 0, 1});
  const double three_gain = 0.5 - (2.0 / 6.0) * 0.5;
  // Split information is the entropy of the branch weights. Here there are three branches of 2
  // rows each, giving log2(3), about 1.585, so the gain ratio is about 0.210.
  const double three_split_information = -3.0 * ((1.0 / 3.0) * std::log2(1.0 / 3.0));
  // In the entropy case the root holds one bit and both branches are pure, so the score is 1.0. In
  // the one-branch case the missing row can only join bin 4, which leaves one branch and no split.
  // min_samples_leaf 3 fails because each branch holds 2 rows. In the weight case each branch has
  // 2 rows, but branch 0 weighs 0.5 + 0.5 = 1 < 2, so it is refused.
  const std::vector<Case> cases = {
      {"id3 gain", three, false, Criterion::Gini, 1, MultiwaySplitChoice{{0, 1, 2}, 0, three_gain, std::nullopt}},
      {"c45 gain ratio", three, true, Criterion::Gini, 1,
       MultiwaySplitChoice{{0, 1, 2}, 0, three_gain / three_split_information, std::nullopt}},
      {"entropy", ClassTable({ClassTable::numeric({3, 3, 6, 6})}, {0, 0, 1, 1}), false, Criterion::Entropy, 1,
       MultiwaySplitChoice{{3, 6}, 0, 1.0, std::nullopt}},
      {"one branch", ClassTable({ClassTable::numeric({4, 4, M})}, {0, 1, 1}), false, Criterion::Gini, 1,
       std::nullopt},
      {"branch lighter than min_samples_leaf", three, false, Criterion::Gini, 3, std::nullopt},
      {"weight, not rows, against min_samples_leaf",
       ClassTable({ClassTable::numeric({0, 0, 1, 1})}, {0, 0, 1, 1}, {0.5, 0.5, 2.0, 2.0}), false, Criterion::Gini, 2,
       std::nullopt},
      // Missing rows are class 1: joining branch 1 leaves both branches pure.
      {"missing rows join the best branch", ClassTable({ClassTable::numeric({0, 0, 1, 1, M, M})}, {0, 0, 1, 1, 1, 1}),
       false, Criterion::Gini, 1, MultiwaySplitChoice{{0, 1}, 0, gini({2, 4}), 1}},
      // A third class missing: joining either branch scores the same, and the later one wins.
      {"equal scores go to the later branch", ClassTable({ClassTable::numeric({0, 1, M})}, {0, 1, 2}), false,
       Criterion::Gini, 1, MultiwaySplitChoice{{0, 1}, 0, gini({1, 1, 1}) - (2.0 / 3.0) * 0.5, 1}},
      // Binary: a branch exists only with weight, so weightless false rows leave one branch.
      {"binary branch without weight", ClassTable({ClassTable::binary_column({0, 1, 1})}, {0, 1, 1}, {0.0, 1.0, 1.0}),
       false, Criterion::Gini, 1, std::nullopt},
      {"binary", ClassTable({ClassTable::binary_column({0, 1, 2, 1})}, {0, 1, 1, 1}), false, Criterion::Gini, 1,
       MultiwaySplitChoice{{0, 1}, 0, gini({1, 3}), 1}},
  };
  // In the missing-row cases the score is the gain after the join. When both branches end up pure
  // it equals the root impurity: gini of counts {2, 4} = 4/9, and gini of {1, 3} = 0.375. In the
  // tie case the root is 2/3, and either join leaves a 2-row branch of impurity 0.5 with weight
  // 2/3, so both joins score 1/3.
  for (const Case& c : cases) {
    DecisionTreeOptions options;
    options.min_samples_leaf = c.min_samples_leaf;
    const std::vector<std::size_t> classes = class_indices_of(c.table);
    // The options object is rebuilt per case because scoring reads min_samples_leaf through the
    // context, as the min_samples_leaf cases show.
    const ClassificationLearnerContext context{options, c.table, classes, 3, nullptr, TreeType::Id3, c.criterion};
    const std::vector<std::size_t> rows = all_rows(c.table);
    // Feature 0 is scored over all rows; the last argument selects gain ratio instead of plain
    // gain.
    const std::optional<MultiwaySplitChoice> choice = score_multiway_split_choice(context, 0, rows, c.gain_ratio);
    ASSERT_EQ(choice.has_value(), c.expected.has_value()) << c.name;
    if (!choice.has_value()) {
      continue;
    }
    EXPECT_EQ(choice->branch_bins, c.expected->branch_bins) << c.name;
    EXPECT_EQ(choice->feature_index, c.expected->feature_index) << c.name;
    // EXPECT_DOUBLE_EQ allows a difference of 4 ULPs, since the scores come from logarithms and
    // divisions.
    EXPECT_DOUBLE_EQ(choice->score, c.expected->score) << c.name;
    EXPECT_EQ(choice->missing_branch_bin, c.expected->missing_branch_bin) << c.name;
  }
}

// Missing rows of weight 0 add nothing to any branch, yet they must follow one when the rows are
// partitioned: the choice names the last branch, with the score it has without them.
TEST(MultiwayScoring, WeightlessMissingRowsStillGetABranch) {
  // Branch 0 (rows 0 and 1) is pure, and branch 1 (rows 2 and 3) holds one row of each class. Row
  // 4 is the only missing row and weighs 0. The second table is the same rows without it.
  const ClassTable with_missing({ClassTable::numeric({0, 0, 1, 1, M})}, {0, 0, 1, 0, 1}, {1.0, 1.0, 1.0, 1.0, 0.0});
  const ClassTable without({ClassTable::numeric({0, 0, 1, 1})}, {0, 0, 1, 0}, {1.0, 1.0, 1.0, 1.0});
  DecisionTreeOptions options;
  const auto score = [&](const ClassTable& table) {
    const std::vector<std::size_t> classes = class_indices_of(table);
    const ClassificationLearnerContext context{options, table, classes, 2, nullptr, TreeType::Id3, Criterion::Gini};
    return score_multiway_split_choice(context, 0, all_rows(table), false);
  };
  const auto missing_choice = score(with_missing);
  const auto plain_choice = score(without);
  ASSERT_TRUE(missing_choice.has_value() && plain_choice.has_value());
  // Bin 1 is the last branch, which is where ties between equal join scores resolve.
  EXPECT_EQ(missing_choice->missing_branch_bin, std::optional<std::uint16_t>(1));
  // Compared exactly, not within rounding: a weight of 0 must leave every branch sum unchanged.
  EXPECT_EQ(missing_choice->score, plain_choice->score);

  // The whole tree trains, and the weightless row ends in branch 1.
  const DecisionTreeClassifier tree = train(with_missing, TreeType::Id3, options, Criterion::Gini);
  const auto& nodes = standard(tree).nodes;
  // branches pair each bin with a node index in the arena, so the missing child must be the very
  // node of branch 1.
  const auto& root = std::get<TreeNode::MultiwaySplit>(nodes[standard(tree).root].value);
  ASSERT_TRUE(root.missing_child.has_value());
  EXPECT_EQ(*root.missing_child, root.branches[1].second);
}

// ---------------------------------------------------------------------------------------------
// Ranking.

// Two features in an exclusive-or with the classes, a third that alone separates best: greedy picks
// the third, a look one level ahead sees that the pair separates perfectly.
ClassTable exclusive_or_table() {
  // The class is the exclusive-or of features 0 and 1. With Gini the root impurity is 0.48 (6 rows
  // against 4). Feature 2 leaves a pure 4-row branch and a 6-row branch of impurity 4/9, so its
  // gain is about 0.213. Features 0 and 1 each gain only about 0.013.
  return ClassTable({ClassTable::numeric({0, 0, 0, 0, 1, 1, 1, 1, 1, 1}),
                     ClassTable::numeric({0, 0, 1, 1, 0, 0, 1, 1, 1, 1}),
                     ClassTable::numeric({0, 0, 0, 0, 0, 0, 1, 1, 1, 1})},
                    {0, 0, 1, 1, 1, 1, 0, 0, 0, 0});
}

// Ranks the three root candidates under several limit settings and checks each ranking against a
// one-level look-ahead built by hand. The ranked entries keep the input order of the choices.
TEST(MultiwayRanking, TopChoicesAddTheirBranchesBestScores) {
  const ClassTable table = exclusive_or_table();
  const std::vector<std::size_t> classes = class_indices_of(table);
  DecisionTreeOptions options;
  const ClassificationLearnerContext context{options, table, classes, 2, nullptr, TreeType::Id3, Criterion::Gini};
  const std::vector<std::size_t> rows = all_rows(table);
  std::vector<MultiwaySplitChoice> choices;
  for (std::size_t feature = 0; feature < 3; ++feature) {
    // Each feature has two weighted bins over these rows, so each call returns a choice.
    choices.push_back(*score_multiway_split_choice(context, feature, rows, false));
  }
  // Feature 0's gain of about 0.013 is small but positive, so the look-ahead cases do not rest on
  // a zero score.
  ASSERT_GT(choices[0].score, 0.0);

  // The look one level ahead by hand: per branch, the best score of any feature over its rows.
  const auto ahead = [&](const MultiwaySplitChoice& choice, double weight) {
    // Partitioning reorders rows in place, so it runs on a copy, and each branch is read as a span
    // over that copy.
    std::vector<std::size_t> copy = rows;
    double sum = 0.0;
    // No missing branch is passed, since the table has no missing values.
    for (const MultiwayBranchRange& range : partition_rows_for_multiway_split(
             table, choice.feature_index, choice.branch_bins, false, 0, copy)) {
      const std::span<const std::size_t> branch(copy.data() + range.start, range.end - range.start);
      // A branch where no feature returns a choice, such as a pure branch, adds 0.
      double best = 0.0;
      for (std::size_t feature = 0; feature < 3; ++feature) {
        if (const auto inner = score_multiway_split_choice(context, feature, branch, false)) {
          best = std::max(best, inner->score);
        }
      }
      sum += best;
    }
    // For feature 0, feature 1 separates both of its branches completely, so the sum is their full
    // impurities. Under feature 2 the pure branch adds nothing, and the mixed branch can only be
    // split in part. That is why feature 0 overtakes feature 2 once the sum is added.
    return choice.score + weight * sum;
  };

  // The limits change the second value from 1 (plain scores) to 2 (one level ahead), set the
  // weight on the branch sum as the third value, and in the last case set the fifth value to 1.
  // expected holds one ranking per choice, in input order.
  struct Case {
    std::string name;
    RankingLimits limits;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"greedy ranks by score", {true, 1, 1.0, 1, 8}, {choices[0].score, choices[1].score, choices[2].score}},
      {"lookahead ranks every top choice",
       {true, 2, 1.0, 1, 8},
       {ahead(choices[0], 1.0), ahead(choices[1], 1.0), ahead(choices[2], 1.0)}},
      {"half weight", {true, 2, 0.5, 1, 8}, {ahead(choices[0], 0.5), ahead(choices[1], 0.5), ahead(choices[2], 0.5)}},
      {"weight 0 keeps the scores", {true, 2, 0.0, 1, 8}, {choices[0].score, choices[1].score, choices[2].score}},
      // Feature 2 scores best, so it alone is looked ahead; the others keep their scores even though
      // their look ahead would rank higher.
      {"outside the top set", {true, 2, 1.0, 1, 1}, {choices[0].score, choices[1].score, ahead(choices[2], 1.0)}},
  };
  // These assertions make the last case meaningful: feature 2 alone fills a top set of one, yet
  // feature 0 would outrank it if it were looked ahead.
  ASSERT_GT(choices[2].score, choices[0].score);
  ASSERT_GT(ahead(choices[0], 1.0), ahead(choices[2], 1.0));
  for (const Case& c : cases) {
    const auto ranked = rank_multiway_split_choices_with_limits(context, rows, 0, TreeType::Id3, choices, c.limits);
    ASSERT_EQ(ranked.size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ranked[i].choice, choices[i]) << c.name;
      EXPECT_DOUBLE_EQ(ranked[i].ranking, c.expected[i]) << c.name << ", choice " << i;
    }
  }
}

TEST(MultiwayRanking, PureBranchesAddNothing) {
  // Bins 0, 1 and 2 each hold a single class, so no branch has a split with positive gain, and the
  // ranking must equal the choice's own score exactly.
  const ClassTable table({ClassTable::numeric({0, 0, 1, 1, 2})}, {0, 0, 1, 1, 0});
  const std::vector<std::size_t> classes = class_indices_of(table);
  DecisionTreeOptions options;
  const ClassificationLearnerContext context{options, table, classes, 2, nullptr, TreeType::Id3, Criterion::Gini};
  const auto choice = score_multiway_split_choice(context, 0, all_rows(table), false);
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(multiway_split_recursive_ranking_score(context, all_rows(table), 0, TreeType::Id3, *choice,
                                                   {true, 3, 1.0, 4, 8}),
            choice->score);
}

TEST(MultiwayRanking, LookaheadChangesTheChosenRoot) {
  const ClassTable table = exclusive_or_table();
  DecisionTreeOptions options;
  options.max_depth = 3;
  // The lambda changes the captured options in place, so each call keeps max_depth 3 and sets the
  // same look-ahead depth of 2.
  const auto root_feature = [&](TreeBuilder builder) {
    options.builder = builder;
    options.lookahead_depth = 2;
    const DecisionTreeClassifier tree = train(table, TreeType::Id3, options, Criterion::Gini);
    return std::get<TreeNode::MultiwaySplit>(standard(tree).nodes[standard(tree).root].value).feature_index;
  };
  // Greedy takes the best single-level score (feature 2). The look-ahead and optimal builders see
  // the exclusive-or pair and start with feature 0, whose numbers match feature 1's.
  EXPECT_EQ(root_feature(TreeBuilder::Greedy), 2u);
  EXPECT_EQ(root_feature(TreeBuilder::Lookahead), 0u);
  EXPECT_EQ(root_feature(TreeBuilder::Optimal), 0u);
}

// ---------------------------------------------------------------------------------------------
// The builder.

TEST(MultiwayBuilder, ArenaIsPostOrderWithTheRootLast) {
  // expected_nodes is the whole arena in order, and expected_root is the root's index. Leaves
  // carry the class weights of their rows, such as {2.0, 0.0}. A split's branches pair each bin
  // with the arena index of its child.
  struct Case {
    std::string name;
    ClassTable table;
    std::size_t max_depth = 8;
    std::vector<TreeNode> expected_nodes;
    std::size_t expected_root = 0;
  };
  // Feature 0 isolates a pure branch; feature 1 then splits the other branch.
  const ClassTable two_levels({ClassTable::numeric({0, 0, 0, 1, 1, 1, 1}), ClassTable::numeric({0, 0, 0, 0, 0, 1, 1})},
                              {0, 0, 0, 1, 1, 0, 0});
  // There are 5 rows of class 0 and 2 of class 1, so the root entropy is about 0.863. Feature 0's
  // pure 3-row branch leaves a 4-row branch of entropy 1 and weight 4/7, so its gain is about
  // 0.292.
  const double entropy_root = -(5.0 / 7.0) * std::log2(5.0 / 7.0) - (2.0 / 7.0) * std::log2(2.0 / 7.0);
  // In the second case the first root branch becomes node 0. The other branch's subtree fills
  // nodes 1 to 3 (its two leaves, then its split), and the root lands at index 4, after all its
  // children. With max_depth 1 that branch stays a leaf of weights {2, 2}. The last case is an
  // exclusive-or over one feature, which gains 0, so the root is the only node.
  const std::vector<Case> cases = {
      {"two leaves then the root",
       ClassTable({ClassTable::numeric({3, 3, 5, 5})}, {0, 0, 1, 1}),
       8,
       {TreeNode::Leaf{0, 2, {2.0, 0.0}}, TreeNode::Leaf{1, 2, {0.0, 2.0}},
        TreeNode::MultiwaySplit{0, {{3, 0}, {5, 1}}, std::nullopt, 0, 4, 1.0, 1.0, {2.0, 2.0}}},
       2},
      {"subtrees before their parents",
       two_levels,
       8,
       {TreeNode::Leaf{0, 3, {3.0, 0.0}}, TreeNode::Leaf{1, 2, {0.0, 2.0}}, TreeNode::Leaf{0, 2, {2.0, 0.0}},
        TreeNode::MultiwaySplit{1, {{0, 1}, {1, 2}}, std::nullopt, 0, 4, 1.0, 1.0, {2.0, 2.0}},
        TreeNode::MultiwaySplit{0, {{0, 0}, {1, 3}}, std::nullopt, 0, 7, entropy_root, entropy_root - 4.0 / 7.0,
                                {5.0, 2.0}}},
       4},
      {"max_depth stops the second level",
       two_levels,
       1,
       {TreeNode::Leaf{0, 3, {3.0, 0.0}}, TreeNode::Leaf{0, 4, {2.0, 2.0}},
        TreeNode::MultiwaySplit{0, {{0, 0}, {1, 1}}, std::nullopt, 0, 7, entropy_root, entropy_root - 4.0 / 7.0,
                                {5.0, 2.0}}},
       2},
      {"a best score of 0 is a leaf", ClassTable({ClassTable::numeric({0, 0, 1, 1})}, {0, 1, 0, 1}), 8,
       {TreeNode::Leaf{0, 4, {2.0, 2.0}}}, 0},
  };
  for (const Case& c : cases) {
    DecisionTreeOptions options;
    options.max_depth = c.max_depth;
    // train defaults to entropy, which is why the first case expects impurity and gain of 1.0.
    const DecisionTreeClassifier tree = train(c.table, TreeType::Id3, options);
    const auto& structure = standard(tree);
    EXPECT_EQ(structure.root, c.expected_root) << c.name;
    ASSERT_EQ(structure.nodes.size(), c.expected_nodes.size()) << c.name;
    for (std::size_t i = 0; i < c.expected_nodes.size(); ++i) {
      const auto* split = std::get_if<TreeNode::MultiwaySplit>(&structure.nodes[i].value);
      const auto* expected_split = std::get_if<TreeNode::MultiwaySplit>(&c.expected_nodes[i].value);
      if (split != nullptr && expected_split != nullptr) {
        // Entropy sums are compared within rounding; everything else exactly.
        EXPECT_NEAR(split->impurity, expected_split->impurity, 1e-12) << c.name << ", node " << i;
        EXPECT_NEAR(split->gain, expected_split->gain, 1e-12) << c.name << ", node " << i;
        // Copying the expected impurity and gain into the node lets one equality check cover every
        // other field, including branches and the missing child.
        TreeNode::MultiwaySplit copy = *split;
        copy.impurity = expected_split->impurity;
        copy.gain = expected_split->gain;
        EXPECT_EQ(TreeNode(copy), c.expected_nodes[i]) << c.name << ", node " << i;
      } else {
        EXPECT_EQ(structure.nodes[i], c.expected_nodes[i]) << c.name << ", node " << i;
      }
    }
  }
}

TEST(MultiwayBuilder, FewerRowsThanMinSamplesSplitMakeOneLeaf) {
  // This feature alone separates the classes perfectly, so the single leaf can only come from 4
  // rows falling below min_samples_split 5.
  const ClassTable table({ClassTable::numeric({3, 3, 5, 5})}, {0, 0, 1, 1});
  DecisionTreeOptions options;
  options.min_samples_split = 5;
  const DecisionTreeClassifier tree = train(table, TreeType::C45, options);
  const std::vector<TreeNode> expected = {TreeNode::Leaf{0, 4, {2.0, 2.0}}};
  EXPECT_EQ(standard(tree).nodes, expected);
  EXPECT_EQ(standard(tree).root, 0u);
}

TEST(MultiwayBuilder, GainRatioPrefersFewerBranches) {
  // Both features separate the classes; feature 0 needs four branches, feature 1 two.
  const ClassTable table({ClassTable::numeric({0, 0, 1, 1, 2, 2, 3, 3}), ClassTable::numeric({0, 0, 1, 1, 0, 0, 1, 1})},
                         {0, 0, 1, 1, 0, 0, 1, 1});
  // Both features gain 1 bit of entropy. Split information is log2(4) = 2 for feature 0 and
  // log2(2) = 1 for feature 1, so their gain ratios are 0.5 and 1.
  const auto root_feature = [&](TreeType type) {
    const DecisionTreeClassifier tree = train(table, type, DecisionTreeOptions{});
    return std::get<TreeNode::MultiwaySplit>(standard(tree).nodes[standard(tree).root].value).feature_index;
  };
  EXPECT_EQ(root_feature(TreeType::Id3), 0u);  // equal gains: the earlier candidate
  EXPECT_EQ(root_feature(TreeType::C45), 1u);
}

TEST(MultiwayBuilder, CanaryFilterGuardsTheChoice) {
  // The canary copy separates the classes perfectly; the real feature only partly.
  const ClassTable table({ClassTable::numeric({0, 0, 0, 1, 1, 1}), ClassTable::canary({0, 0, 0, 1, 1, 2}, 0)},
                         {0, 0, 0, 1, 1, 0});
  // The canary separates the classes perfectly, while feature 0 leaves one row of class 0 among
  // the class-1 rows. With top_n(1) the root is expected to be a leaf; with top_n(2) it is
  // expected to split on feature 0.
  const auto root = [&](std::size_t top_n) {
    DecisionTreeOptions options;
    options.canary_filter = core::CanaryFilter::top_n(top_n);
    const DecisionTreeClassifier tree = train(table, TreeType::Id3, options);
    return standard(tree).nodes[standard(tree).root];
  };
  EXPECT_TRUE(std::holds_alternative<TreeNode::Leaf>(root(1).value));
  const TreeNode split = root(2);
  ASSERT_TRUE(std::holds_alternative<TreeNode::MultiwaySplit>(split.value));
  EXPECT_EQ(std::get<TreeNode::MultiwaySplit>(split.value).feature_index, 0u);
}

TEST(MultiwayBuilder, OtherTreeTypesAreBrokenInvariants) {
  const ClassTable table({ClassTable::numeric({3, 3, 5, 5})}, {0, 0, 1, 1});
  const std::vector<std::size_t> classes = class_indices_of(table);
  DecisionTreeOptions options;
  // Only the tree type in the context differs from the setups that train; the builder must reject
  // Cart with InternalFailure.
  const ClassificationLearnerContext context{options, table, classes, 2, nullptr, TreeType::Cart, Criterion::Gini};
  std::vector<TreeNode> arena;
  std::vector<std::size_t> rows = all_rows(table);
  try {
    build_multiway_node_in_place(context, arena, rows, 0);
    ADD_FAILURE() << "cart must not reach the multiway builder";
  } catch (const support::InternalFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("multiway builder only supports id3/c45"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------
// Prediction through the trained tree.

TEST(MultiwayPrediction, MissingValuesFollowTheirTrainingBranchOrStop) {
  // Trained with missing rows (they join branch 1), and without any.
  const ClassTable with_missing({ClassTable::numeric({0, 0, 0, 1, 1, M})}, {0, 0, 0, 1, 1, 1});
  const ClassTable without_missing({ClassTable::numeric({0, 0, 0, 1, 1, 1})}, {0, 0, 0, 1, 1, 1});
  // Rows to predict: bin 0, bin 1, missing, a bin no branch has.
  const ClassTable queries({ClassTable::numeric({0, 1, M, 5})}, {0, 0, 0, 0});

  struct Case {
    std::string name;
    const ClassTable* training;
    std::vector<double> labels;
    std::vector<std::vector<double>> probabilities;
  };
  // Both training tables hold 3 rows of each class at the root. Queries for bins 0 and 1 reach
  // pure leaves. The missing query follows the missing child into branch 1 when there is one.
  // Otherwise it stops at the root, like the unseen bin 5, and takes the root's 0.5/0.5
  // distribution, whose tie is labelled class 0.
  const std::vector<Case> cases = {
      {"missing values take their training branch", &with_missing, {0, 1, 1, 0},
       {{1, 0}, {0, 1}, {0, 1}, {0.5, 0.5}}},
      {"no missing branch: stop at the node", &without_missing, {0, 1, 0, 0}, {{1, 0}, {0, 1}, {0.5, 0.5}, {0.5, 0.5}}},
  };
  for (const Case& c : cases) {
    const DecisionTreeClassifier tree = train(*c.training, TreeType::Id3, DecisionTreeOptions{});
    const auto& root = std::get<TreeNode::MultiwaySplit>(standard(tree).nodes[standard(tree).root].value);
    // Only the table trained with a missing row records a missing child on the root.
    EXPECT_EQ(root.missing_child.has_value(), c.training == &with_missing) << c.name;
    std::vector<double> labels;
    predict_classifier_tree_rows(tree, queries, 0, queries.n_rows(), labels);
    EXPECT_EQ(labels, c.labels) << c.name;
    std::vector<std::vector<double>> probabilities;
    predict_classifier_tree_probabilities(tree, queries, 0, queries.n_rows(), probabilities);
    EXPECT_EQ(probabilities, c.probabilities) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Determinism.

// A deterministic pseudo-random table: numeric and binary features with missing values, one canary
// round, three classes that depend on the features.
ClassTable mixed_table(std::size_t n, bool direct_storage) {
  // All four columns are filled row by row from one generator, so each row draws its values in a
  // fixed order. Changing any draw shifts every later value, but the table stays reproducible, and
  // that is all the determinism test needs.
  std::vector<ClassTable::Column> columns(4);
  std::vector<double> targets;
  std::uint64_t state = 0x243F6A8885A308D3ULL;
  // A 64-bit linear congruential step. The value drawn is the upper 31 bits, left after shifting
  // out 33, reduced modulo the bound, so it lies in [0, bound).
  const auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  for (std::size_t row = 0; row < n; ++row) {
    const auto a = static_cast<std::uint16_t>(next(9));  // 8 is missing
    const auto b = static_cast<std::uint16_t>(next(4));
    const auto c = static_cast<std::uint16_t>(next(3));  // binary, 2 missing
    const auto d = static_cast<std::uint16_t>(next(6));
    columns[0].bins.push_back(a);
    columns[1].bins.push_back(b);
    columns[2].bins.push_back(c);
    columns[3].bins.push_back(d);
    // When noise is 0 (one row in five on average) the class is drawn uniformly. Otherwise it is
    // (a < 4) + (c == 1), which is already 0, 1 or 2, so the modulo never changes it. The extra
    // draw happens only for noisy rows.
    const std::size_t noise = next(5);
    targets.push_back(static_cast<double>(noise == 0 ? next(3) : ((a < 4 ? 1u : 0u) + (c == 1 ? 1u : 0u)) % 3));
  }
  columns[2].binary = true;
  // Canary columns follow the four real ones, which is why the strategies below are sized from the
  // table's binned_feature_count rather than 4.
  tree::testing::append_reversed_canaries(columns);
  return ClassTable(std::move(columns), std::move(targets), {}, direct_storage);
}

TEST(MultiwayLearner, SameTreeForAnyThreadCountBuilderOrMissingValueStrategy) {
  // Enough rows that the upper nodes score their candidates in the pool.
  const ClassTable table = mixed_table(2500, true);
  const ClassTable cells = mixed_table(2500, false);
  auto pool = support::Pool::create(8);
  ASSERT_TRUE(pool.has_value());
  // Each tree type is tried with every builder. Depth 3, look-ahead depth 2, top-k 2 and beam
  // width 2 keep each search small while still exercising it.
  for (const TreeType type : {TreeType::Id3, TreeType::C45}) {
    for (const TreeBuilder builder :
         {TreeBuilder::Greedy, TreeBuilder::Lookahead, TreeBuilder::Beam, TreeBuilder::Optimal}) {
      const std::string name = std::string(core::lowercase_name(type)) + " " + std::string(core::lowercase_name(builder));
      DecisionTreeOptions options;
      options.max_depth = 3;
      options.builder = builder;
      options.lookahead_depth = 2;
      options.lookahead_top_k = 2;
      options.beam_width = 2;
      options.canary_filter = core::CanaryFilter::top_n(4);
      const DecisionTreeClassifier serial = train(table, type, options, Criterion::Entropy, nullptr);
      // A tree of more than one node keeps the comparisons below from passing on a bare leaf.
      EXPECT_GT(standard(serial).nodes.size(), 1u) << name;
      // With the pool, the whole classifier must equal the serial one, not only its structure.
      EXPECT_EQ(train(table, type, options, Criterion::Entropy, pool->get()), serial) << name << ", 8 threads";
      EXPECT_EQ(train(cells, type, options, Criterion::Entropy, pool->get()).structure, serial.structure)
          << name << ", cell reads";
      // The multiway learner routes missing values by its own search under either strategy.
      for (const core::MissingValueStrategy strategy :
           {core::MissingValueStrategy::Heuristic, core::MissingValueStrategy::Optimal}) {
        DecisionTreeOptions with_strategy = options;
        // assign gives every binned feature the same strategy, and the resulting structure must
        // still equal the serial run's.
        with_strategy.missing_value_strategies.assign(table.binned_feature_count(), strategy);
        EXPECT_EQ(train(table, type, with_strategy, Criterion::Entropy, pool->get()).structure, serial.structure)
            << name << ", strategy " << core::lowercase_name(strategy);
      }
    }
  }
}

}  // namespace
}  // namespace veltrane::classifier
