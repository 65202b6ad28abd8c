#include "core/tree/grower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/tree/histogram.h"
#include "layout_table.h"
#include "table_fixtures.h"
#include "support/pool.h"

namespace veltrane::tree {
namespace {

using testing::LayoutTable;

// A learner that splits every node at the middle bin of its rows in column 0, with a scripted gain
// per depth, and keeps unit gradients and hessians in its histograms. Its nodes record what the
// grower handed to each step.
struct ScriptedNode {
  bool split = false;
  std::size_t depth = 0;
  std::size_t sample_count = 0;
  std::size_t left_child = 0;
  bool had_histograms = false;  // whether the node's evaluation received its parent's histograms
  bool operator==(const ScriptedNode&) const = default;
};

struct ScriptedStats {
  std::size_t depth = 0;
  bool had_histograms = false;
};

struct ScriptedGrowth {
  using Bin = SecondOrderHistogramBin;
  using Stats = ScriptedStats;
  using Node = ScriptedNode;

  ScriptedGrowth(const data::TableAccess& table, const DecisionTreeOptions& options, std::vector<double> gains,
                 double min_gain, support::Pool* pool = nullptr)
      : table_(table),
        options_(options),
        gain_by_depth(std::move(gains)),
        threshold(min_gain),
        pool_(pool),
        ones(table.n_rows(), 1.0) {}

  const data::TableAccess& table_;
  const DecisionTreeOptions& options_;
  std::vector<double> gain_by_depth;
  double threshold = 0.0;
  support::Pool* pool_ = nullptr;
  std::vector<double> ones;
  std::vector<std::size_t> leaf_depths;  // in the order the grower made the leaves
  // Per split made, in order: its depth and whether its evaluation still held histograms.
  std::vector<std::pair<std::size_t, bool>> split_histograms;

  const data::TableAccess& table() const { return table_; }
  const DecisionTreeOptions& options() const { return options_; }
  support::Pool* pool() const { return pool_; }
  double min_split_gain() const { return threshold; }

