#include "support/pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace veltrane::support {
namespace {

std::shared_ptr<Pool> make_pool(std::size_t threads) {
  auto pool = Pool::create(threads);
  if (!pool) {
    ADD_FAILURE() << "Pool::create(" << threads << "): " << pool.error();
    return nullptr;
  }
  return *pool;
}

std::size_t listed_thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Threads of this process. Runtimes such as the thread sanitizer start a helper thread at the
// first thread creation, so a baseline is taken after one thread has come and gone. A joined
// thread can stay listed for a moment while the kernel finishes its exit, so the count is read
// until it holds still.
std::size_t live_thread_count() {
  static const bool warmed_up = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed_up;
  std::size_t count = listed_thread_count();
  for (int read = 0; read < 500; ++read) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::size_t again = listed_thread_count();
    if (again == count) {
      break;
    }
    count = again;
  }
  return count;
}

// The thread count once it has come down to `expected`, or after a generous timeout.
std::size_t live_thread_count_settling_at(std::size_t expected) {
  std::size_t count = listed_thread_count();
  for (int read = 0; read < 2500 && count != expected; ++read) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    count = listed_thread_count();
  }
  return count;
}

// Blocks until `expected` threads have arrived, or fails after a generous timeout instead of
// hanging the suite when fewer threads can ever arrive.
class Rendezvous {
 public:
  explicit Rendezvous(std::size_t expected) : expected_(expected) {}

  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (++arrived_ == expected_) {
      all_arrived_.notify_all();
      return true;
    }
    return all_arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  std::size_t expected_;
  std::size_t arrived_ = 0;
};

TEST(Pool, CreateRefusesFewerThanTwoThreads) {
  struct Case {
    std::size_t threads;
    const char* text;
  };
  const Case cases[] = {
      {0, "a worker pool needs at least 2 threads, 0 requested"},
      {1, "a worker pool needs at least 2 threads, 1 requested"},
  };
  for (const auto& c : cases) {
    const auto pool = Pool::create(c.threads);
    ASSERT_FALSE(pool.has_value()) << c.threads << " threads";
    EXPECT_EQ(pool.error(), c.text);
  }
}

TEST(Pool, RunsWorkOnExactlyItsOwnThreads) {
  // One baseline for all pools: a count read just after the previous pool was joined could still
  // list one of its threads on a loaded machine, while the expected count waits for it to go.
  const std::size_t before = live_thread_count();
  for (const std::size_t threads : {2u, 3u, 8u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    auto pool = make_pool(threads);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->thread_count(), threads);
    EXPECT_EQ(live_thread_count_settling_at(before + threads), before + threads);

    // From a worker, every piece runs on a worker; all of them meeting at once proves there are
    // `threads` distinct workers.
    std::mutex mutex;
    std::set<std::thread::id> ids;
    Rendezvous rendezvous(threads);
    std::atomic<bool> all_met{true};
    run_in_pool(pool.get(), [&] {
      parallel_for(pool.get(), threads, [&](std::size_t) {
        EXPECT_TRUE(pool->is_worker_thread());
        {
          std::lock_guard lock(mutex);
          ids.insert(std::this_thread::get_id());
        }
        if (!rendezvous.arrive_and_wait()) {
          all_met = false;
        }
      });
    });
    EXPECT_TRUE(all_met);
    EXPECT_EQ(ids.size(), threads);

    // Lots of work submitted from a worker never reaches a thread outside the pool.
    std::set<std::thread::id> more_ids;
    run_in_pool(pool.get(), [&] {
      parallel_for(pool.get(), 5000, [&](std::size_t) {
        std::lock_guard lock(mutex);
        more_ids.insert(std::this_thread::get_id());
      });
    });
    EXPECT_LE(more_ids.size(), threads);
    for (const auto& id : more_ids) {
      EXPECT_TRUE(ids.contains(id));
    }
    EXPECT_FALSE(pool->is_worker_thread());
  }
}

TEST(Pool, IsJoinedOnDestruction) {
  const std::size_t before = live_thread_count();
  for (int round = 0; round < 50; ++round) {
    auto pool = make_pool(4);
    ASSERT_TRUE(pool);
    const auto squares = parallel_map(pool.get(), 100, [](std::size_t i) { return i * i; });
    ASSERT_EQ(squares[99], 99u * 99u) << "round " << round;
  }
  EXPECT_EQ(live_thread_count_settling_at(before), before);
}

