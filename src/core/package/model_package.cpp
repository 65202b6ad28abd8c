// The operations of Model that go through its package: the JSON texts; and the tree count and
// what the splits use, answered from the trees as their package records would answer them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/ir/package_reader.h"
#include "core/ir/writer.h"
#include "core/model/model.h"
#include "core/package/introspection.h"
#include "core/package/model_from_ir.h"
#include "core/package/model_to_ir.h"
#include "support/overloaded.h"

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

namespace {

using package::SplitFacts;
using package::SplitVisitor;

// Feature indices as the split facts hold them; a copy only where the index types differ.
struct FeatureList {
  std::vector<std::uint64_t> copy;
  std::span<const std::uint64_t> of(const std::vector<std::size_t>& features) {
    if constexpr (std::is_same_v<std::size_t, std::uint64_t>) {
      return features;
    } else {
      copy.assign(features.begin(), features.end());
      return copy;
    }
  }
};

// A split's gain and weight as its package record holds them (tree/tree_export.h): class counts
// summed in a classifier's nodes, the sample count in a regressor's and in every oblivious level.
template <class Split>
double split_weight(const Split& split) {
  if constexpr (requires { split.payload.class_counts; } || requires { split.class_counts; }) {
    return package::class_count_sum(classifier::body_class_counts(split));
  } else {
    return static_cast<double>(split.sample_count);
  }
}

// The splits of a trained tree, in the order its package record lists them, with the facts that
// record would hold: the model's answers are those of its package without writing it.
template <class Tree>
void for_each_split(const Tree& tree, const SplitVisitor& visit) {
  FeatureList list;
  using Structure = std::decay_t<decltype(tree.structure)>;
  const auto& structure = tree.structure.value;
  if (const auto* standard = std::get_if<typename Structure::Standard>(&structure)) {
    for (const auto& node : standard->nodes) {
      std::visit(
          [&](const auto& body) {
            if constexpr (requires { body.feature_indices; }) {
              visit({.gain = body.gain, .weight = split_weight(body), .features = list.of(body.feature_indices)});
            } else if constexpr (requires { body.feature_index; }) {
              const std::uint64_t feature = body.feature_index;
              visit({.gain = body.gain, .weight = split_weight(body), .features = {&feature, 1}});
            }
          },
          node.value);
    }
    return;
  }
  for (const tree::ObliviousSplit& level : std::get<typename Structure::Oblivious>(structure).splits) {
    const std::uint64_t feature = level.feature_index;
    visit({.gain = level.gain, .weight = split_weight(level), .features = {&feature, 1}});
  }
}

// `answer(tree_count, splits_of)` over the model's trees: a single tree, a forest's members or a
// boosted model's stages, in the order of its package.
template <class Answer>
auto over_trees(const Model& model, Answer&& answer) {
  const auto over = [&]<class Tree>(std::span<const Tree> trees) {
    return answer(trees.size(), [trees](std::size_t index, const SplitVisitor& visit) {
      for_each_split(trees[index], visit);
    });
  };
  return std::visit(support::Overloaded{
                        [&](const forest::RandomForest& forest) {
                          return std::visit([&](const auto& members) { return over(std::span(members)); },
                                            forest.members);
                        },
                        [&](const boosting::GradientBoostedTrees& ensemble) { return over(std::span(ensemble.trees)); },
                        [&](const auto& tree) { return over(std::span(&tree, 1)); },
                    },
                    model.value);
}

}  // namespace

std::uint64_t Model::tree_count() const {
  return over_trees(*this, [](std::size_t count, const package::SplitsOfTree&) { return std::uint64_t{count}; });
}

std::vector<double> Model::feature_importances() const {
  return over_trees(*this, [&](std::size_t count, const package::SplitsOfTree& splits_of) {
    return package::feature_importances(count, splits_of, num_features());
  });
}

std::vector<std::uint64_t> Model::used_feature_indices() const { return model_used_feature_indices(*this); }

std::uint64_t Model::used_feature_count() const { return used_feature_indices().size(); }

std::vector<std::uint64_t> model_used_feature_indices(const Model& model) {
  return over_trees(model, [](std::size_t count, const package::SplitsOfTree& splits_of) {
    return package::used_feature_indices(count, splits_of);
  });
}

}  // namespace veltrane::core
