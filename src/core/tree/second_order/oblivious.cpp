#include "core/tree/second_order/oblivious.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>

#include "core/tree/binned_column.h"
#include "core/tree/shared.h"
#include "support/check.h"
#include "support/float_order.h"
#include "support/pool.h"

namespace veltrane::second_order {

namespace {

using data::TableAccess;

bool side_allowed(const SecondOrderRegressionTreeOptions& options, std::size_t rows, double hessian) {
  return rows >= options.min_samples_leaf && hessian >= options.min_sum_hessian_in_leaf;
}

void check_leaf(std::span<const std::size_t> rows, const SecondOrderObliviousLeaf& leaf) {
  VELTRANE_CHECK(leaf.start <= leaf.end && leaf.end <= rows.size(), "oblivious leaf outside the row list");
}

void check_row_data(std::size_t row, std::span<const double> gradients, std::span<const double> hessians) {
  VELTRANE_CHECK(row < gradients.size() && row < hessians.size(),
                 "row " + std::to_string(row) + " is outside the gradient and hessian lists");
}

// The gain one leaf adds when it is split into a left part and the rest.
double leaf_gain(const SecondOrderRegressionTreeOptions& options, const SecondOrderObliviousLeaf& leaf, double g_left,
                 double h_left) {
  const double lambda = options.l2_regularization;
  return newton_score(g_left, h_left, lambda) +
         newton_score(leaf.gradient_sum - g_left, leaf.hessian_sum - h_left, lambda) -
         newton_score(leaf.gradient_sum, leaf.hessian_sum, lambda);
}

std::optional<tree::BinarySplitChoice> score_binary(const TableAccess& table, std::span<const std::size_t> rows,
                                        std::span<const double> gradients, std::span<const double> hessians,
                                        std::size_t feature, std::span<const SecondOrderObliviousLeaf> leaves,
                                        const SecondOrderRegressionTreeOptions& options) {
  const std::vector<std::uint16_t> codes = tree::read_binned_codes(table, feature, rows);
  double total = 0.0;
  for (const SecondOrderObliviousLeaf& leaf : leaves) {
    check_leaf(rows, leaf);
    std::size_t left_count = 0;
    double g_left = 0.0;
    double h_left = 0.0;
    for (std::size_t j = leaf.start; j < leaf.end; ++j) {
      const std::size_t row = rows[j];
      // True and missing rows both go right.
      if (codes[j] == tree::kBinaryFalseCode) {
        check_row_data(row, gradients, hessians);
        ++left_count;
        g_left += gradients[row];
        h_left += hessians[row];
      }
    }
    const std::size_t right_count = (leaf.end - leaf.start) - left_count;
    if (!side_allowed(options, left_count, h_left) ||
        !side_allowed(options, right_count, leaf.hessian_sum - h_left)) {
      return std::nullopt;
    }
    total += leaf_gain(options, leaf, g_left, h_left);
  }
  if (!(total > options.min_gain_to_split)) {
    return std::nullopt;
  }
  return tree::BinarySplitChoice{feature, total, 0};
}

std::optional<tree::BinarySplitChoice> score_numeric(const TableAccess& table, std::span<const std::size_t> rows,
                                         std::span<const double> gradients, std::span<const double> hessians,
                                         std::size_t feature, std::span<const SecondOrderObliviousLeaf> leaves,
                                         const SecondOrderRegressionTreeOptions& options) {
  const std::size_t cap = table.numeric_bin_cap();
  const std::vector<std::uint16_t> codes = tree::read_binned_codes(table, feature, rows);
  // Thresholds are the bins 0..cap-1; the missing bin `cap` is one more group of rows, always on
  // the right, so a leaf whose rows lie in one bin plus the missing bin can still be split.
  std::vector<double> totals(cap, 0.0);
  std::vector<bool> valid(cap, true);
  std::vector<bool> good(cap, false);
  std::vector<std::size_t> counts(cap + 1);
  std::vector<double> g_bins(cap + 1);
  std::vector<double> h_bins(cap + 1);
  for (const SecondOrderObliviousLeaf& leaf : leaves) {
    check_leaf(rows, leaf);
    std::fill(counts.begin(), counts.end(), 0);
    std::fill(g_bins.begin(), g_bins.end(), 0.0);
    std::fill(h_bins.begin(), h_bins.end(), 0.0);
    std::size_t present = 0;
    for (std::size_t j = leaf.start; j < leaf.end; ++j) {
      const std::size_t row = rows[j];
      const std::uint16_t bin = codes[j];
      check_row_data(row, gradients, hessians);
      present += counts[bin] == 0 ? 1u : 0u;
      ++counts[bin];
      g_bins[bin] += gradients[row];
      h_bins[bin] += hessians[row];
    }
    if (present < 2) {
      return std::nullopt;
    }
    const std::size_t leaf_rows = leaf.end - leaf.start;
    std::fill(good.begin(), good.end(), false);
    std::size_t left_count = 0;
    double g_left = 0.0;
    double h_left = 0.0;
    for (std::size_t b = 0; b < cap; ++b) {
      if (counts[b] == 0) {
        continue;
      }
      left_count += counts[b];
      g_left += g_bins[b];
      h_left += h_bins[b];
      if (side_allowed(options, left_count, h_left) &&
          side_allowed(options, leaf_rows - left_count, leaf.hessian_sum - h_left)) {
        good[b] = true;
        totals[b] += leaf_gain(options, leaf, g_left, h_left);
      }
    }
    for (std::size_t b = 0; b < cap; ++b) {
      valid[b] = valid[b] && good[b];
    }
  }
  std::optional<tree::BinarySplitChoice> best;
  for (std::size_t b = 0; b < cap; ++b) {
    if (!valid[b] || !(totals[b] > options.min_gain_to_split)) {
      continue;
    }
    // Ascending bins, replacing on equal totals: the highest bin wins a tie.
    if (!best.has_value() || support::total_cmp(totals[b], best->gain) >= 0) {
      best = tree::BinarySplitChoice{feature, totals[b], static_cast<std::uint16_t>(b)};
    }
  }
  return best;
}

SecondOrderObliviousLeaf leaf_over(std::span<const std::size_t> rows, std::span<const double> gradients,
                                   std::span<const double> hessians, std::size_t start, std::size_t end) {
  SecondOrderObliviousLeaf leaf{start, end, 0.0, 0.0};
  for (std::size_t j = start; j < end; ++j) {
    check_row_data(rows[j], gradients, hessians);
    leaf.gradient_sum += gradients[rows[j]];
    leaf.hessian_sum += hessians[rows[j]];
  }
  return leaf;
}

bool some_leaf_may_split(std::span<const SecondOrderObliviousLeaf> leaves, std::size_t min_samples_split) {
  return std::any_of(leaves.begin(), leaves.end(), [&](const SecondOrderObliviousLeaf& leaf) {
    return leaf.end - leaf.start >= min_samples_split;
  });
}

// The scored candidates of one level, in candidate order (one task per candidate on `pool`).
std::vector<tree::BinarySplitChoice> score_level_choices(const SecondOrderLearnerContext& context, std::span<const std::size_t> rows,
                                             std::span<const SecondOrderObliviousLeaf> leaves, std::size_t level,
                                             support::Pool* pool) {
  const SecondOrderRegressionTreeOptions& options = context.options;
  // The level seed depends only on the seed and the level.
  const std::uint64_t seed = tree::node_seed(options.seed, level, {}, tree::kObliviousLevelSalt);
  const std::vector<std::size_t> features =
      tree::candidate_feature_indices(context.table, options.max_features_at(level), seed);
  const std::vector<std::optional<tree::BinarySplitChoice>> scored =
      support::parallel_map(pool, features.size(), [&](std::size_t i) {
        return score_oblivious_split(context.table, rows, context.gradients, context.hessians, features[i], leaves,
                                     options);
      });
  std::vector<tree::BinarySplitChoice> choices;
  for (const std::optional<tree::BinarySplitChoice>& choice : scored) {
    if (choice.has_value()) {
      choices.push_back(*choice);
    }
  }
  return choices;
}

}  // namespace

std::optional<tree::BinarySplitChoice> score_oblivious_split(const TableAccess& table, std::span<const std::size_t> rows,
                                                 std::span<const double> gradients, std::span<const double> hessians,
                                                 std::size_t feature, std::span<const SecondOrderObliviousLeaf> leaves,
                                                 const SecondOrderRegressionTreeOptions& options) {
  if (table.is_binary_binned_feature(feature)) {
    return score_binary(table, rows, gradients, hessians, feature, leaves, options);
  }
  return score_numeric(table, rows, gradients, hessians, feature, leaves, options);
}

std::vector<SecondOrderObliviousLeaf> split_oblivious_leaves_in_place(const TableAccess& table,
                                                                     std::span<std::size_t> rows,
                                                                     std::span<const double> gradients,
                                                                     std::span<const double> hessians,
                                                                     std::span<const SecondOrderObliviousLeaf> leaves,
                                                                     std::size_t feature, std::uint16_t threshold_bin) {
  std::vector<SecondOrderObliviousLeaf> split;
  split.reserve(leaves.size() * 2);
  for (const SecondOrderObliviousLeaf& leaf : leaves) {
    check_leaf(rows, leaf);
    const std::size_t left_count = tree::partition_rows_for_binary_split(
        table, feature, threshold_bin, true, rows.subspan(leaf.start, leaf.end - leaf.start));
    const std::size_t mid = leaf.start + left_count;
    split.push_back(leaf_over(rows, gradients, hessians, leaf.start, mid));
    split.push_back(leaf_over(rows, gradients, hessians, mid, leaf.end));
  }
  return split;
}

std::vector<tree::RankedBinarySplitChoice> rank_oblivious_split_choices_with_limits(
    const SecondOrderLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const SecondOrderObliviousLeaf> leaves, std::size_t level, std::vector<tree::BinarySplitChoice> choices,
    const tree::RankingLimits& limits) {
  return tree::rank_top_choices(
      std::move(choices), limits.top, [](const tree::BinarySplitChoice& choice) { return choice.gain; },
      [&](const tree::BinarySplitChoice& choice) {
        return oblivious_split_recursive_ranking_score(context, rows, leaves, level, choice, limits);
      });
}

double oblivious_split_recursive_ranking_score(const SecondOrderLearnerContext& context,
                                               std::span<const std::size_t> rows,
                                               std::span<const SecondOrderObliviousLeaf> leaves, std::size_t level,
                                               const tree::BinarySplitChoice& choice,
                                               const tree::RankingLimits& limits) {
  const SecondOrderRegressionTreeOptions& options = context.options;
  const double gain = choice.gain;
  if (gain <= options.min_gain_to_split || level + 1 >= options.max_depth ||
      (limits.limited && limits.remaining <= 1)) {
    return gain;
  }
  std::vector<std::size_t> copied(rows.begin(), rows.end());
  const std::vector<SecondOrderObliviousLeaf> next = split_oblivious_leaves_in_place(
      context.table, copied, context.gradients, context.hessians, leaves, choice.feature_index, choice.threshold_bin);
  if (!some_leaf_may_split(next, options.min_samples_split)) {
    return gain + limits.weight * 0.0;
  }
  std::vector<tree::BinarySplitChoice> choices = score_level_choices(context, copied, next, level + 1, nullptr);
  tree::RankingLimits deeper = tree::deeper_limits(limits);
  deeper.top = limits.limited ? options.lookahead_top_k : choices.size();
  const std::vector<tree::RankedBinarySplitChoice> ranked =
      rank_oblivious_split_choices_with_limits(context, copied, next, level + 1, std::move(choices), deeper);
  return gain + limits.weight * tree::aggregate_ranked_choices(context.table, ranked, options.canary_filter,
                                                               limits.beam);
}

ObliviousGrowth train_oblivious_structure(const SecondOrderLearnerContext& context) {
  const SecondOrderRegressionTreeOptions& options = context.options;
  const TableAccess& table = context.table;
  const std::size_t n = table.n_rows();
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  std::vector<SecondOrderObliviousLeaf> leaves{leaf_over(rows, context.gradients, context.hessians, 0, n)};
  ObliviousGrowth growth;
  for (std::size_t level = 0;; ++level) {
    if (level == options.max_depth || !some_leaf_may_split(leaves, options.min_samples_split)) {
      break;
    }
    std::vector<tree::BinarySplitChoice> choices = score_level_choices(context, rows, leaves, level, context.pool);
    const tree::RankingLimits limits = tree::ranking_limits_for_builder(options, choices.size());
    tree::NonCanarySelection<tree::RankedBinarySplitChoice> best = tree::select_best_ranked_choice(
        table, rank_oblivious_split_choices_with_limits(context, rows, leaves, level, std::move(choices), limits),
        options.canary_filter);
    if (!best.candidate.has_value() || !(best.candidate->choice.gain > options.min_gain_to_split)) {
      growth.root_canary_blocked = level == 0 && best.canary_blocked;
      break;
    }
    const tree::BinarySplitChoice& chosen = best.candidate->choice;
    leaves = split_oblivious_leaves_in_place(table, rows, context.gradients, context.hessians, leaves,
                                             chosen.feature_index, chosen.threshold_bin);
    double impurity = -0.0;
    for (const SecondOrderObliviousLeaf& leaf : leaves) {
      impurity += context.score(leaf.gradient_sum, leaf.hessian_sum);
    }
    growth.structure.splits.push_back({chosen.feature_index, chosen.threshold_bin, n, impurity, chosen.gain});
  }
  for (const SecondOrderObliviousLeaf& leaf : leaves) {
    growth.structure.leaf_values.push_back(context.value(leaf.gradient_sum, leaf.hessian_sum));
    growth.structure.leaf_sample_counts.push_back(leaf.end - leaf.start);
    growth.structure.leaf_variances.push_back(std::nullopt);
  }
  return growth;
}

}  // namespace veltrane::second_order
