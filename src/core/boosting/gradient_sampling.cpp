#include "core/boosting/gradient_sampling.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>

#include "support/check.h"
#include "support/rng.h"
#include "support/row_chunks.h"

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

// The bits of a key that rank it. A non-negative double's bit pattern orders like its value (a NaN
// above +inf, as in the total order), so the complement of |g|'s 63 bits ascends as |g| descends;
// the sign rides along in the top bit, so that the sample takes g from the key and need not read
// it again by row.
constexpr std::uint64_t kMagnitudeBits = ~std::uint64_t{0} >> 1;

std::uint64_t descending_key(double g) { return std::bit_cast<std::uint64_t>(g) ^ kMagnitudeBits; }

double gradient_of(std::uint64_t key) { return std::bit_cast<double>(key ^ kMagnitudeBits); }

struct ByKeyThenRow {
  bool operator()(const RankedRow& a, const RankedRow& b) const {
    const std::uint64_t ka = a.key & kMagnitudeBits;
    const std::uint64_t kb = b.key & kMagnitudeBits;
    return ka != kb ? ka < kb : a.row < b.row;
  }
};

// The ranking groups the rows by the highest bits of their keys in which keys differ (one counting
// pass and one stable scatter, block by block on the pool), and then sorts by (key, row) only the
// groups that hold a rank the sample reads: the top ranks and the ranks the draw picks. The
// (key, row) order is unique up to repeats of one row, which are equal, so neither the blocks,
// the pool nor the grouping change the ranks that are read.
constexpr unsigned kGroupBits = 11;
constexpr std::size_t kGroups = std::size_t{1} << kGroupBits;
constexpr std::size_t kBlock = std::size_t{1} << 16;
// Groups are sorted in this many tasks of about equal row counts.
constexpr std::size_t kSortTasks = 64;

std::size_t block_count(std::size_t m) { return m / kBlock + (m % kBlock != 0 ? 1 : 0); }

// The group of a key whose bits above shift + kGroupBits are shared by every key of the stage.
std::size_t group_of(std::uint64_t key, unsigned shift) {
  return static_cast<std::size_t>((key >> shift) & (kGroups - 1));
}

// The bits set in any and in all of the keys `key_of(i)` for i in [begin, end); each key is also
// handed to `count`.
template <class KeyOf, class Count>
std::pair<std::uint64_t, std::uint64_t> key_bits(std::size_t begin, std::size_t end, KeyOf key_of, Count count) {
  std::uint64_t any_set = 0;
  std::uint64_t all_set = ~std::uint64_t{0};
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint64_t key = key_of(i);
    any_set |= key;
    all_set &= key;
    count(key);
  }
  return {any_set, all_set};
}

