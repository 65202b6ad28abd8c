// Where the time of loading a saved model goes, for any model package (JSON text) and compiled
// artifact on disk, such as those bench/bench_loading.py trains: the package read into its records,
// the model rebuilt from them, and the whole `Model::deserialize`; the artifact's payload read (the
// package and the stored runtime), the model rebuilt, the stored runtime checked, the executor made,
// and the whole `OptimizedModel::deserialize_compiled`; beside the payload, its package (CBOR) and
// its stored runtime read alone, the search of both for a number a model may not hold (which the
// payload's read makes only when its input holds a NaN or an infinity), and the package read and
// rebuilt into a model; and apart, what freeing each thing a load makes costs: the package's
// records, the rebuilt model, the stored runtime and the whole loaded model. The times per node
// count every node of the model's trees.
//
//     bench_loading [--package FILE.json] [--artifact FILE] [--repeat R]
//
// Each figure is the best of R runs (default 20); a large R makes it a loop to profile.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/artifact/compiled_artifact.h"
#include "core/artifact/optimized_model_artifact.h"
#include "core/artifact/stored_runtime.h"
#include "core/ir/package_reader.h"
#include "core/ir/reader.h"
#include "core/ir/writer.h"
#include "core/model/model.h"
#include "core/package/model_from_ir.h"
#include "core/runtime/executor.h"
#include "core/runtime/optimized_model.h"
#include "forest_fixture.h"
#include "support/cbor_cursor.h"
#include "support/cbor_writer.h"

using namespace veltrane;
using bench::best_ms;

