#include "core/tree/histogram.h"

#include <algorithm>
#include <array>
#include <immintrin.h>
#include <initializer_list>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>

#include "support/check.h"
#include "support/cpu_isa.h"
#include "support/row_chunks.h"

namespace veltrane::tree {

void gather_row_values(std::span<const std::size_t> rows, const SecondOrderRowData& data, double* gradients,
                       double* hessians, support::Pool* pool) {
  support::for_row_chunks(pool, rows.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      gradients[j] = data.gradients[rows[j]];
      hessians[j] = data.hessians[rows[j]];
    }
  });
}

void ClassWeights::resize(std::size_t n) {
  if (n == size_) {
    return;
  }
  const std::size_t kept = std::min(n, size_);
  if (n <= kInline) {
    double in_place[kInline] = {0.0, 0.0};
    std::copy(data(), data() + kept, in_place);
    release();
    std::copy(in_place, in_place + kInline, inline_);
  } else {
    double* grown = new double[n];
    std::copy(data(), data() + kept, grown);
    std::fill(grown + kept, grown + n, 0.0);
    release();
    heap_ = grown;
  }
  size_ = n;
}

bool ClassificationHistogramBin::is_non_empty() const {
  return std::any_of(class_weights.begin(), class_weights.end(), [](double w) { return w > 0.0; });
}

namespace {

using data::BinnedColumnData;
using data::TableAccess;
using Layout = BinnedColumnData::Layout;

// Slots of a binary column's accumulation; the same numbers as the stored bytes of a dense binary
// column, so such a column accumulates exactly like a numeric one.
constexpr std::size_t kFalseSlot = 0;
constexpr std::size_t kTrueSlot = 1;
constexpr std::size_t kMissingSlot = 2;
constexpr std::size_t kBinarySlots = 3;

// Where each row of a node sits in a column's storage: 32-bit indices whenever every index fits,
// which halves the index traffic of every column pass, else the full-width ones.
struct StorageIndex {
  const std::uint32_t* narrow = nullptr;
  const std::size_t* wide = nullptr;
  bool identity = false;  // row j at position j: no list to read
};

// The index of a node holding every row of the table in order, as the root does.
struct IdentityIndex {
  std::size_t operator[](std::size_t j) const { return j; }
};

// A node's rows, checked once against the table and the per-row lists so that the column loops
// index storage without a check per cell. For a row view the rows' storage positions are gathered
// here once, so every column pass reads one index per row instead of two.
struct NodeRows {
  std::span<const std::size_t> rows;
  std::size_t end_row = 0;  // largest row + 1; 0 for no rows
  bool identity = false;    // rows[j] == j for every j, so own storage needs no index list
  std::span<const std::size_t> selection;  // the view's row list, empty for a table's own rows
  std::vector<std::size_t> positions;      // selection[rows[j]] for each j, when they do not fit 32 bits
  std::unique_ptr<std::uint32_t[]> narrow_rows;  // rows[j], when every row fits 32 bits; else null
  std::vector<std::uint32_t> narrow_positions;  // selection[rows[j]], when every one fits 32 bits

  // Where row j of the node sits in storage read with `storage_positions` (empty: own rows).
  StorageIndex storage_index(std::span<const std::size_t> storage_positions) const {
    if (storage_positions.empty()) {
      if (identity) {
        return StorageIndex{nullptr, nullptr, true};
      }
      return narrow_rows != nullptr ? StorageIndex{narrow_rows.get(), nullptr, false}
                                    : StorageIndex{nullptr, rows.data(), false};
    }
    VELTRANE_CHECK(storage_positions.data() == selection.data() && storage_positions.size() == selection.size(),
                   "a column's positions are the table's row selection");
    return narrow_positions.size() == rows.size() ? StorageIndex{narrow_positions.data(), nullptr, false}
                                                  : StorageIndex{nullptr, positions.data(), false};
  }
};

constexpr std::size_t kNarrowIndexLimit = std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1;

// What one pass over a chunk of a node's rows finds: the largest row and whether every row j of the
// chunk is row j.
struct RowScan {
  std::size_t largest = 0;
  bool in_place = true;
};

// The node's rows are scanned, and copied to 32 bits where asked, in chunks on `pool` for a large
// node: these passes would otherwise hold the other threads until the columns are built.
NodeRows check_node_rows(const TableAccess& table, std::span<const std::size_t> rows,
                         std::initializer_list<std::size_t> data_lengths, support::Pool* pool = nullptr) {
  NodeRows node{rows, 0, false, {}, {}, {}, {}};
  if (rows.empty()) {
    return node;
  }
  const std::size_t n = rows.size();
  const std::size_t n_rows = table.n_rows();
  // Only a node that starts with row 0 and ends with row n-1 can hold rows 0..n-1 in order (the
  // root does); any other node reads its rows through a list, in 32 bits when every row of the
  // table fits them (a row beyond the table is refused below, before any list is read).
  const bool maybe_identity = rows.front() == 0 && rows.back() == n - 1;
  const auto narrow_copy = [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      node.narrow_rows[j] = static_cast<std::uint32_t>(rows[j]);
    }
  };
  if (!maybe_identity && n_rows <= kNarrowIndexLimit) {
    node.narrow_rows = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  }
  const std::vector<RowScan> scans = support::parallel_map_chunks(
      n > support::kRowChunk ? pool : nullptr, n, support::kRowChunk, [&](std::size_t begin, std::size_t end) {
        RowScan scan;
        scan.largest = largest_row(rows.subspan(begin, end - begin));
        if (maybe_identity) {
          for (std::size_t j = begin; j < end && scan.in_place; ++j) {
            scan.in_place = rows[j] == j;
          }
        } else if (node.narrow_rows != nullptr) {
          narrow_copy(begin, end);
        }
        return scan;
      });
  std::size_t largest = 0;
  bool in_place = true;
  for (const RowScan& scan : scans) {
    largest = std::max(largest, scan.largest);
    in_place = in_place && scan.in_place;
  }
  VELTRANE_CHECK(largest < n_rows, "histogram row " + std::to_string(largest) + " is outside the table of " +
                                       std::to_string(n_rows) + " rows");
  for (const std::size_t length : data_lengths) {
    VELTRANE_CHECK(largest < length, "histogram row " + std::to_string(largest) +
                                         " is outside the learner's per-row list of " + std::to_string(length) +
                                         " entries");
  }
  node.end_row = largest + 1;
  // The root's rows are 0..n-1 in order: its column passes read the storage directly, with no
  // index list to build or read.
  node.identity = maybe_identity && in_place && node.end_row == n;
  if (!node.identity && node.narrow_rows == nullptr && node.end_row <= kNarrowIndexLimit) {
    node.narrow_rows = std::make_unique_for_overwrite<std::uint32_t[]>(n);
    support::for_row_chunks(pool, n, narrow_copy);
  }
  if (const std::optional<data::RowSelection> selection = table.row_selection(); selection.has_value()) {
    VELTRANE_CHECK(selection->rows.size() == n_rows, "a row view lists one row per row of the view");
    node.selection = selection->rows;
    node.positions.resize(rows.size());
    std::size_t largest_position = 0;
    for (std::size_t j = 0; j < rows.size(); ++j) {
      node.positions[j] = selection->rows[rows[j]];
      largest_position = std::max(largest_position, node.positions[j]);
    }
    if (largest_position < kNarrowIndexLimit) {
      node.narrow_positions.assign(node.positions.begin(), node.positions.end());
      node.positions = {};
    }
  }
  return node;
}

// Rows below the root are a sparse, ascending subset of a column or per-row list: each one is
// usually a cache line of its own, so the line of a row some way ahead is requested while this one
// is read. The root reads in order, which the hardware prefetches by itself.
constexpr std::size_t kPrefetchDistance = 32;

// Per-node data of each bin type, gathered in node order once, so a column pass reads its row
// data sequentially and calls no virtual function. Each gathered value is computed exactly as
// adding the row one by one would compute it, so the sums are the same bits.

// A slot whose three sums are added by one four-lane vector addition, the fourth lane only ever
// adding 0. Each lane's addition is the scalar one, in the same row order, so the sums are the same
// bits. Regression lanes: weighted sum, weighted square sum, weight. Second-order lanes: gradient
// sum, hessian sum, and the row count, which as a sum of ones below 2^53 is exact in a double.
struct alignas(32) WideSlot {
  double first = 0.0;
  double second = 0.0;
  double third = 0.0;
  double unused = 0.0;
};

