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
std::optional<tree::ObliqueWeights> centroid_direction(const ClassificationLearnerContext& context,
                                                       std::span<const std::size_t> class_of_row,
                                                       std::span<const std::uint32_t> complete,
                                                       std::span<const double> first, std::span<const double> second) {
  const std::size_t n = context.n_classes;
  std::vector<double> sum_first(n, 0.0);
  std::vector<double> sum_second(n, 0.0);
  std::vector<std::size_t> rows(n, 0);
  for (const std::uint32_t j : complete) {
    const std::size_t class_index = class_of_row[j];
    sum_first[class_index] += first[j];
    sum_second[class_index] += second[j];
    ++rows[class_index];
  }
  std::vector<std::array<double, 2>> means;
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

struct WeightedRow {
  std::size_t class_index = 0;
  double weight = 0.0;
};

// What every pair of a node reads: the node's rows' classes and weights, in node order.
struct NodeRows {
  std::vector<std::size_t> class_index;
  std::vector<double> weight;
  bool unit_weights = true;
};

using ObliqueKeeper = tree::BestChoiceKeeper<tree::ObliqueSplitChoice>;

void collect_pair(const ClassificationLearnerContext& context, const NodeRows& node,
                  const tree::NodeObliqueValues& values, std::span<const double> node_counts, double parent_impurity,
                  double total_weight, const tree::FeaturePair& pair, ObliqueKeeper& keeper) {
  const std::size_t n = context.n_classes;
  const double min_leaf = context.min_samples_leaf();
  const std::span<const double> first_values = values.values(pair[0]);
  const std::span<const double> second_values = values.values(pair[1]);
  const std::span<const std::uint8_t> first_missing = values.missing(pair[0]);
  const std::span<const std::uint8_t> second_missing = values.missing(pair[1]);
  const std::size_t rows = node.class_index.size();

  std::vector<std::uint32_t> complete;
  complete.reserve(rows);
  std::array<std::vector<WeightedRow>, 3> missing;  // masks 1, 2 and 3
  for (std::size_t j = 0; j < rows; ++j) {
    const unsigned mask = static_cast<unsigned>(first_missing[j]) | (static_cast<unsigned>(second_missing[j]) << 1U);
    if (mask == 0) {
      complete.push_back(static_cast<std::uint32_t>(j));
    } else {
      missing[mask - 1].push_back({node.class_index[j], node.weight[j]});
    }
  }
  // Rows, not weights: the pair needs enough complete rows to place a threshold between them.
  if (static_cast<double>(complete.size()) < 2.0 * min_leaf) {
    return;
  }
  const std::optional<tree::ObliqueWeights> weights =
      centroid_direction(context, node.class_index, complete, first_values, second_values);
  if (!weights.has_value()) {
    return;
  }
  std::vector<double> projection;
  std::vector<std::uint32_t> order;
  if (!tree::sorted_projections(complete, first_values, second_values, *weights, projection, order) ||
      projection.size() < 2) {
    return;
  }

  const std::span<const MissingBranchDirection> first_options =
      direction_options(!missing[0].empty() || !missing[2].empty());
  const std::span<const MissingBranchDirection> second_options =
      direction_options(!missing[1].empty() || !missing[2].empty());
  // Rows missing both features follow the feature with the larger absolute weight, the first one
  // on a tie.
  const bool both_follow_first = std::fabs((*weights)[1]) <= std::fabs((*weights)[0]);

  // With unit weights every count is a whole number far below 2^53, so moving a missing list's
  // rows one by one gives exactly the list's class counts added at once.
  std::array<std::vector<double>, 3> list_counts;
  std::array<double, 3> list_weight{};
  if (node.unit_weights) {
    for (std::size_t list = 0; list < 3; ++list) {
      list_counts[list].assign(n, 0.0);
      for (const WeightedRow& moved : missing[list]) {
        list_counts[list][moved.class_index] += 1.0;
      }
      list_weight[list] = static_cast<double>(missing[list].size());
    }
  }

  std::vector<double> left(n, 0.0);
  double left_weight = 0.0;
  std::vector<double> side_left(n, 0.0);
  std::vector<double> side_right(n, 0.0);
  const std::size_t m = projection.size();
  for (std::size_t idx = 0; idx + 1 < m; ++idx) {
    const std::size_t j = complete[order[idx]];
    const double weight = node.weight[j];
    left[node.class_index[j]] += weight;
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
          if (node.unit_weights) {
            for (std::size_t k = 0; k < n; ++k) {
              side_right[k] -= list_counts[list][k];
              side_left[k] += list_counts[list][k];
            }
            wr -= list_weight[list];
            wl += list_weight[list];
            continue;
          }
          for (const WeightedRow& moved : missing[list]) {
            side_right[moved.class_index] -= moved.weight;
            wr -= moved.weight;
            side_left[moved.class_index] += moved.weight;
            wl += moved.weight;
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
  node.unit_weights = context.table.has_unit_weights();
  node.class_index.reserve(rows.size());
  node.weight.reserve(rows.size());
  for (const std::size_t row : rows) {
    const std::size_t class_index = context.class_indices[row];
    VELTRANE_CHECK(class_index < context.n_classes,
                   "class index " + std::to_string(class_index) + " is outside the classes");
    node.class_index.push_back(class_index);
    node.weight.push_back(context.table.sample_weight(row));
  }
  const tree::NodeObliqueValues values(context.table, rows, pairs, pool);
  std::vector<tree::KeptChoices<tree::ObliqueSplitChoice>> per_pair =
      support::parallel_map(pairs.size() >= 2 ? pool : nullptr, pairs.size(), [&](std::size_t p) {
        ObliqueKeeper keeper(keep);
        collect_pair(context, node, values, counts, parent_impurity, total_weight, pairs[p], keeper);
        return std::move(keeper).finish();
      });
  tree::KeptChoices<tree::ObliqueSplitChoice> all;
  for (tree::KeptChoices<tree::ObliqueSplitChoice>& part : per_pair) {
    tree::append_kept_choices(all, std::move(part));
    part = {};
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