// The positions the draw takes, in drawn order: the first `count` entries of the Fisher-Yates
// shuffle of 0..length-1 that the rows below the top would undergo. The swaps depend on the
// length and the seed alone, so this runs beside the ranking of those rows.
template <class Index>
void draw_positions(std::size_t length, std::size_t count, std::uint64_t stage_seed, std::vector<Index>& positions) {
  positions.resize(length);
  for (std::size_t i = 0; i < length; ++i) {
    positions[i] = static_cast<Index>(i);
  }
  auto rng = support::ChaCha12Rng::seed_from_u64(stage_seed ^ kGradientSamplingSalt);
  support::shuffle_once(rng, std::span<Index>(positions));
  positions.resize(count);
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

// The sampler's steps over its buffers for one stage.
template <class Index>
class StageRanking {
 public:
  StageRanking(std::vector<RankedRow>& grouped, std::vector<std::uint8_t>& wanted, std::vector<std::size_t>& counts,
               std::optional<unsigned>& group_shift, support::Pool* pool)
      : grouped_(grouped), wanted_(wanted), counts_(counts), group_shift_(group_shift), pool_(pool) {}

  // The key bits that differ between the stage's rows. When the last stage left a group shift,
  // each block's keys are counted by the group digit at that shift on the way: a stage's keys
  // usually vary from the same highest bit as the last stage's, and then `group` need not count
  // them again.
  std::uint64_t varying_key_bits(std::span<const std::size_t> stage_rows, std::span<const double> gradients,
                                 std::span<const double> hessians) {
    const std::size_t m = stage_rows.size();
    const std::size_t blocks = block_count(m);
    counts_.assign(blocks * kGroups, 0);
    const auto bits_of_block = [&](std::size_t b, auto count_by) {
      const std::size_t begin = b * kBlock;
      std::size_t* count = counts_.data() + b * kGroups;
      return key_bits(
          begin, std::min(m, begin + kBlock),
          [&](std::size_t i) {
            const std::size_t row = stage_rows[i];
            VELTRANE_CHECK(row < gradients.size() && row < hessians.size(),
                           "stage row " + std::to_string(row) + " is outside the gradient and hessian lists");
            return descending_key(gradients[row]);
          },
          [&](std::uint64_t key) { count_by(count, key); });
    };
    const std::optional<unsigned> counted = group_shift_;
    // Or and and do not depend on the order they are combined in.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> bits =
        support::parallel_map(block_pool(blocks), blocks, [&](std::size_t b) {
          if (counted.has_value()) {
            return bits_of_block(b, [shift = *counted](std::size_t* count, std::uint64_t key) {
              ++count[group_of(key, shift)];
            });
          }
          return bits_of_block(b, [](std::size_t*, std::uint64_t) {});
        });
    std::uint64_t any_set = 0;
    std::uint64_t all_set = ~std::uint64_t{0};
    for (const auto& [block_any, block_all] : bits) {
      any_set |= block_any;
      all_set &= block_all;
    }
    return (any_set ^ all_set) & kMagnitudeBits;
  }

  // Scatters the stage rows with their keys into `grouped` by the highest `kGroupBits` bits from
  // the highest varying bit down: the bits above it are the same in every key, so the group
  // ascends with the key. The keys are made again from the gradients rather than stored between
  // the passes, which reads less than writing and reading them back. Fills `starts` with each
  // group's first rank (and the row count at the end); returns the lowest bit of the group digit
  // (the bits below it are left to `sort_read_groups`). The counts that `varying_key_bits` made
  // are used only when they were made at this very shift, so the groups are the same either way.
  unsigned group(std::uint64_t varying, std::span<const std::size_t> stage_rows, std::span<const double> gradients,
                 std::vector<std::size_t>& starts) {
    const std::size_t m = stage_rows.size();
    const unsigned width = static_cast<unsigned>(std::bit_width(varying));
    const unsigned shift = width > kGroupBits ? width - kGroupBits : 0;
    const std::size_t blocks = block_count(m);
    if (group_shift_ != shift) {
      counts_.assign(blocks * kGroups, 0);
      support::parallel_for(block_pool(blocks), blocks, [&](std::size_t b) {
        std::size_t* count = counts_.data() + b * kGroups;
        for (std::size_t i = b * kBlock, end = std::min(m, i + kBlock); i < end; ++i) {
          ++count[group_of(descending_key(gradients[stage_rows[i]]), shift)];
        }
      });
      group_shift_ = shift;
    }
    // Group-major offsets: every row of a lower group first, then block by block within a group,
    // so a group keeps the stage-row order.
    starts.assign(kGroups + 1, 0);
    std::size_t offset = 0;
    for (std::size_t g = 0; g < kGroups; ++g) {
      starts[g] = offset;
      for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t count = counts_[b * kGroups + g];
        counts_[b * kGroups + g] = offset;
        offset += count;
      }
    }
    starts[kGroups] = offset;
    grouped_.resize(m);
    support::parallel_for(block_pool(blocks), blocks, [&](std::size_t b) {
      std::size_t* next = counts_.data() + b * kGroups;
      for (std::size_t i = b * kBlock, end = std::min(m, i + kBlock); i < end; ++i) {
        const std::size_t row = stage_rows[i];
        const std::uint64_t key = descending_key(gradients[row]);
        grouped_[next[group_of(key, shift)]++] = {key, row};
      }
    });
    return shift;
  }

  // Marks the ranks top + p of the drawn positions p out of m. It needs no key, so it runs beside
  // the grouping.
  void mark_drawn_ranks(std::size_t m, std::size_t top, std::span<const Index> drawn) {
    // With nothing drawn only the top ranks are read, and no rank needs a mark.
    wanted_.clear();
    if (!drawn.empty()) {
      wanted_.assign(m, 0);
      for (const Index position : drawn) {
        wanted_[top + static_cast<std::size_t>(position)] = 1;
      }
    }
  }

  // Sorts by (key, row) the ranks of every group that holds one of the first `top` ranks or a
  // marked rank.
  void sort_read_groups(std::span<const std::size_t> starts, unsigned shift, std::size_t top) {
    const std::size_t m = grouped_.size();
    const std::size_t tasks = std::min(kSortTasks, std::max<std::size_t>(1, m / 4096));
    support::parallel_for(tasks > 1 ? pool_ : nullptr, tasks, [&](std::size_t t) {
      // The groups whose first rank falls in this task's share of the ranks.
      const std::size_t first = static_cast<std::size_t>(
          std::lower_bound(starts.begin(), starts.end() - 1, t * m / tasks) - starts.begin());
      const std::size_t last = static_cast<std::size_t>(
          std::lower_bound(starts.begin(), starts.end() - 1, (t + 1) * m / tasks) - starts.begin());
      SubGroups sub_groups;
      // Every level consumes a key bit at least.
      sub_groups.starts.resize(65);
      for (std::size_t g = first; g < last; ++g) {
        sort_read_range(starts[g], starts[g + 1], shift, top, sub_groups, 0);
      }
    });
  }

 private:
  // A task's buffers for splitting a group by its next key bits: the sub-group bounds of each
  // level of the split, and the scatter's cursors and rows, which a level needs only before it
  // descends.
  struct SubGroups {
    std::vector<std::vector<std::size_t>> starts;
    std::vector<std::size_t> next;
    std::vector<RankedRow> rows;
  };

  bool is_read(std::size_t begin, std::size_t end, std::size_t top) const {
    const auto first = wanted_.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto last = wanted_.begin() + static_cast<std::ptrdiff_t>(end);
    return begin < top || (!wanted_.empty() && std::find(first, last, std::uint8_t{1}) != last);
  }

  // Sorts the ranks [begin, end), whose keys agree above bit `shift`, when any of them is read.
  // A large range is split by its next differing key bits, stably, into sub-groups of about eight
  // rows, and the read sub-groups are split again until they are small or their keys are equal,
  // where only a comparison sort (usually just a check) is left. Long runs of equal keys are
  // common (rows of one leaf share their raw score): the splits sort them in a few linear passes,
  // where a comparison sort would spend a logarithmic number of passes on them, and a run left in
  // row order needs no sort at all.
  void sort_read_range(std::size_t begin, std::size_t end, unsigned shift, std::size_t top, SubGroups& sub,
                       std::size_t depth) {
    constexpr std::size_t kSmall = 32;
    constexpr unsigned kMaxSubBits = 12;
    const std::size_t size = end - begin;
    if (size < 2 || !is_read(begin, end, top)) {
      return;
    }
    const auto range_begin = grouped_.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto range_end = grouped_.begin() + static_cast<std::ptrdiff_t>(end);
    if (std::is_sorted(range_begin, range_end, ByKeyThenRow{})) {
      return;
    }
    // The bits below `shift` in which the range's keys differ; the bits above the highest of them
    // are shared and order nothing.
    std::uint64_t any_set = 0;
    std::uint64_t all_set = 0;
    if (size > kSmall && shift > 0) {
      all_set = ~std::uint64_t{0};
      for (std::size_t i = begin; i < end; ++i) {
        any_set |= grouped_[i].key;
        all_set &= grouped_[i].key;
      }
    }
    const std::uint64_t below_shift = shift >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << shift) - 1;
    const unsigned width = static_cast<unsigned>(std::bit_width((any_set ^ all_set) & below_shift));
    if (width == 0) {
      // A small range, or one of equal keys.
      std::sort(range_begin, range_end, ByKeyThenRow{});
      return;
    }
    // About eight rows per sub-group; a range of size > kSmall has a bit width of at least 6.
    const unsigned sub_bits = std::min({static_cast<unsigned>(std::bit_width(size)) - 3, kMaxSubBits, width});
    const unsigned sub_shift = width - sub_bits;
    const std::uint64_t mask = (std::uint64_t{1} << sub_bits) - 1;
    const std::size_t count = std::size_t{1} << sub_bits;
    std::vector<std::size_t>& starts = sub.starts[depth];
    starts.assign(count + 1, 0);
    for (std::size_t i = begin; i < end; ++i) {
      ++starts[((grouped_[i].key >> sub_shift) & mask) + 1];
    }
    for (std::size_t b = 0; b < count; ++b) {
      starts[b + 1] += starts[b];
    }
    sub.rows.resize(size);
    sub.next.assign(starts.begin(), starts.end() - 1);
    for (std::size_t i = begin; i < end; ++i) {
      sub.rows[sub.next[(grouped_[i].key >> sub_shift) & mask]++] = grouped_[i];
    }
    std::copy(sub.rows.begin(), sub.rows.end(), range_begin);
    for (std::size_t b = 0; b < count; ++b) {
      sort_read_range(begin + starts[b], begin + starts[b + 1], sub_shift, top, sub, depth + 1);
    }
  }

  support::Pool* block_pool(std::size_t blocks) const { return blocks > 1 ? pool_ : nullptr; }

  std::vector<RankedRow>& grouped_;
  std::vector<std::uint8_t>& wanted_;
  std::vector<std::size_t>& counts_;
  // The shift of the last stage's groups, by which `varying_key_bits` counts.
  std::optional<unsigned>& group_shift_;
  support::Pool* pool_;
};

