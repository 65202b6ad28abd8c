#pragma once

// The one description of every package record's fields, shared by the JSON writers, the CBOR
// writer and the readers so that none of them spells a record out by hand.
//
// A plain record describes itself with two static members:
//   static constexpr std::string_view kName = "NodeStats";         // bare record name
//   static constexpr auto kFields = std::tuple{field("sample_count", &NodeStats::sample_count),
//                                              field("impurity", &NodeStats::impurity, Absent::Omitted),
//                                              ...};                 // declared order
// A tagged union is a struct holding `std::variant<V0, V1, ...> value` (variants in declaration
// order, so the variant index is the tag index) plus
//   static constexpr std::string_view kName = "LeafPayload";
//   static constexpr std::string_view kTagKey = "prediction_kind";
// and every variant body is a plain record that also carries its tag text:
//   static constexpr std::string_view kTag = "regression_value";
// (a body's kName is the bare variant name, "RegressionValue"). The bodies are defined in a
// namespace named after the union (leaf_payload::RegressionValue) and aliased inside it
// (LeafPayload::RegressionValue): a class nested in the union would not yet count as
// default-constructible where the std::variant member is declared, and the union would lose its
// default constructor.
//
// Every member has a default member initializer, so records can be built with designated
// initializers that name only some fields.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/check.h"
#include "support/utf8.h"

namespace veltrane::ir {

// How a field stands in a record: always written and always read, or optional with its rule for
// writing an absent value (readers treat both optional kinds alike: absent or null is none).
enum class Presence : std::uint8_t { Required, OmittedWhenAbsent, NullWhenAbsent };

// The writing rule of an optional field when it holds no value.
enum class Absent : std::uint8_t { Omitted, Null };

// Which name readers give an unsigned 64-bit field in their messages: counts, ids and indices are
// machine-word integers; a fixed-width 64-bit integer (only the training seed) says "u64".
enum class UnsignedName : std::uint8_t { MachineWord, Fixed64 };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Value = T;
};
template <class T>
inline constexpr bool is_optional_v = IsOptional<std::remove_cv_t<T>>::value;

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {
  using Element = T;
};
template <class T>
inline constexpr bool is_list_v = IsList<std::remove_cv_t<T>>::value;

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

// One field of a record: its key, the member that holds it and its rules.
template <class Record, class Member>
struct Field {
  using RecordType = Record;
  using ValueType = Member;

  std::string_view key;
  Member Record::*member;
  Presence presence = Presence::Required;
  UnsignedName unsigned_name = UnsignedName::MachineWord;
  // An optional field that a record in positional form may leave out by ending before it: it is
  // then none, and the fields after it still count their positions from the full arity.
  bool positional_tail = false;
  // A bin's upper bound, which may be infinite: the lowest bin of a column holding -inf ends at
  // -inf, and CBOR keeps it so. JSON text has no infinities and writes the largest finite double of
  // the same sign in its place.
  bool bin_bound = false;
  // A statistic of training that no prediction reads (a node's impurity, gain or variance). One
  // can overflow where a bootstrap draw repeats a large target; JSON text writes it as null, which
  // reads back as absent, and CBOR writes the same null, so both forms hold one model.
  bool statistic = false;

  constexpr bool optional() const { return presence != Presence::Required; }
  constexpr const Member& of(const Record& record) const { return record.*member; }
  constexpr Member& of(Record& record) const { return record.*member; }

  // Whether the key appears when the record is written: every field but an absent optional one
  // marked omitted.
  constexpr bool written(const Record& record) const {
    if constexpr (is_optional_v<Member>) {
      return presence != Presence::OmittedWhenAbsent || (record.*member).has_value();
    } else {
      return true;
    }
  }

  // Marks an unsigned 64-bit field as the fixed-width kind (see UnsignedName).
  constexpr Field fixed_width() const {
    static_assert(std::is_same_v<Member, std::uint64_t> || std::is_same_v<Member, std::optional<std::uint64_t>>,
                  "only an unsigned 64-bit field has a fixed-width name");
    Field copy = *this;
    copy.unsigned_name = UnsignedName::Fixed64;
    return copy;
  }

  // Marks a double field as a bin's upper bound (see bin_bound).
  constexpr Field upper_bound_of_bin() const {
    static_assert(std::is_same_v<Member, double> || std::is_same_v<Member, std::optional<double>>,
                  "only a double field is a bin's upper bound");
    Field copy = *this;
    copy.bin_bound = true;
    return copy;
  }

  // Marks an optional double field as a statistic of training (see statistic).
  constexpr Field training_statistic() const {
    static_assert(std::is_same_v<Member, std::optional<double>>, "only an optional double field is a statistic");
    Field copy = *this;
    copy.statistic = true;
    return copy;
  }

