/*
 * Checks that an executor created with one thread gets no pool and never uses one, while four
 * threads get a four-thread pool.
 */
#include "core/runtime/executor.h"

#include <gtest/gtest.h>

namespace veltrane::runtime {
namespace {

TEST(ExecutorTest, PoolOnlyFromTwoThreads) {
  const InferenceExecutor one = *InferenceExecutor::create(1);
  EXPECT_EQ(one.pool(), nullptr);
  EXPECT_FALSE(one.runs_in_pool(100000));
  const InferenceExecutor four = *InferenceExecutor::create(4);
  ASSERT_NE(four.pool(), nullptr);
  EXPECT_EQ(four.pool()->thread_count(), 4u);
  // 255 and 256 bracket the smallest work size the four-thread executor sends to its pool.
  EXPECT_FALSE(four.runs_in_pool(255));
  EXPECT_TRUE(four.runs_in_pool(256));
}

}  // namespace
}  // namespace veltrane::runtime
