#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/check.h"

namespace veltrane::support {

// A worker pool of exactly `thread_count()` threads, started by `create` and joined by the
// destructor. Work reaches it only through the free functions below, which take a nullable
// `Pool*` and run serially on the calling thread when it is null.
//
// Waiting never blocks a worker while there is queued work: a thread that waits for the pieces
// of its own call runs queued tasks meanwhile (its own pieces first), so nested parallel calls
// (join inside parallel_map inside run_in_pool, ...) finish even on two threads. A thread that is
// not a worker of this pool helps only with the pieces of the call it waits for.
//
// Exceptions: every piece of a call finishes (or is skipped, see below) before the call returns
// or throws. When pieces throw, the call rethrows the exception of the lowest index (for `join`:
// `a` before `b`), which is the exception a serial run would throw. Once a piece has thrown,
// pieces of higher index that have not started yet are skipped.
//
// The pool must be destroyed by a thread that is not one of its workers, after every call into
// it has returned.
//
// Forks: a process forked after the pool was made (multiprocessing and the like) holds a copy of
// it whose workers do not exist there, its queues and locks possibly copied in the middle of
// another thread's call. The first call into the pool in that process leaves the copy untouched
// and starts `thread_count()` new workers there; when they cannot be started, calls run serially
// on the calling thread. Destroying the pool there joins only the workers that process started.
class Pool {
 public:
  // Refuses fewer than 2 threads; a thread that cannot be started gives the system's text, after
  // the threads already started have been stopped and joined.
  static std::expected<std::shared_ptr<Pool>, std::string> create(std::size_t threads);

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t thread_count() const;

  // True on the worker threads of this pool.
  bool is_worker_thread() const;

  // Building blocks of the free functions. `run_pieces` calls run(context, piece) for every piece
  // in [0, pieces), piece 0 on the calling thread, and returns once all have finished, rethrowing
  // the exception of the lowest piece that threw. `run_on_worker` calls run(context) on a worker
  // (inline when already on one of this pool's workers, or when this process has none) and waits
  // for it.
  using PieceFunction = void (*)(void* context, std::size_t piece);
  void run_pieces(std::size_t pieces, PieceFunction run, void* context);
  void run_on_worker(void (*run)(void* context), void* context);

 private:
  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);

  // The workers of the running process, started on first use in a process forked after they were;
  // null when they cannot be started there.
  Impl* workers_here();

  // Owned; replaced (and the copy it held left alone) only in a process forked after it was made.
  std::atomic<Impl*> impl_;
};

namespace pool_detail {

// Tasks per thread for index maps: enough to balance uneven indices, few enough that queueing
// stays negligible next to the work.
inline constexpr std::size_t kTasksPerThread = 8;

template <class T>
using StoredResult = std::conditional_t<std::is_void_v<T>, std::monostate, std::remove_cvref_t<T>>;

template <class F, class... Args>
StoredResult<std::invoke_result_t<F&, Args...>> call_stored(F& f, Args&&... args) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, Args...>>) {
    std::invoke(f, std::forward<Args>(args)...);
    return std::monostate{};
  } else {
    return std::invoke(f, std::forward<Args>(args)...);
  }
}

// Number of tasks over n indices on a pool of the given size.
inline std::size_t task_count(std::size_t n, std::size_t threads) {
  const std::size_t cap = threads * kTasksPerThread;
  return n < cap ? n : cap;
}

// Task t of `tasks` covers [begin(t), begin(t + 1)): contiguous ranges in index order whose sizes
// differ by at most one.
inline std::size_t task_begin(std::size_t n, std::size_t tasks, std::size_t t) {
  return (n / tasks) * t + (t < n % tasks ? t : n % tasks);
}

// Calls body(i) for i in [0, n) on the pool, grouped into contiguous tasks. Stops each task at
// its first exception, so the lowest throwing index is the one a serial loop would throw.
template <class Body>
void for_each_index(Pool& pool, std::size_t n, Body& body) {
  const std::size_t tasks = task_count(n, pool.thread_count());
  if (tasks == 0) {
    return;
  }
  struct Context {
    Body* body;
    std::size_t n;
    std::size_t tasks;
  } context{&body, n, tasks};
  pool.run_pieces(
      tasks,
      [](void* raw, std::size_t t) {
        auto& c = *static_cast<Context*>(raw);
        const std::size_t end = task_begin(c.n, c.tasks, t + 1);
        for (std::size_t i = task_begin(c.n, c.tasks, t); i < end; ++i) {
          (*c.body)(i);
        }
      },
      &context);
}

