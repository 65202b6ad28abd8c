#include "core/tree/classifier/oblique.h"

#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "core/tree/classifier/split_scoring.h"
#include "support/check.h"

namespace veltrane::classifier {

namespace {

using tree::MissingBranchDirection;

// The smallest direction length that is still a direction: below it the centroids coincide up to
// rounding and the normalised weights would be noise.
constexpr double kMinimumDirectionNorm = 2.220446049250313e-16;

struct ClassCentroids {
  std::vector<double> sum_first;
  std::vector<double> sum_second;
  std::vector<std::size_t> rows;
};

// The unit direction from the centroid of class j to that of class i for the two present classes
// i < j farthest apart (the first such pair on equal distances); none when no two classes are
// apart or the direction cannot be normalised.
std::optional<tree::ObliqueWeights> centroid_direction(const ClassificationLearnerContext& context,
                                                       std::span<const std::size_t> complete_rows,
                                                       const tree::FeaturePair& pair) {
  const std::size_t n = context.n_classes;
  ClassCentroids centroids{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), std::vector<std::size_t>(n, 0)};
  for (const std::size_t row : complete_rows) {
    const std::size_t class_index = context.class_indices[row];
    VELTRANE_CHECK(class_index < n, "class index " + std::to_string(class_index) + " is outside the classes");
    // Complete rows have both values.
    centroids.sum_first[class_index] += *tree::oblique_feature_value(context.table, pair[0], row);
    centroids.sum_second[class_index] += *tree::oblique_feature_value(context.table, pair[1], row);
    ++centroids.rows[class_index];
  }
  std::vector<std::array<double, 2>> means;
  std::vector<std::size_t> present;
  for (std::size_t k = 0; k < n; ++k) {
    if (centroids.rows[k] > 0) {
      const double count = static_cast<double>(centroids.rows[k]);
      means.push_back({centroids.sum_first[k] / count, centroids.sum_second[k] / count});
      present.push_back(k);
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

void collect_pair(const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
                  std::span<const double> node_counts, double parent_impurity, double total_weight,
                  const tree::FeaturePair& pair, std::vector<tree::ObliqueSplitChoice>& out) {
  const data::TableAccess& table = context.table;
  const std::size_t n = context.n_classes;
  const double min_leaf = context.min_samples_leaf();

  std::vector<std::size_t> complete;
  std::array<std::vector<WeightedRow>, 3> missing;  // masks 1, 2 and 3
  for (const std::size_t row : rows) {
    const std::uint8_t mask = tree::missing_mask_for_pair(table, pair, row);
    if (mask == 0) {
      complete.push_back(row);
    } else {
      missing[mask - 1].push_back({context.class_indices[row], table.sample_weight(row)});
    }
  }
  // Rows, not weights: the pair needs enough complete rows to place a threshold between them.
  if (static_cast<double>(complete.size()) < 2.0 * min_leaf) {
    return;
  }
  const std::optional<tree::ObliqueWeights> weights = centroid_direction(context, complete, pair);
  if (!weights.has_value()) {
    return;
  }
  const std::optional<std::vector<tree::ProjectedRow>> projected =
      tree::projected_rows_for_pair(table, complete, pair, *weights);
  if (!projected.has_value() || projected->size() < 2) {
    return;
  }

  const std::span<const MissingBranchDirection> first_options =
      direction_options(!missing[0].empty() || !missing[2].empty());
  const std::span<const MissingBranchDirection> second_options =
      direction_options(!missing[1].empty() || !missing[2].empty());
  // Rows missing both features follow the feature with the larger absolute weight, the first one
  // on a tie.
  const bool both_follow_first = std::fabs((*weights)[1]) <= std::fabs((*weights)[0]);

  std::vector<double> left(n, 0.0);
  double left_weight = 0.0;
  std::vector<double> side_left(n, 0.0);
  std::vector<double> side_right(n, 0.0);
  const std::vector<tree::ProjectedRow>& sorted = *projected;
  for (std::size_t idx = 0; idx + 1 < sorted.size(); ++idx) {
    const std::size_t row = sorted[idx].row;
    const double weight = table.sample_weight(row);
    left[context.class_indices[row]] += weight;
    left_weight += weight;
    // Equal neighbours are never separated: no threshold lies between them.
    if (!(sorted[idx].projection != sorted[idx + 1].projection)) {
      continue;
    }
    const double threshold = (sorted[idx].projection + sorted[idx + 1].projection) * 0.5;
    for (const MissingBranchDirection first : first_options) {
      for (const MissingBranchDirection second : second_options) {
        // The missing rows start on the right and move left where their direction says so.
        side_left = left;
        double wl = left_weight;
        for (std::size_t k = 0; k < n; ++k) {
          side_right[k] = node_counts[k] - left[k];
        }
        double wr = total_weight - left_weight;
        const std::array<MissingBranchDirection, 3> list_directions = {first, second,
                                                                       both_follow_first ? first : second};
        for (std::size_t list = 0; list < 3; ++list) {
          if (list_directions[list] != MissingBranchDirection::Left) {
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
            parent_impurity - (wl / (wl + wr) * classification_impurity(side_left, context.criterion, wl) +
                               wr / (wl + wr) * classification_impurity(side_right, context.criterion, wr));
        if (std::isfinite(gain)) {
          out.push_back(tree::ObliqueSplitChoice{pair, *weights, {first, second}, threshold, gain});
        }
      }
    }
  }
}

}  // namespace

std::vector<tree::ObliqueSplitChoice> collect_oblique_classification_candidates(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const double> node_counts, std::span<const tree::FeaturePair> pairs, support::Pool* pool) {
  VELTRANE_CHECK(node_counts.size() >= context.n_classes, "node counts must hold one entry per class");
  const std::span<const double> counts = node_counts.first(context.n_classes);
  double total_weight = 0.0;
  for (const double c : counts) {
    total_weight += c;
  }
  const double parent_impurity = classification_impurity(counts, context.criterion, total_weight);
  std::vector<std::vector<tree::ObliqueSplitChoice>> per_pair =
      support::parallel_map(pairs.size() >= 2 ? pool : nullptr, pairs.size(), [&](std::size_t p) {
        std::vector<tree::ObliqueSplitChoice> collected;
        collect_pair(context, rows, counts, parent_impurity, total_weight, pairs[p], collected);
        return collected;
      });
  return tree::concatenate_in_order(std::move(per_pair));
}

std::vector<tree::StandardSplitChoice> score_oblique_split_choices(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const double> node_counts, std::span<const tree::BinarySplitChoice> axis_choices,
    std::span<const std::size_t> candidate_features, support::Pool* pool) {
  const bool binary_tree = context.tree_type == core::TreeType::Cart ||
                           context.tree_type == core::TreeType::Randomized;
  const bool oblique = context.options.split_strategy == core::SplitStrategy::Oblique && binary_tree &&
                       static_cast<double>(rows.size()) >= 2.0 * context.min_samples_leaf();
  return tree::standard_split_choices(context.table, axis_choices, candidate_features, oblique,
                                      [&](std::span<const tree::FeaturePair> pairs) {
                                        return collect_oblique_classification_candidates(context, rows, node_counts,
                                                                                         pairs, pool);
                                      });
}

}  // namespace veltrane::classifier
