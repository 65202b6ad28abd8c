// Times whole regression trees: a mean-criterion tree of depth 8 on 1M rows x 28 features (the
// histogram path) and a median-criterion tree of depth 8 on 100k rows (the row-list path), each on
// the calling thread and on a pool of every physical core. Both tables carry the default two
// canary rounds.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>
#include <vector>

#include "core/tree/regressor/learner.h"
#include "data/table.h"
#include "support/pool.h"
#include "support/rng.h"

namespace {

using namespace veltrane;

// Every row has this many columns, and the target formula reads columns up to index 17, so this
// must stay above 17.
constexpr std::size_t kFeatures = 28;
// Passed to Table::with_options as the canary round count for both tables, and echoed in the table
// lines of the output.
constexpr std::size_t kCanaries = 2;

// Features uniform in [0, 100); the target depends on six of them, with noise.
data::Table make_table(std::size_t n_rows) {
  // The seed is fixed and each row draws its 28 features and then one noise value in that order,
  // so the 100k-row table equals the first 100k rows of the 1M-row table.
  auto rng = support::ChaCha12Rng::seed_from_u64(11);
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(kFeatures));
  std::vector<double> targets(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t f = 0; f < kFeatures; ++f) {
      // bounded_u32(100000) gives 0..99999, and scaling by 0.001 maps it to [0, 100) in steps of
      // 0.001; for example, 99999 becomes 99.999.
      rows[r][f] = static_cast<double>(rng.bounded_u32(100000)) * 0.001;
    }
    const auto& x = rows[r];
    // The noise term bounded_u32(1000) * 0.01 lies in [0, 9.99] and is drawn only after all of the
    // row's features.
    targets[r] = 2.0 * x[0] - x[3] + (x[7] > 50.0 ? 30.0 : 0.0) + 0.5 * x[11] * (x[13] > 20.0 ? 1.0 : -1.0) +
                 0.1 * x[17] + static_cast<double>(rng.bounded_u32(1000)) * 0.01;
  }
  auto table = data::Table::with_options(std::move(rows), std::move(targets), kCanaries, data::NumericBins::automatic());
  // A failed build ends the process with status 1, so no timing is ever printed for a table that
  // does not exist.
  if (!table.has_value()) {
    std::printf("table build failed\n");
    std::exit(1);
  }
  return std::move(*table);
}

std::size_t node_count(const regressor::DecisionTreeRegressor& tree) {
  // std::get throws std::bad_variant_access unless the trained structure holds the Standard
  // alternative.
  return std::get<regressor::RegressionTreeStructure::Standard>(tree.structure.value).nodes.size();
}

void time_tree(const char* label, const data::Table& table, core::Criterion criterion, support::Pool* pool,
               int repetitions) {
  tree::DecisionTreeOptions options;
  options.max_depth = 8;
  // One strategy per binned feature; the count comes from the table, not from kFeatures.
  options.missing_value_strategies.assign(table.binned_feature_count(), core::MissingValueStrategy::Heuristic);
  // Starting at 1e300 means the first repetition always replaces it, so the printed figure is the
  // fastest run.
  double best = 1e300;
  std::size_t nodes = 0;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // Only the training call sits inside the timed window; building the options and checking the
    // result are not timed.
    auto tree = regressor::train_regressor(table, regressor::RegressionTreeKind::Cart, criterion, pool, options);
    const auto stop = std::chrono::steady_clock::now();
    if (!tree.has_value()) {
      std::printf("training failed\n");
      std::exit(1);
    }
    // The node count printed is the one from the last repetition.
    nodes = node_count(*tree);
    best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
  }
  // A null pool prints "1 thread " padded with a space, so its width matches "all cores" and the
  // columns line up.
  std::printf("%-58s %s: %10.1f ms (%zu nodes)\n", label, pool == nullptr ? "1 thread " : "all cores", best, nodes);
}

}  // namespace

int main() {
  const std::size_t cores = support::physical_core_count();
  std::shared_ptr<support::Pool> pool;
  // A pool is made only with two or more cores; if creation fails, pool stays null and every
  // all-cores row is skipped without a message.
  if (cores >= 2) {
    auto created = support::Pool::create(cores);
    if (created.has_value()) {
      pool = *created;
    }
  }
  std::printf("physical cores: %zu\n", cores);

  {
    // The table build is timed on its own, apart from any tree.
    const auto start = std::chrono::steady_clock::now();
    const data::Table table = make_table(1'000'000);
    const auto stop = std::chrono::steady_clock::now();
    std::printf("table: 1000000 rows x %zu features, %zu canary rounds (built in %.0f ms)\n", kFeatures, kCanaries,
                std::chrono::duration<double, std::milli>(stop - start).count());
    // The mean tree takes the best of 3 runs; the slower median tree below is run once.
    time_tree("mean tree, depth 8, 1M rows", table, core::Criterion::Mean, nullptr, 3);
    if (pool) {
      time_tree("mean tree, depth 8, 1M rows", table, core::Criterion::Mean, pool.get(), 3);
    }
  }
  {
    // The 1M-row table went out of scope with the block above, so only one table is alive at a
    // time.
    const data::Table table = make_table(100'000);
    std::printf("table: 100000 rows x %zu features, %zu canary rounds\n", kFeatures, kCanaries);
    time_tree("median tree, depth 8, 100k rows", table, core::Criterion::Median, nullptr, 1);
    if (pool) {
      time_tree("median tree, depth 8, 100k rows", table, core::Criterion::Median, pool.get(), 1);
    }
  }
  return 0;
}
