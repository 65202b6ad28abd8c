#include "core/artifact/optimized_model_artifact.h"
#include "core/package/model_from_ir.h"
#include "core/runtime/optimized_model.h"
#include "seed_input.h"
#include "seed_models.h"

namespace veltrane::fuzz {

// Artifacts of small optimized models of every runtime layout: single binary, multiway and
// oblivious trees of both tasks, two-feature splits, forests and boosted ensembles.
std::vector<std::vector<std::uint8_t>> seed_inputs() {
  std::vector<std::vector<std::uint8_t>> out;
  for (ir::ModelPackageIr& package : seed_packages()) {
    auto model = package::model_from_ir(std::move(package));
    if (!model) continue;
    auto optimized = runtime::OptimizedModel::create(model->clone(), 1, std::nullopt);
    if (!optimized) continue;
    auto bytes = artifact::serialize_compiled(*optimized);
    if (bytes) out.push_back(std::move(*bytes));
  }
  return out;
}

}  // namespace veltrane::fuzz
