#pragma once

// UTF-8 checks for text that arrives from outside (JSON strings, CBOR text strings and keys), and
// the comparison of such text with the names it is matched against.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace veltrane::support {

// Whether `bytes` is well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);

// How many leading bytes are ASCII (below 0x80), counted eight at a time: names and labels are
// mostly ASCII.
inline std::size_t ascii_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i + 8 <= bytes.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
    i += 8;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

// Whether two short texts (keys, tags, names) hold the same bytes, compared in line, eight bytes
// at a time where there are eight: most are a few bytes long, shorter than a call to the library's
// comparison costs, and it is inlined where it is called. GCC 12 reads the word loads, inlined
// against a name shorter than a word, as reads past the name, though the length test rules them out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
[[gnu::always_inline]] constexpr bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if !consteval {
    if (n >= 8) {
      const auto word = [](const char* at) {
        std::uint64_t w = 0;
        std::memcpy(&w, at, 8);
        return w;
      };
      // The last word may overlap the one before it.
      for (std::size_t i = 0; i + 8 < n; i += 8) {
        if (word(a.data() + i) != word(b.data() + i)) return false;
      }
      return word(a.data() + n - 8) == word(b.data() + n - 8);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
#pragma GCC diagnostic pop

// The bytes as text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace veltrane::support
