#pragma once

// Reading straight from CBOR: records as maps only (keys text or byte strings of at most the
// scratch size), semantic tags skipped in front of values, a byte string accepted where a list
// stands, tagged records buffered whole while their tag is judged. Refusals are semantic errors
// without offset, except the decoder's own "expected bool" and syntax errors.
//
// Externally tagged unions ({variant name: body}) are read straight, without buffering: the body
// of a struct variant is a map of its fields or an array of them in declared order (no tag in
// front of it), a newtype variant's body is its one value. A positional body or a pair must hold
// exactly its count of elements and be of definite length: anything it held beyond would be left
// for the enclosing reader to misread, so it is refused here.
//
// A tagged record in the form the writer gives it (a map whose first entry is the tag, and inside it
// only known keys, each once, maps, arrays, text, floats, unsigned integers and nulls, without a
// semantic tag) is read straight from the bytes instead, which takes the same values as reading it
// from a buffer without making one. Anything else met on the way gives the attempt up, and the
// record is read again from its first byte by buffering, which then decides what it holds and what
// refusal to report. A straight attempt takes exactly the nesting levels buffering would, and it
// never goes back inside itself, so a record is read at most twice.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ir/buffered_source.h"
#include "support/cbor_cursor.h"
#include "support/check.h"

namespace veltrane::ir::reader {

// A refusal as the CBOR source hands it up through the records it reads: one pointer, so that every
// read that succeeds returns without building or destroying a refusal's text. A refusal ends the
// whole read, so the one allocation it takes is paid once. Empty, it is a straight attempt's
// refusal, which is worth nothing.
class CborSourceError {
 public:
  CborSourceError() = default;
  CborSourceError(support::CborReadError error) : detail_(std::make_unique<support::CborReadError>(std::move(error))) {}
  CborSourceError(CborSourceError&&) noexcept = default;
  CborSourceError& operator=(CborSourceError&&) noexcept = default;
  // Copied only on the way out of a failed read.
  CborSourceError(const CborSourceError& other)
      : detail_(other.detail_ ? std::make_unique<support::CborReadError>(*other.detail_) : nullptr) {}
  CborSourceError& operator=(const CborSourceError& other) {
    if (this != &other) *this = CborSourceError(other);
    return *this;
  }
  ~CborSourceError() = default;

  // The refusal itself.
  support::CborReadError take() && { return detail_ ? std::move(*detail_) : support::CborReadError{}; }
  std::string debug() const { return detail_ ? detail_->debug() : support::CborReadError{}.debug(); }

 private:
  std::unique_ptr<support::CborReadError> detail_;
};

class CborSource {
 public:
  using Error = CborSourceError;
  using Head = support::CborHead;
  using Major = support::CborHead::Major;

  struct RecordState {
    std::uint64_t entries_left = 0;
    bool definite = true;
    // The texts of the record being read, which outlive its state: held by address, as copying
    // them into every record's state costs more than the read of a small record's fields.
    const RecordTexts* texts = nullptr;
  };

  explicit CborSource(support::CborCursor& cursor) : cursor_(cursor) {}

  support::CborCursor& cursor() { return cursor_; }
  // Inside a straight attempt a refusal only ends the attempt, so it carries nothing.
  Error fail(std::string message) const {
    if (straight_body_) return Error{};
    return support::CborReadError::semantic(std::move(message));
  }

  // How a message names an item read straight from CBOR.
  static std::string describe_item(const Head& head);

  // The scalars a model is made of are read inline in their common form; every other form, and every
  // refusal, is read out of line.
  [[gnu::always_inline]] std::expected<std::uint64_t, Error> read_unsigned(std::uint64_t max, std::string_view word) {
    if (std::uint64_t value = 0; cursor_.take_unsigned(value)) {
      if (value > max) [[unlikely]] return std::unexpected(beyond(value, word));
      return value;
    }
    return decode_unsigned(max, word);
  }

