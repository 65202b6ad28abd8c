#include "core/sampling/sampling.h"

#include <numeric>
#include <span>

#include "support/rng.h"

namespace veltrane::sampling {

std::vector<std::size_t> sample_feature_subset(std::size_t n, std::size_t k, std::uint64_t seed) {
  std::vector<std::size_t> indices(n);
  std::iota(indices.begin(), indices.end(), std::size_t{0});
  if (k >= n) {
    return indices;
  }
  // The generator's shuffle draws 32-bit words while the bound fits in 32 bits, 64-bit beyond.
  auto rng = support::ChaCha12Rng::seed_from_u64(seed);
  support::shuffle_once(rng, std::span<std::size_t>(indices));
  indices.resize(k);
  return indices;
}

}  // namespace veltrane::sampling
