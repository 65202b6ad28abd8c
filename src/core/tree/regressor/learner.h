#pragma once

// The regression tree learner: target checks, the choice between the node-tree, oblivious and
// multi-target paths, and the node tree of the cart and randomized kinds, grown one level at a time
// with histograms (criterion mean) or from the rows themselves (criterion median).

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/config.h"
#include "core/tree/learner_error.h"
#include "core/tree/regressor.h"
#include "core/tree/regressor/context.h"
#include "core/tree/regressor/split_scoring.h"
#include "core/tree/shared.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::regressor {

// A node waiting to be evaluated: its range [start, end) of the row list and, below the root under
// criterion mean, its histograms (one per binned column).
struct ActiveRegressionNode {
  std::optional<std::vector<RegressionHistogram>> histograms;
  std::size_t node_index = 0;
  std::size_t depth = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The evaluation of one node. A node that may not split has no histograms and no split.
struct RegressionNodeEval {
  std::optional<double> variance;  // absent when the node's weights sum to 0
  std::optional<std::vector<RegressionHistogram>> histograms;
  std::optional<StandardSplitChoice> split;
  double value = 0.0;  // weighted mean (mean) or unweighted median (median)
  double impurity = 0.0;
};

// A split waiting for its children: left rows [start, mid), right rows [mid, end).
struct RegressionSplitWork {
  std::optional<std::vector<RegressionHistogram>> histograms;  // the parent's; absent under median
  std::size_t depth = 0;                                       // the parent's
  std::size_t start = 0;
  std::size_t mid = 0;
  std::size_t end = 0;
  std::size_t left_child = 0;
  std::size_t right_child = 0;
};

// Grows one regression tree. Fails on an empty table and on the first NaN or infinite target.
// Cart and randomized trees of a table with two or more targets under criterion mean predict every
// target; oblivious trees, and median trees, use the first target alone. `criterion` is Mean or
// Median (anything else is a broken invariant). `pool` null: everything runs on the calling
// thread; the tree is the same either way.
std::expected<DecisionTreeRegressor, core::DecisionTreeError> train_regressor(const data::TableAccess& table,
                                                                              RegressionTreeKind kind,
                                                                              core::Criterion criterion,
                                                                              support::Pool* pool,
                                                                              const core::DecisionTreeOptions& options);

// The node tree of cart and randomized: node 0 is the root and every level's children are numbered
// in their parents' order, left before right.
RegressionTreeStructure::Standard train_binary_structure(const RegressionLearnerContext& context);

// Value, variance, impurity and the chosen split of the node holding `rows` at `depth`. Under
// criterion mean, `histograms` (the node's, when its parent derived them) are used instead of
// building them; under median they are dropped.
RegressionNodeEval evaluate_regression_node(const RegressionLearnerContext& context, std::span<const std::size_t> rows,
                                            std::size_t depth,
                                            std::optional<std::vector<RegressionHistogram>> histograms);

// The two children of a split, left first. With parent histograms, the smaller child's are built
// from its rows (the left one when both are equal) and the other's are the parent's minus them;
// children at `max_depth`, which cannot split, get none.
std::array<ActiveRegressionNode, 2> regression_child_active_nodes(RegressionSplitWork work,
                                                                  const RegressionLearnerContext& context,
                                                                  std::span<const std::size_t> row_list);

// One histogram per binned column over `rows`, one task per column on the context's pool.
std::vector<RegressionHistogram> build_regression_node_histograms_par(const RegressionLearnerContext& context,
                                                                      std::span<const std::size_t> rows);

}  // namespace veltrane::regressor
