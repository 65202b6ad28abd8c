/*
 * Turns a model into tree records and answers two questions about those records: how much each
 * feature contributes, and which features are tested. model_tree_definitions visits the model's
 * variant and recurses into forest members and boosting stages, so nested ensembles come out
 * flattened in member or stage order. feature_importances and used_feature_indices then walk each
 * record node by node, or level by level for oblivious trees. Both reach the features a split
 * tests through the shared helpers in the anonymous namespace, so the two questions handle the
 * same split kinds in the same way.
 */
#include "core/introspection.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "support/check.h"
#include "support/overloaded.h"

namespace veltrane::core {

std::vector<ir::TreeDefinition> model_tree_definitions(const Model& model) {
  // Every variant of Model is listed here: a new one fails to compile until it exports its members
  // or stages in order.
  return std::visit(
      [](const auto& value) -> std::vector<ir::TreeDefinition> {
        using Value = std::decay_t<decltype(value)>;
        // The records are built here by value and moved out of each nested call. A forest of
        // boosted ensembles therefore yields each single tree once, in depth-first order.
        std::vector<ir::TreeDefinition> trees;
        if constexpr (std::is_same_v<Value, forest::RandomForest> ||
                      std::is_same_v<Value, boosting::GradientBoostedTrees>) {
          // Members and stages are models of their own: their records in member or stage order.
          const std::vector<Model>& parts = [&]() -> const std::vector<Model>& {
            if constexpr (std::is_same_v<Value, forest::RandomForest>) {
              return value.members;
            } else {
              return value.trees;
            }
          }();
          for (const Model& part : parts) {
            // The recursion handles parts that are ensembles themselves. Each returned record is
            // moved on in turn, which keeps their order.
            std::vector<ir::TreeDefinition> part_trees = model_tree_definitions(part);
            for (ir::TreeDefinition& tree : part_trees) {
              trees.push_back(std::move(tree));
            }
          }
        } else {
          static_assert(std::is_same_v<Value, classifier::DecisionTreeClassifier> ||
                        std::is_same_v<Value, regressor::DecisionTreeRegressor>);
          // A single tree contributes exactly one record.
          trees.push_back(value.to_ir_tree());
        }
        return trees;
      },
      model.value);
}

std::vector<std::uint64_t> model_used_feature_indices(const Model& model) {
  // The trees are exported afresh on every call. A caller asking several questions can export once
  // and pass the records to the span overload.
  return used_feature_indices(model_tree_definitions(model));
}

namespace {

// The rows a split's gain is weighted by: its class counts summed (weighted rows) when it keeps
// them, else its sample count.
double node_weight(const ir::NodeStats& stats) {
  if (stats.class_counts) {
    // Starting from -0.0, the additive identity, leaves a non-empty sum exact. An empty count list
    // yields -0.0, so the split's credit comes out as zero.
    double sum = -0.0;
    for (double count : *stats.class_counts) {
      sum += count;
    }
    return sum;
  }
  return static_cast<double>(stats.sample_count);
}

// Calls `visit(feature_index)` for each feature the split tests, in the split's own order.
template <class F>
void for_each_split_feature(const ir::BinarySplit& split, F&& visit) {
  std::visit(support::Overloaded{
                 [&](const ir::BinarySplit::NumericBinThreshold& s) { visit(s.feature_index); },
                 [&](const ir::BinarySplit::BooleanTest& s) { visit(s.feature_index); },
                 [&](const ir::BinarySplit::ObliqueLinearCombination& s) {
                   for (std::uint64_t feature : s.feature_indices) {
                     visit(feature);
                   }
                 },
             },
             split.value);
}

// Each oblivious split alternative carries a feature_index, so the generic lambda reads it from
// whichever alternative is held.
std::uint64_t split_feature(const ir::ObliviousSplit& split) {
  return std::visit([](const auto& s) -> std::uint64_t { return s.feature_index; }, split.value);
}

std::size_t split_feature_count(const ir::BinarySplit& split) {
  const auto* oblique = std::get_if<ir::BinarySplit::ObliqueLinearCombination>(&split.value);
  // Oblique splits share their credit among their features. Every other binary split tests one
  // feature.
  return oblique != nullptr ? oblique->feature_indices.size() : 1;
}

// The unnormalised credits of one tree, one per feature index below per.size().
void credit_tree(const ir::TreeDefinition& tree, std::vector<double>& per) {
  // Feature indices at or above n are skipped rather than written. A record naming a feature
  // beyond n_features therefore neither grows nor overruns per.
  const std::uint64_t n = per.size();
  std::visit(
      support::Overloaded{
          [&](const ir::TreeDefinition::NodeTree& node_tree) {
            for (const ir::NodeTreeNode& node : node_tree.nodes) {
              std::visit(support::Overloaded{
                             [](const ir::NodeTreeNode::Leaf&) {},
                             [&](const ir::NodeTreeNode::BinaryBranch& branch) {
                               // A branch without a recorded gain credits nothing, not even to the
                               // features it tests.
                               if (!branch.stats.gain) {
                                 return;
                               }
                               const double gain = *branch.stats.gain;
                               const double weight = node_weight(branch.stats);
                               // Example: an oblique split on 2 features with gain 0.5 and weight
                               // 10 credits 0.5 * 10 / 2 = 2.5 to each feature. With no features
                               // the loop never runs, so a k of 0 divides nothing.
                               const double k = static_cast<double>(split_feature_count(branch.split));
                               for_each_split_feature(branch.split, [&](std::uint64_t feature) {
                                 if (feature < n) {
                                   per[feature] += gain * weight / k;
                                 }
                               });
                             },
                             [&](const ir::NodeTreeNode::MultiwayBranch& branch) {
                               if (branch.stats.gain && branch.split.feature_index < n) {
                                 per[branch.split.feature_index] += *branch.stats.gain * node_weight(branch.stats);
                               }
                             },
                         },
                         node.value);
            }
          },
          [&](const ir::TreeDefinition::ObliviousLevels& oblivious) {
            for (const ir::ObliviousLevel& level : oblivious.levels) {
              const std::uint64_t feature = split_feature(level.split);
              if (level.stats.gain && feature < n) {
                per[feature] += *level.stats.gain * node_weight(level.stats);
              }
            }
          },
      },
      tree.value);
}

}  // namespace

std::vector<double> feature_importances(std::span<const ir::TreeDefinition> trees, std::size_t n_features) {
  std::vector<double> result(n_features, 0.0);
  // Returning early keeps an empty tree list away from the later division by the tree count.
  if (trees.empty() || n_features == 0) {
    return result;
  }
  std::vector<double> per(n_features);
  for (const ir::TreeDefinition& tree : trees) {
    // per is cleared for every tree because normalisation is done per tree. Each tree then weighs
    // the same in the mean, however large its raw gains are.
    std::fill(per.begin(), per.end(), 0.0);
    credit_tree(tree, per);
    double total = -0.0;
    for (double credit : per) {
      total += credit;
    }
    // A tree without a positive total (no split, no recorded gain, or a NaN gain) stays as it is
    // rather than dividing by zero.
    if (total > 0.0) {
      for (double& credit : per) {
        credit /= total;
      }
    }
    // Example: two trees over 2 features crediting {3, 1} and {0, 0} add {0.75, 0.25} and {0, 0}.
    // Dividing by 2 gives {0.375, 0.125}, so a tree without credits pulls the total below 1.
    for (std::size_t feature = 0; feature < n_features; ++feature) {
      result[feature] += per[feature];
    }
  }
  const double tree_count = static_cast<double>(trees.size());
  for (double& importance : result) {
    importance /= tree_count;
  }
  return result;
}

std::vector<std::uint64_t> used_feature_indices(std::span<const ir::TreeDefinition> trees) {
  std::vector<std::uint64_t> features;
  // Features are collected with repeats, and the sort and unique at the end give the ascending
  // distinct list. Unlike feature_importances, no bound on the index is applied here.
  const auto add = [&](std::uint64_t feature) { features.push_back(feature); };
  for (const ir::TreeDefinition& tree : trees) {
    std::visit(support::Overloaded{
                   [&](const ir::TreeDefinition::NodeTree& node_tree) {
                     for (const ir::NodeTreeNode& node : node_tree.nodes) {
                       std::visit(support::Overloaded{
                                      [](const ir::NodeTreeNode::Leaf&) {},
                                      [&](const ir::NodeTreeNode::BinaryBranch& branch) {
                                        for_each_split_feature(branch.split, add);
                                      },
                                      [&](const ir::NodeTreeNode::MultiwayBranch& branch) {
                                        add(branch.split.feature_index);
                                      },
                                  },
                                  node.value);
                     }
                   },
                   [&](const ir::TreeDefinition::ObliviousLevels& oblivious) {
                     for (const ir::ObliviousLevel& level : oblivious.levels) {
                       add(split_feature(level.split));
                     }
                   },
               },
               tree.value);
  }
  std::sort(features.begin(), features.end());
  features.erase(std::unique(features.begin(), features.end()), features.end());
  return features;
}

}  // namespace veltrane::core
