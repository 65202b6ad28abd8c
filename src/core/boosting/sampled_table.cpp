#include "core/boosting/sampled_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "core/tree/histogram.h"
#include "support/check.h"
#include "support/cpu_isa.h"
#include "support/row_chunks.h"

namespace veltrane::boosting {

namespace {

using Layout = data::BinnedColumnData::Layout;

// The sampled rows by ascending base row: `rows[k]` is the base row of sampled position
// `positions[k]`. A column stored as the rows holding 1 answers rows asked in ascending order by
// one forward walk, where the sampled rows' order (by gradient) would cost a search per row.
struct RowOrder {
  std::vector<std::size_t> rows;
  std::vector<std::size_t> positions;
};

RowOrder ascending_order(std::span<const std::size_t> sampled) {
  const std::size_t m = sampled.size();
  RowOrder order;
  order.positions.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    order.positions[i] = i;
  }
  std::stable_sort(order.positions.begin(), order.positions.end(),
                   [&](std::size_t a, std::size_t b) { return sampled[a] < sampled[b]; });
  order.rows.resize(m);
  for (std::size_t k = 0; k < m; ++k) {
    order.rows[k] = sampled[order.positions[k]];
  }
  return order;
}

// Base rows per block of a blocked gather: a byte column's block (256 KiB) stays in a core's cache
// while the sampled rows that lie in it are copied. A base of at most `kDirectGatherRows` rows is
// read in sample order directly: its whole byte column stays in that cache.
constexpr std::size_t kBlockRows = std::size_t{1} << 18;
constexpr std::size_t kDirectGatherRows = std::size_t{1} << 21;
constexpr std::size_t kPickChunk = std::size_t{1} << 16;

// A sampled position and the base row it holds, in 32 bits each: every column's gather walks the
// picks again, and half their bytes keep more of them in cache at a few million rows.
struct Pick {
  std::uint32_t position = 0;
  std::uint32_t row = 0;
};

// The sampled positions by the block of base rows they hold, blocks ascending and sample order
// within a block: a counting sort, its counts and its scatter in chunks on the pool.
std::vector<Pick> picks_by_block(std::span<const std::size_t> sampled, std::size_t n_base, support::Pool* pool) {
  const std::size_t m = sampled.size();
  const std::size_t blocks = n_base / kBlockRows + 1;
  support::Pool* chunk_pool = m > kPickChunk ? pool : nullptr;
  std::vector<std::vector<std::size_t>> next =
      support::parallel_map_chunks(chunk_pool, m, kPickChunk, [&](std::size_t begin, std::size_t end) {
        std::vector<std::size_t> counts(blocks, 0);
        for (std::size_t i = begin; i < end; ++i) {
          ++counts[sampled[i] / kBlockRows];
        }
        return counts;
      });
  // Block-major offsets: every pick of a lower block first, then chunk by chunk within a block.
  std::size_t offset = 0;
  for (std::size_t block = 0; block < blocks; ++block) {
    for (std::vector<std::size_t>& counts : next) {
      const std::size_t count = counts[block];
      counts[block] = offset;
      offset += count;
    }
  }
  std::vector<Pick> picks(m);
  support::parallel_map_chunks(chunk_pool, m, kPickChunk, [&](std::size_t begin, std::size_t end) {
    std::vector<std::size_t>& at = next[begin / kPickChunk];
    for (std::size_t i = begin; i < end; ++i) {
      picks[at[sampled[i] / kBlockRows]++] =
          Pick{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(sampled[i])};
    }
  });
  return picks;
}

bool has_avx2() { return support::allows(support::CpuIsa::Avx2); }

// out[i] = from[rows[i]] for every whole group of eight rows, each group read by one vector gather
// of 32-bit words whose lowest bytes are kept; returns how many entries it wrote (the caller copies
// the rest). A group with a row within three bytes of the column's end, whose word would reach
// past it, is copied one byte at a time. Every row is below `size`.
[[gnu::target("avx2")]] std::size_t gather_bytes_by_eight(const std::uint8_t* from, std::size_t size,
                                                          const std::uint32_t* rows, std::size_t m,
                                                          std::uint8_t* out) {
  // The gather takes signed 32-bit offsets.
  if (size < 4 || size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return 0;
  }
  const __m256i last_word = _mm256_set1_epi32(static_cast<std::int32_t>(size - 4));
  // The lowest byte of each 32-bit lane, in lane order, to the low four bytes of each half.
  const __m256i lowest_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8,
                                                12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const int* base = reinterpret_cast<const int*>(from);
  std::size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i));
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(at, last_word)) != 0) [[unlikely]] {
      for (std::size_t k = i; k < i + 8; ++k) {
        out[k] = from[rows[k]];
      }
      continue;
    }
    const __m256i words = _mm256_shuffle_epi8(_mm256_i32gather_epi32(base, at, 1), lowest_bytes);
    const std::uint64_t bytes = static_cast<std::uint32_t>(_mm256_extract_epi32(words, 0)) |
                                (std::uint64_t{static_cast<std::uint32_t>(_mm256_extract_epi32(words, 4))} << 32);
    std::memcpy(out + i, &bytes, sizeof(bytes));
  }
  return i;
}

