#pragma once

// Where optimized predictions run: on the calling thread, or in a worker pool that belongs to one
// optimized model and lives as long as it does. A process forked after the pool was made starts
// workers of its own at its first call into it (see support::Pool).

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "support/pool.h"

namespace veltrane::runtime {

// The fewest rows for which predictions use the pool.
inline constexpr std::size_t kParallelInferenceMinRows = 256;

class InferenceExecutor {
 public:
  // A pool of exactly `threads` workers for 2 or more threads; none below. The error is the
  // pool's own text when a thread cannot be started.
  static std::expected<InferenceExecutor, std::string> create(std::size_t threads);

  std::size_t thread_count() const { return thread_count_; }
  // Null below 2 threads. Copies of an executor share one pool.
  support::Pool* pool() const { return pool_.get(); }

  // Whether work over `rows` rows runs in the pool. A parallel executor without a pool is a broken
  // invariant.
  bool runs_in_pool(std::size_t rows) const;

 private:
  InferenceExecutor(std::size_t threads, std::shared_ptr<support::Pool> pool)
      : thread_count_(threads), pool_(std::move(pool)) {}

  std::size_t thread_count_ = 1;
  std::shared_ptr<support::Pool> pool_;
};

}  // namespace veltrane::runtime
