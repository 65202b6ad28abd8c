/*
 * Derives a node's ranking settings from the tree options: the beam width, the ranking limits of
 * each builder, and how many of the best choices by gain a ranking can read. The three functions
 * read only their arguments and keep no state.
 */
#include "core/tree/ranking.h"

#include <algorithm>
#include <limits>
#include <string>
#include <variant>

#include "support/check.h"

namespace veltrane::tree {

std::size_t lookahead_beam_width(const DecisionTreeOptions& options) {
  return options.builder == core::TreeBuilder::Beam ? options.beam_width : 1;
}

// Optimal is the only case with limited false: it bounds the lookahead by max_depth and looks
// ahead at all choice_count choices.
RankingLimits ranking_limits_for_builder(const DecisionTreeOptions& options, std::size_t choice_count) {
  switch (options.builder) {
    case core::TreeBuilder::Greedy:
      return {true, 1, options.lookahead_weight, 1, options.lookahead_top_k};
    case core::TreeBuilder::Lookahead:
      return {true, options.lookahead_depth, options.lookahead_weight, 1, options.lookahead_top_k};
    case core::TreeBuilder::Beam:
      return {true, options.lookahead_depth, options.lookahead_weight, options.beam_width, options.lookahead_top_k};
    case core::TreeBuilder::Optimal:
      return {false, options.max_depth, 1.0, 1, choice_count};
  }
  VELTRANE_CHECK(false, "unknown tree builder " + std::to_string(static_cast<int>(options.builder)));
  return {};
}

std::optional<std::size_t> ranked_choice_budget(const DecisionTreeOptions& options, bool limited, std::size_t top) {
  const auto* top_n = std::get_if<core::CanaryFilter::TopN>(&options.canary_filter.value);
  if (!limited || top_n == nullptr) {
    return std::nullopt;
  }
  // A top-n filter with n of 0 still counts as inspecting one choice.
  const std::size_t inspected = std::max<std::size_t>(top_n->n, 1);
  // The greedy builder looks at its own level only: a looked-ahead choice ranks by its gain, so the
  // ranking reads no further down the gains than the filter does.
  const std::size_t looked = options.builder == core::TreeBuilder::Greedy ? 0 : top;
  // If the sum would wrap, no bound is returned, so every choice is read instead of too few.
  if (looked > std::numeric_limits<std::size_t>::max() - inspected) {
    return std::nullopt;
  }
  // For example, lookahead with top 5 and n 3 gives 8, while greedy with n 3 gives 3.
  return looked + inspected;
}

}  // namespace veltrane::tree
