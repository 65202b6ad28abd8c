// Times random forests of 100 trees of depth 8 on 1M rows x 28 numeric features (cart, greedy,
// max_features auto), for classification and regression, with 0 and 2 canary rounds, on a pool of
// every physical core. Optional arguments: row count, tree count, thread count.
#include <chrono>
#include <ctime>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/training/training.h"
#include "data/table.h"
#include "support/pool.h"
#include "support/rng.h"

namespace {

using namespace veltrane;

// Wall seconds elapsed since `start`, read from the steady clock.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Uniform in [-1, 1) with 2^20 steps.
double uniform(support::ChaCha12Rng& rng) { return static_cast<double>(rng.bounded_u32(1u << 20)) / (1 << 19) - 1.0; }

// Parses argv[index] as a base-10 unsigned number when present, otherwise returns `fallback`. A
// non-numeric argument parses as 0.
std::size_t argument(int argc, char** argv, int index, std::size_t fallback) {
  return argc > index ? static_cast<std::size_t>(std::strtoull(argv[index], nullptr, 10)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argument(argc, argv, 1, 1'000'000);
  const std::size_t n_trees = argument(argc, argv, 2, 100);
  // The default thread count is every physical core. It reaches training through
  // config.physical_cores.
  const std::size_t threads = argument(argc, argv, 3, support::physical_core_count());
  constexpr std::size_t kFeatures = 28;

  auto rng = support::ChaCha12Rng::seed_from_u64(2024);
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(kFeatures));
  std::vector<double> classes(n_rows);
  std::vector<double> values(n_rows);
  // A single pass fills the features and both targets, so classification and regression train on
  // identical feature rows.
  for (std::size_t r = 0; r < n_rows; ++r) {
    std::vector<double>& row = rows[r];
    for (std::size_t f = 0; f < kFeatures; ++f) {
      row[f] = uniform(rng);
    }
    const double score = row[0] + row[1] * row[2] - 0.5 * row[3] + 0.3 * row[4] * row[4];
    // Regression target: the score plus noise in [-0.2, 0.2).
    values[r] = score + 0.2 * uniform(rng);
    // Noise is up to ±0.4 here. For example, a score of 0.3 becomes class 0 only when the draw is
    // below -0.5.
    classes[r] = score + 0.4 * uniform(rng) > 0.1 ? 1.0 : 0.0;
  }

  std::printf("random forest: %zu rows x %zu numeric features, %zu trees, cart, greedy, max_depth 8, "
              "max_features auto, %zu threads\n",
              n_rows, kFeatures, n_trees, threads);
  for (const std::size_t canaries : {std::size_t{0}, std::size_t{2}}) {
    for (const core::Task task : {core::Task::Classification, core::Task::Regression}) {
      const bool classify = task == core::Task::Classification;
      // Rebuilt per canary count and task, because the target vector differs. `rows` is passed as
      // an lvalue, not moved, so it is still usable for the next build.
      auto table = data::Table::with_options(rows, classify ? classes : values, canaries,
                                             data::NumericBins::automatic());
      if (!table.has_value()) {
        std::printf("table build failed\n");
        return 1;
      }
      training::TrainConfig config;
      config.algorithm = core::TrainAlgorithm::Rf;
      config.task = task;
      config.max_depth = 8;
      config.n_trees = n_trees;
      config.physical_cores = threads;
      const auto start = std::chrono::steady_clock::now();
      // Processor time is taken beside the wall time, so the two can be compared to see how much
      // of the pool the training kept busy.
      const std::clock_t cpu_start = std::clock();
      auto model = training::train(*table, config);
      const double trained = seconds_since(start);
      const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
      if (!model.has_value()) {
        std::printf("training failed: %s\n", model.error().message().c_str());
        return 1;
      }
      // Prints the max_features the trained model reports for the auto setting, or 0 when it
      // reports none.
      std::printf("  canaries %zu, %-14s max_features %2llu: %8.3f s  (cpu %.3f s)\n", canaries,
                  classify ? "classification" : "regression",
                  static_cast<unsigned long long>(model->max_features().value_or(0)), trained, cpu);
    }
  }
  return 0;
}