// A node's gathered row data, row j at index j, for the first two lanes of a wide slot; `third` is
// unread when every row adds 1.0 there (unit weights, row counts).
struct RowValues {
  std::size_t n = 0;
  const double* first = nullptr;
  const double* second = nullptr;
  const double* third = nullptr;
};

// Slots of a byte column that cover every value a byte can hold.
constexpr std::size_t kEveryByteValue = std::size_t{1} << 8;

bool has_avx() { return support::allows_avx(); }

// The pass of K byte columns over a node's rows that every fused accumulation shares: the lines of
// a row ahead are requested, `add(j, values)` receives row j's byte of each column, and with
// `kLargest` the largest byte of each column lands in `largest`. Always inlined, so that a caller
// built for wider vector instructions runs it, and the `add` it passes, with them.
// A fused pass does the work of several columns per row, yet each row's lines must arrive before
// its turn: the same 32 rows ahead left part of their misses unhidden, twice as far hides them.
constexpr std::size_t kFusedPrefetchDistance = 64;

template <std::size_t K, class Index, class Add, bool kLargest = true>
[[gnu::always_inline]] inline void for_each_row_bytes(std::size_t n, std::array<const std::uint8_t*, K> bins, Index index,
                        std::array<std::size_t, K>& largest, Add&& add) {
  std::array<std::size_t, K> top{};
  for (std::size_t j = 0; j < n; ++j) {
    if constexpr (!std::is_same_v<Index, IdentityIndex>) {
      if (j + kFusedPrefetchDistance < n) {
        const std::size_t ahead = index[j + kFusedPrefetchDistance];
        for (std::size_t k = 0; k < K; ++k) {
          __builtin_prefetch(bins[k] + ahead);
        }
      }
    }
    const std::size_t at = index[j];
    std::array<std::size_t, K> values;
    for (std::size_t k = 0; k < K; ++k) {
      values[k] = bins[k][at];
      if constexpr (kLargest) {
        top[k] = std::max(top[k], values[k]);
      }
    }
    add(j, values);
  }
  if constexpr (kLargest) {
    largest = top;
  }
}

// K byte columns in one pass over a node's rows into wide slots covering every byte value. With
// `kTotal` the pass also adds every row's lanes, in row order from 0, into `total` (one more
// vector addition per row, whose wait hides behind the slots' updates): the node's own sums,
// each lane the same additions as a scalar pass over its values.
template <std::size_t K, bool kUnit, class Index, bool kTotal = false>
[[gnu::target("avx")]] void accumulate_wide(std::array<WideSlot*, K> out, std::array<const std::uint8_t*, K> bins,
                                            Index index, const RowValues& values,
                                            std::array<std::size_t, K>& largest, WideSlot* total = nullptr) {
  const std::size_t n = values.n;
  const double* wy = values.first;
  const double* ywy = values.second;
  const double* w = values.third;
  // Lanes 2 and 3 of a row: its third value (1.0 when it is unread) and 0.
  const __m128d unit_tail = _mm_set_sd(1.0);
  __m256d running = _mm256_setzero_pd();
  const auto add = [&](std::size_t j, const std::array<std::size_t, K>& bytes) __attribute__((target("avx"))) {
    const __m128d head = _mm_loadh_pd(_mm_load_sd(wy + j), ywy + j);
    const __m128d tail = kUnit ? unit_tail : _mm_load_sd(w + j);
    const __m256d row = _mm256_insertf128_pd(_mm256_castpd128_pd256(head), tail, 1);
    for (std::size_t k = 0; k < K; ++k) {
      double* slot = &out[k][bytes[k]].first;
      // The slot first, as in `bin.weight += w`.
      _mm256_store_pd(slot, _mm256_add_pd(_mm256_load_pd(slot), row));
    }
    if constexpr (kTotal) {
      running = _mm256_add_pd(running, row);
    }
  };
  if constexpr (kUnit) {
    // Every row adds 1.0 to the third lane of its slot, so a byte value occurred exactly when that
    // lane is above 0: the largest one is read off the slots afterwards, which spares the pass a
    // comparison, a select and a register per column on every row.
    for_each_row_bytes<K, Index, decltype(add)&, false>(n, bins, index, largest, add);
    for (std::size_t k = 0; k < K; ++k) {
      std::size_t top = kEveryByteValue - 1;
      while (top > 0 && !(out[k][top].third > 0.0)) {
        --top;
      }
      largest[k] = top;
    }
  } else {
    for_each_row_bytes<K>(n, bins, index, largest, add);
  }
  if constexpr (kTotal) {
    _mm256_storeu_pd(&total->first, running);
  }
}

class RegressionNode {
 public:
  using Bin = RegressionHistogramBin;
  using Slots = std::vector<RegressionHistogramBin>;

  RegressionNode(const TableAccess& table, std::span<const std::size_t> rows, const RegressionRowData& data,
                 RegressionRowSums* sums = nullptr)
      : rows_(check_node_rows(table, rows, {data.targets.size()})) {
    if (sums != nullptr) {
      gather<true>(table, rows, data, *sums);
    } else {
      RegressionRowSums unused;
      gather<false>(table, rows, data, unused);
    }
  }

  const NodeRows& rows() const { return rows_; }
  Slots make_slots(std::size_t count) const { return Slots(count); }

 private:
  // Row data in node order; with `kSums`, the node's own sums as well, added in the same order.
  template <bool kSums>
  void gather(const TableAccess& table, std::span<const std::size_t> rows, const RegressionRowData& data,
              RegressionRowSums& sums) {
    const std::size_t n = rows.size();
    unit_ = table.has_unit_weights();
    weighted_target_.resize(n);
    weighted_square_.resize(n);
    if (unit_) {
      gather_with<kSums>(rows, data, sums, [](std::size_t) { return 1.0; });
      return;
    }
    weight_.resize(n);
    gather_with<kSums>(rows, data, sums, [&](std::size_t row) { return table.sample_weight(row); });
  }

  template <bool kSums, class WeightOf>
  void gather_with(std::span<const std::size_t> rows, const RegressionRowData& data, RegressionRowSums& sums,
                   WeightOf weight_of) {
    double* weight_out = unit_ ? nullptr : weight_.data();
    double* wy_out = weighted_target_.data();
    double* ywy_out = weighted_square_.data();
    const RegressionRowSums added = add_row_sums<kSums>(
        rows, data.targets.data(), weight_of, [=](std::size_t j, double w, double wy, double ywy) {
          if (weight_out != nullptr) {
            weight_out[j] = w;
          }
          wy_out[j] = wy;
          ywy_out[j] = ywy;
        });
    if constexpr (kSums) {
      sums = added;
    }
  }

 public:

  template <class ReadSlot>
  void accumulate(Slots& slots, ReadSlot&& read) const {
    const std::size_t n = rows_.rows.size();
    const double* wy = weighted_target_.data();
    const double* ywy = weighted_square_.data();
    RegressionHistogramBin* out = slots.data();
    if (unit_) {
      // Adding 1.0 is adding the unit weight itself: the same sums without reading it.
      for (std::size_t j = 0; j < n; ++j) {
        RegressionHistogramBin& bin = out[read(j)];
        bin.weight += 1.0;
        bin.weighted_sum += wy[j];
        bin.weighted_square_sum += ywy[j];
      }
      return;
    }
    const double* w = weight_.data();
    for (std::size_t j = 0; j < n; ++j) {
      RegressionHistogramBin& bin = out[read(j)];
      bin.weight += w[j];
      bin.weighted_sum += wy[j];
      bin.weighted_square_sum += ywy[j];
    }
  }

  // Adds each row j, in node order, to every slot that `slots_of(j, add)` passes to `add`: one
  // pass over the node's rows for many columns' slots, each slot's sums those of a pass of its own.
  template <class SlotsOf>
  void accumulate_many(Slots& slots, SlotsOf&& slots_of) const {
    const std::size_t n = rows_.rows.size();
    const double* wy = weighted_target_.data();
    const double* ywy = weighted_square_.data();
    const double* w = weight_.data();
    RegressionHistogramBin* out = slots.data();
    for (std::size_t j = 0; j < n; ++j) {
      // Adding 1.0 is adding the unit weight itself: the same sums without reading it.
      const double weight = unit_ ? 1.0 : w[j];
      const double sum = wy[j];
      const double square = ywy[j];
      slots_of(j, [&](std::size_t slot) {
        RegressionHistogramBin& bin = out[slot];
        bin.weight += weight;
        bin.weighted_sum += sum;
        bin.weighted_square_sum += square;
      });
    }
  }

