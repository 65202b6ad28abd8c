#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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
  support::shuffle_once(rng, values);
}

// A shuffled copy of a binned column of the same width. A binary column's missing entries read
// as false, so the copy of a binary column has no missing values.
BinnedFeatureColumn shuffle_canary_column(const BinnedFeatureColumn& column, std::size_t round, std::size_t feature);

// A shuffled copy of a sparse column: its n_rows-long 0/1 mask shuffled with the canary seed.
SparseBinaryColumn shuffle_sparse_binary_column(const SparseBinaryColumn& column, std::size_t n_rows,
                                                std::size_t round, std::size_t feature);

}  // namespace veltrane::data
