#pragma once

// UTF-8 checks for text that arrives from outside (JSON strings, CBOR text strings and keys).

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane::support {

// Whether `bytes` is well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);

// The bytes as text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace veltrane::support
