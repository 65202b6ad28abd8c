#include "data/table.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "data/canary.h"
#include "support/check.h"
#include "support/memory.h"
#include "support/try.h"

namespace veltrane::data {

namespace {

constexpr double kMissingValue = std::numeric_limits<double>::quiet_NaN();

// +0.0 or 1.0: a 0/1 value that is not missing.
bool is_sparse_value(double value) {
  const std::optional<std::uint8_t> code = binary_code(value);
  return code.has_value() && *code != kBinaryMissing;
}

// The rows of a 0/1 column holding 1; every value must be +0.0 or 1.0.
SparseBinaryColumn sparse_column(std::span<const double> values) {
  std::vector<std::size_t> ones;
  for (std::size_t row = 0; row < values.size(); ++row) {
    VELTRANE_CHECK(is_sparse_value(values[row]), "sparse column holds a value other than +0.0 or 1.0");
    if (values[row] == 1.0) {
      ones.push_back(row);
    }
  }
  return {make_column_buffer(std::move(ones))};
}

std::optional<std::size_t> checked_sum(std::size_t a, std::size_t b) {
  std::size_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return std::nullopt;
  }
  return sum;
}

std::optional<std::size_t> checked_product(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    return std::nullopt;
  }
  return product;
}

// The failure of a canary table that cannot be held, `outcome` saying how it failed.
std::length_error canary_table_failure(std::size_t n_features, std::size_t canaries, const std::string& outcome) {
  return std::length_error("canaries=" + std::to_string(canaries) + " cannot be held: a table of " +
                           std::to_string(n_features) + " features with that many canary rounds " + outcome +
                           "; give fewer canaries");
}

// The binned column count of a table with canary copies: n_features * (1 + canaries) columns, of
// `column_bytes` each for their records, and `round_bytes` of copied data per round. The rounds
// are made one column at a time, so a count that no machine can hold would otherwise grow the
// table until memory runs out, and a count whose size wraps would not even be stopped by the
// first allocation. Every size is therefore computed without wrapping before anything is copied,
// and a table whose size does not fit, or exceeds the memory this process may use, is refused with
// std::length_error, the exception of a size no container can hold. The sizes are lower bounds
// (buffer headers are left out), so no table that fits is refused.
std::size_t binned_column_count_that_fits(std::size_t n_features, std::size_t canaries, std::size_t column_bytes,
                                          std::optional<std::size_t> round_bytes) {
  if (n_features == 0) {
    return 0;  // nothing to copy, however many rounds are asked for
  }
  std::optional<std::size_t> count = checked_sum(canaries, 1);
  count = count ? checked_product(*count, n_features) : std::nullopt;
  std::optional<std::size_t> bytes = count ? checked_product(*count, column_bytes) : std::nullopt;
  const std::optional<std::size_t> copies = round_bytes ? checked_product(canaries, *round_bytes) : std::nullopt;
  bytes = bytes && copies ? checked_sum(*bytes, *copies) : std::nullopt;
  const std::optional<support::MemoryLimit> memory = support::process_memory_limit();
  if (!bytes || (memory && *bytes > memory->bytes)) {
    std::string needed = bytes ? "at least " + std::to_string(*bytes) + " bytes" : "more bytes than can be counted";
    if (memory) needed += ", more than " + support::memory_limit_text(*memory);
    throw canary_table_failure(n_features, canaries, "takes " + needed);
  }
  return *count;
}

// Runs `copy`, which makes the canary copies of a table whose size passed the check above. The
// memory the process has already mapped and the copies' buffer headers are not weighed there, so
// the copies may still run out; the failure then names canaries as the refusal does.
template <class Copy>
auto make_canary_copies(std::size_t n_features, std::size_t canaries, Copy&& copy) {
  try {
    return copy();
  } catch (const std::bad_alloc&) {
    throw canary_table_failure(n_features, canaries, "ran out of memory while its copies were made");
  }
}

