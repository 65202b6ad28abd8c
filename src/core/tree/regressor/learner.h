#pragma once

// The regression tree learner: target checks, the choice between the node-tree, oblivious and
// multi-target paths, and the node tree of the cart and randomized kinds, grown one level at a time
// by the shared grower with histograms (criterion mean) or from the rows themselves (criterion
// median).

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/config.h"
#include "core/tree/error.h"
#include "core/tree/grower.h"
#include "core/tree/options.h"
#include "core/tree/regressor.h"
#include "core/tree/regressor/context.h"
#include "core/tree/regressor/split_scoring.h"
#include "core/tree/split_choice.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::regressor {

// What the evaluation of a regression node records.
struct RegressionNodeStats {
  std::optional<double> variance;  // absent when the node's weights sum to 0
  double value = 0.0;              // weighted mean (mean) or unweighted median (median)
  double impurity = 0.0;
};

using RegressionNodeEvaluation = tree::NodeEvaluation<tree::RegressionHistogramBin, RegressionNodeStats>;

// Grows one regression tree. Fails on an empty table and on the first NaN or infinite target.
// Cart and randomized trees of a table with two or more targets under criterion mean predict every
// target; oblivious trees, and median trees, use the first target alone. `criterion` is Mean or
// Median (anything else is a broken invariant). `pool` null: everything runs on the calling
// thread; the tree is the same either way.
// A member of an ensemble takes the preprocessing its `ensemble` parts give.
std::expected<DecisionTreeRegressor, tree::DecisionTreeError> train_regressor(
    const data::TableAccess& table, RegressionTreeKind kind, core::Criterion criterion, support::Pool* pool,
    const tree::DecisionTreeOptions& options, const tree::EnsembleMemberParts& ensemble = {});

// The node tree of cart and randomized: node 0 is the root and every level's children are numbered
// in their parents' order, left before right.
RegressionTreeStructure::Standard train_binary_structure(const RegressionLearnerContext& context);

// Value, variance, impurity and the chosen split of the node holding `rows` at `depth`. Under
// criterion mean, `histograms` (the node's, when its parent derived them) are used instead of
// building them; under median they are dropped. A node that may not split has no histograms and
// no split. `sums`, when given, are the node's own sums, added while its histograms were built
// from `rows`; without them a node that builds its histograms here takes them from that build, and
// any other node reads its rows for them.
RegressionNodeEvaluation evaluate_regression_node(const RegressionLearnerContext& context,
                                                  std::span<const std::size_t> rows, std::size_t depth,
                                                  std::optional<std::vector<RegressionHistogram>> histograms,
                                                  const tree::RegressionRowSums* sums = nullptr);

// One histogram per binned column over `rows`, one task per column on the context's pool.
std::vector<RegressionHistogram> build_regression_node_histograms_par(const RegressionLearnerContext& context,
                                                                      std::span<const std::size_t> rows);

// The regressor's steps of the level-wise grower (`tree::GrowthSteps`): its node evaluation and
// histograms, the shared partition, a split at a positive gain, and its leaf and split nodes.
struct RegressionGrowth {
  using Bin = tree::RegressionHistogramBin;
  using Stats = RegressionNodeStats;
  using Node = RegressionNode;

  const RegressionLearnerContext& context;

  const data::TableAccess& table() const { return context.table; }
  const tree::DecisionTreeOptions& options() const { return context.options; }
  support::Pool* pool() const { return context.pool; }
  double min_split_gain() const { return 0.0; }
  RegressionNodeEvaluation evaluate(std::span<const std::size_t> rows, std::size_t depth,
                                    std::optional<std::vector<RegressionHistogram>> histograms,
                                    support::Pool* work_pool) const {
    RegressionLearnerContext on_pool = context;
    on_pool.pool = work_pool;
    return evaluate_regression_node(on_pool, rows, depth, std::move(histograms));
  }
  RegressionNodeEvaluation evaluate(std::span<const std::size_t> rows, std::size_t depth,
                                    std::optional<std::vector<RegressionHistogram>> histograms,
                                    support::Pool* work_pool, const tree::RegressionRowSums* sums) const {
    RegressionLearnerContext on_pool = context;
    on_pool.pool = work_pool;
    return evaluate_regression_node(on_pool, rows, depth, std::move(histograms), sums);
  }
  std::vector<RegressionHistogram> build_histograms(std::span<const std::size_t> rows,
                                                    support::Pool* work_pool) const {
    return tree::build_feature_histograms_parallel(context.table, rows, tree::RegressionRowData{context.targets},
                                                   work_pool);
  }
  std::vector<RegressionHistogram> build_histograms(std::span<const std::size_t> rows, support::Pool* work_pool,
                                                    tree::RegressionRowSums& sums) const {
    return tree::build_feature_histograms_parallel(context.table, rows, tree::RegressionRowData{context.targets},
                                                   work_pool, sums);
  }
  std::size_t partition(const tree::StandardSplitChoice& choice, std::span<std::size_t> rows) const {
    return tree::partition_rows_for_choice(context.table, choice, rows);
  }
  RegressionNode leaf_node(RegressionNodeEvaluation& evaluation, const tree::ActiveNode<Bin>& node) const;
  RegressionNode split_node(RegressionNodeEvaluation& evaluation, const tree::ActiveNode<Bin>& node,
                            std::size_t left_child) const;
};

static_assert(tree::GrowthSteps<RegressionGrowth>);
static_assert(tree::KeepsRowTotals<RegressionGrowth>);

}  // namespace veltrane::regressor
