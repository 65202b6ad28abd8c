// Times single classification trees on 100k rows x 20 features (2 canary rounds, 3 classes, a few
// missing values): the cart builders (greedy, lookahead depth 1 and 2, beam width 4 at depth 2),
// then the multiway id3 and c45 trees and the oblivious tree, all with max_depth 6, on the calling
// thread and on a pool of 4 threads. `bench_classifier_builders deep [seconds] [threads]` instead
// finds the deepest optimal and lookahead trees that train within the given time (default 60 s) on
// the calling thread (default) or a pool of that many threads; `bench_classifier_builders one
// optimal|lookahead <depth> [threads] [repeats]` times one of those runs, best of the repeats.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/tree/classifier.h"
#include "core/tree/classifier/learner.h"
#include "data/table.h"
#include "support/pool.h"
#include "support/rng.h"

namespace {

using namespace veltrane;

constexpr std::size_t kRows = 100'000;
constexpr std::size_t kFeatures = 20;
constexpr std::size_t kCanaries = 2;
constexpr std::size_t kMaxDepth = 6;

struct Run {
  std::string name;
  core::TreeType tree_type;
  core::TreeBuilder builder;
  std::size_t lookahead_depth;
  std::size_t beam_width;
};

std::size_t tree_size(const classifier::DecisionTreeClassifier& tree) {
  if (const auto* standard = std::get_if<classifier::TreeStructure::Standard>(&tree.structure.value)) {
    return standard->nodes.size();
  }
  return std::get<classifier::TreeStructure::Oblivious>(tree.structure.value).splits.size();
}

double uniform(support::ChaCha12Rng& rng) { return static_cast<double>(rng.next_u32()) / 4294967296.0; }

}  // namespace

// Processor and wall seconds of one training call.
struct Timed {
  double processor = 0.0;
  double wall = 0.0;
  std::size_t nodes = 0;
  bool trained = false;
};

tree::DecisionTreeOptions deep_options(core::TreeBuilder builder, std::size_t depth) {
  tree::DecisionTreeOptions options;
  options.builder = builder;
  const bool grows_tree = builder == core::TreeBuilder::Optimal;
  options.max_depth = grows_tree ? depth : kMaxDepth;
  options.lookahead_depth = grows_tree ? 1 : depth;
  return options;
}

Timed time_training(const data::Table& table, const tree::DecisionTreeOptions& options, support::Pool* pool) {
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpu_start = std::clock();
  auto trained = classifier::train_classifier(table, core::TreeType::Cart, core::Criterion::Gini, pool, options);
  Timed timed;
  timed.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  timed.processor = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  timed.trained = trained.has_value();
  timed.nodes = timed.trained ? tree_size(*trained) : 0;
  return timed;
}

// The deepest tree of a deep builder that one training call finishes within `budget` seconds: the
// optimal builder by max_depth, the lookahead builder by lookahead_depth (trees of max_depth 6).
// On one thread the processor time decides, on a pool the wall time. Depths are tried upwards; a
// depth whose time, extrapolated from the last two, would exceed three budgets is not run.
int deep(const data::Table& table, double budget, support::Pool* pool) {
  struct Deep {
    const char* name;
    core::TreeBuilder builder;  // optimal grows max_depth, lookahead lookahead_depth at max_depth 6
  };
  const Deep runs[] = {{"optimal, max_depth", core::TreeBuilder::Optimal},
                       {"lookahead, lookahead_depth", core::TreeBuilder::Lookahead}};
  const std::size_t threads = pool == nullptr ? 1 : pool->thread_count();
  std::printf("deepest run within %.0f s of %s time, %zu thread(s) (cart, gini)\n", budget,
              pool == nullptr ? "processor" : "wall", threads);
  for (const Deep& run : runs) {
    std::size_t reached = 0;
    double previous = 0.0;
    double last = 0.0;
    for (std::size_t depth = 1; depth <= 12; ++depth) {
      if (depth > 2 && previous > 0.0 && last * (last / previous) > 3.0 * budget) {
        std::printf("%-28s %2zu: not run (about %.0f s from the last two)\n", run.name, depth,
                    last * (last / previous));
        break;
      }
      const Timed timed = time_training(table, deep_options(run.builder, depth), pool);
      if (!timed.trained) {
        std::printf("%s: training failed\n", run.name);
        return 1;
      }
      // On a shared machine the processor time is the steadier figure; on one thread it decides.
      const double seconds = pool == nullptr ? timed.processor : timed.wall;
      std::printf("%-28s %2zu: %9.2f s processor time (%9.2f s wall), %zu nodes\n", run.name, depth,
                  timed.processor, timed.wall, timed.nodes);
      std::fflush(stdout);
      previous = last;
      last = seconds;
      if (seconds > budget) {
        break;
      }
      reached = depth;
    }
    std::printf("%-28s reached within %.0f s: %zu\n", run.name, budget, reached);
  }
  return 0;
}

