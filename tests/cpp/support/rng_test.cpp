#include "support/rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "support/check.h"

namespace veltrane::support {
namespace {

// Block test vector of the 20-round IETF ChaCha20 (key 00..1f, counter 1, nonce
// 00:00:00:09:00:00:00:4a:00:00:00:00); the 32-bit counter sits in word 12 and the nonce fills
// words 13..15, which the raw block function sees as an ordinary 16-word state.
TEST(ChaChaBlock, TwentyRoundsMatchTheIetfBlockVector) {
  const std::array<std::uint32_t, 16> input = {
      0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,  //
      0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,  //
      0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,  //
      0x00000001, 0x09000000, 0x4a000000, 0x00000000,
  };
  const std::array<std::uint32_t, 16> expected = {
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,  //
      0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,  //
      0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,  //
      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2,
  };
  EXPECT_EQ(chacha_block(input, 20), expected);
}

// Keystream of 12-round ChaCha for the all-zero 256-bit key and all-zero 64-bit IV: block 0.
constexpr std::array<std::uint8_t, 64> kChaCha12ZeroKeyStream = {
    0x9b, 0xf4, 0x9a, 0x6a, 0x07, 0x55, 0xf9, 0x53, 0x81, 0x1f, 0xce, 0x12, 0x5f, 0x26, 0x83, 0xd5,
    0x04, 0x29, 0xc3, 0xbb, 0x49, 0xe0, 0x74, 0x14, 0x7e, 0x00, 0x89, 0xa5, 0x2e, 0xae, 0x15, 0x5f,
    0x05, 0x64, 0xf8, 0x79, 0xd2, 0x7a, 0xe3, 0xc0, 0x2c, 0xe8, 0x28, 0x34, 0xac, 0xfa, 0x8c, 0x79,
    0x3a, 0x62, 0x9f, 0x2c, 0xa0, 0xde, 0x69, 0x19, 0x61, 0x0b, 0xe8, 0x2f, 0x41, 0x13, 0x26, 0xbe,
};

std::uint32_t little_endian_word(const std::array<std::uint8_t, 64>& bytes, std::size_t word) {
  return static_cast<std::uint32_t>(bytes[4 * word]) | static_cast<std::uint32_t>(bytes[4 * word + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[4 * word + 2]) << 16 | static_cast<std::uint32_t>(bytes[4 * word + 3]) << 24;
}

TEST(ChaChaBlock, TwelveRoundsMatchTheZeroKeyKeystream) {
  std::array<std::uint32_t, 16> input{};
  input[0] = 0x61707865;  // "expand 32-byte k"
  input[1] = 0x3320646e;
  input[2] = 0x79622d32;
  input[3] = 0x6b206574;
  const auto block = chacha_block(input, 12);
  for (std::size_t w = 0; w < 16; ++w) {
    EXPECT_EQ(block[w], little_endian_word(kChaCha12ZeroKeyStream, w)) << "word " << w;
  }
}

TEST(ChaCha12Rng, ZeroKeyGeneratorYieldsTheKeystreamWords) {
  ChaCha12Rng rng(std::array<std::uint8_t, 32>{});
  for (std::size_t w = 0; w < 16; ++w) {
    EXPECT_EQ(rng.next_u32(), little_endian_word(kChaCha12ZeroKeyStream, w)) << "word " << w;
  }
}

// Blocks are made several at a time, side by side in vector lanes; each must still be the block
// function of its own counter, in counter order, across many refills.
TEST(ChaCha12Rng, StreamIsTheBlockFunctionOfCounterAfterCounter) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t b = 0; b < key.size(); ++b) key[b] = static_cast<std::uint8_t>(17 * b + 3);
  std::array<std::uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (std::size_t w = 0; w < 8; ++w) {  // the key as little-endian words
    for (std::size_t b = 0; b < 4; ++b) input[4 + w] |= static_cast<std::uint32_t>(key[4 * w + b]) << (8 * b);
  }
  ChaCha12Rng rng(key);
  for (std::uint32_t counter = 0; counter < 40; ++counter) {
    input[12] = counter;
    const auto block = chacha_block(input, 12);
    for (std::size_t w = 0; w < 16; ++w) ASSERT_EQ(rng.next_u32(), block[w]) << "block " << counter << " word " << w;
  }
}

// Words taken in runs continue the stream where the single words left it and leave it where the
// single words would: runs inside the current blocks, across their end, and of many whole blocks.
TEST(ChaCha12Rng, RunsOfWordsAreTheWordsOneByOne) {
  auto singles = ChaCha12Rng::seed_from_u64(31);
  std::vector<std::uint32_t> stream(6000);
  for (std::uint32_t& word : stream) word = singles.next_u32();
  struct Step {
    std::size_t singles;  // words drawn one at a time first
    std::size_t run;      // then this many at once
  };
  const Step steps[] = {{0, 0}, {0, 1}, {3, 5}, {0, 120}, {1, 128}, {0, 129}, {7, 256}, {0, 1000}, {2, 3000}, {0, 17}};
  auto rng = ChaCha12Rng::seed_from_u64(31);
  std::size_t at = 0;
  for (const Step& step : steps) {
    for (std::size_t k = 0; k < step.singles; ++k, ++at) ASSERT_EQ(rng.next_u32(), stream[at]) << "word " << at;
    std::vector<std::uint32_t> run(step.run);
    rng.fill_u32(run);
    ASSERT_TRUE(std::equal(run.begin(), run.end(), stream.begin() + static_cast<std::ptrdiff_t>(at)))
        << step.singles << " then " << step.run << " from word " << at;
    at += step.run;
  }
  EXPECT_EQ(rng.next_u32(), stream[at]);
}

TEST(ChaCha12Rng, SameSeedSameStreamOtherSeedOtherStream) {
  auto a = ChaCha12Rng::seed_from_u64(42);
  auto b = ChaCha12Rng::seed_from_u64(42);
  auto c = ChaCha12Rng::seed_from_u64(43);
  auto d = ChaCha12Rng::seed_from_u64(0);
  std::vector<std::uint32_t> sa, sb, sc, sd;
  // 40 words cross two block boundaries.
  for (int i = 0; i < 40; ++i) {
    sa.push_back(a.next_u32());
    sb.push_back(b.next_u32());
    sc.push_back(c.next_u32());
    sd.push_back(d.next_u32());
  }
  EXPECT_EQ(sa, sb);
  EXPECT_NE(sa, sc);
  EXPECT_NE(sa, sd);
  // Consecutive blocks differ (the counter advances).
  EXPECT_FALSE(std::equal(sa.begin(), sa.begin() + 16, sa.begin() + 16));
}

TEST(ChaCha12Rng, NextU64IsTwoWordsLowFirstAlsoAcrossBlocks) {
  // Offsets 0 and 1 pair words inside a block (even and odd start); at 15 a pair straddles blocks 0 and 1.
  for (int offset : {0, 1, 15}) {
    auto words = ChaCha12Rng::seed_from_u64(7);
    auto pairs = ChaCha12Rng::seed_from_u64(7);
    for (int i = 0; i < offset; ++i) {
      words.next_u32();
      pairs.next_u32();
    }
    for (int i = 0; i < 20; ++i) {
      const std::uint64_t low = words.next_u32();
      const std::uint64_t high = words.next_u32();
      EXPECT_EQ(pairs.next_u64(), low | high << 32) << "offset " << offset << " pair " << i;
    }
  }
}

// Replays the widening-multiply rejection on the raw words of a twin generator, so the draws
// consumed (and hence every later draw) are pinned, not just the range.
std::uint32_t reference_u32(ChaCha12Rng& twin, std::uint32_t bound) {
  const std::uint32_t zone = (bound << std::countl_zero(bound)) - 1;
  for (;;) {
    const std::uint64_t product = static_cast<std::uint64_t>(twin.next_u32()) * bound;
    if (static_cast<std::uint32_t>(product) <= zone) return static_cast<std::uint32_t>(product >> 32);
  }
}

std::uint64_t reference_u64(ChaCha12Rng& twin, std::uint64_t bound) {
  const std::uint64_t zone = (bound << std::countl_zero(bound)) - 1;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(twin.next_u64()) * bound;
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

std::uint64_t reference_index(ChaCha12Rng& twin, std::uint64_t bound) {
  return bound <= UINT32_MAX ? reference_u32(twin, static_cast<std::uint32_t>(bound)) : reference_u64(twin, bound);
}

TEST(ChaCha12Rng, BoundedDrawsFollowTheWideningMultiplyAndStayInRange) {
  struct Case {
    const char* name;
    std::uint64_t bound;
  };
  // 3 and 0x80000001 reject often; the last two need 64-bit draws.
  const Case cases[] = {
      {"1", 1},          {"2", 2},
      {"3", 3},          {"10", 10},
      {"0x80000001", 0x80000001ull},     {"UINT32_MAX", 0xFFFFFFFFull},
      {"2^32", 0x100000000ull},          {"3 * 2^62", 0xC000000000000000ull},
  };
  for (const Case& c : cases) {
    auto rng = ChaCha12Rng::seed_from_u64(99);
    auto twin = ChaCha12Rng::seed_from_u64(99);
    for (int i = 0; i < 200; ++i) {
      const std::uint64_t got = rng.bounded_index(c.bound);
      ASSERT_LT(got, c.bound) << c.name;
      ASSERT_EQ(got, reference_index(twin, c.bound)) << c.name << " draw " << i;
    }
    EXPECT_EQ(rng.next_u32(), twin.next_u32()) << c.name << ": streams drifted apart";
  }
}

TEST(ChaCha12Rng, BoundedU64DrawsSixtyFourBitsEvenForSmallBounds) {
  // The bootstrap sampler relies on this: its draws must not depend on whether n_rows fits in 32 bits.
  for (std::uint64_t bound : {3ull, 10ull, 1000ull}) {
    auto rng = ChaCha12Rng::seed_from_u64(5);
    auto twin = ChaCha12Rng::seed_from_u64(5);
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(rng.bounded_u64(bound), reference_u64(twin, bound)) << "bound " << bound << " draw " << i;
    }
    EXPECT_EQ(rng.next_u32(), twin.next_u32()) << "bound " << bound << ": streams drifted apart";
  }
}

TEST(ChaCha12Rng, BoundOfOneIsZeroAndBoundOfZeroIsAnInternalFailure) {
  auto rng = ChaCha12Rng::seed_from_u64(1);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(rng.bounded_u32(1), 0u);
    EXPECT_EQ(rng.bounded_u64(1), 0u);
    EXPECT_EQ(rng.bounded_index(1), 0u);
  }
  EXPECT_THROW(rng.bounded_u32(0), InternalFailure);
  EXPECT_THROW(rng.bounded_u64(0), InternalFailure);
  EXPECT_THROW(rng.bounded_index(0), InternalFailure);
}

