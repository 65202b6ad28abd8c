/*
 * Builds executors, starting a shared worker pool only for two or more threads, and decides for
 * each call whether a row count is large enough to use it.
 */
#include "core/runtime/executor.h"

#include <utility>

#include "support/check.h"

namespace veltrane::runtime {

std::expected<InferenceExecutor, std::string> InferenceExecutor::create(std::size_t threads) {
  // Below two threads no pool is made, so pool() stays null.
  if (threads < 2) {
    return InferenceExecutor(threads, nullptr);
  }
  std::expected<std::shared_ptr<support::Pool>, std::string> pool = support::Pool::create(threads);
  if (!pool) {
    return std::unexpected(std::move(pool.error()));
  }
  return InferenceExecutor(threads, std::move(*pool));
}

bool InferenceExecutor::runs_in_pool(std::size_t rows) const {
  // One-thread executors and fewer than kParallelInferenceMinRows (256) rows stay on the calling
  // thread.
  if (thread_count_ == 1 || rows < kParallelInferenceMinRows) {
    return false;
  }
  VELTRANE_CHECK(pool_ != nullptr, "thread pool exists when parallel inference is enabled");
  return true;
}

}  // namespace veltrane::runtime
