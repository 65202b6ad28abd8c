#pragma once

// The per-tree options every learner reads and every trained tree keeps, what an ensemble member
// takes from its ensemble, and the checked inputs every learner starts from.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/tree/config.h"
#include "core/tree/error.h"
#include "core/tree/option_table.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::tree {

// The per-tree options every learner reads and every trained tree keeps. Built and checked by
// training; the learners trust them.
struct DecisionTreeOptions {
  std::optional<std::size_t> max_features;  // absent: every feature is a candidate at every node
  core::CanaryFilter canary_filter;
  // One entry per binned column (real features, then every canary copy).
  std::vector<core::MissingValueStrategy> missing_value_strategies;
  std::size_t max_depth = core::options::kMaxDepth.default_value;
  std::size_t min_samples_split = core::options::kMinSamplesSplit.default_value;
  std::size_t min_samples_leaf = core::options::kMinSamplesLeaf.default_value;
  std::uint64_t seed = 0;
  std::size_t lookahead_depth = core::options::kLookaheadDepth.default_value;  // levels a ranking looks at, the node's own included
  std::size_t lookahead_top_k = core::options::kLookaheadTopK.default_value;
  double lookahead_weight = core::options::kLookaheadWeight.default_value;
  std::size_t beam_width = core::options::kBeamWidth.default_value;
  core::SplitStrategy split_strategy = core::options::kSplitStrategy.default_value;
  core::TreeBuilder builder = core::options::kBuilder.default_value;

  // The strategy of a binned column; a column beyond the list is Heuristic.
  core::MissingValueStrategy missing_value_strategy_for(std::size_t column) const {
    return column < missing_value_strategies.size() ? missing_value_strategies[column]
                                                    : core::MissingValueStrategy::Heuristic;
  }

  bool operator==(const DecisionTreeOptions&) const = default;
};

// What a tree grown as one member of an ensemble records from the ensemble rather than from its own
// table, which is a row sample of the ensemble's: the class labels, so that every member numbers
// the classes alike (a label that no sampled row carries is a class of zero count), and the
// feature preprocessing of the whole training table, so that every member bins new rows as the
// ensemble does. Absent parts are taken from the table as for a single tree.
struct EnsembleMemberParts {
  // Ascending and distinct in the total order, holding every target of the member's table.
  std::optional<std::vector<double>> class_labels;
  std::optional<core::SharedFeaturePreprocessing> feature_preprocessing;  // one per real feature

  bool operator==(const EnsembleMemberParts&) const = default;
};

// The preprocessing of the table's real features, as `core::capture_feature_preprocessing` gives it.
// Each feature's is read from its own column alone, so they are captured one task each on `pool`
// (null: one after another) and listed in feature order.
std::vector<core::FeaturePreprocessing> capture_feature_preprocessing_in_pool(const data::TableAccess& table,
                                                                            support::Pool* pool);

// The feature preprocessing a tree grown on `table` records: the ensemble's when it gives one (shared
// with it), else the table's own (captured on `pool`).
core::SharedFeaturePreprocessing member_feature_preprocessing(const EnsembleMemberParts& ensemble,
                                                               const data::TableAccess& table, support::Pool* pool);

// The target of every row, in row order, as every tree learner starts from it: fails on a table
// without rows and on the first row whose target is NaN or infinite.
std::expected<std::vector<double>, DecisionTreeError> read_finite_targets(const data::TableAccess& table);

}  // namespace veltrane::tree
