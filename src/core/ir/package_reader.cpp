/*
 * Each reader hands ModelPackageIr to the generic reader of its encoding: JSON over the whole
 * text, CBOR at the caller's cursor.
 */
#include "core/ir/package_reader.h"

#include "core/ir/reader.h"

namespace veltrane::ir {

std::expected<ModelPackageIr, support::JsonReadError> read_model_package_json(std::string_view text) {
  return read_json<ModelPackageIr>(text);
}

std::expected<ModelPackageIr, support::CborReadError> read_model_package_cbor(support::CborCursor& cursor) {
  return read_cbor_at<ModelPackageIr>(cursor);
}

}  // namespace veltrane::ir