// The drawn positions of a stage of m rows (none when nothing is drawn).
template <class Index>
void draw_stage_positions(std::size_t m, double top_fraction, double other_fraction, std::uint64_t stage_seed,
                          std::vector<Index>& drawn) {
  const std::size_t top = top_row_count(top_fraction, m);
  const std::size_t other = other_row_count(other_fraction, m - top);
  drawn.clear();
  if (other > 0) {
    draw_positions<Index>(m - top, other, stage_seed, drawn);
  }
}

template <class Index>
StageSample assemble_sample(std::span<const std::size_t> stage_rows, std::span<const double> gradients,
                            std::span<const double> hessians, double top_fraction, double other_fraction,
                            std::uint64_t stage_seed, support::Pool* pool, StageRanking<Index> ranking,
                            std::vector<RankedRow>& grouped, std::vector<Index>& drawn, bool already_drawn,
                            std::optional<std::uint64_t> scanned_varying, StageSample sample) {
  const std::size_t m = stage_rows.size();
  const std::size_t top = top_row_count(top_fraction, m);
  const std::size_t other = other_row_count(other_fraction, m - top);
  std::vector<std::size_t> starts;
  unsigned shift = 0;
  support::join(
      pool,
      [&] {
        const std::uint64_t varying = scanned_varying.has_value()
                                          ? *scanned_varying
                                          : ranking.varying_key_bits(stage_rows, gradients, hessians);
        shift = ranking.group(varying, stage_rows, gradients, starts);
      },
      [&] {
        if (!already_drawn) {
          draw_stage_positions<Index>(m, top_fraction, other_fraction, stage_seed, drawn);
        }
        VELTRANE_CHECK(drawn.size() == other, "the drawn positions belong to the stage's sample");
        ranking.mark_drawn_ranks(m, top, drawn);
        // Sized on three threads beside the grouping (lists taken back from an earlier sample are
        // only cleared where they grow): every entry is written below.
        support::join(
            pool, [&] { sample.rows.resize(top + other); },
            [&] {
              support::join(
                  pool, [&] { sample.gradients.resize(top + other); }, [&] { sample.hessians.resize(top + other); });
            });
      });
  ranking.sort_read_groups(starts, shift, top);
  // The drawn rows' gradients and hessians are amplified so the stage's sums stay unbiased.
  const double factor = (1.0 - top_fraction) / other_fraction;
  // A rank's row is anywhere in the hessians: the line of a rank some way ahead is requested while
  // this one is copied.
  constexpr std::size_t kPrefetchDistance = 16;
  // The rank that sample entry i takes: the top ranks in order, then the drawn ones.
  const auto rank_of = [&](std::size_t i) {
    return i < top ? i : top + static_cast<std::size_t>(drawn[i - top]);
  };
  support::for_row_chunks(pool, top + other, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (i + kPrefetchDistance < end) {
        __builtin_prefetch(hessians.data() + grouped[rank_of(i + kPrefetchDistance)].row);
      }
      const RankedRow& ranked = grouped[rank_of(i)];
      sample.rows[i] = ranked.row;
      if (i < top) {
        sample.gradients[i] = gradient_of(ranked.key);
        sample.hessians[i] = hessians[ranked.row];
      } else {
        sample.gradients[i] = gradient_of(ranked.key) * factor;
        sample.hessians[i] = hessians[ranked.row] * factor;
      }
    }
  });
  return sample;
}

}  // namespace

