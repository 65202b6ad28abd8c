#include "core/tree/regressor/split_scoring.h"

#include <algorithm>
#include <functional>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "core/tree/binned_column.h"
#include "core/tree/canary_filter.h"
#include "core/tree/node_seed.h"
#include "core/tree/oblique.h"
#include "core/tree/options.h"
#include "core/tree/regressor/oblique.h"
#include "core/tree/split_node.h"
#include "support/check.h"
#include "support/float_order.h"

namespace veltrane::regressor {

namespace {

using core::Criterion;
using tree::BinarySplitChoice;
using tree::MissingBranchDirection;
using tree::RankedStandardSplitChoice;
using tree::RankingLimits;
using tree::StandardSplitChoice;

using data::TableAccess;

// W, S and Q of a set of rows, accumulated exactly as a histogram bin adds a row.
struct Sums {
  double w = 0.0;
  double s = 0.0;
  double q = 0.0;

  void add(double weight, double target) {
    const double wy = weight * target;
    w += weight;
    s += wy;
    q += target * wy;
  }
  void add(const Sums& other) {
    w += other.w;
    s += other.s;
    q += other.q;
  }
  void add(const tree::RegressionHistogramBin& bin) {
    w += bin.weight;
    s += bin.weighted_sum;
    q += bin.weighted_square_sum;
  }
};

// The sum gain of a parent split into `left` and the rest, in the order of operations that fixes
// its rounding.
double sum_gain(const Sums& parent, const Sums& left) {
  const double parent_loss = parent.q - parent.s * parent.s / parent.w;
  const double left_loss = left.q - left.s * left.s / left.w;
  const double right_s = parent.s - left.s;
  const double right_loss = (parent.q - left.q) - right_s * right_s / (parent.w - left.w);
  return parent_loss - (left_loss + right_loss);
}

// The sum gain of a binary column from its false and true sums.
double binary_sum_gain(const Sums& f, const Sums& t) {
  const double s = t.s + f.s;
  return (t.q + f.q) - s * s / (f.w + t.w) - ((t.q - t.s * t.s / t.w) + (f.q - f.s * f.s / f.w));
}

[[noreturn]] void fail_row_outside(std::size_t row, std::size_t size, const char* what) {
  support::fail_internal("row < size",
                         "row " + std::to_string(row) + " is outside the " + what + " of " + std::to_string(size) +
                             " rows",
                         __FILE__, __LINE__);
}

// One binned column at a node, read once: per position of the node's rows its code (a numeric
// column's bin, the missing bin `numeric_bin_cap()` included; a binary column's 0 false, 1 true,
// 2 missing), target and weight. The column's storage is read directly when the table has it.
struct NodeColumn {
  std::span<const std::size_t> rows;
  std::size_t feature = 0;
  bool binary = false;
  std::uint16_t missing_code = 0;
  std::vector<std::uint16_t> codes;
  std::vector<double> targets;
  std::vector<double> weights;
  bool any_missing = false;
  bool unit_weights = false;  // every weight is 1.0

  bool is_missing(std::size_t j) const { return codes[j] == missing_code; }
};

NodeColumn read_node_column(const TableAccess& table, std::span<const double> targets, std::size_t feature,
                            std::span<const std::size_t> rows) {
  NodeColumn column;
  column.rows = rows;
  column.feature = feature;
  column.binary = table.is_binary_binned_feature(feature);
  column.missing_code = tree::missing_code(column.binary, table.numeric_bin_cap());
  column.codes = tree::read_binned_codes(table, feature, rows);
  column.targets.resize(rows.size());
  column.weights.resize(rows.size());
  const bool unit = table.has_unit_weights();
  column.unit_weights = unit;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::size_t row = rows[j];
    if (row >= targets.size()) [[unlikely]] {
      fail_row_outside(row, targets.size(), "target list");
    }
    column.targets[j] = targets[row];
    column.weights[j] = unit ? 1.0 : table.sample_weight(row);
    column.any_missing = column.any_missing || column.codes[j] == column.missing_code;
  }
  return column;
}

void check_criterion(Criterion criterion) {
  VELTRANE_CHECK(criterion == Criterion::Mean || criterion == Criterion::Median,
                 "internal error: entered unreachable code: regression criterion only supports mean or median");
}

// ---------------------------------------------------------------------------------------------
// Bin-sum scans over the rows of a numeric column without missing values.

std::optional<BinarySplitChoice> numeric_mean_fast(const NodeColumn& column, std::uint16_t cap,
                                                   std::size_t min_samples_leaf) {
  if (cap == 0) {
    return std::nullopt;
  }
  std::vector<Sums> bins(cap);
  std::vector<std::uint8_t> seen(cap, 0);
  Sums total;
  for (std::size_t j = 0; j < column.codes.size(); ++j) {
    const std::uint16_t bin = column.codes[j];
    if (bin >= cap) {
      return std::nullopt;
    }
    bins[bin].add(column.weights[j], column.targets[j]);
    total.add(column.weights[j], column.targets[j]);
    seen[bin] = 1;
  }
  const double leaf = static_cast<double>(min_samples_leaf);
  Sums left;
  std::size_t seen_count = 0;
  for (std::uint16_t bin = 0; bin < cap; ++bin) {
    seen_count += seen[bin];
  }
  if (seen_count < 2) {
    return std::nullopt;
  }
  std::optional<BinarySplitChoice> best;
  double best_gain = -std::numeric_limits<double>::infinity();
  for (std::uint16_t bin = 0; bin < cap; ++bin) {
    if (seen[bin] == 0) {
      continue;
    }
    left.add(bins[bin]);
    if (left.w < leaf || total.w - left.w < leaf) {
      continue;
    }
    const double gain = sum_gain(total, left);
    // Strictly greater: the lowest bin keeps a tie and a NaN gain never wins.
    if (gain > best_gain) {
      best_gain = gain;
      best = BinarySplitChoice{column.feature, gain, bin, MissingBranchDirection::Node};
    }
  }
  return best;
}

std::optional<BinarySplitChoice> randomized_mean_fast(const NodeColumn& column, std::uint16_t cap,
                                                      std::size_t min_samples_leaf) {
  if (cap == 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> seen(cap, 0);
  for (const std::uint16_t bin : column.codes) {
    if (bin >= cap) {
      return std::nullopt;
    }
    seen[bin] = 1;
  }
  std::vector<std::uint16_t> candidates;
  for (std::uint16_t bin = 0; bin < cap; ++bin) {
    if (seen[bin] != 0) {
      candidates.push_back(bin);
    }
  }
  const std::optional<std::uint16_t> threshold =
      tree::choose_random_threshold(candidates, column.feature, column.rows, tree::kRegressionThresholdSalt);
  if (!threshold.has_value()) {
    return std::nullopt;
  }
  Sums total;
  Sums left;
  for (std::size_t j = 0; j < column.codes.size(); ++j) {
    total.add(column.weights[j], column.targets[j]);
    if (column.codes[j] <= *threshold) {
      left.add(column.weights[j], column.targets[j]);
    }
  }
  const double leaf = static_cast<double>(min_samples_leaf);
  if (leaf > left.w || leaf > total.w - left.w) {
    return std::nullopt;
  }
  return BinarySplitChoice{column.feature, sum_gain(total, left), *threshold, MissingBranchDirection::Node};
}

// ---------------------------------------------------------------------------------------------
// Row-list losses. A side is the list of its rows in row order; a side that takes the missing rows
// is its own rows followed by the missing rows, in row order. Every loss is summed in exactly that
// order, so the results are those of `regression_loss` over the explicit lists, without building
// them.

// The rows of a node ordered by target in the total order: the rank of each position of the
// node's rows and the targets by rank. The same for every column of the node.
struct TargetOrder {
  std::vector<std::size_t> rank_of;
  std::vector<double> sorted_values;
};

TargetOrder order_targets(std::span<const double> targets) {
  const std::size_t n = targets.size();
  std::vector<std::pair<std::int64_t, std::size_t>> keyed(n);
  for (std::size_t j = 0; j < n; ++j) {
    keyed[j] = {support::total_order_key(targets[j]), j};
  }
  // Equal keys are equal bits, so how ties are ordered does not matter.
  std::sort(keyed.begin(), keyed.end());
  TargetOrder order;
  order.rank_of.resize(n);
  order.sorted_values.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    order.rank_of[keyed[r].second] = r;
    order.sorted_values[r] = targets[keyed[r].second];
  }
  return order;
}

TargetOrder order_node_targets(std::span<const std::size_t> rows, std::span<const double> targets) {
  std::vector<double> values(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (rows[j] >= targets.size()) [[unlikely]] {
      fail_row_outside(rows[j], targets.size(), "target list");
    }
    values[j] = targets[rows[j]];
  }
  return order_targets(values);
}

// Counts over value ranks, for the order statistics of a growing set.
class RankCounts {
 public:
  void reset(std::size_t size) { tree_.assign(size + 1, 0); }
  // Counts one element at each of `ranks`, in linear time.
  template <class Ranks>
  void assign(std::size_t size, const Ranks& ranks) {
    tree_.assign(size + 1, 0);
    for (const std::size_t rank : ranks) {
      ++tree_[rank + 1];
    }
    for (std::size_t i = 1; i <= size; ++i) {
      const std::size_t parent = i + (i & (~i + 1));
      if (parent <= size) {
        tree_[parent] += tree_[i];
      }
    }
  }
  void add(std::size_t rank) {
    for (std::size_t i = rank + 1; i < tree_.size(); i += i & (~i + 1)) {
      ++tree_[i];
    }
  }
  std::uint32_t at(std::size_t node) const { return tree_[node]; }
  std::size_t size() const { return tree_.empty() ? 0 : tree_.size() - 1; }

