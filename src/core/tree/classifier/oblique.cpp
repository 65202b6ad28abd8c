#include "core/tree/classifier/oblique.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/tree/classifier/split_scoring.h"
#include "core/tree/oblique_selection.h"
#include "support/check.h"

namespace veltrane::classifier {

namespace {

using tree::MissingBranchDirection;

// The smallest direction length that is still a direction: below it the centroids coincide up to
// rounding and the normalised weights would be noise.
constexpr double kMinimumDirectionNorm = 2.220446049250313e-16;

// The unit direction from the centroid of class j to that of class i for the two present classes
// i < j farthest apart (the first such pair on equal distances); none when no two classes are
// apart or the direction cannot be normalised.
// Working space of `centroid_direction`, kept from pair to pair.
struct CentroidScratch {
  std::vector<double> sum_first;
  std::vector<double> sum_second;
  std::vector<std::size_t> rows;
  std::vector<std::array<double, 2>> means;
};

std::optional<tree::ObliqueWeights> centroid_direction(const ClassificationLearnerContext& context,
                                                       std::span<const std::uint32_t> class_of_row,
                                                       std::span<const std::uint32_t> complete,
                                                       std::span<const double> first, std::span<const double> second,
                                                       CentroidScratch& scratch) {
  const std::size_t n = context.n_classes;
  std::vector<double>& sum_first = scratch.sum_first;
  std::vector<double>& sum_second = scratch.sum_second;
  std::vector<std::size_t>& rows = scratch.rows;
  sum_first.assign(n, 0.0);
  sum_second.assign(n, 0.0);
  rows.assign(n, 0);
  for (const std::uint32_t j : complete) {
    const std::size_t class_index = class_of_row[j];
    sum_first[class_index] += first[j];
    sum_second[class_index] += second[j];
    ++rows[class_index];
  }
  std::vector<std::array<double, 2>>& means = scratch.means;
  means.clear();
  for (std::size_t k = 0; k < n; ++k) {
    if (rows[k] > 0) {
      const double count = static_cast<double>(rows[k]);
      means.push_back({sum_first[k] / count, sum_second[k] / count});
    }
  }
  double best_distance = 0.0;
  std::optional<std::array<double, 2>> best_delta;
  for (std::size_t i = 0; i < means.size(); ++i) {
    for (std::size_t j = i + 1; j < means.size(); ++j) {
      const double dx = means[i][0] - means[j][0];
      const double dy = means[i][1] - means[j][1];
      const double distance = dx * dx + dy * dy;
      if (distance > best_distance) {
        best_distance = distance;
        best_delta = std::array<double, 2>{dx, dy};
      }
    }
  }
  if (!best_delta.has_value()) {
    return std::nullopt;
  }
  const double dx = (*best_delta)[0];
  const double dy = (*best_delta)[1];
  const double norm = std::sqrt(dx * dx + dy * dy);
  if (!std::isfinite(norm) || norm <= kMinimumDirectionNorm) {
    return std::nullopt;
  }
  return tree::ObliqueWeights{dx / norm, dy / norm};
}

// The direction options of one feature: Node when no row misses it, else Left then Right.
std::span<const MissingBranchDirection> direction_options(bool has_missing) {
  static constexpr std::array<MissingBranchDirection, 1> kNodeOnly = {MissingBranchDirection::Node};
  static constexpr std::array<MissingBranchDirection, 2> kLeftRight = {MissingBranchDirection::Left,
                                                                       MissingBranchDirection::Right};
  return has_missing ? std::span<const MissingBranchDirection>(kLeftRight)
                     : std::span<const MissingBranchDirection>(kNodeOnly);
}

// What every pair of a node reads: the node's rows' classes and weights, in node order.
struct NodeRows {
  std::vector<std::uint32_t> class_index;
  std::vector<double> weight;  // empty under unit weights
  bool unit_weights = true;
  // Every sum of weights the sweep forms is exact whatever the order of its terms (see
  // `tree::sums_are_order_free`), so a missing list's class weights may be added at once.
  bool exact_sums = true;
};

// One task's working space, reused from pair to pair.
struct PairWorkspace {
  std::vector<std::uint32_t> complete;
  std::array<std::vector<std::uint32_t>, 3> missing;  // masks 1, 2 and 3, node positions
  std::vector<double> projection;
  std::vector<std::uint32_t> order;
  tree::ProjectionSortBuffers sort;
  std::vector<std::uint32_t> sorted_class;
  std::vector<double> sorted_weight;
  std::array<std::vector<double>, 3> list_counts;
  std::vector<double> left;
  std::vector<double> side_left;
  std::vector<double> side_right;
  CentroidScratch centroid;
  // The pair's choices in emission order: gain, threshold position and direction options.
  std::vector<double> gains;
  std::vector<std::uint32_t> at;
  std::vector<std::uint8_t> options;  // first option index * 2 + second option index
  // Where the emitted choices stand among the pair's choices when only some are emitted (see
  // `sweep_complete_two_gini`); empty when every choice is, and then their count.
  std::vector<std::uint32_t> places;
  std::size_t choice_count = 0;
  // Per threshold of the two-class sweep: its position, the left side's weight and class-1 count,
  // and the score that screens it.
  std::vector<std::uint32_t> threshold_at;
  std::vector<double> left_weight;
  std::vector<double> left_ones;
  std::vector<double> score;
  std::vector<double> block_best;
  std::vector<std::uint32_t> kept;
  tree::GainSelectionBuffers selection;
  tree::ObliqueWeights weights{};
  std::span<const MissingBranchDirection> first_options;
  std::span<const MissingBranchDirection> second_options;

