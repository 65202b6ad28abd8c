// Times one depth-8 tree (classification, gini; regression, mean) on an already built table of 1M
// rows x 28 features without canaries, serially and on pools of 2, 4 and 8 threads, then the same
// on 100k rows x 20 features, where handing work to the threads weighs most; the best wall time
// and the best processor time of the repetitions. Usage:
//   bench_tree_training [rows] [repetitions] [thread counts, e.g. 1,4,8] [classification|regression]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/tree/classifier/learner.h"
#include "core/tree/regressor/learner.h"
#include "data/table.h"
#include "support/pool.h"
#include "support/rng.h"

namespace {

using namespace veltrane;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Features uniform in [-1, 1) with 2^20 steps; the target mixes a few of them, with noise.
data::Table make_table(std::size_t n_rows, std::size_t n_features, bool classification) {
  auto rng = support::ChaCha12Rng::seed_from_u64(7);
  // bounded_u32(2^20) divided by 2^19 lies in [0, 2), and subtracting 1 shifts it to [-1, 1) in
  // steps of 2^-19; for example, 0 gives -1.0 and 2^20 - 1 gives 1 - 2^-19.
  const auto uniform = [&] { return static_cast<double>(rng.bounded_u32(1u << 20)) / (1 << 19) - 1.0; };
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(n_features));
  std::vector<double> targets(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (double& value : rows[r]) {
      value = uniform();
    }
    const auto& x = rows[r];
    // The score reads features 0 to 4, so n_features must be at least 5; the noise call comes
    // after the row's features, so each row draws n_features + 1 values.
    const double score = x[0] * x[1] + std::sin(2.0 * x[2]) + x[3] - 0.5 * x[4] * x[4] + 0.4 * uniform();
    // Classification labels are 1.0 when the score exceeds 0.1 and 0.0 otherwise; regression keeps
    // the raw score.
    targets[r] = classification ? (score > 0.1 ? 1.0 : 0.0) : score;
  }
  // Zero canary rounds.
  auto table = data::Table::with_options(std::move(rows), std::move(targets), 0, data::NumericBins::automatic());
  if (!table.has_value()) {
    std::printf("table build failed\n");
    std::exit(1);
  }
  return std::move(*table);
}

template <class Train>
void time_runs(const char* label, std::size_t threads, int repetitions, Train&& train) {
  // The pool is created before the loop, so thread startup is never timed; a count below 2,
  // including 0, leaves it null and trains serially.
  std::shared_ptr<support::Pool> pool;
  if (threads >= 2) {
    auto created = support::Pool::create(threads);
    if (!created.has_value()) {
      std::printf("pool: %s\n", created.error().c_str());
      std::exit(1);
    }
    pool = *created;
  }
  double best = 1e300;
  double best_cpu = 1e300;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // std::clock counts processor time for the whole process, so work done on pool threads adds to
    // it.
    const std::clock_t cpu_start = std::clock();
    if (!train(pool.get())) {
      std::printf("training failed\n");
      std::exit(1);
    }
    best = std::min(best, seconds_since(start));
    // Wall and processor minima are kept separately and may come from different repetitions.
    best_cpu = std::min(best_cpu, static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
  }
  // On a shared machine the processor time (all threads together) is the steadier figure.
  std::printf("%-44s %zu thread%s: %8.3f s (processor time %8.3f s)\n", label, threads, threads == 1 ? " " : "s",
              best, best_cpu);
  // Flushing after each line makes results appear as they are produced, even when stdout is piped.
  std::fflush(stdout);
}

struct Selection {
  std::vector<std::size_t> threads{1, 2, 4, 8};
  bool classification = true;
  bool regression = true;
};

void run(std::size_t rows, std::size_t features, int repetitions, const Selection& selection) {
  tree::DecisionTreeOptions options;
  options.max_depth = 8;
  const std::string size = std::to_string(rows) + " x " + std::to_string(features);
  if (selection.classification) {
    const data::Table table = make_table(rows, features, true);
    // The strategies are sized from the classification table's binned feature count, and this
    // options object is still in scope in the regression branch.
    options.missing_value_strategies.assign(table.binned_feature_count(), core::MissingValueStrategy::Heuristic);
    const std::string label = "classification, " + size;
    for (const std::size_t threads : selection.threads) {
      // The lambda returns only whether training succeeded; the trained model is dropped.
      time_runs(label.c_str(), threads, repetitions, [&](support::Pool* pool) {
        return classifier::train_classifier(table, core::TreeType::Cart, core::Criterion::Gini, pool, options)
            .has_value();
      });
    }
  }
  if (selection.regression) {
    const data::Table table = make_table(rows, features, false);
    const std::string label = "regression, " + size;
    for (const std::size_t threads : selection.threads) {
      time_runs(label.c_str(), threads, repetitions, [&](support::Pool* pool) {
        return regressor::train_regressor(table, regressor::RegressionTreeKind::Cart, core::Criterion::Mean, pool,
                                          options)
            .has_value();
      });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // strtoull returns 0 for a non-numeric argument, and atoi below does the same for the repetition
  // count.
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
  Selection selection;
  if (argc > 3) {
    selection.threads.clear();
    const std::string list = argv[3];
    for (std::size_t at = 0; at < list.size();) {
      // Tracing "1,4,8": at=0 finds the comma at 1 and reads "1"; at=2 finds it at 3 and reads
      // "4"; at=4, find returns npos, which is clamped to the length 5, and "8" is read; at
      // becomes 6 and the loop ends. An empty entry such as the middle of "1,,4" reads 0, which
      // runs serially.
      const std::size_t comma = std::min(list.find(',', at), list.size());
      selection.threads.push_back(std::strtoull(list.substr(at, comma - at).c_str(), nullptr, 10));
      at = comma + 1;
    }
  }
  if (argc > 4) {
    // Any word other than the two names turns off both tasks, so nothing is timed.
    selection.classification = std::string(argv[4]) == "classification";
    selection.regression = std::string(argv[4]) == "regression";
  }
  run(rows, 28, repetitions, selection);
  // The smaller case uses a tenth of the rows, 20 features and three times the repetitions; with
  // the defaults that is 100000 rows and 9 runs.
  run(rows / 10, 20, repetitions * 3, selection);
  return 0;
}