  NodeEvaluation<Bin, Stats> evaluate(std::span<const std::size_t> rows, std::size_t depth,
                                      std::optional<NodeHistograms<Bin>> histograms, support::Pool* pool) const {
    NodeEvaluation<Bin, Stats> evaluation{{depth, histograms.has_value()}, std::move(histograms), std::nullopt};
    if (!may_split_by_size(options_, rows.size(), depth) || depth >= gain_by_depth.size()) {
      evaluation.histograms.reset();
      return evaluation;
    }
    std::uint16_t low = std::numeric_limits<std::uint16_t>::max();
    std::uint16_t high = 0;
    for (const std::size_t row : rows) {
      low = std::min(low, table_.binned_value(0, row));
      high = std::max(high, table_.binned_value(0, row));
    }
    if (!evaluation.histograms.has_value()) {
      evaluation.histograms = build_histograms(rows, pool);
    }
    const auto middle = static_cast<std::uint16_t>(low + (high - low) / 2);
    evaluation.split = StandardSplitChoice::axis({0, gain_by_depth[depth], middle});
    return evaluation;
  }
  NodeHistograms<Bin> build_histograms(std::span<const std::size_t> rows, support::Pool* pool) const {
    return build_feature_histograms_parallel(table_, rows, SecondOrderRowData{ones, ones}, pool);
  }
  std::size_t partition(const StandardSplitChoice& choice, std::span<std::size_t> rows) const {
    return partition_rows_for_choice(table_, choice, rows);
  }
  ScriptedNode leaf_node(NodeEvaluation<Bin, Stats>& evaluation, const ActiveNode<Bin>& node) {
    leaf_depths.push_back(node.depth);
    return {false, evaluation.stats.depth, node.end - node.start, 0, evaluation.stats.had_histograms};
  }
  ScriptedNode split_node(NodeEvaluation<Bin, Stats>& evaluation, const ActiveNode<Bin>& node,
                          std::size_t left_child) {
    split_histograms.emplace_back(node.depth, evaluation.histograms.has_value());
    return {true, evaluation.stats.depth, node.end - node.start, left_child, evaluation.stats.had_histograms};
  }
};

static_assert(GrowthSteps<ScriptedGrowth>);

// Eight rows whose column-0 bins are their row numbers, so every middle split halves a node.
LayoutTable eight_rows() {
  return LayoutTable({LayoutTable::Column::numeric({0, 1, 2, 3, 4, 5, 6, 7})}, 8, LayoutTable::Layout::U8);
}

TEST(LevelWiseGrower, NodesAreNumberedByDepthLeftBeforeRightWithSplitsAboveTheGainThreshold) {
  const LayoutTable table = eight_rows();
  DecisionTreeOptions options;
  options.min_samples_split = 3;  // the depth-2 nodes of two rows stay leaves
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ScriptedNode leaf_2{false, 2, 2, 0, false};
  struct Case {
    std::string name;
    std::vector<double> gain_by_depth;
    double threshold;
    std::vector<ScriptedNode> expected;
    std::vector<std::size_t> leaf_depths;
  };
  const std::vector<Case> cases = {
      {"two levels",
       {1.0, 1.0},
       0.0,
       {{true, 0, 8, 1, false},
        {true, 1, 4, 3, true},
        {true, 1, 4, 5, true},
        leaf_2,
        leaf_2,
        leaf_2,
        leaf_2},
       {2, 2, 2, 2}},
      {"a gain equal to the threshold makes a leaf", {1.0, 0.5}, 0.5,
       {{true, 0, 8, 1, false}, {false, 1, 4, 0, true}, {false, 1, 4, 0, true}}, {1, 1}},
      {"a NaN gain makes a leaf", {nan}, -1.0, {{false, 0, 8, 0, false}}, {0}},
  };
  for (const Case& c : cases) {
    ScriptedGrowth growth{table, options, c.gain_by_depth, c.threshold};
    EXPECT_EQ(grow_level_wise(growth), c.expected) << c.name;
    EXPECT_EQ(growth.leaf_depths, c.leaf_depths) << c.name;
  }
}

TEST(LevelWiseGrower, ChildrenThatCannotSplitGetNoHistograms) {
  const LayoutTable table = eight_rows();
  DecisionTreeOptions options;
  options.min_samples_split = 5;  // the root's children, four rows each, cannot split
  const ScriptedGrowth growth{table, options, {1.0}, 0.0};
  SplitWork<SecondOrderHistogramBin> work{growth.build_histograms(testing::all_rows(8), nullptr), 0, 0, 4, 8, 1, 2};
  const std::vector<std::size_t> rows = testing::all_rows(8);
  const auto children = child_active_nodes(growth, std::move(work), rows, nullptr);
  EXPECT_FALSE(children[0].histograms.has_value());
  EXPECT_FALSE(children[1].histograms.has_value());
  EXPECT_EQ(children[1].start, 4u);
  EXPECT_EQ(children[1].depth, 1u);
}

// A split's histograms serve its children's; at the depth limit the children may not split, so the
// grower drops them as soon as the node is evaluated instead of holding a whole level's.
TEST(LevelWiseGrower, SplitsAtTheDepthLimitKeepNoHistograms) {
  const LayoutTable table = eight_rows();
  struct Case {
    std::string name;
    std::size_t max_depth;
    std::vector<std::pair<std::size_t, bool>> expected;
  };
  const std::vector<Case> cases = {
      {"root at the limit", 1, {{0, false}}},
      {"second level at the limit", 2, {{0, true}, {1, false}, {1, false}}},
      {"third level at the limit", 3, {{0, true}, {1, true}, {1, true}, {2, false}, {2, false}, {2, false}, {2, false}}},
  };
  for (const Case& c : cases) {
    DecisionTreeOptions options;
    options.min_samples_split = 2;
    options.max_depth = c.max_depth;
    ScriptedGrowth growth{table, options, {1.0, 1.0, 1.0}, 0.0};
    (void)grow_level_wise(growth);
    EXPECT_EQ(growth.split_histograms, c.expected) << c.name;
  }
}

// Levels with few splits hand each split's columns to the pool; levels with enough splits to keep
// every thread busy build each split's histograms on one thread. Both must grow the serial tree.
TEST(LevelWiseGrower, AnyThreadCountGrowsTheSameTree) {
  struct Case {
    std::string name;
    std::size_t rows;
    std::size_t threads;
    std::vector<double> gain_by_depth;
    std::size_t nodes;
  };
  const std::vector<Case> cases = {
      {"few splits per level", 8, 4, {3.0, 2.0, 1.0}, 15},
      {"levels with more splits than threads", 64, 2, {5.0, 4.0, 3.0, 2.0, 1.0}, 63},
  };
  for (const Case& c : cases) {
    std::vector<std::uint16_t> bins(c.rows);
    std::iota(bins.begin(), bins.end(), std::uint16_t{0});
    const LayoutTable table({LayoutTable::Column::numeric(bins)}, static_cast<std::uint16_t>(c.rows),
                            LayoutTable::Layout::U8);
    DecisionTreeOptions options;
    options.min_samples_split = 2;
    options.max_depth = c.gain_by_depth.size();
    ScriptedGrowth serial{table, options, c.gain_by_depth, 0.0};
    const std::vector<ScriptedNode> expected = grow_level_wise(serial);
    ASSERT_EQ(expected.size(), c.nodes) << c.name;
    auto pool = support::Pool::create(c.threads);
    ASSERT_TRUE(pool.has_value());
    ScriptedGrowth parallel{table, options, c.gain_by_depth, 0.0, pool->get()};
    EXPECT_EQ(grow_level_wise(parallel), expected) << c.name;
    EXPECT_EQ(parallel.leaf_depths, serial.leaf_depths) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::tree
