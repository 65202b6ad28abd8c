#include "core/tree/binned_column.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/table_views.h"
#include "support/check.h"
#include "layout_table.h"

namespace veltrane::tree {
namespace {

using testing::LayoutTable;
using Column = LayoutTable::Column;
using Layout = LayoutTable::Layout;

constexpr Layout kLayouts[] = {Layout::U8, Layout::U16, Layout::SparseOnes, Layout::None};

// A row view whose hot loops read the base's storage through its row list.
class SelectedRows final : public data::RowMappedTable {
 public:
  SelectedRows(std::span<const std::size_t> rows, const data::TableAccess& base) : RowMappedTable(rows, base) {}
  std::optional<data::RowSelection> row_selection() const override { return data::RowSelection{&table(), rows()}; }
};

TEST(ReadBinnedCodes, EveryStorageReadsAsTheCells) {
  // Column 0: numeric, cap 4 (4 missing). Column 1: binary with missing values. Column 2: binary
  // without missing values, the only one a table may keep as its ones.
  const std::vector<Column> columns = {
      Column::numeric({0, 4, 2, 1, 3, 4, 2, 0}),
      Column::binary_column({1, 0, 2, 0, 1, 2, 0, 1}),
      Column::binary_column({0, 1, 1, 0, 0, 1, 0, 1}),
  };
  // Out of order and with a repeat, as a bootstrap sample lists them.
  const std::vector<std::size_t> rows = {5, 0, 3, 7, 1, 6, 2, 4, 5};
  const std::vector<std::vector<std::uint16_t>> expected = {
      {4, 0, 1, 0, 4, 2, 2, 3, 4},
      {2, 1, 0, 1, 0, 0, 2, 1, 2},
      {1, 0, 0, 1, 1, 0, 1, 0, 1},
  };
  for (const Layout layout : kLayouts) {
    const LayoutTable table(columns, 4, layout);
    for (std::size_t column = 0; column < columns.size(); ++column) {
      EXPECT_EQ(read_binned_codes(table, column, rows), expected[column])
          << "column " << column << ", " << testing::layout_name(layout);
    }
    EXPECT_TRUE(read_binned_codes(table, 0, {}).empty()) << testing::layout_name(layout);

    // Through a row view: view row i is base row rows[i].
    const SelectedRows view(rows, table);
    const std::vector<std::size_t> view_rows = {8, 0, 2};
    for (std::size_t column = 0; column < columns.size(); ++column) {
      const std::vector<std::uint16_t> through_view = {expected[column][8], expected[column][0], expected[column][2]};
      EXPECT_EQ(read_binned_codes(view, column, view_rows), through_view)
          << "view of column " << column << ", " << testing::layout_name(layout);
    }
  }
}

TEST(ReadBinnedCodes, MissingCodes) {
  EXPECT_EQ(missing_code(true, 255), kBinaryMissingCode);
  EXPECT_EQ(missing_code(false, 255), 255);
  EXPECT_TRUE(is_missing_code(false, 4, 4));
  EXPECT_FALSE(is_missing_code(false, 4, 2));
  EXPECT_TRUE(is_missing_code(true, 4, kBinaryMissingCode));
  EXPECT_FALSE(is_missing_code(true, 4, kBinaryTrueCode));
}

TEST(ReadBinnedCodes, RowsOutsideTheColumnAndBinsAboveItsRangeAreInternalFailures) {
  for (const Layout layout : {Layout::U8, Layout::U16, Layout::SparseOnes}) {
    const LayoutTable table({Column::binary_column({0, 1, 0})}, 4, layout);
    EXPECT_THROW((void)read_binned_codes(table, 0, std::vector<std::size_t>{0, 3}), support::InternalFailure)
        << testing::layout_name(layout);
  }
  // A binary column stores 0, 1 and 2 only; a numeric one nothing above its missing bin.
  for (const Layout layout : {Layout::U8, Layout::U16}) {
    const LayoutTable binary({Column::binary_column({0, 3})}, 4, layout);
    EXPECT_THROW((void)read_binned_codes(binary, 0, std::vector<std::size_t>{0, 1}), support::InternalFailure)
        << testing::layout_name(layout);
  }
  for (const Layout layout : {Layout::U8, Layout::U16, Layout::None}) {
    const LayoutTable numeric({Column::numeric({0, 5})}, 4, layout);
    EXPECT_THROW((void)read_binned_codes(numeric, 0, std::vector<std::size_t>{0, 1}), support::InternalFailure)
        << testing::layout_name(layout);
  }
}

}  // namespace
}  // namespace veltrane::tree
