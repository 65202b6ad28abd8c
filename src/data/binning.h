#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "support/check.h"
#include "support/float_order.h"

namespace veltrane::data {

class TableAccess;

// The largest numeric bin count; also the missing bin of automatic binning.
inline constexpr std::uint16_t kMaxNumericBins = 128;

// How numeric columns are binned.
struct NumericBins {
  // The bin count follows the column's values: a power of two up to 128; missing values in bin 128.
  // Quantile bins, mended so that no bin stays empty while two distinct values share one.
  struct Auto {
    bool operator==(const Auto&) const = default;
  };
  // At most `count` bins, numbered below `count`; missing values in bin `count`. Callers keep
  // `count` within 1..128; nothing below them checks it.
  struct Fixed {
    std::uint16_t count = 0;
    bool operator==(const Fixed&) const = default;
  };

  std::variant<Auto, Fixed> value;

  static NumericBins automatic() { return {Auto{}}; }
  static NumericBins fixed(std::uint16_t count) { return {Fixed{count}}; }
  bool is_auto() const { return std::holds_alternative<Auto>(value); }
  // The bin of a missing numeric value; every other numeric bin is below it.
  std::uint16_t missing_bin() const { return is_auto() ? kMaxNumericBins : std::get<Fixed>(value).count; }
  bool operator==(const NumericBins&) const = default;
};

// One bin of a numeric column and the largest value (in the total order) that fell into it.
struct NumericBinBoundary {
  std::uint16_t bin = 0;
  double upper_bound = 0.0;
  bool operator==(const NumericBinBoundary&) const = default;
};

// NaN, +0.0 or 1.0, compared bit for bit (the total order's equality), so -0.0 is not 0/1.
bool is_binary_value(double value);
// Every value is NaN, +0.0 or 1.0; true for an empty column. Stops at the first other value.
bool is_binary_column(std::span<const double> values);

// The bin of every value of a numeric column under `bins` (NaN gets `bins.missing_bin()`),
// without binary detection. Sorts the non-missing values once.
std::vector<std::uint16_t> numeric_bins(std::span<const double> values, NumericBins bins);
// The same bins written into `out`, one entry per value; returns the boundaries they came from
// (`numeric_bin_boundaries`), which the column's one sort gives anyway. The 8-bit form requires a
// missing bin of at most 255.
std::vector<NumericBinBoundary> write_numeric_bins(std::span<const double> values, NumericBins bins,
                                                   std::span<std::uint8_t> out);
std::vector<NumericBinBoundary> write_numeric_bins(std::span<const double> values, NumericBins bins,
                                                   std::span<std::uint16_t> out);

// One entry per bin that occurs among the non-NaN values, ascending by bin and by upper bound;
// empty when no value is present. `bin_for_value` over these boundaries reproduces `numeric_bins`.
std::vector<NumericBinBoundary> numeric_bin_boundaries(std::span<const double> values, NumericBins bins);

// The boundary lookup: NaN gets `missing_bin`; any other value the bin of the first boundary whose
// upper bound is not below it in the total order, the last boundary's bin above all of them, and
// bin 0 when there are no boundaries.
std::uint16_t bin_for_value(std::span<const NumericBinBoundary> boundaries, double value, std::uint16_t missing_bin);
// The boundary lookup of one column prepared for many values: the same answers as
// `bin_for_value`, with the upper bounds turned into total-order keys once and a branch-free
// search, since prediction tables bin every cell of their input through it.
class BinLookup {
 public:
  BinLookup(std::span<const NumericBinBoundary> boundaries, std::uint16_t missing_bin);

  std::uint16_t operator()(double value) const {
    if (std::isnan(value)) {
      return missing_bin_;
    }
    const std::size_t n = keys_.size();
    if (n == 0) {
      return 0;
    }
    const std::int64_t key = support::total_order_key(value);
    const std::int64_t* base = keys_.data();
    std::size_t length = n;
    while (length > 1) {
      const std::size_t half = length / 2;
      base = base[half] < key ? base + half : base;
      length -= half;
    }
    const std::size_t index = static_cast<std::size_t>(base - keys_.data()) + (*base < key ? 1 : 0);
    return index == n ? bins_.back() : bins_[index];
  }

  // The bins of a whole column, the same answers as one call per value. Eight searches run side by
  // side so their dependent loads overlap instead of queueing one after another.
  template <class Bin>
  void bin_column(std::span<const double> values, std::span<Bin> out) const {
    VELTRANE_CHECK(out.size() == values.size(), "bin column of another length");
    const std::size_t n = keys_.size();
    std::size_t row = 0;
    if (n > 0) {
      constexpr std::size_t kLanes = 8;
      for (; row + kLanes <= values.size(); row += kLanes) {
        std::int64_t key[kLanes];
        std::size_t base[kLanes];
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          key[lane] = support::total_order_key(values[row + lane]);
          base[lane] = 0;
        }
        for (std::size_t length = n; length > 1;) {
          const std::size_t half = length / 2;
          for (std::size_t lane = 0; lane < kLanes; ++lane) {
            base[lane] = keys_[base[lane] + half] < key[lane] ? base[lane] + half : base[lane];
          }
          length -= half;
        }
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          const std::size_t index = base[lane] + (keys_[base[lane]] < key[lane] ? 1 : 0);
          const std::uint16_t bin = std::isnan(values[row + lane]) ? missing_bin_
                                    : index == n                   ? bins_.back()
                                                                   : bins_[index];
          out[row + lane] = static_cast<Bin>(bin);
        }
      }
    }
    for (; row < values.size(); ++row) {
      out[row] = static_cast<Bin>((*this)(values[row]));
    }
  }

 private:
  std::vector<std::int64_t> keys_;
  std::vector<std::uint16_t> bins_;
  std::uint16_t missing_bin_;
};

// `bin_for_value` of every value.
std::vector<std::uint16_t> bin_values(std::span<const NumericBinBoundary> boundaries, std::span<const double> values,
                                      std::uint16_t missing_bin);

// The boundaries of a table's own numeric binned column `feature` (a real, non-binary feature):
// for each bin that occurs, the largest raw value in it. Works for any bin setting the table was
// built or re-binned with, so `bin_for_value` over the result with `numeric_bin_cap()` reproduces
// the table's bins for its own raw values.
std::vector<NumericBinBoundary> binned_column_boundaries(const TableAccess& table, std::size_t feature);

}  // namespace veltrane::data
