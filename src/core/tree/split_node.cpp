/*
 * Gives the display name of each missing-branch direction, failing a check on any value that is
 * none of the three enumerators.
 */
#include "core/tree/split_node.h"

#include <string>

#include "support/check.h"

namespace veltrane::tree {

std::string_view missing_branch_direction_name(MissingBranchDirection direction) {
  switch (direction) {
    case MissingBranchDirection::Left:
      return "Left";
    case MissingBranchDirection::Right:
      return "Right";
    case MissingBranchDirection::Node:
      return "Node";
  }
  // Reached only for a value cast in from outside the enum; the message carries its number.
  VELTRANE_CHECK(false, "unknown missing branch direction " + std::to_string(static_cast<int>(direction)));
  return {};
}

}  // namespace veltrane::tree
