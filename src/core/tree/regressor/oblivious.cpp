#include "core/tree/regressor/oblivious.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <numeric>
#include <string>
#include <utility>

#include "core/tree/binned_column.h"
#include "core/tree/histogram.h"
#include "core/tree/oblivious_grower.h"
#include "core/tree/options.h"
#include "core/tree/partition.h"
#include "core/tree/ranking.h"
#include "support/check.h"
#include "support/pool.h"

namespace veltrane::regressor {

namespace {

using data::TableAccess;
using tree::BinarySplitChoice;
using tree::RankedBinarySplitChoice;

void check_criterion(core::Criterion criterion) {
  VELTRANE_CHECK(criterion == core::Criterion::Mean || criterion == core::Criterion::Median,
                 "internal error: entered unreachable code: regression criterion only supports mean or median");
}

// One row's terms of the weighted sums: w, w*y, y*(w*y).
struct RowTerms {
  double weight = 0.0;
  double weighted_target = 0.0;
  double weighted_square = 0.0;
};

struct Sums {
  double weight = 0.0;
  double weighted_sum = 0.0;
  double weighted_square_sum = 0.0;
  std::size_t rows = 0;

  void add(const RowTerms& terms) {
    weight += terms.weight;
    weighted_sum += terms.weighted_target;
    weighted_square_sum += terms.weighted_square;
    ++rows;
  }
  // The same expression as the node loss under criterion mean.
  double loss() const { return weight != 0.0 ? weighted_square_sum - weighted_sum * weighted_sum / weight : 0.0; }
};

// The terms of every position of `row_list`, computed exactly as the node loss computes them.
std::vector<RowTerms> row_list_terms(const TableAccess& table, std::span<const std::size_t> row_list,
                                     std::span<const double> targets) {
  const bool unit = table.has_unit_weights();
  std::vector<RowTerms> terms(row_list.size());
  for (std::size_t j = 0; j < row_list.size(); ++j) {
    const std::size_t row = row_list[j];
    VELTRANE_CHECK(row < targets.size(), "row " + std::to_string(row) + " is outside the target list of " +
                                             std::to_string(targets.size()) + " rows");
    const double w = unit ? 1.0 : table.sample_weight(row);
    const double y = targets[row];
    const double wy = w * y;
    terms[j] = {w, wy, y * wy};
  }
  return terms;
}

void check_leaf(std::span<const std::size_t> row_list, const ObliviousRegressionLeaf& leaf) {
  VELTRANE_CHECK(leaf.start <= leaf.end && leaf.end <= row_list.size(), "oblivious leaf outside the row list");
}

std::span<const std::size_t> leaf_rows(std::span<const std::size_t> row_list, const ObliviousRegressionLeaf& leaf) {
  check_leaf(row_list, leaf);
  return row_list.subspan(leaf.start, leaf.end - leaf.start);
}

double leaf_mean_loss(const ObliviousRegressionLeaf& leaf) {
  return leaf.weight != 0.0 ? leaf.weighted_square_sum - leaf.weighted_sum * leaf.weighted_sum / leaf.weight : 0.0;
}

// The loss a leaf contributes to a level's impurity.
double leaf_loss(const TableAccess& table, std::span<const std::size_t> row_list, std::span<const double> targets,
                 const ObliviousRegressionLeaf& leaf, core::Criterion criterion) {
  if (criterion == core::Criterion::Mean) {
    return leaf_mean_loss(leaf);
  }
  return regression_loss(table, leaf_rows(row_list, leaf), targets, criterion);
}

ObliviousRegressionLeaf make_leaf(const TableAccess& table, std::span<const std::size_t> row_list,
                                  std::span<const double> targets, std::size_t start, std::size_t end,
                                  core::Criterion criterion, double parent_value) {
  ObliviousRegressionLeaf leaf;
  leaf.start = start;
  leaf.end = end;
  const std::span<const std::size_t> rows = row_list.subspan(start, end - start);
  Sums sums;
  for (const RowTerms& terms : row_list_terms(table, rows, targets)) {
    sums.add(terms);
  }
  leaf.weight = sums.weight;
  leaf.weighted_sum = sums.weighted_sum;
  leaf.weighted_square_sum = sums.weighted_square_sum;
  if (sums.weight != 0.0) {
    const double mean = sums.weighted_sum / sums.weight;
    leaf.variance = sums.weighted_square_sum / sums.weight - mean * mean;
  }
  // A side whose rows all weigh 0 has no mean of its own and answers as its parent, like a side
  // without rows; the median does not read the weights.
  if (rows.empty() || (criterion == core::Criterion::Mean && sums.weight == 0.0)) {
    leaf.value = parent_value;
  } else if (criterion == core::Criterion::Mean) {
    leaf.value = sums.weighted_sum / sums.weight;
  } else {
    leaf.value = median(rows, targets);
  }
  return leaf;
}

// The leaf's loss minus the losses of its two sides, the right side's sums taken as the leaf's
// minus the left's.
double leaf_split_gain(double loss, const ObliviousRegressionLeaf& leaf, double wl, double sl, double ql,
                       double wr) {
  const double s = leaf.weighted_sum;
  const double q = leaf.weighted_square_sum;
  return loss - ((ql - sl * sl / wl) + ((q - ql) - (s - sl) * (s - sl) / wr));
}

// A binary column: false rows go left; true and missing rows go right, where the level sends them.
std::optional<BinarySplitChoice> score_binary(const TableAccess& table, std::span<const std::size_t> row_list,
                                              std::span<const std::uint16_t> codes, std::span<const double> targets,
                                              std::span<const ObliviousRegressionLeaf> leaves,
                                              std::size_t feature, core::Criterion criterion,
                                              std::size_t min_samples_leaf) {
  if (criterion == core::Criterion::Mean) {
    const double min_leaf = static_cast<double>(min_samples_leaf);
    const std::vector<RowTerms> terms = row_list_terms(table, row_list, targets);
    double total = 0.0;
    bool counted = false;
    for (const ObliviousRegressionLeaf& leaf : leaves) {
      check_leaf(row_list, leaf);
      Sums left;
      for (std::size_t j = leaf.start; j < leaf.end; ++j) {
        if (codes[j] == tree::kBinaryFalseCode) {
          left.add(terms[j]);
        }
      }
      const double right_weight = leaf.weight - left.weight;
      if (left.weight >= min_leaf && right_weight >= min_leaf) {
        total += leaf_split_gain(leaf_mean_loss(leaf), leaf, left.weight, left.weighted_sum,
                                 left.weighted_square_sum, right_weight);
        counted = true;
      }
    }
    if (counted && total > 0.0) {
      return BinarySplitChoice{feature, total, 0};
    }
  }

  double total = 0.0;
  std::vector<std::size_t> left;
  std::vector<std::size_t> right;
  for (const ObliviousRegressionLeaf& leaf : leaves) {
    const std::span<const std::size_t> rows = leaf_rows(row_list, leaf);
    left.clear();
    right.clear();
    for (std::size_t j = leaf.start; j < leaf.end; ++j) {
      (codes[j] == tree::kBinaryFalseCode ? left : right).push_back(row_list[j]);
    }
    if (left.size() < min_samples_leaf || right.size() < min_samples_leaf) {
      continue;
    }
    const double split_loss =
        regression_loss(table, left, targets, criterion) + regression_loss(table, right, targets, criterion);
    total = total + (regression_loss(table, rows, targets, criterion) - split_loss);
  }
  if (total > 0.0) {
    return BinarySplitChoice{feature, total, 0};
  }
  return std::nullopt;
}

// Criterion mean under unit weights: the thresholds of `present` whose summed gain may be the
// best positive one, judged from per-leaf bin sums, each within the rounding of those sums of the
// gain that row-list sums give (see `score_numeric_exhaustive`). Absent when the sums are not
// finite, where the bounds say nothing.
std::optional<std::vector<bool>> mean_contenders(std::span<const std::uint16_t> bins, std::span<const RowTerms> terms,
                                                 std::span<const ObliviousRegressionLeaf> leaves,
                                                 std::span<const double> leaf_losses, const std::vector<bool>& present,
                                                 std::size_t min_samples_leaf) {
  const std::size_t bin_count = present.size();
  std::vector<double> gains(bin_count, 0.0);
  std::vector<Sums> bin_sums(bin_count);
  const double eps = std::numeric_limits<double>::epsilon();
  double error = 0.0;
  double square_sum = 0.0;
  for (std::size_t l = 0; l < leaves.size(); ++l) {
    const ObliviousRegressionLeaf& leaf = leaves[l];
    std::fill(bin_sums.begin(), bin_sums.end(), Sums{});
    Sums total;
    for (std::size_t j = leaf.start; j < leaf.end; ++j) {
      bin_sums[bins[j]].add(terms[j]);
      total.add(terms[j]);
    }
    // As for a node's column: any subset sum of the leaf's rows lies within `spread` times its
    // absolute terms of its exact value, so each side's loss within (spread (1 + 2 sqrt(n)) +
    // 16 eps) Q of it; the two sides, scored twice, and the sum over the leaves add the rest.
    const double rows = static_cast<double>(total.rows);
    const double spread = 2.0 * (rows + 2.0 * static_cast<double>(bin_count) + 16.0) * eps;
    error += 4.0 * (spread * (1.0 + 2.0 * std::sqrt(rows)) + 16.0 * eps) * total.weighted_square_sum +
             8.0 * eps * (std::fabs(leaf_losses[l]) + total.weighted_square_sum);
    square_sum += total.weighted_square_sum;
    Sums left;
    for (std::size_t t = 0; t < bin_count; ++t) {
      if (!present[t]) {
        continue;
      }
      left.weight += bin_sums[t].weight;
      left.weighted_sum += bin_sums[t].weighted_sum;
      left.weighted_square_sum += bin_sums[t].weighted_square_sum;
      left.rows += bin_sums[t].rows;
      const std::size_t right_rows = total.rows - left.rows;
      if (left.rows < min_samples_leaf || right_rows < min_samples_leaf) {
        continue;
      }
      Sums right;
      right.weight = total.weight - left.weight;
      right.weighted_sum = total.weighted_sum - left.weighted_sum;
      right.weighted_square_sum = total.weighted_square_sum - left.weighted_square_sum;
      right.rows = right_rows;
      gains[t] = (gains[t] + leaf_losses[l]) - (left.loss() + right.loss());
    }
  }
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t t = 0; t < bin_count; ++t) {
    if (present[t]) {
      if (!std::isfinite(gains[t])) {
        return std::nullopt;
      }
      best = std::max(best, gains[t]);
    }
  }
  // Each leaf's addition to a running gain rounds by at most a few eps of the leaves' losses so far.
  error += 4.0 * eps * static_cast<double>(leaves.size()) * square_sum;
  const double tolerance = 2.0 * error;
  if (!std::isfinite(tolerance)) {
    return std::nullopt;
  }
  std::vector<bool> contenders(bin_count, false);
  for (std::size_t t = 0; t < bin_count; ++t) {
    contenders[t] = present[t] && gains[t] >= best - tolerance && gains[t] > -tolerance;
  }
  return contenders;
}

// Every distinct bin of the leaves' rows is a threshold: rows with a bin at most t go left (the
// missing bin is a threshold like any other). The highest bin wins among equal gains.
std::optional<BinarySplitChoice> score_numeric_exhaustive(const TableAccess& table,
                                                          std::span<const std::size_t> row_list,
                                                          std::span<const std::uint16_t> bins,
                                                          std::span<const double> targets,
                                                          std::span<const ObliviousRegressionLeaf> leaves,
                                                          std::size_t feature, core::Criterion criterion,
                                                          std::size_t min_samples_leaf) {
  const std::size_t cap = table.numeric_bin_cap();
  std::vector<bool> present(cap + 1, false);
  for (const ObliviousRegressionLeaf& leaf : leaves) {
    check_leaf(row_list, leaf);
    for (std::size_t j = leaf.start; j < leaf.end; ++j) {
      present[bins[j]] = true;
    }
  }
  const bool mean = criterion == core::Criterion::Mean;
  std::vector<RowTerms> terms;
  if (mean) {
    terms = row_list_terms(table, row_list, targets);
  }
  std::vector<double> leaf_losses;
  leaf_losses.reserve(leaves.size());
  for (const ObliviousRegressionLeaf& leaf : leaves) {
    leaf_losses.push_back(regression_loss(table, leaf_rows(row_list, leaf), targets, criterion));
  }
  // Under unit weights the bin sums leave only the few thresholds that may win to be scored from
  // the row lists below.
  std::optional<std::vector<bool>> contenders;
  if (mean && table.has_unit_weights()) {
    contenders = mean_contenders(bins, terms, leaves, leaf_losses, present, min_samples_leaf);
  }

  std::optional<BinarySplitChoice> best;
  std::vector<std::size_t> left;
  std::vector<std::size_t> right;
  for (std::size_t t = 0; t <= cap; ++t) {
    if (!present[t] || (contenders.has_value() && !(*contenders)[t])) {
      continue;
    }
    double gain = 0.0;
    for (std::size_t l = 0; l < leaves.size(); ++l) {
      const ObliviousRegressionLeaf& leaf = leaves[l];
      double split_loss = 0.0;
      if (mean) {
        // Sums of the left and right row lists, each in row-list order: the node loss of the
        // same lists.
        Sums left_sums;
        Sums right_sums;
        for (std::size_t j = leaf.start; j < leaf.end; ++j) {
          (bins[j] <= t ? left_sums : right_sums).add(terms[j]);
        }
        if (left_sums.rows < min_samples_leaf || right_sums.rows < min_samples_leaf) {
          continue;
        }
        split_loss = left_sums.loss() + right_sums.loss();
      } else {
        left.clear();
        right.clear();
        for (std::size_t j = leaf.start; j < leaf.end; ++j) {
          (bins[j] <= t ? left : right).push_back(row_list[j]);
        }
        if (left.size() < min_samples_leaf || right.size() < min_samples_leaf) {
          continue;
        }
        split_loss =
            regression_loss(table, left, targets, criterion) + regression_loss(table, right, targets, criterion);
      }
      gain = (gain + leaf_losses[l]) - split_loss;
    }
    // Positive gains only, so the plain comparison is the total order; a later bin wins a tie.
    if (gain > 0.0 && (!best.has_value() || gain >= best->gain)) {
      best = BinarySplitChoice{feature, gain, static_cast<std::uint16_t>(t)};
    }
  }
  return best;
}

// Criterion mean without missing values: per-bin sums of every leaf, one pass over the rows; each
// leaf adds its gain only at the bins present among its own rows.
std::optional<BinarySplitChoice> score_numeric_mean(const TableAccess& table,
                                                    std::span<const std::size_t> row_list,
                                                    std::span<const std::uint16_t> bins,
                                                    std::span<const double> targets,
                                                    std::span<const ObliviousRegressionLeaf> leaves,
                                                    std::size_t feature, std::size_t min_samples_leaf) {
  const std::size_t cap = table.numeric_bin_cap();
  if (cap == 0) {
    return std::nullopt;
  }
  const std::vector<RowTerms> terms = row_list_terms(table, row_list, targets);
  const double min_leaf = static_cast<double>(min_samples_leaf);
  std::vector<double> gains(cap, 0.0);
  std::vector<Sums> bin_sums(cap);
  std::vector<bool> seen(cap, false);
  bool any_leaf_scored = false;
  for (const ObliviousRegressionLeaf& leaf : leaves) {
    check_leaf(row_list, leaf);
    std::fill(bin_sums.begin(), bin_sums.end(), Sums{});
    std::fill(seen.begin(), seen.end(), false);
    std::size_t seen_count = 0;
    for (std::size_t j = leaf.start; j < leaf.end; ++j) {
      const std::uint16_t bin = bins[j];
      if (bin >= cap) {
        return std::nullopt;  // a missing value: the caller searches every threshold instead
      }
      bin_sums[bin].add(terms[j]);
      if (!seen[bin]) {
        seen[bin] = true;
        ++seen_count;
      }
    }
    if (seen_count < 2) {
      continue;
    }
    any_leaf_scored = true;
    const double loss = leaf_mean_loss(leaf);
    double wl = 0.0;
    double sl = 0.0;
    double ql = 0.0;
    for (std::size_t t = 0; t < cap; ++t) {
      if (!seen[t]) {
        continue;
      }
      wl += bin_sums[t].weight;
      sl += bin_sums[t].weighted_sum;
      ql += bin_sums[t].weighted_square_sum;
      const double wr = leaf.weight - wl;
      if (wl >= min_leaf && wr >= min_leaf) {
        gains[t] += leaf_split_gain(loss, leaf, wl, sl, ql, wr);
      }
    }
  }
  if (!any_leaf_scored) {
    return std::nullopt;
  }
  std::optional<BinarySplitChoice> best;
  for (std::size_t t = 0; t < cap; ++t) {
    // Positive gains only; a later bin wins a tie.
    if (gains[t] > 0.0 && (!best.has_value() || gains[t] >= best->gain)) {
      best = BinarySplitChoice{feature, gains[t], static_cast<std::uint16_t>(t)};
    }
  }
  return best;
}

}  // namespace

