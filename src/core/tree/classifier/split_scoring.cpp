/*
 * Scores binary splits of a classification node from per-bin class weights, and provides helpers
 * for class counts and impurity. `score_binary_split_choice_from_hist` dispatches on the column. A
 * binary column scores its false/true bins, while a numeric column first strips the missing bin
 * from its observed bins. A numeric column then draws one random threshold (Randomized), sweeps
 * every threshold with the missing rows placed at each step (Optimal), or picks the threshold on
 * the non-missing rows and places the missing rows afterwards. Every path ends in
 * `missing_assignment`, which keeps the best-scoring missing direction whose sides weigh at least
 * `min_samples_leaf`.
 */
#include "core/tree/classifier/split_scoring.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "core/tree/node_seed.h"
#include "support/check.h"
#include "support/float_order.h"

namespace veltrane::classifier {

namespace {

using tree::BinarySplitChoice;
using tree::MissingBranchDirection;

// Impurity over counts given by `count(k)` for k in [0, n), so that sums such as left + missing
// are scored without building the list; `count(k)` must be the very value the list would hold.
template <class Count>
double impurity_of(std::size_t n, Count&& count, core::Criterion criterion, double total) {
  // Gini is 1 - Σp², and entropy is -Σp·log2 p with empty classes skipped. Both normalise by
  // `total`, not by the sum of the counts. For example, counts {3, 1} with total 4 give Gini 1 -
  // (0.5625 + 0.0625) = 0.375.
  switch (criterion) {
    case core::Criterion::Gini: {
      // -0.0 is the exact additive identity, so the sum equals the first term bit for bit. When no
      // term is added, entropy's negation yields +0.0.
      double sum = -0.0;
      for (std::size_t k = 0; k < n; ++k) {
        const double p = count(k) / total;
        sum += p * p;
      }
      return 1.0 - sum;
    }
    case core::Criterion::Entropy: {
      double sum = -0.0;
      for (std::size_t k = 0; k < n; ++k) {
        const double c = count(k);
        if (c > 0.0) {
          const double p = c / total;
          sum += p * std::log2(p);
        }
      }
      return -sum;
    }
    default:
      break;
  }
  support::fail_internal("criterion is gini or entropy",
                         "internal error: entered unreachable code: classification impurity only supports gini or "
                         "entropy",
                         __FILE__, __LINE__);
}

// Sum of a count list in class order.
double sum_of(std::span<const double> counts) {
  double sum = 0.0;
  for (const double c : counts) {
    sum += c;
  }
  return sum;
}

// Subtracting one count list from another can leave a tiny negative remainder from rounding. It is
// clamped to 0 before the weight is compared or divided by.
double raised_to_zero(double weight) { return weight < 0.0 ? 0.0 : weight; }

// Gain of a two-way split whose sides weigh l and r (the right term first, as the sum is written).
template <class LeftCount, class RightCount>
double weighted_gain(std::size_t n, double parent_impurity, LeftCount&& left, double l, RightCount&& right, double r,
                     core::Criterion criterion) {
  // The gain is parent - (r/T)·I_R - (l/T)·I_L, added in that order. For example, parent impurity
  // 0.5 with two pure sides weighing 2 each gives a gain of 0.5.
  const double total = l + r;
  return parent_impurity - ((r / total) * impurity_of(n, right, criterion, r) +
                            (l / total) * impurity_of(n, left, criterion, l));
}

// The missing-side choice of one threshold, without copying the count lists: each direction adds
// the missing counts to one side on the fly.
std::optional<BinarySplitChoice> missing_assignment(const ClassificationLearnerContext& context, std::size_t feature,
                                                    std::uint16_t threshold_bin, double parent_impurity,
                                                    std::span<const double> left_counts,
                                                    std::span<const double> right_counts, double left_weight,
                                                    double right_weight, double missing_weight,
                                                    std::span<const double> missing_counts) {
  const std::size_t n = context.n_classes;
  VELTRANE_CHECK(left_counts.size() >= n && right_counts.size() >= n && missing_counts.size() >= n,
                 "split counts must hold one entry per class");
  const double min_leaf = context.min_samples_leaf();
  const core::Criterion criterion = context.criterion;
  // With no missing weight only Node is tried, so the choice records that there is nothing to
  // send. Otherwise Left is tried before Right.
  const std::array<MissingBranchDirection, 2> both = {MissingBranchDirection::Left, MissingBranchDirection::Right};
  const std::array<MissingBranchDirection, 1> node_only = {MissingBranchDirection::Node};
  const std::span<const MissingBranchDirection> directions =
      missing_weight == 0.0 ? std::span<const MissingBranchDirection>(node_only)
                            : std::span<const MissingBranchDirection>(both);

  std::optional<BinarySplitChoice> best;
  for (const MissingBranchDirection direction : directions) {
    const bool to_left = direction == MissingBranchDirection::Left;
    const bool to_right = direction == MissingBranchDirection::Right;
    const double l = to_left ? left_weight + missing_weight : left_weight;
    const double r = to_right ? right_weight + missing_weight : right_weight;
    // The minimum leaf weight is tested after the missing weight has joined its side. A direction
    // can therefore pass or fail where the bare sides would not.
    if (l < min_leaf || r < min_leaf) {
      continue;
    }
    const auto left = [&](std::size_t k) { return to_left ? left_counts[k] + missing_counts[k] : left_counts[k]; };
    const auto right = [&](std::size_t k) { return to_right ? right_counts[k] + missing_counts[k] : right_counts[k]; };
    const double score = weighted_gain(n, parent_impurity, left, l, right, r, criterion);
    // The later direction wins equal scores.
    if (!best.has_value() || !support::total_less(score, best->gain)) {
      best = BinarySplitChoice{feature, score, threshold_bin, direction};
    }
  }
  return best;
}

// The parent impurity is normalised by left + right + missing, summed in that order.
double parent_impurity_of(const ClassificationLearnerContext& context, std::span<const double> parent_counts,
                          double left_weight, double right_weight, double missing_weight) {
  VELTRANE_CHECK(parent_counts.size() >= context.n_classes, "parent counts must hold one entry per class");
  return classification_impurity(parent_counts.first(context.n_classes), context.criterion,
                                 (left_weight + right_weight) + missing_weight);
}

// The counts of a histogram bin; an all-zero list stands for a bin the histogram lacks.
std::span<const double> bin_counts(const std::vector<tree::ClassificationHistogramBin>& bins, std::size_t bin,
                                   std::span<const double> zeros) {
  // A bin index beyond the histogram counts as empty, so the shared zero list is returned.
  if (bin >= bins.size()) {
    return zeros;
  }
  const tree::ClassWeights& weights = bins[bin].class_weights;
  VELTRANE_CHECK(weights.size() >= zeros.size(), "histogram bins must hold one entry per class");
  return std::span<const double>(weights).first(zeros.size());
}

std::optional<BinarySplitChoice> score_binary_column(const ClassificationLearnerContext& context,
                                                     const ClassificationHistogram::Binary& histogram,
                                                     std::size_t feature, std::span<const double> node_counts) {
  const std::vector<double> zeros(context.n_classes, 0.0);
  const auto counts = [&](const tree::ClassificationHistogramBin& bin) {
    VELTRANE_CHECK(bin.class_weights.size() >= zeros.size(), "histogram bins must hold one entry per class");
    return std::span<const double>(bin.class_weights).first(zeros.size());
  };
  // The false bin forms the left side and the true bin the right side. The threshold bin recorded
  // later is 0.
  const std::span<const double> left = counts(histogram.false_bin);
  const std::span<const double> right = counts(histogram.true_bin);
  const std::span<const double> missing = counts(histogram.missing_bin);
  // The side weights are the sums of the bin counts, so they match the counts exactly.
  return score_binary_cart_split_choice_from_counts(context, feature, node_counts, left, right, sum_of(left),
                                                    sum_of(right), sum_of(missing), missing);
}

// cart under Optimal: every threshold is scored on the whole node, with the missing rows placed at
// each step; the first strictly better threshold is kept, so earlier thresholds win ties.
std::optional<BinarySplitChoice> sweep_optimal(const ClassificationLearnerContext& context,
                                               const ClassificationHistogram::Numeric& histogram,
                                               std::span<const std::uint16_t> thresholds, std::size_t feature,
                                               std::span<const double> node_counts,
                                               std::span<const double> missing, double missing_weight) {
  const std::size_t n = context.n_classes;
  const std::vector<double> zeros(n, 0.0);
  std::vector<double> left(n, 0.0);
  std::vector<double> right(n, 0.0);
  double left_weight = 0.0;
  std::optional<BinarySplitChoice> best;
  // Left accumulates bins up to and including each threshold. Right is rebuilt each step as node -
  // left - missing. For example, node {4,4}, missing {1,0} and a bin {2,0} at threshold 0 give
  // left {2,0} and right {1,4}.
  for (const std::uint16_t threshold : thresholds) {
    const std::span<const double> bin = bin_counts(histogram.bins, threshold, zeros);
    for (std::size_t k = 0; k < n; ++k) {
      left[k] += bin[k];
    }
    left_weight += sum_of(bin);
    for (std::size_t k = 0; k < n; ++k) {
      right[k] = node_counts[k] - left[k] - missing[k];
    }
    const double right_weight = raised_to_zero(sum_of(right));
    const double parent = parent_impurity_of(context, node_counts, left_weight, right_weight, missing_weight);
    std::optional<BinarySplitChoice> choice = missing_assignment(context, feature, threshold, parent, left, right,
                                                                 left_weight, right_weight, missing_weight, missing);
    // Strictly greater only, so the earliest of equal-gain thresholds is kept.
    if (choice.has_value() && (!best.has_value() || support::total_less(best->gain, choice->gain))) {
      best = choice;
    }
  }
  return best;
}

// cart under Heuristic: the threshold is chosen on the non-missing rows alone, then the missing
// rows are placed, so the returned score counts them.
std::optional<BinarySplitChoice> sweep_heuristic(const ClassificationLearnerContext& context,
                                                 const ClassificationHistogram::Numeric& histogram,
                                                 std::span<const std::uint16_t> thresholds, std::size_t feature,
                                                 std::span<const double> node_counts, std::span<const double> missing,
                                                 double missing_weight) {
  const std::size_t n = context.n_classes;
  const double min_leaf = context.min_samples_leaf();
  const std::vector<double> zeros(n, 0.0);
  std::vector<double> present(n, 0.0);
  // Only the non-missing rows take part in choosing the threshold, so the parent impurity here
  // excludes the missing counts.
  for (std::size_t k = 0; k < n; ++k) {
    present[k] = node_counts[k] - missing[k];
  }
  const double total = raised_to_zero(sum_of(present));
  const double parent = classification_impurity(present, context.criterion, total);

  std::vector<double> left(n, 0.0);
  double left_weight = 0.0;
  // Starting at -inf lets the first finite gain win. A NaN or -inf gain never does.
  double best_gain = -std::numeric_limits<double>::infinity();
  std::optional<std::uint16_t> best_threshold;
  std::vector<double> best_left(n, 0.0);
  double best_left_weight = 0.0;
  for (const std::uint16_t threshold : thresholds) {
    const std::span<const double> bin = bin_counts(histogram.bins, threshold, zeros);
    for (std::size_t k = 0; k < n; ++k) {
      left[k] += bin[k];
    }
    left_weight += sum_of(bin);
    const double right_weight = raised_to_zero(total - left_weight);
    // Here the minimum leaf weight is tested on the non-missing weights only.
    // `score_binary_missing_assignment` tests it again once the missing rows are placed.
    if (left_weight < min_leaf || right_weight < min_leaf) {
      continue;
    }
    const auto left_count = [&](std::size_t k) { return left[k]; };
    const auto right_count = [&](std::size_t k) { return present[k] - left[k]; };
    const double gain = parent - ((left_weight / total) * impurity_of(n, left_count, context.criterion, left_weight) +
                                  (right_weight / total) * impurity_of(n, right_count, context.criterion, right_weight));
    // A plain comparison: a gain that is not a number never wins.
    if (gain > best_gain) {
      best_gain = gain;
      best_threshold = threshold;
      // The left counts at the best threshold are kept so that the right side can be rebuilt after
      // the sweep.
      best_left = left;
      best_left_weight = left_weight;
    }
  }
  if (!best_threshold.has_value()) {
    return std::nullopt;
  }
  std::vector<double> best_right(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    best_right[k] = present[k] - best_left[k];
  }
  // The winner is rescored with the missing rows, so the returned gain differs from `best_gain`.
  // It can also be none if no missing direction meets the minimum leaf weight.
  return score_binary_missing_assignment(context, feature, *best_threshold, node_counts, best_left, best_right,
                                         best_left_weight, raised_to_zero(total - best_left_weight), missing_weight,
                                         missing);
}

// randomized: one threshold drawn from the rows, the column and its non-empty bins.
std::optional<BinarySplitChoice> score_random_threshold(const ClassificationLearnerContext& context,
                                                        const ClassificationHistogram::Numeric& histogram,
                                                        std::span<const std::uint16_t> thresholds,
                                                        std::size_t feature, std::span<const std::size_t> rows,
                                                        std::span<const double> node_counts,
                                                        std::span<const double> missing, double missing_weight) {
  const std::optional<std::uint16_t> drawn =
      tree::choose_random_threshold(thresholds, feature, rows, tree::kClassificationThresholdSalt);
  // When nothing can be drawn there is no split.
  if (!drawn.has_value()) {
    return std::nullopt;
  }
  const std::size_t n = context.n_classes;
  const std::vector<double> zeros(n, 0.0);
  std::vector<double> left(n, 0.0);
  // Only the observed bins below the threshold add anything: an empty bin adds zeros.
  for (const std::uint16_t bin_value : thresholds) {
    if (bin_value > *drawn) {
      break;
    }
    const std::span<const double> bin = bin_counts(histogram.bins, bin_value, zeros);
    for (std::size_t k = 0; k < n; ++k) {
      left[k] += bin[k];
    }
  }
  std::vector<double> right(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    right[k] = node_counts[k] - left[k] - missing[k];
  }
  // The minimum leaf weight is checked only inside the missing assignment, with the missing rows
  // placed.
  return score_binary_missing_assignment(context, feature, *drawn, node_counts, left, right, sum_of(left),
                                         raised_to_zero(sum_of(right)), missing_weight, missing);
}

}  // namespace

std::vector<double> class_counts(const data::TableAccess& table, std::span<const std::size_t> rows,
                                 std::span<const std::size_t> class_indices, std::size_t n_classes) {
  // Every row is checked before any is counted, so an unknown row fails before a partial count is
  // returned.
  std::vector<double> counts(n_classes, 0.0);
  for (const std::size_t row : rows) {
    VELTRANE_CHECK(row < class_indices.size(), "row " + std::to_string(row) + " has no class index");
  }
  const std::size_t* class_of = class_indices.data();
  // With unit weights the rows are counted as integers. `std::min` sends an out-of-range class
  // into the spare slot, which avoids a branch in the hot loop.
  if (table.has_unit_weights()) {
    // Adding 1.0 per row is exact below 2^53, so counting and converting gives the same bits.
    // One spare slot collects out-of-range classes, checked once after the loop.
    std::vector<std::uint64_t> counted(n_classes + 1, 0);
    for (const std::size_t row : rows) {
      ++counted[std::min(class_of[row], n_classes)];
    }
    VELTRANE_CHECK(counted[n_classes] == 0, "a class index is outside the " + std::to_string(n_classes) + " classes");
    for (std::size_t k = 0; k < n_classes; ++k) {
      counts[k] = static_cast<double>(counted[k]);
    }
    return counts;
  }
  // With sample weights each row adds its own weight to its class, so a zero-weight row changes
  // nothing.
  for (const std::size_t row : rows) {
    const std::size_t class_index = class_of[row];
    VELTRANE_CHECK(class_index < n_classes, "class index " + std::to_string(class_index) + " is outside the " +
                                                std::to_string(n_classes) + " classes");
    counts[class_index] += table.sample_weight(row);
  }
  return counts;
}

double classification_impurity(std::span<const double> counts, core::Criterion criterion, double total) {
  return impurity_of(counts.size(), [&](std::size_t k) { return counts[k]; }, criterion, total);
}

bool rows_share_one_class(std::span<const std::size_t> rows, std::span<const std::size_t> class_indices) {
  // An empty slice counts as one class.
  if (rows.empty()) {
    return true;
  }
  VELTRANE_CHECK(rows[0] < class_indices.size(), "row " + std::to_string(rows[0]) + " has no class index");
  const std::size_t first = class_indices[rows[0]];
  for (const std::size_t row : rows) {
    VELTRANE_CHECK(row < class_indices.size(), "row " + std::to_string(row) + " has no class index");
    if (class_indices[row] != first) {
      return false;
    }
  }
  return true;
}

std::optional<BinarySplitChoice> score_binary_missing_assignment(
    const ClassificationLearnerContext& context, std::size_t feature, std::uint16_t threshold_bin,
    std::span<const double> parent_counts, std::span<const double> left_counts, std::span<const double> right_counts,
    double left_weight, double right_weight, double missing_weight, std::span<const double> missing_counts) {
  const double parent = parent_impurity_of(context, parent_counts, left_weight, right_weight, missing_weight);
  return missing_assignment(context, feature, threshold_bin, parent, left_counts, right_counts, left_weight,
                            right_weight, missing_weight, missing_counts);
}

std::optional<BinarySplitChoice> score_binary_cart_split_choice_from_counts(
    const ClassificationLearnerContext& context, std::size_t feature, std::span<const double> parent_counts,
    std::span<const double> left_counts, std::span<const double> right_counts, double left_weight,
    double right_weight, double missing_weight, std::span<const double> missing_counts) {
  // Optimal scores the split together with the missing placement, using the given parent counts.
  // The other strategies first test the non-missing sides alone.
  if (context.options.missing_value_strategy_for(feature) == core::MissingValueStrategy::Optimal) {
    return score_binary_missing_assignment(context, feature, 0, parent_counts, left_counts, right_counts, left_weight,
                                           right_weight, missing_weight, missing_counts);
  }
  const double min_leaf = context.min_samples_leaf();
  if (left_weight < min_leaf || right_weight < min_leaf) {
    return std::nullopt;
  }
  const std::size_t n = context.n_classes;
  VELTRANE_CHECK(left_counts.size() >= n && right_counts.size() >= n && missing_counts.size() >= n,
                 "split counts must hold one entry per class");
  std::vector<double> present(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    present[k] = left_counts[k] + right_counts[k];
  }
  // The gain is taken on the non-missing rows only, to reject splits whose score is not finite.
  // For example, a side weighing 0 when the minimum leaf weight is 0 makes the impurity NaN.
  const double present_impurity = classification_impurity(present, context.criterion, left_weight + right_weight);
  const double gain = weighted_gain(
      n, present_impurity, [&](std::size_t k) { return left_counts[k]; }, left_weight,
      [&](std::size_t k) { return right_counts[k]; }, right_weight, context.criterion);
  if (!std::isfinite(gain)) {
    return std::nullopt;
  }
  // The parent is rebuilt as the present counts plus the missing counts, rather than taken from
  // `parent_counts`.
  std::vector<double> parent(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    parent[k] = present[k] + missing_counts[k];
  }
  return score_binary_missing_assignment(context, feature, 0, parent, left_counts, right_counts, left_weight,
                                         right_weight, missing_weight, missing_counts);
}

std::optional<BinarySplitChoice> score_binary_split_choice_from_hist(const ClassificationLearnerContext& context,
                                                                     const ClassificationHistogram& histogram,
                                                                     std::size_t feature,
                                                                     std::span<const std::size_t> rows,
                                                                     std::span<const double> node_counts,
                                                                     core::TreeType tree_type) {
  // Other tree types get no split from this scorer.
  if (tree_type != core::TreeType::Cart && tree_type != core::TreeType::Randomized) {
    return std::nullopt;
  }
  VELTRANE_CHECK(node_counts.size() >= context.n_classes, "node counts must hold one entry per class");
  if (const ClassificationHistogram::Binary* binary = histogram.binary()) {
    return score_binary_column(context, *binary, feature, node_counts);
  }
  // A histogram that is not binary is taken to be numeric.
  const ClassificationHistogram::Numeric& numeric = *histogram.numeric();
  const std::uint16_t missing_bin = context.table.numeric_bin_cap();

  // The non-empty bins other than the missing bin, ascending: the missing bin is the largest bin
  // value, so it can only be the last observed one.
  std::span<const std::uint16_t> thresholds(numeric.observed_bins);
  // The missing bin holds the bin cap, the largest value, so it can only be the last observed bin.
  // For example, observed bins {0, 3, cap} leave thresholds {0, 3}.
  if (!thresholds.empty() && thresholds.back() == missing_bin) {
    thresholds = thresholds.first(thresholds.size() - 1);
  }
  const std::vector<double> zeros(context.n_classes, 0.0);
  const std::span<const double> missing = bin_counts(numeric.bins, missing_bin, zeros);
  const double missing_weight = sum_of(missing);
  const std::span<const double> counts = node_counts.first(context.n_classes);

  if (tree_type == core::TreeType::Randomized) {
    return score_random_threshold(context, numeric, thresholds, feature, rows, counts, missing, missing_weight);
  }
  // With a single observed bin every present row would fall to the left. The random path above
  // does its own draw and skips this test.
  if (thresholds.size() < 2) {
    return std::nullopt;
  }
  if (context.options.missing_value_strategy_for(feature) == core::MissingValueStrategy::Optimal) {
    return sweep_optimal(context, numeric, thresholds, feature, counts, missing, missing_weight);
  }
  return sweep_heuristic(context, numeric, thresholds, feature, counts, missing, missing_weight);
}

}  // namespace veltrane::classifier
