#include "core/tree/classifier/lookahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/tree/classifier/learner.h"
#include "core/tree/histogram.h"
#include "core/tree/options.h"
#include "core/tree/partition.h"
#include "core/tree/split_node.h"
#include "data/table.h"
#include "data/table_views.h"
#include "layout_table.h"
#include "support/pool.h"
#include "support/rng.h"

namespace veltrane::classifier {
namespace {

using core::TreeBuilder;
using tree::RankedStandardSplitChoice;
using tree::RankingLimits;
using tree::StandardSplitChoice;
using tree::testing::LayoutTable;
using Column = LayoutTable::Column;
using Layout = data::BinnedColumnData::Layout;

double gini(double a, double b) {
  const double t = a + b;
  return 1.0 - ((a / t) * (a / t) + (b / t) * (b / t));
}

// Nine rows over three 0/1 features (numeric bins 0 and 1, cap 4):
//   (0,0,0) class 0 x3; (0,1,1) class 1 x2; (1,0,1) class 1 x2; (1,1,1) class 0 x2.
// f2 has the best gain, f0 and f1 a tiny one, but an f0 (or f1) split leaves children that one
// more split makes pure. An optional canary column holds the class itself, so it outranks all.
struct XorFixture {
  LayoutTable table;
  std::vector<std::size_t> classes = {0, 0, 0, 1, 1, 1, 1, 0, 0};
  tree::DecisionTreeOptions options{};

  explicit XorFixture(bool perfect_canary = false)
      : table(columns(perfect_canary), 4, Layout::U8, perfect_canary ? 1 : 0) {}

  static std::vector<Column> columns(bool perfect_canary) {
    std::vector<Column> result = {
        Column::numeric({0, 0, 0, 0, 0, 1, 1, 1, 1}),
        Column::numeric({0, 0, 0, 1, 1, 0, 0, 1, 1}),
        Column::numeric({0, 0, 0, 1, 1, 1, 1, 1, 1}),
    };
    if (perfect_canary) {
      result.push_back(Column::canary({0, 0, 0, 1, 1, 1, 1, 0, 0}, 2, 0));
    }
    return result;
  }

