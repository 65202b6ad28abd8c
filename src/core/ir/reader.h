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

#include "core/ir/buffered_source.h"
#include "core/ir/cbor_source.h"
#include "core/ir/fields.h"
#include "core/ir/json_source.h"
#include "core/ir/read_protocol.h"
#include "core/ir/tree_records.h"

namespace veltrane::ir {
namespace reader {

// ---- The generic engine ----------------------------------------------------------------------

template <DescribedRecord R, class Source>
std::expected<R, typename Source::Error> read_record(Source& source, const RecordTexts& texts) {
  typename Source::RecordState state{};
  auto form = source.open_record(texts, state);
  if (!form) return std::unexpected(std::move(form.error()));
  return read_record_entries<R>(source, texts, state, *form);
}

template <DescribedRecord R, class Source>
std::expected<R, typename Source::Error> read_record_entries(Source& source, const RecordTexts& texts,
                                                             typename Source::RecordState& state, RecordForm form) {
  R record{};
  if (auto ok = read_record_fields(source, texts, state, form, record); !ok) return std::unexpected(std::move(ok.error()));
  return record;
}

template <DescribedRecord R, class Source>
std::expected<void, typename Source::Error> read_record_fields(Source& source, const RecordTexts& texts,
                                                              typename Source::RecordState& state, RecordForm form,
                                                              R& record) {
  constexpr std::size_t kCount = field_count<R>;
  static constexpr auto kKeys = field_keys<R>();
  using Error = typename Source::Error;

  std::optional<Error> failure;
  const auto read_field = [&](std::size_t position) {
    visit_field_at(record, position, [&](const auto& field, auto& member) {
      auto&& from = source.value_source(state);
      if (auto ok = read_into(from, member, field.unsigned_name); !ok) failure = std::move(ok.error());
    });
  };

  if (form == RecordForm::Map) {
    FieldMatcher matcher{&field_position<R>, kCount, kKeys.data()};
    std::array<bool, kCount> seen{};
    if constexpr (requires { source.take_key(state, kKeys[0]); }) {
      // A source that can take a given key in place reads the keys that come in declared order, as
      // the writer gives them, each with its field's own read, trying the fields in the order
      // next_key would. Anything else (an unknown, repeated or out-of-order key, the end) is left
      // to the loop below, which takes up from the same field.
      const auto step = [&]<std::size_t I>() -> bool {
        constexpr const auto& field = std::get<I>(R::kFields);
        if (!source.take_key(state, field.key)) return true;
        matcher.expected = I + 1;
        seen[I] = true;
        if (auto ok = source.before_value(); !ok) {
          failure = std::move(ok.error());
          return false;
        }
        auto&& from = source.value_source(state);
        if (auto ok = read_into(from, field.of(record), field.unsigned_name); !ok) {
          failure = std::move(ok.error());
          return false;
        }
        return true;
      };
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(step.template operator()<I>() && ...);
      }(std::make_index_sequence<kCount>{});
      if (failure) return std::unexpected(std::move(*failure));
    }
    while (true) {
      auto key = source.next_key(state, matcher);
      if (!key) return std::unexpected(std::move(key.error()));
      if (key->kind == KeyMatch::Kind::End) break;
      if (key->kind == KeyMatch::Kind::Field) {
        matcher.expected = key->position + 1;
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
    static constexpr auto kRequired = [] {
      std::array<bool, kCount> required{};
      for_each_field_description<R>([&](const auto& field, std::size_t position) { required[position] = !field.optional(); });
      return required;
    }();
    for (std::size_t position = 0; position < kCount; ++position) {
      if (kRequired[position] && !seen[position]) {
        return std::unexpected(source.fail(read_message::missing_field(kKeys[position])));
      }
    }
    return {};
  }

  constexpr auto kTail = positional_tail_fields<R>();
  // Set once the array has closed before a field that may be left out; no further element is
  // looked for.
  bool ended = false;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (!ended) {
      auto more = source.next_element(state, i);
      if (!more) return std::unexpected(std::move(more.error()));
      ended = !*more;
    }
    if (ended) {
      if (kTail[i]) continue;
      source.close_record(state);
      return std::unexpected(source.fail(read_message::invalid_length(i, read_message::with_elements(texts.whole(), kCount))));
    }
    read_field(i);
    if (failure) return std::unexpected(std::move(*failure));
  }
  if (!ended) {
    if (auto ok = source.finish_positional(state, kCount); !ok) return std::unexpected(std::move(ok.error()));
  }
  source.close_record(state);
  return {};
}

template <class T, class Source>
std::expected<void, typename Source::Error> read_into(Source& source, T& out, UnsignedName name) {
  if constexpr (is_optional_v<T>) {
    auto none = source.take_none();
    if (!none) return std::unexpected(std::move(none.error()));
    if (*none) return {};
    using Value = typename IsOptional<T>::Value;
    if constexpr (std::is_class_v<Value>) {
      return read_into(source, out.emplace(DefaultOf<Value>{}), name);
    } else {
      return read_into(source, out.emplace(), name);
    }
  } else if constexpr (DescribedRecord<T>) {
    const RecordTexts texts{{}, T::kName};
    typename Source::RecordState state{};
    auto form = source.open_record(texts, state);
    if (!form) return std::unexpected(std::move(form.error()));
    return read_record_fields(source, texts, state, *form, out);
  } else if constexpr (requires { source.read_list_into(out, name); }) {
    return source.read_list_into(out, name);
  } else if constexpr (requires { source.read_tagged_into(out); }) {
    return source.read_tagged_into(out);
  } else if constexpr (requires { source.read_externally_tagged_into(out); }) {
    return source.read_externally_tagged_into(out);
  } else if constexpr (requires { source.read_text_into(out); }) {
    return source.read_text_into(out);
  } else {
    auto value = read_value<T>(source, name);
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
  }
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
  } else if constexpr (requires(T& out) { source.read_list_into(out, name); } ||
                       requires(T& out) { source.read_tagged_into(out); }) {
    T out{};
    if (auto ok = read_into(source, out, name); !ok) return std::unexpected(std::move(ok.error()));
    return out;
  } else if constexpr (is_list_v<T>) {
    return source.template read_list<typename IsList<T>::Element>(name);
  } else if constexpr (is_pair_v<T>) {
    return source.template read_pair<typename IsPair<T>::Element>(name);
  } else if constexpr (UnitEnum<T>) {
    return source.template read_unit_enum<T>();
  } else if constexpr (ExternallyTaggedUnion<T>) {
    return source.template read_externally_tagged<T>();
  } else if constexpr (TaggedUnion<T>) {
    return source.template read_tagged<T>();
  } else if constexpr (DescribedRecord<T>) {
    return read_record<T>(source, RecordTexts{{}, T::kName});
  } else {
    static_assert(sizeof(T) == 0, "a field of a type the readers do not know");
    return std::unexpected(Error{});
  }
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

// One value of type T read at the cursor, a refusal given as the decoder's own error.
template <class T>
std::expected<T, support::CborReadError> read_cbor_at(support::CborCursor& cursor) {
  reader::CborSource source(cursor);
  auto value = reader::read_value<T>(source);
  if (!value) return std::unexpected(std::move(value.error()).take());
  return std::move(*value);
}

// One value of type T read from the first CBOR item of `bytes`.
template <class T>
std::expected<T, support::CborReadError> read_cbor(std::span<const std::uint8_t> bytes) {
  support::CborCursor cursor(bytes);
  return read_cbor_at<T>(cursor);
}

// The list of trees of a model section, read straight from the input at the cursor.
std::expected<std::vector<TreeDefinition>, support::JsonReadError> read_tree_definition_list(support::JsonCursor& cursor);
std::expected<std::vector<TreeDefinition>, support::CborReadError> read_tree_definition_list(support::CborCursor& cursor);

}  // namespace veltrane::ir