  // Marks an optional field as one a positional record may end before (see positional_tail).
  constexpr Field may_end_positional() const {
    static_assert(is_optional_v<Member>, "only an optional field can be left out of a positional record");
    Field copy = *this;
    copy.positional_tail = true;
    return copy;
  }
};

// A required field: the member must not be optional.
template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  static_assert(!is_optional_v<Member>, "an optional member needs its absent rule: field(key, member, Absent::...)");
  return {key, member, Presence::Required, UnsignedName::MachineWord, false};
}

// An optional field with its writing rule for an absent value.
template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member, Absent absent) {
  static_assert(is_optional_v<Member>, "only a std::optional member can be absent");
  return {key, member, absent == Absent::Omitted ? Presence::OmittedWhenAbsent : Presence::NullWhenAbsent,
          UnsignedName::MachineWord, false};
}

template <class T>
concept DescribedRecord = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
  typename std::tuple_size<std::remove_cvref_t<decltype(T::kFields)>>::type;
};

template <class T>
concept VariantBody = DescribedRecord<T> && requires {
  { T::kTag } -> std::convertible_to<std::string_view>;
};

// A union of described variants held in `value`, however it is tagged.
template <class T>
concept VariantUnion = requires(T u) {
  { T::kName } -> std::convertible_to<std::string_view>;
  requires IsVariant<decltype(u.value)>::value;
};

// Tagged inside the record: the tag is an entry under kTagKey beside the variant's fields.
template <class T>
concept TaggedUnion = VariantUnion<T> && requires {
  { T::kTagKey } -> std::convertible_to<std::string_view>;
};

// Tagged outside the body: a map of one entry from the variant name (the body's kName) to the
// body. A union declares it with `static constexpr bool kExternallyTagged = true;`.
template <class T>
concept ExternallyTaggedUnion = VariantUnion<T> && requires {
  requires T::kExternallyTagged;
};

// A variant whose body is one value rather than a record of fields: its record has a single
// field and declares `static constexpr bool kNewtype = true;`.
template <class V>
concept NewtypeVariant = requires {
  requires V::kNewtype;
};

// An enumeration without data, stored as the bare name of its value. The names are given by a
// specialization of UnitEnumNames with kName (the type's name in messages) and kNames (in value
// order, the underlying values being 0, 1, ...).
template <class E>
struct UnitEnumNames;

template <class E>
concept UnitEnum = std::is_enum_v<E> && requires {
  { UnitEnumNames<E>::kName } -> std::convertible_to<std::string_view>;
  UnitEnumNames<E>::kNames.size();
};

// A fixed pair of values, stored as an array of exactly two.
template <class T>
struct IsPair : std::false_type {};
template <class T>
struct IsPair<std::array<T, 2>> : std::true_type {
  using Element = T;
};
template <class T>
inline constexpr bool is_pair_v = IsPair<std::remove_cv_t<T>>::value;

using support::same_text;

// ---- Records -------------------------------------------------------------------------------

template <DescribedRecord R>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(R::kFields)>>;

// Calls f(field, value) for every field in declared order; `value` is const when the record is.
template <class R, class F>
  requires DescribedRecord<std::remove_cvref_t<R>>
constexpr void for_each_field(R&& record, F&& f) {
  std::apply([&](const auto&... fields) { (f(fields, fields.of(record)), ...); },
             std::remove_cvref_t<R>::kFields);
}

// Calls f(field, position) for every field description in declared order, without a record.
template <DescribedRecord R, class F>
constexpr void for_each_field_description(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(R::kFields), I), ...);
  }(std::make_index_sequence<field_count<R>>{});
}

// The field at a position known only at run time (a key matched by name, or given as a position):
// calls f(field, value) and returns true, or returns false when the position is past the fields.
template <class R, class F>
  requires DescribedRecord<std::remove_cvref_t<R>>
constexpr bool visit_field_at(R&& record, std::size_t position, F&& f) {
  using Record = std::remove_cvref_t<R>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((position == I ? (f(std::get<I>(Record::kFields), std::get<I>(Record::kFields).of(record)), true) : false) ||
            ...);
  }(std::make_index_sequence<field_count<Record>>{});
}

// The keys in declared order.
template <DescribedRecord R>
constexpr std::array<std::string_view, field_count<R>> field_keys() {
  std::array<std::string_view, field_count<R>> keys{};
  for_each_field_description<R>([&](const auto& f, std::size_t position) { keys[position] = f.key; });
  return keys;
}

