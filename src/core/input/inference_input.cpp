#include "core/input/inference_input.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

#include "data/binning.h"
#include "data/columns.h"
#include "support/check.h"
#include "support/cpu_isa.h"
#include "support/float_order.h"
#include "support/pool.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace veltrane::input {

using core::FeaturePreprocessing;
using data::NumericBinBoundary;

namespace {

using data::kBinaryFalse;
using data::kBinaryMissing;
using data::kBinaryTrue;

// "f{index}", the name of a model feature in named input and in messages.
std::string feature_name(std::size_t model_feature) {
  std::string name = "f";
  name += std::to_string(model_feature);
  return name;
}

std::unexpected<PredictError> fail(auto variant) { return std::unexpected(PredictError{std::move(variant)}); }

// The model features a table holds: every one of them in order, or the entries of a projection.
struct FeatureSelection {
  std::span<const FeaturePreprocessing> preprocessing;  // every model feature
  std::optional<std::span<const std::size_t>> projection;

  std::size_t size() const { return projection ? projection->size() : preprocessing.size(); }
  std::size_t model_feature(std::size_t i) const { return projection ? (*projection)[i] : i; }
  const FeaturePreprocessing& entry(std::size_t i) const { return preprocessing[model_feature(i)]; }
};

// A projection comes from the model itself (its used features), so a bad one is a broken invariant.
FeatureSelection projected(std::span<const FeaturePreprocessing> preprocessing, std::span<const std::size_t> projection) {
  std::vector<bool> seen(preprocessing.size(), false);
  for (const std::size_t feature : projection) {
    VELTRANE_CHECK(feature < preprocessing.size(), "feature projection names a feature outside the model");
    VELTRANE_CHECK(!seen[feature], "feature projection names a feature twice");
    seen[feature] = true;
  }
  return {preprocessing, projection};
}

FeatureSelection whole_width(std::span<const FeaturePreprocessing> preprocessing) { return {preprocessing, {}}; }

template <class T>
void write_bins(std::span<const double> values, std::span<const data::NumericBinBoundary> boundaries,
                std::uint16_t missing_bin, std::vector<T>& out) {
  if (boundaries.empty()) {
    // Nothing to look up: every present value is in bin 0.
    const T missing = static_cast<T>(missing_bin);
    for (std::size_t row = 0; row < values.size(); ++row) {
      out[row] = std::isnan(values[row]) ? missing : T{0};
    }
    return;
  }
  data::BinLookup(boundaries, missing_bin).bin_column(values, std::span<T>(out));
}

// The bins of one numeric column, stored in bytes when no bin the preprocessing can produce (the
// boundaries' bins and the missing bin) exceeds 255, so the width is known before the one pass.
CompactBinnedColumn bin_numeric_column(std::span<const double> values, const FeaturePreprocessing::Numeric& numeric) {
  std::vector<data::NumericBinBoundary> boundaries;
  boundaries.reserve(numeric.boundaries.size());
  std::uint16_t largest_bin = numeric.missing_bin;
  for (const NumericBinBoundary& boundary : numeric.boundaries) {
    boundaries.push_back({boundary.bin, boundary.upper_bound});
    largest_bin = std::max(largest_bin, boundary.bin);
  }
  if (largest_bin <= std::numeric_limits<std::uint8_t>::max()) {
    std::vector<std::uint8_t> bins(values.size());
    write_bins(values, boundaries, numeric.missing_bin, bins);
    return {CompactBinnedColumn::U8{std::move(bins)}};
  }
  std::vector<std::uint16_t> bins(values.size());
  write_bins(values, boundaries, numeric.missing_bin, bins);
  return {CompactBinnedColumn::U16{std::move(bins)}};
}

// Rows [begin, begin + out.size()) of matrix column `column`.
template <MatrixView::Element kElement>
void gather_column(const MatrixView& matrix, std::size_t column, std::size_t begin, std::span<double> out) {
  const char* cell = matrix.data + static_cast<std::ptrdiff_t>(begin) * matrix.row_stride +
                     static_cast<std::ptrdiff_t>(column) * matrix.column_stride;
  for (double& value : out) {
    value = support::read_cell<kElement>(cell);
    cell += matrix.row_stride;
  }
}

// The selected features of every row, one column each: rows are read one after another, so each
// row's cells are read together and every column is a sequential write.
std::vector<std::vector<double>> matrix_columns(const MatrixView& matrix, const FeatureSelection& selection) {
  const std::size_t n_rows = matrix.n_rows;
  std::vector<std::vector<double>> columns(selection.size(), std::vector<double>(n_rows));
  std::vector<std::ptrdiff_t> offsets(selection.size());
  for (std::size_t j = 0; j < selection.size(); ++j) {
    offsets[j] = static_cast<std::ptrdiff_t>(selection.model_feature(j)) * matrix.column_stride;
  }
  support::with_cell_type(matrix.element, [&]<MatrixView::Element kElement>() {
    for (std::size_t row = 0; row < n_rows; ++row) {
      const char* start = matrix.data + static_cast<std::ptrdiff_t>(row) * matrix.row_stride;
      for (std::size_t j = 0; j < columns.size(); ++j) {
        columns[j][row] = support::read_cell<kElement>(start + offsets[j]);
      }
    }
  });
  return columns;
}

// Reads "f" followed by an unsigned decimal index: one leading '+' and leading zeros are accepted;
// an empty index, any other character and an overflow are not.
std::optional<std::size_t> parse_feature_index(std::string_view name) {
  if (name.empty() || name.front() != 'f') {
    return std::nullopt;
  }
  name.remove_prefix(1);
  if (!name.empty() && name.front() == '+') {
    name.remove_prefix(1);
  }
  if (name.empty()) {
    return std::nullopt;
  }
  std::size_t index = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::size_t>(c - '0');
    if (index > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    index = index * 10 + digit;
  }
  return index;
}

// The name checks run only when the map holds a different number of names than the model has
// features: with exactly that many, a wrong name displaces an expected one and is reported later
// as the missing one.
std::optional<PredictError> check_column_names(const NamedColumns& columns, std::size_t n_features) {
  if (columns.size() == n_features) {
    return std::nullopt;
  }
  for (std::size_t feature = 0; feature < n_features; ++feature) {
    std::string name = feature_name(feature);
    if (!columns.contains(name)) {
      return PredictError{PredictError::MissingFeature{std::move(name)}};
    }
  }
  for (const auto& [name, values] : columns) {
    const std::optional<std::size_t> index = parse_feature_index(name);
    if (!index || *index >= n_features) {
      return PredictError{PredictError::UnexpectedFeature{name}};
    }
  }
  return std::nullopt;
}

// The 0/1 codes of one sparse column of `n_rows` rows. Repeated rows are harmless; the first row
// index outside the table is reported as a column one entry longer than that index.
std::expected<std::vector<std::uint8_t>, PredictError> sparse_codes(std::span<const std::size_t> ones,
                                                                    std::size_t n_rows, std::size_t model_feature) {
  std::vector<std::uint8_t> codes(n_rows, kBinaryFalse);
  for (const std::size_t row : ones) {
    if (row >= n_rows) {
      return fail(PredictError::ColumnLengthMismatch{feature_name(model_feature), n_rows, row + 1});
    }
    codes[row] = kBinaryTrue;
  }
  return codes;
}

std::unexpected<PredictError> sparse_numeric_feature(std::size_t model_feature) {
  // Sparse input serves binary features only; a numeric feature is refused as if it held a 1.
  return fail(PredictError::InvalidBinaryValue{model_feature, 0, 1.0});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Compact columns

std::size_t CompactBinnedColumn::size() const {
  return std::visit([](const auto& column) { return column.bins.size(); }, value);
}

std::uint16_t CompactBinnedColumn::bin(std::size_t row) const {
  return std::visit(
      [row](const auto& column) -> std::uint16_t {
        VELTRANE_CHECK(row < column.bins.size(), "row index outside the binned column");
        return column.bins[row];
      },
      value);
}

data::BinnedColumnData CompactBinnedColumn::data() const {
  data::BinnedColumnData out;
  if (const auto* narrow = std::get_if<U8>(&value)) {
    out.layout = data::BinnedColumnData::Layout::U8;
    out.u8 = narrow->bins;
  } else {
    out.layout = data::BinnedColumnData::Layout::U16;
    out.u16 = std::get<U16>(value).bins;
  }
  return out;
}

CompactBinnedColumn compact_binned_column(std::span<const std::uint16_t> bins) {
  const bool fits = std::ranges::all_of(bins, [](std::uint16_t bin) { return bin <= 255; });
  if (!fits) {
    return {CompactBinnedColumn::U16{std::vector<std::uint16_t>(bins.begin(), bins.end())}};
  }
  std::vector<std::uint8_t> narrow(bins.size());
  std::ranges::transform(bins, narrow.begin(), [](std::uint16_t bin) { return static_cast<std::uint8_t>(bin); });
  return {CompactBinnedColumn::U8{std::move(narrow)}};
}

// ---------------------------------------------------------------------------------------------
// Building inference tables

// Everything that needs the table's private constructor.
struct InferenceTableBuilder {
  // The shared builder: checks the column count, then column by column its length; the first
  // failure is returned and nothing is kept. A binary feature takes any number (by its side of 0).
  static std::expected<InferenceTable, PredictError> build(std::vector<std::vector<double>> columns,
                                                           const FeatureSelection& selection,
                                                           std::size_t fallback_rows) {
    if (columns.size() != selection.size()) {
      return fail(PredictError::FeatureCountMismatch{selection.size(), columns.size()});
    }
    const std::size_t n_rows = columns.empty() ? fallback_rows : columns.front().size();
    std::vector<InferenceColumn> built;
    built.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      std::vector<double>& values = columns[i];
      const std::size_t model_feature = selection.model_feature(i);
      if (values.size() != n_rows) {
        return fail(PredictError::ColumnLengthMismatch{feature_name(model_feature), n_rows, values.size()});
      }
      const FeaturePreprocessing& entry = selection.entry(i);
      if (const auto* numeric = std::get_if<FeaturePreprocessing::Numeric>(&entry.value)) {
        CompactBinnedColumn bins = bin_numeric_column(values, *numeric);
        built.push_back({InferenceColumn::Numeric{std::move(values), std::move(bins)}});
        continue;
      }
      std::vector<std::uint8_t> codes(n_rows);
      for (std::size_t row = 0; row < n_rows; ++row) {
        codes[row] = data::binary_code_of_any(values[row]);
      }
      std::vector<double>().swap(values);  // the raw values live on as codes
      built.push_back({InferenceColumn::Binary{std::move(codes)}});
    }
    return InferenceTable(std::move(built), n_rows);
  }

  static std::expected<InferenceTable, PredictError> from_rows(std::vector<std::vector<double>> rows,
                                                               const FeatureSelection& selection) {
    // Rows always carry every model feature, whatever the selection reads.
    const std::size_t width = selection.preprocessing.size();
    for (std::size_t row = 0; row < rows.size(); ++row) {
      if (rows[row].size() != width) {
        return fail(PredictError::RaggedRows{row, width, rows[row].size()});
      }
    }
    const std::size_t n_rows = rows.size();
    const std::size_t n_columns = selection.size();
    std::vector<std::size_t> sources(n_columns);
    for (std::size_t j = 0; j < n_columns; ++j) {
      sources[j] = selection.model_feature(j);
    }
    std::vector<std::vector<double>> columns(n_columns, std::vector<double>(n_rows));
    std::vector<double*> targets(n_columns);
    for (std::size_t j = 0; j < n_columns; ++j) {
      targets[j] = columns[j].data();
    }
    // Row by row: each row is read once, contiguously, and every column is a sequential write.
    for (std::size_t row = 0; row < n_rows; ++row) {
      const double* source = rows[row].data();
      for (std::size_t j = 0; j < n_columns; ++j) {
        targets[j][row] = source[sources[j]];
      }
    }
    std::vector<std::vector<double>>().swap(rows);
    return build(std::move(columns), selection, n_rows);
  }

  static std::expected<InferenceTable, PredictError> from_named_columns(NamedColumns named,
                                                                        const FeatureSelection& selection) {
    if (auto error = check_column_names(named, selection.preprocessing.size())) {
      return std::unexpected(std::move(*error));
    }
    // The first-sorting column sets the row count. Every model feature's column is checked in
    // feature order, read or not, so that a projected table refuses exactly what the whole one does.
    const std::size_t n_rows = named.empty() ? 0 : named.begin()->second.size();
    for (std::size_t feature = 0; feature < selection.preprocessing.size(); ++feature) {
      std::string name = feature_name(feature);
      const auto it = named.find(name);
      if (it == named.end()) {
        return fail(PredictError::MissingFeature{std::move(name)});
      }
      if (it->second.size() != n_rows) {
        return fail(PredictError::ColumnLengthMismatch{std::move(name), n_rows, it->second.size()});
      }
    }
    std::vector<std::vector<double>> columns;
    columns.reserve(selection.size());
    for (std::size_t i = 0; i < selection.size(); ++i) {
      columns.push_back(std::move(named.find(feature_name(selection.model_feature(i)))->second));
    }
    return build(std::move(columns), selection, n_rows);
  }

  // Sparse columns go straight to 0/1 codes: the values are 0/1 by construction, so the only check
  // the shared builder could still fail is the column count, made here in its place.
  static std::expected<InferenceTable, PredictError> from_sparse(std::size_t n_rows, std::size_t n_features,
                                                                 std::vector<std::vector<std::size_t>> lists,
                                                                 const FeatureSelection& selection) {
    const std::size_t model_features = selection.preprocessing.size();
    if (n_features != model_features) {
      return fail(PredictError::FeatureCountMismatch{model_features, n_features});
    }
    VELTRANE_CHECK(lists.size() <= n_features, "more sparse column lists than the stated feature count");
    // Every list that was passed is checked, in feature order, whether the selection reads its
    // feature or not, so that a projected table refuses exactly what the whole one does.
    for (std::size_t feature = 0; feature < lists.size(); ++feature) {
      if (!selection.preprocessing[feature].is_binary()) {
        return sparse_numeric_feature(feature);
      }
      for (const std::size_t row : lists[feature]) {
        if (row >= n_rows) {
          return fail(PredictError::ColumnLengthMismatch{feature_name(feature), n_rows, row + 1});
        }
      }
    }
    std::vector<InferenceColumn> built;
    built.reserve(selection.size());
    if (!selection.projection) {
      // Missing lists are a short input.
      if (lists.size() != model_features) {
        return fail(PredictError::FeatureCountMismatch{model_features, lists.size()});
      }
      for (std::size_t feature = 0; feature < lists.size(); ++feature) {
        auto codes = sparse_codes(lists[feature], n_rows, feature);
        if (!codes) {
          return std::unexpected(std::move(codes).error());
        }
        std::vector<std::size_t>().swap(lists[feature]);
        built.push_back({InferenceColumn::Binary{std::move(*codes)}});
      }
    } else {
      // Only projected features are read; one without a list holds no 1.
      for (std::size_t i = 0; i < selection.size(); ++i) {
        const std::size_t feature = selection.model_feature(i);
        const std::span<const std::size_t> ones =
            feature < lists.size() ? std::span<const std::size_t>(lists[feature]) : std::span<const std::size_t>();
        auto codes = sparse_codes(ones, n_rows, feature);
        if (!codes) {
          return std::unexpected(std::move(codes).error());
        }
        built.push_back({InferenceColumn::Binary{std::move(*codes)}});
      }
    }
    return InferenceTable(std::move(built), n_rows);
  }
};

std::expected<InferenceTable, PredictError> InferenceTable::from_columns(
    std::vector<std::vector<double>> columns, std::span<const FeaturePreprocessing> preprocessing,
    std::size_t fallback_rows) {
  return InferenceTableBuilder::build(std::move(columns), whole_width(preprocessing), fallback_rows);
}

std::expected<InferenceTable, PredictError> InferenceTable::from_rows(
    std::vector<std::vector<double>> rows, std::span<const FeaturePreprocessing> preprocessing) {
  return InferenceTableBuilder::from_rows(std::move(rows), whole_width(preprocessing));
}

std::expected<void, PredictError> check_matrix(const MatrixView& matrix,
                                               std::span<const FeaturePreprocessing> preprocessing) {
  const std::size_t width = preprocessing.size();
  if (matrix.n_rows > 0 && matrix.n_columns != width) {
    return fail(PredictError::RaggedRows{0, width, matrix.n_columns});
  }
  return {};
}

std::expected<InferenceTable, PredictError> InferenceTable::from_matrix(
    const MatrixView& matrix, std::span<const FeaturePreprocessing> preprocessing) {
  const std::size_t width = preprocessing.size();
  if (matrix.n_rows > 0 && matrix.n_columns != width) {
    return fail(PredictError::RaggedRows{0, width, matrix.n_columns});
  }
  const FeatureSelection selection = whole_width(preprocessing);
  return InferenceTableBuilder::build(matrix_columns(matrix, selection), selection, matrix.n_rows);
}

std::expected<InferenceTable, PredictError> InferenceTable::from_matrix_projected(
    const MatrixView& matrix, std::span<const FeaturePreprocessing> preprocessing,
    std::span<const std::size_t> projection) {
  // Rows always carry every model feature, whatever the projection reads.
  const std::size_t width = preprocessing.size();
  if (matrix.n_rows > 0 && matrix.n_columns != width) {
    return fail(PredictError::RaggedRows{0, width, matrix.n_columns});
  }
  const FeatureSelection selection = projected(preprocessing, projection);
  return InferenceTableBuilder::build(matrix_columns(matrix, selection), selection, matrix.n_rows);
}

std::expected<void, PredictError> check_matrix_projected(const MatrixView& matrix,
                                                         std::span<const FeaturePreprocessing> preprocessing,
                                                         std::span<const std::size_t> projection) {
  const std::size_t width = preprocessing.size();
  if (matrix.n_rows > 0 && matrix.n_columns != width) {
    return fail(PredictError::RaggedRows{0, width, matrix.n_columns});
  }
  projected(preprocessing, projection);  // a bad projection stops here, as the table would
  return {};
}

std::expected<InferenceTable, PredictError> InferenceTable::from_rows_projected(
    std::vector<std::vector<double>> rows, std::span<const FeaturePreprocessing> preprocessing,
    std::span<const std::size_t> projection) {
  return InferenceTableBuilder::from_rows(std::move(rows), projected(preprocessing, projection));
}

std::expected<InferenceTable, PredictError> InferenceTable::from_named_columns(
    NamedColumns columns, std::span<const FeaturePreprocessing> preprocessing) {
  return InferenceTableBuilder::from_named_columns(std::move(columns), whole_width(preprocessing));
}

std::expected<InferenceTable, PredictError> InferenceTable::from_named_columns_projected(
    NamedColumns columns, std::span<const FeaturePreprocessing> preprocessing,
    std::span<const std::size_t> projection) {
  return InferenceTableBuilder::from_named_columns(std::move(columns), projected(preprocessing, projection));
}

std::expected<InferenceTable, PredictError> InferenceTable::from_sparse_binary_columns(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns,
    std::span<const FeaturePreprocessing> preprocessing) {
  return InferenceTableBuilder::from_sparse(n_rows, n_features, std::move(columns), whole_width(preprocessing));
}

std::expected<InferenceTable, PredictError> InferenceTable::from_sparse_binary_columns_projected(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns,
    std::span<const FeaturePreprocessing> preprocessing, std::span<const std::size_t> projection) {
  // The feature count is judged before the projection is looked at.
  if (n_features != preprocessing.size()) {
    return fail(PredictError::FeatureCountMismatch{preprocessing.size(), n_features});
  }
  return InferenceTableBuilder::from_sparse(n_rows, n_features, std::move(columns),
                                            projected(preprocessing, projection));
}

// ---------------------------------------------------------------------------------------------
// Reading inference tables

const InferenceColumn& InferenceTable::column(std::size_t feature) const {
  VELTRANE_CHECK(feature < columns_.size(), "feature index outside the inference table");
  return columns_[feature];
}

double InferenceTable::feature_value(std::size_t feature, std::size_t row) const {
  const InferenceColumn& column = this->column(feature);
  VELTRANE_CHECK(row < n_rows_, "row index outside the inference table");
  if (const auto* numeric = std::get_if<InferenceColumn::Numeric>(&column.value)) {
    return numeric->values[row];
  }
  const std::uint8_t code = std::get<InferenceColumn::Binary>(column.value).codes[row];
  return code == kBinaryMissing ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(code);
}

bool InferenceTable::is_missing(std::size_t feature, std::size_t row) const {
  const InferenceColumn& column = this->column(feature);
  VELTRANE_CHECK(row < n_rows_, "row index outside the inference table");
  if (const auto* numeric = std::get_if<InferenceColumn::Numeric>(&column.value)) {
    return std::isnan(numeric->values[row]);
  }
  return std::get<InferenceColumn::Binary>(column.value).codes[row] == kBinaryMissing;
}

bool InferenceTable::is_binary_feature(std::size_t feature) const { return column(feature).is_binary(); }

std::uint16_t InferenceTable::binned_value(std::size_t column_index, std::size_t row) const {
  const InferenceColumn& column = this->column(column_index);
  VELTRANE_CHECK(row < n_rows_, "row index outside the inference table");
  if (const auto* numeric = std::get_if<InferenceColumn::Numeric>(&column.value)) {
    return numeric->bins.bin(row);
  }
  return std::get<InferenceColumn::Binary>(column.value).codes[row];
}

std::optional<bool> InferenceTable::binned_boolean_value(std::size_t column_index, std::size_t row) const {
  const InferenceColumn& column = this->column(column_index);
  const auto* binary = std::get_if<InferenceColumn::Binary>(&column.value);
  if (binary == nullptr) {
    return std::nullopt;
  }
  VELTRANE_CHECK(row < n_rows_, "row index outside the inference table");
  const std::uint8_t code = binary->codes[row];
  if (code == kBinaryMissing) {
    return std::nullopt;
  }
  return code == kBinaryTrue;
}

bool InferenceTable::is_binary_binned_feature(std::size_t column_index) const {
  return column(column_index).is_binary();
}

data::BinnedColumnData InferenceTable::binned_column_data(std::size_t column_index) const {
  const InferenceColumn& column = this->column(column_index);
  if (const auto* numeric = std::get_if<InferenceColumn::Numeric>(&column.value)) {
    return numeric->bins.data();
  }
  data::BinnedColumnData out;
  out.layout = data::BinnedColumnData::Layout::U8;
  out.u8 = std::get<InferenceColumn::Binary>(column.value).codes;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Column-major bin matrices

ColumnMajorBinnedMatrix ColumnMajorBinnedMatrix::from_inference_table(const InferenceTable& table) {
  ColumnMajorBinnedMatrix matrix;
  matrix.n_rows = table.n_rows();
  matrix.columns.reserve(table.columns().size());
  for (const InferenceColumn& column : table.columns()) {
    if (const auto* numeric = std::get_if<InferenceColumn::Numeric>(&column.value)) {
      // Byte storage already means every bin fits; wider storage is judged on the actual bins.
      if (numeric->bins.is_u8()) {
        matrix.columns.push_back(numeric->bins);
      } else {
        matrix.columns.push_back(compact_binned_column(std::get<CompactBinnedColumn::U16>(numeric->bins.value).bins));
      }
    } else {
      matrix.columns.push_back({CompactBinnedColumn::U8{std::get<InferenceColumn::Binary>(column.value).codes}});
    }
  }
  return matrix;
}

ColumnMajorBinnedMatrix ColumnMajorBinnedMatrix::from_table(const data::TableAccess& table,
                                                            std::span<const std::size_t> features) {
  ColumnMajorBinnedMatrix matrix;
  const std::size_t n_rows = table.n_rows();
  matrix.n_rows = n_rows;
  matrix.columns.reserve(features.size());
  for (const std::size_t feature : features) {
    VELTRANE_CHECK(feature < table.binned_feature_count(), "feature index outside the table");
    const data::BinnedColumnData data = table.binned_column_data(feature);
    switch (data.layout) {
      case data::BinnedColumnData::Layout::U8:
        VELTRANE_CHECK(data.u8.size() == n_rows, "binned column length differs from the table's row count");
        matrix.columns.push_back({CompactBinnedColumn::U8{std::vector<std::uint8_t>(data.u8.begin(), data.u8.end())}});
        break;
      case data::BinnedColumnData::Layout::U16:
        VELTRANE_CHECK(data.u16.size() == n_rows, "binned column length differs from the table's row count");
        matrix.columns.push_back(compact_binned_column(data.u16));
        break;
      case data::BinnedColumnData::Layout::SparseOnes: {
        std::vector<std::uint8_t> bins(n_rows, kBinaryFalse);
        for (const std::size_t row : data.ones) {
          VELTRANE_CHECK(row < n_rows, "sparse row index outside the table");
          bins[row] = kBinaryTrue;
        }
        matrix.columns.push_back({CompactBinnedColumn::U8{std::move(bins)}});
        break;
      }
      case data::BinnedColumnData::Layout::None: {
        std::vector<std::uint16_t> bins(n_rows);
        for (std::size_t row = 0; row < n_rows; ++row) {
          bins[row] = table.binned_value(feature, row);
        }
        matrix.columns.push_back(compact_binned_column(bins));
        break;
      }
    }
  }
  return matrix;
}

ColumnMajorBinnedMatrix ColumnMajorBinnedMatrix::from_table_range(const data::TableAccess& table, std::size_t begin,
                                                                  std::size_t end) {
  VELTRANE_CHECK(begin <= end, "feature range runs backwards");
  std::vector<std::size_t> features(end - begin);
  for (std::size_t i = 0; i < features.size(); ++i) {
    features[i] = begin + i;
  }
  return from_table(table, features);
}

namespace {

// The boundary lookup of a column of at most 128 ascending keys in two steps of eight-wide
// comparisons: the block of eight keys a value falls into, by counting the blocks whose last key
// is below it, then its place in the block, by counting that block's keys below it. The count of
// keys below a value is where the binary search of `data::BinLookup` ends on ascending keys, so the
// bins are the same.
struct BlockLookup {
  static constexpr std::size_t kMaxKeys = 128;
  static constexpr std::size_t kBlock = 8;
  static constexpr std::int64_t kAbove = std::numeric_limits<std::int64_t>::max();  // above every non-NaN key

  std::size_t n = 0;
  // Keys padded with kAbove to whole blocks and one block more, for a value above every block.
  alignas(64) std::int64_t keys[kMaxKeys + kBlock];
  alignas(64) std::int64_t last_of_block[kMaxKeys / kBlock];  // padded with kAbove
  std::uint16_t bins[kMaxKeys + kBlock + 1];  // bins[n] onwards: the last boundary's bin
  std::int32_t bins_wide[kMaxKeys + kBlock + 1];  // the same, one 32-bit lane each for gathers
  std::uint16_t missing_bin = 0;

  static std::optional<BlockLookup> of(std::span<const NumericBinBoundary> boundaries, std::uint16_t missing_bin) {
    if (boundaries.empty() || boundaries.size() > kMaxKeys) {
      return std::nullopt;
    }
    BlockLookup lookup;
    lookup.n = boundaries.size();
    lookup.missing_bin = missing_bin;
    std::ranges::fill(lookup.keys, kAbove);
    std::ranges::fill(lookup.last_of_block, kAbove);
    for (std::size_t i = 0; i < lookup.n; ++i) {
      lookup.keys[i] = support::total_order_key(boundaries[i].upper_bound);
      if (i > 0 && lookup.keys[i] < lookup.keys[i - 1]) {
        return std::nullopt;  // out of order: only the binary search answers as the table does
      }
    }
    for (std::size_t block = 0; block * kBlock < lookup.n; ++block) {
      lookup.last_of_block[block] = lookup.keys[block * kBlock + kBlock - 1];
    }
    for (std::size_t i = 0; i < std::size(lookup.bins); ++i) {
      lookup.bins[i] = boundaries[std::min(i, lookup.n - 1)].bin;
      lookup.bins_wide[i] = lookup.bins[i];
    }
    return lookup;
  }
};

// How one projected feature's raw values become the bins of its matrix column.
struct ColumnBinner {
  std::size_t feature = 0;  // the model feature, which is also the matrix column it reads
  bool binary = false;
  bool bytes = true;
  std::uint16_t missing_bin = 0;
  std::optional<data::BinLookup> lookup;  // none: a binary feature, or a numeric one without boundaries
  std::optional<BlockLookup> blocks;      // the same lookup in eight-wide steps, where it applies
};

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12 reports the deliberately undefined pass-through register of AVX-512 gathers and
// zero-extensions as maybe uninitialized once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The block lookup has forms for AVX2 and AVX-512; without either, columns take the binary search.
bool block_lookup_supported() { return support::allows(support::CpuIsa::Avx2); }

// Eight values at a time: their keys, the block of each by a binary search over the sixteen last
// keys of the blocks held in two registers, the place in the block by a binary search of three
// gathered probes (the block's last key is not below the value, so at most seven keys of it are),
// and the bin of that place.
template <class T>
__attribute__((target("avx512f"))) void block_bin_column(const BlockLookup& lookup, std::span<const double> values,
                                                         T* out) {
  const __m512i last_low = _mm512_load_si512(lookup.last_of_block);
  const __m512i last_high = _mm512_load_si512(lookup.last_of_block + 8);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i flip = _mm512_set1_epi64(std::numeric_limits<std::int64_t>::max());
  const __m512i missing = _mm512_set1_epi64(lookup.missing_bin);
  for (std::size_t r = 0; r < values.size(); r += 8) {
    const std::size_t lanes_left = std::min<std::size_t>(8, values.size() - r);
    const auto lanes = static_cast<__mmask8>((1u << lanes_left) - 1);
    const __m512d value = _mm512_maskz_loadu_pd(lanes, values.data() + r);
    const __m512i bits = _mm512_castpd_si512(value);
    // The total-order key: negative doubles have every bit but the sign flipped.
    const __m512i key = _mm512_mask_xor_epi64(bits, _mm512_cmplt_epi64_mask(bits, zero), bits, flip);
    __m512i block = zero;
    for (const std::int64_t step : {8, 4, 2, 1}) {
      const __m512i probe = _mm512_add_epi64(block, _mm512_set1_epi64(step - 1));
      const __m512i last = _mm512_permutex2var_epi64(last_low, probe, last_high);
      block = _mm512_mask_add_epi64(block, _mm512_cmplt_epi64_mask(last, key), block, _mm512_set1_epi64(step));
    }
    // Every block's last key may be below the value: then the padded block after them.
    block = _mm512_mask_add_epi64(
        block, _mm512_cmplt_epi64_mask(_mm512_permutex2var_epi64(last_low, block, last_high), key), block,
        _mm512_set1_epi64(1));
    __m512i place = _mm512_slli_epi64(block, 3);
    for (const std::int64_t step : {4, 2, 1}) {
      const __m512i probe = _mm512_add_epi64(place, _mm512_set1_epi64(step - 1));
      const __m512i probed = _mm512_i64gather_epi64(probe, lookup.keys, 8);
      place = _mm512_mask_add_epi64(place, _mm512_cmplt_epi64_mask(probed, key), place, _mm512_set1_epi64(step));
    }
    __m512i bin = _mm512_cvtepi32_epi64(_mm512_i64gather_epi32(place, lookup.bins_wide, 4));
    bin = _mm512_mask_mov_epi64(bin, _mm512_cmp_pd_mask(value, value, _CMP_UNORD_Q), missing);
    if constexpr (sizeof(T) == 1) {
      _mm512_mask_cvtepi64_storeu_epi8(out + r, lanes, bin);
    } else {
      _mm512_mask_cvtepi64_storeu_epi16(out + r, lanes, bin);
    }
  }
}

// The same counts one value at a time, with the value's key against a whole register of keys at
// once: against the sixteen last keys of the blocks (four registers, kept), then the eight keys of
// its block. Keys ascend, so the keys below a value are the first ones and their count is the
// number of trailing set bits of the comparison masks. No gather: on processors where AVX2 is the
// widest, gathers are slower than the binary search this replaces.
template <class T>
__attribute__((target("avx2"))) void block_bin_column_avx2(const BlockLookup& lookup, std::span<const double> values,
                                                            T* out) {
  const auto* last_of_block = reinterpret_cast<const __m256i*>(lookup.last_of_block);
  const __m256i last[4] = {_mm256_load_si256(last_of_block), _mm256_load_si256(last_of_block + 1),
                           _mm256_load_si256(last_of_block + 2), _mm256_load_si256(last_of_block + 3)};
  const auto below = [](__m256i key, __m256i keys) __attribute__((target("avx2"))) {
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(key, keys))));
  };
  for (std::size_t r = 0; r < values.size(); ++r) {
    const double value = values[r];
    const __m256i key = _mm256_set1_epi64x(support::total_order_key(value));
    const unsigned blocks_below = below(key, last[0]) | (below(key, last[1]) << 4) | (below(key, last[2]) << 8) |
                                  (below(key, last[3]) << 12);
    // Every block's last key may be below the value: then the padded block after them.
    const auto block = static_cast<std::size_t>(__builtin_ctz(~blocks_below));
    const auto* keys = reinterpret_cast<const __m256i*>(lookup.keys + block * BlockLookup::kBlock);
    const unsigned keys_below = below(key, _mm256_load_si256(keys)) | (below(key, _mm256_load_si256(keys + 1)) << 4);
    const std::uint16_t bin = lookup.bins[block * BlockLookup::kBlock + static_cast<std::size_t>(__builtin_ctz(~keys_below))];
    out[r] = static_cast<T>(std::isnan(value) ? lookup.missing_bin : bin);
  }
}
#pragma GCC diagnostic pop
#else
bool block_lookup_supported() { return false; }
#endif

