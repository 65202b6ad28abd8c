#include "core/package/introspection.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "support/check.h"
#include "support/float_order.h"
#include "support/number_text.h"
#include "support/overloaded.h"

namespace veltrane::package {

using package::IntrospectionError;

namespace {

// The rows a split's gain is weighted by: its class counts summed (weighted rows) when it keeps
// them, else its sample count.
double node_weight(const ir::NodeStats& stats) {
  if (stats.class_counts) {
    return class_count_sum(*stats.class_counts);
  }
  return static_cast<double>(stats.sample_count);
}

// The features a split or level tests, in its own order, as a view of the record's own indices.
std::span<const std::uint64_t> split_features(const ir::BinarySplit& split) {
  return std::visit(support::Overloaded{
                        [](const ir::BinarySplit::ObliqueLinearCombination& s) {
                          return std::span<const std::uint64_t>(s.feature_indices);
                        },
                        [](const auto& s) { return std::span<const std::uint64_t>(&s.feature_index, 1); },
                    },
                    split.value);
}

std::span<const std::uint64_t> split_features(const ir::ObliviousSplit& split) {
  return std::visit([](const auto& s) { return std::span<const std::uint64_t>(&s.feature_index, 1); }, split.value);
}

}  // namespace

double class_count_sum(std::span<const double> class_counts) {
  double sum = -0.0;
  for (double count : class_counts) {
    sum += count;
  }
  return sum;
}

void for_each_split(const ir::TreeDefinition& tree, const SplitVisitor& visit) {
  std::visit(support::Overloaded{
                 [&](const ir::TreeDefinition::NodeTree& node_tree) {
                   for (const ir::NodeTreeNode& node : node_tree.nodes) {
                     std::visit(support::Overloaded{
                                    [](const ir::NodeTreeNode::Leaf&) {},
                                    [&](const ir::NodeTreeNode::BinaryBranch& branch) {
                                      visit({.gain = branch.stats.gain,
                                             .weight = node_weight(branch.stats),
                                             .features = split_features(branch.split)});
                                    },
                                    [&](const ir::NodeTreeNode::MultiwayBranch& branch) {
                                      visit({.gain = branch.stats.gain,
                                             .weight = node_weight(branch.stats),
                                             .features = {&branch.split.feature_index, 1}});
                                    },
                                },
                                node.value);
                   }
                 },
                 [&](const ir::TreeDefinition::ObliviousLevels& oblivious) {
                   for (const ir::ObliviousLevel& level : oblivious.levels) {
                     visit({.gain = level.stats.gain,
                            .weight = node_weight(level.stats),
                            .features = split_features(level.split)});
                   }
                 },
             },
             tree.value);
}

namespace {

// Whether a split's gain earns its features credit. A gain of zero earns nothing whatever the
// split's weight. A gain that overflowed in training (infinite or NaN) earns nothing either: the
// package writes no such gain, so the model and the model read back from its package answer alike.
bool earns_credit(const std::optional<double>& gain) { return gain && std::isfinite(*gain) && *gain != 0.0; }

// The unnormalised credits of one tree into `per` (one per feature index below per.size()), each
// split's gain and weight first divided by 2^gain_exponent and 2^weight_exponent; returns their sum.
// Division by a power of two is exact, so scaled credits stand in the ratios of the plain ones.
double credit_tree(const TreeSplits& splits, std::vector<double>& per, int gain_exponent, int weight_exponent) {
  std::fill(per.begin(), per.end(), 0.0);
  const std::uint64_t n = per.size();
  splits([&](const SplitFacts& split) {
    if (!earns_credit(split.gain)) {
      return;
    }
    const bool scaled = gain_exponent != 0 || weight_exponent != 0;
    const double gain = scaled ? std::ldexp(*split.gain, -gain_exponent) : *split.gain;
    const double weight = scaled ? std::ldexp(split.weight, -weight_exponent) : split.weight;
    const double k = static_cast<double>(split.features.size());
    for (const std::uint64_t feature : split.features) {
      if (feature < n) {
        per[feature] += gain * weight / k;
      }
    }
  });
  double total = -0.0;
  for (double credit : per) {
    total += credit;
  }
  return total;
}

// The exponents that bring the largest crediting gain and the largest weight of a tree near 1, so
// that no product or sum of its scaled credits overflows.
std::pair<int, int> credit_exponents(const TreeSplits& splits) {
  int gain_exponent = 0;
  int weight_exponent = 0;
  splits([&](const SplitFacts& split) {
    if (!earns_credit(split.gain)) {
      return;
    }
    gain_exponent = std::max(gain_exponent, std::ilogb(*split.gain));
    if (std::isfinite(split.weight) && split.weight != 0.0) {
      weight_exponent = std::max(weight_exponent, std::ilogb(split.weight));
    }
  });
  return {gain_exponent, weight_exponent};
}

}  // namespace

std::vector<double> feature_importances(std::size_t tree_count, const SplitsOfTree& splits_of,
                                        std::size_t n_features) {
  std::vector<double> result(n_features, 0.0);
  if (tree_count == 0 || n_features == 0) {
    return result;
  }
  std::vector<double> per(n_features);
  for (std::size_t index = 0; index < tree_count; ++index) {
    const TreeSplits splits = [&](const SplitVisitor& visit) { splits_of(index, visit); };
    double total = credit_tree(splits, per, 0, 0);
    // Credits that overflow are taken again scaled down; a tree whose plain credits sum to a
    // finite total keeps them exactly as they are.
    if (!std::isfinite(total)) {
      const auto [gain_exponent, weight_exponent] = credit_exponents(splits);
      total = credit_tree(splits, per, gain_exponent, weight_exponent);
    }
    // A tree without a positive total (no split, no recorded gain) stays as it is rather than
    // dividing by zero.
    if (total > 0.0) {
      for (double& credit : per) {
        credit /= total;
      }
    }
    for (std::size_t feature = 0; feature < n_features; ++feature) {
      result[feature] += per[feature];
    }
  }
  const double count = static_cast<double>(tree_count);
  for (double& importance : result) {
    importance /= count;
  }
  return result;
}

std::vector<std::uint64_t> used_feature_indices(std::size_t tree_count, const SplitsOfTree& splits_of) {
  // A flag per index below the limit: a model tests few distinct features very many times. The
  // flags grow only as far as the largest index met, so an index a package merely names costs no
  // more than the limit; the indices above it are sorted once at the end.
  constexpr std::uint64_t kFlagLimit = std::uint64_t{1} << 20;
  std::vector<bool> flagged;
  std::vector<std::uint64_t> above;
  for (std::size_t index = 0; index < tree_count; ++index) {
    splits_of(index, [&](const SplitFacts& split) {
      for (const std::uint64_t feature : split.features) {
        if (feature >= kFlagLimit) {
          above.push_back(feature);
          continue;
        }
        if (feature >= flagged.size()) {
          flagged.resize(feature + 1);
        }
        flagged[feature] = true;
      }
    });
  }
  std::vector<std::uint64_t> features;
  for (std::uint64_t feature = 0; feature < flagged.size(); ++feature) {
    if (flagged[feature]) {
      features.push_back(feature);
    }
  }
  std::sort(above.begin(), above.end());
  std::unique_copy(above.begin(), above.end(), std::back_inserter(features));
  return features;
}

std::expected<const ir::TreeDefinition*, IntrospectionError> tree_at(std::span<const ir::TreeDefinition> trees,
                                                                     std::uint64_t tree_index) {
  if (tree_index >= trees.size()) {
    return std::unexpected(IntrospectionError{IntrospectionError::TreeIndexOutOfBounds{tree_index, trees.size()}});
  }
  return &trees[tree_index];
}

std::expected<ir::NodeTreeNode, IntrospectionError> tree_node(const ir::TreeDefinition& tree,
                                                              std::uint64_t node_index) {
  const auto* node_tree = std::get_if<ir::TreeDefinition::NodeTree>(&tree.value);
  if (node_tree == nullptr) {
    return std::unexpected(IntrospectionError{IntrospectionError::ObliviousLevelsRepresentation{}});
  }
  if (node_index >= node_tree->nodes.size()) {
    return std::unexpected(
        IntrospectionError{IntrospectionError::NodeIndexOutOfBounds{node_index, node_tree->nodes.size()}});
  }
  return node_tree->nodes[node_index];
}

std::expected<ir::ObliviousLevel, IntrospectionError> tree_level(const ir::TreeDefinition& tree,
                                                                 std::uint64_t level_index) {
  const auto* oblivious = std::get_if<ir::TreeDefinition::ObliviousLevels>(&tree.value);
  if (oblivious == nullptr) {
    return std::unexpected(IntrospectionError{IntrospectionError::NodeTreeRepresentation{}});
  }
  if (level_index >= oblivious->levels.size()) {
    return std::unexpected(
        IntrospectionError{IntrospectionError::LevelIndexOutOfBounds{level_index, oblivious->levels.size()}});
  }
  return oblivious->levels[level_index];
}

namespace {

// A node tree's leaf under its node id.
ir::IndexedLeaf indexed_leaf(const ir::NodeTreeNode::Leaf& leaf) {
  return {.leaf_index = leaf.node_id, .leaf = leaf.leaf, .stats = leaf.stats};
}

}  // namespace

std::vector<ir::IndexedLeaf> tree_leaves(const ir::TreeDefinition& tree) {
  if (const auto* oblivious = std::get_if<ir::TreeDefinition::ObliviousLevels>(&tree.value)) {
    return oblivious->leaves;
  }
  std::vector<ir::IndexedLeaf> leaves;
  for (const ir::NodeTreeNode& node : std::get<ir::TreeDefinition::NodeTree>(tree.value).nodes) {
    if (const auto* leaf = std::get_if<ir::NodeTreeNode::Leaf>(&node.value)) {
      leaves.push_back(indexed_leaf(*leaf));
    }
  }
  return leaves;
}

std::expected<ir::IndexedLeaf, IntrospectionError> tree_leaf(const ir::TreeDefinition& tree,
                                                             std::uint64_t leaf_index) {
  // Counted in place rather than listed: asking for every leaf of a tree in turn copies each once.
  std::uint64_t leaf_count = 0;
  if (const auto* oblivious = std::get_if<ir::TreeDefinition::ObliviousLevels>(&tree.value)) {
    leaf_count = oblivious->leaves.size();
    if (leaf_index < leaf_count) {
      return oblivious->leaves[leaf_index];
    }
  } else {
    for (const ir::NodeTreeNode& node : std::get<ir::TreeDefinition::NodeTree>(tree.value).nodes) {
      if (const auto* leaf = std::get_if<ir::NodeTreeNode::Leaf>(&node.value)) {
        if (leaf_count == leaf_index) {
          return indexed_leaf(*leaf);
        }
        ++leaf_count;
      }
    }
  }
  return std::unexpected(IntrospectionError{IntrospectionError::LeafIndexOutOfBounds{leaf_index, leaf_count}});
}

namespace {

// The depths of the leaves reachable from `root_id`, in walk order: a binary branch's left subtree
// before its right, a multiway branch's unmatched leaf (one below it) before its branches in order.
std::expected<std::vector<std::uint64_t>, IntrospectionError> collect_leaf_depths(
    const std::vector<ir::NodeTreeNode>& nodes, std::uint64_t root_id) {
  std::unordered_map<std::uint64_t, std::size_t> position_of_id;
  position_of_id.reserve(nodes.size());
  for (std::size_t position = 0; position < nodes.size(); ++position) {
    const std::uint64_t id = std::visit([](const auto& node) { return node.node_id; }, nodes[position].value);
    position_of_id[id] = position;  // a later node wins an id
  }
  std::vector<std::uint64_t> depths;
  std::vector<bool> visited(nodes.size(), false);
  // An explicit stack rather than recursion: a deep or malformed tree costs heap, not stack.
  std::vector<std::uint64_t> pending{root_id};
  while (!pending.empty()) {
    const std::uint64_t id = pending.back();
    pending.pop_back();
    const auto found = position_of_id.find(id);
    if (found == position_of_id.end()) {
      return std::unexpected(IntrospectionError{IntrospectionError::NodeIndexOutOfBounds{id, position_of_id.size()}});
    }
    if (visited[found->second]) {
      continue;
    }
    visited[found->second] = true;
    std::visit(support::Overloaded{
                   [&](const ir::NodeTreeNode::Leaf& leaf) { depths.push_back(leaf.depth); },
                   [&](const ir::NodeTreeNode::BinaryBranch& branch) {
                     pending.push_back(branch.children.right);
                     pending.push_back(branch.children.left);
                   },
                   [&](const ir::NodeTreeNode::MultiwayBranch& branch) {
                     depths.push_back(branch.depth + 1);
                     for (auto it = branch.branches.rbegin(); it != branch.branches.rend(); ++it) {
                       pending.push_back(it->child);
                     }
                   },
               },
               nodes[found->second].value);
  }
  return depths;
}

TreeStructureSummary node_tree_summary(const ir::TreeDefinition::NodeTree& tree,
                                       const std::vector<std::uint64_t>& depths) {
  TreeStructureSummary summary;
  summary.representation = ir::TreeDefinition::NodeTree::kTag;
  for (const ir::NodeTreeNode& node : tree.nodes) {
    if (!std::holds_alternative<ir::NodeTreeNode::Leaf>(node.value)) {
      ++summary.internal_node_count;
    }
  }
  summary.leaf_count = depths.size();
  summary.node_count = summary.internal_node_count + summary.leaf_count;
  if (!depths.empty()) {
    const auto [shortest, longest] = std::minmax_element(depths.begin(), depths.end());
    summary.shortest_path = *shortest;
    summary.longest_path = *longest;
    summary.actual_depth = *longest;
    std::uint64_t sum = 0;
    for (const std::uint64_t depth : depths) {
      sum += depth;
    }
    summary.average_path = static_cast<double>(sum) / static_cast<double>(depths.size());
  }
  return summary;
}

}  // namespace

std::expected<TreeStructureSummary, IntrospectionError> tree_structure_summary(const ir::TreeDefinition& tree) {
  if (const auto* oblivious = std::get_if<ir::TreeDefinition::ObliviousLevels>(&tree.value)) {
    const std::uint64_t d = oblivious->depth;
    // 2^d - 1 without overflow for any stored depth: the records are read from outside too.
    const std::uint64_t internal = d >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << d) - 1;
    TreeStructureSummary summary;
    summary.representation = ir::TreeDefinition::ObliviousLevels::kTag;
    summary.internal_node_count = internal;
    summary.leaf_count = oblivious->leaves.size();
    summary.node_count = summary.leaf_count + internal;
    summary.actual_depth = d;
    summary.shortest_path = d;
    summary.longest_path = d;
    summary.average_path = static_cast<double>(d);
    return summary;
  }
  const auto& node_tree = std::get<ir::TreeDefinition::NodeTree>(tree.value);
  auto depths = collect_leaf_depths(node_tree.nodes, node_tree.root_node_id);
  if (!depths) {
    return std::unexpected(std::move(depths).error());
  }
  return node_tree_summary(node_tree, *depths);
}

