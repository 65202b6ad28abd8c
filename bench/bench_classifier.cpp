// Times one classification tree of depth 8 (cart, gini, greedy) on 1M rows x 28 numeric features,
// with 0 and 2 canary rounds, on the calling thread and on a pool of every physical core.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/tree/classifier.h"
#include "core/tree/classifier/learner.h"
#include "data/table.h"
#include "support/pool.h"
#include "support/rng.h"

namespace {

using namespace veltrane;

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kFeatures = 28;
// Each setting trains this many times. The least wall time is printed, and the node count comes
// from the last run.
constexpr int kRepetitions = 3;

// Uses steady_clock, so the result is elapsed wall time since start, unaffected by changes to the
// system clock.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Uniform in [-1, 1) with 2^20 steps.
double uniform(support::ChaCha12Rng& rng) { return static_cast<double>(rng.bounded_u32(1u << 20)) / (1 << 19) - 1.0; }

// Reads the Standard alternative of the tree's structure variant. std::get throws
// std::bad_variant_access if the trained tree holds a different alternative.
std::size_t node_count(const classifier::DecisionTreeClassifier& tree) {
  return std::get<classifier::TreeStructure::Standard>(tree.structure.value).nodes.size();
}

}  // namespace

int main() {
  // A fixed seed, so every run of the benchmark trains on identical rows and labels.
  auto rng = support::ChaCha12Rng::seed_from_u64(2024);
  std::vector<std::vector<double>> rows(kRows, std::vector<double>(kFeatures));
  std::vector<double> targets(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    std::vector<double>& row = rows[r];
    for (std::size_t f = 0; f < kFeatures; ++f) {
      row[f] = uniform(rng);
    }
    // A non-linear class boundary over a few features, with label noise.
    const double score = row[0] + row[1] * row[2] - 0.5 * row[3] + 0.3 * row[4] * row[4] + 0.4 * uniform(rng);
    // The noise term is 0.4 times a draw in [-1, 1). A row scoring 0.3 before noise is labelled 1
    // unless the draw is below -0.5, which is about a quarter of draws.
    targets[r] = score > 0.1 ? 1.0 : 0.0;
  }

  const std::size_t cores = support::physical_core_count();
  std::shared_ptr<support::Pool> pool;
  // With fewer than two physical cores no pool is made, and `pool` stays null.
  if (cores >= 2) {
    auto created = support::Pool::create(cores);
    if (!created.has_value()) {
      std::printf("pool creation failed: %s\n", created.error().c_str());
      return 1;
    }
    pool = *created;
  }

  tree::DecisionTreeOptions options;
  options.max_depth = 8;
  std::printf("classifier: %zu rows x %zu numeric features, cart, gini, greedy, max_depth %zu; best of %d runs\n",
              kRows, kFeatures, options.max_depth, kRepetitions);

  for (const std::size_t canaries : {std::size_t{0}, std::size_t{2}}) {
    const auto build_start = std::chrono::steady_clock::now();
    // The table is rebuilt for each canary count, because canaries are a table option. Its build
    // time is printed apart from the training times.
    auto built = data::Table::with_options(rows, targets, canaries, data::NumericBins::automatic());
    if (!built.has_value()) {
      std::printf("table build failed\n");
      return 1;
    }
    const data::Table& table = *built;
    std::printf("canaries %zu: table built in %.2f s (%zu binned columns, bin cap %u)\n", canaries,
                seconds_since(build_start), table.binned_feature_count(),
                static_cast<unsigned>(table.numeric_bin_cap()));
    // One strategy per binned column of this table. It is reassigned after every rebuild so its
    // length follows that table's column count.
    options.missing_value_strategies.assign(table.binned_feature_count(), core::MissingValueStrategy::Heuristic);

    struct Setting {
      const char* name;
      support::Pool* pool;
    };
    // The first entry is null by design. The second is null only when no pool was created above.
    const Setting settings[] = {{"null pool (1 thread)", nullptr}, {"pool", pool.get()}};
    for (const Setting& setting : settings) {
      // A null pool under a name starting with 'p' can only be the second entry, so on one core
      // only the single-thread run happens.
      if (setting.pool == nullptr && setting.name[0] == 'p') {
        continue;  // a single-core machine has no pool
      }
      // Starts far above any real time, so the first repetition always replaces it.
      double best = 1e300;
      std::size_t nodes = 0;
      for (int i = 0; i < kRepetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto tree = classifier::train_classifier(table, core::TreeType::Cart, core::Criterion::Gini, setting.pool,
                                                 options);
        best = std::min(best, seconds_since(start));
        if (!tree.has_value()) {
          std::printf("training failed\n");
          return 1;
        }
        nodes = node_count(*tree);
      }
      // A null pool means training ran on the calling thread, so one thread is printed.
      std::printf("  %-22s %zu threads: %8.3f s  (%zu nodes)\n", setting.name,
                  setting.pool == nullptr ? std::size_t{1} : setting.pool->thread_count(), best, nodes);
    }
  }
  return 0;
}
