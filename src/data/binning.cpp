#include "data/binning.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "data/columns.h"
#include "data/table_access.h"
#include "support/check.h"
#include "support/float_order.h"

namespace veltrane::data {

namespace {

// A non-missing value of a column as its total-order key made unsigned, so plain integer order is
// the total order. The key is a bijection of the double's bits, so the sort needs no row indices:
// every run of equal keys is one value, and the bins follow from the runs alone.
std::uint64_t unsigned_order_key(double value) {
  return std::bit_cast<std::uint64_t>(support::total_order_key(value)) ^ (std::uint64_t{1} << 63);
}

double value_of_unsigned_order_key(std::uint64_t key) {
  const auto signed_key = std::bit_cast<std::int64_t>(key ^ (std::uint64_t{1} << 63));
  // total_order_key is its own inverse: it flips the low 63 bits of negative patterns only.
  return std::bit_cast<double>(signed_key < 0 ? signed_key ^ std::numeric_limits<std::int64_t>::max() : signed_key);
}

// Below this size a comparison sort beats the fixed cost of the radix histograms.
constexpr std::size_t kRadixSortMinimum = 256;

// Stable LSD radix sort on the 64-bit keys, `kDigitBits` bits per pass. Passes in which every key
// has the same digit are skipped, so columns of small integers, or of doubles widened from floats,
// cost fewer passes.
template <unsigned kDigitBits>
void radix_sort(std::vector<std::uint64_t>& keys) {
  constexpr std::size_t kDigitValues = std::size_t{1} << kDigitBits;
  constexpr unsigned kDigitPasses = (64 + kDigitBits - 1) / kDigitBits;
  const std::size_t n = keys.size();
  std::vector<std::array<std::uint32_t, kDigitValues>> counts(kDigitPasses);
  for (auto& count : counts) {
    count.fill(0);
  }
  for (const std::uint64_t key : keys) {
    for (unsigned pass = 0; pass < kDigitPasses; ++pass) {
      ++counts[pass][(key >> (kDigitBits * pass)) & (kDigitValues - 1)];
    }
  }
  std::vector<std::uint64_t> scratch(n);
  for (unsigned pass = 0; pass < kDigitPasses; ++pass) {
    auto& count = counts[pass];
    if (std::ranges::find(count, n) != count.end()) {
      continue;
    }
    std::uint32_t offset = 0;
    for (std::uint32_t& c : count) {
      const std::uint32_t here = c;
      c = offset;
      offset += here;
    }
    for (const std::uint64_t key : keys) {
      scratch[count[(key >> (kDigitBits * pass)) & (kDigitValues - 1)]++] = key;
    }
    keys.swap(scratch);
  }
}

// Five passes of 13-bit digits on long columns: fewer passes than 11-bit digits, while the
// 8,192 buckets a pass writes to still stay in cache. Counts are 32-bit, so longer columns take
// the comparison sort.
constexpr std::size_t kWideDigitMinimum = std::size_t{1} << 18;

void sort_keys(std::vector<std::uint64_t>& keys) {
  if (keys.size() < kRadixSortMinimum || keys.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::ranges::sort(keys);
  } else if (keys.size() < kWideDigitMinimum) {
    radix_sort<11>(keys);
  } else {
    radix_sort<13>(keys);
  }
}

// The keys of the non-missing values of a column, ascending.
std::vector<std::uint64_t> sorted_present_keys(std::span<const double> values) {
  std::vector<std::uint64_t> keys;
  keys.reserve(values.size());
  for (const double value : values) {
    if (!std::isnan(value)) {
      keys.push_back(unsigned_order_key(value));
    }
  }
  sort_keys(keys);
  return keys;
}

// The bin count of a column of `n` present values, `distinct` of them distinct.
std::size_t bin_count_of(NumericBins bins, std::size_t n, std::size_t distinct) {
  if (bins.is_auto()) {
    const std::size_t cap = std::min<std::size_t>({distinct, n >= 4 ? n / 2 : 1, kMaxNumericBins});
    return cap < 2 ? 1 : std::bit_floor(cap);
  }
  return std::max<std::size_t>(std::min<std::size_t>(distinct, std::get<NumericBins::Fixed>(bins.value).count), 1);
}

// Quantile bins of the runs of equal values of a column of `n` present values, `starts` holding
// each run's first sorted position (ascending, the first 0). A run takes the bin of its first
// position, so equal values share a bin; a run covering the positions of several bins leaves the
// bins after its own empty, while the values that follow it may share one. When that happens the
// empty bins go to the fullest bins holding more than one value: each is cut once more, at the run
// start nearest its middle, until no bin is empty or every value has a bin of its own. Cuts are
// only added, so the quantile cuts stand, and a column whose bins are all used keeps them as they
// are. Exact unsigned integer arithmetic throughout.
std::vector<std::uint16_t> quantile_run_bins(std::span<const std::size_t> starts, std::size_t n,
                                             std::size_t bin_count) {
  const std::size_t runs = starts.size();
  std::vector<std::uint16_t> bins(runs);
  // The runs that open a bin, ascending; a bin holds the runs from its opener to the next one's.
  std::vector<std::size_t> openers;
  openers.reserve(bin_count);
  for (std::size_t run = 0; run < runs; ++run) {
    bins[run] = static_cast<std::uint16_t>(starts[run] * bin_count / n);
    if (run == 0 || bins[run] != bins[run - 1]) openers.push_back(run);
  }
  if (openers.size() >= std::min(bin_count, runs)) {
    return bins;
  }
  auto start_of = [&](std::size_t run) { return run < runs ? starts[run] : n; };
  while (openers.size() < std::min(bin_count, runs)) {
    std::size_t fullest = 0;
    std::size_t fullest_rows = 0;
    for (std::size_t bin = 0; bin < openers.size(); ++bin) {
      const std::size_t first = openers[bin];
      const std::size_t end = bin + 1 < openers.size() ? openers[bin + 1] : runs;
      const std::size_t rows = start_of(end) - starts[first];
      if (end - first >= 2 && rows > fullest_rows) {
        fullest = bin;
        fullest_rows = rows;
      }
    }
    VELTRANE_CHECK(fullest_rows > 0, "no bin holds two values though a bin is empty");
    const std::size_t first = openers[fullest];
    const std::size_t end = fullest + 1 < openers.size() ? openers[fullest + 1] : runs;
    // The run start m within the bin with the least |2 * starts[m] - twice its middle|, the lower on a tie.
    const std::size_t twice_middle = starts[first] + start_of(end);
    const auto inner = starts.subspan(first + 1, end - first - 1);
    std::size_t cut = first + 1 + static_cast<std::size_t>(std::ranges::partition_point(inner, [&](std::size_t start) {
                                                             return 2 * start < twice_middle;
                                                           }) - inner.begin());
    if (cut == end || (cut > first + 1 && twice_middle - 2 * starts[cut - 1] <= 2 * starts[cut] - twice_middle)) {
      --cut;
    }
    openers.insert(openers.begin() + static_cast<std::ptrdiff_t>(fullest) + 1, cut);
  }
  std::size_t bin = 0;
  for (std::size_t run = 0; run < runs; ++run) {
    if (bin + 1 < openers.size() && openers[bin + 1] == run) ++bin;
    bins[run] = static_cast<std::uint16_t>(bin);
  }
  return bins;
}

// The bin of every run of equal values of a column of `n` present values, from each run's first
// sorted position (`starts`, ascending, the first 0): mended quantile bins under `NumericBins::Auto`,
// rank bins (the distinct values spread evenly over the bins) under `NumericBins::Fixed`.
std::vector<std::uint16_t> run_bins(NumericBins bins, std::span<const std::size_t> starts, std::size_t n) {
  const std::size_t distinct = starts.size();
  const std::size_t bin_count = bin_count_of(bins, n, distinct);
  if (bins.is_auto()) {
    return quantile_run_bins(starts, n, bin_count);
  }
  std::vector<std::uint16_t> out(distinct);
  for (std::size_t rank = 0; rank < distinct; ++rank) {
    out[rank] = static_cast<std::uint16_t>(distinct > 1 ? (bin_count - 1) * rank / (distinct - 1) : 0);
  }
  return out;
}

// Appends (bin, value) to boundaries ascending by bin, a later value of the same bin replacing
// the earlier one: the bin's upper bound is its largest value.
void add_boundary(std::vector<NumericBinBoundary>& boundaries, std::uint16_t bin, double value) {
  if (!boundaries.empty() && boundaries.back().bin == bin) {
    boundaries.back().upper_bound = value;
  } else {
    boundaries.push_back({bin, value});
  }
}

// ---- Boundaries without sorting the column ----
//
// A column's boundaries depend only on its distinct values, their counts and, for quantile bins,
// on the values at a few sorted positions. Both are found in a handful of passes over the values
// with temporaries far smaller than the column, where a sort needs a full copy of its keys (and a
// radix sort a second one), per column in flight.

// Columns with at most this many distinct present values are binned from a table of their values
// and counts, which the first pass fills. It is also the largest automatic bin count, so a column
// with more distinct values gets every automatic bin its length allows.
constexpr std::size_t kCountedDistinct = kMaxNumericBins;

// The distinct keys seen and their counts, up to kCountedDistinct of them. Open addressing over
// four times the keys it holds, so probes stay short.
class DistinctKeys {
 public:
  // False, and the key not counted, when it would be distinct key number kCountedDistinct + 1.
  bool add(std::uint64_t key) {
    std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits));
    for (;;) {
      if (counts_[slot] == 0) {
        if (distinct_ == kCountedDistinct) {
          return false;
        }
        ++distinct_;
        keys_[slot] = key;
        counts_[slot] = 1;
        return true;
      }
      if (keys_[slot] == key) {
        ++counts_[slot];
        return true;
      }
      slot = (slot + 1) & (kSlots - 1);
    }
  }