ObliviousRegressionLeaf oblivious_root_leaf(const TableAccess& table, std::span<const std::size_t> row_list,
                                            std::span<const double> targets, core::Criterion criterion) {
  check_criterion(criterion);
  return make_leaf(table, row_list, targets, 0, row_list.size(), criterion, 0.0);
}

std::optional<BinarySplitChoice> score_oblivious_split(const TableAccess& table,
                                                            std::span<const std::size_t> row_list,
                                                            std::span<const double> targets,
                                                            std::span<const ObliviousRegressionLeaf> leaves,
                                                            std::size_t feature, core::Criterion criterion,
                                                            std::size_t min_samples_leaf) {
  check_criterion(criterion);
  // Read once for the whole row list: the leaves' ranges lie inside it.
  const std::vector<std::uint16_t> codes = tree::read_binned_codes(table, feature, row_list);
  if (table.is_binary_binned_feature(feature)) {
    return score_binary(table, row_list, codes, targets, leaves, feature, criterion, min_samples_leaf);
  }
  if (criterion == core::Criterion::Mean) {
    if (std::optional<BinarySplitChoice> candidate =
            score_numeric_mean(table, row_list, codes, targets, leaves, feature, min_samples_leaf)) {
      return candidate;
    }
  }
  return score_numeric_exhaustive(table, row_list, codes, targets, leaves, feature, criterion, min_samples_leaf);
}

