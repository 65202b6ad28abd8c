#include "core/sampling/bootstrap.h"

#include "support/rng.h"

namespace veltrane::sampling {

BootstrapSample BootstrapSampler::sample_with_oob(std::uint64_t seed) const {
  BootstrapSample result;
  if (n_rows == 0) {
    return result;
  }
  auto rng = support::ChaCha12Rng::seed_from_u64(seed);
  std::vector<bool> drawn(n_rows, false);
  result.sample.reserve(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) {
    // Always 64-bit draws, whatever the row count, so a sample never depends on the width a
    // bound happens to fit in.
    const auto row = static_cast<std::size_t>(rng.bounded_u64(n_rows));
    drawn[row] = true;
    result.sample.push_back(row);
  }
  for (std::size_t row = 0; row < n_rows; ++row) {
    if (!drawn[row]) {
      result.out_of_bag.push_back(row);
    }
  }
  return result;
}

}  // namespace veltrane::sampling