// The binned columns of a table: the real columns in feature order, then for every round the
// copies of every feature, so column F + r * F + f copies feature f in round r. `count` is
// F * (1 + canaries), checked by the caller.
std::vector<BinnedColumnKind> binned_kinds(std::size_t n_features, std::size_t canaries, std::size_t count) {
  std::vector<BinnedColumnKind> kinds;
  kinds.reserve(count);
  for (std::size_t f = 0; f < n_features; ++f) {
    kinds.push_back(BinnedColumnKind::real(f));
  }
  for (std::size_t round = 0; round < canaries && n_features > 0; ++round) {
    for (std::size_t f = 0; f < n_features; ++f) {
      kinds.push_back(BinnedColumnKind::canary(f, round));
    }
  }
  return kinds;
}

BinnedColumnData column_data(const BinnedFeatureColumn& column) {
  BinnedColumnData data;
  if (const auto* u8 = std::get_if<BinnedFeatureColumn::U8>(&column.value)) {
    data.layout = BinnedColumnData::Layout::U8;
    data.u8 = *u8->bins;
  } else if (const auto* u16 = std::get_if<BinnedFeatureColumn::U16>(&column.value)) {
    data.layout = BinnedColumnData::Layout::U16;
    data.u16 = *u16->bins;
  } else {
    data.layout = BinnedColumnData::Layout::U8;
    data.u8 = *std::get<BinnedFeatureColumn::Binary>(column.value).values;
  }
  return data;
}

}  // namespace

// ---- DenseTable ----

namespace {

// The binned column count of a dense table (see `binned_column_count_that_fits`): every copied cell
// takes at least one byte.
std::size_t dense_binned_column_count(std::size_t n_features, std::size_t n_rows, std::size_t canaries) {
  return binned_column_count_that_fits(
      n_features, canaries, sizeof(BinnedFeatureColumn) + sizeof(BinnedColumnKind) + sizeof(BinnedColumnData),
      checked_product(n_features, n_rows));
}

}  // namespace

DenseTable DenseTable::from_columns(std::vector<std::vector<double>> columns, std::vector<double> targets,
                                    std::size_t n_rows, std::size_t n_features, std::size_t canaries,
                                    NumericBins bins, support::Pool* pool, RawValues raw) {
  VELTRANE_CHECK(columns.size() == n_features, "column count does not match the feature count");
  VELTRANE_CHECK(targets.size() == n_rows, "target count does not match the row count");
  // A table that cannot be held is refused before any column is binned.
  dense_binned_column_count(n_features, n_rows, canaries);
  std::vector<DenseFeature> features = support::parallel_map(pool, n_features, [&](std::size_t f) {
    VELTRANE_CHECK(columns[f].size() == n_rows, "column length does not match the row count");
    return build_dense_feature(std::move(columns[f]), bins, raw);
  });
  return from_features(std::move(features), std::move(targets), n_rows, canaries, bins, pool);
}

DenseTable DenseTable::from_features(std::vector<DenseFeature> features, std::vector<double> targets,
                                     std::size_t n_rows, std::size_t canaries, NumericBins bins,
                                     support::Pool* pool) {
  VELTRANE_CHECK(targets.size() == n_rows, "target count does not match the row count");
  const std::size_t n_features = features.size();
  for (const DenseFeature& feature : features) {
    VELTRANE_CHECK(feature.binned.column.size() == n_rows, "column length does not match the row count");
  }
  const std::size_t binned_count = dense_binned_column_count(n_features, n_rows, canaries);
  DenseTable table;
  table.bins_ = bins;
  table.n_rows_ = n_rows;
  table.n_features_ = n_features;
  table.canaries_ = canaries;
  table.targets_ = make_column_buffer(std::move(targets));

  // Each copy is shuffled by a generator seeded from (round, rows, feature) alone, so the copies
  // are tasks of their own: a feature's rounds need not wait for one another.
  std::vector<BinnedFeatureColumn> copies = make_canary_copies(n_features, canaries, [&] {
    return support::parallel_map(pool, n_features == 0 ? 0 : canaries * n_features, [&](std::size_t c) {
      return shuffle_canary_column(features[c % n_features].binned.column, c / n_features, c % n_features);
    });
  });

  table.feature_columns_.reserve(n_features);
  table.binned_feature_columns_.reserve(binned_count);
  std::vector<std::vector<NumericBinBoundary>> boundaries;
  boundaries.reserve(n_features);
  for (DenseFeature& feature : features) {
    table.feature_columns_.push_back(std::move(feature.raw));
    table.binned_feature_columns_.push_back(std::move(feature.binned.column));
    boundaries.push_back(std::move(feature.binned.boundaries));
  }
  for (BinnedFeatureColumn& copy : copies) {
    table.binned_feature_columns_.push_back(std::move(copy));
  }
  table.boundaries_ = std::make_shared<const std::vector<std::vector<NumericBinBoundary>>>(std::move(boundaries));
  table.binned_column_kinds_ = binned_kinds(n_features, canaries, binned_count);
  table.binned_data_.reserve(table.binned_feature_columns_.size());
  for (const BinnedFeatureColumn& column : table.binned_feature_columns_) {
    table.binned_data_.push_back(column_data(column));
  }
  return table;
}

