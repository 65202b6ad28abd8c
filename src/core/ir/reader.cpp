/*
 * Defines the two non-template readers of a model section's tree list. The JSON one wraps the
 * cursor in a JsonSource, and the CBOR one hands off to read_cbor_at.
 */
#include "core/ir/reader.h"

namespace veltrane::ir {

std::expected<std::vector<TreeDefinition>, support::JsonReadError> read_tree_definition_list(support::JsonCursor& cursor) {
  reader::JsonSource source(cursor);
  return reader::read_value<std::vector<TreeDefinition>>(source);
}

std::expected<std::vector<TreeDefinition>, support::CborReadError> read_tree_definition_list(support::CborCursor& cursor) {
  return read_cbor_at<std::vector<TreeDefinition>>(cursor);
}

}  // namespace veltrane::ir
