// Where the time of an optimized batch prediction goes: binning the input (rows into a projected
// inference table), building the column-major bin matrix, and walking and combining the trees,
// for a 100-stage boosted regressor of depth 5 (at most 32 leaves) on 1M rows x 28 features, on 1
// thread and on every physical core. Figures are core-nanoseconds per row (wall x threads / rows),
// the walk also per tree.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/runtime/batch_prediction.h"
#include "core/runtime/optimized_model.h"
#include "core/training.h"
#include "data/table.h"
#include "support/pool.h"
#include "support/rng.h"

namespace {

using veltrane::runtime::ColumnMajorBinnedMatrix;
using veltrane::runtime::InferenceTable;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::vector<double>> synthetic_rows(std::size_t n, std::size_t features, std::uint64_t seed,
                                                std::vector<double>* targets) {
  auto rng = veltrane::support::ChaCha12Rng::seed_from_u64(seed);
  std::vector<std::vector<double>> rows(n, std::vector<double>(features));
  for (auto& row : rows) {
    for (double& value : row) {
      value = static_cast<double>(rng.next_u32()) / 4294967296.0 * 4.0 - 2.0;
    }
    if (targets != nullptr) {
      targets->push_back(row[0] * row[1] + std::sin(2.0 * row[2]) + row[3] - 0.5 * row[4] * row[4]);
    }
  }
  return rows;
}

}  // namespace

int main() {
  constexpr std::size_t kRows = 1'000'000;
  constexpr std::size_t kTrainRows = 100'000;
  constexpr std::size_t kFeatures = 28;
  constexpr std::size_t kStages = 100;
  constexpr int kRepeat = 3;

  std::vector<double> targets;
  auto training_rows = synthetic_rows(kTrainRows, kFeatures, 1, &targets);
  auto table = veltrane::data::Table::with_options(std::move(training_rows), std::move(targets), 0,
                                                   veltrane::data::NumericBins::automatic());
  veltrane::core::TrainConfig config;
  config.algorithm = veltrane::core::TrainAlgorithm::Gbm;
  config.n_trees = kStages;
  config.max_depth = 5;
  auto model = veltrane::core::train(*table, config);
  if (!model) {
    std::printf("training failed: %s\n", model.error().message().c_str());
    return 1;
  }
  const auto rows = synthetic_rows(kRows, kFeatures, 2, nullptr);
  const std::size_t all = veltrane::support::physical_core_count();
  std::printf("boosted regressor, %zu stages of depth 5, %zu rows x %zu features; core-ns per row\n", kStages, kRows,
              kFeatures);
  std::printf("%8s %10s %10s %10s %14s %10s\n", "threads", "binning", "matrix", "walk", "walk per tree", "total");
  for (const std::size_t threads : {std::size_t{1}, all}) {
    auto optimized = model->optimize_inference_with_missing_features(threads, std::nullopt);
    double binning = std::numeric_limits<double>::infinity();
    double matrix_time = binning;
    double walk = binning;
    double total = binning;
    for (int r = 0; r < kRepeat; ++r) {
      auto start = std::chrono::steady_clock::now();
      auto inference = InferenceTable::from_rows_projected(rows, optimized->model().feature_preprocessing(),
                                                           optimized->feature_projection());
      binning = std::min(binning, seconds_since(start));
      start = std::chrono::steady_clock::now();
      const ColumnMajorBinnedMatrix matrix = ColumnMajorBinnedMatrix::from_inference_table(*inference);
      matrix_time = std::min(matrix_time, seconds_since(start));
      start = std::chrono::steady_clock::now();
      const auto values =
          veltrane::runtime::predict_column_major_matrix(optimized->runtime(), matrix, optimized->executor());
      walk = std::min(walk, seconds_since(start));
      start = std::chrono::steady_clock::now();
      const auto predicted = optimized->predict_rows(rows);
      total = std::min(total, seconds_since(start));
      if (values.size() != kRows || !predicted) {
        return 1;
      }
    }
    const double scale = static_cast<double>(threads) * 1e9 / static_cast<double>(kRows);
    std::printf("%8zu %10.2f %10.2f %10.2f %14.3f %10.2f\n", threads, binning * scale, matrix_time * scale,
                walk * scale, walk * scale / static_cast<double>(kStages), total * scale);
  }
  return 0;
}
