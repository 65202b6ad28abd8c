#include "core/tree/classifier/multiway.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>
#include <variant>

#include "core/tree/binned_column.h"
#include "core/tree/canary_filter.h"
#include "core/tree/classifier/partitioning.h"
#include "core/tree/options.h"
#include "core/tree/ranking.h"
#include "support/check.h"
#include "support/float_order.h"
#include "support/pool.h"

namespace veltrane::classifier {

namespace {

// The rows of every code (bin) of a column present within a node, codes ascending, with their row
// count, summed weight and class weights, each summed in row order. Flat lists: a node's scoring
// allocates per column, not per branch.
struct CodeGroups {
  std::size_t n_classes = 0;
  std::vector<std::uint16_t> codes;
  std::vector<std::uint64_t> rows;
  std::vector<double> weights;
  std::vector<double> counts;  // [group * n_classes + class]

  std::size_t size() const { return codes.size(); }
  std::span<const double> counts_of(std::size_t group) const {
    return std::span<const double>(counts).subspan(group * n_classes, n_classes);
  }
};

// A node with many rows sums into one slot per possible code; a node with fewer rows than codes
// sorts its rows by code instead, so that small nodes deep in a tree do not pay for every bin of
// the column. Unit weights are counted as integers: adding 1.0 row by row gives the same exact
// values below 2^53.
CodeGroups group_rows_by_code(const ClassificationLearnerContext& context, std::span<const std::uint16_t> codes,
                              std::span<const std::size_t> rows, std::size_t code_count) {
  const std::size_t n_classes = context.n_classes;
  const data::TableAccess& table = context.table;
  const bool unit = table.has_unit_weights();
  const std::size_t n = rows.size();
  std::vector<std::uint32_t> classes(n);
  std::vector<double> weights(unit ? 0 : n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t row = rows[j];
    VELTRANE_CHECK(row < context.class_indices.size(),
                   "row " + std::to_string(row) + " has no class index among " +
                       std::to_string(context.class_indices.size()));
    const std::size_t class_index = context.class_indices[row];
    VELTRANE_CHECK(class_index < n_classes, "class index " + std::to_string(class_index) + " is outside the " +
                                                std::to_string(n_classes) + " classes");
    classes[j] = static_cast<std::uint32_t>(class_index);
    if (!unit) {
      weights[j] = table.sample_weight(row);
    }
  }

  CodeGroups groups;
  groups.n_classes = n_classes;
  const std::size_t most_groups = std::min(n, code_count);
  groups.codes.reserve(most_groups);
  groups.rows.reserve(most_groups);
  groups.weights.reserve(most_groups);
  groups.counts.reserve(most_groups * n_classes);
  if (n >= code_count) {
    std::vector<std::uint64_t> code_rows(code_count, 0);
    std::vector<std::uint64_t> class_rows(unit ? code_count * n_classes : 0, 0);
    std::vector<double> code_weights(unit ? 0 : code_count, 0.0);
    std::vector<double> class_weights(unit ? 0 : code_count * n_classes, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t code = codes[j];
      ++code_rows[code];
      if (unit) {
        ++class_rows[code * n_classes + classes[j]];
      } else {
        code_weights[code] += weights[j];
        class_weights[code * n_classes + classes[j]] += weights[j];
      }
    }
    for (std::size_t code = 0; code < code_count; ++code) {
      if (code_rows[code] == 0) {
        continue;
      }
      groups.codes.push_back(static_cast<std::uint16_t>(code));
      groups.rows.push_back(code_rows[code]);
      groups.weights.push_back(unit ? static_cast<double>(code_rows[code]) : code_weights[code]);
      for (std::size_t c = 0; c < n_classes; ++c) {
        groups.counts.push_back(unit ? static_cast<double>(class_rows[code * n_classes + c])
                                     : class_weights[code * n_classes + c]);
      }
    }
    return groups;
  }

  // Stable by code, so the rows of one code keep their order and sum exactly as above.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return codes[a] < codes[b]; });
  for (const std::uint32_t j : order) {
    if (groups.codes.empty() || groups.codes.back() != codes[j]) {
      groups.codes.push_back(codes[j]);
      groups.rows.push_back(0);
      groups.weights.push_back(0.0);
      groups.counts.resize(groups.counts.size() + n_classes, 0.0);
    }
    const double w = unit ? 1.0 : weights[j];
    ++groups.rows.back();
    groups.weights.back() += w;
    groups.counts[(groups.codes.size() - 1) * n_classes + classes[j]] += w;
  }
  return groups;
}

// What one branch adds to the gain's weighted impurity, (w/N) * impurity, and to the split
// information, p * log2(p) with p = w/N.
struct BranchTerms {
  double impurity_term = 0.0;
  double split_term = 0.0;
};

BranchTerms branch_terms(const ClassificationLearnerContext& context, std::span<const double> counts, double weight,
                         double total, bool gain_ratio) {
  BranchTerms terms;
  terms.impurity_term = (weight / total) * classification_impurity(counts, context.criterion, weight);
  if (gain_ratio) {
    const double p = weight / total;
    terms.split_term = p * std::log2(p);
  }
  return terms;
}

// Gain (or gain ratio) of the branches against the parent, with branch `replaced` (if any) taking
// `replacement`'s terms; none for a split information of 0. The sums run in branch order, so a
// branch's cached terms give the bits a full recomputation would.
std::optional<double> branches_score(std::span<const BranchTerms> terms, std::optional<std::size_t> replaced,
                                     const BranchTerms& replacement, double parent_impurity, bool gain_ratio) {
  double weighted_impurity = 0.0;
  double split_information = 0.0;
  for (std::size_t j = 0; j < terms.size(); ++j) {
    const BranchTerms& term = replaced == j ? replacement : terms[j];
    weighted_impurity += term.impurity_term;
    split_information -= term.split_term;
  }
  const double gain = parent_impurity - weighted_impurity;
  if (!gain_ratio) {
    return gain;
  }
  if (split_information == 0.0) {
    return std::nullopt;
  }
  return gain / split_information;
}

// Nodes with fewer rows score their candidates on the calling thread.
constexpr std::size_t kParallelScoringRows = 2048;

// Every multiway choice of the node's candidate features, in candidate order, absent ones
// dropped. One task per candidate on `pool` (null: one after another).
std::vector<MultiwaySplitChoice> node_multiway_choices(const ClassificationLearnerContext& context,
                                                       std::span<const std::size_t> rows, std::size_t depth,
                                                       core::TreeType tree_type, support::Pool* pool) {
  const tree::DecisionTreeOptions& options = context.options;
  const std::vector<std::size_t> candidates =
      tree::node_candidate_feature_indices(context.table, options, depth, rows, tree::kClassificationNodeSalt);
  const bool gain_ratio = tree_type == core::TreeType::C45;
  // Multiway trees fan out fast, so most nodes hold a handful of rows: handing their candidates to
  // the pool costs more than scoring them. The choices are the same either way.
  support::Pool* node_pool = rows.size() >= kParallelScoringRows ? pool : nullptr;
  std::vector<std::optional<MultiwaySplitChoice>> scored =
      support::parallel_map(node_pool, candidates.size(), [&](std::size_t i) {
        return score_multiway_split_choice(context, candidates[i], rows, gain_ratio);
      });
  std::vector<MultiwaySplitChoice> choices;
  choices.reserve(scored.size());
  for (std::optional<MultiwaySplitChoice>& choice : scored) {
    if (choice.has_value()) {
      choices.push_back(std::move(*choice));
    }
  }
  return choices;
}

// The partition of `rows` by a choice; missing rows take the choice's missing branch.
std::vector<MultiwayBranchRange> partition_by_choice(const data::TableAccess& table, const MultiwaySplitChoice& choice,
                                                     std::span<std::size_t> rows) {
  return partition_rows_for_multiway_split(table, choice.feature_index, choice.branch_bins,
                                           choice.missing_branch_bin.has_value(),
                                           choice.missing_branch_bin.value_or(0), rows);
}

}  // namespace

std::optional<MultiwaySplitChoice> score_multiway_split_choice(const ClassificationLearnerContext& context,
                                                               std::size_t feature,
                                                               std::span<const std::size_t> rows, bool gain_ratio) {
  const data::TableAccess& table = context.table;
  const std::size_t n_classes = context.n_classes;
  const bool binary = table.is_binary_binned_feature(feature);
  const std::uint16_t cap = table.numeric_bin_cap();
  const std::size_t code_count = static_cast<std::size_t>(binary ? tree::kBinaryMissingCode : cap) + 1;
  const std::vector<std::uint16_t> codes = tree::read_binned_codes(table, feature, rows);
  const CodeGroups groups = group_rows_by_code(context, codes, rows, code_count);

  // Branches in ascending bin order: the groups of the non-missing codes, a binary one only with
  // weight.
  std::vector<std::size_t> branches;
  std::optional<std::size_t> missing;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (tree::is_missing_code(binary, cap, groups.codes[g])) {
      missing = g;
    } else if (!binary || groups.weights[g] > 0.0) {
      branches.push_back(g);
    }
  }
  const double min_leaf = context.min_samples_leaf();
  if (branches.size() < 2 ||
      std::any_of(branches.begin(), branches.end(), [&](std::size_t g) { return groups.weights[g] < min_leaf; })) {
    return std::nullopt;
  }

