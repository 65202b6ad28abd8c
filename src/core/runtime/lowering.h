#pragma once

// Lowering a trained model into its runtime layout. Never fails on a model built by training:
// a model that breaks the trained trees' invariants stops as an internal failure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/model/model.h"
#include "core/runtime/runtime_model.h"
#include "core/tree/config.h"

namespace veltrane::runtime {

// Entry f: the compact index of input feature f, or kNotProjected for a feature no split reads.
using CompactIndexMap = std::vector<std::size_t>;
inline constexpr std::size_t kNotProjected = static_cast<std::size_t>(-1);

// One entry per input feature of the model (`n_features`), all kNotProjected but entry
// projection[i], which is i.
CompactIndexMap compact_index_map(std::size_t n_features, std::span<const std::uint64_t> projection);

// Input features whose splits keep missing-value routing; none means every feature keeps it.
using MissingFeatureSet = std::optional<std::set<std::uint64_t>>;

// The model's runtime. Binary trees become flat pre-order lists in which the child with more
// training rows follows its parent (the left one on ties); trees with multiway splits keep their
// node arena; oblivious trees become level tables; ensembles lower each member in member order.
// Lists are built without recursion on tree depth.
OptimizedRuntime from_model(const core::Model& model, const CompactIndexMap& compact_indices,
                            const MissingFeatureSet& missing_features);

// The bin that marks a missing value of an input feature: the numeric feature's missing bin, 2 for
// a binary feature, none for a feature past the preprocessing list.
std::optional<std::uint16_t> feature_missing_bin(const std::vector<core::FeaturePreprocessing>& preprocessing,
                                                 std::size_t feature);

// The derived `class_indices` of a classification tree's layout: entry p stands for node
// `sources[p]` of `nodes`, and gets the class of a row whose walk stops at that node.
std::vector<std::size_t> stop_class_indices(const std::vector<classifier::TreeNode>& nodes,
                                            std::span<const std::size_t> sources);
// The same for a node arena kept node for node: entry i stands for node i.
std::vector<std::size_t> stop_class_indices(const std::vector<classifier::TreeNode>& nodes);

// Counts divided by their sum (added in list order from -0.0); zeros when the sum is 0.
std::vector<double> normalized_probabilities_from_counts(const std::vector<double>& counts);

}  // namespace veltrane::runtime