  // (key, count) ascending by key.
  std::vector<std::pair<std::uint64_t, std::size_t>> ascending() const {
    std::vector<std::pair<std::uint64_t, std::size_t>> out;
    out.reserve(distinct_);
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      if (counts_[slot] != 0) out.emplace_back(keys_[slot], counts_[slot]);
    }
    std::ranges::sort(out);
    return out;
  }

 private:
  static constexpr unsigned kSlotBits = 9;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static_assert(kSlots >= 4 * kCountedDistinct);
  std::array<std::uint64_t, kSlots> keys_{};
  std::array<std::size_t, kSlots> counts_{};
  std::size_t distinct_ = 0;
};

// Below this many present values the sort is cheap enough, and small columns keep the one path.
constexpr std::size_t kSelectionMinimum = std::size_t{1} << 12;
// Buckets of one histogram; 32-bit counts, so a histogram stays in the second-level cache.
constexpr unsigned kBucketBits = 16;
// A bucket holding a sought position is copied out and sorted when it holds at most this many
// keys, so at most kMaxNumericBins times this many keys are held at once; a fuller one is split
// by a finer histogram of its own range.
constexpr std::size_t kCopiedBucketMaximum = 4096;
// Passes over the column one selection may take before it leaves the column to the sort. One
// histogram and one copying pass settle most columns; only columns crowded into many heavy
// buckets of several values each go deeper, and the sort bounds their cost.
constexpr std::size_t kMaxSelectionPasses = 48;

