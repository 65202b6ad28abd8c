/*
 * Seeds the JSON package target with each seed package written as IR JSON text.
 */
#include "core/ir/writer.h"
#include "seed_input.h"
#include "seed_models.h"

namespace veltrane::fuzz {

std::vector<std::vector<std::uint8_t>> seed_inputs() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const ir::ModelPackageIr& package : seed_packages()) {
    const auto text = ir::write_ir_json(package);
    // A package the writer refuses is skipped rather than stopping the seeding.
    if (text) out.emplace_back(text->begin(), text->end());
  }
  return out;
}

}  // namespace veltrane::fuzz
