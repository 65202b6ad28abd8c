#pragma once

// Reading straight from CBOR: records as maps only (keys text or byte strings of at most the
// scratch size), semantic tags skipped in front of values, a byte string accepted where a list
// stands, tagged records buffered whole while their tag is judged. Refusals are semantic errors
// without offset, except the decoder's own "expected bool" and syntax errors.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ir/buffered_source.h"
#include "support/cbor_cursor.h"
#include "support/check.h"

namespace veltrane::ir::reader {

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
}  // namespace veltrane::ir::reader
