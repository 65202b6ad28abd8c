#pragma once

#include <cstddef>

namespace veltrane::support {

// Asks the operating system to back the whole 2 MiB blocks of [data, data + size) with large
// pages where it can, so that filling a big fresh buffer takes one page fault per 2 MiB instead of
// one per 4 KiB. Only a hint: nothing changes where the system has no such pages, and buffers
// smaller than a few large pages are left alone.
void prefer_large_pages(void* data, std::size_t size);

}  // namespace veltrane::support