  void emit(double gain, std::size_t position, std::size_t option) {
    gains.push_back(gain);
    at.push_back(static_cast<std::uint32_t>(position));
    options.push_back(static_cast<std::uint8_t>(option));
  }
};

// `classification_impurity` of a criterion known at compile time: the same operations in the same
// order, so the same bits, without a call and a dispatch per side of every threshold.
template <core::Criterion C>
inline double impurity(const double* counts, std::size_t n, double total) {
  double sum = -0.0;
  if constexpr (C == core::Criterion::Gini) {
    for (std::size_t k = 0; k < n; ++k) {
      const double p = counts[k] / total;
      sum += p * p;
    }
    return 1.0 - sum;
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      const double c = counts[k];
      if (c > 0.0) {
        const double p = c / total;
        sum += p * std::log2(p);
      }
    }
    return -sum;
  }
}

// Thresholds whose gains are formed together: the divisions of different thresholds do not wait
// for one another, and the choices are then emitted in threshold order.
constexpr std::size_t kThresholdBlock = 128;

// Thresholds per block whose best score stands for the block when the two-class sweep screens its
// thresholds.
constexpr std::size_t kScoreBlock = 8;

// The sweep of a pair without missing rows: one choice per threshold, directions (Node, Node), the
// right side the node's counts less the left side's.
template <core::Criterion C>
void sweep_complete(const ClassificationLearnerContext& context, PairWorkspace& work,
                    std::span<const double> projection, std::span<const double> node_counts, double parent_impurity,
                    double total_weight, bool unit) {
  const std::size_t n = context.n_classes;
  const double min_leaf = context.min_samples_leaf();
  const std::size_t m = projection.size();
  double* left = work.left.data();
  const std::uint32_t* sorted_class = work.sorted_class.data();
  const double* sorted_weight = unit ? nullptr : work.sorted_weight.data();
  // Per threshold of a block: its position and both sides' class weights and totals.
  std::array<std::uint32_t, kThresholdBlock> at{};
  std::array<double, kThresholdBlock> block_left_weight{};
  std::array<double, kThresholdBlock> block_right_weight{};
  std::array<double, kThresholdBlock> gains{};
  work.side_left.resize(kThresholdBlock * n);
  work.side_right.resize(kThresholdBlock * n);
  double* block_left = work.side_left.data();
  double* block_right = work.side_right.data();
  std::size_t count = 0;
  auto flush = [&] {
    for (std::size_t b = 0; b < count; ++b) {
      const double wl = block_left_weight[b];
      const double wr = block_right_weight[b];
      gains[b] = parent_impurity - (wl / (wl + wr) * impurity<C>(block_left + b * n, n, wl) +
                                    wr / (wl + wr) * impurity<C>(block_right + b * n, n, wr));
    }
    for (std::size_t b = 0; b < count; ++b) {
      if (std::isfinite(gains[b])) {
        work.emit(gains[b], at[b], 0);
      }
    }
    count = 0;
  };
  double left_weight = 0.0;
  for (std::size_t idx = 0; idx + 1 < m; ++idx) {
    const double weight = unit ? 1.0 : sorted_weight[idx];
    left[sorted_class[idx]] += weight;
    left_weight += weight;
    // Equal neighbours are never separated: no threshold lies between them.
    if (!(projection[idx] != projection[idx + 1])) {
      continue;
    }
    const double wl = left_weight;
    const double wr = total_weight - left_weight;
    if (wl < min_leaf || wr < min_leaf) {
      continue;
    }
    at[count] = static_cast<std::uint32_t>(idx);
    block_left_weight[count] = wl;
    block_right_weight[count] = wr;
    for (std::size_t k = 0; k < n; ++k) {
      block_left[count * n + k] = left[k];
      block_right[count * n + k] = node_counts[k] - left[k];
    }
    if (++count == kThresholdBlock) {
      flush();
    }
  }
  flush();
}

// `sweep_complete` for two classes under unit weights with the Gini criterion, the common case.
// Each side's class weights are sums of ones, that is whole counts, so they are counted as
// integers; the gains are formed from the same operations as `impurity<Gini>` (the sum starting
// from -0.0 adds nothing to its first term), in a second pass over arrays of the thresholds' counts
// so that several thresholds are formed at once.
//
// With `keep`, most thresholds need no gain of their own. With n1 the class-1 count of a side and
// w its row count, the gain is, in real numbers, parent - 1 + (W - 2 C1 + 2 F) / W with
// F = n1_left^2 / w_left + n1_right^2 / w_right (W the node's rows, C1 its class-1 rows), so it
// grows with F; the formed gain lies within a few units of rounding of that value, and F formed in
// floating point within a few relative units of rounding of its own. A threshold whose F falls
// clearly below the F of keep + 1 others (by a margin far above both errors) therefore ranks after
// those keep + 1 in the formed gains too, and is neither kept nor the best one left out: only the
// others get their gains formed and ranked.
void sweep_complete_two_gini(const ClassificationLearnerContext& context, PairWorkspace& work,
                             std::span<const double> projection, std::span<const double> node_counts,
                             double parent_impurity, double total_weight, std::optional<std::size_t> keep) {
  const double min_leaf = context.min_samples_leaf();
  const std::size_t m = projection.size();
  const std::uint32_t* sorted_class = work.sorted_class.data();
  const double* values = projection.data();
  const double count0 = node_counts[0];
  const double count1 = node_counts[1];
  work.threshold_at.resize(m);
  work.left_weight.resize(m);
  work.left_ones.resize(m);
  std::uint32_t* threshold_at = work.threshold_at.data();
  double* left_weight = work.left_weight.data();
  double* left_ones = work.left_ones.data();
  std::size_t count = 0;
  std::size_t ones = 0;
  for (std::size_t idx = 0; idx + 1 < m; ++idx) {
    ones += sorted_class[idx];
    // Equal neighbours are never separated: no threshold lies between them.
    if (!(values[idx] != values[idx + 1])) {
      continue;
    }
    const double wl = static_cast<double>(idx + 1);
    const double wr = total_weight - wl;
    if (wl < min_leaf || wr < min_leaf) {
      continue;
    }
    threshold_at[count] = static_cast<std::uint32_t>(idx);
    left_weight[count] = wl;
    left_ones[count] = static_cast<double>(ones);
    ++count;
  }
  const auto gain_of = [&](std::size_t b) {
    const double wl = left_weight[b];
    const double wr = total_weight - wl;
    // Whole counts below 2^53: the left class-0 count is exactly wl less the class-1 count.
    const double left1 = left_ones[b];
    const double left0 = wl - left1;
    const double right0 = count0 - left0;
    const double right1 = count1 - left1;
    const double pl0 = left0 / wl;
    const double pl1 = left1 / wl;
    const double pr0 = right0 / wr;
    const double pr1 = right1 / wr;
    const double impurity_left = 1.0 - (pl0 * pl0 + pl1 * pl1);
    const double impurity_right = 1.0 - (pr0 * pr0 + pr1 * pr1);
    return parent_impurity - (wl / (wl + wr) * impurity_left + wr / (wl + wr) * impurity_right);
  };
  std::vector<double>& gains = work.gains;
  std::vector<std::uint32_t>& at = work.at;
  const std::size_t blocks = (count + kScoreBlock - 1) / kScoreBlock;
  // Every side holds at least one row (wl >= 1 and wr >= 1), so with a finite parent impurity
  // every gain is finite and every threshold a choice; squares of counts below 2^26 are exact.
  const bool screened = keep.has_value() && blocks > *keep + 1 && std::isfinite(parent_impurity) &&
                        total_weight < 0x1p26;
  if (!screened) {
    gains.resize(count);
    at.resize(count);
    std::size_t kept = 0;
    for (std::size_t b = 0; b < count; ++b) {
      const double gain = gain_of(b);
      // Non-finite gains are no choices.
      if (std::isfinite(gain)) {
        gains[kept] = gain;
        at[kept] = threshold_at[b];
        ++kept;
      }
    }
    gains.resize(kept);
    at.resize(kept);
    work.options.assign(kept, 0);
    work.choice_count = kept;
    return;
  }
  std::vector<double>& score = work.score;
  score.resize(count);
  for (std::size_t b = 0; b < count; ++b) {
    const double wl = left_weight[b];
    const double wr = total_weight - wl;
    const double left1 = left_ones[b];
    const double right1 = count1 - left1;
    score[b] = left1 * left1 / wl + right1 * right1 / wr;
  }
  std::vector<double>& block_best = work.block_best;
  tree::block_maxima(std::span<const double>(score), kScoreBlock, block_best);
  // keep + 1 blocks have a threshold whose F reaches `reached`.
  std::nth_element(block_best.begin(), block_best.begin() + static_cast<std::ptrdiff_t>(*keep), block_best.end(),
                   std::greater<>());
  const double reached = block_best[*keep];
  // F is at most W; both errors are below 2^-45 W.
  const double cut = reached - 0x1p-36 * total_weight;
  gains.clear();
  at.clear();
  work.places.clear();
  for (std::size_t b = 0; b < count; ++b) {
    if (score[b] >= cut) {
      const double gain = gain_of(b);
      VELTRANE_CHECK(std::isfinite(gain), "a two-class gain with rows on both sides is finite");
      gains.push_back(gain);
      at.push_back(threshold_at[b]);
      work.places.push_back(static_cast<std::uint32_t>(b));
    }
  }
  work.options.assign(gains.size(), 0);
  work.choice_count = count;
}

// The choices of one pair into `work`'s emission lists (cleared first), with the pair's direction
// and direction options.
void collect_pair(const ClassificationLearnerContext& context, const NodeRows& node,
                  const tree::NodeObliqueValues& values, std::span<const double> node_counts, double parent_impurity,
                  double total_weight, const tree::FeaturePair& pair, std::optional<std::size_t> keep,
                  PairWorkspace& work) {
  work.gains.clear();
  work.at.clear();
  work.options.clear();
  work.places.clear();
  work.choice_count = 0;
  const std::size_t n = context.n_classes;
  const double min_leaf = context.min_samples_leaf();
  const std::span<const double> first_values = values.values(pair[0]);
  const std::span<const double> second_values = values.values(pair[1]);
  const std::span<const std::uint8_t> first_missing = values.missing(pair[0]);
  const std::span<const std::uint8_t> second_missing = values.missing(pair[1]);
  const std::size_t rows = node.class_index.size();

  std::vector<std::uint32_t>& complete = work.complete;
  std::array<std::vector<std::uint32_t>, 3>& missing = work.missing;
  tree::split_pair_rows(first_missing.first(rows), second_missing.first(rows), complete, missing);
  // Rows, not weights: the pair needs enough complete rows to place a threshold between them.
  if (static_cast<double>(complete.size()) < 2.0 * min_leaf) {
    return;
  }
  const std::optional<tree::ObliqueWeights> weights =
      centroid_direction(context, node.class_index, complete, first_values, second_values, work.centroid);
  if (!weights.has_value()) {
    return;
  }
  work.weights = *weights;
  std::vector<double>& projection = work.projection;
  std::vector<std::uint32_t>& order = work.order;
  if (!tree::sorted_projections(complete, first_values, second_values, *weights, projection, order, work.sort) ||
      projection.size() < 2) {
    return;
  }
  const std::size_t m = projection.size();
  // The sweep reads the sorted rows' classes (and weights) in order rather than through two
  // indirections per row.
  work.sorted_class.resize(m);
  if (m == rows) {
    // Every row is complete: positions among them are the node's own.
    for (std::size_t i = 0; i < m; ++i) {
      work.sorted_class[i] = node.class_index[order[i]];
    }
  } else {
    for (std::size_t i = 0; i < m; ++i) {
      work.sorted_class[i] = node.class_index[complete[order[i]]];
    }
  }
  const bool unit = node.unit_weights;
  if (!unit) {
    work.sorted_weight.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
      work.sorted_weight[i] = node.weight[complete[order[i]]];
    }
  }
  auto weight_of_position = [&](std::uint32_t j) { return unit ? 1.0 : node.weight[j]; };

