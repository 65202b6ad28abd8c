#include "core/boosting/gradient_sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "support/check.h"
#include "support/pool.h"
#include "support/rng.h"
#include "support/row_chunks.h"

namespace veltrane::boosting {
namespace {

std::vector<std::size_t> rows_up_to(std::size_t n) {
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  return rows;
}

TEST(GradientSampling, RowCounts) {
  struct Case {
    double top;
    double other;
    std::size_t m;
    std::size_t top_rows;
    std::size_t other_rows;
  };
  const Case cases[] = {
      {0.2, 0.1, 10, 2, 1},    // ceil(0.8) other rows out of the remaining 8
      {1.0, 0.0, 7, 7, 0},     // every row kept, none left to draw
      {1e-9, 0.5, 10, 1, 5},   // at least one top row
      {0.5, 0.0, 10, 5, 0},    // no other fraction, no draw
      {0.25, 0.75, 4, 1, 3},   // the draw may take every remaining row
      {0.2, 0.1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    const std::size_t top = top_row_count(c.top, c.m);
    EXPECT_EQ(top, c.top_rows) << c.top << " of " << c.m;
    EXPECT_EQ(other_row_count(c.other, c.m - top), c.other_rows) << c.other << " of " << c.m - top;
  }
}

TEST(GradientSampling, TenRowsKeepTwoTopRowsAndDrawOneOtherWithWeightEight) {
  const std::vector<double> g = {0.1, -0.9, 0.3, 0.05, -0.4, 0.7, -0.2, 0.6, 0.15, -0.35};
  const std::vector<double> h = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::uint64_t seed = 1234;
  const StageSample sample = sample_by_gradient(rows_up_to(10), g, h, 0.2, 0.1, seed);
  ASSERT_EQ(sample.rows.size(), 3u);
  // The largest |g| first, unscaled.
  EXPECT_EQ((std::vector<std::size_t>{sample.rows[0], sample.rows[1]}), (std::vector<std::size_t>{1, 5}));
  EXPECT_EQ((std::vector<double>{sample.gradients[0], sample.gradients[1]}), (std::vector<double>{-0.9, 0.7}));
  EXPECT_EQ((std::vector<double>{sample.hessians[0], sample.hessians[1]}), (std::vector<double>{2.0, 6.0}));
  // The other row is the first of the remaining eight, in |g| order, after the seeded shuffle.
  std::vector<std::size_t> rest = {7, 4, 9, 2, 6, 8, 0, 3};
  auto rng = support::ChaCha12Rng::seed_from_u64(seed ^ 0x5D1781ED3ECB4F0FULL);
  rng.shuffle(std::span<std::size_t>(rest));
  const std::size_t drawn = sample.rows[2];
  EXPECT_EQ(drawn, rest[0]);
  EXPECT_EQ((1.0 - 0.2) / 0.1, 8.0);
  EXPECT_EQ(sample.gradients[2], g[drawn] * 8.0);
  EXPECT_EQ(sample.hessians[2], h[drawn] * 8.0);
  // The same seed draws the same row; the draw depends on the seed alone.
  EXPECT_EQ(sample_by_gradient(rows_up_to(10), g, h, 0.2, 0.1, seed).rows, sample.rows);
}

TEST(GradientSampling, EqualGradientsKeepRowOrderAndEveryRowStaysUnscaledWithTopOne) {
  struct Case {
    const char* name;
    std::vector<std::size_t> stage_rows;
    std::vector<std::size_t> expected;
  };
  // |g| = 1, 1, 2, 1, 2, and -0.0 and +0.0 for rows 5 and 6, which are equal magnitudes.
  const std::vector<double> g = {1.0, -1.0, 2.0, 1.0, -2.0, -0.0, 0.0};
  const std::vector<double> h = {1, 1, 1, 1, 1, 1, 1};
  const Case cases[] = {
      {"rows in order", rows_up_to(7), {2, 4, 0, 1, 3, 5, 6}},
      // A bootstrap sample lists rows in draw order, with repeats.
      {"bootstrap", {6, 3, 4, 3, 0, 2, 5}, {2, 4, 0, 3, 3, 5, 6}},
  };
  for (const Case& c : cases) {
    const StageSample sample = sample_by_gradient(c.stage_rows, g, h, 1.0, 0.0, 99);
    EXPECT_EQ(sample.rows, c.expected) << c.name;
    for (std::size_t i = 0; i < sample.rows.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(sample.gradients[i]), std::bit_cast<std::uint64_t>(g[sample.rows[i]]))
          << c.name;
      EXPECT_EQ(sample.hessians[i], h[sample.rows[i]]) << c.name;
    }
  }
}

TEST(GradientSampling, TheSampleDoesNotDependOnThePool) {
  // Enough rows for the sort to run in several blocks, with many equal magnitudes.
  auto rng = support::ChaCha12Rng::seed_from_u64(5);
  const std::size_t n = 300'000;
  std::vector<double> g(n);
  std::vector<double> h(n);
  for (std::size_t r = 0; r < n; ++r) {
    g[r] = (static_cast<double>(rng.bounded_u32(2000)) - 1000.0) / 64.0;
    h[r] = 1.0 + static_cast<double>(rng.bounded_u32(3));
  }
  const StageSample serial = sample_by_gradient(rows_up_to(n), g, h, 0.2, 0.1, 77, nullptr);
  const std::shared_ptr<support::Pool> pool = *support::Pool::create(4);
  const StageSample parallel = sample_by_gradient(rows_up_to(n), g, h, 0.2, 0.1, 77, pool.get());
  EXPECT_EQ(parallel.rows, serial.rows);
  EXPECT_EQ(parallel.gradients, serial.gradients);
  EXPECT_EQ(parallel.hessians, serial.hessians);
  ASSERT_EQ(serial.rows.size(), 60'000u + 24'000u);
  // The top rows are ordered by |g| descending, then by row.
  for (std::size_t i = 1; i < 60'000; ++i) {
    const double previous = std::fabs(g[serial.rows[i - 1]]);
    const double current = std::fabs(g[serial.rows[i]]);
    ASSERT_TRUE(previous > current || (previous == current && serial.rows[i - 1] < serial.rows[i])) << i;
  }
}

// Bit patterns, so that NaNs compare too.
std::vector<std::uint64_t> bits_of(std::span<const double> values) {
  std::vector<std::uint64_t> bits;
  for (const double value : values) {
    bits.push_back(std::bit_cast<std::uint64_t>(value));
  }
  return bits;
}

// The sample as its definition reads: every stage row sorted by |g| descending (equal values by
// row), the top rows kept, the remaining rows shuffled whole and the first of them kept.
StageSample reference_sample(std::span<const std::size_t> stage_rows, std::span<const double> g,
                             std::span<const double> h, double top_fraction, double other_fraction,
                             std::uint64_t seed) {
  std::vector<std::size_t> sorted(stage_rows.begin(), stage_rows.end());
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
    const std::uint64_t ka = std::bit_cast<std::uint64_t>(std::fabs(g[a]));
    const std::uint64_t kb = std::bit_cast<std::uint64_t>(std::fabs(g[b]));
    return ka != kb ? ka > kb : a < b;
  });
  const std::size_t top = top_row_count(top_fraction, sorted.size());
  const std::size_t other = other_row_count(other_fraction, sorted.size() - top);
  std::vector<std::size_t> rest(sorted.begin() + static_cast<std::ptrdiff_t>(top), sorted.end());
  if (other > 0) {
    auto rng = support::ChaCha12Rng::seed_from_u64(seed ^ 0x5D1781ED3ECB4F0FULL);
    rng.shuffle(std::span<std::size_t>(rest));
  }
  StageSample sample;
  const double factor = (1.0 - top_fraction) / other_fraction;
  for (std::size_t i = 0; i < top + other; ++i) {
    const std::size_t row = i < top ? sorted[i] : rest[i - top];
    sample.rows.push_back(row);
    sample.gradients.push_back(i < top ? g[row] : g[row] * factor);
    sample.hessians.push_back(i < top ? h[row] : h[row] * factor);
  }
  return sample;
}