void GradientSampler::draw(std::size_t m, double top_fraction, double other_fraction, std::uint64_t stage_seed) {
  // 32-bit positions halve the shuffle's memory when they suffice; the draws are the same.
  if (m <= UINT32_MAX) {
    draw_stage_positions(m, top_fraction, other_fraction, stage_seed, next_narrow_positions_);
  } else {
    draw_stage_positions(m, top_fraction, other_fraction, stage_seed, next_wide_positions_);
  }
  next_drawn_for_ = DrawnFor{m, top_fraction, other_fraction, stage_seed};
}

void GradientSampler::take_drawn() {
  std::swap(narrow_positions_, next_narrow_positions_);
  std::swap(wide_positions_, next_wide_positions_);
  drawn_for_ = next_drawn_for_;
  next_drawn_for_.reset();
}

StageSample GradientSampler::sample(std::span<const std::size_t> stage_rows, std::span<const double> gradients,
                                    std::span<const double> hessians, double top_fraction, double other_fraction,
                                    std::uint64_t stage_seed, support::Pool* pool) {
  const bool already_drawn = drawn_for_ == DrawnFor{stage_rows.size(), top_fraction, other_fraction, stage_seed};
  drawn_for_.reset();
  const std::optional<std::uint64_t> scanned = take_scan(stage_rows, gradients, hessians, pool);
  StageSample reused;
  reused.rows = std::move(spare_rows_);
  reused.gradients = std::move(spare_gradients_);
  reused.hessians = std::move(spare_hessians_);
  if (stage_rows.size() <= UINT32_MAX) {
    return assemble_sample<std::uint32_t>(
        stage_rows, gradients, hessians, top_fraction, other_fraction, stage_seed, pool,
        StageRanking<std::uint32_t>(grouped_, wanted_, counts_, group_shift_, pool), grouped_, narrow_positions_,
        already_drawn, scanned, std::move(reused));
  }
  return assemble_sample<std::size_t>(stage_rows, gradients, hessians, top_fraction, other_fraction, stage_seed,
                                      pool, StageRanking<std::size_t>(grouped_, wanted_, counts_, group_shift_, pool),
                                      grouped_, wide_positions_, already_drawn, scanned, std::move(reused));
}

