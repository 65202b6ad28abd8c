/*
 * Scores and applies levels of an oblivious second-order tree, where one binned column and one
 * threshold bin split every current leaf together. Each leaf is a range of one shared row list
 * plus the gradient and hessian sums of its rows. A candidate column is scored by adding its
 * Newton gain over all leaves. A chosen level reorders each range in place and recomputes the sums
 * of both halves. ObliviousSteps hands these steps to tree::grow_oblivious_levels, and
 * train_oblivious_structure turns the final leaves into leaf values and row counts.
 */
#include "core/tree/second_order/oblivious.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>

#include "core/tree/binned_column.h"
#include "core/tree/oblivious_grower.h"
#include "core/tree/options.h"
#include "core/tree/partition.h"
#include "support/check.h"
#include "support/float_order.h"
#include "support/pool.h"

namespace veltrane::second_order {

namespace {

using data::TableAccess;

// Both sides of a candidate must pass this test. The comparisons are written as >=, so a NaN
// hessian sum fails.
bool side_allowed(const SecondOrderRegressionTreeOptions& options, std::size_t rows, double hessian) {
  return rows >= options.min_samples_leaf && hessian >= options.min_sum_hessian_in_leaf;
}

// Every loop over a leaf indexes rows[start..end), so a leaf that reaches past the row list stops
// training here instead of reading out of range.
void check_leaf(std::span<const std::size_t> rows, const SecondOrderObliviousLeaf& leaf) {
  VELTRANE_CHECK(leaf.start <= leaf.end && leaf.end <= rows.size(), "oblivious leaf outside the row list");
}

// Gradients and hessians are indexed by row id, not by position in the row list, so the id itself
// must fall inside both lists.
void check_row_data(std::size_t row, std::span<const double> gradients, std::span<const double> hessians) {
  VELTRANE_CHECK(row < gradients.size() && row < hessians.size(),
                 "row " + std::to_string(row) + " is outside the gradient and hessian lists");
}

// The gain one leaf adds when it is split into a left part and the rest.
double leaf_gain(const SecondOrderRegressionTreeOptions& options, const SecondOrderObliviousLeaf& leaf, double g_left,
                 double h_left) {
  // The right part is derived as the leaf sums minus the left sums, so each leaf's rows are walked
  // only once. For example, a leaf with gradient 4 and hessian 10 whose left part has 1 and 3
  // scores its right part as 3 and 7.
  const double lambda = options.l2_regularization;
  return newton_score(g_left, h_left, lambda) +
         newton_score(leaf.gradient_sum - g_left, leaf.hessian_sum - h_left, lambda) -
         newton_score(leaf.gradient_sum, leaf.hessian_sum, lambda);
}

std::optional<tree::BinarySplitChoice> score_binary(const TableAccess& table, std::span<const std::size_t> rows,
                                        std::span<const double> gradients, std::span<const double> hessians,
                                        std::size_t feature, std::span<const SecondOrderObliviousLeaf> leaves,
                                        const SecondOrderRegressionTreeOptions& options) {
  // codes is indexed by position j in rows, which matches the leaf ranges, while gradients and
  // hessians are read through rows[j].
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
    // Missing rows and true rows both count as right, so the right count is every row of the leaf
    // that is not coded false.
    const std::size_t right_count = (leaf.end - leaf.start) - left_count;
    // One leaf that cannot take the split rules the whole column out for this level, because an
    // oblivious level must split every leaf.
    if (!side_allowed(options, left_count, h_left) ||
        !side_allowed(options, right_count, leaf.hessian_sum - h_left)) {
      return std::nullopt;
    }
    total += leaf_gain(options, leaf, g_left, h_left);
  }
  // The test is negated so that a NaN total is rejected, as well as any total at or below the
  // limit.
  if (!(total > options.min_gain_to_split)) {
    return std::nullopt;
  }
  // A binary column has a single threshold, which is recorded as bin 0.
  return tree::BinarySplitChoice{feature, total, 0};
}

std::optional<tree::BinarySplitChoice> score_numeric(const TableAccess& table, std::span<const std::size_t> rows,
                                         std::span<const double> gradients, std::span<const double> hessians,
                                         std::size_t feature, std::span<const SecondOrderObliviousLeaf> leaves,
                                         const SecondOrderRegressionTreeOptions& options) {
  // Codes run from 0 to cap, and cap is the missing bin, hence the per-bin arrays of size cap + 1
  // below.
  const std::size_t cap = table.numeric_bin_cap();
  const std::vector<std::uint16_t> codes = tree::read_binned_codes(table, feature, rows);
  // Thresholds are the bins 0..cap-1; the missing bin `cap` is one more group of rows, always on
  // the right, so a leaf whose rows lie in one bin plus the missing bin can still be split.
  std::vector<double> totals(cap, 0.0);
  // valid[b] stays true only while every leaf seen so far accepts threshold b. totals[b] adds up
  // the gains of those leaves.
  std::vector<bool> valid(cap, true);
  std::vector<bool> good(cap, false);
  std::vector<std::size_t> counts(cap + 1);
  std::vector<double> g_bins(cap + 1);
  std::vector<double> h_bins(cap + 1);
  for (const SecondOrderObliviousLeaf& leaf : leaves) {
    check_leaf(rows, leaf);
    // The per-bin sums are reused across leaves, so they are cleared for each one.
    std::fill(counts.begin(), counts.end(), 0);
    std::fill(g_bins.begin(), g_bins.end(), 0.0);
    std::fill(h_bins.begin(), h_bins.end(), 0.0);
    std::size_t present = 0;
    for (std::size_t j = leaf.start; j < leaf.end; ++j) {
      const std::size_t row = rows[j];
      const std::uint16_t bin = codes[j];
      check_row_data(row, gradients, hessians);
      // present counts the distinct bins in this leaf, the missing bin included.
      present += counts[bin] == 0 ? 1u : 0u;
      ++counts[bin];
      g_bins[bin] += gradients[row];
      h_bins[bin] += hessians[row];
    }
    // A leaf whose rows all share one bin cannot be split at any threshold, and that rules the
    // column out for the whole level.
    if (present < 2) {
      return std::nullopt;
    }
    const std::size_t leaf_rows = leaf.end - leaf.start;
    std::fill(good.begin(), good.end(), false);
    std::size_t left_count = 0;
    double g_left = 0.0;
    double h_left = 0.0;
    // Left sums grow bin by bin. At threshold b the left side is every present row in bins 0..b,
    // and the right side holds the higher bins plus the missing bin.
    for (std::size_t b = 0; b < cap; ++b) {
      // An empty bin is skipped before good[b] is set, so a threshold survives only when every
      // leaf has rows in that bin. For example, a leaf with rows only in bins 1 and 3 can mark
      // threshold 1 but never threshold 2.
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
    // Any threshold this leaf could not take becomes invalid for the whole level.
    for (std::size_t b = 0; b < cap; ++b) {
      valid[b] = valid[b] && good[b];
    }
  }
  std::optional<tree::BinarySplitChoice> best;
  for (std::size_t b = 0; b < cap; ++b) {
    // totals for an invalid bin may hold partial sums, so the valid flag is tested first. The
    // negated comparison also rejects NaN.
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
  // Sums are added in row-list order starting at start, so equal ranges always give equal sums.
  SecondOrderObliviousLeaf leaf{start, end, 0.0, 0.0};
  for (std::size_t j = start; j < end; ++j) {
    check_row_data(rows[j], gradients, hessians);
    leaf.gradient_sum += gradients[rows[j]];
    leaf.hessian_sum += hessians[rows[j]];
  }
  return leaf;
}

}  // namespace

std::optional<tree::BinarySplitChoice> score_oblivious_split(const TableAccess& table, std::span<const std::size_t> rows,
                                                 std::span<const double> gradients, std::span<const double> hessians,
                                                 std::size_t feature, std::span<const SecondOrderObliviousLeaf> leaves,
                                                 const SecondOrderRegressionTreeOptions& options) {
  // Binary-binned columns are scored by their false code. Every other column goes through numeric
  // bins.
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
  // Each leaf yields exactly two leaves, so the result is twice as long as leaves.
  split.reserve(leaves.size() * 2);
  for (const SecondOrderObliviousLeaf& leaf : leaves) {
    check_leaf(rows, leaf);
    // Only this leaf's range of rows is reordered, with its left_count rows placed first.
    const std::size_t left_count = tree::partition_rows_for_binary_split(
        table, feature, threshold_bin, true, rows.subspan(leaf.start, leaf.end - leaf.start));
    const std::size_t mid = leaf.start + left_count;
    // The sums of both halves are recomputed from the reordered rows. The left half is pushed
    // before the right, so leaf i becomes leaves 2i and 2i + 1.
    split.push_back(leaf_over(rows, gradients, hessians, leaf.start, mid));
    split.push_back(leaf_over(rows, gradients, hessians, mid, leaf.end));
  }
  return split;
}

namespace {

// The second-order steps of the oblivious grower. Every level records the summed score of its
// leaves.
struct ObliviousSteps {
  using Leaf = SecondOrderObliviousLeaf;

  // This is held by reference, so the context must outlive the steps and every scorer they hand
  // out.
  const SecondOrderLearnerContext& context;

  const TableAccess& table() const { return context.table; }
  const tree::DecisionTreeOptions& options() const { return context.options; }
  support::Pool* pool() const { return context.pool; }
  std::optional<std::size_t> max_features(std::size_t level) const { return context.options.max_features_at(level); }
  double min_gain() const { return context.options.min_gain_to_split; }

  Leaf root_leaf(std::span<const std::size_t> rows) const {
    return leaf_over(rows, context.gradients, context.hessians, 0, rows.size());
  }

  // The lambda captures this and the two spans, so the steps, the row list and the leaf list must
  // all stay alive while it is used.
  auto level_scorer(std::span<const std::size_t> rows, std::span<const Leaf> leaves) const {
    return [this, rows, leaves](std::size_t feature) {
      return score_oblivious_split(context.table, rows, context.gradients, context.hessians, feature, leaves,
                                   context.options);
    };
  }

  std::vector<Leaf> split_leaves(std::span<std::size_t> rows, std::span<const Leaf> leaves, std::size_t feature,
                                 std::uint16_t threshold_bin) const {
    return split_oblivious_leaves_in_place(context.table, rows, context.gradients, context.hessians, leaves, feature,
                                           threshold_bin);
  }

  double level_impurity(std::span<const std::size_t> /*rows*/, std::span<const Leaf> leaves) const {
    // Starting from -0.0, the additive identity, keeps the sum equal to the leaf scores even when
    // every one of them is -0.0. An empty leaf list yields -0.0.
    double impurity = -0.0;
    for (const Leaf& leaf : leaves) {
      impurity += context.score(leaf.gradient_sum, leaf.hessian_sum);
    }
    return impurity;
  }
};

}  // namespace

ObliviousGrowth train_oblivious_structure(const SecondOrderLearnerContext& context) {
  const tree::ObliviousLevels<SecondOrderObliviousLeaf> grown = tree::grow_oblivious_levels(ObliviousSteps{context});
  ObliviousGrowth growth;
  growth.structure.splits = grown.splits;
  growth.root_canary_blocked = grown.root_canary_blocked;
  // Leaf values, sample counts and variances are pushed in the grown leaf order, so entry k of
  // each list describes the same leaf. No variance is recorded for these leaves.
  for (const SecondOrderObliviousLeaf& leaf : grown.leaves) {
    growth.structure.leaf_values.push_back(context.value(leaf.gradient_sum, leaf.hessian_sum));
    growth.structure.leaf_sample_counts.push_back(leaf.end - leaf.start);
    growth.structure.leaf_variances.push_back(std::nullopt);
  }
  return growth;
}

}  // namespace veltrane::second_order