// Results filled by index from any thread. std::vector<bool> packs its elements, and a type
// without a default constructor cannot be pre-sized, so both go through optional slots.
template <class R>
std::vector<R> map_indices(Pool* pool, std::size_t n, const auto& produce) {
  constexpr bool kDirect =
      std::is_default_constructible_v<R> && std::is_move_assignable_v<R> && !std::is_same_v<R, bool>;
  if (pool == nullptr) {
    std::vector<R> results;
    results.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      results.push_back(produce(i));
    }
    return results;
  }
  if constexpr (kDirect) {
    std::vector<R> results(n);
    auto body = [&](std::size_t i) { results[i] = produce(i); };
    for_each_index(*pool, n, body);
    return results;
  } else {
    std::vector<std::optional<R>> slots(n);
    auto body = [&](std::size_t i) { slots[i].emplace(produce(i)); };
    for_each_index(*pool, n, body);
    std::vector<R> results;
    results.reserve(n);
    for (auto& slot : slots) {
      results.push_back(std::move(*slot));
    }
    return results;
  }
}

}  // namespace pool_detail

// Calls f(i) for every i in [0, n).
template <class F>
void parallel_for(Pool* pool, std::size_t n, F&& f) {
  if (pool == nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      f(i);
    }
    return;
  }
  auto body = [&](std::size_t i) { f(i); };
  pool_detail::for_each_index(*pool, n, body);
}

// {f(0), ..., f(n - 1)} in index order (void results become std::monostate).
template <class F>
auto parallel_map(Pool* pool, std::size_t n, F&& f)
    -> std::vector<pool_detail::StoredResult<std::invoke_result_t<F&, std::size_t>>> {
  using R = pool_detail::StoredResult<std::invoke_result_t<F&, std::size_t>>;
  return pool_detail::map_indices<R>(pool, n, [&](std::size_t i) { return pool_detail::call_stored(f, i); });
}

// f(begin, end) for the chunks [0, chunk), [chunk, 2 chunk), ... of [0, n), the last one possibly
// shorter; results in chunk order. A chunk size of 0 is a broken invariant.
template <class F>
auto parallel_map_chunks(Pool* pool, std::size_t n, std::size_t chunk, F&& f)
    -> std::vector<pool_detail::StoredResult<std::invoke_result_t<F&, std::size_t, std::size_t>>> {
  using R = pool_detail::StoredResult<std::invoke_result_t<F&, std::size_t, std::size_t>>;
  VELTRANE_CHECK(chunk > 0, "parallel_map_chunks needs a chunk size of at least 1");
  const std::size_t chunks = n / chunk + (n % chunk != 0 ? 1 : 0);
  return pool_detail::map_indices<R>(pool, chunks, [&](std::size_t c) {
    const std::size_t begin = c * chunk;
    const std::size_t end = n - begin < chunk ? n : begin + chunk;
    return pool_detail::call_stored(f, begin, end);
  });
}

// Runs a and b, possibly at the same time, and returns both results (void becomes
// std::monostate). a runs on the calling thread.
template <class A, class B>
auto join(Pool* pool, A&& a, B&& b)
    -> std::pair<pool_detail::StoredResult<std::invoke_result_t<A&>>,
                 pool_detail::StoredResult<std::invoke_result_t<B&>>> {
  using RA = pool_detail::StoredResult<std::invoke_result_t<A&>>;
  using RB = pool_detail::StoredResult<std::invoke_result_t<B&>>;
  if (pool == nullptr) {
    RA ra = pool_detail::call_stored(a);
    RB rb = pool_detail::call_stored(b);
    return {std::move(ra), std::move(rb)};
  }
  struct Context {
    std::remove_reference_t<A>* a;
    std::remove_reference_t<B>* b;
    std::optional<RA> ra;
    std::optional<RB> rb;
  } context{&a, &b, std::nullopt, std::nullopt};
  pool->run_pieces(
      2,
      [](void* raw, std::size_t piece) {
        auto& c = *static_cast<Context*>(raw);
        if (piece == 0) {
          c.ra.emplace(pool_detail::call_stored(*c.a));
        } else {
          c.rb.emplace(pool_detail::call_stored(*c.b));
        }
      },
      &context);
  return {std::move(*context.ra), std::move(*context.rb)};
}

