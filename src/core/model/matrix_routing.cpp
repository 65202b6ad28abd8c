#include "core/model/matrix_routing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/boosting/gradient_boosted_trees.h"
#include "core/forest/random_forest.h"
#include "core/model/model.h"
#include "core/tree/classifier.h"
#include "core/tree/node_walk.h"
#include "core/tree/regressor.h"
#include "data/binning.h"
#include "data/columns.h"
#include "support/check.h"
#include "support/float_order.h"
#include "support/overloaded.h"
#include "support/typed_cell.h"

namespace veltrane::core {

namespace {

using input::ProbabilityMatrix;
using input::MatrixView;
using tree::MissingBranchDirection;

// A child index that stands for "the row stops here".
constexpr std::size_t kStop = std::numeric_limits<std::size_t>::max();

// How one feature's raw values find their bins: a binary feature by its 0/1 code, a numeric one by
// the lookup the inference table bins with.
struct FeatureRoute {
  bool binary = false;
  bool monotone = false;  // keys ascending and bins non-decreasing: a bin threshold is one key threshold
  std::vector<std::int64_t> keys;  // the upper bounds as total-order keys
  std::vector<std::uint16_t> bins;
  std::uint16_t missing_bin = data::kBinaryMissing;
  std::optional<data::BinLookup> lookup;
};

// The routes of every feature of the model's preprocessing. Ensemble members read the table their
// ensemble's preprocessing bins, so their splits are routed through these too.
std::vector<FeatureRoute> feature_routes(std::span<const FeaturePreprocessing> preprocessing) {
  std::vector<FeatureRoute> routes(preprocessing.size());
  for (std::size_t feature = 0; feature < preprocessing.size(); ++feature) {
    FeatureRoute& route = routes[feature];
    const auto* numeric = std::get_if<FeaturePreprocessing::Numeric>(&preprocessing[feature].value);
    if (numeric == nullptr) {
      route.binary = true;
      continue;
    }
    std::vector<data::NumericBinBoundary> boundaries;
    boundaries.reserve(numeric->boundaries.size());
    for (const NumericBinBoundary& boundary : numeric->boundaries) {
      boundaries.push_back({boundary.bin, boundary.upper_bound});
      route.keys.push_back(support::total_order_key(boundary.upper_bound));
      route.bins.push_back(boundary.bin);
    }
    route.monotone = std::ranges::is_sorted(route.keys) && std::ranges::is_sorted(route.bins);
    route.missing_bin = numeric->missing_bin;
    route.lookup.emplace(boundaries, numeric->missing_bin);
  }
  return routes;
}

// The key threshold of "bin at most t" over monotone boundaries: with m the count of boundaries
// whose bin is at most t, a present value goes left exactly when its lower bound among the keys
// is below m, that is when its key is at most key m - 1. All of them (or no boundary at all, every
// value in bin 0): every key; none: no key, and no present value has the lowest key (only a
// negative NaN maps there).
std::int64_t key_threshold(const FeatureRoute& route, std::uint16_t threshold_bin) {
  if (route.keys.empty()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  const auto m = static_cast<std::size_t>(std::ranges::upper_bound(route.bins, threshold_bin) - route.bins.begin());
  if (m == route.keys.size()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (m == 0) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return route.keys[m - 1];
}

// "The bin of this feature is at most `threshold_bin`" for a raw value: by its key against one key
// threshold (Key), by looking its bin up (Bin, for boundaries whose bins are not monotone), or by
// its 0/1 code (Binary); a missing value by the feature's missing bin.
struct BinTest {
  enum class Kind : std::uint8_t { Key, Bin, Binary };
  Kind kind = Kind::Key;
  std::uint16_t threshold_bin = 0;
  std::uint16_t missing_bin = 0;
  std::int64_t key_threshold = 0;
  std::size_t feature = 0;
  const FeatureRoute* route = nullptr;

  // A present value (not NaN); a binary feature takes any number, coded by its side of 0.
  bool present_at_most(double value) const {
    switch (kind) {
      case Kind::Key:
        return support::total_order_key(value) <= key_threshold;
      case Kind::Bin:
        return (*route->lookup)(value) <= threshold_bin;
      case Kind::Binary:
        return data::binary_code_of_any(value) <= threshold_bin;
    }
    return false;
  }
  bool missing_at_most() const { return missing_bin <= threshold_bin; }
};

std::optional<BinTest> bin_test(std::size_t feature, std::uint16_t threshold_bin,
                                const std::vector<FeatureRoute>& routes) {
  if (feature >= routes.size()) {
    return std::nullopt;
  }
  const FeatureRoute& route = routes[feature];
  BinTest test;
  test.feature = feature;
  test.threshold_bin = threshold_bin;
  test.missing_bin = route.missing_bin;
  test.route = &route;
  if (route.binary) {
    test.kind = BinTest::Kind::Binary;
  } else if (route.monotone) {
    test.kind = BinTest::Kind::Key;
    test.key_threshold = key_threshold(route, threshold_bin);
  } else {
    test.kind = BinTest::Kind::Bin;
  }
  return test;
}

// The bin a present value of `route`'s feature has in an inference table: its 0/1 code for a
// binary feature, else the boundary lookup.
std::uint16_t present_bin(const FeatureRoute& route, double value) {
  if (route.binary) {
    return data::binary_code_of_any(value);
  }
  return (*route.lookup)(value);
}

// A two-feature split as the table walk reads it: the raw values, NaN being missing, and a binary
// feature's value as the 0 or 1 of its code, which is what the inference table holds of it.
struct ObliqueTest {
  std::array<std::size_t, 2> features{};
  std::array<bool, 2> binary{};
  tree::ObliqueWeights weights{};
  tree::ObliqueMissingDirections directions{};
  double threshold = 0.0;
};

// The value a two-feature split reads: a binary feature's as the table stores it (0.0, 1.0 or NaN).
double oblique_value(double value, bool binary) {
  if (!binary) {
    return value;
  }
  const std::uint8_t code = data::binary_code_of_any(value);
  return code == data::kBinaryMissing ? value : static_cast<double>(code);
}

// One node of a tree prepared for raw rows.
struct RoutedNode {
  enum class Kind : std::uint8_t { Stop, Axis, Multiway, Oblique };
  Kind kind = Kind::Stop;
  MissingBranchDirection missing = MissingBranchDirection::Node;
  BinTest test;  // Axis; Multiway reads its feature and route
  std::size_t left = kStop;
  std::size_t right = kStop;
  // Multiway: (bin, child) pairs and the child of a missing value, if any.
  const std::vector<std::pair<std::uint16_t, std::size_t>>* branches = nullptr;
  std::size_t missing_child = kStop;
  std::size_t oblique = 0;  // Oblique: the entry of `RoutedTree::oblique`
};

// A tree prepared for raw rows: a node arena, or the levels of an oblivious tree.
struct RoutedTree {
  std::vector<RoutedNode> nodes;
  std::vector<ObliqueTest> oblique;
  std::size_t root = 0;
  bool oblivious = false;
  std::vector<BinTest> levels;
};

template <class BinarySplit>
std::optional<RoutedNode> axis_node(const BinarySplit& split, const std::vector<FeatureRoute>& routes) {
  std::optional<BinTest> test = bin_test(split.feature_index, split.threshold_bin, routes);
  if (!test) {
    return std::nullopt;
  }
  RoutedNode node;
  node.kind = RoutedNode::Kind::Axis;
  node.test = *test;
  node.missing = split.missing_direction;
  node.left = split.left_child;
  node.right = split.right_child;
  return node;
}

// None for a split the table walk would refuse (not exactly two features, weights and directions)
// or one on a feature beyond the preprocessing: the table path then reports it.
template <class ObliqueSplit>
std::optional<RoutedNode> oblique_node(const ObliqueSplit& split, const std::vector<FeatureRoute>& routes,
                                       RoutedTree& routed) {
  if (split.feature_indices.size() != 2 || split.weights.size() != 2 || split.missing_directions.size() != 2 ||
      split.feature_indices[0] >= routes.size() || split.feature_indices[1] >= routes.size()) {
    return std::nullopt;
  }
  RoutedNode node;
  node.kind = RoutedNode::Kind::Oblique;
  node.left = split.left_child;
  node.right = split.right_child;
  node.oblique = routed.oblique.size();
  routed.oblique.push_back({.features = {split.feature_indices[0], split.feature_indices[1]},
                            .binary = {routes[split.feature_indices[0]].binary, routes[split.feature_indices[1]].binary},
                            .weights = {split.weights[0], split.weights[1]},
                            .directions = {split.missing_directions[0], split.missing_directions[1]},
                            .threshold = split.threshold});
  return node;
}

template <class ObliviousSplit>
std::optional<RoutedTree> oblivious_tree(const std::vector<ObliviousSplit>& splits,
                                         const std::vector<FeatureRoute>& routes) {
  RoutedTree routed;
  routed.oblivious = true;
  routed.levels.reserve(splits.size());
  for (const ObliviousSplit& split : splits) {
    std::optional<BinTest> test = bin_test(split.feature_index, split.threshold_bin, routes);
    if (!test) {
      return std::nullopt;
    }
    routed.levels.push_back(*test);
  }
  return routed;
}

std::optional<RoutedTree> routed_tree(const classifier::DecisionTreeClassifier& tree,
                                      const std::vector<FeatureRoute>& routes) {
  if (const auto* oblivious = std::get_if<classifier::TreeStructure::Oblivious>(&tree.structure.value)) {
    return oblivious_tree(oblivious->splits, routes);
  }
  const auto& standard = std::get<classifier::TreeStructure::Standard>(tree.structure.value);
  RoutedTree routed;
  routed.root = standard.root;
  routed.nodes.reserve(standard.nodes.size());
  for (const classifier::TreeNode& node : standard.nodes) {
    std::optional<RoutedNode> next;
    if (std::holds_alternative<classifier::TreeNode::Leaf>(node.value)) {
      next.emplace();
    } else if (const auto* split = std::get_if<classifier::TreeNode::BinarySplit>(&node.value)) {
      next = axis_node(*split, routes);
    } else if (const auto* multiway = std::get_if<classifier::TreeNode::MultiwaySplit>(&node.value)) {
      if (multiway->feature_index < routes.size()) {
        RoutedNode routed_node;
        routed_node.kind = RoutedNode::Kind::Multiway;
        routed_node.test.feature = multiway->feature_index;
        routed_node.test.route = &routes[multiway->feature_index];
        routed_node.branches = &multiway->branches;
        routed_node.missing_child = multiway->missing_child.value_or(kStop);
        next = routed_node;
      }
    } else {
      next = oblique_node(std::get<classifier::TreeNode::ObliqueSplit>(node.value), routes, routed);
    }
    if (!next) {
      return std::nullopt;
    }
    routed.nodes.push_back(*next);
  }
  return routed;
}

std::optional<RoutedTree> routed_tree(const regressor::DecisionTreeRegressor& tree,
                                      const std::vector<FeatureRoute>& routes) {
  if (const auto* oblivious = std::get_if<regressor::RegressionTreeStructure::Oblivious>(&tree.structure.value)) {
    return oblivious_tree(oblivious->splits, routes);
  }
  const auto& standard = std::get<regressor::RegressionTreeStructure::Standard>(tree.structure.value);
  RoutedTree routed;
  routed.root = standard.root;
  routed.nodes.reserve(standard.nodes.size());
  for (const regressor::RegressionNode& node : standard.nodes) {
    std::optional<RoutedNode> next;
    if (const auto* split = std::get_if<regressor::RegressionNode::BinarySplit>(&node.value)) {
      next = axis_node(*split, routes);
    } else if (const auto* oblique = std::get_if<regressor::RegressionNode::ObliqueSplit>(&node.value)) {
      next = oblique_node(*oblique, routes, routed);
    } else {
      next.emplace();  // a leaf of either kind
    }
    if (!next) {
      return std::nullopt;
    }
    routed.nodes.push_back(*next);
  }
  return routed;
}

std::size_t missing_child(MissingBranchDirection direction, std::size_t left, std::size_t right) {
  return tree::child_for_missing_direction(direction, left, right).value_or(kStop);
}

std::size_t next_node(const RoutedTree& tree, const RoutedNode& node, const MatrixView& matrix, std::size_t row) {
  switch (node.kind) {
    case RoutedNode::Kind::Axis: {
      const double value = matrix.value(row, node.test.feature);
      if (std::isnan(value)) {
        return missing_child(node.missing, node.left, node.right);
      }
      return node.test.present_at_most(value) ? node.left : node.right;
    }
    case RoutedNode::Kind::Multiway: {
      const double value = matrix.value(row, node.test.feature);
      if (std::isnan(value)) {
        return node.missing_child;
      }
      const std::uint16_t bin = present_bin(*node.test.route, value);
      for (const auto& [branch_bin, child] : *node.branches) {
        if (branch_bin == bin) {
          return child;
        }
      }
      return kStop;
    }
    case RoutedNode::Kind::Oblique: {
      const ObliqueTest& test = tree.oblique[node.oblique];
      const double first = oblique_value(matrix.value(row, test.features[0]), test.binary[0]);
      const double second = oblique_value(matrix.value(row, test.features[1]), test.binary[1]);
      const bool first_missing = std::isnan(first);
      const bool second_missing = std::isnan(second);
      switch (tree::oblique_side(first_missing, first_missing ? 0.0 : first, second_missing,
                                 second_missing ? 0.0 : second, test.weights, test.directions, test.threshold)) {
        case tree::ObliqueSide::Left:
          return node.left;
        case tree::ObliqueSide::Right:
          return node.right;
        case tree::ObliqueSide::Stop:
          return kStop;
      }
      return kStop;
    }
    case RoutedNode::Kind::Stop:
      break;
  }
  return kStop;
}

// The arena index where a row stops, with the checks of the table walk: an index outside the
// arena, or more steps than nodes (a cycle), is a broken tree.
std::size_t stop_index(const RoutedTree& tree, const MatrixView& matrix, std::size_t row) {
  const std::size_t count = tree.nodes.size();
  std::size_t index = tree.root;
  for (std::size_t steps = 0;; ++steps) {
    VELTRANE_CHECK(index < count, "tree node index outside the node arena");
    VELTRANE_CHECK(steps < count, "tree walk longer than the node arena");
    const RoutedNode& node = tree.nodes[index];
    if (node.kind == RoutedNode::Kind::Stop) {
      return index;
    }
    const std::size_t child = next_node(tree, node, matrix, row);
    if (child == kStop) {
      return index;
    }
    index = child;
  }
}

// The leaf of every row [row0, row0 + count) of an oblivious tree into `leaves`, the cells read as
// `kType`. Level 0 gives the most significant bit; a bin above the level's threshold sets it, a
// missing value comparing its feature's missing bin.
template <support::CellType kType>
void leaf_indices(const RoutedTree& tree, const MatrixView& matrix, std::size_t row0, std::size_t count,
                  std::size_t* leaves) {
  VELTRANE_CHECK(tree.levels.size() < 64, "oblivious tree deeper than a leaf index holds");
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t leaf = 0;
    for (const BinTest& level : tree.levels) {
      const double value = support::read_cell<kType>(matrix.cell(row0 + k, level.feature));
      const bool at_most = std::isnan(value) ? level.missing_at_most() : level.present_at_most(value);
      leaf = (leaf << 1) | (at_most ? 0u : 1u);
    }
    leaves[k] = leaf;
  }
}

// Rows are evaluated in blocks: a tree walks every row of a block before the next tree starts, so
// independent walks overlap, and the members are then combined row by row.
constexpr std::size_t kRowBlock = 64;

// A node of a standard tree whose splits are all key thresholds, for the branch-free walk: a row
// moves to `left` or `right` by its key, to `missing` when its value is NaN; a leaf, and a split
// where a missing value stops, name themselves, so a row stays where it stops.
struct KeyNode {
  std::int64_t key_threshold = 0;
  std::uint32_t feature = 0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t missing = 0;
};

// The key-threshold form of a routed standard tree and its depth (the most steps a walk takes), or
// none when a node tests otherwise (multiway and two-feature splits, boundaries out of order), a
// child lies outside the arena or a walk would not end: the checked walk handles those.
std::optional<std::pair<std::vector<KeyNode>, std::size_t>> key_nodes(const RoutedTree& tree) {
  const std::size_t count = tree.nodes.size();
  if (count == 0 || count >= std::numeric_limits<std::uint32_t>::max() || tree.root >= count) {
    return std::nullopt;
  }
  std::vector<KeyNode> nodes(count);
  for (std::size_t i = 0; i < count; ++i) {
    const RoutedNode& node = tree.nodes[i];
    KeyNode& out = nodes[i];
    const auto self = static_cast<std::uint32_t>(i);
    out.left = out.right = out.missing = self;
    if (node.kind == RoutedNode::Kind::Stop) {
      continue;
    }
    if (node.kind != RoutedNode::Kind::Axis || node.test.kind == BinTest::Kind::Bin || node.left >= count ||
        node.right >= count || node.test.feature >= std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    out.feature = static_cast<std::uint32_t>(node.test.feature);
    out.left = static_cast<std::uint32_t>(node.left);
    out.right = static_cast<std::uint32_t>(node.right);
    const std::size_t missing = missing_child(node.missing, node.left, node.right);
    out.missing = missing == kStop ? self : static_cast<std::uint32_t>(missing);
    if (node.test.kind == BinTest::Kind::Key) {
      out.key_threshold = node.test.key_threshold;
    } else {
      // A 0/1 code at most t: every present value for t >= 1; for t = 0 the values at most +0.0
      // (key 0), which are the ones coded 0.
      out.key_threshold = node.test.threshold_bin >= data::kBinaryTrue ? std::numeric_limits<std::int64_t>::max() : 0;
    }
  }
  // The depth, by levels from the root; more levels than nodes means a cycle.
  std::vector<std::uint32_t> level{static_cast<std::uint32_t>(tree.root)};
  std::vector<std::uint32_t> next_level;
  std::size_t depth = 0;
  for (;;) {
    next_level.clear();
    for (const std::uint32_t index : level) {
      const KeyNode& node = nodes[index];
      for (const std::uint32_t child : {node.left, node.right, node.missing}) {
        if (child != index) {
          next_level.push_back(child);
        }
      }
    }
    if (next_level.empty()) {
      break;
    }
    std::ranges::sort(next_level);
    next_level.erase(std::unique(next_level.begin(), next_level.end()), next_level.end());
    if (++depth > count) {
      return std::nullopt;
    }
    level.swap(next_level);
  }
  return std::pair{std::move(nodes), depth};
}

// One single tree of the model (the model itself, or a member or stage), with what its stop nodes
// and leaves give, worked out at the first row that reaches each.
class RoutedMember {
 public:
  template <class Tree>
  static std::optional<RoutedMember> of(const Tree& tree, const std::vector<FeatureRoute>& routes) {
    RoutedMember member;
    if constexpr (std::is_same_v<Tree, classifier::DecisionTreeClassifier>) {
      member.classifier_ = &tree;
    } else {
      static_assert(std::is_same_v<Tree, regressor::DecisionTreeRegressor>);
      member.regressor_ = &tree;
    }
    std::optional<RoutedTree> routed = routed_tree(tree, routes);
    if (!routed) {
      return std::nullopt;
    }
    member.tree_ = std::move(*routed);
    if (!member.tree_.oblivious) {
      if (auto fast = key_nodes(member.tree_)) {
        member.key_nodes_ = std::move(fast->first);
        member.depth_ = fast->second;
      }
    }
    return member;
  }

  bool is_standard_regressor() const { return regressor_ != nullptr && !tree_.oblivious; }

  // The values (class labels, or the first target's values) of rows [row0, row0 + count).
  void values(const MatrixView& matrix, std::size_t row0, std::size_t count, double* out) {
    if (regressor_ != nullptr) {
      if (const auto* oblivious =
              std::get_if<regressor::RegressionTreeStructure::Oblivious>(&regressor_->structure.value)) {
        oblivious_leaves(matrix, row0, count);
        for (std::size_t k = 0; k < count; ++k) {
          const std::size_t leaf = stops_[k];
          VELTRANE_CHECK(leaf < oblivious->leaf_values.size(), "oblivious leaf index outside the leaf list");
          out[k] = oblivious->leaf_values[leaf];
        }
        return;
      }
      const auto& standard = std::get<regressor::RegressionTreeStructure::Standard>(regressor_->structure.value);
      stop_indices(matrix, row0, count);
      for (std::size_t k = 0; k < count; ++k) {
        std::optional<double>& value = slot(values_, stops_[k], standard.nodes.size());
        if (!value) {
          value = regressor::stop_node_value(standard, stops_[k]);
        }
        out[k] = *value;
      }
      return;
    }
    if (const auto* oblivious = std::get_if<classifier::TreeStructure::Oblivious>(&classifier_->structure.value)) {
      oblivious_leaves(matrix, row0, count);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t leaf = stops_[k];
        std::optional<double>& label = slot(values_, leaf, oblivious->leaf_class_indices.size());
        if (!label) {
          VELTRANE_CHECK(leaf < oblivious->leaf_class_indices.size(), "oblivious leaf index outside the leaf list");
          const std::size_t class_index = oblivious->leaf_class_indices[leaf];
          VELTRANE_CHECK(class_index < classifier_->class_labels.size(), "class index outside the class labels");
          label = classifier_->class_labels[class_index];
        }
        out[k] = *label;
      }
      return;
    }
    const auto& standard = std::get<classifier::TreeStructure::Standard>(classifier_->structure.value);
    stop_indices(matrix, row0, count);
    for (std::size_t k = 0; k < count; ++k) {
      std::optional<double>& label = slot(values_, stops_[k], standard.nodes.size());
      if (!label) {
        label = classifier::stop_node_class_label(*classifier_, standard, stops_[k]);
      }
      out[k] = *label;
    }
  }

  // The class probabilities of rows [row0, row0 + count), one list per row; a classifier only. The
  // lists live as long as this member.
  void probabilities(const MatrixView& matrix, std::size_t row0, std::size_t count,
                     const std::vector<double>** out) {
    VELTRANE_CHECK(classifier_ != nullptr, "class probabilities of a classification tree");
    if (const auto* oblivious = std::get_if<classifier::TreeStructure::Oblivious>(&classifier_->structure.value)) {
      oblivious_leaves(matrix, row0, count);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t leaf = stops_[k];
        std::optional<std::vector<double>>& row = slot(probabilities_, leaf, oblivious->leaf_class_counts.size());
        if (!row) {
          VELTRANE_CHECK(leaf < oblivious->leaf_class_counts.size(), "oblivious leaf index outside the leaf list");
          row = classifier::normalized_class_probabilities(oblivious->leaf_class_counts[leaf]);
        }
        out[k] = &*row;
      }
      return;
    }
    const auto& standard = std::get<classifier::TreeStructure::Standard>(classifier_->structure.value);
    stop_indices(matrix, row0, count);
    for (std::size_t k = 0; k < count; ++k) {
      std::optional<std::vector<double>>& row = slot(probabilities_, stops_[k], standard.nodes.size());
      if (!row) {
        row = classifier::stop_node_class_probabilities(standard, stops_[k]);
      }
      out[k] = &*row;
    }
  }

  // Every target's values of rows [row0, row0 + count), one list per row; a standard regression
  // tree only. The lists live as long as this member.
  void all_values(const MatrixView& matrix, std::size_t row0, std::size_t count, const std::vector<double>** out) {
    VELTRANE_CHECK(is_standard_regressor(), "every target of a standard regression tree");
    const auto& standard = std::get<regressor::RegressionTreeStructure::Standard>(regressor_->structure.value);
    stop_indices(matrix, row0, count);
    for (std::size_t k = 0; k < count; ++k) {
      std::optional<std::vector<double>>& row = slot(probabilities_, stops_[k], standard.nodes.size());
      if (!row) {
        row = regressor::stop_node_values(standard, stops_[k]);
      }
      out[k] = &*row;
    }
  }

 private:
  // The stop node of every row of the block into `stops_`: all rows step together, a fixed number
  // of steps, each choosing its next node without a branch; trees of other splits take the
  // checked walk row by row.
  void stop_indices(const MatrixView& matrix, std::size_t row0, std::size_t count) {
    if (key_nodes_.empty()) {
      for (std::size_t k = 0; k < count; ++k) {
        stops_[k] = stop_index(tree_, matrix, row0 + k);
      }
      return;
    }
    std::uint32_t at[kRowBlock];
    std::fill_n(at, count, static_cast<std::uint32_t>(tree_.root));
    const KeyNode* nodes = key_nodes_.data();
    support::with_cell_type(matrix.element, [&]<support::CellType kType>() {
      for (std::size_t step = 0; step < depth_; ++step) {
        for (std::size_t k = 0; k < count; ++k) {
          const KeyNode& node = nodes[at[k]];
          const double value = support::read_cell<kType>(matrix.cell(row0 + k, node.feature));
          const std::uint32_t present =
              support::total_order_key(value) <= node.key_threshold ? node.left : node.right;
          at[k] = std::isnan(value) ? node.missing : present;
        }
      }
    });
    std::copy_n(at, count, stops_);
  }

  // The leaf of every row of the block of an oblivious tree into `stops_`.
  void oblivious_leaves(const MatrixView& matrix, std::size_t row0, std::size_t count) {
    support::with_cell_type(matrix.element, [&]<support::CellType kType>() {
      leaf_indices<kType>(tree_, matrix, row0, count, stops_);
    });
  }

  // The cache entry of a stop node or leaf; an index outside the list (which the checks of the
  // caller then refuse) gets a scratch entry that is never kept.
  template <class T>
  std::optional<T>& slot(std::vector<std::optional<T>>& cache, std::size_t index, std::size_t size) {
    if (cache.size() != size + 1) {
      cache.assign(size + 1, std::nullopt);
    }
    return index < size ? cache[index] : (cache[size] = std::nullopt);
  }

  const classifier::DecisionTreeClassifier* classifier_ = nullptr;
  const regressor::DecisionTreeRegressor* regressor_ = nullptr;
  RoutedTree tree_;
  std::vector<KeyNode> key_nodes_;  // empty: the checked walk
  std::size_t depth_ = 0;
  std::size_t stops_[kRowBlock] = {};
  std::vector<std::optional<double>> values_;
  std::vector<std::optional<std::vector<double>>> probabilities_;
};

// The whole model prepared for raw rows: each row's members are combined with the operations, and
// in the order, that the table path applies to the members' whole columns, so each row gets the
// same bits.
class RoutedModel {
 public:
  static std::optional<RoutedModel> of(const Model& model) {
    RoutedModel routed;
    routed.routes_ = feature_routes(model.feature_preprocessing());
    const auto add_members = [&](const auto& trees) {
      routed.members_.reserve(trees.size());
      for (const auto& tree : trees) {
        std::optional<RoutedMember> member = RoutedMember::of(tree, routed.routes_);
        if (!member) {
          return false;
        }
        routed.members_.push_back(std::move(*member));
      }
      return true;
    };
    const bool all_routed = std::visit(
        support::Overloaded{
            [&](const forest::RandomForest& forest) {
              routed.forest_ = &forest;
              return forest.member_count() > 0 && std::visit(add_members, forest.members);
            },
            [&](const boosting::GradientBoostedTrees& boosted) {
              routed.boosted_ = &boosted;
              return add_members(boosted.trees);
            },
            [&](const auto& tree) { return add_members(std::span(&tree, 1)); },
        },
        model.value);
    if (!all_routed) {
      return std::nullopt;
    }
    return routed;
  }