  // Accumulates K byte columns in one pass over the node's rows: each row's index and data are
  // read once for all of them. Every column still adds its rows in node order, so its sums are
  // those of a pass of its own. Each column's slots cover every byte value; `largest` receives the
  // largest value each column holds, for the caller's check.
  template <std::size_t K, class Index>
  void accumulate_bytes(std::array<RegressionHistogramBin*, K> out, std::array<const std::uint8_t*, K> bins,
                        Index index, std::array<std::size_t, K>& largest) const {
    if (unit_) {
      accumulate_bytes_with<K, true>(out, bins, index, largest);
    } else {
      accumulate_bytes_with<K, false>(out, bins, index, largest);
    }
  }

  // The same pass into slots of four lanes (see `WideSlot`), each row's three values added to a
  // slot by one vector addition. On processors without AVX it is not called.
  template <std::size_t K, class Index>
  void accumulate_bytes_wide(std::array<WideSlot*, K> out, std::array<const std::uint8_t*, K> bins, Index index,
                             std::array<std::size_t, K>& largest) const {
    const RowValues values{rows_.rows.size(), weighted_target_.data(), weighted_square_.data(), weight_.data()};
    if (unit_) {
      accumulate_wide<K, true>(out, bins, index, values, largest);
    } else {
      accumulate_wide<K, false>(out, bins, index, values, largest);
    }
  }

  Bin bin(const Slots& slots, std::size_t slot) const { return slots[slot]; }
  static Bin bin_from_wide(const WideSlot& slot) { return Bin{slot.third, slot.first, slot.second}; }

 private:
  template <std::size_t K, bool kUnit, class Index>
  void accumulate_bytes_with(std::array<RegressionHistogramBin*, K> out, std::array<const std::uint8_t*, K> bins,
                             Index index, std::array<std::size_t, K>& largest) const {
    const double* wy = weighted_target_.data();
    const double* ywy = weighted_square_.data();
    const double* w = weight_.data();
    for_each_row_bytes<K>(rows_.rows.size(), bins, index, largest,
                          [&](std::size_t j, const std::array<std::size_t, K>& values) {
                            // Adding 1.0 is adding the unit weight itself: the same sums without
                            // reading it.
                            const double weight = kUnit ? 1.0 : w[j];
                            for (std::size_t k = 0; k < K; ++k) {
                              RegressionHistogramBin& bin = out[k][values[k]];
                              bin.weight += weight;
                              bin.weighted_sum += wy[j];
                              bin.weighted_square_sum += ywy[j];
                            }
                          });
  }

  NodeRows rows_;
  bool unit_ = true;
  std::vector<double> weight_;  // empty for unit weights
  std::vector<double> weighted_target_;
  std::vector<double> weighted_square_;
};

class ClassificationNode {
 public:
  using Bin = ClassificationHistogramBin;
  // Flat [slot][class] tables. Unit weights are counted as integers: adding 1.0 repeatedly gives
  // the exact count (below 2^53), so converting the count at the end yields the same bits. A
  // count never exceeds the node's rows, so it is held in 32 bits whenever they fit: half the
  // table to clear and keep in cache.
  struct Slots {
    std::vector<std::uint32_t> narrow_counts;
    std::vector<std::uint64_t> counts;
    std::vector<double> weights;
  };

  ClassificationNode(const TableAccess& table, std::span<const std::size_t> rows, const ClassificationRowData& data)
      : rows_(check_node_rows(table, rows, {data.class_indices.size()})),
        n_classes_(data.n_classes),
        unit_(table.has_unit_weights()) {
    VELTRANE_CHECK(n_classes_ <= std::numeric_limits<std::uint32_t>::max(), "too many classes for a histogram");
    const std::size_t n = rows.size();
    classes_.resize(n);
    if (!unit_) {
      weights_.resize(n);
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (j + kPrefetchDistance < n) {
        __builtin_prefetch(data.class_indices.data() + rows[j + kPrefetchDistance]);
      }
      const std::size_t row = rows[j];
      const std::size_t class_index = data.class_indices[row];
      VELTRANE_CHECK(class_index < n_classes_, "class index " + std::to_string(class_index) +
                                                   " is outside the " + std::to_string(n_classes_) + " classes");
      classes_[j] = static_cast<std::uint32_t>(class_index);
      if (!unit_) {
        weights_[j] = table.sample_weight(row);
      }
    }
  }

  const NodeRows& rows() const { return rows_; }

  Slots make_slots(std::size_t count) const {
    Slots slots;
    if (unit_ && narrow_counts()) {
      slots.narrow_counts.assign(count * n_classes_, 0);
    } else if (unit_) {
      slots.counts.assign(count * n_classes_, 0);
    } else {
      slots.weights.assign(count * n_classes_, 0.0);
    }
    return slots;
  }

  template <class ReadSlot>
  void accumulate(Slots& slots, ReadSlot&& read) const {
    const std::size_t n = rows_.rows.size();
    const std::size_t classes = n_classes_;
    const std::uint32_t* class_of = classes_.data();
    if (unit_ && narrow_counts()) {
      std::uint32_t* counts = slots.narrow_counts.data();
      for (std::size_t j = 0; j < n; ++j) {
        ++counts[read(j) * classes + class_of[j]];
      }
    } else if (unit_) {
      std::uint64_t* counts = slots.counts.data();
      for (std::size_t j = 0; j < n; ++j) {
        ++counts[read(j) * classes + class_of[j]];
      }
    } else {
      double* weights = slots.weights.data();
      const double* w = weights_.data();
      for (std::size_t j = 0; j < n; ++j) {
        weights[read(j) * classes + class_of[j]] += w[j];
      }
    }
  }

  // See `RegressionNode::accumulate_many`.
  template <class SlotsOf>
  void accumulate_many(Slots& slots, SlotsOf&& slots_of) const {
    const std::size_t n = rows_.rows.size();
    const std::size_t classes = n_classes_;
    const std::uint32_t* class_of = classes_.data();
    if (unit_ && narrow_counts()) {
      std::uint32_t* counts = slots.narrow_counts.data();
      for (std::size_t j = 0; j < n; ++j) {
        std::uint32_t* row_counts = counts + class_of[j];
        slots_of(j, [&](std::size_t slot) { ++row_counts[slot * classes]; });
      }
    } else if (unit_) {
      std::uint64_t* counts = slots.counts.data();
      for (std::size_t j = 0; j < n; ++j) {
        std::uint64_t* row_counts = counts + class_of[j];
        slots_of(j, [&](std::size_t slot) { ++row_counts[slot * classes]; });
      }
    } else {
      double* weights = slots.weights.data();
      const double* w = weights_.data();
      for (std::size_t j = 0; j < n; ++j) {
        double* row_weights = weights + class_of[j];
        const double weight = w[j];
        slots_of(j, [&](std::size_t slot) { row_weights[slot * classes] += weight; });
      }
    }
  }

  // Adds the node's rows at `positions` (ascending positions in the node's row list) to `slot`, in
  // that order: the sums `slot` gets from a pass that sends these rows to it and no other.
  void accumulate_listed(Slots& slots, std::size_t slot, std::span<const std::uint32_t> positions) const {
    const std::size_t base = slot * n_classes_;
    const std::uint32_t* class_of = classes_.data();
    if (unit_ && narrow_counts()) {
      for (const std::uint32_t j : positions) {
        ++slots.narrow_counts[base + class_of[j]];
      }
    } else if (unit_) {
      for (const std::uint32_t j : positions) {
        ++slots.counts[base + class_of[j]];
      }
    } else {
      for (const std::uint32_t j : positions) {
        slots.weights[base + class_of[j]] += weights_[j];
      }
    }
  }

  Bin bin(const Slots& slots, std::size_t slot) const {
    Bin bin;
    bin.class_weights.resize(n_classes_);
    const std::size_t base = slot * n_classes_;
    for (std::size_t c = 0; c < n_classes_; ++c) {
      if (!unit_) {
        bin.class_weights[c] = slots.weights[base + c];
      } else if (narrow_counts()) {
        bin.class_weights[c] = static_cast<double>(slots.narrow_counts[base + c]);
      } else {
        bin.class_weights[c] = static_cast<double>(slots.counts[base + c]);
      }
    }
    return bin;
  }