double DenseTable::feature_value(std::size_t feature, std::size_t row) const {
  VELTRANE_CHECK(feature < n_features_ && row < n_rows_, "feature value outside the table");
  const FeatureColumn& column = feature_columns_[feature];
  if (const auto* numeric = std::get_if<FeatureColumn::Numeric>(&column.value)) {
    VELTRANE_CHECK(numeric->values != nullptr, "the table keeps no raw values of this feature");
    return (*numeric->values)[row];
  }
  const std::uint8_t byte = (*std::get<FeatureColumn::Binary>(column.value).values)[row];
  return byte == kBinaryMissing ? kMissingValue : static_cast<double>(byte);
}

bool DenseTable::is_missing(std::size_t feature, std::size_t row) const {
  VELTRANE_CHECK(feature < n_features_ && row < n_rows_, "feature value outside the table");
  const FeatureColumn& column = feature_columns_[feature];
  if (const auto* numeric = std::get_if<FeatureColumn::Numeric>(&column.value)) {
    // Only a missing value is binned into the missing bin, so the bins tell it when the raw
    // values were not kept.
    return numeric->values ? std::isnan((*numeric->values)[row]) : binned_value(feature, row) == numeric_bin_cap();
  }
  return (*std::get<FeatureColumn::Binary>(column.value).values)[row] == kBinaryMissing;
}

bool DenseTable::is_binary_feature(std::size_t feature) const {
  VELTRANE_CHECK(feature < n_features_, "feature index outside the table");
  return feature_columns_[feature].is_binary();
}

std::uint16_t DenseTable::binned_value(std::size_t column, std::size_t row) const {
  VELTRANE_CHECK(column < binned_data_.size() && row < n_rows_, "binned value outside the table");
  const BinnedColumnData& data = binned_data_[column];
  return data.layout == BinnedColumnData::Layout::U8 ? data.u8[row] : data.u16[row];
}

std::optional<bool> DenseTable::binned_boolean_value(std::size_t column, std::size_t row) const {
  VELTRANE_CHECK(column < binned_data_.size() && row < n_rows_, "binned value outside the table");
  if (!binned_feature_columns_[column].is_binary()) {
    return std::nullopt;
  }
  const std::uint8_t byte = binned_data_[column].u8[row];
  if (byte == kBinaryMissing) {
    return std::nullopt;
  }
  return byte == kBinaryTrue;
}

BinnedColumnKind DenseTable::binned_column_kind(std::size_t column) const {
  VELTRANE_CHECK(column < binned_column_kinds_.size(), "binned column outside the table");
  return binned_column_kinds_[column];
}

bool DenseTable::is_binary_binned_feature(std::size_t column) const {
  VELTRANE_CHECK(column < binned_feature_columns_.size(), "binned column outside the table");
  return binned_feature_columns_[column].is_binary();
}

bool DenseTable::is_canary_binned_feature(std::size_t column) const {
  return binned_column_kind(column).is_canary();
}

double DenseTable::target_value(std::size_t row) const {
  VELTRANE_CHECK(row < n_rows_, "target row outside the table");
  return (*targets_)[row];
}

BinnedColumnData DenseTable::binned_column_data(std::size_t column) const {
  VELTRANE_CHECK(column < binned_data_.size(), "binned column outside the table");
  return binned_data_[column];
}

std::span<const double> DenseTable::numeric_feature_values(std::size_t feature) const {
  VELTRANE_CHECK(feature < feature_columns_.size(), "feature outside the table");
  const auto* numeric = std::get_if<FeatureColumn::Numeric>(&feature_columns_[feature].value);
  if (numeric != nullptr && numeric->values != nullptr) {
    return *numeric->values;
  }
  return {};
}

