/*
 * Scores and applies the splits of one level of an oblivious classification tree, where every leaf
 * of a level is split by the same feature and threshold bin. A level's gain is the sum of each
 * leaf's weighted impurity decrease. Each leaf owns a contiguous range [start, end) of one shared
 * row list. score_level_candidate reads the candidate's binned codes and picks a binary, per-bin
 * or threshold-sweep scorer. split_oblivious_leaves_in_place reorders each range so the left rows
 * come first, which keeps the next level's ranges contiguous. ObliviousSteps adapts these to the
 * generic grower and ranker, and train_oblivious_structure copies the grown leaves out and fills
 * the weightless ones.
 */
#include "core/tree/classifier/oblivious.h"

#include <algorithm>
#include <numeric>
#include <span>
#include <string>
#include <utility>

#include "core/tree/binned_column.h"
#include "core/tree/oblivious_grower.h"
#include "core/tree/options.h"
#include "core/tree/partition.h"
#include "core/tree/ranking.h"
#include "support/check.h"
#include "support/float_order.h"
#include "support/pool.h"

namespace veltrane::classifier {

namespace {

// The class index and sample weight of every row of the row list, by position, and the codes of
// the scored column: the leaf loops read arrays only. The classes and weights of a level are
// gathered once and shared by all its candidates.
struct RowClasses {
  // Indexed by position in the row list, not by table row; each value has been checked to be below
  // n_classes.
  std::vector<std::uint32_t> classes;
  // Holds 1.0 for every row when the table has unit weights, so the scorers never branch on the
  // weighting.
  std::vector<double> weights;
};

// The classes and weights are views into a RowClasses, so that RowClasses must outlive every
// ScoredRows built from it; only the codes are owned.
struct ScoredRows {
  std::vector<std::uint16_t> codes;
  std::span<const std::uint32_t> classes;
  std::span<const double> weights;

