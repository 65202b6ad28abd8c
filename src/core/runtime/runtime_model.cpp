#include "core/runtime/runtime_model.h"

#include <algorithm>

#include "support/check.h"

namespace veltrane::runtime {

namespace classifier_node {

std::size_t multiway_child(const Multiway& node, std::uint16_t bin) {
  if (bin > node.max_bin_index) return kNoChild;
  if (node.max_bin_index < kDenseLookupBins) {
    VELTRANE_CHECK(bin < node.child_lookup.size(), "multiway bin outside the child lookup");
    return node.child_lookup[bin];
  }
  const auto found = std::ranges::lower_bound(node.sparse_branches, bin, {},
                                              [](const auto& branch) { return branch.first; });
  return found != node.sparse_branches.end() && found->first == bin ? found->second : kNoChild;
}

}  // namespace classifier_node

// The layouts that hold member runtimes compare here, where the runtime type is complete: clang 16
// fails on these comparisons when they are defaulted in the header.
namespace runtime_variant {

bool ForestClassifier::operator==(const ForestClassifier& other) const {
  return trees == other.trees && class_labels == other.class_labels;
}

bool ForestRegressor::operator==(const ForestRegressor& other) const { return trees == other.trees; }

bool BoostedBinaryClassifier::operator==(const BoostedBinaryClassifier& other) const {
  return trees == other.trees && tree_weights == other.tree_weights && base_score == other.base_score &&
         class_labels == other.class_labels;
}

bool BoostedRegressor::operator==(const BoostedRegressor& other) const {
  return trees == other.trees && tree_weights == other.tree_weights && base_score == other.base_score;
}

}  // namespace runtime_variant

bool OptimizedRuntime::operator==(const OptimizedRuntime& other) const { return value == other.value; }

}  // namespace veltrane::runtime
