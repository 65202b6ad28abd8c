#include "core/tree/classifier/oblique.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/tree/classifier/split_scoring.h"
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

using ObliqueKeeper = tree::BestChoiceKeeper<tree::ObliqueSplitChoice>;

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
// for one another, and the choices are then offered in threshold order.
constexpr std::size_t kThresholdBlock = 128;

// The sweep of a pair without missing rows: one choice per threshold, directions (Node, Node), the
// right side the node's counts less the left side's.
template <core::Criterion C>
void sweep_complete(const ClassificationLearnerContext& context, PairWorkspace& work,
                    std::span<const double> projection, std::span<const double> node_counts, double parent_impurity,
                    double total_weight, bool unit, const tree::FeaturePair& pair, const tree::ObliqueWeights& weights,
                    ObliqueKeeper& keeper) {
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
      const double gain = gains[b];
      if (std::isfinite(gain)) {
        keeper.offer_with(gain, [&] {
          const double threshold = (projection[at[b]] + projection[at[b] + 1]) * 0.5;
          return tree::ObliqueSplitChoice{
              pair, weights, {MissingBranchDirection::Node, MissingBranchDirection::Node}, threshold, gain};
        });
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
// integers; a block's gains are formed from the same operations as `impurity<Gini>` (the sum
// starting from -0.0 adds nothing to its first term), laid out one array per quantity so that
// several thresholds are formed at once.
void sweep_complete_two_gini(const ClassificationLearnerContext& context, PairWorkspace& work,
                             std::span<const double> projection, std::span<const double> node_counts,
                             double parent_impurity, double total_weight, const tree::FeaturePair& pair,
                             const tree::ObliqueWeights& weights, ObliqueKeeper& keeper) {
  const double min_leaf = context.min_samples_leaf();
  const std::size_t m = projection.size();
  const std::uint32_t* sorted_class = work.sorted_class.data();
  const double* values = projection.data();
  const double count0 = node_counts[0];
  const double count1 = node_counts[1];
  std::array<std::uint32_t, kThresholdBlock> at{};
  alignas(64) std::array<double, kThresholdBlock> left0{};
  alignas(64) std::array<double, kThresholdBlock> left1{};
  alignas(64) std::array<double, kThresholdBlock> left_weight{};
  alignas(64) std::array<double, kThresholdBlock> gains{};
  std::size_t count = 0;
  auto flush = [&] {
    for (std::size_t b = 0; b < count; ++b) {
      const double wl = left_weight[b];
      const double wr = total_weight - wl;
      const double right0 = count0 - left0[b];
      const double right1 = count1 - left1[b];
      const double pl0 = left0[b] / wl;
      const double pl1 = left1[b] / wl;
      const double pr0 = right0 / wr;
      const double pr1 = right1 / wr;
      const double impurity_left = 1.0 - (pl0 * pl0 + pl1 * pl1);
      const double impurity_right = 1.0 - (pr0 * pr0 + pr1 * pr1);
      gains[b] = parent_impurity - (wl / (wl + wr) * impurity_left + wr / (wl + wr) * impurity_right);
    }
    for (std::size_t b = 0; b < count; ++b) {
      const double gain = gains[b];
      if (std::isfinite(gain)) {
        keeper.offer_with(gain, [&] {
          const double threshold = (values[at[b]] + values[at[b] + 1]) * 0.5;
          return tree::ObliqueSplitChoice{
              pair, weights, {MissingBranchDirection::Node, MissingBranchDirection::Node}, threshold, gain};
        });
      }
    }
    count = 0;
  };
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
    at[count] = static_cast<std::uint32_t>(idx);
    left_weight[count] = wl;
    left0[count] = static_cast<double>(idx + 1 - ones);
    left1[count] = static_cast<double>(ones);
    if (++count == kThresholdBlock) {
      flush();
    }
  }
  flush();
}

void collect_pair(const ClassificationLearnerContext& context, const NodeRows& node,
                  const tree::NodeObliqueValues& values, std::span<const double> node_counts, double parent_impurity,
                  double total_weight, const tree::FeaturePair& pair, ObliqueKeeper& keeper, PairWorkspace& work) {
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
      sweep_complete_two_gini(context, work, projection, node_counts, parent_impurity, total_weight, pair, *weights,
                              keeper);
      return;
    }
    if (context.criterion == core::Criterion::Gini) {
      sweep_complete<core::Criterion::Gini>(context, work, projection, node_counts, parent_impurity, total_weight,
                                            unit, pair, *weights, keeper);
      return;
    }
    if (context.criterion == core::Criterion::Entropy) {
      sweep_complete<core::Criterion::Entropy>(context, work, projection, node_counts, parent_impurity,
                                               total_weight, unit, pair, *weights, keeper);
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
    const double threshold = (projection[idx] + projection[idx + 1]) * 0.5;
    for (const MissingBranchDirection first : first_options) {
      for (const MissingBranchDirection second : second_options) {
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
          keeper.offer_with(gain, [&] {
            return tree::ObliqueSplitChoice{pair, *weights, {first, second}, threshold, gain};
          });
        }
      }
    }
  }
}

// Pairs per task: enough to reuse a task's working space, few enough to spread the pairs.
constexpr std::size_t kPairsPerTask = 4;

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
  std::vector<std::vector<tree::KeptChoices<tree::ObliqueSplitChoice>>> per_task = support::parallel_map_chunks(
      pairs.size() > kPairsPerTask ? pool : nullptr, pairs.size(), kPairsPerTask,
      [&](std::size_t begin, std::size_t end) {
        PairWorkspace work;
        std::vector<tree::KeptChoices<tree::ObliqueSplitChoice>> kept;
        kept.reserve(end - begin);
        for (std::size_t p = begin; p < end; ++p) {
          ObliqueKeeper keeper(keep);
          collect_pair(context, node, values, counts, parent_impurity, total_weight, pairs[p], keeper, work);
          kept.push_back(std::move(keeper).finish());
        }
        return kept;
      });
  tree::KeptChoices<tree::ObliqueSplitChoice> all;
  for (std::vector<tree::KeptChoices<tree::ObliqueSplitChoice>>& task : per_task) {
    for (tree::KeptChoices<tree::ObliqueSplitChoice>& part : task) {
      tree::append_kept_choices(all, std::move(part));
      part = {};
    }
  }
  return all;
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
