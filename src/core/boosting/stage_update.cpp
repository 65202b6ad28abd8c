#include "core/boosting/stage_update.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/tree/histogram.h"
#include "core/tree/node_walk.h"
#include "support/check.h"
#include "support/row_chunks.h"

namespace veltrane::boosting {

namespace {

using data::BinnedColumnData;
using Layout = BinnedColumnData::Layout;
using regressor::RegressionNode;
using regressor::RegressionTreeStructure;

// A binned column as stored, with the value that marks a missing cell: 2 in a binary column, the
// missing bin in a numeric one. A sparse column is binary without missing values.
struct StoredColumn {
  BinnedColumnData data;
  std::uint16_t missing = 0;

  // Only for rows of the table, checked once for the whole walk.
  std::uint16_t read(std::size_t row, std::optional<tree::SparseOnesLookup>& lookup) const {
    switch (data.layout) {
      case Layout::U8:
        return data.u8[row];
      case Layout::U16:
        return data.u16[row];
      default:
        return lookup->contains(row) ? 1 : 0;
    }
  }
};

// The stored form of a real feature's column, when the table keeps one whose missing cells are
// exactly the feature's missing values.
std::optional<StoredColumn> stored_column(const data::TableAccess& table, std::size_t feature) {
  if (feature >= table.n_features()) {
    return std::nullopt;
  }
  StoredColumn column{table.binned_column_data(feature), 0};
  const std::size_t n = table.n_rows();
  const bool binary = table.is_binary_binned_feature(feature);
  switch (column.data.layout) {
    case Layout::U8:
      if (column.data.u8.size() < n) return std::nullopt;
      break;
    case Layout::U16:
      if (binary || column.data.u16.size() < n) return std::nullopt;
      break;
    case Layout::SparseOnes:
      if (!binary) return std::nullopt;
      break;
    case Layout::None:
      return std::nullopt;
  }
  // A sparse column never holds the value 3.
  column.missing = binary ? (column.data.layout == Layout::SparseOnes ? 3 : 2) : table.numeric_bin_cap();
  return column;
}

// Where a split sends a row missing its feature: the child of its direction, or the split itself
// for Node (the row stops there).
std::size_t missing_target(const RegressionNode::BinarySplit& split, std::size_t index) {
  return tree::child_for_missing_direction(split.missing_direction, split.left_child, split.right_child)
      .value_or(index);
}

// A node of a tree with axis splits only, in arena order.
struct FlatNode {
  bool leaf = true;
  std::size_t column = 0;  // index into the stored columns
  std::uint16_t threshold = 0;
  std::size_t left = 0;
  std::size_t right = 0;
  std::size_t missing = 0;  // where a row missing the feature goes: a child, or this node
  double value = 0.0;  // a leaf's value, or a split's own for rows that stop there
};

// The tree as flat arrays for a walk without branches: every node reads one stored byte or
// 16-bit bin and moves to its left or right child, or stays where it is. A leaf stays (both of its
// children are itself); a split sends a missing value to the child of its direction, or keeps it
// (direction Node: the row takes the split's own value). Every row then takes as many steps as the
// tree is deep, and consecutive rows never wait for each other's branches.
template <class T>
struct BranchFreeTree {
  std::vector<const T*> column;
  std::vector<std::uint16_t> threshold;
  std::vector<std::uint16_t> missing;
  std::vector<std::uint32_t> left;
  std::vector<std::uint32_t> right;
  std::vector<std::uint32_t> missing_to;
  std::vector<double> value;
  // Each column a split reads, once.
  std::vector<const T*> read_columns;
  std::size_t depth = 0;
  std::uint32_t root = 0;

  void walk(double weight, std::span<double> scores, support::Pool* pool, const UpdatedRows& updated) const {
    support::for_row_chunks(pool, scores.size(), [&](std::size_t begin, std::size_t end) {
      // Rows in groups: the steps of different rows do not depend on each other, so the group's
      // loads overlap.
      constexpr std::size_t kGroup = 8;
      // The lines of every column the tree reads, some rows ahead, requested once per line: the
      // hardware follows a few streams, not one per column.
      constexpr std::size_t kPrefetchEvery = 64;
      constexpr std::size_t kPrefetchDistance = 512;
      std::size_t row = begin;
      for (; row + kGroup <= end; row += kGroup) {
        if (row % kPrefetchEvery == 0 && row + kPrefetchDistance < end) {
          for (const T* read : read_columns) {
            __builtin_prefetch(read + row + kPrefetchDistance);
          }
        }
        std::uint32_t index[kGroup];
        for (std::size_t k = 0; k < kGroup; ++k) {
          index[k] = root;
        }
        for (std::size_t step = 0; step < depth; ++step) {
          for (std::size_t k = 0; k < kGroup; ++k) {
            index[k] = step_from(index[k], row + k);
          }
        }
        for (std::size_t k = 0; k < kGroup; ++k) {
          scores[row + k] = weight * value[index[k]] + scores[row + k];
        }
      }
      for (; row < end; ++row) {
        std::uint32_t index = root;
        for (std::size_t step = 0; step < depth; ++step) {
          index = step_from(index, row);
        }
        scores[row] = weight * value[index] + scores[row];
      }
      if (updated) {
        updated(begin, end);
      }
    });
  }

