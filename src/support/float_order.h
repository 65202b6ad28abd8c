#pragma once

#include <compare>
#include <cstdint>

namespace veltrane::support {

// IEEE 754 totalOrder on float64:
// -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN, NaNs ordered among themselves by payload.
// Every comparison of scores and values goes through these, so ties and NaNs never depend on the
// order in which candidates happen to be visited.
std::strong_ordering total_cmp(double a, double b);

bool total_less(double a, double b);

// An integer whose natural order is the total order of the doubles it came from.
std::int64_t total_order_key(double v);

struct TotalLess {
  bool operator()(double a, double b) const { return total_less(a, b); }
};

}  // namespace veltrane::support
