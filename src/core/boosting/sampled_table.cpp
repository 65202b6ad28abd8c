#include "core/boosting/sampled_table.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/tree/histogram.h"
#include "support/check.h"

namespace veltrane::boosting {

namespace {

using Layout = data::BinnedColumnData::Layout;

}  // namespace

SampledTable::SampledTable(std::vector<std::size_t> rows, const data::TableAccess& table, support::Pool* pool)
    : SampleRows{std::move(rows)}, RowMappedTable(sample_rows, table) {
  const std::size_t n_base = table.n_rows();
  const std::span<const std::size_t> sampled = this->rows();
  const std::size_t m = sampled.size();
  const std::size_t column_count = table.binned_feature_count();
  // Sparse columns are read through a lookup that walks the column once when the rows come in
  // ascending order; the order is shared by every such column.
  std::vector<std::size_t> ascending;
  for (std::size_t column = 0; column < column_count; ++column) {
    if (table.binned_column_data(column).layout == Layout::SparseOnes) {
      ascending.resize(m);
      for (std::size_t i = 0; i < m; ++i) {
        ascending[i] = i;
      }
      std::sort(ascending.begin(), ascending.end(),
                [&](std::size_t a, std::size_t b) { return sampled[a] < sampled[b]; });
      break;
    }
  }
  columns_ = support::parallel_map(pool, column_count, [&](std::size_t column) {
    GatheredColumn gathered;
    const data::BinnedColumnData storage = table.binned_column_data(column);
    const bool binary = table.is_binary_binned_feature(column);
    switch (storage.layout) {
      case Layout::U8:
        VELTRANE_CHECK(storage.u8.size() >= n_base, "binned column stores fewer rows than its table");
        gathered.u8.resize(m);
        for (std::size_t i = 0; i < m; ++i) {
          gathered.u8[i] = storage.u8[sampled[i]];
        }
        return gathered;
      case Layout::U16:
        VELTRANE_CHECK(storage.u16.size() >= n_base, "binned column stores fewer rows than its table");
        gathered.wide = true;
        gathered.u16.resize(m);
        for (std::size_t i = 0; i < m; ++i) {
          gathered.u16[i] = storage.u16[sampled[i]];
        }
        return gathered;
      case Layout::SparseOnes: {
        // A sparse column is binary without missing values.
        tree::SparseOnesLookup lookup(storage.ones);
        gathered.u8.resize(m);
        for (const std::size_t i : ascending) {
          gathered.u8[i] = lookup.contains(sampled[i]) ? 1 : 0;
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
