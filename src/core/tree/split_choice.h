#pragma once

// The split choices every learner makes: the axis split of one binned column (also an oblivious
// level and a multi-target split), the two-feature split, the choice of a node tree that holds
// either kind, and the partition of a node's rows by a choice.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/tree/oblique.h"
#include "core/tree/shared.h"
#include "data/table_access.h"

namespace veltrane::tree {

// The split of one binned column at a threshold bin: rows with a bin at most `threshold_bin` go
// left; a binary column sends its false rows left and keeps threshold 0. Rows missing the feature
// follow `missing_direction`; Node sends them right while the tree grows (and stops them at the
// node when a trained tree predicts). An oblivious level keeps Node: it has no direction and
// sends missing values right by comparing bins.
struct BinarySplitChoice {
  std::size_t feature_index = 0;
  double gain = 0.0;
  std::uint16_t threshold_bin = 0;
  MissingBranchDirection missing_direction = MissingBranchDirection::Node;
  bool operator==(const BinarySplitChoice&) const = default;
};

// A two-feature split: w1*v1 + w2*v2 <= threshold goes left; a row missing one feature follows
// that feature's direction (both missing: see `partition_rows_for_oblique_split`).
struct ObliqueSplitChoice {
  FeaturePair feature_indices{};
  ObliqueWeights weights{};
  ObliqueMissingDirections missing_directions{};
  double threshold = 0.0;
  double gain = 0.0;
  bool operator==(const ObliqueSplitChoice&) const = default;
};

// A node tree's split choice of either kind.
struct StandardSplitChoice {
  std::variant<BinarySplitChoice, ObliqueSplitChoice> value;

  static StandardSplitChoice axis(const BinarySplitChoice& choice) { return {choice}; }
  static StandardSplitChoice oblique(const ObliqueSplitChoice& choice) { return {choice}; }
  const BinarySplitChoice* as_axis() const { return std::get_if<BinarySplitChoice>(&value); }
  const ObliqueSplitChoice* as_oblique() const { return std::get_if<ObliqueSplitChoice>(&value); }
  double gain() const;
  // The column whose canary status guards the choice: the axis feature, the pair's first feature.
  std::size_t guard_feature() const;
  bool operator==(const StandardSplitChoice&) const = default;
};

// The gain of a choice's own split, before any lookahead ranks it.
inline double base_score(const BinarySplitChoice& choice) { return choice.gain; }
inline double base_score(const StandardSplitChoice& choice) { return choice.gain(); }

// The column whose canary status guards a choice in the canary filter.
inline std::size_t guard_feature(const BinarySplitChoice& choice) { return choice.feature_index; }
inline std::size_t guard_feature(const StandardSplitChoice& choice) { return choice.guard_feature(); }

// Moves the rows that go left under the choice to the front of `rows`, in place, and returns their
// count. Missing rows of an axis split go right unless its direction is Left.
std::size_t partition_rows_for_choice(const data::TableAccess& table, const BinarySplitChoice& choice,
                                      std::span<std::size_t> rows);
std::size_t partition_rows_for_choice(const data::TableAccess& table, const StandardSplitChoice& choice,
                                      std::span<std::size_t> rows);

// A node's combined choice list: every axis choice in order, then, when `oblique` allows it and two
// or more candidate features are real, the oblique choices of the real pairs (a before b in
// candidate order) and then of their matched canary pairs. `collect(pairs)` gives the learner's
// oblique choices of a pair list, in pair order.
template <class CollectOblique>
std::vector<StandardSplitChoice> standard_split_choices(const data::TableAccess& table,
                                                        std::span<const BinarySplitChoice> axis_choices,
                                                        std::span<const std::size_t> candidate_features, bool oblique,
                                                        CollectOblique&& collect) {
  std::vector<StandardSplitChoice> choices;
  choices.reserve(axis_choices.size());
  for (const BinarySplitChoice& choice : axis_choices) {
    choices.push_back(StandardSplitChoice::axis(choice));
  }
  if (!oblique) {
    return choices;
  }
  const ObliqueCandidatePairs pairs = oblique_candidate_pairs(table, candidate_features);
  if (pairs.real.empty()) {
    return choices;
  }
  for (const std::span<const FeaturePair> list : {std::span<const FeaturePair>(pairs.real),
                                                  std::span<const FeaturePair>(pairs.canary)}) {
    for (const ObliqueSplitChoice& choice : collect(list)) {
      choices.push_back(StandardSplitChoice::oblique(choice));
    }
  }
  return choices;
}

}  // namespace veltrane::tree
