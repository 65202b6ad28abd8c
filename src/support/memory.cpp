#include "support/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace veltrane::support {

namespace {

// The first line of a small system file, or none when it cannot be read.
std::optional<std::string> first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  return line;
}

// A limit file's bytes; none for "max" (no limit) and for anything that is not a number.
std::optional<std::uint64_t> limit_bytes(const std::string& path) {
  const std::optional<std::string> text = first_line(path);
  if (!text) return std::nullopt;
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), bytes);
  if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return bytes;
}

// The smallest limit in `file` of the group at `path` (as /proc/self/cgroup names it) under `root`
// and of every group above it. Each level is read: a parent's limit binds its children too, and
// where the groups are not mounted as the process sees its path (a container without its own
// cgroup namespace) only the root's file exists, which is then the container's own group.
std::optional<std::uint64_t> group_limit(std::string_view root, std::string path, std::string_view file) {
  std::optional<std::uint64_t> smallest;
  while (true) {
    std::string limit_file(root);
    limit_file.append(path);
    if (!path.ends_with('/')) limit_file.push_back('/');
    limit_file.append(file);
    if (const std::optional<std::uint64_t> bytes = limit_bytes(limit_file)) {
      smallest = smallest ? std::min(*smallest, *bytes) : *bytes;
    }
    if (path.empty() || path == "/") break;
    path.erase(path.find_last_of('/'));
  }
  return smallest;
}

// Whether a comma-separated controller list names `controller`.
bool names_controller(std::string_view controllers, std::string_view controller) {
  while (true) {
    const std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == controller) return true;
    if (comma == std::string_view::npos) return false;
    controllers.remove_prefix(comma + 1);
  }
}

// The container's memory limit, from cgroup v2 or v1. A v1 group without a limit reads as a huge
// number near 2^63, which the machine's memory always undercuts.
std::optional<std::uint64_t> container_limit_bytes() {
  std::ifstream groups("/proc/self/cgroup");
  std::optional<std::uint64_t> smallest;
  std::string line;
  while (std::getline(groups, line)) {
    // "ID:CONTROLLERS:PATH"; v2's single hierarchy has ID 0 and no controllers.
    const std::string_view entry(line);
    const std::size_t first = entry.find(':');
    const std::size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string path(entry.substr(second + 1));
    std::optional<std::uint64_t> bytes;
    if (entry.starts_with("0::")) {
      bytes = group_limit("/sys/fs/cgroup", path, "memory.max");
    } else if (names_controller(entry.substr(first + 1, second - first - 1), "memory")) {
      bytes = group_limit("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes");
    }
    if (bytes) smallest = smallest ? std::min(*smallest, *bytes) : *bytes;
  }
  return smallest;
}

}  // namespace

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

std::optional<MemoryLimit> process_memory_limit() {
  std::optional<MemoryLimit> limit;
  const auto take = [&limit](std::optional<std::uint64_t> bytes, MemoryLimit::Source source) {
    if (bytes && (!limit || *bytes < limit->bytes)) limit = MemoryLimit{*bytes, source};
  };
  take(physical_memory_bytes(), MemoryLimit::Source::Machine);
  rlimit address_space{};
  if (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY) {
    take(static_cast<std::uint64_t>(address_space.rlim_cur), MemoryLimit::Source::AddressSpace);
  }
  take(container_limit_bytes(), MemoryLimit::Source::Container);
  return limit;
}

std::string memory_limit_text(const MemoryLimit& limit) {
  std::string_view owner = "this machine's memory";
  switch (limit.source) {
    case MemoryLimit::Source::Machine:
      break;
    case MemoryLimit::Source::AddressSpace:
      owner = "this process's address-space limit";
      break;
    case MemoryLimit::Source::Container:
      owner = "this container's memory limit";
      break;
  }
  return "the " + std::to_string(limit.bytes) + " bytes of " + std::string(owner);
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