  std::vector<double> values(const MatrixView& matrix) {
    const std::size_t n = matrix.n_rows;
    std::vector<double> out(n);
    double member[kRowBlock];
    if (forest_ != nullptr && forest_->task() == Task::Classification) {
      const std::optional<std::vector<double>> labels = forest_->class_labels();
      VELTRANE_CHECK(labels.has_value(), "classification forest stores class labels");
      for (std::size_t row0 = 0; row0 < n; row0 += kRowBlock) {
        const std::size_t count = std::min(kRowBlock, n - row0);
        forest_probabilities(matrix, row0, count);
        for (std::size_t k = 0; k < count; ++k) {
          VELTRANE_CHECK(!sums_[k].empty(), "classification probability row is non-empty");
          const std::size_t position = support::first_max_index(sums_[k]);
          VELTRANE_CHECK(position < labels->size(), "a probability row has one entry per class label");
          out[row0 + k] = (*labels)[position];
        }
      }
      return out;
    }
    for (std::size_t row0 = 0; row0 < n; row0 += kRowBlock) {
      const std::size_t count = std::min(kRowBlock, n - row0);
      double* block = out.data() + row0;
      if (forest_ != nullptr) {
        members_.front().values(matrix, row0, count, block);
        for (std::size_t m = 1; m < members_.size(); ++m) {
          members_[m].values(matrix, row0, count, member);
          for (std::size_t k = 0; k < count; ++k) {
            block[k] += member[k];
          }
        }
        const double members = static_cast<double>(members_.size());
        for (std::size_t k = 0; k < count; ++k) {
          block[k] /= members;
        }
      } else if (boosted_ != nullptr) {
        boosted_scores(matrix, row0, count, block);
        if (boosted_->task == Task::Classification) {
          const std::optional<std::vector<double>>& labels = boosted_->class_labels;
          VELTRANE_CHECK(labels.has_value() && labels->size() >= 2, "classification boosting stores class labels");
          for (std::size_t k = 0; k < count; ++k) {
            // A NaN score gives a NaN probability, which is not >= 0.5: the first class.
            block[k] = boosting::sigmoid(block[k]) >= 0.5 ? (*labels)[1] : (*labels)[0];
          }
        }
      } else {
        members_.front().values(matrix, row0, count, block);
      }
    }
    return out;
  }

