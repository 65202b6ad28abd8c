#pragma once

// Facts about a model read from its tree records that shape its optimized form, besides the
// feature projection (`core::model_used_feature_indices`): the feature a member's root tests, and
// the grouping order of an ensemble's members by their features.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/model/model.h"

namespace veltrane::runtime {

// The input feature tested at the root of the model's first tree: a numeric or boolean split's
// feature, an oblique split's first feature, a multiway split's feature, an oblivious tree's first
// level's feature. None for a root leaf, a tree without levels or a model without trees.
std::optional<std::uint64_t> tree_primary_feature(const core::Model& model);

// A permutation of the members that groups them by primary feature (ascending, members without
// one last), then by used-feature count, then by used-feature list (a proper prefix first), then
// by member index.
std::vector<std::size_t> ordered_ensemble_indices(std::span<const core::Model> members);

}  // namespace veltrane::runtime