  const std::span<const MissingBranchDirection> first_options =
      direction_options(!missing[0].empty() || !missing[2].empty());
  const std::span<const MissingBranchDirection> second_options =
      direction_options(!missing[1].empty() || !missing[2].empty());
  work.first_options = first_options;
  work.second_options = second_options;
  // Rows missing both features follow the feature with the larger absolute weight, the first one
  // on a tie.
  const bool both_follow_first = std::fabs((*weights)[1]) <= std::fabs((*weights)[0]);

  // With exact sums, moving a missing list's rows one by one gives exactly the list's class
  // weights added at once.
  std::array<double, 3> list_weight{};
  if (node.exact_sums) {
    for (std::size_t list = 0; list < 3; ++list) {
      work.list_counts[list].assign(n, 0.0);
      for (const std::uint32_t j : missing[list]) {
        const double w = weight_of_position(j);
        work.list_counts[list][node.class_index[j]] += w;
        list_weight[list] += w;
      }
    }
  }

  std::vector<double>& left = work.left;
  left.assign(n, 0.0);
  std::vector<double>& side_left = work.side_left;
  std::vector<double>& side_right = work.side_right;
  side_left.assign(n, 0.0);
  side_right.assign(n, 0.0);
  if (missing[0].empty() && missing[1].empty() && missing[2].empty()) {
    if (context.criterion == core::Criterion::Gini && n == 2 && unit) {
      sweep_complete_two_gini(context, work, projection, node_counts, parent_impurity, total_weight, keep);
      return;
    }
    if (context.criterion == core::Criterion::Gini) {
      sweep_complete<core::Criterion::Gini>(context, work, projection, node_counts, parent_impurity, total_weight,
                                            unit);
      return;
    }
    if (context.criterion == core::Criterion::Entropy) {
      sweep_complete<core::Criterion::Entropy>(context, work, projection, node_counts, parent_impurity,
                                               total_weight, unit);
      return;
    }
  }
  double left_weight = 0.0;
  for (std::size_t idx = 0; idx + 1 < m; ++idx) {
    const double weight = unit ? 1.0 : work.sorted_weight[idx];
    left[work.sorted_class[idx]] += weight;
    left_weight += weight;
    // Equal neighbours are never separated: no threshold lies between them.
    if (!(projection[idx] != projection[idx + 1])) {
      continue;
    }
    for (std::size_t a = 0; a < first_options.size(); ++a) {
      const MissingBranchDirection first = first_options[a];
      for (std::size_t b = 0; b < second_options.size(); ++b) {
        const MissingBranchDirection second = second_options[b];
        // The missing rows start on the right and move left where their direction says so.
        double wl = left_weight;
        for (std::size_t k = 0; k < n; ++k) {
          side_right[k] = node_counts[k] - left[k];
        }
        double wr = total_weight - left_weight;
        const std::array<MissingBranchDirection, 3> list_directions = {first, second,
                                                                       both_follow_first ? first : second};
        std::span<const double> left_side(left);
        for (std::size_t list = 0; list < 3; ++list) {
          if (list_directions[list] != MissingBranchDirection::Left || missing[list].empty()) {
            continue;
          }
          if (left_side.data() != side_left.data()) {
            side_left = left;
            left_side = side_left;
          }
          if (node.exact_sums) {
            const std::vector<double>& moved = work.list_counts[list];
            for (std::size_t k = 0; k < n; ++k) {
              side_right[k] -= moved[k];
              side_left[k] += moved[k];
            }
            wr -= list_weight[list];
            wl += list_weight[list];
            continue;
          }
          for (const std::uint32_t j : missing[list]) {
            const double w = node.weight[j];
            const std::uint32_t k = node.class_index[j];
            side_right[k] -= w;
            wr -= w;
            side_left[k] += w;
            wl += w;
          }
        }
        if (wl < min_leaf || wr < min_leaf) {
          continue;
        }
        const double gain =
            parent_impurity - (wl / (wl + wr) * classification_impurity(left_side, context.criterion, wl) +
                               wr / (wl + wr) * classification_impurity(side_right, context.criterion, wr));
        if (std::isfinite(gain)) {
          work.emit(gain, idx, a * 2 + b);
        }
      }
    }
  }
}