TEST(Pool, ThreadStartFailureIsReportedAndStartedThreadsAreJoined) {
  const std::size_t before = live_thread_count();
  for (const std::size_t failing : {0u, 1u, 3u}) {
    pool_detail::ScopedThreadStartFailure failure(failing);
    const auto pool = Pool::create(4);
    ASSERT_FALSE(pool.has_value()) << "failing start " << failing;
    EXPECT_EQ(pool.error(), std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what());
    EXPECT_EQ(live_thread_count_settling_at(before), before) << "failing start " << failing;
  }
  EXPECT_TRUE(Pool::create(4).has_value());
}

struct Label {
  explicit Label(std::size_t i) : text("item " + std::to_string(i)) {}
  std::string text;
  bool operator==(const Label&) const = default;
};

TEST(ParallelMap, ResultsAreInIndexOrderForAnyPool) {
  std::vector<std::shared_ptr<Pool>> pools = {make_pool(2), make_pool(3), make_pool(8)};
  std::vector<Pool*> handles = {nullptr};
  for (auto& pool : pools) {
    ASSERT_TRUE(pool);
    handles.push_back(pool.get());
  }
  for (Pool* pool : handles) {
    const std::size_t threads = pool ? pool->thread_count() : 0;
    for (std::size_t n = 0; n <= 1000; n += (n < 70 ? 1 : 37)) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << ", n " << n);
      const auto values = parallel_map(pool, n, [](std::size_t i) { return i * 2654435761u; });
      ASSERT_EQ(values.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(values[i], i * 2654435761u) << "index " << i;
      }
      // Packed and non-default-constructible results take another path.
      const auto odd = parallel_map(pool, n, [](std::size_t i) { return i % 2 == 1; });
      const auto labels = parallel_map(pool, n, [](std::size_t i) { return Label(i); });
      ASSERT_EQ(odd.size(), n);
      ASSERT_EQ(labels.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(odd[i], i % 2 == 1) << "index " << i;
        ASSERT_EQ(labels[i], Label(i)) << "index " << i;
      }
    }
  }
}

TEST(ParallelMapChunks, CoversTheRangeInChunkOrder) {
  struct Case {
    std::size_t n;
    std::size_t chunk;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {4, 4}, {5, 4}, {1000, 1}, {1001, 7}, {10, 100}, {4096 * 3 + 1, 4096}};
  auto pool = make_pool(3);
  ASSERT_TRUE(pool);
  for (Pool* handle : {static_cast<Pool*>(nullptr), pool.get()}) {
    for (const auto& c : cases) {
      const auto ranges = parallel_map_chunks(handle, c.n, c.chunk, [](std::size_t begin, std::size_t end) {
        return std::pair{begin, end};
      });
      std::vector<std::pair<std::size_t, std::size_t>> expected;
      for (std::size_t begin = 0; begin < c.n; begin += c.chunk) {
        expected.emplace_back(begin, std::min(c.n, begin + c.chunk));
      }
      EXPECT_EQ(ranges, expected) << "n " << c.n << ", chunk " << c.chunk << (handle ? ", pool" : ", serial");
    }
  }
  EXPECT_THROW(parallel_map_chunks(pool.get(), 10, 0, [](std::size_t, std::size_t) { return 0; }),
               InternalFailure);
}

TEST(ParallelFor, VisitsEveryIndexOnce) {
  auto pool = make_pool(3);
  ASSERT_TRUE(pool);
  for (Pool* handle : {static_cast<Pool*>(nullptr), pool.get()}) {
    std::vector<std::atomic<int>> visits(777);
    parallel_for(handle, visits.size(), [&](std::size_t i) { ++visits[i]; });
    for (std::size_t i = 0; i < visits.size(); ++i) {
      ASSERT_EQ(visits[i].load(), 1) << "index " << i << (handle ? ", pool" : ", serial");
    }
  }
}

TEST(Pool, TheLowestFailingIndexReachesTheCallerAfterAllPiecesFinished) {
  auto pool = make_pool(4);
  ASSERT_TRUE(pool);
  for (Pool* handle : {static_cast<Pool*>(nullptr), pool.get()}) {
    SCOPED_TRACE(handle ? "pool" : "serial");
    std::atomic<int> running{0};
    try {
      parallel_map(handle, 1000, [&](std::size_t i) {
        ++running;
        std::this_thread::sleep_for(std::chrono::microseconds(i % 7 == 0 ? 200 : 0));
        --running;
        if (i == 301 || i == 300 || i == 999) {
          throw std::runtime_error("index " + std::to_string(i));
        }
        return i;
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "index 300");
      EXPECT_EQ(running.load(), 0);
    }

    const auto both = [&](bool a_throws, bool b_throws) {
      return join(
          handle,
          [&] {
            if (a_throws) throw std::runtime_error("a");
            return 1;
          },
          [&] {
            if (b_throws) throw std::runtime_error("b");
            return 2;
          });
    };
    struct Case {
      bool a_throws;
      bool b_throws;
      const char* expected;
    };
    for (const Case c : {Case{true, true, "a"}, Case{false, true, "b"}, Case{true, false, "a"}}) {
      try {
        both(c.a_throws, c.b_throws);
        ADD_FAILURE() << "no exception, expected " << c.expected;
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), c.expected);
      }
    }
    EXPECT_EQ(both(false, false), (std::pair{1, 2}));

    EXPECT_THROW(run_in_pool(handle, [] { throw InternalFailure("broken"); }), InternalFailure);

    // The pool is still whole afterwards.
    const auto values = parallel_map(handle, 500, [](std::size_t i) { return i + 1; });
    EXPECT_EQ(values[499], 500u);
  }
}

