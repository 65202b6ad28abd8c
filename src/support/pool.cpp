#include "support/pool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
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

// How long a thread that ran out of work polls before it sleeps: a few microseconds, the usual gap
// between the parallel steps of a training loop, so that the next step rarely pays a kernel wake.
constexpr int kSpinRounds = 2000;

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Where a thread sleeps. `signalled` is set (under Impl::mutex) by whoever wakes it, so a wake
// that comes before the wait is not lost and a spurious wake-up goes back to sleep.
struct Sleeper {
  std::condition_variable cv;
  bool signalled = false;  // guarded by Impl::mutex
};

// The pieces of one parallel call. Lives on the stack of the thread that waits for it, which
// returns only once `pending` is 0, so tasks may point at it (and at the caller's context).
struct Group {
  // Written under Impl::mutex only; read without it by the waiter's spin, which takes the mutex
  // before it relies on the count.
  std::atomic<std::size_t> pending{0};
  std::exception_ptr error;                // guarded by Impl::mutex
  std::size_t error_piece = kNone;         // guarded by Impl::mutex
  Sleeper* waiter = nullptr;               // guarded by Impl::mutex; set while the waiter sleeps
  std::atomic<std::size_t> failed_piece{kNone};  // lowest piece known to have thrown
};

struct Task {
  Pool::PieceFunction run;
  void* context;
  std::size_t piece;
  Group* group;
};

// Which queued tasks a waiting thread may run while its group is unfinished.
enum class Help {
  kAnything,    // a worker of the pool: its own pieces first, then any queued task
  kOwnPieces,   // another thread inside a parallel call: only the pieces of that call
  kNothing,     // another thread waiting for run_in_pool: the job belongs on a worker
};

std::atomic<std::size_t> g_core_count_override{kNone};
std::atomic<std::size_t> g_failing_thread_start{kNone};

}  // namespace

struct Pool::Impl {
  std::mutex mutex;
  std::deque<Task> queue;             // guarded by mutex
  std::atomic<std::size_t> queued{0};  // queue.size(), written under mutex, polled by spinning threads
  std::atomic<bool> stopping{false};   // written under mutex
  // One sleeping place per worker, and the workers asleep that would take any queued task. Queuing
  // k tasks wakes at most k of them, one by one, so a call never wakes threads it has no work for.
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  std::vector<std::size_t> idle;  // guarded by mutex
  std::vector<std::thread> threads;
  std::size_t size = 0;

  void worker_loop(std::size_t index);
  void execute(const Task& task, std::unique_lock<std::mutex>& lock);
  void wait_for(Group& group, std::unique_lock<std::mutex>& lock, Help help);
  void push(const Task& task) {
    queue.push_back(task);
    queued.store(queue.size(), std::memory_order_relaxed);
  }
  Task take(std::deque<Task>::iterator it) {
    const Task task = *it;
    queue.erase(it);
    queued.store(queue.size(), std::memory_order_relaxed);
    return task;
  }
  void wake_idle(std::size_t count);
  // Waits on `sleeper` until signalled; a worker index registers the thread as idle meanwhile.
  void sleep(Sleeper& sleeper, std::size_t worker, std::unique_lock<std::mutex>& lock);
  // Polls briefly with the lock released; true when `ready` turned true meanwhile.
  template <class Ready>
  bool spin(std::unique_lock<std::mutex>& lock, Ready&& ready);
  void stop_and_join();
};

namespace {

// The pool state whose worker the current thread is, if any, and that worker's index.
thread_local const void* t_worker_of = nullptr;
thread_local std::size_t t_worker_index = kNone;

}  // namespace

void Pool::Impl::wake_idle(std::size_t count) {
  while (count > 0 && !idle.empty()) {
    Sleeper& sleeper = *sleepers[idle.back()];
    idle.pop_back();
    sleeper.signalled = true;
    sleeper.cv.notify_one();
    --count;
  }
}

