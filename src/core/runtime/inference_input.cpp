/*
 * Converts caller input (column vectors, rows, dense matrices, named columns, sparse lists of 1
 * rows) into an InferenceTable, and builds column-major bin matrices from tables. Each entry point
 * reshapes its input into one vector per selected feature, where a FeatureSelection maps table
 * positions to model features. It then hands them to InferenceTableBuilder::build, which checks
 * lengths, bins numeric values, encodes binary ones and returns the first PredictError; sparse
 * input skips build and encodes codes directly. Numeric columns keep raw values plus bins in bytes
 * or 16-bit words; binary columns keep only codes.
 */
#include "core/runtime/inference_input.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "data/binning.h"
#include "data/columns.h"
#include "support/check.h"
#include "support/float_order.h"

namespace veltrane::runtime {

using core::FeaturePreprocessing;
using core::PredictError;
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

// Wraps any PredictError alternative into the unexpected value that every builder in this file
// returns.
std::unexpected<PredictError> fail(auto variant) { return std::unexpected(PredictError{std::move(variant)}); }

// The model features a table holds: every one of them in order, or the entries of a projection.
struct FeatureSelection {
  std::span<const FeaturePreprocessing> preprocessing;  // every model feature
  // When set, table column i holds model feature (*projection)[i]; when empty, table column i is
  // model feature i.
  std::optional<std::span<const std::size_t>> projection;

  std::size_t size() const { return projection ? projection->size() : preprocessing.size(); }
  std::size_t model_feature(std::size_t i) const { return projection ? (*projection)[i] : i; }
  // The preprocessing of the model feature held in table column i, which is not preprocessing[i]
  // under a projection.
  const FeaturePreprocessing& entry(std::size_t i) const { return preprocessing[model_feature(i)]; }
};

// A projection comes from the model itself (its used features), so a bad one is a broken invariant.
FeatureSelection projected(std::span<const FeaturePreprocessing> preprocessing, std::span<const std::size_t> projection) {
  // Each projected index must be in range and appear once; a repeat would give two table columns
  // the same model feature.
  std::vector<bool> seen(preprocessing.size(), false);
  for (const std::size_t feature : projection) {
    VELTRANE_CHECK(feature < preprocessing.size(), "feature projection names a feature outside the model");
    VELTRANE_CHECK(!seen[feature], "feature projection names a feature twice");
    seen[feature] = true;
  }
  // The selection only views both spans, so the caller's preprocessing and projection must outlive
  // it.
  return {preprocessing, projection};
}

// No projection: table columns are model features 0 to n-1 in order.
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
  // out must already hold values.size() elements; write_bins writes through a span and never
  // resizes it.
  data::BinLookup(boundaries, missing_bin).bin_column(values, std::span<T>(out));
}

// The bins of one numeric column, stored in bytes when no bin the preprocessing can produce (the
// boundaries' bins and the missing bin) exceeds 255, so the width is known before the one pass.
CompactBinnedColumn bin_numeric_column(std::span<const double> values, const FeaturePreprocessing::Numeric& numeric) {
  // Each boundary's bin and upper bound are copied, and the largest bin is tracked starting from
  // the missing bin, so unused missing bins still count.
  std::vector<data::NumericBinBoundary> boundaries;
  boundaries.reserve(numeric.boundaries.size());
  std::uint16_t largest_bin = numeric.missing_bin;
  for (const NumericBinBoundary& boundary : numeric.boundaries) {
    boundaries.push_back({boundary.bin, boundary.upper_bound});
    largest_bin = std::max(largest_bin, boundary.bin);
  }
  // Example: boundary bins up to 40 with missing bin 41 give byte storage; a missing bin of 300
  // forces 16-bit storage even when no value is missing.
  if (largest_bin <= std::numeric_limits<std::uint8_t>::max()) {
    std::vector<std::uint8_t> bins(values.size());
    write_bins(values, boundaries, numeric.missing_bin, bins);
    return {CompactBinnedColumn::U8{std::move(bins)}};
  }
  std::vector<std::uint16_t> bins(values.size());
  write_bins(values, boundaries, numeric.missing_bin, bins);
  return {CompactBinnedColumn::U16{std::move(bins)}};
}