  // The column codes are moved in, so each candidate feature pays for one code read and no class
  // or weight gathering.
  ScoredRows(const RowClasses& gathered, std::vector<std::uint16_t> column_codes)
      : codes(std::move(column_codes)), classes(gathered.classes), weights(gathered.weights) {}
};

// Aborts through VELTRANE_CHECK on a row beyond class_indices or a class index of n_classes or
// more, before any scorer can index out of range with it.
RowClasses gather_row_classes(const data::TableAccess& table, std::span<const std::size_t> rows,
                              std::span<const std::size_t> class_indices, std::size_t n_classes) {
  RowClasses gathered;
  gathered.classes.resize(rows.size());
  gathered.weights.resize(rows.size());
  // Read once, so a unit-weight table never calls sample_weight per row.
  const bool unit = table.has_unit_weights();
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::size_t row = rows[j];
    VELTRANE_CHECK(row < class_indices.size(), "row " + std::to_string(row) + " has no class index among " +
                                                   std::to_string(class_indices.size()));
    const std::size_t class_index = class_indices[row];
    VELTRANE_CHECK(class_index < n_classes, "class index " + std::to_string(class_index) + " is outside the " +
                                                std::to_string(n_classes) + " classes");
    gathered.classes[j] = static_cast<std::uint32_t>(class_index);
    gathered.weights[j] = unit ? 1.0 : table.sample_weight(row);
  }
  return gathered;
}

// A plain left-to-right sum, so the same counts in the same order always give the same root
// weight.
double sum_in_order(std::span<const double> values) {
  double sum = 0.0;
  for (const double value : values) {
    sum += value;
  }
  return sum;
}

// A leaf's weighted impurity decrease, W*I - (L*I_L + R*I_R).
double leaf_contribution(double leaf_weight, double leaf_impurity, std::span<const double> left_counts,
                         double left_weight, std::span<const double> right_counts, double right_weight,
                         core::Criterion criterion) {
  // The criterion's impurity is weighted by each side's weight. For example, with W = 4, I = 0.5
  // and both sides pure (impurity 0), the leaf contributes 4 * 0.5 - 0 = 2.
  return leaf_weight * leaf_impurity - (left_weight * classification_impurity(left_counts, criterion, left_weight) +
                                        right_weight * classification_impurity(right_counts, criterion, right_weight));
}

// Computed once per candidate and indexed like leaves, so the scorers do not recompute a leaf's
// impurity for every threshold.
std::vector<double> leaf_impurities(std::span<const ObliviousLeafState> leaves, core::Criterion criterion) {
  std::vector<double> impurities;
  impurities.reserve(leaves.size());
  for (const ObliviousLeafState& leaf : leaves) {
    impurities.push_back(classification_impurity(leaf.class_counts, criterion, leaf.weight));
  }
  return impurities;
}

// Guards the scorers' direct indexing of the row list and the class counts by a leaf's range and
// classes.
void check_leaf(const ObliviousLeafState& leaf, std::size_t row_count, std::size_t n_classes) {
  VELTRANE_CHECK(leaf.start <= leaf.end && leaf.end <= row_count, "an oblivious leaf's rows must lie in the row list");
  VELTRANE_CHECK(leaf.class_counts.size() == n_classes, "an oblivious leaf must hold one count per class");
}

// Only rows coded kBinaryFalseCode go left. The right side is the leaf's totals minus the left, so
// each leaf needs one pass over its rows. The choice always has threshold 0.
std::optional<tree::BinarySplitChoice> score_binary_level(const ScoredRows& scored,
                                                          std::span<const ObliviousLeafState> leaves,
                                                          std::span<const double> impurities, std::size_t feature,
                                                          std::size_t n_classes, core::Criterion criterion,
                                                          double min_leaf) {
  std::vector<double> left(n_classes);
  std::vector<double> right(n_classes);
  double sum = 0.0;
  bool contributed = false;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const ObliviousLeafState& leaf = leaves[i];
    // Reset per leaf, because the left sums are rebuilt for each leaf from its own rows only.
    std::fill(left.begin(), left.end(), 0.0);
    double left_weight = 0.0;
    for (std::size_t j = leaf.start; j < leaf.end; ++j) {
      if (scored.codes[j] == tree::kBinaryFalseCode) {
        left[scored.classes[j]] += scored.weights[j];
        left_weight += scored.weights[j];
      }
    }
    // Missing rows are on the right, as the level places them.
    const double right_weight = leaf.weight - left_weight;
    for (std::size_t c = 0; c < n_classes; ++c) {
      right[c] = leaf.class_counts[c] - left[c];
    }
    // A leaf whose sides miss min_leaf adds nothing, but the other leaves still count. With
    // min_leaf 1, a leaf whose rows are all true still adds nothing, since its left weight is 0.
    if (left_weight >= min_leaf && right_weight >= min_leaf) {
      sum += leaf_contribution(leaf.weight, impurities[i], left, left_weight, right, right_weight, criterion);
      contributed = true;
    }
  }
  // A sum of 0 or less yields no choice, so the feature is not offered to the grower for this
  // level.
  if (contributed && sum > 0.0) {
    return tree::BinarySplitChoice{feature, sum, 0};
  }
  return std::nullopt;
}