 private:
  std::vector<std::uint32_t> tree_;
};

// The rank of the k-th smallest (k from 1) element of the multiset counted by
// sum(sign_i * counts_i); the counts are trees over the same ranks.
template <std::size_t N>
std::size_t kth_rank(const std::array<const RankCounts*, N>& counts, const std::array<int, N>& signs,
                     std::size_t k) {
  const std::size_t size = counts[0]->size();
  std::size_t position = 0;
  std::size_t step = std::bit_floor(std::max<std::size_t>(size, 1));
  for (; step > 0; step >>= 1) {
    const std::size_t next = position + step;
    if (next > size) {
      continue;
    }
    std::int64_t count = 0;
    for (std::size_t i = 0; i < N; ++i) {
      count += signs[i] * static_cast<std::int64_t>(counts[i]->at(next));
    }
    if (static_cast<std::size_t>(count) < k) {
      position = next;
      k -= static_cast<std::size_t>(count);
    }
  }
  return position;  // 0-based rank
}

// The losses of the two sides of one threshold, from sums added in row order.
struct SideLosses {
  std::size_t left_count = 0;   // observed rows only
  std::size_t right_count = 0;  // observed rows only
  double left = 0.0;
  double right = 0.0;
  double left_with_missing = 0.0;   // the left rows followed by the missing rows
  double right_with_missing = 0.0;  // the right rows followed by the missing rows
};

// The greatest of the scores present (none when none is); nullopt when one of them is not finite,
// as then no estimate can be trusted.
std::optional<std::optional<double>> greatest_score(std::span<const std::optional<double>> scores) {
  std::optional<double> best;
  for (const std::optional<double>& score : scores) {
    if (score.has_value()) {
      if (!std::isfinite(*score)) {
        return std::nullopt;
      }
      best = best.has_value() ? std::max(*best, *score) : *score;
    }
  }
  return best;
}

// The threshold of greatest gain on the observed rows alone (the later of equal gains) among those
// that leave at least `min_samples_leaf` observed rows on each side; none when no threshold does.
std::optional<std::size_t> best_observed_threshold(std::span<const SideLosses> losses, double observed_loss,
                                                   std::size_t min_samples_leaf) {
  std::optional<std::size_t> best;
  double best_gain = 0.0;
  for (std::size_t i = 0; i < losses.size(); ++i) {
    const SideLosses& sides = losses[i];
    if (sides.left_count < min_samples_leaf || sides.right_count < min_samples_leaf) {
      continue;
    }
    const double gain = observed_loss - (sides.left + sides.right);
    if (!best.has_value() || !support::total_less(gain, best_gain)) {
      best = i;
      best_gain = gain;
    }
  }
  return best;
}

double mean_loss(double w, double s, double q, std::size_t count) {
  if (count == 0) {
    return 0.0;
  }
  return w != 0.0 ? q - s * s / w : 0.0;
}

// The losses of a threshold from its sides' S and Q over the `observed` unweighted rows, `left_count`
// of them on the left (a side's W is its row count), and of each side with the missing rows'
// targets added after its own rows.
SideLosses unit_side_losses(double ls, double lq, double rs, double rq, std::size_t left_count,
                            std::size_t observed, std::span<const double> missing_targets) {
  SideLosses sides;
  sides.left_count = left_count;
  sides.right_count = observed - left_count;
  const double lw = static_cast<double>(sides.left_count);
  const double rw = static_cast<double>(sides.right_count);
  sides.left = mean_loss(lw, ls, lq, sides.left_count);
  sides.right = mean_loss(rw, rs, rq, sides.right_count);
  const std::size_t missing = missing_targets.size();
  if (missing != 0) {
    Sums left{lw, ls, lq};
    Sums right{rw, rs, rq};
    for (const double y : missing_targets) {
      left.add(1.0, y);
      right.add(1.0, y);
    }
    sides.left_with_missing = mean_loss(left.w, left.s, left.q, sides.left_count + missing);
    sides.right_with_missing = mean_loss(right.w, right.s, right.q, sides.right_count + missing);
  }
  return sides;
}

// The split at `threshold` with the `missing` rows on the side that gains more (Right on equal
// gains), or Node when no row is missing; none when a side is too small either way.
std::optional<BinarySplitChoice> assign_missing_rows(std::size_t feature, double parent_loss, const SideLosses& sides,
                                                     std::size_t missing, std::size_t min_samples_leaf,
                                                     std::uint16_t threshold) {
  if (missing == 0) {
    if (sides.left_count >= min_samples_leaf && sides.right_count >= min_samples_leaf) {
      return BinarySplitChoice{feature, parent_loss - (sides.left + sides.right), threshold,
                               MissingBranchDirection::Node};
    }
    return std::nullopt;
  }
  std::optional<BinarySplitChoice> left;
  if (sides.left_count + missing >= min_samples_leaf && sides.right_count >= min_samples_leaf) {
    left = BinarySplitChoice{feature, parent_loss - (sides.left_with_missing + sides.right), threshold,
                             MissingBranchDirection::Left};
  }
  std::optional<BinarySplitChoice> right;
  if (sides.left_count >= min_samples_leaf && sides.right_count + missing >= min_samples_leaf) {
    right = BinarySplitChoice{feature, parent_loss - (sides.left + sides.right_with_missing), threshold,
                              MissingBranchDirection::Right};
  }
  if (!left.has_value()) {
    return right;
  }
  if (!right.has_value()) {
    return left;
  }
  // Right keeps equal gains.
  return support::total_less(right->gain, left->gain) ? left : right;
}

class RowListScorer {
 public:
  // `order`: the node's target order when the caller shares one between columns; built on demand
  // otherwise.
  RowListScorer(const NodeColumn& column, Criterion criterion, std::size_t min_samples_leaf,
                const TargetOrder* order = nullptr)
      : column_(column), criterion_(criterion), min_samples_leaf_(min_samples_leaf), order_(order) {
    check_criterion(criterion);
    const std::size_t n = column.codes.size();
    for (std::size_t j = 0; j < n; ++j) {
      (column.is_missing(j) ? missing_ : observed_).push_back(j);
    }
    observed_targets_.reserve(observed_.size());
    observed_weights_.reserve(observed_.size());
    observed_codes_.reserve(observed_.size());
    for (const std::size_t j : observed_) {
      observed_targets_.push_back(column.targets[j]);
      observed_weights_.push_back(column.weights[j]);
      observed_codes_.push_back(column.codes[j]);
    }
  }

  std::span<const std::size_t> observed() const { return observed_; }

  double loss_all() const {
    std::vector<std::size_t> all(column_.codes.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    return list_loss(all);
  }
  double loss_observed() const { return list_loss(observed_); }

  // The distinct codes of the observed rows, ascending.
  std::vector<std::uint16_t> observed_codes() const {
    std::uint16_t largest = 0;
    for (const std::uint16_t code : observed_codes_) {
      largest = std::max(largest, code);
    }
    std::vector<std::uint8_t> seen(observed_.empty() ? 0 : static_cast<std::size_t>(largest) + 1, 0);
    for (const std::uint16_t code : observed_codes_) {
      seen[code] = 1;
    }
    std::vector<std::uint16_t> codes;
    for (std::size_t code = 0; code < seen.size(); ++code) {
      if (seen[code] != 0) {
        codes.push_back(static_cast<std::uint16_t>(code));
      }
    }
    return codes;
  }

  // Per threshold, the loss gain of the observed rows split there (missing rows left out); none
  // when a side has fewer than `min_samples_leaf` rows.
  std::vector<std::optional<double>> observed_split_gains(double parent_loss,
                                                          std::span<const std::uint16_t> thresholds) {
    const std::vector<SideLosses> losses = side_losses(thresholds, /*with_missing=*/false);
    std::vector<std::optional<double>> gains(thresholds.size());
    for (std::size_t k = 0; k < thresholds.size(); ++k) {
      const SideLosses& sides = losses[k];
      if (sides.left_count >= min_samples_leaf_ && sides.right_count >= min_samples_leaf_) {
        gains[k] = parent_loss - (sides.left + sides.right);
      }
    }
    return gains;
  }

  // Per threshold, the split with the missing rows on the side that gains more (Right on equal
  // gains), or Node when no row is missing; none when a side is too small either way.
  std::vector<std::optional<BinarySplitChoice>> assignments(double parent_loss,
                                                            std::span<const std::uint16_t> thresholds) {
    const std::vector<SideLosses> losses = side_losses(thresholds, !missing_.empty());
    std::vector<std::optional<BinarySplitChoice>> choices(thresholds.size());
    for (std::size_t k = 0; k < thresholds.size(); ++k) {
      choices[k] = assign_missing_rows(column_.feature, parent_loss, losses[k], missing_.size(), min_samples_leaf_,
                                       thresholds[k]);
    }
    return choices;
  }

  std::optional<BinarySplitChoice> assignment(double parent_loss, std::uint16_t threshold) {
    return assignments(parent_loss, std::span<const std::uint16_t>(&threshold, 1))[0];
  }

 private:
  // Thresholds scored in one pass over the rows: each keeps its own sums, so their additions are
  // independent and the pass is not bound by the latency of one chain of additions.
  static constexpr std::size_t kBatch = 8;

  std::vector<SideLosses> side_losses(std::span<const std::uint16_t> thresholds, bool with_missing) {
    std::vector<SideLosses> losses(thresholds.size());
    for (std::size_t begin = 0; begin < thresholds.size(); begin += kBatch) {
      const std::size_t count = std::min(kBatch, thresholds.size() - begin);
      // A binary column sends its false rows left whatever the threshold. Unused slots repeat the
      // first threshold and are ignored.
      std::array<std::uint16_t, kBatch> batch{};
      for (std::size_t k = 0; k < kBatch; ++k) {
        batch[k] = column_.binary ? tree::kBinaryFalseCode : thresholds[begin + (k < count ? k : 0)];
      }
      if (criterion_ == Criterion::Mean) {
        mean_side_losses(batch, with_missing, std::span<SideLosses>(losses).subspan(begin, count));
      } else {
        median_side_losses(batch, with_missing, std::span<SideLosses>(losses).subspan(begin, count));
      }
    }
    return losses;
  }

  // Sums from +0.0 only ever hold +0.0 or non-zero values, to which adding +0.0 changes nothing:
  // every threshold may therefore add every row, with +0.0 for the rows of the other side.
  void mean_side_losses(const std::array<std::uint16_t, kBatch>& thresholds, bool with_missing,
                        std::span<SideLosses> out) const {
    std::array<double, kBatch> lw{}, ls{}, lq{}, rw{}, rs{}, rq{};
    std::array<std::size_t, kBatch> left_count{};
    const std::size_t n = observed_targets_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const double w = observed_weights_[i];
      const double y = observed_targets_[i];
      const double wy = w * y;
      const double ywy = y * wy;
      const std::uint16_t code = observed_codes_[i];
      for (std::size_t k = 0; k < kBatch; ++k) {
        const bool goes_left = code <= thresholds[k];
        lw[k] += goes_left ? w : 0.0;
        ls[k] += goes_left ? wy : 0.0;
        lq[k] += goes_left ? ywy : 0.0;
        rw[k] += goes_left ? 0.0 : w;
        rs[k] += goes_left ? 0.0 : wy;
        rq[k] += goes_left ? 0.0 : ywy;
        left_count[k] += goes_left ? 1 : 0;
      }
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
      SideLosses& sides = out[k];
      sides.left_count = left_count[k];
      sides.right_count = n - left_count[k];
      sides.left = mean_loss(lw[k], ls[k], lq[k], sides.left_count);
      sides.right = mean_loss(rw[k], rs[k], rq[k], sides.right_count);
      if (with_missing) {
        Sums left{lw[k], ls[k], lq[k]};
        Sums right{rw[k], rs[k], rq[k]};
        for (const std::size_t j : missing_) {
          left.add(column_.weights[j], column_.targets[j]);
          right.add(column_.weights[j], column_.targets[j]);
        }
        sides.left_with_missing = mean_loss(left.w, left.s, left.q, sides.left_count + missing_.size());
        sides.right_with_missing = mean_loss(right.w, right.s, right.q, sides.right_count + missing_.size());
      }
    }
  }

  // Ranks of every row's target in the total order, and the observed rows grouped by code, built
  // once; the set of left rows then grows with the threshold.
  void prepare_ranks() {
    if (ranks_ready_) {
      return;
    }
    ranks_ready_ = true;
    const std::size_t n = column_.codes.size();
    if (order_ == nullptr) {
      owned_order_ = order_targets(column_.targets);
      order_ = &owned_order_;
    }
    VELTRANE_CHECK(order_->rank_of.size() == n, "a target order must cover the node's rows");
    const std::vector<std::size_t>& rank_of = order_->rank_of;
    std::vector<std::size_t> ranks;
    ranks.reserve(std::max(observed_.size(), missing_.size()));
    for (const std::size_t j : observed_) {
      ranks.push_back(rank_of[j]);
    }
    observed_counts_.assign(n, ranks);
    ranks.clear();
    for (const std::size_t j : missing_) {
      ranks.push_back(rank_of[j]);
    }
    missing_counts_.assign(n, ranks);
    // Counting sort of the observed rows by code.
    std::uint16_t largest = 0;
    for (const std::uint16_t code : observed_codes_) {
      largest = std::max(largest, code);
    }
    std::vector<std::size_t> starts(static_cast<std::size_t>(largest) + 2, 0);
    for (const std::uint16_t code : observed_codes_) {
      ++starts[static_cast<std::size_t>(code) + 1];
    }
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    observed_by_code_.resize(observed_.size());
    for (std::size_t i = 0; i < observed_.size(); ++i) {
      observed_by_code_[starts[observed_codes_[i]]++] = i;
    }
    left_counts_.reset(n);
    inserted_ = 0;
  }

