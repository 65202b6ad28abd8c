// Where the time of an optimized batch prediction goes: binning the input (a row-major buffer
// straight into the column-major bin matrix), walking the trees and combining the stages, for a
// 100-stage boosted regressor of depth 5 (at most 32 leaves) on 1M rows x 28 features, on 1
// thread and on every physical core. Figures are core-nanoseconds per row (wall x threads / rows),
// the walk and the total also per tree, once from wall time x threads and once from the
// process's processor time (the fair figure on a shared machine). The walk is the batch kernel's time less the combining,
// which is timed as the same fold over the same chunks without the walks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

#include "core/runtime/batch_prediction.h"
#include "core/runtime/optimized_model.h"
#include "core/training/training.h"
#include "data/table.h"
#include "support/pool.h"
#include "support/rng.h"

namespace {

using veltrane::input::ColumnMajorBinnedMatrix;

// Processor time of the whole process, every thread's: on a shared machine wall time counts the
// time spent waiting for a core, processor time only the work done.
double processor_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Clock {
  double wall = 0.0;
  double processor = 0.0;
  static Clock now() {
    return {std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
            processor_seconds()};
  }
};

// The least wall time and the least processor time of the repeats, each on its own.
struct Best {
  double wall = std::numeric_limits<double>::infinity();
  double processor = std::numeric_limits<double>::infinity();
  void add(const Clock& start) {
    const Clock end = Clock::now();
    wall = std::min(wall, end.wall - start.wall);
    processor = std::min(processor, end.processor - start.processor);
  }
};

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
  veltrane::training::TrainConfig config;
  config.algorithm = veltrane::core::TrainAlgorithm::Gbm;
  config.n_trees = kStages;
  config.max_depth = 5;
  auto model = veltrane::training::train(*table, config);
  if (!model) {
    std::printf("training failed: %s\n", model.error().message().c_str());
    return 1;
  }
  // One row-major buffer, as a C-ordered NumPy array would hold the rows.
  const auto rows = synthetic_rows(kRows, kFeatures, 2, nullptr);
  std::vector<double> cells;
  cells.reserve(kRows * kFeatures);
  for (const auto& row : rows) {
    cells.insert(cells.end(), row.begin(), row.end());
  }
  const veltrane::input::MatrixView view{.data = reinterpret_cast<const char*>(cells.data()),
                                           .n_rows = kRows,
                                           .n_columns = kFeatures,
                                           .row_stride = static_cast<std::ptrdiff_t>(kFeatures * sizeof(double)),
                                           .column_stride = static_cast<std::ptrdiff_t>(sizeof(double)),
                                           .element = veltrane::input::MatrixView::Element::Float64};
  const std::size_t all = veltrane::support::physical_core_count();
  std::printf("boosted regressor, %zu stages of depth 5, %zu rows x %zu features (row-major f64); core-ns per row\n",
              kStages, kRows, kFeatures);
  std::printf("%8s %6s %10s %10s %14s %10s %10s %12s\n", "threads", "clock", "binning", "walk", "walk per tree",
              "combine", "total", "per tree");
  for (const std::size_t threads : {std::size_t{1}, all}) {
    auto optimized = veltrane::runtime::OptimizedModel::create(model->clone(), threads, std::nullopt);
    veltrane::support::Pool* pool = optimized->executor().pool();
    Best binning;
    Best walk;
    Best combine;
    Best total;
    for (int r = 0; r < kRepeat; ++r) {
      Clock start = Clock::now();
      auto matrix = ColumnMajorBinnedMatrix::from_matrix(view, optimized->model().feature_preprocessing(),
                                                         optimized->feature_projection(), pool);
      binning.add(start);
      start = Clock::now();
      const auto values =
          veltrane::runtime::predict_column_major_matrix(optimized->runtime(), *matrix, optimized->executor());
      walk.add(start);
      // What combining the stages costs: the same fold of one value per row and stage, chunk by
      // chunk, without the walks.
      start = Clock::now();
      const std::size_t chunk = veltrane::runtime::kBinaryRegressorChunkRows;
      const std::size_t chunks = (kRows + chunk - 1) / chunk;
      std::vector<double> folded(kRows, 0.0);
      veltrane::support::run_in_pool(pool, [&] {
        veltrane::support::parallel_for(pool, chunks, [&](std::size_t k) {
          const std::size_t begin = k * chunk;
          const std::size_t end = std::min(kRows, begin + chunk);
          std::vector<double> stage(end - begin, 0.5);
          for (std::size_t i = 0; i < kStages; ++i) {
            for (std::size_t j = begin; j < end; ++j) {
              folded[j] = 0.1 * stage[j - begin] + folded[j];
            }
          }
        });
      });
      combine.add(start);
      start = Clock::now();
      const auto predicted = optimized->predict_matrix(view);
      total.add(start);
      if (values.size() != kRows || !predicted || *predicted != values || folded.front() == 0.0) {
        return 1;
      }
    }
    const double per_row = 1e9 / static_cast<double>(kRows);
    const double stages = static_cast<double>(kStages);
    const auto print = [&](const char* clock, double binning_s, double walk_s, double combine_s, double total_s) {
      const double walk_only = walk_s - combine_s;
      std::printf("%8zu %6s %10.2f %10.2f %14.3f %10.2f %10.2f %12.3f\n", threads, clock, binning_s * per_row,
                  walk_only * per_row, walk_only * per_row / stages, combine_s * per_row, total_s * per_row,
                  total_s * per_row / stages);
    };
    const double t = static_cast<double>(threads);
    print("wall", binning.wall * t, walk.wall * t, combine.wall * t, total.wall * t);
    print("cpu", binning.processor, walk.processor, combine.processor, total.processor);
  }
  return 0;
}
