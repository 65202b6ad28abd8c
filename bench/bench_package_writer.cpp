// Times writing the model package of a random forest of 1000 regression trees of depth 8,
// trained on 20000 rows x 28 features: converting the model into its package, writing the package
// as compact JSON, pretty JSON and CBOR, and the model's own compact text (conversion and writing).
//
//     bench_package_writer [--trees N] [--repeat R]
//
// Each figure is the best of R runs. Lines starting with "RESULT" are read by
// bench/bench_package_writer.py, which sets them beside the peers' model dumps.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/ir/model_to_ir.h"
#include "core/ir/writer.h"
#include "core/model.h"
#include "core/training.h"
#include "data/table.h"
#include "support/cbor_writer.h"
#include "support/rng.h"

namespace {

using namespace veltrane;

constexpr std::size_t kRows = 20000;
constexpr std::size_t kFeatures = 28;

data::Table make_table() {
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

}  // namespace

int main(int argc, char** argv) {
  std::size_t n_trees = 1000;
  int repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--trees") == 0) n_trees = static_cast<std::size_t>(std::atol(argv[i + 1]));
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
  }

  const data::Table table = make_table();
  core::TrainConfig config;
  config.algorithm = core::TrainAlgorithm::Rf;
  config.task = core::Task::Regression;
  config.max_depth = 8;
  config.n_trees = n_trees;
  config.physical_cores = 3;
  const auto train_start = std::chrono::steady_clock::now();
  auto trained = core::train(table, config);
  const auto train_stop = std::chrono::steady_clock::now();
  if (!trained.has_value()) {
    std::printf("training failed: %s\n", trained.error().message().c_str());
    return 1;
  }
  const core::Model& model = *trained;

  ir::ModelPackageIr package;
  const double convert_ms = best_ms(repeat, [&] { package = ir::model_to_ir(model); });
  std::size_t nodes = 0;
  for (const ir::TreeDefinition& tree : package.model.trees) {
    nodes += std::get<ir::TreeDefinition::NodeTree>(tree.value).nodes.size();
  }
  std::printf("random forest, %zu regression trees of depth 8, %zu nodes in all (trained in %.1f s)\n",
              package.model.trees.size(), nodes, std::chrono::duration<double>(train_stop - train_start).count());

  std::size_t compact_bytes = 0;
  std::size_t pretty_bytes = 0;
  std::size_t cbor_bytes = 0;
  const double compact_ms = best_ms(repeat, [&] { compact_bytes = ir::write_ir_json(package).value().size(); });
  const double pretty_ms = best_ms(repeat, [&] { pretty_bytes = ir::write_ir_json_pretty(package).value().size(); });
  const double cbor_ms = best_ms(repeat, [&] {
    support::CborWriter writer;
    ir::serialize(package, writer);
    cbor_bytes = writer.bytes().size();
  });
  std::size_t model_bytes = 0;
  const double model_ms = best_ms(repeat, [&] { model_bytes = model.to_ir_json().value().size(); });
  std::printf("RESULT veltrane model-to-package %.3f 0\n", convert_ms);
  std::printf("RESULT veltrane Model::to_ir_json %.3f %zu\n", model_ms, model_bytes);
  std::printf("RESULT veltrane compact-json %.3f %zu\n", compact_ms, compact_bytes);
  std::printf("RESULT veltrane pretty-json %.3f %zu\n", pretty_ms, pretty_bytes);
  std::printf("RESULT veltrane cbor %.3f %zu\n", cbor_ms, cbor_bytes);
  return 0;
}
