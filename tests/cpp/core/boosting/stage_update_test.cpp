#include "core/boosting/stage_update.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "../tree/layout_table.h"
#include "core/training/training.h"
#include "core/tree/second_order/learner.h"
#include "data/table.h"
#include "support/pool.h"
#include "support/rng.h"

namespace veltrane::boosting {
namespace {

using tree::testing::LayoutTable;
using regressor::RegressionTreeKind;
using Column = LayoutTable::Column;
using Layout = data::BinnedColumnData::Layout;

// scores[r] += weight * prediction, one row at a time through the tree's own walk.
std::vector<double> expected_scores(const regressor::DecisionTreeRegressor& tree, const data::TableAccess& table,
                                    double weight, std::vector<double> scores) {
  for (std::size_t row = 0; row < scores.size(); ++row) {
    scores[row] = weight * tree.predict_row(table, row) + scores[row];
  }
  return scores;
}

// Gradients that depend on every column, missing values included, so the trees use them all.
void gradients_for(const data::TableAccess& table, std::uint64_t seed, std::vector<double>& g, std::vector<double>& h) {
  auto rng = support::ChaCha12Rng::seed_from_u64(seed);
  const std::size_t n = table.n_rows();
  g.assign(n, 0.0);
  h.assign(n, 1.0);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < table.n_features(); ++f) {
      const double bin = table.binned_value(f, r);
      g[r] += (f % 2 == 0 ? 1.0 : -1.0) * (bin + 1.0) * (static_cast<double>(f) + 1.0);
    }
    g[r] += static_cast<double>(rng.bounded_u32(100)) / 50.0;
  }
}

// The axis splits of a node tree that send missing values to a child (Left or Right).
std::size_t directed_splits(const regressor::DecisionTreeRegressor& tree) {
  std::size_t count = 0;
  if (const auto* standard = std::get_if<regressor::RegressionTreeStructure::Standard>(&tree.structure.value)) {
    for (const regressor::RegressionNode& node : standard->nodes) {
      const auto* split = std::get_if<regressor::RegressionNode::BinarySplit>(&node.value);
      count += split != nullptr && split->missing_direction != tree::MissingBranchDirection::Node ? 1 : 0;
    }
  }
  return count;
}

