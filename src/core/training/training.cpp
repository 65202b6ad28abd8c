#include "core/training/training.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "core/forest/random_forest.h"
#include "core/tree/single_tree.h"
#include "data/canary.h"
#include "data/table_views.h"
#include "support/check.h"
#include "support/cpu_isa.h"
#include "support/memory.h"
#include "support/try.h"

namespace veltrane::training {

using core::CanaryFilter;
using core::Criterion;
using core::Model;
using core::SplitStrategy;
using core::Task;
using core::TrainAlgorithm;
using core::TreeType;

namespace {

std::unexpected<TrainError> fail(auto variant) { return std::unexpected(TrainError{std::move(variant)}); }

// ---------------------------------------------------------------------------------------------
// Limits

// Reads the built tree options, so the limits checked are exactly the ones the learners receive.
std::expected<void, TrainError> check_limits(const tree::DecisionTreeOptions& options) {
  if (!core::options::kMaxDepth.accepts(options.max_depth)) {
    return fail(TrainError::InvalidMaxDepth{options.max_depth});
  }
  if (!core::options::kMinSamplesSplit.accepts(options.min_samples_split)) {
    return fail(TrainError::InvalidMinSamplesSplit{options.min_samples_split});
  }
  if (!core::options::kMinSamplesLeaf.accepts(options.min_samples_leaf)) {
    return fail(TrainError::InvalidMinSamplesLeaf{options.min_samples_leaf});
  }
  if (!core::options::kLookaheadDepth.accepts(options.lookahead_depth)) {
    return fail(TrainError::InvalidLookaheadDepth{options.lookahead_depth});
  }
  if (!core::options::kLookaheadTopK.accepts(options.lookahead_top_k)) {
    return fail(TrainError::InvalidLookaheadTopK{options.lookahead_top_k});
  }
  if (!core::options::kLookaheadWeight.accepts(options.lookahead_weight)) {
    return fail(TrainError::InvalidLookaheadWeight{options.lookahead_weight});
  }
  if (!core::options::kBeamWidth.accepts(options.beam_width)) {
    return fail(TrainError::InvalidBeamWidth{options.beam_width});
  }
  if (const auto* top_n = std::get_if<CanaryFilter::TopN>(&options.canary_filter.value)) {
    if (top_n->n == 0) {
      return fail(TrainError::InvalidCanaryFilterTopN{top_n->n});
    }
  } else {
    const double f = std::get<CanaryFilter::TopFraction>(options.canary_filter.value).fraction;
    if (!std::isfinite(f) || f <= 0.0 || f > 1.0) {
      return fail(TrainError::InvalidCanaryFilterTopFraction{f});
    }
  }
  return {};
}

// The bytes a heap block of `bytes` takes from glibc's allocator: an 8-byte header, 16-byte steps,
// 32 at least. Other allocators take about as much.
std::size_t heap_block_bytes(std::size_t bytes) {
  if (bytes == 0) return 0;
  return std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16);
}

}  // namespace

