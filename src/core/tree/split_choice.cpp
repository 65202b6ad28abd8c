/*
 * Holds the out-of-line members of StandardSplitChoice and the row partitions by a choice. Each
 * checks the axis alternative first and otherwise reads the oblique one.
 */
#include "core/tree/split_choice.h"

#include "core/tree/partition.h"


namespace veltrane::tree {

double StandardSplitChoice::gain() const {
  if (const BinarySplitChoice* axis = as_axis()) {
    return axis->gain;
  }
  return std::get<ObliqueSplitChoice>(value).gain;
}

std::size_t StandardSplitChoice::guard_feature() const {
  if (const BinarySplitChoice* axis = as_axis()) {
    return axis->feature_index;
  }
  // An oblique choice is guarded by the first feature of its pair.
  return std::get<ObliqueSplitChoice>(value).feature_indices[0];
}

std::size_t partition_rows_for_choice(const data::TableAccess& table, const BinarySplitChoice& choice,
                                      std::span<std::size_t> rows, support::Pool* pool) {
  // The flag is true unless the direction is Left, so Node and Right both send missing rows right.
  return partition_rows_for_binary_split(table, choice.feature_index, choice.threshold_bin,
                                         choice.missing_direction != MissingBranchDirection::Left, rows, pool);
}

std::size_t partition_rows_for_choice(const data::TableAccess& table, const StandardSplitChoice& choice,
                                      std::span<std::size_t> rows, support::Pool* pool) {
  if (const BinarySplitChoice* axis = choice.as_axis()) {
    return partition_rows_for_choice(table, *axis, rows, pool);
  }
  const ObliqueSplitChoice& oblique = std::get<ObliqueSplitChoice>(choice.value);
  // No pool is passed here, so an oblique partition does not use the given pool.
  return partition_rows_for_oblique_split(table, oblique.feature_indices, oblique.weights,
                                          oblique.missing_directions, rows, oblique.threshold);
}

}  // namespace veltrane::tree