  std::vector<double> parent_counts(n_classes, 0.0);
  for (const std::size_t g : branches) {
    const std::span<const double> counts = groups.counts_of(g);
    for (std::size_t c = 0; c < n_classes; ++c) {
      parent_counts[c] += counts[c];
    }
  }
  if (missing.has_value()) {
    const std::span<const double> counts = groups.counts_of(*missing);
    for (std::size_t c = 0; c < n_classes; ++c) {
      parent_counts[c] += counts[c];
    }
  }
  double total = 0.0;
  for (const double count : parent_counts) {
    total += count;
  }
  const double parent_impurity = classification_impurity(parent_counts, context.criterion, total);

  MultiwaySplitChoice choice;
  choice.feature_index = feature;
  std::vector<BranchTerms> terms;
  terms.reserve(branches.size());
  for (const std::size_t g : branches) {
    choice.branch_bins.push_back(groups.codes[g]);
    terms.push_back(branch_terms(context, groups.counts_of(g), groups.weights[g], total, gain_ratio));
  }

  // Missing rows of weight 0 still need a branch to follow when the rows are partitioned, so the
  // branch search runs whenever a missing row exists; adding zero weight leaves every score as it
  // is without missing rows, and the last branch keeps them.
  if (!missing.has_value()) {
    const std::optional<double> score = branches_score(terms, std::nullopt, {}, parent_impurity, gain_ratio);
    if (!score.has_value()) {
      return std::nullopt;
    }
    choice.score = *score;
    return choice;
  }

