#include "data/binning.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "data/columns.h"
#include "data/table_access.h"
#include "support/check.h"
#include "support/float_order.h"

namespace veltrane::data {

namespace {

// A non-missing value of a column as its total-order key made unsigned, so plain integer order is
// the total order. The key is a bijection of the double's bits, so the sort needs no row indices:
// every run of equal keys is one value, and the bins follow from the runs alone.
std::uint64_t unsigned_order_key(double value) {
  return std::bit_cast<std::uint64_t>(support::total_order_key(value)) ^ (std::uint64_t{1} << 63);
}

double value_of_unsigned_order_key(std::uint64_t key) {
  const auto signed_key = std::bit_cast<std::int64_t>(key ^ (std::uint64_t{1} << 63));
  // total_order_key is its own inverse: it flips the low 63 bits of negative patterns only.
  return std::bit_cast<double>(signed_key < 0 ? signed_key ^ std::numeric_limits<std::int64_t>::max() : signed_key);
}

// Below this size a comparison sort beats the fixed cost of the radix histograms.
constexpr std::size_t kRadixSortMinimum = 256;

// Stable LSD radix sort on the 64-bit keys, `kDigitBits` bits per pass. Passes in which every key
// has the same digit are skipped, so columns of small integers, or of doubles widened from floats,
// cost fewer passes.
template <unsigned kDigitBits>
void radix_sort(std::vector<std::uint64_t>& keys) {
  constexpr std::size_t kDigitValues = std::size_t{1} << kDigitBits;
  constexpr unsigned kDigitPasses = (64 + kDigitBits - 1) / kDigitBits;
  const std::size_t n = keys.size();
  std::vector<std::array<std::uint32_t, kDigitValues>> counts(kDigitPasses);
  for (auto& count : counts) {
    count.fill(0);
  }
  for (const std::uint64_t key : keys) {
    for (unsigned pass = 0; pass < kDigitPasses; ++pass) {
      ++counts[pass][(key >> (kDigitBits * pass)) & (kDigitValues - 1)];
    }
  }
  std::vector<std::uint64_t> scratch(n);
  for (unsigned pass = 0; pass < kDigitPasses; ++pass) {
    auto& count = counts[pass];
    if (std::ranges::find(count, n) != count.end()) {
      continue;
    }
    std::uint32_t offset = 0;
    for (std::uint32_t& c : count) {
      const std::uint32_t here = c;
      c = offset;
      offset += here;
    }
    for (const std::uint64_t key : keys) {
      scratch[count[(key >> (kDigitBits * pass)) & (kDigitValues - 1)]++] = key;
    }
    keys.swap(scratch);
  }
}

// Five passes of 13-bit digits on long columns: fewer passes than 11-bit digits, while the
// 8,192 buckets a pass writes to still stay in cache. Counts are 32-bit, so longer columns take
// the comparison sort.
constexpr std::size_t kWideDigitMinimum = std::size_t{1} << 18;

void sort_keys(std::vector<std::uint64_t>& keys) {
  if (keys.size() < kRadixSortMinimum || keys.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::ranges::sort(keys);
  } else if (keys.size() < kWideDigitMinimum) {
    radix_sort<11>(keys);
  } else {
    radix_sort<13>(keys);
  }
}

// The keys of the non-missing values of a column, ascending.
std::vector<std::uint64_t> sorted_present_keys(std::span<const double> values) {
  std::vector<std::uint64_t> keys;
  keys.reserve(values.size());
  for (const double value : values) {
    if (!std::isnan(value)) {
      keys.push_back(unsigned_order_key(value));
    }
  }
  sort_keys(keys);
  return keys;
}

// Calls run(begin, end, bin) for every run of equal values of `sorted`, in ascending order, with
// the bin the setting gives that run. All arithmetic is exact unsigned integer arithmetic.
template <class F>
void for_each_binned_run(const std::vector<std::uint64_t>& sorted, NumericBins bins, F&& run) {
  const std::size_t n = sorted.size();
  if (n == 0) {
    return;
  }
  std::size_t distinct = 1;
  for (std::size_t i = 1; i < n; ++i) {
    if (sorted[i] != sorted[i - 1]) ++distinct;
  }

  std::size_t bin_count = 1;
  if (bins.is_auto()) {
    const std::size_t cap = std::min<std::size_t>({distinct, n >= 4 ? n / 2 : 1, kMaxNumericBins});
    bin_count = cap < 2 ? 1 : std::bit_floor(cap);
  } else {
    bin_count = std::max<std::size_t>(std::min<std::size_t>(distinct, std::get<NumericBins::Fixed>(bins.value).count), 1);
  }

  std::size_t rank = 0;
  for (std::size_t begin = 0; begin < n; ++rank) {
    std::size_t end = begin + 1;
    while (end < n && sorted[end] == sorted[begin]) {
      ++end;
    }
    std::size_t bin = 0;
    if (bins.is_auto()) {
      // Quantile bin of the run's first position: equal values share it.
      bin = begin * bin_count / n;
    } else if (distinct > 1) {
      // Rank bin: the distinct values spread evenly over the bins.
      bin = (bin_count - 1) * rank / (distinct - 1);
    }
    run(begin, end, static_cast<std::uint16_t>(bin));
    begin = end;
  }
}

template <class T>
std::vector<NumericBinBoundary> write_bins(std::span<const double> values, NumericBins bins, std::span<T> out) {
  VELTRANE_CHECK(out.size() == values.size(), "bin output does not match the column length");
  const std::uint16_t missing_bin = bins.missing_bin();
  VELTRANE_CHECK(missing_bin <= std::numeric_limits<T>::max(), "missing bin does not fit the bin width");
  // Bins are monotone in the values, so the column's own boundaries give every value its bin.
  std::vector<NumericBinBoundary> boundaries = numeric_bin_boundaries(values, bins);
  BinLookup(boundaries, missing_bin).bin_column(values, out);
  return boundaries;
}

}  // namespace

bool is_binary_value(double value) { return binary_code(value).has_value(); }

bool is_binary_column(std::span<const double> values) {
  return std::ranges::all_of(values, is_binary_value);
}

std::vector<std::uint16_t> numeric_bins(std::span<const double> values, NumericBins bins) {
  std::vector<std::uint16_t> out(values.size());
  write_bins<std::uint16_t>(values, bins, out);
  return out;
}

std::vector<NumericBinBoundary> write_numeric_bins(std::span<const double> values, NumericBins bins,
                                                   std::span<std::uint8_t> out) {
  return write_bins(values, bins, out);
}

std::vector<NumericBinBoundary> write_numeric_bins(std::span<const double> values, NumericBins bins,
                                                   std::span<std::uint16_t> out) {
  return write_bins(values, bins, out);
}

std::vector<NumericBinBoundary> numeric_bin_boundaries(std::span<const double> values, NumericBins bins) {
  std::vector<NumericBinBoundary> boundaries;
  const std::vector<std::uint64_t> sorted = sorted_present_keys(values);
  for_each_binned_run(sorted, bins, [&](std::size_t begin, std::size_t, std::uint16_t bin) {
    const double value = value_of_unsigned_order_key(sorted[begin]);
    if (!boundaries.empty() && boundaries.back().bin == bin) {
      boundaries.back().upper_bound = value;
    } else {
      boundaries.push_back({bin, value});
    }
  });
  return boundaries;
}

std::uint16_t bin_for_value(std::span<const NumericBinBoundary> boundaries, double value, std::uint16_t missing_bin) {
  if (std::isnan(value)) {
    return missing_bin;
  }
  if (boundaries.empty()) {
    return 0;
  }
  // Total order, so -0.0 and +0.0 land in the bins they were trained in.
  const auto it = std::ranges::partition_point(
      boundaries, [value](const NumericBinBoundary& boundary) { return support::total_less(boundary.upper_bound, value); });
  return it == boundaries.end() ? boundaries.back().bin : it->bin;
}

BinLookup::BinLookup(std::span<const NumericBinBoundary> boundaries, std::uint16_t missing_bin)
    : missing_bin_(missing_bin) {
  keys_.reserve(boundaries.size());
  bins_.reserve(boundaries.size());
  for (const NumericBinBoundary& boundary : boundaries) {
    keys_.push_back(support::total_order_key(boundary.upper_bound));
    bins_.push_back(boundary.bin);
  }
}

std::vector<std::uint16_t> bin_values(std::span<const NumericBinBoundary> boundaries, std::span<const double> values,
                                      std::uint16_t missing_bin) {
  std::vector<std::uint16_t> out(values.size());
  BinLookup(boundaries, missing_bin).bin_column(values, std::span<std::uint16_t>(out));
  return out;
}

namespace {

// Keeps, per bin, the largest value seen in the total order.
class LargestPerBin {
 public:
  void add(std::uint16_t bin, double value) {
    if (bin >= keys_.size()) {
      keys_.resize(std::size_t{bin} + 1, kNone);
      values_.resize(std::size_t{bin} + 1);
    }
    const std::int64_t key = support::total_order_key(value);
    if (keys_[bin] == kNone || keys_[bin] < key) {
      keys_[bin] = key;
      values_[bin] = value;
    }
  }

