#include "support/pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace veltrane::support {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// How long a thread that ran out of work polls before it parks, by the clock, so that it is the same
// on processors whose pause instruction is short or long: longer than the short serial steps of a
// training loop between two parallel steps, so that the next step rarely pays a kernel wake-up.
// Not longer: on a loaded machine the polling workers take processors from the threads that do the
// work, and a pool left idle should stop taking processor time soon.
constexpr std::chrono::microseconds kSpinWindow{100};

// Polls between two looks at the clock.
constexpr int kPollsPerClockRead = 32;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls `ready` for up to the spin window; true as soon as it holds.
template <class Ready>
bool spin_until(Ready&& ready) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int poll = 0; poll < kPollsPerClockRead; ++poll) {
      if (ready()) {
        return true;
      }
      spin_pause();
    }
    if (std::chrono::steady_clock::now() - start >= kSpinWindow) {
      return ready();
    }
  }
}

// A word a thread waits on in the kernel: parks while it holds `value`, returning once it does
// not (a spurious return only makes it look again). A wake-up that arrives after the word has
// moved on finds nobody or a later wait, which then looks again; either is harmless.
void park_while(std::atomic<std::uint32_t>& word, std::uint32_t value) {
  while (word.load(std::memory_order_seq_cst) == value) {
#if defined(__linux__)
    syscall(SYS_futex, static_cast<void*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
#else
    word.wait(value, std::memory_order_seq_cst);
#endif
  }
}

void unpark_one(std::atomic<std::uint32_t>& word) {
#if defined(__linux__)
  syscall(SYS_futex, static_cast<void*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
  word.notify_one();
#endif
}

// Guards a task queue. Its sections are a few stores long, so a thread that finds it taken
// polls instead of asking the kernel to park it; yielding keeps a holder that lost its processor
// on a busy machine from being starved by the pollers.
class SpinLock {
 public:
  void lock() {
    int polls = 0;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++polls < 64) {
          spin_pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// Where a worker sleeps. Its state goes from awake to announced (the worker is about to look for
// work one last time) to parked (it waits in the kernel, or is about to), and back to awake by
// whoever turns it there: the worker itself when its last look found work, or a waker. That
// thread owns the announcement, so each one is taken back exactly once, and a waker issues the
// kernel wake-up only to a worker that got as far as parking.
struct alignas(64) Sleeper {
  static constexpr std::uint32_t kAwake = 0;
  static constexpr std::uint32_t kAnnounced = 1;
  static constexpr std::uint32_t kParked = 2;
  std::atomic<std::uint32_t> state{kAwake};
};

// Where a thread outside the pool waits for its call. It lives on that thread's stack, so the
// last finisher signals under the mutex, which the waiter takes once more before it returns.
struct OutsideWaiter {
  std::mutex mutex;
  std::condition_variable cv;
};

// The pieces of one parallel call. Lives on the stack of the thread that waits for it, which
// returns only once `pending` is 0 (and, for a thread outside the pool, once the last finisher
// has let go of its sleeper), so tasks may point at it and at the caller's context.
struct Group {
  std::atomic<std::size_t> pending{0};
  std::atomic<std::size_t> failed_piece{kNone};  // lowest piece known to have thrown
  // The waiting thread, fixed before any piece is queued: a worker's sleeper, which lives as long
  // as the pool, or the waiter of a thread outside the pool, under whose lock its pieces finish.
  Sleeper* owner = nullptr;
  OutsideWaiter* outside_owner = nullptr;
  std::mutex error_mutex;
  std::exception_ptr error;         // guarded by error_mutex; read by the owner once pending is 0
  std::size_t error_piece = kNone;  // guarded by error_mutex
};

struct Task {
  Pool::PieceFunction run = nullptr;
  void* context = nullptr;
  std::size_t piece = 0;
  Group* group = nullptr;
};

// The tasks queued by one thread. Its owner pushes and pops at the back, so a call gets its own
// pieces back newest first and nested calls unwind in order; other threads steal from the front,
// the oldest task, which is the largest remaining share of an outer call.
class alignas(64) TaskQueue {
 public:
  // Read without the lock by threads looking for work.
  bool looks_empty() const { return size_.load(std::memory_order_seq_cst) == 0; }
  std::size_t looks_size() const { return size_.load(std::memory_order_seq_cst); }

  // Queues pieces [first, last) of a call, `first` at the back.
  void push_pieces(Pool::PieceFunction run, void* context, std::size_t first, std::size_t last, Group* group) {
    std::lock_guard lock(lock_);
    const std::size_t count = last - first;
    if (tail_ - head_ + count > ring_.size()) {
      grow(tail_ - head_ + count);
    }
    for (std::size_t piece = last; piece > first; --piece) {
      ring_[tail_++ & mask_] = Task{run, context, piece - 1, group};
    }
    publish();
  }

  bool pop_back(Task& task) {
    std::lock_guard lock(lock_);
    if (head_ == tail_) {
      return false;
    }
    task = ring_[--tail_ & mask_];
    publish();
    return true;
  }

  bool pop_front(Task& task) {
    std::lock_guard lock(lock_);
    if (head_ == tail_) {
      return false;
    }
    task = ring_[head_++ & mask_];
    publish();
    return true;
  }

  // The newest queued piece of `group`, wherever it sits (the queue of threads outside the pool
  // holds the pieces of several callers).
  bool take_newest_of(const Group* group, Task& task) {
    std::lock_guard lock(lock_);
    for (std::size_t at = tail_; at > head_; --at) {
      if (ring_[(at - 1) & mask_].group == group) {
        task = ring_[(at - 1) & mask_];
        for (std::size_t next = at; next < tail_; ++next) {
          ring_[(next - 1) & mask_] = ring_[next & mask_];
        }
        --tail_;
        publish();
        return true;
      }
    }
    return false;
  }

 private:
  void publish() { size_.store(tail_ - head_, std::memory_order_seq_cst); }

  void grow(std::size_t needed) {
    std::size_t capacity = ring_.empty() ? 64 : ring_.size();
    while (capacity < needed) {
      capacity *= 2;
    }
    std::vector<Task> bigger(capacity);
    for (std::size_t at = head_; at < tail_; ++at) {
      bigger[at - head_] = ring_[at & mask_];
    }
    tail_ -= head_;
    head_ = 0;
    ring_ = std::move(bigger);
    mask_ = capacity - 1;
  }

  SpinLock lock_;
  std::vector<Task> ring_;  // guarded by lock_; its size is 0 or a power of two
  std::size_t mask_ = 0;    // guarded by lock_
  std::size_t head_ = 0;    // guarded by lock_; ring_[head_ & mask_] is the front task
  std::size_t tail_ = 0;    // guarded by lock_; one past the back task
  std::atomic<std::size_t> size_{0};  // tail_ - head_, stored under lock_
};

std::atomic<std::size_t> g_core_count_override{kNone};
std::atomic<std::size_t> g_failing_thread_start{kNone};

// Forks that led to the running process: raised in every child before the child runs anything
// else, so pool state made by an ancestor process carries a smaller value. The handler is
// registered when the library is loaded, before any pool can exist.
std::atomic<std::uint64_t> g_fork_generation{0};

void count_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

[[maybe_unused]] const int g_fork_handler_registration = pthread_atfork(nullptr, nullptr, count_fork_in_child);

// The pool state whose worker the current thread is, if any, that worker's index, and where it
// starts looking for a queue to steal from.
thread_local const void* t_worker_of = nullptr;
thread_local std::size_t t_worker_index = kNone;
thread_local std::uint64_t t_steal_state = 0;

}  // namespace

// Queues: one per worker, then one shared by the threads outside the pool. A worker looks in its
// own queue first, then steals from the others; a thread outside the pool runs only its own
// pieces.
//
// Waking: a thread that queues pieces while no idle worker polls wakes one sleeping worker, so a
// fork costs its caller at most one kernel wake-up. A worker that takes a piece from another
// thread's queue after having been idle (the one just woken, or a poller that found work) wakes up
// to two more sleepers while pieces remain queued beyond what polling workers will take, so the
// wake-ups spread out as a tree, each level checking again that there is still work for them, and
// small calls that their caller finishes alone wake nobody else.
//
// Lost wake-ups are excluded by ordering (all sequentially consistent): a worker going to sleep
// announces itself (`asleep_count`, then its sleeper's state), stops counting as spinning, and
// only then looks at the queues, its group and `stopping` once more; a thread that queues work,
// finishes a group or stops the pool publishes that first and only then reads the announcements.
// The thread that queued the work runs it itself if nobody else does (a worker's wait runs queued
// work; a thread outside the pool runs its own pieces), so stopping the chain early costs time,
// never progress; the one piece that must run on a worker always has its one wake-up.
struct Pool::Impl {
  // Sleepers one idle worker wakes on its way to work.
  static constexpr std::size_t kWakeFanOut = 2;

  std::size_t size = 0;
  std::uint64_t fork_generation = 0;  // of the process that started the workers
  std::vector<std::unique_ptr<TaskQueue>> queues;
  std::vector<std::unique_ptr<Sleeper>> sleepers;  // one per worker
  std::atomic<std::size_t> asleep_count{0};
  std::atomic<std::size_t> spinning{0};  // idle workers polling the queues
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;

  TaskQueue& outside_queue() { return *queues[size]; }

  bool any_queued() const {
    for (const auto& queue : queues) {
      if (!queue->looks_empty()) {
        return true;
      }
    }
    return false;
  }

  std::size_t queued_count() const {
    std::size_t count = 0;
    for (const auto& queue : queues) {
      count += queue->looks_size();
    }
    return count;
  }

  // From the worker's own queue, else stolen from another; `stolen` says which.
  bool find_task(std::size_t worker, Task& task, bool& stolen) {
    stolen = false;
    if (queues[worker]->pop_back(task)) {
      return true;
    }
    // xorshift: a different first victim on each attempt spreads the thieves over the queues.
    std::uint64_t x = t_steal_state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    t_steal_state = x;
    const std::size_t count = queues.size();
    const std::size_t start = static_cast<std::size_t>(x % count);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t victim = start + k < count ? start + k : start + k - count;
      if (victim != worker && !queues[victim]->looks_empty() && queues[victim]->pop_front(task)) {
        stolen = true;
        return true;
      }
    }
    return false;
  }

  // Takes the sleeper's announcement if nobody has yet; true when this call did.
  bool wake(Sleeper& sleeper) {
    if (sleeper.state.load(std::memory_order_seq_cst) == Sleeper::kAwake) {
      return false;
    }
    const std::uint32_t was = sleeper.state.exchange(Sleeper::kAwake, std::memory_order_seq_cst);
    if (was == Sleeper::kAwake) {
      return false;
    }
    asleep_count.fetch_sub(1, std::memory_order_seq_cst);
    if (was == Sleeper::kParked) {
      unpark_one(sleeper.state);
    }
    return true;
  }

  // Wakes up to `wanted` sleeping workers, less those that idle workers still polling will cover
  // (each wakes others in turn when it takes a piece).
  void wake_sleepers(std::size_t wanted) {
    if (wanted == 0 || asleep_count.load(std::memory_order_seq_cst) == 0) {
      return;
    }
    const std::size_t polling = spinning.load(std::memory_order_seq_cst);
    if (wanted <= polling) {
      return;
    }
    wanted -= polling;
    for (std::size_t i = 0; i < size && wanted > 0; ++i) {
      if (wake(*sleepers[i])) {
        --wanted;
      }
    }
  }

  // After an idle worker took a piece from another queue: passes the wake-up on while pieces wait.
  void spread_wake_ups() {
    if (asleep_count.load(std::memory_order_seq_cst) == 0) {
      return;
    }
    wake_sleepers(std::min(queued_count(), kWakeFanOut));
  }

  // Sleeps unless `ready` holds after the announcement; `was_spinning` hands the spinning count
  // over to the announcement in the order that keeps wakers from missing both.
  template <class Ready>
  void sleep(Sleeper& me, bool was_spinning, Ready&& ready) {
    asleep_count.fetch_add(1, std::memory_order_seq_cst);
    me.state.store(Sleeper::kAnnounced, std::memory_order_seq_cst);
    if (was_spinning) {
      spinning.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (ready()) {
      // Take the announcement back, unless a waker already has.
      if (me.state.exchange(Sleeper::kAwake, std::memory_order_seq_cst) != Sleeper::kAwake) {
        asleep_count.fetch_sub(1, std::memory_order_seq_cst);
      }
      return;
    }
    std::uint32_t announced = Sleeper::kAnnounced;
    if (me.state.compare_exchange_strong(announced, Sleeper::kParked, std::memory_order_seq_cst)) {
      park_while(me.state, Sleeper::kParked);
    }
  }

  void execute(const Task& task) {
    Group& group = *task.group;
    // A lower piece has already thrown: that exception wins, so later pieces need not run.
    if (group.failed_piece.load(std::memory_order_relaxed) > task.piece) {
      try {
        task.run(task.context, task.piece);
      } catch (...) {
        std::lock_guard lock(group.error_mutex);
        if (task.piece < group.error_piece) {
          group.error = std::current_exception();
          group.error_piece = task.piece;
          group.failed_piece.store(task.piece, std::memory_order_relaxed);
        }
      }
    }
    finish(group);
  }

  // The group may be gone once its count reaches 0, so its owner is read before.
  void finish(Group& group) {
    if (OutsideWaiter* outside = group.outside_owner) {
      std::lock_guard lock(outside->mutex);
      if (group.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        outside->cv.notify_one();
      }
      return;
    }
    Sleeper& owner = *group.owner;
    if (group.pending.fetch_sub(1, std::memory_order_seq_cst) == 1) {
      wake(owner);
    }
  }

  // A worker waiting for its call runs its own queue (its pieces are at the back), then steals.
  void wait_as_worker(Group& group) {
    const std::size_t index = t_worker_index;
    Sleeper& me = *sleepers[index];
    const auto done = [&] { return group.pending.load(std::memory_order_seq_cst) == 0; };
    Task task;
    bool stolen = false;
    bool idle = false;
    while (!done()) {
      if (find_task(index, task, stolen)) {
        if (stolen && idle) {
          spread_wake_ups();
        }
        idle = false;
        execute(task);
        continue;
      }
      idle = true;
      if (spin_until([&] { return done() || any_queued(); })) {
        continue;
      }
      sleep(me, false, [&] { return done() || any_queued(); });
    }
  }

  // A thread outside the pool runs only its own pieces (none for a job that belongs on a worker).
  void wait_outside(Group& group, OutsideWaiter& me, bool run_own_pieces) {
    const auto done = [&] { return group.pending.load(std::memory_order_acquire) == 0; };
    Task task;
    while (run_own_pieces && !done() && outside_queue().take_newest_of(&group, task)) {
      execute(task);
    }
    if (!spin_until(done)) {
      std::unique_lock lock(me.mutex);
      me.cv.wait(lock, done);
    }
    // The last finisher signals under this lock: once it is taken, nothing touches `me` anymore.
    std::lock_guard lock(me.mutex);
  }

  void worker_loop(std::size_t index) {
    t_worker_of = this;
    t_worker_index = index;
    t_steal_state = 0x9e3779b97f4a7c15ull * (index + 1);
    Sleeper& me = *sleepers[index];
    const auto ready = [&] { return any_queued() || stopping.load(std::memory_order_seq_cst); };
    Task task;
    bool stolen = false;
    bool idle = true;
    for (;;) {
      if (find_task(index, task, stolen)) {
        if (stolen && idle) {
          spread_wake_ups();
        }
        idle = false;
        execute(task);
        continue;
      }
      idle = true;
      if (stopping.load(std::memory_order_seq_cst)) {
        return;
      }
      spinning.fetch_add(1, std::memory_order_seq_cst);
      if (spin_until(ready)) {
        spinning.fetch_sub(1, std::memory_order_seq_cst);
        continue;
      }
      sleep(me, true, ready);
    }
  }

  void stop_and_join() {
    stopping.store(true, std::memory_order_seq_cst);
    for (auto& sleeper : sleepers) {
      wake(*sleeper);
    }
    for (auto& thread : threads) {
      thread.join();
    }
    threads.clear();
  }

  // Whether the workers run in this process, not in one it was forked from.
  bool started_here() const { return fork_generation == g_fork_generation.load(std::memory_order_relaxed); }

  // `threads` workers running in this process; a thread that cannot be started gives the system's
  // text, after those already started have been stopped and joined.
  static std::expected<std::unique_ptr<Impl>, std::string> start(std::size_t threads) {
    auto impl = std::make_unique<Impl>();
    impl->size = threads;
    impl->fork_generation = g_fork_generation.load(std::memory_order_relaxed);
    impl->threads.reserve(threads);
    for (std::size_t i = 0; i <= threads; ++i) {
      impl->queues.push_back(std::make_unique<TaskQueue>());
    }
    for (std::size_t i = 0; i < threads; ++i) {
      impl->sleepers.push_back(std::make_unique<Sleeper>());
    }
    try {
      for (std::size_t i = 0; i < threads; ++i) {
        if (i == g_failing_thread_start.load()) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        impl->threads.emplace_back([raw = impl.get(), i] { raw->worker_loop(i); });
      }
    } catch (const std::system_error& failure) {
      impl->stop_and_join();
      return std::unexpected(std::string(failure.what()));
    }
    return impl;
  }
};

std::expected<std::shared_ptr<Pool>, std::string> Pool::create(std::size_t threads) {
  if (threads < 2) {
    return std::unexpected("a worker pool needs at least 2 threads, " + std::to_string(threads) +
                           " requested");
  }
  std::expected<std::unique_ptr<Impl>, std::string> impl = Impl::start(threads);
  if (!impl) {
    return std::unexpected(std::move(impl.error()));
  }
  return std::shared_ptr<Pool>(new Pool(std::move(*impl)));
}

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(impl.release()) {}

Pool::~Pool() {
  Impl* impl = impl_.load(std::memory_order_acquire);
  // A copy made before a fork is left as it is: its threads do not exist in this process, so
  // joining them would wait forever, and its locks may have been copied while held.
  if (impl->started_here()) {
    impl->stop_and_join();
    delete impl;
  }
}

std::size_t Pool::thread_count() const { return impl_.load(std::memory_order_acquire)->size; }

bool Pool::is_worker_thread() const { return t_worker_of == impl_.load(std::memory_order_acquire); }

Pool::Impl* Pool::workers_here() {
  Impl* current = impl_.load(std::memory_order_acquire);
  if (current->started_here()) {
    return current;
  }
  std::expected<std::unique_ptr<Impl>, std::string> started = Impl::start(current->size);
  if (!started) {
    return nullptr;
  }
  // Callers racing in the child each start workers; the first to swap theirs in wins and the
  // others stop their own. The copy that is replaced is never freed (see the destructor).
  Impl* fresh = started->release();
  while (!impl_.compare_exchange_weak(current, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    if (current->started_here()) {
      fresh->stop_and_join();
      delete fresh;
      return current;
    }
  }
  return fresh;
}

void Pool::run_pieces(std::size_t pieces, PieceFunction run, void* context) {
  if (pieces == 0) {
    return;
  }
  if (pieces == 1) {
    run(context, 0);
    return;
  }
  Impl* here = workers_here();
  if (here == nullptr) {
    // No workers in this process: in index order, the first exception ends the loop, which is the
    // exception a pool rethrows and the pieces it skips.
    for (std::size_t piece = 0; piece < pieces; ++piece) {
      run(context, piece);
    }
    return;
  }
  Impl& impl = *here;
  const bool worker = t_worker_of == here;
  std::optional<OutsideWaiter> outside;
  Group group;
  group.pending.store(pieces, std::memory_order_relaxed);
  if (worker) {
    group.owner = impl.sleepers[t_worker_index].get();
  } else {
    group.outside_owner = &outside.emplace();
  }
  TaskQueue& queue = worker ? *impl.queues[t_worker_index] : impl.outside_queue();
  queue.push_pieces(run, context, 1, pieces, &group);
  impl.wake_sleepers(1);
  impl.execute(Task{run, context, 0, &group});
  if (worker) {
    impl.wait_as_worker(group);
  } else {
    impl.wait_outside(group, *outside, true);
  }
  if (group.error) {
    std::rethrow_exception(group.error);
  }
}

void Pool::run_on_worker(void (*run)(void* context), void* context) {
  Impl* here = workers_here();
  if (here == nullptr || t_worker_of == here) {
    run(context);
    return;
  }
  struct Job {
    void (*run)(void*);
    void* context;
  } job{run, context};
  Impl& impl = *here;
  OutsideWaiter outside;
  Group group;
  group.pending.store(1, std::memory_order_relaxed);
  group.outside_owner = &outside;
  impl.outside_queue().push_pieces(
      [](void* raw, std::size_t) {
        auto& j = *static_cast<Job*>(raw);
        j.run(j.context);
      },
      &job, 0, 1, &group);
  impl.wake_sleepers(1);
  impl.wait_outside(group, outside, false);
  if (group.error) {
    std::rethrow_exception(group.error);
  }
}

namespace pool_detail {

namespace {

std::optional<long long> read_integer(const std::filesystem::path& path) {
  std::ifstream in(path);
  long long value = 0;
  if (!(in >> value)) {
    return std::nullopt;
  }
  return value;
}

// "0-3,8,10-11" as inclusive ranges; none when the text is not such a list.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> parse_cpu_list(const std::string& text) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  const char* p = text.data();
  const char* const end = p + text.size();
  auto number = [&](std::size_t& out) {
    const auto [next, ec] = std::from_chars(p, end, out);
    if (ec != std::errc()) {
      return false;
    }
    p = next;
    return true;
  };
  while (p != end && *p != '\n') {
    std::size_t first = 0;
    if (!number(first)) {
      return std::nullopt;
    }
    std::size_t last = first;
    if (p != end && *p == '-') {
      ++p;
      if (!number(last) || last < first) {
        return std::nullopt;
      }
    }
    ranges.emplace_back(first, last);
    if (p != end && *p == ',') {
      ++p;
    }
  }
  return ranges;
}

}  // namespace

std::optional<std::vector<std::size_t>> allowed_cpus() {
#if defined(__linux__)
  // The kernel refuses a mask smaller than its own CPU limit, which is not known beforehand.
  for (std::size_t capacity = 1024; capacity <= (std::size_t{1} << 20); capacity *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(capacity), [](cpu_set_t* p) { CPU_FREE(p); });
    if (set == nullptr) {
      return std::nullopt;
    }
    const std::size_t bytes = CPU_ALLOC_SIZE(capacity);
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      std::vector<std::size_t> cpus;
      for (std::size_t cpu = 0; cpu < capacity; ++cpu) {
        if (CPU_ISSET_S(cpu, bytes, set.get())) {
          cpus.push_back(cpu);
        }
      }
      return cpus;
    }
    if (errno != EINVAL) {
      return std::nullopt;
    }
  }
#endif
  return std::nullopt;
}

std::optional<std::size_t> count_physical_cores_in(const std::filesystem::path& cpu_dir,
                                                   const std::optional<std::vector<std::size_t>>& allowed) {
  std::optional<std::vector<std::pair<std::size_t, std::size_t>>> online;
  {
    std::ifstream in(cpu_dir / "online");
    std::string text;
    if (in && std::getline(in, text)) {
      online = parse_cpu_list(text);
      if (!online) {
        return std::nullopt;
      }
    }
  }
  std::set<std::pair<long long, long long>> cores;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cpu_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::size_t index = 0;
    if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0) {
      continue;
    }
    const auto [next, parse_ec] = std::from_chars(name.data() + 3, name.data() + name.size(), index);
    if (parse_ec != std::errc() || next != name.data() + name.size()) {
      continue;  // cpufreq, cpuidle, ...
    }
    bool is_online = true;
    if (online) {
      is_online = std::any_of(online->begin(), online->end(),
                              [&](const auto& range) { return range.first <= index && index <= range.second; });
    } else if (const auto flag = read_integer(it->path() / "online")) {
      // Without the system-wide list, each CPU's own flag; the boot CPU often has none.
      is_online = *flag != 0;
    }
    if (!is_online || (allowed && !std::binary_search(allowed->begin(), allowed->end(), index))) {
      continue;
    }
    const auto package = read_integer(it->path() / "topology" / "physical_package_id");
    const auto core = read_integer(it->path() / "topology" / "core_id");
    if (!package || !core) {
      return std::nullopt;
    }
    cores.emplace(*package, *core);
  }
  if (ec || cores.empty()) {
    return std::nullopt;
  }
  return cores.size();
}