std::optional<std::span<const NumericBinBoundary>> DenseTable::stored_bin_boundaries(std::size_t feature) const {
  VELTRANE_CHECK(feature < feature_columns_.size(), "feature outside the table");
  if (feature_columns_[feature].is_binary()) {
    return std::nullopt;
  }
  return std::span<const NumericBinBoundary>((*boundaries_)[feature]);
}

// ---- SparseTable ----

SparseTable SparseTable::assemble(std::vector<SparseBinaryColumn> feature_columns, std::vector<double> targets,
                                  std::size_t n_rows, std::size_t canaries, NumericBins bins, support::Pool* pool) {
  SparseTable table;
  table.bins_ = bins;
  table.n_rows_ = n_rows;
  table.n_features_ = feature_columns.size();
  table.canaries_ = canaries;
  table.targets_ = make_column_buffer(std::move(targets));
  table.feature_columns_ = std::move(feature_columns);
  const std::size_t n_features = table.n_features_;
  // A copy holds as many row indices as its source has ones.
  std::optional<std::size_t> ones_per_round = 0;
  for (const SparseBinaryColumn& column : table.feature_columns_) {
    ones_per_round = ones_per_round ? checked_sum(*ones_per_round, column.one_count()) : std::nullopt;
  }
  const std::size_t binned_count = binned_column_count_that_fits(
      n_features, canaries, sizeof(SparseBinaryColumn) + sizeof(BinnedColumnKind),
      ones_per_round ? checked_product(*ones_per_round, sizeof(std::size_t)) : std::nullopt);
  // The real binned columns are the raw columns themselves, sharing their buffers.
  table.binned_feature_columns_ = table.feature_columns_;
  table.binned_feature_columns_.reserve(binned_count);
  // Each copy depends on its column, round and feature alone: one task per copy.
  std::vector<SparseBinaryColumn> copies = make_canary_copies(n_features, canaries, [&] {
    return support::parallel_map(pool, n_features == 0 ? 0 : canaries * n_features, [&](std::size_t c) {
      return shuffle_sparse_binary_column(table.feature_columns_[c % n_features], n_rows, c / n_features,
                                          c % n_features);
    });
  });
  for (SparseBinaryColumn& copy : copies) {
    table.binned_feature_columns_.push_back(std::move(copy));
  }
  table.binned_column_kinds_ = binned_kinds(n_features, canaries, binned_count);
  table.row_index_ = build_row_index(table.binned_feature_columns_, n_rows);
  return table;
}

std::shared_ptr<const SparseTable::RowIndex> SparseTable::build_row_index(
    const std::vector<SparseBinaryColumn>& columns, std::size_t n_rows) {
  if (columns.size() > std::numeric_limits<std::uint32_t>::max()) {
    return nullptr;
  }
  auto index = std::make_shared<RowIndex>();
  index->offsets.assign(n_rows + 1, 0);
  for (const SparseBinaryColumn& column : columns) {
    for (const std::size_t row : *column.row_indices) {
      ++index->offsets[row + 1];
    }
  }
  for (std::size_t row = 0; row < n_rows; ++row) {
    index->offsets[row + 1] += index->offsets[row];
  }
  // Columns are visited in order, so each row's list ascends.
  index->columns.resize(index->offsets[n_rows]);
  std::vector<std::size_t> next(index->offsets.begin(), index->offsets.end() - 1);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    for (const std::size_t row : *columns[c].row_indices) {
      index->columns[next[row]++] = static_cast<std::uint32_t>(c);
    }
  }
  return index;
}

std::optional<SparseRows> SparseTable::sparse_rows() const {
  if (row_index_ == nullptr) {
    return std::nullopt;
  }
  return SparseRows{row_index_->offsets, row_index_->columns};
}