 private:
  bool narrow_counts() const { return rows_.rows.size() <= std::numeric_limits<std::uint32_t>::max(); }

  NodeRows rows_;
  std::size_t n_classes_;
  bool unit_;
  std::vector<std::uint32_t> classes_;  // narrow, to keep the column pass's memory traffic low
  std::vector<double> weights_;
};

class SecondOrderNode {
 public:
  using Bin = SecondOrderHistogramBin;
  using Slots = std::vector<SecondOrderHistogramBin>;

  // The node's gradients and hessians are gathered in chunks on `pool`; with `sums`, the node's
  // sums are added over them afterwards, in row-list order as a single pass would.
  SecondOrderNode(const TableAccess& table, std::span<const std::size_t> rows, const SecondOrderRowData& data,
                  support::Pool* pool = nullptr, SecondOrderRowSums* sums = nullptr)
      : rows_(check_node_rows(table, rows, {data.gradients.size(), data.hessians.size()}, pool)) {
    const std::size_t n = rows.size();
    // Every entry is written below: no pass to clear them first.
    gathered_gradients_ = std::make_unique_for_overwrite<double[]>(n);
    gathered_hessians_ = std::make_unique_for_overwrite<double[]>(n);
    gather_row_values(rows, data, gathered_gradients_.get(), gathered_hessians_.get(), pool);
    gradients_ = gathered_gradients_.get();
    hessians_ = gathered_hessians_.get();
    pending_sums_ = sums;
  }

  // The node's values as the caller keeps them in node order, read in place.
  SecondOrderNode(const TableAccess& table, std::span<const std::size_t> rows, const SecondOrderNodeValues& values,
                  support::Pool* pool = nullptr, SecondOrderRowSums* sums = nullptr)
      : rows_(check_node_rows(table, rows, {}, pool)),
        gradients_(values.gradients.data()),
        hessians_(values.hessians.data()),
        pending_sums_(sums) {
    VELTRANE_CHECK(values.gradients.size() == rows.size() && values.hessians.size() == rows.size(),
                   "a node's values hold one gradient and one hessian per row of the node");
  }

  const NodeRows& rows() const { return rows_; }
  Slots make_slots(std::size_t count) const { return Slots(count); }

  // The node's sums, when they were asked for, added in row-list order: for a node whose first
  // columns take no fused pass (which adds them on the way).
  void add_pending_sums() const {
    if (pending_sums_ == nullptr) {
      return;
    }
    *pending_sums_ = sum_node_values(gradients_, hessians_, rows_.rows.size());
  }

  template <class ReadSlot>
  void accumulate(Slots& slots, ReadSlot&& read) const {
    const std::size_t n = rows_.rows.size();
    const double* g = gradients_;
    const double* h = hessians_;
    SecondOrderHistogramBin* out = slots.data();
    for (std::size_t j = 0; j < n; ++j) {
      SecondOrderHistogramBin& bin = out[read(j)];
      ++bin.row_count;
      bin.gradient_sum += g[j];
      bin.hessian_sum += h[j];
    }
  }

  // See `RegressionNode::accumulate_many`.
  template <class SlotsOf>
  void accumulate_many(Slots& slots, SlotsOf&& slots_of) const {
    const std::size_t n = rows_.rows.size();
    const double* g = gradients_;
    const double* h = hessians_;
    SecondOrderHistogramBin* out = slots.data();
    for (std::size_t j = 0; j < n; ++j) {
      const double gradient = g[j];
      const double hessian = h[j];
      slots_of(j, [&](std::size_t slot) {
        SecondOrderHistogramBin& bin = out[slot];
        ++bin.row_count;
        bin.gradient_sum += gradient;
        bin.hessian_sum += hessian;
      });
    }
  }

  // Accumulates K byte columns in one pass over the node's rows (see
  // `RegressionNode::accumulate_bytes`): each column still adds its rows in node order.
  template <std::size_t K, class Index>
  void accumulate_bytes(std::array<SecondOrderHistogramBin*, K> out, std::array<const std::uint8_t*, K> bins,
                        Index index, std::array<std::size_t, K>& largest) const {
    const double* g = gradients_;
    const double* h = hessians_;
    for_each_row_bytes<K>(rows_.rows.size(), bins, index, largest,
                          [&](std::size_t j, const std::array<std::size_t, K>& values) {
                            for (std::size_t k = 0; k < K; ++k) {
                              SecondOrderHistogramBin& bin = out[k][values[k]];
                              ++bin.row_count;
                              bin.gradient_sum += g[j];
                              bin.hessian_sum += h[j];
                            }
                          });
  }

  // The same pass into wide slots (see `WideSlot`): gradient, hessian and a row counted as 1.0 added
  // by one vector addition. On processors without AVX it is not called.
  template <std::size_t K, class Index>
  void accumulate_bytes_wide(std::array<WideSlot*, K> out, std::array<const std::uint8_t*, K> bins, Index index,
                             std::array<std::size_t, K>& largest) const {
    accumulate_wide<K, true>(out, bins, index, RowValues{rows_.rows.size(), gradients_, hessians_},
                             largest);
  }

  // Whether the node's sums were asked for.
  bool has_pending_sums() const { return pending_sums_ != nullptr; }

  // The same pass, which also adds the node's sums on the way, in row-list order as
  // `add_pending_sums` does: a node's column passes need no task of their own for them.
  template <std::size_t K, class Index>
  void accumulate_bytes_wide_adding_sums(std::array<WideSlot*, K> out, std::array<const std::uint8_t*, K> bins,
                                         Index index, std::array<std::size_t, K>& largest) const {
    WideSlot total;
    accumulate_wide<K, true, Index, true>(out, bins, index, RowValues{rows_.rows.size(), gradients_, hessians_},
                                          largest, &total);
    *pending_sums_ = SecondOrderRowSums{total.first, total.second};
  }

  Bin bin(const Slots& slots, std::size_t slot) const { return slots[slot]; }
  static Bin bin_from_wide(const WideSlot& slot) {
    return Bin{static_cast<std::uint64_t>(slot.third), slot.first, slot.second};
  }

 private:
  NodeRows rows_;
  std::unique_ptr<double[]> gathered_gradients_;  // empty when the values are read in place
  std::unique_ptr<double[]> gathered_hessians_;
  const double* gradients_ = nullptr;
  const double* hessians_ = nullptr;
  SecondOrderRowSums* pending_sums_ = nullptr;  // filled by `add_pending_sums`
};

[[noreturn]] void fail_bin_above_cap(std::size_t column, std::size_t value, std::size_t slots) {
  support::fail_internal("value < slots",
                         "binned value " + std::to_string(value) + " of column " + std::to_string(column) +
                             " is outside its " + std::to_string(slots) + " histogram bins",
                         __FILE__, __LINE__);
}

// Slots allocated for a column whose bins are stored as T over a node of `rows` rows: byte columns
// of a node with at least as many rows get a slot for every byte value, so that their passes need
// no check per row (see accumulate_dense_at); a smaller node would spend more on clearing the
// extra slots than the checks cost.
template <class T>
std::size_t allocated_slots(std::size_t n_slots, std::size_t rows) {
  constexpr std::size_t kEveryByte = std::size_t{1} << 8;
  return sizeof(T) == 1 && rows >= kEveryByte ? std::max(n_slots, kEveryByte) : n_slots;
}


template <class T, class Index>
void prefetch_ahead(const T* bins, const Index& index, std::size_t j, std::size_t n) {
  if constexpr (!std::is_same_v<Index, IdentityIndex>) {
    if (j + kPrefetchDistance < n) {
      __builtin_prefetch(bins + index[j + kPrefetchDistance]);
    }
  }
}

// Accumulates one column whose bins are stored as a dense array of T. Row j of the node is stored
// at index[j]; every such index lies inside the storage. When the slots were allocated for every
// value a T can hold, no value can write outside them: the pass keeps the largest value instead
// of checking each one, and a value above the histogram's own slots fails once afterwards.
template <class T, class Node, class Index>
void accumulate_dense_at(const Node& node, typename Node::Slots& slots, const T* bins, Index index,
                         std::size_t column, std::size_t n_slots) {
  const std::size_t n = node.rows().rows.size();
  if (allocated_slots<T>(n_slots, n) > std::numeric_limits<T>::max()) {
    std::size_t largest = 0;
    node.accumulate(slots, [&](std::size_t j) -> std::size_t {
      prefetch_ahead(bins, index, j, n);
      const std::size_t value = bins[index[j]];
      largest = std::max(largest, value);
      return value;
    });
    if (largest >= n_slots) [[unlikely]] {
      fail_bin_above_cap(column, largest, n_slots);
    }
    return;
  }
  node.accumulate(slots, [&](std::size_t j) -> std::size_t {
    prefetch_ahead(bins, index, j, n);
    const std::size_t value = bins[index[j]];
    if (value >= n_slots) [[unlikely]] {
      fail_bin_above_cap(column, value, n_slots);
    }
    return value;
  });
}

