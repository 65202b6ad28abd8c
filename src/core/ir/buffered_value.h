#pragma once

// BufferedValue: the generic value tree into which a tagged record is read whole before its tag
// is judged and its body read. Buffering changes and checks nothing: a map keeps repeated keys,
// keys of every kind and keys no record knows, in input order.
//
// Both buffering routines are iterative, and every array, object or map they open takes a level of
// their cursor's nesting budget, so the depth of a buffered value (and of its destruction) is
// bounded by that budget.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "support/cbor_cursor.h"
#include "support/json_cursor.h"

namespace veltrane::ir {

// Which encoding a buffered value came from: it decides how a float is named in messages.
enum class Encoding : std::uint8_t { Json, Cbor };

struct BufferedValue {
  enum class Kind : std::uint8_t {
    Boolean,
    Unsigned,
    Signed,
    Float,
    Text,
    Bytes,
    None,  // CBOR null and undefined
    Unit,  // JSON null
    Sequence,
    Map,
  };

  Kind kind = Kind::Unit;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
  std::string bytes{};                // Text and Bytes
  std::vector<BufferedValue> items{};  // Sequence elements; Map keys and values in turn

  static BufferedValue of_kind(Kind kind) {
    BufferedValue v;
    v.kind = kind;
    return v;
  }
  static BufferedValue unsigned_integer(std::uint64_t value) {
    BufferedValue v = of_kind(Kind::Unsigned);
    v.unsigned_value = value;
    return v;
  }

  // Number of map entries or sequence elements.
  std::size_t size() const { return kind == Kind::Map ? items.size() / 2 : items.size(); }
};

// How a message names a buffered value: "integer `7`", "string \"x\"", "Option value", "map".
std::string describe(const BufferedValue& value, Encoding origin);

// Reads one JSON value whole, from the cursor's next byte.
std::expected<BufferedValue, support::JsonReadError> buffer_json_value(support::JsonCursor& cursor);

// Reads one CBOR item whole. Items a buffer cannot hold are refused: a semantic tag anywhere, a
// bignum, a negative integer below -2^63, a simple value other than false, true, null and
// undefined, and a break where an item belongs.
std::expected<BufferedValue, support::CborReadError> buffer_cbor_value(support::CborCursor& cursor);
// The same, with the first head already pulled.
std::expected<BufferedValue, support::CborReadError> buffer_cbor_value(support::CborCursor& cursor,
                                                                       const support::CborHead& first);

// How a message names an item behind a semantic tag that is not skipped: a bignum (tag 2 or 3 over
// at most 16 bytes) as "integer `n` as u128" / "integer `n` as i128", any other tag as "enum".
// The tag's own head has been pulled; a bignum's bytes are consumed.
std::expected<std::string, support::CborReadError> name_tagged_item(support::CborCursor& cursor,
                                                                   const support::CborHead& tag);

// Room to reserve for `announced` elements of `element_size` bytes: never more than 1 MiB, and
// never more elements than `available` (the input bytes left, each element taking at least one).
std::size_t reservation(std::uint64_t announced, std::size_t element_size, std::size_t available);

}  // namespace veltrane::ir