  std::vector<NumericBinBoundary> boundaries() const {
    std::vector<NumericBinBoundary> out;
    for (std::size_t bin = 0; bin < keys_.size(); ++bin) {
      if (keys_[bin] != kNone) {
        out.push_back({static_cast<std::uint16_t>(bin), values_[bin]});
      }
    }
    return out;
  }

 private:
  // Only a negative NaN maps to this key, and NaN values are never added.
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  std::vector<std::int64_t> keys_;
  std::vector<double> values_;
};

template <class Bin>
void add_stored_column(std::span<const double> values, std::span<const Bin> bins, LargestPerBin& largest) {
  for (std::size_t row = 0; row < values.size(); ++row) {
    if (!std::isnan(values[row])) {
      largest.add(bins[row], values[row]);
    }
  }
}

// The same over the rows a row view selects; every position lies inside both arrays.
template <class Bin>
void add_selected_rows(std::span<const double> values, std::span<const Bin> bins,
                       std::span<const std::size_t> positions, LargestPerBin& largest) {
  for (const std::size_t position : positions) {
    if (!std::isnan(values[position])) {
      largest.add(bins[position], values[position]);
    }
  }
}

// The stored path for a row view: its selected table's raw values and bins, read through the
// selected rows. False when either array is missing or too short.
bool add_selection(const TableAccess& table, std::size_t feature, LargestPerBin& largest) {
  const std::optional<RowSelection> selection = table.row_selection();
  if (!selection.has_value()) {
    return false;
  }
  const std::span<const double> values = selection->table->numeric_feature_values(feature);
  const BinnedColumnStorage storage = binned_column_storage(table, feature);
  if (storage.positions.empty() || values.size() < selection->table->n_rows()) {
    return false;
  }
  if (storage.data.layout == BinnedColumnData::Layout::U8) {
    add_selected_rows(values, storage.data.u8, storage.positions, largest);
    return true;
  }
  if (storage.data.layout == BinnedColumnData::Layout::U16) {
    add_selected_rows(values, storage.data.u16, storage.positions, largest);
    return true;
  }
  return false;
}

}  // namespace

std::vector<NumericBinBoundary> binned_column_boundaries(const TableAccess& table, std::size_t feature) {
  VELTRANE_CHECK(feature < table.n_features(), "feature index outside the table");
  // The largest raw value of every bin; bins are monotone in the values, so ascending bins have
  // ascending upper bounds.
  if (const std::optional<std::span<const NumericBinBoundary>> stored = table.stored_bin_boundaries(feature)) {
    return {stored->begin(), stored->end()};
  }
  LargestPerBin largest;
  const std::size_t n_rows = table.n_rows();
  const std::span<const double> values = table.numeric_feature_values(feature);
  const BinnedColumnData bins = table.binned_column_data(feature);
  if (values.size() == n_rows && bins.layout == BinnedColumnData::Layout::U8 && bins.u8.size() == n_rows) {
    add_stored_column(values, bins.u8, largest);
  } else if (values.size() == n_rows && bins.layout == BinnedColumnData::Layout::U16 && bins.u16.size() == n_rows) {
    add_stored_column(values, bins.u16, largest);
  } else if (!add_selection(table, feature, largest)) {
    for (std::size_t row = 0; row < n_rows; ++row) {
      const double value = table.feature_value(feature, row);
      if (!std::isnan(value)) {
        largest.add(table.binned_value(feature, row), value);
      }
    }
  }
  return largest.boundaries();
}

}  // namespace veltrane::data
