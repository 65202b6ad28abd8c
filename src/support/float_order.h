#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace veltrane::support {

// IEEE 754 totalOrder on float64:
// -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN, NaNs ordered among themselves by payload.
// Every comparison of scores and values goes through these, so ties and NaNs never depend on the
// order in which candidates happen to be visited. Inline: they sit in the innermost loops.

// An integer whose natural order is the total order of the doubles it came from.
inline std::int64_t total_order_key(double v) {
  // Positive doubles already order like their bit patterns; negative ones order backwards, so
  // flipping every bit but the sign turns their magnitude order around while keeping them below
  // all non-negative keys.
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

inline std::strong_ordering total_cmp(double a, double b) { return total_order_key(a) <=> total_order_key(b); }

inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

struct TotalLess {
  bool operator()(double a, double b) const { return total_less(a, b); }
};

// The position of the largest value in the total order, the first one on ties; 0 for no values.
// Every class choice from a row of probabilities or votes goes through it, so that the plain model,
// the forest and the optimized runtime pick the same class.
inline std::size_t first_max_index(std::span<const double> values) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < values.size(); ++k) {
    if (total_less(values[best], values[k])) {
      best = k;
    }
  }
  return best;
}

}  // namespace veltrane::support
