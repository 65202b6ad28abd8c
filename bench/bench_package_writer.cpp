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

#include "core/ir/writer.h"
#include "core/model/model.h"
#include "core/package/model_to_ir.h"
#include "core/training/training.h"
#include "data/table.h"
#include "forest_fixture.h"
#include "support/cbor_writer.h"

using namespace veltrane;
using bench::best_ms;

int main(int argc, char** argv) {
  const bench::ForestBenchArgs args = bench::parse_forest_bench_args(argc, argv, 5);
  const int repeat = args.repeat;
  const data::Table table = bench::make_forest_bench_table();
  const auto train_start = std::chrono::steady_clock::now();
  const core::Model trained = bench::train_forest_bench_model(table, args.n_trees);
  const auto train_stop = std::chrono::steady_clock::now();
  const core::Model& model = trained;

  ir::ModelPackageIr package;
  const double convert_ms = best_ms(repeat, [&] { package = package::model_to_ir(model); });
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
