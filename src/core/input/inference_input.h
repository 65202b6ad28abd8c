#pragma once

// Prediction-time tables: the rows a caller wants predicted, held column by column and binned the
// way the model was trained (its stored per-feature preprocessing), plus the compact column-major
// bin matrix that the batch kernels of the optimized runtime read.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/tree/config.h"
#include "core/input/error.h"
#include "data/table_access.h"
#include "support/typed_cell.h"

namespace veltrane::support {
class Pool;
}  // namespace veltrane::support

namespace veltrane::input {

// One column of bins, narrowed to bytes when every bin fits.
struct CompactBinnedColumn {
  struct U8 {
    std::vector<std::uint8_t> bins;
    bool operator==(const U8&) const = default;
  };
  struct U16 {
    std::vector<std::uint16_t> bins;
    bool operator==(const U16&) const = default;
  };

  std::variant<U8, U16> value;

  bool is_u8() const { return std::holds_alternative<U8>(value); }
  std::size_t size() const;
  // The bin of one row; a row outside the column is an internal failure.
  std::uint16_t bin(std::size_t row) const;
  // The storage as the table interface hands it to hot loops.
  data::BinnedColumnData data() const;
  bool operator==(const CompactBinnedColumn&) const = default;
};

// U8 when every bin is at most 255 (an empty list included), else U16; decided for the whole column.
CompactBinnedColumn compact_binned_column(std::span<const std::uint16_t> bins);

// One feature of an inference table. A numeric feature keeps its input values (NaN = missing) and
// their bins; a binary feature keeps one code per row (0, 1, or 2 for missing), which is both its
// raw and its binned value, so it is stored once (any other number is coded by its side of 0).
struct InferenceColumn {
  struct Numeric {
    std::vector<double> values;
    CompactBinnedColumn bins;  // a missing value holds the feature's missing bin
  };
  struct Binary {
    std::vector<std::uint8_t> codes;
  };

  std::variant<Numeric, Binary> value;

  bool is_binary() const { return std::holds_alternative<Binary>(value); }
};

// Named input columns, ordered bytewise by name ("f0", "f1", ... name the model's features).
using NamedColumns = std::map<std::string, std::vector<double>>;

// Rows of numbers read in place from memory the caller owns (a NumPy array): `n_rows` rows of
// `n_columns` cells with any byte strides, cells of one element type, each read as f64 (see
// support/typed_cell.h). Row-major, column-major or strided input without a row vector per row;
// the memory must stay valid and unchanged while it is read.
struct MatrixView {
  using Element = support::CellType;

  const char* data = nullptr;
  std::size_t n_rows = 0;
  std::size_t n_columns = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t column_stride = 0;
  Element element = Element::Float64;

  const char* cell(std::size_t row, std::size_t column) const {
    return data + static_cast<std::ptrdiff_t>(row) * row_stride + static_cast<std::ptrdiff_t>(column) * column_stride;
  }
  double value(std::size_t row, std::size_t column) const { return support::read_cell(element, cell(row, column)); }
};

// The check `InferenceTable::from_rows_projected` makes, for a matrix: the width against every
// model feature (the projection is the model's own, and a bad one is an internal failure).
std::expected<void, PredictError> check_matrix_projected(const MatrixView& matrix,
                                                         std::span<const core::FeaturePreprocessing> preprocessing,
                                                         std::span<const std::size_t> projection);

// The check `InferenceTable::from_rows` makes, for a matrix: a width other than the model's
// feature count (reported as row 0 being ragged; no rows, no check). Every value is taken: a
// binary feature codes any number by its side of 0 (`data::binary_code_of_any`).
std::expected<void, PredictError> check_matrix(const MatrixView& matrix,
                                               std::span<const core::FeaturePreprocessing> preprocessing);

// The prediction-time table. Table feature i is model feature i, or model feature projection[i]
// for a table built with a projection (the numbering of an optimized model's runtime). Never
// changes after construction; safe to read from many threads.
class InferenceTable final : public data::TableAccess {
 public:
  // The shared builder: one column per preprocessing entry. Fails on a column count other than the
  // entry count or a column whose length differs from the first one's; a binary feature codes any
  // number by its side of 0. `fallback_rows` is the row count when there are no columns.
  static std::expected<InferenceTable, PredictError> from_columns(
      std::vector<std::vector<double>> columns, std::span<const core::FeaturePreprocessing> preprocessing,
      std::size_t fallback_rows);