double leaf_value(const ir::LeafPayload& leaf) {
  return std::visit(support::Overloaded{
                        [](const ir::LeafPayload::RegressionValue& v) { return v.value; },
                        [](const ir::LeafPayload::MultiTargetRegressionValue& v) {
                          return v.values.empty() ? 0.0 : v.values.front();
                        },
                        [](const ir::LeafPayload::ClassIndex& v) { return v.class_value; },
                    },
                    leaf.value);
}

PredictionValueStats prediction_value_stats(const ir::TreeDefinition& tree) {
  std::vector<double> values;
  std::visit(support::Overloaded{
                 [&](const ir::TreeDefinition::NodeTree& node_tree) {
                   for (const ir::NodeTreeNode& node : node_tree.nodes) {
                     if (const auto* leaf = std::get_if<ir::NodeTreeNode::Leaf>(&node.value)) {
                       values.push_back(leaf_value(leaf->leaf));
                     } else if (const auto* multiway = std::get_if<ir::NodeTreeNode::MultiwayBranch>(&node.value)) {
                       values.push_back(leaf_value(multiway->unmatched_leaf));
                     }
                   }
                 },
                 [&](const ir::TreeDefinition::ObliviousLevels& oblivious) {
                   for (const ir::IndexedLeaf& leaf : oblivious.leaves) {
                     values.push_back(leaf_value(leaf.leaf));
                   }
                 },
             },
             tree.value);

  PredictionValueStats stats;
  if (values.empty()) {
    return stats;
  }
  const double count = static_cast<double>(values.size());
  stats.count = values.size();
  stats.min = *std::min_element(values.begin(), values.end(), support::TotalLess{});
  stats.max = *std::max_element(values.begin(), values.end(), support::TotalLess{});
  double sum = -0.0;
  for (const double v : values) {
    sum += v;
  }
  stats.mean = sum / count;
  double squares = -0.0;
  for (const double v : values) {
    squares += (v - stats.mean) * (v - stats.mean);
  }
  stats.std_dev = std::sqrt(squares / count);

  // std::string orders byte by byte, a prefix first: "10" before "2".
  std::map<std::string, std::uint64_t> by_text;
  for (const double v : values) {
    ++by_text[support::message_number(v)];
  }
  stats.histogram.reserve(by_text.size());
  for (const auto& [text, n] : by_text) {
    double prediction = 0.0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), prediction);
    VELTRANE_CHECK(parsed.ec == std::errc{}, "a shortest decimal text that does not read back");
    stats.histogram.push_back({.prediction = prediction, .count = n});
  }
  stats.unique_count = stats.histogram.size();
  return stats;
}

