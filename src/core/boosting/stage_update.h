#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "core/tree/regressor.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::boosting {

// scores[r] = weight * tree.predict_row(table, r) + scores[r] for every row of the table: the raw
// score update after a stage. The tree walks read the table's binned columns directly where the
// table stores them (a missing value follows the split's direction, or stops at a split of
// direction Node, as `predict_row` does) and fall back to `predict_row` elsewhere, so the result is
// the same bit for bit. `scores` holds one entry per row; rows are split into chunks on `pool`.
//
// `updated`, when given, is called with each chunk [begin, end) of rows as soon as their scores
// are updated, on the thread that updated them, so that what reads the new scores runs in the same
// pass while they are in cache. Chunks do not overlap; their order among threads varies.
using UpdatedRows = std::function<void(std::size_t begin, std::size_t end)>;
void add_weighted_predictions(const regressor::DecisionTreeRegressor& tree, const data::TableAccess& table,
                              double weight, std::span<double> scores, support::Pool* pool,
                              const UpdatedRows& updated = {});

}  // namespace veltrane::boosting
