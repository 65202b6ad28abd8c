#include "core/tree/regressor/multi_target.h"

#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "core/tree/histogram.h"
#include "core/tree/node_seed.h"
#include "core/tree/options.h"
#include "core/tree/partition.h"
#include "core/tree/split_choice.h"
#include "support/check.h"

namespace veltrane::regressor {

namespace {

using Histogram = tree::FeatureHistogram<tree::RegressionHistogramBin>;
using Bin = tree::RegressionHistogramBin;
using tree::BinarySplitChoice;
using tree::MissingBranchDirection;

// The squared-error decrease of sending `left` of `total` to the left side, in the evaluation
// order every regression scorer shares.
double sum_gain(const Bin& total, const Bin& left) {
  const double w = total.weight;
  const double s = total.weighted_sum;
  const double q = total.weighted_square_sum;
  const double wl = left.weight;
  const double sl = left.weighted_sum;
  const double ql = left.weighted_square_sum;
  return (q - s * s / w) - ((ql - sl * sl / wl) + ((q - ql) - (s - sl) * (s - sl) / (w - wl)));
}

void add_bin(Bin& sums, const Bin& bin) {
  sums.weight += bin.weight;
  sums.weighted_sum += bin.weighted_sum;
  sums.weighted_square_sum += bin.weighted_square_sum;
}

// The summed gain over the targets of sending `left[k]` of `total[k]` to the left side, with the
// missing sums `missing[k]` added to the left side when `missing_left`.
double summed_gain(std::span<const Bin> totals, std::span<const Bin> lefts, std::span<const Bin> missing,
                   bool missing_left) {
  double gain = 0.0;
  for (std::size_t k = 0; k < totals.size(); ++k) {
    Bin left = lefts[k];
    if (missing_left) {
      add_bin(left, missing[k]);
    }
    gain += sum_gain(totals[k], left);
  }
  return gain;
}

// The split at one threshold with the missing rows on the side that gains more (Right on equal
// gains), each side measured against all of the node's rows: `lefts` holds the observed rows at
// most the threshold, `observed_right_weight` the weight of the others. A side must weigh at least
// `min_leaf` with the missing rows; none when neither placement allows that.
std::optional<BinarySplitChoice> place_missing_rows(std::span<const Bin> totals, std::span<const Bin> lefts,
                                                    std::span<const Bin> missing, double observed_right_weight,
                                                    double min_leaf, std::size_t feature, std::uint16_t threshold) {
  const double left_weight = lefts[0].weight;
  const double missing_weight = missing[0].weight;
  const bool left_fits = left_weight + missing_weight >= min_leaf && observed_right_weight >= min_leaf;
  const bool right_fits = left_weight >= min_leaf && observed_right_weight + missing_weight >= min_leaf;
  if (!left_fits && !right_fits) {
    return std::nullopt;
  }
  const double left_gain = left_fits ? summed_gain(totals, lefts, missing, true) : 0.0;
  const double right_gain = right_fits ? summed_gain(totals, lefts, missing, false) : 0.0;
  if (left_fits && (!right_fits || left_gain > right_gain)) {
    return BinarySplitChoice{feature, left_gain, threshold, MissingBranchDirection::Left};
  }
  return BinarySplitChoice{feature, right_gain, threshold, MissingBranchDirection::Right};
}

// A binary column with weighted missing rows: its false rows go left and the missing rows to the
// better side. The heuristic asks both observed sides to weigh at least `min_leaf` first.
std::optional<BinarySplitChoice> score_binary_feature_with_missing(std::span<const Histogram> histograms,
                                                                   std::size_t feature, double min_leaf,
                                                                   bool optimal) {
  const std::size_t targets = histograms.size();
  std::vector<Bin> totals(targets);
  std::vector<Bin> falses(targets);
  std::vector<Bin> missing(targets);
  for (std::size_t k = 0; k < targets; ++k) {
    const Histogram::Binary* binary = histograms[k].binary();
    if (binary == nullptr) {
      return std::nullopt;
    }
    falses[k] = binary->false_bin;
    missing[k] = binary->missing_bin;
    add_bin(totals[k], binary->false_bin);
    add_bin(totals[k], binary->true_bin);
    add_bin(totals[k], binary->missing_bin);
  }
  const double true_weight = histograms[0].binary()->true_bin.weight;
  if (!optimal && (falses[0].weight < min_leaf || true_weight < min_leaf)) {
    return std::nullopt;
  }
  return place_missing_rows(totals, falses, missing, true_weight, min_leaf, feature, 0);
}

// A numeric column with weighted missing rows. The heuristic chooses the threshold on the observed
// rows alone, their split against their own sums, and only then places the missing rows; the
// optimal strategy scores both placements at every observed threshold, the highest included (every
// observed row left, the missing rows right). Either way the gain is measured against all of the
// node's rows, summed over the targets; the lowest threshold wins a tie and a NaN gain never wins.
std::optional<BinarySplitChoice> score_numeric_feature_with_missing(
    std::span<const Histogram::Numeric* const> numeric, std::size_t feature, std::size_t missing_bin,
    double min_leaf, bool optimal) {
  const std::size_t targets = numeric.size();
  std::vector<Bin> observed(targets);
  std::vector<Bin> missing(targets);
  std::vector<Bin> totals(targets);
  for (std::size_t k = 0; k < targets; ++k) {
    const std::vector<Bin>& bins = numeric[k]->bins;
    for (std::size_t bin = 0; bin < bins.size(); ++bin) {
      if (bin != missing_bin) {
        add_bin(observed[k], bins[bin]);
      }
    }
    missing[k] = bins[missing_bin];
    totals[k] = observed[k];
    add_bin(totals[k], missing[k]);
  }
  const std::vector<std::uint16_t>& thresholds = numeric[0]->observed_bins;
  std::vector<Bin> lefts(targets);
  std::optional<BinarySplitChoice> best;
  std::vector<Bin> best_lefts;
  double best_gain = -std::numeric_limits<double>::infinity();
  for (const std::uint16_t t : thresholds) {
    if (t >= missing_bin) {
      break;
    }
    for (std::size_t k = 0; k < targets; ++k) {
      add_bin(lefts[k], numeric[k]->bins[t]);
    }
    const double observed_right_weight = observed[0].weight - lefts[0].weight;
    if (optimal) {
      const std::optional<BinarySplitChoice> placed =
          place_missing_rows(totals, lefts, missing, observed_right_weight, min_leaf, feature, t);
      if (placed.has_value() && placed->gain > best_gain) {
        best_gain = placed->gain;
        best = placed;
      }
      continue;
    }
    if (lefts[0].weight < min_leaf || observed_right_weight < min_leaf) {
      continue;
    }
    double gain = 0.0;
    for (std::size_t k = 0; k < targets; ++k) {
      gain += sum_gain(observed[k], lefts[k]);
    }
    if (gain > best_gain) {
      best_gain = gain;
      best = BinarySplitChoice{feature, gain, t, MissingBranchDirection::Node};
      best_lefts = lefts;
    }
  }
  if (!optimal && best.has_value()) {
    best = place_missing_rows(totals, best_lefts, missing, observed[0].weight - best_lefts[0].weight, min_leaf,
                              feature, best->threshold_bin);
  }
  if (best.has_value() && best->gain > 0.0) {
    return best;
  }
  return std::nullopt;
}

std::optional<BinarySplitChoice> score_binary_feature(std::span<const Histogram> histograms, std::size_t feature,
                                                      double min_leaf, bool optimal) {
  const Histogram::Binary& base = *histograms[0].binary();
  if (base.missing_bin.weight != 0.0) {
    return score_binary_feature_with_missing(histograms, feature, min_leaf, optimal);
  }
  double total = 0.0;
  bool added = false;
  for (const Histogram& histogram : histograms) {
    const Histogram::Binary* binary = histogram.binary();
    if (binary == nullptr) {
      continue;
    }
    if (binary->missing_bin.weight != 0.0) {
      return std::nullopt;
    }
    const Bin& f = binary->false_bin;
    const Bin& t = binary->true_bin;
    if (f.weight < min_leaf || t.weight < min_leaf) {
      continue;
    }
    const double sum = t.weighted_sum + f.weighted_sum;
    total += (t.weighted_square_sum + f.weighted_square_sum) - sum * sum / (f.weight + t.weight) -
             ((t.weighted_square_sum - t.weighted_sum * t.weighted_sum / t.weight) +
              (f.weighted_square_sum - f.weighted_sum * f.weighted_sum / f.weight));
    added = true;
  }
  if (added && total > 0.0) {
    return BinarySplitChoice{feature, total, 0};
  }
  return std::nullopt;
}

std::optional<BinarySplitChoice> score_numeric_feature(std::span<const Histogram> histograms, std::size_t feature,
                                                       std::size_t missing_bin, double min_leaf, bool optimal) {
  const std::size_t targets = histograms.size();
  std::vector<const Histogram::Numeric*> numeric(targets);
  for (std::size_t k = 0; k < targets; ++k) {
    numeric[k] = histograms[k].numeric();
    if (numeric[k] == nullptr) {
      return std::nullopt;
    }
  }
  const Histogram::Numeric& base = *numeric[0];
  if (missing_bin < base.bins.size() && base.bins[missing_bin].weight != 0.0) {
    return score_numeric_feature_with_missing(numeric, feature, missing_bin, min_leaf, optimal);
  }
  if (base.observed_bins.size() < 2) {
    return std::nullopt;
  }
  std::vector<Bin> totals(targets);
  std::vector<Bin> lefts(targets);
  for (std::size_t k = 0; k < targets; ++k) {
    for (const Bin& bin : numeric[k]->bins) {
      add_bin(totals[k], bin);
    }
  }
  double best = -std::numeric_limits<double>::infinity();
  std::uint16_t best_bin = 0;
  bool scored = false;
  for (const std::uint16_t t : base.observed_bins) {
    for (std::size_t k = 0; k < targets; ++k) {
      if (t < numeric[k]->bins.size()) {
        add_bin(lefts[k], numeric[k]->bins[t]);
      }
    }
    // Only the base target's weights guard the sides: every target shares the rows and weights.
    if (lefts[0].weight < min_leaf || totals[0].weight - lefts[0].weight < min_leaf) {
      continue;
    }
    scored = true;
    double gain = 0.0;
    for (std::size_t k = 0; k < targets; ++k) {
      gain += sum_gain(totals[k], lefts[k]);
    }
    // Strictly greater: the lowest bin wins a tie and a NaN gain never wins.
    if (gain > best) {
      best = gain;
      best_bin = t;
    }
  }
  if (scored && best > 0.0) {
    return BinarySplitChoice{feature, best, best_bin};
  }
  return std::nullopt;
}

// The summed gain of the best threshold of one column over every target, with the side its
// weighted missing rows take; none when nothing improves the loss.
std::optional<BinarySplitChoice> score_feature(const RegressionLearnerContext& context,
                                               std::span<const std::vector<double>> target_columns,
                                               std::span<const std::size_t> rows, std::size_t feature) {
  std::vector<Histogram> histograms;
  histograms.reserve(target_columns.size());
  for (const std::vector<double>& column : target_columns) {
    histograms.push_back(
        tree::build_feature_histogram_for_feature(context.table, feature, rows, tree::RegressionRowData{column}));
  }
  const double min_leaf = static_cast<double>(context.options.min_samples_leaf);
  const bool optimal = context.options.missing_value_strategy_for(feature) == core::MissingValueStrategy::Optimal;
  if (histograms[0].is_binary()) {
    return score_binary_feature(histograms, feature, min_leaf, optimal);
  }
  return score_numeric_feature(histograms, feature, context.table.numeric_bin_cap(), min_leaf, optimal);
}

// The weighted mean of every target over the rows in their incoming order (0 without weight).
std::vector<double> weighted_means(const RegressionLearnerContext& context,
                                   std::span<const std::vector<double>> target_columns,
                                   std::span<const std::size_t> rows) {
  std::vector<double> means;
  means.reserve(target_columns.size());
  for (const std::vector<double>& column : target_columns) {
    double weight = 0.0;
    double weighted_sum = 0.0;
    for (const std::size_t row : rows) {
      VELTRANE_CHECK(row < column.size(), "row " + std::to_string(row) + " is outside the target column of " +
                                              std::to_string(column.size()) + " rows");
      const double w = context.table.sample_weight(row);
      weight += w;
      weighted_sum += w * column[row];
    }
    means.push_back(weight != 0.0 ? weighted_sum / weight : 0.0);
  }
  return means;
}

bool every_target_constant(std::span<const std::vector<double>> target_columns, std::span<const std::size_t> rows) {
  for (const std::vector<double>& column : target_columns) {
    const double first = column[rows[0]];
    for (const std::size_t row : rows) {
      if (column[row] != first) {
        return false;
      }
    }
  }
  return true;
}

// A node whose split is chosen and whose subtrees are being grown.
struct PendingSplit {
  std::size_t start = 0;
  std::size_t mid = 0;
  std::size_t end = 0;
  std::size_t depth = 0;
  BinarySplitChoice split;
  std::vector<double> means;
  std::optional<std::size_t> left_child;
};

}  // namespace

std::vector<std::vector<double>> read_target_columns(const data::TableAccess& table) {
  const std::size_t n_rows = table.n_rows();
  const std::size_t n_targets = table.n_targets();
  std::vector<std::vector<double>> columns(n_targets, std::vector<double>(n_rows));
  for (std::size_t k = 0; k < n_targets; ++k) {
    for (std::size_t row = 0; row < n_rows; ++row) {
      columns[k][row] = table.target_value_at(row, k);
    }
  }
  return columns;
}

std::size_t build_multi_target_node_in_place(const RegressionLearnerContext& context,
                                             std::span<const std::vector<double>> target_columns,
                                             std::vector<RegressionNode>& arena, std::span<std::size_t> rows,
                                             std::size_t depth) {
  const tree::DecisionTreeOptions& options = context.options;
  const data::TableAccess& table = context.table;

  // The path from the top node to the node being grown, kept on the heap so that deep trees
  // (max_depth is the caller's choice) cannot exhaust the thread's stack. Nodes are appended in
  // the order a recursive post-order build would append them.
  std::vector<PendingSplit> path;
  std::size_t start = 0;
  std::size_t end = rows.size();
  std::size_t node_depth = depth;

  while (true) {
    const std::span<std::size_t> node_rows = rows.subspan(start, end - start);
    std::vector<double> means = weighted_means(context, target_columns, node_rows);

    std::optional<BinarySplitChoice> best;
    const bool may_split = !node_rows.empty() && node_depth < options.max_depth &&
                           node_rows.size() >= options.min_samples_split && !target_columns.empty() &&
                           !every_target_constant(target_columns, node_rows);
    if (may_split) {
      for (const std::size_t feature :
           tree::node_candidate_feature_indices(table, options, node_depth, node_rows, tree::kRegressionNodeSalt)) {
        if (table.is_canary_binned_feature(feature)) {
          continue;
        }
        const std::optional<BinarySplitChoice> scored = score_feature(context, target_columns, node_rows, feature);
        // Gains are positive here, so the plain comparison is the total order; a later feature
        // wins a tie.
        if (scored.has_value() && scored->gain > 0.0 && (!best.has_value() || scored->gain >= best->gain)) {
          best = scored;
        }
      }
    }

    std::size_t completed = 0;
    if (!best.has_value()) {
      completed = arena.size();
      arena.push_back(RegressionNode::MultiTargetLeaf{std::move(means), node_rows.size()});
    } else {
      const std::size_t left_count = tree::partition_rows_for_choice(table, *best, node_rows);
      path.push_back({start, start + left_count, end, node_depth, *best, std::move(means), std::nullopt});
      end = start + left_count;
      node_depth += 1;
      continue;
    }

    // Hand the finished subtree to its parent: a parent still missing its left subtree goes on
    // to its right one; a parent with both closes its own subtree, and so on upwards.
    while (true) {
      if (path.empty()) {
        return completed;
      }
      PendingSplit& parent = path.back();
      if (!parent.left_child.has_value()) {
        parent.left_child = completed;
        start = parent.mid;
        end = parent.end;
        node_depth = parent.depth + 1;
        break;
      }
      const std::span<const std::size_t> parent_rows = rows.subspan(parent.start, parent.end - parent.start);
      // A missing row follows the choice's direction; with Node (no weighted row was missing here)
      // it stops at the split and takes the node's means.
      RegressionNode split = tree::split_node_from_choice<RegressionNode>(
          tree::StandardSplitChoice::axis(parent.split),
          {.left_child = *parent.left_child,
           .right_child = completed,
           .sample_count = parent_rows.size(),
           .impurity = regression_loss(table, parent_rows, context.targets, core::Criterion::Mean)},
          SplitValues{std::nullopt, std::move(parent.means)});
      completed = arena.size();
      arena.push_back(std::move(split));
      path.pop_back();
    }
  }
}

RegressionTreeStructure::Standard train_multi_target_structure(const RegressionLearnerContext& context) {
  const std::vector<std::vector<double>> target_columns = read_target_columns(context.table);
  std::vector<std::size_t> rows(context.table.n_rows());
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  RegressionTreeStructure::Standard structure;
  structure.root = build_multi_target_node_in_place(context, target_columns, structure.nodes, rows, 0);
  return structure;
}

}  // namespace veltrane::regressor
