#pragma once

// How a row travels through a trained tree, shared by the classification and regression trees:
// the routing at a binary or oblique split, the bounded walk over a node arena and the leaf index
// of an oblivious tree. The node and split records are each tree's own; these templates read only
// the fields the two trees have in common.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/tree/oblique.h"
#include "core/tree/split_node.h"
#include "data/table_access.h"
#include "support/check.h"

namespace veltrane::tree {

// The child a missing-value direction sends a row to; none for Node, where the row stops.
inline std::optional<std::size_t> child_for_missing_direction(MissingBranchDirection direction, std::size_t left,
                                                              std::size_t right) {
  switch (direction) {
    case MissingBranchDirection::Left:
      return left;
    case MissingBranchDirection::Right:
      return right;
    case MissingBranchDirection::Node:
      return std::nullopt;
  }
  VELTRANE_CHECK(false, "unknown missing-value direction");
  return std::nullopt;
}

// The next node of a row at an axis split (bins at most `threshold_bin` go left); a missing
// value follows the split's missing direction. None: the row stops at the split.
template <class BinarySplit>
std::optional<std::size_t> route_binary_split(const BinarySplit& split, const data::TableAccess& table,
                                              std::size_t row) {
  if (table.is_missing(split.feature_index, row)) {
    return child_for_missing_direction(split.missing_direction, split.left_child, split.right_child);
  }
  return table.binned_value(split.feature_index, row) <= split.threshold_bin ? split.left_child : split.right_child;
}

// The side a row takes at a two-feature split, from its two raw values and whether each is
// missing; the one rule of every walk over a trained or lowered tree, so that a model and its
// optimized form route every row alike. Only a missing value (NaN, or a binary feature's missing
// code, as the table reports it) is missing: infinite values take part in the projection. A row
// missing one feature follows that feature's direction; missing both, the feature with the larger
// absolute weight decides (the first on ties) unless either direction is Node. A complete row goes
// left when its projection, accumulated in feature order with each product rounded, is at most the
// threshold; a NaN projection fails that comparison and goes right, as in training's partition.
enum class ObliqueSide : std::uint8_t { Left, Right, Stop };

inline ObliqueSide oblique_side(bool first_missing, double first_value, bool second_missing, double second_value,
                                const ObliqueWeights& weights, const ObliqueMissingDirections& directions,
                                double threshold) {
  if (!first_missing && !second_missing) {
    double projection = -0.0;
    projection += weights[0] * first_value;
    projection += weights[1] * second_value;
    return projection <= threshold ? ObliqueSide::Left : ObliqueSide::Right;
  }
  MissingBranchDirection direction = MissingBranchDirection::Node;
  if (!second_missing) {
    direction = directions[0];
  } else if (!first_missing) {
    direction = directions[1];
  } else if (directions[0] != MissingBranchDirection::Node && directions[1] != MissingBranchDirection::Node) {
    direction = std::abs(weights[0]) >= std::abs(weights[1]) ? directions[0] : directions[1];
  }
  switch (direction) {
    case MissingBranchDirection::Left:
      return ObliqueSide::Left;
    case MissingBranchDirection::Right:
      return ObliqueSide::Right;
    case MissingBranchDirection::Node:
      return ObliqueSide::Stop;
  }
  VELTRANE_CHECK(false, "unknown missing-value direction");
  return ObliqueSide::Stop;
}

// The same for a row of a table: its raw values and missing flags read through the table.
inline ObliqueSide oblique_side_of_row(const data::TableAccess& table, std::size_t first_feature,
                                       std::size_t second_feature, const ObliqueWeights& weights,
                                       const ObliqueMissingDirections& directions, double threshold,
                                       std::size_t row) {
  const std::uint8_t mask = missing_mask_for_pair(table, FeaturePair{first_feature, second_feature}, row);
  const bool first_missing = (mask & kFirstFeatureMissing) != 0;
  const bool second_missing = (mask & kSecondFeatureMissing) != 0;
  return oblique_side(first_missing, first_missing ? 0.0 : table.feature_value(first_feature, row), second_missing,
                      second_missing ? 0.0 : table.feature_value(second_feature, row), weights, directions,
                      threshold);
}

// The next node of a row at a trained two-feature split (see `oblique_side`). None: the row stops
// at the split.
template <class ObliqueSplit>
std::optional<std::size_t> route_oblique_split(const ObliqueSplit& split, const data::TableAccess& table,
                                               std::size_t row) {
  VELTRANE_CHECK(split.feature_indices.size() == 2 && split.weights.size() == 2 &&
                     split.missing_directions.size() == 2,
                 "oblique split without exactly two features, weights and directions");
  const ObliqueWeights weights{split.weights[0], split.weights[1]};
  const ObliqueMissingDirections directions{split.missing_directions[0], split.missing_directions[1]};
  switch (oblique_side_of_row(table, split.feature_indices[0], split.feature_indices[1], weights, directions,
                              split.threshold, row)) {
    case ObliqueSide::Left:
      return split.left_child;
    case ObliqueSide::Right:
      return split.right_child;
    case ObliqueSide::Stop:
      return std::nullopt;
  }
  return std::nullopt;
}

// The arena index of the node where a walk from `root` stops. `next(node)` gives the index a row
// moves on to from a node, or none where it stops there (a leaf, a split that keeps the row). The
// step count is bounded by the arena size: a walk through a tree visits distinct nodes, so more
// steps than nodes means the arena has a cycle.
template <class Node, class Next>
std::size_t walk_to_stop_node(const std::vector<Node>& nodes, std::size_t root, Next&& next) {
  std::size_t index = root;
  for (std::size_t steps = 0;; ++steps) {
    VELTRANE_CHECK(index < nodes.size(), "tree node index outside the node arena");
    VELTRANE_CHECK(steps < nodes.size(), "tree walk longer than the node arena");
    const std::optional<std::size_t> child = next(nodes[index]);
    if (!child.has_value()) {
      return index;
    }
    index = *child;
  }
}

// Most significant bit first: level 0 gives the top bit, and a bin above the level's threshold
// sets the level's bit. A missing value compares like any other bin (the table's missing bin).
template <class ObliviousSplit>
std::size_t oblivious_leaf_index(const std::vector<ObliviousSplit>& splits, const data::TableAccess& table,
                                 std::size_t row) {
  VELTRANE_CHECK(splits.size() < 64, "oblivious tree deeper than a leaf index holds");
  std::size_t leaf = 0;
  for (const ObliviousSplit& split : splits) {
    leaf <<= 1;
    if (split.threshold_bin < table.binned_value(split.feature_index, row)) {
      leaf |= 1;
    }
  }
  return leaf;
}

}  // namespace veltrane::tree
