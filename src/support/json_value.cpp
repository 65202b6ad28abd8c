/*
 * Builds, queries and writes JSON values held in a variant. `set` and `find` keep each object's
 * members in byte order and locate them by binary search. `write` walks the value depth-first into
 * a JsonWriter, emitting members in that sorted order. Because objects are stored sorted, two
 * objects built with the same keys in different orders compare equal.
 */
#include "support/json_value.h"

#include <algorithm>
#include <cmath>

#include "support/check.h"

namespace veltrane::support {

namespace {

// std::string compares through char_traits<char>, which orders as unsigned char: bytewise.
bool key_less(const JsonMember& member, std::string_view key) { return std::string_view(member.key) < key; }

}  // namespace

JsonValue JsonValue::number(double x) {
  // NaN or an infinity, for example number(1.0 / 0.0), yields a value for which is_null() holds.
  if (!std::isfinite(x)) {
    return null();
  }
  return {x};
}

void JsonValue::set(std::string key, JsonValue member) {
  auto* object = std::get_if<Object>(&value);
  VELTRANE_CHECK(object != nullptr, "member set on a JSON value that is not an object");
  // lower_bound finds the first member whose key is not less than `key`. Setting "b" and then "a"
  // therefore inserts "a" at the front, giving {"a", "b"}.
  const auto at = std::lower_bound(object->begin(), object->end(), std::string_view(key), key_less);
  // A key already present has its value replaced in place, so an object never holds a key twice.
  if (at != object->end() && at->key == key) {
    at->value = std::move(member);
    return;
  }
  object->insert(at, JsonMember{std::move(key), std::move(member)});
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const auto* object = std::get_if<Object>(&value);
  if (object == nullptr) {
    return nullptr;
  }
  const auto at = std::lower_bound(object->begin(), object->end(), key, key_less);
  return at != object->end() && at->key == key ? &at->value : nullptr;
}

void JsonValue::push_back(JsonValue element) {
  auto* array = std::get_if<Array>(&value);
  VELTRANE_CHECK(array != nullptr, "element added to a JSON value that is not an array");
  array->push_back(std::move(element));
}

void JsonValue::write(JsonWriter& writer) const {
  struct Writer {
    JsonWriter& w;
    void operator()(Null) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(std::uint64_t n) const { w.unsigned_integer(n); }
    void operator()(double x) const { w.number(x); }
    void operator()(const std::string& s) const { w.string(s); }
    // Arrays and objects recurse through write, so stack depth grows with the value's nesting.
    void operator()(const Array& elements) const {
      w.begin_array();
      for (const JsonValue& element : elements) {
        element.write(w);
      }
      w.end_array();
    }
    void operator()(const Object& members) const {
      w.begin_object();
      for (const JsonMember& member : members) {
        w.key(member.key);
        member.value.write(w);
      }
      w.end_object();
    }
  };
  std::visit(Writer{writer}, value);
}

bool JsonValue::operator==(const JsonValue& other) const { return value == other.value; }

}  // namespace veltrane::support
