// Fuzz target: a model package read from CBOR with the artifact's decoder limits, rebuilt into a
// model, and what the rebuilt model does.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/ir/package_reader.h"
#include "core/package/model_from_ir.h"
#include "exercise_model.h"
#include "support/cbor_cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  veltrane::support::CborCursor cursor(std::span<const std::uint8_t>(data, size));
  auto package = veltrane::ir::read_model_package_cbor(cursor);
  if (!package) return 0;
  auto model = veltrane::package::model_from_ir(std::move(*package));
  if (model) veltrane::fuzz::exercise_model(*model);
  return 0;
}
