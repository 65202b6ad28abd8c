/*
 * head is the one encoder behind the integer, string, array, map and tag builders. It puts the
 * major type in the top three bits and the argument either inline or in a big-endian field that
 * follows. append_cbor walks a BufferedValue recursively and maps each kind onto these builders.
 * cbor_of_json first parses the JSON into such a value with buffer_json_value.
 */
#pragma once

// Building CBOR input for reader tests: item heads and strings by hand, and whole values from JSON
// text (objects become maps with text keys, integers CBOR integers, fractions double floats,
// null the simple value null).

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/ir/buffered_value.h"
#include "support/check.h"
#include "support/json_cursor.h"

namespace veltrane::ir::testing {

using Bytes = std::vector<std::uint8_t>;

// Arguments below 24 sit in the low five bits of the single head byte. Larger ones take the
// smallest of 1, 2, 4 or 8 trailing bytes, flagged by additional info 24 to 27. For example,
// head(0, 500) needs two bytes and gives 0x19, 0x01, 0xF4.
inline Bytes head(std::uint8_t major, std::uint64_t argument) {
  Bytes out;
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (argument < 24) {
    out.push_back(static_cast<std::uint8_t>(m | argument));
  } else {
    int n = argument <= 0xFF ? 1 : argument <= 0xFFFF ? 2 : argument <= 0xFFFFFFFFull ? 4 : 8;
    out.push_back(static_cast<std::uint8_t>(m | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27)));
    // Writes the most significant byte first, as CBOR requires.
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes raw(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

inline Bytes uint(std::uint64_t v) { return head(0, v); }
inline Bytes neg(std::uint64_t n) { return head(1, n); }  // -1 - n
inline Bytes text(std::string_view s) {
  Bytes out = head(3, s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
inline Bytes bytes(std::string_view s) {
  Bytes out = head(2, s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
inline Bytes array(std::uint64_t n) { return head(4, n); }
inline Bytes map(std::uint64_t n) { return head(5, n); }
inline Bytes tag(std::uint64_t n) { return head(6, n); }
// 0xFB is major type 7 with additional info 27, the head of a double-precision float. The IEEE
// bits follow big-endian.
inline Bytes f64(double v) {
  Bytes out{0xFB};
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return out;
}
// 0xF6 is the CBOR simple value null. append_cbor likewise writes 0xF5 and 0xF4 for true and
// false.
inline Bytes null() { return {0xF6}; }

inline void append_cbor(Bytes& out, const BufferedValue& v) {
  using Kind = BufferedValue::Kind;
  const auto add = [&](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
  switch (v.kind) {
    case Kind::Boolean: out.push_back(v.boolean ? 0xF5 : 0xF4); break;
    case Kind::Unsigned: add(uint(v.unsigned_value)); break;
    // A negative integer v is written as argument -1 - v, so -3 becomes neg(2). The subtraction
    // happens in signed arithmetic before the cast.
    case Kind::Signed: add(neg(static_cast<std::uint64_t>(-1 - v.signed_value))); break;
    case Kind::Float: add(f64(v.float_value)); break;
    case Kind::Text: add(text(v.bytes)); break;
    case Kind::Bytes: add(bytes(v.bytes)); break;
    case Kind::None:
    // None and Unit both come out as null, so the two cannot be told apart in the bytes.
    case Kind::Unit: out.push_back(0xF6); break;
    case Kind::Sequence:
      add(array(v.items.size()));
      for (const auto& item : v.items) append_cbor(out, item);
      break;
    case Kind::Map:
      // A Map's items hold keys and values alternately, so the head counts half the items as
      // pairs, and they are then written in their stored order.
      add(map(v.items.size() / 2));
      for (const auto& item : v.items) append_cbor(out, item);
      break;
  }
}

// The CBOR form of a JSON text.
inline Bytes cbor_of_json(std::string_view json) {
  support::JsonCursor cursor(json);
  auto value = buffer_json_value(cursor);
  // Refuses fixture text that does not parse, quoting the text in the message.
  VELTRANE_CHECK(value.has_value(), "fixture JSON does not parse: " + std::string(json));
  Bytes out;
  append_cbor(out, *value);
  return out;
}

}  // namespace veltrane::ir::testing
