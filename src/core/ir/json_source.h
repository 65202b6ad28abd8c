#pragma once

// Reading straight from JSON text: records as objects or positional arrays, tagged records buffered
// whole while their tag is judged, values of unknown keys skipped without taking nesting levels.
// Every refusal carries the cursor's line and column.
//
// A tagged record in the form the writers give it (an object whose first entry is the tag, and
// inside it only known keys, each once, and objects) is read straight from the text instead, which
// takes the same values as reading it from a buffer without making one. Anything else met on the
// way (another shape, an unknown or repeated key, a missing field, a refused value) gives the
// attempt up cheaply, and the record is read again from its first byte by buffering, which then
// decides what it holds and what refusal to report. A straight attempt takes exactly the nesting
// levels buffering would, and it never goes back inside itself, so a record is read at most twice.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ir/buffered_source.h"
#include "support/json_cursor.h"

namespace veltrane::ir::reader {

class JsonSource {
 public:
  using Error = support::JsonReadError;

  struct RecordState {
    bool first = true;
  };

  explicit JsonSource(support::JsonCursor& cursor) : cursor_(cursor) {}

  support::JsonCursor& cursor() { return cursor_; }
  // Inside a straight attempt a refusal only ends the attempt: it is not positioned, as that costs
  // a count of the lines before it.
  Error fail(std::string message) const {
    if (straight_body_) return Error{};
    return cursor_.error_consumed(std::move(message));
  }

  std::expected<std::uint64_t, Error> read_unsigned(std::uint64_t max, std::string_view word) {
    const auto c = cursor_.peek();
    if (!c || (*c != '-' && !(*c >= '0' && *c <= '9'))) return std::unexpected(wrong_type(word));
    auto number = cursor_.parse_number();
    if (!number) return std::unexpected(number.error());
    switch (number->kind) {
      case support::JsonNumber::Kind::Unsigned:
        if (number->unsigned_value > max) {
          return std::unexpected(fail(read_message::invalid_value(read_message::integer(number->unsigned_value), word)));
        }
        return number->unsigned_value;
      case support::JsonNumber::Kind::Signed:
        return std::unexpected(fail(read_message::invalid_value(read_message::integer(number->signed_value), word)));
      case support::JsonNumber::Kind::Float:
        break;
    }
    return std::unexpected(fail(read_message::invalid_type(read_message::json_float(number->float_value), word)));
  }

  std::expected<double, Error> read_float() {
    const auto c = cursor_.peek();
    if (!c || (*c != '-' && !(*c >= '0' && *c <= '9'))) return std::unexpected(wrong_type("f64"));
    auto number = cursor_.parse_number();
    if (!number) return std::unexpected(number.error());
    return number->as_double();
  }

  std::expected<std::string, Error> read_text() {
    const auto c = cursor_.peek();
    if (!c || *c != '"') return std::unexpected(wrong_type("a string"));
    auto text = cursor_.parse_string();
    if (!text) return std::unexpected(text.error());
    return std::string(*text);
  }

  std::expected<bool, Error> read_bool() {
    const auto c = cursor_.peek();
    if (c && (*c == 't' || *c == 'f')) {
      const bool truth = *c == 't';
      if (auto ok = cursor_.parse_literal(truth ? "true" : "false"); !ok) return std::unexpected(ok.error());
      return truth;
    }
    return std::unexpected(wrong_type("a boolean"));
  }

  std::expected<bool, Error> take_none() {
    const auto c = cursor_.peek();
    if (!c || *c != 'n') return false;
    if (auto ok = cursor_.parse_literal("null"); !ok) return std::unexpected(ok.error());
    return true;
  }

  // Each element is read in place at the end of the list.
  template <class T>
  std::expected<void, Error> read_list_into(std::vector<T>& out, UnsignedName name) {
    const auto c = cursor_.peek();
    if (!c || *c != '[') return std::unexpected(wrong_type("a sequence"));
    if (auto ok = cursor_.enter(); !ok) return std::unexpected(ok.error());
    cursor_.advance();
    // A JSON array announces no length: the list grows as elements arrive.
    for (bool first = true;; first = false) {
      auto more = cursor_.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto ok = read_into(*this, out.emplace_back(), name); !ok) return std::unexpected(std::move(ok.error()));
    }
    cursor_.leave();
    return {};
  }