  const std::span<const double> missing_counts = groups.counts_of(*missing);
  const double missing_weight = groups.weights[*missing];
  std::vector<double> joined_counts(n_classes);
  std::optional<double> best;
  std::uint16_t best_bin = 0;
  for (std::size_t k = 0; k < branches.size(); ++k) {
    const std::size_t g = branches[k];
    const std::span<const double> counts = groups.counts_of(g);
    for (std::size_t c = 0; c < n_classes; ++c) {
      joined_counts[c] = counts[c] + missing_counts[c];
    }
    // Only branch k changed, and the others already weigh enough.
    const double joined_weight = groups.weights[g] + missing_weight;
    if (joined_weight < min_leaf) {
      continue;
    }
    const BranchTerms joined = branch_terms(context, joined_counts, joined_weight, total, gain_ratio);
    const std::optional<double> score = branches_score(terms, k, joined, parent_impurity, gain_ratio);
    // The later branch wins equal scores.
    if (score.has_value() && (!best.has_value() || !support::total_less(*score, *best))) {
      best = score;
      best_bin = groups.codes[g];
    }
  }
  if (!best.has_value()) {
    return std::nullopt;
  }
  choice.score = *best;
  choice.missing_branch_bin = best_bin;
  return choice;
}

std::vector<RankedMultiwaySplitChoice> rank_multiway_split_choices_with_limits(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows, std::size_t depth,
    core::TreeType tree_type, std::vector<MultiwaySplitChoice> choices, const tree::RankingLimits& limits) {
  return tree::rank_top_choices(
      std::move(choices), limits.top, [](const MultiwaySplitChoice& choice) { return choice.score; },
      [&](const MultiwaySplitChoice& choice) {
        return multiway_split_recursive_ranking_score(context, rows, depth, tree_type, choice, limits);
      });
}