// The key range of bucket i among buckets of 2^shift keys from lo, the last one ending at hi.
struct UniformRanges {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  unsigned shift = 0;

  std::pair<std::uint64_t, std::uint64_t> operator()(std::size_t index) const {
    const std::uint64_t widest = (std::uint64_t{1} << shift) - 1;
    const std::uint64_t bucket_lo = lo + (static_cast<std::uint64_t>(index) << shift);
    return {bucket_lo, hi - bucket_lo < widest ? hi : bucket_lo + widest};
  }
};

// The keys at chosen sorted positions of a column's present keys, and how many keys lie below
// each, found by histograms narrowing onto the positions (`select_spread` for the whole column).
// `select` narrows a key range: a histogram of the range, one pass splitting the buckets too full
// to copy while it copies the others, one pass copying the parts of those that hold a position,
// and a further round only for parts still too full.
class PositionSelector {
 public:
  explicit PositionSelector(std::span<const double> values) : values_(values) {}

  // For the ascending `positions` (sorted positions among the keys in [lo, hi], offset by `base`,
  // the number of keys below lo), the key at each position and the count of keys below that key.
  // False when the pass budget ran out; the outputs are then unspecified.
  bool select(std::uint64_t lo, std::uint64_t hi, std::size_t base, std::span<const std::size_t> positions,
              std::span<std::uint64_t> keys, std::span<std::size_t> below) {
    if (positions.empty()) {
      return true;
    }
    if (lo == hi) {
      std::ranges::fill(keys, lo);
      std::ranges::fill(below, base);
      return true;
    }
    passes_ += 3;
    if (passes_ > kMaxSelectionPasses) {
      return false;
    }
    const std::uint64_t span = hi - lo;
    const unsigned width = static_cast<unsigned>(std::bit_width(span));
    const unsigned shift = width > kBucketBits ? width - kBucketBits : 0;
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(span >> shift) + 1, 0);
    // NaN keys lie outside every range of present keys (above +inf or below -inf), so the range
    // test also leaves missing values out.
    for (const double value : values_) {
      const std::uint64_t offset = unsigned_order_key(value) - lo;
      if (offset <= span) {
        ++counts[static_cast<std::size_t>(offset >> shift)];
      }
    }
    std::vector<Bucket> top;
    locate(std::span<const std::uint32_t>(counts), UniformRanges{.lo = lo, .hi = hi, .shift = shift}, base, positions, 0, positions.size(), top);

