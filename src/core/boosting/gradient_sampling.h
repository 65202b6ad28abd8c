#pragma once

// Gradient-based one-side sampling of a boosting stage: the rows with the largest absolute
// gradients are kept as they are, and a seeded share of the others is drawn and amplified so that
// the stage's gradient sums stay unbiased.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/pool.h"

namespace veltrane::boosting {

inline constexpr std::uint64_t kGradientSamplingSalt = 0x5D1781ED3ECB4F0FULL;

// The rows a stage's learner sees, with their gradients and hessians in the same order: the kept
// top rows (largest |g| first, equal values by row ascending) followed by the drawn other rows in
// drawn order, whose gradients and hessians are multiplied by (1 - top) / other.
struct StageSample {
  std::vector<std::size_t> rows;
  std::vector<double> gradients;
  std::vector<double> hessians;
};

// One rank of a stage row. The key is g's bit pattern with every bit but the sign flipped: its low
// 63 bits ascend as |g| descends, and it gives g back.
struct RankedRow {
  std::uint64_t key = 0;
  std::size_t row = 0;
};

// Draws the samples of the stages of one training run. Its buffers grow to the largest stage once
// and are reused by every later stage; a sample depends only on the arguments of `sample`.
class GradientSampler {
 public:
  // `stage_rows` lists rows of the full table (repeats allowed); `gradients` and `hessians` hold
  // one value per row of the full table. The fractions have been checked: top in (0, 1], other
  // in [0, 1) with top + other <= 1. The draw uses a generator seeded with
  // `stage_seed ^ kGradientSamplingSalt`. The work is split on `pool` when it is not null; the
  // sample is the same either way.
  StageSample sample(std::span<const std::size_t> stage_rows, std::span<const double> gradients,
                     std::span<const double> hessians, double top_fraction, double other_fraction,
                     std::uint64_t stage_seed, support::Pool* pool);

  // Draws the random part of a later sample of `m` stage rows ahead of it, into buffers of its own:
  // the draw needs no gradient, so it can run beside other work, a `sample` included. After
  // `take_drawn` (called when no draw runs), the next `sample` with the same row count, fractions
  // and seed takes it; any other draws anew.
  void draw(std::size_t m, double top_fraction, double other_fraction, std::uint64_t stage_seed);
  void take_drawn();

  // Reads the keys of the next sample while its gradients are made, so that the sample need not
  // read them once more. `stage_rows` must be the rows 0..n-1 in order (a list first seen here is
  // checked). After `begin_key_scan` (called when no sample runs), `scan_keys(begin, end,
  // gradients)` takes each chunk of `support::kRowChunk` rows from a multiple of it, as the
  // gradients of those rows are made (chunks may be scanned at once on different threads). The next
  // `sample` takes the scan when it is given the same list and every chunk was scanned; it drops it
  // in any case. Scanning never changes a sample.
  void begin_key_scan(std::span<const std::size_t> stage_rows);
  void scan_keys(std::size_t begin, std::size_t end, std::span<const double> gradients);

  // Takes back the lists of a sample its stage is done with (its rows, gradients and hessians): the
  // next sample writes over them instead of clearing lists of its own.
  void recycle(StageSample&& sample);

 private:
  // The keys of one chunk of rows: their bits set in any and in all, once it was scanned.
  struct ScannedChunk {
    std::uint64_t any_set = 0;
    std::uint64_t all_set = 0;
    bool scanned = false;
  };
  struct KeyScan {
    const std::size_t* rows = nullptr;  // the stage rows the scan is for; null when none is open
    std::size_t n = 0;
    std::optional<unsigned> shift;  // the group digit counted, if any
    std::vector<ScannedChunk> chunks;
    // The count of each group at that digit, kGroups per chunk (32 bits, as a chunk is small).
    std::vector<std::uint32_t> counts;
  };

  struct DrawnFor {
    std::size_t m = 0;
    double top_fraction = 0.0;
    double other_fraction = 0.0;
    std::uint64_t stage_seed = 0;
    bool operator==(const DrawnFor&) const = default;
  };

  // The varying key bits of the stage rows, from the open scan when it covers them (and the counts
  // by the last stage's group digit, in `counts_`); nothing when it does not. Closes the scan.
  std::optional<std::uint64_t> take_scan(std::span<const std::size_t> stage_rows, std::span<const double> gradients,
                                         std::span<const double> hessians, support::Pool* pool);

  std::optional<DrawnFor> drawn_for_;
  // What `draw` made, until `take_drawn` swaps it with the positions `sample` reads.
  std::optional<DrawnFor> next_drawn_for_;
  std::vector<std::uint32_t> next_narrow_positions_;
  std::vector<std::size_t> next_wide_positions_;
  std::vector<RankedRow> grouped_;
  std::vector<std::uint32_t> narrow_positions_;
  std::vector<std::size_t> wide_positions_;
  std::vector<std::uint8_t> wanted_;
  std::vector<std::size_t> counts_;
  // The lowest bit of the last stage's group digit: the next stage counts its keys by it while it
  // finds their varying bits and counts again only when its own differs, so it spares a pass and
  // changes no sample.
  std::optional<unsigned> group_shift_;
  KeyScan scan_;
  std::vector<std::size_t> spare_rows_;
  std::vector<double> spare_gradients_;
  std::vector<double> spare_hessians_;
  // A stage-row list already found to be 0..n-1 in order.
  const std::size_t* identity_rows_ = nullptr;
  std::size_t identity_size_ = 0;
};

// A sample drawn by a sampler of its own.
StageSample sample_by_gradient(std::span<const std::size_t> stage_rows, std::span<const double> gradients,
                               std::span<const double> hessians, double top_fraction, double other_fraction,
                               std::uint64_t stage_seed, support::Pool* pool = nullptr);

// The number of top rows kept out of m: ceil(top * m), at least 1 and at most m.
std::size_t top_row_count(double top_fraction, std::size_t m);

// The number of other rows drawn from the `rest` rows below the top: min(ceil(other * rest), rest),
// 0 when `other_fraction` is 0.
std::size_t other_row_count(double other_fraction, std::size_t rest);

}  // namespace veltrane::boosting
