#pragma once

// The few best of a pair's oblique choices, picked from all their gains at once. A sweep emits a
// choice per threshold, and its gains rise and fall smoothly along the projections, so a keeper fed
// one choice at a time replaces its worst entry at nearly every step while the gains climb.
// Selecting from the whole list costs a pass or two over the gains instead.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/split_choice.h"

namespace veltrane::tree {

// The largest of each run of `block` values (the last run may be shorter), in order, into `best`:
// where a cut among many values is placed, the runs' largest stand for them.
template <class T>
void block_maxima(std::span<const T> values, std::size_t block, std::vector<T>& best) {
  const std::size_t n = values.size();
  best.resize((n + block - 1) / block);
  for (std::size_t b = 0; b < best.size(); ++b) {
    const std::size_t begin = b * block;
    const std::size_t end = std::min(n, begin + block);
    T top = values[begin];
    for (std::size_t i = begin + 1; i < end; ++i) {
      top = values[i] > top ? values[i] : top;
    }
    best[b] = top;
  }
}

// Working space of `select_best_gains`, kept by a caller that selects for many pairs.
struct GainSelectionBuffers {
  std::vector<std::int64_t> keys;
  std::vector<std::int64_t> block_best;
  std::vector<std::uint32_t> candidates;
  std::vector<double> values;
};

// Of `gains` (one per choice, in emission order), the indices of the `keep` best in the order of
// `ChoiceKey` (the higher gain first in the IEEE total order, the earlier on equal gains), ascending
// into `kept`, and the key of the best one left out, none when every choice is kept: exactly what a
// `BestChoiceKeeper` of `keep` offered the same gains in turn keeps and leaves out.
std::optional<ChoiceKey> select_best_gains(std::span<const double> gains, std::size_t keep,
                                           std::vector<std::uint32_t>& kept, GainSelectionBuffers& buffers);

// The same where only some choices have a known gain: `positions` (ascending) are their places in
// the pair's emission order; the kept entries are indices into `gains`, and the left-out key carries
// the position.
std::optional<ChoiceKey> select_best_gains_at(std::span<const double> gains, std::span<const std::uint32_t> positions,
                                              std::size_t keep, std::vector<std::uint32_t>& kept,
                                              GainSelectionBuffers& buffers);

// The `k`-th largest of `values` (1 <= k <= their count, none of them NaN), as a descending sort by
// `>` would place it; `buffers` is working space.
double kth_largest(std::span<const double> values, std::size_t k, GainSelectionBuffers& buffers);

}  // namespace veltrane::tree
