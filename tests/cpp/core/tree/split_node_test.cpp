/*
 * Pins the integer codes 0, 1 and 2 of the three missing-branch directions and the names
 * missing_branch_direction_name gives them, so that changing either one breaks this test.
 */
#include "core/tree/split_node.h"

#include <gtest/gtest.h>

namespace veltrane::tree {
namespace {

TEST(MissingBranchDirection, CodesAndNames) {
  EXPECT_EQ(static_cast<int>(MissingBranchDirection::Left), 0);
  EXPECT_EQ(static_cast<int>(MissingBranchDirection::Right), 1);
  EXPECT_EQ(static_cast<int>(MissingBranchDirection::Node), 2);
  EXPECT_EQ(missing_branch_direction_name(MissingBranchDirection::Left), "Left");
  EXPECT_EQ(missing_branch_direction_name(MissingBranchDirection::Right), "Right");
  EXPECT_EQ(missing_branch_direction_name(MissingBranchDirection::Node), "Node");
}

}  // namespace
}  // namespace veltrane::tree
