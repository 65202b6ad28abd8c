#include "support/rng.h"

#include <algorithm>
#include <bit>
#include <expected>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELTRANE_RNG_AVX2 1
#endif

#include "support/check.h"
#include "support/cpu_isa.h"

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

// The 64-bit block counter of words 12 (low) and 13 (high), advanced by one.
void advance_counter(std::array<std::uint32_t, 16>& state) {
  if (++state[12] == 0) ++state[13];
}

// Four consecutive blocks from `state` into out[0, 64), block after block; the counter advances
// past them.
void blocks_by_four(std::array<std::uint32_t, 16>& state, std::uint32_t* out) {
  Lanes input[16];
  for (std::size_t word = 0; word < 16; ++word) {
    input[word] = Lanes{state[word], state[word], state[word], state[word]};
  }
  // Lane l is block counter + l.
  for (int l = 0; l < 4; ++l) {
    input[12][l] = state[12];
    input[13][l] = state[13];
    advance_counter(state);
  }
  Lanes x[16];
  for (std::size_t word = 0; word < 16; ++word) x[word] = input[word];
  run_rounds(x, 12);
  for (std::size_t word = 0; word < 16; ++word) x[word] += input[word];
  for (std::size_t l = 0; l < 4; ++l) {
    for (std::size_t word = 0; word < 16; ++word) out[16 * l + word] = x[word][l];
  }
}

#ifdef VELTRANE_RNG_AVX2
// Rotations by whole bytes move bytes within each word: one shuffle.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i rotate_bytes_avx2(__m256i v, __m256i order) {
  return _mm256_shuffle_epi8(v, order);
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i rotate_avx2(__m256i v, int bits) {
  return _mm256_or_si256(_mm256_slli_epi32(v, bits), _mm256_srli_epi32(v, 32 - bits));
}

// Eight consecutive blocks from `state` into out[0, 128), as blocks_by_four twice would write them.
[[gnu::target("avx2")]] void blocks_by_eight_avx2(std::array<std::uint32_t, 16>& state, std::uint32_t* out) {
  const __m256i left16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                                          2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i left8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,  //
                                         3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  __m256i input[16];
  for (std::size_t word = 0; word < 16; ++word) input[word] = _mm256_set1_epi32(static_cast<int>(state[word]));
  // Lane l is block counter + l.
  alignas(32) std::array<std::uint32_t, 8> low{};
  alignas(32) std::array<std::uint32_t, 8> high{};
  for (std::size_t l = 0; l < 8; ++l) {
    low[l] = state[12];
    high[l] = state[13];
    advance_counter(state);
  }
  input[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(low.data()));
  input[13] = _mm256_load_si256(reinterpret_cast<const __m256i*>(high.data()));
  __m256i x[16];
  for (std::size_t word = 0; word < 16; ++word) x[word] = input[word];
  const auto quarter = [&](int a, int b, int c, int d) __attribute__((target("avx2"), always_inline)) {
    x[a] = _mm256_add_epi32(x[a], x[b]);
    x[d] = rotate_bytes_avx2(_mm256_xor_si256(x[d], x[a]), left16);
    x[c] = _mm256_add_epi32(x[c], x[d]);
    x[b] = rotate_avx2(_mm256_xor_si256(x[b], x[c]), 12);
    x[a] = _mm256_add_epi32(x[a], x[b]);
    x[d] = rotate_bytes_avx2(_mm256_xor_si256(x[d], x[a]), left8);
    x[c] = _mm256_add_epi32(x[c], x[d]);
    x[b] = rotate_avx2(_mm256_xor_si256(x[b], x[c]), 7);
  };
  for (int r = 0; r < 12; r += 2) {
    quarter(0, 4, 8, 12);
    quarter(1, 5, 9, 13);
    quarter(2, 6, 10, 14);
    quarter(3, 7, 11, 15);
    quarter(0, 5, 10, 15);
    quarter(1, 6, 11, 12);
    quarter(2, 7, 8, 13);
    quarter(3, 4, 9, 14);
  }
  for (std::size_t word = 0; word < 16; ++word) x[word] = _mm256_add_epi32(x[word], input[word]);
  // Words 8h..8h+7 of the eight blocks, lane l of each vector holding block l, turned into one
  // vector per block: 32-bit and 64-bit interleaves within the 128-bit halves, then the halves.
  for (std::size_t h = 0; h < 2; ++h) {
    const __m256i* v = x + 8 * h;
    const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(v[0], v[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(v[2], v[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(v[4], v[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(v[6], v[7]);
    // u[k]: words 0..3 of blocks k (low half) and k + 4 (high half).
    const __m256i u[8] = {
        _mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2), _mm256_unpacklo_epi64(t1, t3),
        _mm256_unpackhi_epi64(t1, t3), _mm256_unpacklo_epi64(t4, t6), _mm256_unpackhi_epi64(t4, t6),
        _mm256_unpacklo_epi64(t5, t7), _mm256_unpackhi_epi64(t5, t7),
    };
    for (std::size_t k = 0; k < 4; ++k) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * k + 8 * h),
                          _mm256_permute2x128_si256(u[k], u[k + 4], 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * (k + 4) + 8 * h),
                          _mm256_permute2x128_si256(u[k], u[k + 4], 0x31));
    }
  }
}

#endif

// Whether the blocks may be made eight at a time with AVX2. Both paths make the same words, so a
// cap that the entries refuse leaves the generator on the portable path rather than failing here:
// the generator runs in places no entry guards, and what it returns does not depend on the path.
bool wide_blocks() {
  static const bool wide = [] {
#ifdef VELTRANE_RNG_AVX2
    const std::expected<CpuIsa, CpuIsaCapError> isa = kernel_isa();
    return isa.has_value() && *isa >= CpuIsa::Avx2;
#else
    return false;
#endif
  }();
  return wide;
}

// `count` consecutive blocks (a multiple of eight) from `state` into out[0, 16 * count).
void make_blocks(std::array<std::uint32_t, 16>& state, std::size_t count, std::uint32_t* out) {
  [[maybe_unused]] const bool wide = wide_blocks();
  for (std::size_t b = 0; b < count; b += 8, out += 128) {
#ifdef VELTRANE_RNG_AVX2
    if (wide) {
      blocks_by_eight_avx2(state, out);
      continue;
    }
#endif
    blocks_by_four(state, out);
    blocks_by_four(state, out + 64);
  }
}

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
  static_assert(kBlocksPerRefill % 8 == 0, "blocks are made eight at a time");
  make_blocks(state_, kBlocksPerRefill, buffer_.data());
  index_ = 0;
}

void ChaCha12Rng::fill_u32(std::span<std::uint32_t> words) {
  std::size_t done = std::min(words.size(), buffer_.size() - index_);
  std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(index_), done, words.begin());
  index_ += done;
  while (words.size() - done >= buffer_.size()) {
    make_blocks(state_, kBlocksPerRefill, words.data() + done);
    done += buffer_.size();
  }
  if (done < words.size()) {
    refill();
    index_ = words.size() - done;
    std::copy_n(buffer_.begin(), index_, words.begin() + static_cast<std::ptrdiff_t>(done));
  }
}

}  // namespace veltrane::support