template <class T, class Node>
void accumulate_dense(const Node& node, typename Node::Slots& slots, std::span<const T> storage,
                      const data::BinnedColumnStorage& layout, std::size_t column, std::size_t n_slots) {
  VELTRANE_CHECK(node.rows().end_row <= layout.covered_rows(storage.size()),
                 "binned column " + std::to_string(column) + " stores fewer rows than the node reads");
  const StorageIndex index = node.rows().storage_index(layout.positions);
  if (index.identity) {
    accumulate_dense_at(node, slots, storage.data(), IdentityIndex{}, column, n_slots);
  } else if (index.narrow != nullptr) {
    accumulate_dense_at(node, slots, storage.data(), index.narrow, column, n_slots);
  } else {
    accumulate_dense_at(node, slots, storage.data(), index.wide, column, n_slots);
  }
}

// Accumulates a column stored as the ascending list of rows holding 1 (every other row is 0).
// Each row is looked up on its own so that rows are still added in the node's order.
template <class Node, class Position>
void accumulate_sparse(const Node& node, typename Node::Slots& slots, std::span<const std::size_t> ones,
                       Position position, std::size_t column, std::size_t n_slots) {
  const std::size_t* rows = node.rows().rows.data();
  SparseOnesLookup lookup(ones);
  node.accumulate(slots, [&](std::size_t j) -> std::size_t {
    const std::size_t value = lookup.contains(position(rows[j])) ? 1 : 0;
    if (value >= n_slots) [[unlikely]] {
      fail_bin_above_cap(column, value, n_slots);
    }
    return value;
  });
}

// The histogram of a column whose slots are filled: a binary column's three bins, or a numeric
// column's `n_slots` bins with the non-empty ones listed.
template <class Node>
FeatureHistogram<typename Node::Bin> finish_column(const Node& node, const typename Node::Slots& slots, bool binary,
                                                   std::size_t n_slots) {
  using Bin = typename Node::Bin;
  if (binary) {
    return FeatureHistogram<Bin>{typename FeatureHistogram<Bin>::Binary{
        node.bin(slots, kFalseSlot), node.bin(slots, kTrueSlot), node.bin(slots, kMissingSlot)}};
  }
  typename FeatureHistogram<Bin>::Numeric numeric;
  numeric.bins.reserve(n_slots);
  for (std::size_t slot = 0; slot < n_slots; ++slot) {
    numeric.bins.push_back(node.bin(slots, slot));
    if (numeric.bins.back().is_non_empty()) {
      numeric.observed_bins.push_back(static_cast<std::uint16_t>(slot));
    }
  }
  return FeatureHistogram<Bin>{std::move(numeric)};
}

template <class Node>
FeatureHistogram<typename Node::Bin> build_column(const TableAccess& table, std::size_t column, const Node& node) {
  const bool binary = table.is_binary_binned_feature(column);
  const std::size_t n_slots = binary ? kBinarySlots : static_cast<std::size_t>(table.numeric_bin_cap()) + 1;
  const data::BinnedColumnStorage storage = data::binned_column_storage(table, column);
  typename Node::Slots slots =
      node.make_slots(storage.data.layout == Layout::U8 ? allocated_slots<std::uint8_t>(n_slots, node.rows().rows.size())
                                                        : n_slots);

  switch (storage.data.layout) {
    case Layout::U8:
      accumulate_dense<std::uint8_t>(node, slots, storage.data.u8, storage, column, n_slots);
      break;
    case Layout::U16:
      accumulate_dense<std::uint16_t>(node, slots, storage.data.u16, storage, column, n_slots);
      break;
    case Layout::SparseOnes:
      // The node's rows were checked against the table's row count, which the positions cover.
      data::visit_positions(storage, [&](auto position) {
        accumulate_sparse(node, slots, storage.data.ones, position, column, n_slots);
      });
      break;
    case Layout::None: {
      const std::size_t* rows = node.rows().rows.data();
      if (binary) {
        node.accumulate(slots, [&](std::size_t j) -> std::size_t {
          const std::optional<bool> value = table.binned_boolean_value(column, rows[j]);
          return !value.has_value() ? kMissingSlot : (*value ? kTrueSlot : kFalseSlot);
        });
      } else {
        node.accumulate(slots, [&](std::size_t j) -> std::size_t {
          const std::size_t value = table.binned_value(column, rows[j]);
          if (value >= n_slots) [[unlikely]] {
            fail_bin_above_cap(column, value, n_slots);
          }
          return value;
        });
      }
      break;
    }
  }

  return finish_column(node, slots, binary, n_slots);
}

void subtract_bin(RegressionHistogramBin& parent, const RegressionHistogramBin& child);
void subtract_bin(ClassificationHistogramBin& parent, const ClassificationHistogramBin& child);
void subtract_bin(SecondOrderHistogramBin& parent, const SecondOrderHistogramBin& child);

// The ones of the table's columns read by row, when the table keeps them so and every one of
// `columns` is binary (as a column of sparse ones is).
std::optional<data::SparseRowStorage> sparse_histogram_rows(const TableAccess& table,
                                                            std::span<const std::size_t> columns) {
  std::optional<data::SparseRowStorage> storage = data::sparse_row_storage(table);
  if (!storage.has_value()) {
    return std::nullopt;
  }
  VELTRANE_CHECK(!storage->rows.offsets.empty() && storage->rows.offsets.back() == storage->rows.columns.size(),
                 "a table's ones by row end with their count");
  VELTRANE_CHECK(!storage->positions.empty() || storage->rows.offsets.size() == table.n_rows() + 1,
                 "a table's ones by row list every row of the table");
  for (const std::size_t column : columns) {
    if (!table.is_binary_binned_feature(column)) {
      return std::nullopt;
    }
  }
  return storage;
}

// The ones of a node's rows in columns [first, end), counted on an even sample of the rows, which
// a large node would otherwise scan once more: `visits` ones over `sampled` rows.
struct SampledOnes {
  std::size_t visits = 0;
  std::size_t sampled = 0;
};

SampledOnes sample_row_ones(const data::SparseRowStorage& storage, std::span<const std::size_t> rows,
                            std::size_t first, std::size_t end) {
  constexpr std::size_t kSampledRows = 256;
  const std::size_t step = std::max<std::size_t>(1, rows.size() / kSampledRows);
  SampledOnes counted;
  for (std::size_t j = 0; j < rows.size(); j += step) {
    const std::size_t row = storage.positions.empty() ? rows[j] : storage.positions[rows[j]];
    const std::span<const std::uint32_t> ones = storage.rows.ones_of(row);
    counted.visits += static_cast<std::size_t>(std::lower_bound(ones.begin(), ones.end(), end) -
                                               std::lower_bound(ones.begin(), ones.end(), first));
    ++counted.sampled;
  }
  return counted;
}

// Whether one pass over the ones of a node's rows in the listed columns' range costs less than
// `listed` passes over the node's rows, one per listed column, that look each row up in the
// column's ones: a few listed columns of a table with many ones per row are cheaper one by one.
bool sparse_rows_pay(const SampledOnes& ones, std::size_t listed) { return ones.visits <= listed * ones.sampled; }