// Reads "f" followed by an unsigned decimal index: one leading '+' and leading zeros are accepted;
// an empty index, any other character and an overflow are not.
std::optional<std::size_t> parse_feature_index(std::string_view name) {
  if (name.empty() || name.front() != 'f') {
    return std::nullopt;
  }
  name.remove_prefix(1);
  // Examples: "f007" and "f+7" both read as 7; "f" and "f+" fall through to the empty check below
  // and are refused.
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
    // Stops before index * 10 + digit could pass the size_t maximum; the floor division keeps the
    // test exact for every digit.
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
  // Every canonical name f0 to f{n-1} must be present; the first absent one is reported, in
  // feature order.
  for (std::size_t feature = 0; feature < n_features; ++feature) {
    std::string name = feature_name(feature);
    if (!columns.contains(name)) {
      return PredictError{PredictError::MissingFeature{std::move(name)}};
    }
  }
  // Then each name in the map must parse as f plus an index below n_features; the first that does
  // not is reported as unexpected.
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
  // Rows absent from the list stay kBinaryFalse; sparse input has no way to mark a value missing.
  std::vector<std::uint8_t> codes(n_rows, kBinaryFalse);
  for (const std::size_t row : ones) {
    if (row >= n_rows) {
      // Example: with n_rows 10, an entry of 12 is reported as a column of length 13 against 10
      // expected.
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
  // Whichever width is held, the size is the number of stored bins.
  return std::visit([](const auto& column) { return column.bins.size(); }, value);
}

std::uint16_t CompactBinnedColumn::bin(std::size_t row) const {
  // Byte bins are widened to 16 bits on return, so callers see one bin type for both layouts.
  return std::visit(
      [row](const auto& column) -> std::uint16_t {
        VELTRANE_CHECK(row < column.bins.size(), "row index outside the binned column");
        return column.bins[row];
      },
      value);
}

// The layout field tells readers which of u8 or u16 carries the bins; the other is left as
// default-constructed.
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

// Byte storage is chosen only when every bin is at most 255; a single bin of 256 keeps the whole
// column at 16 bits. An empty input becomes byte storage, since all_of holds over no elements.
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
  // The shared builder: checks the column count, then column by column its length and (binary
  // features) its values; the first failure is returned and nothing is kept.
  static std::expected<InferenceTable, PredictError> build(std::vector<std::vector<double>> columns,
                                                           const FeatureSelection& selection,
                                                           std::size_t fallback_rows) {
    // The count is checked before any column, so a wrong count is reported ahead of any length or
    // value error.
    if (columns.size() != selection.size()) {
      return fail(PredictError::FeatureCountMismatch{selection.size(), columns.size()});
    }
    // The first column sets the row count; with no columns, fallback_rows supplies it, for
    // instance the row count of a matrix whose model has no features.
    const std::size_t n_rows = columns.empty() ? fallback_rows : columns.front().size();
    std::vector<InferenceColumn> built;
    built.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      std::vector<double>& values = columns[i];
      const std::size_t model_feature = selection.model_feature(i);
      // The message names the model feature, not the table position, so projected input reports
      // the caller's feature name.
      if (values.size() != n_rows) {
        return fail(PredictError::ColumnLengthMismatch{feature_name(model_feature), n_rows, values.size()});
      }
      const FeaturePreprocessing& entry = selection.entry(i);
      // Numeric columns keep their raw values, moved rather than copied, alongside the bins, so
      // feature_value and is_missing can return the exact inputs.
      if (const auto* numeric = std::get_if<FeaturePreprocessing::Numeric>(&entry.value)) {
        CompactBinnedColumn bins = bin_numeric_column(values, *numeric);
        built.push_back({InferenceColumn::Numeric{std::move(values), std::move(bins)}});
        continue;
      }
      // Each value goes through data::binary_code; the first value it refuses fails with its model
      // feature, row and raw value.
      std::vector<std::uint8_t> codes(n_rows);
      for (std::size_t row = 0; row < n_rows; ++row) {
        const std::optional<std::uint8_t> code = data::binary_code(values[row]);
        if (!code) {
          return fail(PredictError::InvalidBinaryValue{model_feature, row, values[row]});
        }
        codes[row] = *code;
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
    // Every row's width is checked before any copying, so a ragged row is reported even when the
    // selection would not read the short part.
    for (std::size_t row = 0; row < rows.size(); ++row) {
      if (rows[row].size() != width) {
        return fail(PredictError::RaggedRows{row, width, rows[row].size()});
      }
    }
    const std::size_t n_rows = rows.size();
    const std::size_t n_columns = selection.size();
    // sources[j] is the row position feeding table column j, computed once so the copy loop does
    // no selection lookups.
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
    // The rows are released before build bins the columns, so they are not held alongside the
    // bins.
    std::vector<std::vector<double>>().swap(rows);
    // n_rows doubles as the fallback when the selection has no columns.
    return build(std::move(columns), selection, n_rows);
  }

  static std::expected<InferenceTable, PredictError> from_named_columns(NamedColumns named,
                                                                        const FeatureSelection& selection) {
    // Names are checked against the full model width even for a projection, so named input must
    // carry every model feature.
    if (auto error = check_column_names(named, selection.preprocessing.size())) {
      return std::unexpected(std::move(*error));
    }
    // The first-sorting column sets the row count, projected or not.
    const std::size_t n_rows = named.empty() ? 0 : named.begin()->second.size();
    std::vector<std::vector<double>> columns;
    columns.reserve(selection.size());
    for (std::size_t i = 0; i < selection.size(); ++i) {
      std::string name = feature_name(selection.model_feature(i));
      const auto it = named.find(name);
      // Reachable only when the map held exactly n_features names, so the name checks were skipped
      // and one of the names is wrong.
      if (it == named.end()) {
        return fail(PredictError::MissingFeature{std::move(name)});
      }
      // Every selected column must match the first-sorting column's length; unselected columns are
      // never length-checked.
      if (it->second.size() != n_rows) {
        return fail(PredictError::ColumnLengthMismatch{std::move(name), n_rows, it->second.size()});
      }
      // The vector is moved out of the map, which this builder owns by value, so the values are
      // not copied.
      columns.push_back(std::move(it->second));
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
    // More lists than features is a broken caller invariant that aborts, not a PredictError.
    VELTRANE_CHECK(lists.size() <= n_features, "more sparse column lists than the stated feature count");
    std::vector<InferenceColumn> built;
    built.reserve(selection.size());
    if (!selection.projection) {
      // Every list that was passed is checked; missing lists are a short input.
      for (std::size_t feature = 0; feature < lists.size(); ++feature) {
        if (!selection.entry(feature).is_binary()) {
          return sparse_numeric_feature(feature);
        }
        // Each list is turned into codes and then released at once, so only one list and its codes
        // are held in excess at a time.
        auto codes = sparse_codes(lists[feature], n_rows, feature);
        if (!codes) {
          return std::unexpected(std::move(codes).error());
        }
        std::vector<std::size_t>().swap(lists[feature]);
        built.push_back({InferenceColumn::Binary{std::move(*codes)}});
      }
      // Fewer lists than features is reported as a count mismatch against the number of lists
      // given; it is checked only after every given list passed, so a bad list is reported first.
      if (built.size() != model_features) {
        return fail(PredictError::FeatureCountMismatch{model_features, built.size()});
      }
    } else {
      // Only projected features are read; one without a list holds no 1.
      for (std::size_t i = 0; i < selection.size(); ++i) {
        const std::size_t feature = selection.model_feature(i);
        if (!selection.entry(i).is_binary()) {
          return sparse_numeric_feature(feature);
        }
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

// Table column i is model feature i; fallback_rows sets the row count only when columns is empty.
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
  // A matrix of zero rows passes whatever its column count, and no values are read.
  if (matrix.n_rows > 0 && matrix.n_columns != width) {
    return fail(PredictError::RaggedRows{0, width, matrix.n_columns});
  }
  // Features are scanned one at a time over all rows, so the error reported is at the lowest
  // binary feature index, then the lowest row, the same order build uses.
  for (std::size_t feature = 0; feature < width && matrix.n_rows > 0; ++feature) {
    if (!preprocessing[feature].is_binary()) {
      continue;
    }
    for (std::size_t row = 0; row < matrix.n_rows; ++row) {
      const double value = matrix.value(row, feature);
      if (!data::binary_code(value)) {
        return fail(PredictError::InvalidBinaryValue{feature, row, value});
      }
    }
  }
  return {};
}

std::expected<InferenceTable, PredictError> InferenceTable::from_matrix(
    const MatrixView& matrix, std::span<const FeaturePreprocessing> preprocessing) {
  // As in check_matrix, zero rows skips the width check; build then receives width columns of
  // length zero.
  const std::size_t width = preprocessing.size();
  if (matrix.n_rows > 0 && matrix.n_columns != width) {
    return fail(PredictError::RaggedRows{0, width, matrix.n_columns});
  }
  // Transposes into one vector per feature, reading matrix.value(row, feature) in row order.
  std::vector<std::vector<double>> columns(width, std::vector<double>(matrix.n_rows));
  for (std::size_t row = 0; row < matrix.n_rows; ++row) {
    for (std::size_t feature = 0; feature < width; ++feature) {
      columns[feature][row] = matrix.value(row, feature);
    }
  }
  // matrix.n_rows is the fallback row count when the model has no features.
  return InferenceTableBuilder::build(std::move(columns), whole_width(preprocessing), matrix.n_rows);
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
    // This must run before the call below, whose projected() aborts on a bad projection; a wrong
    // count is thus returned as an error instead.
    return fail(PredictError::FeatureCountMismatch{preprocessing.size(), n_features});
  }
  return InferenceTableBuilder::from_sparse(n_rows, n_features, std::move(columns),
                                            projected(preprocessing, projection));
}

// ---------------------------------------------------------------------------------------------
// Reading inference tables

const InferenceColumn& InferenceTable::column(std::size_t feature) const {
  // feature is a table column position, which differs from the model feature index when the table
  // was built with a projection.
  VELTRANE_CHECK(feature < columns_.size(), "feature index outside the inference table");
  return columns_[feature];
}

double InferenceTable::feature_value(std::size_t feature, std::size_t row) const {
  const InferenceColumn& column = this->column(feature);
  VELTRANE_CHECK(row < n_rows_, "row index outside the inference table");
  // Numeric columns return the raw input, so a missing value comes back as the NaN it was given.
  if (const auto* numeric = std::get_if<InferenceColumn::Numeric>(&column.value)) {
    return numeric->values[row];
  }
  const std::uint8_t code = std::get<InferenceColumn::Binary>(column.value).codes[row];
  // A missing binary code reads back as NaN, the same missing marker numeric columns carry; other
  // codes are returned as their numeric value.
  return code == kBinaryMissing ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(code);
}

bool InferenceTable::is_missing(std::size_t feature, std::size_t row) const {
  const InferenceColumn& column = this->column(feature);
  VELTRANE_CHECK(row < n_rows_, "row index outside the inference table");
  if (const auto* numeric = std::get_if<InferenceColumn::Numeric>(&column.value)) {
    // For numeric columns missing means NaN in the raw values, independent of which bin was
    // assigned.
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
  // For a binary column the stored code itself serves as the bin.
  return std::get<InferenceColumn::Binary>(column.value).codes[row];
}

// Returns nullopt both for a numeric column and for a missing binary code; otherwise whether the
// code equals kBinaryTrue.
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
  // Binary codes are exposed as byte layout, the same layout numeric columns use when stored in
  // bytes.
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
        // A 16-bit column whose actual bins all fit in a byte is narrowed here, for instance when
        // the missing bin is 300 but no row was missing.
        matrix.columns.push_back(compact_binned_column(std::get<CompactBinnedColumn::U16>(numeric->bins.value).bins));
      }
    } else {
      // Binary codes become a byte column of their own, with the codes used directly as bins.
      matrix.columns.push_back({CompactBinnedColumn::U8{std::get<InferenceColumn::Binary>(column.value).codes}});
    }
  }
  return matrix;
}

ColumnMajorBinnedMatrix ColumnMajorBinnedMatrix::from_table(const data::TableAccess& table,
                                                            std::span<const std::size_t> features) {
  // One matrix column per entry of features, in that order, so matrix column i is table feature
  // features[i]; a feature may be listed more than once.
  ColumnMajorBinnedMatrix matrix;
  const std::size_t n_rows = table.n_rows();
  matrix.n_rows = n_rows;
  matrix.columns.reserve(features.size());
  for (const std::size_t feature : features) {
    VELTRANE_CHECK(feature < table.binned_feature_count(), "feature index outside the table");
    const data::BinnedColumnData data = table.binned_column_data(feature);
    switch (data.layout) {
      case data::BinnedColumnData::Layout::U8:
        // Every layout's length must equal the table's row count; a mismatch aborts rather than
        // returning an error.
        VELTRANE_CHECK(data.u8.size() == n_rows, "binned column length differs from the table's row count");
        matrix.columns.push_back({CompactBinnedColumn::U8{std::vector<std::uint8_t>(data.u8.begin(), data.u8.end())}});
        break;
      // 16-bit data is narrowed to bytes when every bin fits.
      case data::BinnedColumnData::Layout::U16:
        VELTRANE_CHECK(data.u16.size() == n_rows, "binned column length differs from the table's row count");
        matrix.columns.push_back(compact_binned_column(data.u16));
        break;
      case data::BinnedColumnData::Layout::SparseOnes: {
        // The sparse layout lists the rows holding 1; every other row gets kBinaryFalse, as in
        // sparse_codes.
        std::vector<std::uint8_t> bins(n_rows, kBinaryFalse);
        for (const std::size_t row : data.ones) {
          VELTRANE_CHECK(row < n_rows, "sparse row index outside the table");
          bins[row] = kBinaryTrue;
        }
        matrix.columns.push_back({CompactBinnedColumn::U8{std::move(bins)}});
        break;
      }
      case data::BinnedColumnData::Layout::None: {
        // With no direct data the bins are read one row at a time through binned_value, then
        // narrowed if they fit.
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
  // begin == end gives a matrix with no columns that still carries the table's row count.
  VELTRANE_CHECK(begin <= end, "feature range runs backwards");
  std::vector<std::size_t> features(end - begin);
  for (std::size_t i = 0; i < features.size(); ++i) {
    features[i] = begin + i;
  }
  return from_table(table, features);
}

}  // namespace veltrane::runtime