double multiway_split_recursive_ranking_score(const ClassificationLearnerContext& context,
                                              std::span<const std::size_t> rows, std::size_t depth,
                                              core::TreeType tree_type, const MultiwaySplitChoice& choice,
                                              const tree::RankingLimits& limits) {
  const tree::DecisionTreeOptions& options = context.options;
  const double s = choice.score;
  if ((limits.limited && limits.remaining < 2) || s <= 0.0 || depth + 1 >= options.max_depth) {
    return s;
  }
  std::vector<std::size_t> copy(rows.begin(), rows.end());
  const std::vector<MultiwayBranchRange> ranges = partition_by_choice(context.table, choice, copy);

  const tree::RankingLimits deeper = tree::deeper_limits(limits);
  double branch_sum = 0.0;
  for (const MultiwayBranchRange& range : ranges) {
    const std::span<const std::size_t> branch_rows =
        std::span<const std::size_t>(copy).subspan(range.start, range.end - range.start);
    double branch_score = 0.0;
    if (!branch_rows.empty() && branch_rows.size() >= options.min_samples_split &&
        !rows_share_one_class(branch_rows, context.class_indices)) {
      std::vector<MultiwaySplitChoice> choices =
          node_multiway_choices(context, branch_rows, depth + 1, tree_type, nullptr);
      const std::vector<RankedMultiwaySplitChoice> ranked =
          rank_multiway_split_choices_with_limits(context, branch_rows, depth + 1, tree_type, std::move(choices), deeper);
      branch_score = tree::aggregate_ranked_choices(context.table, ranked, options.canary_filter, limits.beam);
    }
    branch_sum += branch_score;
  }
  return s + limits.weight * branch_sum;
}