  template <TaggedUnion U>
  std::expected<void, Error> read_tagged_into(U& out) {
    return read_straight_or_buffered<Error>(
        cursor_, straight_body_, out, [&] { return read_tagged_straight(out); },
        [&] { return read_tagged_buffered<U>(); });
  }

  // ---- Record protocol ----

  std::expected<RecordForm, Error> open_record(const RecordTexts& texts, RecordState&) {
    const auto c = cursor_.peek();
    if (!c || (*c != '{' && *c != '[')) return std::unexpected(wrong_type(texts.whole()));
    if (straight_body_ && *c == '[') return std::unexpected(Error{});
    if (auto ok = cursor_.enter(); !ok) return std::unexpected(ok.error());
    cursor_.advance();
    return *c == '{' ? RecordForm::Map : RecordForm::Sequence;
  }

  std::expected<KeyMatch, Error> next_key(RecordState& state, const FieldMatcher& matcher) {
    auto more = cursor_.next_entry(state.first);
    state.first = false;
    if (!more) return std::unexpected(more.error());
    if (!*more) return KeyMatch{};
    // Records are written in declared order, leaving out absent fields: the keys of the fields after
    // the last one matched are compared in place, and anything else is parsed and matched by name.
    for (std::size_t position = matcher.expected; position < matcher.count; ++position) {
      if (cursor_.take_string(matcher.keys[position])) {
        cursor_.peek();  // a repeated key is reported where its colon stands
        return KeyMatch{KeyMatch::Kind::Field, position};
      }
    }
    auto key = cursor_.parse_string();
    if (!key) return std::unexpected(key.error());
    const KeyMatch match = matcher.name(*key);
    // A buffer would keep an unknown key's value, taking nesting levels that skipping does not.
    if (straight_body_ && match.kind == KeyMatch::Kind::Unknown) return std::unexpected(Error{});
    cursor_.peek();  // a repeated key is reported where its colon stands
    return match;
  }
  Error duplicate(std::string message) const {
    if (straight_body_) return Error{};
    return cursor_.error_here(std::move(message));
  }
  std::expected<void, Error> before_value() { return cursor_.colon(); }
  std::expected<void, Error> skip_value() { return cursor_.skip_value(); }
  JsonSource& value_source(const RecordState&) { return *this; }

  std::expected<bool, Error> next_element(RecordState&, std::size_t index) { return cursor_.next_element(index == 0); }
  std::expected<void, Error> finish_positional(RecordState&, std::size_t) { return cursor_.close_array_exactly(); }
  void close_record(RecordState&) { cursor_.leave(); }

 private:
  // A tagged record as an object whose first entry is its tag, its body read straight on from the
  // next entry.
  template <TaggedUnion U>
  std::expected<void, Error> read_tagged_straight(U& out) {
    const auto c = cursor_.peek();
    if (!c || *c != '{') return std::unexpected(Error{});
    if (auto ok = cursor_.enter(); !ok) return std::unexpected(ok.error());
    cursor_.advance();
    auto more = cursor_.next_entry(true);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(Error{});
    auto key = cursor_.parse_string();
    if (!key) return std::unexpected(key.error());
    if (!same_text(*key, U::kTagKey)) return std::unexpected(Error{});
    if (auto ok = cursor_.colon(); !ok) return std::unexpected(ok.error());
    const auto t = cursor_.peek();
    if (!t || *t != '"') return std::unexpected(Error{});
    auto tag = cursor_.parse_string();
    if (!tag) return std::unexpected(tag.error());
    const std::optional<std::size_t> variant = variant_position<U>(*tag);
    if (!variant) return std::unexpected(Error{});
    return with_variant_type<U>(*variant, [&](auto type) -> std::expected<void, Error> {
      using V = typename decltype(type)::type;
      if constexpr (is_unit_variant<V>) {
        // Entries beside the tag are ignored unread, which only a buffer does.
        auto end = cursor_.next_entry(false);
        if (!end) return std::unexpected(end.error());
        if (*end) return std::unexpected(Error{});
        cursor_.leave();
        out.value.template emplace<V>();
        return {};
      } else {
        RecordState state{.first = false};
        return read_record_fields(*this, RecordTexts{U::kName, V::kName}, state, RecordForm::Map,
                                  out.value.template emplace<V>());
      }
    });
  }

