#pragma once

// Multi-target regression trees: one tree predicting every target at once. Splits are chosen by
// the sum over the targets of the weighted squared-error decrease, read from per-target
// histograms; leaves hold one weighted mean per target. A column with weighted missing rows at a
// node competes too: its missing rows take the side that gains more, and the split keeps that
// direction for prediction. Runs on the calling thread.

#include <cstddef>
#include <span>
#include <vector>

#include "core/tree/regressor.h"
#include "core/tree/regressor/context.h"
#include "data/table_access.h"

namespace veltrane::regressor {

// One list per target, in target order, each holding `target_value_at(row, k)` for every row.
std::vector<std::vector<double>> read_target_columns(const data::TableAccess& table);

// Grows the subtree of `rows` (a contiguous range of the learner's row list, reordered in place so
// that every split's left rows come first) and returns the arena index of its top node. The arena
// is filled in post-order: a split node follows every node of its two subtrees. Canary columns
// never compete here: nothing below guards a multi-target split against them, and a prediction
// table has no canary columns for a split to read.
std::size_t build_multi_target_node_in_place(const RegressionLearnerContext& context,
                                             std::span<const std::vector<double>> target_columns,
                                             std::vector<RegressionNode>& arena, std::span<std::size_t> rows,
                                             std::size_t depth);

// The multi-target path: every row at depth 0; the root is the last arena entry.
RegressionTreeStructure::Standard train_multi_target_structure(const RegressionLearnerContext& context);

}  // namespace veltrane::regressor
