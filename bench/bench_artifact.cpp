// Where the time of loading a compiled artifact goes, for a random forest of N regression trees of
// depth 8 (default 1000) trained on 20000 rows x 28 features: writing the artifact, reading its
// payload (the IR and the stored runtime; the runtime alone beside it), rebuilding the model from the IR, checking the stored
// runtime against it, the whole load, and the first prediction of one row after it.
//
//     bench_artifact [--trees N] [--repeat R]
//
// Each figure is the best of R runs. bench/bench_artifact.py sets the whole load beside the peers.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/artifact/compiled_artifact.h"
#include "core/artifact/stored_runtime.h"
#include "core/ir/model_from_ir.h"
#include "core/ir/reader.h"
#include "core/ir/writer.h"
#include "core/runtime/optimized_model.h"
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
  int repeat = 3;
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
  auto trained = core::train(table, config);
  if (!trained.has_value()) {
    std::printf("training failed: %s\n", trained.error().message().c_str());
    return 1;
  }
  auto optimized = trained->optimize_inference_with_missing_features(1, std::nullopt);
  if (!optimized.has_value()) return 1;

  std::vector<std::uint8_t> bytes;
  const double write_ms = best_ms(repeat, [&] { bytes = *optimized->serialize_compiled(); });
  artifact::CompiledArtifactPayload payload;
  const double read_ms = best_ms(repeat, [&] { payload = *artifact::read_compiled_artifact(bytes); });
  support::CborWriter runtime_writer;
  ir::serialize(payload.runtime, runtime_writer);
  const std::vector<std::uint8_t> runtime_bytes = runtime_writer.take();
  const double runtime_ms =
      best_ms(repeat, [&] { (void)ir::read_cbor<runtime::OptimizedRuntime>(runtime_bytes).value(); });
  std::optional<core::Model> model;
  const double rebuild_ms = best_ms(repeat, [&] {
    artifact::CompiledArtifactPayload copy = *artifact::read_compiled_artifact(bytes);
    model.emplace(*ir::model_from_ir(std::move(copy.semantic_ir)));
  }) - read_ms;
  const std::vector<std::size_t> projection =
      artifact::feature_projection_or_identity(payload.feature_projection, model->num_features());
  const double check_ms = best_ms(repeat, [&] { (void)artifact::check_stored_runtime(payload.runtime, *model, projection); });
  const double load_ms = best_ms(repeat, [&] { (void)runtime::OptimizedModel::deserialize_compiled(bytes, 1); });
  const std::vector<std::vector<double>> row{std::vector<double>(kFeatures, 1.0)};
  const double first_ms = best_ms(repeat, [&] {
    auto loaded = runtime::OptimizedModel::deserialize_compiled(bytes, 1);
    (void)loaded->predict_rows(row);
  });
  std::printf("random forest of %zu regression trees of depth 8: artifact of %.2f MB\n", n_trees,
              static_cast<double>(bytes.size()) / 1e6);
  std::printf("%28s %10.2f ms\n", "write", write_ms);
  std::printf("%28s %10.2f ms\n", "read payload (IR + runtime)", read_ms);
  std::printf("%28s %10.2f ms  (%.2f MB)\n", "of which the runtime", runtime_ms,
              static_cast<double>(runtime_bytes.size()) / 1e6);
  std::printf("%28s %10.2f ms\n", "rebuild model from IR", rebuild_ms);
  std::printf("%28s %10.2f ms\n", "check stored runtime", check_ms);
  std::printf("%28s %10.2f ms\n", "whole load", load_ms);
  std::printf("%28s %10.2f ms\n", "load + first prediction", first_ms);
  return 0;
}