    // Splits of the full buckets, `parts` buckets each, in one array after another.
    std::size_t split_count = 0;
    for (const Bucket& bucket : top) split_count += bucket.kind == Kind::Split ? 1 : 0;
    const unsigned part_bits = kBucketBits - static_cast<unsigned>(std::bit_width(split_count));
    const unsigned part_shift = shift > part_bits ? shift - part_bits : 0;
    const std::size_t parts = std::size_t{1} << (shift - part_shift);
    std::vector<std::uint32_t> part_counts(split_count * parts, 0);
    std::vector<std::uint64_t> copied = copy_offsets(top);
    // counts[b] becomes 1 + the index in `top` of bucket b, or 0 when no position falls in it.
    std::ranges::fill(counts, 0);
    split_count = 0;
    for (std::size_t i = 0; i < top.size(); ++i) {
      counts[top[i].index] = static_cast<std::uint32_t>(i + 1);
      if (top[i].kind == Kind::Split) top[i].offset = split_count++ * parts;
    }
    for (const double value : values_) {
      const std::uint64_t key = unsigned_order_key(value);
      const std::uint64_t offset = key - lo;
      if (offset > span) continue;
      const std::uint32_t slot = counts[static_cast<std::size_t>(offset >> shift)];
      if (slot == 0) continue;
      Bucket& bucket = top[slot - 1];
      if (bucket.kind == Kind::Copied) {
        copied[bucket.write++] = key;
      } else if (bucket.kind == Kind::Split) {
        ++part_counts[bucket.offset + static_cast<std::size_t>((key - bucket.lo) >> part_shift)];
      }
    }
    std::vector<Bucket> inner;
    for (const Bucket& bucket : top) {
      if (bucket.kind == Kind::Split) {
        const std::size_t first_inner = inner.size();
        locate(std::span<const std::uint32_t>(part_counts).subspan(bucket.offset, parts),
               UniformRanges{.lo = bucket.lo, .hi = bucket.hi, .shift = part_shift}, bucket.begin, positions, bucket.first, bucket.last,
               inner);
        for (std::size_t i = first_inner; i < inner.size(); ++i) inner[i].index += bucket.offset;
      } else {
        settle(bucket, copied, positions, keys, below);
      }
    }
    if (inner.empty()) {
      return true;
    }