std::vector<double> feature_importances(std::span<const ir::TreeDefinition> trees, std::size_t n_features) {
  return feature_importances(
      trees.size(), [&](std::size_t index, const SplitVisitor& visit) { for_each_split(trees[index], visit); },
      n_features);
}

namespace {

// `question` answered for the tree at `tree_index`, or the tree index refused.
template <class Question>
auto ask_tree(std::span<const ir::TreeDefinition> trees, std::uint64_t tree_index, Question&& question)
    -> decltype(question(trees.front())) {
  const auto tree = tree_at(trees, tree_index);
  if (!tree) {
    return std::unexpected(tree.error());
  }
  return question(**tree);
}

}  // namespace

std::expected<TreeStructureSummary, IntrospectionError> tree_structure(std::span<const ir::TreeDefinition> trees,
                                                                       std::uint64_t tree_index) {
  return ask_tree(trees, tree_index, tree_structure_summary);
}

std::expected<PredictionValueStats, IntrospectionError> tree_prediction_stats(
    std::span<const ir::TreeDefinition> trees, std::uint64_t tree_index) {
  return ask_tree(trees, tree_index,
                  [](const ir::TreeDefinition& tree) -> std::expected<PredictionValueStats, IntrospectionError> {
                    return prediction_value_stats(tree);
                  });
}

