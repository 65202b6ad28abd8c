#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "data/binning.h"
#include "data/columns.h"
#include "data/error.h"
#include "data/table_access.h"
#include "data/table_views.h"
#include "support/pool.h"

namespace veltrane::data {

// A dense table: raw columns, their binned forms and the canary copies. Built only by
// `from_columns` (or `Table::with_options`) and never changed afterwards; copies share the column
// buffers. Reads take (feature or binned column, row); an index outside the table is an internal
// failure.
class DenseTable {
 public:
  // Assembles a table from transposed columns (one per feature, each `n_rows` long); the caller
  // has validated the shapes. Adds `canaries` rounds of shuffled copies of every binned column;
  // throws std::length_error before making any when the table cannot be held (its size does not
  // fit in a size or exceeds the memory this process may use). Each column's bins, boundaries and
  // canary copies depend on that column alone, so the columns are built on `pool` (serially when
  // it is null) and every thread count gives the same table.
  static DenseTable from_columns(std::vector<std::vector<double>> columns, std::vector<double> targets,
                                 std::size_t n_rows, std::size_t n_features, std::size_t canaries, NumericBins bins,
                                 support::Pool* pool = nullptr, RawValues raw = RawValues::Keep);
  // Assembles a table from features already built under `bins`, each `n_rows` long, and adds the
  // canary rounds as `from_columns` does (refusing them the same way).
  static DenseTable from_features(std::vector<DenseFeature> features, std::vector<double> targets,
                                  std::size_t n_rows, std::size_t canaries, NumericBins bins,
                                  support::Pool* pool = nullptr);

  const NumericBins& bins() const { return bins_; }
  const std::vector<FeatureColumn>& feature_columns() const { return feature_columns_; }
  const std::vector<BinnedFeatureColumn>& binned_feature_columns() const { return binned_feature_columns_; }
  const std::vector<BinnedColumnKind>& binned_column_kinds() const { return binned_column_kinds_; }
  std::span<const double> targets() const { return *targets_; }
  std::size_t n_rows() const { return n_rows_; }
  std::size_t n_features() const { return n_features_; }
  std::size_t canaries() const { return canaries_; }

  std::uint16_t numeric_bin_cap() const { return bins_.missing_bin(); }
  std::size_t binned_feature_count() const { return binned_feature_columns_.size(); }
  double feature_value(std::size_t feature, std::size_t row) const;
  bool is_missing(std::size_t feature, std::size_t row) const;
  bool is_binary_feature(std::size_t feature) const;
  std::uint16_t binned_value(std::size_t column, std::size_t row) const;
  std::optional<bool> binned_boolean_value(std::size_t column, std::size_t row) const;
  BinnedColumnKind binned_column_kind(std::size_t column) const;
  bool is_binary_binned_feature(std::size_t column) const;
  bool is_canary_binned_feature(std::size_t column) const;
  double target_value(std::size_t row) const;
  // U8 for 8-bit and binary columns (bytes 0, 1, 2), U16 for 16-bit columns.
  BinnedColumnData binned_column_data(std::size_t column) const;
  // The stored values of a numeric feature; empty for a binary feature and when the table keeps
  // no raw values.
  std::span<const double> numeric_feature_values(std::size_t feature) const;
  // The boundaries the numeric feature was binned with; absent for a binary feature.
  std::optional<std::span<const NumericBinBoundary>> stored_bin_boundaries(std::size_t feature) const;

 private:
  DenseTable() = default;

  NumericBins bins_;
  std::vector<FeatureColumn> feature_columns_;
  std::vector<BinnedFeatureColumn> binned_feature_columns_;
  std::vector<BinnedColumnKind> binned_column_kinds_;
  ColumnBuffer<double> targets_;
  std::size_t n_rows_ = 0;
  std::size_t n_features_ = 0;
  std::size_t canaries_ = 0;
  // Spans into the shared buffers above, one per binned column, so a cell read is one bounds
  // check and one load. The buffers are shared by copies, so copied spans stay valid.
  std::vector<BinnedColumnData> binned_data_;
  // Per real feature the boundaries its bins came from (empty for a binary feature), shared by
  // copies like the columns.
  std::shared_ptr<const std::vector<std::vector<NumericBinBoundary>>> boundaries_;
};

// A sparse 0/1 table: per column the rows holding 1. No value is ever missing.
class SparseTable {
 public:
  // Assembles a table from transposed columns whose every value is +0.0 or 1.0. Canary rounds
  // that cannot be held throw as in `DenseTable::from_columns`, here and in every builder below.
  static SparseTable from_columns(std::vector<std::vector<double>> columns, std::vector<double> targets,
                                  std::size_t n_rows, std::size_t n_features, std::size_t canaries, NumericBins bins);