TEST(RunInPool, RunsOnAWorkerAndInlineWhenAlreadyOnOne) {
  auto pool = make_pool(2);
  ASSERT_TRUE(pool);
  const auto caller = std::this_thread::get_id();
  const auto [outer, inner, on_worker] = run_in_pool(pool.get(), [&] {
    const auto here = std::this_thread::get_id();
    const auto nested = run_in_pool(pool.get(), [] { return std::this_thread::get_id(); });
    return std::tuple{here, nested, pool->is_worker_thread()};
  });
  EXPECT_NE(outer, caller);
  EXPECT_EQ(inner, outer);
  EXPECT_TRUE(on_worker);
  EXPECT_EQ(run_in_pool(nullptr, [] { return std::this_thread::get_id(); }), caller);
  EXPECT_EQ(run_in_pool(pool.get(), [] {}), std::monostate{});
}

// A binary join tree: the number of leaves below a node of the given depth.
std::size_t count_leaves(Pool* pool, int depth) {
  if (depth == 0) {
    return 1;
  }
  const auto [left, right] = join(pool, [&] { return count_leaves(pool, depth - 1); },
                                  [&] { return count_leaves(pool, depth - 1); });
  return left + right;
}

std::size_t fib(Pool* pool, std::size_t n) {
  if (n < 2) {
    return n;
  }
  const auto [a, b] = join(pool, [&] { return fib(pool, n - 1); }, [&] { return fib(pool, n - 2); });
  return a + b;
}

// parallel_map inside join inside parallel_map, with void joins on the way.
std::vector<std::size_t> nested_mix(Pool* pool) {
  return parallel_map(pool, 40, [&](std::size_t i) {
    const auto [left, right] = join(
        pool,
        [&] {
          const auto part = parallel_map(pool, 25, [&](std::size_t j) { return i * 100 + j; });
          std::size_t sum = 0;
          for (const auto v : part) sum += v;
          return sum;
        },
        [&] {
          std::size_t sum = 0;
          const auto chunks = parallel_map_chunks(pool, 30, 4, [&](std::size_t begin, std::size_t end) {
            return fib(pool, 6 + (begin + end + i) % 5);
          });
          for (const auto v : chunks) sum += v;
          return sum;
        });
    return left * 3 + right;
  });
}

