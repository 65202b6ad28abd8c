#pragma once

// Questions about a model's trees, answered from the tree records its package holds: the feature
// importances and the features that any split uses.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/ir/tree_records.h"
#include "core/model.h"

namespace veltrane::core {

// The tree records of the model in package order, exported afresh: one for a single tree, one per
// stage of a boosted ensemble in stage order.
// This is the tree list of the model's package, and every tree question reads it.
std::vector<ir::TreeDefinition> model_tree_definitions(const Model& model);

// Ascending, distinct indices of the features that any split of any tree of the model tests:
// numeric, boolean, oblique and multiway splits and oblivious levels. Cannot fail.
std::vector<std::uint64_t> model_used_feature_indices(const Model& model);

// One entry per feature index below `n_features`: each tree's splits credit their recorded gain
// times the node's weight (its class counts summed, else its sample count) to the features they
// test, an oblique split sharing it equally among its features; a tree whose credits sum to more
// than 0 is normalised to sum 1, and the result is the mean over the trees. Splits without a
// recorded gain credit nothing; the trees' own `weight` fields are not read. All zeros when there
// are no trees.
std::vector<double> feature_importances(std::span<const ir::TreeDefinition> trees, std::size_t n_features);

// Ascending, distinct indices of the features tested by any split or level of `trees`.
std::vector<std::uint64_t> used_feature_indices(std::span<const ir::TreeDefinition> trees);

}  // namespace veltrane::core
