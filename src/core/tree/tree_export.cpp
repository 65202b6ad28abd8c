/*
 * Builds the package-record forms of tree splits and of a single decision tree's training
 * metadata. Axis splits and oblivious levels become a boolean test when the feature's
 * preprocessing is binary. Otherwise they become a "<=" bin threshold built by
 * numeric_bin_threshold, which looks up that bin's upper bound among the feature's numeric
 * boundaries. Features are named "f" plus their index. Oblique splits copy their weights and write
 * each missing direction as lowercase text.
 */
#include "core/tree/tree_export.h"

#include <optional>
#include <string>
#include <utility>

#include "support/check.h"

namespace veltrane::tree {

namespace {

// Appended rather than concatenated: g++ 12 warns falsely on "f" + std::to_string(...).
std::string feature_name(std::size_t feature_index) {
  std::string name = "f";
  name += std::to_string(feature_index);
  return name;
}

// Lowercase words for the package, unlike the capitalized names from
// missing_branch_direction_name.
std::string missing_direction_text(MissingBranchDirection direction) {
  switch (direction) {
    case MissingBranchDirection::Left:
      return "left";
    case MissingBranchDirection::Right:
      return "right";
    case MissingBranchDirection::Node:
      return "node";
  }
  VELTRANE_CHECK(false, "unknown missing-value direction");
  return {};
}

bool is_binary_feature(std::size_t feature_index, const std::vector<core::FeaturePreprocessing>& preprocessing) {
  // An index past the end of the preprocessing list counts as not binary, so that feature falls
  // back to a bin threshold.
  return feature_index < preprocessing.size() && preprocessing[feature_index].is_binary();
}

// The largest training value of the bin, when the feature's boundaries record that bin.
std::optional<double> threshold_upper_bound(std::size_t feature_index, std::uint16_t threshold_bin,
                                            const std::vector<core::FeaturePreprocessing>& preprocessing) {
  // With no preprocessing entry, or a non-numeric one, there is no bound, but the threshold is
  // still written by bin number.
  if (feature_index >= preprocessing.size()) {
    return std::nullopt;
  }
  const auto* numeric = std::get_if<core::FeaturePreprocessing::Numeric>(&preprocessing[feature_index].value);
  if (numeric == nullptr) {
    return std::nullopt;
  }
  // Linear scan: the first boundary whose bin equals threshold_bin gives the bound. A bin with no
  // recorded boundary gives nullopt, for example bin 9 when boundaries stop at bin 7.
  for (const core::NumericBinBoundary& boundary : numeric->boundaries) {
    if (boundary.bin == threshold_bin) {
      return boundary.upper_bound;
    }
  }
  return std::nullopt;
}

// The fields a binary split's and an oblivious level's "<=" bin thresholds share.
template <class Threshold>
Threshold numeric_bin_threshold(std::size_t feature_index, std::uint16_t threshold_bin,
                                const std::vector<core::FeaturePreprocessing>& preprocessing) {
  // The designated initializers must follow the Threshold type's declaration order, and fields not
  // named keep their defaults. The comparison is stated on uint16 bin numbers, not raw values.
  return Threshold{
      .feature_index = feature_index,
      .feature_name = feature_name(feature_index),
      .operator_ = "<=",
      .threshold_bin = threshold_bin,
      .threshold_upper_bound = threshold_upper_bound(feature_index, threshold_bin, preprocessing),
      .comparison_dtype = "uint16",
  };
}

}  // namespace

ir::BinarySplit binary_split_ir(std::size_t feature_index, std::uint16_t threshold_bin,
                                MissingBranchDirection /*missing_direction*/,
                                const std::vector<core::FeaturePreprocessing>& feature_preprocessing) {
  // A boolean test ignores threshold_bin: false leads to the left child and true to the right.
  if (is_binary_feature(feature_index, feature_preprocessing)) {
    return ir::BinarySplit{ir::BinarySplit::BooleanTest{
        .feature_index = feature_index,
        .feature_name = feature_name(feature_index),
        .false_child_semantics = "left",
        .true_child_semantics = "right",
    }};
  }
  return ir::BinarySplit{
      numeric_bin_threshold<ir::BinarySplit::NumericBinThreshold>(feature_index, threshold_bin, feature_preprocessing)};
}

ir::BinarySplit oblique_split_ir(const std::vector<std::size_t>& feature_indices, const std::vector<double>& weights,
                                 const std::vector<MissingBranchDirection>& missing_directions,
                                 double threshold) {
  // Weights are copied as given, while indices and names are filled below, one name per index, so
  // those two lists stay the same length.
  ir::BinarySplit::ObliqueLinearCombination split{
      .feature_indices = {},
      .feature_names = {},
      .weights = weights,
      .missing_directions = {},
      .operator_ = "<=",
      .threshold = threshold,
  };
  split.feature_indices.reserve(feature_indices.size());
  split.feature_names.reserve(feature_indices.size());
  for (const std::size_t feature : feature_indices) {
    split.feature_indices.push_back(feature);
    split.feature_names.push_back(feature_name(feature));
  }
  split.missing_directions.reserve(missing_directions.size());
  // Each direction becomes its lowercase word, in the same order.
  for (const MissingBranchDirection direction : missing_directions) {
    split.missing_directions.push_back(missing_direction_text(direction));
  }
  return ir::BinarySplit{std::move(split)};
}

ir::ObliviousSplit oblivious_split_ir(std::size_t feature_index, std::uint16_t threshold_bin,
                                      const std::vector<core::FeaturePreprocessing>& feature_preprocessing) {
  if (is_binary_feature(feature_index, feature_preprocessing)) {
    return ir::ObliviousSplit{ir::ObliviousSplit::BooleanTest{
        .feature_index = feature_index,
        .feature_name = feature_name(feature_index),
        .bit_when_false = 0,
        .bit_when_true = 1,
    }};
  }
  using Threshold = ir::ObliviousSplit::NumericBinThreshold;
  // The shared threshold fields come first, then the bits are set afterwards because they are
  // specific to the oblivious level.
  Threshold split = numeric_bin_threshold<Threshold>(feature_index, threshold_bin, feature_preprocessing);
  // Passing the test (bin at most the threshold) sets bit 0. This is the reverse of the boolean
  // test above, where true gives bit 1.
  split.bit_when_true = 0;
  split.bit_when_false = 1;
  return ir::ObliviousSplit{std::move(split)};
}

ir::TrainingMetadata decision_tree_training_metadata(std::string_view task, core::TreeType tree_type,
                                                     core::Criterion criterion, std::uint64_t canaries,
                                                     const DecisionTreeOptions& options) {
  ir::TrainingMetadata metadata;
  // The algorithm name and compute_oob = false are fixed for this single-tree metadata. The task
  // string and the lowercase tree-type and criterion names come from the caller.
  metadata.algorithm = "dt";
  metadata.task = std::string(task);
  metadata.tree_type = std::string(core::lowercase_name(tree_type));
  metadata.criterion = std::string(core::lowercase_name(criterion));
  metadata.canaries = canaries;
  metadata.compute_oob = false;
  metadata.max_depth = options.max_depth;
  metadata.min_samples_split = options.min_samples_split;
  metadata.min_samples_leaf = options.min_samples_leaf;
  // max_features is copied only when it is set, so an unset option leaves the metadata field at
  // its default.
  if (options.max_features.has_value()) {
    metadata.max_features = *options.max_features;
  }
  return metadata;
}

}  // namespace veltrane::tree
