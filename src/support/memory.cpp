#include "support/memory.h"

#include <unistd.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace veltrane::support {

std::optional<std::uint64_t> physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) {
    return std::nullopt;
  }
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size), &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

void* map_memory(std::size_t bytes) {
#if defined(__linux__)
  void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return data == MAP_FAILED ? nullptr : data;
#else
  static_cast<void>(bytes);
  return nullptr;
#endif
}

void unmap_memory(void* data, std::size_t bytes) {
#if defined(__linux__)
  static_cast<void>(munmap(data, bytes));
#else
  static_cast<void>(data);
  static_cast<void>(bytes);
#endif
}

}  // namespace veltrane::support
