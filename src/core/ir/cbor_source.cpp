/*
 * Holds the out-of-line paths of CborSource: naming a pulled head for refusals, decoding floats
 * and unsigned integers in forms the inline readers do not take, and matching a record key that
 * in-place comparison missed. Inside a straight attempt (`straight_body_`), a semantic tag or an
 * unknown key ends the attempt with an empty Error, so the record is read again by buffering.
 */
#include "core/ir/cbor_source.h"

#include "core/ir/reader.h"

namespace veltrane::ir::reader {

// Names by major type alone, reading nothing past the head: any text is "string", whatever it
// holds.
std::string CborSource::describe_item(const Head& head) {
  switch (head.major) {
    case Major::Unsigned:
      return read_message::integer(head.argument);
    case Major::Negative:
      return read_message::negative_integer(head.argument);
    case Major::Float:
      return read_message::cbor_float(head.float_value);
    case Major::Simple:
      if (head.argument == support::kCborFalse || head.argument == support::kCborTrue) {
        return read_message::boolean(head.argument == support::kCborTrue);
      }
      if (head.argument == support::kCborNull) return "null";
      if (head.argument == support::kCborUndefined) return "undefined";
      return "simple";
    case Major::Text:
      return "string";
    case Major::Bytes:
      return "bytes";
    case Major::Array:
      return "sequence";
    case Major::Map:
      return "map";
    case Major::Tag:
      return "tag";
    case Major::Break:
      return "break";
  }
  // Reached only for a major value outside the enumerators.
  return "item";
}

// Gives the same message decode_unsigned builds for an unsigned head above `max`.
CborSource::Error CborSource::beyond(std::uint64_t value, std::string_view word) const {
  return fail(read_message::invalid_value(read_message::integer(value), word));
}

std::expected<double, CborSource::Error> CborSource::decode_float() {
  auto head = pull_skipping_tags();
  if (!head) return std::unexpected(head.error());
  if (head->major == Major::Float) return head->float_value;
  return std::unexpected(fail(read_message::invalid_type(describe_item(*head), "float")));
}

std::expected<std::uint64_t, CborSource::Error> CborSource::decode_unsigned(std::uint64_t max, std::string_view word) {
  // Each tag that is not a bignum's is passed over by looping, so a chain of tags ends at the
  // first untagged item.
  while (true) {
    auto head = cursor_.pull();
    if (!head) return std::unexpected(head.error());
    if (head->major == Major::Tag) {
      // A buffer refuses every semantic tag, bignums included.
      if (straight_body_) return std::unexpected(Error{});
      if (head->argument != 2 && head->argument != 3) continue;
      auto content = cursor_.pull();
      if (!content) return std::unexpected(content.error());
      // Only a definite byte string after tag 2 or 3 is a bignum; anything else is pushed back and
      // read as the value on the next turn.
      if (content->major != Major::Bytes || !content->definite) {
        cursor_.push(*content);  // not a bignum: the tag is skipped like any other
        continue;
      }
      auto body = cursor_.take(content->argument);
      if (!body) return std::unexpected(body.error());
      std::string_view digits = *body;
      while (!digits.empty() && digits.front() == '\0') digits.remove_prefix(1);
      if (digits.size() > 16) return std::unexpected(fail("bigint too large"));
      if (head->argument == 3) return std::unexpected(fail("unexpected negative integer"));
      if (digits.size() > 8) return std::unexpected(fail("integer too large"));
      std::uint64_t value = 0;
      // Big-endian: bytes 0x01 0x00 give 256.
      for (const char b : digits) value = (value << 8) | static_cast<unsigned char>(b);
      if (value > max) return std::unexpected(beyond(value, word));
      return value;
    }
    if (head->major == Major::Unsigned) {
      if (head->argument > max) {
        return std::unexpected(fail(read_message::invalid_value(read_message::integer(head->argument), word)));
      }
      return head->argument;
    }
    if (head->major == Major::Negative) return std::unexpected(fail("unexpected negative integer"));
    return std::unexpected(fail(read_message::invalid_type(describe_item(*head), "integer")));
  }
}

std::expected<KeyMatch, CborSource::Error> CborSource::decode_key(RecordState& state, const FieldMatcher& matcher) {
  if (state.definite) {
    if (state.entries_left == 0) return KeyMatch{};
    // The entry is counted before its key is read, so a failed key read leaves the count already
    // spent.
    --state.entries_left;
  } else {
    auto head = cursor_.pull();
    if (!head) return std::unexpected(head.error());
    if (head->major == Major::Break) return KeyMatch{};
    cursor_.push(*head);
  }
  // Keys are mostly short ASCII text, taken in place; any other item is decoded whole.
  std::string_view key = cursor_.take_ascii_text();
  // A null data pointer means the next item is not short ASCII text; it is then pulled whole, tags
  // skipped.
  if (key.data() == nullptr) {
    auto head = pull_skipping_tags();
    if (!head) return std::unexpected(head.error());
    auto text = short_string(*head);
    if (!text) return std::unexpected(text.error());
    // An empty optional means a string of indefinite length, one past the scratch size, or an item
    // of another kind.
    if (!*text) return std::unexpected(fail(read_message::invalid_type(describe_item(*head), "str or bytes")));
    key = **text;
  }
  const KeyMatch match = matcher.name(key);
  // A buffer would keep an unknown key's value, which skipping need not be able to hold.
  if (straight_body_ && match.kind == KeyMatch::Kind::Unknown) return std::unexpected(Error{});
  return match;
}

}  // namespace veltrane::ir::reader
