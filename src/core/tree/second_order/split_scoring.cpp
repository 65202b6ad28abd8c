/*
 * Scores candidate splits of a second-order regression tree node, using per-column histograms of
 * gradient and hessian sums and pairs of columns projected onto a gradient-covariance direction.
 * score_feature_from_hist gives the one-column choices and collect_oblique_split_choices gives the
 * two-column ones. score_node_split_choices merges both through tree::standard_split_choices. For
 * lookahead, best_standard_split_recursive_score and standard_split_recursive_ranking_score call
 * each other: a choice's ranking score adds the weighted best scores of the children it would
 * create, bounded by max_depth and tree::RankingLimits. Rows with missing values are tried on each
 * allowed side, and the chosen side is recorded in the choice.
 */
#include "core/tree/second_order/split_scoring.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/tree/histogram.h"
#include "core/tree/node_seed.h"
#include "core/tree/split_node.h"
#include "support/check.h"

namespace veltrane::second_order {

namespace {

using tree::MissingBranchDirection;
using regressor::RegressionTreeKind;

// Whether a side of a split respects the limits: enough rows and enough hessian. Written so that a
// NaN hessian sum fails.
bool side_allowed(const SecondOrderRegressionTreeOptions& options, std::size_t rows, double hessian) {
  return rows >= options.min_samples_leaf && hessian >= options.min_sum_hessian_in_leaf;
}

// false_bin is the left side and true_bin the right side. missing_bin holds the rows that have no
// value.
std::optional<tree::BinarySplitChoice> score_binary_histogram(const SecondOrderLearnerContext& context,
                                                  const SecondOrderHistogram::Binary& histogram, std::size_t feature) {
  const tree::SecondOrderHistogramBin& left = histogram.false_bin;
  const tree::SecondOrderHistogramBin& right = histogram.true_bin;
  const tree::SecondOrderHistogramBin& missing = histogram.missing_bin;
  const SecondOrderRegressionTreeOptions& options = context.options;
  // With no missing rows the split has only one form, scored against the whole node as parent, and
  // no direction is chosen.
  if (missing.row_count == 0) {
    if (left.row_count < options.min_samples_leaf || right.row_count < options.min_samples_leaf) {
      return std::nullopt;
    }
    if (!(left.hessian_sum >= options.min_sum_hessian_in_leaf &&
          right.hessian_sum >= options.min_sum_hessian_in_leaf)) {
      return std::nullopt;
    }
    // No min_gain_to_split test is made here, so a non-positive gain is still returned as a
    // choice.
    const double gain = context.score(left.gradient_sum, left.hessian_sum) +
                        context.score(right.gradient_sum, right.hessian_sum) -
                        context.score(left.gradient_sum + right.gradient_sum, left.hessian_sum + right.hessian_sum);
    return tree::BinarySplitChoice{feature, gain, 0};
  }
  // The missing rows join the false side or the true side, whichever gains more (the true side on
  // a tie), and the parent holds every row of the node.
  const double parent = context.score(left.gradient_sum + right.gradient_sum + missing.gradient_sum,
                                     left.hessian_sum + right.hessian_sum + missing.hessian_sum);
  std::optional<tree::BinarySplitChoice> best;
  // Right is tried first, and Left replaces it only on a strictly greater gain, so Right keeps a
  // tie.
  for (const MissingBranchDirection direction : {MissingBranchDirection::Right, MissingBranchDirection::Left}) {
    const bool to_left = direction == MissingBranchDirection::Left;
    // Row counts stay 64-bit here and are narrowed to size_t only for the limit test.
    const std::uint64_t left_rows = left.row_count + (to_left ? missing.row_count : 0);
    const std::uint64_t right_rows = right.row_count + (to_left ? 0 : missing.row_count);
    const double g_left = to_left ? left.gradient_sum + missing.gradient_sum : left.gradient_sum;
    const double h_left = to_left ? left.hessian_sum + missing.hessian_sum : left.hessian_sum;
    const double g_right = to_left ? right.gradient_sum : right.gradient_sum + missing.gradient_sum;
    const double h_right = to_left ? right.hessian_sum : right.hessian_sum + missing.hessian_sum;
    // A direction whose sides fail the limits is skipped. If both directions fail, the result is
    // none.
    if (!side_allowed(options, static_cast<std::size_t>(left_rows), h_left) ||
        !side_allowed(options, static_cast<std::size_t>(right_rows), h_right)) {
      continue;
    }
    const double gain = context.score(g_left, h_left) + context.score(g_right, h_right) - parent;
    if (!best.has_value() || gain > best->gain) {
      best = tree::BinarySplitChoice{feature, gain, 0, direction};
    }
  }
  return best;
}

std::optional<tree::BinarySplitChoice> score_numeric_histogram(const SecondOrderLearnerContext& context,
                                                   const SecondOrderHistogram::Numeric& histogram, std::size_t feature,
                                                   std::span<const std::size_t> rows, std::size_t row_count) {
  const std::vector<tree::SecondOrderHistogramBin>& bins = histogram.bins;
  // The totals run over every bin, in bin order, whether or not it holds a row.
  double g_total = 0.0;
  double h_total = 0.0;
  for (const tree::SecondOrderHistogramBin& bin : bins) {
    g_total += bin.gradient_sum;
    h_total += bin.hessian_sum;
  }
  // The parent covers every bin, the missing bin included, so g_total and h_total are the sums of
  // the whole node.
  const double parent = context.score(g_total, h_total);
  const SecondOrderRegressionTreeOptions& options = context.options;

  // The missing bin is the last one; when it holds rows, every threshold is tried with them on
  // either side and the split keeps the side that gains more. Without them the split keeps Node.
  const std::size_t missing_bin = static_cast<std::size_t>(context.table.numeric_bin_cap());
  // The histogram must hold cap + 1 bins, with the missing bin last.
  VELTRANE_CHECK(missing_bin < bins.size(), "numeric histogram without a missing bin");
  const tree::SecondOrderHistogramBin& missing = bins[missing_bin];
  const bool has_missing = missing.row_count != 0;
  // observed_bins lists the bins that hold rows, and it includes the missing bin when that bin has
  // rows.
  std::span<const std::uint16_t> thresholds(histogram.observed_bins);
  if (has_missing) {
    // The missing bin is observed, and ascending order puts it last; it is never a threshold.
    VELTRANE_CHECK(!thresholds.empty() && thresholds.back() == missing_bin, "missing bin not listed as observed");
    // For example, with cap 4 and observed bins {0, 2, 4}, where 4 is the missing bin, the
    // thresholds become {0, 2}.
    thresholds = thresholds.first(thresholds.size() - 1);
  }

  // Right sums are taken as the totals minus the left sums, so the right side holds the missing
  // rows unless the caller has already moved them left.
  auto scored = [&](std::uint64_t left_count, double g_left, double h_left) -> std::optional<double> {
    VELTRANE_CHECK(left_count <= row_count, "histogram holds more rows than its node");
    const std::size_t right_count = row_count - static_cast<std::size_t>(left_count);
    const double h_right = h_total - h_left;
    const double g_right = g_total - g_left;
    if (!side_allowed(options, static_cast<std::size_t>(left_count), h_left) ||
        !side_allowed(options, right_count, h_right)) {
      return std::nullopt;
    }
    return context.score(g_left, h_left) + context.score(g_right, h_right) - parent;
  };
  // The best side for the missing rows at one threshold, given the sums of the present rows at or
  // below it: right first, so right keeps a tie.
  struct Scored {
    double gain = 0.0;
    MissingBranchDirection direction = MissingBranchDirection::Node;
  };
  // Without missing rows the split records Node. With missing rows, the Right variant scores the
  // present sums as given, and the Left variant adds the missing bin's count and sums to the left
  // side.
  auto scored_with_missing = [&](std::uint64_t left_count, double g_left, double h_left) -> std::optional<Scored> {
    if (!has_missing) {
      const std::optional<double> gain = scored(left_count, g_left, h_left);
      return gain.has_value() ? std::optional<Scored>(Scored{*gain, MissingBranchDirection::Node}) : std::nullopt;
    }
    std::optional<Scored> best;
    if (const std::optional<double> gain = scored(left_count, g_left, h_left)) {
      best = Scored{*gain, MissingBranchDirection::Right};
    }
    if (const std::optional<double> gain =
            scored(left_count + missing.row_count, g_left + missing.gradient_sum, h_left + missing.hessian_sum)) {
      if (!best.has_value() || *gain > best->gain) {
        best = Scored{*gain, MissingBranchDirection::Left};
      }
    }
    return best;
  };

  // Cart scans every threshold. Other kinds reach the single random threshold below.
  if (context.kind == RegressionTreeKind::Cart) {
    // Fewer than two observed bins, the missing bin counted, leave nothing to split.
    if (histogram.observed_bins.size() < 2) {
      return std::nullopt;
    }
    std::uint64_t left_count = 0;
    double g_left = 0.0;
    double h_left = 0.0;
    double best = -std::numeric_limits<double>::infinity();
    std::optional<std::uint16_t> threshold;
    MissingBranchDirection direction = MissingBranchDirection::Node;
    // Left sums grow by each observed threshold bin in turn, so at bin b they hold every observed
    // bin up to b.
    for (const std::uint16_t b : thresholds) {
      VELTRANE_CHECK(b < bins.size(), "observed bin outside the histogram");
      left_count += bins[b].row_count;
      g_left += bins[b].gradient_sum;
      h_left += bins[b].hessian_sum;
      const std::optional<Scored> gain = scored_with_missing(left_count, g_left, h_left);
      // Strictly greater: the lowest bin keeps a tie and a NaN gain never wins.
      if (gain.has_value() && gain->gain > best) {
        best = gain->gain;
        threshold = b;
        direction = gain->direction;
      }
    }
    // Any allowed threshold with a non-NaN gain is returned here, even one whose gain is negative.
    if (!threshold.has_value()) {
      return std::nullopt;
    }
    return tree::BinarySplitChoice{feature, best, *threshold, direction};
  }

  // One threshold is drawn from the candidate thresholds, given the feature, the node's rows and
  // the regression salt, and only that threshold is scored.
  const std::optional<std::uint16_t> drawn =
      tree::choose_random_threshold(thresholds, feature, rows, tree::kRegressionThresholdSalt);
  if (!drawn.has_value()) {
    return std::nullopt;
  }
  VELTRANE_CHECK(*drawn < bins.size(), "random threshold outside the histogram");
  std::uint64_t left_count = 0;
  double g_left = 0.0;
  double h_left = 0.0;
  // Every bin from 0 up to the drawn bin is summed, observed or not. The missing bin lies above
  // every threshold and is never included.
  for (std::size_t b = 0; b <= *drawn; ++b) {
    left_count += bins[b].row_count;
    g_left += bins[b].gradient_sum;
    h_left += bins[b].hessian_sum;
  }
  const std::optional<Scored> gain = scored_with_missing(left_count, g_left, h_left);
  if (!gain.has_value()) {
    return std::nullopt;
  }
  return tree::BinarySplitChoice{feature, gain->gain, *drawn, gain->direction};
}

// ---------------------------------------------------------------------------------------------
// Oblique choices

// Rows with a missing value, by mask: only the first feature, only the second, both.
constexpr std::size_t kFirstOnly = 0;
// These constants index work.missing and the per-list sums in collect_pair.
constexpr std::size_t kSecondOnly = 1;
constexpr std::size_t kBoth = 2;

// A feature with no missing rows in the node needs no direction and gets only Node. Otherwise both
// Left and Right are tried, Left first.
std::vector<MissingBranchDirection> direction_options(bool needs_direction) {
  if (needs_direction) {
    return {MissingBranchDirection::Left, MissingBranchDirection::Right};
  }
  return {MissingBranchDirection::Node};
}

// Running totals for one side of a two-feature split.
struct Side {
  double gradient = 0.0;
  double hessian = 0.0;
  std::size_t rows = 0;
};

}  // namespace

std::optional<tree::BinarySplitChoice> score_feature_from_hist(const SecondOrderLearnerContext& context,
                                                   const SecondOrderHistogram& histogram, std::size_t feature,
                                                   std::span<const std::size_t> rows, std::size_t row_count) {
  // Binary columns are scored the same way for every tree kind.
  if (const SecondOrderHistogram::Binary* binary = histogram.binary()) {
    return score_binary_histogram(context, *binary, feature);
  }
  // For the Oblivious kind, a numeric column yields no choice here.
  if (context.kind == RegressionTreeKind::Oblivious) {
    return std::nullopt;
  }
  // histogram.numeric() is dereferenced without a test, so a histogram that is not binary must be
  // numeric.
  return score_numeric_histogram(context, *histogram.numeric(), feature, rows, row_count);
}

namespace {

// What every pair of a node reads, in the order of the node's rows.
struct ObliqueNode {
  // gradient[p] and hessian[p] belong to the node's p-th row, so the node positions stored in the
  // pair lists index them directly.
  std::vector<double> gradient;
  std::vector<double> hessian;
  GradientSums sums;
  // A missing list's gradient (hessian) sum may join a side at once: every sum of the node's
  // gradients (hessians) is exact whatever its order (`tree::sums_are_order_free`).
  bool exact_gradients = false;
  bool exact_hessians = false;
};

// One task's working space, reused from pair to pair.
struct PairWorkspace {
  // complete holds the node positions where both of the pair's values are present.
  std::vector<std::uint32_t> complete;
  std::array<std::vector<std::uint32_t>, 3> missing;  // node positions
  std::vector<double> first;
  std::vector<double> second;
  std::vector<double> projection;
  std::vector<std::uint32_t> order;
  tree::ProjectionSortBuffers sort;
};

void collect_pair(const SecondOrderLearnerContext& context, const ObliqueNode& node,
                  const tree::NodeObliqueValues& values, const tree::FeaturePair& pair, PairWorkspace& work,
                  std::vector<tree::ObliqueSplitChoice>& choices) {
  const SecondOrderRegressionTreeOptions& options = context.options;
  const std::span<const double> first_values = values.values(pair[0]);
  const std::span<const double> second_values = values.values(pair[1]);
  const std::span<const std::uint8_t> first_missing = values.missing(pair[0]);
  const std::span<const std::uint8_t> second_missing = values.missing(pair[1]);
  const std::size_t node_rows = node.gradient.size();
  std::vector<std::uint32_t>& complete = work.complete;
  std::array<std::vector<std::uint32_t>, 3>& missing = work.missing;
  // Only the first node_rows entries of each mask belong to this node.
  tree::split_pair_rows(first_missing.first(node_rows), second_missing.first(node_rows), complete, missing);
  // Forming a direction and placing a threshold need at least two complete rows.
  if (complete.size() < 2) {
    return;
  }
  // The unit direction of the pair: the covariances of its values with the gradients over the
  // complete rows, normalized.
  const std::size_t m = complete.size();
  work.first.resize(m);
  work.second.resize(m);
  for (std::size_t j = 0; j < m; ++j) {
    work.first[j] = first_values[complete[j]];
    work.second[j] = second_values[complete[j]];
  }
  // The gradient lookup maps j to the node position of the j-th complete row, matching work.first
  // and work.second. Without a direction, the pair gives no choice.
  const std::optional<tree::ObliqueWeights> weights = tree::covariance_direction(
      work.first, work.second, [&](std::size_t j) { return node.gradient[complete[j]]; });
  if (!weights.has_value()) {
    return;
  }
  std::vector<double>& projection = work.projection;
  std::vector<std::uint32_t>& order = work.order;
  // After this call, projection[i] is the i-th projection in sorted order and complete[order[i]]
  // is its node position. A false return drops the pair.
  if (!tree::sorted_projections(complete, first_values, second_values, *weights, projection, order, work.sort)) {
    return;
  }
  // Each feature gets Left and Right options only if some row lacks its value, alone or together
  // with the other feature.
  const std::vector<MissingBranchDirection> first_options =
      direction_options(!missing[kFirstOnly].empty() || !missing[kBoth].empty());
  const std::vector<MissingBranchDirection> second_options =
      direction_options(!missing[kSecondOnly].empty() || !missing[kBoth].empty());
  // Rows missing both values follow the direction of the feature with the larger absolute weight,
  // or the first feature on a tie.
  const bool both_follow_first = std::fabs((*weights)[0]) >= std::fabs((*weights)[1]);
  // The three lists' sums are formed once per pair and reused for every threshold and direction.
  std::array<GradientSums, 3> list_sums{};
  for (std::size_t list = 0; list < 3; ++list) {
    for (const std::uint32_t j : missing[list]) {
      list_sums[list].gradient += node.gradient[j];
      list_sums[list].hessian += node.hessian[j];
    }
  }

  Side running;
  // Stopping at m - 1 leaves at least one complete row on the right of every threshold.
  for (std::size_t i = 0; i + 1 < m; ++i) {
    const std::uint32_t at = complete[order[i]];
    running.gradient += node.gradient[at];
    running.hessian += node.hessian[at];
    ++running.rows;
    // Equal neighbours (-0.0 and +0.0 included) cannot be told apart by the threshold test, so no
    // threshold goes between them.
    if (projection[i] == projection[i + 1]) {
      continue;
    }
    // The midpoint of two distinct neighbours separates them. For example, projections 1.0 and 2.0
    // give a threshold of 1.5.
    const double threshold = (projection[i] + projection[i + 1]) * 0.5;
    for (const MissingBranchDirection d1 : first_options) {
      for (const MissingBranchDirection d2 : second_options) {
        // The rows with a missing value start on the right; those sent left move over one by one
        // (or as their list's sums where that is the same).
        Side left = running;
        // Right starts with the rest of the node, every missing row included. For example, 10 node
        // rows, 7 complete rows and a threshold after 3 give left 3 and right 7; moving a
        // first-only list of 2 rows then makes it 5 and 5.
        Side right{node.sums.gradient - running.gradient, node.sums.hessian - running.hessian,
                   node_rows - running.rows};
        // The third entry is the direction of the list whose rows miss both values.
        const std::array<MissingBranchDirection, 3> sides = {d1, d2, both_follow_first ? d1 : d2};
        for (std::size_t list = 0; list < 3; ++list) {
          if (sides[list] != MissingBranchDirection::Left) {
            continue;
          }
          const std::size_t moved = missing[list].size();
          right.rows -= moved;
          left.rows += moved;
          // With exact sums, moving the list total gives the same result as moving its rows one by
          // one. Otherwise the rows are moved one by one, in list order.
          if (node.exact_gradients) {
            right.gradient -= list_sums[list].gradient;
            left.gradient += list_sums[list].gradient;
          } else {
            for (const std::uint32_t j : missing[list]) {
              right.gradient -= node.gradient[j];
              left.gradient += node.gradient[j];
            }
          }
          if (node.exact_hessians) {
            right.hessian -= list_sums[list].hessian;
            left.hessian += list_sums[list].hessian;
          } else {
            for (const std::uint32_t j : missing[list]) {
              right.hessian -= node.hessian[j];
              left.hessian += node.hessian[j];
            }
          }
        }
        if (!side_allowed(options, left.rows, left.hessian) || !side_allowed(options, right.rows, right.hessian)) {
          continue;
        }
        // The parent score is rebuilt from the two sides rather than taken from node.sums.
        const double gain = context.score(left.gradient, left.hessian) + context.score(right.gradient, right.hessian) -
                            context.score(left.gradient + right.gradient, left.hessian + right.hessian);
        // Infinite and NaN gains are dropped. One choice is kept for each threshold and direction
        // pair whose gain is finite and whose sides pass the limits.
        if (std::isfinite(gain)) {
          choices.push_back({pair, *weights, {d1, d2}, threshold, gain});
        }
      }
    }
  }
}

}  // namespace

std::vector<tree::ObliqueSplitChoice> collect_oblique_split_choices(const SecondOrderLearnerContext& context,
                                                                    std::span<const std::size_t> rows,
                                                                    std::span<const tree::FeaturePair> pairs,
                                                                    support::Pool* pool) {
  if (pairs.empty()) {
    return {};
  }
  // Node positions are stored as 32-bit values in the workspace lists, so the node must fit that
  // range.
  VELTRANE_CHECK(rows.size() <= std::numeric_limits<std::uint32_t>::max(),
                 "a node of " + std::to_string(rows.size()) + " rows is too large for two-feature splits");
  ObliqueNode node;
  node.sums = sum_gradients(context, rows);
  node.gradient.reserve(rows.size());
  node.hessian.reserve(rows.size());
  for (const std::size_t row : rows) {
    node.gradient.push_back(context.gradients[row]);
    node.hessian.push_back(context.hessians[row]);
  }
  // sums_are_order_free tests the node's values against the node sum. When it holds, each missing
  // list's sum may move as one amount.
  const std::array<double, 1> gradient_base = {node.sums.gradient};
  const std::array<double, 1> hessian_base = {node.sums.hessian};
  node.exact_gradients = tree::sums_are_order_free(node.gradient, gradient_base);
  node.exact_hessians = tree::sums_are_order_free(node.hessian, hessian_base);
  // The values of every pair's columns are read once for the node and shared by all pair tasks.
  const tree::NodeObliqueValues values(context.table, rows, pairs, pool);
  // Each pair is handled with a reused PairWorkspace, and the per-pair choice lists are then
  // concatenated.
  return tree::concatenate_in_order(tree::collect_by_pair<PairWorkspace>(
      pairs, pool, [&](const tree::FeaturePair& pair, PairWorkspace& work) {
        std::vector<tree::ObliqueSplitChoice> choices;
        collect_pair(context, node, values, pair, work, choices);
        return choices;
      }));
}

std::vector<tree::StandardSplitChoice> score_standard_split_choices(const SecondOrderLearnerContext& context,
                                                                    std::span<const std::size_t> rows,
                                                                    std::span<const tree::BinarySplitChoice> axis_choices,
                                                                    std::span<const std::size_t> candidate_features) {
  // true stands where score_node_split_choices passes whether the strategy is Oblique, so
  // two-feature choices are always requested here. They are collected with no pool argument.
  return tree::standard_split_choices(context.table, axis_choices, candidate_features, true,
                                      [&](std::span<const tree::FeaturePair> pairs) {
                                        return collect_oblique_split_choices(context, rows, pairs);
                                      });
}

std::vector<tree::StandardSplitChoice> score_node_split_choices(const SecondOrderLearnerContext& context,
                                                                std::span<const std::size_t> rows,
                                                                std::span<const SecondOrderHistogram> histograms,
                                                                std::span<const std::size_t> candidate_features,
                                                                support::Pool* pool) {
  const std::vector<std::optional<tree::BinarySplitChoice>> scored =
      support::parallel_map(pool, candidate_features.size(), [&](std::size_t i) {
        const std::size_t feature = candidate_features[i];
        VELTRANE_CHECK(feature < histograms.size(), "candidate column " + std::to_string(feature) +
                                                        " has no histogram");
        return score_feature_from_hist(context, histograms[feature], feature, rows, rows.size());
      });
  std::vector<tree::BinarySplitChoice> axis;
  axis.reserve(scored.size());
  // Columns with no allowed split are dropped, and the rest keep their candidate order.
  for (const std::optional<tree::BinarySplitChoice>& choice : scored) {
    if (choice.has_value()) {
      axis.push_back(*choice);
    }
  }
  return tree::standard_split_choices(context.table, axis, candidate_features,
                                      context.options.split_strategy == core::SplitStrategy::Oblique,
                                      [&](std::span<const tree::FeaturePair> pairs) {
                                        return collect_oblique_split_choices(context, rows, pairs, pool);
                                      });
}

std::vector<tree::RankedStandardSplitChoice> rank_standard_split_choices_with_limits(
    const SecondOrderLearnerContext& context, std::span<const std::size_t> rows, std::size_t depth,
    std::vector<tree::StandardSplitChoice> choices, const tree::RankingLimits& limits, support::Pool* pool) {
  // rank_top_choices gets each choice's gain, its recursive score and limits.top as its limit.
  return tree::rank_top_choices(
      std::move(choices), limits.top, [](const tree::StandardSplitChoice& choice) { return choice.gain(); },
      [&](const tree::StandardSplitChoice& choice) {
        return standard_split_recursive_ranking_score(context, rows, depth, choice, limits);
      },
      pool);
}

double standard_split_recursive_ranking_score(const SecondOrderLearnerContext& context,
                                              std::span<const std::size_t> rows, std::size_t depth,
                                              const tree::StandardSplitChoice& choice,
                                              const tree::RankingLimits& limits) {
  const double gain = choice.gain();
  const SecondOrderRegressionTreeOptions& options = context.options;
  // No lookahead is added when the gain does not clear min_gain_to_split, when the children would
  // sit at max_depth, or when a limited budget has fewer than two steps left.
  if (gain <= options.min_gain_to_split || depth + 1 >= options.max_depth ||
      (limits.limited && limits.remaining < 2)) {
    return gain;
  }
  // Partitioning a copy leaves the caller's row order untouched.
  std::vector<std::size_t> copy(rows.begin(), rows.end());
  const std::size_t left_count = tree::partition_rows_for_choice(context.table, choice, copy);
  const std::span<const std::size_t> partitioned(copy);
  const tree::RankingLimits children = tree::deeper_limits(limits);
  const double left = best_standard_split_recursive_score(context, partitioned.first(left_count), depth + 1, children);
  const double right = best_standard_split_recursive_score(context, partitioned.subspan(left_count), depth + 1,
                                                           children);
  // For example, gain 2.0, weight 0.5 and child scores 1.0 and 0.6 give 2.0 + 0.5 × 1.6 = 2.8.
  return gain + limits.weight * (left + right);
}

double best_standard_split_recursive_score(const SecondOrderLearnerContext& context,
                                           std::span<const std::size_t> rows, std::size_t depth,
                                           const tree::RankingLimits& limits) {
  const SecondOrderRegressionTreeOptions& options = context.options;
  // A node that cannot be split adds 0 to its parent's score.
  if (rows.empty() || (limits.limited && limits.remaining == 0) || depth >= options.max_depth ||
      rows.size() < options.min_samples_split) {
    return 0.0;
  }
  // The test is negated so that a NaN hessian sum also gives 0.
  if (!(sum_gradients(context, rows).hessian > 0.0)) {
    return 0.0;
  }
  // At this depth, histograms and candidate scoring run without a pool.
  const std::vector<SecondOrderHistogram> histograms = tree::build_feature_histograms_parallel(
      context.table, rows, tree::SecondOrderRowData{context.gradients, context.hessians}, nullptr);
  const std::vector<std::size_t> candidates = node_candidate_features(context, rows, depth);
  std::vector<tree::StandardSplitChoice> choices =
      score_node_split_choices(context, rows, histograms, candidates, nullptr);
  tree::RankingLimits node_limits = limits;
  // A limited search keeps lookahead_top_k choices per node. An unlimited search ranks all of
  // them.
  node_limits.top = limits.limited ? options.lookahead_top_k : choices.size();
  const std::vector<tree::RankedStandardSplitChoice> ranked =
      rank_standard_split_choices_with_limits(context, rows, depth, std::move(choices), node_limits);
  // The ranked choices are reduced to one score using the canary filter and the beam from limits.
  return tree::aggregate_ranked_choices(context.table, ranked, options.canary_filter, limits.beam);
}

}  // namespace veltrane::second_order