// The listed columns' ones when gathering the columns from them (`build_sparse_columns_from_ones`:
// a pass over the table's stored rows, two over the node's rows, then the columns' ones) costs
// less than the cheaper of the passes `sparse_rows_pay` weighs; else nothing. The passes over rows
// read the ones of each row or look each row up, where the stored rows are only counted, hence
// their lower weight.
std::optional<std::vector<std::span<const std::size_t>>> sparse_ones_pay(const TableAccess& table,
                                                                          const data::SparseRowStorage& storage,
                                                                          std::size_t n_rows,
                                                                          std::span<const std::size_t> listed,
                                                                          const SampledOnes& ones) {
  if (ones.sampled == 0 || n_rows > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const double by_rows = static_cast<double>(n_rows) *
                         std::min(static_cast<double>(ones.visits) / static_cast<double>(ones.sampled),
                                  static_cast<double>(listed.size()));
  const std::size_t n_stored = storage.rows.offsets.size() - 1;
  double gathered = static_cast<double>(n_stored) / 8 + 2.0 * static_cast<double>(n_rows);
  std::vector<std::span<const std::size_t>> column_ones;
  column_ones.reserve(listed.size());
  for (const std::size_t column : listed) {
    if (gathered >= by_rows) {
      return std::nullopt;
    }
    const data::BinnedColumnStorage stored = data::binned_column_storage(table, column);
    if (stored.data.layout != Layout::SparseOnes || stored.positions.data() != storage.positions.data()) {
      return std::nullopt;
    }
    column_ones.push_back(stored.data.ones);
    gathered += static_cast<double>(stored.data.ones.size());
  }
  if (gathered >= by_rows) {
    return std::nullopt;
  }
  return column_ones;
}

// The histograms of binary columns stored as sparse ones, built from the ones in the node alone:
// one pass over the node's rows adds each row, in node order, to the true bin of every listed
// column holding 1 in it, and each false bin is the node's totals less its true bin (no value is
// missing). `columns` ascends; column c's histogram lands at `out[c]`. The listed columns are
// split into one run per thread, each run one pass over the node's rows on `pool`; the result does
// not depend on the pool.
template <class Node>
void build_sparse_columns(const data::SparseRowStorage& storage, const Node& node,
                          std::span<const std::size_t> columns, std::span<FeatureHistogram<typename Node::Bin>> out,
                          support::Pool* pool) {
  using Bin = typename Node::Bin;
  using Histogram = FeatureHistogram<Bin>;
  if (columns.empty()) {
    return;
  }
  // The node's totals, each row added in node order, and a bin no row reaches.
  typename Node::Slots total_slots = node.make_slots(2);
  node.accumulate(total_slots, [](std::size_t) -> std::size_t { return 0; });
  const Bin totals = node.bin(total_slots, 0);
  const Bin empty = node.bin(total_slots, 1);

  const std::size_t* rows = node.rows().rows.data();
  const std::size_t* positions = storage.positions.empty() ? nullptr : storage.positions.data();
  const std::size_t threads = pool != nullptr ? std::max<std::size_t>(pool->thread_count(), 1) : 1;
  const std::size_t runs = std::min(columns.size(), threads);
  constexpr std::uint32_t kUnlisted = std::numeric_limits<std::uint32_t>::max();
  support::parallel_map(pool, runs, [&](std::size_t run) {
    const std::span<const std::size_t> listed =
        columns.subspan(run * columns.size() / runs, (run + 1) * columns.size() / runs - run * columns.size() / runs);
    const std::size_t first = listed.front();
    const std::size_t end = listed.back() + 1;
    // Column c's slot is c - first when the run lists every column from first to end, else
    // `slot_of[c - first]`.
    const bool every = end - first == listed.size();
    std::vector<std::uint32_t> slot_of;
    if (!every) {
      slot_of.assign(end - first, kUnlisted);
      for (std::size_t i = 0; i < listed.size(); ++i) {
        slot_of[listed[i] - first] = static_cast<std::uint32_t>(i);
      }
    }
    typename Node::Slots slots = node.make_slots(listed.size());
    const auto ones_in_run = [&](std::size_t j) {
      const std::size_t row = positions != nullptr ? positions[rows[j]] : rows[j];
      const std::span<const std::uint32_t> ones = storage.rows.ones_of(row);
      const auto from = first == 0 ? ones.begin() : std::lower_bound(ones.begin(), ones.end(), first);
      return std::ranges::subrange(from, ones.end());
    };
    if (every) {
      node.accumulate_many(slots, [&](std::size_t j, auto&& add) {
        for (const std::uint32_t column : ones_in_run(j)) {
          if (column >= end) {
            break;
          }
          add(column - first);
        }
      });
    } else {
      node.accumulate_many(slots, [&](std::size_t j, auto&& add) {
        for (const std::uint32_t column : ones_in_run(j)) {
          if (column >= end) {
            break;
          }
          const std::uint32_t slot = slot_of[column - first];
          if (slot != kUnlisted) {
            add(slot);
          }
        }
      });
    }
    for (std::size_t i = 0; i < listed.size(); ++i) {
      typename Histogram::Binary binary{totals, node.bin(slots, i), empty};
      subtract_bin(binary.false_bin, binary.true_bin);
      out[listed[i]] = Histogram{std::move(binary)};
    }
    return 0;
  });
}

// The histograms of binary columns stored as sparse ones, gathered from each column's ones rather
// than from the node's rows: the node's positions are first grouped by the stored row they read,
// then each column collects the positions of the rows holding its ones and adds them in node order
// to its true bin; the false bin is the node's totals less the true bin. The sums are those of
// `build_sparse_columns`. The grouping costs a pass over the stored rows, so this pays on a large
// node when the listed columns hold few ones, as the few columns a forest lists at a node do.
// `columns` ascends, `column_ones` holds their ones over the storage's stored rows, and column c's
// histogram lands at `out[c]`.
template <class Node>
void build_sparse_columns_from_ones(const data::SparseRowStorage& storage, const Node& node,
                                    std::span<const std::size_t> columns,
                                    std::span<const std::span<const std::size_t>> column_ones,
                                    std::span<FeatureHistogram<typename Node::Bin>> out, support::Pool* pool) {
  using Bin = typename Node::Bin;
  using Histogram = FeatureHistogram<Bin>;
  typename Node::Slots total_slots = node.make_slots(2);
  node.accumulate(total_slots, [](std::size_t) -> std::size_t { return 0; });
  const Bin totals = node.bin(total_slots, 0);
  const Bin empty = node.bin(total_slots, 1);

  const std::span<const std::size_t> rows = node.rows().rows;
  const std::size_t n_stored = storage.rows.offsets.size() - 1;
  const auto stored_row = [&](std::size_t j) {
    return storage.positions.empty() ? rows[j] : storage.positions[rows[j]];
  };
  // After the two passes, the node's positions reading stored row b are
  // grouped[ends[b - 1] .. ends[b]) (from 0 for b = 0), ascending.
  std::vector<std::uint32_t> ends(n_stored, 0);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::size_t row = stored_row(j);
    VELTRANE_CHECK(row < n_stored, "a node's row is outside the table's ones by row");
    ++ends[row];
  }
  std::uint32_t running = 0;
  for (std::uint32_t& end : ends) {
    running += end;
    end = running - end;  // for now the group's start; the placing pass moves it to its end
  }
  std::vector<std::uint32_t> grouped(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) {
    grouped[ends[stored_row(j)]++] = static_cast<std::uint32_t>(j);
  }

  support::parallel_map(pool, columns.size(), [&](std::size_t i) {
    thread_local std::vector<std::uint32_t> positions;
    positions.clear();
    for (const std::size_t one : column_ones[i]) {
      VELTRANE_CHECK(one < n_stored, "a column's one is outside the table's ones by row");
      const std::uint32_t begin = one == 0 ? 0 : ends[one - 1];
      positions.insert(positions.end(), grouped.begin() + begin, grouped.begin() + ends[one]);
    }
    std::ranges::sort(positions);
    typename Node::Slots slots = node.make_slots(1);
    node.accumulate_listed(slots, 0, positions);
    typename Histogram::Binary binary{totals, node.bin(slots, 0), empty};
    subtract_bin(binary.false_bin, binary.true_bin);
    out[columns[i]] = Histogram{std::move(binary)};
    return 0;
  });
}

// Where a column's slots and the histogram's bins are apart: the number of slots in use and whether
// they are a binary column's three.
struct ColumnShape {
  bool binary = false;
  std::size_t n_slots = 0;
};

ColumnShape column_shape(const TableAccess& table, std::size_t column) {
  const bool binary = table.is_binary_binned_feature(column);
  return {binary, binary ? kBinarySlots : static_cast<std::size_t>(table.numeric_bin_cap()) + 1};
}

// Columns a regression or second-order node adds in one pass over its rows (see
// `RegressionNode::accumulate_bytes`). Four share each row's index and data loads among enough
// columns that the pass is bound by the bins' own updates.
constexpr std::size_t kFusedColumns = 4;