// The pair's emitted choices kept as `keep` says (all of them when absent), positions counted from
// the pair's first choice.
tree::KeptChoices<tree::ObliqueSplitChoice> kept_pair_choices(const tree::FeaturePair& pair,
                                                              std::optional<std::size_t> keep, PairWorkspace& work) {
  tree::KeptChoices<tree::ObliqueSplitChoice> kept;
  const std::size_t count = work.gains.size();
  const bool placed = !work.places.empty();
  kept.full_count = placed ? work.choice_count : count;
  if (count == 0) {
    return kept;
  }
  const auto choice = [&](std::size_t i) {
    const std::uint32_t at = work.at[i];
    const double threshold = (work.projection[at] + work.projection[at + 1]) * 0.5;
    const std::uint8_t option = work.options[i];
    return tree::ObliqueSplitChoice{
        pair, work.weights, {work.first_options[option / 2], work.second_options[option % 2]}, threshold,
        work.gains[i]};
  };
  const auto place = [&](std::size_t i) -> std::size_t { return placed ? work.places[i] : i; };
  if (!keep.has_value()) {
    kept.choices.reserve(count);
    kept.positions.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      kept.choices.push_back(choice(i));
      kept.positions.push_back(place(i));
    }
    return kept;
  }
  kept.left_out = tree::select_best_gains_at(work.gains, work.places, *keep, work.kept, work.selection);
  kept.choices.reserve(work.kept.size());
  kept.positions.reserve(work.kept.size());
  for (const std::uint32_t i : work.kept) {
    kept.choices.push_back(choice(i));
    kept.positions.push_back(place(i));
  }
  return kept;
}

}  // namespace

