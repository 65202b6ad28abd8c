#pragma once

// Small tables, row lists and target lists the tree tests share.

#include <gtest/gtest.h>

#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

#include "data/binning.h"
#include "data/table.h"
#include "data/table_access.h"

namespace veltrane::tree::testing {

// A library table from row-major rows, binned as the fixture needs; the fixture's rows must make a
// valid table.
inline data::Table make_table(std::vector<std::vector<double>> rows, std::vector<double> targets,
                              std::size_t canaries = 0, data::NumericBins bins = data::NumericBins::automatic()) {
  auto table = data::Table::with_options(std::move(rows), std::move(targets), canaries, std::move(bins));
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// Rows 0..n-1 in order: the row list of a root node.
inline std::vector<std::size_t> all_rows(std::size_t n) {
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  return rows;
}

inline std::vector<std::size_t> all_rows(const data::TableAccess& table) { return all_rows(table.n_rows()); }

// The base target of every row, in row order.
inline std::vector<double> targets_of(const data::TableAccess& table) {
  std::vector<double> targets(table.n_rows());
  for (std::size_t r = 0; r < targets.size(); ++r) {
    targets[r] = table.target_value(r);
  }
  return targets;
}

}  // namespace veltrane::tree::testing