  // Brings the left set to the observed rows with a code at most `threshold`.
  void grow_left_to(std::uint16_t threshold) {
    if (inserted_ > 0 && observed_codes_[observed_by_code_[inserted_ - 1]] > threshold) {
      left_counts_.reset(column_.codes.size());
      inserted_ = 0;
    }
    while (inserted_ < observed_by_code_.size() && observed_codes_[observed_by_code_[inserted_]] <= threshold) {
      left_counts_.add(order_->rank_of[observed_[observed_by_code_[inserted_]]]);
      ++inserted_;
    }
  }

  // The median of the multiset counted by the signed trees, which holds `count` elements.
  template <std::size_t N>
  double median_of(const std::array<const RankCounts*, N>& counts, const std::array<int, N>& signs,
                   std::size_t count) const {
    if (count == 0) {
      return 0.0;
    }
    const double upper = order_->sorted_values[kth_rank(counts, signs, count / 2 + 1)];
    if (count % 2 == 1) {
      return upper;
    }
    const double lower = order_->sorted_values[kth_rank(counts, signs, count / 2)];
    return (lower + upper) * 0.5;
  }

  // Each side's sum starts from -0.0, and the rows of the other side add +0.0 to it: that can only
  // turn an untouched -0.0 into +0.0, which the counts undo below (|y - m| is never -0.0).
  void median_side_losses(const std::array<std::uint16_t, kBatch>& thresholds, bool with_missing,
                          std::span<SideLosses> out) {
    prepare_ranks();
    const std::size_t missing = with_missing ? missing_.size() : 0;
    std::array<double, kBatch> m_left{}, m_right{}, m_left_with{}, m_right_with{};
    for (std::size_t k = 0; k < kBatch; ++k) {
      if (k >= out.size()) {
        m_left[k] = m_left[0];
        m_right[k] = m_right[0];
        m_left_with[k] = m_left_with[0];
        m_right_with[k] = m_right_with[0];
        continue;
      }
      grow_left_to(thresholds[k]);
      SideLosses& sides = out[k];
      sides.left_count = inserted_;
      sides.right_count = observed_.size() - inserted_;
      m_left[k] = median_of<1>({&left_counts_}, {1}, sides.left_count);
      m_right[k] = median_of<2>({&observed_counts_, &left_counts_}, {1, -1}, sides.right_count);
      if (with_missing) {
        m_left_with[k] = median_of<2>({&left_counts_, &missing_counts_}, {1, 1}, sides.left_count + missing);
        m_right_with[k] = median_of<3>({&observed_counts_, &left_counts_, &missing_counts_}, {1, -1, 1},
                                       sides.right_count + missing);
      }
    }

    std::array<double, kBatch> left, right, left_with, right_with;
    left.fill(-0.0);
    right.fill(-0.0);
    left_with.fill(-0.0);
    right_with.fill(-0.0);
    const std::size_t n = observed_targets_.size();
    const double* targets = observed_targets_.data();
    const std::uint16_t* codes = observed_codes_.data();
    if (with_missing) {
      for (std::size_t i = 0; i < n; ++i) {
        const double y = targets[i];
        const std::uint16_t code = codes[i];
        for (std::size_t k = 0; k < kBatch; ++k) {
          const bool goes_left = code <= thresholds[k];
          const double own = std::fabs(y - (goes_left ? m_left[k] : m_right[k]));
          const double own_with = std::fabs(y - (goes_left ? m_left_with[k] : m_right_with[k]));
          left[k] += goes_left ? own : 0.0;
          right[k] += goes_left ? 0.0 : own;
          left_with[k] += goes_left ? own_with : 0.0;
          right_with[k] += goes_left ? 0.0 : own_with;
        }
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const double y = targets[i];
        const std::uint16_t code = codes[i];
        for (std::size_t k = 0; k < kBatch; ++k) {
          const bool goes_left = code <= thresholds[k];
          const double own = std::fabs(y - (goes_left ? m_left[k] : m_right[k]));
          left[k] += goes_left ? own : 0.0;
          right[k] += goes_left ? 0.0 : own;
        }
      }
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
      SideLosses& sides = out[k];
      if (sides.left_count == 0) {
        left[k] = -0.0;
        left_with[k] = -0.0;
      }
      if (sides.right_count == 0) {
        right[k] = -0.0;
        right_with[k] = -0.0;
      }
      if (with_missing) {
        for (const std::size_t j : missing_) {
          left_with[k] += std::fabs(column_.targets[j] - m_left_with[k]);
          right_with[k] += std::fabs(column_.targets[j] - m_right_with[k]);
        }
      }
      sides.left = left[k];
      sides.right = right[k];
      sides.left_with_missing = left_with[k];
      sides.right_with_missing = right_with[k];
    }
  }

  // `regression_loss` of the rows at the given positions, in order.
  double list_loss(std::span<const std::size_t> positions) const {
    if (criterion_ == Criterion::Mean) {
      Sums sums;
      for (const std::size_t j : positions) {
        sums.add(column_.weights[j], column_.targets[j]);
      }
      return mean_loss(sums.w, sums.s, sums.q, positions.size());
    }
    if (positions.empty()) {
      return -0.0;
    }
    std::vector<double> values;
    values.reserve(positions.size());
    for (const std::size_t j : positions) {
      values.push_back(column_.targets[j]);
    }
    // Values equal in the total order have equal bits, so selection gives what a stable sort gives.
    const std::size_t count = values.size();
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(count / 2);
    std::nth_element(values.begin(), middle, values.end(), support::TotalLess{});
    double m = *middle;
    if (count % 2 == 0) {
      m = (*std::max_element(values.begin(), middle, support::TotalLess{}) + m) * 0.5;
    }
    double total = -0.0;
    for (const std::size_t j : positions) {
      total += std::fabs(column_.targets[j] - m);
    }
    return total;
  }

  const NodeColumn& column_;
  Criterion criterion_;
  std::size_t min_samples_leaf_;
  std::vector<std::size_t> observed_;  // positions of the node's rows, in row order
  std::vector<std::size_t> missing_;
  // The observed rows' targets, weights and codes in row order, for the loss passes.
  std::vector<double> observed_targets_;
  std::vector<double> observed_weights_;
  std::vector<std::uint16_t> observed_codes_;

  // Order statistics of the median criterion.
  bool ranks_ready_ = false;
  const TargetOrder* order_;
  TargetOrder owned_order_;
  RankCounts observed_counts_;
  RankCounts missing_counts_;
  RankCounts left_counts_;
  std::vector<std::size_t> observed_by_code_;  // indices into the observed rows, by code
  std::size_t inserted_ = 0;
};

// Of two present choices the one with the greater gain in the total order; `later` on a tie.
void keep_greater_or_later(std::optional<BinarySplitChoice>& best, const std::optional<BinarySplitChoice>& later) {
  if (later.has_value() && (!best.has_value() || !support::total_less(later->gain, best->gain))) {
    best = later;
  }
}

std::optional<BinarySplitChoice> exhaustive_search(RowListScorer& scorer) {
  const double parent_loss = scorer.loss_all();
  const std::vector<std::uint16_t> thresholds = scorer.observed_codes();
  std::optional<BinarySplitChoice> best;
  for (const std::optional<BinarySplitChoice>& choice : scorer.assignments(parent_loss, thresholds)) {
    keep_greater_or_later(best, choice);
  }
  return best;
}

std::optional<BinarySplitChoice> heuristic_search(RowListScorer& scorer) {
  if (scorer.observed().empty()) {
    return std::nullopt;
  }
  // The threshold is chosen among the observed rows alone, their split against their own loss; the
  // missing rows are placed only after, and the split that holds them is measured against the loss
  // of all the node's rows, as every other search measures it.
  const std::vector<std::uint16_t> thresholds = scorer.observed_codes();
  const std::vector<std::optional<double>> gains = scorer.observed_split_gains(scorer.loss_observed(), thresholds);
  std::optional<std::size_t> best;
  for (std::size_t k = 0; k < thresholds.size(); ++k) {
    if (gains[k].has_value() && (!best.has_value() || !support::total_less(*gains[k], *gains[*best]))) {
      best = k;
    }
  }
  if (!best.has_value()) {
    return std::nullopt;
  }
  return scorer.assignment(scorer.loss_all(), thresholds[*best]);
}

std::optional<BinarySplitChoice> randomized_search(RowListScorer& scorer, const NodeColumn& column) {
  const std::vector<std::uint16_t> candidates = scorer.observed_codes();
  const std::optional<std::uint16_t> threshold =
      tree::choose_random_threshold(candidates, column.feature, column.rows, tree::kRegressionThresholdSalt);
  if (!threshold.has_value()) {
    return std::nullopt;
  }
  return scorer.assignment(scorer.loss_all(), *threshold);
}

// ---------------------------------------------------------------------------------------------
// A column with missing values under criterion mean and unit weights. Every threshold is first
// scored from the column's bin sums over the node's rows; only the thresholds whose score lies
// within the rounding of those sums of the best are scored again from sums added in row order, as
// `RowListScorer` adds them. The choice and its gain are then the row-list search's, bit for bit,
// for two passes over the node's rows and one over its bins, where the row-list search makes one
// pass per batch of thresholds.
class BinSumScorer {
 public:
  BinSumScorer(const NodeColumn& column, std::uint16_t cap, std::size_t min_samples_leaf)
      : column_(column), min_samples_leaf_(min_samples_leaf) {
    const std::size_t bin_count = column.binary ? 2 : cap;
    // One bin more, at the missing code, so that every row adds to a bin without a branch.
    bins_.resize(bin_count + 1);
    const std::size_t n = column.codes.size();
    const std::uint16_t* codes = column.codes.data();
    const double* targets = column.targets.data();
    const std::uint16_t missing_code = column.missing_code;
    VELTRANE_CHECK(missing_code == bin_count, "the missing code follows the observed codes");
    // The sums are locals, kept in registers across the loop; each adds a row as `Sums::add` adds
    // it with weight 1.0 (w*y is y, y*(w*y) is y*y). The observed sums add +0.0 for a missing
    // row, which leaves a sum from +0.0 as it is.
    double all_s = 0.0;
    double all_q = 0.0;
    double observed_s = 0.0;
    double observed_q = 0.0;
    std::size_t missing = 0;
    Sums* bins = bins_.data();
    missing_targets_.resize(n);
    double* missing_targets = missing_targets_.data();
    for (std::size_t j = 0; j < n; ++j) {
      const double y = targets[j];
      const double yy = y * y;
      const std::uint16_t code = codes[j];
      const bool is_missing = code == missing_code;
      all_s += y;
      all_q += yy;
      observed_s += is_missing ? 0.0 : y;
      observed_q += is_missing ? 0.0 : yy;
      Sums& bin = bins[code];
      bin.w += 1.0;
      bin.s += y;
      bin.q += yy;
      missing_targets[missing] = y;
      missing += is_missing ? 1 : 0;
    }
    missing_targets_.resize(missing);
    all_ = Sums{static_cast<double>(n), all_s, all_q};
    observed_ = Sums{static_cast<double>(n - missing), observed_s, observed_q};
    missing_sums_ = Sums{all_.w - observed_.w, all_.s - observed_.s, all_.q - observed_.q};
    for (std::size_t bin = 0; bin < bin_count; ++bin) {
      if (bins_[bin].w != 0.0) {
        thresholds_.push_back(static_cast<std::uint16_t>(bin));
      }
    }
    // Every sum of a subset of the rows, added in any order (bins, prefixes of bins, differences,
    // or row order), lies within `spread` times the subset's sum of absolute terms of its exact
    // value: for S within spread * sqrt(n Q), for Q within spread * Q (Q = the node's sum of
    // squares; W is a row count, exact). A side's loss Q - S^2/W, whose |S|/W is at most sqrt(Q),
    // then lies within spread * (1 + 2 sqrt(n)) * Q, plus the rounding of its own three
    // operations, of its exact value. Two sides, scored twice, stay within four such bounds of
    // each other; a margin of two more covers the rounding of the gains' final subtraction.
    const double eps = std::numeric_limits<double>::epsilon();
    const double rows = static_cast<double>(n);
    const double spread = 2.0 * (rows + 2.0 * static_cast<double>(bin_count) + 16.0) * eps;
    const double side = (spread * (1.0 + 2.0 * std::sqrt(rows)) + 16.0 * eps) * all_.q;
    tolerance_ = 8.0 * side;
  }

