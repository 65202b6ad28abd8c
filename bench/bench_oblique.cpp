// Times one oblique tree (classification, gini; regression, mean) of depth 6 on rows x 20 features
// with 2 canary rounds, on the calling thread and on a pool of 8 threads, with the wall time and the
// processor time of each. Usage:
//   bench_oblique [rows] [classification|regression|both] [serial|pool|both]
// (both tasks and both runs when an argument is absent).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <memory>
#include <vector>

#include "core/tree/classifier/learner.h"
#include "core/tree/regressor/learner.h"
#include "data/table.h"
#include "support/pool.h"
#include "support/rng.h"

namespace {

using namespace veltrane;

constexpr std::size_t kFeatures = 20;

data::Table make_table(std::size_t n_rows, bool classification) {
  auto rng = support::ChaCha12Rng::seed_from_u64(5);
  // bounded_u32(2^20) gives 0 to 2^20 - 1. Dividing by 2^19 and subtracting 1 maps that into [-1,
  // 1): a draw of 2^19 gives 0.0.
  const auto uniform = [&] { return static_cast<double>(rng.bounded_u32(1u << 20)) / (1 << 19) - 1.0; };
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(kFeatures));
  std::vector<double> targets(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (double& value : rows[r]) {
      value = uniform();
    }
    const auto& x = rows[r];
    // The score combines three linear terms, the product x3 * x4 and noise of at most ±0.3;
    // features 5 to 19 do not enter it. For classification the label is 1 when the score is
    // positive.
    const double score = x[0] + 0.8 * x[1] - 0.6 * x[2] + x[3] * x[4] + 0.3 * uniform();
    targets[r] = classification ? (score > 0.0 ? 1.0 : 0.0) : score;
  }
  // A failed table build ends the process with exit code 1, so every caller always receives a
  // table.
  auto table = data::Table::with_options(std::move(rows), std::move(targets), 2, data::NumericBins::automatic());
  if (!table.has_value()) {
    std::printf("table build failed\n");
    std::exit(1);
  }
  return std::move(*table);
}

// Times a single call of train with the given pool, where nullptr means the calling thread. Any
// failure of train exits the process.
template <class Train>
void time_run(const char* label, std::size_t rows, support::Pool* pool, Train&& train) {
  const auto start = std::chrono::steady_clock::now();
  // std::clock counts processor time across all threads of the process, so on the pool this figure
  // can exceed the wall time.
  const std::clock_t cpu_start = std::clock();
  if (!train(pool)) {
    std::printf("training failed\n");
    std::exit(1);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  // On a shared machine the processor time of the serial run is the steadier figure.
  std::printf("%-16s %zu rows, %s: %8.3f s (processor time %8.3f s)\n", label, rows,
              pool == nullptr ? "1 thread " : "8 threads", seconds, cpu);
  // Flushing prints each result as soon as its run ends, even if a later run fails.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // The row count defaults to 5000; a non-numeric argument makes strtoull return 0.
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
  const char* only = argc > 2 ? argv[2] : "both";
  // Any word other than classification, regression or both enables neither task.
  const bool classify = std::strcmp(only, "classification") == 0 || std::strcmp(only, "both") == 0;
  const bool regress = std::strcmp(only, "regression") == 0 || std::strcmp(only, "both") == 0;
  const char* runs = argc > 3 ? argv[3] : "both";
  // The pool is created even when only the serial run is requested.
  auto created = support::Pool::create(8);
  if (!created.has_value()) {
    std::printf("pool: %s\n", created.error().c_str());
    return 1;
  }
  const std::shared_ptr<support::Pool> pool = *created;
  std::vector<support::Pool*> pools;
  // nullptr stands for the serial run. For any value of runs other than pool or serial, both runs
  // are timed, with the serial one first.
  if (std::strcmp(runs, "pool") != 0) {
    pools.push_back(nullptr);
  }
  if (std::strcmp(runs, "serial") != 0) {
    pools.push_back(pool.get());
  }
  tree::DecisionTreeOptions options;
  options.max_depth = 6;
  options.split_strategy = core::SplitStrategy::Oblique;
  if (classify) {
    const data::Table table = make_table(rows, true);
    // This gives one Heuristic entry per binned feature; options is shared by both tasks, so the
    // regression run keeps this setting as well.
    options.missing_value_strategies.assign(table.binned_feature_count(), core::MissingValueStrategy::Heuristic);
    for (support::Pool* p : pools) {
      time_run("classification", rows, p, [&](support::Pool* q) {
        return classifier::train_classifier(table, core::TreeType::Cart, core::Criterion::Gini, q, options)
            .has_value();
      });
    }
  }
  if (regress) {
    const data::Table table = make_table(rows, false);
    for (support::Pool* p : pools) {
      time_run("regression", rows, p, [&](support::Pool* q) {
        return regressor::train_regressor(table, regressor::RegressionTreeKind::Cart, core::Criterion::Mean, q,
                                          options)
            .has_value();
      });
    }
  }
  return 0;
}
