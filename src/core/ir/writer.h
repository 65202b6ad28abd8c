#pragma once

// Writing the records of the model package: one generic writer, driven by the field description
// of each record (core/ir/fields.h), for every record and all three encodings: compact JSON text,
// JSON text indented by two spaces, and CBOR. A tagged union writes its tag entry first, then the
// variant's fields; fields follow in declared order; an absent optional field is left out or
// written as null as its description says; lists are arrays in order.
//
// JSON has no non-finite numbers. Where such a double stands in an optional field it is written
// as null, which reads back as an absent value; in a required field or a list element a reader
// refuses null, so the package writers refuse such a package instead of writing text that cannot
// be read (JsonWriteError names where the value stands). A bin's upper bound is the exception: the
// package writers give an infinite one as the largest finite double of its sign, which bins every
// value as the infinity did but that largest finite double itself. The single-record writers used
// for answers to Python write null wherever a non-finite double stands, since those answers are
// never read back. CBOR keeps every double as it is.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/ir/error.h"
#include "core/ir/fields.h"
#include "core/ir/package_records.h"
#include "support/cbor_writer.h"
#include "support/json_value.h"
#include "support/json_writer.h"

namespace veltrane::ir {

// The package as compact / two-space-indented JSON text (UTF-8, no trailing newline), or the
// first double in writing order that the text cannot hold.
std::expected<std::string, JsonWriteError> write_ir_json(const ModelPackageIr& package);
std::expected<std::string, JsonWriteError> write_ir_json_pretty(const ModelPackageIr& package);

// The first double in writing order that the package's JSON text cannot hold, where the writers
// above would refuse the package; none when they would write it.
std::optional<JsonWriteError> json_unwritable_number(const ModelPackageIr& package);

// A double and where it stands, as "preprocessing.numeric_binning.features[2].boundaries[0].upper_bound".
struct NumberAt {
  std::string path;
  double value = 0.0;
  bool bin_bound = false;  // whether it stands where an infinity is allowed
};

// The first double in writing order of a record, list or union that a stored model may not hold:
// a NaN anywhere, and an infinity anywhere but in a bin's upper bound. Every such value is one a
// JSON package could not carry (its text has no non-finite number, and writing one as null would
// read back as another model), so the compiled artifact refuses them too.
template <class T>
std::optional<NumberAt> first_unsound_number(const T& value);

// ---- Generic writing -----------------------------------------------------------------------

namespace record_writer {

// Where a double stands: in a required field or a list element, or as the value of an optional
// field (where JSON null reads back as an absent value); the bound kinds are the same places when
// the field is a bin's upper bound (ir::Field::bin_bound), and a statistic is an optional field
// marked as one (ir::Field::statistic).
enum class NumberSlot : std::uint8_t { Required, Optional, RequiredBound, OptionalBound, Statistic };

constexpr bool is_optional_slot(NumberSlot slot) {
  return slot == NumberSlot::Optional || slot == NumberSlot::OptionalBound || slot == NumberSlot::Statistic;
}
constexpr bool is_bound_slot(NumberSlot slot) {
  return slot == NumberSlot::RequiredBound || slot == NumberSlot::OptionalBound;
}

// A text fixed when the program is built (a field key, a tag key, a tag), with its JSON and CBOR
// forms made once at compile time so the writers copy them whole. `Source::value` is the text.
template <class Source>
struct FixedText {
  static constexpr std::string_view text = Source::value;
  static_assert(support::is_plain_json_text(text), "a fixed text that JSON would have to escape");
  static_assert(text.size() < 256, "a fixed text longer than a two-byte CBOR head holds");

  // Every form sits in an array padded to a multiple of 16 bytes, so a writer copies it with one
  // copy of fixed length and counts only the form's own bytes.
  static constexpr std::size_t padded(std::size_t n) { return (n + 15) / 16 * 16; }