  // `columns` holds, per feature, the rows holding 1 in any order, repeats allowed. Fails when the
  // targets do not match `n_rows`, when the list count does not match `n_features`, or (first such
  // column) when a row index is `n_rows` or more. The canary copies are made on `pool` (serially
  // when it is null), with the same result.
  static std::expected<SparseTable, DenseTableError> from_sparse_binary_columns_with_options(
      std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns,
      std::vector<double> targets, std::size_t canaries, NumericBins bins, support::Pool* pool = nullptr);

  const NumericBins& bins() const { return bins_; }
  const std::vector<SparseBinaryColumn>& feature_columns() const { return feature_columns_; }
  const std::vector<SparseBinaryColumn>& binned_feature_columns() const { return binned_feature_columns_; }
  const std::vector<BinnedColumnKind>& binned_column_kinds() const { return binned_column_kinds_; }
  std::span<const double> targets() const { return *targets_; }
  std::size_t n_rows() const { return n_rows_; }
  std::size_t n_features() const { return n_features_; }
  std::size_t canaries() const { return canaries_; }

  std::uint16_t numeric_bin_cap() const { return bins_.missing_bin(); }
  std::size_t binned_feature_count() const { return binned_feature_columns_.size(); }
  double feature_value(std::size_t feature, std::size_t row) const;
  bool is_missing(std::size_t feature, std::size_t row) const;
  bool is_binary_feature(std::size_t feature) const;
  std::uint16_t binned_value(std::size_t column, std::size_t row) const;
  std::optional<bool> binned_boolean_value(std::size_t column, std::size_t row) const;
  BinnedColumnKind binned_column_kind(std::size_t column) const;
  bool is_binary_binned_feature(std::size_t column) const;
  bool is_canary_binned_feature(std::size_t column) const;
  double target_value(std::size_t row) const;
  // SparseOnes: the column's ascending rows holding 1.
  BinnedColumnData binned_column_data(std::size_t column) const;
  // Every binned column's ones by row; absent only when the columns outnumber 32-bit indices.
  std::optional<SparseRows> sparse_rows() const;

 private:
  // The binned columns' ones by row (see `SparseRows`), built once with the table and shared by
  // copies like the columns.
  struct RowIndex {
    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> columns;
  };

  SparseTable() = default;
  friend class Table;
  // The canary copies are made on `pool` (serially when it is null), with the same result.
  static SparseTable assemble(std::vector<SparseBinaryColumn> feature_columns, std::vector<double> targets,
                              std::size_t n_rows, std::size_t canaries, NumericBins bins,
                              support::Pool* pool = nullptr);
  static std::shared_ptr<const RowIndex> build_row_index(const std::vector<SparseBinaryColumn>& columns,
                                                         std::size_t n_rows);

  NumericBins bins_;
  std::vector<SparseBinaryColumn> feature_columns_;
  std::vector<SparseBinaryColumn> binned_feature_columns_;
  std::vector<BinnedColumnKind> binned_column_kinds_;
  std::shared_ptr<const RowIndex> row_index_;
  ColumnBuffer<double> targets_;
  std::size_t n_rows_ = 0;
  std::size_t n_features_ = 0;
  std::size_t canaries_ = 0;
};

// Rows validated against the targets and transposed into one column per feature.
struct TransposedRows {
  std::vector<std::vector<double>> columns;
  std::vector<double> targets;
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
};

// Checks the target count against the row count, then that every row is as wide as the first
// (the first offending row is reported), and transposes. Releases the rows as it goes.
std::expected<TransposedRows, DenseTableError> preprocess_rows(std::vector<std::vector<double>> rows,
                                                               std::vector<double> targets);

// A matrix read one feature at a time, so that a table can be built from it without the whole
// matrix ever being held as columns: `read(feature, first_row, out)` writes the values of
// `feature` in rows first_row, first_row + 1, ... into `out`. Called from several threads at once.
struct FeatureColumnSource {
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
  std::function<void(std::size_t feature, std::size_t first_row, std::span<double> out)> read;
};

// The feature columns of a table, built before its targets are known, so that the input they are
// read from is done with before anything else runs.
class TableFeatures {
 public:
  // The columns of `source`: sparse 0/1 columns when every value is +0.0 or 1.0 (and when there
  // are no columns), else dense ones, as `Table::from_feature_columns` chooses. Dense columns are
  // read and binned one per task on `pool` (serially when it is null), and under RawValues::Drop
  // released once binned, so no more than one column per thread is held as float64 at a time.
  static TableFeatures from_source(const FeatureColumnSource& source, NumericBins bins, RawValues raw,
                                   support::Pool* pool = nullptr);