std::size_t available_core_count(const std::filesystem::path& cpu_dir,
                                 const std::optional<std::vector<std::size_t>>& allowed) {
  if (const auto counted = count_physical_cores_in(cpu_dir, allowed)) {
    return *counted;
  }
  if (allowed) {
    return std::max<std::size_t>(allowed->size(), 1);
  }
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  return configured >= 1 ? static_cast<std::size_t>(configured) : 1;
}

ScopedThreadStartFailure::ScopedThreadStartFailure(std::size_t failing_index)
    : previous_(g_failing_thread_start.exchange(failing_index)) {}

ScopedThreadStartFailure::~ScopedThreadStartFailure() { g_failing_thread_start.store(previous_); }

}  // namespace pool_detail

std::size_t physical_core_count() {
  if (const std::size_t forced = g_core_count_override.load(); forced != kNone) {
    return std::max<std::size_t>(forced, 1);
  }
  // Walking the topology opens two files per CPU, which costs more than predicting a few rows on a
  // large machine; the count is kept for the affinity mask it was taken for and taken again when
  // the mask changes.
  struct Counted {
    std::mutex mutex;
    bool filled = false;
    std::optional<std::vector<std::size_t>> allowed;
    std::size_t count = 0;
  };
  static Counted counted;
  std::optional<std::vector<std::size_t>> allowed = pool_detail::allowed_cpus();
  const std::lock_guard lock(counted.mutex);
  if (!counted.filled || counted.allowed != allowed) {
    counted.count = pool_detail::available_core_count("/sys/devices/system/cpu", allowed);
    counted.allowed = std::move(allowed);
    counted.filled = true;
  }
  return counted.count;
}

std::string PhysicalCoreCountError::message() const {
  return "Requested " + std::to_string(requested) + " physical cores, but the available physical core count is " +
         std::to_string(available) + ".";
}

std::expected<std::size_t, PhysicalCoreCountError> resolve_physical_cores(std::optional<std::size_t> requested) {
  const std::size_t available = std::max<std::size_t>(1, physical_core_count());
  const std::size_t wanted = requested.value_or(available);
  if (wanted == 0) return std::unexpected(PhysicalCoreCountError{wanted, available});
  return std::min(available, wanted);
}

ScopedPhysicalCoreCountOverride::ScopedPhysicalCoreCountOverride(std::size_t n) : previous_(kNone) {
  VELTRANE_CHECK(n != kNone, "a physical core count override must be a real count");
  previous_ = g_core_count_override.exchange(n);
}

ScopedPhysicalCoreCountOverride::~ScopedPhysicalCoreCountOverride() { g_core_count_override.store(previous_); }

}  // namespace veltrane::support
