#include "core/boosting/gradient_sampling.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <cmath>
#include <string>

#include "support/check.h"
#include "support/rng.h"

namespace veltrane::boosting {

namespace {

// ceil(x) of a non-negative count as an integer, saturating at `limit`.
std::size_t ceil_count(double x, std::size_t limit) {
  const double up = std::ceil(x);
  if (!(up > 0.0)) {
    return 0;
  }
  if (up >= static_cast<double>(limit)) {
    return limit;
  }
  return static_cast<std::size_t>(up);
}

struct RankedRow {
  std::uint64_t key = 0;  // ascending keys: |g| descending
  std::size_t row = 0;
};

// The key of |g|: a non-negative double's bit pattern orders like its value (a NaN above +inf, as
// in the total order), so its complement ascends as |g| descends.
std::uint64_t descending_key(double g) { return ~std::bit_cast<std::uint64_t>(std::fabs(g)); }

// Sorts by (key, row) from rows that come in ascending order. A stable least-significant-digit
// radix sort on the high bits of the keys (three digits from bit kLowBits up) leaves equal high
// bits in row order; the rare runs of keys that agree on those bits are then sorted whole. Blocks
// of a fixed size are counted and scattered as pool tasks; the order is unique, so neither the
// blocks nor the pool change it.
constexpr unsigned kDigitBits = 13;
constexpr unsigned kLowBits = 64 - 3 * kDigitBits;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr std::size_t kBlock = std::size_t{1} << 16;

void radix_sort(std::vector<RankedRow>& items, support::Pool* pool) {
  const std::size_t m = items.size();
  const std::size_t blocks = m / kBlock + (m % kBlock != 0 ? 1 : 0);
  support::Pool* block_pool = blocks > 1 ? pool : nullptr;
  const auto block_range = [&](std::size_t b) {
    const std::size_t begin = b * kBlock;
    return std::pair{begin, std::min(m, begin + kBlock)};
  };
  // A digit on which every key agrees moves nothing: its pass is skipped. The bits that vary are
  // gathered block by block; or and and do not depend on the order they are combined in.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> bits =
      support::parallel_map(block_pool, blocks, [&](std::size_t b) {
        const auto [begin, end] = block_range(b);
        std::uint64_t any_set = 0;
        std::uint64_t all_set = ~std::uint64_t{0};
        for (std::size_t i = begin; i < end; ++i) {
          any_set |= items[i].key;
          all_set &= items[i].key;
        }
        return std::pair{any_set, all_set};
      });
  std::uint64_t any_set = 0;
  std::uint64_t all_set = ~std::uint64_t{0};
  for (const auto& [block_any, block_all] : bits) {
    any_set |= block_any;
    all_set &= block_all;
  }
  const std::uint64_t varying = any_set ^ all_set;

  std::vector<RankedRow> scratch(m);
  std::vector<std::size_t> counts(blocks * kBuckets);
  for (unsigned shift = kLowBits; shift < 64; shift += kDigitBits) {
    const std::uint64_t mask = kBuckets - 1;
    if (((varying >> shift) & mask) == 0) {
      continue;
    }
    std::fill(counts.begin(), counts.end(), 0);
    support::parallel_for(block_pool, blocks, [&](std::size_t b) {
      const auto [begin, end] = block_range(b);
      std::size_t* count = counts.data() + b * kBuckets;
      for (std::size_t i = begin; i < end; ++i) {
        ++count[(items[i].key >> shift) & mask];
      }
    });
    // Bucket-major offsets: every row of a lower bucket first, then block by block within a bucket.
    std::size_t offset = 0;
    for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
      for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t count = counts[b * kBuckets + bucket];
        counts[b * kBuckets + bucket] = offset;
        offset += count;
      }
    }
    support::parallel_for(block_pool, blocks, [&](std::size_t b) {
      const auto [begin, end] = block_range(b);
      std::size_t* next = counts.data() + b * kBuckets;
      for (std::size_t i = begin; i < end; ++i) {
        scratch[next[(items[i].key >> shift) & mask]++] = items[i];
      }
    });
    items.swap(scratch);
  }
  if (((varying << (64 - kLowBits)) >> (64 - kLowBits)) == 0) {
    return;
  }
  for (std::size_t begin = 0; begin < m;) {
    const std::uint64_t high = items[begin].key >> kLowBits;
    std::size_t end = begin + 1;
    while (end < m && items[end].key >> kLowBits == high) {
      ++end;
    }
    // Rows of one leaf share their raw score, so long runs of equal keys are common; they are
    // already in row order.
    const auto run_begin = items.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto run_end = items.begin() + static_cast<std::ptrdiff_t>(end);
    const auto by_key_then_row = [](const RankedRow& a, const RankedRow& b) {
      return a.key != b.key ? a.key < b.key : a.row < b.row;
    };
    if (end - begin > 1 && !std::is_sorted(run_begin, run_end, by_key_then_row)) {
      std::sort(run_begin, run_end, by_key_then_row);
    }
    begin = end;
  }
}

}  // namespace

