#pragma once

// The tabular export of trees: one row per node of a node tree (two for a multiway node: the split
// and its unmatched leaf), or one per level and then one per leaf of an oblivious tree. The rows
// are read from a package's tree records; a column that a row's split or leaf does not have (an
// oblique split's single feature, a boolean test's threshold) is null.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/ir/fields.h"
#include "core/ir/tree_records.h"
#include "core/package/error.h"

namespace veltrane::package {

// One row of the export; its fields in declared order are the columns of the data frame, and an
// absent field is written as null, as is a value that JSON cannot hold (a NaN or infinite leaf
// value or bound).
struct TreeDataFrameRow {
  std::uint64_t tree_index = 0;
  std::string representation{};  // "node_tree" or "oblivious_levels"
  std::string node_type{};       // "leaf", "split", "unmatched_leaf" or "level"
  std::string node_index{};      // the node id, "{id}.missing", "level_{i}" or "leaf_{j}"
  std::uint64_t depth = 0;
  std::optional<std::string> parent_index{};
  std::optional<std::string> left_child{};
  std::optional<std::string> right_child{};
  std::optional<std::vector<std::uint16_t>> branch_bins{};
  std::optional<std::vector<std::string>> branch_children{};
  std::optional<std::uint64_t> split_feature{};
  std::optional<std::string> split_feature_name{};
  std::optional<std::string> split_type{};
  std::optional<std::uint16_t> threshold_bin{};
  std::optional<double> threshold_upper_bound{};
  std::optional<std::string> operator_{};
  std::optional<double> leaf_value{};
  std::optional<std::uint64_t> leaf_class_index{};
  std::optional<std::string> leaf_label{};
  std::uint64_t sample_count = 0;
  std::optional<double> impurity{};
  std::optional<double> gain{};
  std::optional<double> variance{};
  std::optional<std::vector<double>> class_counts{};

  static constexpr std::string_view kName = "TreeDataFrameRow";
  static constexpr auto kFields = std::tuple{
      ir::field("tree_index", &TreeDataFrameRow::tree_index),
      ir::field("representation", &TreeDataFrameRow::representation),
      ir::field("node_type", &TreeDataFrameRow::node_type),
      ir::field("node_index", &TreeDataFrameRow::node_index),
      ir::field("depth", &TreeDataFrameRow::depth),
      ir::field("parent_index", &TreeDataFrameRow::parent_index, ir::Absent::Null),
      ir::field("left_child", &TreeDataFrameRow::left_child, ir::Absent::Null),
      ir::field("right_child", &TreeDataFrameRow::right_child, ir::Absent::Null),
      ir::field("branch_bins", &TreeDataFrameRow::branch_bins, ir::Absent::Null),
      ir::field("branch_children", &TreeDataFrameRow::branch_children, ir::Absent::Null),
      ir::field("split_feature", &TreeDataFrameRow::split_feature, ir::Absent::Null),
      ir::field("split_feature_name", &TreeDataFrameRow::split_feature_name, ir::Absent::Null),
      ir::field("split_type", &TreeDataFrameRow::split_type, ir::Absent::Null),
      ir::field("threshold_bin", &TreeDataFrameRow::threshold_bin, ir::Absent::Null),
      ir::field("threshold_upper_bound", &TreeDataFrameRow::threshold_upper_bound, ir::Absent::Null),
      ir::field("operator", &TreeDataFrameRow::operator_, ir::Absent::Null),
      ir::field("leaf_value", &TreeDataFrameRow::leaf_value, ir::Absent::Null),
      ir::field("leaf_class_index", &TreeDataFrameRow::leaf_class_index, ir::Absent::Null),
      ir::field("leaf_label", &TreeDataFrameRow::leaf_label, ir::Absent::Null),
      ir::field("sample_count", &TreeDataFrameRow::sample_count),
      ir::field("impurity", &TreeDataFrameRow::impurity, ir::Absent::Null),
      ir::field("gain", &TreeDataFrameRow::gain, ir::Absent::Null),
      ir::field("variance", &TreeDataFrameRow::variance, ir::Absent::Null),
      ir::field("class_counts", &TreeDataFrameRow::class_counts, ir::Absent::Null),
  };
  bool operator==(const TreeDataFrameRow&) const = default;
};

// The rows of the tree at `tree_index` of a package's tree list, appended to `rows`. With string
// labels (a classifier trained on string targets, label i naming class i) a class leaf's row also
// carries its label. Fails with the question's error when the tree index is beyond the list or
// the tree's ids do not form a tree; nothing is appended then.
std::expected<void, package::IntrospectionError> append_tree_rows(
    std::span<const ir::TreeDefinition> trees, std::uint64_t tree_index,
    const std::optional<std::vector<std::string>>& string_labels, std::vector<TreeDataFrameRow>& rows);

}  // namespace veltrane::package
