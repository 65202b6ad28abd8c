#pragma once

// Oblivious second-order trees: every level applies one split (a binned column and a threshold
// bin) to all leaves at once, so d levels give 2^d leaves addressed by d bits, the first level the
// most significant. A level is scored by the summed second-order gain over the current leaves.
//
// Rows with a missing value are scored where the level sends them, on the right: a binary
// column's missing rows join its true rows, a numeric column's missing bin lies above every
// threshold. Scoring and routing therefore agree on every table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/regressor.h"
#include "core/tree/second_order/context.h"
#include "core/tree/split_choice.h"
#include "data/table_access.h"

namespace veltrane::second_order {

// One leaf while the tree grows: its range of the row list and the sums of its rows, added in
// row-list order from 0.
struct SecondOrderObliviousLeaf {
  std::size_t start = 0;
  std::size_t end = 0;
  double gradient_sum = 0.0;
  double hessian_sum = 0.0;
  bool operator==(const SecondOrderObliviousLeaf&) const = default;
};

struct ObliviousGrowth {
  regressor::RegressionTreeStructure::Oblivious structure;
  // The first level was not added because every inspected candidate was a canary.
  bool root_canary_blocked = false;
};

// Levels until `max_depth`, no leaf with `min_samples_split` rows, or no candidate whose gain
// exceeds `min_gain_to_split`.
ObliviousGrowth train_oblivious_structure(const SecondOrderLearnerContext& context);

// The column's gain summed over every leaf, for its best threshold valid in all of them; none when
// some leaf cannot be split by it or the gain does not exceed `min_gain_to_split`. Of equal
// numeric totals the highest bin wins.
std::optional<tree::BinarySplitChoice> score_oblivious_split(const data::TableAccess& table, std::span<const std::size_t> rows,
                                                 std::span<const double> gradients, std::span<const double> hessians,
                                                 std::size_t feature, std::span<const SecondOrderObliviousLeaf> leaves,
                                                 const SecondOrderRegressionTreeOptions& options);

// Splits every leaf by the level, reordering its range of `rows` in place (left rows keep their
// order; missing values go right), and returns the leaf list twice as long: leaf 2i is the left
// part of leaf i, 2i + 1 its right part.
std::vector<SecondOrderObliviousLeaf> split_oblivious_leaves_in_place(const data::TableAccess& table,
                                                                     std::span<std::size_t> rows,
                                                                     std::span<const double> gradients,
                                                                     std::span<const double> hessians,
                                                                     std::span<const SecondOrderObliviousLeaf> leaves,
                                                                     std::size_t feature, std::uint16_t threshold_bin);

}  // namespace veltrane::second_order
