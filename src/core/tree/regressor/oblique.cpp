#include "core/tree/regressor/oblique.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/tree/oblique_selection.h"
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

// What every pair of a node reads, in the order of the node's rows: the table rows, their targets
// and their terms of the mean sums.
struct NodeRows {
  std::span<const std::size_t> rows;
  std::vector<double> targets;
  std::vector<RowTerms> terms;
  bool unit_weights = true;
};

// Everything one pair's sweep needs: the projections of the complete rows in ascending order, the
// node positions of those rows in that order, and the three missing lists (node positions).
struct PairRows {
  tree::FeaturePair pair{};
  tree::ObliqueWeights weights{};
  std::vector<double> projection;
  std::vector<std::uint32_t> sorted;
  std::array<std::vector<std::uint32_t>, 3> missing;
};

using ObliqueKeeper = tree::BestChoiceKeeper<ObliqueSplitChoice>;

// Thresholds whose right-side sums are formed together (see exact_right_sums).
constexpr std::size_t kThresholdBlock = 16;

// The right side's sums of the thresholds after the ascending positions `starts` (of the sorted
// terms): for each, the terms after it added in order from zero, exactly as a pass per threshold
// adds them. Each threshold's sums are one chain of additions whose order is fixed; a block of
// thresholds advances its chains together, term by term, so the additions of different thresholds
// are independent of each other and run side by side. Unit weights add 1.0 per row, which sums
// exactly to the row count.
void exact_right_sums(std::span<const RowTerms> terms, std::span<const std::size_t> starts, bool unit,
                      std::vector<LossSums>& sums) {
  const std::size_t m = terms.size();
  sums.resize(starts.size());
  for (std::size_t b0 = 0; b0 < starts.size(); b0 += kThresholdBlock) {
    const std::size_t count = std::min(kThresholdBlock, starts.size() - b0);
    std::array<double, kThresholdBlock> weight{};
    std::array<double, kThresholdBlock> weighted_sum{};
    std::array<double, kThresholdBlock> weighted_square_sum{};
    for (std::size_t b = 0; b < count; ++b) {
      // Terms after this start and up to the next one reach the chains of this start and before.
      const std::size_t begin = starts[b0 + b] + 1;
      const std::size_t end = b + 1 < count ? starts[b0 + b + 1] + 1 : m;
      const std::size_t active = b + 1;
      if (unit && active == kThresholdBlock) {
        for (std::size_t j = begin; j < end; ++j) {
          const double wy = terms[j].weighted_target;
          const double ywy = terms[j].weighted_square;
          for (std::size_t c = 0; c < kThresholdBlock; ++c) {
            weighted_sum[c] += wy;
            weighted_square_sum[c] += ywy;
          }
        }
        continue;
      }
      if (active == kThresholdBlock) {
        for (std::size_t j = begin; j < end; ++j) {
          const double w = terms[j].weight;
          const double wy = terms[j].weighted_target;
          const double ywy = terms[j].weighted_square;
          for (std::size_t c = 0; c < kThresholdBlock; ++c) {
            weight[c] += w;
            weighted_sum[c] += wy;
            weighted_square_sum[c] += ywy;
          }
        }
        continue;
      }
      for (std::size_t j = begin; j < end; ++j) {
        for (std::size_t c = 0; c < active; ++c) {
          weight[c] += terms[j].weight;
          weighted_sum[c] += terms[j].weighted_target;
          weighted_square_sum[c] += terms[j].weighted_square;
        }
      }
    }
    for (std::size_t b = 0; b < count; ++b) {
      const std::size_t rows = m - (starts[b0 + b] + 1);
      sums[b0 + b] =
          LossSums{unit ? static_cast<double>(rows) : weight[b], weighted_sum[b], weighted_square_sum[b], rows};
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Bounds. A side's sums, added in any order, differ from their exact real values by at most
// gamma(n - 1) times the sum of the terms' magnitudes, n the number of terms (every term takes part
// in at most n - 1 roundings). Two orders of the same terms therefore differ by at most twice
// that, and a loss or gain computed from either differs by at most what follows from it. The
// bounds let a sweep rank every threshold from running sums and recompute in the fixed order only
// the choices that could be among the best; the ones it passes over are never read.

constexpr double kUnitRoundoff = 0x1p-53;

double gamma(std::size_t n) {
  const double nu = static_cast<double>(n) * kUnitRoundoff;
  return nu < 0.5 ? nu / (1.0 - nu) : std::numeric_limits<double>::infinity();
}

// Sums of one side formed in some order, with bounds on how far the fixed order's sums can be.
struct BoundedSums {
  LossSums sums;
  double weight_error = 0.0;
  double sum_error = 0.0;
  double square_error = 0.0;
};

// How far the side's loss from the fixed order's sums can be from the loss of `side.sums`.
double loss_bound(const BoundedSums& side) {
  if (side.weight_error == 0.0 && side.sum_error == 0.0 && side.square_error == 0.0) {
    return 0.0;  // the same sums, so the same loss
  }
  const double w = side.sums.weight;
  const double s = std::fabs(side.sums.weighted_sum);
  const double q = side.sums.weighted_square_sum;
  if (!(w - side.weight_error > 0.0)) {
    return std::numeric_limits<double>::infinity();
  }
  const double c = s * s / w;
  const double high = (s + side.sum_error) * (s + side.sum_error) / (w - side.weight_error);
  const double low_s = std::max(0.0, s - side.sum_error);
  const double low = low_s * low_s / (w + side.weight_error);
  const double spread = std::max(high - c, c - low);
  return side.square_error + spread + 4.0 * kUnitRoundoff * (2.0 * std::fabs(q) + side.square_error + c + high);
}

// A missing list's sums (in list order) and magnitudes.
struct ListSums {
  LossSums sums;
  std::array<double, 3> magnitude{0.0, 0.0, 0.0};
};

// One task's working space, reused from pair to pair, and what a pair's sweep hands on: the choices
// whose gains it computed (`gains`, their places among the pair's choices in `positions`, their
// choice entries in `offered`) and the best key of those it passed over.
struct MeanSweepWork {
  std::vector<RowTerms> terms;
  std::array<std::vector<RowTerms>, 3> missing_terms;
  // Running sums of the sorted terms from the front (prefix[i]: terms 0..i, in order: the left
  // side's exact sums) and from the back (suffix[i]: terms i..m-1, the right side's sums in another
  // order; suffix[m] empty), with the running sums of their magnitudes under weights (a unit weight
  // bound needs only their totals).
  std::vector<LossSums> prefix;
  std::vector<LossSums> suffix;
  std::vector<std::array<double, 3>> prefix_magnitude;
  std::vector<std::array<double, 3>> suffix_magnitude;
  // The sweep's choices before their gains are known exactly, one entry each in every list: the
  // sorted position the threshold follows, the indices of the direction options, whether the gain
  // must be computed to be placed (no bound, or a bound that reaches the cut), and the bounds.
  std::vector<std::uint32_t> choice_at;
  std::vector<std::uint8_t> choice_first;
  std::vector<std::uint8_t> choice_second;
  std::vector<std::uint8_t> exact;
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> lowers;
  std::vector<std::size_t> starts;
  std::vector<LossSums> right_bases;
  std::vector<double> gains;
  std::vector<std::uint32_t> positions;
  std::vector<std::uint32_t> offered;
  std::optional<tree::ChoiceKey> passed_over;
  std::size_t choice_count = 0;
  std::vector<std::uint32_t> kept;
  tree::GainSelectionBuffers selection;
};

void sweep_sums(MeanSweepWork& work, bool magnitudes) {
  const std::span<const RowTerms> terms = work.terms;
  const std::size_t m = terms.size();
  work.prefix.resize(m);
  work.suffix.resize(m + 1);
  work.suffix[m] = LossSums{};
  if (magnitudes) {
    work.prefix_magnitude.resize(m);
    work.suffix_magnitude.resize(m + 1);
    work.suffix_magnitude[m] = {0.0, 0.0, 0.0};
  }
  LossSums running;
  std::array<double, 3> magnitude{0.0, 0.0, 0.0};
  for (std::size_t j = 0; j < m; ++j) {
    add_terms(running, terms[j]);
    work.prefix[j] = running;
    if (magnitudes) {
      magnitude[0] += std::fabs(terms[j].weight);
      magnitude[1] += std::fabs(terms[j].weighted_target);
      magnitude[2] += std::fabs(terms[j].weighted_square);
      work.prefix_magnitude[j] = magnitude;
    }
  }
  running = LossSums{};
  magnitude = {0.0, 0.0, 0.0};
  for (std::size_t j = m; j-- > 0;) {
    add_terms(running, terms[j]);
    work.suffix[j] = running;
    if (magnitudes) {
      magnitude[0] += std::fabs(terms[j].weight);
      magnitude[1] += std::fabs(terms[j].weighted_target);
      magnitude[2] += std::fabs(terms[j].weighted_square);
      work.suffix_magnitude[j] = magnitude;
    }
  }
}

// Criterion mean. The left side's sums run over the sorted projections and continue with the
// missing rows that join it, which is the order of the left row list; the right side's sums start
// afresh at every threshold for the same reason. With `keep`, every threshold is first scored from
// running sums with a bound on its error, and only the choices whose bound reaches the `keep`-th
// best lower bound are recomputed in that order (the others rank after `keep` exact ones and are
// passed over with their upper bound); without, every choice is computed in that order.
void sweep_mean(const RegressionLearnerContext& context, const NodeRows& node, const PairRows& pair,
                double parent_loss, std::span<const MissingBranchDirection> first_options,
                std::span<const MissingBranchDirection> second_options, std::optional<std::size_t> keep,
                MeanSweepWork& work) {
  const bool unit = node.unit_weights;
  const std::size_t min_leaf = context.options.min_samples_leaf;
  const std::size_t m = pair.projection.size();
  if (m < 2) {
    return;
  }
  std::vector<RowTerms>& terms = work.terms;
  terms.resize(m);
  for (std::size_t j = 0; j < m; ++j) {
    terms[j] = node.terms[pair.sorted[j]];
  }
  std::array<std::vector<RowTerms>, 3>& missing_terms = work.missing_terms;
  std::array<ListSums, 3> list_sums;
  for (std::size_t list = 0; list < 3; ++list) {
    missing_terms[list].clear();
    for (const std::uint32_t j : pair.missing[list]) {
      missing_terms[list].push_back(node.terms[j]);
      add_terms(list_sums[list].sums, node.terms[j]);
      list_sums[list].magnitude[0] += std::fabs(node.terms[j].weight);
      list_sums[list].magnitude[1] += std::fabs(node.terms[j].weighted_target);
      list_sums[list].magnitude[2] += std::fabs(node.terms[j].weighted_square);
    }
  }
  sweep_sums(work, keep.has_value() && !unit);
  const std::vector<LossSums>& prefix = work.prefix;
  const std::vector<LossSums>& suffix = work.suffix;

  // With unit weights every side's weight is its exact row count (at least 1: each side holds a
  // projected row), its mean at most the largest |y| of the pair's rows, and its sums' errors at
  // most those of all M rows' terms; so one bound serves every choice of the pair. A side's loss
  // Q - S^2/W then moves by at most dQ + 2 max|y| dS + 3 dS^2, and Q, S^2/W and the losses are at
  // most the sum of all the squares.
  double unit_error = std::numeric_limits<double>::infinity();
  if (unit && keep.has_value()) {
    std::size_t all_rows = m;
    std::array<double, 3> magnitude{0.0, 0.0, 0.0};
    double largest = 0.0;
    for (const RowTerms& t : terms) {
      magnitude[0] += std::fabs(t.weight);
      magnitude[1] += std::fabs(t.weighted_target);
      magnitude[2] += std::fabs(t.weighted_square);
      largest = std::max(largest, std::fabs(t.weighted_target));
    }
    for (std::size_t list = 0; list < 3; ++list) {
      all_rows += missing_terms[list].size();
      for (std::size_t t = 0; t < 3; ++t) {
        magnitude[t] += list_sums[list].magnitude[t];
      }
      for (const RowTerms& t : missing_terms[list]) {
        largest = std::max(largest, std::fabs(t.weighted_target));
      }
    }
    const double g = 2.0 * gamma(all_rows);
    const double sum_error = g * magnitude[1];
    const double square_error = g * magnitude[2];
    const double spread = 2.0 * largest * (1.0 + 1e-6) * sum_error + 3.0 * sum_error * sum_error;
    const double side = square_error + spread + 4.0 * kUnitRoundoff * (4.0 * magnitude[2] + square_error + spread);
    unit_error = 2.0 * (2.0 * side + 4.0 * kUnitRoundoff * (std::fabs(parent_loss) + 2.0 * magnitude[2] + 2.0 * side)) +
                 std::numeric_limits<double>::min();
  }

  // The choices in emission order; those whose row counts rule them out are not choices.
  work.choice_at.clear();
  work.choice_first.clear();
  work.choice_second.clear();
  work.exact.clear();
  work.lower.clear();
  work.upper.clear();
  const bool no_missing = pair.missing[kFirstOnly].empty() && pair.missing[kSecondOnly].empty() &&
                          pair.missing[kBoth].empty();
  const bool one_bound = no_missing && keep.has_value() && unit && std::isfinite(unit_error);
  if (one_bound) {
    // The common case, the same scoring with one choice per threshold and nothing to add to either
    // side: the thresholds first, then their bounds from arrays.
    for (std::size_t i = 0; i + 1 < m; ++i) {
      if (pair.projection[i] == pair.projection[i + 1] || i + 1 < min_leaf || m - i - 1 < min_leaf) {
        continue;
      }
      work.choice_at.push_back(static_cast<std::uint32_t>(i));
    }
    const std::size_t count = work.choice_at.size();
    work.choice_first.assign(count, 0);
    work.choice_second.assign(count, 0);
    work.exact.resize(count);
    work.lower.resize(count);
    work.upper.resize(count);
    for (std::size_t c = 0; c < count; ++c) {
      const std::size_t i = work.choice_at[c];
      const LossSums& left = prefix[i];
      const LossSums& right = suffix[i + 1];
      const double left_loss = left.weighted_square_sum - left.weighted_sum * left.weighted_sum /
                                                              static_cast<double>(i + 1);
      const double right_loss = right.weighted_square_sum - right.weighted_sum * right.weighted_sum /
                                                                static_cast<double>(m - i - 1);
      const double gain = parent_loss - (left_loss + right_loss);
      const bool finite = std::isfinite(gain);
      work.exact[c] = finite ? 0 : 1;
      work.lower[c] = finite ? gain - unit_error : 0.0;
      work.upper[c] = finite ? gain + unit_error : 0.0;
    }
  } else {
    for (std::size_t i = 0; i + 1 < m; ++i) {
      // Equal neighbours (-0.0 and +0.0 included) cannot be told apart by the threshold test, so no
      // threshold goes between them.
      if (pair.projection[i] == pair.projection[i + 1]) {
        continue;
      }
      for (std::size_t a = 0; a < first_options.size(); ++a) {
        for (std::size_t b = 0; b < second_options.size(); ++b) {
          const std::array<MissingBranchDirection, 3> sides =
              missing_sides({first_options[a], second_options[b]}, pair.weights);
          std::size_t left_rows = i + 1;
          std::size_t right_rows = m - i - 1;
          for (std::size_t list = 0; list < 3; ++list) {
            if (sides[list] == MissingBranchDirection::Left) {
              left_rows += pair.missing[list].size();
            } else if (sides[list] == MissingBranchDirection::Right) {
              right_rows += pair.missing[list].size();
            }
          }
          if (left_rows < min_leaf || right_rows < min_leaf) {
            continue;
          }
          bool exact = true;
          double lower = 0.0;
          double upper = 0.0;
          if (keep.has_value()) {
            BoundedSums left{prefix[i], 0.0, 0.0, 0.0};
            BoundedSums right{suffix[i + 1], 0.0, 0.0, 0.0};
            std::array<double, 3> left_magnitude{};
            std::array<double, 3> right_magnitude{};
            if (!unit) {
              left_magnitude = work.prefix_magnitude[i];
              right_magnitude = work.suffix_magnitude[i + 1];
            }
            bool left_moved = false;
            for (std::size_t list = 0; list < 3; ++list) {
              if (sides[list] == MissingBranchDirection::Node || pair.missing[list].empty()) {
                continue;
              }
              const bool to_left = sides[list] == MissingBranchDirection::Left;
              LossSums& side = to_left ? left.sums : right.sums;
              side.weight += list_sums[list].sums.weight;
              side.weighted_sum += list_sums[list].sums.weighted_sum;
              side.weighted_square_sum += list_sums[list].sums.weighted_square_sum;
              side.rows += list_sums[list].sums.rows;
              if (!unit) {
                std::array<double, 3>& magnitude = to_left ? left_magnitude : right_magnitude;
                for (std::size_t t = 0; t < 3; ++t) {
                  magnitude[t] += list_sums[list].magnitude[t];
                }
              }
              left_moved = left_moved || to_left;
            }
            double error = unit_error;
            if (unit) {
              left.sums.weight = static_cast<double>(left.sums.rows);
              right.sums.weight = static_cast<double>(right.sums.rows);
            } else {
              // The left sums are the fixed order's own unless missing rows joined them.
              if (left_moved) {
                const double g = 2.0 * gamma(left.sums.rows);
                left.weight_error = g * left_magnitude[0];
                left.sum_error = g * left_magnitude[1];
                left.square_error = g * left_magnitude[2];
              }
              const double g = 2.0 * gamma(right.sums.rows);
              right.weight_error = g * right_magnitude[0];
              right.sum_error = g * right_magnitude[1];
              right.square_error = g * right_magnitude[2];
              const double lb = loss_bound(left);
              const double rb = loss_bound(right);
              error = 2.0 * (lb + rb +
                             4.0 * kUnitRoundoff *
                                 (std::fabs(parent_loss) + std::fabs(left.sums.loss()) + std::fabs(right.sums.loss()) +
                                  lb + rb)) +
                      std::numeric_limits<double>::min();
            }
            const double gain = parent_loss - (left.sums.loss() + right.sums.loss());
            if (std::isfinite(gain) && std::isfinite(error)) {
              exact = false;
              lower = gain - error;
              upper = gain + error;
            }
          }
          work.choice_at.push_back(static_cast<std::uint32_t>(i));
          work.choice_first.push_back(static_cast<std::uint8_t>(a));
          work.choice_second.push_back(static_cast<std::uint8_t>(b));
          work.exact.push_back(exact ? 1 : 0);
          work.lower.push_back(lower);
          work.upper.push_back(upper);
        }
      }
    }
  }

  // The `keep`-th best lower bound: every choice ranked among the best `keep` has a gain at least
  // that large.
  const std::size_t choice_count = work.choice_at.size();
  double cut = -std::numeric_limits<double>::infinity();
  if (keep.has_value() && choice_count > *keep && *keep > 0) {
    std::vector<double>& lowers = work.lowers;
    lowers.clear();
    for (std::size_t c = 0; c < choice_count; ++c) {
      if (work.exact[c] == 0) {
        lowers.push_back(work.lower[c]);
      }
    }
    if (lowers.size() >= *keep) {
      cut = tree::kth_largest(lowers, *keep, work.selection);
    }
  }
  if (keep.has_value() && *keep == 0) {
    cut = std::numeric_limits<double>::infinity();
  }
  // The right sums, in the fixed order, of every threshold with a choice to compute.
  std::vector<std::size_t>& starts = work.starts;
  starts.clear();
  for (std::size_t c = 0; c < choice_count; ++c) {
    if (work.exact[c] == 0 && work.upper[c] >= cut) {
      work.exact[c] = 1;
    }
    if (work.exact[c] != 0 && (starts.empty() || starts.back() != work.choice_at[c])) {
      starts.push_back(work.choice_at[c]);
    }
  }
  exact_right_sums(terms, starts, unit, work.right_bases);
  const std::vector<LossSums>& right_bases = work.right_bases;

  // A passed-over choice and a computed one with a finite gain take the next place among the
  // pair's choices; a computed one whose gain is not finite is no choice.
  std::size_t place = 0;
  std::size_t base = 0;
  // The passed-over choices' best key: the largest upper bound, the earliest place on equal bounds.
  double passed_bound = -std::numeric_limits<double>::infinity();
  std::size_t passed_place = 0;
  bool passed = false;
  for (std::size_t c = 0; c < choice_count; ++c) {
    if (work.exact[c] == 0) {
      if (!passed || tree::ranks_before(tree::ChoiceKey{work.upper[c], place},
                                        tree::ChoiceKey{passed_bound, passed_place})) {
        passed_bound = work.upper[c];
        passed_place = place;
        passed = true;
      }
      ++place;
      continue;
    }
    const std::size_t i = work.choice_at[c];
    while (starts[base] != i) {
      ++base;
    }
    const std::array<MissingBranchDirection, 3> sides =
        missing_sides({first_options[work.choice_first[c]], second_options[work.choice_second[c]]}, pair.weights);
    LossSums left = prefix[i];
    LossSums right = right_bases[base];
    for (std::size_t list = 0; list < 3; ++list) {
      if (sides[list] == MissingBranchDirection::Node) {
        continue;
      }
      LossSums& side = sides[list] == MissingBranchDirection::Left ? left : right;
      for (const RowTerms& t : missing_terms[list]) {
        add_terms(side, t);
      }
    }
    const double gain = parent_loss - (left.loss() + right.loss());
    if (std::isfinite(gain)) {
      work.gains.push_back(gain);
      work.positions.push_back(static_cast<std::uint32_t>(place++));
      work.offered.push_back(static_cast<std::uint32_t>(c));
    }
  }
  work.choice_count = place;
  if (passed) {
    work.passed_over = tree::ChoiceKey{passed_bound, passed_place};
  }
}

// Any criterion: losses of the explicit row lists.
void sweep_rows(const RegressionLearnerContext& context, const NodeRows& node, const PairRows& pair,
                double parent_loss, std::span<const MissingBranchDirection> first_options,
                std::span<const MissingBranchDirection> second_options, ObliqueKeeper& keeper) {
  const std::size_t min_leaf = context.options.min_samples_leaf;
  const std::size_t m = pair.projection.size();
  std::vector<std::size_t> left;
  std::vector<std::size_t> right;
  for (std::size_t i = 0; i + 1 < m; ++i) {
    if (pair.projection[i] == pair.projection[i + 1]) {
      continue;
    }
    const double threshold = (pair.projection[i] + pair.projection[i + 1]) * 0.5;
    for (const MissingBranchDirection d1 : first_options) {
      for (const MissingBranchDirection d2 : second_options) {
        const std::array<MissingBranchDirection, 3> sides = missing_sides({d1, d2}, pair.weights);
        left.clear();
        right.clear();
        for (std::size_t j = 0; j < m; ++j) {
          (j <= i ? left : right).push_back(node.rows[pair.sorted[j]]);
        }
        for (std::size_t list = 0; list < 3; ++list) {
          if (sides[list] == MissingBranchDirection::Node) {
            continue;
          }
          std::vector<std::size_t>& side = sides[list] == MissingBranchDirection::Left ? left : right;
          for (const std::uint32_t j : pair.missing[list]) {
            side.push_back(node.rows[j]);
          }
        }
        if (left.size() < min_leaf || right.size() < min_leaf) {
          continue;
        }
        const double gain =
            parent_loss - (regression_loss(context.table, left, context.targets, context.criterion) +
                           regression_loss(context.table, right, context.targets, context.criterion));
        if (std::isfinite(gain)) {
          keeper.offer(gain, ObliqueSplitChoice{pair.pair, pair.weights, {d1, d2}, threshold, gain});
        }
      }
    }
  }
}

// Fewer than 2 * min_samples_leaf rows, without overflowing the product.
bool below_two_leaves(std::size_t rows, std::size_t min_samples_leaf) { return rows / 2 < min_samples_leaf; }

// One task's working space beyond the sweep's, reused from pair to pair.
struct PairWorkspace {
  std::vector<std::uint32_t> complete;
  std::vector<double> first;
  std::vector<double> second;
  PairRows pair;
  tree::ProjectionSortBuffers sort;
  MeanSweepWork sweep;
};

// The choices of one pair, kept as `keep` says (every one when absent), positions counted from the
// pair's first choice.
tree::KeptChoices<ObliqueSplitChoice> collect_pair(const RegressionLearnerContext& context, const NodeRows& node,
                                                   const tree::NodeObliqueValues& values, double parent_loss,
                                                   const tree::FeaturePair& feature_pair,
                                                   std::optional<std::size_t> keep, PairWorkspace& work) {
  const std::span<const double> first_values = values.values(feature_pair[0]);
  const std::span<const double> second_values = values.values(feature_pair[1]);
  const std::span<const std::uint8_t> first_missing = values.missing(feature_pair[0]);
  const std::span<const std::uint8_t> second_missing = values.missing(feature_pair[1]);
  const std::size_t rows = node.rows.size();
  std::vector<std::uint32_t>& complete = work.complete;
  PairRows& pair = work.pair;
  pair.pair = feature_pair;
  tree::split_pair_rows(first_missing.first(rows), second_missing.first(rows), complete, pair.missing);
  if (below_two_leaves(complete.size(), context.options.min_samples_leaf)) {
    return {};
  }
  // The unit direction of the pair: its covariances with the target over the complete rows,
  // unweighted, normalized.
  const std::size_t m = complete.size();
  std::vector<double>& first = work.first;
  std::vector<double>& second = work.second;
  first.resize(m);
  second.resize(m);
  for (std::size_t j = 0; j < m; ++j) {
    first[j] = first_values[complete[j]];
    second[j] = second_values[complete[j]];
  }
  const std::optional<tree::ObliqueWeights> weights =
      tree::covariance_direction(first, second, [&](std::size_t j) { return node.targets[complete[j]]; });
  if (!weights.has_value()) {
    return {};
  }
  pair.weights = *weights;
  if (!tree::sorted_projections(complete, first_values, second_values, pair.weights, pair.projection,
                                pair.sorted, work.sort)) {
    return {};
  }
  // The sorted entries as node positions.
  for (std::uint32_t& entry : pair.sorted) {
    entry = complete[entry];
  }

  const std::vector<MissingBranchDirection> first_options =
      direction_options(!pair.missing[kFirstOnly].empty() || !pair.missing[kBoth].empty());
  const std::vector<MissingBranchDirection> second_options =
      direction_options(!pair.missing[kSecondOnly].empty() || !pair.missing[kBoth].empty());
  if (context.criterion != core::Criterion::Mean) {
    ObliqueKeeper keeper(keep);
    sweep_rows(context, node, pair, parent_loss, first_options, second_options, keeper);
    return std::move(keeper).finish();
  }
  MeanSweepWork& sweep = work.sweep;
  sweep.gains.clear();
  sweep.positions.clear();
  sweep.offered.clear();
  sweep.passed_over.reset();
  sweep.choice_count = 0;
  sweep_mean(context, node, pair, parent_loss, first_options, second_options, keep, sweep);
  tree::KeptChoices<ObliqueSplitChoice> kept;
  kept.full_count = sweep.choice_count;
  std::vector<std::uint32_t>& chosen = sweep.kept;
  if (keep.has_value()) {
    kept.left_out = tree::best_key(tree::select_best_gains_at(sweep.gains, sweep.positions, *keep, chosen,
                                                              sweep.selection),
                                   sweep.passed_over);
  } else {
    chosen.resize(sweep.gains.size());
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      chosen[i] = static_cast<std::uint32_t>(i);
    }
  }
  kept.choices.reserve(chosen.size());
  kept.positions.reserve(chosen.size());
  for (const std::uint32_t i : chosen) {
    const std::size_t c = sweep.offered[i];
    const std::size_t at = sweep.choice_at[c];
    const double threshold = (pair.projection[at] + pair.projection[at + 1]) * 0.5;
    kept.choices.push_back(ObliqueSplitChoice{pair.pair,
                                              pair.weights,
                                              {first_options[sweep.choice_first[c]],
                                               second_options[sweep.choice_second[c]]},
                                              threshold,
                                              sweep.gains[i]});
    kept.positions.push_back(sweep.positions[i]);
  }
  return kept;
}

}  // namespace

tree::KeptChoices<ObliqueSplitChoice> kept_oblique_regression_candidates(const RegressionLearnerContext& context,
                                                                         std::span<const std::size_t> rows,
                                                                         std::span<const tree::FeaturePair> pairs,
                                                                         std::optional<std::size_t> keep,
                                                                         support::Pool* pool) {
  VELTRANE_CHECK(rows.size() <= std::numeric_limits<std::uint32_t>::max(),
                 "a node of " + std::to_string(rows.size()) + " rows is too large for two-feature splits");
  const double parent_loss = regression_loss(context.table, rows, context.targets, context.criterion);
  if (pairs.empty()) {
    return {};
  }
  NodeRows node;
  node.rows = rows;
  node.unit_weights = context.table.has_unit_weights();
  node.targets.reserve(rows.size());
  node.terms.reserve(rows.size());
  for (const std::size_t row : rows) {
    VELTRANE_CHECK(row < context.targets.size(), "row " + std::to_string(row) + " is outside the target list of " +
                                                     std::to_string(context.targets.size()) + " rows");
    const double w = node.unit_weights ? 1.0 : context.table.sample_weight(row);
    const double y = context.targets[row];
    const double wy = w * y;
    node.targets.push_back(y);
    node.terms.push_back({w, wy, y * wy});
  }
  const tree::NodeObliqueValues values(context.table, rows, pairs, pool);
  return tree::collect_kept_by_pair<PairWorkspace>(pairs, pool, [&](const tree::FeaturePair& pair,
                                                                      PairWorkspace& work) {
    return collect_pair(context, node, values, parent_loss, pair, keep, work);
  });
}

std::vector<ObliqueSplitChoice> collect_oblique_regression_candidates(const RegressionLearnerContext& context,
                                                                      std::span<const std::size_t> rows,
                                                                      std::span<const tree::FeaturePair> pairs,
                                                                      support::Pool* pool) {
  return kept_oblique_regression_candidates(context, rows, pairs, std::nullopt, pool).choices;
}

std::vector<StandardSplitChoice> score_oblique_split_choices(const RegressionLearnerContext& context,
                                                             std::span<const std::size_t> rows,
                                                             std::span<const BinarySplitChoice> axis_choices,
                                                             std::span<const std::size_t> candidate_features,
                                                             support::Pool* pool) {
  return kept_oblique_split_choices(context, rows, axis_choices, candidate_features, std::nullopt, pool).choices;
}

tree::KeptChoices<StandardSplitChoice> kept_oblique_split_choices(const RegressionLearnerContext& context,
                                                                  std::span<const std::size_t> rows,
                                                                  std::span<const BinarySplitChoice> axis_choices,
                                                                  std::span<const std::size_t> candidate_features,
                                                                  std::optional<std::size_t> keep,
                                                                  support::Pool* pool) {
  const bool oblique = context.options.split_strategy == core::SplitStrategy::Oblique &&
                       !below_two_leaves(rows.size(), context.options.min_samples_leaf);
  return tree::kept_standard_split_choices(context.table, axis_choices, candidate_features, oblique,
                                           [&](std::span<const tree::FeaturePair> pairs) {
                                             return kept_oblique_regression_candidates(context, rows, pairs, keep,
                                                                                       pool);
                                           });
}

}  // namespace veltrane::regressor