TEST(ChaCha12Rng, SmallBoundIsRoughlyUniform) {
  auto rng = ChaCha12Rng::seed_from_u64(2024);
  std::array<int, 3> counts{};
  const int draws = 30000;
  for (int i = 0; i < draws; ++i) ++counts[rng.bounded_u32(3)];
  for (std::size_t k = 0; k < counts.size(); ++k) {
    EXPECT_NEAR(counts[k], draws / 3, draws / 30) << "value " << k;
  }
}

TEST(ChaCha12Rng, ShuffleIsADeterministicFisherYatesPermutation) {
  std::vector<int> values(50);
  std::iota(values.begin(), values.end(), 0);
  auto first = values;
  auto second = values;
  auto rng_a = ChaCha12Rng::seed_from_u64(11);
  auto rng_b = ChaCha12Rng::seed_from_u64(11);
  rng_a.shuffle(std::span<int>(first));
  rng_b.shuffle(std::span<int>(second));
  EXPECT_EQ(first, second);
  EXPECT_NE(first, values);
  auto sorted = first;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, values);

  // From the end: position i swaps with a draw in [0, i].
  auto expected = values;
  auto twin = ChaCha12Rng::seed_from_u64(11);
  for (std::size_t i = expected.size() - 1; i >= 1; --i) {
    std::swap(expected[i], expected[reference_index(twin, i + 1)]);
  }
  EXPECT_EQ(first, expected);
  // No word more or less is drawn than one step after another draws.
  EXPECT_EQ(rng_a.next_u32(), twin.next_u32());

  // Empty and single-element spans draw nothing.
  auto untouched = ChaCha12Rng::seed_from_u64(11);
  auto fresh = ChaCha12Rng::seed_from_u64(11);
  std::vector<int> empty;
  std::vector<int> one = {7};
  untouched.shuffle(std::span<int>(empty));
  untouched.shuffle(std::span<int>(one));
  EXPECT_EQ(one, std::vector<int>{7});
  EXPECT_EQ(untouched.next_u32(), fresh.next_u32());
}

// A generator's last shuffle takes its words in runs: the same permutation as the shuffle that
// draws them one by one, on lengths around the runs, the blocks of picks and powers of two, for
// spans that swap as they draw and (past 2^18 bytes) spans that draw blocks of picks first.
TEST(ChaCha12Rng, ShuffleOnceIsTheShuffle) {
  for (const std::size_t length :
       {0u, 1u, 2u, 3u, 63u, 64u, 65u, 66u, 128u, 129u, 700u, 2048u, 2049u, 6000u, 65536u, 65537u, 70001u}) {
    std::vector<std::uint32_t> once(length);
    std::iota(once.begin(), once.end(), 0u);
    std::vector<std::uint32_t> expected = once;
    auto rng = ChaCha12Rng::seed_from_u64(length * 7 + 1);
    auto twin = ChaCha12Rng::seed_from_u64(length * 7 + 1);
    shuffle_once(rng, std::span<std::uint32_t>(once));
    twin.shuffle(std::span<std::uint32_t>(expected));
    EXPECT_EQ(once, expected) << "length " << length;
  }
}

}  // namespace
}  // namespace veltrane::support
