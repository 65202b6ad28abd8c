#pragma once

#include <algorithm>
#include <array>
#include <bit>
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
  // The draws and swaps of rng.shuffle(values), in the same order. Steps whose bound passes 32 bits
  // draw 64-bit words as bounded_index does, one at a time.
  std::size_t i = values.size();
  for (; i > UINT32_MAX; --i) {
    using std::swap;
    swap(values[i - 1], values[static_cast<std::size_t>(rng.bounded_u64(i))]);
  }
  // The rest draw 32-bit words by bounded_u32's rule, read from a stock the generator fills in
  // bulk: the same words in the same order, without a call and a bounds check per word. The
  // generator is dropped after the shuffle, so the words left in the stock go unused.
  std::array<std::uint32_t, 512> words{};
  std::size_t next_word = words.size();
  // The picks depend on the generator alone, so a block of them is drawn first and their rows
  // are fetched while the block's swaps wait for them: on million-row columns the swaps otherwise
  // wait on one cache miss after another.
  constexpr std::size_t kBlock = 64;
  std::array<std::size_t, kBlock> picks{};
  while (i > 1) {
    // A block's bounds i, i - 1, ... stay above the power of two at or below i, so that they all
    // take bounded_u32's acceptance zone at one shift: (bound << shift) - 1.
    const auto top = static_cast<std::uint32_t>(i);
    const int shift = std::countl_zero(top);
    const std::size_t count = std::min({kBlock, i - 1, i - (std::size_t{1} << (31 - shift)) + 1});
    // One word after another; a rejected word leaves the step and its bound as they were. Near
    // half the words may be rejected, so the step advances by the outcome rather than by a branch
    // that would guess it.
    std::uint32_t bound = top;
    std::uint32_t shifted = top << shift;  // the zone's end, one past its last value
    std::size_t drawn = 0;
    while (drawn < count) {
      if (next_word == words.size()) {
        rng.fill_u32(words);
        next_word = 0;
      }
      for (; drawn < count && next_word < words.size(); ++next_word) {
        const std::uint64_t product = static_cast<std::uint64_t>(words[next_word]) * bound;
        const auto accepted = static_cast<std::uint32_t>(static_cast<std::uint32_t>(product) < shifted);
        picks[drawn] = static_cast<std::size_t>(product >> 32);
        drawn += accepted;
        bound -= accepted;
        shifted -= accepted << shift;
      }
    }
    for (std::size_t k = 0; k < count; ++k) __builtin_prefetch(values.data() + picks[k], 1);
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