namespace {

// A split node whose branches are being built: its rows are [start, end) of the caller's slice.
struct OpenMultiwayNode {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t depth = 0;
  MultiwaySplitChoice choice;
  std::vector<double> class_counts;
  std::size_t class_index = 0;
  double impurity = 0.0;
  std::vector<MultiwayBranchRange> ranges;  // relative to `start`
  std::size_t next_branch = 0;
  std::vector<std::pair<std::uint16_t, std::size_t>> branches;  // (bin, child) built so far
};

std::size_t push_leaf(std::vector<TreeNode>& arena, std::size_t class_index, std::size_t sample_count,
                      std::vector<double> class_counts) {
  arena.push_back(TreeNode::Leaf{class_index, sample_count, std::move(class_counts)});
  return arena.size() - 1;
}

// Evaluates the node holding rows [start, end): a leaf is appended at once and its index
// returned; a split node partitions its rows and comes back open, to have its branches built.
std::variant<std::size_t, OpenMultiwayNode> open_multiway_node(const ClassificationLearnerContext& context,
                                                              std::vector<TreeNode>& arena,
                                                              std::span<std::size_t> all_rows, std::size_t start,
                                                              std::size_t end, std::size_t depth) {
  const tree::DecisionTreeOptions& options = context.options;
  const std::span<std::size_t> rows = all_rows.subspan(start, end - start);
  std::vector<double> counts = class_counts(context.table, rows, context.class_indices, context.n_classes);
  const std::size_t class_index = majority_class_index(counts);
  if (rows.empty() || depth >= options.max_depth || rows.size() < options.min_samples_split ||
      rows_share_one_class(rows, context.class_indices)) {
    return push_leaf(arena, class_index, rows.size(), std::move(counts));
  }
  const core::TreeType tree_type = context.tree_type;
  VELTRANE_CHECK(tree_type == core::TreeType::Id3 || tree_type == core::TreeType::C45,
                 "internal error: entered unreachable code: multiway builder only supports id3/c45");

  std::vector<MultiwaySplitChoice> choices = node_multiway_choices(context, rows, depth, tree_type, context.pool);
  const tree::RankingLimits limits = tree::ranking_limits_for_builder(options, choices.size());
  std::vector<RankedMultiwaySplitChoice> ranked =
      rank_multiway_split_choices_with_limits(context, rows, depth, tree_type, std::move(choices), limits);
  tree::NonCanarySelection<RankedMultiwaySplitChoice> selection =
      tree::select_best_ranked_choice(context.table, std::move(ranked), options.canary_filter);
  if (!selection.candidate.has_value() || !(selection.candidate->choice.score > 0.0)) {
    return push_leaf(arena, class_index, rows.size(), std::move(counts));
  }

  OpenMultiwayNode node;
  node.start = start;
  node.end = end;
  node.depth = depth;
  node.choice = std::move(selection.candidate->choice);
  double total = 0.0;
  for (const double count : counts) {
    total += count;
  }
  node.impurity = classification_impurity(counts, context.criterion, total);
  node.class_counts = std::move(counts);
  node.class_index = class_index;
  node.ranges = partition_by_choice(context.table, node.choice, rows);
  node.branches.reserve(node.ranges.size());
  return node;
}

std::size_t close_multiway_node(std::vector<TreeNode>& arena, OpenMultiwayNode node) {
  std::optional<std::size_t> missing_child;
  if (node.choice.missing_branch_bin.has_value()) {
    for (const auto& [bin, child] : node.branches) {
      if (bin == *node.choice.missing_branch_bin) {
        missing_child = child;
      }
    }
  }
  TreeNode::MultiwaySplit split;
  split.feature_index = node.choice.feature_index;
  split.branches = std::move(node.branches);
  split.missing_child = missing_child;
  split.class_index = node.class_index;
  split.sample_count = node.end - node.start;
  split.impurity = node.impurity;
  split.gain = node.choice.score;
  split.class_counts = std::move(node.class_counts);
  arena.push_back(std::move(split));
  return arena.size() - 1;
}

}  // namespace

std::size_t build_multiway_node_in_place(const ClassificationLearnerContext& context, std::vector<TreeNode>& arena,
                                         std::span<std::size_t> rows, std::size_t depth) {
  // Depth first with an explicit stack of open split nodes: the deepest open node builds its next
  // branch; a node closes, and is appended after all its subtrees, once every branch is built.
  std::vector<OpenMultiwayNode> open;
  std::optional<std::size_t> finished;
  auto settle = [&](std::variant<std::size_t, OpenMultiwayNode> result) {
    if (std::holds_alternative<OpenMultiwayNode>(result)) {
      open.push_back(std::move(std::get<OpenMultiwayNode>(result)));
    } else {
      finished = std::get<std::size_t>(result);
    }
  };
  settle(open_multiway_node(context, arena, rows, 0, rows.size(), depth));
  while (!open.empty()) {
    if (finished.has_value()) {
      OpenMultiwayNode& parent = open.back();
      parent.branches.emplace_back(parent.ranges[parent.next_branch - 1].bin, *finished);
      finished.reset();
    }
    OpenMultiwayNode& top = open.back();
    if (top.next_branch < top.ranges.size()) {
      const MultiwayBranchRange range = top.ranges[top.next_branch++];
      const std::size_t start = top.start + range.start;
      const std::size_t end = top.start + range.end;
      const std::size_t child_depth = top.depth + 1;
      settle(open_multiway_node(context, arena, rows, start, end, child_depth));
      continue;
    }
    OpenMultiwayNode closing = std::move(open.back());
    open.pop_back();
    finished = close_multiway_node(arena, std::move(closing));
  }
  VELTRANE_CHECK(finished.has_value(), "the multiway builder must finish with the subtree's root");
  return *finished;
}

}  // namespace veltrane::classifier
