#include "support/cbor_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "support/large_pages.h"

namespace veltrane::support {

namespace {

// Half-precision bits back to a double, exactly (every half value is a double).
double half_to_double(std::uint16_t half) {
  const std::uint64_t sign = static_cast<std::uint64_t>(half >> 15) << 63;
  const int exponent = (half >> 10) & 0x1F;
  const std::uint64_t mantissa = half & 0x3FF;
  if (exponent == 0x1F) {
    // Infinity or NaN: the 10 payload bits sit at the top of the double's 52.
    return std::bit_cast<double>(sign | (std::uint64_t{0x7FF} << 52) | (mantissa << 42));
  }
  if (exponent == 0) {
    // Zero or subnormal: mantissa × 2^-24, exact in a double.
    const double magnitude = static_cast<double>(mantissa) * 0x1p-24;
    return std::bit_cast<double>(sign | std::bit_cast<std::uint64_t>(magnitude));
  }
  return std::bit_cast<double>(sign | (static_cast<std::uint64_t>(exponent - 15 + 1023) << 52) | (mantissa << 42));
}

}  // namespace

bool to_half_exactly(double value, std::uint16_t& half) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000);
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  std::uint16_t candidate = 0;
  if (exponent == 0x7FF) {
    candidate = static_cast<std::uint16_t>(sign | 0x7C00 | (mantissa >> 42));
  } else if (exponent == 0) {
    candidate = sign;  // only a zero fits; a double subnormal is far below every half
  } else {
    const int unbiased = exponent - 1023;
    if (unbiased > 15) {
      return false;
    }
    if (unbiased >= -14) {
      const auto biased = static_cast<std::uint64_t>(unbiased + 15);  // 1..30
      candidate = static_cast<std::uint16_t>(sign | (biased << 10) | (mantissa >> 42));
    } else if (unbiased >= -24) {
      // A half subnormal: (1.mantissa) × 2^unbiased = m × 2^-24 with m below 1024.
      const std::uint64_t full = (std::uint64_t{1} << 52) | mantissa;
      const int shift = 52 - (unbiased + 24);
      candidate = static_cast<std::uint16_t>(sign | (full >> shift));
    } else {
      return false;
    }
  }
  // Any bit the half dropped shows as a difference here.
  if (std::bit_cast<std::uint64_t>(half_to_double(candidate)) != bits) {
    return false;
  }
  half = candidate;
  return true;
}

namespace {

void put_big_endian(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    *at++ = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace

void CborWriter::grow(std::size_t n) {
  std::vector<std::uint8_t> larger;
  larger.reserve(std::max({out_.size() * 2, used_ + n, std::size_t{128}}));
  prefer_large_pages(larger.data(), larger.capacity());
  larger.assign(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(used_));
  larger.resize(larger.capacity());
  out_ = std::move(larger);
}

void CborWriter::long_head(std::uint8_t type, std::uint64_t argument) {
  std::uint8_t* at = room(9);
  if (argument <= 0xFF) {
    at[0] = type | 24;
    at[1] = static_cast<std::uint8_t>(argument);
    used_ += 2;
  } else if (argument <= 0xFFFF) {
    at[0] = type | 25;
    put_big_endian(at + 1, argument, 2);
    used_ += 3;
  } else if (argument <= 0xFFFFFFFF) {
    at[0] = type | 26;
    put_big_endian(at + 1, argument, 4);
    used_ += 5;
  } else {
    at[0] = type | 27;
    put_big_endian(at + 1, argument, 8);
    used_ += 9;
  }
}

void CborWriter::float64(double value) {
  std::uint8_t* at = room(9);
  std::uint16_t half = 0;
  if (to_half_exactly(value, half)) {
    at[0] = 0xF9;
    put_big_endian(at + 1, half, 2);
    used_ += 3;
    return;
  }
  // The single-precision form keeps the value when converting there and back changes no bit (a
  // NaN converts with its payload's top bits, so a payload that needs more fails this test). A
  // finite value beyond the float range is not converted at all.
  const bool in_single_range =
      !std::isfinite(value) || std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max());
  const auto single = in_single_range ? static_cast<float>(value) : 0.0F;
  if (in_single_range &&
      std::bit_cast<std::uint64_t>(static_cast<double>(single)) == std::bit_cast<std::uint64_t>(value)) {
    at[0] = 0xFA;
    put_big_endian(at + 1, std::bit_cast<std::uint32_t>(single), 4);
    used_ += 5;
    return;
  }
  at[0] = 0xFB;
  put_big_endian(at + 1, std::bit_cast<std::uint64_t>(value), 8);
  used_ += 9;
}

}  // namespace veltrane::support