  ClassificationLearnerContext context() const {
    return {options, table, classes, 2, nullptr, core::TreeType::Cart, core::Criterion::Gini};
  }
  std::vector<std::size_t> rows() const {
    std::vector<std::size_t> all(classes.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    return all;
  }
  std::vector<StandardSplitChoice> root_choices() const {
    const ClassificationLearnerContext ctx = context();
    const std::vector<std::size_t> all = rows();
    const std::vector<double> counts = class_counts(table, all, classes, 2);
    const auto histograms = tree::build_feature_histograms_parallel(table, all, ctx.row_data(), nullptr);
    return node_standard_split_choices(ctx, all, 0, counts, histograms, nullptr);
  }
  std::vector<RankedStandardSplitChoice> rank(const RankingLimits& limits) const {
    return rank_standard_split_choices_with_limits(context(), rows(), 0, root_choices(), limits);
  }
};

TEST(RankStandardSplitChoices, OnlyTheTopSetGetsARecursiveScore) {
  const XorFixture fixture;
  const std::vector<StandardSplitChoice> choices = fixture.root_choices();
  ASSERT_EQ(choices.size(), 3u);
  ASSERT_GT(choices[2].gain(), choices[0].gain());  // f2 leads on its own gain
  ASSERT_EQ(choices[0].gain(), choices[1].gain());

  // Top 1: only f2 looks ahead; f0 keeps its base score though its lookahead would be far higher.
  const auto top_one = fixture.rank({true, 2, 1.0, 1, 1});
  EXPECT_EQ(top_one[0].ranking, choices[0].gain());
  EXPECT_EQ(top_one[1].ranking, choices[1].gain());
  EXPECT_GT(top_one[2].ranking, choices[2].gain());

  const auto top_three = fixture.rank({true, 2, 1.0, 1, 3});
  EXPECT_GT(top_three[0].ranking, top_three[2].ranking);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    EXPECT_EQ(top_three[i].choice, choices[i]) << i;  // rankings come back in the order of the choices
  }
}

TEST(RankStandardSplitChoices, LookaheadWeightZeroRanksByTheBaseScore) {
  const XorFixture fixture;
  const std::vector<StandardSplitChoice> choices = fixture.root_choices();
  const auto ranked = fixture.rank({true, 3, 0.0, 1, 3});
  ASSERT_EQ(ranked.size(), choices.size());
  for (std::size_t i = 0; i < choices.size(); ++i) {
    EXPECT_EQ(ranked[i].ranking, choices[i].gain()) << i;
  }
}

TEST(StandardSplitRecursiveRankingScore, BoundedByTheRemainingLevels) {
  const XorFixture fixture;
  const StandardSplitChoice f0 = fixture.root_choices()[0];
  const double s = f0.gain();
  // The f0 children (5 and 4 rows) each become pure with one more split, so their best score is
  // their own impurity; the levels below add nothing.
  const double one_more_level = s + 0.5 * (gini(3.0, 2.0) + gini(2.0, 2.0));
  struct Case {
    std::string name;
    RankingLimits limits;
    double expected;
  };
  const std::vector<Case> cases = {
      {"greedy: the node's own level", {true, 1, 0.5, 1, 8}, s},
      {"two levels", {true, 2, 0.5, 1, 8}, one_more_level},
      {"three levels", {true, 3, 0.5, 1, 8}, one_more_level},
      {"beam over two levels", {true, 2, 0.5, 3, 8}, one_more_level},
      {"unlimited", {false, 0, 0.5, 1, 3}, one_more_level},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(standard_split_recursive_ranking_score(fixture.context(), fixture.rows(), 0, f0, c.limits),
                     c.expected)
        << c.name;
  }
  // One level below max_depth the children are not looked at.
  XorFixture shallow;
  shallow.options.max_depth = 1;
  EXPECT_EQ(standard_split_recursive_ranking_score(shallow.context(), shallow.rows(), 0, f0, {true, 3, 0.5, 1, 8}), s);
}

TEST(BestStandardSplitRecursiveScore, NodesThatCannotSplitScoreZero) {
  const XorFixture fixture;
  const std::vector<std::size_t> pure = {0, 1, 2};
  const std::vector<std::size_t> all = fixture.rows();
  EXPECT_EQ(best_standard_split_recursive_score(fixture.context(), pure, 0, {true, 3, 1.0, 1, 8}), 0.0);
  EXPECT_EQ(best_standard_split_recursive_score(fixture.context(), {}, 0, {true, 3, 1.0, 1, 8}), 0.0);
  EXPECT_EQ(best_standard_split_recursive_score(fixture.context(), all, 0, {true, 0, 1.0, 1, 8}), 0.0);
  EXPECT_EQ(best_standard_split_recursive_score(fixture.context(), all, 8, {true, 3, 1.0, 1, 8}), 0.0);
  XorFixture large_split = fixture;
  large_split.options.min_samples_split = 10;
  EXPECT_EQ(best_standard_split_recursive_score(large_split.context(), all, 0, {true, 3, 1.0, 1, 8}), 0.0);
}

TEST(BestStandardSplitRecursiveScore, TheCanaryFilterBoundsTheBeam) {
  // The canary holds the class itself and ranks first; f2 is the best real choice.
  XorFixture fixture(true);
  const std::vector<StandardSplitChoice> choices = fixture.root_choices();
  ASSERT_EQ(choices.size(), 4u);
  ASSERT_EQ(choices[3].guard_feature(), 3u);
  const RankingLimits greedy = {true, 1, 1.0, 4, 8};

  fixture.options.canary_filter = core::CanaryFilter::top_n(1);
  EXPECT_EQ(best_standard_split_recursive_score(fixture.context(), fixture.rows(), 0, greedy), 0.0);
  fixture.options.canary_filter = core::CanaryFilter::top_n(2);
  EXPECT_EQ(best_standard_split_recursive_score(fixture.context(), fixture.rows(), 0, greedy), choices[2].gain());
}

TEST(TrainClassifier, LookaheadSeesPastTheGreedyChoice) {
  // The same nine rows as a training table: targets are the classes.
  struct Case {
    TreeBuilder builder;
    std::size_t root_feature;
  };
  const std::vector<Case> cases = {
      {TreeBuilder::Greedy, 2},
      {TreeBuilder::Lookahead, 0},
      {TreeBuilder::Beam, 0},
      {TreeBuilder::Optimal, 0},
  };
  // The same nine rows as a training table (0/1 values: binary columns, false rows left).
  const XorFixture fixture;
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t r = 0; r < fixture.classes.size(); ++r) {
    rows.push_back({static_cast<double>(fixture.table.binned_value(0, r)),
                    static_cast<double>(fixture.table.binned_value(1, r)),
                    static_cast<double>(fixture.table.binned_value(2, r))});
    targets.push_back(static_cast<double>(fixture.classes[r]));
  }
  const auto table = data::Table::with_options(rows, targets, 0, data::NumericBins::fixed(16));
  ASSERT_TRUE(table.has_value());
  for (const Case& c : cases) {
    tree::DecisionTreeOptions options;
    options.builder = c.builder;
    options.lookahead_depth = 2;
    const auto tree = train_classifier(*table, core::TreeType::Cart, core::Criterion::Gini, nullptr, options);
    ASSERT_TRUE(tree.has_value()) << core::lowercase_name(c.builder);
    const auto& nodes = std::get<TreeStructure::Standard>(tree->structure.value).nodes;
    const auto* root = std::get_if<TreeNode::BinarySplit>(&nodes[0].value);
    ASSERT_NE(root, nullptr) << core::lowercase_name(c.builder);
    EXPECT_EQ(root->feature_index, c.root_feature) << core::lowercase_name(c.builder);
    // The recorded gain is the split's own score, never its ranking.
    EXPECT_LT(root->gain, 0.25) << core::lowercase_name(c.builder);
  }
}


// Rows of three classes over a continuous feature with missing values, a second continuous one, a
// six-valued and a binary feature, with one canary round and some label noise: enough for lookahead
// trees whose children split unevenly.
struct NoisyClasses {
  std::optional<data::Table> table;
  std::vector<std::size_t> classes;

