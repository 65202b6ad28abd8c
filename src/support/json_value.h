#pragma once

// An in-memory JSON value. Objects keep their members sorted by key, byte by byte (a key that is
// a prefix of another comes first), whatever order they were set in; a key set twice keeps the
// later value. Numbers are unsigned integers or doubles, as they were set; a double that is not
// finite is stored as null, since JSON has no such number.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/json_writer.h"

namespace veltrane::support {

struct JsonMember;

struct JsonValue {
  using Null = std::monostate;
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;  // sorted by key

  // Null when default-made. No default member initializer: it would need JsonMember complete here,
  // which clang's standard library checks insist on.
  std::variant<Null, bool, std::uint64_t, double, std::string, Array, Object> value;

  static JsonValue null();
  static JsonValue boolean(bool b);
  static JsonValue unsigned_integer(std::uint64_t n);
  static JsonValue number(double x);
  static JsonValue string(std::string text);
  static JsonValue array();
  static JsonValue object();

  bool is_null() const { return std::holds_alternative<Null>(value); }

  // Members of an object (the value must be one).
  void set(std::string key, JsonValue member);
  // The member under `key`, or null when the value is not an object or has no such key.
  const JsonValue* find(std::string_view key) const;

  // Elements of an array (the value must be one).
  void push_back(JsonValue element);

  void write(JsonWriter& writer) const;

  bool operator==(const JsonValue&) const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

inline JsonValue JsonValue::null() { return {}; }
inline JsonValue JsonValue::boolean(bool b) { return {b}; }
inline JsonValue JsonValue::unsigned_integer(std::uint64_t n) { return {n}; }
inline JsonValue JsonValue::string(std::string text) { return {std::move(text)}; }
inline JsonValue JsonValue::array() { return {Array{}}; }
inline JsonValue JsonValue::object() { return {Object{}}; }

}  // namespace veltrane::support
