/*
 * Builds the refusal texts that the record readers report. Each function glues fixed wording to
 * its arguments through join. The found-value functions also format or escape the value they name.
 * No state is kept between calls, and each call returns a new string.
 */
#include "core/ir/read_message.h"

#include <initializer_list>

#include "support/number_text.h"

namespace veltrane::ir::read_message {
namespace {

// Appends the pieces in order (building by appends also keeps clear of a false -Wrestrict report
// that GCC 12 gives for a literal prefixed to a std::string).
std::string join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) out.append(piece);
  return out;
}

}  // namespace

std::string invalid_type(std::string_view found, std::string_view expected) {
  return join({"invalid type: ", found, ", expected ", expected});
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return join({"invalid value: ", found, ", expected ", expected});
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return join({"invalid length ", std::to_string(length), ", expected ", expected});
}

std::string missing_field(std::string_view name) { return join({"missing field `", name, "`"}); }

std::string duplicate_field(std::string_view name) { return join({"duplicate field `", name, "`"}); }

std::string unknown_variant(std::string_view value, std::span<const std::string_view> variants) {
  std::string out = join({"unknown variant `", value, "`, expected "});
  // Only exactly two variants read as "`a` or `b`". Any other count takes the "one of" list: one
  // variant gives "expected one of `a`", and none leaves "expected one of " with nothing after it.
  if (variants.size() == 2) {
    out += join({"`", variants[0], "` or `", variants[1], "`"});
    return out;
  }
  out += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += ", ";
    out += join({"`", variants[i], "`"});
  }
  return out;
}

std::string record(std::string_view name) { return join({"struct ", name}); }

std::string variant_body(std::string_view union_name, std::string_view variant) {
  return join({"struct variant ", union_name, "::", variant});
}

std::string with_elements(std::string_view whole, std::size_t count) {
  // The singular is used only for a count of exactly 1. So 1 gives "X with 1 element", and 0 gives
  // "X with 0 elements".
  return join({whole, " with ", std::to_string(count), count == 1 ? " element" : " elements"});
}

std::string elements_in_sequence(std::size_t count) {
  return join({std::to_string(count), count == 1 ? " element in sequence" : " elements in sequence"});
}

std::string tagged_union(std::string_view name) { return join({"internally tagged enum ", name}); }

std::string variant_index(std::size_t count) { return join({"variant index 0 <= i < ", std::to_string(count)}); }

std::string integer(std::uint64_t value) { return join({"integer `", std::to_string(value), "`"}); }

std::string integer(std::int64_t value) { return join({"integer `", std::to_string(value), "`"}); }

std::string negative_integer(std::uint64_t n) {
  // -1 - n reaches -2^64, one past what a signed 64-bit integer holds.
  const unsigned __int128 magnitude = static_cast<unsigned __int128>(n) + 1;
  std::string digits;
  unsigned __int128 rest = magnitude;
  // Each pass peels off the lowest decimal digit and inserts it at the front, so the digits come
  // out most significant first. For example, n = 4 gives magnitude 5 and the text "integer `-5`".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
    rest /= 10;
  } while (rest != 0);
  return join({"integer `-", digits, "`"});
}

std::string boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string json_float(double value) { return join({"floating point `", support::json_number(value), "`"}); }

std::string cbor_float(double value) {
  std::string digits = support::message_number(value);
  // The non-finite spellings are matched as text, so they never get ".0". A finite result with no
  // point, such as "3", becomes "3.0", while "2.5" stays as it is.
  const bool finite = digits != "NaN" && digits != "inf" && digits != "-inf";
  if (finite && digits.find('.') == std::string::npos) digits += ".0";
  return join({"floating point `", digits, "`"});
}

std::string string_value(std::string_view text) {
  std::string out = "string \"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10) out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
          out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
          out.push_back('}');
        } else {
          // Bytes of 0x80 and above are copied unchanged, so multi-byte UTF-8 sequences pass
          // through byte for byte.
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace veltrane::ir::read_message
