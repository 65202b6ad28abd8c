// Times gradient boosting through the training entry: binary classification on synthetic rows
// x 28 features, 100 stages of depth 6 and of depth 8, with no canaries and with the default two,
// on one thread and on every physical core, with the held-out accuracy beside each time.
//
//   bench_boosting [rows] [stages] [threads] [depth canaries]
//
// Defaults: 1,000,000 rows, 100 stages, every physical core (and one thread). With a depth and a
// canary count, only that configuration runs, on the given threads alone (for profiling).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/model/prediction.h"
#include "core/training/training.h"
#include "data/table.h"
#include "support/pool.h"
#include "support/rng.h"

namespace {

using namespace veltrane;

constexpr std::size_t kFeatures = 28;

double normal(support::ChaCha12Rng& rng) {
  // Box-Muller on two uniform draws in (0, 1].
  const double u1 = (static_cast<double>(rng.next_u64() >> 11) + 1.0) * 0x1.0p-53;
  const double u2 = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

struct Rows {
  std::vector<std::vector<double>> x;
  std::vector<double> y;
};

// The same signal as the Python benchmark: interactions, a sine, a square and a linear part.
Rows synthetic(std::size_t n_rows, std::uint64_t seed) {
  auto rng = support::ChaCha12Rng::seed_from_u64(seed);
  Rows rows{std::vector<std::vector<double>>(n_rows, std::vector<double>(kFeatures)), std::vector<double>(n_rows)};
  for (std::size_t r = 0; r < n_rows; ++r) {
    auto& x = rows.x[r];
    for (double& v : x) {
      v = normal(rng);
    }
    double signal = x[0] * x[1] + std::sin(2.0 * x[2]) + x[3] - 0.5 * x[4] * x[4];
    for (std::size_t f = 5; f < 10; ++f) {
      signal += 0.3 * x[f];
    }
    rows.y[r] = signal + 0.5 * normal(rng) > 0.0 ? 1.0 : 0.0;
  }
  return rows;
}

data::Table make_table(const Rows& rows, std::size_t canaries) {
  auto table = data::Table::with_options(rows.x, rows.y, canaries, data::NumericBins::automatic());
  if (!table.has_value()) {
    std::printf("table build failed\n");
    std::exit(1);
  }
  return std::move(*table);
}

void run(const data::Table& table, const Rows& test, std::size_t depth, std::size_t stages, std::size_t threads,
         std::size_t canaries) {
  training::TrainConfig config;
  config.algorithm = core::TrainAlgorithm::Gbm;
  config.task = core::Task::Classification;
  config.max_depth = depth;
  config.n_trees = stages;
  config.physical_cores = threads;
  config.max_features = core::MaxFeatures::all();
  const auto start = std::chrono::steady_clock::now();
  auto model = training::train(table, config);
  const auto stop = std::chrono::steady_clock::now();
  if (!model.has_value()) {
    std::printf("training failed: %s\n", model.error().message().c_str());
    std::exit(1);
  }
  auto predicted =
      core::predict(*model, core::PredictionKind::Values, core::PredictionInput{core::PredictionInput::Rows{test.x}});
  std::size_t correct = 0;
  for (std::size_t r = 0; r < test.y.size(); ++r) {
    correct += predicted->values[r] == test.y[r] ? 1u : 0u;
  }
  std::printf("depth %zu, canaries %zu, %zu thread(s): %8.2f s, %3llu stages, held-out accuracy %.4f\n", depth,
              canaries, threads, std::chrono::duration<double>(stop - start).count(),
              static_cast<unsigned long long>(model->n_trees().value_or(0)),
              static_cast<double>(correct) / static_cast<double>(test.y.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  const std::size_t stages = argc > 2 ? std::stoul(argv[2]) : 100;
  const std::size_t cores = argc > 3 ? std::stoul(argv[3]) : support::physical_core_count();
  const Rows train = synthetic(n_rows, 1);
  const Rows test = synthetic(std::max<std::size_t>(n_rows / 5, 1), 2);
  std::printf("%zu x %zu training rows, %zu held-out rows, every feature a candidate at every node\n", n_rows,
              kFeatures, test.y.size());
  if (argc > 5) {
    const data::Table table = make_table(train, std::stoul(argv[5]));
    run(table, test, std::stoul(argv[4]), stages, cores, std::stoul(argv[5]));
    return 0;
  }
  for (const std::size_t canaries : {std::size_t{0}, std::size_t{2}}) {
    const data::Table table = make_table(train, canaries);
    for (const std::size_t depth : {std::size_t{6}, std::size_t{8}}) {
      for (const std::size_t threads : {cores, std::size_t{1}}) {
        run(table, test, depth, stages, threads, canaries);
        if (cores == 1) {
          break;
        }
      }
    }
  }
  return 0;
}
