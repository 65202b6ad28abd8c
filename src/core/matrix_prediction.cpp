#include "core/matrix_prediction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "core/tree/node_walk.h"
#include "data/binning.h"
#include "data/columns.h"
#include "support/check.h"
#include "support/float_order.h"

namespace veltrane::core {

namespace {

using runtime::MatrixView;
using tree::MissingBranchDirection;

// A child index that stands for "the row stops here".
constexpr std::size_t kStop = std::numeric_limits<std::size_t>::max();

// How one feature's raw values find their bins: a binary feature by its 0/1 code, a numeric one by
// the lookup the inference table bins with.
struct FeatureRoute {
  bool binary = false;
  std::vector<std::int64_t> keys;  // the upper bounds as total-order keys
  std::vector<std::uint16_t> bins;
  std::uint16_t missing_bin = 0;
  std::optional<data::BinLookup> lookup;

  // Keys ascending and bins non-decreasing: a bin threshold is then one key threshold.
  bool monotone() const {
    return std::ranges::is_sorted(keys) && std::ranges::is_sorted(bins);
  }
};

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
    route.missing_bin = numeric->missing_bin;
    route.lookup.emplace(boundaries, numeric->missing_bin);
  }
  return routes;
}

// One node of a tree prepared for raw rows. An axis split sends a present value left when its
// key is at most `key_threshold` (KeyThreshold), when its looked-up bin is at most `bin_threshold`
// (BinThreshold, for boundaries whose bins are not monotone), or when its 0/1 code is at most
// `bin_threshold` (BinaryThreshold); a missing value follows `missing`.
struct RoutedNode {
  enum class Kind : std::uint8_t { Stop, KeyThreshold, BinThreshold, BinaryThreshold, Multiway };
  Kind kind = Kind::Stop;
  MissingBranchDirection missing = MissingBranchDirection::Node;
  std::uint16_t bin_threshold = 0;
  std::int64_t key_threshold = 0;
  std::size_t feature = 0;
  std::size_t left = kStop;
  std::size_t right = kStop;
  // Multiway: (bin, child) pairs and the child of a missing value, if any.
  const std::vector<std::pair<std::uint16_t, std::size_t>>* branches = nullptr;
  std::size_t missing_child = kStop;
};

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

template <class BinarySplit>
std::optional<RoutedNode> axis_node(const BinarySplit& split, const std::vector<FeatureRoute>& routes,
                                    const std::vector<bool>& monotone) {
  if (split.feature_index >= routes.size()) {
    return std::nullopt;
  }
  RoutedNode node;
  node.feature = split.feature_index;
  node.missing = split.missing_direction;
  node.left = split.left_child;
  node.right = split.right_child;
  node.bin_threshold = split.threshold_bin;
  const FeatureRoute& route = routes[split.feature_index];
  if (route.binary) {
    node.kind = RoutedNode::Kind::BinaryThreshold;
  } else if (monotone[split.feature_index]) {
    node.kind = RoutedNode::Kind::KeyThreshold;
    node.key_threshold = key_threshold(route, split.threshold_bin);
  } else {
    node.kind = RoutedNode::Kind::BinThreshold;
  }
  return node;
}

// A tree prepared for raw rows, or none when one of its nodes is not routed here.
struct RoutedTree {
  std::vector<FeatureRoute> routes;
  std::vector<RoutedNode> nodes;
  std::size_t root = 0;
};

std::vector<bool> monotone_features(const std::vector<FeatureRoute>& routes) {
  std::vector<bool> monotone(routes.size());
  for (std::size_t feature = 0; feature < routes.size(); ++feature) {
    monotone[feature] = !routes[feature].binary && routes[feature].monotone();
  }
  return monotone;
}

std::optional<RoutedTree> routed_tree(const classifier::DecisionTreeClassifier& tree) {
  const auto* standard = std::get_if<classifier::TreeStructure::Standard>(&tree.structure.value);
  if (standard == nullptr) {
    return std::nullopt;
  }
  RoutedTree routed{feature_routes(tree.feature_preprocessing), {}, standard->root};
  const std::vector<bool> monotone = monotone_features(routed.routes);
  routed.nodes.reserve(standard->nodes.size());
  for (const classifier::TreeNode& node : standard->nodes) {
    if (std::holds_alternative<classifier::TreeNode::Leaf>(node.value)) {
      routed.nodes.emplace_back();
    } else if (const auto* split = std::get_if<classifier::TreeNode::BinarySplit>(&node.value)) {
      std::optional<RoutedNode> axis = axis_node(*split, routed.routes, monotone);
      if (!axis) {
        return std::nullopt;
      }
      routed.nodes.push_back(*axis);
    } else if (const auto* multiway = std::get_if<classifier::TreeNode::MultiwaySplit>(&node.value)) {
      if (multiway->feature_index >= routed.routes.size()) {
        return std::nullopt;
      }
      RoutedNode routed_node;
      routed_node.kind = RoutedNode::Kind::Multiway;
      routed_node.feature = multiway->feature_index;
      routed_node.branches = &multiway->branches;
      routed_node.missing_child = multiway->missing_child.value_or(kStop);
      routed.nodes.push_back(routed_node);
    } else {
      return std::nullopt;  // oblique splits read raw values through the table walk
    }
  }
  return routed;
}