std::vector<ObliviousRegressionLeaf> split_oblivious_leaves_in_place(std::vector<ObliviousRegressionLeaf> leaves,
                                                                     const TableAccess& table,
                                                                     std::span<std::size_t> row_list,
                                                                     std::span<const double> targets,
                                                                     std::size_t feature, std::uint16_t threshold_bin,
                                                                     core::Criterion criterion) {
  check_criterion(criterion);
  std::vector<ObliviousRegressionLeaf> split;
  split.reserve(leaves.size() * 2);
  for (const ObliviousRegressionLeaf& leaf : leaves) {
    VELTRANE_CHECK(leaf.start <= leaf.end && leaf.end <= row_list.size(), "oblivious leaf outside the row list");
    // A level has no missing-value direction: missing values always take the right side.
    const std::size_t left_count = tree::partition_rows_for_binary_split(
        table, feature, threshold_bin, true, row_list.subspan(leaf.start, leaf.end - leaf.start));
    const std::size_t mid = leaf.start + left_count;
    split.push_back(make_leaf(table, row_list, targets, leaf.start, mid, criterion, leaf.value));
    split.push_back(make_leaf(table, row_list, targets, mid, leaf.end, criterion, leaf.value));
  }
  return split;
}

namespace {

// The regression steps of the oblivious grower, on the base target with the context's criterion.
// Every level records the summed loss of its leaves.
struct ObliviousSteps {
  using Leaf = ObliviousRegressionLeaf;

