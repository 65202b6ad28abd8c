#include "core/boosting/sampled_table.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/tree/histogram.h"
#include "support/check.h"

namespace veltrane::boosting {

namespace {

using Layout = data::BinnedColumnData::Layout;

// The sampled rows by ascending base row: `rows[k]` is the base row of sampled position
// `positions[k]`. Gathering a column in this order reads the stored column front to back instead
// of at random, which is what the sampled rows' order (by gradient) would cost; the gathered
// values are the same.
struct RowOrder {
  std::vector<std::size_t> rows;
  std::vector<std::size_t> positions;
};

RowOrder ascending_order(std::span<const std::size_t> sampled, std::size_t n_base) {
  const std::size_t m = sampled.size();
  RowOrder order;
  order.rows.resize(m);
  order.positions.resize(m);
  // Distinct rows (every sample without a bootstrap) are marked with their position and collected
  // by one pass over the base rows; repeats are put in order by a sort.
  std::vector<std::uint32_t> mark;
  bool distinct = m <= UINT32_MAX - 1;
  if (distinct) {
    mark.assign(n_base, 0);
    for (std::size_t i = 0; i < m && distinct; ++i) {
      distinct = mark[sampled[i]] == 0;
      mark[sampled[i]] = static_cast<std::uint32_t>(i + 1);
    }
  }
  if (distinct) {
    std::size_t k = 0;
    for (std::size_t row = 0; row < n_base; ++row) {
      if (mark[row] != 0) {
        order.rows[k] = row;
        order.positions[k] = mark[row] - 1;
        ++k;
      }
    }
    return order;
  }
  for (std::size_t i = 0; i < m; ++i) {
    order.positions[i] = i;
  }
  std::sort(order.positions.begin(), order.positions.end(),
            [&](std::size_t a, std::size_t b) { return sampled[a] < sampled[b]; });
  for (std::size_t k = 0; k < m; ++k) {
    order.rows[k] = sampled[order.positions[k]];
  }
  return order;
}

}  // namespace

SampledTable::SampledTable(std::vector<std::size_t> rows, const data::TableAccess& table, support::Pool* pool)
    : SampleRows{std::move(rows)}, RowMappedTable(sample_rows, table) {
  const std::size_t n_base = table.n_rows();
  const std::span<const std::size_t> sampled = this->rows();
  const std::size_t m = sampled.size();
  const std::size_t column_count = table.binned_feature_count();
  const RowOrder order = ascending_order(sampled, n_base);
  columns_ = support::parallel_map(pool, column_count, [&](std::size_t column) {
    GatheredColumn gathered;
    const data::BinnedColumnData storage = table.binned_column_data(column);
    const bool binary = table.is_binary_binned_feature(column);
    switch (storage.layout) {
      case Layout::U8:
        VELTRANE_CHECK(storage.u8.size() >= n_base, "binned column stores fewer rows than its table");
        gathered.u8.resize(m);
        for (std::size_t k = 0; k < m; ++k) {
          gathered.u8[order.positions[k]] = storage.u8[order.rows[k]];
        }
        return gathered;
      case Layout::U16:
        VELTRANE_CHECK(storage.u16.size() >= n_base, "binned column stores fewer rows than its table");
        gathered.wide = true;
        gathered.u16.resize(m);
        for (std::size_t k = 0; k < m; ++k) {
          gathered.u16[order.positions[k]] = storage.u16[order.rows[k]];
        }
        return gathered;
      case Layout::SparseOnes: {
        // A sparse column is binary without missing values.
        tree::SparseOnesLookup lookup(storage.ones);
        gathered.u8.resize(m);
        for (std::size_t k = 0; k < m; ++k) {
          gathered.u8[order.positions[k]] = lookup.contains(order.rows[k]) ? 1 : 0;
        }
        return gathered;
      }
      case Layout::None:
        break;
    }
    if (binary) {
      gathered.u8.resize(m);
      for (std::size_t i = 0; i < m; ++i) {
        const std::optional<bool> value = table.binned_boolean_value(column, sampled[i]);
        gathered.u8[i] = value.has_value() ? (*value ? 1 : 0) : 2;
      }
      return gathered;
    }
    gathered.wide = true;
    gathered.u16.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
      gathered.u16[i] = table.binned_value(column, sampled[i]);
    }
    return gathered;
  });
}

data::BinnedColumnData SampledTable::binned_column_data(std::size_t column) const {
  VELTRANE_CHECK(column < columns_.size(), "binned column " + std::to_string(column) + " is outside the table");
  const GatheredColumn& gathered = columns_[column];
  data::BinnedColumnData data;
  if (gathered.wide) {
    data.layout = Layout::U16;
    data.u16 = gathered.u16;
  } else {
    data.layout = Layout::U8;
    data.u8 = gathered.u8;
  }
  return data;
}

}  // namespace veltrane::boosting