// The histograms of `count` consecutive columns from `first`, in one pass over the node's rows when
// every one is stored as bytes over the same positions and the node is large enough for slots
// covering every byte value; else one pass per column. With `add_sums`, a node that was asked for
// its sums adds them in that one pass; returns whether it did.
template <std::size_t K, class Node>
bool build_fused_columns(const TableAccess& table, std::size_t first, const Node& node,
                         std::span<FeatureHistogram<typename Node::Bin>> out, bool add_sums = false) {
  const std::size_t n = node.rows().rows.size();
  std::array<data::BinnedColumnStorage, K> storages;
  std::array<ColumnShape, K> shapes;
  bool fused = allocated_slots<std::uint8_t>(0, n) > std::numeric_limits<std::uint8_t>::max();
  for (std::size_t k = 0; k < K && fused; ++k) {
    storages[k] = data::binned_column_storage(table, first + k);
    shapes[k] = column_shape(table, first + k);
    fused = storages[k].data.layout == Layout::U8 && storages[k].positions.data() == storages[0].positions.data() &&
            storages[k].positions.size() == storages[0].positions.size() &&
            node.rows().end_row <= storages[k].covered_rows(storages[k].data.u8.size());
  }
  if (!fused) {
    for (std::size_t k = 0; k < K; ++k) {
      out[k] = build_column(table, first + k, node);
    }
    return false;
  }
  std::array<typename Node::Slots, K> slots;
  std::array<const std::uint8_t*, K> bins{};
  for (std::size_t k = 0; k < K; ++k) {
    bins[k] = storages[k].data.u8.data();
  }
  std::array<std::size_t, K> largest{};
  const StorageIndex index = node.rows().storage_index(storages[0].positions);
  const auto accumulate = [&](auto pass) {
    if (index.identity) {
      pass(IdentityIndex{});
    } else if (index.narrow != nullptr) {
      pass(index.narrow);
    } else {
      pass(index.wide);
    }
  };
  constexpr std::size_t kEveryByte = std::size_t{1} << 8;
  bool summed = false;
  if (has_avx()) {
    std::vector<WideSlot> wide(K * kEveryByte);
    std::array<WideSlot*, K> targets{};
    for (std::size_t k = 0; k < K; ++k) {
      targets[k] = wide.data() + k * kEveryByte;
    }
    if constexpr (requires { node.has_pending_sums(); }) {
      summed = add_sums && node.has_pending_sums();
      if (summed) {
        accumulate([&](auto at) { node.template accumulate_bytes_wide_adding_sums<K>(targets, bins, at, largest); });
      }
    }
    if (!summed) {
      accumulate([&](auto at) { node.template accumulate_bytes_wide<K>(targets, bins, at, largest); });
    }
    for (std::size_t k = 0; k < K; ++k) {
      slots[k].resize(shapes[k].n_slots);
      for (std::size_t slot = 0; slot < shapes[k].n_slots; ++slot) {
        slots[k][slot] = Node::bin_from_wide(targets[k][slot]);
      }
    }
  } else {
    std::array<typename Node::Bin*, K> targets{};
    for (std::size_t k = 0; k < K; ++k) {
      slots[k] = node.make_slots(allocated_slots<std::uint8_t>(shapes[k].n_slots, n));
      targets[k] = slots[k].data();
    }
    accumulate([&](auto at) { node.template accumulate_bytes<K>(targets, bins, at, largest); });
  }
  for (std::size_t k = 0; k < K; ++k) {
    if (largest[k] >= shapes[k].n_slots) [[unlikely]] {
      fail_bin_above_cap(first + k, largest[k], shapes[k].n_slots);
    }
    out[k] = finish_column(node, slots[k], shapes[k].binary, shapes[k].n_slots);
  }
  return summed;
}

// Every histogram of a regression or second-order node, in groups of consecutive columns of at
// most `kFusedColumns`, each group one pass over the rows on one thread. With a pool there are as
// many groups as make every thread take the same number of them, their sizes as even as the
// columns allow, so no thread waits on a wider group than the others take.
template <class Node>
std::vector<FeatureHistogram<typename Node::Bin>> build_fused_groups(const TableAccess& table, const Node& node,
                                                                    support::Pool* pool) {
  using Histogram = FeatureHistogram<typename Node::Bin>;
  const std::size_t count = histogram_column_count(table);
  const std::size_t threads = pool != nullptr ? std::max<std::size_t>(pool->thread_count(), 1) : 1;
  const std::size_t rounds = (count + threads * kFusedColumns - 1) / (threads * kFusedColumns);
  const std::size_t groups = std::min(count, threads * rounds);
  std::vector<Histogram> histograms(count);
  const std::span<Histogram> all(histograms);
  // A node that adds its own sums does so in the first group's pass over its rows, or after that
  // group's columns when they take no fused pass.
  constexpr bool kSideSums = requires(const Node& n) { n.add_pending_sums(); };
  if constexpr (kSideSums) {
    if (groups == 0) {
      node.add_pending_sums();
    }
  }
  support::parallel_map(pool, groups, [&](std::size_t g) {
    const std::size_t first = g * count / groups;
    const std::size_t size = (g + 1) * count / groups - first;
    const std::span<Histogram> out = all.subspan(first, size);
    const bool sums_here = kSideSums && g == 0;
    bool summed = false;
    switch (size) {
      case 4:
        summed = build_fused_columns<4>(table, first, node, out, sums_here);
        break;
      case 3:
        summed = build_fused_columns<3>(table, first, node, out, sums_here);
        break;
      case 2:
        summed = build_fused_columns<2>(table, first, node, out, sums_here);
        break;
      default:
        out[0] = build_column(table, first, node);
        break;
    }
    if constexpr (kSideSums) {
      if (sums_here && !summed) {
        node.add_pending_sums();
      }
    }
    return 0;
  });
  return histograms;
}

template <class Node>
std::vector<FeatureHistogram<typename Node::Bin>> build_all_columns(const TableAccess& table, const Node& node,
                                                                    support::Pool* pool) {
  const std::size_t count = histogram_column_count(table);
  std::vector<std::size_t> columns(count);
  std::iota(columns.begin(), columns.end(), std::size_t{0});
  if (const std::optional<data::SparseRowStorage> storage = sparse_histogram_rows(table, columns)) {
    std::vector<FeatureHistogram<typename Node::Bin>> histograms(count);
    build_sparse_columns(*storage, node, columns, std::span(histograms), pool);
    if constexpr (requires { node.add_pending_sums(); }) {
      node.add_pending_sums();
    }
    return histograms;
  }
  if constexpr (std::is_same_v<Node, RegressionNode> || std::is_same_v<Node, SecondOrderNode>) {
    return build_fused_groups(table, node, pool);
  } else {
    return support::parallel_map(pool, count, [&](std::size_t column) { return build_column(table, column, node); });
  }
}

template <class Node>
std::vector<FeatureHistogram<typename Node::Bin>> build_listed_columns(const TableAccess& table, const Node& node,
                                                                       std::span<const std::size_t> columns,
                                                                       support::Pool* pool) {
  const std::size_t count = histogram_column_count(table);
  for (const std::size_t column : columns) {
    VELTRANE_CHECK(column < count, "listed column " + std::to_string(column) + " has no histogram among " +
                                       std::to_string(count));
  }
  std::vector<std::size_t> listed(columns.begin(), columns.end());
  std::ranges::sort(listed);
  const auto repeats = std::ranges::unique(listed);
  listed.erase(repeats.begin(), repeats.end());
  const std::optional<data::SparseRowStorage> storage = sparse_histogram_rows(table, listed);
  if (storage.has_value() && !listed.empty()) {
    const std::span<const std::size_t> rows = node.rows().rows;
    const SampledOnes ones = sample_row_ones(*storage, rows, listed.front(), listed.back() + 1);
    if (const auto column_ones = sparse_ones_pay(table, *storage, rows.size(), listed, ones)) {
      std::vector<FeatureHistogram<typename Node::Bin>> histograms(count);
      build_sparse_columns_from_ones(*storage, node, listed, *column_ones, std::span(histograms), pool);
      return histograms;
    }
    if (sparse_rows_pay(ones, listed.size())) {
      std::vector<FeatureHistogram<typename Node::Bin>> histograms(count);
      build_sparse_columns(*storage, node, listed, std::span(histograms), pool);
      return histograms;
    }
  }
  std::vector<FeatureHistogram<typename Node::Bin>> built = support::parallel_map(
      pool, columns.size(), [&](std::size_t i) { return build_column(table, columns[i], node); });
  std::vector<FeatureHistogram<typename Node::Bin>> histograms(count);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    histograms[columns[i]] = std::move(built[i]);
  }
  return histograms;
}

