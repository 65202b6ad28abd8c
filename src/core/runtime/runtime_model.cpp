#include "core/runtime/runtime_model.h"

namespace veltrane::runtime {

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
