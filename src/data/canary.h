#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "data/columns.h"
#include "support/rng.h"

namespace veltrane::data {

// The generator seed of one canary copy: (round << 32) XOR (n_rows << 16) XOR (feature XOR
// 0xA11CE5EED), bits shifted out of 64 dropped. It depends on nothing but these three, so copies
// can be made in any order.
std::uint64_t canary_seed(std::size_t round, std::size_t n_rows, std::size_t feature);

// Shuffles `values` in place with a fresh generator seeded by canary_seed(round, values.size(),
// feature): Fisher-Yates from the end.
template <class T>
void shuffle_canary_values(std::span<T> values, std::size_t round, std::size_t feature) {
  auto rng = support::ChaCha12Rng::seed_from_u64(canary_seed(round, values.size(), feature));
  // The draws and swaps of rng.shuffle(values), in the same order. The picks depend on the
  // generator alone, so a block of them is drawn first and their rows are fetched while the
  // block's swaps wait for them: on million-row columns the swaps otherwise wait on one cache
  // miss after another.
  constexpr std::size_t kBlock = 32;
  std::array<std::size_t, kBlock> picks{};
  for (std::size_t i = values.size(); i > 1;) {
    const std::size_t count = std::min(kBlock, i - 1);
    for (std::size_t k = 0; k < count; ++k) {
      picks[k] = static_cast<std::size_t>(rng.bounded_index(i - k));
      __builtin_prefetch(values.data() + picks[k], 1);
    }
    for (std::size_t k = 0; k < count; ++k) {
      using std::swap;
      swap(values[i - k - 1], values[picks[k]]);
    }
    i -= count;
  }
}

// A shuffled copy of a binned column of the same width. A binary column's missing entries read
// as false, so the copy of a binary column has no missing values.
BinnedFeatureColumn shuffle_canary_column(const BinnedFeatureColumn& column, std::size_t round, std::size_t feature);

// A shuffled copy of a sparse column: its n_rows-long 0/1 mask shuffled with the canary seed.
SparseBinaryColumn shuffle_sparse_binary_column(const SparseBinaryColumn& column, std::size_t n_rows,
                                                std::size_t round, std::size_t feature);

}  // namespace veltrane::data
