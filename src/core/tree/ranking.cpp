#include "core/tree/ranking.h"

#include <string>

#include "support/check.h"

namespace veltrane::tree {

std::size_t lookahead_beam_width(const DecisionTreeOptions& options) {
  return options.builder == core::TreeBuilder::Beam ? options.beam_width : 1;
}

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

}  // namespace veltrane::tree
