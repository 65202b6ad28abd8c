/*
 * Checks the bootstrap sampler and the feature-subset sampler against reference draws rebuilt here
 * from the same ChaCha12Rng seed. Each sampler's output is pinned element by element, including
 * which generator words it consumes. The reference helpers repeat the rejection-based widening
 * multiply at 64 and 32 bits. The tests compare exact vectors, then check that one seed repeats
 * its result and that nearby seeds change it.
 */
#include "core/sampling/sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "core/sampling/bootstrap.h"
#include "support/rng.h"

namespace veltrane::sampling {
namespace {

using support::ChaCha12Rng;

// Independent widening-multiply draws straight from the generator's words, so the tests pin the
// draw width each sampler must use.
std::uint64_t draw_u64(ChaCha12Rng& rng, std::uint64_t m) {
  // Shifting m up until its top bit is set and subtracting one gives the largest low half that is
  // accepted. Low halves above it are redrawn, so every index in [0, m) is equally likely. For m =
  // 3, countl_zero is 62 and the zone is 3 << 62 minus one. m must be at least 1, since m = 0
  // would make the shift count 64.
  const std::uint64_t zone = (m << std::countl_zero(m)) - 1;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(rng.next_u64()) * m;
    if (static_cast<std::uint64_t>(product) <= zone) {
      // The high word of word * m is floor(word * m / 2^64), which is always below m.
      return static_cast<std::uint64_t>(product >> 64);
    }
  }
}

// Same draw on 32-bit words. For one seed it yields other indices than the 64-bit draw, which the
// bootstrap test relies on.
std::uint32_t draw_u32(ChaCha12Rng& rng, std::uint32_t m) {
  const std::uint32_t zone = (m << std::countl_zero(m)) - 1;
  for (;;) {
    const std::uint64_t product = static_cast<std::uint64_t>(rng.next_u32()) * m;
    if (static_cast<std::uint32_t>(product) <= zone) {
      return static_cast<std::uint32_t>(product >> 32);
    }
  }
}

// Draws n_rows indices with replacement, in draw order. With n_rows = 0 the loop never runs, so
// the draw is never asked for m = 0.
std::vector<std::size_t> reference_bootstrap(std::size_t n_rows, std::uint64_t seed, bool wide) {
  auto rng = ChaCha12Rng::seed_from_u64(seed);
  std::vector<std::size_t> sample;
  for (std::size_t i = 0; i < n_rows; ++i) {
    sample.push_back(wide ? draw_u64(rng, n_rows) : draw_u32(rng, static_cast<std::uint32_t>(n_rows)));
  }
  return sample;
}

std::vector<std::size_t> reference_shuffle(std::size_t n, std::uint64_t seed) {
  auto rng = ChaCha12Rng::seed_from_u64(seed);
  std::vector<std::size_t> values(n);
  std::iota(values.begin(), values.end(), std::size_t{0});
  // Fisher–Yates from the back: position p - 1 is swapped with a draw in [0, p). For n = 3, index
  // 2 swaps with a draw from 0..2, then index 1 with one from 0..1. An n below 2 leaves the
  // identity.
  for (std::size_t p = n; p >= 2; --p) {
    std::swap(values[p - 1], values[draw_u32(rng, static_cast<std::uint32_t>(p))]);
  }
  return values;
}

std::vector<std::size_t> ascending(std::size_t n) {
  std::vector<std::size_t> values(n);
  std::iota(values.begin(), values.end(), std::size_t{0});
  return values;
}

// ---------------------------------------------------------------------------------------------
// Bootstrap

TEST(BootstrapSampler, SmallTables) {
  const BootstrapSample empty = BootstrapSampler{0}.sample_with_oob(7);
  EXPECT_TRUE(empty.sample.empty());
  EXPECT_TRUE(empty.out_of_bag.empty());

  // With one row every draw must be 0 whatever the seed, so that row is in the sample and nothing
  // is out of bag.
  for (std::uint64_t seed : {0ULL, 1ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    const BootstrapSample one = BootstrapSampler{1}.sample_with_oob(seed);
    EXPECT_EQ(one.sample, std::vector<std::size_t>{0}) << "seed " << seed;
    EXPECT_TRUE(one.out_of_bag.empty()) << "seed " << seed;
  }
}

TEST(BootstrapSampler, DrawsSixtyFourBitIndicesInDrawOrderAndReportsTheRest) {
  struct Case {
    std::size_t n_rows;
    std::uint64_t seed;
  };
  const Case cases[] = {{2, 0}, {7, 42}, {100, 0x5EEDF0E57ULL}, {1000, 123456789}};
  for (const auto& c : cases) {
    SCOPED_TRACE("n_rows " + std::to_string(c.n_rows) + " seed " + std::to_string(c.seed));
    const BootstrapSample result = BootstrapSampler{c.n_rows}.sample_with_oob(c.seed);
    EXPECT_EQ(result.sample, reference_bootstrap(c.n_rows, c.seed, /*wide=*/true));

    // The expected out-of-bag list is every row never drawn, scanned upward, so the sampler must
    // report it ascending and without duplicates.
    const std::set<std::size_t> drawn(result.sample.begin(), result.sample.end());
    std::vector<std::size_t> never_drawn;
    for (std::size_t row = 0; row < c.n_rows; ++row) {
      if (!drawn.contains(row)) {
        never_drawn.push_back(row);
      }
    }
    EXPECT_EQ(result.out_of_bag, never_drawn);
  }
  // 32-bit draws would give another sample: the width is part of the result.
  EXPECT_NE(BootstrapSampler{1000}.sample_with_oob(123456789).sample,
            reference_bootstrap(1000, 123456789, /*wide=*/false));
}

TEST(BootstrapSampler, SameSeedSameSampleOtherSeedOtherSample) {
  const BootstrapSampler sampler{200};
  const BootstrapSample first = sampler.sample_with_oob(99);
  const BootstrapSample again = sampler.sample_with_oob(99);
  EXPECT_EQ(first.sample, again.sample);
  EXPECT_EQ(first.out_of_bag, again.out_of_bag);
  for (std::uint64_t other : {98ULL, 100ULL, 0ULL}) {
    EXPECT_NE(first.sample, sampler.sample_with_oob(other).sample) << "seed " << other;
  }
}

// ---------------------------------------------------------------------------------------------
// Feature subsets

TEST(SampleFeatureSubset, AtLeastAllFeaturesGivesThemAscending) {
  struct Case {
    std::size_t n;
    std::size_t k;
  };
  const Case cases[] = {{10, 10}, {10, 25}, {0, 0}, {0, 3}, {1, 1}};
  for (const auto& c : cases) {
    for (std::uint64_t seed : {0ULL, 7ULL, 0xDEADBEEFULL}) {
      // With k at or above n the seed does not matter: every feature comes back in order, and n =
      // 0 gives an empty list.
      EXPECT_EQ(sample_feature_subset(c.n, c.k, seed), ascending(c.n))
          << "n " << c.n << " k " << c.k << " seed " << seed;
    }
  }
}

TEST(SampleFeatureSubset, FewerThanAllIsThePrefixOfTheSeededShuffle) {
  struct Case {
    std::size_t n;
    std::size_t k;
    std::uint64_t seed;
  };
  const Case cases[] = {{10, 3, 0}, {10, 3, 1}, {10, 9, 42}, {10, 0, 5}, {2, 1, 3}, {57, 8, 0xC1A55EED}};
  for (const auto& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " k " + std::to_string(c.k) + " seed " + std::to_string(c.seed));
    const auto subset = sample_feature_subset(c.n, c.k, c.seed);
    auto shuffled = reference_shuffle(c.n, c.seed);
    // The subset is the first k entries of the shuffled order, not sorted; k = 0 expects an empty
    // vector.
    shuffled.resize(c.k);
    EXPECT_EQ(subset, shuffled);
    // Duplicates would shrink the set below k, so this also pins that no feature is picked twice.
    EXPECT_EQ(std::set<std::size_t>(subset.begin(), subset.end()).size(), c.k);
  }
}

TEST(SampleFeatureSubset, SameSeedSameSubsetOtherSeedOtherSubset) {
  const auto first = sample_feature_subset(40, 6, 11);
  EXPECT_EQ(first, sample_feature_subset(40, 6, 11));
  for (std::uint64_t other : {10ULL, 12ULL, 0ULL}) {
    EXPECT_NE(first, sample_feature_subset(40, 6, other)) << "seed " << other;
  }
}

}  // namespace
}  // namespace veltrane::sampling