TEST(GradientSampling, MatchesTheFullSortAndShuffleAcrossGradientShapes) {
  struct Shape {
    const char* name;
    double (*gradient)(support::ChaCha12Rng&, std::size_t);
  };
  // Magnitudes spread over many exponents, a few distinct values (the first stages of a
  // classifier), values that differ only in their lowest bits, and a NaN and infinities.
  const Shape shapes[] = {
      {"spread", [](support::ChaCha12Rng& rng, std::size_t) {
         return std::ldexp(static_cast<double>(rng.bounded_u32(1u << 20)) - 524288.0, -static_cast<int>(rng.bounded_u32(40)));
       }},
      {"few values", [](support::ChaCha12Rng& rng, std::size_t) { return rng.bounded_u32(2) == 0 ? 0.25 : -0.75; }},
      {"lowest bits", [](support::ChaCha12Rng& rng, std::size_t) {
         return std::bit_cast<double>(std::bit_cast<std::uint64_t>(0.5) + rng.bounded_u32(5000));
       }},
      {"non-finite", [](support::ChaCha12Rng& rng, std::size_t row) {
         return row % 1000 == 7 ? std::numeric_limits<double>::quiet_NaN()
                : row % 1000 == 9 ? -std::numeric_limits<double>::infinity()
                                  : static_cast<double>(rng.bounded_u32(100000)) / 7.0;
       }},
  };
  struct Fractions {
    double top;
    double other;
  };
  const Fractions fractions[] = {{0.2, 0.1}, {1.0, 0.0}, {0.05, 0.9}, {0.3, 0.0}, {0.001, 0.5}};
  const std::size_t n = 200'000;
  const std::shared_ptr<support::Pool> pool = *support::Pool::create(3);
  for (const Shape& shape : shapes) {
    auto rng = support::ChaCha12Rng::seed_from_u64(11);
    std::vector<double> g(n);
    std::vector<double> h(n);
    for (std::size_t r = 0; r < n; ++r) {
      g[r] = shape.gradient(rng, r);
      h[r] = 1.0 + static_cast<double>(r % 5);
    }
    // Every row in order, and a bootstrap-like list in draw order with repeats.
    std::vector<std::size_t> drawn_rows(n);
    for (std::size_t& row : drawn_rows) {
      row = rng.bounded_u32(static_cast<std::uint32_t>(n));
    }
    for (const std::vector<std::size_t>& stage_rows : {rows_up_to(n), drawn_rows}) {
      GradientSampler sampler;
      for (const Fractions& f : fractions) {
        const StageSample expected = reference_sample(stage_rows, g, h, f.top, f.other, 5);
        for (support::Pool* p : {static_cast<support::Pool*>(nullptr), pool.get()}) {
          const StageSample sample = sampler.sample(stage_rows, g, h, f.top, f.other, 5, p);
          const std::string name = std::string(shape.name) + " top " + std::to_string(f.top) + " other " +
                                   std::to_string(f.other) + (p == nullptr ? " serial" : " pool") +
                                   (stage_rows[0] == 0 && stage_rows[1] == 1 ? " in order" : " drawn");
          EXPECT_EQ(sample.rows, expected.rows) << name;
          EXPECT_EQ(bits_of(sample.gradients), bits_of(expected.gradients)) << name;
          EXPECT_EQ(sample.hessians, expected.hessians) << name;
        }
      }
    }
  }
}