TEST(Pool, DeeplyNestedWorkFinishesOnTwoThreads) {
  auto pool = make_pool(2);
  ASSERT_TRUE(pool);
  const auto serial_mix = nested_mix(nullptr);
  const std::size_t serial_fib = fib(nullptr, 20);

  // From outside the pool.
  EXPECT_EQ(count_leaves(pool.get(), 12), 4096u);
  EXPECT_EQ(fib(pool.get(), 20), serial_fib);
  EXPECT_EQ(nested_mix(pool.get()), serial_mix);

  // From inside the pool.
  EXPECT_EQ(run_in_pool(pool.get(), [&] { return count_leaves(pool.get(), 12); }), 4096u);
  EXPECT_EQ(run_in_pool(pool.get(), [&] { return nested_mix(pool.get()); }), serial_mix);

  // Several outside threads sharing one pool at once.
  std::vector<std::thread> callers;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      const bool ok = t % 2 == 0 ? nested_mix(pool.get()) == serial_mix
                                 : run_in_pool(pool.get(), [&] { return fib(pool.get(), 18); }) == fib(nullptr, 18);
      if (!ok) ++mismatches;
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Pool, ForksInsideTasksAreStolenFromWhileTheirCallersWait) {
  for (const std::size_t threads : {2u, 4u, 8u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    auto pool = make_pool(threads);
    ASSERT_TRUE(pool);

    // The other outer pieces end at once, so the pieces that the one left forks can only all meet
    // when the idle workers take them from the queue of the worker that forked.
    std::atomic<bool> all_met{true};
    std::mutex mutex;
    std::set<std::thread::id> inner_ids;
    run_in_pool(pool.get(), [&] {
      parallel_for(pool.get(), threads * 3, [&](std::size_t i) {
        if (i != 0) {
          return;
        }
        Rendezvous rendezvous(threads);
        parallel_for(pool.get(), threads, [&](std::size_t) {
          {
            std::lock_guard lock(mutex);
            inner_ids.insert(std::this_thread::get_id());
          }
          if (!rendezvous.arrive_and_wait()) {
            all_met = false;
          }
        });
      });
    });
    EXPECT_TRUE(all_met);
    EXPECT_EQ(inner_ids.size(), threads);

    // Every outer piece forks while the others steal from it and from each other: each pair of
    // indices runs exactly once.
    constexpr std::size_t kOuter = 37;
    constexpr std::size_t kInner = 53;
    for (int round = 0; round < 20; ++round) {
      std::vector<std::atomic<int>> visits(kOuter * kInner);
      run_in_pool(pool.get(), [&] {
        parallel_for(pool.get(), kOuter, [&](std::size_t i) {
          parallel_for(pool.get(), kInner, [&](std::size_t j) { ++visits[i * kInner + j]; });
        });
      });
      for (std::size_t k = 0; k < visits.size(); ++k) {
        ASSERT_EQ(visits[k].load(), 1) << "round " << round << ", outer " << k / kInner << ", inner " << k % kInner;
      }
    }
  }
}

TEST(Pool, ManySmallForksStayCorrectWhileWorkersFallAsleepBetweenThem) {
  auto pool = make_pool(4);
  ASSERT_TRUE(pool);
  // Sizes 0 and 1 run inline; a pause now and then outlasts the workers' polling, so the next call
  // has to wake them.
  const auto calls = [&](std::size_t salt) {
    std::size_t wrong = 0;
    for (std::size_t call = 0; call < 1500; ++call) {
      const std::size_t n = (call * 7 + salt) % 19;
      const auto values = parallel_map(pool.get(), n, [&](std::size_t i) { return i * 3 + call; });
      for (std::size_t i = 0; i < n; ++i) {
        wrong += values[i] != i * 3 + call ? 1u : 0u;
      }
      if (call % 300 == 299) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return wrong;
  };
  EXPECT_EQ(calls(0), 0u) << "from outside the pool";
  EXPECT_EQ(run_in_pool(pool.get(), [&] { return calls(1); }), 0u) << "from a worker";

  // Several threads outside the pool share its queue for outsiders; each runs only its own pieces.
  std::vector<std::thread> callers;
  std::atomic<std::size_t> wrong{0};
  std::atomic<std::size_t> foreign{0};
  for (std::size_t t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      wrong += calls(t + 2);
      const auto me = std::this_thread::get_id();
      for (int call = 0; call < 300; ++call) {
        parallel_for(pool.get(), 24, [&](std::size_t) {
          if (std::this_thread::get_id() != me && !pool->is_worker_thread()) {
            ++foreign;
          }
        });
      }
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(foreign.load(), 0u);
}

TEST(Pool, ACallNeedingEveryWorkerWakesThemAllFromSleep) {
  // The caller wakes one sleeper and the woken pass the wake-up on; pieces that all block until
  // every one of them runs finish only if the chain reaches the last sleeping worker. A thread
  // outside the pool brings one thread more than the pool has.
  for (const std::size_t threads : {2u, 3u, 8u}) {
    auto pool = make_pool(threads);
    ASSERT_TRUE(pool);
    for (const bool from_worker : {false, true}) {
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << threads << " threads, " << (from_worker ? "from a worker" : "from outside")
                                        << ", round " << round);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // long past the workers' polling
        const std::size_t pieces = from_worker ? threads : threads + 1;
        Rendezvous rendezvous(pieces);
        std::atomic<std::size_t> met{0};
        const auto call = [&] {
          parallel_for(pool.get(), pieces, [&](std::size_t) {
            if (rendezvous.arrive_and_wait()) {
              ++met;
            }
          });
        };
        if (from_worker) {
          run_in_pool(pool.get(), call);
        } else {
          call();
        }
        EXPECT_EQ(met.load(), pieces);
      }
    }
  }
}

TEST(Pool, AnExceptionInANestedForkReachesTheOuterCallerOnce) {
  struct Case {
    const char* name;
    std::set<std::size_t> failing_outer;  // each throws at inner index 13 + outer and 40
    const char* expected;
  };
  const Case cases[] = {
      {"one outer piece", {9}, "outer 9, inner 22"},
      {"several, the lowest wins", {30, 4, 17}, "outer 4, inner 17"},
      {"the first outer piece", {0, 1}, "outer 0, inner 13"},
  };
  auto pool = make_pool(4);
  ASSERT_TRUE(pool);
  for (const auto& c : cases) {
    for (const bool from_worker : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (from_worker ? ", from a worker" : ", from outside"));
      std::atomic<int> running{0};
      const auto work = [&] {
        parallel_for(pool.get(), 32, [&](std::size_t i) {
          parallel_map(pool.get(), 48, [&](std::size_t j) {
            ++running;
            std::this_thread::sleep_for(std::chrono::microseconds(j % 5 == 0 ? 50 : 0));
            --running;
            if (c.failing_outer.contains(i) && (j == 13 + i || j == 40)) {
              throw std::runtime_error("outer " + std::to_string(i) + ", inner " + std::to_string(j));
            }
            return j;
          });
        });
      };
      try {
        if (from_worker) {
          run_in_pool(pool.get(), work);
        } else {
          work();
        }
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), c.expected);
        EXPECT_EQ(running.load(), 0);
      }
    }
  }
  EXPECT_EQ(count_leaves(pool.get(), 10), 1024u);
}

