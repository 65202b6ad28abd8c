#pragma once

// What the record engine (core/ir/reader.h) asks of a source, and the pieces the three sources
// share. A source provides:
//   - scalar reads: read_unsigned(max, word), read_float(), read_text(), read_bool(), and
//     take_none() for an optional value;
//   - read_list<T>(name) and read_tagged<U>(), which call read_value for what they hold, or
//     read_list_into(list, name) and read_tagged_into(union), which fill what they are given;
//   - the record protocol, over a RecordState the engine keeps for each record: open_record,
//     next_key / before_value / skip_value / duplicate for the map form, next_element /
//     finish_positional for the positional form, value_source for the value just reached,
//     close_record, and fail for a refusal positioned where the source stands.
// Include core/ir/reader.h to read: it holds the engine's definitions.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/ir/fields.h"
#include "core/ir/read_message.h"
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
// Records are written in declared order, so the field after the last one matched is tried first.
struct FieldMatcher {
  std::optional<std::size_t> (*by_name)(std::string_view);
  std::size_t count;
  const std::string_view* keys;  // in declared order
  std::size_t expected = 0;      // the position tried first

  KeyMatch name(std::string_view key) const {
    if (expected < count && same_text(keys[expected], key)) return KeyMatch{KeyMatch::Kind::Field, expected};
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

template <DescribedRecord R, class Source>
std::expected<R, typename Source::Error> read_record(Source& source, const RecordTexts& texts);

// The entries of a record that the source has already opened (and of which it may have taken some).
template <DescribedRecord R, class Source>
std::expected<R, typename Source::Error> read_record_entries(Source& source, const RecordTexts& texts,
                                                             typename Source::RecordState& state, RecordForm form);
// The same, read into a record that holds its defaults.
template <DescribedRecord R, class Source>
std::expected<void, typename Source::Error> read_record_fields(Source& source, const RecordTexts& texts,
                                                              typename Source::RecordState& state, RecordForm form,
                                                              R& record);

// A value of type T read into `out`, which holds T's default. Records, and the lists and tagged
// records of sources that offer read_list_into and read_tagged_into, are filled in place, so that
// a value deep in a tree is not moved up to it level by level; other values are read and moved in.
template <class T, class Source>
std::expected<void, typename Source::Error> read_into(Source& source, T& out, UnsignedName name);

// A tagged record read by a source straight from its input: first by `straight`, which reads it
// straight on and gives up at anything a buffer would take otherwise (its refusal is worth
// nothing), then, from where that started, by `buffered`, which buffers it whole and decides, its
// record handed to `keep`. An attempt inside another (`attempting` set) has no buffered read of its
// own: the outer one's serves, so no record is read more than twice.
template <class Error, class Cursor, class Straight, class Buffered, class Keep>
std::expected<void, Error> read_straight_or_buffered(Cursor& cursor, bool& attempting, Straight&& straight,
                                                     Buffered&& buffered, Keep&& keep) {
  if (attempting) return straight();
  const typename Cursor::Mark start = cursor.mark();
  attempting = true;
  std::expected<void, Error> read = straight();
  attempting = false;
  if (read) [[likely]] return {};
  cursor.reset(start);
  auto whole = buffered();
  if (!whole) return std::unexpected(std::move(whole.error()));
  keep(std::move(*whole));
  return {};
}

// The same, the buffered record replacing `out`.
template <class Error, class Cursor, class U, class Straight, class Buffered>
std::expected<void, Error> read_straight_or_buffered(Cursor& cursor, bool& attempting, U& out, Straight&& straight,
                                                     Buffered&& buffered) {
  return read_straight_or_buffered<Error>(cursor, attempting, std::forward<Straight>(straight),
                                          std::forward<Buffered>(buffered), [&](U&& whole) { out = std::move(whole); });
}

// Converts to a T holding its defaults, made by aggregate initialisation. Handed to emplace_back
// or emplace, it builds the element where it stands (the conversion's result is elided into it),
// where value-initialising a record there would first fill the whole of it with zeros.
template <class T>
struct DefaultOf {
  operator T() const { return T{}; }
};

// A list's new last element, holding T's defaults.
template <class T>
T& emplace_default(std::vector<T>& out) {
  if constexpr (std::is_class_v<T>) {
    return out.emplace_back(DefaultOf<T>{});
  } else {
    return out.emplace_back();
  }
}

// Converts to a union holding variant V with V's defaults, built once, as V.
template <VariantUnion U, class V>
struct DefaultHolding {
  operator U() const { return U{VariantsOf<U>(std::in_place_type<V>, DefaultOf<V>{})}; }
};

// The body of variant V in `out`, which holds the union's default: the one it holds when that is
// already V (the first variant), or a V built in its place.
template <class V, VariantUnion U>
V& hold_variant(U& out) {
  if (V* held = std::get_if<V>(&out.value)) return *held;
  return out.value.template emplace<V>(DefaultOf<V>{});
}

// A list's new last element, a union holding variant V with V's defaults.
template <class V, VariantUnion U>
V& emplace_holding(std::vector<U>& out) {
  return *std::get_if<V>(&out.emplace_back(DefaultHolding<U, V>{}).value);
}

template <VariantUnion U>
std::string unknown_tag(std::string_view bytes) {
  constexpr auto tags = variant_tags<U>();
  return read_message::unknown_variant(support::lossy_utf8(bytes), tags);
}
}  // namespace reader
}  // namespace veltrane::ir