void Pool::Impl::sleep(Sleeper& sleeper, std::size_t worker, std::unique_lock<std::mutex>& lock) {
  sleeper.signalled = false;
  if (worker != kNone) {
    idle.push_back(worker);
  }
  sleeper.cv.wait(lock, [&] { return sleeper.signalled; });
  if (worker != kNone) {
    // Woken by its group rather than by queued work: it is no longer idle.
    const auto it = std::find(idle.begin(), idle.end(), worker);
    if (it != idle.end()) {
      idle.erase(it);
    }
  }
}

template <class Ready>
bool Pool::Impl::spin(std::unique_lock<std::mutex>& lock, Ready&& ready) {
  lock.unlock();
  bool became_ready = false;
  for (int round = 0; round < kSpinRounds; ++round) {
    if (ready()) {
      became_ready = true;
      break;
    }
    spin_pause();
  }
  lock.lock();
  return became_ready;
}

// Runs a task with the lock released and records its completion with the lock held; the group
// may be gone as soon as the lock is released afterwards.
void Pool::Impl::execute(const Task& task, std::unique_lock<std::mutex>& lock) {
  Group& group = *task.group;
  lock.unlock();
  std::exception_ptr error;
  // A lower piece has already thrown: that exception wins, so later pieces need not run.
  if (group.failed_piece.load(std::memory_order_relaxed) > task.piece) {
    try {
      task.run(task.context, task.piece);
    } catch (...) {
      error = std::current_exception();
    }
  }
  lock.lock();
  if (error && task.piece < group.error_piece) {
    group.error = std::move(error);
    group.error_piece = task.piece;
    group.failed_piece.store(task.piece, std::memory_order_relaxed);
  }
  const std::size_t left = group.pending.load(std::memory_order_relaxed) - 1;
  group.pending.store(left, std::memory_order_release);
  if (left == 0 && group.waiter != nullptr) {
    group.waiter->signalled = true;
    group.waiter->cv.notify_one();
  }
}

void Pool::Impl::wait_for(Group& group, std::unique_lock<std::mutex>& lock, Help help) {
  Sleeper outside;  // where a thread that is not a worker sleeps
  bool spun = false;
  while (group.pending.load(std::memory_order_relaxed) != 0) {
    // The group's own pieces were queued last by this thread, so they sit near the back.
    auto found = queue.end();
    if (help != Help::kNothing) {
      for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        if (it->group == &group) {
          found = std::prev(it.base());
          break;
        }
      }
      if (found == queue.end() && help == Help::kAnything && !queue.empty()) {
        found = std::prev(queue.end());
      }
    }
    if (found != queue.end()) {
      execute(take(found), lock);
      spun = false;
      continue;
    }
    if (!spun) {
      // Other threads run the remaining pieces; they usually finish within the spin.
      spun = true;
      const bool any_task = help == Help::kAnything;
      spin(lock, [&] {
        return group.pending.load(std::memory_order_acquire) == 0 ||
               (any_task && queued.load(std::memory_order_relaxed) != 0);
      });
      continue;
    }
    spun = false;
    const bool worker = help == Help::kAnything;
    Sleeper& sleeper = worker ? *sleepers[t_worker_index] : outside;
    group.waiter = &sleeper;
    sleep(sleeper, worker ? t_worker_index : kNone, lock);
    group.waiter = nullptr;
  }
}

void Pool::Impl::worker_loop(std::size_t index) {
  t_worker_of = this;
  t_worker_index = index;
  Sleeper& sleeper = *sleepers[index];
  std::unique_lock lock(mutex);
  bool spun = false;
  for (;;) {
    // Idle workers take the oldest task: the largest remaining share of an outer call.
    if (!queue.empty()) {
      execute(take(queue.begin()), lock);
      spun = false;
      continue;
    }
    if (stopping.load(std::memory_order_relaxed)) {
      return;
    }
    if (!spun) {
      spun = true;
      spin(lock, [&] {
        return queued.load(std::memory_order_relaxed) != 0 || stopping.load(std::memory_order_relaxed);
      });
      continue;
    }
    spun = false;
    sleep(sleeper, index, lock);
  }
}

