#include "support/float_order.h"

#include <bit>
#include <limits>

namespace veltrane::support {

std::int64_t total_order_key(double v) {
  // Positive doubles already order like their bit patterns; negative ones order backwards, so
  // flipping every bit but the sign turns their magnitude order around while keeping them below
  // all non-negative keys.
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

std::strong_ordering total_cmp(double a, double b) { return total_order_key(a) <=> total_order_key(b); }

bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

}  // namespace veltrane::support