// The least one trained tree of `config` on `table` keeps: its record, its list of missing-value
// strategies and a single leaf, a classifier's leaf with one class count. Any tree may stop at its
// root, however deep the options let it grow (a pure or constant sample, no gain, a canary
// winning, a boosting stage whose hessians have vanished), so this is the one size no set of
// options rules out. Heap blocks are weighed as the allocator gives them. A forest also holds each
// member's result until the last member is trained, and boosting's list of stages has room to
// grow; both are left out, keeping the bound low.
std::size_t smallest_tree_bytes(const TrainConfig& config, const data::TableAccess& table) {
  const std::size_t n_targets = std::max<std::size_t>(1, table.n_targets());
  const bool classification = config.algorithm != TrainAlgorithm::Gbm && config.task == Task::Classification;
  const std::size_t payload_bytes = heap_block_bytes((classification ? 1 : n_targets) * sizeof(double));
  // One missing-value strategy per column the tree sees; a forest's members see no canaries.
  std::size_t bytes = heap_block_bytes(table.n_features() * sizeof(core::MissingValueStrategy));
  bytes += classification ? sizeof(classifier::DecisionTreeClassifier) + payload_bytes  // and its labels
                          : sizeof(regressor::DecisionTreeRegressor);
  if (config.algorithm == TrainAlgorithm::Gbm) bytes += sizeof(double);  // the stage's weight
  if (config.tree_type == TreeType::Oblivious) {
    // No level, and its one leaf: the leaf's sample count, and a classifier's class and counts or
    // a regressor's value and variance.
    bytes += 2 * heap_block_bytes(sizeof(std::size_t));
    return bytes + (classification ? heap_block_bytes(sizeof(std::vector<double>)) + payload_bytes
                                   : heap_block_bytes(sizeof(std::optional<double>)));
  }
  // A regression leaf of one target holds its value in place.
  if (classification) return bytes + heap_block_bytes(sizeof(classifier::TreeNode)) + payload_bytes;
  return bytes + heap_block_bytes(sizeof(regressor::RegressionNode)) + (n_targets > 1 ? payload_bytes : 0);
}

