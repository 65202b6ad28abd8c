#include "core/boosting/sampled_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "../tree/layout_table.h"
#include "support/check.h"
#include "support/pool.h"

namespace veltrane::boosting {
namespace {

using tree::testing::LayoutTable;
using Column = LayoutTable::Column;
using Layout = data::BinnedColumnData::Layout;

std::uint16_t stored(const data::BinnedColumnData& data, std::size_t row) {
  switch (data.layout) {
    case Layout::U8:
      return data.u8[row];
    case Layout::U16:
      return data.u16[row];
    default:
      ADD_FAILURE() << "a sampled column is stored as bins";
      return 0;
  }
}

TEST(BoostingSampledTable, RowsAreTheBaseTablesRowsInSampleOrder) {
  // A numeric column with missing values, binary columns with and without missing values, and a
  // canary copy; weights so that the row mapping of every operation shows.
  const std::vector<Column> columns = {Column::numeric({0, 3, 4, 1, 2, 4}, {0.5, 3.5, NAN, 1.5, 2.5, NAN}),
                                       Column::binary_column({0, 1, 2, 1, 0, 2}),
                                       Column::binary_column({1, 0, 0, 1, 1, 0}),
                                       Column::canary({4, 1, 0, 3, 2, 4}, 0, 0)};
  const std::vector<std::size_t> rows = {3, 0, 3, 5, 2};
  const std::shared_ptr<support::Pool> pool = *support::Pool::create(2);
  for (const Layout layout : {Layout::U8, Layout::U16, Layout::SparseOnes, Layout::None}) {
    const LayoutTable base(columns, 4, layout, 1, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
    for (support::Pool* p : {static_cast<support::Pool*>(nullptr), pool.get()}) {
      const SampledTable table(rows, base, p);
      const auto name = tree::testing::layout_name(layout);
      ASSERT_EQ(table.n_rows(), rows.size()) << name;
      EXPECT_EQ(table.n_features(), 3u);
      EXPECT_EQ(table.binned_feature_count(), 4u);
      EXPECT_EQ(table.canaries(), 1u);
      EXPECT_EQ(table.numeric_bin_cap(), 4u);
      EXPECT_TRUE(table.is_canary_binned_feature(3));
      EXPECT_FALSE(table.is_canary_binned_feature(0));
      EXPECT_FALSE(table.has_unit_weights());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t r = rows[i];
        EXPECT_EQ(table.target_value(i), base.target_value(r)) << name;
        EXPECT_EQ(table.sample_weight(i), base.sample_weight(r)) << name;
        EXPECT_EQ(table.target_value_at(i, 0), base.target_value_at(r, 0)) << name;
        for (std::size_t f = 0; f < 3; ++f) {
          EXPECT_EQ(table.is_missing(f, i), base.is_missing(f, r)) << name;
          if (!base.is_missing(f, r)) {
            EXPECT_EQ(table.feature_value(f, i), base.feature_value(f, r)) << name;
          }
        }
        for (std::size_t c = 0; c < 4; ++c) {
          EXPECT_EQ(table.binned_value(c, i), base.binned_value(c, r)) << name << " column " << c;
          EXPECT_EQ(table.binned_boolean_value(c, i), base.binned_boolean_value(c, r)) << name << " column " << c;
          // The gathered storage reads what the cells read.
          EXPECT_EQ(stored(table.binned_column_data(c), i), table.binned_value(c, i)) << name << " column " << c;
        }
      }
      EXPECT_THROW((void)table.binned_value(0, rows.size()), support::InternalFailure);
    }
    EXPECT_THROW(SampledTable({0, 6}, base), support::InternalFailure);
  }
}

// A base too large for a column to stay in a core's cache is gathered block by block of its rows:
// every sampled row still reads its own bins, in sample order, repeats and all, at any pool.
TEST(BoostingSampledTable, LargeBasesGatherTheSameBinsBlockByBlock) {
  constexpr std::size_t kRows = (std::size_t{1} << 21) + 70'000;
  std::vector<std::uint16_t> narrow(kRows);
  std::vector<std::uint16_t> wide(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    narrow[r] = static_cast<std::uint16_t>((r * 2654435761u >> 11) % 200);
    wide[r] = static_cast<std::uint16_t>((r * 40'503) % 300);
  }
  // Rows from every block, across block edges, in an order that jumps between blocks, with repeats.
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < 300'000; ++i) {
    rows.push_back((i * 7'919'993) % kRows);
  }
  rows.push_back(kRows - 1);
  rows.push_back(0);
  rows.push_back(kRows - 1);
  const std::shared_ptr<support::Pool> pool = *support::Pool::create(3);
  const LayoutTable narrow_base({Column::numeric(narrow)}, 200, Layout::U8);
  const LayoutTable wide_base({Column::numeric(wide)}, 300, Layout::U16);
  for (const LayoutTable* base : {&narrow_base, &wide_base}) {
    const std::vector<std::uint16_t>& bins = base == &narrow_base ? narrow : wide;
    for (support::Pool* p : {static_cast<support::Pool*>(nullptr), pool.get()}) {
      const SampledTable table(rows, *base, p);
      const data::BinnedColumnData data = table.binned_column_data(0);
      std::size_t mismatches = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        mismatches += stored(data, i) == bins[rows[i]] ? 0u : 1u;
      }
      EXPECT_EQ(mismatches, 0u) << tree::testing::layout_name(base == &narrow_base ? Layout::U8 : Layout::U16)
                                << (p != nullptr ? ", pool" : "");
    }
  }
}

// A base whose byte columns stay in a core's cache is read in sample order, eight rows at a time
// where the processor allows: rows at the very end of a column, groups cut by the sample's end and
// repeats must all read their own bins.
TEST(BoostingSampledTable, CachedColumnsGatherEveryRowInSampleOrder) {
  constexpr std::size_t kRows = 100'003;
  std::vector<std::uint16_t> bins(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    bins[r] = static_cast<std::uint16_t>((r * 2654435761u >> 13) % 251);
  }
  const LayoutTable base({Column::numeric(bins)}, 251, Layout::U8);
  for (const std::size_t m : {std::size_t{8}, std::size_t{61'237}, std::size_t{80'000}}) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < m; ++i) {
      rows.push_back((i * 7'919) % kRows);
    }
    // The last rows of the column inside groups of eight, and at the sample's end.
    for (const std::size_t at : {std::size_t{3}, m / 2, m - 1}) {
      rows[at] = kRows - 1 - at % 3;
    }
    const SampledTable table(rows, base);
    const data::BinnedColumnData data = table.binned_column_data(0);
    ASSERT_EQ(data.layout, Layout::U8);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < m; ++i) {
      mismatches += data.u8[i] == bins[rows[i]] ? 0u : 1u;
    }
    EXPECT_EQ(mismatches, 0u) << m << " rows";
  }
}

}  // namespace
}  // namespace veltrane::boosting