// Copies the stored bins of the sampled rows into sample order. Without picks the rows are read in
// sample order, anywhere in the column, and written front to back; with them, block by block of
// the column. A column larger than a core's cache has the line of a row some way ahead requested
// while this one is copied; a smaller one stays in that cache, where the requests only cost time.
// Every sampled row was checked against the column's length.
template <class T, class Row>
std::unique_ptr<T[]> gather_in_sample_order(std::span<const T> storage, std::span<const Row> sampled,
                                            std::span<const Pick> picks) {
  constexpr std::size_t kPrefetchDistance = 32;
  constexpr std::size_t kCachedColumnBytes = std::size_t{1} << 21;
  const std::size_t m = sampled.size();
  // Every entry is written below: no pass to clear them first.
  auto gathered = std::make_unique_for_overwrite<T[]>(m);
  const T* from = storage.data();
  if (!picks.empty()) {
    for (std::size_t k = 0; k < m; ++k) {
      if (k + kPrefetchDistance < m) {
        __builtin_prefetch(from + picks[k + kPrefetchDistance].row);
      }
      gathered[picks[k].position] = from[picks[k].row];
    }
    return gathered;
  }
  const Row* rows = sampled.data();
  if (storage.size_bytes() <= kCachedColumnBytes) {
    std::size_t i = 0;
    if constexpr (std::is_same_v<T, std::uint8_t> && std::is_same_v<Row, std::uint32_t>) {
      if (has_avx2()) {
        i = gather_bytes_by_eight(from, storage.size(), rows, m, gathered.get());
      }
    }
    for (; i < m; ++i) {
      gathered[i] = from[rows[i]];
    }
    return gathered;
  }
  for (std::size_t i = 0; i < m; ++i) {
    if (i + kPrefetchDistance < m) {
      __builtin_prefetch(from + rows[i + kPrefetchDistance]);
    }
    gathered[i] = from[rows[i]];
  }
  return gathered;
}

}  // namespace