// Per-bin scoring of a numeric column without missing values: each leaf sweeps only the bins its
// own rows hold and adds its gain at those bins. Empty when no leaf holds two bins or no bin gains.
std::optional<tree::BinarySplitChoice> score_numeric_level_per_bin(const ScoredRows& scored,
                                                                   std::span<const ObliviousLeafState> leaves,
                                                                   std::span<const double> impurities,
                                                                   std::size_t feature, std::size_t n_classes,
                                                                   core::Criterion criterion, double min_leaf,
                                                                   std::uint16_t cap) {
  // slots[b] accumulates, over all leaves, the contributions of splitting at bin b. This relies on
  // every code being below cap, which the caller ensures by checking for missing codes first.
  std::vector<double> slots(cap, 0.0);
  // Per-bin sums of the current leaf, cleared after it at the bins it touched.
  std::vector<std::size_t> bin_rows(cap, 0);
  std::vector<double> bin_weights(cap, 0.0);
  std::vector<double> bin_counts(static_cast<std::size_t>(cap) * n_classes, 0.0);
  // The bins the current leaf touched, in first-seen order. Clearing only these keeps the cost per
  // leaf proportional to its rows rather than to cap.
  std::vector<std::uint16_t> present;
  std::vector<double> left(n_classes);
  std::vector<double> right(n_classes);
  bool any_leaf_with_two_bins = false;

  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const ObliviousLeafState& leaf = leaves[i];
    for (std::size_t j = leaf.start; j < leaf.end; ++j) {
      const std::uint16_t bin = scored.codes[j];
      // The row count only marks a bin's first visit, which adds it to present.
      if (bin_rows[bin]++ == 0) {
        present.push_back(bin);
      }
      bin_weights[bin] += scored.weights[j];
      bin_counts[static_cast<std::size_t>(bin) * n_classes + scored.classes[j]] += scored.weights[j];
    }
    // A leaf holding a single bin cannot be split, so it adds to no slot.
    if (present.size() >= 2) {
      any_leaf_with_two_bins = true;
      // Sorted so that the running left sums at bin b cover exactly the leaf's rows with bins at
      // most b.
      std::sort(present.begin(), present.end());
      std::fill(left.begin(), left.end(), 0.0);
      double left_weight = 0.0;
      // A leaf adds only at its own bins. For example, with bins {2, 5}, bin 2 gets the split of
      // bin 2's rows against bin 5's, and bin 5 puts every row on the left.
      for (const std::uint16_t bin : present) {
        const double* counts = bin_counts.data() + static_cast<std::size_t>(bin) * n_classes;
        for (std::size_t c = 0; c < n_classes; ++c) {
          left[c] += counts[c];
        }
        left_weight += bin_weights[bin];
        const double right_weight = leaf.weight - left_weight;
        for (std::size_t c = 0; c < n_classes; ++c) {
          right[c] = leaf.class_counts[c] - left[c];
        }
        if (left_weight >= min_leaf && right_weight >= min_leaf) {
          slots[bin] += leaf_contribution(leaf.weight, impurities[i], left, left_weight, right, right_weight, criterion);
        }
      }
    }
    // These scratch sums are shared by all leaves, so they must return to zero before the next
    // leaf starts.
    for (const std::uint16_t bin : present) {
      bin_rows[bin] = 0;
      bin_weights[bin] = 0.0;
      std::fill_n(bin_counts.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(bin) * n_classes),
                  n_classes, 0.0);
    }
    present.clear();
  }
  // Returning nothing here lets the caller fall back to the threshold sweep.
  if (!any_leaf_with_two_bins) {
    return std::nullopt;
  }
  std::optional<std::uint16_t> best;
  for (std::size_t bin = 0; bin < slots.size(); ++bin) {
    // The higher bin wins equal gains.
    if (slots[bin] > 0.0 && (!best.has_value() || !support::total_less(slots[bin], slots[*best]))) {
      best = static_cast<std::uint16_t>(bin);
    }
  }
  if (!best.has_value()) {
    return std::nullopt;
  }
  // The winning bin is the threshold, so rows with bins at most it go left.
  return tree::BinarySplitChoice{feature, slots[*best], *best};
}

