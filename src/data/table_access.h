#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "data/binning.h"

namespace veltrane::data {

// What one binned column is: the binned form of a real feature, or a shuffled canary copy of one.
struct BinnedColumnKind {
  struct Real {
    std::size_t feature_index = 0;
    bool operator==(const Real&) const = default;
  };
  struct Canary {
    std::size_t source_feature_index = 0;
    std::size_t round = 0;
    bool operator==(const Canary&) const = default;
  };

  std::variant<Real, Canary> value;

  static BinnedColumnKind real(std::size_t feature_index) { return {Real{feature_index}}; }
  static BinnedColumnKind canary(std::size_t source_feature_index, std::size_t round) {
    return {Canary{source_feature_index, round}};
  }
  bool is_canary() const { return std::holds_alternative<Canary>(value); }
  // The real feature this column stands for (itself, or the canary's source).
  std::size_t source_feature() const {
    return is_canary() ? std::get<Canary>(value).source_feature_index : std::get<Real>(value).feature_index;
  }
  bool operator==(const BinnedColumnKind&) const = default;
};

// Direct access to one binned column's storage for hot loops, so a learner pays one virtual call
// per column instead of one per cell. Dense binary columns are stored as bytes 0 (false),
// 1 (true) and 2 (missing), so they read exactly like `binned_value`.
struct BinnedColumnData {
  enum class Layout { None, U8, U16, SparseOnes };
  Layout layout = Layout::None;  // None: the table has no direct storage; read cell by cell
  std::span<const std::uint8_t> u8;
  std::span<const std::uint16_t> u16;
  std::span<const std::size_t> ones;  // SparseOnes: ascending rows holding 1, every other row is 0
};

class TableAccess;

// A sparse 0/1 table's ones listed row by row, for hot loops that visit only the ones of a node's
// rows: the binned columns holding 1 in row r are `columns[offsets[r]]` up to (not including)
// `columns[offsets[r + 1]]`, ascending. They are the SparseOnes columns read across.
struct SparseRows {
  std::span<const std::size_t> offsets;  // one entry per row, and one more
  std::span<const std::uint32_t> columns;

  std::span<const std::uint32_t> ones_of(std::size_t row) const {
    return columns.subspan(offsets[row], offsets[row + 1] - offsets[row]);
  }
};

// What a view that only re-lists rows of another table selects: row r of the view is row
// `rows[r]` of `table`, with every cell, target and weight of that row. Every listed row lies below
// `table->n_rows()` (the view checks it once), so readers index storage through the list unchecked.
struct RowSelection {
  const TableAccess* table = nullptr;
  std::span<const std::size_t> rows;
};

// The read interface over every table kind. Cell operations take (feature or binned column, row).
// Indices outside the table are a broken invariant: implementers stop with an internal failure.
// Implementers must be safe to read from many threads at once.
class TableAccess {
 public:
  virtual ~TableAccess() = default;

  virtual std::size_t n_rows() const = 0;
  virtual std::size_t n_features() const = 0;
  virtual std::size_t canaries() const = 0;
  virtual std::uint16_t numeric_bin_cap() const = 0;
  virtual std::size_t binned_feature_count() const = 0;
  virtual double feature_value(std::size_t feature, std::size_t row) const = 0;
  virtual bool is_missing(std::size_t feature, std::size_t row) const = 0;
  virtual bool is_binary_feature(std::size_t feature) const = 0;
  virtual std::uint16_t binned_value(std::size_t column, std::size_t row) const = 0;
  virtual std::optional<bool> binned_boolean_value(std::size_t column, std::size_t row) const = 0;
  virtual BinnedColumnKind binned_column_kind(std::size_t column) const = 0;
  virtual bool is_binary_binned_feature(std::size_t column) const = 0;
  virtual double target_value(std::size_t row) const = 0;
  virtual double sample_weight(std::size_t /*row*/) const { return 1.0; }
  virtual std::size_t n_targets() const { return 1; }
  virtual double target_value_at(std::size_t row, std::size_t /*target*/) const { return target_value(row); }
  virtual bool is_canary_binned_feature(std::size_t column) const { return binned_column_kind(column).is_canary(); }