  [[gnu::always_inline]] std::expected<double, Error> read_float() {
    if (double value = 0.0; cursor_.take_float(value)) return value;
    return decode_float();
  }

  // Short ASCII text, as names and operators are written, is copied straight into `out`.
  std::expected<void, Error> read_text_into(std::string& out) {
    if (const std::string_view text = cursor_.take_ascii_text(); text.data() != nullptr) {
      // A string built from the bytes, its short form made in line, and moved in: cheaper than
      // assigning into the (empty) one in place, which takes the general path of the library.
      out = std::string(text);
      return {};
    }
    auto text = read_text();
    if (!text) return std::unexpected(std::move(text.error()));
    out = std::move(*text);
    return {};
  }

  std::expected<std::string, Error> read_text() {
    if (const std::string_view text = cursor_.take_ascii_text(); text.data() != nullptr) return std::string(text);
    auto head = pull_skipping_tags();
    if (!head) return std::unexpected(head.error());
    if (head->major != Major::Text) return std::unexpected(fail(read_message::invalid_type(describe_item(*head), "string")));
    std::string out;
    if (auto ok = cursor_.read_string(*head, out); !ok) return std::unexpected(ok.error());
    return out;
  }

  [[gnu::always_inline]] std::expected<bool, Error> read_bool() {
    if (const std::optional<std::uint8_t> initial = cursor_.peek_initial(); initial == 0xF4 || initial == 0xF5) {
      cursor_.skip_initial();
      return *initial == 0xF5;
    }
    return decode_bool();
  }
  std::expected<bool, Error> decode_bool() {
    auto head = pull_skipping_tags();
    if (!head) return std::unexpected(head.error());
    if (head->is_simple(support::kCborFalse)) return false;
    if (head->is_simple(support::kCborTrue)) return true;
    return std::unexpected(support::CborReadError::semantic("expected bool", head->offset));
  }

  // Null and undefined are none only untagged: a tag in front makes the item a value.
  [[gnu::always_inline]] std::expected<bool, Error> take_none() {
    // Any item but null and undefined is left in place, to be read (or refused) as the value.
    if (const std::optional<std::uint8_t> initial = cursor_.peek_initial()) {
      const bool none = *initial == 0xF6 || *initial == 0xF7;
      if (none) cursor_.skip_initial();
      return none;
    }
    return take_none_pushed_or_ended();
  }

 private:
  // take_none where a head is put back or no byte remains.
  std::expected<bool, Error> take_none_pushed_or_ended() {
    auto head = cursor_.pull();
    if (!head) return std::unexpected(head.error());
    if (head->is_simple(support::kCborNull) || head->is_simple(support::kCborUndefined)) return true;
    cursor_.push(*head);
    return false;
  }

 public:
  // Each element is read in place at the end of the list.
  template <class T>
  std::expected<void, Error> read_list_into(std::vector<T>& out, UnsignedName name) {
    auto head = pull_skipping_tags();
    if (!head) return std::unexpected(head.error());
    // A buffer holds a byte string as bytes, which no list is read from.
    if (head->major == Major::Bytes && straight_body_) return std::unexpected(Error{});
    if (head->major == Major::Bytes) {
      auto bytes = read_byte_list<T>(*head, name);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      out = std::move(*bytes);
      return {};
    }
    if (head->major != Major::Array) return std::unexpected(fail(read_message::invalid_type(describe_item(*head), "array")));
    if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
    if (head->definite) {
      out.reserve(reservation(head->argument, sizeof(T), cursor_.remaining()));
      for (std::uint64_t i = 0; i < head->argument; ++i) {
        if (auto ok = read_element(out, name); !ok) return std::unexpected(std::move(ok.error()));
      }
    } else {
      while (true) {
        auto next = cursor_.pull();
        if (!next) return std::unexpected(next.error());
        if (next->major == Major::Break) break;
        cursor_.push(*next);
        if (auto ok = read_element(out, name); !ok) return std::unexpected(std::move(ok.error()));
      }
    }
    cursor_.leave();
    return {};
  }

