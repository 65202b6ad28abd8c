/*
 * Checks that ProjectedTableView answers each feature query for view index i by asking the base
 * table about projection[i]. The tests cover values, missing flags, bins, binary flags, column
 * kinds and the raw binned storage. The view shows no canary rounds and a single target, and it
 * reports unit weights even over a weighted base. Any index at or past the projection's size
 * throws support::InternalFailure. ProjectedTableView::checked refuses a projection naming a
 * feature the base does not have.
 */
#include "core/input/projected_table_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "data/table.h"
#include "data/table_views.h"
#include "support/check.h"

namespace veltrane::input {
namespace {

// Stored in feature 7's row 2, the row the tests treat as missing.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 10-feature dense table of 4 rows: feature f holds f * 10 + row, feature 7 is binary (with a
// missing row), and the targets are 100 + row; two canary rounds follow the real columns.
data::Table ten_feature_table() {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t row = 0; row < 4; ++row) {
    std::vector<double> values;
    for (std::size_t feature = 0; feature < 10; ++feature) {
      values.push_back(static_cast<double>(feature * 10 + row));
    }
    // Feature 7 is overwritten with row % 2, giving 0, 1, NaN, 1, so its present values are only 0
    // and 1.
    values[7] = row == 2 ? kNaN : static_cast<double>(row % 2);
    rows.push_back(values);
    targets.push_back(100.0 + static_cast<double>(row));
  }
  // The 2 is the count of canary rounds and NumericBinner::fixed(16) the bin setting. The result
  // is optional and must hold a table before it is moved out.
  auto table = data::Table::with_options(std::move(rows), std::move(targets), 2, data::NumericBins::fixed(16));
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

TEST(ProjectedTableViewTest, AnswersThroughTheProjection) {
  const data::Table base = ten_feature_table();
  const std::vector<std::size_t> projection = {3, 7};
  // View feature 0 reads base feature 3 (values 30 to 33), and view feature 1 reads base feature
  // 7, the binary column.
  const ProjectedTableView view(base, projection);

  EXPECT_EQ(view.n_rows(), 4u);
  EXPECT_EQ(view.n_features(), 2u);
  EXPECT_EQ(view.binned_feature_count(), 2u);
  // n_features and binned_feature_count both equal the projection size, so the base's canary
  // columns are not counted.
  EXPECT_EQ(view.canaries(), 0u);  // the base has two rounds; the view shows none
  EXPECT_EQ(view.numeric_bin_cap(), base.numeric_bin_cap());
  EXPECT_EQ(view.n_targets(), 1u);

  for (std::size_t row = 0; row < 4; ++row) {
    for (std::size_t feature = 0; feature < 2; ++feature) {
      const std::size_t source = projection[feature];
      const double expected = base.feature_value(source, row);
      const double actual = view.feature_value(feature, row);
      // NaN never compares equal to itself, so the missing row passes only through the isnan
      // branch.
      EXPECT_TRUE(actual == expected || (std::isnan(actual) && std::isnan(expected))) << feature << "," << row;
      EXPECT_EQ(view.is_missing(feature, row), base.is_missing(source, row)) << feature << "," << row;
      EXPECT_EQ(view.binned_value(feature, row), base.binned_value(source, row)) << feature << "," << row;
      EXPECT_EQ(view.binned_boolean_value(feature, row), base.binned_boolean_value(source, row))
          << feature << "," << row;
    }
    EXPECT_EQ(view.target_value(row), 100.0 + static_cast<double>(row));
    // The second argument does not change the answer here: row 1 still gives 101.
    EXPECT_EQ(view.target_value_at(row, 3), 100.0 + static_cast<double>(row));
  }
  EXPECT_FALSE(view.is_binary_feature(0));
  EXPECT_TRUE(view.is_binary_feature(1));
  EXPECT_TRUE(view.is_binary_binned_feature(1));
  // The kind names base column 7, not view index 1, so the kind carries the source index through
  // the projection.
  EXPECT_EQ(view.binned_column_kind(1), data::BinnedColumnKind::real(7));
  EXPECT_FALSE(view.is_canary_binned_feature(1));
  // Row 2 is the NaN row; the expected bin is 2.
  EXPECT_EQ(view.binned_value(1, 2), 2);  // the binary feature's missing row

  // The hot-loop storage is the base column's.
  const data::BinnedColumnData direct = view.binned_column_data(0);
  const data::BinnedColumnData source = base.binned_column_data(3);
  // Matching data pointers show the view hands out the base column's own buffers rather than
  // copies.
  EXPECT_EQ(direct.layout, source.layout);
  EXPECT_EQ(direct.u8.data(), source.u8.data());
  EXPECT_EQ(direct.u16.data(), source.u16.data());
}

TEST(ProjectedTableViewTest, DropsTheBaseWeights) {
  const data::Table table = ten_feature_table();
  // Rows 0 to 3 carry weights 2, 3, 4 and 5.
  const data::WeightedTable weighted({2.0, 3.0, 4.0, 5.0}, table);
  const std::vector<std::size_t> projection = {0};
  const ProjectedTableView view(weighted, projection);
  // Row 1 would weigh 3.0 in the base, but the view reports 1.0; its target still comes through as
  // 101.
  EXPECT_EQ(view.sample_weight(1), 1.0);
  EXPECT_TRUE(view.has_unit_weights());
  EXPECT_EQ(view.target_value(1), 101.0);
}

TEST(ProjectedTableViewTest, IndicesOutsideTheProjectionStop) {
  const data::Table base = ten_feature_table();
  const std::vector<std::size_t> projection = {3, 7};
  const ProjectedTableView view(base, projection);
  // Index 2 is one past the two-entry projection, so each accessor throws instead of reading some
  // base column.
  EXPECT_THROW((void)view.feature_value(2, 0), support::InternalFailure);
  EXPECT_THROW((void)view.binned_value(2, 0), support::InternalFailure);
  EXPECT_THROW((void)view.binned_column_kind(2), support::InternalFailure);
  EXPECT_THROW((void)view.is_canary_binned_feature(2), support::InternalFailure);
  EXPECT_THROW((void)view.binned_column_data(2), support::InternalFailure);
}

TEST(ProjectedTableViewTest, CheckedViewRefusesABaseThatLacksAProjectedFeature) {
  const data::Table base = ten_feature_table();
  const std::vector<std::size_t> fits = {3, 9};
  // Base features run 0 to 9, so {3, 9} fits. The empty projection is accepted as well.
  EXPECT_TRUE(ProjectedTableView::checked(base, fits).has_value());
  EXPECT_TRUE(ProjectedTableView::checked(base, {}).has_value());

  const std::vector<std::size_t> too_wide = {3, 12};
  const auto refused = ProjectedTableView::checked(base, too_wide);
  ASSERT_FALSE(refused.has_value());
  // The message counts the features the model expects as the largest projected index plus one:
  // index 12 gives 13.
  EXPECT_EQ(refused.error().message(), "Inference input has 10 features, but the model expects 13.");
}

}  // namespace
}  // namespace veltrane::input
