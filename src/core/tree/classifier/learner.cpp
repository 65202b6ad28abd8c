#include "core/tree/classifier/learner.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "core/tree/classifier/multiway.h"
#include "core/tree/classifier/oblivious.h"
#include "core/tree/histogram.h"
#include "support/check.h"
#include "support/float_order.h"
#include "support/try.h"

namespace veltrane::classifier {

namespace {

using Histograms = std::vector<ClassificationHistogram>;

// Whether a node can never split whatever its rows hold; such a node needs no histograms.
bool cannot_split(const ClassificationLearnerContext& context, std::size_t rows, std::size_t depth) {
  return rows == 0 || depth >= context.options.max_depth || rows < context.options.min_samples_split;
}

// The class counts of a node from one of its histograms, bins added in bin order.
std::vector<double> counts_from_histogram(const ClassificationHistogram& histogram, std::size_t n_classes) {
  std::vector<double> counts(n_classes, 0.0);
  const auto add = [&](const core::ClassificationHistogramBin& bin) {
    VELTRANE_CHECK(bin.class_weights.size() >= n_classes, "histogram bins must hold one entry per class");
    for (std::size_t k = 0; k < n_classes; ++k) {
      counts[k] += bin.class_weights[k];
    }
  };
  if (const ClassificationHistogram::Binary* binary = histogram.binary()) {
    add(binary->false_bin);
    add(binary->true_bin);
    add(binary->missing_bin);
  } else {
    for (const std::uint16_t bin : histogram.numeric()->observed_bins) {
      add(histogram.numeric()->bins[bin]);
    }
  }
  return counts;
}

TreeNode split_node(const StandardSplitChoice& choice, std::size_t left_child, std::size_t right_child,
                    ClassificationNodeEval& eval, std::size_t sample_count) {
  if (const BinarySplitChoice* axis = choice.as_axis()) {
    return TreeNode::BinarySplit{axis->feature_index,
                                 axis->threshold_bin,
                                 axis->missing_direction,
                                 left_child,
                                 right_child,
                                 sample_count,
                                 eval.impurity,
                                 axis->score,
                                 std::move(eval.class_counts)};
  }
  const ObliqueSplitChoice& oblique = *choice.as_oblique();
  return TreeNode::ObliqueSplit{
      {oblique.feature_indices[0], oblique.feature_indices[1]},
      {oblique.weights[0], oblique.weights[1]},
      {oblique.missing_directions[0], oblique.missing_directions[1]},
      oblique.threshold,
      left_child,
      right_child,
      sample_count,
      eval.impurity,
      oblique.gain,
      std::move(eval.class_counts)};
}

}  // namespace

std::vector<double> sorted_class_labels(std::span<const double> targets) {
  // Targets usually hold a handful of classes: keep the distinct ones sorted as they come, and
  // sort the whole list only when there turn out to be many.
  constexpr std::size_t kFewLabels = 64;
  std::vector<double> labels;
  for (const double target : targets) {
    const auto at = std::lower_bound(labels.begin(), labels.end(), target, support::TotalLess{});
    // Distinct under the total order: -0.0 and +0.0 stay two labels.
    if (at != labels.end() && support::total_cmp(*at, target) == 0) {
      continue;
    }
    if (labels.size() == kFewLabels) {
      labels.assign(targets.begin(), targets.end());
      std::sort(labels.begin(), labels.end(), support::TotalLess{});
      labels.erase(std::unique(labels.begin(), labels.end(),
                               [](double a, double b) { return support::total_cmp(a, b) == 0; }),
                   labels.end());
      return labels;
    }
    labels.insert(at, target);
  }
  return labels;
}

std::vector<ClassificationHistogram> build_classification_node_histograms_par(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows) {
  return core::build_feature_histograms_parallel(context.table, rows, context.row_data(), context.pool);
}

ClassificationNodeEval evaluate_classification_node(const ClassificationLearnerContext& context,
                                                    std::span<const std::size_t> rows, std::size_t depth,
                                                    std::optional<Histograms> histograms) {
  ClassificationNodeEval eval;
  bool one_class = false;
  if (histograms.has_value() && !histograms->empty() && context.table.has_unit_weights()) {
    // Unit weights make every count an exact integer, so any column's bins add up to the very
    // counts a pass over the rows would give, without touching the rows.
    eval.class_counts = counts_from_histogram(histograms->front(), context.n_classes);
    one_class = std::count_if(eval.class_counts.begin(), eval.class_counts.end(), [](double c) { return c > 0.0; }) <= 1;
  } else {
    eval.class_counts = class_counts(context.table, rows, context.class_indices, context.n_classes);
    one_class = rows_share_one_class(rows, context.class_indices);
  }
  eval.class_index = majority_class_index(eval.class_counts);
  if (cannot_split(context, rows.size(), depth) || one_class) {
    return eval;
  }
  const double total = std::accumulate(eval.class_counts.begin(), eval.class_counts.end(), 0.0);
  eval.impurity = classification_impurity(eval.class_counts, context.criterion, total);
  if (!histograms.has_value()) {
    histograms = build_classification_node_histograms_par(context, rows);
  }
  std::vector<StandardSplitChoice> choices =
      node_standard_split_choices(context, rows, depth, eval.class_counts, *histograms, context.pool);
  const RankingLimits limits = ranking_limits_for_builder(context.options, choices.size());
  std::vector<RankedStandardSplitChoice> ranked =
      rank_standard_split_choices_with_limits(context, rows, depth, std::move(choices), limits);
  auto selection = core::select_best_non_canary_candidate(
      context.table, std::move(ranked), context.options.canary_filter,
      [](const RankedStandardSplitChoice& c) { return c.ranking; },
      [](const RankedStandardSplitChoice& c) { return c.choice.score(); },
      [](const RankedStandardSplitChoice& c) { return c.choice.guard_feature(); });
  if (selection.candidate.has_value()) {
    eval.split = std::move(selection.candidate->choice);
  }
  eval.histograms = std::move(histograms);
  return eval;
}

std::vector<ActiveClassificationNode> classification_child_active_nodes(ClassificationSplitWork work,
                                                                        const ClassificationLearnerContext& context,
                                                                        std::span<const std::size_t> row_list) {
  VELTRANE_CHECK(work.start <= work.mid && work.mid <= work.end && work.end <= row_list.size(),
                 "a split's row ranges must lie inside the row list");
  const std::span<const std::size_t> left_rows = row_list.subspan(work.start, work.mid - work.start);
  const std::span<const std::size_t> right_rows = row_list.subspan(work.mid, work.end - work.mid);
  const std::size_t depth = work.depth + 1;
  const bool left_needed = !cannot_split(context, left_rows.size(), depth);
  const bool right_needed = !cannot_split(context, right_rows.size(), depth);

  std::optional<Histograms> left;
  std::optional<Histograms> right;
  // A child that can never split drops its histograms unread, so they are only made when a child
  // that may split needs them; which side is built from rows does not change.
  if (left_needed || right_needed) {
    if (right_rows.size() < left_rows.size()) {
      right = build_classification_node_histograms_par(context, right_rows);
      if (left_needed) {
        left = core::subtract_feature_histograms(std::move(work.histograms), *right);
      }
    } else {
      left = build_classification_node_histograms_par(context, left_rows);
      if (right_needed) {
        right = core::subtract_feature_histograms(std::move(work.histograms), *left);
      }
    }
  }
  work.histograms = {};
  std::vector<ActiveClassificationNode> children;
  children.reserve(2);
  children.push_back({std::move(left), work.left_child, depth, work.start, work.mid});
  children.push_back({std::move(right), work.right_child, depth, work.mid, work.end});
  return children;
}

TreeStructure::Standard train_binary_structure_classifier(const ClassificationLearnerContext& context) {
  const std::size_t n = context.table.n_rows();
  std::vector<std::size_t> row_list(n);
  std::iota(row_list.begin(), row_list.end(), std::size_t{0});
  std::vector<TreeNode> arena(1, TreeNode::Leaf{});
  std::vector<ActiveClassificationNode> frontier;
  frontier.push_back({std::nullopt, 0, 0, 0, n});

  while (!frontier.empty()) {
    const auto evaluate = [&](std::size_t i) {
      ActiveClassificationNode& node = frontier[i];
      const std::span<const std::size_t> rows(row_list.data() + node.start, node.end - node.start);
      return evaluate_classification_node(context, rows, node.depth, std::move(node.histograms));
    };
    std::vector<ClassificationNodeEval> evals =
        support::parallel_map(frontier.size() >= 2 ? context.pool : nullptr, frontier.size(), evaluate);

    std::vector<ClassificationSplitWork> works;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const ActiveClassificationNode& node = frontier[i];
      ClassificationNodeEval& eval = evals[i];
      const std::size_t sample_count = node.end - node.start;
      // A NaN score does not split.
      if (eval.split.has_value() && eval.split->score() > 0.0) {
        VELTRANE_CHECK(eval.histograms.has_value(), "a node that splits must keep its histograms");
        const std::span<std::size_t> rows(row_list.data() + node.start, sample_count);
        const std::size_t mid = node.start + partition_rows_for_standard_split(context.table, *eval.split, rows);
        const std::size_t left_child = arena.size();
        const std::size_t right_child = left_child + 1;
        arena.emplace_back(TreeNode::Leaf{});
        arena.emplace_back(TreeNode::Leaf{});
        arena[node.node_index] = split_node(*eval.split, left_child, right_child, eval, sample_count);
        works.push_back({std::move(*eval.histograms), node.depth, node.start, mid, node.end, left_child,
                         right_child});
      } else {
        arena[node.node_index] = TreeNode::Leaf{eval.class_index, sample_count, std::move(eval.class_counts)};
      }
    }
    evals.clear();

    const std::span<const std::size_t> all_rows(row_list);
    std::vector<std::vector<ActiveClassificationNode>> children =
        support::parallel_map(works.size() >= 2 ? context.pool : nullptr, works.size(), [&](std::size_t i) {
          return classification_child_active_nodes(std::move(works[i]), context, all_rows);
        });
    frontier.clear();
    for (std::vector<ActiveClassificationNode>& pair : children) {
      for (ActiveClassificationNode& child : pair) {
        frontier.push_back(std::move(child));
      }
    }
  }
  return TreeStructure::Standard{std::move(arena), 0};
}