  template <TaggedUnion U>
  std::expected<void, Error> read_tagged_into(U& out) {
    return read_straight_or_buffered<Error>(
        cursor_, straight_body_, out,
        [&] { return read_tagged_straight<U>([&]<class V>(std::type_identity<V>) -> V& { return hold_variant<V>(out); }); },
        [&] { return read_tagged_buffered<U>(); });
  }

 private:
  // One element of a list, read where it is appended. A union's element is appended once its
  // variant is known, holding that variant from the start.
  template <class T>
  std::expected<void, Error> read_element(std::vector<T>& out, UnsignedName name) {
    if constexpr (TaggedUnion<T>) {
      const std::size_t before = out.size();
      return read_straight_or_buffered<Error>(
          cursor_, straight_body_,
          [&] { return read_tagged_straight<T>([&]<class V>(std::type_identity<V>) -> V& { return emplace_holding<V>(out); }); },
          [&] { return read_tagged_buffered<T>(); },
          [&](T&& whole) {
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
            out.push_back(std::move(whole));
          });
    } else if constexpr (ExternallyTaggedUnion<T>) {
      return read_externally_tagged_placed<T>(
          [&]<class V>(std::type_identity<V>) -> V& { return emplace_holding<V>(out); });
    } else {
      return read_into(*this, emplace_default(out), name);
    }
  }

  // A tagged record as a map whose first entry is its tag, its body read straight on from the next
  // entry into the body `place` gives for the variant.
  template <TaggedUnion U, class Place>
  std::expected<void, Error> read_tagged_straight(Place&& place) {
    auto head = cursor_.pull();
    if (!head) return std::unexpected(head.error());
    if (head->major != Major::Map) return std::unexpected(Error{});
    if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
    RecordState state{.entries_left = head->argument, .definite = head->definite, .texts = nullptr};
    auto more = next_entry(state);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(Error{});
    if (!cursor_.take_text(U::kTagKey)) {
      auto key = straight_short_string();
      if (!key) return std::unexpected(key.error());
      if (key->data() == nullptr || !same_text(*key, U::kTagKey)) return std::unexpected(Error{});
    }
    std::optional<std::size_t> variant = take_variant_tag<U>();
    if (!variant) {
      auto tag = straight_short_string();
      if (!tag) return std::unexpected(tag.error());
      if (tag->data() == nullptr) return std::unexpected(Error{});
      variant = variant_position<U>(*tag);
      if (!variant) return std::unexpected(Error{});
    }
    return with_variant_type<U>(*variant, [&](auto type) -> std::expected<void, Error> {
      using V = typename decltype(type)::type;
      if constexpr (is_unit_variant<V>) {
        // Entries beside the tag are ignored unread, which only a buffer does.
        auto end = next_entry(state);
        if (!end) return std::unexpected(end.error());
        if (*end) return std::unexpected(Error{});
        cursor_.leave();
        place(type);
        return {};
      } else {
        const RecordTexts texts{U::kName, V::kName};
        state.texts = &texts;
        return read_record_fields(*this, texts, state, RecordForm::Map, place(type));
      }
    });
  }

