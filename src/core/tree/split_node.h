#pragma once

// The split records of the trained trees, shared by the classification and regression trees: where
// a binary or oblique split node sends a row, its children and training statistics, and a payload
// that each tree kind chooses (class counts, or a prediction per target); and an oblivious level.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace veltrane::tree {

// Where a row whose split feature is missing goes at a binary split. Node: the row stops at the
// split node and takes that node's own prediction.
enum class MissingBranchDirection : std::uint8_t { Left = 0, Right = 1, Node = 2 };

// "Left", "Right", "Node".
std::string_view missing_branch_direction_name(MissingBranchDirection direction);

// One binned column at a threshold: bins at most `threshold_bin` go left.
template <class Payload>
struct BinarySplitNode {
  std::size_t feature_index = 0;
  std::uint16_t threshold_bin = 0;
  MissingBranchDirection missing_direction = MissingBranchDirection::Node;
  std::size_t left_child = 0;
  std::size_t right_child = 0;
  std::size_t sample_count = 0;
  double impurity = 0.0;
  double gain = 0.0;
  Payload payload{};
  bool operator==(const BinarySplitNode&) const = default;
};

// Two features; a row goes left when the weighted sum of its raw values is at most `threshold`.
template <class Payload>
struct ObliqueSplitNode {
  std::vector<std::size_t> feature_indices{};
  std::vector<double> weights{};
  std::vector<MissingBranchDirection> missing_directions{};  // one per feature
  double threshold = 0.0;
  std::size_t left_child = 0;
  std::size_t right_child = 0;
  std::size_t sample_count = 0;
  double impurity = 0.0;
  double gain = 0.0;
  Payload payload{};
  bool operator==(const ObliqueSplitNode&) const = default;
};

// One level of an oblivious tree: bins at most `threshold_bin` give bit 0. Levels compare bins only,
// so there is no missing-value direction: a missing value takes the greater side.
struct ObliviousSplit {
  std::size_t feature_index = 0;
  std::uint16_t threshold_bin = 0;
  std::size_t sample_count = 0;  // every row of the tree: each level sees them all
  double impurity = 0.0;
  double gain = 0.0;
  bool operator==(const ObliviousSplit&) const = default;
};

// What a split node records beside its split and payload: its children, the training rows that
// reached it and its own impurity (the gain comes with the split).
struct SplitNodeStats {
  std::size_t left_child = 0;
  std::size_t right_child = 0;
  std::size_t sample_count = 0;
  double impurity = 0.0;
};

}  // namespace veltrane::tree