void GradientSampler::recycle(StageSample&& sample) {
  spare_rows_ = std::move(sample.rows);
  spare_gradients_ = std::move(sample.gradients);
  spare_hessians_ = std::move(sample.hessians);
}

void GradientSampler::begin_key_scan(std::span<const std::size_t> stage_rows) {
  const std::size_t n = stage_rows.size();
  if (stage_rows.data() != identity_rows_ || n != identity_size_) {
    for (std::size_t i = 0; i < n; ++i) {
      VELTRANE_CHECK(stage_rows[i] == i, "a key scan is for the stage rows 0..n-1 in order");
    }
    identity_rows_ = stage_rows.data();
    identity_size_ = n;
  }
  scan_.rows = stage_rows.data();
  scan_.n = n;
  scan_.shift = group_shift_;
  const std::size_t chunks = n / support::kRowChunk + (n % support::kRowChunk != 0 ? 1 : 0);
  scan_.chunks.assign(chunks, ScannedChunk{});
  // Each chunk clears its own counts when it is scanned.
  scan_.counts.resize(scan_.shift.has_value() ? chunks * kGroups : 0);
}

void GradientSampler::scan_keys(std::size_t begin, std::size_t end, std::span<const double> gradients) {
  if (scan_.rows == nullptr) {
    return;
  }
  VELTRANE_CHECK(begin % support::kRowChunk == 0 && begin < end && end - begin <= support::kRowChunk &&
                     end <= scan_.n && end <= gradients.size(),
                 "a key scan takes whole chunks of the scanned rows");
  const std::size_t chunk = begin / support::kRowChunk;
  const auto key_of = [&](std::size_t row) { return descending_key(gradients[row]); };
  std::pair<std::uint64_t, std::uint64_t> bits;
  if (scan_.shift.has_value()) {
    std::uint32_t* count = scan_.counts.data() + chunk * kGroups;
    std::fill(count, count + kGroups, 0);
    const unsigned shift = *scan_.shift;
    bits = key_bits(begin, end, key_of, [&](std::uint64_t key) { ++count[group_of(key, shift)]; });
  } else {
    bits = key_bits(begin, end, key_of, [](std::uint64_t) {});
  }
  scan_.chunks[chunk] = ScannedChunk{bits.first, bits.second, true};
}