TEST(Pool, IsJoinedWhetherItsWorkersPollOrSleep) {
  const std::size_t before = live_thread_count();
  for (const int pause_us : {0, 3000}) {
    for (int round = 0; round < 10; ++round) {
      auto pool = make_pool(3);
      ASSERT_TRUE(pool);
      if (round % 2 == 1) {
        EXPECT_EQ(fib(pool.get(), 12), fib(nullptr, 12)) << "round " << round;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
    EXPECT_EQ(live_thread_count_settling_at(before), before) << "pause " << pause_us << " us";
  }
}

TEST(PhysicalCoreCount, IsPositiveAndTheOverrideNests) {
  const std::size_t machine = physical_core_count();
  EXPECT_GE(machine, 1u);
  {
    ScopedPhysicalCoreCountOverride three(3);
    EXPECT_EQ(physical_core_count(), 3u);
    {
      ScopedPhysicalCoreCountOverride five(5);
      EXPECT_EQ(physical_core_count(), 5u);
      {
        ScopedPhysicalCoreCountOverride zero(0);
        EXPECT_EQ(physical_core_count(), 1u);
      }
      EXPECT_EQ(physical_core_count(), 5u);
    }
    EXPECT_EQ(physical_core_count(), 3u);
  }
  EXPECT_EQ(physical_core_count(), machine);
}

// Training and the optimized model share this resolution and its message.
TEST(PhysicalCoreCount, RequestsAreCappedAtTheAvailableCoresAndZeroIsRefused) {
  const ScopedPhysicalCoreCountOverride four(4);
  struct Case {
    const char* name;
    std::optional<std::size_t> requested;
    std::expected<std::size_t, PhysicalCoreCountError> expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 4},
      {"fewer", 2, 2},
      {"as many", 4, 4},
      {"more", 64, 4},
      {"zero", 0, std::unexpected(PhysicalCoreCountError{0, 4})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_physical_cores(c.requested), c.expected) << c.name;
  }
  EXPECT_EQ((PhysicalCoreCountError{0, 4}.message()),
            "Requested 0 physical cores, but the available physical core count is 4.");
}

struct TopologyCpu {
  std::size_t index;
  int package;
  int core;
  const char* online_flag;  // the CPU's own "online" file, if any
  bool has_topology = true;
};

// Writes a directory laid out as /sys/devices/system/cpu, with a "cpufreq" folder that is not a
// CPU, and removes it again on destruction.
class FakeCpuDirectory {
 public:
  FakeCpuDirectory()
      : root_(std::filesystem::temp_directory_path() / ("veltrane_pool_test_" + std::to_string(getpid()))) {}
  ~FakeCpuDirectory() { std::filesystem::remove_all(root_); }
  FakeCpuDirectory(const FakeCpuDirectory&) = delete;
  FakeCpuDirectory& operator=(const FakeCpuDirectory&) = delete;

  const std::filesystem::path& write(const char* online_list, const std::vector<TopologyCpu>& cpus) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "cpufreq");
    if (online_list) {
      std::ofstream(root_ / "online") << online_list;
    }
    for (const auto& cpu : cpus) {
      const auto dir = root_ / ("cpu" + std::to_string(cpu.index));
      std::filesystem::create_directories(dir);
      if (cpu.online_flag) {
        std::ofstream(dir / "online") << cpu.online_flag;
      }
      if (cpu.has_topology) {
        std::filesystem::create_directories(dir / "topology");
        std::ofstream(dir / "topology" / "physical_package_id") << cpu.package << "\n";
        std::ofstream(dir / "topology" / "core_id") << cpu.core << "\n";
      }
    }
    return root_;
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Two cores of one package with two hyperthreads each: CPUs 0 and 2 share core 0, 1 and 3 core 1.
const std::vector<TopologyCpu> kTwoCoresFourThreads = {
    {0, 0, 0, nullptr}, {1, 0, 1, nullptr}, {2, 0, 0, nullptr}, {3, 0, 1, nullptr}};

TEST(PhysicalCoreCount, CountsDistinctCoresOfOnlineAllowedCpus) {
  using Allowed = std::optional<std::vector<std::size_t>>;
  struct Case {
    const char* name;
    const char* online_list;  // the system-wide "online" file, if any
    std::vector<TopologyCpu> cpus;
    Allowed allowed;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"two cores with two threads each", "0-3\n", kTwoCoresFourThreads, std::nullopt, 2},
      {"same core id on two packages", "0-1\n", {{0, 0, 0, nullptr}, {1, 1, 0, nullptr}}, std::nullopt, 2},
      {"offline cpus left out", "0,2\n", {{0, 0, 0, nullptr}, {1, 0, 1, nullptr}, {2, 0, 2, nullptr}, {3, 0, 3, nullptr}},
       std::nullopt, 2},
      {"ranges and singles", "0-1,3,5-6\n",
       {{0, 0, 0, nullptr}, {1, 0, 1, nullptr}, {2, 0, 2, nullptr}, {3, 0, 3, nullptr}, {4, 0, 4, nullptr},
        {5, 0, 5, nullptr}, {6, 0, 6, nullptr}},
       std::nullopt, 5},
      {"per-cpu flags without a list", nullptr, {{0, 0, 0, nullptr}, {1, 0, 1, "0\n"}, {2, 0, 2, "1\n"}}, std::nullopt, 2},
      {"online cpu without topology", "0-1\n", {{0, 0, 0, nullptr}, {1, 0, 1, nullptr, false}}, std::nullopt,
       std::nullopt},
      {"offline cpu without topology", "0\n", {{0, 0, 0, nullptr}, {1, 0, 1, nullptr, false}}, std::nullopt, 1},
      {"unreadable list", "zero\n", {{0, 0, 0, nullptr}}, std::nullopt, std::nullopt},
      {"no cpus", "0-3\n", {}, std::nullopt, std::nullopt},
      {"mask of two hyperthreads of one core", "0-3\n", kTwoCoresFourThreads, Allowed{{0, 2}}, 1},
      {"mask of one hyperthread per core", "0-3\n", kTwoCoresFourThreads, Allowed{{0, 1}}, 2},
      {"mask of three threads", "0-3\n", kTwoCoresFourThreads, Allowed{{1, 2, 3}}, 2},
      {"mask of every cpu", "0-3\n", kTwoCoresFourThreads, Allowed{{0, 1, 2, 3}}, 2},
      {"mask of four of eight cores", "0-7\n",
       {{0, 0, 0, nullptr}, {1, 0, 1, nullptr}, {2, 0, 2, nullptr}, {3, 0, 3, nullptr}, {4, 0, 4, nullptr},
        {5, 0, 5, nullptr}, {6, 0, 6, nullptr}, {7, 0, 7, nullptr}},
       Allowed{{0, 1, 2, 3}}, 4},
      {"masked cpu offline", "0,2\n", kTwoCoresFourThreads, Allowed{{1, 2}}, 1},
      {"cpu outside the mask without topology", "0-1\n", {{0, 0, 0, nullptr}, {1, 0, 1, nullptr, false}},
       Allowed{{0}}, 1},
      {"cpu in the mask without topology", "0-1\n", {{0, 0, 0, nullptr}, {1, 0, 1, nullptr, false}}, Allowed{{0, 1}},
       std::nullopt},
      {"mask beyond the listed cpus", "0-3\n", kTwoCoresFourThreads, Allowed{{9}}, std::nullopt},
  };
  FakeCpuDirectory directory;
  for (const auto& c : cases) {
    EXPECT_EQ(pool_detail::count_physical_cores_in(directory.write(c.online_list, c.cpus), c.allowed), c.expected)
        << c.name;
  }
  std::filesystem::remove_all(directory.root());
  EXPECT_EQ(pool_detail::count_physical_cores_in(directory.root(), std::nullopt), std::nullopt) << "missing directory";
}