// The sweep over every bin value of all leaves, the missing bin included: at threshold t a leaf's
// rows with a bin at most t form its left side.
std::optional<tree::BinarySplitChoice> score_numeric_level_by_threshold(const ScoredRows& scored,
                                                                        std::span<const ObliviousLeafState> leaves,
                                                                        std::span<const double> impurities,
                                                                        std::size_t feature, std::size_t n_classes,
                                                                        core::Criterion criterion, double min_leaf,
                                                                        std::uint16_t cap, bool unit_weights) {
  // One slot more than cap, so the missing code cap also serves as a threshold, one that puts
  // every row on the left.
  const std::size_t code_count = static_cast<std::size_t>(cap) + 1;
  std::vector<bool> seen(code_count, false);
  for (const ObliviousLeafState& leaf : leaves) {
    for (std::size_t j = leaf.start; j < leaf.end; ++j) {
      seen[scored.codes[j]] = true;
    }
  }
  // The distinct codes seen in any leaf, in ascending order, and so the only thresholds at which
  // any leaf's partition changes.
  std::vector<std::uint16_t> thresholds;
  for (std::size_t code = 0; code < code_count; ++code) {
    if (seen[code]) {
      thresholds.push_back(static_cast<std::uint16_t>(code));
    }
  }

  // Unit weights: every side's sums are row counts, exact in any order, so each leaf counts its
  // rows per bin once and the sweep moves whole bins from the right side to the left one. With
  // weights every side is summed over its rows in row order, for each threshold.
  struct LeafSweep {
    std::vector<std::uint16_t> bins;   // the leaf's bins, ascending
    std::vector<std::uint64_t> rows;   // [bin position * n_classes + class]
    std::size_t next = 0;              // first bin position still on the right
    std::vector<std::uint64_t> left;   // [class]
    std::vector<std::uint64_t> total;  // [class]
    std::uint64_t left_rows = 0;
    std::uint64_t total_rows = 0;
  };
  // Filled only for unit weights; the weighted path leaves it empty.
  std::vector<LeafSweep> sweeps;
  if (unit_weights) {
    sweeps.resize(leaves.size());
    // Scratch counts shared by all leaves; each leaf sets its own entries back to 0 as it copies
    // them out, so it is filled once for all leaves.
    std::vector<std::uint64_t> bin_rows(code_count * n_classes, 0);
    std::vector<bool> present(code_count, false);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      LeafSweep& sweep = sweeps[i];
      const ObliviousLeafState& leaf = leaves[i];
      for (std::size_t j = leaf.start; j < leaf.end; ++j) {
        const std::uint16_t bin = scored.codes[j];
        if (!present[bin]) {
          present[bin] = true;
          sweep.bins.push_back(bin);
        }
        ++bin_rows[static_cast<std::size_t>(bin) * n_classes + scored.classes[j]];
      }
      // Sorted so that the sweep's next index can move monotonically as the thresholds rise.
      std::sort(sweep.bins.begin(), sweep.bins.end());
      sweep.rows.reserve(sweep.bins.size() * n_classes);
      sweep.total.assign(n_classes, 0);
      for (const std::uint16_t bin : sweep.bins) {
        for (std::size_t c = 0; c < n_classes; ++c) {
          std::uint64_t& count = bin_rows[static_cast<std::size_t>(bin) * n_classes + c];
          sweep.rows.push_back(count);
          sweep.total[c] += count;
          count = 0;
        }
        present[bin] = false;
      }
      sweep.left.assign(n_classes, 0);
      // With every weight 1, the leaf's weight is its row count.
      sweep.total_rows = leaf.end - leaf.start;
    }
  }

  std::vector<double> left(n_classes);
  std::vector<double> right(n_classes);
  std::optional<tree::BinarySplitChoice> best;
  // The ascending threshold order is what lets each unit-weight sweep only ever move bins
  // leftwards and never back.
  for (const std::uint16_t threshold : thresholds) {
    double sum = 0.0;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      const ObliviousLeafState& leaf = leaves[i];
      double left_weight = 0.0;
      double right_weight = 0.0;
      if (unit_weights) {
        LeafSweep& sweep = sweeps[i];
        // Moves every bin at or below the threshold to the left. For example, bins {1, 4} at
        // threshold 3 move only bin 1.
        while (sweep.next < sweep.bins.size() && sweep.bins[sweep.next] <= threshold) {
          for (std::size_t c = 0; c < n_classes; ++c) {
            const std::uint64_t count = sweep.rows[sweep.next * n_classes + c];
            sweep.left[c] += count;
            sweep.left_rows += count;
          }
          ++sweep.next;
        }
        for (std::size_t c = 0; c < n_classes; ++c) {
          left[c] = static_cast<double>(sweep.left[c]);
          // Integer subtraction, so the right counts are exact and do not depend on summation
          // order.
          right[c] = static_cast<double>(sweep.total[c] - sweep.left[c]);
        }
        left_weight = static_cast<double>(sweep.left_rows);
        right_weight = static_cast<double>(sweep.total_rows - sweep.left_rows);
      } else {
        // Re-sums the leaf's rows for each threshold, so the cost is rows times thresholds, but
        // each side is summed in row order.
        std::fill(left.begin(), left.end(), 0.0);
        std::fill(right.begin(), right.end(), 0.0);
        for (std::size_t j = leaf.start; j < leaf.end; ++j) {
          const double w = scored.weights[j];
          if (scored.codes[j] <= threshold) {
            left[scored.classes[j]] += w;
            left_weight += w;
          } else {
            right[scored.classes[j]] += w;
            right_weight += w;
          }
        }
      }
      // As in the other scorers, a leaf whose side is too light is skipped while the rest still
      // add.
      if (left_weight >= min_leaf && right_weight >= min_leaf) {
        sum += leaf_contribution(leaf.weight, impurities[i], left, left_weight, right, right_weight, criterion);
      }
    }
    // The later threshold wins equal sums.
    if (sum > 0.0 && (!best.has_value() || !support::total_less(sum, best->gain))) {
      best = tree::BinarySplitChoice{feature, sum, threshold};
    }
  }
  return best;
}

