// The operations of Model that go through its package: the JSON texts and every tree question.

#include <utility>

#include "core/introspection.h"
#include "core/ir/package_reader.h"
#include "core/ir/writer.h"
#include "core/model/model.h"
#include "core/package/model_from_ir.h"
#include "core/package/model_to_ir.h"

namespace veltrane::core {

namespace {

// Runs `question` on the tree at `tree_index` of a package built for this call.
template <class Question>
auto ask_tree(const Model& model, std::uint64_t tree_index, Question&& question)
    -> decltype(question(std::declval<const ir::TreeDefinition&>())) {
  const ir::ModelPackageIr package = package::model_to_ir(model);
  const auto tree = tree_at(package.model.trees, tree_index);
  if (!tree) {
    return std::unexpected(tree.error());
  }
  return question(**tree);
}

}  // namespace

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

std::expected<ir::TreeDefinition, IntrospectionError> Model::tree_definition(std::uint64_t tree_index) const {
  return ask_tree(*this, tree_index,
                  [](const ir::TreeDefinition& tree) -> std::expected<ir::TreeDefinition, IntrospectionError> {
                    return tree;
                  });
}

std::expected<TreeStructureSummary, IntrospectionError> Model::tree_structure(
    std::uint64_t tree_index) const {
  return ask_tree(*this, tree_index, core::tree_structure_summary);
}

std::expected<PredictionValueStats, IntrospectionError> Model::tree_prediction_stats(
    std::uint64_t tree_index) const {
  return ask_tree(
      *this, tree_index,
      [](const ir::TreeDefinition& tree) -> std::expected<PredictionValueStats, IntrospectionError> {
        return core::prediction_value_stats(tree);
      });
}

std::expected<ir::NodeTreeNode, IntrospectionError> Model::tree_node(std::uint64_t tree_index,
                                                                     std::uint64_t node_index) const {
  return ask_tree(*this, tree_index,
                  [&](const ir::TreeDefinition& tree) { return core::tree_node(tree, node_index); });
}

std::expected<ir::ObliviousLevel, IntrospectionError> Model::tree_level(std::uint64_t tree_index,
                                                                        std::uint64_t level_index) const {
  return ask_tree(*this, tree_index,
                  [&](const ir::TreeDefinition& tree) { return core::tree_level(tree, level_index); });
}

std::expected<ir::IndexedLeaf, IntrospectionError> Model::tree_leaf(std::uint64_t tree_index,
                                                                    std::uint64_t leaf_index) const {
  return ask_tree(*this, tree_index,
                  [&](const ir::TreeDefinition& tree) { return core::tree_leaf(tree, leaf_index); });
}

std::vector<double> Model::feature_importances() const {
  return core::feature_importances(package::model_to_ir(*this).model.trees, num_features());
}

std::vector<std::uint64_t> Model::used_feature_indices() const { return model_used_feature_indices(*this); }

std::uint64_t Model::used_feature_count() const { return used_feature_indices().size(); }

std::vector<std::uint64_t> model_used_feature_indices(const Model& model) {
  return core::used_feature_indices(package::model_to_ir(model).model.trees);
}

}  // namespace veltrane::core
