/*
 * Moves a node's rows into the branches of a multiway split with a stable counting sort. It reads
 * each row's binned code once and maps every code a cell can hold to a branch index, using a
 * binary search over the ascending branch bins. It then counts the rows per branch and lays the
 * branches out as consecutive ranges in branch-bin order. Finally it scatters the rows into a
 * scratch vector and copies them back.
 */
#include "core/tree/classifier/partitioning.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "core/tree/binned_column.h"
#include "support/check.h"

namespace veltrane::classifier {

namespace {

// Sentinel of the code-to-branch table: the code has no branch.
constexpr std::uint32_t kNoBranch = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::vector<MultiwayBranchRange> partition_rows_for_multiway_split(const data::TableAccess& table, std::size_t feature,
                                                                   std::span<const std::uint16_t> branch_bins,
                                                                   bool missing_allowed, std::uint16_t missing_bin,
                                                                   std::span<std::size_t> rows) {
  const bool binary = table.is_binary_binned_feature(feature);
  const std::uint16_t cap = table.numeric_bin_cap();
  const std::vector<std::uint16_t> codes = tree::read_binned_codes(table, feature, rows);

  // Every code a cell can hold, mapped once to its branch: the per-row lookup is then one load.
  const std::size_t code_count = static_cast<std::size_t>(binary ? tree::kBinaryMissingCode : cap) + 1;
  // `std::lower_bound` relies on `branch_bins` being ascending. A bin that is not listed yields
  // kNoBranch instead of a neighbouring branch.
  auto branch_of_bin = [&](std::uint16_t bin) -> std::uint32_t {
    const auto found = std::lower_bound(branch_bins.begin(), branch_bins.end(), bin);
    return found != branch_bins.end() && *found == bin ? static_cast<std::uint32_t>(found - branch_bins.begin())
                                                       : kNoBranch;
  };
  std::vector<std::uint32_t> branch_of_code(code_count, kNoBranch);
  for (std::size_t code = 0; code < code_count; ++code) {
    const auto value = static_cast<std::uint16_t>(code);
    // A missing code goes to the branch of `missing_bin` only when missing values are allowed.
    // Otherwise it stays unmapped, and any row holding it fails below.
    if (tree::is_missing_code(binary, cap, value)) {
      branch_of_code[code] = missing_allowed ? branch_of_bin(missing_bin) : kNoBranch;
    } else {
      branch_of_code[code] = branch_of_bin(value);
    }
  }

  std::vector<std::uint32_t> branch_of_row(rows.size());
  std::vector<std::size_t> counts(branch_bins.size(), 0);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::uint16_t code = codes[j];
    const std::uint32_t branch = branch_of_code[code];
    // The first check gives the specific message for a disallowed missing value. The second check
    // fires for any other code that has no branch.
    if (branch == kNoBranch) [[unlikely]] {
      const bool missing = tree::is_missing_code(binary, cap, code);
      VELTRANE_CHECK(!missing || missing_allowed, "training-time missing values must map to a branch");
      VELTRANE_CHECK(false, "branch bins must cover all observed bins");
    }
    branch_of_row[j] = branch;
    ++counts[branch];
  }

  // Prefix sums of the counts give each branch its range, and `next` gives each branch its write
  // cursor. For example, counts {2, 0, 3} give [0,2), [2,2) and [2,5).
  std::vector<MultiwayBranchRange> ranges(branch_bins.size());
  std::vector<std::size_t> next(branch_bins.size());
  std::size_t start = 0;
  for (std::size_t b = 0; b < branch_bins.size(); ++b) {
    ranges[b] = {branch_bins[b], start, start + counts[b]};
    next[b] = start;
    start += counts[b];
  }
  // Writing into `rows` directly would overwrite entries not yet read, hence the scratch buffer.
  // Rows are scattered in input order, so each branch keeps their relative order.
  std::vector<std::size_t> sorted(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) {
    sorted[next[branch_of_row[j]]++] = rows[j];
  }
  std::copy(sorted.begin(), sorted.end(), rows.begin());
  return ranges;
}

}  // namespace veltrane::classifier
