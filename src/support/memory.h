#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

namespace veltrane::support {

// The machine's physical memory in bytes, read at each call; none when the system does not tell.
std::optional<std::uint64_t> physical_memory_bytes();

// The most memory this process may take, and what sets it.
struct MemoryLimit {
  enum class Source : std::uint8_t { Machine, AddressSpace, Container };
  std::uint64_t bytes = 0;
  Source source = Source::Machine;
  bool operator==(const MemoryLimit&) const = default;
};

// The smallest of the machine's physical memory, the process's address-space limit (RLIMIT_AS) and
// the memory limit of its control group and of the groups above it (cgroup v2 memory.max, v1
// memory.limit_in_bytes), read at each call; none when no such bound is told. A refusal of what
// cannot be held weighs against this rather than the machine alone: in a container or under
// `ulimit -v` the process fails long before the machine's memory is taken.
std::optional<MemoryLimit> process_memory_limit();

// The limit as a refusal of what cannot be held names it: "the N bytes of this machine's memory",
// of "this process's address-space limit" or of "this container's memory limit".
std::string memory_limit_text(const MemoryLimit& limit);

// Zero-filled memory of `bytes` bytes mapped from the operating system, or null where mapping is
// not available or fails; `unmap_memory` gives it back at once.
void* map_memory(std::size_t bytes);
void unmap_memory(void* data, std::size_t bytes);

// A short-lived buffer of `count` zero values whose memory goes back to the operating system as
// soon as the buffer goes. The C allocator keeps a freed block of a few megabytes for reuse by the
// thread arena that freed it (its bound for blocks mapped on their own rises to the largest such
// block freed so far), so such buffers made and dropped on worker threads would stay resident for
// the rest of the process. Taken from the allocator where mapping fails.
template <class T>
  requires std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>
class ReturnedBuffer {
 public:
  explicit ReturnedBuffer(std::size_t count) : count_(count) {
    if (count == 0) {
      return;
    }
    if (count > SIZE_MAX / sizeof(T)) {
      throw std::bad_alloc();
    }
    mapped_ = map_memory(count * sizeof(T));
    if (mapped_ == nullptr) {
      fallback_ = std::make_unique<T[]>(count);
    }
  }
  ~ReturnedBuffer() {
    if (mapped_ != nullptr) {
      unmap_memory(mapped_, count_ * sizeof(T));
    }
  }
  ReturnedBuffer(const ReturnedBuffer&) = delete;
  ReturnedBuffer& operator=(const ReturnedBuffer&) = delete;

  std::span<T> span() { return {mapped_ != nullptr ? static_cast<T*>(mapped_) : fallback_.get(), count_}; }

 private:
  std::size_t count_ = 0;
  void* mapped_ = nullptr;
  std::unique_ptr<T[]> fallback_;
};

}  // namespace veltrane::support