void subtract_bin(RegressionHistogramBin& parent, const RegressionHistogramBin& child) {
  parent.weight -= child.weight;
  parent.weighted_sum -= child.weighted_sum;
  parent.weighted_square_sum -= child.weighted_square_sum;
}

void subtract_bin(ClassificationHistogramBin& parent, const ClassificationHistogramBin& child) {
  const std::size_t classes = std::min(parent.class_weights.size(), child.class_weights.size());
  parent.class_weights.resize(classes);
  for (std::size_t c = 0; c < classes; ++c) {
    parent.class_weights[c] -= child.class_weights[c];
  }
}

void subtract_bin(SecondOrderHistogramBin& parent, const SecondOrderHistogramBin& child) {
  parent.row_count -= child.row_count;
  parent.gradient_sum -= child.gradient_sum;
  parent.hessian_sum -= child.hessian_sum;
}

}  // namespace

std::size_t histogram_column_count(const TableAccess& table) {
  const std::size_t count = table.binned_feature_count();
  return table.canaries() == 0 ? std::min(count, table.n_features()) : count;
}

FeatureHistogram<RegressionHistogramBin> build_feature_histogram_for_feature(const TableAccess& table,
                                                                            std::size_t feature,
                                                                            std::span<const std::size_t> rows,
                                                                            const RegressionRowData& data) {
  return build_column(table, feature, RegressionNode(table, rows, data));
}

FeatureHistogram<ClassificationHistogramBin> build_feature_histogram_for_feature(const TableAccess& table,
                                                                                std::size_t feature,
                                                                                std::span<const std::size_t> rows,
                                                                                const ClassificationRowData& data) {
  return build_column(table, feature, ClassificationNode(table, rows, data));
}

FeatureHistogram<SecondOrderHistogramBin> build_feature_histogram_for_feature(const TableAccess& table,
                                                                             std::size_t feature,
                                                                             std::span<const std::size_t> rows,
                                                                             const SecondOrderRowData& data) {
  return build_column(table, feature, SecondOrderNode(table, rows, data));
}

std::vector<FeatureHistogram<RegressionHistogramBin>> build_feature_histograms_parallel(
    const TableAccess& table, std::span<const std::size_t> rows, const RegressionRowData& data, support::Pool* pool) {
  return build_all_columns(table, RegressionNode(table, rows, data), pool);
}

std::vector<FeatureHistogram<RegressionHistogramBin>> build_feature_histograms_parallel(
    const TableAccess& table, std::span<const std::size_t> rows, const RegressionRowData& data, support::Pool* pool,
    RegressionRowSums& sums) {
  return build_all_columns(table, RegressionNode(table, rows, data, &sums), pool);
}

std::vector<FeatureHistogram<ClassificationHistogramBin>> build_feature_histograms_parallel(
    const TableAccess& table, std::span<const std::size_t> rows, const ClassificationRowData& data,
    support::Pool* pool) {
  return build_all_columns(table, ClassificationNode(table, rows, data), pool);
}

std::vector<FeatureHistogram<SecondOrderHistogramBin>> build_feature_histograms_parallel(
    const TableAccess& table, std::span<const std::size_t> rows, const SecondOrderRowData& data, support::Pool* pool) {
  return build_all_columns(table, SecondOrderNode(table, rows, data, pool), pool);
}

std::vector<FeatureHistogram<SecondOrderHistogramBin>> build_feature_histograms_parallel(
    const TableAccess& table, std::span<const std::size_t> rows, const SecondOrderRowData& data, support::Pool* pool,
    SecondOrderRowSums& sums) {
  return build_all_columns(table, SecondOrderNode(table, rows, data, pool, &sums), pool);
}

std::vector<FeatureHistogram<SecondOrderHistogramBin>> build_feature_histograms_parallel(
    const TableAccess& table, std::span<const std::size_t> rows, const SecondOrderNodeValues& values,
    support::Pool* pool, SecondOrderRowSums& sums) {
  return build_all_columns(table, SecondOrderNode(table, rows, values, pool, &sums), pool);
}

std::vector<double> class_counts_from_histogram(const FeatureHistogram<ClassificationHistogramBin>& histogram,
                                                std::size_t n_classes) {
  std::vector<double> counts(n_classes, 0.0);
  const auto add = [&](const ClassificationHistogramBin& bin) {
    VELTRANE_CHECK(bin.class_weights.size() >= n_classes, "histogram bins must hold one entry per class");
    for (std::size_t k = 0; k < n_classes; ++k) {
      counts[k] += bin.class_weights[k];
    }
  };
  if (const auto* binary = histogram.binary()) {
    add(binary->false_bin);
    add(binary->true_bin);
    add(binary->missing_bin);
  } else {
    for (const std::uint16_t bin : histogram.numeric()->observed_bins) {
      add(histogram.numeric()->bins[bin]);
    }
  }
  return counts;
}

std::vector<FeatureHistogram<ClassificationHistogramBin>> build_listed_feature_histograms(
    const TableAccess& table, std::span<const std::size_t> rows, const ClassificationRowData& data,
    std::span<const std::size_t> columns, support::Pool* pool) {
  return build_listed_columns(table, ClassificationNode(table, rows, data), columns, pool);
}

template <class Bin>
FeatureHistogram<Bin> subtract_feature_histogram(FeatureHistogram<Bin> parent, const FeatureHistogram<Bin>& child) {
  using Histogram = FeatureHistogram<Bin>;
  VELTRANE_CHECK(parent.is_binary() == child.is_binary(),
                 "internal error: entered unreachable code: histogram shapes must match");
  if (auto* binary = std::get_if<typename Histogram::Binary>(&parent.value)) {
    const auto& other = std::get<typename Histogram::Binary>(child.value);
    subtract_bin(binary->false_bin, other.false_bin);
    subtract_bin(binary->true_bin, other.true_bin);
    subtract_bin(binary->missing_bin, other.missing_bin);
    return parent;
  }
  auto& numeric = std::get<typename Histogram::Numeric>(parent.value);
  const auto& other = std::get<typename Histogram::Numeric>(child.value);
  const std::size_t count = std::min(numeric.bins.size(), other.bins.size());
  numeric.bins.resize(count);
  numeric.observed_bins.clear();
  for (std::size_t b = 0; b < count; ++b) {
    subtract_bin(numeric.bins[b], other.bins[b]);
    if (numeric.bins[b].is_non_empty()) {
      numeric.observed_bins.push_back(static_cast<std::uint16_t>(b));
    }
  }
  return parent;
}

template <class Bin>
std::vector<FeatureHistogram<Bin>> subtract_feature_histograms(std::vector<FeatureHistogram<Bin>> parent,
                                                               std::span<const FeatureHistogram<Bin>> child) {
  const std::size_t count = std::min(parent.size(), child.size());
  parent.resize(count);
  for (std::size_t c = 0; c < count; ++c) {
    parent[c] = subtract_feature_histogram(std::move(parent[c]), child[c]);
  }
  return parent;
}

template FeatureHistogram<RegressionHistogramBin> subtract_feature_histogram(
    FeatureHistogram<RegressionHistogramBin>, const FeatureHistogram<RegressionHistogramBin>&);
template FeatureHistogram<ClassificationHistogramBin> subtract_feature_histogram(
    FeatureHistogram<ClassificationHistogramBin>, const FeatureHistogram<ClassificationHistogramBin>&);
template FeatureHistogram<SecondOrderHistogramBin> subtract_feature_histogram(
    FeatureHistogram<SecondOrderHistogramBin>, const FeatureHistogram<SecondOrderHistogramBin>&);
template std::vector<FeatureHistogram<RegressionHistogramBin>> subtract_feature_histograms(
    std::vector<FeatureHistogram<RegressionHistogramBin>>, std::span<const FeatureHistogram<RegressionHistogramBin>>);
template std::vector<FeatureHistogram<ClassificationHistogramBin>> subtract_feature_histograms(
    std::vector<FeatureHistogram<ClassificationHistogramBin>>,
    std::span<const FeatureHistogram<ClassificationHistogramBin>>);
template std::vector<FeatureHistogram<SecondOrderHistogramBin>> subtract_feature_histograms(
    std::vector<FeatureHistogram<SecondOrderHistogramBin>>, std::span<const FeatureHistogram<SecondOrderHistogramBin>>);

}  // namespace veltrane::tree