  static constexpr std::size_t kCborHead = text.size() < 24 ? 1 : 2;
  static constexpr std::size_t kJsonQuotedLength = text.size() + 2;
  static constexpr std::size_t kJsonKeyLength = text.size() + 3;
  static constexpr std::size_t kCborLength = kCborHead + text.size();
  static constexpr auto json_quoted = [] {
    std::array<char, padded(kJsonQuotedLength)> out{};
    out[0] = '"';
    std::copy(text.begin(), text.end(), out.begin() + 1);
    out[kJsonQuotedLength - 1] = '"';
    return out;
  }();
  static constexpr auto json_key = [] {
    std::array<char, padded(kJsonKeyLength)> out{};
    out[0] = '"';
    std::copy(text.begin(), text.end(), out.begin() + 1);
    out[kJsonKeyLength - 2] = '"';
    out[kJsonKeyLength - 1] = ':';
    return out;
  }();
  static constexpr auto cbor = [] {
    std::array<std::uint8_t, padded(kCborLength)> out{};
    if constexpr (kCborHead == 1) {
      out[0] = static_cast<std::uint8_t>(0x60 + text.size());
    } else {
      out[0] = 0x78;
      out[1] = static_cast<std::uint8_t>(text.size());
    }
    for (std::size_t i = 0; i < text.size(); ++i) out[kCborHead + i] = static_cast<std::uint8_t>(text[i]);
    return out;
  }();
};

template <class R, std::size_t I>
struct FieldKey {
  static constexpr std::string_view value = std::get<I>(R::kFields).key;
};
template <class U>
struct TagKey {
  static constexpr std::string_view value = U::kTagKey;
};
template <class V>
struct TagValue {
  static constexpr std::string_view value = V::kTag;
};
template <class V>
struct VariantName {
  static constexpr std::string_view value = V::kName;
};

// A sink receives the writing events of one value: records and lists opened and closed, fixed
// keys and tags (as FixedText types), and values. Sinks that need the entry count of a map before
// its entries (CBOR) set kCountsEntries.
template <class Sink, class T>
void write_value(Sink& sink, const T& value, NumberSlot slot);

template <std::size_t I, class Sink, class R>
void write_field(Sink& sink, const R& record) {
  constexpr const auto& field = std::get<I>(R::kFields);
  using Key = FixedText<FieldKey<R, I>>;
  const auto& value = field.of(record);
  using Member = std::remove_cvref_t<decltype(value)>;
  if constexpr (is_optional_v<Member>) {
    if (!value.has_value()) {
      if constexpr (field.presence == Presence::NullWhenAbsent) {
        sink.template key<Key>();
        sink.null();
      }
      return;
    }
    sink.template key<Key>();
    write_value(sink, *value,
                field.bin_bound   ? NumberSlot::OptionalBound
                : field.statistic ? NumberSlot::Statistic
                                  : NumberSlot::Optional);
  } else {
    sink.template key<Key>();
    write_value(sink, value, field.bin_bound ? NumberSlot::RequiredBound : NumberSlot::Required);
  }
}

template <class Sink, class R>
void write_fields(Sink& sink, const R& record) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (write_field<I>(sink, record), ...);
  }(std::make_index_sequence<field_count<R>>{});
}

template <class Sink, class T>
void write_value(Sink& sink, const T& value, NumberSlot slot) {
  if constexpr (ExternallyTaggedUnion<T>) {
    std::visit(
        [&](const auto& body) {
          using Variant = std::remove_cvref_t<decltype(body)>;
          sink.begin_record(1);
          sink.template key<FixedText<VariantName<Variant>>>();
          if constexpr (NewtypeVariant<Variant>) {
            static_assert(field_count<Variant> == 1, "a newtype variant holds one value");
            write_value(sink, std::get<0>(Variant::kFields).of(body), NumberSlot::Required);
          } else {
            write_value(sink, body, NumberSlot::Required);
          }
          sink.end_record();
        },
        value.value);
  } else if constexpr (UnitEnum<T>) {
    const std::optional<std::string_view> name = unit_enum_name(value);
    VELTRANE_CHECK(name.has_value(), "an enumeration value without a name");
    sink.text(*name);
  } else if constexpr (is_pair_v<T>) {
    sink.begin_list(2);
    write_value(sink, value[0], NumberSlot::Required);
    write_value(sink, value[1], NumberSlot::Required);
    sink.end_list();
  } else if constexpr (TaggedUnion<T>) {
    std::visit(
        [&](const auto& body) {
          using Variant = std::remove_cvref_t<decltype(body)>;
          std::size_t entries = 0;
          if constexpr (Sink::kCountsEntries) {
            entries = 1 + written_field_count(body);
          }
          sink.begin_record(entries);
          sink.template key<FixedText<TagKey<T>>>();
          sink.template tag<FixedText<TagValue<Variant>>>();
          write_fields(sink, body);
          sink.end_record();
        },
        value.value);
  } else if constexpr (DescribedRecord<T>) {
    std::size_t entries = 0;
    if constexpr (Sink::kCountsEntries) {
      entries = written_field_count(value);
    }
    sink.begin_record(entries);
    write_fields(sink, value);
    sink.end_record();
  } else if constexpr (is_list_v<T>) {
    sink.begin_list(value.size());
    for (const auto& element : value) {
      write_value(sink, element, NumberSlot::Required);
    }
    sink.end_list();
  } else if constexpr (std::is_same_v<T, double>) {
    sink.number(value, slot);
  } else if constexpr (std::is_same_v<T, bool>) {
    sink.boolean(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    sink.text(value);
  } else {
    static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>, "a field of a type the writer does not know");
    sink.unsigned_integer(value);
  }
}