namespace {

// A model of n trees holds at least n of the smallest trees its options allow (see
// `smallest_tree_bytes`), so only a count whose smallest trees take more than this process may
// use, or more bytes than can be counted, is refused before the first tree grows: boosting would
// otherwise add stage after stage, and a forest train for many seconds, until memory runs out.
// Counts past that train, since their trees may stop early enough to fit (boosting on canaries
// usually stops long before its count); training that runs out of memory says what it was
// building.
std::expected<void, TrainError> check_tree_count(const TrainConfig& config, const data::TableAccess& table) {
  std::size_t n_trees = 0;
  switch (config.algorithm) {
    case TrainAlgorithm::Dt:
      return {};  // a single tree does not read n_trees
    case TrainAlgorithm::Rf:
      n_trees = config.n_trees.value_or(core::kDefaultForestTreeCount);
      break;
    case TrainAlgorithm::Gbm:
      n_trees = config.n_trees.value_or(core::kDefaultBoostingTreeCount);
      break;
  }
  std::size_t bytes = 0;
  const bool counted = !__builtin_mul_overflow(n_trees, smallest_tree_bytes(config, table), &bytes);
  const std::optional<support::MemoryLimit> limit = support::process_memory_limit();
  if (counted && (!limit || bytes <= limit->bytes)) {
    return {};
  }
  return fail(TrainError::TreeCountTooLarge{config.algorithm, n_trees, counted ? std::optional{bytes} : std::nullopt,
                                            limit});
}

// ---------------------------------------------------------------------------------------------
// Targets

// The gains square the sum of |y| over a node's rows, and the root's sum is the largest: at or
// beyond the square root of the largest double every gain is infinite or NaN and no tree splits,
// and near the largest double the means themselves overflow. The targets are therefore checked as
// the sample weights' totals are, with weights of 1; the sum of y*y, at most that total's square,
// then stays finite too. At the other end, targets whose largest square falls below the smallest
// normal double make gains of rounding noise or 0, and the tree stays a leaf; targets that do not
// vary train a single leaf at any scale and are let through. Targets that are not finite are left
// to the learners, which refuse them in their own words.
std::expected<void, TrainError> check_target_totals(const data::TableAccess& table) {
  const std::size_t n_rows = table.n_rows();
  const std::size_t n_targets = table.n_targets();
  for (std::size_t target = 0; target < n_targets; ++target) {
    const std::optional<std::size_t> column = n_targets > 1 ? std::optional{target} : std::nullopt;
    double total = 0.0;
    double largest = 0.0;
    std::optional<double> first;
    bool varies = false;
    for (std::size_t row = 0; row < n_rows; ++row) {
      const double y = table.target_value_at(row, target);
      if (std::isfinite(y)) {
        total += std::abs(y);
        largest = std::max(largest, std::abs(y));
        varies = varies || (first.has_value() && y != *first);
        first = first.value_or(y);
      }
    }
    if (!data::squarable_total(total)) {
      return fail(TrainError::TargetsTooLarge{total, column});
    }
    if (varies && largest * largest < std::numeric_limits<double>::min()) {
      return fail(TrainError::TargetsTooSmall{largest, column});
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Dispatch

// The forest settings of a configuration (kDefaultForestTreeCount trees when `n_trees` is absent)
// around the single-tree settings built from it.
forest::RandomForestOptions random_forest_options(const TrainConfig& config, tree::SingleTreeSettings member) {
  forest::RandomForestOptions options;
  options.seed = config.seed;
  options.max_features = config.max_features;
  options.n_trees = config.n_trees.value_or(core::kDefaultForestTreeCount);
  options.compute_oob = config.compute_oob;
  // A forest reads neither `filter` nor `bootstrap`: every member draws a bootstrap sample and
  // guards its splits with the top candidate alone.
  options.member = std::move(member);
  return options;
}

// `settings` holds the tree settings built from the configuration; the pool joins them here, inside
// the parallel region.
std::expected<Model, TrainError> dispatch(const data::TableAccess& table, const TrainConfig& config,
                                          tree::SingleTreeSettings settings, support::Pool* pool) {
  switch (config.algorithm) {
    case TrainAlgorithm::Dt: {
      // The built options as they stand: no feature sample and seed 0, whatever `max_features`
      // and `seed` say.
      settings.pool = pool;
      auto single = tree::train_single_tree(table, settings);
      if (!single) {
        return std::unexpected(TrainError::from(std::move(single).error()));
      }
      return std::visit([](auto& trained) { return Model(std::move(trained)); }, *single);
    }
    case TrainAlgorithm::Rf: {
      auto forest =
          forest::RandomForest::train(table, random_forest_options(config, std::move(settings)), pool);
      if (!forest) {
        return std::unexpected(TrainError::from(std::move(forest).error()));
      }
      return Model(std::move(*forest));
    }
    case TrainAlgorithm::Gbm: {
      auto ensemble = boosting::GradientBoostedTrees::train_with_missing_value_strategies(
          table, gradient_boosting_options(config), pool, std::move(settings.options));
      if (!ensemble) {
        return fail(TrainError::Boosting{std::move(ensemble).error()});
      }
      return Model(std::move(*ensemble));
    }
  }
  VELTRANE_CHECK(false, "unknown training algorithm");
}

}  // namespace

tree::DecisionTreeOptions decision_tree_options(const TrainConfig& config,
                                                std::vector<core::MissingValueStrategy> missing_value_strategies) {
  tree::DecisionTreeOptions options;
  options.max_features = std::nullopt;
  options.canary_filter = config.filter;
  options.missing_value_strategies = std::move(missing_value_strategies);
  options.max_depth = config.max_depth.value_or(core::options::kMaxDepth.default_value);
  options.min_samples_split = config.min_samples_split.value_or(core::options::kMinSamplesSplit.default_value);
  options.min_samples_leaf = config.min_samples_leaf.value_or(core::options::kMinSamplesLeaf.default_value);
  options.seed = 0;
  options.lookahead_depth = config.lookahead_depth;
  options.lookahead_top_k = config.lookahead_top_k;
  options.lookahead_weight = config.lookahead_weight;
  options.beam_width = config.beam_width;
  options.split_strategy = config.split_strategy;
  options.builder = config.builder;
  return options;
}

boosting::GradientBoostingOptions gradient_boosting_options(const TrainConfig& config) {
  return boosting::GradientBoostingOptions{
      .task = config.task,
      .tree_type = config.tree_type,
      .n_trees = config.n_trees,
      .max_features = config.max_features,
      .seed = config.seed,
      .learning_rate = config.learning_rate,
      .bootstrap = config.bootstrap,
      .top_gradient_fraction = config.top_gradient_fraction,
      .other_gradient_fraction = config.other_gradient_fraction,
      .boosting_first_stage_retry_filter = config.boosting_first_stage_retry_filter,
  };
}

data::RawValues raw_values_read_by(const TrainConfig& config) {
  // Boosting stages score and route rows by their bins (a missing value is the missing bin), and
  // the ensemble's preprocessing comes from the boundaries the table stored when it binned its
  // columns. Oblique splits weigh raw values, and re-binning starts from them.
  const bool bins_alone = config.algorithm == TrainAlgorithm::Gbm &&
                          config.split_strategy == SplitStrategy::AxisAligned && !config.histogram_bins;
  return bins_alone ? data::RawValues::Drop : data::RawValues::Keep;
}

// ---------------------------------------------------------------------------------------------
// TrainingTableRef

TrainingTableRef TrainingTableRef::rebinned(data::NumericBins bins, ReplacementColumns replacement_columns,
                                            const data::TableAccess& table) {
  VELTRANE_CHECK(replacement_columns.size() == table.binned_feature_count(),
                 "one replacement entry per binned column");
  for (const auto& column : replacement_columns) {
    VELTRANE_CHECK(!column || column->size() == table.n_rows(), "one replacement bin per row");
  }
  return TrainingTableRef(table, bins, std::move(replacement_columns));
}

TrainingTableRef TrainingTableRef::rebin(const data::TableAccess& table, data::NumericBins bins) {
  const std::size_t n_rows = table.n_rows();
  const std::size_t n_features = table.n_features();
  ReplacementColumns columns(table.binned_feature_count());
  std::vector<double> values(n_rows);
  for (std::size_t feature = 0; feature < n_features; ++feature) {
    if (table.is_binary_feature(feature)) {
      continue;
    }
    const std::span<const double> stored = table.numeric_feature_values(feature);
    if (stored.size() == n_rows) {
      std::copy(stored.begin(), stored.end(), values.begin());
    } else {
      for (std::size_t row = 0; row < n_rows; ++row) {
        values[row] = table.feature_value(feature, row);
      }
    }
    const std::vector<data::NumericBinBoundary> boundaries = data::numeric_bin_boundaries(values, bins);
    columns[feature] = data::bin_values(boundaries, values, bins.missing_bin());
  }
  for (std::size_t column = n_features; column < columns.size(); ++column) {
    const data::BinnedColumnKind kind = table.binned_column_kind(column);
    const auto* canary = std::get_if<data::BinnedColumnKind::Canary>(&kind.value);
    if (canary == nullptr || canary->source_feature_index >= n_features || !columns[canary->source_feature_index]) {
      continue;
    }
    std::vector<std::uint16_t> copy = *columns[canary->source_feature_index];
    data::shuffle_canary_values(std::span<std::uint16_t>(copy), canary->round, canary->source_feature_index);
    columns[column] = std::move(copy);
  }
  return TrainingTableRef(table, bins, std::move(columns));
}

const std::vector<std::uint16_t>* TrainingTableRef::replacement(std::size_t column) const {
  if (!bins_ || column >= replacement_columns_.size() || !replacement_columns_[column]) {
    return nullptr;
  }
  return &*replacement_columns_[column];
}

std::uint16_t TrainingTableRef::numeric_bin_cap() const {
  return bins_ ? bins_->missing_bin() : table().numeric_bin_cap();
}

std::uint16_t TrainingTableRef::binned_value(std::size_t column, std::size_t row) const {
  if (const auto* bins = replacement(column)) {
    VELTRANE_CHECK(row < bins->size(), "row index outside the table");
    return (*bins)[row];
  }
  return table().binned_value(column, row);
}

std::optional<data::SparseRows> TrainingTableRef::sparse_rows() const {
  for (const auto& column : replacement_columns_) {
    if (column.has_value()) {
      return std::nullopt;
    }
  }
  return table().sparse_rows();
}

data::BinnedColumnData TrainingTableRef::binned_column_data(std::size_t column) const {
  if (const auto* bins = replacement(column)) {
    data::BinnedColumnData data;
    data.layout = data::BinnedColumnData::Layout::U16;
    data.u16 = *bins;
    return data;
  }
  return table().binned_column_data(column);
}

// ---------------------------------------------------------------------------------------------
// Checks

std::expected<Criterion, TrainError> resolve_criterion(TrainAlgorithm algorithm, Task task, TreeType tree_type,
                                                       Criterion criterion) {
  const bool boosting_tree_type =
      tree_type == TreeType::Cart || tree_type == TreeType::Randomized || tree_type == TreeType::Oblivious;
  if (algorithm == TrainAlgorithm::Gbm && boosting_tree_type && criterion == Criterion::Auto) {
    return Criterion::SecondOrder;
  }
  const auto refuse = fail(TrainError::UnsupportedConfiguration{task, tree_type, criterion});
  if (algorithm == TrainAlgorithm::Gbm) {
    return refuse;
  }
  if (task == Task::Classification) {
    switch (criterion) {
      case Criterion::Auto:
        return tree_type == TreeType::Id3 || tree_type == TreeType::C45 ? Criterion::Entropy : Criterion::Gini;
      case Criterion::Gini:
      case Criterion::Entropy:
        return criterion;
      default:
        return refuse;
    }
  }
  if (tree_type == TreeType::Id3 || tree_type == TreeType::C45) {
    return refuse;
  }
  switch (criterion) {
    case Criterion::Auto:
      return Criterion::Mean;
    case Criterion::Mean:
    case Criterion::Median:
      return criterion;
    default:
      return refuse;
  }
}

std::expected<std::size_t, TrainError> resolve_thread_count(std::optional<std::size_t> requested) {
  std::expected<std::size_t, support::PhysicalCoreCountError> threads = support::resolve_physical_cores(requested);
  if (!threads) return fail(std::move(threads).error());
  return *threads;
}

// ---------------------------------------------------------------------------------------------
// Entry

std::expected<Model, TrainError> train(const data::TableAccess& table, TrainConfig config) {
  // The re-binned columns live in `learner_table` until the call returns, whatever the outcome.
  const TrainingTableRef learner_table =
      config.histogram_bins ? TrainingTableRef::rebin(table, *config.histogram_bins) : TrainingTableRef::plain(table);

  VELTRANE_TRY(const Criterion criterion,
               resolve_criterion(config.algorithm, config.task, config.tree_type, config.criterion));
  if (config.split_strategy == SplitStrategy::Oblique && config.tree_type != TreeType::Cart &&
      config.tree_type != TreeType::Randomized) {
    return fail(TrainError::UnsupportedSplitStrategy{config.algorithm, config.task, config.tree_type,
                                                     SplitStrategy::Oblique});
  }
  auto strategies =
      config.missing_value_strategy.resolve_for_feature_count(table.n_features(), table.binned_feature_count());
  if (!strategies) {
    return fail(std::move(strategies).error());
  }
  VELTRANE_TRY(const std::size_t threads, resolve_thread_count(config.physical_cores));
  // The learners' kernels choose their instruction set from the cap: a misspelt one is refused
  // before any of them runs on another path.
  if (auto isa = support::kernel_isa(); !isa) {
    return fail(std::move(isa).error());
  }
  tree::SingleTreeSettings settings{
      .task = config.task,
      .tree_type = config.tree_type,
      .criterion = criterion,
      .options = decision_tree_options(config, std::move(*strategies)),
      .pool = nullptr,
      .ensemble = {},
  };
  VELTRANE_TRY_VOID(check_limits(settings.options));
  VELTRANE_TRY_VOID(check_tree_count(config, table));
  if (config.task == Task::Regression) {
    VELTRANE_TRY_VOID(check_target_totals(table));
  }

  return run_with_parallelism(threads, [&](support::Pool* pool) {
    return dispatch(learner_table, config, std::move(settings), pool);
  });
}

}  // namespace veltrane::training