namespace {

std::optional<std::string> file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t g_nodes = 0;  // of the model being timed, for the times per node

void line(const char* what, double ms, std::size_t bytes) {
  std::printf("%-40s %9.3f ms  %8.1f MB/s", what, ms, static_cast<double>(bytes) / 1e3 / ms);
  if (g_nodes != 0) std::printf("  %7.1f ns/node", ms * 1e6 / static_cast<double>(g_nodes));
  std::printf("\n");
}

// Every node of every tree of the package: branches and leaves (an oblivious tree's levels and leaves).
std::size_t node_count(const ir::ModelPackageIr& package) {
  std::size_t nodes = 0;
  for (const ir::TreeDefinition& tree : package.model.trees) {
    std::visit(
        [&](const auto& body) {
          if constexpr (requires { body.nodes; }) {
            nodes += body.nodes.size();
          } else {
            nodes += body.levels.size() + body.leaves.size();
          }
        },
        tree.value);
  }
  return nodes;
}

// The best time of `run(state)` over R runs, each on a fresh `prepare()`; neither the preparing
// nor the freeing of the state and of what `run` returns is timed.
template <class Prepare, class Run>
double best_prepared_ms(int repeat, Prepare&& prepare, Run&& run) {
  double best = 1e300;
  for (int i = 0; i < repeat; ++i) {
    auto state = prepare();
    const auto start = std::chrono::steady_clock::now();
    [[maybe_unused]] auto result = run(state);
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
  }
  return best;
}

// The best time of freeing what `make()` gives.
template <class Make>
double best_free_ms(int repeat, Make&& make) {
  return best_prepared_ms(
      repeat, [&] { return std::make_unique<decltype(make())>(make()); },
      [](auto& made) {
        made.reset();
        return 0;
      });
}

int package_stages(const std::string& text, int repeat) {
  std::printf("package: %.2f MB of JSON\n", static_cast<double>(text.size()) / 1e6);
  if (!ir::read_model_package_json(text) || !core::Model::deserialize(text)) {
    std::fprintf(stderr, "the package does not load\n");
    return 1;
  }
  const double read_ms = best_ms(repeat, [&] { (void)ir::read_model_package_json(text).value(); });
  const double both_ms = best_ms(repeat, [&] { (void)package::model_from_ir(ir::read_model_package_json(text).value()).value(); });
  const double whole_ms = best_ms(repeat, [&] { (void)core::Model::deserialize(text).value(); });
  line("  read into records", read_ms, text.size());
  line("  rebuild the model (difference)", both_ms - read_ms, text.size());
  line("  Model::deserialize", whole_ms, text.size());
  return 0;
}

int artifact_stages(const std::string& text, int repeat) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::printf("artifact: %.2f MB\n", static_cast<double>(bytes.size()) / 1e6);
  if (!artifact::deserialize_compiled(bytes, 1)) {
    std::fprintf(stderr, "the artifact does not load\n");
    return 1;
  }
  g_nodes = node_count(artifact::read_compiled_artifact(bytes).value().semantic_ir);
  std::printf("%zu tree nodes\n", g_nodes);
  const double read_ms = best_ms(repeat, [&] { (void)artifact::read_compiled_artifact(bytes).value(); });
  support::CborWriter runtime_writer;
  ir::serialize(artifact::read_compiled_artifact(bytes).value().runtime, runtime_writer);
  const std::vector<std::uint8_t> runtime_bytes = runtime_writer.take();
  const double runtime_ms =
      best_ms(repeat, [&] { (void)ir::read_cbor<runtime::OptimizedRuntime>(runtime_bytes).value(); });
  support::CborWriter package_writer;
  ir::serialize(artifact::read_compiled_artifact(bytes).value().semantic_ir, package_writer);
  const std::vector<std::uint8_t> package_bytes = package_writer.take();
  const auto read_package = [&] {
    support::CborCursor cursor(package_bytes);
    return ir::read_model_package_cbor(cursor).value();
  };
  const double package_ms = best_ms(repeat, [&] { (void)read_package(); });
  const double package_model_ms = best_ms(repeat, [&] { (void)package::model_from_ir(read_package()).value(); });
  const double rebuild_ms = best_prepared_ms(
      repeat, [&] { return artifact::read_compiled_artifact(bytes).value(); },
      [](artifact::CompiledArtifactPayload& payload) {
        return package::model_from_ir(std::move(payload.semantic_ir)).value();
      });
  std::optional<core::Model> model;
  model.emplace(package::model_from_ir(artifact::read_compiled_artifact(bytes).value().semantic_ir).value());
  artifact::CompiledArtifactPayload payload = artifact::read_compiled_artifact(bytes).value();
  const std::vector<std::size_t> projection =
      artifact::feature_projection_or_identity(payload.feature_projection, model->num_features());
  const double check_ms =
      best_ms(repeat, [&] { (void)artifact::check_stored_runtime(payload.runtime, *model, projection); });
  const double unsound_ms = best_ms(repeat, [&] {
    (void)ir::first_unsound_number(payload.semantic_ir);
    (void)ir::first_unsound_number(payload.runtime);
  });
  const double executor_ms = best_ms(repeat, [&] { (void)runtime::InferenceExecutor::create(1).value(); });
  const double whole_ms = best_ms(repeat, [&] { (void)artifact::deserialize_compiled(bytes, 1).value(); });
  const double free_package_ms = best_free_ms(repeat, [&] { return read_package(); });
  const double free_model_ms =
      best_free_ms(repeat, [&] { return package::model_from_ir(read_package()).value(); });
  const double free_runtime_ms = best_free_ms(repeat, [&] { return artifact::read_compiled_artifact(bytes).value().runtime; });
  const double free_loaded_ms = best_free_ms(repeat, [&] { return artifact::deserialize_compiled(bytes, 1).value(); });
  line("  read the payload", read_ms, bytes.size());
  line("    of which the package (CBOR)", package_ms, package_bytes.size());
  line("    of which the stored runtime", runtime_ms, runtime_bytes.size());
  line("  rebuild the model", rebuild_ms, bytes.size());
  line("    the search for unsound numbers", unsound_ms, bytes.size());
  line("  check the stored runtime", check_ms, bytes.size());
  line("  make the executor (one thread)", executor_ms, bytes.size());
  line("  OptimizedModel::deserialize_compiled", whole_ms, bytes.size());
  line("  the package (CBOR) read and rebuilt", package_model_ms, package_bytes.size());
  line("  free the package's records", free_package_ms, package_bytes.size());
  line("  free the rebuilt model", free_model_ms, bytes.size());
  line("  free the stored runtime", free_runtime_ms, runtime_bytes.size());
  line("  free the loaded OptimizedModel", free_loaded_ms, bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* package_path = nullptr;
  const char* artifact_path = nullptr;
  int repeat = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--package") == 0) package_path = argv[i + 1];
    if (std::strcmp(argv[i], "--artifact") == 0) artifact_path = argv[i + 1];
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
  }
  if (package_path == nullptr && artifact_path == nullptr) {
    std::fprintf(stderr, "usage: bench_loading [--package FILE.json] [--artifact FILE] [--repeat R]\n");
    return 2;
  }
  for (const auto& [path, stages] : {std::pair{package_path, &package_stages}, std::pair{artifact_path, &artifact_stages}}) {
    if (path == nullptr) continue;
    const std::optional<std::string> text = file_text(path);
    if (!text) {
      std::fprintf(stderr, "cannot read %s\n", path);
      return 1;
    }
    if (const int failed = stages(*text, repeat); failed != 0) return failed;
  }
  return 0;
}
