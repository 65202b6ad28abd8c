#include "core/tree/tree_export.h"

#include <string>

namespace veltrane::core {

ir::TrainingMetadata decision_tree_training_metadata(std::string_view task, TreeType tree_type,
                                                     Criterion criterion, std::uint64_t canaries,
                                                     const DecisionTreeOptions& options) {
  ir::TrainingMetadata metadata;
  metadata.algorithm = "dt";
  metadata.task = std::string(task);
  metadata.tree_type = std::string(lowercase_name(tree_type));
  metadata.criterion = std::string(lowercase_name(criterion));
  metadata.canaries = canaries;
  metadata.compute_oob = false;
  metadata.max_depth = options.max_depth;
  metadata.min_samples_split = options.min_samples_split;
  metadata.min_samples_leaf = options.min_samples_leaf;
  if (options.max_features.has_value()) {
    metadata.max_features = *options.max_features;
  }
  return metadata;
}

}  // namespace veltrane::core
