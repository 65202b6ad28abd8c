/*
 * Checks that VELTRANE_CHECK does nothing when its condition holds, and otherwise throws
 * InternalFailure whose what() contains the given message.
 */
#include "support/check.h"

#include <gtest/gtest.h>

namespace veltrane::support {
namespace {

TEST(Check, ThrowsTheInternalFailureOnlyWhenTheConditionFails) {
  EXPECT_NO_THROW(VELTRANE_CHECK(1 + 1 == 2, "arithmetic"));
  try {
    VELTRANE_CHECK(1 + 1 == 3, "row index out of range");
    FAIL() << "no exception";
  } catch (const InternalFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("row index out of range"), std::string::npos);
  }
}

}  // namespace
}  // namespace veltrane::support
