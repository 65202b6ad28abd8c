/*
 * Reads records from a value already held in memory as a BufferedValue tree, through the same
 * record protocol calls the straight readers use: open_record, next_key or next_element,
 * value_source, finish_positional and close_record. Each BufferedSource points at one node, and
 * reading a field or element makes a new source over a child node. That child shares the origin
 * encoding, which decides how floats are described in messages. Several readers move strings and
 * entries out of their node, so a buffered value can be read only once. read_tagged splits a
 * tagged union's tag from its body and hands the body to read_variant_body, which reads the chosen
 * variant's fields through read_record.
 */
#pragma once

// Reading from a BufferedValue: every record inside a tagged record, in both encodings. Keys may be
// texts, byte strings or field positions; a text may be a byte string holding UTF-8; integers are
// floats. A refusal is a message only: the straight source that buffered the value positions it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ir/buffered_value.h"
#include "core/ir/read_protocol.h"

namespace veltrane::ir::reader {

class BufferedSource;

// This is declared ahead because read_tagged calls it from inside the class, before BufferedSource
// is complete.
template <TaggedUnion U>
std::expected<U, BufferedReadError> read_variant_body(std::size_t index, BufferedSource& body);

class BufferedSource {
 public:
  using Error = BufferedReadError;
  using Kind = BufferedValue::Kind;

  // value_source derives the slot of the current child from this count. The count must therefore
  // be advanced before the child's value is read.
  struct RecordState {
    std::size_t index = 0;  // entries or elements taken so far
  };

  // The source holds a pointer, not a copy. The BufferedValue must outlive the source, and the
  // moving readers change it.
  BufferedSource(BufferedValue& value, Encoding origin) : value_(&value), origin_(origin) {}

  BufferedValue& value() const { return *value_; }
  Error fail(std::string message) const { return {std::move(message)}; }

  // Integers of either sign are accepted when they lie in 0..max. For a max of 255, Unsigned 300
  // and Signed -1 are both refused as invalid values, while a Float is refused as the wrong type.
  std::expected<std::uint64_t, Error> read_unsigned(std::uint64_t max, std::string_view word) const {
    const BufferedValue& v = *value_;
    if (v.kind == Kind::Unsigned) {
      if (v.unsigned_value > max) return std::unexpected(fail(read_message::invalid_value(read_message::integer(v.unsigned_value), word)));
      return v.unsigned_value;
    }
    if (v.kind == Kind::Signed) {
      if (v.signed_value < 0 || static_cast<std::uint64_t>(v.signed_value) > max) {
        return std::unexpected(fail(read_message::invalid_value(read_message::integer(v.signed_value), word)));
      }
      return static_cast<std::uint64_t>(v.signed_value);
    }
    return std::unexpected(wrong_type(word));
  }

  // Integers widen to double, so 3 reads as 3.0. Magnitudes beyond 2^53 may round.
  std::expected<double, Error> read_float() const {
    const BufferedValue& v = *value_;
    switch (v.kind) {
      case Kind::Float: return v.float_value;
      case Kind::Unsigned: return static_cast<double>(v.unsigned_value);
      case Kind::Signed: return static_cast<double>(v.signed_value);
      default: return std::unexpected(wrong_type("f64"));
    }
  }

  std::expected<std::string, Error> read_text() const {
    BufferedValue& v = *value_;
    // The bytes are moved out of the node. A second read of the same node no longer sees the text.
    if (v.kind == Kind::Text) return std::move(v.bytes);
    if (v.kind == Kind::Bytes) {
      // A byte string is accepted as text only when it holds valid UTF-8.
      if (!support::valid_utf8(v.bytes)) return std::unexpected(fail(read_message::invalid_value("byte array", "a string")));
      return std::move(v.bytes);
    }
    return std::unexpected(wrong_type("a string"));
  }

  std::expected<bool, Error> read_bool() const {
    if (value_->kind == Kind::Boolean) return value_->boolean;
    return std::unexpected(wrong_type("a boolean"));
  }

  // This never fails. It only reports whether the node is None or Unit and leaves any other node
  // for the caller to read.
  std::expected<bool, Error> take_none() const { return value_->kind == Kind::None || value_->kind == Kind::Unit; }

  template <class T>
  std::expected<std::vector<T>, Error> read_list(UnsignedName name) const {
    if (value_->kind != Kind::Sequence) return std::unexpected(wrong_type("a sequence"));
    std::vector<T> out;
    // The reservation is at most the buffered item count, and at most the byte cap that
    // reservation applies.
    out.reserve(reservation(value_->items.size(), sizeof(T), value_->items.size()));
    for (BufferedValue& element : value_->items) {
      BufferedSource from(element, origin_);
      // The first failing element ends the read, its error is returned, and the elements already
      // read are dropped.
      auto item = read_value<T>(from, name);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }

  // Splits the tag from the rest and reads the chosen variant's body from the rest.
  template <TaggedUnion U>
  std::expected<U, Error> read_tagged() const {
    BufferedValue& v = *value_;
    std::optional<std::size_t> variant;
    BufferedValue body;
    if (v.kind == Kind::Map) {
      body = BufferedValue::of_kind(Kind::Map);
      // The loop walks key-value pairs, so an odd trailing key with no value is never visited.
      // Every entry other than the tag is moved into body in its original order.
      for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
        BufferedValue& key = v.items[i];
        // The tag key matches as either text or a byte string. A second tag entry is refused even
        // when both name the same variant.
        if ((key.kind == Kind::Text || key.kind == Kind::Bytes) && key.bytes == U::kTagKey) {
          if (variant) return std::unexpected(fail(read_message::duplicate_field(U::kTagKey)));
          auto judged = judge_tag<U>(v.items[i + 1]);
          if (!judged) return std::unexpected(std::move(judged.error()));
          variant = *judged;
          continue;
        }
        body.items.push_back(std::move(key));
        body.items.push_back(std::move(v.items[i + 1]));
      }
      if (!variant) return std::unexpected(fail(read_message::missing_field(U::kTagKey)));
    } else if (v.kind == Kind::Sequence) {
      // In sequence form the first element is the tag, and the remaining elements, in order, form
      // the body.
      if (v.items.empty()) return std::unexpected(fail(read_message::missing_field(U::kTagKey)));
      auto judged = judge_tag<U>(v.items.front());
      if (!judged) return std::unexpected(std::move(judged.error()));
      variant = *judged;
      body = BufferedValue::of_kind(Kind::Sequence);
      body.items.reserve(v.items.size() - 1);
      for (std::size_t i = 1; i < v.items.size(); ++i) body.items.push_back(std::move(v.items[i]));
    } else {
      return std::unexpected(wrong_type(read_message::tagged_union(U::kName)));
    }
    BufferedSource from(body, origin_);
    return read_variant_body<U>(*variant, from);
  }

