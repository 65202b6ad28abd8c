// The operations of Model that go through its package: the JSON texts, the tree count and what
// the splits use.

#include <utility>

#include "core/ir/package_reader.h"
#include "core/ir/writer.h"
#include "core/model/model.h"
#include "core/package/introspection.h"
#include "core/package/model_from_ir.h"
#include "core/package/model_to_ir.h"

namespace veltrane::core {

std::expected<std::string, ir::JsonWriteError> Model::to_ir_json() const {
  return ir::write_ir_json(package::model_to_ir(*this));
}

std::expected<std::string, ir::JsonWriteError> Model::to_ir_json_pretty() const {
  return ir::write_ir_json_pretty(package::model_to_ir(*this));
}

std::expected<Model, ir::IrError> Model::deserialize(std::string_view text) {
  auto package = ir::read_model_package_json(text);
  if (!package) return std::unexpected(ir::IrError{ir::IrError::InvalidJson{package.error().text()}});
  return package::model_from_ir(std::move(*package));
}

std::uint64_t Model::tree_count() const { return package::model_to_ir(*this).model.trees.size(); }

std::vector<double> Model::feature_importances() const {
  return package::feature_importances(package::model_to_ir(*this).model.trees, num_features());
}

std::vector<std::uint64_t> Model::used_feature_indices() const { return model_used_feature_indices(*this); }

std::uint64_t Model::used_feature_count() const { return used_feature_indices().size(); }

std::vector<std::uint64_t> model_used_feature_indices(const Model& model) {
  return package::used_feature_indices(package::model_to_ir(model).model.trees);
}

}  // namespace veltrane::core
