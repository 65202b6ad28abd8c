#include "core/forest/sampled_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/model/model.h"
#include "core/training/training.h"
#include "core/tree/classifier/learner.h"
#include "core/tree/options.h"
#include "core/tree/regressor/learner.h"
#include "data/table.h"
#include "data/table_views.h"
#include "support/check.h"
#include "support/float_order.h"

namespace veltrane::forest {
namespace {

using Rows = std::vector<std::vector<double>>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// f0 numeric with missing values, f1 binary with a missing value, f2 numeric.
data::Table mixed_table(std::size_t n, std::size_t canaries) {
  Rows rows;
  std::vector<double> targets;
  for (std::size_t i = 0; i < n; ++i) {
    const double f0 = i % 7 == 3 ? kNaN : static_cast<double>((i * 37) % 53) / 4.0;
    const double f1 = i == 5 ? kNaN : static_cast<double>((i * 5) % 3 == 0);
    const double f2 = static_cast<double>((i * 11) % 17) - 8.0;
    rows.push_back({f0, f1, f2});
    targets.push_back((std::isnan(f0) ? 1.0 : f0) + 3.0 * f2 + (i % 4 == 0 ? 1.0 : 0.0));
  }
  return std::move(*data::Table::with_options(std::move(rows), std::move(targets), canaries,
                                             data::NumericBins::automatic()));
}

// Every feature 0/1, so the table is stored as sparse columns of ones.
data::Table sparse_table(std::size_t n) {
  Rows rows;
  std::vector<double> targets;
  for (std::size_t i = 0; i < n; ++i) {
    rows.push_back({static_cast<double>(i % 3 == 0), static_cast<double>(i % 5 < 2), static_cast<double>(i % 2)});
    targets.push_back(static_cast<double>((i % 3 == 0) + 2 * (i % 5 < 2)));
  }
  auto table = data::Table::with_options(std::move(rows), std::move(targets), 1, data::NumericBins::automatic());
  EXPECT_TRUE(table->is_sparse());
  return std::move(*table);
}

bool same(double a, double b) { return support::total_cmp(a, b) == 0; }

// The same table with every fast path closed: no column storage and no row selection, so a learner
// reads it one virtual call per cell.
class CellByCellTable final : public data::ForwardingTable {
 public:
  explicit CellByCellTable(const data::TableAccess& table) : ForwardingTable(table) {}
  data::BinnedColumnData binned_column_data(std::size_t) const override { return {}; }
  std::span<const double> numeric_feature_values(std::size_t) const override { return {}; }
};

TEST(SampledTableTest, RowOperationsReadTheListedBaseRows) {
  const data::Table base = mixed_table(30, 2);
  std::vector<double> weights(30);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    weights[i] = 0.5 + static_cast<double>(i);
  }
  const data::WeightedTable weighted(weights, base);
  const std::vector<std::size_t> rows = {7, 0, 7, 29, 5, 3, 3};
  const SampledTable view(rows, weighted);

  EXPECT_EQ(view.n_rows(), rows.size());
  EXPECT_EQ(view.n_features(), base.n_features());
  EXPECT_EQ(view.canaries(), base.canaries());
  EXPECT_EQ(view.numeric_bin_cap(), base.numeric_bin_cap());
  EXPECT_EQ(view.binned_feature_count(), base.binned_feature_count());
  EXPECT_EQ(view.n_targets(), 1u);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::size_t b = rows[r];
    EXPECT_TRUE(same(view.target_value(r), base.target_value(b))) << r;
    EXPECT_TRUE(same(view.target_value_at(r, 0), base.target_value(b))) << r;
    EXPECT_EQ(view.sample_weight(r), weighted.sample_weight(b)) << r;
    for (std::size_t f = 0; f < base.n_features(); ++f) {
      EXPECT_TRUE(same(view.feature_value(f, r), base.feature_value(f, b))) << r << " " << f;
      EXPECT_EQ(view.is_missing(f, r), base.is_missing(f, b)) << r << " " << f;
    }
    for (std::size_t c = 0; c < base.binned_feature_count(); ++c) {
      EXPECT_EQ(view.binned_value(c, r), base.binned_value(c, b)) << r << " " << c;
      EXPECT_EQ(view.binned_boolean_value(c, r), base.binned_boolean_value(c, b)) << r << " " << c;
    }
  }
  for (std::size_t c = 0; c < base.binned_feature_count(); ++c) {
    EXPECT_EQ(view.binned_column_kind(c), base.binned_column_kind(c)) << c;
    EXPECT_EQ(view.is_binary_binned_feature(c), base.is_binary_binned_feature(c)) << c;
    EXPECT_EQ(view.is_canary_binned_feature(c), base.binned_column_kind(c).is_canary()) << c;
  }
  EXPECT_EQ(view.is_binary_feature(1), base.is_binary_feature(1));