std::optional<RoutedTree> routed_tree(const regressor::DecisionTreeRegressor& tree) {
  const auto* standard = std::get_if<regressor::RegressionTreeStructure::Standard>(&tree.structure.value);
  if (standard == nullptr) {
    return std::nullopt;
  }
  RoutedTree routed{feature_routes(tree.feature_preprocessing), {}, standard->root};
  const std::vector<bool> monotone = monotone_features(routed.routes);
  routed.nodes.reserve(standard->nodes.size());
  for (const regressor::RegressionNode& node : standard->nodes) {
    if (const auto* split = std::get_if<regressor::RegressionNode::BinarySplit>(&node.value)) {
      std::optional<RoutedNode> axis = axis_node(*split, routed.routes, monotone);
      if (!axis) {
        return std::nullopt;
      }
      routed.nodes.push_back(*axis);
    } else if (std::holds_alternative<regressor::RegressionNode::ObliqueSplit>(node.value)) {
      return std::nullopt;
    } else {
      routed.nodes.emplace_back();  // a leaf of either kind
    }
  }
  return routed;
}

std::size_t missing_child(MissingBranchDirection direction, std::size_t left, std::size_t right) {
  switch (direction) {
    case MissingBranchDirection::Left:
      return left;
    case MissingBranchDirection::Right:
      return right;
    case MissingBranchDirection::Node:
      return kStop;
  }
  VELTRANE_CHECK(false, "unknown missing-value direction");
  return kStop;
}

// The bin a present value of `route`'s feature has in an inference table: its 0/1 code for a
// binary feature (the input was checked to hold +0.0 or 1.0), else the boundary lookup.
std::uint16_t present_bin(const FeatureRoute& route, double value) {
  if (route.binary) {
    return value == 1.0 ? data::kBinaryTrue : data::kBinaryFalse;
  }
  return (*route.lookup)(value);
}

std::size_t next_node(const RoutedTree& tree, const RoutedNode& node, double value) {
  const FeatureRoute& route = tree.routes[node.feature];
  if (std::isnan(value)) {
    if (node.kind == RoutedNode::Kind::Multiway) {
      return node.missing_child;
    }
    return missing_child(node.missing, node.left, node.right);
  }
  switch (node.kind) {
    case RoutedNode::Kind::KeyThreshold:
      return support::total_order_key(value) <= node.key_threshold ? node.left : node.right;
    case RoutedNode::Kind::BinThreshold:
    case RoutedNode::Kind::BinaryThreshold:
      return present_bin(route, value) <= node.bin_threshold ? node.left : node.right;
    case RoutedNode::Kind::Multiway: {
      const std::uint16_t bin = present_bin(route, value);
      for (const auto& [branch_bin, child] : *node.branches) {
        if (branch_bin == bin) {
          return child;
        }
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
    const std::size_t child = next_node(tree, node, matrix.value(row, node.feature));
    if (child == kStop) {
      return index;
    }
    index = child;
  }
}

}  // namespace

std::optional<std::vector<double>> route_matrix(const classifier::DecisionTreeClassifier& tree,
                                                const MatrixView& matrix) {
  const std::optional<RoutedTree> routed = routed_tree(tree);
  if (!routed) {
    return std::nullopt;
  }
  const auto& standard = std::get<classifier::TreeStructure::Standard>(tree.structure.value);
  std::vector<double> values(matrix.n_rows);
  for (std::size_t row = 0; row < matrix.n_rows; ++row) {
    values[row] = classifier::stop_node_class_label(tree, standard, stop_index(*routed, matrix, row));
  }
  return values;
}

std::optional<std::vector<double>> route_matrix(const regressor::DecisionTreeRegressor& tree,
                                                const MatrixView& matrix) {
  const std::optional<RoutedTree> routed = routed_tree(tree);
  if (!routed) {
    return std::nullopt;
  }
  const auto& standard = std::get<regressor::RegressionTreeStructure::Standard>(tree.structure.value);
  std::vector<double> values(matrix.n_rows);
  for (std::size_t row = 0; row < matrix.n_rows; ++row) {
    values[row] = regressor::stop_node_value(standard, stop_index(*routed, matrix, row));
  }
  return values;
}

ProbabilityMatrix ProbabilityMatrix::from_rows(const std::vector<std::vector<double>>& rows) {
  ProbabilityMatrix matrix;
  matrix.width = rows.empty() ? 0 : rows.front().size();
  matrix.values.reserve(rows.size() * matrix.width);
  for (const std::vector<double>& row : rows) {
    if (row.size() != matrix.width) {
      matrix.ragged_width = row.size();
      break;
    }
    matrix.values.insert(matrix.values.end(), row.begin(), row.end());
    ++matrix.n_rows;
  }
  return matrix;
}

std::optional<ProbabilityMatrix> route_matrix_probabilities(const classifier::DecisionTreeClassifier& tree,
                                                            const MatrixView& matrix) {
  const std::optional<RoutedTree> routed = routed_tree(tree);
  if (!routed) {
    return std::nullopt;
  }
  const auto& standard = std::get<classifier::TreeStructure::Standard>(tree.structure.value);
  // The probabilities depend on the stop node alone: each is worked out at its first row.
  std::vector<std::optional<std::vector<double>>> by_node(standard.nodes.size());
  ProbabilityMatrix out;
  for (std::size_t row = 0; row < matrix.n_rows; ++row) {
    const std::size_t index = stop_index(*routed, matrix, row);
    if (!by_node[index]) {
      by_node[index] = classifier::stop_node_class_probabilities(standard, index);
    }
    const std::vector<double>& probabilities = *by_node[index];
    if (row == 0) {
      out.width = probabilities.size();
      out.values.reserve(matrix.n_rows * out.width);
    } else if (probabilities.size() != out.width) {
      out.ragged_width = probabilities.size();
      break;
    }
    out.values.insert(out.values.end(), probabilities.begin(), probabilities.end());
    ++out.n_rows;
  }
  return out;
}

}  // namespace veltrane::core