// Binary features use the binary scorer. Numeric columns with no missing code and a nonzero cap
// try the per-bin scorer first, and fall back to the threshold sweep when it finds nothing. Every
// other case goes straight to the sweep.
std::optional<tree::BinarySplitChoice> score_level_candidate(const data::TableAccess& table,
                                                             std::span<const std::size_t> rows,
                                                             const RowClasses& row_classes, std::size_t feature,
                                                             std::span<const ObliviousLeafState> leaves,
                                                             std::size_t n_classes, core::Criterion criterion,
                                                             std::size_t min_samples_leaf) {
  for (const ObliviousLeafState& leaf : leaves) {
    check_leaf(leaf, rows.size(), n_classes);
  }
  VELTRANE_CHECK(row_classes.classes.size() == rows.size() && row_classes.weights.size() == rows.size(),
                 "the gathered classes must cover the row list");
  // scored borrows row_classes' vectors, which outlive it in this call.
  const ScoredRows scored(row_classes, tree::read_binned_codes(table, feature, rows));
  const std::vector<double> impurities = leaf_impurities(leaves, criterion);
  const double min_leaf = static_cast<double>(min_samples_leaf);

  if (table.is_binary_binned_feature(feature)) {
    return score_binary_level(scored, leaves, impurities, feature, n_classes, criterion, min_leaf);
  }
  // Codes at or above cap mark missing values.
  const std::uint16_t cap = table.numeric_bin_cap();
  bool has_missing = false;
  for (const ObliviousLeafState& leaf : leaves) {
    // The scan stops at the first missing code found in any leaf.
    for (std::size_t j = leaf.start; j < leaf.end && !has_missing; ++j) {
      has_missing = scored.codes[j] >= cap;
    }
  }
  // With a cap of 0 the per-bin vectors would be empty, so that scorer is skipped.
  if (cap > 0 && !has_missing) {
    std::optional<tree::BinarySplitChoice> per_bin =
        score_numeric_level_per_bin(scored, leaves, impurities, feature, n_classes, criterion, min_leaf, cap);
    if (per_bin.has_value()) {
      return per_bin;
    }
  }
  return score_numeric_level_by_threshold(scored, leaves, impurities, feature, n_classes, criterion, min_leaf, cap,
                                          table.has_unit_weights());
}

}  // namespace

// Gathers the classes and weights on every call; the grower's level_scorer instead gathers them
// once per level.
std::optional<tree::BinarySplitChoice> score_oblivious_split(const data::TableAccess& table,
                                                             std::span<const std::size_t> rows,
                                                             std::span<const std::size_t> class_indices,
                                                             std::size_t feature,
                                                             std::span<const ObliviousLeafState> leaves,
                                                             std::size_t n_classes, core::Criterion criterion,
                                                             std::size_t min_samples_leaf) {
  return score_level_candidate(table, rows, gather_row_classes(table, rows, class_indices, n_classes), feature, leaves,
                               n_classes, criterion, min_samples_leaf);
}

// Each leaf yields its left child and then its right child, in leaf order, so leaf i's children
// are 2i and 2i + 1; fill_weightless_leaves relies on this.
std::vector<ObliviousLeafState> split_oblivious_leaves_in_place(const data::TableAccess& table,
                                                                std::span<std::size_t> rows,
                                                                std::span<const std::size_t> class_indices,
                                                                std::size_t n_classes,
                                                                std::span<const ObliviousLeafState> leaves,
                                                                std::size_t feature, std::uint16_t threshold_bin) {
  std::vector<ObliviousLeafState> split;
  split.reserve(leaves.size() * 2);
  // A side's counts and weight are recomputed from its rows, and the weight is summed through
  // sample_weight in row order.
  auto side = [&](std::size_t start, std::size_t end, std::size_t parent_class) {
    const std::span<const std::size_t> side_rows(rows.data() + start, end - start);
    ObliviousLeafState state;
    state.class_counts = class_counts(table, side_rows, class_indices, n_classes);
    state.start = start;
    state.end = end;
    // An empty side cannot take a majority, so it keeps its parent's class.
    state.class_index = side_rows.empty() ? parent_class : majority_class_index(state.class_counts);
    for (const std::size_t row : side_rows) {
      state.weight += table.sample_weight(row);
    }
    return state;
  };
  for (const ObliviousLeafState& leaf : leaves) {
    check_leaf(leaf, rows.size(), n_classes);
    // The level's rule is the binary partition's with missing values on the right.
    const std::size_t left_count = tree::partition_rows_for_binary_split(
        table, feature, threshold_bin, true, rows.subspan(leaf.start, leaf.end - leaf.start));
    // The partition puts a leaf's left rows first in its range, so mid divides it into the two
    // child ranges.
    const std::size_t mid = leaf.start + left_count;
    split.push_back(side(leaf.start, mid, leaf.class_index));
    split.push_back(side(mid, leaf.end, leaf.class_index));
  }
  return split;
}