TEST(PhysicalCoreCount, FallsBackToTheMaskThenToTheConfiguredProcessors) {
  using Allowed = std::optional<std::vector<std::size_t>>;
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  const std::size_t configured_count = configured >= 1 ? static_cast<std::size_t>(configured) : 1;
  const std::vector<TopologyCpu> unreadable = {{0, 0, 0, nullptr}, {1, 0, 0, nullptr, false}, {2, 0, 1, nullptr, false}};
  struct Case {
    const char* name;
    const std::vector<TopologyCpu>* cpus;
    Allowed allowed;
    std::size_t expected;
  };
  const Case cases[] = {
      {"topology and mask", &kTwoCoresFourThreads, Allowed{{0, 2}}, 1},
      {"topology without a mask", &kTwoCoresFourThreads, std::nullopt, 2},
      {"mask without a topology: its cpus", &unreadable, Allowed{{0, 1, 2}}, 3},
      {"empty mask without a topology", &unreadable, Allowed{std::vector<std::size_t>{}}, 1},
      {"neither", &unreadable, std::nullopt, configured_count},
  };
  FakeCpuDirectory directory;
  for (const auto& c : cases) {
    EXPECT_EQ(pool_detail::available_core_count(directory.write("0-3\n", *c.cpus), c.allowed), c.expected) << c.name;
  }
}

