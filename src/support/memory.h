#pragma once

#include <cstdint>
#include <optional>

namespace veltrane::support {

// The machine's physical memory in bytes, read at each call; none when the system does not tell.
std::optional<std::uint64_t> physical_memory_bytes();

}  // namespace veltrane::support