namespace {

// The classification steps of the oblivious grower. Every level records the root's impurity.
struct ObliviousSteps {
  using Leaf = ObliviousLeafState;

  // A reference, so the context must outlive the steps and any scorer made from them.
  const ClassificationLearnerContext& context;
  ObliviousLeafState root{};
  double root_impurity = 0.0;

  // The root covers every table row, 0 to n - 1, and its weight is the sum of its class counts.
  explicit ObliviousSteps(const ClassificationLearnerContext& learner_context) : context(learner_context) {
    const std::size_t n = context.table.n_rows();
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    std::vector<double> counts = class_counts(context.table, rows, context.class_indices, context.n_classes);
    const double weight = sum_in_order(counts);
    root_impurity = classification_impurity(counts, context.criterion, weight);
    const std::size_t class_index = majority_class_index(counts);
    root = ObliviousLeafState{std::move(counts), 0, n, class_index, weight};
  }

  const data::TableAccess& table() const { return context.table; }
  const tree::DecisionTreeOptions& options() const { return context.options; }
  support::Pool* pool() const { return context.pool; }
  // Every level uses the same max_features.
  std::optional<std::size_t> max_features(std::size_t /*level*/) const { return context.options.max_features; }
  double min_gain() const { return 0.0; }
  // The rows argument is ignored; each call returns a copy of the root computed in the
  // constructor.
  Leaf root_leaf(std::span<const std::size_t> /*rows*/) const { return root; }

  // The classes and weights of a level are gathered once and shared by all its candidates.
  auto level_scorer(std::span<const std::size_t> rows, std::span<const Leaf> leaves) const {
    // gathered is captured by value, so the ScoredRows views built from it stay valid for as long
    // as the scorer lives. rows and leaves are captured as spans, so their data must outlive the
    // scorer.
    return [this, rows, leaves, gathered = gather_row_classes(context.table, rows, context.class_indices,
                                                              context.n_classes)](std::size_t feature) {
      return score_level_candidate(context.table, rows, gathered, feature, leaves, context.n_classes, context.criterion,
                                   context.options.min_samples_leaf);
    };
  }

  // Delegates to the in-place split, so the grower's rows are reordered by this call.
  std::vector<Leaf> split_leaves(std::span<std::size_t> rows, std::span<const Leaf> leaves, std::size_t feature,
                                 std::uint16_t threshold_bin) const {
    return split_oblivious_leaves_in_place(context.table, rows, context.class_indices, context.n_classes, leaves,
                                           feature, threshold_bin);
  }

  // The rows and leaves are ignored.
  double level_impurity(std::span<const std::size_t> /*rows*/, std::span<const Leaf> /*leaves*/) const {
    return root_impurity;
  }
};

}  // namespace

std::vector<tree::RankedBinarySplitChoice> rank_oblivious_split_choices_with_limits(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const ObliviousLeafState> leaves, std::size_t level, std::vector<tree::BinarySplitChoice> candidates,
    const tree::RankingLimits& limits) {
  // A fresh ObliviousSteps is built per call, which recounts the root's classes over the whole
  // table.
  return tree::rank_oblivious_level(ObliviousSteps(context), rows, leaves, level, std::move(candidates), limits);
}