SparseTable SparseTable::from_columns(std::vector<std::vector<double>> columns, std::vector<double> targets,
                                      std::size_t n_rows, std::size_t n_features, std::size_t canaries,
                                      NumericBins bins) {
  VELTRANE_CHECK(columns.size() == n_features, "column count does not match the feature count");
  VELTRANE_CHECK(targets.size() == n_rows, "target count does not match the row count");
  std::vector<SparseBinaryColumn> feature_columns;
  feature_columns.reserve(n_features);
  for (std::vector<double>& values : columns) {
    VELTRANE_CHECK(values.size() == n_rows, "column length does not match the row count");
    feature_columns.push_back(sparse_column(values));
    std::vector<double>().swap(values);
  }
  return assemble(std::move(feature_columns), std::move(targets), n_rows, canaries, bins);
}

std::expected<SparseTable, DenseTableError> SparseTable::from_sparse_binary_columns_with_options(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns,
    std::vector<double> targets, std::size_t canaries, NumericBins bins, support::Pool* pool) {
  if (targets.size() != n_rows) {
    return std::unexpected(DenseTableError{DenseTableError::MismatchedLengths{n_rows, targets.size()}});
  }
  if (columns.size() != n_features) {
    return std::unexpected(DenseTableError{DenseTableError::RaggedRow{columns.size(), n_features, columns.size()}});
  }
  std::vector<SparseBinaryColumn> feature_columns;
  feature_columns.reserve(n_features);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    std::vector<std::size_t>& rows = columns[c];
    std::ranges::sort(rows);
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (!rows.empty() && rows.back() >= n_rows) {
      return std::unexpected(DenseTableError{DenseTableError::NonBinarySparseColumn{c}});
    }
    feature_columns.push_back({make_column_buffer(std::move(rows))});
  }
  return assemble(std::move(feature_columns), std::move(targets), n_rows, canaries, bins, pool);
}

double SparseTable::feature_value(std::size_t feature, std::size_t row) const {
  VELTRANE_CHECK(feature < n_features_ && row < n_rows_, "feature value outside the table");
  return feature_columns_[feature].contains(row) ? 1.0 : 0.0;
}

bool SparseTable::is_missing(std::size_t, std::size_t) const {
  // A sparse table has no missing values; the indices are not looked at.
  return false;
}

bool SparseTable::is_binary_feature(std::size_t feature) const {
  VELTRANE_CHECK(feature < n_features_, "feature index outside the table");
  return true;
}

std::uint16_t SparseTable::binned_value(std::size_t column, std::size_t row) const {
  VELTRANE_CHECK(column < binned_feature_columns_.size() && row < n_rows_, "binned value outside the table");
  return binned_feature_columns_[column].contains(row) ? 1 : 0;
}

std::optional<bool> SparseTable::binned_boolean_value(std::size_t column, std::size_t row) const {
  VELTRANE_CHECK(column < binned_feature_columns_.size() && row < n_rows_, "binned value outside the table");
  return binned_feature_columns_[column].contains(row);
}

BinnedColumnKind SparseTable::binned_column_kind(std::size_t column) const {
  VELTRANE_CHECK(column < binned_column_kinds_.size(), "binned column outside the table");
  return binned_column_kinds_[column];
}

bool SparseTable::is_binary_binned_feature(std::size_t column) const {
  VELTRANE_CHECK(column < binned_feature_columns_.size(), "binned column outside the table");
  return true;
}

bool SparseTable::is_canary_binned_feature(std::size_t column) const {
  return binned_column_kind(column).is_canary();
}

double SparseTable::target_value(std::size_t row) const {
  VELTRANE_CHECK(row < n_rows_, "target row outside the table");
  return (*targets_)[row];
}

BinnedColumnData SparseTable::binned_column_data(std::size_t column) const {
  VELTRANE_CHECK(column < binned_feature_columns_.size(), "binned column outside the table");
  BinnedColumnData data;
  data.layout = BinnedColumnData::Layout::SparseOnes;
  data.ones = *binned_feature_columns_[column].row_indices;
  return data;
}

// ---- Building from rows ----

std::expected<TransposedRows, DenseTableError> preprocess_rows(std::vector<std::vector<double>> rows,
                                                               std::vector<double> targets) {
  if (targets.size() != rows.size()) {
    return std::unexpected(DenseTableError{DenseTableError::MismatchedLengths{rows.size(), targets.size()}});
  }
  const std::size_t width = rows.empty() ? 0 : rows.front().size();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != width) {
      return std::unexpected(DenseTableError{DenseTableError::RaggedRow{r, width, rows[r].size()}});
    }
  }
  TransposedRows transposed;
  transposed.n_rows = rows.size();
  transposed.n_features = width;
  transposed.columns.assign(width, std::vector<double>(rows.size()));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t f = 0; f < width; ++f) {
      transposed.columns[f][r] = rows[r][f];
    }
    // Release each row once copied, so the input and its transpose are never both held whole.
    std::vector<double>().swap(rows[r]);
  }
  transposed.targets = std::move(targets);
  return transposed;
}