std::expected<ir::NodeTreeNode, IntrospectionError> tree_node(std::span<const ir::TreeDefinition> trees,
                                                              std::uint64_t tree_index, std::uint64_t node_index) {
  return ask_tree(trees, tree_index, [&](const ir::TreeDefinition& tree) { return tree_node(tree, node_index); });
}

std::expected<ir::ObliviousLevel, IntrospectionError> tree_level(std::span<const ir::TreeDefinition> trees,
                                                                 std::uint64_t tree_index, std::uint64_t level_index) {
  return ask_tree(trees, tree_index, [&](const ir::TreeDefinition& tree) { return tree_level(tree, level_index); });
}

std::expected<ir::IndexedLeaf, IntrospectionError> tree_leaf(std::span<const ir::TreeDefinition> trees,
                                                             std::uint64_t tree_index, std::uint64_t leaf_index) {
  return ask_tree(trees, tree_index, [&](const ir::TreeDefinition& tree) { return tree_leaf(tree, leaf_index); });
}

std::vector<std::uint64_t> used_feature_indices(std::span<const ir::TreeDefinition> trees) {
  return used_feature_indices(trees.size(), [&](std::size_t index, const SplitVisitor& visit) {
    for_each_split(trees[index], visit);
  });
}

}  // namespace veltrane::package