  explicit NoisyClasses(std::size_t n = 300) {
    auto rng = support::ChaCha12Rng::seed_from_u64(7);
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (std::size_t r = 0; r < n; ++r) {
      const double a = static_cast<double>(rng.bounded_u32(1000)) / 100.0;
      const double b = static_cast<double>(rng.bounded_u32(1000)) / 100.0;
      const double c = static_cast<double>(rng.bounded_u32(6));
      const double d = static_cast<double>(rng.bounded_u32(2));
      const double signal = a + 0.5 * b + c + 3.0 * d;
      std::size_t label = signal < 8.0 ? 0 : (signal < 13.0 ? 1 : 2);
      if (rng.bounded_u32(8) == 0) {
        label = rng.bounded_u32(3);
      }
      rows.push_back({rng.bounded_u32(20) == 0 ? std::nan("") : a, b, c, d});
      targets.push_back(static_cast<double>(label));
      classes.push_back(label);
    }
    auto built = data::Table::with_options(std::move(rows), std::move(targets), 1, data::NumericBins::fixed(16));
    EXPECT_TRUE(built.has_value());
    table.emplace(std::move(*built));
  }
};

tree::DecisionTreeOptions deep_options(TreeBuilder builder, std::size_t max_depth, std::size_t lookahead_depth) {
  tree::DecisionTreeOptions options;
  options.builder = builder;
  options.max_depth = max_depth;
  options.lookahead_depth = lookahead_depth;
  options.lookahead_top_k = 3;
  options.beam_width = 2;
  options.canary_filter = core::CanaryFilter::top_n(2);
  return options;
}

struct DeepCase {
  std::string name;
  tree::DecisionTreeOptions options;
};

std::vector<DeepCase> deep_cases() {
  tree::DecisionTreeOptions sampled = deep_options(TreeBuilder::Lookahead, 5, 3);
  sampled.max_features = 1;
  sampled.seed = 3;
  return {
      {"lookahead depth 3", deep_options(TreeBuilder::Lookahead, 5, 3)},
      {"beam depth 3", deep_options(TreeBuilder::Beam, 5, 3)},
      {"optimal depth 3", deep_options(TreeBuilder::Optimal, 3, 1)},
      {"lookahead with sampled features", sampled},
  };
}

TEST(RankNodeSplitChoices, SiblingHistogramsAndThreadsRankAsRowsDo) {
  // With unit weights the search derives each larger child's histograms from its parent's and its
  // sibling's; weights that are all 1.0 take every histogram from rows. Both, on any number of
  // threads, give the same rankings bit for bit.
  // The larger table's nodes are large enough to be counted into interleaved tables.
  for (const std::size_t n : {std::size_t{300}, std::size_t{20000}}) {
  const NoisyClasses data(n);
  const data::Table& table = *data.table;
  const data::WeightedTable ones(std::vector<double>(table.n_rows(), 1.0), table);
  std::vector<std::size_t> rows(table.n_rows());
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  // Rows in the scrambled order a partition leaves behind.
  std::reverse(rows.begin() + 100, rows.end());
  const auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  for (DeepCase c : deep_cases()) {
    if (n > 300) {
      c.options.max_depth = std::min<std::size_t>(c.options.max_depth, 3);
    }
    const auto rank = [&](const data::TableAccess& t, support::Pool* on, bool row_table = false) {
      ClassificationLearnerContext context{
          c.options, t, data.classes, 3, on, core::TreeType::Cart, core::Criterion::Gini};
      const std::optional<SearchRowTable> packed = row_table ? search_row_table(context) : std::nullopt;
      context.search_rows = packed.has_value() ? &*packed : nullptr;
      const std::vector<double> counts = class_counts(t, rows, data.classes, 3);
      const auto histograms = tree::build_feature_histograms_parallel(t, rows, context.row_data(), nullptr);
      return rank_node_split_choices(context, rows, 0, node_candidate_features(context, rows, 0), counts, histograms,
                                     std::nullopt, on);
    };
    const std::vector<RankedStandardSplitChoice> from_rows = rank(ones, nullptr);
    ASSERT_GE(from_rows.size(), 2u) << c.name;
    EXPECT_EQ(rank(table, nullptr), from_rows) << c.name;
    EXPECT_EQ(rank(table, pool->get()), from_rows) << c.name;
    EXPECT_EQ(rank(ones, pool->get()), from_rows) << c.name;
    // Counted row by row from the search's row table (none with sampled features: the search then
    // builds histograms without counting).
    EXPECT_EQ(rank(table, nullptr, true), from_rows) << c.name;
    EXPECT_EQ(rank(table, pool->get(), true), from_rows) << c.name;
  }
  }
}

TEST(SearchRowTable, CountsNodesLargerThanOneChunkAndOnlyWhereTheSearchReadsIt) {
  // Children of more than 65535 rows are counted from the row table in several chunks.
  const NoisyClasses data(140000);
  const data::Table& table = *data.table;
  const data::WeightedTable ones(std::vector<double>(table.n_rows(), 1.0), table);
  tree::DecisionTreeOptions options = deep_options(TreeBuilder::Optimal, 2, 1);
  const auto grow = [&](const data::TableAccess& t) {
    auto tree = train_classifier(t, core::TreeType::Cart, core::Criterion::Gini, nullptr, options);
    EXPECT_TRUE(tree.has_value());
    return tree.has_value() ? tree->structure : TreeStructure{};
  };
  EXPECT_EQ(grow(table), grow(ones));

  struct Case {
    std::string name;
    TreeBuilder builder;
    std::size_t max_depth;
    std::size_t lookahead_depth;
    bool weighted;
    bool built;
    std::optional<std::size_t> max_features = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"optimal", TreeBuilder::Optimal, 2, 1, false, true},
      {"lookahead", TreeBuilder::Lookahead, 3, 2, false, true},
      {"beam", TreeBuilder::Beam, 3, 2, false, true},
      {"greedy", TreeBuilder::Greedy, 3, 2, false, false},
      {"lookahead of one level", TreeBuilder::Lookahead, 3, 1, false, false},
      {"optimal stump", TreeBuilder::Optimal, 1, 1, false, false},
      {"weighted rows", TreeBuilder::Optimal, 3, 1, true, false},
      {"sampled features", TreeBuilder::Optimal, 3, 1, false, false, 1},
  };
  for (const Case& c : cases) {
    tree::DecisionTreeOptions o = deep_options(c.builder, c.max_depth, c.lookahead_depth);
    o.max_features = c.max_features;
    const data::TableAccess& t = c.weighted ? static_cast<const data::TableAccess&>(ones) : table;
    const ClassificationLearnerContext context{o, t, data.classes, 3, nullptr, core::TreeType::Cart,
                                               core::Criterion::Gini};
    const std::optional<SearchRowTable> packed = search_row_table(context);
    EXPECT_EQ(packed.has_value(), c.built) << c.name;
    if (packed.has_value()) {
      // The class, then every column of the table: all of them are stored one byte per row.
      EXPECT_EQ(packed->width, tree::histogram_column_count(t) + 1) << c.name;
      EXPECT_EQ(packed->bytes[5 * packed->width], data.classes[5]) << c.name;
      EXPECT_EQ(packed->bytes[5 * packed->width + 3], t.binned_value(2, 5)) << c.name;
    }
  }
}