  // Whether the scores from bin sums are finite: otherwise the bounds above say nothing.
  bool usable() const { return std::isfinite(tolerance_) && std::isfinite(all_.q) && std::isfinite(all_.s); }

  double loss_all() const { return mean_loss(all_.w, all_.s, all_.q, column_.codes.size()); }
  double loss_observed() const {
    return mean_loss(observed_.w, observed_.s, observed_.q, column_.codes.size() - missing_targets_.size());
  }
  std::span<const std::uint16_t> thresholds() const { return thresholds_; }
  std::size_t observed_count() const { return column_.codes.size() - missing_targets_.size(); }

  // Per threshold, scores from bin sums that order the thresholds as their gains do, within
  // `tolerance()`: with `with_missing`, the better of the two sides for the missing rows, else the
  // observed rows alone. None where no split is allowed.
  std::vector<std::optional<double>> estimates(bool with_missing) const {
    std::vector<std::optional<double>> scores(thresholds_.size());
    const std::size_t missing = missing_targets_.size();
    const std::size_t observed = observed_count();
    Sums left;
    for (std::size_t k = 0; k < thresholds_.size(); ++k) {
      left.add(bins_[thresholds_[k]]);
      const Sums right{observed_.w - left.w, observed_.s - left.s, observed_.q - left.q};
      const std::size_t left_count = static_cast<std::size_t>(left.w);
      const std::size_t right_count = observed - left_count;
      const double left_loss = mean_loss(left.w, left.s, left.q, left_count);
      const double right_loss = mean_loss(right.w, right.s, right.q, right_count);
      if (!with_missing) {
        if (left_count >= min_samples_leaf_ && right_count >= min_samples_leaf_) {
          scores[k] = -(left_loss + right_loss);
        }
        continue;
      }
      if (left_count + missing >= min_samples_leaf_ && right_count >= min_samples_leaf_) {
        Sums with = left;
        with.add(missing_sums_);
        scores[k] = -(mean_loss(with.w, with.s, with.q, left_count + missing) + right_loss);
      }
      if (left_count >= min_samples_leaf_ && right_count + missing >= min_samples_leaf_) {
        Sums with = right;
        with.add(missing_sums_);
        const double score = -(left_loss + mean_loss(with.w, with.s, with.q, right_count + missing));
        scores[k] = scores[k].has_value() ? std::max(*scores[k], score) : score;
      }
    }
    return scores;
  }

  // The thresholds whose estimate may belong to the best gain, ascending; none when no threshold
  // has an estimate. Absent when an estimate is not finite.
  std::optional<std::vector<std::uint16_t>> contenders(const std::vector<std::optional<double>>& scores) const {
    double best = -std::numeric_limits<double>::infinity();
    for (const std::optional<double>& score : scores) {
      if (score.has_value()) {
        if (!std::isfinite(*score)) {
          return std::nullopt;
        }
        best = std::max(best, *score);
      }
    }
    std::vector<std::uint16_t> chosen;
    for (std::size_t k = 0; k < scores.size(); ++k) {
      if (scores[k].has_value() && *scores[k] >= best - tolerance_) {
        chosen.push_back(thresholds_[k]);
      }
    }
    return chosen;
  }

  // The side losses of `thresholds` (a binary column: 0, its false rows left), from sums added in
  // row order as `RowListScorer` adds them.
  std::vector<SideLosses> side_losses(std::span<const std::uint16_t> thresholds) const {
    std::vector<SideLosses> losses(thresholds.size());
    for (std::size_t begin = 0; begin < thresholds.size(); begin += kBatch) {
      const std::size_t count = std::min(kBatch, thresholds.size() - begin);
      const std::span<SideLosses> out = std::span<SideLosses>(losses).subspan(begin, count);
      if (count == 1) {
        batch_side_losses<1>(thresholds.subspan(begin, count), out);
      } else {
        batch_side_losses<kBatch>(thresholds.subspan(begin, count), out);
      }
    }
    return losses;
  }

  std::optional<BinarySplitChoice> assignment(double parent_loss, std::uint16_t threshold,
                                              const SideLosses& sides) const {
    return assign_missing_rows(column_.feature, parent_loss, sides, missing_targets_.size(), min_samples_leaf_,
                               threshold);
  }

 private:
  static constexpr std::size_t kBatch = 8;

  // Up to `kWidth` thresholds in one pass over the observed rows; unused slots repeat the first
  // threshold and are ignored. A side's W adds 1.0 per row, so it is its row count, exactly.
  template <std::size_t kWidth>
  void batch_side_losses(std::span<const std::uint16_t> thresholds, std::span<SideLosses> out) const {
    std::array<std::uint16_t, kWidth> batch{};
    for (std::size_t k = 0; k < kWidth; ++k) {
      batch[k] = thresholds[k < thresholds.size() ? k : 0];
    }
    std::array<double, kWidth> ls{}, lq{}, rs{}, rq{};
    std::array<std::size_t, kWidth> left_count{};
    const std::size_t n = column_.codes.size();
    const std::uint16_t* codes = column_.codes.data();
    const double* targets = column_.targets.data();
    const std::uint16_t missing_code = column_.missing_code;
    // The missing code lies above every threshold: a missing row never goes left, and adds +0.0
    // to the right side.
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint16_t code = codes[j];
      const bool observed = code != missing_code;
      const double y = targets[j];
      const double wy = 1.0 * y;
      const double ywy = y * wy;
      for (std::size_t k = 0; k < kWidth; ++k) {
        const bool goes_left = code <= batch[k];
        const bool goes_right = observed && !goes_left;
        ls[k] += goes_left ? wy : 0.0;
        lq[k] += goes_left ? ywy : 0.0;
        rs[k] += goes_right ? wy : 0.0;
        rq[k] += goes_right ? ywy : 0.0;
        left_count[k] += goes_left ? 1 : 0;
      }
    }
    const std::size_t observed = observed_count();
    for (std::size_t k = 0; k < out.size(); ++k) {
      out[k] = unit_side_losses(ls[k], lq[k], rs[k], rq[k], left_count[k], observed, missing_targets_);
    }
  }

  const NodeColumn& column_;
  std::size_t min_samples_leaf_;
  std::vector<Sums> bins_;  // the observed rows' sums per code
  std::vector<std::uint16_t> thresholds_;  // the codes of the observed rows, ascending
  std::vector<double> missing_targets_;    // in row order
  Sums missing_sums_;
  Sums observed_;  // in row order
  Sums all_;       // in row order
  double tolerance_ = 0.0;
};

// The search `score_split_column` makes of a column with missing values, from a `BinSumScorer`:
// the same choice, the same gain. Absent when the bin sums cannot bound the rounding (targets whose
// squares overflow), so that the row lists decide.
std::optional<std::optional<BinarySplitChoice>> bin_sum_search(const NodeColumn& column, std::uint16_t cap,
                                                               std::size_t min_samples_leaf, RegressionTreeKind kind,
                                                               bool optimal) {
  const BinSumScorer scorer(column, cap, min_samples_leaf);
  if (!scorer.usable()) {
    return std::nullopt;
  }
  if (column.binary || kind == RegressionTreeKind::Randomized) {
    // One threshold: a binary column's false rows left, or a random code of the observed rows.
    std::uint16_t threshold = tree::kBinaryFalseCode;
    if (!column.binary) {
      const std::optional<std::uint16_t> drawn = tree::choose_random_threshold(
          scorer.thresholds(), column.feature, column.rows, tree::kRegressionThresholdSalt);
      if (!drawn.has_value()) {
        return std::optional<BinarySplitChoice>{};
      }
      threshold = *drawn;
    }
    const SideLosses sides = scorer.side_losses(std::span<const std::uint16_t>(&threshold, 1))[0];
    // A binary column outside the optimal strategy needs enough observed rows on both sides.
    if (column.binary && !optimal &&
        (scorer.observed_count() == 0 || sides.left_count < min_samples_leaf ||
         sides.right_count < min_samples_leaf)) {
      return std::optional<BinarySplitChoice>{};
    }
    return scorer.assignment(scorer.loss_all(), threshold, sides);
  }
  const std::optional<std::vector<std::uint16_t>> contenders = scorer.contenders(scorer.estimates(optimal));
  if (!contenders.has_value()) {
    return std::nullopt;
  }
  if (contenders->empty()) {
    return std::optional<BinarySplitChoice>{};
  }
  const std::vector<SideLosses> losses = scorer.side_losses(*contenders);
  if (optimal) {
    const double parent_loss = scorer.loss_all();
    std::optional<BinarySplitChoice> best;
    for (std::size_t i = 0; i < contenders->size(); ++i) {
      keep_greater_or_later(best, scorer.assignment(parent_loss, (*contenders)[i], losses[i]));
    }
    return best;
  }
  // The threshold is chosen among the observed rows alone, their split against their own loss;
  // the missing rows are placed after, against the loss of all the node's rows.
  const std::optional<std::size_t> best =
      best_observed_threshold(std::span(losses).first(contenders->size()), scorer.loss_observed(), min_samples_leaf);
  if (!best.has_value()) {
    return std::optional<BinarySplitChoice>{};
  }
  return scorer.assignment(scorer.loss_all(), (*contenders)[*best], losses[*best]);
}

std::optional<BinarySplitChoice> score_split_column(const NodeColumn& column, std::uint16_t cap,
                                                    Criterion criterion, std::size_t min_samples_leaf,
                                                    RegressionTreeKind kind, bool optimal,
                                                    const TargetOrder* order = nullptr) {
  check_criterion(criterion);
  if (criterion == Criterion::Mean && column.any_missing && column.unit_weights) {
    if (std::optional<std::optional<BinarySplitChoice>> choice =
            bin_sum_search(column, cap, min_samples_leaf, kind, optimal)) {
      return *choice;
    }
  }
  RowListScorer scorer(column, criterion, min_samples_leaf, order);
  if (column.binary) {
    if (optimal) {
      return scorer.assignment(scorer.loss_all(), 0);
    }
    if (scorer.observed().empty()) {
      return std::nullopt;
    }
    // Both sides must hold enough observed rows; the split that holds the missing rows is measured
    // against the loss of all the node's rows.
    std::size_t false_rows = 0;
    for (const std::size_t j : scorer.observed()) {
      if (column.codes[j] == tree::kBinaryFalseCode) ++false_rows;
    }
    const std::size_t true_rows = scorer.observed().size() - false_rows;
    if (false_rows < min_samples_leaf || true_rows < min_samples_leaf) {
      return std::nullopt;
    }
    return scorer.assignment(scorer.loss_all(), 0);
  }

  const bool randomized = kind == RegressionTreeKind::Randomized;
  if (!column.any_missing) {
    if (criterion == Criterion::Mean) {
      std::optional<BinarySplitChoice> fast =
          randomized ? randomized_mean_fast(column, cap, min_samples_leaf) : numeric_mean_fast(column, cap, min_samples_leaf);
      if (fast.has_value()) {
        fast->missing_direction = MissingBranchDirection::Node;
        return fast;
      }
    }
    return randomized ? randomized_search(scorer, column) : exhaustive_search(scorer);
  }
  if (randomized) {
    return randomized_search(scorer, column);
  }
  return optimal ? exhaustive_search(scorer) : heuristic_search(scorer);
}

