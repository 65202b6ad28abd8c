// What handing work to the pool costs: back-to-back parallel calls with almost no work in them,
// calls after a serial step of the caller (a training loop between two parallel steps) short
// enough that idle workers still poll or long enough that they sleep, and a recursive two-way
// join. Each case runs from inside the pool, as training does, on pools of 2, 4
// and 8 threads; it prints the best wall time per call and the processor time per call of all
// threads together (the spinning or sleeping of idle workers shows there), and of that the time
// spent in the kernel (waking and parking workers). Usage:
//   bench_pool [repetitions] [thread counts, e.g. 2,4,8]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <memory>
#include <string>
#include <vector>

#include "support/pool.h"

namespace {

using namespace veltrane;

// A few hundred nanoseconds of arithmetic the optimizer cannot drop.
std::size_t busy(std::size_t seed, int steps) {
  std::size_t x = seed | 1;
  for (int i = 0; i < steps; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

std::atomic<std::size_t> g_sink{0};

std::size_t fib(support::Pool* pool, std::size_t n) {
  if (n < 2) {
    return n;
  }
  if (n < 12) {
    return fib(nullptr, n - 1) + fib(nullptr, n - 2);
  }
  const auto [a, b] = support::join(pool, [&] { return fib(pool, n - 1); }, [&] { return fib(pool, n - 2); });
  return a + b;
}

struct Case {
  const char* label;
  std::size_t calls;
  // One parallel call (or, for the join, one whole recursion) on the pool.
  void (*call)(support::Pool* pool);
};

void empty_call(support::Pool* pool) {
  support::parallel_for(pool, pool->thread_count(), [](std::size_t i) { g_sink.fetch_add(i, std::memory_order_relaxed); });
}

void tiny_tasks(support::Pool* pool) {
  std::vector<std::size_t> out(64);
  support::parallel_for(pool, out.size(), [&](std::size_t i) { out[i] = busy(i, 200); });
  g_sink.fetch_add(out[7], std::memory_order_relaxed);
}

// The caller's serial step between two parallel calls, timed by the clock so that it is the same
// length on any machine.
void serial_step(std::chrono::microseconds length) {
  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
  }
}

void short_gap_then_call(support::Pool* pool) {
  serial_step(std::chrono::microseconds(20));  // idle workers are still polling
  tiny_tasks(pool);
}

void long_gap_then_call(support::Pool* pool) {
  serial_step(std::chrono::microseconds(200));  // idle workers have gone to sleep
  tiny_tasks(pool);
}

void very_long_gap_then_call(support::Pool* pool) {
  serial_step(std::chrono::microseconds(2000));  // well past any polling: every worker sleeps
  tiny_tasks(pool);
}

// One piece per thread, each long enough that the call's time shows how late the last sleeping
// worker starts on its piece.
void long_gap_then_one_piece_per_thread(support::Pool* pool) {
  serial_step(std::chrono::microseconds(2000));
  support::parallel_for(pool, pool->thread_count(), [](std::size_t) { serial_step(std::chrono::microseconds(200)); });
}

void join_tree(support::Pool* pool) { g_sink.fetch_add(fib(pool, 24), std::memory_order_relaxed); }

const Case kCases[] = {
    {"empty call, one index per thread", 20000, empty_call},
    {"64 tasks of ~0.3 us", 20000, tiny_tasks},
    {"20 us serial step, then 64 tasks", 5000, short_gap_then_call},
    {"200 us serial step, then 64 tasks", 1000, long_gap_then_call},
    {"2 ms serial step, then 64 tasks", 300, very_long_gap_then_call},
    {"2 ms serial step, then 200 us per thread", 300, long_gap_then_one_piece_per_thread},
    {"join recursion, fib(24) split above 12", 200, join_tree},
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of the whole process spent in the kernel.
double kernel_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<std::size_t> thread_counts{2, 4, 8};
  if (argc > 2) {
    thread_counts.clear();
    const std::string list = argv[2];
    for (std::size_t at = 0; at < list.size();) {
      const std::size_t comma = std::min(list.find(',', at), list.size());
      thread_counts.push_back(std::strtoull(list.substr(at, comma - at).c_str(), nullptr, 10));
      at = comma + 1;
    }
  }
  for (const std::size_t threads : thread_counts) {
    auto created = support::Pool::create(threads);
    if (!created.has_value()) {
      std::printf("pool: %s\n", created.error().c_str());
      return 1;
    }
    support::Pool* pool = created->get();
    for (const Case& c : kCases) {
      double best = 1e300;
      double best_cpu = 1e300;
      double best_kernel = 1e300;
      for (int r = 0; r < repetitions; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpu_start = std::clock();
        const double kernel_start = kernel_seconds();
        support::run_in_pool(pool, [&] {
          for (std::size_t i = 0; i < c.calls; ++i) {
            c.call(pool);
          }
        });
        best = std::min(best, seconds_since(start));
        best_cpu = std::min(best_cpu, static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
        best_kernel = std::min(best_kernel, kernel_seconds() - kernel_start);
      }
      const double per_call = 1e6 / static_cast<double>(c.calls);
      std::printf("%-44s %zu threads: %9.2f us per call (processor %9.2f us, kernel %8.2f us)\n", c.label, threads,
                  best * per_call, best_cpu * per_call, best_kernel * per_call);
      std::fflush(stdout);
    }
  }
  return 0;
}
