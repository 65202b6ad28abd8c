#pragma once

// Reading the records of the model package: one generic engine, driven by the field description of
// each record (core/ir/fields.h), over three sources that share one protocol:
//   - JsonSource reads straight from JSON text (records as objects or positional arrays);
//   - CborSource reads straight from CBOR (records as maps only);
//   - BufferedSource reads a BufferedValue (everything inside a tagged record, both encodings).
// A tagged record met while reading straight is buffered whole while its tag is judged; its body,
// and everything inside it, is then read from the buffer. Errors found in a buffer carry only a
// message; the straight source that buffered the record gives them its encoding's form (the JSON
// position just past the record, or a CBOR semantic error without offset).
//
// The order of checks within a record: entries in input order (a bad key, a repeated field or a bad
// value fails at once, a repeated field before its value is read), then the required fields in
// declaration order. The first failure ends the read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ir/buffered_value.h"
#include "core/ir/fields.h"
#include "core/ir/read_message.h"
#include "core/ir/tree_records.h"
#include "support/cbor_cursor.h"
#include "support/check.h"
#include "support/json_cursor.h"
#include "support/utf8.h"

namespace veltrane::ir {

// A refusal found inside a buffered value: a message only.
struct BufferedReadError {
  std::string message;
  bool operator==(const BufferedReadError&) const = default;
};

namespace reader {

// Which record is being read, for its expecting texts.
struct RecordTexts {
  std::string_view union_name{};  // set for a variant body
  std::string_view name{};

  std::string whole() const {
    return union_name.empty() ? read_message::record(name) : read_message::variant_body(union_name, name);
  }
};

enum class RecordForm : std::uint8_t { Map, Sequence };

struct KeyMatch {
  enum class Kind : std::uint8_t { End, Field, Unknown };
  Kind kind = Kind::End;
  std::size_t position = 0;
};

// Matches a key against a record's fields: by name (text or byte-string keys), or by position.
struct FieldMatcher {
  std::optional<std::size_t> (*by_name)(std::string_view);
  std::size_t count;

  KeyMatch name(std::string_view key) const {
    const auto position = by_name(key);
    return position ? KeyMatch{KeyMatch::Kind::Field, *position} : KeyMatch{KeyMatch::Kind::Unknown, 0};
  }
  KeyMatch position(std::uint64_t key) const {
    return key < count ? KeyMatch{KeyMatch::Kind::Field, static_cast<std::size_t>(key)}
                       : KeyMatch{KeyMatch::Kind::Unknown, 0};
  }
};

template <class T, class Source>
std::expected<T, typename Source::Error> read_value(Source& source, UnsignedName name = UnsignedName::MachineWord);

template <TaggedUnion U>
std::string unknown_tag(std::string_view bytes) {
  constexpr auto tags = variant_tags<U>();
  return read_message::unknown_variant(support::lossy_utf8(bytes), tags);
}

// ---- Buffered values -----------------------------------------------------------------------

class BufferedSource;

template <TaggedUnion U>
std::expected<U, BufferedReadError> read_variant_body(std::size_t index, BufferedSource& body);

class BufferedSource {
 public:
  using Error = BufferedReadError;
  using Kind = BufferedValue::Kind;

  struct RecordState {
    std::size_t index = 0;  // entries or elements taken so far
  };

  BufferedSource(BufferedValue& value, Encoding origin) : value_(&value), origin_(origin) {}

  BufferedValue& value() const { return *value_; }
  Error fail(std::string message) const { return {std::move(message)}; }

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
    if (v.kind == Kind::Text) return std::move(v.bytes);
    if (v.kind == Kind::Bytes) {
      if (!support::valid_utf8(v.bytes)) return std::unexpected(fail(read_message::invalid_value("byte array", "a string")));
      return std::move(v.bytes);
    }
    return std::unexpected(wrong_type("a string"));
  }

