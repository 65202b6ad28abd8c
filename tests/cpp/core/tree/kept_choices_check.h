#pragma once

// Checks a kept oblique choice list against the full one it was kept from.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/tree/split_choice.h"

namespace veltrane::tree::testing {

// `kept` must hold, for each run of one pair in `full`, the `keep` best of that run by gain
// (descending, total order, the earlier on equal gains), in list order, with their positions in
// `full`; its count must be the full one, and every choice left out must rank at or after its
// `left_out` (exactly the best left-out one when `left_out_exact`).
inline void expect_best_of_each_pair(const std::vector<ObliqueSplitChoice>& full,
                                     const KeptChoices<ObliqueSplitChoice>& kept, std::size_t keep,
                                     bool left_out_exact) {
  std::vector<std::size_t> expected_positions;
  std::optional<ChoiceKey> best_left_out;
  for (std::size_t begin = 0; begin < full.size();) {
    std::size_t end = begin;
    while (end < full.size() && full[end].feature_indices == full[begin].feature_indices) {
      ++end;
    }
    std::vector<std::size_t> run;
    for (std::size_t i = begin; i < end; ++i) {
      run.push_back(i);
    }
    std::sort(run.begin(), run.end(), [&](std::size_t a, std::size_t b) {
      return ranks_before({full[a].gain, a}, {full[b].gain, b});
    });
    for (std::size_t r = 0; r < run.size(); ++r) {
      if (r < keep) {
        expected_positions.push_back(run[r]);
      } else {
        best_left_out = best_key(best_left_out, ChoiceKey{full[run[r]].gain, run[r]});
      }
    }
    begin = end;
  }
  std::sort(expected_positions.begin(), expected_positions.end());
  EXPECT_EQ(kept.full_count, full.size());
  EXPECT_EQ(kept.positions, expected_positions);
  ASSERT_EQ(kept.choices.size(), kept.positions.size());
  for (std::size_t i = 0; i < kept.choices.size() && i < expected_positions.size(); ++i) {
    EXPECT_EQ(kept.choices[i], full[expected_positions[i]]) << "kept choice " << i;
  }
  ASSERT_EQ(kept.left_out.has_value(), best_left_out.has_value());
  if (best_left_out.has_value()) {
    if (left_out_exact) {
      EXPECT_EQ(*kept.left_out, *best_left_out);
    } else {
      EXPECT_FALSE(ranks_before(*best_left_out, *kept.left_out));
    }
  }
}

}  // namespace veltrane::tree::testing