  // Not one of the cell operations: the column's storage when the table has it, for hot loops.
  // The answer must agree with `binned_value` for every row.
  virtual BinnedColumnData binned_column_data(std::size_t /*column*/) const { return {}; }
  // Not one of the cell operations: the raw values of real feature `feature` when the table keeps
  // them as one float64 array (NaN marks a missing value), else empty. Agrees with `feature_value`.
  virtual std::span<const double> numeric_feature_values(std::size_t /*feature*/) const { return {}; }
  // Whether every row has weight 1.0, so weighted sums may be replaced by counts.
  virtual bool has_unit_weights() const { return true; }
  // Not one of the cell operations: present when this table is a view that re-lists rows of
  // another table and changes nothing else, so hot loops can read that table's storage through
  // the row list (see `binned_column_storage`). A view that changes cells must leave it absent
  // rather than pass on its base's selection.
  virtual std::optional<RowSelection> row_selection() const { return std::nullopt; }
  // Not one of the cell operations: the table's ones by row when every binned column is stored as
  // SparseOnes and the table keeps them so. Agrees with `binned_column_data` for every column
  // below `binned_feature_count`; a view that keeps only the first columns of its base may pass on
  // the base's rows, so readers skip columns at or beyond that count. A view that changes rows or
  // cells must leave it absent rather than pass on its base's.
  virtual std::optional<SparseRows> sparse_rows() const { return std::nullopt; }
  // Not one of the cell operations: the bin boundaries of real numeric feature `feature` as the
  // table computed them when it binned the column (for each bin that occurs, the largest raw value
  // in it), so reading them back costs the bin count instead of a pass over the rows. Absent when
  // the table did not keep them. A view that changes rows, bins or raw values must leave it absent
  // rather than pass on its base's boundaries.
  virtual std::optional<std::span<const NumericBinBoundary>> stored_bin_boundaries(std::size_t /*feature*/) const {
    return std::nullopt;
  }
  // Not one of the cell operations: the targets by row when the table keeps them as one array, so
  // that a learner reads them at once rather than one call per row. Agrees with `target_value`
  // for every row. A view that changes rows or targets must leave it absent rather than pass on
  // its base's.
  virtual std::optional<std::span<const double>> stored_targets() const { return std::nullopt; }
};

// A binned column's storage as hot loops read it. Without `positions`, row r of the table is
// position r of `data`; with them, it is position `positions[r]`, and every entry of `positions`
// lies inside `data`. `data.layout` None means there is no storage: read the table cell by cell.
struct BinnedColumnStorage {
  BinnedColumnData data;
  std::span<const std::size_t> positions;

  // How many table rows the storage covers, `stored` being the length of its dense array.
  std::size_t covered_rows(std::size_t stored) const { return positions.empty() ? stored : positions.size(); }
};

// The table's own column storage, or for a row view (`row_selection`) the selected table's storage
// with the selected rows as positions. Falls back to no storage when the selected table's storage
// does not cover all of its rows.
BinnedColumnStorage binned_column_storage(const TableAccess& table, std::size_t column);

// The table's ones by row, or for a row view (`row_selection`) the selected table's, with the
// selected rows as positions: row r of the table is row `positions[r]` of `rows` (row r itself
// without positions). Absent when neither keeps them.
struct SparseRowStorage {
  SparseRows rows;
  std::span<const std::size_t> positions;
};
std::optional<SparseRowStorage> sparse_row_storage(const TableAccess& table);

// Row-to-position maps for templated hot loops: `visit_positions(storage, f)` calls f with one of
// these, so the identity case compiles to a plain indexed read.
struct OwnPositions {
  std::size_t operator()(std::size_t row) const { return row; }
};
struct SelectedPositions {
  const std::size_t* positions;
  std::size_t operator()(std::size_t row) const { return positions[row]; }
};

template <class F>
decltype(auto) visit_positions(const BinnedColumnStorage& storage, F&& f) {
  if (storage.positions.empty()) {
    return f(OwnPositions{});
  }
  return f(SelectedPositions{storage.positions.data()});
}

}  // namespace veltrane::data
