#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "support/check.h"

namespace veltrane::support {

// The ChaCha block function with a configurable round count (must be even): the 16 output words
// for a 16-word input state (constants, key, counter, nonce). Exposed so tests can check it
// against published vectors.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds);

// The one random generator of the library: ChaCha with 12 rounds over a 256-bit key, 64-bit block
// counter from 0 and stream 0. Its output is one stream of 32-bit words (block 0's 16 words, then
// block 1's, ...), so every draw is reproducible from the seed alone.
class ChaCha12Rng {
 public:
  // Expands a 64-bit seed into the 32-byte key with a PCG32 generator.
  static ChaCha12Rng seed_from_u64(std::uint64_t seed);

  explicit ChaCha12Rng(const std::array<std::uint8_t, 32>& key);

  // Inline: shuffles of million-row columns draw once per element.
  std::uint32_t next_u32() {
    if (index_ >= buffer_.size()) refill();
    return buffer_[index_++];
  }

  // The next words.size() words of the stream, as as many calls of next_u32 would return them; long
  // runs are written by the block function straight into `words`.
  void fill_u32(std::span<std::uint32_t> words);

  // Two consecutive 32-bit words, the first one the low half.
  std::uint64_t next_u64() {
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return low | high << 32;
  }

  // Uniform in [0, bound) by widening multiply with rejection; bound must be > 0.
  std::uint32_t bounded_u32(std::uint32_t bound) {
    VELTRANE_CHECK(bound > 0, "bounded draw with an empty range");
    // Rejecting products whose low half lies above the zone leaves every result equally likely.
    const std::uint32_t zone = (bound << std::countl_zero(bound)) - 1;
    for (;;) {
      const std::uint64_t product = static_cast<std::uint64_t>(next_u32()) * bound;
      if (static_cast<std::uint32_t>(product) <= zone) return static_cast<std::uint32_t>(product >> 32);
    }
  }

  std::uint64_t bounded_u64(std::uint64_t bound) {
    VELTRANE_CHECK(bound > 0, "bounded draw with an empty range");
    const std::uint64_t zone = (bound << std::countl_zero(bound)) - 1;
    for (;;) {
      const unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * bound;
      if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
    }
  }

  // 32-bit draws while the bound fits in 32 bits, 64-bit draws otherwise.
  std::uint64_t bounded_index(std::uint64_t bound) {
    if (bound <= UINT32_MAX) return bounded_u32(static_cast<std::uint32_t>(bound));
    return bounded_u64(bound);
  }

  // Fisher-Yates from the end: for i from len-1 down to 1, swap positions i and bounded_index(i+1).
  // A batch of steps draws its positions first, in step order, so that the places they swap with
  // are requested from memory together rather than one miss after another; its swaps then run in
  // step order. The swaps and the words drawn are those of one step after another.
  template <class T>
  void shuffle(std::span<T> values) {
    constexpr std::size_t kBatch = 32;
    std::array<std::size_t, kBatch> targets{};
    std::size_t i = values.size();
    while (i > 1) {
      const std::size_t steps = std::min(kBatch, i - 1);
      for (std::size_t s = 0; s < steps; ++s) {
        targets[s] = static_cast<std::size_t>(bounded_index(i - s));
        __builtin_prefetch(values.data() + targets[s]);
      }
      for (std::size_t s = 0; s < steps; ++s) {
        using std::swap;
        swap(values[i - 1 - s], values[targets[s]]);
      }
      i -= steps;
    }
  }

 private:
  void refill();

  std::array<std::uint32_t, 16> state_{};   // input state; words 12 and 13 hold the next block's counter
  // Output words of the current blocks: eight consecutive blocks are made at once, their rounds run
  // side by side in vector registers (four lanes at a time, or eight where AVX2 may be used). The
  // word stream is unchanged.
  static constexpr std::size_t kBlocksPerRefill = 8;
  std::array<std::uint32_t, 16 * kBlocksPerRefill> buffer_{};
  std::size_t index_ = 16 * kBlocksPerRefill;  // next unread word of buffer_; the size means empty
};

// Shuffles `values` exactly as rng.shuffle(values) would, for a generator that is not drawn from
// again: its words are taken in runs of many blocks, and the words left over from the last run are
// dropped, so `rng` afterwards is not where rng.shuffle would leave it.
template <class T>
void shuffle_once(ChaCha12Rng& rng, std::span<T> values) {
  // The draws and swaps of ChaCha12Rng::shuffle, in the same order. Steps whose bound passes 32 bits
  // draw 64-bit words as bounded_index does, one at a time.
  std::size_t i = values.size();
  for (; i > UINT32_MAX; --i) {
    using std::swap;
    swap(values[i - 1], values[static_cast<std::size_t>(rng.bounded_u64(i))]);
  }
  // The rest draw 32-bit words by bounded_u32's rule, read from a stock the generator fills in
  // bulk: the same words in the same order, without a call and a bounds check per word.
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

}  // namespace veltrane::support