// Checks every tree kind; returns how many axis splits of the grown trees have a direction.
std::size_t check_every_tree_kind(const data::TableAccess& table, const std::string& name, bool with_oblique = true) {
  std::vector<double> g;
  std::vector<double> h;
  gradients_for(table, 17, g, h);
  const std::shared_ptr<support::Pool> pool = *support::Pool::create(4);
  auto rng = support::ChaCha12Rng::seed_from_u64(1);
  std::vector<double> start(table.n_rows());
  for (double& score : start) {
    score = static_cast<double>(rng.bounded_u32(1000)) / 7.0;
  }
  std::size_t directed = 0;
  for (const RegressionTreeKind kind :
       {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
    for (const bool oblique : {false, true}) {
      if (oblique && (kind == RegressionTreeKind::Oblivious || !with_oblique)) {
        continue;
      }
      second_order::SecondOrderRegressionTreeOptions options;
      options.max_depth = 5;
      options.split_strategy = oblique ? core::SplitStrategy::Oblique : core::SplitStrategy::AxisAligned;
      const auto result = second_order::train_second_order_regressor(table, g, h, kind, nullptr, options);
      EXPECT_TRUE(result.has_value()) << name;
      if (!result.has_value()) {
        return directed;
      }
      directed += directed_splits(result->tree);
      const std::vector<double> expected = expected_scores(result->tree, table, 0.3, start);
      for (support::Pool* p : {static_cast<support::Pool*>(nullptr), pool.get()}) {
        std::vector<double> scores = start;
        add_weighted_predictions(result->tree, table, 0.3, scores, p);
        EXPECT_EQ(scores, expected) << name << " kind " << static_cast<int>(kind) << " oblique " << oblique;
        // Rows handed over after their update already read their new scores, each row once.
        std::vector<double> seen(scores.size(), NAN);
        std::vector<int> visits(scores.size(), 0);
        scores = start;
        add_weighted_predictions(result->tree, table, 0.3, scores, p, [&](std::size_t begin, std::size_t end) {
          for (std::size_t row = begin; row < end; ++row) {
            seen[row] = scores[row];
            ++visits[row];
          }
        });
        EXPECT_EQ(scores, expected) << name << " kind " << static_cast<int>(kind) << " with a reader";
        EXPECT_EQ(seen, expected) << name << " kind " << static_cast<int>(kind) << " oblique " << oblique;
        EXPECT_EQ(visits, std::vector<int>(scores.size(), 1)) << name << " kind " << static_cast<int>(kind);
      }
    }
  }
  return directed;
}

TEST(BoostingStageUpdate, MatchesTheTreesOwnWalkOnEveryStorage) {
  // Numeric columns with missing values (bin 6), a binary column with missing values (2) and one
  // without, in every storage layout (sparse storage holds only the last one).
  auto rng = support::ChaCha12Rng::seed_from_u64(9);
  const std::size_t n = 600;
  std::vector<std::uint16_t> a(n), b(n), c(n), d(n);
  for (std::size_t r = 0; r < n; ++r) {
    a[r] = static_cast<std::uint16_t>(rng.bounded_u32(7));
    b[r] = static_cast<std::uint16_t>(rng.bounded_u32(3));
    c[r] = static_cast<std::uint16_t>(rng.bounded_u32(2));
    d[r] = static_cast<std::uint16_t>(rng.bounded_u32(5) == 0 ? 6 : rng.bounded_u32(6));
  }
  for (const Layout layout : {Layout::U8, Layout::U16, Layout::SparseOnes, Layout::None}) {
    const LayoutTable table({Column::numeric(a), Column::binary_column(b), Column::binary_column(c), Column::numeric(d)},
                            6, layout);
    // Missing values take a side at some splits, which the walks follow.
    EXPECT_GT(check_every_tree_kind(table, std::string(tree::testing::layout_name(layout))), 0u);
  }
}

TEST(BoostingStageUpdate, MatchesTheTreesOwnWalkOnLibraryTables) {
  // More rows than one chunk of the update, missing values, and the re-binned form whose columns
  // are 16-bit.
  auto rng = support::ChaCha12Rng::seed_from_u64(4);
  const std::size_t n = 20'000;
  std::vector<std::vector<double>> rows(n, std::vector<double>(3));
  std::vector<std::vector<double>> binary_rows(n, std::vector<double>(2));
  for (std::size_t r = 0; r < n; ++r) {
    rows[r][0] = rng.bounded_u32(10) == 0 ? NAN : static_cast<double>(rng.bounded_u32(500));
    rows[r][1] = rng.bounded_u32(8) == 0 ? NAN : static_cast<double>(rng.bounded_u32(2));
    rows[r][2] = static_cast<double>(rng.bounded_u32(40)) / 3.0;
    binary_rows[r] = {static_cast<double>(rng.bounded_u32(2)), static_cast<double>(rng.bounded_u32(2))};
  }
  const data::Table dense = *data::Table::with_options(rows, std::vector<double>(n, 0.0), 0,
                                                       data::NumericBins::automatic());
  const data::Table sparse = *data::Table::with_options(binary_rows, std::vector<double>(n, 0.0), 0,
                                                        data::NumericBins::automatic());
  ASSERT_TRUE(sparse.is_sparse());
  // Oblique trees fall back to the trees' own walk, which the small tables above already show.
  EXPECT_GT(check_every_tree_kind(dense, "dense", false), 0u);
  check_every_tree_kind(sparse, "sparse", false);
  check_every_tree_kind(training::TrainingTableRef::rebin(dense, data::NumericBins::fixed(16)), "re-binned", false);
}

}  // namespace
}  // namespace veltrane::boosting
