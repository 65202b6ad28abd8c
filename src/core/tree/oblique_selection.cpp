#include "core/tree/oblique_selection.h"

#include <algorithm>
#include <functional>

#include "support/float_order.h"

namespace veltrane::tree {

namespace {

// Gains per block whose best one stands for the block when the cut is placed.
constexpr std::size_t kSelectionBlock = 8;

std::optional<ChoiceKey> select(std::span<const double> gains, std::span<const std::uint32_t> positions,
                                std::size_t keep, std::vector<std::uint32_t>& kept, GainSelectionBuffers& buffers) {
  const std::size_t n = gains.size();
  const auto position_of = [&](std::uint32_t index) -> std::size_t {
    return positions.empty() ? index : positions[index];
  };
  kept.clear();
  if (n <= keep) {
    for (std::size_t i = 0; i < n; ++i) {
      kept.push_back(static_cast<std::uint32_t>(i));
    }
    return std::nullopt;
  }
  std::vector<std::int64_t>& keys = buffers.keys;
  keys.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = support::total_order_key(gains[i]);
  }
  // Candidates: every choice whose key reaches the (keep + 1)-th best of the blocks' best keys.
  // At least keep + 1 choices do (each of those blocks' best), so the keep best and the best one
  // after them are all candidates; the others rank after keep + 1 candidates.
  std::vector<std::uint32_t>& candidates = buffers.candidates;
  candidates.clear();
  const std::size_t blocks = (n + kSelectionBlock - 1) / kSelectionBlock;
  if (blocks > keep + 1) {
    std::vector<std::int64_t>& block_best = buffers.block_best;
    block_maxima(std::span<const std::int64_t>(keys), kSelectionBlock, block_best);
    std::nth_element(block_best.begin(), block_best.begin() + static_cast<std::ptrdiff_t>(keep), block_best.end(),
                     std::greater<>());
    const std::int64_t cut = block_best[keep];
    for (std::size_t i = 0; i < n; ++i) {
      if (keys[i] >= cut) {
        candidates.push_back(static_cast<std::uint32_t>(i));
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      candidates.push_back(static_cast<std::uint32_t>(i));
    }
  }
  // The higher key first, the earlier index on equal keys: a strict order, so the first keep + 1
  // are those of the keeper whatever the algorithm.
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    return keys[a] > keys[b] || (keys[a] == keys[b] && a < b);
  };
  const auto next = candidates.begin() + static_cast<std::ptrdiff_t>(keep);
  std::nth_element(candidates.begin(), next, candidates.end(), before);
  // nth_element leaves the keep best in front of the (keep + 1)-th, in no particular order.
  const std::uint32_t left_out = *next;
  kept.assign(candidates.begin(), next);
  std::sort(kept.begin(), kept.end());
  return ChoiceKey{gains[left_out], position_of(left_out)};
}

}  // namespace

std::optional<ChoiceKey> select_best_gains(std::span<const double> gains, std::size_t keep,
                                           std::vector<std::uint32_t>& kept, GainSelectionBuffers& buffers) {
  return select(gains, {}, keep, kept, buffers);
}

std::optional<ChoiceKey> select_best_gains_at(std::span<const double> gains, std::span<const std::uint32_t> positions,
                                              std::size_t keep, std::vector<std::uint32_t>& kept,
                                              GainSelectionBuffers& buffers) {
  return select(gains, positions, keep, kept, buffers);
}

double kth_largest(std::span<const double> values, std::size_t k, GainSelectionBuffers& buffers) {
  const std::size_t n = values.size();
  std::vector<double>& candidates = buffers.values;
  candidates.clear();
  const std::size_t blocks = (n + kSelectionBlock - 1) / kSelectionBlock;
  if (blocks > k) {
    // The k-th largest of the blocks' largest values: k values reach it, so the k-th largest of all
    // does too, and it is the k-th largest of the values that reach it.
    block_maxima(values, kSelectionBlock, candidates);
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k - 1), candidates.end(),
                     std::greater<>());
    const double reached = candidates[k - 1];
    candidates.clear();
    for (const double value : values) {
      if (value >= reached) {
        candidates.push_back(value);
      }
    }
  } else {
    candidates.assign(values.begin(), values.end());
  }
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k - 1), candidates.end(),
                   std::greater<>());
  return candidates[k - 1];
}

}  // namespace veltrane::tree