  const RegressionLearnerContext& context;

  const TableAccess& table() const { return context.table; }
  const tree::DecisionTreeOptions& options() const { return context.options; }
  support::Pool* pool() const { return context.pool; }
  std::optional<std::size_t> max_features(std::size_t /*level*/) const { return context.options.max_features; }
  double min_gain() const { return 0.0; }

  Leaf root_leaf(std::span<const std::size_t> rows) const {
    return oblivious_root_leaf(context.table, rows, context.targets, context.criterion);
  }

  auto level_scorer(std::span<const std::size_t> rows, std::span<const Leaf> leaves) const {
    return [this, rows, leaves](std::size_t feature) {
      return score_oblivious_split(context.table, rows, context.targets, leaves, feature, context.criterion,
                                   context.options.min_samples_leaf);
    };
  }

  std::vector<Leaf> split_leaves(std::span<std::size_t> rows, std::span<const Leaf> leaves, std::size_t feature,
                                 std::uint16_t threshold_bin) const {
    return split_oblivious_leaves_in_place(std::vector<Leaf>(leaves.begin(), leaves.end()), context.table, rows,
                                           context.targets, feature, threshold_bin, context.criterion);
  }

  double level_impurity(std::span<const std::size_t> rows, std::span<const Leaf> leaves) const {
    double impurity = -0.0;
    for (const Leaf& leaf : leaves) {
      impurity += leaf_loss(context.table, rows, context.targets, leaf, context.criterion);
    }
    return impurity;
  }
};

}  // namespace