  // The tag value as a buffer may hold it: a text or byte string naming a variant, or a variant's
  // position.
  template <TaggedUnion U>
  std::expected<std::size_t, Error> judge_tag(const BufferedValue& tag) const {
    if (tag.kind == Kind::Text || tag.kind == Kind::Bytes) {
      // A name is looked up among the variant names. An integer must be below the variant count:
      // with three variants, 0..2 are accepted and 3 is refused.
      if (const auto position = variant_position<U>(tag.bytes)) return *position;
      return std::unexpected(fail(unknown_tag<U>(tag.bytes)));
    }
    if (tag.kind == Kind::Unsigned) {
      if (tag.unsigned_value < variant_count<U>) return static_cast<std::size_t>(tag.unsigned_value);
      return std::unexpected(fail(read_message::invalid_value(read_message::integer(tag.unsigned_value),
                                                              read_message::variant_index(variant_count<U>))));
    }
    return std::unexpected(fail(read_message::invalid_type(describe(tag, origin_), "variant identifier")));
  }

  // ---- Record protocol ----

  std::expected<RecordForm, Error> open_record(const RecordTexts& texts, RecordState&) const {
    if (value_->kind == Kind::Map) return RecordForm::Map;
    if (value_->kind == Kind::Sequence) return RecordForm::Sequence;
    return std::unexpected(wrong_type(texts.whole()));
  }

  std::expected<KeyMatch, Error> next_key(RecordState& state, const FieldMatcher& matcher) const {
    // Past the last entry a default KeyMatch is returned rather than an error.
    if (state.index >= value_->size()) return KeyMatch{};
    // Keys sit at even slots: entry i has its key at items[2*i] and its value at items[2*i+1]. The
    // index is advanced here, before the value is read.
    const BufferedValue& key = value_->items[2 * state.index++];
    switch (key.kind) {
      case Kind::Text:
      case Kind::Bytes:
        return matcher.name(key.bytes);
      case Kind::Unsigned:
        return matcher.position(key.unsigned_value);
      default:
        return std::unexpected(fail(read_message::invalid_type(describe(key, origin_), "field identifier")));
    }
  }
  Error duplicate(std::string message) const { return fail(std::move(message)); }
  // Nothing needs advancing or skipping, because value_source indexes the buffered child directly.
  // An unwanted field therefore costs no work.
  std::expected<void, Error> before_value() const { return {}; }
  std::expected<void, Error> skip_value() const { return {}; }

  // The value of the entry or element just taken.
  BufferedSource value_source(const RecordState& state) const {
    // The index was already advanced past the entry, hence the minus one. After the first key,
    // index 1 gives items[1] in a map and items[0] in a sequence.
    const std::size_t at = value_->kind == Kind::Map ? 2 * state.index - 1 : state.index - 1;
    return BufferedSource(value_->items[at], origin_);
  }

  std::expected<bool, Error> next_element(RecordState& state, std::size_t) const {
    // This only counts elements; the element itself is read through value_source.
    if (state.index >= value_->items.size()) return false;
    ++state.index;
    return true;
  }
  std::expected<void, Error> finish_positional(RecordState&, std::size_t count) const {
    const std::size_t total = value_->items.size();
    // Only surplus elements are refused here. A sequence shorter than count passes this check.
    if (total > count) return std::unexpected(fail(read_message::invalid_length(total, read_message::elements_in_sequence(count))));
    return {};
  }
  void close_record(RecordState&) const {}

 private:
  Error wrong_type(std::string_view expected) const {
    return fail(read_message::invalid_type(describe(*value_, origin_), expected));
  }

  BufferedValue* value_;
  Encoding origin_;
};
template <TaggedUnion U>
std::expected<U, BufferedReadError> read_variant_body(std::size_t index, BufferedSource& body) {
  return with_variant_type<U>(index, [&](auto type) -> std::expected<U, BufferedReadError> {
    using V = typename decltype(type)::type;
    U out;
    if constexpr (is_unit_variant<V>) {
      // No fields: map entries are ignored, but nothing may follow the tag in an array.
      const BufferedValue& rest = body.value();
      if (rest.kind == BufferedValue::Kind::Sequence && !rest.items.empty()) {
        return std::unexpected(body.fail(read_message::invalid_length(rest.items.size(), read_message::elements_in_sequence(0))));
      }
      out.value = V{};
    } else {
      // The union and variant names are passed along for the record's messages.
      auto fields = read_record<V>(body, RecordTexts{U::kName, V::kName});
      if (!fields) return std::unexpected(std::move(fields.error()));
      out.value = std::move(*fields);
    }
    return out;
  });
}
}  // namespace veltrane::ir::reader
