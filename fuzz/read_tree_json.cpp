// Fuzz target: the list of trees of a model package, read from JSON text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/ir/reader.h"
#include "support/json_cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  veltrane::support::JsonCursor cursor(text);
  auto trees = veltrane::ir::read_tree_definition_list(cursor);
  if (trees) (void)cursor.finish();
  return 0;
}
