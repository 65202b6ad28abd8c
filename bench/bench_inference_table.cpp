// Building prediction tables: 1M rows x 28 features, binned with 127 boundaries per numeric feature.
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/tree/config.h"
#include "core/input/inference_input.h"
#include "support/rng.h"

namespace {

using veltrane::core::FeaturePreprocessing;
using veltrane::core::NumericBinBoundary;
using veltrane::input::ColumnMajorBinnedMatrix;
using veltrane::input::InferenceTable;

// Converts the steady clock's elapsed time into seconds; the steady clock is used so that
// adjustments to the system clock cannot skew the figures.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr std::size_t kRows = 1'000'000;
  constexpr std::size_t kFeatures = 28;
  constexpr std::size_t kBinaryFeatures = 4;  // the last four features

  std::vector<FeaturePreprocessing> preprocessing;
  for (std::size_t feature = 0; feature < kFeatures; ++feature) {
    // With 28 features and 4 binary ones, feature 24 gives 24 + 4 = 28 >= 28, so features 24 to 27
    // are binary and features 0 to 23 are numeric.
    if (feature + kBinaryFeatures >= kFeatures) {
      preprocessing.push_back(FeaturePreprocessing::binary());
      continue;
    }
    std::vector<NumericBinBoundary> boundaries;
    for (std::uint16_t bin = 0; bin < 127; ++bin) {
      // The boundaries fall at 1/128, 2/128, … 127/128, so the 127 boundaries split [0, 1) evenly
      // into the 128 bins passed below.
      boundaries.push_back({bin, static_cast<double>(bin + 1) / 128.0});
    }
    preprocessing.push_back(FeaturePreprocessing::numeric(std::move(boundaries), 128));
  }

  auto rng = veltrane::support::ChaCha12Rng::seed_from_u64(7);
  std::vector<std::vector<double>> rows(kRows, std::vector<double>(kFeatures));
  for (auto& row : rows) {
    for (std::size_t feature = 0; feature < kFeatures; ++feature) {
      const std::uint32_t draw = rng.next_u32();
      if (feature + kBinaryFeatures >= kFeatures) {
        row[feature] = static_cast<double>(draw & 1u);
      } else {
        // One draw in 1000 becomes NaN, so missing values are part of the input. Every other draw
        // divided by 2^32 lands in [0, 1), the range the boundaries cover.
        row[feature] = (draw % 1000 == 0) ? std::numeric_limits<double>::quiet_NaN()
                                          : static_cast<double>(draw) / 4294967296.0;
      }
    }
  }
  // from_rows takes the rows by move, so the projected build needs its own copy; the copy is made
  // before any timer starts.
  auto rows_copy = rows;

  auto start = std::chrono::steady_clock::now();
  auto table = InferenceTable::from_rows(std::move(rows), preprocessing);
  const double whole = seconds_since(start);
  if (!table) {
    std::printf("failed: %s\n", table.error().message().c_str());
    return 1;
  }

  // Seven feature indices, all below 24, so the projected table holds only numeric features.
  const std::vector<std::size_t> projection = {0, 3, 5, 9, 14, 20, 25};
  start = std::chrono::steady_clock::now();
  auto projected = InferenceTable::from_rows_projected(std::move(rows_copy), preprocessing, projection);
  const double part = seconds_since(start);

  start = std::chrono::steady_clock::now();
  const ColumnMajorBinnedMatrix matrix = ColumnMajorBinnedMatrix::from_inference_table(*table);
  const double matrix_seconds = seconds_since(start);

  std::printf("from_rows %zu x %zu: %.3f s (%.1f ns per cell)\n", kRows, kFeatures, whole,
              whole * 1e9 / static_cast<double>(kRows * kFeatures));
  std::printf("from_rows_projected %zu of %zu features: %.3f s\n", projection.size(), kFeatures, part);
  std::printf("column-major matrix of %zu columns: %.3f s\n", matrix.columns.size(), matrix_seconds);
  // A failed full build has already returned 1, so at this point only the projected build decides
  // the exit code.
  return projected ? 0 : 1;
}
