#include "core/tree/regressor/oblique.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "support/check.h"

namespace veltrane::regressor {

namespace {

using tree::BinarySplitChoice;
using tree::MissingBranchDirection;
using tree::ObliqueSplitChoice;
using tree::StandardSplitChoice;

// Weighted sums of a row list under criterion mean, added row by row in list order: exactly the
// sums `regression_loss` forms over the same list, so the losses below have the same bits.
struct LossSums {
  double weight = 0.0;
  double weighted_sum = 0.0;
  double weighted_square_sum = 0.0;
  std::size_t rows = 0;

  double loss() const {
    return weight != 0.0 ? weighted_square_sum - weighted_sum * weighted_sum / weight : 0.0;
  }
};

// One row's terms of the sums: w, w*y and y*(w*y).
struct RowTerms {
  double weight = 0.0;
  double weighted_target = 0.0;
  double weighted_square = 0.0;
};

void add_terms(LossSums& sums, const RowTerms& terms) {
  sums.weight += terms.weight;
  sums.weighted_sum += terms.weighted_target;
  sums.weighted_square_sum += terms.weighted_square;
  ++sums.rows;
}

RowTerms row_terms(const RegressionLearnerContext& context, bool unit_weights, std::size_t row) {
  VELTRANE_CHECK(row < context.targets.size(), "row " + std::to_string(row) + " is outside the target list of " +
                                                   std::to_string(context.targets.size()) + " rows");
  const double w = unit_weights ? 1.0 : context.table.sample_weight(row);
  const double y = context.targets[row];
  const double wy = w * y;
  return {w, wy, y * wy};
}

// Rows with a missing value, by mask: only the first feature, only the second, both.
constexpr std::size_t kFirstOnly = 0;
constexpr std::size_t kSecondOnly = 1;
constexpr std::size_t kBoth = 2;

// The side each missing list joins under one combination of directions; Node: neither (such a
// list is empty, since Node is only offered when no row needs a direction).
std::array<MissingBranchDirection, 3> missing_sides(const tree::ObliqueMissingDirections& directions,
                                                    const tree::ObliqueWeights& weights) {
  MissingBranchDirection both = MissingBranchDirection::Node;
  if (directions[0] != MissingBranchDirection::Node && directions[1] != MissingBranchDirection::Node) {
    both = std::fabs(weights[0]) >= std::fabs(weights[1]) ? directions[0] : directions[1];
  }
  return {directions[0], directions[1], both};
}

std::vector<MissingBranchDirection> direction_options(bool needs_direction) {
  if (needs_direction) {
    return {MissingBranchDirection::Left, MissingBranchDirection::Right};
  }
  return {MissingBranchDirection::Node};
}

// The unit direction of a pair: its covariances with the target over the complete rows,
// unweighted, normalized. None when the rows give no usable direction.
std::optional<tree::ObliqueWeights> covariance_direction(const RegressionLearnerContext& context,
                                                         const tree::FeaturePair& pair,
                                                         std::span<const std::size_t> complete) {
  const std::size_t m = complete.size();
  std::vector<double> first(m);
  std::vector<double> second(m);
  for (std::size_t j = 0; j < m; ++j) {
    const std::optional<double> v1 = tree::oblique_feature_value(context.table, pair[0], complete[j]);
    const std::optional<double> v2 = tree::oblique_feature_value(context.table, pair[1], complete[j]);
    if (!v1.has_value() || !v2.has_value()) {
      return std::nullopt;
    }
    first[j] = *v1;
    second[j] = *v2;
  }
  return tree::covariance_direction(first, second,
                                    [&](std::size_t j) { return context.targets[complete[j]]; });
}

// Everything one pair's sweep needs: the projected complete rows and the three missing lists.
struct PairRows {
  tree::FeaturePair pair{};
  tree::ObliqueWeights weights{};
  std::vector<tree::ProjectedRow> projected;
  std::array<std::vector<std::size_t>, 3> missing;
};

// Thresholds whose right-side sums are formed together (see right_sums_for_block).
constexpr std::size_t kThresholdBlock = 16;

// The right side's sums of the thresholds after positions i0, ..., i0 + count - 1: for each, the
// terms of positions i + 1 to the end added in order from zero, exactly as a pass per threshold
// adds them. Each threshold's sums are one chain of additions whose order is fixed; the block
// advances the chains of all its thresholds together, position by position, so the additions of
// different thresholds are independent of each other and run side by side. Unit weights add 1.0
// per row, which sums exactly to the row count.
void right_sums_for_block(std::span<const RowTerms> terms, std::size_t i0, std::size_t count, bool unit,
                          std::array<LossSums, kThresholdBlock>& out) {
  const std::size_t m = terms.size();
  std::array<double, kThresholdBlock> weight{};
  std::array<double, kThresholdBlock> weighted_sum{};
  std::array<double, kThresholdBlock> weighted_square_sum{};
  // Positions inside the block reach only the thresholds before them.
  const std::size_t full_from = std::min(i0 + kThresholdBlock, m);
  for (std::size_t j = i0 + 1; j < full_from; ++j) {
    for (std::size_t b = 0; b < j - i0; ++b) {
      weight[b] += terms[j].weight;
      weighted_sum[b] += terms[j].weighted_target;
      weighted_square_sum[b] += terms[j].weighted_square;
    }
  }
  if (unit) {
    for (std::size_t j = full_from; j < m; ++j) {
      const double wy = terms[j].weighted_target;
      const double ywy = terms[j].weighted_square;
      for (std::size_t b = 0; b < kThresholdBlock; ++b) {
        weighted_sum[b] += wy;
        weighted_square_sum[b] += ywy;
      }
    }
  } else {
    for (std::size_t j = full_from; j < m; ++j) {
      const double w = terms[j].weight;
      const double wy = terms[j].weighted_target;
      const double ywy = terms[j].weighted_square;
      for (std::size_t b = 0; b < kThresholdBlock; ++b) {
        weight[b] += w;
        weighted_sum[b] += wy;
        weighted_square_sum[b] += ywy;
      }
    }
  }
  for (std::size_t b = 0; b < count; ++b) {
    const std::size_t rows = m - (i0 + b + 1);
    out[b] = LossSums{unit ? static_cast<double>(rows) : weight[b], weighted_sum[b], weighted_square_sum[b], rows};
  }
}

// Criterion mean: losses from running sums. The left side's sums run over the sorted projections
// and continue with the missing rows that join it, which is the order of the left row list; the
// right side's sums start afresh at every threshold for the same reason, formed a block of
// thresholds at a time.
void sweep_mean(const RegressionLearnerContext& context, const PairRows& pair, double parent_loss,
                std::span<const MissingBranchDirection> first_options,
                std::span<const MissingBranchDirection> second_options, std::vector<ObliqueSplitChoice>& out) {
  const bool unit = context.table.has_unit_weights();
  const std::size_t min_leaf = context.options.min_samples_leaf;
  const std::size_t m = pair.projected.size();
  std::vector<RowTerms> projected_terms(m);
  for (std::size_t j = 0; j < m; ++j) {
    projected_terms[j] = row_terms(context, unit, pair.projected[j].row);
  }
  std::array<std::vector<RowTerms>, 3> missing_terms;
  for (std::size_t list = 0; list < 3; ++list) {
    for (const std::size_t row : pair.missing[list]) {
      missing_terms[list].push_back(row_terms(context, unit, row));
    }
  }

  LossSums left_prefix;
  std::array<LossSums, kThresholdBlock> right_block;
  for (std::size_t i = 0; i + 1 < m; ++i) {
    if (i % kThresholdBlock == 0) {
      right_sums_for_block(projected_terms, i, std::min(kThresholdBlock, m - 1 - i), unit, right_block);
    }
    add_terms(left_prefix, projected_terms[i]);
    // Equal neighbours (-0.0 and +0.0 included) cannot be told apart by the threshold test, so no
    // threshold goes between them.
    if (pair.projected[i].projection == pair.projected[i + 1].projection) {
      continue;
    }
    const double threshold = (pair.projected[i].projection + pair.projected[i + 1].projection) * 0.5;
    const LossSums& right_base = right_block[i % kThresholdBlock];
    for (const MissingBranchDirection d1 : first_options) {
      for (const MissingBranchDirection d2 : second_options) {
        const std::array<MissingBranchDirection, 3> sides = missing_sides({d1, d2}, pair.weights);
        LossSums left = left_prefix;
        LossSums right = right_base;
        for (std::size_t list = 0; list < 3; ++list) {
          if (sides[list] == MissingBranchDirection::Node) {
            continue;
          }
          LossSums& side = sides[list] == MissingBranchDirection::Left ? left : right;
          for (const RowTerms& terms : missing_terms[list]) {
            add_terms(side, terms);
          }
        }
        if (left.rows < min_leaf || right.rows < min_leaf) {
          continue;
        }
        const double gain = parent_loss - (left.loss() + right.loss());
        if (std::isfinite(gain)) {
          out.push_back({pair.pair, pair.weights, {d1, d2}, threshold, gain});
        }
      }
    }
  }
}

// Any criterion: losses of the explicit row lists.
void sweep_rows(const RegressionLearnerContext& context, const PairRows& pair, double parent_loss,
                std::span<const MissingBranchDirection> first_options,
                std::span<const MissingBranchDirection> second_options, std::vector<ObliqueSplitChoice>& out) {
  const std::size_t min_leaf = context.options.min_samples_leaf;
  const std::size_t m = pair.projected.size();
  std::vector<std::size_t> left;
  std::vector<std::size_t> right;
  for (std::size_t i = 0; i + 1 < m; ++i) {
    if (pair.projected[i].projection == pair.projected[i + 1].projection) {
      continue;
    }
    const double threshold = (pair.projected[i].projection + pair.projected[i + 1].projection) * 0.5;
    for (const MissingBranchDirection d1 : first_options) {
      for (const MissingBranchDirection d2 : second_options) {
        const std::array<MissingBranchDirection, 3> sides = missing_sides({d1, d2}, pair.weights);
        left.clear();
        right.clear();
        for (std::size_t j = 0; j < m; ++j) {
          (j <= i ? left : right).push_back(pair.projected[j].row);
        }
        for (std::size_t list = 0; list < 3; ++list) {
          if (sides[list] == MissingBranchDirection::Node) {
            continue;
          }
          std::vector<std::size_t>& side = sides[list] == MissingBranchDirection::Left ? left : right;
          side.insert(side.end(), pair.missing[list].begin(), pair.missing[list].end());
        }
        if (left.size() < min_leaf || right.size() < min_leaf) {
          continue;
        }
        const double gain =
            parent_loss - (regression_loss(context.table, left, context.targets, context.criterion) +
                           regression_loss(context.table, right, context.targets, context.criterion));
        if (std::isfinite(gain)) {
          out.push_back({pair.pair, pair.weights, {d1, d2}, threshold, gain});
        }
      }
    }
  }
}

// Fewer than 2 * min_samples_leaf rows, without overflowing the product.
bool below_two_leaves(std::size_t rows, std::size_t min_samples_leaf) { return rows / 2 < min_samples_leaf; }

// The choices of one pair, appended to `choices`.
void collect_pair(const RegressionLearnerContext& context, std::span<const std::size_t> rows, double parent_loss,
                  const tree::FeaturePair& feature_pair, std::vector<ObliqueSplitChoice>& choices) {
  const data::TableAccess& table = context.table;
  std::vector<std::size_t> complete;
  complete.reserve(rows.size());
  PairRows pair;
  pair.pair = feature_pair;
  for (const std::size_t row : rows) {
    const std::uint8_t mask = tree::missing_mask_for_pair(table, feature_pair, row);
    if (mask == 0) {
      complete.push_back(row);
    } else {
      // Masks 1, 2 and 3 are the lists only-first, only-second and both.
      pair.missing[mask - 1].push_back(row);
    }
  }
  if (below_two_leaves(complete.size(), context.options.min_samples_leaf)) {
    return;
  }
  const std::optional<tree::ObliqueWeights> weights = covariance_direction(context, feature_pair, complete);
  if (!weights.has_value()) {
    return;
  }
  pair.weights = *weights;
  std::optional<std::vector<tree::ProjectedRow>> projected =
      tree::projected_rows_for_pair(table, complete, feature_pair, pair.weights);
  if (!projected.has_value()) {
    return;
  }
  pair.projected = std::move(*projected);

  const std::vector<MissingBranchDirection> first_options =
      direction_options(!pair.missing[kFirstOnly].empty() || !pair.missing[kBoth].empty());
  const std::vector<MissingBranchDirection> second_options =
      direction_options(!pair.missing[kSecondOnly].empty() || !pair.missing[kBoth].empty());
  if (context.criterion == core::Criterion::Mean) {
    sweep_mean(context, pair, parent_loss, first_options, second_options, choices);
  } else {
    sweep_rows(context, pair, parent_loss, first_options, second_options, choices);
  }
}

}  // namespace

std::vector<ObliqueSplitChoice> collect_oblique_regression_candidates(const RegressionLearnerContext& context,
                                                                      std::span<const std::size_t> rows,
                                                                      std::span<const tree::FeaturePair> pairs,
                                                                      support::Pool* pool) {
  const double parent_loss = regression_loss(context.table, rows, context.targets, context.criterion);
  std::vector<std::vector<ObliqueSplitChoice>> per_pair =
      support::parallel_map(pairs.size() >= 2 ? pool : nullptr, pairs.size(), [&](std::size_t p) {
        std::vector<ObliqueSplitChoice> collected;
        collect_pair(context, rows, parent_loss, pairs[p], collected);
        return collected;
      });
  return tree::concatenate_in_order(std::move(per_pair));
}

std::vector<StandardSplitChoice> score_oblique_split_choices(const RegressionLearnerContext& context,
                                                             std::span<const std::size_t> rows,
                                                             std::span<const BinarySplitChoice> axis_choices,
                                                             std::span<const std::size_t> candidate_features,
                                                             support::Pool* pool) {
  const bool oblique = context.options.split_strategy == core::SplitStrategy::Oblique &&
                       !below_two_leaves(rows.size(), context.options.min_samples_leaf);
  return tree::standard_split_choices(context.table, axis_choices, candidate_features, oblique,
                                      [&](std::span<const tree::FeaturePair> pairs) {
                                        return collect_oblique_regression_candidates(context, rows, pairs, pool);
                                      });
}

}  // namespace veltrane::regressor
