/*
 * Tests a JSON value tree written through a compact JsonWriter. Objects must keep keys sorted by
 * bytes and keep the last value set for a key. find must return null for a missing key or a
 * non-object. Non-finite numbers must become null.
 */
#include "support/json_value.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace veltrane::support {
namespace {

std::string compact(const JsonValue& value) {
  JsonWriter writer;
  value.write(writer);
  return writer.take();
}

TEST(JsonValue, ObjectsKeepKeysSortedBytewiseAndTheLaterValueOfAKey) {
  JsonValue object = JsonValue::object();
  object.set("threshold_bin", JsonValue::unsigned_integer(3));
  object.set("b", JsonValue::string("later"));
  object.set("a", JsonValue::boolean(true));
  object.set("ab", JsonValue::null());
  object.set("B", JsonValue::number(1.5));
  object.set("\xc3\xa9", JsonValue::number(2.0));  // above every ASCII key, byte by byte
  // Setting an existing key replaces its value in place of adding a second member.
  object.set("b", JsonValue::string("latest"));
  // 2.0 is written as "2.0" because integral numbers keep their point.
  EXPECT_EQ(compact(object), R"({"B":1.5,"a":true,"ab":null,"b":"latest","threshold_bin":3,")"
                             "\xc3\xa9"
                             R"(":2.0})");
  ASSERT_NE(object.find("b"), nullptr);
  EXPECT_EQ(*object.find("b"), JsonValue::string("latest"));
  EXPECT_EQ(object.find("c"), nullptr);
  // find on an array returns null instead of failing.
  EXPECT_EQ(JsonValue::array().find("b"), nullptr);
}

TEST(JsonValue, NonFiniteNumbersAreNull) {
  JsonValue array = JsonValue::array();
  array.push_back(JsonValue::number(std::numeric_limits<double>::infinity()));
  array.push_back(JsonValue::number(std::numeric_limits<double>::quiet_NaN()));
  array.push_back(JsonValue::number(-0.0));
  // The infinity is already null inside the array, before any writing.
  EXPECT_TRUE(std::get<JsonValue::Array>(array.value)[0].is_null());
  EXPECT_EQ(compact(array), "[null,null,-0.0]");
}

}  // namespace
}  // namespace veltrane::support