  // Masks instead of conditionals, so the compiler cannot turn the choice back into a branch.
  std::uint32_t step_from(std::uint32_t index, std::size_t row) const {
    const std::uint16_t bin = column[index][row];
    const std::uint32_t go_left = 0u - static_cast<std::uint32_t>(bin <= threshold[index]);
    const std::uint32_t child = (left[index] & go_left) | (right[index] & ~go_left);
    const std::uint32_t is_missing = 0u - static_cast<std::uint32_t>(bin == missing[index]);
    return (missing_to[index] & is_missing) | (child & ~is_missing);
  }
};

template <class T>
bool add_branch_free(const RegressionTreeStructure::Standard& structure, const data::TableAccess& table,
                     double weight, std::span<double> scores, support::Pool* pool, const UpdatedRows& updated) {
  const std::size_t count = structure.nodes.size();
  if (count == 0 || count > UINT32_MAX || structure.root >= count) {
    return false;
  }
  const std::size_t n = table.n_rows();
  BranchFreeTree<T> tree;
  tree.column.assign(count, nullptr);
  tree.threshold.assign(count, 0);
  tree.missing.assign(count, 0);
  tree.left.resize(count);
  tree.right.resize(count);
  tree.missing_to.resize(count);
  tree.value.assign(count, 0.0);
  tree.root = static_cast<std::uint32_t>(structure.root);
  const T* any_column = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    tree.left[i] = tree.right[i] = tree.missing_to[i] = static_cast<std::uint32_t>(i);
    const RegressionNode::Variant& body = structure.nodes[i].value;
    if (const auto* leaf = std::get_if<RegressionNode::Leaf>(&body)) {
      tree.value[i] = leaf->value;
      continue;
    }
    const auto* split = std::get_if<RegressionNode::BinarySplit>(&body);
    if (split == nullptr || split->payload.values.empty() || split->left_child >= count ||
        split->right_child >= count) {
      return false;
    }
    const std::optional<StoredColumn> stored = stored_column(table, split->feature_index);
    if (!stored.has_value()) {
      return false;
    }
    const T* data = nullptr;
    if constexpr (sizeof(T) == 1) {
      if (stored->data.layout != Layout::U8) return false;
      data = stored->data.u8.data();
    } else {
      if (stored->data.layout != Layout::U16) return false;
      data = stored->data.u16.data();
    }
    any_column = data;
    if (std::find(tree.read_columns.begin(), tree.read_columns.end(), data) == tree.read_columns.end()) {
      tree.read_columns.push_back(data);
    }
    tree.column[i] = data;
    tree.threshold[i] = split->threshold_bin;
    tree.missing[i] = stored->missing;
    tree.left[i] = static_cast<std::uint32_t>(split->left_child);
    tree.right[i] = static_cast<std::uint32_t>(split->right_child);
    tree.missing_to[i] = static_cast<std::uint32_t>(missing_target(*split, i));
    tree.value[i] = split->payload.values.front();
  }
  if (n == 0) {
    return true;
  }
  // Leaves read any stored column: whatever they read, they stay.
  for (std::size_t i = 0; i < count; ++i) {
    if (tree.column[i] == nullptr) {
      if (any_column == nullptr) {
        break;  // a single leaf: no step is taken
      }
      tree.column[i] = any_column;
    }
  }
  // The depth bounds every walk. Nodes are visited level by level from the root; a node reached
  // twice (a malformed arena) is left to the general path, which refuses it.
  std::vector<bool> reached(count, false);
  std::vector<std::uint32_t> level{tree.root};
  reached[tree.root] = true;
  std::size_t depth = 0;
  while (true) {
    std::vector<std::uint32_t> next;
    for (const std::uint32_t node : level) {
      if (tree.left[node] == node) {
        continue;
      }
      for (const std::uint32_t child : {tree.left[node], tree.right[node]}) {
        if (reached[child]) {
          return false;
        }
        reached[child] = true;
        next.push_back(child);
      }
    }
    if (next.empty()) {
      break;
    }
    ++depth;
    level = std::move(next);
  }
  tree.depth = depth;
  tree.walk(weight, scores, pool, updated);
  return true;
}

bool add_node_tree(const RegressionTreeStructure::Standard& structure, const data::TableAccess& table, double weight,
                   std::span<double> scores, support::Pool* pool, const UpdatedRows& updated) {
  std::vector<FlatNode> nodes(structure.nodes.size());
  std::vector<StoredColumn> columns;
  std::vector<std::size_t> column_of_feature;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const RegressionNode::Variant& body = structure.nodes[i].value;
    if (const auto* leaf = std::get_if<RegressionNode::Leaf>(&body)) {
      nodes[i].value = leaf->value;
      continue;
    }
    const auto* split = std::get_if<RegressionNode::BinarySplit>(&body);
    if (split == nullptr || split->payload.values.empty() || split->left_child >= nodes.size() ||
        split->right_child >= nodes.size()) {
      return false;
    }
    const std::size_t feature = split->feature_index;
    if (feature >= column_of_feature.size()) {
      column_of_feature.resize(feature + 1, SIZE_MAX);
    }
    if (column_of_feature[feature] == SIZE_MAX) {
      std::optional<StoredColumn> column = stored_column(table, feature);
      if (!column.has_value()) {
        return false;
      }
      column_of_feature[feature] = columns.size();
      columns.push_back(*column);
    }
    nodes[i] = {false,
                column_of_feature[feature],
                split->threshold_bin,
                split->left_child,
                split->right_child,
                missing_target(*split, i),
                split->payload.values.front()};
  }
  VELTRANE_CHECK(structure.root < nodes.size(), "tree root outside the node arena");
  support::for_row_chunks(pool, scores.size(), [&](std::size_t begin, std::size_t end) {
    // Rows of a chunk ascend, so each sparse column's lookup walks forward.
    std::vector<std::optional<tree::SparseOnesLookup>> lookups(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (columns[c].data.layout == Layout::SparseOnes) {
        lookups[c].emplace(columns[c].data.ones);
      }
    }
    for (std::size_t row = begin; row < end; ++row) {
      std::size_t index = structure.root;
      for (std::size_t steps = 0;; ++steps) {
        VELTRANE_CHECK(steps < nodes.size(), "tree walk longer than the node arena");
        const FlatNode& node = nodes[index];
        if (node.leaf) {
          break;
        }
        const StoredColumn& column = columns[node.column];
        const std::uint16_t bin = column.read(row, lookups[node.column]);
        if (bin == column.missing) {
          if (node.missing == index) {
            break;  // the row stops at the split and takes its value
          }
          index = node.missing;
          continue;
        }
        index = bin <= node.threshold ? node.left : node.right;
      }
      scores[row] = weight * nodes[index].value + scores[row];
    }
    if (updated) {
      updated(begin, end);
    }
  });
  return true;
}