// ---- Table ----

std::expected<Table, DenseTableError> Table::with_options(std::vector<std::vector<double>> rows,
                                                          std::vector<double> targets, std::size_t canaries,
                                                          NumericBins bins, support::Pool* pool, RawValues raw) {
  VELTRANE_TRY(TransposedRows transposed, preprocess_rows(std::move(rows), std::move(targets)));
  return from_feature_columns(std::move(transposed.columns), transposed.n_rows, std::move(transposed.targets),
                              canaries, bins, pool, raw);
}

std::expected<Table, DenseTableError> Table::from_feature_columns(std::vector<std::vector<double>> columns,
                                                                  std::size_t n_rows, std::vector<double> targets,
                                                                  std::size_t canaries, NumericBins bins,
                                                                  support::Pool* pool, RawValues raw) {
  if (targets.size() != n_rows) {
    return std::unexpected(DenseTableError{DenseTableError::MismatchedLengths{n_rows, targets.size()}});
  }
  const std::size_t n_features = columns.size();
  const bool sparse = std::ranges::all_of(columns, [](const std::vector<double>& column) {
    return std::ranges::all_of(column, is_sparse_value);
  });
  if (sparse) {
    return Table(SparseTable::from_columns(std::move(columns), std::move(targets), n_rows, n_features, canaries, bins));
  }
  return Table(DenseTable::from_columns(std::move(columns), std::move(targets), n_rows, n_features, canaries, bins,
                                        pool, raw));
}

std::expected<Table, DenseTableError> Table::from_features(TableFeatures features, std::vector<double> targets,
                                                           std::size_t canaries, support::Pool* pool) {
  const std::size_t n_rows = features.n_rows_;
  if (targets.size() != n_rows) {
    return std::unexpected(DenseTableError{DenseTableError::MismatchedLengths{n_rows, targets.size()}});
  }
  if (auto* sparse = std::get_if<std::vector<SparseBinaryColumn>>(&features.columns_)) {
    return Table(
        SparseTable::assemble(std::move(*sparse), std::move(targets), n_rows, canaries, features.bins_, pool));
  }
  return Table(DenseTable::from_features(std::move(std::get<std::vector<DenseFeature>>(features.columns_)),
                                         std::move(targets), n_rows, canaries, features.bins_, pool));
}

// ---- TableFeatures ----

namespace {

// Rows read at a time while a source is checked for 0/1 values.
constexpr std::size_t kSourceBlockRows = 4096;

// Whether every value of `source` is +0.0 or 1.0, read a block at a time, so that a matrix of
// other values is told apart at its first block.
bool source_is_sparse(const FeatureColumnSource& source) {
  std::vector<double> block(std::min(source.n_rows, kSourceBlockRows));
  for (std::size_t feature = 0; feature < source.n_features; ++feature) {
    for (std::size_t first = 0; first < source.n_rows; first += block.size()) {
      const std::span<double> values(block.data(), std::min(block.size(), source.n_rows - first));
      source.read(feature, first, values);
      if (!std::ranges::all_of(values, is_sparse_value)) {
        return false;
      }
    }
  }
  return true;
}

std::vector<double> source_column(const FeatureColumnSource& source, std::size_t feature) {
  std::vector<double> values(source.n_rows);
  source.read(feature, 0, values);
  return values;
}

}  // namespace

