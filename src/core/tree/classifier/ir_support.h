#pragma once

// The pieces of a classification tree's export to model package records; the regression tree
// builds its export from them too (see tree_export.h).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/config.h"
#include "core/ir/tree_records.h"
#include "core/tree/classifier.h"
#include "core/tree/shared.h"

namespace veltrane::classifier {

// A boolean test for a feature whose preprocessing is binary, else a "<=" bin threshold whose upper
// bound is the feature's boundary of that bin (absent without one). The package has no field for
// the missing direction, so it is not written.
ir::BinarySplit binary_split_ir(std::size_t feature_index, std::uint16_t threshold_bin,
                                core::MissingBranchDirection missing_direction,
                                const std::vector<core::FeaturePreprocessing>& feature_preprocessing);

ir::BinarySplit oblique_split_ir(const std::vector<std::size_t>& feature_indices, const std::vector<double>& weights,
                                 const std::vector<core::MissingBranchDirection>& missing_directions,
                                 double threshold);

// A bin that passes the test (at most `threshold_bin`, or false) gives bit 0, as in the walk.
ir::ObliviousSplit oblivious_split_ir(std::size_t feature_index, std::uint16_t threshold_bin,
                                      const std::vector<core::FeaturePreprocessing>& feature_preprocessing);

// Stores each node's depth (edges from `node_index`, which gets `depth`) at its position in
// `depths`, visiting binary children and multiway branch children (the missing child is always a
// branch child too). Visits at most one node per arena entry, so a malformed arena (a cycle, a
// shared child, an index out of range) stops with an internal failure instead of looping.
void populate_depths(const std::vector<TreeNode>& nodes, std::size_t node_index, std::size_t depth,
                     std::vector<std::size_t>& depths);

}  // namespace veltrane::classifier
