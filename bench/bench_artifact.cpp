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
#include "core/artifact/optimized_model_artifact.h"
#include "core/artifact/stored_runtime.h"
#include "core/ir/reader.h"
#include "core/ir/writer.h"
#include "core/package/model_from_ir.h"
#include "core/runtime/optimized_model.h"
#include "core/training/training.h"
#include "data/table.h"
#include "forest_fixture.h"
#include "support/cbor_writer.h"

using namespace veltrane;
using bench::best_ms;

int main(int argc, char** argv) {
  const bench::ForestBenchArgs args = bench::parse_forest_bench_args(argc, argv, 3);
  const int repeat = args.repeat;
  const data::Table table = bench::make_forest_bench_table();
  const core::Model trained = bench::train_forest_bench_model(table, args.n_trees);
  auto optimized = runtime::OptimizedModel::create(trained.clone(), 1, std::nullopt);
  if (!optimized.has_value()) return 1;

  std::vector<std::uint8_t> bytes;
  const double write_ms = best_ms(repeat, [&] { bytes = *artifact::serialize_compiled(*optimized); });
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
    model.emplace(*package::model_from_ir(std::move(copy.semantic_ir)));
  }) - read_ms;
  const std::vector<std::size_t> projection =
      artifact::feature_projection_or_identity(payload.feature_projection, model->num_features());
  const double check_ms = best_ms(repeat, [&] { (void)artifact::check_stored_runtime(payload.runtime, *model, projection); });
  const double load_ms = best_ms(repeat, [&] { (void)artifact::deserialize_compiled(bytes, 1); });
  const std::vector<std::vector<double>> row{std::vector<double>(table.n_features(), 1.0)};
  const double first_ms = best_ms(repeat, [&] {
    auto loaded = artifact::deserialize_compiled(bytes, 1);
    (void)loaded->predict_rows(row);
  });
  std::printf("random forest of %zu regression trees of depth 8: artifact of %.2f MB\n", args.n_trees,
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
