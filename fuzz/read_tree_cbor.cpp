// Fuzz target: the list of trees of a model package, read from CBOR.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/ir/reader.h"
#include "support/cbor_cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  veltrane::support::CborCursor cursor(std::span<const std::uint8_t>(data, size));
  (void)veltrane::ir::read_tree_definition_list(cursor);
  return 0;
}