  std::size_t n_rows() const { return n_rows_; }

 private:
  friend class Table;
  TableFeatures() = default;

  std::size_t n_rows_ = 0;
  NumericBins bins_;
  std::variant<std::vector<DenseFeature>, std::vector<SparseBinaryColumn>> columns_;
};

// The data library's table: dense, or sparse 0/1.
class Table final : public TableAccess {
 public:
  explicit Table(DenseTable table) : value_(std::move(table)) {}
  explicit Table(SparseTable table) : value_(std::move(table)) {}

  // Builds a table from row-major rows (one value per feature) and one target per row: sparse when
  // every value is +0.0 or 1.0 (and when there are no columns at all), dense otherwise.
  static std::expected<Table, DenseTableError> with_options(std::vector<std::vector<double>> rows,
                                                            std::vector<double> targets, std::size_t canaries,
                                                            NumericBins bins, support::Pool* pool = nullptr,
                                                            RawValues raw = RawValues::Keep);
  // The same table from feature columns, each `n_rows` long (the caller has checked that), so
  // column-major input needs no rows: fails only when the target count is not `n_rows`. The
  // columns are built on `pool` (serially when it is null), with the same result.
  static std::expected<Table, DenseTableError> from_feature_columns(std::vector<std::vector<double>> columns,
                                                                    std::size_t n_rows, std::vector<double> targets,
                                                                    std::size_t canaries, NumericBins bins,
                                                                    support::Pool* pool = nullptr,
                                                                    RawValues raw = RawValues::Keep);
  // The same table from features built beforehand: fails only when the target count is not their
  // row count. Canary rounds are built on `pool` as above.
  static std::expected<Table, DenseTableError> from_features(TableFeatures features, std::vector<double> targets,
                                                             std::size_t canaries, support::Pool* pool = nullptr);

  const std::variant<DenseTable, SparseTable>& value() const { return value_; }
  bool is_dense() const { return value_.index() == 0; }
  bool is_sparse() const { return value_.index() == 1; }
  // The held table; asking for the other kind is an internal failure.
  const DenseTable& dense() const;
  const SparseTable& sparse() const;
  // "dense" or "sparse".
  std::string_view kind() const { return is_dense() ? "dense" : "sparse"; }
  const NumericBins& bins() const;
  std::span<const double> targets() const;

  std::size_t n_rows() const override;
  std::size_t n_features() const override;
  std::size_t canaries() const override;
  std::uint16_t numeric_bin_cap() const override;
  std::size_t binned_feature_count() const override;
  double feature_value(std::size_t feature, std::size_t row) const override;
  bool is_missing(std::size_t feature, std::size_t row) const override;
  bool is_binary_feature(std::size_t feature) const override;
  std::uint16_t binned_value(std::size_t column, std::size_t row) const override;
  std::optional<bool> binned_boolean_value(std::size_t column, std::size_t row) const override;
  BinnedColumnKind binned_column_kind(std::size_t column) const override;
  bool is_binary_binned_feature(std::size_t column) const override;
  double target_value(std::size_t row) const override;
  bool is_canary_binned_feature(std::size_t column) const override;
  BinnedColumnData binned_column_data(std::size_t column) const override;
  std::span<const double> numeric_feature_values(std::size_t feature) const override;
  std::optional<std::span<const NumericBinBoundary>> stored_bin_boundaries(std::size_t feature) const override;
  std::optional<SparseRows> sparse_rows() const override;
  std::optional<std::span<const double>> stored_targets() const override { return targets(); }

 private:
  std::variant<DenseTable, SparseTable> value_;
};

}  // namespace veltrane::data