// The double a package's JSON text writes for `value`: the value itself, but for an infinite bin
// bound, which becomes the largest finite double of its sign.
inline double json_package_number(double value, NumberSlot slot) {
  if (is_bound_slot(slot) && std::isinf(value)) {
    return std::copysign(std::numeric_limits<double>::max(), value);
  }
  return value;
}

// Whether a package's JSON text cannot hold `value` where it stands: a non-finite double that it
// writes as null in a required field or list element, where null would not read back.
inline bool json_package_cannot_hold(double value, NumberSlot slot) {
  return !is_optional_slot(slot) && !std::isfinite(json_package_number(value, slot));
}

// JSON text through a JsonWriter. Lenient: a non-finite double becomes null wherever it stands.
// Strict, for packages: an infinite bin bound becomes the largest finite double of its sign, and
// any other non-finite double in a required field or list element is noted.
class JsonTextSink {
 public:
  static constexpr bool kCountsEntries = false;

  JsonTextSink(support::JsonWriter& writer, bool strict) : writer_(writer), strict_(strict) {}

  void begin_record(std::size_t) { writer_.begin_object(); }
  void end_record() { writer_.end_object(); }
  void begin_list(std::size_t) { writer_.begin_array(); }
  void end_list() { writer_.end_array(); }
  template <class Key>
  void key() {
    writer_.encoded_key<Key::json_key.size()>(Key::json_key.data(), Key::kJsonKeyLength);
  }
  template <class Tag>
  void tag() {
    writer_.encoded_string<Tag::json_quoted.size()>(Tag::json_quoted.data(), Tag::kJsonQuotedLength);
  }
  void text(std::string_view value) { writer_.string(value); }
  void unsigned_integer(std::uint64_t value) { writer_.unsigned_integer(value); }
  void boolean(bool value) { writer_.boolean(value); }
  void null() { writer_.null(); }
  void number(double value, NumberSlot slot) {
    if (strict_) {
      unreadable_ = unreadable_ || json_package_cannot_hold(value, slot);
      value = json_package_number(value, slot);
    }
    writer_.number(value);
  }

  // Whether a strict sink met a double that the text cannot hold.
  bool unreadable() const { return unreadable_; }

 private:
  support::JsonWriter& writer_;
  bool strict_;
  bool unreadable_ = false;
};

class CborSink {
 public:
  static constexpr bool kCountsEntries = true;

  explicit CborSink(support::CborWriter& writer) : writer_(writer) {}

  void begin_record(std::size_t entries) { writer_.map_header(entries); }
  void end_record() {}
  void begin_list(std::size_t elements) { writer_.array_header(elements); }
  void end_list() {}
  template <class Key>
  void key() {
    writer_.encoded_padded<Key::cbor.size()>(Key::cbor.data(), Key::kCborLength);
  }
  template <class Tag>
  void tag() {
    writer_.encoded_padded<Tag::cbor.size()>(Tag::cbor.data(), Tag::kCborLength);
  }
  void text(std::string_view value) { writer_.text(value); }
  void unsigned_integer(std::uint64_t value) { writer_.unsigned_integer(value); }
  void boolean(bool value) { writer_.boolean(value); }
  void null() { writer_.null(); }
  // A statistic that overflowed is null, as a package's JSON text writes it, so that both forms
  // read back as the same model; every other double is kept exactly, infinite bin bounds included.
  void number(double value, NumberSlot slot) {
    if (slot == NumberSlot::Statistic && !std::isfinite(value)) {
      writer_.null();
    } else {
      writer_.float64(value);
    }
  }

