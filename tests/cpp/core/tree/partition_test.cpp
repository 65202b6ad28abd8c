#include "core/tree/partition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/table.h"
#include "data/table_views.h"
#include "layout_table.h"
#include "support/check.h"
#include "support/pool.h"

namespace veltrane::tree {
namespace {

using testing::LayoutTable;
using Layout = data::BinnedColumnData::Layout;
using Column = LayoutTable::Column;

TEST(PartitionRowsForBinarySplit, SidesAndOrderOnEveryStorage) {
  // Column 0: numeric, cap 4 (bin 4 missing). Column 1: binary with missing (2). Column 2: binary
  // without missing values (storable as sparse ones).
  const std::vector<Column> columns = {
      Column::numeric({0, 4, 2, 1, 3, 4, 2, 0}),
      Column::binary_column({1, 0, 2, 0, 1, 2, 0, 1}),
      Column::binary_column({0, 1, 1, 0, 0, 1, 0, 1}),
  };
  const std::vector<std::size_t> rows = {5, 0, 3, 7, 1, 6, 2, 4};
  struct Case {
    std::string name;
    std::size_t feature;
    std::uint16_t threshold;
    bool missing_goes_right;
    std::vector<std::size_t> expected;
    std::size_t left;
  };
  // Left rows keep their order; the right rows' order is what the swaps leave.
  const std::vector<Case> cases = {
      {"numeric, missing right", 0, 1, true, {0, 3, 7, 5, 1, 6, 2, 4}, 3},
      {"numeric, missing left", 0, 1, false, {5, 0, 3, 7, 1, 6, 2, 4}, 5},
      {"numeric, threshold above every bin", 0, 3, true, {0, 3, 7, 6, 2, 4, 1, 5}, 6},
      {"binary, missing right", 1, 0, true, {3, 1, 6, 7, 0, 5, 2, 4}, 3},
      {"binary, missing left", 1, 0, false, {5, 3, 1, 6, 2, 7, 0, 4}, 5},
      {"binary, threshold ignored", 1, 9, false, {5, 3, 1, 6, 2, 7, 0, 4}, 5},
      {"binary without missing", 2, 0, true, {0, 3, 6, 4, 1, 5, 2, 7}, 4},
  };
  for (const Layout layout : {Layout::U8, Layout::U16, Layout::SparseOnes, Layout::None}) {
    const LayoutTable table(columns, 4, layout);
    for (const Case& c : cases) {
      std::vector<std::size_t> partitioned = rows;
      const std::size_t left =
          partition_rows_for_binary_split(table, c.feature, c.threshold, c.missing_goes_right, partitioned);
      const std::string name = c.name + ", " + std::string(testing::layout_name(layout));
      EXPECT_EQ(left, c.left) << name;
      EXPECT_EQ(partitioned, c.expected) << name;

      // The order-keeping split sends the same rows each way, both sides in their incoming order.
      std::vector<std::size_t> kept = rows;
      const std::vector<std::size_t> left_rows(c.expected.begin(), c.expected.begin() + static_cast<std::ptrdiff_t>(c.left));
      std::vector<std::size_t> expected = rows;
      std::stable_partition(expected.begin(), expected.end(), [&](std::size_t row) {
        return std::find(left_rows.begin(), left_rows.end(), row) != left_rows.end();
      });
      EXPECT_EQ(partition_rows_for_binary_split_keeping_order(table, c.feature, c.threshold, c.missing_goes_right,
                                                              kept),
                c.left)
          << name;
      EXPECT_EQ(kept, expected) << name;
    }
  }
}

TEST(PartitionRowsForBinarySplit, WideBinsAndLibraryTables) {
  const LayoutTable wide({Column::numeric({300, 280, 5, 299, 256, 300})}, 300, Layout::U16);
  std::vector<std::size_t> rows = {0, 1, 2, 3, 4, 5};
  EXPECT_EQ(partition_rows_for_binary_split(wide, 0, 280, false, rows), 5u);
  EXPECT_EQ(rows, (std::vector<std::size_t>{0, 1, 2, 4, 5, 3}));

  // A sparse table stores its columns as ones: the zeros go left.
  auto sparse = data::Table::with_options({{1}, {0}, {0}, {1}, {0}}, std::vector<double>(5, 0.0), 0,
                                          data::NumericBins::automatic());
  ASSERT_TRUE(sparse->is_sparse());
  rows = {4, 3, 2, 1, 0};
  EXPECT_EQ(partition_rows_for_binary_split(*sparse, 0, 0, true, rows), 3u);
  EXPECT_EQ(rows, (std::vector<std::size_t>{4, 2, 1, 3, 0}));
}

// The base seen through a list of its rows, which hot loops read through the list.
class ListedRows final : public data::RowMappedTable {
 public:
  ListedRows(std::span<const std::size_t> rows, const data::TableAccess& base) : RowMappedTable(rows, base) {}
  std::optional<data::RowSelection> row_selection() const override { return data::RowSelection{&table(), rows()}; }
};

// A node large enough to read its column in chunks on a pool: the rows must land exactly where the
// single pass puts them (later sums over the right rows follow their order), from byte and wide
// storage and through a row view, and a row outside the table still fails.
TEST(PartitionRowsForBinarySplit, PoolLeavesTheRowsWhereTheSinglePassDoes) {
  constexpr std::size_t kRows = 70'000;
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  std::vector<std::uint16_t> bins(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    // Runs of one side and stretches that alternate, with the missing bin (7) among them.
    bins[r] = static_cast<std::uint16_t>(r % 5000 < 1200 ? 2 : (r * 2654435761u >> 7) % 8);
  }
  // Every row once, scrambled the way earlier partitions leave them.
  std::vector<std::size_t> scrambled(kRows);
  for (std::size_t j = 0; j < kRows; ++j) {
    scrambled[j] = (j * 40'503) % kRows;
  }
  const std::vector<std::size_t> reversed(scrambled.rbegin(), scrambled.rend());
  for (const Layout layout : {Layout::U8, Layout::U16}) {
    const LayoutTable base({Column::numeric(bins)}, 7, layout);
    const ListedRows view(reversed, base);
    for (const data::TableAccess* table : {static_cast<const data::TableAccess*>(&base),
                                           static_cast<const data::TableAccess*>(&view)}) {
      for (const bool missing_goes_right : {true, false}) {
        const std::string name = std::string(testing::layout_name(layout)) + (table == &view ? ", view" : "") +
                                 (missing_goes_right ? ", missing right" : ", missing left");
        std::vector<std::size_t> serial = scrambled;
        std::vector<std::size_t> pooled = scrambled;
        const std::size_t left = partition_rows_for_binary_split(*table, 0, 3, missing_goes_right, serial);
        EXPECT_EQ(partition_rows_for_binary_split(*table, 0, 3, missing_goes_right, pooled, pool->get()), left)
            << name;
        EXPECT_EQ(pooled, serial) << name;
        EXPECT_GT(left, kRows / 4) << name;
        EXPECT_LT(left, kRows - kRows / 4) << name;
      }
    }
    std::vector<std::size_t> outside = scrambled;
    outside[kRows / 2] = kRows;
    EXPECT_THROW((void)partition_rows_for_binary_split(base, 0, 3, true, outside, pool->get()),
                 support::InternalFailure)
        << testing::layout_name(layout);
  }
}

// Values aligned with the rows move with them: the rows land where the plain partition puts them
// and each value stays beside its row, on every storage, with and without a pool.
TEST(PartitionRowsForBinarySplit, CarriedValuesStayBesideTheirRows) {
  constexpr std::size_t kRows = 40'000;
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  std::vector<std::uint16_t> numeric(kRows);
  std::vector<std::uint16_t> binary(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    numeric[r] = static_cast<std::uint16_t>((r * 2654435761u >> 9) % 5);
    binary[r] = static_cast<std::uint16_t>((r * 40'503) % 7 < 3 ? 1 : 0);
  }
  std::vector<std::size_t> scrambled(kRows);
  for (std::size_t j = 0; j < kRows; ++j) {
    scrambled[j] = (j * 7'919) % kRows;
  }
  const auto first_of = [](std::size_t row) { return 0.5 * static_cast<double>(row) + 0.25; };
  const auto second_of = [](std::size_t row) { return -1.0 / static_cast<double>(row + 3); };
  for (const Layout layout : {Layout::U8, Layout::U16, Layout::SparseOnes, Layout::None}) {
    const LayoutTable table({Column::numeric(numeric), Column::binary_column(binary)}, 4, layout);
    for (const std::size_t feature : {std::size_t{0}, std::size_t{1}}) {
      for (support::Pool* on : {static_cast<support::Pool*>(nullptr), pool->get()}) {
        const std::string name = std::string(testing::layout_name(layout)) + ", feature " + std::to_string(feature) +
                                 (on != nullptr ? ", pool" : "");
        std::vector<std::size_t> plain = scrambled;
        const std::size_t left = partition_rows_for_binary_split(table, feature, 1, true, plain);
        std::vector<std::size_t> carried = scrambled;
        std::vector<double> first;
        std::vector<double> second;
        for (const std::size_t row : scrambled) {
          first.push_back(first_of(row));
          second.push_back(second_of(row));
        }
        EXPECT_EQ(partition_rows_and_values_for_binary_split(table, feature, 1, true, carried, first, second, on),
                  left)
            << name;
        EXPECT_EQ(carried, plain) << name;
        bool beside = true;
        for (std::size_t j = 0; j < kRows; ++j) {
          beside = beside && first[j] == first_of(carried[j]) && second[j] == second_of(carried[j]);
        }
        EXPECT_TRUE(beside) << name;
      }
    }
  }
  const LayoutTable table({Column::numeric(numeric)}, 4, Layout::U8);
  std::vector<std::size_t> rows = {3, 1, 2};
  std::vector<double> three(3, 1.0);
  std::vector<double> two(2, 1.0);
  EXPECT_THROW((void)partition_rows_and_values_for_binary_split(table, 0, 1, true, rows, three, two),
               support::InternalFailure);
}

// The pooled form of a large node's partition must leave rows and carried values exactly where the
// single pass does, whatever the sides: few left rows (the pooled placement, with walks of several
// steps), many (the swaps over the pooled reads), nothing to move (one side only), and sizes around
// the pooled threshold and chunk boundaries; with the space handed over by the row list's owner
// and with space of its own.
TEST(PartitionRowsForBinarySplit, PooledPartitionMatchesTheSinglePassOnEverySidePattern) {
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  constexpr std::size_t kChunk = std::size_t{1} << 14;
  struct Case {
    std::string name;
    // Whether the row arriving at position j of n goes left.
    bool (*left)(std::size_t j, std::size_t n);
  };
  const std::vector<Case> cases = {
      {"balanced random", [](std::size_t j, std::size_t) { return ((j * 2654435761u) >> 13) % 2 == 0; }},
      {"all left", [](std::size_t, std::size_t) { return true; }},
      {"all right", [](std::size_t, std::size_t) { return false; }},
      {"one right at the front", [](std::size_t j, std::size_t) { return j != 0; }},
      {"one left at the end", [](std::size_t j, std::size_t n) { return j == n - 1; }},
      {"1% left", [](std::size_t j, std::size_t) { return ((j * 2654435761u) >> 11) % 100 == 0; }},
      {"99% left", [](std::size_t j, std::size_t) { return ((j * 2654435761u) >> 11) % 100 != 0; }},
      {"alternating", [](std::size_t j, std::size_t) { return j % 2 == 0; }},
      {"every fifth left", [](std::size_t j, std::size_t) { return j % 5 == 3; }},
      {"the last fifth left", [](std::size_t j, std::size_t n) { return j >= n - n / 5; }},
      {"24% left", [](std::size_t j, std::size_t) { return ((j * 2654435761u) >> 11) % 100 < 24; }},
  };
  const auto first_of = [](std::size_t row) { return 0.5 * static_cast<double>(row) + 0.25; };
  const auto second_of = [](std::size_t row) { return -1.0 / static_cast<double>(row + 3); };
  constexpr std::size_t kMin = kPooledPartitionMinRows;
  for (const std::size_t n : {kMin - 1, kMin, kMin + kChunk + 1, kMin + 3 * kChunk - 1}) {
    // Every row once, scrambled; the row at position j gets the bin of the side the case gives j.
    std::vector<std::size_t> incoming(n);
    for (std::size_t j = 0; j < n; ++j) {
      incoming[j] = (j * 7'919) % n;
    }
    for (const Case& c : cases) {
      const std::string name = c.name + ", " + std::to_string(n) + " rows";
      std::vector<std::uint16_t> bins(n);
      for (std::size_t j = 0; j < n; ++j) {
        bins[incoming[j]] = c.left(j, n) ? 0 : 1;
      }
      const LayoutTable table({Column::numeric(bins)}, 4, Layout::U8);
      std::vector<double> first;
      std::vector<double> second;
      for (const std::size_t row : incoming) {
        first.push_back(first_of(row));
        second.push_back(second_of(row));
      }
      std::vector<std::size_t> serial_rows = incoming;
      std::vector<double> serial_first = first;
      std::vector<double> serial_second = second;
      const std::size_t left =
          partition_rows_and_values_for_binary_split(table, 0, 0, true, serial_rows, serial_first, serial_second);

      const PartitionSpace space(n, true, pool->get());
      for (const bool handed_over : {true, false}) {
        const std::string variant = name + (handed_over ? ", handed-over space" : ", own space");
        std::vector<std::size_t> pooled_rows = incoming;
        std::vector<double> pooled_first = first;
        std::vector<double> pooled_second = second;
        EXPECT_EQ(partition_rows_and_values_for_binary_split(table, 0, 0, true, pooled_rows, pooled_first,
                                                             pooled_second, pool->get(),
                                                             handed_over ? space.range(0, n) : PartitionScratch{}),
                  left)
            << variant;
        EXPECT_TRUE(pooled_rows == serial_rows) << variant;
        EXPECT_TRUE(pooled_first == serial_first) << variant;
        EXPECT_TRUE(pooled_second == serial_second) << variant;
      }
      std::vector<std::size_t> plain = incoming;
      EXPECT_EQ(partition_rows_for_binary_split(table, 0, 0, true, plain, pool->get()), left) << name;
      EXPECT_TRUE(plain == serial_rows) << name;
    }
  }
}

// A node's range of the row list works in the same range of the space; a range outside the list is
// a broken invariant, and no space is made without a pool or for a list too small to use it.
TEST(PartitionRowsForBinarySplit, PartitionSpaceRanges) {
  auto pool = support::Pool::create(2);
  ASSERT_TRUE(pool.has_value());
  const std::size_t n = kPooledPartitionMinRows + 10;
  const PartitionSpace space(n, true, pool->get());
  const PartitionScratch whole = space.range(0, n);
  const PartitionScratch part = space.range(7, 100);
  EXPECT_EQ(part.rows.data(), whole.rows.data() + 7);
  EXPECT_EQ(part.first.data(), whole.first.data() + 7);
  EXPECT_EQ(part.second.data(), whole.second.data() + 7);
  EXPECT_EQ(part.marks.data(), whole.marks.data() + 7);
  EXPECT_EQ(part.rows.size(), 100u);
  EXPECT_EQ(part.marks.size(), 100u);
  EXPECT_THROW((void)space.range(n - 5, 6), support::InternalFailure);

  const PartitionScratch rows_only = PartitionSpace(n, false, pool->get()).range(0, n);
  EXPECT_EQ(rows_only.rows.size(), n);
  EXPECT_TRUE(rows_only.first.empty());
  EXPECT_TRUE(PartitionSpace(n, true, nullptr).range(0, n).rows.empty());
  EXPECT_TRUE(PartitionSpace(kPooledPartitionMinRows - 1, true, pool->get()).range(0, 5).rows.empty());
}

TEST(PartitionRowsForBinarySplit, RowsOutsideTheTableAreInternalFailures) {
  for (const Layout layout : {Layout::U8, Layout::U16, Layout::SparseOnes}) {
    const LayoutTable table({Column::binary_column({0, 1, 0})}, 4, layout);
    std::vector<std::size_t> rows = {0, 3};
    EXPECT_THROW((void)partition_rows_for_binary_split(table, 0, 0, true, rows), support::InternalFailure)
        << testing::layout_name(layout);
  }
}

}  // namespace
}  // namespace veltrane::tree