bool column_is_optimal(const RegressionLearnerContext& context, std::size_t feature) {
  return context.options.missing_value_strategy_for(feature) == core::MissingValueStrategy::Optimal;
}

std::optional<BinarySplitChoice> score_column_without_histogram(const RegressionLearnerContext& context,
                                                                std::size_t feature,
                                                                std::span<const std::size_t> rows,
                                                                const TargetOrder* order) {
  check_criterion(context.criterion);
  const TableAccess& table = context.table;
  const NodeColumn column = read_node_column(table, context.targets, feature, rows);
  const std::size_t min_samples_leaf = context.options.min_samples_leaf;
  const std::uint16_t cap = table.numeric_bin_cap();
  if (context.criterion != Criterion::Mean || column.any_missing) {
    return score_split_column(column, cap, context.criterion, min_samples_leaf, context.kind,
                              column_is_optimal(context, feature), order);
  }
  if (column.binary) {
    Sums total;
    Sums left;
    for (std::size_t j = 0; j < column.codes.size(); ++j) {
      total.add(column.weights[j], column.targets[j]);
      if (column.codes[j] == tree::kBinaryFalseCode) {
        left.add(column.weights[j], column.targets[j]);
      }
    }
    const double leaf = static_cast<double>(min_samples_leaf);
    if (left.w < leaf || total.w - left.w < leaf) {
      return std::nullopt;
    }
    return BinarySplitChoice{feature, sum_gain(total, left), 0, MissingBranchDirection::Node};
  }
  std::optional<BinarySplitChoice> choice;
  switch (context.kind) {
    case RegressionTreeKind::Cart:
      choice = numeric_mean_fast(column, cap, min_samples_leaf);
      break;
    case RegressionTreeKind::Randomized:
      choice = randomized_mean_fast(column, cap, min_samples_leaf);
      break;
    default:
      break;
  }
  if (choice.has_value()) {
    choice->missing_direction = MissingBranchDirection::Node;
  }
  return choice;
}

// ---------------------------------------------------------------------------------------------
// A numeric column with missing values at a node that has its histogram, searched as
// `bin_sum_search` searches it. The thresholds that may hold the best gain are named from the
// histogram, within the bound `estimate_missing_column` gives its estimates; one pass over the
// node's rows then sums the node, gathers its missing rows and sums the two sides of each of those
// thresholds in row order. The choice and its gain are the row-list search's, bit for bit.

// Up to this many thresholds are summed in the one pass; more go to `bin_sum_search`.
constexpr std::size_t kOnePassWidth = 8;

// The observed codes of a numeric histogram that hold rows (below `cap`), ascending, and the sums
// of the observed rows up to each of them, added bin by bin from 0; the last is every observed
// row's sums.
struct ObservedPrefixes {
  std::vector<std::uint16_t> thresholds;
  std::vector<Sums> lefts;

  Sums observed() const { return lefts.empty() ? Sums{} : lefts.back(); }
};

ObservedPrefixes observed_prefixes(const RegressionHistogram::Numeric& numeric,
                                   std::size_t cap) {
  const std::vector<tree::RegressionHistogramBin>& bins = numeric.bins;
  ObservedPrefixes out;
  out.thresholds.resize(numeric.observed_bins.size());
  out.lefts.resize(numeric.observed_bins.size());
  // The running sums are locals, kept in registers across the loop and written out in place.
  double w = 0.0;
  double s = 0.0;
  double q = 0.0;
  std::size_t held = 0;
  for (const std::uint16_t bin : numeric.observed_bins) {
    VELTRANE_CHECK(bin < bins.size(), "observed bin " + std::to_string(bin) + " is outside the histogram");
    if (bin < cap) {
      w += bins[bin].weight;
      s += bins[bin].weighted_sum;
      q += bins[bin].weighted_square_sum;
      out.thresholds[held] = bin;
      out.lefts[held].w = w;
      out.lefts[held].s = s;
      out.lefts[held].q = q;
      ++held;
    }
  }
  out.thresholds.resize(held);
  out.lefts.resize(held);
  return out;
}

// How many rows ahead the one pass asks for a row's target.
constexpr std::size_t kTargetPrefetchDistance = 64;

// What the one pass gives: the node's sums, its missing rows and the side losses of each threshold.
struct OnePassSums {
  Sums all;
  Sums observed;
  std::vector<double> missing_targets;  // in row order
  std::array<SideLosses, kOnePassWidth> sides{};
};

// The pass over the node's rows for `thresholds` (at most `kWidth`; unused slots repeat the first
// and are ignored), with every sum added as `BinSumScorer` adds it. `expected_missing` is the
// histogram's count of missing rows; absent when the rows do not hold that many.
template <std::size_t kWidth>
std::optional<OnePassSums> one_pass_sums(std::span<const std::uint16_t> codes, std::span<const double> targets,
                                         std::span<const std::size_t> rows, std::uint16_t missing_code,
                                         std::span<const std::uint16_t> thresholds, std::size_t expected_missing) {
  std::array<std::uint16_t, kWidth> batch{};
  for (std::size_t k = 0; k < kWidth; ++k) {
    batch[k] = thresholds[k < thresholds.size() ? k : 0];
  }
  OnePassSums out;
  // One slot more than the missing rows, so that every row is written without a branch; the
  // index stops at that slot should the rows hold more.
  out.missing_targets.resize(expected_missing + 1);
  double* missing_targets = out.missing_targets.data();
  // Each sum of S and its sum of Q share the two lanes of one vector, {S, Q}: a row adds {y, y*y}
  // to it, lane by lane the very additions of two scalar sums, in the same order.
  using Lanes = double __attribute__((vector_size(16)));
  using LaneMask = std::uint64_t __attribute__((vector_size(16)));
  std::array<Lanes, kWidth> left_lanes{}, right_lanes{};
  std::array<std::size_t, kWidth> left_count{};
  Lanes all{0.0, 0.0};
  Lanes observed_lanes{0.0, 0.0};
  std::size_t missing = 0;
  const std::size_t n = rows.size();
  const std::size_t* row_list = rows.data();
  const std::uint16_t* code_list = codes.data();
  const double* target_list = targets.data();
  const std::size_t target_count = targets.size();
  // A term kept is the row's lanes under an all-ones mask, a term dropped +0.0 (all zeros): what
  // `keep ? y : 0.0` gives, without a branch on the missing rows.
  const auto kept = [](Lanes value, std::uint64_t mask) {
    return std::bit_cast<Lanes>(std::bit_cast<LaneMask>(value) & LaneMask{mask, mask});
  };
  for (std::size_t j = 0; j < n; ++j) {
    // The targets are read at the node's rows, scattered over the table: their lines are asked
    // for well ahead of their turn.
    if (j + kTargetPrefetchDistance < n) {
      const std::size_t ahead = row_list[j + kTargetPrefetchDistance];
      __builtin_prefetch(target_list + std::min(ahead, target_count));
    }
    const std::size_t row = row_list[j];
    if (row >= target_count) [[unlikely]] {
      fail_row_outside(row, target_count, "target list");
    }
    const double y = target_list[row];
    const Lanes terms{y, y * y};
    const std::uint16_t code = code_list[j];
    const bool is_missing = code == missing_code;
    const std::uint64_t observed_mask = std::uint64_t{0} - static_cast<std::uint64_t>(!is_missing);
    all += terms;
    observed_lanes += kept(terms, observed_mask);
    missing_targets[std::min(missing, expected_missing)] = y;
    missing += is_missing ? 1 : 0;
    // The missing code lies above every threshold: a missing row never goes left, and adds +0.0
    // to the right side.
    for (std::size_t k = 0; k < kWidth; ++k) {
      const bool goes_left = code <= batch[k];
      const std::uint64_t left_mask = std::uint64_t{0} - static_cast<std::uint64_t>(goes_left);
      left_lanes[k] += kept(terms, left_mask);
      right_lanes[k] += kept(terms, observed_mask & ~left_mask);
      left_count[k] += goes_left ? 1 : 0;
    }
  }
  std::array<double, kWidth> ls{}, lq{}, rs{}, rq{};
  for (std::size_t k = 0; k < kWidth; ++k) {
    ls[k] = left_lanes[k][0];
    lq[k] = left_lanes[k][1];
    rs[k] = right_lanes[k][0];
    rq[k] = right_lanes[k][1];
  }
  const double all_s = all[0];
  const double all_q = all[1];
  const double observed_s = observed_lanes[0];
  const double observed_q = observed_lanes[1];
  if (missing != expected_missing) {
    return std::nullopt;
  }
  out.missing_targets.resize(missing);
  out.all = Sums{static_cast<double>(n), all_s, all_q};
  out.observed = Sums{static_cast<double>(n - missing), observed_s, observed_q};
  const std::size_t observed = n - missing;
  for (std::size_t k = 0; k < thresholds.size(); ++k) {
    out.sides[k] = unit_side_losses(ls[k], lq[k], rs[k], rq[k], left_count[k], observed, out.missing_targets);
  }
  return out;
}