 private:
  support::CborWriter& writer_;
};

// Builds a support::JsonValue (objects keyed in sorted order, non-finite doubles as null).
class JsonValueSink {
 public:
  static constexpr bool kCountsEntries = false;

  void begin_record(std::size_t) { open(support::JsonValue::object()); }
  void end_record() { close(); }
  void begin_list(std::size_t) { open(support::JsonValue::array()); }
  void end_list() { close(); }
  template <class Key>
  void key() {
    pending_key_ = std::string(Key::text);
  }
  template <class Tag>
  void tag() {
    text(Tag::text);
  }
  void text(std::string_view value) { place(support::JsonValue::string(std::string(value))); }
  void unsigned_integer(std::uint64_t value) { place(support::JsonValue::unsigned_integer(value)); }
  void boolean(bool value) { place(support::JsonValue::boolean(value)); }
  void null() { place(support::JsonValue::null()); }
  void number(double value, NumberSlot) { place(support::JsonValue::number(value)); }

  support::JsonValue take() { return std::move(result_); }

 private:
  struct Open {
    support::JsonValue value;
    std::string key;  // the key the value goes under in its parent object, if the parent is one
  };

  void open(support::JsonValue container);
  void close();
  void place(support::JsonValue value);

  std::vector<Open> open_;
  std::string pending_key_;
  support::JsonValue result_;
};

// Tracks where the writing stands and keeps the first double that its rule refuses: one that strict
// JSON cannot hold, or one that a stored model may not (see first_unsound_number).
class UnreadablePathSink {
 public:
  enum class Rule : std::uint8_t { JsonText, Sound };

  static constexpr bool kCountsEntries = false;

  explicit UnreadablePathSink(Rule rule) : rule_(rule) {}

  void begin_record(std::size_t) {
    element();
    path_.push_back({.list = false});
  }
  void end_record() { path_.pop_back(); }
  void begin_list(std::size_t) {
    element();
    path_.push_back({.list = true});
  }
  void end_list() { path_.pop_back(); }
  template <class Key>
  void key() {
    path_.back().key = Key::text;
  }
  template <class Tag>
  void tag() {
    element();
  }
  void text(std::string_view) { element(); }
  void unsigned_integer(std::uint64_t) { element(); }
  void boolean(bool) { element(); }
  void null() { element(); }
  void number(double value, NumberSlot slot);

  const std::optional<NumberAt>& found() const { return found_; }

 private:
  struct Step {
    bool list = false;
    std::string_view key{};
    std::size_t index = 0;  // elements of a list begun so far
  };

  // A value begins: in a list it is the next element.
  void element() {
    if (!path_.empty() && path_.back().list) {
      ++path_.back().index;
    }
  }

  bool refuses(double value, NumberSlot slot) const;

  Rule rule_;
  std::vector<Step> path_;
  std::optional<NumberAt> found_;
};

}  // namespace record_writer

template <class T>
std::optional<NumberAt> first_unsound_number(const T& value) {
  record_writer::UnreadablePathSink locator(record_writer::UnreadablePathSink::Rule::Sound);
  record_writer::write_value(locator, value, record_writer::NumberSlot::Required);
  return locator.found();
}

// Any record, tagged union or list of them as one JSON object or array, non-finite doubles as null.
template <class T>
void serialize(const T& value, support::JsonWriter& writer) {
  record_writer::JsonTextSink sink(writer, false);
  record_writer::write_value(sink, value, record_writer::NumberSlot::Required);
}

// Any record, tagged union or list of them as one CBOR data item appended to the writer's output.
template <class T>
void serialize(const T& value, support::CborWriter& writer) {
  record_writer::CborSink sink(writer);
  record_writer::write_value(sink, value, record_writer::NumberSlot::Required);
}

// Compact JSON text of one record (the answers of the tree questions).
template <class T>
std::string to_json_text(const T& value) {
  support::JsonWriter writer(support::JsonWriter::Layout::Compact);
  serialize(value, writer);
  return writer.take();
}

// A record as an in-memory JSON value with its keys sorted (the tree export reads splits and leaf
// payloads through it).
template <class T>
support::JsonValue to_json_value(const T& value) {
  record_writer::JsonValueSink sink;
  record_writer::write_value(sink, value, record_writer::NumberSlot::Required);
  return sink.take();
}

}  // namespace veltrane::ir