std::size_t top_row_count(double top_fraction, std::size_t m) {
  return std::max<std::size_t>(ceil_count(top_fraction * static_cast<double>(m), m), m == 0 ? 0 : 1);
}

std::size_t other_row_count(double other_fraction, std::size_t rest) {
  if (!(other_fraction > 0.0)) {
    return 0;
  }
  return ceil_count(other_fraction * static_cast<double>(rest), rest);
}

namespace {

// The positions the draw takes, in drawn order: the first `count` entries of the Fisher-Yates
// shuffle of 0..length-1 that the rows below the top would undergo. The swaps depend on the
// length and the seed alone, so this runs beside the sort that orders those rows.
template <class Index>
std::vector<Index> drawn_positions(std::size_t length, std::size_t count, std::uint64_t stage_seed) {
  std::vector<Index> positions(length);
  for (std::size_t i = 0; i < length; ++i) {
    positions[i] = static_cast<Index>(i);
  }
  auto rng = support::ChaCha12Rng::seed_from_u64(stage_seed ^ kGradientSamplingSalt);
  rng.shuffle(std::span<Index>(positions));
  positions.resize(count);
  return positions;
}

// The rows ordered by |g| descending, equal values by row: keys built in blocks on the pool, then
// the stable radix sort.
std::vector<RankedRow> rank_rows(std::span<const std::size_t> stage_rows, std::span<const double> gradients,
                                 std::span<const double> hessians, support::Pool* pool) {
  const std::size_t m = stage_rows.size();
  std::vector<RankedRow> ranked(m);
  const std::size_t blocks = m / kBlock + (m % kBlock != 0 ? 1 : 0);
  const std::vector<std::uint8_t> ascending_blocks =
      support::parallel_map(blocks > 1 ? pool : nullptr, blocks, [&](std::size_t b) -> std::uint8_t {
        const std::size_t begin = b * kBlock;
        const std::size_t end = std::min(m, begin + kBlock);
        bool ascending = true;
        for (std::size_t i = begin; i < end; ++i) {
          const std::size_t row = stage_rows[i];
          VELTRANE_CHECK(row < gradients.size() && row < hessians.size(),
                         "stage row " + std::to_string(row) + " is outside the gradient and hessian lists");
          ranked[i] = {descending_key(gradients[row]), row};
          ascending = ascending && (i == 0 || stage_rows[i - 1] <= row);
        }
        return ascending ? 1 : 0;
      });
  // The radix sort keeps the incoming order of equal keys, so rows that do not come ascending (a
  // bootstrap sample) are put in order first.
  if (std::find(ascending_blocks.begin(), ascending_blocks.end(), 0) != ascending_blocks.end()) {
    std::sort(ranked.begin(), ranked.end(), [](const RankedRow& a, const RankedRow& b) { return a.row < b.row; });
  }
  radix_sort(ranked, pool);
  return ranked;
}

template <class Index>
StageSample assemble_sample(std::span<const std::size_t> stage_rows, std::span<const double> gradients,
                            std::span<const double> hessians, double top_fraction, double other_fraction,
                            std::uint64_t stage_seed, support::Pool* pool) {
  const std::size_t m = stage_rows.size();
  const std::size_t top = top_row_count(top_fraction, m);
  const std::size_t other = other_row_count(other_fraction, m - top);
  std::vector<RankedRow> ranked;
  std::vector<Index> drawn;
  support::join(
      pool, [&] { ranked = rank_rows(stage_rows, gradients, hessians, pool); },
      [&] {
        if (other > 0) {
          drawn = drawn_positions<Index>(m - top, other, stage_seed);
        }
      });

  StageSample sample;
  sample.rows.resize(top + other);
  sample.gradients.resize(top + other);
  sample.hessians.resize(top + other);
  for (std::size_t i = 0; i < top; ++i) {
    const std::size_t row = ranked[i].row;
    sample.rows[i] = row;
    sample.gradients[i] = gradients[row];
    sample.hessians[i] = hessians[row];
  }
  // The drawn rows' gradients and hessians are amplified so the stage's sums stay unbiased.
  const double factor = (1.0 - top_fraction) / other_fraction;
  for (std::size_t i = 0; i < other; ++i) {
    const std::size_t row = ranked[top + static_cast<std::size_t>(drawn[i])].row;
    sample.rows[top + i] = row;
    sample.gradients[top + i] = gradients[row] * factor;
    sample.hessians[top + i] = hessians[row] * factor;
  }
  return sample;
}

}  // namespace

StageSample sample_by_gradient(std::span<const std::size_t> stage_rows, std::span<const double> gradients,
                               std::span<const double> hessians, double top_fraction, double other_fraction,
                               std::uint64_t stage_seed, support::Pool* pool) {
  // 32-bit positions halve the shuffle's memory when they suffice; the draws are the same.
  if (stage_rows.size() <= UINT32_MAX) {
    return assemble_sample<std::uint32_t>(stage_rows, gradients, hessians, top_fraction, other_fraction, stage_seed,
                                          pool);
  }
  return assemble_sample<std::size_t>(stage_rows, gradients, hessians, top_fraction, other_fraction, stage_seed,
                                      pool);
}

}  // namespace veltrane::boosting