  std::expected<bool, Error> read_bool() const {
    if (value_->kind == Kind::Boolean) return value_->boolean;
    return std::unexpected(wrong_type("a boolean"));
  }

  std::expected<bool, Error> take_none() const { return value_->kind == Kind::None || value_->kind == Kind::Unit; }

  template <class T>
  std::expected<std::vector<T>, Error> read_list(UnsignedName name) const {
    if (value_->kind != Kind::Sequence) return std::unexpected(wrong_type("a sequence"));
    std::vector<T> out;
    out.reserve(reservation(value_->items.size(), sizeof(T), value_->items.size()));
    for (BufferedValue& element : value_->items) {
      BufferedSource from(element, origin_);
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
      for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
        BufferedValue& key = v.items[i];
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
    if (state.index >= value_->size()) return KeyMatch{};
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
  std::expected<void, Error> before_value() const { return {}; }
  std::expected<void, Error> skip_value() const { return {}; }

  // The value of the entry or element just taken.
  BufferedSource value_source(const RecordState& state) const {
    const std::size_t at = value_->kind == Kind::Map ? 2 * state.index - 1 : state.index - 1;
    return BufferedSource(value_->items[at], origin_);
  }

  std::expected<bool, Error> next_element(RecordState& state, std::size_t) const {
    if (state.index >= value_->items.size()) return false;
    ++state.index;
    return true;
  }
  std::expected<void, Error> finish_positional(RecordState&, std::size_t count) const {
    const std::size_t total = value_->items.size();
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

// ---- Straight from JSON text -----------------------------------------------------------------

class JsonSource {
 public:
  using Error = support::JsonReadError;

  struct RecordState {
    bool first = true;
  };

  explicit JsonSource(support::JsonCursor& cursor) : cursor_(cursor) {}

  support::JsonCursor& cursor() { return cursor_; }
  Error fail(std::string message) const { return cursor_.error_consumed(std::move(message)); }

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

  template <class T>
  std::expected<std::vector<T>, Error> read_list(UnsignedName name) {
    const auto c = cursor_.peek();
    if (!c || *c != '[') return std::unexpected(wrong_type("a sequence"));
    if (auto ok = cursor_.enter(); !ok) return std::unexpected(ok.error());
    cursor_.advance();
    // A JSON array announces no length: the list grows as elements arrive.
    std::vector<T> out;
    for (bool first = true;; first = false) {
      auto more = cursor_.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto item = read_value<T>(*this, name);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    cursor_.leave();
    return out;
  }

  template <TaggedUnion U>
  std::expected<U, Error> read_tagged() {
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

  // ---- Record protocol ----

  std::expected<RecordForm, Error> open_record(const RecordTexts& texts, RecordState&) {
    const auto c = cursor_.peek();
    if (!c || (*c != '{' && *c != '[')) return std::unexpected(wrong_type(texts.whole()));
    if (auto ok = cursor_.enter(); !ok) return std::unexpected(ok.error());
    cursor_.advance();
    return *c == '{' ? RecordForm::Map : RecordForm::Sequence;
  }

  std::expected<KeyMatch, Error> next_key(RecordState& state, const FieldMatcher& matcher) {
    auto more = cursor_.next_entry(state.first);
    state.first = false;
    if (!more) return std::unexpected(more.error());
    if (!*more) return KeyMatch{};
    auto key = cursor_.parse_string();
    if (!key) return std::unexpected(key.error());
    const KeyMatch match = matcher.name(*key);
    cursor_.peek();  // a repeated key is reported where its colon stands
    return match;
  }
  Error duplicate(std::string message) const { return cursor_.error_here(std::move(message)); }
  std::expected<void, Error> before_value() { return cursor_.colon(); }
  std::expected<void, Error> skip_value() { return cursor_.skip_value(); }
  JsonSource& value_source(const RecordState&) { return *this; }

  std::expected<bool, Error> next_element(RecordState&, std::size_t index) { return cursor_.next_element(index == 0); }
  std::expected<void, Error> finish_positional(RecordState&, std::size_t) { return cursor_.close_array_exactly(); }
  void close_record(RecordState&) { cursor_.leave(); }

 private:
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
};

// ---- Straight from CBOR ------------------------------------------------------------------------

class CborSource {
 public:
  using Error = support::CborReadError;
  using Head = support::CborHead;
  using Major = support::CborHead::Major;

  struct RecordState {
    std::uint64_t entries_left = 0;
    bool definite = true;
  };

  explicit CborSource(support::CborCursor& cursor) : cursor_(cursor) {}

  support::CborCursor& cursor() { return cursor_; }
  Error fail(std::string message) const { return Error::semantic(std::move(message)); }

  // How a message names an item read straight from CBOR.
  static std::string describe_item(const Head& head);

  std::expected<std::uint64_t, Error> read_unsigned(std::uint64_t max, std::string_view word);

  std::expected<double, Error> read_float() {
    auto head = pull_skipping_tags();
    if (!head) return std::unexpected(head.error());
    if (head->major == Major::Float) return head->float_value;
    return std::unexpected(fail(read_message::invalid_type(describe_item(*head), "float")));
  }

  std::expected<std::string, Error> read_text() {
    auto head = pull_skipping_tags();
    if (!head) return std::unexpected(head.error());
    if (head->major != Major::Text) return std::unexpected(fail(read_message::invalid_type(describe_item(*head), "string")));
    std::string out;
    if (auto ok = cursor_.read_string(*head, out); !ok) return std::unexpected(ok.error());
    return out;
  }

  std::expected<bool, Error> read_bool() {
    auto head = pull_skipping_tags();
    if (!head) return std::unexpected(head.error());
    if (head->is_simple(support::kCborFalse)) return false;
    if (head->is_simple(support::kCborTrue)) return true;
    return std::unexpected(Error::semantic("expected bool", head->offset));
  }

  // Null and undefined are none only untagged: a tag in front makes the item a value.
  std::expected<bool, Error> take_none() {
    auto head = cursor_.pull();
    if (!head) return std::unexpected(head.error());
    if (head->is_simple(support::kCborNull) || head->is_simple(support::kCborUndefined)) return true;
    cursor_.push(*head);
    return false;
  }

  template <class T>
  std::expected<std::vector<T>, Error> read_list(UnsignedName name) {
    auto head = pull_skipping_tags();
    if (!head) return std::unexpected(head.error());
    if (head->major == Major::Bytes) return read_byte_list<T>(*head, name);
    if (head->major != Major::Array) return std::unexpected(fail(read_message::invalid_type(describe_item(*head), "array")));
    if (auto ok = cursor_.enter(); !ok) return std::unexpected(ok.error());
    std::vector<T> out;
    if (head->definite) {
      out.reserve(reservation(head->argument, sizeof(T), cursor_.remaining()));
      for (std::uint64_t i = 0; i < head->argument; ++i) {
        auto item = read_value<T>(*this, name);
        if (!item) return std::unexpected(std::move(item.error()));
        out.push_back(std::move(*item));
      }
    } else {
      while (true) {
        auto next = cursor_.pull();
        if (!next) return std::unexpected(next.error());
        if (next->major == Major::Break) break;
        cursor_.push(*next);
        auto item = read_value<T>(*this, name);
        if (!item) return std::unexpected(std::move(item.error()));
        out.push_back(std::move(*item));
      }
    }
    cursor_.leave();
    return out;
  }

  template <TaggedUnion U>
  std::expected<U, Error> read_tagged() {
    const std::string expected = read_message::tagged_union(U::kName);
    auto head = cursor_.pull();
    if (!head) return std::unexpected(head.error());
    if (head->major == Major::Tag) {
      if (auto ok = cursor_.enter(); !ok) return std::unexpected(ok.error());
      auto name = name_tagged_item(cursor_, *head);
      if (!name) return std::unexpected(name.error());
      return std::unexpected(fail(read_message::invalid_type(*name, expected)));
    }
    if (head->major != Major::Map && head->major != Major::Array) {
      // Named as a buffer would hold it; items a buffer refuses report that refusal.
      auto value = buffer_cbor_value(cursor_, *head);
      if (!value) return std::unexpected(value.error());
      return std::unexpected(fail(read_message::invalid_type(describe(*value, Encoding::Cbor), expected)));
    }
    if (auto ok = cursor_.enter(); !ok) return std::unexpected(ok.error());
    const bool is_map = head->major == Major::Map;
    std::optional<std::size_t> variant;
    BufferedValue body = BufferedValue::of_kind(is_map ? BufferedValue::Kind::Map : BufferedValue::Kind::Sequence);
    if (head->definite) {
      const std::uint64_t items = is_map ? (head->argument > UINT64_MAX / 2 ? UINT64_MAX : head->argument * 2) : head->argument;
      body.items.reserve(reservation(items, sizeof(BufferedValue), cursor_.remaining()));
    }
    for (std::uint64_t taken = 0;; ++taken) {
      if (head->definite && taken == head->argument) break;
      auto next = cursor_.pull();
      if (!next) return std::unexpected(next.error());
      if (!head->definite && next->major == Major::Break) break;
      if (!is_map && taken == 0) {
        cursor_.push(*next);
        auto judged = read_tag<U>();
        if (!judged) return std::unexpected(judged.error());
        variant = *judged;
        continue;
      }
      auto item = buffer_cbor_value(cursor_, *next);
      if (!item) return std::unexpected(item.error());
      if (is_map && (item->kind == BufferedValue::Kind::Text || item->kind == BufferedValue::Kind::Bytes) &&
          item->bytes == U::kTagKey) {
        if (variant) return std::unexpected(fail(read_message::duplicate_field(U::kTagKey)));
        auto judged = read_tag<U>();
        if (!judged) return std::unexpected(judged.error());
        variant = *judged;
        continue;
      }
      body.items.push_back(std::move(*item));
      if (is_map) {
        auto value = buffer_cbor_value(cursor_);
        if (!value) return std::unexpected(value.error());
        body.items.push_back(std::move(*value));
      }
    }
    cursor_.leave();
    if (!variant) return std::unexpected(fail(read_message::missing_field(U::kTagKey)));
    BufferedSource from(body, Encoding::Cbor);
    auto result = read_variant_body<U>(*variant, from);
    if (!result) return std::unexpected(fail(std::move(result.error().message)));
    return std::move(*result);
  }

  // ---- Record protocol: maps only ----

  std::expected<RecordForm, Error> open_record(const RecordTexts&, RecordState& state) {
    auto head = pull_skipping_tags();
    if (!head) return std::unexpected(head.error());
    if (head->major != Major::Map) return std::unexpected(fail(read_message::invalid_type(describe_item(*head), "map")));
    if (auto ok = cursor_.enter(); !ok) return std::unexpected(ok.error());
    state.entries_left = head->argument;
    state.definite = head->definite;
    return RecordForm::Map;
  }

  std::expected<KeyMatch, Error> next_key(RecordState& state, const FieldMatcher& matcher);
  Error duplicate(std::string message) const { return fail(std::move(message)); }
  std::expected<void, Error> before_value() { return {}; }
  std::expected<void, Error> skip_value() { return cursor_.skip_value(); }
  CborSource& value_source(const RecordState&) { return *this; }

  std::expected<bool, Error> next_element(RecordState&, std::size_t) {
    VELTRANE_CHECK(false, "a record read straight from CBOR has no positional form");
    return false;
  }
  std::expected<void, Error> finish_positional(RecordState&, std::size_t) {
    VELTRANE_CHECK(false, "a record read straight from CBOR has no positional form");
    return {};
  }
  void close_record(RecordState&) { cursor_.leave(); }

 private:
  std::expected<Head, Error> pull_skipping_tags() {
    while (true) {
      auto head = cursor_.pull();
      if (!head || head->major != Major::Tag) return head;
    }
  }

  // A key or tag value: a text or byte string of definite length that fits the scratch buffer.
  std::expected<std::optional<std::string_view>, Error> short_string(const Head& head) {
    if ((head.major != Major::Text && head.major != Major::Bytes) || !head.definite ||
        head.argument > support::CborCursor::kScratchSize) {
      return std::optional<std::string_view>{};
    }
    auto body = cursor_.take(head.argument);
    if (!body) return std::unexpected(body.error());
    if (head.major == Major::Text && !support::valid_utf8(*body)) return std::unexpected(Error::syntax(head.offset));
    return std::optional<std::string_view>{*body};
  }

  template <TaggedUnion U>
  std::expected<std::size_t, Error> read_tag() {
    auto head = pull_skipping_tags();
    if (!head) return std::unexpected(head.error());
    auto text = short_string(*head);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::unexpected(fail(read_message::invalid_type(describe_item(*head), "str or bytes")));
    if (const auto position = variant_position<U>(**text)) return *position;
    return std::unexpected(fail(unknown_tag<U>(**text)));
  }

  // A byte string where a list stands: one element per byte, each an unsigned integer.
  template <class T>
  std::expected<std::vector<T>, Error> read_byte_list(const Head& head, UnsignedName name) {
    std::string bytes;
    if (auto ok = cursor_.read_string(head, bytes); !ok) return std::unexpected(ok.error());
    std::vector<T> out;
    out.reserve(reservation(bytes.size(), sizeof(T), bytes.size()));
    for (const char b : bytes) {
      BufferedValue element = BufferedValue::unsigned_integer(static_cast<unsigned char>(b));
      BufferedSource from(element, Encoding::Cbor);
      auto item = read_value<T>(from, name);
      if (!item) return std::unexpected(fail(std::move(item.error().message)));
      out.push_back(std::move(*item));
    }
    return out;
  }

  support::CborCursor& cursor_;
};

// ---- The generic engine ----------------------------------------------------------------------

template <DescribedRecord R, class Source>
std::expected<R, typename Source::Error> read_record(Source& source, const RecordTexts& texts) {
  constexpr std::size_t kCount = field_count<R>;
  constexpr auto kKeys = field_keys<R>();
  using Error = typename Source::Error;
  typename Source::RecordState state{};
  auto form = source.open_record(texts, state);
  if (!form) return std::unexpected(std::move(form.error()));

  R record{};
  std::optional<Error> failure;
  const auto read_field = [&](std::size_t position) {
    visit_field_at(record, position, [&](const auto& field, auto& member) {
      using Member = std::remove_cvref_t<decltype(member)>;
      auto&& from = source.value_source(state);
      auto value = read_value<Member>(from, field.unsigned_name);
      if (value) {
        member = std::move(*value);
      } else {
        failure = std::move(value.error());
      }
    });
  };

  if (*form == RecordForm::Map) {
    static constexpr FieldMatcher kMatcher{&field_position<R>, kCount};
    std::array<bool, kCount> seen{};
    while (true) {
      auto key = source.next_key(state, kMatcher);
      if (!key) return std::unexpected(std::move(key.error()));
      if (key->kind == KeyMatch::Kind::End) break;
      if (key->kind == KeyMatch::Kind::Field) {
        if (seen[key->position]) return std::unexpected(source.duplicate(read_message::duplicate_field(kKeys[key->position])));
        seen[key->position] = true;
        if (auto ok = source.before_value(); !ok) return std::unexpected(std::move(ok.error()));
        read_field(key->position);
        if (failure) return std::unexpected(std::move(*failure));
      } else {
        if (auto ok = source.before_value(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = source.skip_value(); !ok) return std::unexpected(std::move(ok.error()));
      }
    }
    source.close_record(state);
    std::optional<std::string_view> missing;
    for_each_field_description<R>([&](const auto& field, std::size_t position) {
      if (!missing && !seen[position] && !field.optional()) missing = field.key;
    });
    if (missing) return std::unexpected(source.fail(read_message::missing_field(*missing)));
    return record;
  }

  for (std::size_t i = 0; i < kCount; ++i) {
    auto more = source.next_element(state, i);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      source.close_record(state);
      return std::unexpected(source.fail(read_message::invalid_length(i, read_message::with_elements(texts.whole(), kCount))));
    }
    read_field(i);
    if (failure) return std::unexpected(std::move(*failure));
  }
  if (auto ok = source.finish_positional(state, kCount); !ok) return std::unexpected(std::move(ok.error()));
  source.close_record(state);
  return record;
}

template <class T, class Source>
std::expected<T, typename Source::Error> read_value(Source& source, UnsignedName name) {
  using Error = typename Source::Error;
  if constexpr (is_optional_v<T>) {
    auto none = source.take_none();
    if (!none) return std::unexpected(std::move(none.error()));
    if (*none) return T{};
    auto value = read_value<typename IsOptional<T>::Value>(source, name);
    if (!value) return std::unexpected(std::move(value.error()));
    return T{std::move(*value)};
  } else if constexpr (std::is_same_v<T, bool>) {
    return source.read_bool();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return source.read_unsigned(std::numeric_limits<std::uint64_t>::max(),
                                name == UnsignedName::Fixed64 ? read_message::kFixed64 : read_message::kMachineWord);
  } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint8_t>) {
    constexpr bool kWide = std::is_same_v<T, std::uint16_t>;
    auto value = source.read_unsigned(std::numeric_limits<T>::max(), kWide ? "u16" : "u8");
    if (!value) return std::unexpected(std::move(value.error()));
    return static_cast<T>(*value);
  } else if constexpr (std::is_same_v<T, double>) {
    return source.read_float();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return source.read_text();
  } else if constexpr (is_list_v<T>) {
    return source.template read_list<typename IsList<T>::Element>(name);
  } else if constexpr (TaggedUnion<T>) {
    return source.template read_tagged<T>();
  } else if constexpr (DescribedRecord<T>) {
    return read_record<T>(source, RecordTexts{{}, T::kName});
  } else {
    static_assert(sizeof(T) == 0, "a field of a type the readers do not know");
    return std::unexpected(Error{});
  }
}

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
      auto fields = read_record<V>(body, RecordTexts{U::kName, V::kName});
      if (!fields) return std::unexpected(std::move(fields.error()));
      out.value = std::move(*fields);
    }
    return out;
  });
}

}  // namespace reader

// ---- Entry points ------------------------------------------------------------------------------

// One value of type T read from a whole JSON text; only whitespace may follow it.
template <class T>
std::expected<T, support::JsonReadError> read_json(std::string_view text) {
  support::JsonCursor cursor(text);
  reader::JsonSource source(cursor);
  auto value = reader::read_value<T>(source);
  if (!value) return value;
  if (auto ok = cursor.finish(); !ok) return std::unexpected(ok.error());
  return value;
}

// One value of type T read from the first CBOR item of `bytes`.
template <class T>
std::expected<T, support::CborReadError> read_cbor(std::span<const std::uint8_t> bytes) {
  support::CborCursor cursor(bytes);
  reader::CborSource source(cursor);
  return reader::read_value<T>(source);
}

// The list of trees of a model section, read straight from the input at the cursor.
std::expected<std::vector<TreeDefinition>, support::JsonReadError> read_tree_definition_list(support::JsonCursor& cursor);
std::expected<std::vector<TreeDefinition>, support::CborReadError> read_tree_definition_list(support::CborCursor& cursor);

}  // namespace veltrane::ir
