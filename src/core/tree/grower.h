#pragma once

// The level-wise grower of node trees that every learner shares. It owns the row list, the node
// arena and the frontier; the learner supplies its steps (a struct satisfying `GrowthSteps`):
// evaluating a node, building a node's histograms, partitioning rows by a choice, and making the
// leaf or split node that replaces a node's placeholder. Steps are called directly, never through
// a virtual table, and none of them runs per row inside the grower.
//
// The root is evaluated first. Then one pass handles one depth: on the calling thread and in
// frontier order, each node becomes a leaf or splits: two placeholders are appended for its
// children and the node is replaced. Then every split partitions its rows in place (left rows
// first) and makes and evaluates its children, left before right, all in one task (in parallel
// when the learner has a pool and there are two or more splits). So node 0 is the root and every
// depth's nodes follow the previous depth's, in their parents' order, left child first.
// Every parallel step collects its results by index: the tree does not depend on the thread count.

#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/tree/histogram.h"
#include "core/tree/options.h"
#include "core/tree/split_choice.h"
#include "data/table_access.h"
#include "support/check.h"
#include "support/pool.h"
#include "support/row_chunks.h"

namespace veltrane::tree {

// One histogram per binned column, in column order.
template <class Bin>
using NodeHistograms = std::vector<FeatureHistogram<Bin>>;

// What building a node's histograms from its rows also learned about them, when the learner
// learns anything (see `HistogramRowTotals`).
template <class Bin>
using RowTotals = typename HistogramRowTotals<Bin>::type;

// A node waiting to be evaluated: its range [start, end) of the row list and, below the root, the
// histograms its parent derived for it (absent when the node cannot split or the learner keeps
// none), with the totals of its rows when they were added while its parent derived them.
template <class Bin>
struct ActiveNode {
  std::optional<NodeHistograms<Bin>> histograms;
  std::size_t node_index = 0;
  std::size_t depth = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<RowTotals<Bin>> row_totals;
};

// The evaluation of one node: the learner's statistics of the node, the histograms it keeps for its
// children, and the chosen split (absent when the node may not split or no choice survives).
template <class Bin, class Stats>
struct NodeEvaluation {
  Stats stats{};
  std::optional<NodeHistograms<Bin>> histograms;
  std::optional<StandardSplitChoice> split;
};

// Steps whose histogram building also hands back the totals of the node's rows, and whose
// evaluation takes them instead of reading the rows once more.
template <class Steps>
concept KeepsRowTotals =
    requires(const Steps& steps, std::span<const std::size_t> rows, RowTotals<typename Steps::Bin>& totals,
             const RowTotals<typename Steps::Bin>* given, std::size_t depth,
             std::optional<NodeHistograms<typename Steps::Bin>> histograms) {
      { steps.build_histograms(rows, steps.pool(), totals) } -> std::same_as<NodeHistograms<typename Steps::Bin>>;
      { steps.evaluate(rows, depth, std::move(histograms), steps.pool(), given) }
          -> std::same_as<NodeEvaluation<typename Steps::Bin, typename Steps::Stats>>;
    };

// Steps with histograms and totals whose totals can also be added alone, without histograms. The
// child whose histograms come by subtraction then has its totals added beside the building of its
// sibling's histograms, instead of on its own after them while the pool waits.
template <class Steps>
concept AddsRowTotals = KeepsRowTotals<Steps> && requires(const Steps& steps, std::span<const std::size_t> rows) {
  { steps.row_totals(rows) } -> std::same_as<RowTotals<typename Steps::Bin>>;
};

// Steps that keep values of their own in row-list order (entry i belongs to the row at position i
// of the row list, and their partition moves the values with the rows) are shown the row list once,
// before the root is evaluated, while it holds the rows 0..n-1 in order, so that a node's rows find
// their values by their offset in it.
template <class Steps>
concept FollowsRowList = requires(Steps& steps, std::span<const std::size_t> row_list) {
  steps.follow_row_list(row_list);
};

// A split waiting for its children: left rows [start, mid), right rows [mid, end) of the row list.
template <class Bin>
struct SplitWork {
  std::optional<NodeHistograms<Bin>> histograms;  // the parent's
  std::size_t depth = 0;                          // the parent's
  std::size_t start = 0;
  std::size_t mid = 0;
  std::size_t end = 0;
  std::size_t left_child = 0;
  std::size_t right_child = 0;
};

// What a learner hands the grower. `evaluate` runs on pool workers and must only read; the node
// steps run on the calling thread, one node at a time, and may record what the learner needs
// beyond the arena.
template <class Steps>
concept GrowthSteps = requires(const Steps& steps, Steps& growing, std::span<const std::size_t> rows,
                               std::span<std::size_t> range, std::size_t index,
                               std::optional<NodeHistograms<typename Steps::Bin>> histograms,
                               NodeEvaluation<typename Steps::Bin, typename Steps::Stats>& evaluation,
                               const ActiveNode<typename Steps::Bin>& node, const StandardSplitChoice& choice) {
  typename Steps::Bin;    // the histogram bin of the learner
  typename Steps::Stats;  // the node statistics of its evaluation
  typename Steps::Node;   // the arena's node; a default one is the placeholder of a child
  requires std::default_initializable<typename Steps::Node>;
  { steps.table() } -> std::convertible_to<const data::TableAccess&>;
  { steps.options() } -> std::convertible_to<const DecisionTreeOptions&>;
  { steps.pool() } -> std::same_as<support::Pool*>;
  // A node splits only when its choice's own gain (not its ranking) is greater than this.
  { steps.min_split_gain() } -> std::same_as<double>;
  // The node at `index` depth holding `rows`, with the histograms its parent derived, if any; its
  // own parallel work goes to `pool` when it is not null (the same result either way).
  { steps.evaluate(rows, index, std::move(histograms), steps.pool()) }
      -> std::same_as<NodeEvaluation<typename Steps::Bin, typename Steps::Stats>>;
  // One histogram per binned column over `rows`, on `pool` when it is not null (the same bits either
  // way).
  { steps.build_histograms(rows, steps.pool()) } -> std::same_as<NodeHistograms<typename Steps::Bin>>;
  // Moves the rows going left under `choice` to the front of `range`; returns their count.
  { steps.partition(choice, range) } -> std::same_as<std::size_t>;
  { growing.leaf_node(evaluation, node) } -> std::same_as<typename Steps::Node>;
  // The split node of `node`, whose children are at `index` (left) and `index` + 1 (right).
  { growing.split_node(evaluation, node, index) } -> std::same_as<typename Steps::Node>;
};

// Whether a level of `items` nodes (or splits) runs each one's own work on one thread: with eight
// per pool thread the threads stay busy with whole items, and handing each item's columns to the
// pool as well would only add a fork and a join per item, which outweigh the columns of the small
// nodes of a deep level. With four per thread the splits of one level, whose sizes differ widely,
// left the threads waiting on the largest (a quarter of a boosting tree's fifth level on 4 threads).
inline bool serial_per_item(const support::Pool* pool, std::size_t items) {
  constexpr std::size_t kItemsPerThread = 8;
  return pool != nullptr && items >= kItemsPerThread * pool->thread_count();
}

// Whether a node of `rows` rows at `depth` may split as far as its size and depth tell: a node
// that may not is a leaf whatever its rows hold, so it needs no histograms.
inline bool may_split_by_size(const DecisionTreeOptions& options, std::size_t rows, std::size_t depth) {
  return rows > 0 && depth < options.max_depth && rows >= options.min_samples_split;
}

// The two children of a split, left first. With parent histograms, the smaller child's are built
// from its rows (the left one when both are equal) and the other's are the parent's minus them;
// only children that may split get histograms, and none are made when neither may. Without parent
// histograms neither child gets any. Histograms are built on `pool` when it is not null.
template <GrowthSteps Steps>
std::array<ActiveNode<typename Steps::Bin>, 2> child_active_nodes(const Steps& steps,
                                                                  SplitWork<typename Steps::Bin> work,
                                                                  std::span<const std::size_t> row_list,
                                                                  support::Pool* pool) {
  using Histograms = NodeHistograms<typename Steps::Bin>;
  VELTRANE_CHECK(work.start <= work.mid && work.mid <= work.end && work.end <= row_list.size(),
                 "a split's row ranges must lie inside the row list");
  const std::span<const std::size_t> left_rows = row_list.subspan(work.start, work.mid - work.start);
  const std::span<const std::size_t> right_rows = row_list.subspan(work.mid, work.end - work.mid);
  const std::size_t depth = work.depth + 1;
  const bool left_needed = may_split_by_size(steps.options(), left_rows.size(), depth);
  const bool right_needed = may_split_by_size(steps.options(), right_rows.size(), depth);

  std::optional<Histograms> left;
  std::optional<Histograms> right;
  std::optional<RowTotals<typename Steps::Bin>> left_totals;
  std::optional<RowTotals<typename Steps::Bin>> right_totals;
  const auto build = [&](std::span<const std::size_t> rows, std::optional<RowTotals<typename Steps::Bin>>& totals) {
    if constexpr (KeepsRowTotals<Steps>) {
      totals.emplace();
      return steps.build_histograms(rows, pool, *totals);
    } else {
      return steps.build_histograms(rows, pool);
    }
  };
  // The histograms of `rows`, and beside them the totals of the sibling's rows `other` when the
  // learner adds totals alone: the sibling is evaluated with them in any case.
  using Totals = std::optional<RowTotals<typename Steps::Bin>>;
  const auto build_beside = [&](std::span<const std::size_t> rows, Totals& totals, std::span<const std::size_t> other,
                                Totals& other_totals) {
    if constexpr (AddsRowTotals<Steps>) {
      auto [histograms, added] = support::join(
          pool, [&] { return build(rows, totals); }, [&] { return steps.row_totals(other); });
      other_totals.emplace(std::move(added));
      return std::move(histograms);
    } else {
      return build(rows, totals);
    }
  };
  // Which side is built from rows depends on the sizes alone, so a child's histograms have the
  // same bits whether or not its sibling needs any.
  if (work.histograms.has_value() && (left_needed || right_needed)) {
    if (right_rows.size() < left_rows.size()) {
      right = build_beside(right_rows, right_totals, left_rows, left_totals);
      if (left_needed) {
        left = subtract_feature_histograms(std::move(*work.histograms), *right);
      }
    } else {
      left = build_beside(left_rows, left_totals, right_rows, right_totals);
      if (right_needed) {
        right = subtract_feature_histograms(std::move(*work.histograms), *left);
      }
    }
    if (!left_needed) {
      left.reset();
      left_totals.reset();
    }
    if (!right_needed) {
      right.reset();
      right_totals.reset();
    }
  }
  work.histograms.reset();
  return {ActiveNode<typename Steps::Bin>{std::move(left), work.left_child, depth, work.start, work.mid,
                                          std::move(left_totals)},
          ActiveNode<typename Steps::Bin>{std::move(right), work.right_child, depth, work.mid, work.end,
                                          std::move(right_totals)}};
}

// The evaluation of `node`, whose histograms (if any) it takes. Histograms serve a node's children
// only when they may split, and none may at the depth limit: there they are dropped at once, so the
// deepest level never holds them for all its nodes together.
template <GrowthSteps Steps>
NodeEvaluation<typename Steps::Bin, typename Steps::Stats> evaluate_active_node(
    const Steps& steps, ActiveNode<typename Steps::Bin>& node, std::span<const std::size_t> row_list,
    support::Pool* pool) {
  const std::span<const std::size_t> rows = row_list.subspan(node.start, node.end - node.start);
  NodeEvaluation<typename Steps::Bin, typename Steps::Stats> evaluation = [&] {
    if constexpr (KeepsRowTotals<Steps>) {
      return steps.evaluate(rows, node.depth, std::move(node.histograms), pool,
                            node.row_totals.has_value() ? &*node.row_totals : nullptr);
    } else {
      return steps.evaluate(rows, node.depth, std::move(node.histograms), pool);
    }
  }();
  node.histograms.reset();
  if (node.depth + 1 >= steps.options().max_depth) {
    evaluation.histograms.reset();
  }
  return evaluation;
}

// Grows the node tree of every row of the learner's table and returns its arena (node 0 the root).
template <GrowthSteps Steps>
std::vector<typename Steps::Node> grow_level_wise(Steps& steps) {
  using Bin = typename Steps::Bin;
  using Node = typename Steps::Node;
  using Evaluation = NodeEvaluation<Bin, typename Steps::Stats>;
  // Two children of a split and their evaluations, left first.
  struct EvaluatedChildren {
    std::array<ActiveNode<Bin>, 2> nodes;
    std::array<Evaluation, 2> evaluations;
  };

  const std::size_t n = steps.table().n_rows();
  support::Pool* pool = steps.pool();
  // Every entry is written below, in chunks on the pool: no pass on this thread to clear them first.
  const auto row_list_storage = std::make_unique_for_overwrite<std::size_t[]>(n);
  const std::span<std::size_t> row_list(row_list_storage.get(), n);
  support::for_row_chunks(pool, n, [&](std::size_t begin, std::size_t end) {
    const auto first = row_list.begin() + static_cast<std::ptrdiff_t>(begin);
    std::iota(first, first + static_cast<std::ptrdiff_t>(end - begin), begin);
  });
  if constexpr (FollowsRowList<Steps>) {
    steps.follow_row_list(row_list);
  }
  std::vector<Node> arena(1);
  std::vector<ActiveNode<Bin>> frontier;
  frontier.push_back({std::nullopt, 0, 0, 0, n, std::nullopt});
  const Steps& reading = steps;
  // The frontier's evaluations, by index.
  std::vector<Evaluation> evaluations;
  evaluations.push_back(evaluate_active_node(reading, frontier[0], std::span<const std::size_t>(row_list), pool));

  while (!frontier.empty()) {
    // In frontier order, each node becomes a leaf or splits: its children's placeholders are
    // appended and the node is replaced. A split's children wait for its partition.
    std::vector<SplitWork<Bin>> works;
    std::vector<const StandardSplitChoice*> choices;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const ActiveNode<Bin>& node = frontier[i];
      Evaluation& evaluation = evaluations[i];
      // A NaN gain is not greater either.
      if (!evaluation.split.has_value() || !(evaluation.split->gain() > steps.min_split_gain())) {
        arena[node.node_index] = steps.leaf_node(evaluation, node);
        continue;
      }
      const std::size_t left_child = arena.size();
      arena.emplace_back();
      arena.emplace_back();
      arena[node.node_index] = steps.split_node(evaluation, node, left_child);
      works.push_back({std::move(evaluation.histograms), node.depth, node.start, node.start, node.end, left_child,
                       left_child + 1});
      choices.push_back(&*evaluation.split);
    }

    // Each split partitions its own range of the row list, which no other split touches, and then
    // makes and evaluates its children in the same task, while their histograms are fresh: a split
    // whose partition ends early goes on to its children instead of waiting for the level's other
    // partitions, and the level's histograms are never all alive at once where the children keep
    // none. Each range ends as a serial partition leaves it. A level with splits enough for every
    // thread works on each split's children on one thread.
    const std::span<std::size_t> writable_rows(row_list);
    const std::span<const std::size_t> children_view(row_list);
    support::Pool* per_split_pool = serial_per_item(pool, works.size()) ? nullptr : pool;
    std::vector<EvaluatedChildren> children =
        support::parallel_map(works.size() >= 2 ? pool : nullptr, works.size(), [&](std::size_t i) {
          SplitWork<Bin>& work = works[i];
          const std::span<std::size_t> range = writable_rows.subspan(work.start, work.end - work.start);
          work.mid = work.start + reading.partition(*choices[i], range);
          EvaluatedChildren made{child_active_nodes(reading, std::move(work), children_view, per_split_pool), {}};
          for (std::size_t side = 0; side < 2; ++side) {
            made.evaluations[side] = evaluate_active_node(reading, made.nodes[side], children_view, per_split_pool);
          }
          return made;
        });
    evaluations.clear();
    frontier.clear();
    for (EvaluatedChildren& made : children) {
      for (std::size_t side = 0; side < 2; ++side) {
        frontier.push_back(std::move(made.nodes[side]));
        evaluations.push_back(std::move(made.evaluations[side]));
      }
    }
  }
  return arena;
}

}  // namespace veltrane::tree
