#include "core/ir/package_reader.h"

#include "core/ir/reader.h"

namespace veltrane::ir {

std::expected<ModelPackageIr, support::JsonReadError> read_model_package_json(std::string_view text) {
  return read_json<ModelPackageIr>(text);
}

std::expected<ModelPackageIr, support::CborReadError> read_model_package_cbor(support::CborCursor& cursor) {
  reader::CborSource source(cursor);
  auto package = reader::read_value<ModelPackageIr>(source);
  if (!package) return std::unexpected(std::move(package.error()).take());
  return std::move(*package);
}

}  // namespace veltrane::ir