ColumnBinner column_binner(std::size_t feature, const FeaturePreprocessing& entry) {
  ColumnBinner binner;
  binner.feature = feature;
  const auto* numeric = std::get_if<FeaturePreprocessing::Numeric>(&entry.value);
  if (numeric == nullptr) {
    binner.binary = true;
    return binner;
  }
  binner.missing_bin = numeric->missing_bin;
  std::uint16_t largest_bin = numeric->missing_bin;
  std::vector<data::NumericBinBoundary> boundaries;
  boundaries.reserve(numeric->boundaries.size());
  for (const NumericBinBoundary& boundary : numeric->boundaries) {
    boundaries.push_back({boundary.bin, boundary.upper_bound});
    largest_bin = std::max(largest_bin, boundary.bin);
  }
  binner.bytes = largest_bin <= std::numeric_limits<std::uint8_t>::max();
  if (!boundaries.empty()) {
    binner.lookup.emplace(boundaries, numeric->missing_bin);
    if (block_lookup_supported()) {
      binner.blocks = BlockLookup::of(boundaries, numeric->missing_bin);
    }
  }
  return binner;
}

// Rows per binning task, and rows per block within a task: a block's cells of every column stay
// in the first cache levels while its columns are gathered one after another.
constexpr std::size_t kBinningTaskRows = 16384;
constexpr std::size_t kBinningBlockRows = 256;