    std::vector<std::uint64_t> inner_copied = copy_offsets(inner);
    std::ranges::fill(part_counts, 0);
    for (std::size_t i = 0; i < inner.size(); ++i) part_counts[inner[i].index] = static_cast<std::uint32_t>(i + 1);
    for (const double value : values_) {
      const std::uint64_t key = unsigned_order_key(value);
      const std::uint64_t offset = key - lo;
      if (offset > span) continue;
      const std::uint32_t slot = counts[static_cast<std::size_t>(offset >> shift)];
      if (slot == 0 || top[slot - 1].kind != Kind::Split) continue;
      const Bucket& outer = top[slot - 1];
      const std::uint32_t inner_slot =
          part_counts[outer.offset + static_cast<std::size_t>((key - outer.lo) >> part_shift)];
      if (inner_slot == 0) continue;
      take(inner[inner_slot - 1], key, inner_copied);
    }
    return finish(inner, inner_copied, positions, keys, below);
  }

  // Keys share their top bits with the keys of the same sign and exponent.
  static constexpr unsigned kMantissaBits = 52;
  static constexpr std::size_t kGroups = std::size_t{1} << (64 - kMantissaBits);
  static std::size_t group_of(std::uint64_t key) { return static_cast<std::size_t>(key >> kMantissaBits); }

  // The same as `select` over all present keys, `group_counts[g]` of which are in group g (see
  // group_of), with the buckets of the first histogram shared out among the groups in proportion
  // to their keys: doubles of one magnitude crowd into a sliver of the key range, so even buckets
  // would leave most keys in a few buckets, while these fill about evenly. One histogram pass and
  // one copying pass settle most columns.
  bool select_spread(std::span<const std::size_t> group_counts, std::size_t n, std::span<const std::size_t> positions,
                     std::span<std::uint64_t> keys, std::span<std::size_t> below) {
    VELTRANE_CHECK(group_counts.size() == kGroups, "one count per key group");
    passes_ += 2;
    // Group g's buckets are [first[g], first[g + 1]), each 2^shifts[g] keys wide.
    std::vector<std::uint32_t> first(kGroups + 1);
    std::vector<std::uint8_t> shifts(kGroups, kMantissaBits);
    std::size_t total = 0;
    for (std::size_t group = 0; group < kGroups; ++group) {
      first[group] = static_cast<std::uint32_t>(total);
      if (group_counts[group] == 0) continue;
      const std::size_t share = group_counts[group] * (std::size_t{1} << kBucketBits) / n;
      const unsigned bits = std::min(share >= 2 ? static_cast<unsigned>(std::bit_width(share)) - 1 : 0U, kMantissaBits);
      shifts[group] = static_cast<std::uint8_t>(kMantissaBits - bits);
      total += std::size_t{1} << bits;
    }
    first[kGroups] = static_cast<std::uint32_t>(total);
    constexpr std::uint64_t kMantissa = (std::uint64_t{1} << kMantissaBits) - 1;
    auto bucket_of = [&](std::uint64_t key) {
      const std::size_t group = group_of(key);
      return first[group] + static_cast<std::size_t>((key & kMantissa) >> shifts[group]);
    };
    auto range_of = [&](std::size_t index) {
      const std::size_t group = static_cast<std::size_t>(std::ranges::upper_bound(first, index) - first.begin()) - 1;
      const unsigned shift = shifts[group];
      const std::uint64_t lo = (static_cast<std::uint64_t>(group) << kMantissaBits) |
                               (static_cast<std::uint64_t>(index - first[group]) << shift);
      return std::pair<std::uint64_t, std::uint64_t>(lo, lo + ((std::uint64_t{1} << shift) - 1));
    };

    std::vector<std::uint32_t> counts(total, 0);
    for (const double value : values_) {
      if (!std::isnan(value)) ++counts[bucket_of(unsigned_order_key(value))];
    }
    std::vector<Bucket> found;
    locate(std::span<const std::uint32_t>(counts), range_of, 0, positions, 0, positions.size(), found);
    std::vector<std::uint64_t> copied = copy_offsets(found);
    std::ranges::fill(counts, 0);
    for (std::size_t i = 0; i < found.size(); ++i) counts[found[i].index] = static_cast<std::uint32_t>(i + 1);
    for (const double value : values_) {
      if (std::isnan(value)) continue;
      const std::uint64_t key = unsigned_order_key(value);
      const std::uint32_t slot = counts[bucket_of(key)];
      if (slot == 0) continue;
      take(found[slot - 1], key, copied);
    }
    return finish(found, copied, positions, keys, below);
  }

 private:
  // A bucket holding at least one sought position: one key value, few enough keys to copy, or a
  // range to split further.
  enum class Kind : std::uint8_t { Single, Copied, Split };
  struct Bucket {
    Kind kind = Kind::Single;
    std::size_t index = 0;   // the bucket's index in its histogram
    std::uint64_t lo = 0;    // its key range [lo, hi]
    std::uint64_t hi = 0;
    std::size_t begin = 0;   // sorted position of its first key
    std::size_t count = 0;   // its number of keys
    std::size_t first = 0;   // the sought positions [first, last) fall in it
    std::size_t last = 0;
    std::size_t offset = 0;  // copied: start of its keys in the copy; split: start of its parts
    std::size_t write = 0;   // copied: next key's place in the copy
    std::uint64_t min = std::numeric_limits<std::uint64_t>::max();  // split: keys seen, narrowed
    std::uint64_t max = 0;
  };

  // Appends a bucket for every bucket of the histogram `counts` (bucket i holding the keys in
  // range_of(i), ascending, the first key at sorted position `base`) in which positions[first,
  // last) fall.
  template <class RangeOf>
  static void locate(std::span<const std::uint32_t> counts, const RangeOf& range_of, std::size_t base,
                     std::span<const std::size_t> positions, std::size_t first, std::size_t last,
                     std::vector<Bucket>& out) {
    std::size_t index = 0;
    std::size_t begin = base;
    const std::size_t start = out.size();
    for (std::size_t p = first; p < last; ++p) {
      while (begin + counts[index] <= positions[p]) {
        begin += counts[index];
        ++index;
        VELTRANE_CHECK(index < counts.size(), "sought position beyond the column");
      }
      if (out.size() == start || out.back().index != index) {
        const auto [bucket_lo, bucket_hi] = range_of(index);
        const std::size_t count = counts[index];
        const Kind kind = bucket_lo == bucket_hi             ? Kind::Single
                          : count <= kCopiedBucketMaximum ? Kind::Copied
                                                          : Kind::Split;
        out.push_back({.kind = kind, .index = index, .lo = bucket_lo, .hi = bucket_hi, .begin = begin, .count = count,
                       .first = p, .last = p, .offset = 0, .write = 0,
                       .min = std::numeric_limits<std::uint64_t>::max(), .max = 0});
      }
      out.back().last = p + 1;
    }
  }

  // Places the copied buckets one after another; returns the copy of their total size.
  static std::vector<std::uint64_t> copy_offsets(std::vector<Bucket>& buckets) {
    std::size_t total = 0;
    for (Bucket& bucket : buckets) {
      if (bucket.kind == Kind::Copied) {
        bucket.offset = total;
        bucket.write = total;
        total += bucket.count;
      }
    }
    return std::vector<std::uint64_t>(total);
  }

  // The answers of a single-key or copied bucket.
  static void settle(const Bucket& bucket, std::vector<std::uint64_t>& copied, std::span<const std::size_t> positions,
                     std::span<std::uint64_t> keys, std::span<std::size_t> below) {
    if (bucket.kind == Kind::Single) {
      for (std::size_t p = bucket.first; p < bucket.last; ++p) {
        keys[p] = bucket.lo;
        below[p] = bucket.begin;
      }
      return;
    }
    const std::span<std::uint64_t> run(copied.data() + bucket.offset, bucket.count);
    std::ranges::sort(run);
    for (std::size_t p = bucket.first; p < bucket.last; ++p) {
      const std::uint64_t key = run[positions[p] - bucket.begin];
      keys[p] = key;
      below[p] = bucket.begin + static_cast<std::size_t>(std::ranges::lower_bound(run, key) - run.begin());
    }
  }

  // A key routed to its located bucket: a copied bucket keeps it, a split one narrows its range
  // to the keys it actually holds.
  static void take(Bucket& bucket, std::uint64_t key, std::vector<std::uint64_t>& copied) {
    if (bucket.kind == Kind::Copied) {
      copied[bucket.write++] = key;
    } else if (bucket.kind == Kind::Split) {
      bucket.min = std::min(bucket.min, key);
      bucket.max = std::max(bucket.max, key);
    }
  }

  // The answers of every located bucket once its keys are taken: single and copied buckets at once;
  // a bucket still too full by a search of its narrowed range (a single key when it is one run of
  // equal values). False when the pass budget ran out.
  bool finish(std::span<const Bucket> buckets, std::vector<std::uint64_t>& copied,
              std::span<const std::size_t> positions, std::span<std::uint64_t> keys, std::span<std::size_t> below) {
    for (const Bucket& bucket : buckets) {
      if (bucket.kind != Kind::Split) {
        settle(bucket, copied, positions, keys, below);
        continue;
      }
      const std::size_t n = bucket.last - bucket.first;
      if (!select(bucket.min, bucket.max, bucket.begin, positions.subspan(bucket.first, n),
                  keys.subspan(bucket.first, n), below.subspan(bucket.first, n))) {
        return false;
      }
    }
    return true;
  }

  std::span<const double> values_;
  std::size_t passes_ = 0;
};

