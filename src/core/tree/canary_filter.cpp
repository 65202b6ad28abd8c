/*
 * Counts how many ranked candidates the canary filter inspects and orders candidate positions by
 * score, descending, in the IEEE total order, with equal scores kept in index order. The ranking
 * limited to a count switches between a full stable sort and nth_element followed by a sort of the
 * prefix, and both give the same first positions. top_score_positions turns that prefix into one
 * flag per position.
 */
#include "core/tree/canary_filter.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numeric>
#include <type_traits>
#include <variant>

#include "support/float_order.h"

namespace veltrane::tree {

std::size_t canary_filter_inspected_count(const core::CanaryFilter& filter, std::size_t candidates) {
  if (candidates == 0) {
    return 0;
  }
  const std::size_t requested = std::visit(
      [&](const auto& form) -> std::size_t {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, core::CanaryFilter::TopN>) {
          return form.n;
        } else {
          // ceil(f * m) converted with saturation: NaN and negative values give 0, values beyond
          // the integer range its maximum.
          const double wanted = std::ceil(form.fraction * static_cast<double>(candidates));
          if (!(wanted > 0.0)) {
            return 0;
          }
          if (wanted >= 18446744073709551616.0) {
            return std::numeric_limits<std::size_t>::max();
          }
          return static_cast<std::size_t>(wanted);
        }
      },
      filter.value);
  // The count is clamped to [1, candidates]. TopN 0 gives 1. A fraction of 0.25 over 10 candidates
  // gives ceil(2.5) = 3. TopN 50 over 10 candidates gives 10.
  return std::min(std::max<std::size_t>(requested, 1), candidates);
}

std::vector<std::size_t> rank_positions_by_score(std::span<const double> scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return support::total_less(scores[b], scores[a]); });
  return order;
}

std::vector<std::size_t> rank_positions_by_score(std::span<const double> scores, std::size_t count) {
  // A partial sort of a small prefix beats the full stable sort; the index breaks ties, which makes
  // the comparison a strict total order whose first `count` are exactly the stable sort's.
  if (count >= scores.size() / 4) {
    std::vector<std::size_t> order = rank_positions_by_score(scores);
    order.resize(std::min(count, order.size()));
    return order;
  }
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto before = [&](std::size_t a, std::size_t b) {
    const std::strong_ordering by_score = support::total_cmp(scores[b], scores[a]);
    return by_score < 0 || (by_score == 0 && a < b);
  };
  const auto middle = order.begin() + static_cast<std::ptrdiff_t>(count);
  std::nth_element(order.begin(), middle, order.end(), before);
  std::sort(order.begin(), middle, before);
  order.resize(count);
  return order;
}

std::vector<bool> top_score_positions(std::span<const double> scores, std::size_t count) {
  const std::vector<std::size_t> order = rank_positions_by_score(scores, count);
  std::vector<bool> in_top(scores.size(), false);
  // order can be shorter than count when count exceeds the number of scores.
  for (std::size_t i = 0; i < std::min(count, order.size()); ++i) {
    in_top[order[i]] = true;
  }
  return in_top;
}

}  // namespace veltrane::tree
