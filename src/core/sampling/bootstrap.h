#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltrane::sampling {

struct BootstrapSample {
  std::vector<std::size_t> sample;      // n_rows row indices, repeats allowed, in draw order
  std::vector<std::size_t> out_of_bag;  // rows never drawn, ascending
};

// Seeded bootstrap sampling of a table's rows. Keeps no state between calls, so any number of
// threads may sample from one sampler at once.
struct BootstrapSampler {
  std::size_t n_rows = 0;

  // Draws n_rows uniform row indices (64-bit draws) from a fresh generator seeded with `seed`.
  BootstrapSample sample_with_oob(std::uint64_t seed) const;
};

}  // namespace veltrane::sampling
