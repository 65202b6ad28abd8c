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

namespace rng_detail {

// The words of a generator's last shuffle, taken from it in runs (see `shuffle_once`).
class WordStock {
 public:
  explicit WordStock(ChaCha12Rng& rng) : rng_(&rng) {}

  // Fills the stock when every word of it has been read.
  void fill_if_read() {
    if (next_ == words_.size()) {
      rng_->fill_u32(words_);
      next_ = 0;
    }
  }
  std::size_t left() const { return words_.size() - next_; }
  std::uint32_t take() { return words_[next_++]; }

 private:
  ChaCha12Rng* rng_;
  std::array<std::uint32_t, 512> words_{};
  std::size_t next_ = 512;
};

// The draws of a block of Fisher-Yates steps whose bounds share one acceptance zone shift (see
// `shuffle_once`), by bounded_u32's rule one word after another: a rejected word leaves the step
// and its bound as they were. Near half the words may be rejected, so the step advances by the
// outcome rather than by a branch that would guess it.
struct BlockDraws {
  std::uint32_t bound;    // the current step's: the step swaps place bound - 1
  std::uint32_t shifted;  // bound << shift: the acceptance zone's end, one past its last value
  int shift;

  // The place the step swaps with: the pick of an accepted word (and the step advances), or the
  // step's own place for a rejected one.
  std::size_t step(std::uint32_t word) {
    const std::uint64_t product = static_cast<std::uint64_t>(word) * bound;
    const auto accepted = static_cast<std::uint32_t>(static_cast<std::uint32_t>(product) < shifted);
    const std::size_t pick = accepted != 0 ? static_cast<std::size_t>(product >> 32) : bound - 1;
    bound -= accepted;
    shifted -= accepted << shift;
    return pick;
  }
};

// Steps whose bound passes 32 bits draw 64-bit words as bounded_index does, one at a time; returns
// the length left for 32-bit draws.
template <class T>
std::size_t shuffle_wide_steps(ChaCha12Rng& rng, std::span<T> values) {
  std::size_t i = values.size();
  for (; i > UINT32_MAX; --i) {
    using std::swap;
    swap(values[i - 1], values[static_cast<std::size_t>(rng.bounded_u64(i))]);
  }
  return i;
}

// Steps run in blocks whose bounds i, i - 1, ... stay above the power of two at or below i, so
// that they all take bounded_u32's acceptance zone at one shift: (bound << shift) - 1. On a large
// span a block draws at most this many picks before it swaps.
constexpr std::size_t kPickBlock = 64;

// Spans up to this size stay in cache through their shuffle, and swap as the words are read;
// larger ones draw a block of picks first and request their places before swapping.
constexpr std::size_t kCachedBytes = std::size_t{1} << 18;

// The draws of the steps from bound i down, at most `limit` of them: `count` receives how many.
inline BlockDraws block_at(std::size_t i, std::size_t limit, std::size_t& count) {
  const auto top = static_cast<std::uint32_t>(i);
  const int shift = std::countl_zero(top);
  count = std::min({limit, i - 1, i - (std::size_t{1} << (31 - shift)) + 1});
  return BlockDraws{top, top << shift, shift};
}

// The block's swaps in step order. The picks depend on the generator alone, so their places are
// requested first: on million-row columns the swaps otherwise wait on one cache miss after another.
template <class T>
void swap_block(std::span<T> values, std::size_t i, const std::size_t* picks, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) __builtin_prefetch(values.data() + picks[k], 1);
  for (std::size_t k = 0; k < count; ++k) {
    using std::swap;
    swap(values[i - k - 1], values[picks[k]]);
  }
}

}  // namespace rng_detail

// Shuffles `values` exactly as rng.shuffle(values) would, for a generator that is not drawn from
// again: its 32-bit words are taken in runs of many blocks, without a call and a bounds check per
// word, and the words left over from the last run are dropped, so `rng` afterwards is not where
// rng.shuffle would leave it.
template <class T>
void shuffle_once(ChaCha12Rng& rng, std::span<T> values) {
  using namespace rng_detail;
  std::size_t i = shuffle_wide_steps(rng, values);
  WordStock stock(rng);
  if (values.size_bytes() <= kCachedBytes) {
    // Each word swaps as it is read: a rejected word swaps the step's place with itself.
    T* v = values.data();
    while (i > 1) {
      std::size_t count = 0;
      BlockDraws draws = block_at(i, i, count);
      const auto stop = static_cast<std::uint32_t>(i - count);
      while (draws.bound > stop) {
        stock.fill_if_read();
        for (std::size_t left = stock.left(); left > 0 && draws.bound > stop; --left) {
          const std::size_t last = draws.bound - 1;
          const std::size_t pick = draws.step(stock.take());
          using std::swap;
          swap(v[last], v[pick]);
        }
      }
      i -= count;
    }
    return;
  }
  std::array<std::size_t, kPickBlock> picks{};
  while (i > 1) {
    std::size_t count = 0;
    BlockDraws draws = block_at(i, kPickBlock, count);
    std::size_t drawn = 0;
    while (drawn < count) {
      stock.fill_if_read();
      for (std::size_t left = stock.left(); left > 0 && drawn < count; --left) {
        const std::uint32_t bound = draws.bound;
        picks[drawn] = draws.step(stock.take());
        drawn += bound - draws.bound;
      }
    }
    swap_block(values, i, picks.data(), count);
    i -= count;
  }
}

}  // namespace veltrane::support