TEST(GradientSampling, MatchesTheFullSortAroundBlockAndGroupSizes) {
  struct Case {
    const char* name;
    std::size_t n;
    // Stage rows in descending row order, so that runs of equal keys must be put in row order.
    bool descending;
    double (*gradient)(std::size_t);
  };
  // Keys that differ only in their last bits, with long runs of each, reach the deepest splits;
  // a few exponents with many mantissas fill some groups and leave most empty.
  const auto lowest_bits = [](std::size_t row) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(-0.5) + (row * 7919) % 3);
  };
  const auto exponents = [](std::size_t row) {
    return std::ldexp(1.0 + static_cast<double>((row * 2654435761u) % 4096) / 4096.0, -static_cast<int>(row % 4));
  };
  const auto two_values = [](std::size_t row) { return row % 3 == 0 ? 0.125 : -0.875; };
  const Case cases[] = {
      {"lowest bits, one block less a row", 65'535, true, lowest_bits},
      {"lowest bits, one block and a row", 65'537, false, lowest_bits},
      {"lowest bits, descending, two blocks", 131'072, true, lowest_bits},
      {"exponents, one block", 65'536, true, exponents},
      {"exponents, three blocks and a row", 196'609, false, exponents},
      {"two values, descending", 70'000, true, two_values},
      {"two values, 33 rows", 33, true, two_values},
      {"exponents, 34 rows", 34, true, exponents},
  };
  const std::shared_ptr<support::Pool> pool = *support::Pool::create(4);
  for (const Case& c : cases) {
    std::vector<double> g(c.n);
    std::vector<double> h(c.n);
    for (std::size_t r = 0; r < c.n; ++r) {
      g[r] = c.gradient(r);
      h[r] = 1.0 + static_cast<double>(r % 7);
    }
    std::vector<std::size_t> stage_rows = rows_up_to(c.n);
    if (c.descending) {
      std::reverse(stage_rows.begin(), stage_rows.end());
    }
    GradientSampler sampler;
    for (const auto& [top, other] : {std::pair{1.0, 0.0}, std::pair{0.2, 0.1}}) {
      const StageSample expected = reference_sample(stage_rows, g, h, top, other, 9);
      for (support::Pool* p : {static_cast<support::Pool*>(nullptr), pool.get()}) {
        const StageSample sample = sampler.sample(stage_rows, g, h, top, other, 9, p);
        const std::string name =
            std::string(c.name) + " top " + std::to_string(top) + (p == nullptr ? " serial" : " pool");
        EXPECT_EQ(sample.rows, expected.rows) << name;
        EXPECT_EQ(bits_of(sample.gradients), bits_of(expected.gradients)) << name;
        EXPECT_EQ(sample.hessians, expected.hessians) << name;
      }
    }
  }
}

// Magnitudes over many exponents, so that the keys differ from a high exponent bit on.
double spread(std::size_t row, std::size_t multiplier, std::size_t exponents) {
  return std::ldexp(static_cast<double>((row * multiplier) % 4096) - 2048.0, -static_cast<int>(row % exponents));
}

TEST(GradientSampling, ASamplersLaterStagesMatchTheFullSortWhereverTheirKeysStartToDiffer) {
  // One sampler over stages whose keys differ from other highest bits than the last stage's (and
  // from the same ones), with the sign of each gradient, signed zeros and a negative NaN carried
  // through the ranking. Each sample's lists go back to the sampler, so every later sample writes
  // over lists of another length (every row, then three tenths of them, and so on).
  struct Stage {
    const char* name;
    double (*gradient)(std::size_t);
  };
  const Stage stages[] = {
      {"spread", [](std::size_t row) { return spread(row, 2654435761u, 30); }},
      {"spread again", [](std::size_t row) { return spread(row, 40503u, 29); }},
      {"two values", [](std::size_t row) { return row % 3 == 0 ? 0.125 : -0.875; }},
      {"lowest bits", [](std::size_t row) {
         return std::bit_cast<double>(std::bit_cast<std::uint64_t>(row % 2 == 0 ? 0.5 : -0.5) + (row * 7919) % 5);
       }},
      {"signed zeros and a negative NaN", [](std::size_t row) {
         return row % 4 == 0   ? -0.0
                : row % 4 == 1 ? 0.0
                : row % 97 == 2 ? -std::numeric_limits<double>::quiet_NaN()
                                : -static_cast<double>(row % 11);
       }},
      {"spread at last", [](std::size_t row) { return spread(row, 2654435761u, 30); }},
  };
  const std::size_t n = 150'000;
  std::vector<std::size_t> stage_rows = rows_up_to(n);
  std::reverse(stage_rows.begin(), stage_rows.end());
  std::vector<double> h(n);
  for (std::size_t r = 0; r < n; ++r) {
    h[r] = 0.25 + static_cast<double>(r % 13);
  }
  const std::shared_ptr<support::Pool> pool = *support::Pool::create(4);
  for (support::Pool* p : {static_cast<support::Pool*>(nullptr), pool.get()}) {
    GradientSampler sampler;
    for (const Stage& stage : stages) {
      std::vector<double> g(n);
      for (std::size_t r = 0; r < n; ++r) {
        g[r] = stage.gradient(r);
      }
      for (const auto& [top, other] : {std::pair{1.0, 0.0}, std::pair{0.2, 0.1}}) {
        const StageSample expected = reference_sample(stage_rows, g, h, top, other, 21);
        StageSample sample = sampler.sample(stage_rows, g, h, top, other, 21, p);
        const std::string name = std::string(stage.name) + " top " + std::to_string(top) +
                                 (p == nullptr ? " serial" : " pool");
        EXPECT_EQ(sample.rows, expected.rows) << name;
        EXPECT_EQ(bits_of(sample.gradients), bits_of(expected.gradients)) << name;
        EXPECT_EQ(sample.hessians, expected.hessians) << name;
        sampler.recycle(std::move(sample));
      }
    }
  }
}

// The keys read while the gradients are made stand in for the sample's own pass over them. The
// stages' gradients move the highest varying key bit, so a scan counted at the last stage's group
// digit is found stale once; chunks are scanned in reverse order, as a pool may take them.
TEST(GradientSampling, AKeyScanLeavesEverySampleAsItIs) {
  const std::size_t n = 150'000;  // three ranking blocks, the last partial, and a partial last chunk
  const std::vector<std::size_t> rows = rows_up_to(n);
  std::vector<double> h(n);
  for (std::size_t r = 0; r < n; ++r) {
    h[r] = 1.0 + static_cast<double>(r % 7);
  }
  const std::size_t chunks = (n + support::kRowChunk - 1) / support::kRowChunk;
  const auto scan = [&](GradientSampler& sampler, const std::vector<double>& g, std::size_t skipped) {
    sampler.begin_key_scan(rows);
    for (std::size_t c = chunks; c-- > 0;) {
      if (c != skipped) {
        sampler.scan_keys(c * support::kRowChunk, std::min(n, (c + 1) * support::kRowChunk), g);
      }
    }
  };
  struct Stage {
    const char* name;
    double scale;
    std::size_t skipped;  // a chunk left unscanned, or `chunks` for none
  };
  const Stage stages[] = {{"first", 1.0, chunks},     {"same scale", 1.0, chunks}, {"larger", 64.0, chunks},
                          {"smaller", 1e-3, chunks}, {"a chunk missing", 1e-3, 4},  {"again", 1e-3, chunks}};
  const std::shared_ptr<support::Pool> pool = *support::Pool::create(3);
  for (support::Pool* p : {static_cast<support::Pool*>(nullptr), pool.get()}) {
    GradientSampler sampler;
    for (std::size_t s = 0; s < std::size(stages); ++s) {
      std::vector<double> g(n);
      for (std::size_t r = 0; r < n; ++r) {
        // Runs of equal values and a spread of exponents.
        g[r] = stages[s].scale * std::ldexp(static_cast<double>((r * 7919 + s) % 501) - 250.0, -static_cast<int>(r % 9));
      }
      scan(sampler, g, stages[s].skipped);
      for (const double top : {1.0, 0.2}) {
        const StageSample expected = reference_sample(rows, g, h, top, 0.1 * (1.0 - top), 8);
        const StageSample sample = sampler.sample(rows, g, h, top, 0.1 * (1.0 - top), 8, p);
        const std::string name = std::string(stages[s].name) + " top " + std::to_string(top) +
                                 (p == nullptr ? " serial" : " pool");
        EXPECT_EQ(sample.rows, expected.rows) << name;
        EXPECT_EQ(bits_of(sample.gradients), bits_of(expected.gradients)) << name;
        EXPECT_EQ(sample.hessians, expected.hessians) << name;
      }
    }
    // A scan is for the list it was begun with: another list of the same rows samples alone.
    std::vector<double> g(n);
    for (std::size_t r = 0; r < n; ++r) {
      g[r] = static_cast<double>(r % 13) - 6.0;
    }
    scan(sampler, g, chunks);
    const std::vector<std::size_t> copy = rows;
    EXPECT_EQ(sampler.sample(copy, g, h, 1.0, 0.0, 8, p).rows, reference_sample(copy, g, h, 1.0, 0.0, 8).rows);
  }
  // Only the rows 0..n-1 in order can be scanned.
  GradientSampler sampler;
  std::vector<std::size_t> shuffled = rows;
  std::swap(shuffled[10], shuffled[20]);
  EXPECT_THROW(sampler.begin_key_scan(shuffled), support::InternalFailure);
}

TEST(GradientSampling, ADrawMadeAheadIsTakenOnlyByTheSampleItWasMadeFor) {
  const std::size_t n = 5'000;
  std::vector<double> g(n);
  std::vector<double> h(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    g[r] = static_cast<double>((r * 7919) % 1000) - 500.0;
  }
  const std::vector<std::size_t> rows = rows_up_to(n);
  const std::vector<std::size_t> expected = reference_sample(rows, g, h, 0.2, 0.1, 3).rows;
  GradientSampler sampler;
  sampler.draw(n, 0.2, 0.1, 3);
  sampler.take_drawn();
  // A draw for a later sample, made before this one is taken, leaves it alone.
  sampler.draw(n, 0.2, 0.1, 4);
  EXPECT_EQ(sampler.sample(rows, g, h, 0.2, 0.1, 3, nullptr).rows, expected);
  // A draw for another seed, row count or fraction is not taken.
  sampler.take_drawn();
  EXPECT_EQ(sampler.sample(rows, g, h, 0.2, 0.1, 3, nullptr).rows, expected);
  struct Case {
    std::size_t m;
    double other;
  };
  for (const Case c : {Case{n - 1, 0.1}, Case{n, 0.3}}) {
    sampler.draw(c.m, 0.2, c.other, 3);
    sampler.take_drawn();
    EXPECT_EQ(sampler.sample(rows, g, h, 0.2, 0.1, 3, nullptr).rows, expected) << c.m << " rows, other " << c.other;
  }
}

}  // namespace
}  // namespace veltrane::boosting