namespace {

// A leaf that no row reached, or whose rows all weigh 0, has counts of 0 only, which would answer
// probabilities of 0 while `predict` answers its class. It answers as its nearest ancestor that
// weighs something: the ancestor k levels up holds the 2^k consecutive leaves around it (leaf i's
// parent is leaf i / 2 of the level above), so its counts are theirs added up, and its class is
// the largest of them. A leaf's sample count stays its own, and a tree whose every row weighs 0
// stays as it is.
void fill_weightless_leaves(TreeStructure::Oblivious& structure, std::size_t n_classes) {
  // A leaf with no classes also counts as weightless, because all_of is true on an empty range.
  const auto weightless = [](std::span<const double> counts) {
    return std::all_of(counts.begin(), counts.end(), [](double count) { return count == 0.0; });
  };
  // Read, not written, until the end, so the ancestor sums are built from unfilled counts.
  const std::vector<std::vector<double>>& own = structure.leaf_class_counts;
  const std::size_t n_leaves = own.size();
  std::vector<std::size_t> to_fill;
  for (std::size_t leaf = 0; leaf < n_leaves; ++leaf) {
    if (weightless(own[leaf])) to_fill.push_back(leaf);
  }
  // When no leaf is weightless, no ancestor sums are built at all.
  if (to_fill.empty()) return;
  // The counts of the ancestors k levels up, made once a leaf needs them: ancestors[k - 1] holds
  // n_leaves / 2^k rows of n_classes, each its leaves' counts added up in leaf order. A leaf then
  // finds its nearest weighted ancestor in as many steps as there are levels.
  std::vector<std::vector<double>> ancestors;
  const auto ancestors_up = [&](std::size_t k) -> std::span<const double> {
    while (ancestors.size() < k) {
      // Building level s + 1 uses width 2^(s + 1): the first sums have width 2, and leaf m adds
      // into row m / 2.
      const std::size_t width = std::size_t{2} << ancestors.size();
      std::vector<double> sums(n_leaves / width * n_classes, 0.0);
      for (std::size_t member = 0; member < n_leaves; ++member) {
        double* const sum = sums.data() + member / width * n_classes;
        for (std::size_t c = 0; c < n_classes; ++c) sum[c] += own[member][c];
      }
      ancestors.push_back(std::move(sums));
    }
    return ancestors[k - 1];
  };
  std::vector<std::pair<std::size_t, std::vector<double>>> filled;
  for (const std::size_t leaf : to_fill) {
    // k stops where 2^k reaches n_leaves, at the root. A leaf whose every ancestor is weightless
    // is not filled.
    for (std::size_t k = 1; (std::size_t{1} << k) <= n_leaves; ++k) {
      // leaf >> k is the ancestor's index. For example, leaf 5 finds at k = 1 the ancestor
      // covering leaves 4–5, and at k = 2 the one covering leaves 4–7.
      const std::span<const double> counts = ancestors_up(k).subspan((leaf >> k) * n_classes, n_classes);
      if (!weightless(counts)) {
        filled.emplace_back(leaf, std::vector<double>(counts.begin(), counts.end()));
        break;
      }
    }
  }
  // Written only now, so that every ancestor adds up the leaves' own counts.
  for (auto& [leaf, counts] : filled) {
    // The class is the majority of the borrowed counts; the leaf's sample count is left unchanged.
    structure.leaf_class_indices[leaf] = majority_class_index(counts);
    structure.leaf_class_counts[leaf] = std::move(counts);
  }
}

}  // namespace

TreeStructure::Oblivious train_oblivious_structure(const ClassificationLearnerContext& context) {
  // The grower builds its own ObliviousSteps, so the root counts are computed once for this
  // training.
  tree::ObliviousLevels<ObliviousLeafState> grown = tree::grow_oblivious_levels(ObliviousSteps(context));
  std::vector<ObliviousLeafState>& leaves = grown.leaves;
  TreeStructure::Oblivious structure;
  structure.splits = std::move(grown.splits);
  structure.leaf_class_indices.reserve(leaves.size());
  structure.leaf_sample_counts.reserve(leaves.size());
  structure.leaf_class_counts.reserve(leaves.size());
  for (ObliviousLeafState& leaf : leaves) {
    structure.leaf_class_indices.push_back(leaf.class_index);
    // The number of rows in the leaf's range, not their weight.
    structure.leaf_sample_counts.push_back(leaf.end - leaf.start);
    structure.leaf_class_counts.push_back(std::move(leaf.class_counts));
  }
  // Run after every leaf has been copied, because the filling reads the complete set of leaf
  // counts.
  fill_weightless_leaves(structure, context.n_classes);
  return structure;
}

}  // namespace veltrane::classifier
