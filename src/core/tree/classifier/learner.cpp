#include "core/tree/classifier/learner.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "core/tree/classifier/multiway.h"
#include "core/tree/classifier/oblivious.h"
#include "core/tree/histogram.h"
#include "core/tree/ranking.h"
#include "support/check.h"
#include "support/float_order.h"
#include "support/try.h"

namespace veltrane::classifier {

namespace {

using Histograms = std::vector<ClassificationHistogram>;

// Whether every node builds its candidates' histograms alone from its rows and keeps none for its
// children. Only with unit weights: the class counts are then exact integers, so a child's
// directly built histogram is the very parent-minus-sibling one it would otherwise inherit, and the
// tree is the same either way.
bool builds_own_candidate_histograms(const ClassificationLearnerContext& context) {
  return context.table.has_unit_weights() &&
         tree::feature_sample_is_cheaper_than_subtraction(context.table, context.options);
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
  return tree::build_feature_histograms_parallel(context.table, rows, context.row_data(), context.pool);
}

ClassificationNodeEvaluation evaluate_classification_node(const ClassificationLearnerContext& context,
                                                          std::span<const std::size_t> rows, std::size_t depth,
                                                          std::optional<Histograms> histograms) {
  ClassificationNodeEvaluation evaluation;
  ClassificationNodeStats& stats = evaluation.stats;
  const bool own_candidates = builds_own_candidate_histograms(context);
  // The column whose histogram gives the node's counts: any built one adds up to them.
  std::size_t counted_column = 0;
  std::optional<std::vector<std::size_t>> drawn;
  if (own_candidates && tree::may_split_by_size(context.options, rows.size(), depth)) {
    // A node that may split builds its candidates' histograms first, so its counts come from them
    // instead of from another pass over its rows.
    const std::vector<std::size_t>& candidates = drawn.emplace(node_candidate_features(context, rows, depth));
    histograms =
        tree::build_listed_feature_histograms(context.table, rows, context.row_data(), candidates, context.pool);
    if (candidates.empty()) {
      histograms->clear();
    } else {
      counted_column = candidates.front();
    }
  }
  bool one_class = false;
  if (histograms.has_value() && !histograms->empty() && context.table.has_unit_weights()) {
    // Unit weights make every count an exact integer, so any column's bins add up to the very
    // counts a pass over the rows would give, without touching the rows.
    stats.class_counts = tree::class_counts_from_histogram((*histograms)[counted_column], context.n_classes);
    one_class =
        std::count_if(stats.class_counts.begin(), stats.class_counts.end(), [](double c) { return c > 0.0; }) <= 1;
  } else {
    stats.class_counts = class_counts(context.table, rows, context.class_indices, context.n_classes);
    one_class = rows_share_one_class(rows, context.class_indices);
  }
  stats.class_index = majority_class_index(stats.class_counts);
  if (!tree::may_split_by_size(context.options, rows.size(), depth) || one_class) {
    return evaluation;
  }
  const double total = std::accumulate(stats.class_counts.begin(), stats.class_counts.end(), 0.0);
  stats.impurity = classification_impurity(stats.class_counts, context.criterion, total);
  if (!histograms.has_value() || histograms->empty()) {
    histograms = build_classification_node_histograms_par(context, rows);
  }
  std::vector<tree::RankedStandardSplitChoice> ranked = rank_node_split_choices(
      context, rows, depth, drawn.has_value() ? *drawn : node_candidate_features(context, rows, depth),
      stats.class_counts, *histograms, std::nullopt, context.pool);
  tree::NonCanarySelection<tree::RankedStandardSplitChoice> selection =
      tree::select_best_ranked_choice(context.table, std::move(ranked), context.options.canary_filter);
  if (selection.candidate.has_value()) {
    evaluation.split = std::move(selection.candidate->choice);
  }
  // Histograms of the candidates alone cannot give the children theirs; the children build their
  // own.
  if (!own_candidates) {
    evaluation.histograms = std::move(histograms);
  }
  return evaluation;
}

TreeNode ClassificationGrowth::leaf_node(ClassificationNodeEvaluation& evaluation,
                                         const tree::ActiveNode<Bin>& node) const {
  ClassificationNodeStats& stats = evaluation.stats;
  return TreeNode::Leaf{stats.class_index, node.end - node.start, std::move(stats.class_counts)};
}

TreeNode ClassificationGrowth::split_node(ClassificationNodeEvaluation& evaluation, const tree::ActiveNode<Bin>& node,
                                          std::size_t left_child) const {
  // At the depth limit the grower drops them: the children may not split.
  VELTRANE_CHECK(evaluation.histograms.has_value() || builds_own_candidate_histograms(context) ||
                     node.depth + 1 >= context.options.max_depth,
                 "a node that splits must keep its histograms");
  ClassificationNodeStats& stats = evaluation.stats;
  const std::size_t sample_count = node.end - node.start;
  const tree::StandardSplitChoice& choice = *evaluation.split;
  return tree::split_node_from_choice<TreeNode>(
      choice, {left_child, left_child + 1, sample_count, stats.impurity}, ClassCounts{std::move(stats.class_counts)});
}

TreeStructure::Standard train_binary_structure_classifier(const ClassificationLearnerContext& context) {
  ClassificationGrowth growth{context};
  return TreeStructure::Standard{tree::grow_level_wise(growth), 0};
}

std::expected<DecisionTreeClassifier, tree::DecisionTreeError> train_classifier(
    const data::TableAccess& table, core::TreeType tree_type, core::Criterion criterion, support::Pool* pool,
    const tree::DecisionTreeOptions& options, const tree::EnsembleMemberParts& ensemble) {
  std::vector<double> labels;
  {
    VELTRANE_TRY(const std::vector<double> targets, tree::read_finite_targets(table));
    labels = ensemble.class_labels.has_value() ? *ensemble.class_labels : sorted_class_labels(targets);
  }
  // The checked targets are read again from the table rather than kept beside the class indices:
  // both lists at once would be the largest allocation of the whole training.
  const std::size_t n = table.n_rows();
  std::vector<std::size_t> class_indices(n);
  for (std::size_t row = 0; row < n; ++row) {
    const double target = table.target_value(row);
    const auto found = std::lower_bound(labels.begin(), labels.end(), target, support::TotalLess{});
    VELTRANE_CHECK(found != labels.end() && support::total_cmp(*found, target) == 0,
                   "target value must exist in class label vocabulary");
    class_indices[row] = static_cast<std::size_t>(found - labels.begin());
  }

  ClassificationLearnerContext context{options, table, class_indices, labels.size(), pool, tree_type, criterion};
  const std::optional<SearchRowTable> search_rows = search_row_table(context);
  context.search_rows = search_rows.has_value() ? &*search_rows : nullptr;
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
      structure = train_oblivious_structure(context);
      break;
  }

  DecisionTreeClassifier tree;
  tree.options = options;
  tree.class_labels = std::move(labels);
  tree.feature_preprocessing = tree::member_feature_preprocessing(ensemble, table, pool);
  tree.structure = std::move(structure);
  tree.num_features = table.n_features();
  tree.canaries = table.canaries();
  tree.tree_type = tree_type;
  tree.criterion = criterion;
  return tree;
}

}  // namespace veltrane::classifier