  template <TaggedUnion U>
  std::expected<U, Error> read_tagged_buffered() {
    const std::string expected = read_message::tagged_union(U::kName);
    auto head = cursor_.pull();
    if (!head) return std::unexpected(head.error());
    if (head->major == Major::Tag) {
      if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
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
    if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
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

 public:
  // Reads a union stored as {variant name: body}; a bare name is a variant without data, which
  // none of these unions has.
  template <ExternallyTaggedUnion U>
  std::expected<U, Error> read_externally_tagged() {
    U out;
    if (auto ok = read_externally_tagged_into(out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
  }

  // The same, its body read in place into `out`: a list of such unions (the nodes of a stored
  // runtime) is filled without moving each element up through its reader.
  template <ExternallyTaggedUnion U>
  std::expected<void, Error> read_externally_tagged_into(U& out) {
    return read_externally_tagged_placed<U>([&]<class V>(std::type_identity<V>) -> V& { return hold_variant<V>(out); });
  }

  // The same, the body read into the one `place` gives for the variant once its name is known.
  template <ExternallyTaggedUnion U, class Place>
  std::expected<void, Error> read_externally_tagged_placed(Place&& place) {
    // The map of one entry the writer gives is taken by its initial byte; any other head is pulled.
    std::expected<Head, support::CborReadError> head = Head{.major = Major::Map, .argument = 1};
    if (cursor_.peek_initial() == std::optional<std::uint8_t>{0xA1}) {
      cursor_.skip_initial();
    } else {
      head = pull_skipping_tags();
      if (!head) return std::unexpected(head.error());
    }
    const bool bare = head->major == Major::Text;
    if (!bare && !(head->major == Major::Map && head->definite && head->argument == 1)) {
      return std::unexpected(fail(read_message::invalid_type(describe_item(*head), "enum")));
    }
    if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
    // A name as the writer gives it is compared in place; any other is decoded.
    std::optional<std::size_t> index = bare ? std::nullopt : take_variant_tag<U>();
    if (!index) {
      auto named = bare ? variant_name<U>(*head) : read_variant_name<U>();
      if (!named) return std::unexpected(named.error());
      index = *named;
    }
    auto result = with_variant_type<U>(*index, [&](auto type) -> std::expected<void, Error> {
      using V = typename decltype(type)::type;
      if (bare) {
        return std::unexpected(fail(read_message::invalid_type(
            "unit variant", NewtypeVariant<V> ? std::string("newtype variant") : read_message::variant_body(U::kName, V::kName))));
      }
      if constexpr (NewtypeVariant<V>) {
        constexpr const auto& field = std::get<0>(V::kFields);
        return read_into(*this, field.of(place(type)), field.unsigned_name);
      } else {
        const RecordTexts texts{U::kName, V::kName};
        RecordState state{};
        auto form = open_record(texts, state);
        if (!form) return std::unexpected(std::move(form.error()));
        return read_record_fields(*this, texts, state, *form, place(type));
      }
    });
    cursor_.leave();
    return result;
  }

  // An enumeration without data: its bare name, or a map of one entry whose key is the name (the
  // entry's value is passed over).
  template <UnitEnum E>
  std::expected<E, Error> read_unit_enum() {
    auto head = pull_skipping_tags();
    if (!head) return std::unexpected(head.error());
    const bool in_map = head->major == Major::Map && head->definite && head->argument == 1;
    if (head->major != Major::Text && !in_map) {
      return std::unexpected(fail(read_message::invalid_type(describe_item(*head), "enum")));
    }
    if (in_map) {
      if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
      head = pull_skipping_tags();
      if (!head) return std::unexpected(head.error());
    }
    auto text = short_string(*head);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::unexpected(fail(read_message::invalid_type(describe_item(*head), "str or bytes")));
    const std::optional<E> value = unit_enum_value<E>(**text);
    if (!value) {
      return std::unexpected(fail(read_message::unknown_variant(support::lossy_utf8(**text), UnitEnumNames<E>::kNames)));
    }
    if (in_map) {
      if (auto ok = cursor_.skip_value(); !ok) return std::unexpected(ok.error());
      cursor_.leave();
    }
    return *value;
  }

  // Exactly two values: an array of two, or a byte string of two bytes.
  template <class T>
  std::expected<std::array<T, 2>, Error> read_pair(UnsignedName name) {
    static constexpr std::string_view kPair = "an array of length 2";
    auto head = pull_skipping_tags();
    if (!head) return std::unexpected(head.error());
    std::array<T, 2> out{};
    if (head->major == Major::Bytes) {
      std::string bytes;
      if (auto ok = cursor_.read_string(*head, bytes); !ok) return std::unexpected(ok.error());
      if (bytes.size() != 2) return std::unexpected(fail(read_message::invalid_length(bytes.size(), kPair)));
      for (std::size_t i = 0; i < 2; ++i) {
        auto item = byte_element<T>(static_cast<unsigned char>(bytes[i]), name);
        if (!item) return std::unexpected(std::move(item.error()));
        out[i] = std::move(*item);
      }
      return out;
    }
    if (head->major != Major::Array) return std::unexpected(fail(read_message::invalid_type(describe_item(*head), "array")));
    if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
    RecordState state{.entries_left = head->argument, .definite = head->definite, .texts = nullptr};
    for (std::size_t i = 0; i < 2; ++i) {
      auto more = next_element(state, i);
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(fail(read_message::invalid_length(i, kPair)));
      auto item = read_value<T>(*this, name);
      if (!item) return std::unexpected(std::move(item.error()));
      out[i] = std::move(*item);
    }
    if (!head->definite) return std::unexpected(fail(read_message::invalid_type("indefinite-length sequence", kPair)));
    if (state.entries_left != 0) {
      return std::unexpected(fail(read_message::invalid_length(static_cast<std::size_t>(std::min<std::uint64_t>(
                                                                   head->argument, SIZE_MAX)),
                                                               kPair)));
    }
    cursor_.leave();
    return out;
  }

  // ---- Record protocol ----
  // A plain record is a map (tags in front skipped). The body of a struct variant of an externally
  // tagged union (texts with a union name) is a map or an array, with no tag in front.

  [[gnu::always_inline]] std::expected<RecordForm, Error> open_record(const RecordTexts& texts, RecordState& state) {
    state.texts = &texts;
    // A map of fewer than 24 entries, as the writer gives every record, is opened here inline.
    if (const std::optional<std::uint8_t> initial = cursor_.peek_initial(); initial && *initial >= 0xA0 && *initial < 0xB8) {
      cursor_.skip_initial();
      if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
      state.entries_left = *initial - 0xA0u;
      state.definite = true;
      return RecordForm::Map;
    }
    return open_record_any(texts, state);
  }

 private:
  std::expected<RecordForm, Error> open_record_any(const RecordTexts& texts, RecordState& state) {
    if (!texts.union_name.empty()) {
      auto head = cursor_.pull();
      if (!head) return std::unexpected(head.error());
      if (head->major != Major::Map && head->major != Major::Array) {
        auto name = name_body_item(*head);
        if (!name) return std::unexpected(name.error());
        return std::unexpected(fail(read_message::invalid_type(*name, texts.whole())));
      }
      if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
      state.entries_left = head->argument;
      state.definite = head->definite;
      return head->major == Major::Map ? RecordForm::Map : RecordForm::Sequence;
    }
    auto head = pull_skipping_tags();
    if (!head) return std::unexpected(head.error());
    if (head->major != Major::Map) return std::unexpected(fail(read_message::invalid_type(describe_item(*head), "map")));
    if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
    state.entries_left = head->argument;
    state.definite = head->definite;
    return RecordForm::Map;
  }

 public:
  // The end of a map of definite length, where the engine mostly asks, is found in line.
  [[gnu::always_inline]] std::expected<KeyMatch, Error> next_key(RecordState& state, const FieldMatcher& matcher) {
    if (state.definite && state.entries_left == 0) return KeyMatch{};
    return next_key_in_map(state, matcher);
  }
  std::expected<KeyMatch, Error> next_key_in_map(RecordState& state, const FieldMatcher& matcher) {
    // Records are written in declared order, leaving out absent fields: the keys of the fields after
    // the last one matched are compared in place, as their bytes, and anything else is decoded and
    // matched by name.
    if (state.definite) {
      if (state.entries_left == 0) return KeyMatch{};
      for (std::size_t position = matcher.expected; position < matcher.count; ++position) {
        if (cursor_.take_text(matcher.keys[position])) {
          --state.entries_left;
          return KeyMatch{KeyMatch::Kind::Field, position};
        }
      }
    }
    return decode_key(state, matcher);
  }
  // The entry whose key is `key`, in the shortest text form the writer gives it, when it comes next
  // in a map of definite length: the key is taken, its value left to read.
  [[gnu::always_inline]] bool take_key(RecordState& state, std::string_view key) {
    if (!state.definite || state.entries_left == 0 || !cursor_.take_text(key)) return false;
    --state.entries_left;
    return true;
  }
  Error duplicate(std::string message) const { return fail(std::move(message)); }
  // Whether the map has a further entry; the break of an indefinite map is consumed.
  std::expected<bool, Error> next_entry(RecordState& state) { return next_element(state, 0); }
  std::expected<void, Error> before_value() { return {}; }
  std::expected<void, Error> skip_value() { return cursor_.skip_value(); }
  CborSource& value_source(const RecordState&) { return *this; }

  // Whether the array has a further element; the break of an indefinite array is consumed.
  [[gnu::always_inline]] std::expected<bool, Error> next_element(RecordState& state, std::size_t) {
    if (state.definite) {
      if (state.entries_left == 0) return false;
      --state.entries_left;
      return true;
    }
    return next_indefinite_element();
  }
  std::expected<bool, Error> next_indefinite_element() {
    auto head = cursor_.pull();
    if (!head) return std::unexpected(head.error());
    if (head->major == Major::Break) return false;
    cursor_.push(*head);
    return true;
  }
  std::expected<void, Error> finish_positional(RecordState& state, std::size_t count) {
    const std::string expected = read_message::with_elements(state.texts->whole(), count);
    if (!state.definite) return std::unexpected(fail(read_message::invalid_type("indefinite-length sequence", expected)));
    if (state.entries_left != 0) {
      const std::uint64_t total = state.entries_left + count;
      return std::unexpected(fail(read_message::invalid_length(static_cast<std::size_t>(total), expected)));
    }
    return {};
  }
  void close_record(RecordState&) { cursor_.leave(); }

 private:
  std::expected<KeyMatch, Error> decode_key(RecordState& state, const FieldMatcher& matcher);
  // An unsigned integer in any other form than take_unsigned takes: a longer head, behind tags, a bignum.
  std::expected<std::uint64_t, Error> decode_unsigned(std::uint64_t max, std::string_view word);
  // The refusal of an unsigned integer above what its field holds.
  Error beyond(std::uint64_t value, std::string_view word) const;
  // A float in any other form than take_float takes (behind tags), or the refusal of another item.
  std::expected<double, Error> decode_float();

  // A buffer refuses every semantic tag, so a straight attempt gives up at one.
  // The head comes in the cursor's own result, one object returned without a copy: a head copied
  // just after its fields were stored is loaded back before the stores have landed.
  [[gnu::always_inline]] std::expected<Head, support::CborReadError> pull_skipping_tags() {
    std::expected<Head, support::CborReadError> head = cursor_.pull();
    if (head && head->major == Major::Tag) [[unlikely]] skip_tags(head);
    return head;
  }
  void skip_tags(std::expected<Head, support::CborReadError>& head) {
    while (head && head->major == Major::Tag) {
      if (straight_body_) {
        head = std::unexpected(support::CborReadError{});
        break;
      }
      head = cursor_.pull();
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
    if (head.major == Major::Text && !support::valid_utf8(*body)) return std::unexpected(support::CborReadError::syntax(head.offset));
    return std::optional<std::string_view>{*body};
  }

  // A key or tag value met in a straight attempt, as short_string takes it (short ASCII text
  // straight from its bytes); a view without data when the item is of another kind.
  std::expected<std::string_view, Error> straight_short_string() {
    if (const std::string_view text = cursor_.take_ascii_text(); text.data() != nullptr) return text;
    auto head = cursor_.pull();
    if (!head) return std::unexpected(head.error());
    auto text = short_string(*head);
    if (!text) return std::unexpected(text.error());
    return text->value_or(std::string_view{});
  }

  // The variant whose tag text (or name) comes next as its writer gives it, compared in place; none,
  // with nothing consumed, for any other item.
  template <VariantUnion U>
  std::optional<std::size_t> take_variant_tag() {
    std::optional<std::size_t> found;
    // One comparison per variant, each against its tag's constant text.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((cursor_.take_text(variant_tag<VariantAt<U, I>>()) ? (found = I, true) : false) || ...);
    }(std::make_index_sequence<variant_count<U>>{});
    return found;
  }

  // The variant a name of an externally tagged union stands for (the name's head already pulled).
  template <ExternallyTaggedUnion U>
  std::expected<std::size_t, Error> variant_name(const Head& head) {
    auto text = short_string(head);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::unexpected(fail(read_message::invalid_type(describe_item(head), "str or bytes")));
    if (const auto position = variant_position<U>(**text)) return *position;
    return std::unexpected(fail(unknown_tag<U>(**text)));
  }
  template <ExternallyTaggedUnion U>
  std::expected<std::size_t, Error> read_variant_name() {
    if (const std::optional<std::size_t> position = take_variant_tag<U>()) return *position;
    if (const std::string_view text = cursor_.take_ascii_text(); text.data() != nullptr) {
      if (const auto position = variant_position<U>(text)) return *position;
      return std::unexpected(fail(unknown_tag<U>(text)));
    }
    auto head = pull_skipping_tags();
    if (!head) return std::unexpected(head.error());
    return variant_name<U>(*head);
  }

  // How a refusal names an item offered as a struct variant's body (neither map nor array): as a
  // buffer names it, a tag (not skipped) by what it wraps, a negative beyond 64 bits as i128.
  std::expected<std::string, Error> name_body_item(const Head& head) {
    if (head.major == Major::Tag) {
      if (auto ok = enter(); !ok) return std::unexpected(std::move(ok.error()));
      return name_tagged_item(cursor_, head);
    }
    if (head.major == Major::Negative && head.argument > static_cast<std::uint64_t>(INT64_MAX)) {
      return read_message::negative_integer(head.argument) + " as i128";
    }
    auto value = buffer_cbor_value(cursor_, head);
    if (!value) return std::unexpected(value.error());
    return describe(*value, Encoding::Cbor);
  }

  // One byte of a byte string standing for a list or a pair, as an element of type T: a small
  // unsigned integer, which no union accepts.
  template <class T>
  std::expected<T, Error> byte_element(unsigned char byte, UnsignedName name) {
    if constexpr (ExternallyTaggedUnion<T>) {
      return std::unexpected(fail(read_message::invalid_type(read_message::integer(std::uint64_t{byte}),
                                                             "enum " + std::string(T::kName))));
    } else if constexpr (UnitEnum<T>) {
      return std::unexpected(fail(read_message::invalid_type(read_message::integer(std::uint64_t{byte}),
                                                             "enum " + std::string(UnitEnumNames<T>::kName))));
    } else {
      BufferedValue element = BufferedValue::unsigned_integer(byte);
      BufferedSource from(element, Encoding::Cbor);
      auto item = read_value<T>(from, name);
      if (!item) return std::unexpected(fail(std::move(item.error().message)));
      return std::move(*item);
    }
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
      auto item = byte_element<T>(static_cast<unsigned char>(b), name);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }

  // A level of the nesting budget, the refusal built only when none is left.
  [[gnu::always_inline]] std::expected<void, Error> enter() {
    if (!cursor_.take_level()) [[unlikely]] return std::unexpected(support::CborReadError::recursion_limit());
    return {};
  }

  support::CborCursor& cursor_;
  bool straight_body_ = false;  // inside a straight attempt at a tagged record
};
}  // namespace veltrane::ir::reader
