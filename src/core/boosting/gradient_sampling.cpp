#include "core/boosting/gradient_sampling.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "support/check.h"
#include "support/float_order.h"
#include "support/rng.h"

namespace veltrane::boosting {

namespace {

// ceil(x) of a non-negative count as an integer, saturating at `limit`.
std::size_t ceil_count(double x, std::size_t limit) {
  const double up = std::ceil(x);
  if (!(up > 0.0)) {
    return 0;
  }
  if (up >= static_cast<double>(limit)) {
    return limit;
  }
  return static_cast<std::size_t>(up);
}

struct RankedRow {
  std::int64_t key = 0;  // total-order key of |g|
  std::size_t row = 0;
};

}  // namespace

std::size_t top_row_count(double top_fraction, std::size_t m) {
  return std::max<std::size_t>(ceil_count(top_fraction * static_cast<double>(m), m), m == 0 ? 0 : 1);
}

std::size_t other_row_count(double other_fraction, std::size_t rest) {
  if (!(other_fraction > 0.0)) {
    return 0;
  }
  return ceil_count(other_fraction * static_cast<double>(rest), rest);
}

StageSample sample_by_gradient(std::span<const std::size_t> stage_rows, std::span<const double> gradients,
                               std::span<const double> hessians, double top_fraction, double other_fraction,
                               std::uint64_t stage_seed, support::Pool* /*pool*/) {
  const std::size_t m = stage_rows.size();
  std::vector<RankedRow> ranked(m);
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t row = stage_rows[i];
    VELTRANE_CHECK(row < gradients.size() && row < hessians.size(),
                   "stage row " + std::to_string(row) + " is outside the gradient and hessian lists");
    ranked[i] = {support::total_order_key(std::fabs(gradients[row])), row};
  }
  // Largest |g| first; equal values by row, lower first. Repeated rows are equal entries.
  std::sort(ranked.begin(), ranked.end(), [](const RankedRow& a, const RankedRow& b) {
    return a.key != b.key ? a.key > b.key : a.row < b.row;
  });

  const std::size_t top = top_row_count(top_fraction, m);
  const std::size_t other = other_row_count(other_fraction, m - top);
  StageSample sample;
  sample.rows.reserve(top + other);
  sample.gradients.reserve(top + other);
  sample.hessians.reserve(top + other);
  for (std::size_t i = 0; i < top; ++i) {
    const std::size_t row = ranked[i].row;
    sample.rows.push_back(row);
    sample.gradients.push_back(gradients[row]);
    sample.hessians.push_back(hessians[row]);
  }
  if (other == 0) {
    return sample;
  }
  std::vector<std::size_t> rest(m - top);
  for (std::size_t i = top; i < m; ++i) {
    rest[i - top] = ranked[i].row;
  }
  auto rng = support::ChaCha12Rng::seed_from_u64(stage_seed ^ kGradientSamplingSalt);
  rng.shuffle(std::span<std::size_t>(rest));
  const double factor = (1.0 - top_fraction) / other_fraction;
  for (std::size_t i = 0; i < other; ++i) {
    const std::size_t row = rest[i];
    sample.rows.push_back(row);
    sample.gradients.push_back(gradients[row] * factor);
    sample.hessians.push_back(hessians[row] * factor);
  }
  return sample;
}

}  // namespace veltrane::boosting