  // A classification model's probabilities.
  ProbabilityMatrix probabilities(const MatrixView& matrix) {
    const std::size_t n = matrix.n_rows;
    ProbabilityMatrix out;
    std::vector<double> pair(2);
    double scores[kRowBlock];
    const std::vector<double>* rows[kRowBlock];
    for (std::size_t row0 = 0; row0 < n; row0 += kRowBlock) {
      const std::size_t count = std::min(kRowBlock, n - row0);
      if (forest_ != nullptr) {
        forest_probabilities(matrix, row0, count);
        for (std::size_t k = 0; k < count; ++k) {
          rows[k] = &sums_[k];
        }
      } else if (boosted_ == nullptr) {
        members_.front().probabilities(matrix, row0, count, rows);
      } else {
        boosted_scores(matrix, row0, count, scores);
      }
      for (std::size_t k = 0; k < count; ++k) {
        const std::vector<double>* row = rows[k];
        if (boosted_ != nullptr) {
          const double p = boosting::sigmoid(scores[k]);
          pair = {1.0 - p, p};
          row = &pair;
        }
        if (!append_row(out, *row, n)) {
          return out;
        }
      }
    }
    return out;
  }

  // Every target of a single standard regression tree, row after row.
  std::optional<ProbabilityMatrix> all_values(const MatrixView& matrix) {
    if (forest_ != nullptr || boosted_ != nullptr || !members_.front().is_standard_regressor()) {
      return std::nullopt;
    }
    const std::size_t n = matrix.n_rows;
    ProbabilityMatrix out;
    const std::vector<double>* rows[kRowBlock];
    for (std::size_t row0 = 0; row0 < n; row0 += kRowBlock) {
      const std::size_t count = std::min(kRowBlock, n - row0);
      members_.front().all_values(matrix, row0, count, rows);
      for (std::size_t k = 0; k < count; ++k) {
        if (!append_row(out, *rows[k], n)) {
          return out;
        }
      }
    }
    return out;
  }

