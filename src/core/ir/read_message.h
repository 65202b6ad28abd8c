#pragma once

// Every refusal text of the record readers, made in one place. Expecting texts name what a reader
// was reading ("struct NodeStats", "usize", "a sequence"); found-value names say what it met
// ("integer `7`", "string \"x\"", "map").

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::ir::read_message {

// The one word for the unsigned machine-word integer type, and the fixed-width one.
inline constexpr std::string_view kMachineWord = "usize";
inline constexpr std::string_view kFixed64 = "u64";

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `x`, expected `a` or `b`" / "... expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view value, std::span<const std::string_view> variants);

// Expecting texts.
std::string record(std::string_view name);                                       // struct NodeStats
std::string variant_body(std::string_view union_name, std::string_view variant);  // struct variant A::B
std::string with_elements(std::string_view whole, std::size_t count);            // {whole} with N elements
std::string elements_in_sequence(std::size_t count);                             // N elements in sequence
std::string tagged_union(std::string_view name);                                 // internally tagged enum X
std::string variant_index(std::size_t count);                                    // variant index 0 <= i < N

// Found-value names.
std::string integer(std::uint64_t value);
std::string integer(std::int64_t value);
std::string negative_integer(std::uint64_t magnitude_minus_one);  // the CBOR negative -1 - n
std::string boolean(bool value);
// A float as JSON text spells it (exponent form for very large or small values).
std::string json_float(double value);
// A float from CBOR: plain decimal digits, ".0" added when there is no point; NaN, inf, -inf.
std::string cbor_float(double value);
// `string "..."` with quotes, backslashes and control characters escaped.
std::string string_value(std::string_view text);

}  // namespace veltrane::ir::read_message
