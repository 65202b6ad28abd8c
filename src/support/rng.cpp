#include "support/rng.h"

#include <bit>

#include "support/check.h"

namespace veltrane::support {
namespace {

// Four blocks at once: lane l of every word belongs to block l (GCC's vector extension, so the
// rounds run in vector registers on any target).
using Lanes = std::uint32_t __attribute__((vector_size(16)));

inline Lanes rotate_lanes(Lanes v, int bits) { return (v << bits) | (v >> (32 - bits)); }

inline void quarter_round_lanes(Lanes (&x)[16], int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotate_lanes(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotate_lanes(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotate_lanes(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotate_lanes(x[b] ^ x[c], 7);
}

// The double rounds: a column round, then a diagonal round.
void run_rounds(Lanes (&x)[16], int rounds) {
  for (int r = 0; r < rounds; r += 2) {
    quarter_round_lanes(x, 0, 4, 8, 12);
    quarter_round_lanes(x, 1, 5, 9, 13);
    quarter_round_lanes(x, 2, 6, 10, 14);
    quarter_round_lanes(x, 3, 7, 11, 15);
    quarter_round_lanes(x, 0, 5, 10, 15);
    quarter_round_lanes(x, 1, 6, 11, 12);
    quarter_round_lanes(x, 2, 7, 8, 13);
    quarter_round_lanes(x, 3, 4, 9, 14);
  }
}

// "expand 32-byte k" read as four little-endian words.
constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds) {
  VELTRANE_CHECK(rounds > 0 && rounds % 2 == 0, "ChaCha needs a positive even number of rounds");
  // The generator's own rounds, on one block carried in every lane.
  Lanes x[16];
  for (std::size_t word = 0; word < 16; ++word) x[word] = Lanes{input[word], input[word], input[word], input[word]};
  run_rounds(x, rounds);
  std::array<std::uint32_t, 16> out{};
  for (std::size_t word = 0; word < 16; ++word) out[word] = x[word][0] + input[word];
  return out;
}

ChaCha12Rng::ChaCha12Rng(const std::array<std::uint8_t, 32>& key) {
  for (std::size_t i = 0; i < 4; ++i) state_[i] = kSigma[i];
  for (std::size_t i = 0; i < 8; ++i) {
    state_[4 + i] = static_cast<std::uint32_t>(key[4 * i]) | static_cast<std::uint32_t>(key[4 * i + 1]) << 8 |
                    static_cast<std::uint32_t>(key[4 * i + 2]) << 16 | static_cast<std::uint32_t>(key[4 * i + 3]) << 24;
  }
  // Words 12..15: block counter 0 and stream 0, already zero.
}

ChaCha12Rng ChaCha12Rng::seed_from_u64(std::uint64_t seed) {
  constexpr std::uint64_t kMultiplier = 6364136223846793005ull;
  constexpr std::uint64_t kIncrement = 11634580027462260723ull;
  std::uint64_t state = seed;
  std::array<std::uint8_t, 32> key{};
  for (std::size_t word = 0; word < 8; ++word) {
    state = state * kMultiplier + kIncrement;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rotation = static_cast<int>(state >> 59);
    const std::uint32_t out = std::rotr(xorshifted, rotation);
    for (std::size_t b = 0; b < 4; ++b) key[4 * word + b] = static_cast<std::uint8_t>(out >> (8 * b));
  }
  return ChaCha12Rng(key);
}

void ChaCha12Rng::refill() {
  static_assert(kBlocksPerRefill == 4, "one vector lane per block");
  Lanes input[16];
  for (std::size_t word = 0; word < 16; ++word) {
    input[word] = Lanes{state_[word], state_[word], state_[word], state_[word]};
  }
  // Lane l is block counter + l; the 64-bit counter sits in words 12 (low) and 13 (high).
  for (int l = 0; l < 4; ++l) {
    input[12][l] = state_[12];
    input[13][l] = state_[13];
    if (++state_[12] == 0) ++state_[13];
  }
  Lanes x[16];
  for (std::size_t word = 0; word < 16; ++word) x[word] = input[word];
  run_rounds(x, 12);
  for (std::size_t word = 0; word < 16; ++word) x[word] += input[word];
  for (int l = 0; l < 4; ++l) {
    for (std::size_t word = 0; word < 16; ++word) buffer_[16 * static_cast<std::size_t>(l) + word] = x[word][l];
  }
  index_ = 0;
}

}  // namespace veltrane::support