 private:
  // The mean of the members' probabilities per row of the block, into `sums_`: the first member's
  // row, each further member's row added over the entries both hold, then every entry divided by
  // the member count.
  void forest_probabilities(const MatrixView& matrix, std::size_t row0, std::size_t count) {
    const std::vector<double>* rows[kRowBlock];
    members_.front().probabilities(matrix, row0, count, rows);
    for (std::size_t k = 0; k < count; ++k) {
      sums_[k].assign(rows[k]->begin(), rows[k]->end());
    }
    for (std::size_t m = 1; m < members_.size(); ++m) {
      members_[m].probabilities(matrix, row0, count, rows);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t width = std::min(sums_[k].size(), rows[k]->size());
        for (std::size_t c = 0; c < width; ++c) {
          sums_[k][c] += (*rows[k])[c];
        }
      }
    }
    const double members = static_cast<double>(members_.size());
    for (std::size_t k = 0; k < count; ++k) {
      for (double& value : sums_[k]) {
        value /= members;
      }
    }
  }

  // The base score, then each stage's weighted value added in stage order, each product rounded.
  void boosted_scores(const MatrixView& matrix, std::size_t row0, std::size_t count, double* scores) {
    std::fill_n(scores, count, boosted_->base_score);
    double member[kRowBlock];
    const std::size_t stages = std::min(members_.size(), boosted_->tree_weights.size());
    for (std::size_t i = 0; i < stages; ++i) {
      members_[i].values(matrix, row0, count, member);
      const double weight = boosted_->tree_weights[i];
      for (std::size_t k = 0; k < count; ++k) {
        const double product = weight * member[k];
        scores[k] = product + scores[k];
      }
    }
  }