// The search of a numeric column with missing values from its histogram and one pass over its
// rows, under criterion mean and unit weights, outside randomized trees. Absent when the histogram
// cannot bound the rounding, when it names too many thresholds or when the row-order sums are not
// finite: `bin_sum_search` and the row lists then decide.
std::optional<std::optional<BinarySplitChoice>> one_pass_search(const RegressionLearnerContext& context,
                                                                const RegressionHistogram& histogram,
                                                                std::size_t feature,
                                                                std::span<const std::size_t> rows) {
  const auto* numeric = histogram.numeric();
  if (numeric == nullptr || context.kind == RegressionTreeKind::Randomized || context.target_square_sum < 0.0 ||
      !context.table.has_unit_weights() || context.options.max_depth > 64) {
    return std::nullopt;
  }
  const std::size_t min_samples_leaf = context.options.min_samples_leaf;
  const bool optimal = column_is_optimal(context, feature);
  const std::uint16_t cap = context.table.numeric_bin_cap();
  if (cap >= numeric->bins.size()) {
    return std::nullopt;
  }
  // The bound of `estimate_missing_column`: a gain from the histogram's sums lies within
  // `half_width` of its row-order value.
  const double eps = std::numeric_limits<double>::epsilon();
  const double n = static_cast<double>(context.targets.size());
  const double root_q = context.target_square_sum;
  const double depth = static_cast<double>(context.options.max_depth);
  const double spread =
      2.0 * ((depth + 2.0) * (n + 1.0) + 2.0 * static_cast<double>(numeric->bins.size()) + 16.0) * eps;
  const ObservedPrefixes prefixes = observed_prefixes(*numeric, cap);
  const std::vector<std::uint16_t>& thresholds = prefixes.thresholds;
  const std::vector<Sums>& lefts = prefixes.lefts;
  const Sums observed = prefixes.observed();
  Sums missing;
  missing.add(numeric->bins[cap]);
  Sums all = observed;
  all.add(missing);
  const double node_q = all.q + spread * root_q;
  const double side = spread * (root_q + 2.0 * std::sqrt(node_q) * std::sqrt(n * root_q)) + 16.0 * eps * root_q;
  const double half_width = 4.0 * side;
  if (!std::isfinite(half_width) || !std::isfinite(all.s) || !std::isfinite(all.q)) {
    return std::nullopt;
  }
  const auto count = [](const Sums& sums) { return static_cast<std::size_t>(sums.w); };
  const double all_loss = mean_loss(all.w, all.s, all.q, count(all));
  // Per threshold, a score that orders it as its gain does within `half_width`: under the optimal
  // strategy its assignment's gain, else the score of the observed rows' split.
  std::vector<std::optional<double>> scores(thresholds.size());
  for (std::size_t k = 0; k < thresholds.size(); ++k) {
    const Sums& l = lefts[k];
    const Sums r{observed.w - l.w, observed.s - l.s, observed.q - l.q};
    if (!optimal) {
      if (count(l) >= min_samples_leaf && count(r) >= min_samples_leaf) {
        scores[k] = -(mean_loss(l.w, l.s, l.q, count(l)) + mean_loss(r.w, r.s, r.q, count(r)));
      }
      continue;
    }
    if (count(l) + count(missing) >= min_samples_leaf && count(r) >= min_samples_leaf) {
      Sums with = l;
      with.add(missing);
      scores[k] = all_loss - (mean_loss(with.w, with.s, with.q, count(with)) + mean_loss(r.w, r.s, r.q, count(r)));
    }
    if (count(l) >= min_samples_leaf && count(r) + count(missing) >= min_samples_leaf) {
      Sums with = r;
      with.add(missing);
      const double gain =
          all_loss - (mean_loss(l.w, l.s, l.q, count(l)) + mean_loss(with.w, with.s, with.q, count(with)));
      scores[k] = scores[k].has_value() ? std::max(*scores[k], gain) : gain;
    }
  }
  const std::optional<std::optional<double>> greatest = greatest_score(scores);
  if (!greatest.has_value()) {
    return std::nullopt;
  }
  const std::optional<double> best = *greatest;
  if (!best.has_value()) {
    return std::optional<BinarySplitChoice>{};
  }
  // Two scores each within `half_width` of their gains; a third covers the rounding of the gains'
  // final subtraction, which may tie two gains whose scores differ.
  std::array<std::uint16_t, kOnePassWidth> contenders{};
  std::size_t contender_count = 0;
  for (std::size_t k = 0; k < thresholds.size(); ++k) {
    if (scores[k].has_value() && *scores[k] >= *best - 3.0 * half_width) {
      if (contender_count == kOnePassWidth) {
        return std::nullopt;
      }
      contenders[contender_count++] = thresholds[k];
    }
  }
  const std::span<const std::uint16_t> chosen(contenders.data(), contender_count);
  const std::vector<std::uint16_t> codes = tree::read_binned_codes(context.table, feature, rows);
  const std::size_t expected_missing = count(missing);
  std::optional<OnePassSums> sums;
  if (contender_count == 1) {
    sums = one_pass_sums<1>(codes, context.targets, rows, cap, chosen, expected_missing);
  } else if (contender_count == 2) {
    sums = one_pass_sums<2>(codes, context.targets, rows, cap, chosen, expected_missing);
  } else if (contender_count <= 4) {
    sums = one_pass_sums<4>(codes, context.targets, rows, cap, chosen, expected_missing);
  } else {
    sums = one_pass_sums<kOnePassWidth>(codes, context.targets, rows, cap, chosen, expected_missing);
  }
  if (!sums.has_value() || !std::isfinite(sums->all.s) || !std::isfinite(sums->all.q)) {
    return std::nullopt;
  }
  const std::size_t missing_rows = sums->missing_targets.size();
  const double parent_loss = mean_loss(sums->all.w, sums->all.s, sums->all.q, rows.size());
  if (optimal) {
    std::optional<BinarySplitChoice> chosen_split;
    for (std::size_t i = 0; i < contender_count; ++i) {
      keep_greater_or_later(chosen_split, assign_missing_rows(feature, parent_loss, sums->sides[i], missing_rows,
                                                              min_samples_leaf, contenders[i]));
    }
    return chosen_split;
  }
  // The threshold is chosen among the observed rows alone, their split against their own loss;
  // the missing rows are placed after, against the loss of all the node's rows.
  const double observed_loss =
      mean_loss(sums->observed.w, sums->observed.s, sums->observed.q, rows.size() - missing_rows);
  const std::optional<std::size_t> best_index =
      best_observed_threshold(std::span(sums->sides).first(contender_count), observed_loss, min_samples_leaf);
  if (!best_index.has_value()) {
    return std::optional<BinarySplitChoice>{};
  }
  return assign_missing_rows(feature, parent_loss, sums->sides[*best_index], missing_rows, min_samples_leaf,
                             contenders[*best_index]);
}

// One column at a node: from its histogram when given and usable, else from its rows. `order` is
// the node's target order when the caller shares one between columns.
std::optional<BinarySplitChoice> score_column(const RegressionLearnerContext& context,
                                              const RegressionHistogram* histogram, std::size_t feature,
                                              std::span<const std::size_t> rows, const TargetOrder* order) {
  if (histogram == nullptr) {
    return score_column_without_histogram(context, feature, rows, order);
  }
  if (context.criterion != Criterion::Mean) {
    return score_column_without_histogram(context, feature, rows, order);
  }
  const double leaf = static_cast<double>(context.options.min_samples_leaf);
  if (const auto* binary = histogram->binary()) {
    if (binary->missing_bin.weight != 0.0) {
      return score_column_without_histogram(context, feature, rows, order);
    }
    Sums f;
    f.add(binary->false_bin);
    Sums t;
    t.add(binary->true_bin);
    if (f.w < leaf || t.w < leaf) {
      return std::nullopt;
    }
    return BinarySplitChoice{feature, binary_sum_gain(f, t), 0, MissingBranchDirection::Node};
  }

  const auto& numeric = *histogram->numeric();
  const std::size_t missing_bin = context.table.numeric_bin_cap();
  if (missing_bin < numeric.bins.size() && numeric.bins[missing_bin].weight != 0.0) {
    if (std::optional<std::optional<BinarySplitChoice>> choice = one_pass_search(context, *histogram, feature, rows)) {
      return *choice;
    }
    return score_column_without_histogram(context, feature, rows, order);
  }
  Sums total;
  for (const tree::RegressionHistogramBin& bin : numeric.bins) {
    total.add(bin);
  }

  if (context.kind == RegressionTreeKind::Randomized) {
    const std::optional<std::uint16_t> threshold = tree::choose_random_threshold(
        numeric.observed_bins, feature, rows, tree::kRegressionThresholdSalt);
    if (!threshold.has_value()) {
      return std::nullopt;
    }
    Sums left;
    const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(*threshold) + 1, numeric.bins.size());
    for (std::size_t bin = 0; bin < end; ++bin) {
      left.add(numeric.bins[bin]);
    }
    if (left.w < leaf || total.w - left.w < leaf) {
      return std::nullopt;
    }
    return BinarySplitChoice{feature, sum_gain(total, left), *threshold, MissingBranchDirection::Node};
  }

  if (numeric.observed_bins.size() < 2) {
    return std::nullopt;
  }
  Sums left;
  std::optional<BinarySplitChoice> best;
  double best_gain = -std::numeric_limits<double>::infinity();
  for (const std::uint16_t bin : numeric.observed_bins) {
    VELTRANE_CHECK(bin < numeric.bins.size(), "observed bin " + std::to_string(bin) + " is outside the histogram");
    left.add(numeric.bins[bin]);
    if (left.w < leaf || total.w - left.w < leaf) {
      continue;
    }
    const double gain = sum_gain(total, left);
    // Strictly greater: the lowest bin keeps a tie and a NaN gain never wins.
    if (gain > best_gain) {
      best_gain = gain;
      best = BinarySplitChoice{feature, gain, bin, MissingBranchDirection::Node};
    }
  }
  return best;
}

// ---------------------------------------------------------------------------------------------
// Columns with missing values ordered from their histograms. Under the greedy builder a node reads
// of its choices only the first few by gain, which the canary filter inspects, and the chosen one;
// a column with missing values is then first estimated from its histogram, as an interval that
// holds the gain its row-order search would give, and searched in row order only when the filter
// may inspect it and its interval meets that of another column the filter may inspect, or when it
// would be chosen. Every other column keeps its estimate, which leaves what the filter reads as the
// gains would leave it.

// The gain of a column's choice lies in [low, high]; until the column is searched its choice
// carries the middle of the interval as its gain.
struct GainInterval {
  double low = 0.0;
  double high = 0.0;
};

// A side's loss from approximate sums of unit-weight rows, `count` of them.
double approximate_loss(const Sums& sums, std::size_t count) { return mean_loss(sums.w, sums.s, sums.q, count); }

// The better of the two sides for the missing rows at one threshold from approximate sums, as
// `assign_missing_rows` chooses from exact ones; none when neither side is allowed.
std::optional<double> approximate_assignment(double parent_loss, const Sums& left, const Sums& right,
                                             const Sums& missing, std::size_t min_samples_leaf) {
  const auto count = [](const Sums& sums) { return static_cast<std::size_t>(sums.w); };
  std::optional<double> best;
  if (count(left) + count(missing) >= min_samples_leaf && count(right) >= min_samples_leaf) {
    Sums with = left;
    with.add(missing);
    best = parent_loss - (approximate_loss(with, count(with)) + approximate_loss(right, count(right)));
  }
  if (count(left) >= min_samples_leaf && count(right) + count(missing) >= min_samples_leaf) {
    Sums with = right;
    with.add(missing);
    const double gain = parent_loss - (approximate_loss(left, count(left)) + approximate_loss(with, count(with)));
    best = best.has_value() ? std::max(*best, gain) : gain;
  }
  return best;
}

// What an estimate tells of a column: no choice at all (exactly), or a choice whose gain lies in
// an interval.
struct ColumnEstimate {
  bool has_choice = false;
  GainInterval interval;
};