  template <TaggedUnion U>
  std::expected<U, Error> read_tagged_buffered() {
    const auto c = cursor_.peek();
    if (!c || (*c != '{' && *c != '[')) return std::unexpected(wrong_type(read_message::tagged_union(U::kName)));
    if (auto ok = cursor_.enter(); !ok) return std::unexpected(ok.error());
    cursor_.advance();
    std::optional<std::size_t> variant;
    BufferedValue body;
    if (*c == '{') {
      body = BufferedValue::of_kind(BufferedValue::Kind::Map);
      for (bool first = true;; first = false) {
        auto more = cursor_.next_entry(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto key = cursor_.parse_string();
        if (!key) return std::unexpected(key.error());
        if (*key == U::kTagKey) {
          cursor_.peek();
          if (variant) return std::unexpected(cursor_.error_here(read_message::duplicate_field(U::kTagKey)));
          if (auto ok = cursor_.colon(); !ok) return std::unexpected(ok.error());
          auto judged = read_tag<U>();
          if (!judged) return std::unexpected(judged.error());
          variant = *judged;
          continue;
        }
        BufferedValue text = BufferedValue::of_kind(BufferedValue::Kind::Text);
        text.bytes = std::string(*key);
        if (auto ok = cursor_.colon(); !ok) return std::unexpected(ok.error());
        auto value = buffer_json_value(cursor_);
        if (!value) return std::unexpected(value.error());
        body.items.push_back(std::move(text));
        body.items.push_back(std::move(*value));
      }
      cursor_.leave();
      if (!variant) return std::unexpected(fail(read_message::missing_field(U::kTagKey)));
    } else {
      body = BufferedValue::of_kind(BufferedValue::Kind::Sequence);
      for (bool first = true;; first = false) {
        auto more = cursor_.next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (first) {
          auto judged = read_tag<U>();
          if (!judged) return std::unexpected(judged.error());
          variant = *judged;
          continue;
        }
        auto value = buffer_json_value(cursor_);
        if (!value) return std::unexpected(value.error());
        body.items.push_back(std::move(*value));
      }
      cursor_.leave();
      if (!variant) return std::unexpected(fail(read_message::missing_field(U::kTagKey)));
    }
    BufferedSource from(body, Encoding::Json);
    auto result = read_variant_body<U>(*variant, from);
    if (!result) return std::unexpected(fail(std::move(result.error().message)));
    return std::move(*result);
  }

  template <TaggedUnion U>
  std::expected<std::size_t, Error> read_tag() {
    const auto c = cursor_.peek();
    if (!c || *c != '"') return std::unexpected(wrong_type("variant identifier"));
    auto text = cursor_.parse_string();
    if (!text) return std::unexpected(text.error());
    if (const auto position = variant_position<U>(*text)) return *position;
    return std::unexpected(fail(unknown_tag<U>(*text)));
  }

  // A refusal naming the value that stands at the cursor: a container by its bracket, a scalar
  // once parsed (so that malformed input reports its own fault).
  Error wrong_type(std::string_view expected) {
    if (straight_body_) return Error{};
    const auto c = cursor_.peek();
    if (!c) return cursor_.error_consumed("EOF while parsing a value");
    if (*c == '[' || *c == '{') {
      return cursor_.error_here(read_message::invalid_type(*c == '[' ? "sequence" : "map", expected));
    }
    if (!support::JsonCursor::starts_value(*c)) return cursor_.error_here("expected value");
    auto value = buffer_json_value(cursor_);
    if (!value) return value.error();
    return fail(read_message::invalid_type(describe(*value, Encoding::Json), expected));
  }

  support::JsonCursor& cursor_;
  bool straight_body_ = false;  // inside a straight attempt at a tagged record
};
}  // namespace veltrane::ir::reader