  // Appends a row of `n_rows` rows to `out`; false, with the row's count noted, when it holds
  // other than the first row's count.
  static bool append_row(ProbabilityMatrix& out, const std::vector<double>& row, std::size_t n_rows) {
    if (out.n_rows == 0) {
      out.width = row.size();
      out.values.reserve(n_rows * out.width);
    } else if (row.size() != out.width) {
      out.ragged_width = row.size();
      return false;
    }
    out.values.insert(out.values.end(), row.begin(), row.end());
    ++out.n_rows;
    return true;
  }

  const forest::RandomForest* forest_ = nullptr;
  const boosting::GradientBoostedTrees* boosted_ = nullptr;
  std::vector<FeatureRoute> routes_;  // members hold pointers into it: never resized after `of`
  std::vector<RoutedMember> members_;
  std::vector<double> sums_[kRowBlock];
};

}  // namespace

std::optional<std::vector<double>> route_matrix(const Model& model, const MatrixView& matrix) {
  std::optional<RoutedModel> routed = RoutedModel::of(model);
  if (!routed) {
    return std::nullopt;
  }
  return routed->values(matrix);
}

std::optional<ProbabilityMatrix> route_matrix_all_targets(const Model& model, const MatrixView& matrix) {
  std::optional<RoutedModel> routed = RoutedModel::of(model);
  if (!routed) {
    return std::nullopt;
  }
  return routed->all_values(matrix);
}

std::optional<ProbabilityMatrix> route_matrix_probabilities(const Model& model, const MatrixView& matrix) {
  if (model.task() != Task::Classification) {
    return std::nullopt;
  }
  std::optional<RoutedModel> routed = RoutedModel::of(model);
  if (!routed) {
    return std::nullopt;
  }
  return routed->probabilities(matrix);
}

}  // namespace veltrane::core