TEST(ChildSearchPath, EqualPathsAtOneDepthSelectTheSameRows) {
  // Two numeric columns (bins 0..7, 8 missing) and a binary one (2 missing), 60 rows.
  auto rng = support::ChaCha12Rng::seed_from_u64(5);
  std::vector<std::uint16_t> a;
  std::vector<std::uint16_t> b;
  std::vector<std::uint16_t> c;
  for (std::size_t r = 0; r < 60; ++r) {
    a.push_back(static_cast<std::uint16_t>(rng.bounded_u32(9)));
    b.push_back(static_cast<std::uint16_t>(rng.bounded_u32(9)));
    c.push_back(static_cast<std::uint16_t>(rng.bounded_u32(3)));
  }
  const LayoutTable table({Column::numeric(a), Column::numeric(b), Column::binary_column(c)}, 8, Layout::U8);
  using tree::MissingBranchDirection;
  const auto split = [](std::size_t feature, std::uint16_t threshold, MissingBranchDirection missing) {
    return tree::BinarySplitChoice{feature, 0.1, threshold, missing};
  };
  constexpr MissingBranchDirection kLeft = MissingBranchDirection::Left;
  constexpr MissingBranchDirection kRight = MissingBranchDirection::Right;
  // A node reached by splits in order: its path and its rows, ascending, as the search keeps them.
  struct Node {
    SearchPath path;
    std::vector<std::size_t> rows;
  };
  using Steps = std::vector<std::pair<tree::BinarySplitChoice, bool>>;  // each split and whether left
  const auto descend = [&](const Steps& steps) {
    Node node{{}, std::vector<std::size_t>(table.n_rows())};
    std::iota(node.rows.begin(), node.rows.end(), std::size_t{0});
    for (const auto& [choice, left] : steps) {
      const std::size_t left_count = tree::partition_rows_for_binary_split_keeping_order(
          table, choice.feature_index, choice.threshold_bin, choice.missing_direction != kLeft, node.rows);
      const auto middle = node.rows.begin() + static_cast<std::ptrdiff_t>(left_count);
      node.rows = left ? std::vector<std::size_t>(node.rows.begin(), middle)
                       : std::vector<std::size_t>(middle, node.rows.end());
      node.path = child_search_path(table, node.path, choice, left);
    }
    return node;
  };

  // The same conditions in another order give the same path; narrowing a column's range twice
  // depends on both thresholds and on where missing rows went.
  const Node ab = descend({{split(0, 5, kLeft), true}, {split(2, 0, kRight), false}});
  const Node ba = descend({{split(2, 0, kRight), false}, {split(0, 5, kLeft), true}});
  EXPECT_EQ(ab.path, ba.path);
  EXPECT_EQ(ab.rows, ba.rows);
  const Node narrow = descend({{split(1, 6, kRight), true}, {split(1, 2, kRight), false}});
  const Node narrow_swapped = descend({{split(1, 2, kRight), false}, {split(1, 6, kRight), true}});
  const Node narrower = descend({{split(1, 4, kRight), true}, {split(1, 2, kRight), false}});
  const Node missing_kept = descend({{split(1, 6, kLeft), true}, {split(1, 2, kRight), false}});
  EXPECT_EQ(narrow.path, narrow_swapped.path);
  EXPECT_EQ(narrow.rows, narrow_swapped.rows);
  EXPECT_NE(narrow.path, narrower.path);
  EXPECT_NE(narrow.path, missing_kept.path);
  EXPECT_NE(narrow.rows, missing_kept.rows);
  // Ranges that leave nothing are written one way: [5, 4] and [7, 3] alike.
  EXPECT_EQ(descend({{split(0, 4, kRight), false}, {split(0, 4, kRight), true}}).path,
            descend({{split(0, 6, kRight), false}, {split(0, 3, kRight), true}}).path);

  // Every pair of nodes three random splits deep: equal paths always select equal rows.
  std::vector<Node> nodes;
  const MissingBranchDirection directions[] = {kLeft, kRight, MissingBranchDirection::Node};
  for (std::size_t i = 0; i < 3000; ++i) {
    Steps steps;
    for (std::size_t d = 0; d < 3; ++d) {
      steps.push_back({split(rng.bounded_u32(3), static_cast<std::uint16_t>(rng.bounded_u32(8)),
                             directions[rng.bounded_u32(3)]),
                       rng.bounded_u32(2) == 0});
    }
    nodes.push_back(descend(steps));
  }
  std::size_t equal_paths = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (std::size_t j = i + 1; j < nodes.size(); ++j) {
      if (nodes[i].path == nodes[j].path) {
        ++equal_paths;
        ASSERT_EQ(nodes[i].rows, nodes[j].rows) << i << " " << j;
      }
    }
  }
  EXPECT_GT(equal_paths, 100u);
}

TEST(TrainClassifier, DeepBuildersGrowTheSameTreeOnAnyNumberOfThreads) {
  const NoisyClasses data;
  const data::Table& table = *data.table;
  const data::WeightedTable ones(std::vector<double>(table.n_rows(), 1.0), table);
  const auto pool = support::Pool::create(4);
  ASSERT_TRUE(pool.has_value());
  for (const DeepCase& c : deep_cases()) {
    const auto grow = [&](const data::TableAccess& t, support::Pool* on) {
      auto tree = train_classifier(t, core::TreeType::Cart, core::Criterion::Gini, on, c.options);
      EXPECT_TRUE(tree.has_value()) << c.name;
      return tree.has_value() ? tree->structure : TreeStructure{};
    };
    const TreeStructure serial = grow(table, nullptr);
    EXPECT_GT(std::get<TreeStructure::Standard>(serial.value).nodes.size(), 7u) << c.name;
    EXPECT_EQ(grow(table, pool->get()), serial) << c.name;
    EXPECT_EQ(grow(ones, nullptr), serial) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::classifier