// The boundaries of `numeric_bin_boundaries` without sorting the column; absent when the column
// is left to the sort (short columns, rank bins over more distinct values than are counted, long
// columns, columns whose selection runs out of passes, and columns whose quantile bins leave one
// empty).
std::optional<std::vector<NumericBinBoundary>> boundaries_without_sort(std::span<const double> values,
                                                                       NumericBins bins) {
  std::size_t n = 0;
  DistinctKeys distinct_keys;
  bool counted = true;
  std::vector<std::size_t> group_counts(PositionSelector::kGroups, 0);
  for (const double value : values) {
    if (std::isnan(value)) continue;
    const std::uint64_t key = unsigned_order_key(value);
    ++n;
    ++group_counts[PositionSelector::group_of(key)];
    counted = counted && distinct_keys.add(key);
  }
  std::vector<NumericBinBoundary> boundaries;
  if (n == 0) {
    return boundaries;
  }
  if (counted) {
    const std::vector<std::pair<std::uint64_t, std::size_t>> runs = distinct_keys.ascending();
    std::vector<std::size_t> starts(runs.size());
    for (std::size_t rank = 1; rank < runs.size(); ++rank) {
      starts[rank] = starts[rank - 1] + runs[rank - 1].second;
    }
    const std::vector<std::uint16_t> bin_of = run_bins(bins, starts, n);
    for (std::size_t rank = 0; rank < runs.size(); ++rank) {
      add_boundary(boundaries, bin_of[rank], value_of_unsigned_order_key(runs[rank].first));
    }
    return boundaries;
  }
  // More distinct values than counted: only quantile bins are found by position.
  if (!bins.is_auto() || n < kSelectionMinimum || n > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  // Position i is in bin i * bins / n, so bin b's positions are [first(b), first(b + 1)). A bin
  // occurs when a run starts among its positions; then its largest value is the one at its last
  // position, and that value's run starts there (no earlier run reaches into the bin).
  const std::size_t bin_count = bin_count_of(bins, n, kCountedDistinct + 1);
  auto first = [&](std::size_t bin) { return (bin * n + bin_count - 1) / bin_count; };
  std::vector<std::size_t> last_positions(bin_count);
  for (std::size_t bin = 0; bin < bin_count; ++bin) last_positions[bin] = first(bin + 1) - 1;
  std::vector<std::uint64_t> keys(bin_count);
  std::vector<std::size_t> below(bin_count);
  if (!PositionSelector(values).select_spread(group_counts, n, last_positions, keys, below)) {
    return std::nullopt;
  }
  for (std::size_t bin = 0; bin < bin_count; ++bin) {
    // An empty bin beside bins of several values is mended from the runs, which the sort gives.
    if (below[bin] < first(bin)) {
      return std::nullopt;
    }
    boundaries.push_back({static_cast<std::uint16_t>(bin), value_of_unsigned_order_key(keys[bin])});
  }
  return boundaries;
}

template <class T>
std::vector<NumericBinBoundary> write_bins(std::span<const double> values, NumericBins bins, std::span<T> out) {
  VELTRANE_CHECK(out.size() == values.size(), "bin output does not match the column length");
  const std::uint16_t missing_bin = bins.missing_bin();
  VELTRANE_CHECK(missing_bin <= std::numeric_limits<T>::max(), "missing bin does not fit the bin width");
  // Bins are monotone in the values, so the column's own boundaries give every value its bin.
  std::vector<NumericBinBoundary> boundaries = numeric_bin_boundaries(values, bins);
  BinLookup(boundaries, missing_bin).bin_column(values, out);
  return boundaries;
}

}  // namespace

