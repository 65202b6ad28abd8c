/*
 * Seeds the CBOR package target with every seed package, encoded to CBOR by the IR writer.
 */
#include "core/ir/writer.h"
#include "seed_input.h"
#include "seed_models.h"
#include "support/cbor_writer.h"

namespace veltrane::fuzz {

std::vector<std::vector<std::uint8_t>> seed_inputs() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const ir::ModelPackageIr& package : seed_packages()) {
    // A fresh writer for each package keeps every seed to its own package.
    support::CborWriter writer;
    ir::serialize(package, writer);
    out.push_back(writer.take());
  }
  return out;
}

}  // namespace veltrane::fuzz
