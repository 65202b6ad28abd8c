// The model the package and artifact benchmarks share: a random forest of N regression trees of
// depth 8 on 20000 rows x 28 features, and the best-of-R timer they measure with.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/training/training.h"
#include "data/table.h"
#include "support/rng.h"

namespace veltrane::bench {

struct ForestBenchArgs {
  std::size_t n_trees = 1000;
  int repeat = 3;
};

// `--trees N` and `--repeat R`; `repeat` comes in as the benchmark's own default.
inline ForestBenchArgs parse_forest_bench_args(int argc, char** argv, int repeat) {
  ForestBenchArgs args{.n_trees = 1000, .repeat = repeat};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--trees") == 0) args.n_trees = static_cast<std::size_t>(std::atol(argv[i + 1]));
    if (std::strcmp(argv[i], "--repeat") == 0) args.repeat = std::atoi(argv[i + 1]);
  }
  return args;
}

inline data::Table make_forest_bench_table() {
  constexpr std::size_t kRows = 20000;
  constexpr std::size_t kFeatures = 28;
  auto rng = support::ChaCha12Rng::seed_from_u64(7);
  std::vector<std::vector<double>> rows(kRows, std::vector<double>(kFeatures));
  std::vector<double> targets(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t f = 0; f < kFeatures; ++f) {
      rows[r][f] = static_cast<double>(rng.bounded_u32(1000000)) * 1e-4 - 50.0;
    }
    const auto& x = rows[r];
    targets[r] = 2.0 * x[0] - x[3] + (x[7] > 10.0 ? 30.0 : 0.0) + 0.5 * x[11] * (x[13] > 0.0 ? 1.0 : -1.0) +
                 0.1 * x[17] * x[19] + static_cast<double>(rng.bounded_u32(1000)) * 0.01;
  }
  auto table = data::Table::with_options(std::move(rows), std::move(targets), 0, data::NumericBins::automatic());
  if (!table.has_value()) {
    std::printf("table build failed\n");
    std::exit(1);
  }
  return std::move(*table);
}

// Trains the forest on three threads; a failure ends the benchmark.
inline core::Model train_forest_bench_model(const data::Table& table, std::size_t n_trees) {
  training::TrainConfig config;
  config.algorithm = core::TrainAlgorithm::Rf;
  config.task = core::Task::Regression;
  config.max_depth = 8;
  config.n_trees = n_trees;
  config.physical_cores = 3;
  auto trained = training::train(table, config);
  if (!trained.has_value()) {
    std::printf("training failed: %s\n", trained.error().message().c_str());
    std::exit(1);
  }
  return std::move(*trained);
}

template <class Run>
double best_ms(int repeat, Run&& run) {
  double best = 1e300;
  for (int i = 0; i < repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
  }
  return best;
}

}  // namespace veltrane::bench