// Which fields a positional record may end before, by position.
template <DescribedRecord R>
constexpr std::array<bool, field_count<R>> positional_tail_fields() {
  std::array<bool, field_count<R>> tail{};
  for_each_field_description<R>([&](const auto& f, std::size_t position) { tail[position] = f.positional_tail; });
  return tail;
}

// The field matcher: the declared position of the field a key names, compared byte for byte and
// case-sensitively (a byte-string key is passed as its bytes), or none for any other key.
template <DescribedRecord R>
constexpr std::optional<std::size_t> field_position(std::string_view key) {
  constexpr auto keys = field_keys<R>();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (same_text(keys[i], key)) {
      return i;
    }
  }
  return std::nullopt;
}

// How many field entries the record writes (a union's tag entry not included); a CBOR map head
// needs it before the entries.
template <DescribedRecord R>
constexpr std::size_t written_field_count(const R& record) {
  std::size_t count = 0;
  for_each_field(record, [&](const auto& f, const auto&) { if (f.written(record)) ++count; });
  return count;
}

// ---- Tagged unions -------------------------------------------------------------------------

template <VariantUnion U>
using VariantsOf = decltype(U::value);

template <VariantUnion U>
inline constexpr std::size_t variant_count = std::variant_size_v<VariantsOf<U>>;

template <VariantUnion U, std::size_t I>
using VariantAt = std::variant_alternative_t<I, VariantsOf<U>>;

// A variant without fields (its body is never read; written as the tag entry alone).
template <class V>
inline constexpr bool is_unit_variant = field_count<V> == 0;

// The text that names a variant in its union's input: the tag of an internally tagged variant,
// the bare variant name of an externally tagged one.
template <class V>
constexpr std::string_view variant_tag() {
  if constexpr (requires { V::kTag; }) {
    return V::kTag;
  } else {
    return V::kName;
  }
}

// The tag texts in variant index order.
template <VariantUnion U>
constexpr std::array<std::string_view, variant_count<U>> variant_tags() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, variant_count<U>>{variant_tag<VariantAt<U, I>>()...};
  }(std::make_index_sequence<variant_count<U>>{});
}

// The variant matcher for a text or byte-string tag: the variant's index, or none.
template <VariantUnion U>
constexpr std::optional<std::size_t> variant_position(std::string_view tag) {
  constexpr auto tags = variant_tags<U>();
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (same_text(tags[i], tag)) {
      return i;
    }
  }
  return std::nullopt;
}

// The chain of index tests behind with_variant_type: each variant's call stands in line, where a
// table of function pointers would put a call the compiler cannot see through in front of every
// record body a reader reads.
template <VariantUnion U, std::size_t I, class F>
[[gnu::always_inline]] constexpr decltype(auto) call_variant_from(std::size_t index, F& f) {
  if constexpr (I + 1 == variant_count<U>) {
    return f(std::type_identity<VariantAt<U, I>>{});
  } else {
    if (index == I) return f(std::type_identity<VariantAt<U, I>>{});
    return call_variant_from<U, I + 1>(index, f);
  }
}

// Calls f(std::type_identity<V>{}) for the variant at a run-time index and returns its result.
// Readers pass only indices their matcher produced, so an index past the variants is a bug.
template <VariantUnion U, class F>
[[gnu::always_inline]] constexpr decltype(auto) with_variant_type(std::size_t index, F&& f) {
  VELTRANE_CHECK(index < variant_count<U>, "variant index outside the union");
  return call_variant_from<U, 0>(index, f);
}

// The tag text of the variant a union holds.
template <VariantUnion U>
constexpr std::string_view tag_of(const U& u) {
  return std::visit([](const auto& body) { return variant_tag<std::remove_cvref_t<decltype(body)>>(); }, u.value);
}

// The name of an enumeration value without data; none for a value past the names.
template <UnitEnum E>
constexpr std::optional<std::string_view> unit_enum_name(E value) {
  constexpr auto& names = UnitEnumNames<E>::kNames;
  const auto index = static_cast<std::size_t>(value);
  if (index >= names.size()) return std::nullopt;
  return names[index];
}

// The enumeration value a name stands for (compared byte for byte), or none.
template <UnitEnum E>
constexpr std::optional<E> unit_enum_value(std::string_view name) {
  constexpr auto& names = UnitEnumNames<E>::kNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (same_text(names[i], name)) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Calls f(std::type_identity<V>{}, index) for every variant in declaration order.
template <VariantUnion U, class F>
constexpr void for_each_variant_type(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::type_identity<VariantAt<U, I>>{}, I), ...);
  }(std::make_index_sequence<variant_count<U>>{});
}

}  // namespace veltrane::ir