bool is_binary_value(double value) { return binary_code(value).has_value(); }

bool is_binary_column(std::span<const double> values) {
  return std::ranges::all_of(values, is_binary_value);
}

std::vector<std::uint16_t> numeric_bins(std::span<const double> values, NumericBins bins) {
  std::vector<std::uint16_t> out(values.size());
  write_bins<std::uint16_t>(values, bins, out);
  return out;
}

std::vector<NumericBinBoundary> write_numeric_bins(std::span<const double> values, NumericBins bins,
                                                   std::span<std::uint8_t> out) {
  return write_bins(values, bins, out);
}

std::vector<NumericBinBoundary> write_numeric_bins(std::span<const double> values, NumericBins bins,
                                                   std::span<std::uint16_t> out) {
  return write_bins(values, bins, out);
}

std::vector<NumericBinBoundary> numeric_bin_boundaries(std::span<const double> values, NumericBins bins) {
  if (std::optional<std::vector<NumericBinBoundary>> found = boundaries_without_sort(values, bins)) {
    return std::move(*found);
  }
  std::vector<NumericBinBoundary> boundaries;
  const std::vector<std::uint64_t> sorted = sorted_present_keys(values);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i == 0 || sorted[i] != sorted[i - 1]) starts.push_back(i);
  }
  const std::vector<std::uint16_t> bin_of = run_bins(bins, starts, sorted.size());
  for (std::size_t run = 0; run < starts.size(); ++run) {
    add_boundary(boundaries, bin_of[run], value_of_unsigned_order_key(sorted[starts[run]]));
  }
  return boundaries;
}

std::uint16_t bin_for_value(std::span<const NumericBinBoundary> boundaries, double value, std::uint16_t missing_bin) {
  if (std::isnan(value)) {
    return missing_bin;
  }
  if (boundaries.empty()) {
    return 0;
  }
  // Total order, so -0.0 and +0.0 land in the bins they were trained in.
  const auto it = std::ranges::partition_point(
      boundaries, [value](const NumericBinBoundary& boundary) { return support::total_less(boundary.upper_bound, value); });
  return it == boundaries.end() ? boundaries.back().bin : it->bin;
}

BinLookup::BinLookup(std::span<const NumericBinBoundary> boundaries, std::uint16_t missing_bin)
    : missing_bin_(missing_bin) {
  keys_.reserve(boundaries.size());
  bins_.reserve(boundaries.size());
  for (const NumericBinBoundary& boundary : boundaries) {
    keys_.push_back(support::total_order_key(boundary.upper_bound));
    bins_.push_back(boundary.bin);
  }
}

