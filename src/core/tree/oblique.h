#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "core/tree/split_node.h"
#include "data/table_access.h"
#include "support/pool.h"

namespace veltrane::tree {

// Two-feature splits: a row goes left when w1*v1 + w2*v2 <= threshold. What every learner and
// the tree models share; each learner has its own candidate collector on top of these.

// Two binned column indices; the first one guards the pair in the canary filter.
using FeaturePair = std::array<std::size_t, 2>;
// A unit direction, one weight per feature of the pair.
using ObliqueWeights = std::array<double, 2>;
using ObliqueMissingDirections = std::array<MissingBranchDirection, 2>;

// Missing-mask bits of a row for a pair.
inline constexpr std::uint8_t kFirstFeatureMissing = 1;
inline constexpr std::uint8_t kSecondFeatureMissing = 2;

// A feature's value in an oblique split: a real feature's raw value (none when missing); a canary
// column's bin as a double (a binary canary's boolean as 0 or 1; none when missing).
std::optional<double> oblique_feature_value(const data::TableAccess& table, std::size_t feature, std::size_t row);

// Bit 0 set when the first feature is missing, bit 1 when the second is (0 to 3).
std::uint8_t missing_mask_for_pair(const data::TableAccess& table, const FeaturePair& pair, std::size_t row);

// The unit direction of a pair: the covariances of its values (`first`, `second`, one per row) with
// a response (`response(j)` of row j) over the same rows, normalized. None when they give no usable
// direction.
template <class Response>
std::optional<ObliqueWeights> covariance_direction(std::span<const double> first, std::span<const double> second,
                                                   Response response) {
  const std::size_t m = first.size();
  double sum1 = 0.0;
  double sum2 = 0.0;
  double sum_response = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    sum1 += first[j];
    sum2 += second[j];
    sum_response += response(j);
  }
  const double count = static_cast<double>(m);
  const double mean1 = sum1 / count;
  const double mean2 = sum2 / count;
  const double mean_response = sum_response / count;
  double c1 = 0.0;
  double c2 = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    const double d = response(j) - mean_response;
    c1 += (first[j] - mean1) * d;
    c2 += (second[j] - mean2) * d;
  }
  const double norm = std::sqrt(c1 * c1 + c2 * c2);
  if (!std::isfinite(norm) || norm <= std::numeric_limits<double>::epsilon()) {
    return std::nullopt;
  }
  return ObliqueWeights{c1 / norm, c2 / norm};
}