// Sets the calling thread's affinity mask to the given CPUs for the lifetime of the object.
class ScopedAffinity {
 public:
  explicit ScopedAffinity(const std::vector<std::size_t>& cpus) : previous_(pool_detail::allowed_cpus()) {
    applied_ = previous_.has_value() && apply(cpus);
  }
  ~ScopedAffinity() {
    if (applied_) {
      apply(*previous_);
    }
  }
  ScopedAffinity(const ScopedAffinity&) = delete;
  ScopedAffinity& operator=(const ScopedAffinity&) = delete;

  bool applied() const { return applied_; }

 private:
  static bool apply(const std::vector<std::size_t>& cpus) {
    const std::size_t capacity = cpus.empty() ? 1 : cpus.back() + 1;
    cpu_set_t* set = CPU_ALLOC(capacity);
    const std::size_t bytes = CPU_ALLOC_SIZE(capacity);
    CPU_ZERO_S(bytes, set);
    for (const std::size_t cpu : cpus) {
      CPU_SET_S(cpu, bytes, set);
    }
    const bool applied = sched_setaffinity(0, bytes, set) == 0;
    CPU_FREE(set);
    return applied;
  }

  std::optional<std::vector<std::size_t>> previous_;
  bool applied_ = false;
};

TEST(PhysicalCoreCount, CountsOnlyTheCoresOfTheAffinityMask) {
  const auto allowed = pool_detail::allowed_cpus();
  if (!allowed) {
    GTEST_SKIP() << "this system reports no affinity mask";
  }
  ASSERT_FALSE(allowed->empty());
  const std::size_t unpinned = physical_core_count();
  {
    const ScopedAffinity pinned({allowed->back()});
    ASSERT_TRUE(pinned.applied());
    EXPECT_EQ(pool_detail::allowed_cpus(), std::vector<std::size_t>{allowed->back()});
    EXPECT_EQ(physical_core_count(), 1u);
    // The override still wins over the mask.
    const ScopedPhysicalCoreCountOverride three(3);
    EXPECT_EQ(physical_core_count(), 3u);
  }
  EXPECT_EQ(pool_detail::allowed_cpus(), allowed);
  EXPECT_EQ(physical_core_count(), unpinned);
}

// Runs `child` in a forked copy of this process and returns how the copy ended. The copy leaves
// with _exit, never through the test runner: status 0 when `child` returns true, 1 when it returns
// false, 2 when it throws. An alarm ends a copy that hangs, which is how the fault shows.
template <class Child>
int run_in_forked_process(Child&& child) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    int status = 2;
    try {
      status = child() ? 0 : 1;
    } catch (...) {
    }
    _exit(status);
  }
  if (pid < 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string describe_wait_status(int status) {
  if (status == -1) return "fork failed";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "hung until the alarm ended it";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

// Every kind of call into the pool, checked against a serial run, without gtest's assertions
// (which a forked copy cannot report).
bool pool_answers_every_call(Pool* pool, bool expect_workers) {
  const auto values = parallel_map(pool, 5000, [](std::size_t i) { return i * 2654435761u; });
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] != i * 2654435761u) return false;
  }
  if (fib(pool, 18) != fib(nullptr, 18)) return false;
  const auto caller = std::this_thread::get_id();
  const auto [ran_on, on_worker, nested] = run_in_pool(pool, [&] {
    return std::tuple{std::this_thread::get_id(), pool->is_worker_thread(), fib(pool, 15)};
  });
  if ((ran_on != caller) != expect_workers || on_worker != expect_workers || nested != fib(nullptr, 15)) {
    return false;
  }
  try {
    parallel_for(pool, 1000, [](std::size_t i) {
      if (i == 700 || i == 300) throw std::runtime_error(std::to_string(i));
    });
    return false;
  } catch (const std::runtime_error& error) {
    if (std::string(error.what()) != "300") return false;
  }
  return !pool->is_worker_thread();
}