// The estimate of a column with missing values at a node from its histogram, under criterion mean
// and unit weights; absent when it cannot be bounded (the column is then searched in row order).
std::optional<ColumnEstimate> estimate_missing_column(const RegressionLearnerContext& context,
                                                      const RegressionHistogram& histogram, std::size_t feature,
                                                      std::span<const std::size_t> rows) {
  const std::size_t min_samples_leaf = context.options.min_samples_leaf;
  const bool optimal = column_is_optimal(context, feature);
  // Bin sums of unit weights: W is a row count, exact; S and Q lie within `spread` times the sums
  // of absolute terms of the training rows, |y| and y*y, of their exact values, however the
  // histogram was formed (rows added in chunks, then a parent minus a sibling at each level
  // below the root) and however its bins are added up. The sums of |y| lie within sqrt(n Q).
  const double eps = std::numeric_limits<double>::epsilon();
  const double n = static_cast<double>(context.targets.size());
  const double root_q = context.target_square_sum;
  const double depth = static_cast<double>(context.options.max_depth);
  const auto* binary = histogram.binary();
  const auto* numeric = histogram.numeric();
  const double bins = binary != nullptr ? 3.0 : static_cast<double>(numeric->bins.size());
  const double spread = 2.0 * ((depth + 2.0) * (n + 1.0) + 2.0 * bins + 16.0) * eps;

  // The observed codes that hold rows, ascending, and the sums of the observed rows up to each of
  // them (a binary column: false, then false and true), added bin by bin from 0.
  ObservedPrefixes prefixes;
  Sums missing;
  if (binary != nullptr) {
    prefixes.lefts.resize(2);
    prefixes.lefts[0].add(binary->false_bin);
    prefixes.lefts[1] = prefixes.lefts[0];
    prefixes.lefts[1].add(binary->true_bin);
    missing.add(binary->missing_bin);
  } else {
    const std::size_t cap = context.table.numeric_bin_cap();
    prefixes = observed_prefixes(*numeric, cap);
    if (cap < numeric->bins.size()) {
      missing.add(numeric->bins[cap]);
    }
  }
  const std::vector<std::uint16_t>& thresholds = prefixes.thresholds;
  const std::vector<Sums>& lefts = prefixes.lefts;
  const Sums observed = prefixes.observed();
  Sums all = observed;
  all.add(missing);
  // A side's loss Q - S^2/W, whose |S|/W is at most sqrt(Q / W) <= sqrt(Q of the node), lies within
  // `side` of its exact value; a gain, a parent's loss minus two sides' (each estimated and exact),
  // within four such bounds of its row-order value.
  const double node_q = all.q + spread * root_q;
  const double side = spread * (root_q + 2.0 * std::sqrt(node_q) * std::sqrt(n * root_q)) + 16.0 * eps * root_q;
  const double half_width = 4.0 * side;
  if (!std::isfinite(half_width) || !std::isfinite(all.s) || !std::isfinite(all.q) ||
      context.options.max_depth > 64) {
    return std::nullopt;
  }
  const double all_loss = approximate_loss(all, static_cast<std::size_t>(all.w));
  const auto count = [](const Sums& sums) { return static_cast<std::size_t>(sums.w); };
  const auto interval_around = [&](double low, double high) -> std::optional<ColumnEstimate> {
    if (!std::isfinite(low) || !std::isfinite(high)) {
      return std::nullopt;
    }
    return ColumnEstimate{true, {low - half_width, high + half_width}};
  };
  // The sums of the observed rows up to the `end`-th observed code, and of the others.
  const auto split_at = [&](std::size_t end) {
    const Sums left = end == 0 ? Sums{} : lefts[end - 1];
    return std::pair<Sums, Sums>{left, Sums{observed.w - left.w, observed.s - left.s, observed.q - left.q}};
  };

  if (binary != nullptr) {
    const auto [left, right] = split_at(1);
    if (!optimal && (count(observed) == 0 || count(left) < min_samples_leaf || count(right) < min_samples_leaf)) {
      return ColumnEstimate{};
    }
    const std::optional<double> gain = approximate_assignment(all_loss, left, right, missing, min_samples_leaf);
    if (!gain.has_value()) {
      return ColumnEstimate{};
    }
    return interval_around(*gain, *gain);
  }
  if (context.kind == RegressionTreeKind::Randomized) {
    const std::optional<std::uint16_t> threshold =
        tree::choose_random_threshold(thresholds, feature, rows, tree::kRegressionThresholdSalt);
    if (!threshold.has_value()) {
      return ColumnEstimate{};
    }
    const auto at = std::lower_bound(thresholds.begin(), thresholds.end(), *threshold);
    const auto [left, right] = split_at(static_cast<std::size_t>(at - thresholds.begin()) + 1);
    const std::optional<double> gain = approximate_assignment(all_loss, left, right, missing, min_samples_leaf);
    if (!gain.has_value()) {
      return ColumnEstimate{};
    }
    return interval_around(*gain, *gain);
  }
  // Per threshold: the estimate of its assignment, and under the heuristic strategy the score of
  // the observed rows' split that chooses the threshold.
  const auto right_of = [&](const Sums& l) { return Sums{observed.w - l.w, observed.s - l.s, observed.q - l.q}; };
  if (optimal) {
    std::optional<double> best;
    for (const Sums& l : lefts) {
      const std::optional<double> gain = approximate_assignment(all_loss, l, right_of(l), missing, min_samples_leaf);
      if (gain.has_value()) {
        if (!std::isfinite(*gain)) {
          return std::nullopt;
        }
        best = best.has_value() ? std::max(*best, *gain) : *gain;
      }
    }
    if (!best.has_value()) {
      return ColumnEstimate{};
    }
    return interval_around(*best, *best);
  }
  std::vector<std::optional<double>> observed_scores(thresholds.size());
  for (std::size_t k = 0; k < thresholds.size(); ++k) {
    const Sums& l = lefts[k];
    const Sums r = right_of(l);
    if (count(l) >= min_samples_leaf && count(r) >= min_samples_leaf) {
      observed_scores[k] = -(approximate_loss(l, count(l)) + approximate_loss(r, count(r)));
    }
  }
  const std::optional<std::optional<double>> greatest = greatest_score(observed_scores);
  if (!greatest.has_value()) {
    return std::nullopt;
  }
  const std::optional<double> best = *greatest;
  if (!best.has_value()) {
    return ColumnEstimate{};
  }
  // The thresholds that may be chosen; each places the missing rows, and none may fail to.
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < thresholds.size(); ++k) {
    if (observed_scores[k].has_value() && *observed_scores[k] >= *best - 2.0 * half_width) {
      const std::optional<double> gain =
          approximate_assignment(all_loss, lefts[k], right_of(lefts[k]), missing, min_samples_leaf);
      if (!gain.has_value()) {
        return std::nullopt;
      }
      low = std::min(low, *gain);
      high = std::max(high, *gain);
    }
  }
  return interval_around(low, high);
}

// Whether a node's columns with missing values may be ordered by their estimates.
bool orders_by_estimates(const RegressionLearnerContext& context, const std::vector<RegressionHistogram>* histograms) {
  return histograms != nullptr && context.criterion == Criterion::Mean && context.target_square_sum >= 0.0 &&
         context.table.has_unit_weights() && context.options.split_strategy != core::SplitStrategy::Oblique;
}

// Whether a column's histogram holds rows in its missing bin.
bool holds_missing_rows(const RegressionLearnerContext& context, const RegressionHistogram& histogram) {
  if (const auto* binary = histogram.binary()) {
    return binary->missing_bin.weight != 0.0;
  }
  const auto& bins = histogram.numeric()->bins;
  const std::size_t missing_bin = context.table.numeric_bin_cap();
  return missing_bin < bins.size() && bins[missing_bin].weight != 0.0;
}

// Up to this many columns, a node searches its doubtful columns a few at a time, the highest first,
// as each search may settle the others; beyond it, all of them at once, so that the rounds, each
// of which compares every pair of columns, stay few.
constexpr std::size_t kLazyColumns = 64;

// The node's axis choices, in candidate order: every column searched, except that columns with
// missing values are estimated and searched only where the canary filter may read them and their
// order among the others it may read is in doubt, or where they come first among the real columns
// (the choice the greedy builder takes). The gains of the others are estimates that keep what the
// filter reads.
std::vector<std::optional<BinarySplitChoice>> score_columns_by_estimates(
    const RegressionLearnerContext& context, std::span<const std::size_t> rows,
    const std::vector<std::size_t>& candidates, const std::vector<RegressionHistogram>& histograms,
    support::Pool* pool) {
  struct Scored {
    std::optional<BinarySplitChoice> choice;
    std::optional<GainInterval> interval;  // present while the choice's gain is an estimate
  };
  std::vector<Scored> scored = support::parallel_map(pool, candidates.size(), [&](std::size_t i) {
    const std::size_t feature = candidates[i];
    const RegressionHistogram& histogram = histograms[feature];
    if (holds_missing_rows(context, histogram)) {
      if (const std::optional<ColumnEstimate> estimate = estimate_missing_column(context, histogram, feature, rows)) {
        if (!estimate->has_choice) {
          return Scored{};
        }
        const GainInterval& interval = estimate->interval;
        const double middle = interval.low + (interval.high - interval.low) * 0.5;
        return Scored{BinarySplitChoice{feature, middle, 0, MissingBranchDirection::Right}, interval};
      }
    }
    return Scored{score_column(context, &histogram, feature, rows, nullptr), std::nullopt};
  });
  const auto low = [](const Scored& s) { return s.interval.has_value() ? s.interval->low : s.choice->gain; };
  const auto high = [](const Scored& s) { return s.interval.has_value() ? s.interval->high : s.choice->gain; };
  const auto search = [&](const std::vector<std::size_t>& positions) {
    const std::vector<std::optional<BinarySplitChoice>> searched =
        support::parallel_map(positions.size() >= 2 ? pool : nullptr, positions.size(), [&](std::size_t i) {
          const std::size_t feature = candidates[positions[i]];
          return score_column(context, &histograms[feature], feature, rows, nullptr);
        });
    for (std::size_t i = 0; i < positions.size(); ++i) {
      Scored& s = scored[positions[i]];
      VELTRANE_CHECK(searched[i].has_value() && searched[i]->gain >= s.interval->low &&
                         searched[i]->gain <= s.interval->high,
                     "a column's row-order gain lies in the interval its histogram gave");
      s = Scored{searched[i], std::nullopt};
    }
  };
  // The canary filter reads the first k choices by gain and the first real one among them. A
  // choice that k others surely outrank lies outside those k whatever the gains in the intervals
  // are, in the order the intervals give as in the order the searched gains would give; among
  // the others, every order that is in doubt is settled by searching, the highest intervals
  // first, until no two of them meet.
  std::size_t present = 0;
  for (const Scored& s : scored) {
    present += s.choice.has_value() ? std::size_t{1} : std::size_t{0};
  }
  const std::size_t inspected = tree::canary_filter_inspected_count(context.options.canary_filter, present);
  // Whether each choice may be among those the filter inspects: fewer than k others surely rank
  // above it, their lows above its high (a NaN never ranks surely above or below).
  const auto may_be_inspected = [&]() {
    std::vector<double> lows;
    for (const Scored& s : scored) {
      if (s.choice.has_value() && !std::isnan(low(s))) {
        lows.push_back(low(s));
      }
    }
    std::sort(lows.begin(), lows.end());
    std::vector<bool> may(scored.size(), false);
    for (std::size_t i = 0; i < scored.size(); ++i) {
      if (scored[i].choice.has_value()) {
        const double h = high(scored[i]);
        const std::size_t above =
            std::isnan(h) ? 0 : static_cast<std::size_t>(lows.end() - std::upper_bound(lows.begin(), lows.end(), h));
        may[i] = above < inspected;
      }
    }
    return may;
  };
  const std::size_t batch = std::max<std::size_t>(context.threads(), 1);
  while (true) {
    const std::vector<bool> may = may_be_inspected();
    std::vector<std::size_t> inspectable;
    for (std::size_t i = 0; i < scored.size(); ++i) {
      if (may[i]) {
        inspectable.push_back(i);
      }
    }
    std::vector<std::size_t> doubtful;
    for (const std::size_t i : inspectable) {
      if (!scored[i].interval.has_value()) {
        continue;
      }
      for (const std::size_t j : inspectable) {
        if (j != i && low(scored[i]) <= high(scored[j]) && low(scored[j]) <= high(scored[i])) {
          doubtful.push_back(i);
          break;
        }
      }
    }
    if (doubtful.empty()) {
      break;
    }
    if (scored.size() > kLazyColumns) {
      // A search only narrows intervals and can only leave a choice outside the k: the columns
      // left unsearched meet no other the filter may inspect, now as before.
      search(doubtful);
      break;
    }
    // The highest intervals first: their gains may leave the lower ones outside the k.
    std::stable_sort(doubtful.begin(), doubtful.end(), [&](std::size_t a, std::size_t b) {
      return support::total_less(high(scored[b]), high(scored[a]));
    });
    doubtful.resize(std::min(doubtful.size(), batch));
    search(doubtful);
  }
  // The first real column by gain is the one the node may take, if the filter inspects it.
  std::optional<std::size_t> first_real;
  for (std::size_t i = 0; i < scored.size(); ++i) {
    if (scored[i].choice.has_value() && !context.table.is_canary_binned_feature(candidates[i]) &&
        (!first_real.has_value() || support::total_less(scored[*first_real].choice->gain, scored[i].choice->gain))) {
      first_real = i;
    }
  }
  if (first_real.has_value() && scored[*first_real].interval.has_value() && may_be_inspected()[*first_real]) {
    search({*first_real});
  }
  std::vector<std::optional<BinarySplitChoice>> choices;
  choices.reserve(scored.size());
  for (Scored& s : scored) {
    choices.push_back(s.choice);
  }
  return choices;
}