  // Hot loops reach the base's own storage through the listed rows.
  ASSERT_TRUE(view.row_selection().has_value());
  EXPECT_EQ(view.row_selection()->table, &weighted);
  EXPECT_EQ(view.binned_column_data(0).layout, data::BinnedColumnData::Layout::None);
  const data::BinnedColumnStorage storage = data::binned_column_storage(view, 0);
  ASSERT_EQ(storage.data.layout, data::BinnedColumnData::Layout::U8);
  EXPECT_EQ(storage.positions.data(), rows.data());
  EXPECT_EQ(storage.data.u8.data(), base.binned_column_data(0).u8.data());
}

TEST(SampledTableTest, RowsOutsideTheViewOrTheBaseAreInternalFailures) {
  const data::Table base = mixed_table(10, 0);
  const std::vector<std::size_t> rows = {1, 2};
  const SampledTable view(rows, base);
  EXPECT_THROW(view.target_value(2), support::InternalFailure);
  EXPECT_THROW(view.binned_value(0, 5), support::InternalFailure);
  const std::vector<std::size_t> outside = {3, 10};
  EXPECT_THROW(SampledTable(outside, base), support::InternalFailure);
  // An empty list reads nothing, and offers no storage that could pass for the base's own rows.
  const SampledTable empty(std::span<const std::size_t>{}, base);
  EXPECT_EQ(empty.n_rows(), 0u);
  EXPECT_EQ(data::binned_column_storage(empty, 0).data.layout, data::BinnedColumnData::Layout::None);
}

// A learner reads a view's targets from its base's array through the listed rows, as the view
// answers them one by one; a target that is not finite is refused at the view's own row. A row
// view has no array of its own to pass on, a view that keeps the rows passes on its base's.
TEST(SampledTableTest, TargetsAreReadFromTheBaseArrayThroughTheListedRows) {
  Rows cells;
  std::vector<double> targets;
  for (std::size_t i = 0; i < 12; ++i) {
    cells.push_back({static_cast<double>(i % 5)});
    targets.push_back(i == 9 ? kNaN : 0.25 * static_cast<double>(i * i) - 3.0);
  }
  const data::Table base =
      std::move(*data::Table::with_options(std::move(cells), std::move(targets), 1, data::NumericBins::automatic()));
  const NoCanaryTable no_canaries(base);
  ASSERT_TRUE(no_canaries.stored_targets().has_value());
  EXPECT_EQ(no_canaries.stored_targets()->data(), base.targets().data());

  const std::vector<std::size_t> rows = {11, 0, 4, 4, 7};
  const SampledTable view(rows, no_canaries);
  EXPECT_FALSE(view.stored_targets().has_value());
  const auto read = tree::read_finite_targets(view);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    EXPECT_TRUE(same((*read)[r], view.target_value(r))) << r;
  }

  const std::vector<std::size_t> with_nan = {2, 9, 9};
  const SampledTable holed(with_nan, no_canaries);
  // The same refusal when the targets are read one call per row.
  const CellByCellTable slow(holed);
  EXPECT_FALSE(slow.stored_targets().has_value());
  for (const data::TableAccess* table : {static_cast<const data::TableAccess*>(&holed),
                                         static_cast<const data::TableAccess*>(&slow)}) {
    const auto refused = tree::read_finite_targets(*table);
    ASSERT_FALSE(refused.has_value());
    const auto* bad = std::get_if<tree::DecisionTreeError::NonFiniteTarget>(&refused.error().value);
    ASSERT_NE(bad, nullptr);
    EXPECT_TRUE(std::isnan(bad->value));
    EXPECT_EQ(bad->row, 1u);
  }
}