void Pool::Impl::stop_and_join() {
  {
    std::lock_guard lock(mutex);
    stopping.store(true, std::memory_order_relaxed);
    idle.clear();
    for (auto& sleeper : sleepers) {
      sleeper->signalled = true;
      sleeper->cv.notify_one();
    }
  }
  for (auto& thread : threads) {
    thread.join();
  }
  threads.clear();
}

std::expected<std::shared_ptr<Pool>, std::string> Pool::create(std::size_t threads) {
  if (threads < 2) {
    return std::unexpected("a worker pool needs at least 2 threads, " + std::to_string(threads) +
                           " requested");
  }
  auto impl = std::make_unique<Impl>();
  impl->size = threads;
  impl->threads.reserve(threads);
  impl->idle.reserve(threads);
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
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { impl_->stop_and_join(); }

std::size_t Pool::thread_count() const { return impl_->size; }

bool Pool::is_worker_thread() const { return t_worker_of == impl_.get(); }

void Pool::run_pieces(std::size_t pieces, PieceFunction run, void* context) {
  if (pieces == 0) {
    return;
  }
  if (pieces == 1) {
    run(context, 0);
    return;
  }
  Impl& impl = *impl_;
  Group group;
  group.pending.store(pieces, std::memory_order_relaxed);
  std::unique_lock lock(impl.mutex);
  for (std::size_t piece = 1; piece < pieces; ++piece) {
    impl.push(Task{run, context, piece, &group});
  }
  impl.wake_idle(pieces - 1);
  impl.execute(Task{run, context, 0, &group}, lock);
  impl.wait_for(group, lock, is_worker_thread() ? Help::kAnything : Help::kOwnPieces);
  std::exception_ptr error = std::move(group.error);
  lock.unlock();
  if (error) {
    std::rethrow_exception(error);
  }
}

void Pool::run_on_worker(void (*run)(void* context), void* context) {
  if (is_worker_thread()) {
    run(context);
    return;
  }
  struct Job {
    void (*run)(void*);
    void* context;
  } job{run, context};
  Impl& impl = *impl_;
  Group group;
  group.pending.store(1, std::memory_order_relaxed);
  std::unique_lock lock(impl.mutex);
  impl.push(Task{[](void* raw, std::size_t) {
                   auto& j = *static_cast<Job*>(raw);
                   j.run(j.context);
                 },
                 &job, 0, &group});
  impl.wake_idle(1);
  impl.wait_for(group, lock, Help::kNothing);
  std::exception_ptr error = std::move(group.error);
  lock.unlock();
  if (error) {
    std::rethrow_exception(error);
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

std::optional<std::size_t> count_physical_cores_in(const std::filesystem::path& cpu_dir) {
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
    if (!is_online) {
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

ScopedThreadStartFailure::ScopedThreadStartFailure(std::size_t failing_index)
    : previous_(g_failing_thread_start.exchange(failing_index)) {}

ScopedThreadStartFailure::~ScopedThreadStartFailure() { g_failing_thread_start.store(previous_); }

}  // namespace pool_detail

std::size_t physical_core_count() {
  if (const std::size_t forced = g_core_count_override.load(); forced != kNone) {
    return std::max<std::size_t>(forced, 1);
  }
  if (const auto counted = pool_detail::count_physical_cores_in("/sys/devices/system/cpu")) {
    return *counted;
  }
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  return configured >= 1 ? static_cast<std::size_t>(configured) : 1;
}

ScopedPhysicalCoreCountOverride::ScopedPhysicalCoreCountOverride(std::size_t n) : previous_(kNone) {
  VELTRANE_CHECK(n != kNone, "a physical core count override must be a real count");
  previous_ = g_core_count_override.exchange(n);
}

ScopedPhysicalCoreCountOverride::~ScopedPhysicalCoreCountOverride() { g_core_count_override.store(previous_); }

}  // namespace veltrane::support