std::expected<DecisionTreeClassifier, core::DecisionTreeError> train_classifier(const data::TableAccess& table,
                                                                                core::TreeType tree_type,
                                                                                core::Criterion criterion,
                                                                                support::Pool* pool,
                                                                                const core::DecisionTreeOptions& options) {
  VELTRANE_TRY(std::vector<double> targets, core::read_finite_targets(table));
  const std::size_t n = targets.size();
  std::vector<double> labels = sorted_class_labels(targets);
  std::vector<std::size_t> class_indices(n);
  for (std::size_t row = 0; row < n; ++row) {
    const auto found = std::lower_bound(labels.begin(), labels.end(), targets[row], support::TotalLess{});
    VELTRANE_CHECK(found != labels.end() && support::total_cmp(*found, targets[row]) == 0,
                   "target value must exist in class label vocabulary");
    class_indices[row] = static_cast<std::size_t>(found - labels.begin());
  }
  targets = {};

  const ClassificationLearnerContext context{options, table, class_indices, labels.size(), pool, tree_type,
                                             criterion};
  TreeStructure structure;
  switch (tree_type) {
    case core::TreeType::Id3:
    case core::TreeType::C45: {
      std::vector<TreeNode> arena;
      std::vector<std::size_t> rows(n);
      std::iota(rows.begin(), rows.end(), std::size_t{0});
      const std::size_t root = build_multiway_node_in_place(context, arena, rows, 0);
      structure = TreeStructure::Standard{std::move(arena), root};
      break;
    }
    case core::TreeType::Cart:
    case core::TreeType::Randomized:
      structure = train_binary_structure_classifier(context);
      break;
    case core::TreeType::Oblivious:
      structure = oblivious::train_oblivious_structure(context);
      break;
  }

  DecisionTreeClassifier tree;
  tree.options = options;
  tree.class_labels = std::move(labels);
  // Each feature's boundaries are read from its own column, so the features are captured one
  // task each; the list is assembled in feature order.
  std::vector<std::vector<core::FeaturePreprocessing>> captured =
      support::parallel_map(pool, table.n_features(),
                            [&](std::size_t feature) { return core::capture_feature_preprocessing(table, feature, feature + 1); });
  tree.feature_preprocessing.reserve(captured.size());
  for (std::vector<core::FeaturePreprocessing>& one : captured) {
    tree.feature_preprocessing.push_back(std::move(one.front()));
  }
  tree.structure = std::move(structure);
  tree.num_features = table.n_features();
  tree.canaries = table.canaries();
  tree.tree_type = tree_type;
  tree.criterion = criterion;
  return tree;
}

}  // namespace veltrane::classifier
