/*
 * Tests ReturnedBuffer: a buffer of any count starts zero-filled, its span is writable and keeps
 * written values, and a count whose byte size overflows throws std::bad_alloc.
 */
#include "support/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

namespace veltrane::support {
namespace {

TEST(ReturnedBufferTest, HoldsZeroValuesItsCallerMayWrite) {
  // Counts run from empty to 3 << 20, which is 3145728 doubles.
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{3} << 20}) {
    ReturnedBuffer<double> buffer(count);
    const std::span<double> values = buffer.span();
    ASSERT_EQ(values.size(), count) << count;
    EXPECT_TRUE(std::ranges::all_of(values, [](double v) { return v == 0.0; })) << count;
    std::ranges::fill(values, 2.5);
    EXPECT_TRUE(std::ranges::all_of(buffer.span(), [](double v) { return v == 2.5; })) << count;
  }
}

TEST(ReturnedBufferTest, CountWhoseSizeWrapsIsRefused) {
  // SIZE_MAX / 4 doubles of 8 bytes each need more bytes than a size_t holds, so the product would
  // wrap. The constructor must throw instead of allocating a smaller buffer.
  EXPECT_THROW(ReturnedBuffer<double>(SIZE_MAX / 4), std::bad_alloc);
}

}  // namespace
}  // namespace veltrane::support