// One bin-sum scan of a column read for the node's rows; a table without numeric bins has nothing
// to scan, so its column is not read.
template <class Scan>
std::optional<BinarySplitChoice> scan_node_column_mean_fast(const TableAccess& table, std::span<const double> targets,
                                                            std::size_t feature, std::span<const std::size_t> rows,
                                                            std::size_t min_samples_leaf, Scan&& scan) {
  const std::uint16_t cap = table.numeric_bin_cap();
  if (cap == 0) {
    return std::nullopt;
  }
  return scan(read_node_column(table, targets, feature, rows), cap, min_samples_leaf);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<BinarySplitChoice> score_binary_split_choice_from_hist(const RegressionLearnerContext& context,
                                                                     const RegressionHistogram& histogram,
                                                                     std::size_t feature,
                                                                     std::span<const std::size_t> rows) {
  return score_column(context, &histogram, feature, rows, nullptr);
}

std::optional<BinarySplitChoice> score_binary_split_choice(const RegressionLearnerContext& context,
                                                           std::size_t feature, std::span<const std::size_t> rows) {
  return score_column_without_histogram(context, feature, rows, nullptr);
}

std::optional<BinarySplitChoice> score_numeric_split_mean_fast(const TableAccess& table,
                                                               std::span<const double> targets, std::size_t feature,
                                                               std::span<const std::size_t> rows,
                                                               std::size_t min_samples_leaf) {
  return scan_node_column_mean_fast(table, targets, feature, rows, min_samples_leaf, numeric_mean_fast);
}

std::optional<BinarySplitChoice> score_randomized_split_mean_fast(const TableAccess& table,
                                                                  std::span<const double> targets,
                                                                  std::size_t feature,
                                                                  std::span<const std::size_t> rows,
                                                                  std::size_t min_samples_leaf) {
  return scan_node_column_mean_fast(table, targets, feature, rows, min_samples_leaf, randomized_mean_fast);
}

std::optional<BinarySplitChoice> score_split(const TableAccess& table, std::span<const double> targets,
                                             std::size_t feature, std::span<const std::size_t> rows,
                                             Criterion criterion, std::size_t min_samples_leaf,
                                             RegressionTreeKind kind, bool optimal) {
  const NodeColumn column = read_node_column(table, targets, feature, rows);
  return score_split_column(column, table.numeric_bin_cap(), criterion, min_samples_leaf, kind, optimal);
}

std::optional<BinarySplitChoice> evaluate_regression_missing_assignment(
    const TableAccess& table, std::span<const double> targets, std::size_t feature, std::span<const std::size_t> rows,
    double parent_loss, Criterion criterion, std::size_t min_samples_leaf, std::uint16_t threshold_bin) {
  const NodeColumn column = read_node_column(table, targets, feature, rows);
  RowListScorer scorer(column, criterion, min_samples_leaf);
  return scorer.assignment(parent_loss, threshold_bin);
}

std::vector<StandardSplitChoice> score_node_split_choices(const RegressionLearnerContext& context,
                                                          std::span<const std::size_t> rows, std::size_t depth,
                                                          const std::vector<RegressionHistogram>* histograms,
                                                          support::Pool* pool, bool order_only) {
  return kept_node_split_choices(context, rows, depth, histograms, std::nullopt, pool, order_only).choices;
}

tree::KeptChoices<StandardSplitChoice> kept_node_split_choices(const RegressionLearnerContext& context,
                                                               std::span<const std::size_t> rows, std::size_t depth,
                                                               const std::vector<RegressionHistogram>* histograms,
                                                               std::optional<std::size_t> keep,
                                                               support::Pool* pool, bool order_only) {
  const tree::DecisionTreeOptions& options = context.options;
  const std::vector<std::size_t> candidates =
      tree::node_candidate_feature_indices(context.table, options, depth, rows, tree::kRegressionNodeSalt);
  if (histograms != nullptr) {
    VELTRANE_CHECK(histograms->size() == tree::histogram_column_count(context.table),
                   "a node needs one histogram per binned column");
  }
  // Every median search of the node ranks the same targets: order them once.
  std::optional<TargetOrder> order;
  if (context.criterion == Criterion::Median && !candidates.empty()) {
    order = order_node_targets(rows, context.targets);
  }
  const std::vector<std::optional<BinarySplitChoice>> scored =
      order_only && orders_by_estimates(context, histograms)
          ? score_columns_by_estimates(context, rows, candidates, *histograms, pool)
          : support::parallel_map(pool, candidates.size(), [&](std::size_t i) {
              const std::size_t feature = candidates[i];
              return score_column(context, histograms != nullptr ? &(*histograms)[feature] : nullptr, feature, rows,
                                  order.has_value() ? &*order : nullptr);
            });
  std::vector<BinarySplitChoice> axis_choices;
  axis_choices.reserve(scored.size());
  for (const std::optional<BinarySplitChoice>& choice : scored) {
    if (choice.has_value()) {
      axis_choices.push_back(*choice);
    }
  }
  if (options.split_strategy == core::SplitStrategy::Oblique) {
    return kept_oblique_split_choices(context, rows, axis_choices, candidates, keep, pool);
  }
  tree::KeptChoices<StandardSplitChoice> choices;
  choices.choices.reserve(axis_choices.size());
  for (const BinarySplitChoice& choice : axis_choices) {
    choices.positions.push_back(choices.choices.size());
    choices.choices.push_back(StandardSplitChoice::axis(choice));
  }
  choices.full_count = choices.choices.size();
  return choices;
}

std::vector<RankedStandardSplitChoice> rank_node_split_choices(
    const RegressionLearnerContext& context, std::span<const std::size_t> rows, std::size_t depth,
    const std::vector<RegressionHistogram>* histograms,
    const std::function<tree::RankingLimits(std::size_t)>& limits_for, support::Pool* pool) {
  const tree::RankingLimits listed = limits_for(0);
  const std::optional<std::size_t> keep =
      context.options.split_strategy == core::SplitStrategy::Oblique
          ? tree::ranked_choice_budget(context.options, listed.limited, listed.top)
          : std::nullopt;
  if (keep.has_value()) {
    tree::KeptChoices<StandardSplitChoice> kept = kept_node_split_choices(context, rows, depth, histograms, keep, pool);
    std::vector<StandardSplitChoice> choices = std::move(kept.choices);
    std::vector<RankedStandardSplitChoice> ranked = rank_standard_split_choices_with_limits(
        context, rows, depth, std::move(choices), limits_for(kept.full_count), pool);
    if (tree::ranking_reads_only_kept(context.table, context.options.canary_filter, ranked, kept)) {
      return ranked;
    }
  }
  // Rankings that are the gains themselves (no level looked ahead) read of the choices only their
  // order and the first real one, whether a node takes it or a lookahead adds its gain.
  std::vector<StandardSplitChoice> choices =
      score_node_split_choices(context, rows, depth, histograms, pool, listed.limited && listed.remaining < 2);
  const tree::RankingLimits limits = limits_for(choices.size());
  return rank_standard_split_choices_with_limits(context, rows, depth, std::move(choices), limits, pool);
}

// ---------------------------------------------------------------------------------------------

std::vector<RankedStandardSplitChoice> rank_standard_split_choices_with_limits(
    const RegressionLearnerContext& context, std::span<const std::size_t> rows, std::size_t depth,
    std::vector<StandardSplitChoice> choices, const RankingLimits& limits, support::Pool* pool) {
  std::vector<double> rankings;
  rankings.reserve(choices.size());
  for (const StandardSplitChoice& choice : choices) {
    rankings.push_back(choice.gain());
  }
  const std::vector<std::size_t> order = tree::rank_positions_by_score(rankings, limits.top);
  const std::size_t top = std::min(limits.top, order.size());
  // Each lookahead reads only the context and partitions its own copy of the rows.
  const std::vector<double> looked_ahead = support::parallel_map(top >= 2 ? pool : nullptr, top, [&](std::size_t i) {
    return standard_split_recursive_ranking_score(context, rows, depth, choices[order[i]], limits.limited,
                                                  limits.remaining, limits.weight);
  });
  for (std::size_t i = 0; i < top; ++i) {
    rankings[order[i]] = looked_ahead[i];
  }
  std::vector<RankedStandardSplitChoice> ranked;
  ranked.reserve(choices.size());
  for (std::size_t position = 0; position < choices.size(); ++position) {
    ranked.push_back({std::move(choices[position]), rankings[position]});
  }
  return ranked;
}

double standard_split_recursive_ranking_score(const RegressionLearnerContext& context,
                                              std::span<const std::size_t> rows, std::size_t depth,
                                              const StandardSplitChoice& choice, bool limited,
                                              std::size_t depth_limit, double weight) {
  const double gain = choice.gain();
  // A NaN gain is not <= 0 and is looked ahead like any other.
  if (gain <= 0.0 || depth + 1 >= context.options.max_depth || (limited && depth_limit < 2)) {
    return gain;
  }
  std::vector<std::size_t> copy(rows.begin(), rows.end());
  const std::size_t mid = tree::partition_rows_for_choice(context.table, choice, copy);
  const std::span<const std::size_t> all(copy);
  const std::size_t beam = tree::lookahead_beam_width(context.options);
  const std::size_t next_limit = depth_limit == 0 ? 0 : depth_limit - 1;
  const double left = best_standard_split_recursive_score(context, all.first(mid), depth + 1, limited, next_limit,
                                                          beam, weight);
  const double right = best_standard_split_recursive_score(context, all.subspan(mid), depth + 1, limited,
                                                           next_limit, beam, weight);
  return gain + weight * (left + right);
}

double best_standard_split_recursive_score(const RegressionLearnerContext& context,
                                           std::span<const std::size_t> rows, std::size_t depth, bool limited,
                                           std::size_t depth_limit, std::size_t beam, double weight) {
  const tree::DecisionTreeOptions& options = context.options;
  if (rows.empty() || (limited && depth_limit == 0) || depth >= options.max_depth ||
      rows.size() < options.min_samples_split) {
    return 0.0;
  }
  const double first = context.targets[rows[0]];
  const bool constant =
      std::all_of(rows.begin(), rows.end(), [&](std::size_t row) { return context.targets[row] == first; });
  if (constant) {
    return 0.0;
  }
  std::optional<std::vector<RegressionHistogram>> histograms;
  if (context.criterion == Criterion::Mean) {
    histograms = tree::build_feature_histograms_parallel(context.table, rows, tree::RegressionRowData{context.targets},
                                                         nullptr);
  }
  const std::vector<RankedStandardSplitChoice> ranked = rank_node_split_choices(
      context, rows, depth, histograms.has_value() ? &*histograms : nullptr,
      [&](std::size_t count) {
        return RankingLimits{limited, depth_limit, weight, beam, limited ? options.lookahead_top_k : count};
      },
      nullptr);
  return tree::aggregate_beam_non_canary_score(
      context.table, ranked, options.canary_filter, beam, [](const RankedStandardSplitChoice& r) { return r.ranking; },
      [](const RankedStandardSplitChoice& r) { return r.choice.gain(); },
      [](const RankedStandardSplitChoice& r) { return r.choice.guard_feature(); });
}

}  // namespace veltrane::regressor