bool add_oblivious_tree(const RegressionTreeStructure::Oblivious& structure, const data::TableAccess& table,
                        double weight, std::span<double> scores, support::Pool* pool, const UpdatedRows& updated) {
  if (structure.splits.size() >= 64 || structure.leaf_values.size() != (std::size_t{1} << structure.splits.size())) {
    return false;
  }
  std::vector<StoredColumn> columns;
  for (const regressor::RegressionObliviousSplit& split : structure.splits) {
    std::optional<StoredColumn> column = stored_column(table, split.feature_index);
    if (!column.has_value()) {
      return false;
    }
    columns.push_back(*column);
  }
  support::for_row_chunks(pool, scores.size(), [&](std::size_t begin, std::size_t end) {
    std::vector<std::optional<tree::SparseOnesLookup>> lookups(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (columns[c].data.layout == Layout::SparseOnes) {
        lookups[c].emplace(columns[c].data.ones);
      }
    }
    for (std::size_t row = begin; row < end; ++row) {
      // Most significant bit first; a missing value compares like any other bin.
      std::size_t leaf = 0;
      for (std::size_t level = 0; level < columns.size(); ++level) {
        const std::uint16_t bin = columns[level].read(row, lookups[level]);
        leaf = (leaf << 1) | (structure.splits[level].threshold_bin < bin ? 1 : 0);
      }
      scores[row] = weight * structure.leaf_values[leaf] + scores[row];
    }
    if (updated) {
      updated(begin, end);
    }
  });
  return true;
}

}  // namespace

void add_weighted_predictions(const regressor::DecisionTreeRegressor& tree, const data::TableAccess& table,
                              double weight, std::span<double> scores, support::Pool* pool,
                              const UpdatedRows& updated) {
  VELTRANE_CHECK(scores.size() == table.n_rows(), "one raw score per row of the table");
  if (const auto* standard = std::get_if<RegressionTreeStructure::Standard>(&tree.structure.value)) {
    if (add_branch_free<std::uint8_t>(*standard, table, weight, scores, pool, updated) ||
        add_branch_free<std::uint16_t>(*standard, table, weight, scores, pool, updated) ||
        add_node_tree(*standard, table, weight, scores, pool, updated)) {
      return;
    }
  } else if (add_oblivious_tree(std::get<RegressionTreeStructure::Oblivious>(tree.structure.value), table, weight,
                                scores, pool, updated)) {
    return;
  }
  support::for_row_chunks(pool, scores.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      scores[row] = weight * tree.predict_row(table, row) + scores[row];
    }
    if (updated) {
      updated(begin, end);
    }
  });
}

}  // namespace veltrane::boosting