std::optional<std::uint64_t> GradientSampler::take_scan(std::span<const std::size_t> stage_rows,
                                                        std::span<const double> gradients,
                                                        std::span<const double> hessians, support::Pool* pool) {
  const std::size_t m = stage_rows.size();
  const bool whole = scan_.rows != nullptr && scan_.rows == stage_rows.data() && scan_.n == m && m > 0 &&
                     m <= gradients.size() && m <= hessians.size() && scan_.shift == group_shift_ &&
                     std::all_of(scan_.chunks.begin(), scan_.chunks.end(),
                                 [](const ScannedChunk& chunk) { return chunk.scanned; });
  // Closed either way; its lists stay for the next scan to write over.
  scan_.rows = nullptr;
  if (!whole) {
    return std::nullopt;
  }
  std::uint64_t any_set = 0;
  std::uint64_t all_set = ~std::uint64_t{0};
  for (const ScannedChunk& chunk : scan_.chunks) {
    any_set |= chunk.any_set;
    all_set &= chunk.all_set;
  }
  if (scan_.shift.has_value()) {
    // The ranking's counts are by blocks of whole chunks: each block adds up its chunks' counts.
    static_assert(kBlock % support::kRowChunk == 0, "a ranking block holds whole chunks");
    constexpr std::size_t kChunksPerBlock = kBlock / support::kRowChunk;
    const std::size_t blocks = block_count(m);
    const std::size_t chunks = scan_.chunks.size();
    counts_.resize(blocks * kGroups);
    support::parallel_for(blocks > 1 ? pool : nullptr, blocks, [&](std::size_t b) {
      std::size_t* count = counts_.data() + b * kGroups;
      std::fill(count, count + kGroups, 0);
      for (std::size_t c = b * kChunksPerBlock; c < std::min(chunks, (b + 1) * kChunksPerBlock); ++c) {
        const std::uint32_t* chunk_count = scan_.counts.data() + c * kGroups;
        for (std::size_t g = 0; g < kGroups; ++g) {
          count[g] += chunk_count[g];
        }
      }
    });
  }
  return (any_set ^ all_set) & kMagnitudeBits;
}

StageSample sample_by_gradient(std::span<const std::size_t> stage_rows, std::span<const double> gradients,
                               std::span<const double> hessians, double top_fraction, double other_fraction,
                               std::uint64_t stage_seed, support::Pool* pool) {
  GradientSampler sampler;
  return sampler.sample(stage_rows, gradients, hessians, top_fraction, other_fraction, stage_seed, pool);
}

}  // namespace veltrane::boosting