TableFeatures TableFeatures::from_source(const FeatureColumnSource& source, NumericBins bins, RawValues raw,
                                         support::Pool* pool) {
  TableFeatures features;
  features.n_rows_ = source.n_rows;
  features.bins_ = bins;
  if (source_is_sparse(source)) {
    std::vector<SparseBinaryColumn> columns;
    columns.reserve(source.n_features);
    for (std::size_t feature = 0; feature < source.n_features; ++feature) {
      columns.push_back(sparse_column(source_column(source, feature)));
    }
    features.columns_ = std::move(columns);
    return features;
  }
  features.columns_ = support::parallel_map(pool, source.n_features, [&](std::size_t feature) {
    if (raw == RawValues::Keep) {
      return build_dense_feature(source_column(source, feature), bins, raw);
    }
    // Each column's values live only while it is binned, on whichever thread bins it.
    support::ReturnedBuffer<double> values(source.n_rows);
    source.read(feature, 0, values.span());
    return build_binned_dense_feature(values.span(), bins);
  });
  return features;
}

const DenseTable& Table::dense() const {
  VELTRANE_CHECK(is_dense(), "the table is not dense");
  return std::get<DenseTable>(value_);
}

const SparseTable& Table::sparse() const {
  VELTRANE_CHECK(is_sparse(), "the table is not sparse");
  return std::get<SparseTable>(value_);
}

const NumericBins& Table::bins() const {
  return std::visit([](const auto& t) -> const NumericBins& { return t.bins(); }, value_);
}

std::span<const double> Table::targets() const {
  return std::visit([](const auto& t) { return t.targets(); }, value_);
}

std::size_t Table::n_rows() const {
  return std::visit([](const auto& t) { return t.n_rows(); }, value_);
}

std::size_t Table::n_features() const {
  return std::visit([](const auto& t) { return t.n_features(); }, value_);
}

std::size_t Table::canaries() const {
  return std::visit([](const auto& t) { return t.canaries(); }, value_);
}

std::uint16_t Table::numeric_bin_cap() const {
  return std::visit([](const auto& t) { return t.numeric_bin_cap(); }, value_);
}

std::size_t Table::binned_feature_count() const {
  return std::visit([](const auto& t) { return t.binned_feature_count(); }, value_);
}

double Table::feature_value(std::size_t feature, std::size_t row) const {
  return std::visit([&](const auto& t) { return t.feature_value(feature, row); }, value_);
}

bool Table::is_missing(std::size_t feature, std::size_t row) const {
  return std::visit([&](const auto& t) { return t.is_missing(feature, row); }, value_);
}

bool Table::is_binary_feature(std::size_t feature) const {
  return std::visit([&](const auto& t) { return t.is_binary_feature(feature); }, value_);
}

std::uint16_t Table::binned_value(std::size_t column, std::size_t row) const {
  return std::visit([&](const auto& t) { return t.binned_value(column, row); }, value_);
}

std::optional<bool> Table::binned_boolean_value(std::size_t column, std::size_t row) const {
  return std::visit([&](const auto& t) { return t.binned_boolean_value(column, row); }, value_);
}

BinnedColumnKind Table::binned_column_kind(std::size_t column) const {
  return std::visit([&](const auto& t) { return t.binned_column_kind(column); }, value_);
}

bool Table::is_binary_binned_feature(std::size_t column) const {
  return std::visit([&](const auto& t) { return t.is_binary_binned_feature(column); }, value_);
}

double Table::target_value(std::size_t row) const {
  return std::visit([&](const auto& t) { return t.target_value(row); }, value_);
}

bool Table::is_canary_binned_feature(std::size_t column) const {
  return std::visit([&](const auto& t) { return t.is_canary_binned_feature(column); }, value_);
}

BinnedColumnData Table::binned_column_data(std::size_t column) const {
  return std::visit([&](const auto& t) { return t.binned_column_data(column); }, value_);
}

std::span<const double> Table::numeric_feature_values(std::size_t feature) const {
  if (const auto* dense = std::get_if<DenseTable>(&value_)) {
    return dense->numeric_feature_values(feature);
  }
  VELTRANE_CHECK(feature < n_features(), "feature outside the table");
  return {};
}

std::optional<SparseRows> Table::sparse_rows() const {
  if (const auto* sparse = std::get_if<SparseTable>(&value_)) {
    return sparse->sparse_rows();
  }
  return std::nullopt;
}

std::optional<std::span<const NumericBinBoundary>> Table::stored_bin_boundaries(std::size_t feature) const {
  if (const auto* dense = std::get_if<DenseTable>(&value_)) {
    return dense->stored_bin_boundaries(feature);
  }
  return std::nullopt;
}

}  // namespace veltrane::data
