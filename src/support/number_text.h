#pragma once

#include <cstddef>
#include <string>

namespace veltrane::support {

// Shortest decimal digits that read back to the same double, written out positionally without an
// exponent: 3.0 -> "3", 1e-7 -> "0.0000001", -0.0 -> "-0", "NaN", "inf", "-inf". Used in messages.
std::string message_number(double v);

// Shortest round-trip form for JSON: 1.0 -> "1.0", 1.5 -> "1.5", 0.001 -> "0.001", 1e16 -> "1e16",
// 1e-7 -> "1e-7", -0.0 -> "-0.0". JSON has no non-finite numbers, so they are written as "null".
std::string json_number(double v);

// The most bytes `write_json_number` writes.
inline constexpr std::size_t kJsonNumberMaxLength = 32;

// The same text written at `out` (room for kJsonNumberMaxLength bytes), without building a string
// of its own: the writers spell every double of a model package through it. Returns its length.
std::size_t write_json_number(char* out, double v);

}  // namespace veltrane::support