std::vector<std::uint16_t> bin_values(std::span<const NumericBinBoundary> boundaries, std::span<const double> values,
                                      std::uint16_t missing_bin) {
  std::vector<std::uint16_t> out(values.size());
  BinLookup(boundaries, missing_bin).bin_column(values, std::span<std::uint16_t>(out));
  return out;
}

namespace {

// Keeps, per bin, the largest value seen in the total order.
class LargestPerBin {
 public:
  void add(std::uint16_t bin, double value) {
    if (bin >= keys_.size()) {
      keys_.resize(std::size_t{bin} + 1, kNone);
      values_.resize(std::size_t{bin} + 1);
    }
    const std::int64_t key = support::total_order_key(value);
    if (keys_[bin] == kNone || keys_[bin] < key) {
      keys_[bin] = key;
      values_[bin] = value;
    }
  }

  std::vector<NumericBinBoundary> boundaries() const {
    std::vector<NumericBinBoundary> out;
    for (std::size_t bin = 0; bin < keys_.size(); ++bin) {
      if (keys_[bin] != kNone) {
        out.push_back({static_cast<std::uint16_t>(bin), values_[bin]});
      }
    }
    return out;
  }

 private:
  // Only a negative NaN maps to this key, and NaN values are never added.
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  std::vector<std::int64_t> keys_;
  std::vector<double> values_;
};

template <class Bin>
void add_stored_column(std::span<const double> values, std::span<const Bin> bins, LargestPerBin& largest) {
  for (std::size_t row = 0; row < values.size(); ++row) {
    if (!std::isnan(values[row])) {
      largest.add(bins[row], values[row]);
    }
  }
}

// The same over the rows a row view selects; every position lies inside both arrays.
template <class Bin>
void add_selected_rows(std::span<const double> values, std::span<const Bin> bins,
                       std::span<const std::size_t> positions, LargestPerBin& largest) {
  for (const std::size_t position : positions) {
    if (!std::isnan(values[position])) {
      largest.add(bins[position], values[position]);
    }
  }
}

// The stored path for a row view: its selected table's raw values and bins, read through the
// selected rows. False when either array is missing or too short.
bool add_selection(const TableAccess& table, std::size_t feature, LargestPerBin& largest) {
  const std::optional<RowSelection> selection = table.row_selection();
  if (!selection.has_value()) {
    return false;
  }
  const std::span<const double> values = selection->table->numeric_feature_values(feature);
  const BinnedColumnStorage storage = binned_column_storage(table, feature);
  if (storage.positions.empty() || values.size() < selection->table->n_rows()) {
    return false;
  }
  if (storage.data.layout == BinnedColumnData::Layout::U8) {
    add_selected_rows(values, storage.data.u8, storage.positions, largest);
    return true;
  }
  if (storage.data.layout == BinnedColumnData::Layout::U16) {
    add_selected_rows(values, storage.data.u16, storage.positions, largest);
    return true;
  }
  return false;
}

}  // namespace

std::vector<NumericBinBoundary> binned_column_boundaries(const TableAccess& table, std::size_t feature) {
  VELTRANE_CHECK(feature < table.n_features(), "feature index outside the table");
  // The largest raw value of every bin; bins are monotone in the values, so ascending bins have
  // ascending upper bounds.
  if (const std::optional<std::span<const NumericBinBoundary>> stored = table.stored_bin_boundaries(feature)) {
    return {stored->begin(), stored->end()};
  }
  LargestPerBin largest;
  const std::size_t n_rows = table.n_rows();
  const std::span<const double> values = table.numeric_feature_values(feature);
  const BinnedColumnData bins = table.binned_column_data(feature);
  if (values.size() == n_rows && bins.layout == BinnedColumnData::Layout::U8 && bins.u8.size() == n_rows) {
    add_stored_column(values, bins.u8, largest);
  } else if (values.size() == n_rows && bins.layout == BinnedColumnData::Layout::U16 && bins.u16.size() == n_rows) {
    add_stored_column(values, bins.u16, largest);
  } else if (!add_selection(table, feature, largest)) {
    for (std::size_t row = 0; row < n_rows; ++row) {
      const double value = table.feature_value(feature, row);
      if (!std::isnan(value)) {
        largest.add(table.binned_value(feature, row), value);
      }
    }
  }
  return largest.boundaries();
}

}  // namespace veltrane::data
