// Times the learners' hot path: one feature histogram over 1M rows (8-bit bins, 2 classes) and one
// in-place row partition of 1M rows.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <vector>

#include "core/tree/histogram.h"
#include "core/tree/partition.h"
#include "data/table.h"
#include "data/table_views.h"
#include "support/rng.h"

namespace {

using namespace veltrane;

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kFeatures = 8;
// Each timing is the least of this many repetitions.
constexpr int kRepetitions = 15;

// Runs `run` kRepetitions times and returns the shortest elapsed time in milliseconds, so one-off
// delays such as page faults on the first pass do not count.
template <class F>
double best_milliseconds(F&& run) {
  double best = 1e300;
  for (int i = 0; i < kRepetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
  }
  return best;
}

// Every timed result is added into this volatile value, so the compiler cannot discard the
// histogram and partition calls as unused.
volatile std::size_t g_sink = 0;

}  // namespace

int main() {
  auto rng = support::ChaCha12Rng::seed_from_u64(7);
  std::vector<std::vector<double>> rows(kRows, std::vector<double>(kFeatures));
  std::vector<double> targets(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t f = 0; f < kFeatures; ++f) {
      // Each feature takes one of 100000 values, from 0 to 999.99 in steps of 0.01. Binning
      // reduces them to the table's bin cap, and the printed column storage shows which layout
      // resulted.
      rows[r][f] = static_cast<double>(rng.bounded_u32(100000)) * 0.01;
    }
    targets[r] = static_cast<double>(rng.bounded_u32(2));
  }
  // Integer class labels for ClassificationRowData. They are copied from `targets` before the
  // table is built.
  std::vector<std::size_t> classes(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    classes[r] = static_cast<std::size_t>(targets[r]);
  }
  // `rows` is moved into the table and not used afterwards. `targets` is passed as an lvalue and
  // not moved.
  auto built = data::Table::with_options(std::move(rows), targets, 0, data::NumericBins::automatic());
  if (!built.has_value()) {
    std::printf("table build failed\n");
    return 1;
  }
  const data::Table& table = *built;
  std::vector<double> weights(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    // Weights run from 0.5 to 1.49 in steps of 0.01. They are not all one, so the weighted runs do
    // weighted accumulation.
    weights[r] = 0.5 + static_cast<double>(rng.bounded_u32(100)) * 0.01;
  }
  const data::WeightedTable weighted(weights, table);

  // The same row indices in two orders. Ascending reads the bin column sequentially, while the
  // shuffled permutation makes each gather a random access. It comes from the same seeded
  // generator, so it is identical every run.
  std::vector<std::size_t> ascending(kRows);
  std::iota(ascending.begin(), ascending.end(), std::size_t{0});
  std::vector<std::size_t> shuffled = ascending;
  rng.shuffle(std::span<std::size_t>(shuffled));

  const tree::ClassificationRowData data{classes, 2};
  const auto layout = table.binned_column_data(0).layout;
  std::printf("table: %zu rows, %zu features, numeric bin cap %u, column storage %s\n", kRows, kFeatures,
              static_cast<unsigned>(table.numeric_bin_cap()),
              layout == data::BinnedColumnData::Layout::U8 ? "u8" : "other");

  // Times a histogram of feature 0 alone, for the given rows and either the plain or the weighted
  // table.
  auto one_column = [&](const data::TableAccess& t, const std::vector<std::size_t>& node_rows) {
    return best_milliseconds([&] {
      const auto histogram = tree::build_feature_histogram_for_feature(t, 0, node_rows, data);
      g_sink = g_sink + histogram.numeric()->observed_bins.size();
    });
  };
  // Builds histograms for every feature with a null pool, so it runs on one thread. The time is
  // divided by kFeatures to give a per-column cost comparable with `one_column`.
  auto per_column = [&](const data::TableAccess& t, const std::vector<std::size_t>& node_rows) {
    return best_milliseconds([&] {
             const auto histograms = tree::build_feature_histograms_parallel(t, node_rows, data, nullptr);
             g_sink = g_sink + histograms.size();
           }) /
           static_cast<double>(kFeatures);
  };

  std::printf("histogram, one column (gather included), rows ascending, unit weights: %8.3f ms\n",
              one_column(table, ascending));
  std::printf("histogram, one column (gather included), rows shuffled,  unit weights: %8.3f ms\n",
              one_column(table, shuffled));
  std::printf("histogram, one column (gather included), rows ascending, weighted:     %8.3f ms\n",
              one_column(weighted, ascending));
  std::printf("histogram, per column of a %zu-column node, rows ascending, unit:        %8.3f ms\n", kFeatures,
              per_column(table, ascending));
  std::printf("histogram, per column of a %zu-column node, rows shuffled,  unit:        %8.3f ms\n", kFeatures,
              per_column(table, shuffled));
  std::printf("histogram, per column of a %zu-column node, rows ascending, weighted:    %8.3f ms\n", kFeatures,
              per_column(weighted, ascending));

  // Threshold at the middle bin of feature 0, so about half the rows go each way.
  const std::uint16_t threshold = 63;
  std::vector<std::size_t> scratch(kRows);
  // The partition reorders `scratch` in place, so the input order is copied back before every
  // repetition. The copy stays outside the timed region.
  auto partition = [&](const std::vector<std::size_t>& node_rows) {
    double best = 1e300;
    for (int i = 0; i < kRepetitions; ++i) {
      std::copy(node_rows.begin(), node_rows.end(), scratch.begin());
      const auto start = std::chrono::steady_clock::now();
      // Splits feature 0 at bin `threshold`. The returned value goes into the sink so the call
      // cannot be optimised away.
      g_sink = g_sink + tree::partition_rows_for_binary_split(table, 0, threshold, true, scratch);
      const auto stop = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
    }
    return best;
  };
  std::printf("partition of %zu rows, rows ascending:                                  %8.3f ms\n", kRows,
              partition(ascending));
  std::printf("partition of %zu rows, rows shuffled:                                   %8.3f ms\n", kRows,
              partition(shuffled));
  return 0;
}