  // Row-major input; every row holds one value per model feature.
  static std::expected<InferenceTable, PredictError> from_rows(
      std::vector<std::vector<double>> rows, std::span<const core::FeaturePreprocessing> preprocessing);
  static std::expected<InferenceTable, PredictError> from_rows_projected(
      std::vector<std::vector<double>> rows, std::span<const core::FeaturePreprocessing> preprocessing,
      std::span<const std::size_t> projection);
  // The same table for rows read in place, with the same checks and errors as `from_rows`.
  static std::expected<InferenceTable, PredictError> from_matrix(
      const MatrixView& matrix, std::span<const core::FeaturePreprocessing> preprocessing);
  // And the table of `from_rows_projected` for rows read in place.
  static std::expected<InferenceTable, PredictError> from_matrix_projected(
      const MatrixView& matrix, std::span<const core::FeaturePreprocessing> preprocessing,
      std::span<const std::size_t> projection);

  // Columns named "f{index}"; every model feature must be named, projected or not.
  static std::expected<InferenceTable, PredictError> from_named_columns(
      NamedColumns columns, std::span<const core::FeaturePreprocessing> preprocessing);
  static std::expected<InferenceTable, PredictError> from_named_columns_projected(
      NamedColumns columns, std::span<const core::FeaturePreprocessing> preprocessing,
      std::span<const std::size_t> projection);

  // Sparse 0/1 input: `columns[i]` lists the rows (any order, repeats allowed) where feature i is 1.
  // The caller passes at most `n_features` lists; more is an internal failure.
  static std::expected<InferenceTable, PredictError> from_sparse_binary_columns(
      std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns,
      std::span<const core::FeaturePreprocessing> preprocessing);
  static std::expected<InferenceTable, PredictError> from_sparse_binary_columns_projected(
      std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns,
      std::span<const core::FeaturePreprocessing> preprocessing, std::span<const std::size_t> projection);

  const std::vector<InferenceColumn>& columns() const { return columns_; }
  const InferenceColumn& column(std::size_t feature) const;

  std::size_t n_rows() const override { return n_rows_; }
  std::size_t n_features() const override { return columns_.size(); }
  std::size_t canaries() const override { return 0; }
  // Fixed whatever bins the model used: the prediction table has no bin setting of its own.
  std::uint16_t numeric_bin_cap() const override { return kInferenceNumericBinCap; }
  std::size_t binned_feature_count() const override { return columns_.size(); }
  double feature_value(std::size_t feature, std::size_t row) const override;
  bool is_missing(std::size_t feature, std::size_t row) const override;
  bool is_binary_feature(std::size_t feature) const override;
  std::uint16_t binned_value(std::size_t column, std::size_t row) const override;
  std::optional<bool> binned_boolean_value(std::size_t column, std::size_t row) const override;
  data::BinnedColumnKind binned_column_kind(std::size_t column) const override {
    return data::BinnedColumnKind::real(column);
  }
  bool is_binary_binned_feature(std::size_t column) const override;
  // Prediction tables carry no targets.
  double target_value(std::size_t /*row*/) const override { return 0.0; }
  double target_value_at(std::size_t /*row*/, std::size_t /*target*/) const override { return 0.0; }
  bool is_canary_binned_feature(std::size_t /*column*/) const override { return false; }
  data::BinnedColumnData binned_column_data(std::size_t column) const override;

  static constexpr std::uint16_t kInferenceNumericBinCap = 128;

 private:
  InferenceTable(std::vector<InferenceColumn> columns, std::size_t n_rows)
      : columns_(std::move(columns)), n_rows_(n_rows) {}

  friend struct InferenceTableBuilder;

  std::vector<InferenceColumn> columns_;
  std::size_t n_rows_ = 0;
};

// The batch input of the optimized runtime: one compact bin column per feature of the runtime's
// numbering, each holding `n_rows` bins.
struct ColumnMajorBinnedMatrix {
  std::vector<CompactBinnedColumn> columns;
  std::size_t n_rows = 0;

  // One column per binned column of the table, in order.
  static ColumnMajorBinnedMatrix from_inference_table(const InferenceTable& table);
  // One column per listed feature of any table, with the bins the table holds.
  static ColumnMajorBinnedMatrix from_table(const data::TableAccess& table, std::span<const std::size_t> features);
  // Features begin, begin + 1, ..., end - 1 of any table.
  static ColumnMajorBinnedMatrix from_table_range(const data::TableAccess& table, std::size_t begin,
                                                  std::size_t end);
  // The projected features of rows read in place, binned straight into their columns: the bins,
  // and the width check, of the projected inference table of the same rows, without its copy of
  // the raw values. A column is stored in bytes when no bin the feature's preprocessing can give
  // exceeds 255. With a pool, blocks of rows are binned as parallel tasks, each writing its own
  // rows of every column.
  static std::expected<ColumnMajorBinnedMatrix, PredictError> from_matrix(
      const MatrixView& matrix, std::span<const core::FeaturePreprocessing> preprocessing,
      std::span<const std::size_t> projection, support::Pool* pool);
};

}  // namespace veltrane::input