tree::KeptChoices<tree::ObliqueSplitChoice> kept_oblique_classification_candidates(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const double> node_counts, std::span<const tree::FeaturePair> pairs, std::optional<std::size_t> keep,
    support::Pool* pool) {
  VELTRANE_CHECK(node_counts.size() >= context.n_classes, "node counts must hold one entry per class");
  VELTRANE_CHECK(rows.size() <= std::numeric_limits<std::uint32_t>::max(),
                 "a node of " + std::to_string(rows.size()) + " rows is too large for two-feature splits");
  const std::span<const double> counts = node_counts.first(context.n_classes);
  double total_weight = 0.0;
  for (const double c : counts) {
    total_weight += c;
  }
  const double parent_impurity = classification_impurity(counts, context.criterion, total_weight);
  if (pairs.empty()) {
    return {};
  }
  NodeRows node;
  const bool unit_weights = context.table.has_unit_weights();
  node.unit_weights = unit_weights;
  node.class_index.reserve(rows.size());
  if (!unit_weights) {
    node.weight.reserve(rows.size());
  }
  for (const std::size_t row : rows) {
    const std::size_t class_index = context.class_indices[row];
    VELTRANE_CHECK(class_index < context.n_classes,
                   "class index " + std::to_string(class_index) + " is outside the classes");
    node.class_index.push_back(static_cast<std::uint32_t>(class_index));
    if (!unit_weights) {
      node.weight.push_back(context.table.sample_weight(row));
    }
  }
  std::vector<double> bases(counts.begin(), counts.end());
  bases.push_back(total_weight);
  // Unit weights always qualify: whole counts far below 2^52.
  node.exact_sums = unit_weights || tree::sums_are_order_free(node.weight, bases);
  const tree::NodeObliqueValues values(context.table, rows, pairs, pool);
  return tree::collect_kept_by_pair<PairWorkspace>(pairs, pool, [&](const tree::FeaturePair& pair,
                                                                      PairWorkspace& work) {
    collect_pair(context, node, values, counts, parent_impurity, total_weight, pair, keep, work);
    return kept_pair_choices(pair, keep, work);
  });
}