// Bins `values` (rows begin, begin + 1, ... of the column) into `out` from position `begin`.
template <class T>
void bin_block(const ColumnBinner& binner, std::span<const double> values, std::size_t begin, std::vector<T>& out) {
  const std::span<T> target(out.data() + begin, values.size());
#if defined(__x86_64__) && defined(__GNUC__)
  if (binner.blocks) {
    if (support::allows(support::CpuIsa::Avx512)) {
      block_bin_column(*binner.blocks, values, target.data());
    } else {
      block_bin_column_avx2(*binner.blocks, values, target.data());
    }
    return;
  }
#endif
  if (binner.lookup) {
    binner.lookup->bin_column(values, target);
    return;
  }
  if (!binner.binary) {
    // Nothing to look up: every present value is in bin 0.
    const T missing = static_cast<T>(binner.missing_bin);
    for (std::size_t r = 0; r < values.size(); ++r) {
      target[r] = std::isnan(values[r]) ? missing : T{0};
    }
    return;
  }
  for (std::size_t r = 0; r < values.size(); ++r) {
    target[r] = static_cast<T>(data::binary_code_of_any(values[r]));
  }
}

}  // namespace

std::expected<ColumnMajorBinnedMatrix, PredictError> ColumnMajorBinnedMatrix::from_matrix(
    const MatrixView& matrix, std::span<const FeaturePreprocessing> preprocessing,
    std::span<const std::size_t> projection, support::Pool* pool) {
  const std::size_t width = preprocessing.size();
  const std::size_t n_rows = matrix.n_rows;
  if (n_rows > 0 && matrix.n_columns != width) {
    return fail(PredictError::RaggedRows{0, width, matrix.n_columns});
  }
  const FeatureSelection selection = projected(preprocessing, projection);
  const std::size_t n_columns = selection.size();
  std::vector<ColumnBinner> binners;
  binners.reserve(n_columns);
  ColumnMajorBinnedMatrix out;
  out.n_rows = n_rows;
  out.columns.reserve(n_columns);
  for (std::size_t j = 0; j < n_columns; ++j) {
    binners.push_back(column_binner(selection.model_feature(j), selection.entry(j)));
    if (binners.back().bytes) {
      out.columns.push_back({CompactBinnedColumn::U8{std::vector<std::uint8_t>(n_rows)}});
    } else {
      out.columns.push_back({CompactBinnedColumn::U16{std::vector<std::uint16_t>(n_rows)}});
    }
  }
  const std::size_t tasks = n_rows / kBinningTaskRows + (n_rows % kBinningTaskRows != 0 ? 1 : 0);
  const auto bin_task = [&](std::size_t task) {
    support::with_cell_type(matrix.element, [&]<MatrixView::Element kElement>() {
      double buffer[kBinningBlockRows];
      const std::size_t end = std::min(n_rows, (task + 1) * kBinningTaskRows);
      for (std::size_t begin = task * kBinningTaskRows; begin < end; begin += kBinningBlockRows) {
        const std::span<double> values(buffer, std::min(kBinningBlockRows, end - begin));
        for (std::size_t j = 0; j < n_columns; ++j) {
          gather_column<kElement>(matrix, binners[j].feature, begin, values);
          std::visit([&](auto& column) { bin_block(binners[j], values, begin, column.bins); }, out.columns[j].value);
        }
      }
    });
  };
  support::run_in_pool(pool, [&] { support::parallel_for(pool, tasks, bin_task); });
  return out;
}

}  // namespace veltrane::input
