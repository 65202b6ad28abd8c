#pragma once

// Reading one binned column over a list of rows, as every learner's scoring reads it: one code per
// row, from the column's storage when the table has it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/table_access.h"

namespace veltrane::tree {

// The code a binary column's cell reads as: 0 false, 1 true, 2 missing (the bytes a dense binary
// column stores). A numeric column's code is its bin, `numeric_bin_cap()` for a missing value.
inline constexpr std::uint16_t kBinaryFalseCode = 0;
inline constexpr std::uint16_t kBinaryTrueCode = 1;
inline constexpr std::uint16_t kBinaryMissingCode = 2;

// The code of every row of `rows` in `column`, in row order, read from the column's storage when
// the table has it (a row view's through its row list). A code above the column's range (2 for
// binary, `numeric_bin_cap()` for numeric) or a row outside the column is a broken invariant.
std::vector<std::uint16_t> read_binned_codes(const data::TableAccess& table, std::size_t column,
                                             std::span<const std::size_t> rows);

// The code a missing value reads as in a binary or numeric column.
inline std::uint16_t missing_code(bool binary, std::uint16_t numeric_bin_cap) {
  return binary ? kBinaryMissingCode : numeric_bin_cap;
}

// Whether a code of `read_binned_codes` stands for a missing value.
inline bool is_missing_code(bool binary, std::uint16_t numeric_bin_cap, std::uint16_t code) {
  return code == missing_code(binary, numeric_bin_cap);
}

}  // namespace veltrane::tree
