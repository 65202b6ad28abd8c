#pragma once

// The training entry: optional re-binning of the numeric features, the configuration checks in
// their fixed order, the per-column missing-value strategies, the thread count, one training pool
// for the call, and the dispatch to the learners.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/tree/config.h"
#include "core/model/model.h"
#include "core/training/error.h"
#include "core/boosting/gradient_boosted_trees.h"
#include "core/training/config.h"
#include "core/tree/options.h"
#include "data/binning.h"
#include "data/columns.h"
#include "data/table_access.h"
#include "data/table_views.h"
#include "support/pool.h"

namespace veltrane::training {

// The table the learners see: the caller's table (borrowed, never changed), or the caller's table
// with every numeric feature and its canary copies re-binned under `histogram_bins`. Everything
// but the bin cap and the bins of the replaced columns is the caller's table's: kinds, binary
// columns, raw values, targets and weights.
class TrainingTableRef final : public data::ForwardingTable {
 public:
  // One entry per binned column: replacement bins (one per row) or none to keep the table's own.
  using ReplacementColumns = std::vector<std::optional<std::vector<std::uint16_t>>>;

  static TrainingTableRef plain(const data::TableAccess& table) { return TrainingTableRef(table, std::nullopt, {}); }
  static TrainingTableRef rebinned(data::NumericBins bins, ReplacementColumns replacement_columns,
                                   const data::TableAccess& table);
  // Re-bins every real numeric feature of `table` under `bins` (boundaries from its raw values,
  // missing values in the bins' missing bin) and shuffles each numeric feature's canary copies
  // again with their canary seeds. A binary feature and its canaries keep the table's columns.
  static TrainingTableRef rebin(const data::TableAccess& table, data::NumericBins bins);

  bool is_rebinned() const { return bins_.has_value(); }
  const ReplacementColumns& replacement_columns() const { return replacement_columns_; }

  std::uint16_t numeric_bin_cap() const override;
  std::uint16_t binned_value(std::size_t column, std::size_t row) const override;
  data::BinnedColumnData binned_column_data(std::size_t column) const override;
  bool is_canary_binned_feature(std::size_t column) const override { return binned_column_kind(column).is_canary(); }
  // The caller's boundaries hold only while its bins do.
  std::optional<std::span<const data::NumericBinBoundary>> stored_bin_boundaries(std::size_t feature) const override {
    return is_rebinned() ? std::nullopt : table().stored_bin_boundaries(feature);
  }
  // Re-binning replaces numeric columns only, which a table of sparse ones has none of.
  std::optional<data::SparseRows> sparse_rows() const override;
  // Re-binning leaves the targets as they are.
  std::optional<std::span<const double>> stored_targets() const override { return table().stored_targets(); }

 private:
  TrainingTableRef(const data::TableAccess& table, std::optional<data::NumericBins> bins,
                   ReplacementColumns replacement_columns)
      : ForwardingTable(table), bins_(bins), replacement_columns_(std::move(replacement_columns)) {}

  const std::vector<std::uint16_t>* replacement(std::size_t column) const;

  std::optional<data::NumericBins> bins_;  // present: the re-binned form
  ReplacementColumns replacement_columns_;
};

// Trains one model. The table is only read; the configuration is consumed. Re-binning comes
// first, then the checks in a fixed order (criterion, split strategy, missing-value strategies,
// thread count, limits, a tree count that memory cannot hold, regression targets whose absolute
// values total more than the gains can square), stopping at the first failure; the training runs
// on the calling thread for one thread and otherwise inside one pool of exactly that many threads
// built for this call and released before it returns. The model does not depend on the thread
// count.
std::expected<core::Model, TrainError> train(const data::TableAccess& table, TrainConfig config);

// The least one trained tree of an ensemble of `config` on `table` keeps (its record and a single
// leaf), which the check on `n_trees` weighs each tree at against the memory this process may use:
// only a count that cannot be held even then is refused before training.
std::size_t smallest_tree_bytes(const TrainConfig& config, const data::TableAccess& table);

// The one place where a configuration becomes tree options, for every algorithm: the canary
// filter, the per-column missing-value strategies, the limits (absent ones at their defaults), the
// lookahead and beam settings, the split strategy and the builder. The result is what a single
// tree trains with: no feature sample and seed 0. Ensemble members set their own `max_features`
// and `seed` (and, where their algorithm fixes it, their canary filter) on a copy.
tree::DecisionTreeOptions decision_tree_options(const TrainConfig& config,
                                                std::vector<core::MissingValueStrategy> missing_value_strategies);

// The options of a configuration that boosting reads.
boosting::GradientBoostingOptions gradient_boosting_options(const TrainConfig& config);

// What a table built for training under `config` alone must keep of its numeric features:
// RawValues::Drop when the training reads their bins and nothing else (boosting with axis-aligned
// splits on the table's own bins), RawValues::Keep otherwise.
data::RawValues raw_values_read_by(const TrainConfig& config);

// The criterion a configuration trains with ("auto" resolved by algorithm, task and tree type),
// or `TrainError::UnsupportedConfiguration` naming the criterion as given.
std::expected<core::Criterion, TrainError> resolve_criterion(core::TrainAlgorithm algorithm, core::Task task,
                                                             core::TreeType tree_type, core::Criterion criterion);

// min(P, requested) with P the physical cores the calling thread may run on at this call; absent
// asks for P; 0 is refused.
std::expected<std::size_t, TrainError> resolve_thread_count(std::optional<std::size_t> requested);

// Runs `work(pool)`: with a null pool on the calling thread when `threads` is below 2, otherwise
// on a worker of a new pool of exactly `threads` threads, which is joined before returning. A pool
// that cannot be built is `TrainError::ThreadPoolBuildFailed` and the work does not run. `work`
// returns std::expected<T, TrainError>.
template <class Work>
auto run_with_parallelism(std::size_t threads, Work&& work) -> std::invoke_result_t<Work&, support::Pool*> {
  using Result = std::invoke_result_t<Work&, support::Pool*>;
  if (threads < 2) {
    return work(nullptr);
  }
  auto created = support::Pool::create(threads);
  if (!created) {
    return Result(std::unexpect,
                  TrainError{TrainError::ThreadPoolBuildFailed{std::move(created).error()}});
  }
  std::shared_ptr<support::Pool> pool = std::move(*created);
  Result result = support::run_in_pool(pool.get(), [&] { return work(pool.get()); });
  // The workers stop and are joined here, on the calling thread, before the result leaves.
  pool.reset();
  return result;
}

}  // namespace veltrane::training