SampledTable::SampledTable(std::vector<std::size_t> rows, const data::TableAccess& table, support::Pool* pool)
    : SampleRows{std::move(rows)}, RowMappedTable(sample_rows, table, pool) {
  if (table.sparse_rows().has_value()) {
    sparse_ = true;
    return;
  }
  const std::size_t n_base = table.n_rows();
  const std::span<const std::size_t> sampled = this->rows();
  const std::size_t m = sampled.size();
  const std::size_t column_count = table.binned_feature_count();
  // Sorted once, and only for a table with sparse columns.
  std::optional<RowOrder> order;
  for (std::size_t column = 0; column < column_count && !order.has_value(); ++column) {
    if (table.binned_column_data(column).layout == Layout::SparseOnes) {
      order = ascending_order(sampled);
    }
  }
  // A base or sample past 32-bit rows is read in sample order.
  const bool blocked = n_base > kDirectGatherRows && n_base <= UINT32_MAX && m <= UINT32_MAX;
  const std::vector<Pick> picks = blocked ? picks_by_block(sampled, n_base, pool) : std::vector<Pick>{};
  // Every column's direct gather reads the whole row list again: in 32 bits, when the base's rows
  // fit, it is half the bytes.
  const bool narrow = !blocked && n_base <= UINT32_MAX;
  // Every entry is written below: no pass to clear them first.
  const std::unique_ptr<std::uint32_t[]> narrow_rows =
      narrow ? std::make_unique_for_overwrite<std::uint32_t[]>(m) : nullptr;
  if (narrow) {
    support::for_row_chunks(pool, m, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        narrow_rows[i] = static_cast<std::uint32_t>(sampled[i]);
      }
    });
  }
  const auto gather = [&](auto stored) {
    if (narrow) {
      return gather_in_sample_order(stored, std::span<const std::uint32_t>(narrow_rows.get(), m),
                                    std::span<const Pick>(picks));
    }
    return gather_in_sample_order(stored, sampled, std::span<const Pick>(picks));
  };
  columns_ = support::parallel_map(pool, column_count, [&](std::size_t column) {
    GatheredColumn gathered;
    const data::BinnedColumnData storage = table.binned_column_data(column);
    const bool binary = table.is_binary_binned_feature(column);
    switch (storage.layout) {
      case Layout::U8:
        VELTRANE_CHECK(storage.u8.size() >= n_base, "binned column stores fewer rows than its table");
        gathered.u8 = gather(storage.u8);
        return gathered;
      case Layout::U16:
        VELTRANE_CHECK(storage.u16.size() >= n_base, "binned column stores fewer rows than its table");
        gathered.wide = true;
        gathered.u16 = gather(storage.u16);
        return gathered;
      case Layout::SparseOnes: {
        // A sparse column is binary without missing values.
        VELTRANE_CHECK(order.has_value(), "the sampled rows are ordered for a sparse column");
        tree::SparseOnesLookup lookup(storage.ones);
        gathered.u8 = std::make_unique_for_overwrite<std::uint8_t[]>(m);
        for (std::size_t k = 0; k < m; ++k) {
          gathered.u8[order->positions[k]] = lookup.contains(order->rows[k]) ? 1 : 0;
        }
        return gathered;
      }
      case Layout::None:
        break;
    }
    if (binary) {
      gathered.u8 = std::make_unique_for_overwrite<std::uint8_t[]>(m);
      for (std::size_t i = 0; i < m; ++i) {
        const std::optional<bool> value = table.binned_boolean_value(column, sampled[i]);
        gathered.u8[i] = value.has_value() ? (*value ? 1 : 0) : 2;
      }
      return gathered;
    }
    gathered.wide = true;
    gathered.u16 = std::make_unique_for_overwrite<std::uint16_t[]>(m);
    for (std::size_t i = 0; i < m; ++i) {
      gathered.u16[i] = table.binned_value(column, sampled[i]);
    }
    return gathered;
  });
}

std::optional<data::RowSelection> SampledTable::row_selection() const {
  if (!sparse_) {
    return std::nullopt;
  }
  return data::RowSelection{&table(), rows()};
}

data::BinnedColumnData SampledTable::binned_column_data(std::size_t column) const {
  if (sparse_) {
    VELTRANE_CHECK(column < binned_feature_count(),
                   "binned column " + std::to_string(column) + " is outside the table");
    return {};
  }
  VELTRANE_CHECK(column < columns_.size(), "binned column " + std::to_string(column) + " is outside the table");
  const GatheredColumn& gathered = columns_[column];
  const std::size_t m = rows().size();
  data::BinnedColumnData data;
  if (gathered.wide) {
    data.layout = Layout::U16;
    data.u16 = std::span<const std::uint16_t>(gathered.u16.get(), m);
  } else {
    data.layout = Layout::U8;
    data.u8 = std::span<const std::uint8_t>(gathered.u8.get(), m);
  }
  return data;
}

}  // namespace veltrane::boosting
