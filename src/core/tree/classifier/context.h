#pragma once

#include <cstddef>
#include <span>

#include "core/tree/config.h"
#include "core/tree/histogram.h"
#include "core/tree/options.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::classifier {

struct SearchRowTable;

// What every step of the classification learner reads: the node-tree learner, the split scorers,
// the oblique candidates, the lookahead ranking, the multiway nodes and the oblivious levels.
// Borrowed for one training call; nothing in it is written after it is built.
struct ClassificationLearnerContext {
  const tree::DecisionTreeOptions& options;
  const data::TableAccess& table;
  // The class index of every row (its target's position among the sorted class labels), by row.
  std::span<const std::size_t> class_indices;
  std::size_t n_classes = 0;
  // Null: every step runs on the calling thread.
  support::Pool* pool = nullptr;
  core::TreeType tree_type = core::TreeType::Cart;
  core::Criterion criterion = core::Criterion::Gini;  // Gini or Entropy
  // The table's rows laid out for the lookahead's counting (see `search_row_table`); null: the
  // search counts column by column.
  const SearchRowTable* search_rows = nullptr;

  std::size_t threads() const { return pool == nullptr ? 1 : pool->thread_count(); }
  // Split sides are compared with it as summed sample weights, never as row counts.
  double min_samples_leaf() const { return static_cast<double>(options.min_samples_leaf); }
  tree::ClassificationRowData row_data() const { return {class_indices, n_classes}; }
};

using ClassificationHistogram = tree::FeatureHistogram<tree::ClassificationHistogramBin>;

}  // namespace veltrane::classifier
