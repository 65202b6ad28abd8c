#include "core/tree/oblique_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/tree/split_choice.h"

namespace veltrane::tree {
namespace {

// What a keeper offered the gains in turn keeps (positions, ascending) and leaves out.
struct Kept {
  std::vector<std::size_t> positions;
  std::optional<ChoiceKey> left_out;
};

Kept keeper_of(const std::vector<double>& gains, const std::vector<std::uint32_t>& places, std::size_t keep) {
  BestChoiceKeeper<std::size_t> keeper(keep);
  std::size_t place = 0;
  for (std::size_t i = 0; i < gains.size(); ++i) {
    const std::size_t at = places.empty() ? i : places[i];
    while (place < at) {
      // Places without a gain here are passed over far below every gain.
      keeper.pass_over(-1e300);
      ++place;
    }
    keeper.offer(gains[i], i);
    ++place;
  }
  KeptChoices<std::size_t> kept = std::move(keeper).finish();
  return {kept.choices, kept.left_out};
}

// Gains shaped as sweeps give them (a smooth rise and fall, plateaus, exact ties across the cut,
// -0.0 against +0.0) and a few lengths around the block size; each selection must be the keeper's.
TEST(SelectBestGains, SameAsAKeeperOfferedTheGainsInTurn) {
  struct Case {
    const char* name;
    std::vector<double> gains;
  };
  const auto curve = [](std::size_t n, double peak) {
    std::vector<double> gains(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double x = static_cast<double>(i) - peak;
      gains[i] = 0.25 - x * x * 1e-4;
    }
    return gains;
  };
  std::vector<double> two_peaks = curve(300, 80.0);
  for (std::size_t i = 150; i < 300; ++i) {
    two_peaks[i] = two_peaks[i - 150];  // the same gains again later: ties go to the earlier
  }
  std::vector<double> steps(200);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i] = static_cast<double>((i * 7) % 5) * 0.125;  // five values, many ties
  }
  const Case cases[] = {
      {"empty", {}},
      {"one", {0.5}},
      {"below one block", {0.1, 0.3, 0.2, 0.3, -0.5}},
      {"zeros of both signs", {0.0, -0.0, 0.0, -0.0, -0.0, 0.0, 0.0, -0.0, 0.0, -0.0, -0.0, 0.0, 0.0, -0.0, 0.0, -0.0,
                               -0.0, 0.0, 0.0, -0.0, -0.0, 0.0, 0.0, -0.0}},
      {"rising", curve(97, 200.0)},
      {"peak in the middle", curve(1000, 613.5)},
      {"two equal peaks", two_peaks},
      {"plateau", std::vector<double>(150, 0.125)},
      {"steps", steps},
  };
  GainSelectionBuffers buffers;
  std::vector<std::uint32_t> kept;
  for (const Case& c : cases) {
    for (const std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{9}, std::size_t{40},
                                   std::size_t{5000}}) {
      SCOPED_TRACE(std::string(c.name) + ", keep " + std::to_string(keep));
      const Kept expected = keeper_of(c.gains, {}, keep);
      const std::optional<ChoiceKey> left_out = select_best_gains(c.gains, keep, kept, buffers);
      EXPECT_EQ(std::vector<std::size_t>(kept.begin(), kept.end()), expected.positions);
      EXPECT_EQ(left_out, expected.left_out);
      ASSERT_EQ(left_out.has_value(), expected.left_out.has_value());
      if (left_out.has_value()) {
        // The same bits, so -0.0 is not taken for +0.0.
        EXPECT_EQ(std::signbit(left_out->score), std::signbit(expected.left_out->score));
      }

      // The same gains at places spread out among the choices: ties and the left-out key go by place.
      std::vector<std::uint32_t> places(c.gains.size());
      for (std::size_t i = 0; i < places.size(); ++i) {
        places[i] = static_cast<std::uint32_t>(3 * i + i % 2);
      }
      const Kept expected_at = keeper_of(c.gains, places, keep);
      const std::optional<ChoiceKey> left_out_at = select_best_gains_at(c.gains, places, keep, kept, buffers);
      EXPECT_EQ(std::vector<std::size_t>(kept.begin(), kept.end()), expected_at.positions);
      if (expected_at.left_out.has_value() && expected_at.left_out->score == -1e300) {
        continue;  // the keeper's best left-out entry is a passed-over place without a gain
      }
      EXPECT_EQ(left_out_at, expected_at.left_out);
    }
  }
}

// The k-th largest as a descending sort places it, for lengths below and above a few blocks, with
// repeated values straddling k.
TEST(KthLargest, AsADescendingSortPlacesIt) {
  std::vector<std::vector<double>> lists = {{2.5}, {1.0, 3.0, 2.0}, std::vector<double>(40, 0.75)};
  std::vector<double> wave(500);
  for (std::size_t i = 0; i < wave.size(); ++i) {
    wave[i] = std::sin(static_cast<double>(i) * 0.05) + static_cast<double>(i % 3) * 0.25;
  }
  lists.push_back(wave);
  std::vector<double> ties(300);
  for (std::size_t i = 0; i < ties.size(); ++i) {
    ties[i] = static_cast<double>((i * 11) % 7);
  }
  lists.push_back(ties);
  GainSelectionBuffers buffers;
  for (const std::vector<double>& values : lists) {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    for (std::size_t k = 1; k <= values.size(); k += 1 + k / 4) {
      EXPECT_EQ(kth_largest(values, k, buffers), sorted[k - 1]) << values.size() << " values, k " << k;
    }
  }
}

}  // namespace
}  // namespace veltrane::tree
