#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <variant>
#include <vector>

#include "data/binning.h"

namespace veltrane::data {

// An immutable column buffer. Copies of a column (and of a table) share it by reference count.
template <class T>
using ColumnBuffer = std::shared_ptr<const std::vector<T>>;

template <class T>
ColumnBuffer<T> make_column_buffer(std::vector<T> values) {
  return std::make_shared<const std::vector<T>>(std::move(values));
}

// Bytes of a binary column: a boolean with validity in one byte, so the stored byte is also the
// column's binned value.
inline constexpr std::uint8_t kBinaryFalse = 0;
inline constexpr std::uint8_t kBinaryTrue = 1;
inline constexpr std::uint8_t kBinaryMissing = 2;

// The byte of a 0/1-compatible value: +0.0 and 1.0 bit for bit, NaN of either sign as missing;
// absent for any other value (-0.0 included, which is not +0.0 in the total order).
std::optional<std::uint8_t> binary_code(double value);

// The byte any number takes in a feature that held only 0 and 1 where the feature was built: the
// bin the boundary lookup gives it in a numeric column of 0s and 1s binned apart, whose bin of 0
// ends at 0. So a value above 0 (0.5, 2, +inf) is kBinaryTrue, one at or below it (-0.0, -1,
// -inf) kBinaryFalse, and NaN kBinaryMissing. Prediction reads rows through it, so a model
// answers every row drawn like its training rows.
inline std::uint8_t binary_code_of_any(double value) {
  // Without a branch, so that coding a column vectorizes: NaN compares false to 0 and unequal to
  // itself. The codes are 0, 1 and 2 exactly as kBinaryFalse, kBinaryTrue and kBinaryMissing.
  static_assert(kBinaryFalse == 0 && kBinaryTrue == 1 && kBinaryMissing == 2);
  return static_cast<std::uint8_t>(static_cast<unsigned>(value > 0.0) | (static_cast<unsigned>(value != value) << 1));
}

// The raw values of one real feature.
struct FeatureColumn {
  // The values as given; NaN marks a missing value. Null in a table built with RawValues::Drop,
  // which keeps only the column's bins.
  struct Numeric {
    ColumnBuffer<double> values;
  };
  // 0/1 values: one byte per row, kBinaryFalse, kBinaryTrue or kBinaryMissing (a null entry).
  struct Binary {
    ColumnBuffer<std::uint8_t> values;
  };

  std::variant<Numeric, Binary> value;

  bool is_binary() const { return std::holds_alternative<Binary>(value); }
  // The number of values held (none for a numeric column whose values were dropped).
  std::size_t size() const;
};

// The binned values of one binned column (a real feature or a canary copy).
struct BinnedFeatureColumn {
  struct U8 {
    ColumnBuffer<std::uint8_t> bins;
  };
  struct U16 {
    ColumnBuffer<std::uint16_t> bins;
  };
  // One byte per row: kBinaryFalse, kBinaryTrue or kBinaryMissing (a null entry).
  struct Binary {
    ColumnBuffer<std::uint8_t> values;
  };

  std::variant<U8, U16, Binary> value;

  bool is_binary() const { return std::holds_alternative<Binary>(value); }
  std::size_t size() const;
};

// One column of a sparse 0/1 table: the ascending, duplicate-free rows holding 1.
struct SparseBinaryColumn {
  ColumnBuffer<std::size_t> row_indices;

  std::size_t one_count() const { return row_indices->size(); }
  bool contains(std::size_t row) const;
};

// Binary when every value is NaN, +0.0 or 1.0 (an empty column included), else numeric holding
// the values unchanged.
FeatureColumn build_feature_column(std::vector<double> values);

// A binned column together with the boundaries of its numeric bins (none for a binary column).
struct BuiltBinnedColumn {
  BinnedFeatureColumn column;
  std::vector<NumericBinBoundary> boundaries;
};

// Binary under the same test as `build_feature_column`; otherwise the numeric bins of `bins`
// stored in 8 bits when the missing bin fits, else in 16 bits.
BuiltBinnedColumn build_binned_feature_column(std::span<const double> values, NumericBins bins);

// Whether a dense table keeps the raw values of its numeric features once they are binned. A
// training that reads the bins alone has no use for them, and they are eight bytes a cell where
// the bins are one or two. A table without them answers `is_missing` from the bins (only a missing
// value has the missing bin), while `feature_value` of a numeric feature is a broken invariant
// and `numeric_feature_values` is empty.
enum class RawValues : std::uint8_t { Keep, Drop };

// One real feature of a dense table: its raw column and its binned column with boundaries.
struct DenseFeature {
  FeatureColumn raw;
  BuiltBinnedColumn binned;
};

// Bins `values` with `build_binned_feature_column`. A binary column's raw bytes are its binned
// bytes (one buffer serves both); a numeric column keeps `values` as its raw column, or under
// RawValues::Drop releases them and keeps no raw values.
DenseFeature build_dense_feature(std::vector<double> values, NumericBins bins, RawValues raw);
// The same under RawValues::Drop, from values the caller keeps.
DenseFeature build_binned_dense_feature(std::span<const double> values, NumericBins bins);

}  // namespace veltrane::data
