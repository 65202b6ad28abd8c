/*
 * Buffers one JSON or CBOR value into an in-memory BufferedValue tree, and describes buffered
 * values for error messages. Both buffering functions avoid recursion by keeping a stack of
 * OpenContainer entries. Each loop turn reads one scalar or container head. A finished value is
 * appended to the innermost open container, which closes every container that value completes.
 * Each container that opens calls the cursor's enter, and each one that closes normally calls
 * leave. reservation bounds the up-front vector reservations made here and in the buffered reader,
 * so an announced length cannot reserve far more than the input supports.
 */
#include "core/ir/buffered_value.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/ir/read_message.h"

namespace veltrane::ir {

namespace msg = read_message;
using support::CborHead;
using support::CborReadError;
using support::JsonReadError;

// Example: 10^9 announced items with 100 available reserve 100. With 16-byte elements and plenty
// available, the cap is 2^20 / 16 = 65536. An element size of zero is treated as 1.
std::size_t reservation(std::uint64_t announced, std::size_t element_size, std::size_t available) {
  constexpr std::size_t kMaxReservedBytes = std::size_t{1} << 20;
  const std::uint64_t cap = std::min<std::uint64_t>(kMaxReservedBytes / std::max<std::size_t>(element_size, 1), available);
  return static_cast<std::size_t>(std::min(announced, cap));
}

std::string describe(const BufferedValue& value, Encoding origin) {
  using Kind = BufferedValue::Kind;
  switch (value.kind) {
    case Kind::Boolean:
      return msg::boolean(value.boolean);
    case Kind::Unsigned:
      return msg::integer(value.unsigned_value);
    case Kind::Signed:
      return msg::integer(value.signed_value);
    case Kind::Float:
      // Only floats depend on the origin, because JSON and CBOR float messages are formatted
      // differently.
      return origin == Encoding::Json ? msg::json_float(value.float_value) : msg::cbor_float(value.float_value);
    case Kind::Text:
      return msg::string_value(value.bytes);
    case Kind::Bytes:
      return "byte array";
    case Kind::None:
      return "Option value";
    case Kind::Unit:
      return "null";
    case Kind::Sequence:
      return "sequence";
    case Kind::Map:
      return "map";
  }
  // This is reached only if kind holds a value outside the listed enumerators.
  return "value";
}

namespace {

// One container that is still being filled. items_left is used only when definite is set; JSON and
// indefinite CBOR containers close on their end marker instead.
struct OpenContainer {
  BufferedValue value;
  std::uint64_t items_left = 0;  // CBOR definite containers: keys and values still to come
  bool definite = false;
};

}  // namespace

std::expected<BufferedValue, JsonReadError> buffer_json_value(support::JsonCursor& cursor) {
  using Kind = BufferedValue::Kind;
  std::vector<OpenContainer> open;
  // Called whenever next_entry reports another entry. It stores the key as Text and consumes the
  // colon, so the next loop turn reads that entry's value.
  const auto read_key = [&](BufferedValue& map) -> std::expected<void, JsonReadError> {
    auto key = cursor.parse_string();
    if (!key) return std::unexpected(key.error());
    BufferedValue text = BufferedValue::of_kind(Kind::Text);
    text.bytes = std::string(*key);
    map.items.push_back(std::move(text));
    return cursor.colon();
  };
  while (true) {
    auto c = cursor.peek();
    if (!c) return std::unexpected(cursor.error_consumed("EOF while parsing a value"));
    BufferedValue value;
    bool complete = true;
    if (*c == '[' || *c == '{') {
      const bool is_map = *c == '{';
      if (auto ok = cursor.enter(); !ok) return std::unexpected(ok.error());
      cursor.advance();
      BufferedValue container = BufferedValue::of_kind(is_map ? Kind::Map : Kind::Sequence);
      auto more = is_map ? cursor.next_entry(true) : cursor.next_element(true);
      if (!more) return std::unexpected(more.error());
      // An empty container is finished at once and placed like a scalar. A non-empty one is pushed
      // open, and its first value arrives on the next turn.
      if (*more) {
        if (is_map) {
          if (auto ok = read_key(container); !ok) return std::unexpected(ok.error());
        }
        open.push_back({std::move(container), 0, false});
        complete = false;
      } else {
        cursor.leave();
        value = std::move(container);
      }
    } else if (*c == '"') {
      auto text = cursor.parse_string();
      if (!text) return std::unexpected(text.error());
      value.kind = Kind::Text;
      value.bytes = std::string(*text);
    } else if (*c == 't' || *c == 'f') {
      const bool truth = *c == 't';
      if (auto ok = cursor.parse_literal(truth ? "true" : "false"); !ok) return std::unexpected(ok.error());
      value.kind = Kind::Boolean;
      value.boolean = truth;
    } else if (*c == 'n') {
      if (auto ok = cursor.parse_literal("null"); !ok) return std::unexpected(ok.error());
      value.kind = Kind::Unit;
    } else if (*c == '-' || (*c >= '0' && *c <= '9')) {
      auto number = cursor.parse_number();
      if (!number) return std::unexpected(number.error());
      switch (number->kind) {
        case support::JsonNumber::Kind::Unsigned:
          value.kind = Kind::Unsigned;
          value.unsigned_value = number->unsigned_value;
          break;
        case support::JsonNumber::Kind::Signed:
          value.kind = Kind::Signed;
          value.signed_value = number->signed_value;
          break;
        case support::JsonNumber::Kind::Float:
          value.kind = Kind::Float;
          value.float_value = number->float_value;
          break;
      }
    } else {
      return std::unexpected(cursor.error_here("expected value"));
    }
    // A freshly opened container is still waiting for its first value, so nothing is placed this
    // turn.
    if (!complete) continue;
    // Place the finished value and close every container it completes.
    while (true) {
      // With no container open, the finished value is the whole value being buffered.
      if (open.empty()) return value;
      OpenContainer& top = open.back();
      top.value.items.push_back(std::move(value));
      const bool is_map = top.value.kind == Kind::Map;
      auto more = is_map ? cursor.next_entry(false) : cursor.next_element(false);
      if (!more) return std::unexpected(more.error());
      if (*more) {
        if (is_map) {
          if (auto ok = read_key(top.value); !ok) return std::unexpected(ok.error());
        }
        // Another item follows, and for a map its key is already read, so the next turn reads the
        // item's value.
        break;
      }
      cursor.leave();
      value = std::move(top.value);
      open.pop_back();
    }
  }
}

namespace {

// Builds the decimal digits of a 128-bit value, most significant first. The do-while makes 0 give
// "0".
std::string unsigned128(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace

std::expected<std::string, CborReadError> name_tagged_item(support::CborCursor& cursor, const CborHead& tag) {
  // Tags 2 and 3 are the CBOR bignums. Only a definite byte string of at most 16 bytes fits in 128
  // bits and is named; it is read big-endian.
  if (tag.argument == 2 || tag.argument == 3) {
    auto content = cursor.pull();
    if (!content) return std::unexpected(content.error());
    if (content->major == CborHead::Major::Bytes && content->definite && content->argument <= 16) {
      auto body = cursor.take(content->argument);
      if (!body) return std::unexpected(body.error());
      unsigned __int128 value = 0;
      for (const char b : *body) value = (value << 8) | static_cast<unsigned char>(b);
      if (tag.argument == 2) return "integer `" + unsigned128(value) + "` as u128";
      // -1 - value must fit a signed 128-bit integer.
      if (value >> 127) return std::unexpected(CborReadError::semantic("integer too large"));
      // Example: tag 3 with the single content byte 0x01 names -1 - 1 = -2.
      return "integer `-" + unsigned128(value + 1) + "` as i128";
    }
    // Any other content is pushed back unread, and the tag is then named as an enum.
    cursor.push(*content);
  }
  return std::string("enum");
}

namespace {

// The refusal of a semantic tag met while buffering: bignums name their value, every other tag is
// an enumeration input a buffer cannot take.
CborReadError refuse_tag(support::CborCursor& cursor, const CborHead& tag) {
  auto name = name_tagged_item(cursor, tag);
  if (!name) return name.error();
  if (*name == "enum") return CborReadError::semantic("untagged and internally tagged enums do not support enum input");
  return CborReadError::semantic(msg::invalid_type(*name, "any value"));
}

}  // namespace

std::expected<BufferedValue, CborReadError> buffer_cbor_value(support::CborCursor& cursor) {
  auto head = cursor.pull();
  if (!head) return std::unexpected(head.error());
  return buffer_cbor_value(cursor, *head);
}

// The head the caller already pulled is used as the first item; every later head is pulled from
// the cursor.
std::expected<BufferedValue, CborReadError> buffer_cbor_value(support::CborCursor& cursor, const CborHead& first) {
  using Kind = BufferedValue::Kind;
  std::vector<OpenContainer> open;
  bool use_first = true;
  while (true) {
    CborHead head;
    if (use_first) {
      head = first;
      use_first = false;
    } else {
      auto pulled = cursor.pull();
      if (!pulled) return std::unexpected(pulled.error());
      head = *pulled;
    }
    BufferedValue value;
    bool complete = true;
    switch (head.major) {
      case CborHead::Major::Unsigned:
        value = BufferedValue::unsigned_integer(head.argument);
        break;
      case CborHead::Major::Negative:
        // Only arguments that fit in int64 are kept. An argument of 0 gives -1, and the int64
        // maximum gives the int64 minimum.
        if (head.argument > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::unexpected(CborReadError::semantic(
              msg::invalid_type(msg::negative_integer(head.argument) + " as i128", "any value")));
        }
        value.kind = Kind::Signed;
        value.signed_value = -1 - static_cast<std::int64_t>(head.argument);
        break;
      case CborHead::Major::Float:
        value.kind = Kind::Float;
        value.float_value = head.float_value;
        break;
      case CborHead::Major::Simple:
        if (head.argument == support::kCborFalse || head.argument == support::kCborTrue) {
          value.kind = Kind::Boolean;
          value.boolean = head.argument == support::kCborTrue;
        } else if (head.argument == support::kCborNull || head.argument == support::kCborUndefined) {
          value.kind = Kind::None;
        } else {
          return std::unexpected(CborReadError::semantic("invalid type: simple, expected known simple value"));
        }
        break;
      case CborHead::Major::Bytes:
      case CborHead::Major::Text:
        value.kind = head.major == CborHead::Major::Text ? Kind::Text : Kind::Bytes;
        if (auto ok = cursor.read_string(head, value.bytes); !ok) return std::unexpected(ok.error());
        break;
      case CborHead::Major::Tag:
        // Any semantic tag ends buffering with an error that names what was found.
        if (auto ok = cursor.enter(); !ok) return std::unexpected(ok.error());
        return std::unexpected(refuse_tag(cursor, head));
      case CborHead::Major::Break: {
        // A break closes only an indefinite container, and closes a map only when no key is
        // waiting for its value. A map holding key, value, key is therefore refused.
        const bool closes = !open.empty() && !open.back().definite &&
                            (open.back().value.kind != Kind::Map || open.back().value.items.size() % 2 == 0);
        if (!closes) return std::unexpected(CborReadError::semantic("invalid type: break, expected non-break"));
        cursor.leave();
        value = std::move(open.back().value);
        open.pop_back();
        break;
      }
      case CborHead::Major::Array:
      case CborHead::Major::Map: {
        if (auto ok = cursor.enter(); !ok) return std::unexpected(ok.error());
        const bool is_map = head.major == CborHead::Major::Map;
        BufferedValue container = BufferedValue::of_kind(is_map ? Kind::Map : Kind::Sequence);
        // Map lengths count pairs, so items doubles them, saturating at UINT64_MAX rather than
        // wrapping. Indefinite containers use 0 and never count down.
        const std::uint64_t items =
            !head.definite ? 0 : (is_map ? (head.argument > UINT64_MAX / 2 ? UINT64_MAX : head.argument * 2) : head.argument);
        // A definite empty container is complete at once and is placed like a scalar.
        if (head.definite && items == 0) {
          cursor.leave();
          value = std::move(container);
          break;
        }
        if (head.definite) {
          // The announced length is reserved only up to the remaining input, within the bound
          // reservation applies.
          container.items.reserve(reservation(items, sizeof(BufferedValue), cursor.remaining()));
        }
        open.push_back({std::move(container), items, head.definite});
        complete = false;
        break;
      }
    }
    if (!complete) continue;
    while (true) {
      if (open.empty()) return value;
      OpenContainer& top = open.back();
      top.value.items.push_back(std::move(value));
      // Indefinite containers stay open until a break. A definite one closes when its last item
      // lands, which may in turn complete its parent.
      if (!top.definite || --top.items_left != 0) break;
      cursor.leave();
      value = std::move(top.value);
      open.pop_back();
    }
  }
}

}  // namespace veltrane::ir