// Runs f on a worker of the pool and waits for its result (void becomes std::monostate); inline
// when the pool is null or the caller already is one of its workers.
template <class F>
auto run_in_pool(Pool* pool, F&& f) -> pool_detail::StoredResult<std::invoke_result_t<F&>> {
  using R = pool_detail::StoredResult<std::invoke_result_t<F&>>;
  if (pool == nullptr) {
    return pool_detail::call_stored(f);
  }
  struct Context {
    std::remove_reference_t<F>* f;
    std::optional<R> result;
  } context{&f, std::nullopt};
  pool->run_on_worker(
      [](void* raw) {
        auto& c = *static_cast<Context*>(raw);
        c.result.emplace(pool_detail::call_stored(*c.f));
      },
      &context);
  return std::move(*context.result);
}

// Physical cores the calling thread may run on, read again whenever its affinity mask changes: distinct (package, core) pairs
// in the Linux topology among the online CPUs of its affinity mask, which it has from the process
// (taskset, a container's CPU set), so two hyperthreads of one core count once. When the topology
// cannot be read, the number of CPUs in the mask; without a mask, the configured logical processor
// count; at least 1.
std::size_t physical_core_count();

// A request for no physical cores at all, with the count the calling thread may run on.
struct PhysicalCoreCountError {
  std::size_t requested = 0;
  std::size_t available = 0;

  std::string message() const;
  bool operator==(const PhysicalCoreCountError&) const = default;
};

// The worker count for a request of `requested` physical cores: every physical core the calling
// thread may run on when absent, else the request capped at that count; 0 is refused.
std::expected<std::size_t, PhysicalCoreCountError> resolve_physical_cores(std::optional<std::size_t> requested);

// Replaces what physical_core_count() reports, process-wide, for the lifetime of the object;
// nests, restoring the previous value (or none) on destruction. For tests.
class ScopedPhysicalCoreCountOverride {
 public:
  explicit ScopedPhysicalCoreCountOverride(std::size_t n);
  ~ScopedPhysicalCoreCountOverride();
  ScopedPhysicalCoreCountOverride(const ScopedPhysicalCoreCountOverride&) = delete;
  ScopedPhysicalCoreCountOverride& operator=(const ScopedPhysicalCoreCountOverride&) = delete;

 private:
  std::size_t previous_;
};

namespace pool_detail {

// Logical CPUs in the calling thread's affinity mask, ascending; none when the system cannot say.
std::optional<std::vector<std::size_t>> allowed_cpus();

// Distinct (physical_package_id, core_id) pairs of the online CPUs below a directory laid out as
// /sys/devices/system/cpu, only of those in `allowed` (ascending) when it is given; none when the
// topology of one of them cannot be read.
std::optional<std::size_t> count_physical_cores_in(const std::filesystem::path& cpu_dir,
                                                   const std::optional<std::vector<std::size_t>>& allowed);

// What physical_core_count() reports without an override, for the topology below `cpu_dir` and
// the CPUs in `allowed` (none: no mask is known).
std::size_t available_core_count(const std::filesystem::path& cpu_dir,
                                 const std::optional<std::vector<std::size_t>>& allowed);

// Makes the thread start with the given zero-based index in Pool::create fail as the system
// would (std::system_error), process-wide, while the object lives. For tests.
class ScopedThreadStartFailure {
 public:
  explicit ScopedThreadStartFailure(std::size_t failing_index);
  ~ScopedThreadStartFailure();
  ScopedThreadStartFailure(const ScopedThreadStartFailure&) = delete;
  ScopedThreadStartFailure& operator=(const ScopedThreadStartFailure&) = delete;

 private:
  std::size_t previous_;
};

}  // namespace pool_detail

}  // namespace veltrane::support