std::vector<tree::ObliqueSplitChoice> collect_oblique_classification_candidates(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const double> node_counts, std::span<const tree::FeaturePair> pairs, support::Pool* pool) {
  return kept_oblique_classification_candidates(context, rows, node_counts, pairs, std::nullopt, pool).choices;
}

bool splits_obliquely(const ClassificationLearnerContext& context, std::span<const std::size_t> rows) {
  const bool binary_tree = context.tree_type == core::TreeType::Cart ||
                           context.tree_type == core::TreeType::Randomized;
  return context.options.split_strategy == core::SplitStrategy::Oblique && binary_tree &&
         static_cast<double>(rows.size()) >= 2.0 * context.min_samples_leaf();
}

std::vector<tree::StandardSplitChoice> score_oblique_split_choices(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const double> node_counts, std::span<const tree::BinarySplitChoice> axis_choices,
    std::span<const std::size_t> candidate_features, support::Pool* pool) {
  return kept_oblique_split_choices(context, rows, node_counts, axis_choices, candidate_features, std::nullopt, pool)
      .choices;
}

tree::KeptChoices<tree::StandardSplitChoice> kept_oblique_split_choices(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const double> node_counts, std::span<const tree::BinarySplitChoice> axis_choices,
    std::span<const std::size_t> candidate_features, std::optional<std::size_t> keep, support::Pool* pool) {
  return tree::kept_standard_split_choices(context.table, axis_choices, candidate_features,
                                           splits_obliquely(context, rows),
                                           [&](std::span<const tree::FeaturePair> pairs) {
                                             return kept_oblique_classification_candidates(
                                                 context, rows, node_counts, pairs, keep, pool);
                                           });
}

}  // namespace veltrane::classifier