// The lists one after another, in list order.
template <class T>
std::vector<T> concatenate_in_order(std::vector<std::vector<T>> lists) {
  std::size_t total = 0;
  for (const std::vector<T>& list : lists) {
    total += list.size();
  }
  std::vector<T> all;
  all.reserve(total);
  for (std::vector<T>& list : lists) {
    all.insert(all.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    list = {};
  }
  return all;
}

// Pairs go to tasks a few at a time, so that a task's working space serves several pairs.
inline constexpr std::size_t kPairsPerTask = 4;

// `collect(pair, work)` of every pair, in pair order: the learner's sweep of one pair, with a
// `Workspace` that each task makes once and reuses for its pairs. With a pool and more pairs than
// one task takes, the tasks run on it; each pair's result depends on its own pair alone, so the
// results are the same either way.
template <class Workspace, class Collect>
auto collect_by_pair(std::span<const FeaturePair> pairs, support::Pool* pool, Collect&& collect) {
  using Result = std::invoke_result_t<Collect&, const FeaturePair&, Workspace&>;
  return concatenate_in_order(support::parallel_map_chunks(
      pairs.size() > kPairsPerTask ? pool : nullptr, pairs.size(), kPairsPerTask,
      [&](std::size_t begin, std::size_t end) {
        Workspace work;
        std::vector<Result> results;
        results.reserve(end - begin);
        for (std::size_t p = begin; p < end; ++p) {
          results.push_back(collect(pairs[p], work));
        }
        return results;
      }));
}

struct ProjectedRow {
  std::size_t row = 0;
  double projection = 0.0;
  bool operator==(const ProjectedRow&) const = default;
};

// w1*v1 + w2*v2 of every row, sorted ascending in the IEEE total order (stable); none when any row
// has a missing value or a projection that is infinite or NaN.
std::optional<std::vector<ProjectedRow>> projected_rows_for_pair(const data::TableAccess& table,
                                                                 std::span<const std::size_t> rows,
                                                                 const FeaturePair& pair,
                                                                 const ObliqueWeights& weights);

// The oblique values of the columns of some pairs over a node's rows, read from the table once per
// node so that every pair's sweep reads arrays: per column, each row's value (in the order of the
// node's rows) and whether it is missing. The columns are read one task each on `pool`.
class NodeObliqueValues {
 public:
  NodeObliqueValues(const data::TableAccess& table, std::span<const std::size_t> rows,
                    std::span<const FeaturePair> pairs, support::Pool* pool);

  // Values of a column of the pairs (0.0 where missing) and its missing flags, one per node row.
  std::span<const double> values(std::size_t column) const;
  std::span<const std::uint8_t> missing(std::size_t column) const;

 private:
  std::size_t slot(std::size_t column) const;

  std::size_t rows_ = 0;
  std::vector<std::size_t> columns_;  // ascending
  std::vector<double> values_;
  std::vector<std::uint8_t> missing_;
};

// The projections of a pair's complete rows, given as positions into the node's rows with their
// values: w1*v1 + w2*v2 in the order of `complete`, sorted ascending in the IEEE total order
// (stable); `order[i]` is the index into `complete` of the i-th. False when a projection is infinite
// or NaN (the pair then has no candidates). The same sort as `projected_rows_for_pair`.
bool sorted_projections(std::span<const std::uint32_t> complete, std::span<const double> first,
                        std::span<const double> second, const ObliqueWeights& weights,
                        std::vector<double>& projections, std::vector<std::uint32_t>& order);

// Scratch space of the projection sort, kept by a caller that sorts many pairs so that each sort
// reuses it.
struct ProjectionSortBuffers {
  std::vector<double> unsorted;
  std::vector<std::uint64_t> entries;
  std::vector<std::uint64_t> scratch;
  std::vector<std::uint32_t> counts;
};

bool sorted_projections(std::span<const std::uint32_t> complete, std::span<const double> first,
                        std::span<const double> second, const ObliqueWeights& weights,
                        std::vector<double>& projections, std::vector<std::uint32_t>& order,
                        ProjectionSortBuffers& buffers);

// A pair's node positions split by which of its two values are missing: `complete` gets the rows
// with both, `missing[0]`, `[1]` and `[2]` those missing only the first, only the second, and both,
// each in node order. The lists are cleared first.
void split_pair_rows(std::span<const std::uint8_t> first_missing, std::span<const std::uint8_t> second_missing,
                     std::vector<std::uint32_t>& complete, std::array<std::vector<std::uint32_t>, 3>& missing);

// The positions of `values` in ascending IEEE total order, stably (equal values keep the order of
// their positions); `entries`, `scratch` and `counts` are working space. The values are finite.
void sort_projections(std::span<const double> values, std::vector<std::uint32_t>& order,
                      std::vector<std::uint64_t>& entries, std::vector<std::uint64_t>& scratch,
                      std::vector<std::uint32_t>& counts);

// Whether any sum of `bases` entries and `terms` formed by adding and subtracting terms one at a
// time is exact, whatever the order of the terms: true when all of them are whole multiples of one
// power of two g and the largest base plus the sum of the terms' magnitudes stays below 2^52 g, so
// that every intermediate result is a multiple of g below 2^53 g and thus a double. A list of
// terms then joins a running sum exactly as its own sum added at once. False for non-finite values.
bool sums_are_order_free(std::span<const double> terms, std::span<const double> bases);

// For every pair (a, b) of `features` with a before b, in list order, and every canary round: the
// pair of their canary copies of that round, so canary pairs mirror the real pairs.
std::vector<FeaturePair> matched_canary_feature_pairs(const data::TableAccess& table,
                                                      std::span<const std::size_t> features);

// The pairs a node's oblique candidates are scored on: every pair (a, b) of the real features among
// `candidate_features` (columns below `n_features()`) with a before b, in list order, and their
// matched canary pairs. Both lists are empty when fewer than two candidates are real features.
struct ObliqueCandidatePairs {
  std::vector<FeaturePair> real;
  std::vector<FeaturePair> canary;
};

ObliqueCandidatePairs oblique_candidate_pairs(const data::TableAccess& table,
                                              std::span<const std::size_t> candidate_features);

// Moves the rows that go left to the front, in place (the swap scheme of the binary partition), and
// returns their count. Complete rows go left when threshold >= w1*v1 + w2*v2 (a NaN projection
// goes right); a row with one feature missing follows that feature's direction; a row with both
// missing follows the direction of the larger absolute weight (the first on a tie) unless either
// direction is Node. Node sends a row right during training.
std::size_t partition_rows_for_oblique_split(const data::TableAccess& table, const FeaturePair& pair,
                                             const ObliqueWeights& weights,
                                             const ObliqueMissingDirections& directions, std::span<std::size_t> rows,
                                             double threshold);

}  // namespace veltrane::tree