// The thread sanitizer keeps the threads of the parent registered in a forked child and refuses
// the new threads that reuse their ids. The address sanitizer's allocator and thread registry take
// no part in fork: a fork while a worker of the parent is starting or allocating can copy their
// locks held into the child, whose first new thread then waits forever. The release build runs
// these tests.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WITHOUT_FORKED_THREADS() GTEST_SKIP() << "the thread sanitizer does not support threads started after a multi-threaded fork"
#elif defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_FORKED_THREADS() GTEST_SKIP() << "the address sanitizer's locks can be copied held into a forked child"
#else
#define SKIP_WITHOUT_FORKED_THREADS() (void)0
#endif

TEST(PoolInForkedProcess, StartsItsOwnWorkersAndLeavesTheParentsAlone) {
  SKIP_WITHOUT_FORKED_THREADS();
  auto pool = make_pool(4);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool_answers_every_call(pool.get(), true));
  const int status = run_in_forked_process([&] {
    const std::size_t before = listed_thread_count();
    if (!pool_answers_every_call(pool.get(), true) || live_thread_count_settling_at(before + 4) != before + 4) {
      return false;
    }
    // A copy of a copy starts its own workers again.
    const int grandchild = run_in_forked_process([&] { return pool_answers_every_call(pool.get(), true); });
    if (grandchild != 0) return false;
    // The last handle goes in the child: only the child's workers are joined.
    pool.reset();
    return live_thread_count_settling_at(before) == before;
  });
  EXPECT_EQ(status, 0) << describe_wait_status(status);
  EXPECT_TRUE(pool_answers_every_call(pool.get(), true));
}

TEST(PoolInForkedProcess, IsDestroyedWithoutHavingBeenUsed) {
  SKIP_WITHOUT_FORKED_THREADS();
  auto pool = make_pool(3);
  ASSERT_TRUE(pool);
  const int status = run_in_forked_process([&] {
    pool.reset();
    return true;
  });
  EXPECT_EQ(status, 0) << describe_wait_status(status);
}

TEST(PoolInForkedProcess, ThreadsOfTheChildRacingToUseItShareOneSetOfWorkers) {
  SKIP_WITHOUT_FORKED_THREADS();
  auto pool = make_pool(3);
  ASSERT_TRUE(pool);
  const int status = run_in_forked_process([&] {
    const std::size_t before = listed_thread_count();
    constexpr std::size_t kCallers = 4;
    std::atomic<bool> all_answered{true};
    std::vector<std::thread> callers;
    for (std::size_t c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        if (!pool_answers_every_call(pool.get(), true)) all_answered = false;
      });
    }
    for (auto& caller : callers) caller.join();
    return all_answered.load() && live_thread_count_settling_at(before + 3) == before + 3;
  });
  EXPECT_EQ(status, 0) << describe_wait_status(status);
}

TEST(PoolInForkedProcess, ChildOfAProcessBusyInThePoolGetsAWholePool) {
  SKIP_WITHOUT_FORKED_THREADS();
  auto pool = make_pool(4);
  ASSERT_TRUE(pool);
  // The parent keeps calling from two threads, so forks catch queues, locks and sleeping workers
  // in every state.
  std::atomic<bool> stop{false};
  std::atomic<bool> parent_answered{true};
  std::vector<std::thread> busy;
  for (int t = 0; t < 2; ++t) {
    busy.emplace_back([&] {
      while (!stop.load()) {
        if (!pool_answers_every_call(pool.get(), true)) parent_answered = false;
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    const int status = run_in_forked_process([&] { return pool_answers_every_call(pool.get(), true); });
    if (status != 0) {
      ADD_FAILURE() << "round " << round << ": " << describe_wait_status(status);
      break;
    }
  }
  stop = true;
  for (auto& thread : busy) thread.join();
  EXPECT_TRUE(parent_answered.load());
}

TEST(PoolInForkedProcess, RunsSeriallyWhereItsWorkersCannotStart) {
  SKIP_WITHOUT_FORKED_THREADS();
  auto pool = make_pool(4);
  ASSERT_TRUE(pool);
  const int status = run_in_forked_process([&] {
    const std::size_t before = listed_thread_count();
    {
      const pool_detail::ScopedThreadStartFailure failure(2);
      if (!pool_answers_every_call(pool.get(), false) || live_thread_count_settling_at(before) != before) return false;
    }
    // Once threads can start, the next call starts the workers.
    return pool_answers_every_call(pool.get(), true);
  });
  EXPECT_EQ(status, 0) << describe_wait_status(status);
}

}  // namespace
}  // namespace veltrane::support