int main(int argc, char** argv) {
  // Features: 12 continuous, 5 with 6 distinct values, 3 binary; features 0 and 12 miss 2% of
  // their values. The class depends on features 0, 1, 12 and 17, with 10% label noise.
  auto rng = support::ChaCha12Rng::seed_from_u64(11);
  std::vector<std::vector<double>> rows(kRows, std::vector<double>(kFeatures));
  std::vector<double> targets(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    std::vector<double>& row = rows[r];
    for (std::size_t f = 0; f < 12; ++f) {
      row[f] = uniform(rng) * 10.0;
    }
    for (std::size_t f = 12; f < 17; ++f) {
      row[f] = static_cast<double>(rng.bounded_u32(6));
    }
    for (std::size_t f = 17; f < kFeatures; ++f) {
      row[f] = static_cast<double>(rng.bounded_u32(2));
    }
    const double signal = row[0] + 0.5 * row[1] + row[12] + 3.0 * row[17];
    std::size_t label = signal < 8.0 ? 0 : (signal < 13.0 ? 1 : 2);
    if (rng.bounded_u32(10) == 0) {
      label = rng.bounded_u32(3);
    }
    targets[r] = static_cast<double>(label);
    if (rng.bounded_u32(50) == 0) {
      row[0] = std::nan("");
    }
    if (rng.bounded_u32(50) == 0) {
      row[12] = std::nan("");
    }
  }
  auto built =
      data::Table::with_options(std::move(rows), std::move(targets), kCanaries, data::NumericBins::automatic());
  if (!built.has_value()) {
    std::printf("table build failed\n");
    return 1;
  }
  const data::Table& table = *built;
  const auto pool_of = [](int threads) -> std::shared_ptr<support::Pool> {
    if (threads < 2) {
      return nullptr;
    }
    auto created = support::Pool::create(static_cast<std::size_t>(threads));
    return created.has_value() ? *created : nullptr;
  };
  if (argc > 1 && std::string(argv[1]) == "deep") {
    const std::shared_ptr<support::Pool> deep_pool = pool_of(argc > 3 ? std::atoi(argv[3]) : 1);
    return deep(table, argc > 2 ? std::strtod(argv[2], nullptr) : 60.0, deep_pool.get());
  }
  if (argc > 3 && std::string(argv[1]) == "one") {
    const bool optimal = std::string(argv[2]) == "optimal";
    const std::size_t depth = static_cast<std::size_t>(std::atoi(argv[3]));
    const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
    const int repeats = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
    const std::shared_ptr<support::Pool> one_pool = pool_of(threads);
    Timed best;
    for (int r = 0; r < repeats; ++r) {
      const Timed timed = time_training(
          table, deep_options(optimal ? core::TreeBuilder::Optimal : core::TreeBuilder::Lookahead, depth),
          one_pool.get());
      if (!timed.trained) {
        std::printf("training failed\n");
        return 1;
      }
      if (r == 0 || timed.processor < best.processor) {
        best = timed;
      }
    }
    std::printf("%s depth %zu, %d thread(s): %.2f s processor time (%.2f s wall), %zu nodes, best of %d\n",
                optimal ? "optimal" : "lookahead", depth, threads, best.processor, best.wall, best.nodes, repeats);
    return 0;
  }

  auto pool = support::Pool::create(4);
  if (!pool.has_value()) {
    std::printf("pool failed: %s\n", pool.error().c_str());
    return 1;
  }

  const std::vector<Run> runs = {
      {"cart greedy", core::TreeType::Cart, core::TreeBuilder::Greedy, 1, 4},
      {"cart lookahead depth 1", core::TreeType::Cart, core::TreeBuilder::Lookahead, 1, 4},
      {"cart lookahead depth 2", core::TreeType::Cart, core::TreeBuilder::Lookahead, 2, 4},
      {"cart beam width 4 depth 2", core::TreeType::Cart, core::TreeBuilder::Beam, 2, 4},
      {"id3 greedy", core::TreeType::Id3, core::TreeBuilder::Greedy, 1, 4},
      {"c45 greedy", core::TreeType::C45, core::TreeBuilder::Greedy, 1, 4},
      {"oblivious greedy", core::TreeType::Oblivious, core::TreeBuilder::Greedy, 1, 4},
      {"oblivious lookahead depth 2", core::TreeType::Oblivious, core::TreeBuilder::Lookahead, 2, 4},
  };
  std::printf("%zu rows x %zu features, %zu canary rounds, max_depth %zu\n", kRows, kFeatures, kCanaries, kMaxDepth);
  std::printf("%-30s %12s %12s %8s\n", "tree", "1 thread ms", "4 threads ms", "size");
  for (const Run& run : runs) {
    tree::DecisionTreeOptions options;
    options.max_depth = kMaxDepth;
    options.builder = run.builder;
    options.lookahead_depth = run.lookahead_depth;
    options.beam_width = run.beam_width;
    const core::Criterion criterion =
        run.tree_type == core::TreeType::Id3 || run.tree_type == core::TreeType::C45 ? core::Criterion::Entropy
                                                                                      : core::Criterion::Gini;
    double milliseconds[2] = {0.0, 0.0};
    std::size_t size = 0;
    support::Pool* pools[2] = {nullptr, pool->get()};
    for (int p = 0; p < 2; ++p) {
      const auto start = std::chrono::steady_clock::now();
      auto tree = classifier::train_classifier(table, run.tree_type, criterion, pools[p], options);
      const auto stop = std::chrono::steady_clock::now();
      if (!tree.has_value()) {
        std::printf("%s: training failed\n", run.name.c_str());
        return 1;
      }
      milliseconds[p] = std::chrono::duration<double, std::milli>(stop - start).count();
      size = tree_size(*tree);
    }
    std::printf("%-30s %12.1f %12.1f %8zu\n", run.name.c_str(), milliseconds[0], milliseconds[1], size);
  }
  std::printf("size: nodes of a node tree, levels of an oblivious tree\n");
  return 0;
}