TEST(NoCanaryTableTest, HidesTheCanaryRoundsAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::size_t canaries;
    std::size_t binned_feature_count;  // (1 + r) f - r for f = 3
  };
  const Case cases[] = {{"no canaries", 0, 3}, {"one round", 1, 5}, {"two rounds", 2, 7}};
  for (const Case& c : cases) {
    const data::Table base = mixed_table(20, c.canaries);
    const NoCanaryTable view(base);
    EXPECT_EQ(view.canaries(), 0u) << c.name;
    EXPECT_EQ(view.binned_feature_count(), c.binned_feature_count) << c.name;
    EXPECT_EQ(view.n_rows(), base.n_rows()) << c.name;
    EXPECT_EQ(view.n_features(), base.n_features()) << c.name;
    EXPECT_EQ(view.numeric_bin_cap(), base.numeric_bin_cap()) << c.name;
    for (std::size_t col = 0; col < view.binned_feature_count(); ++col) {
      EXPECT_EQ(view.binned_column_kind(col), base.binned_column_kind(col)) << c.name;
      EXPECT_EQ(view.is_canary_binned_feature(col), base.binned_column_kind(col).is_canary()) << c.name;
      EXPECT_EQ(view.is_binary_binned_feature(col), base.is_binary_binned_feature(col)) << c.name;
      for (std::size_t row = 0; row < base.n_rows(); ++row) {
        EXPECT_EQ(view.binned_value(col, row), base.binned_value(col, row)) << c.name;
      }
    }
    EXPECT_THROW(view.binned_value(view.binned_feature_count(), 0), support::InternalFailure) << c.name;
    // The real features keep their stored raw values, so the preprocessing is the table's.
    EXPECT_EQ(core::capture_feature_preprocessing(view), core::capture_feature_preprocessing(base)) << c.name;
  }
}

// A tree grown on a sampled view must be the tree grown when every cell is read through the view
// one by one: the learners' storage reads apply the row list for every layout.
TEST(SampledTableTest, LearnersReadTheSampleThroughTheBaseStorage) {
  const data::Table dense = mixed_table(60, 2);
  const data::Table sparse = sparse_table(60);
  const training::TrainingTableRef rebinned = training::TrainingTableRef::rebin(dense, data::NumericBins::fixed(6));
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < 60; ++i) {
    rows.push_back((i * 13 + i / 7) % 60);
  }
  struct Case {
    const char* name;
    const data::TableAccess* base;
    data::BinnedColumnData::Layout layout;
  };
  const Case cases[] = {
      {"bytes", &dense, data::BinnedColumnData::Layout::U8},
      {"sixteen-bit replacement bins", &rebinned, data::BinnedColumnData::Layout::U16},
      {"sparse ones", &sparse, data::BinnedColumnData::Layout::SparseOnes},
  };
  for (const Case& c : cases) {
    const NoCanaryTable no_canaries(*c.base);
    const SampledTable view(rows, no_canaries);
    ASSERT_EQ(data::binned_column_storage(view, 0).data.layout, c.layout) << c.name;
    const CellByCellTable slow(view);
    for (const core::TreeType tree_type :
         {core::TreeType::Cart, core::TreeType::Id3, core::TreeType::Oblivious}) {
      tree::DecisionTreeOptions options;
      options.max_depth = 4;
      options.max_features = 2;
      options.seed = 99;
      const auto fast_tree = classifier::train_classifier(view, tree_type, core::Criterion::Gini, nullptr, options);
      const auto slow_tree = classifier::train_classifier(slow, tree_type, core::Criterion::Gini, nullptr, options);
      ASSERT_TRUE(fast_tree.has_value() && slow_tree.has_value()) << c.name;
      EXPECT_EQ(fast_tree->structure, slow_tree->structure) << c.name << " " << core::lowercase_name(tree_type);
      // The sampled rows' own largest values bound the bins, however the view is read.
      EXPECT_EQ(fast_tree->feature_preprocessing, slow_tree->feature_preprocessing) << c.name;
    }
    for (const regressor::RegressionTreeKind kind : {regressor::RegressionTreeKind::Cart, regressor::RegressionTreeKind::Oblivious}) {
      tree::DecisionTreeOptions options;
      options.max_depth = 4;
      const auto fast_tree = regressor::train_regressor(view, kind, core::Criterion::Mean, nullptr, options);
      const auto slow_tree = regressor::train_regressor(slow, kind, core::Criterion::Mean, nullptr, options);
      ASSERT_TRUE(fast_tree.has_value() && slow_tree.has_value()) << c.name;
      EXPECT_EQ(fast_tree->structure, slow_tree->structure) << c.name;
    }
  }
}

}  // namespace
}  // namespace veltrane::forest
