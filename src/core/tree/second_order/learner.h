#pragma once

// The second-order regression tree learner: one tree fitted to per-row gradients and hessians of
// a loss, as one stage of a gradient-boosted model. Leaves predict the Newton step -G/(H + lambda)
// of their rows; splits are chosen by the gain in the score G^2/(2(H + lambda)). The table supplies
// only the binned columns: its targets and weights are already folded into the gradients and
// hessians. Cart and randomized trees grow node by node, one level at a time; oblivious trees grow
// one shared split per level.

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/config.h"
#include "core/tree/error.h"
#include "core/tree/grower.h"
#include "core/tree/partition.h"
#include "core/tree/regressor.h"
#include "core/tree/second_order/context.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::second_order {

struct SecondOrderTreeResult {
  regressor::DecisionTreeRegressor tree;
  // The root stayed a leaf because every inspected candidate was a canary (node trees: the root
  // node; oblivious trees: the first level). False whenever the root is a leaf for another reason.
  bool root_canary_blocked = false;
};

struct RowListValues;

// Grows one tree after checking, in this order: rows present, one gradient and one hessian per
// row, the three second-order options finite and not below 0, every gradient finite, every
// hessian finite and not below 0 (-0.0 passes). `pool` null: everything runs on the calling
// thread; the tree is the same either way.
//
// `buffers`, when given, lends a node tree's growth its row-list values and their partition space
// (see `RowListValues`), which it grows as needed and leaves in place for the next tree. A run of
// trees that lends the same buffers to each spares every tree the allocation of those lists, and
// the system the clearing of their fresh pages on first write. The tree is the same either way.
//
// The tree keeps (shares) `feature_preprocessing` when it is given (one entry per real feature, captured
// from the table whose rows `table` presents), else the preprocessing captured from `table`.
std::expected<SecondOrderTreeResult, tree::SecondOrderRegressionTreeError> train_second_order_regressor(
    const data::TableAccess& table, std::span<const double> gradients, std::span<const double> hessians,
    regressor::RegressionTreeKind kind, support::Pool* pool, const SecondOrderRegressionTreeOptions& options,
    const core::SharedFeaturePreprocessing* feature_preprocessing = nullptr, RowListValues* buffers = nullptr);

// What the evaluation of a node records.
struct SecondOrderNodeStats {
  std::size_t sample_count = 0;
  double value = 0.0;  // value(G, H) of the node's rows
  double score = 0.0;  // score(G, H) of the node's rows
  // Every candidate the canary filter inspected was a canary.
  bool canary_blocked = false;
};

using StandardNodeEvaluation = tree::NodeEvaluation<tree::SecondOrderHistogramBin, SecondOrderNodeStats>;

// The node tree of cart and randomized: node 0 is the root and every level's children are numbered
// in their parents' order, left before right.
struct StandardGrowth {
  regressor::RegressionTreeStructure::Standard structure;
  bool root_canary_blocked = false;
};

StandardGrowth train_standard_structure(const SecondOrderLearnerContext& context, RowListValues* buffers = nullptr);

// Statistics and the chosen split of the node holding `rows` at `depth`. `histograms` (the node's,
// when its parent derived them) are used instead of building them, and `sums` (the sums of its
// rows, when they were added while its histograms were built) instead of adding them again. A
// node that may not split has no histograms and no split.
StandardNodeEvaluation evaluate_standard_node(const SecondOrderLearnerContext& context,
                                              std::span<const std::size_t> rows, std::size_t depth,
                                              std::optional<std::vector<SecondOrderHistogram>> histograms,
                                              const GradientSums* sums = nullptr);

// The gradients and hessians of a growing tree in row-list order: entry i belongs to the row at
// position i of the grower's row list. Each partition moves them with the rows, so a node reads
// its values as one contiguous range instead of looking each of its rows up.
struct RowListValues {
  const std::size_t* row_list = nullptr;
  std::unique_ptr<double[]> gradients;
  std::unique_ptr<double[]> hessians;
  // The entries each list has room for: a row list of at most this many rows reuses them.
  std::size_t capacity = 0;
  // Whether the lists hold the tree's gradients and hessians by row (entry r of row r), as the
  // input check leaves them: the growth then takes them as they are.
  bool in_row_order = false;
  // Room for `n` entries in each list, their values undefined when new room was made.
  void reserve(std::size_t n);
  // Where the pooled partitions of large nodes move the rows and values through.
  tree::PartitionSpace partition_space;
};

// The second-order learner's steps of the level-wise grower (`tree::GrowthSteps`): its node
// evaluation and histograms, the shared partition (missing values right), a split above
// `min_gain_to_split`, and leaf and split nodes holding the Newton values. A leaf made at the root
// because the canary filter blocked it is recorded. With `values`, nodes read their gradients and
// hessians from there (see `RowListValues`); the sums and histograms are the same bits.
struct SecondOrderGrowth {
  using Bin = tree::SecondOrderHistogramBin;
  using Stats = SecondOrderNodeStats;
  using Node = regressor::RegressionNode;

  const SecondOrderLearnerContext& context;
  bool root_canary_blocked = false;
  RowListValues* values = nullptr;

  const data::TableAccess& table() const { return context.table; }
  const tree::DecisionTreeOptions& options() const { return context.options; }
  support::Pool* pool() const { return context.pool; }
  double min_split_gain() const { return context.options.min_gain_to_split; }
  void follow_row_list(std::span<const std::size_t> row_list);
  StandardNodeEvaluation evaluate(std::span<const std::size_t> rows, std::size_t depth,
                                  std::optional<std::vector<SecondOrderHistogram>> histograms,
                                  support::Pool* work_pool) const {
    return evaluate(rows, depth, std::move(histograms), work_pool, nullptr);
  }
  StandardNodeEvaluation evaluate(std::span<const std::size_t> rows, std::size_t depth,
                                  std::optional<std::vector<SecondOrderHistogram>> histograms,
                                  support::Pool* work_pool, const GradientSums* sums) const;
  std::vector<SecondOrderHistogram> build_histograms(std::span<const std::size_t> rows,
                                                     support::Pool* work_pool) const {
    GradientSums unused;
    return build_histograms(rows, work_pool, unused);
  }
  std::vector<SecondOrderHistogram> build_histograms(std::span<const std::size_t> rows, support::Pool* work_pool,
                                                     GradientSums& sums) const;
  // The sums of `rows` (a range of the row list) in row-list order, as the evaluation adds them.
  GradientSums row_totals(std::span<const std::size_t> rows) const;
  std::size_t partition(const tree::StandardSplitChoice& choice, std::span<std::size_t> rows) const;
  Node leaf_node(StandardNodeEvaluation& evaluation, const tree::ActiveNode<Bin>& node);
  Node split_node(StandardNodeEvaluation& evaluation, const tree::ActiveNode<Bin>& node, std::size_t left_child);

 private:
  // Where `rows` (a range of the row list) starts in it.
  std::size_t offset_of(std::span<const std::size_t> rows) const {
    return static_cast<std::size_t>(rows.data() - values->row_list);
  }
};

static_assert(tree::GrowthSteps<SecondOrderGrowth>);
static_assert(tree::KeepsRowTotals<SecondOrderGrowth>);
static_assert(tree::AddsRowTotals<SecondOrderGrowth>);
static_assert(tree::FollowsRowList<SecondOrderGrowth>);

}  // namespace veltrane::second_order
