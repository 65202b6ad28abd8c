#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "support/pool.h"

namespace veltrane::support {

// Rows per task of per-row steps (gradients, score updates, gathers by a row list): large enough
// that a task's work dwarfs handing it out.
inline constexpr std::size_t kRowChunk = std::size_t{1} << 14;

// body(begin, end) over [0, n) in chunks of kRowChunk rows, on the pool when there is more than one
// chunk. Each chunk writes only its own rows, so the result does not depend on the pool.
template <class Body>
void for_row_chunks(Pool* pool, std::size_t n, Body&& body) {
  parallel_map_chunks(n > kRowChunk ? pool : nullptr, n, kRowChunk, body);
}

// The largest of `rows`, 0 for none. Kept by value: `std::max_element` keeps a pointer, whose
// reload makes every step of a pass over a list of rows wait on the one before.
inline std::size_t largest_row(std::span<const std::size_t> rows) {
  std::size_t largest = 0;
  for (const std::size_t row : rows) {
    largest = std::max(largest, row);
  }
  return largest;
}

}  // namespace veltrane::support