std::vector<RankedBinarySplitChoice> rank_oblivious_split_choices_with_limits(
    const RegressionLearnerContext& context, std::span<const std::size_t> row_list,
    std::span<const ObliviousRegressionLeaf> leaves, std::size_t level, std::vector<BinarySplitChoice> candidates,
    const tree::RankingLimits& limits) {
  return tree::rank_oblivious_level(ObliviousSteps{context}, row_list, leaves, level, std::move(candidates), limits);
}

RegressionTreeStructure::Oblivious train_oblivious_structure(const RegressionLearnerContext& context) {
  check_criterion(context.criterion);
  const tree::ObliviousLevels<ObliviousRegressionLeaf> grown = tree::grow_oblivious_levels(ObliviousSteps{context});
  RegressionTreeStructure::Oblivious structure;
  structure.splits = grown.splits;
  structure.leaf_values.reserve(grown.leaves.size());
  structure.leaf_sample_counts.reserve(grown.leaves.size());
  structure.leaf_variances.reserve(grown.leaves.size());
  for (const ObliviousRegressionLeaf& leaf : grown.leaves) {
    structure.leaf_values.push_back(leaf.value);
    structure.leaf_sample_counts.push_back(leaf.end - leaf.start);
    structure.leaf_variances.push_back(leaf.variance);
  }
  return structure;
}

}  // namespace veltrane::regressor
