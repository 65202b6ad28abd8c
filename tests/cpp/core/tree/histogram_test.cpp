/*
 * Checks the tree histogram builders against a row-by-row reference. For every column storage
 * (byte, 16-bit, sparse ones, cell reads), with and without weights, through row views and with or
 * without a thread pool, the built per-column histograms must equal, bit for bit, the histograms
 * made by adding each node row to its bin in node order. RowData holds the per-row targets,
 * classes, gradients and hessians and defines that addition. reference_histogram and
 * reference_from_ones build the expected histograms, and expect_builds_match_reference compares
 * both the parallel and single-column builders with them. Other tests cover subtracting a child
 * from its parent, ClassWeights storage, the node sums a build hands back, listed columns, and the
 * InternalFailure raised on broken invariants.
 */
#include "core/tree/histogram.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "data/table.h"
#include "data/table_views.h"
#include "layout_table.h"
#include "support/check.h"
#include "support/pool.h"

namespace veltrane::tree {
namespace {

using testing::LayoutTable;
using Layout = data::BinnedColumnData::Layout;
using Column = LayoutTable::Column;

// The three learners' per-row data over one table, with the histogram that adding the rows one by
// one gives (the definition the builders must reproduce bit for bit).
struct RowData {
  // Indexed by row number, as are classes, gradients and hessians; only the regression add reads
  // it.
  std::vector<double> targets;
  std::vector<std::size_t> classes;
  // Matches the `% 3` used to draw classes below. empty<ClassificationHistogramBin>() sizes every
  // class bin to it, so a class of n_classes or more is out of range.
  std::size_t n_classes = 3;
  std::vector<double> gradients;
  std::vector<double> hessians;

  // These views hand the same vectors to the builders, which must read them by the same row
  // numbers that add uses.
  RegressionRowData regression() const { return {targets}; }
  ClassificationRowData classification() const { return {classes, n_classes}; }
  SecondOrderRowData second_order() const { return {gradients, hessians}; }

  // Mirrors the regression builder's accumulation. The operation order matters because the tests
  // compare doubles exactly.
  void add(RegressionHistogramBin& bin, const data::TableAccess& table, std::size_t row) const {
    const double w = table.sample_weight(row);
    const double y = targets[row];
    bin.weight += w;
    bin.weighted_sum += w * y;
    // Grouped as y * (w * y), not w * y * y. With non-dyadic values the two groupings can differ
    // in the last bit, so the builder must use this grouping.
    bin.weighted_square_sum += y * (w * y);
  }
  void add(ClassificationHistogramBin& bin, const data::TableAccess& table, std::size_t row) const {
    // Adds the row's weight to its class only; the row's class must be below the size given by
    // empty().
    bin.class_weights[classes[row]] += table.sample_weight(row);
  }
  // Second-order bins count rows and sum gradients and hessians; the sample weight is never read.
  void add(SecondOrderHistogramBin& bin, const data::TableAccess&, std::size_t row) const {
    ++bin.row_count;
    bin.gradient_sum += gradients[row];
    bin.hessian_sum += hessians[row];
  }
  template <class Bin>
  Bin empty() const {
    Bin bin;
    if constexpr (std::is_same_v<Bin, ClassificationHistogramBin>) {
      bin.class_weights.assign(n_classes, 0.0);
    }
    return bin;
  }
};

// Non-dyadic values: sums are exact only when rows are added in exactly the same order.
RowData inexact_row_data(std::size_t n) {
  // Each row gets a non-dyadic target, gradient and hessian, so rounding exposes any change in
  // addition order.
  RowData data;
  for (std::size_t r = 0; r < n; ++r) {
    data.targets.push_back(0.1 * static_cast<double>(r) + 1.0 / 3.0);
    // Since 7 leaves 1 when divided by 3, this is r % 3: rows 0, 1, 2, 3 get classes 0, 1, 2, 0.
    data.classes.push_back((r * 7) % 3);
    data.gradients.push_back(-0.3 * static_cast<double>(r) + 0.7);
    data.hessians.push_back(0.11 * static_cast<double>(r + 1));
  }
  return data;
}

// Small dyadic values: every sum and difference is exact, whatever the order.
RowData exact_row_data(std::size_t n) {
  // Used where histograms are subtracted: with exact sums, parent minus child equals a direct
  // build bit for bit.
  RowData data;
  for (std::size_t r = 0; r < n; ++r) {
    // Integers from -2 to 2; gradients are quarters from -0.75 to 0.75, and hessians are halves
    // from 0.5 to 2.0.
    data.targets.push_back(static_cast<double>(static_cast<int>(r % 5) - 2));
    data.classes.push_back((r * 7) % 3);
    data.gradients.push_back(0.25 * static_cast<double>(static_cast<int>(r % 7) - 3));
    data.hessians.push_back(0.5 * static_cast<double>(r % 4 + 1));
  }
  return data;
}

// The expected histogram of one column: every node row is added to its bin in the order the node
// lists them.
template <class Bin>
FeatureHistogram<Bin> reference_histogram(const data::TableAccess& table, std::size_t column,
                                          std::span<const std::size_t> rows, const RowData& data) {
  using Histogram = FeatureHistogram<Bin>;
  // Binary columns get three bins; a nullopt value means the cell is missing and goes to the
  // missing bin.
  if (table.is_binary_binned_feature(column)) {
    typename Histogram::Binary binary{data.empty<Bin>(), data.empty<Bin>(), data.empty<Bin>()};
    for (const std::size_t row : rows) {
      const std::optional<bool> value = table.binned_boolean_value(column, row);
      data.add(!value ? binary.missing_bin : (*value ? binary.true_bin : binary.false_bin), table, row);
    }
    return Histogram{binary};
  }
  typename Histogram::Numeric numeric;
  // One bin per index from 0 to the cap inclusive, so a cap of 6 gives 7 bins. Here `.at` throws
  // on a bin above the cap, so the above-cap tests never call this reference.
  numeric.bins.assign(table.numeric_bin_cap() + 1u, data.empty<Bin>());
  for (const std::size_t row : rows) {
    data.add(numeric.bins.at(table.binned_value(column, row)), table, row);
  }
  // Scanning upward leaves observed_bins ascending and lists only bins that is_non_empty accepts.
  for (std::size_t b = 0; b < numeric.bins.size(); ++b) {
    if (numeric.bins[b].is_non_empty()) {
      numeric.observed_bins.push_back(static_cast<std::uint16_t>(b));
    }
  }
  return Histogram{numeric};
}

// Columns of 12 rows: numeric with missing values (cap 6), binary with missing values, binary
// without (sparse-storable), and a numeric canary copy.
std::vector<Column> mixed_columns() {
  // Each column has 12 rows, one per entry of kWeights and kScrambledRows. The first binary column
  // also holds 2s; the second holds only 0 and 1.
  return {
      Column::numeric({3, 0, 6, 3, 5, 1, 0, 6, 2, 2, 5, 3}),
      Column::binary_column({0, 1, 2, 1, 0, 0, 2, 1, 1, 0, 1, 0}),
      Column::binary_column({1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1}),
      Column::canary({6, 3, 1, 0, 2, 3, 5, 0, 6, 3, 2, 5}, 0, 0),
  };
}

// Wide bins that only 16-bit storage can hold (cap 300).
std::vector<Column> wide_columns() {
  // Values such as 280 and 300 exceed a byte, so these columns can only be stored in the U16
  // layout.
  return {
      Column::numeric({280, 0, 300, 17, 280, 299, 0, 300, 17, 256, 1, 280}),
      Column::numeric({5, 5, 300, 290, 0, 290, 5, 1, 300, 2, 2, 0}),
  };
}

// One weight per row of the 12-row columns. The weights are non-dyadic, so weighted sums are
// order-sensitive.
const std::vector<double> kWeights = {0.3, 1.7, 2.0, 0.5, 1.1, 0.9, 3.0, 0.25, 1.3, 0.6, 2.2, 0.8};
// Halves, quarters and small integers, so weighted sums of exact_row_data stay exact under
// subtraction.
const std::vector<double> kExactWeights = {0.5, 1.0, 2.0, 0.5, 1.5, 1.0, 3.0, 0.25, 1.0, 0.5, 2.0, 1.0};
// A permutation of rows 0 to 11, each listed once.
const std::vector<std::size_t> kScrambledRows = {7, 2, 11, 0, 5, 9, 3, 10, 1, 8, 4, 6};

// The reference of a table that keeps its ones by row, whose builds of every column add only the
// rows holding 1, in node order, and take each false bin as the node's totals less the true bin.
template <class Bin>
FeatureHistogram<Bin> reference_from_ones(const data::TableAccess& table, std::size_t column,
                                          std::span<const std::size_t> rows, const RowData& data) {
  using Histogram = FeatureHistogram<Bin>;
  // The plain reference supplies the true bin, which is already the ones added in node order.
  const Histogram reference = reference_histogram<Bin>(table, column, rows, data);
  // The node's totals are every row added in node order, as a sparse build is expected to compute
  // them.
  Bin totals = data.empty<Bin>();
  for (const std::size_t row : rows) {
    data.add(totals, table, row);
  }
  // Assumes the column is binary, as every column of the sparse tables used here is.
  const Bin& ones = reference.binary()->true_bin;
  // The parent bins (totals, ones, empty) less the child bins (ones, empty, empty) give, bin by
  // bin, totals less ones, then ones, then an empty bin. The library's own subtraction is used, so
  // its rounding is the rounding the builders produce.
  return subtract_feature_histogram(Histogram{typename Histogram::Binary{totals, ones, data.empty<Bin>()}},
                                    Histogram{typename Histogram::Binary{ones, data.empty<Bin>(), data.empty<Bin>()}});
}

// Builds every column in one call, then compares each column with the reference and with the
// single-column builder. from_ones switches the parallel build's expectation to the sparse-table
// form only.
template <class Bin>
void expect_builds_match_reference(const data::TableAccess& table, std::span<const std::size_t> rows,
                                   const RowData& data, const std::string& name, bool from_ones = false) {
  std::vector<FeatureHistogram<Bin>> built;
  // The Bin type picks which row-data view the builder receives; a null pool means a serial build.
  if constexpr (std::is_same_v<Bin, RegressionHistogramBin>) {
    built = build_feature_histograms_parallel(table, rows, data.regression(), nullptr);
  } else if constexpr (std::is_same_v<Bin, ClassificationHistogramBin>) {
    built = build_feature_histograms_parallel(table, rows, data.classification(), nullptr);
  } else {
    built = build_feature_histograms_parallel(table, rows, data.second_order(), nullptr);
  }
  // The builder must return exactly one histogram per binned feature, so a size mismatch stops
  // this table's checks.
  ASSERT_EQ(built.size(), table.binned_feature_count()) << name;
  for (std::size_t column = 0; column < built.size(); ++column) {
    const FeatureHistogram<Bin> reference = reference_histogram<Bin>(table, column, rows, data);
    EXPECT_EQ(built[column], from_ones ? reference_from_ones<Bin>(table, column, rows, data) : reference)
        << name << ", column " << column;
    // The single-column builder adds every row in node order.
    if constexpr (std::is_same_v<Bin, RegressionHistogramBin>) {
      EXPECT_EQ(build_feature_histogram_for_feature(table, column, rows, data.regression()), reference) << name;
    } else if constexpr (std::is_same_v<Bin, ClassificationHistogramBin>) {
      EXPECT_EQ(build_feature_histogram_for_feature(table, column, rows, data.classification()), reference)
          << name;
    } else {
      EXPECT_EQ(build_feature_histogram_for_feature(table, column, rows, data.second_order()), reference) << name;
    }
  }
}

// Runs one bin type over each layout, weighted and unweighted, with three kinds of node: a full
// scrambled permutation, an ascending subset, and no rows at all.
template <class Bin>
void expect_all_tables_match_reference(const std::string& bin_name) {
  const RowData data = inexact_row_data(12);
  for (const Layout layout : {Layout::U8, Layout::U16, Layout::SparseOnes, Layout::None}) {
    for (const bool weighted : {false, true}) {
      const LayoutTable table(mixed_columns(), 6, layout, 1, weighted ? kWeights : std::vector<double>{});
      const std::string name = bin_name + ", " + std::string(testing::layout_name(layout)) +
                               (weighted ? ", weighted" : ", unweighted");
      expect_builds_match_reference<Bin>(table, kScrambledRows, data, name + ", scrambled rows");
      const std::vector<std::size_t> ascending_subset = {0, 2, 3, 6, 7, 10};
      expect_builds_match_reference<Bin>(table, ascending_subset, data, name + ", ascending subset");
      // With no rows, every numeric histogram should be cap + 1 empty bins with no observed bins,
      // and every binary one three empty bins.
      expect_builds_match_reference<Bin>(table, {}, data, name + ", no rows");
    }
  }
  // The 300-cap table runs once, only in U16, since its bins do not fit a byte.
  const LayoutTable wide(wide_columns(), 300, Layout::U16, 0, kWeights);
  expect_builds_match_reference<Bin>(wide, kScrambledRows, data, bin_name + ", wide u16");
}

TEST(BuildFeatureHistograms, EveryStorageLayoutAddsRowsInNodeOrder) {
  expect_all_tables_match_reference<RegressionHistogramBin>("regression");
  expect_all_tables_match_reference<ClassificationHistogramBin>("classification");
  expect_all_tables_match_reference<SecondOrderHistogramBin>("second order");
}

// Uses real library tables instead of LayoutTable. The dense table's NaN cells are its missing
// values, and the sparse table holds only 0 and 1.
TEST(BuildFeatureHistograms, LibraryTablesMatchCellReads) {
  // Dense: a numeric column with a missing value, a binary column with a missing value; one canary
  // round. Sparse: 0/1 values only.
  auto dense = data::Table::with_options({{0.5, 1.0, 1.0}, {2.5, 0.0, 0.0}, {std::nan(""), std::nan(""), 1.0},
                                          {7.0, 1.0, 0.0}, {2.5, 0.0, 1.0}, {9.0, 1.0, 1.0}},
                                         std::vector<double>(6, 0.0), 1, data::NumericBins::fixed(4));
  ASSERT_TRUE(dense.has_value());
  auto sparse = data::Table::with_options({{0, 1}, {1, 1}, {1, 0}, {0, 0}, {1, 1}, {0, 1}},
                                          std::vector<double>(6, 0.0), 2, data::NumericBins::automatic());
  ASSERT_TRUE(sparse.has_value());
  // The check is meaningful only if this table really is sparse, which sends its parallel builds
  // through the ones-only reference.
  ASSERT_TRUE(sparse->is_sparse());
  const RowData data = inexact_row_data(6);
  // A permutation of the six rows, so node order differs from storage order.
  const std::vector<std::size_t> rows = {4, 1, 5, 0, 3, 2};
  for (const data::Table* table : {&*dense, &*sparse}) {
    const std::string name(table->kind());
    // A sparse table's builds of every column visit only its ones.
    const bool from_ones = table->is_sparse();
    expect_builds_match_reference<RegressionHistogramBin>(*table, rows, data, name, from_ones);
    expect_builds_match_reference<ClassificationHistogramBin>(*table, rows, data, name, from_ones);
    expect_builds_match_reference<SecondOrderHistogramBin>(*table, rows, data, name, from_ones);
    // The second-order learner is not rerun on the weighted table because its add reads no weight.
    const data::WeightedTable weighted({0.3, 1.7, 2.0, 0.5, 1.1, 0.9}, *table);
    expect_builds_match_reference<RegressionHistogramBin>(weighted, rows, data, name + ", weighted", from_ones);
    expect_builds_match_reference<ClassificationHistogramBin>(weighted, rows, data, name + ", weighted", from_ones);
  }
}

// Node rows 2, 0, 1, 3 and 4 hold bins 6, 3, 0, 3 and 0. That leaves bins 0 and 3 with two rows
// each and bin 6 with one, so the observed list is {0, 3, 6} over 7 bins.
TEST(BuildFeatureHistograms, ObservedBinsAscendIncludingTheMissingBin) {
  const LayoutTable table({Column::numeric({3, 0, 6, 3, 0})}, 6, Layout::U8);
  const RowData data = exact_row_data(5);
  const std::vector<std::size_t> rows = {2, 0, 1, 3, 4};
  const auto histogram = build_feature_histogram_for_feature(table, 0, rows, data.second_order());
  ASSERT_NE(histogram.numeric(), nullptr);
  EXPECT_EQ(histogram.numeric()->bins.size(), 7u);
  EXPECT_EQ(histogram.numeric()->observed_bins, (std::vector<std::uint16_t>{0, 3, 6}));
  EXPECT_EQ(histogram.numeric()->bins[3].row_count, 2u);
}

// The larger child's histograms come from the parent minus the smaller child's; they must equal a
// direct build over the larger child's rows for every bin type and column storage.
template <class Bin>
void expect_subtraction_matches_direct_build(const data::TableAccess& table, const RowData& data,
                                             const std::string& name) {
  // The parent is built over every row in ascending order, and left and right split rows 0 to 11
  // between them (5 + 7 = 12).
  std::vector<std::size_t> all(table.n_rows());
  std::iota(all.begin(), all.end(), std::size_t{0});
  const std::vector<std::size_t> left = {9, 1, 4, 6, 10};
  const std::vector<std::size_t> right = {0, 2, 3, 5, 7, 8, 11};
  auto build = [&](std::span<const std::size_t> rows) {
    if constexpr (std::is_same_v<Bin, RegressionHistogramBin>) {
      return build_feature_histograms_parallel(table, rows, data.regression(), nullptr);
    } else if constexpr (std::is_same_v<Bin, ClassificationHistogramBin>) {
      return build_feature_histograms_parallel(table, rows, data.classification(), nullptr);
    } else {
      return build_feature_histograms_parallel(table, rows, data.second_order(), nullptr);
    }
  };
  const auto parent = build(all);
  // Exact equality relies on exact_row_data and kExactWeights, since the subtracted sums must
  // carry no rounding.
  EXPECT_EQ(subtract_feature_histograms(parent, build(left)), build(right)) << name << ", right from left";
  EXPECT_EQ(subtract_feature_histograms(parent, build(right)), build(left)) << name << ", left from right";
}

TEST(SubtractFeatureHistograms, EqualsDirectBuildForEveryBinTypeAndStorage) {
  // One storage per case: byte and 16-bit numeric columns, binary columns, a 0/1 column stored as
  // sparse ones, and cell reads of all four mixed columns.
  struct Case {
    std::string name;
    std::vector<Column> columns;
    std::uint16_t cap;
    Layout layout;
  };
  const std::vector<Case> cases = {
      {"u8 numeric", {mixed_columns()[0], mixed_columns()[3]}, 6, Layout::U8},
      {"u16 numeric", wide_columns(), 300, Layout::U16},
      {"binary", {mixed_columns()[1], mixed_columns()[2]}, 6, Layout::U8},
      {"sparse", {mixed_columns()[2]}, 6, Layout::SparseOnes},
      {"cell reads", mixed_columns(), 6, Layout::None},
  };
  // Dyadic data keeps every parent-minus-child sum exact, whatever the layout.
  const RowData data = exact_row_data(12);
  for (const Case& c : cases) {
    for (const bool weighted : {false, true}) {
      const LayoutTable table(c.columns, c.cap, c.layout, 0, weighted ? kExactWeights : std::vector<double>{});
      const std::string name = c.name + (weighted ? ", weighted" : "");
      expect_subtraction_matches_direct_build<RegressionHistogramBin>(table, data, name + ", regression");
      expect_subtraction_matches_direct_build<ClassificationHistogramBin>(table, data, name + ", classification");
      expect_subtraction_matches_direct_build<SecondOrderHistogramBin>(table, data, name + ", second order");
    }
  }
}

// The parent has 4 bins of 3 classes and the child 3 bins of 2. The difference keeps 3 bins of 2
// classes: {2-1, 1-1} = {1, 0}, {1-1, 1-1} = {0, 0} and {3-0, 0-0} = {3, 0}. Bin 1 is all zero, so
// only 0 and 2 are observed.
TEST(SubtractFeatureHistograms, PairsOverTheShorterLists) {
  using Histogram = FeatureHistogram<ClassificationHistogramBin>;
  auto numeric = [](std::vector<std::vector<double>> bins) {
    Histogram::Numeric n;
    for (auto& weights : bins) {
      // Each inner vector becomes one bin's class weights.
      n.bins.push_back({std::move(weights)});
    }
    return Histogram{n};
  };
  const Histogram parent = numeric({{2, 1, 4}, {1, 1, 1}, {3, 0, 0}, {5, 5, 5}});
  const Histogram child = numeric({{1, 1}, {1, 1}, {0, 0}});
  const Histogram difference = subtract_feature_histogram(parent, child);
  ASSERT_NE(difference.numeric(), nullptr);
  EXPECT_EQ(difference.numeric()->bins, (std::vector<ClassificationHistogramBin>{{{1, 0}}, {{0, 0}}, {{3, 0}}}));
  EXPECT_EQ(difference.numeric()->observed_bins, (std::vector<std::uint16_t>{0, 2}));

  const std::vector<Histogram> parents = {parent, parent, parent};
  const std::vector<Histogram> children = {child, child};
  // Three parents paired with two children yield two differences, again the shorter length.
  EXPECT_EQ(subtract_feature_histograms(parents, children).size(), 2u);
}

// Class weights are held in place up to two classes and on the heap beyond: every resize, copy and
// move across that line keeps the leading weights and zeroes new ones.
TEST(ClassWeights, ResizeCopyAndMoveKeepTheWeightsAcrossInlineAndHeapStorage) {
  // Each case starts from some weights, resizes them, and gives the weights expected afterwards,
  // crossing the two-class line in both directions.
  struct Case {
    const char* name;
    std::vector<double> start;
    std::size_t size;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"empty to inline", {}, 2, {0.0, 0.0}},
      {"inline grows in place", {1.5}, 2, {1.5, 0.0}},
      {"inline to heap", {1.5, -2.0}, 4, {1.5, -2.0, 0.0, 0.0}},
      {"heap grows", {1.0, 2.0, 3.0}, 5, {1.0, 2.0, 3.0, 0.0, 0.0}},
      {"heap to inline", {1.0, 2.0, 3.0}, 1, {1.0}},
      {"heap shrinks on the heap", {1.0, 2.0, 3.0, 4.0}, 3, {1.0, 2.0, 3.0}},
      {"to empty", {1.0, 2.0, 3.0}, 0, {}},
  };
  const auto as_vector = [](const ClassWeights& weights) { return std::vector<double>(weights.begin(), weights.end()); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from a std::vector, then read back through begin and end to confirm the start.
    ClassWeights weights = c.start;
    ASSERT_EQ(as_vector(weights), c.start);
    weights.resize(c.size);
    EXPECT_EQ(as_vector(weights), c.expected);

    // Copy construction, copy assignment over three heap weights, move construction, and move
    // assignment over one inline weight. Each must end with the resized weights.
    const ClassWeights copy = weights;
    ClassWeights assigned{9.0, 9.0, 9.0};
    assigned = copy;
    ClassWeights moved = std::move(weights);
    ClassWeights move_assigned{7.0};
    move_assigned = std::move(moved);
    for (const ClassWeights* result : std::initializer_list<const ClassWeights*>{&copy, &assigned, &move_assigned}) {
      EXPECT_EQ(as_vector(*result), c.expected);
      EXPECT_EQ(*result, ClassWeights(c.expected));
    }
    // A copy owns its weights.
    if (!c.expected.empty()) {
      // Changing the assigned copy must leave the first copy untouched.
      assigned[0] += 1.0;
      EXPECT_EQ(copy[0], c.expected[0]);
    }
  }
  ClassWeights filled;
  // assign sets both the size and every value.
  filled.assign(3, 0.25);
  EXPECT_EQ(as_vector(filled), (std::vector<double>{0.25, 0.25, 0.25}));
  // Equality compares sizes too, so a trailing zero makes two weight lists unequal.
  EXPECT_FALSE((ClassWeights{1.0, 2.0} == ClassWeights{1.0, 2.0, 0.0}));
}

TEST(SubtractFeatureHistograms, MismatchedShapesAreAnInternalFailure) {
  using Histogram = FeatureHistogram<RegressionHistogramBin>;
  // A default binary histogram and a 3-bin numeric one; subtracting either from the other must
  // raise an InternalFailure.
  const Histogram binary{Histogram::Binary{}};
  const Histogram numeric{Histogram::Numeric{std::vector<RegressionHistogramBin>(3), {}}};
  for (const auto& [parent, child] : {std::pair{binary, numeric}, std::pair{numeric, binary}}) {
    try {
      (void)subtract_feature_histogram(parent, child);
      ADD_FAILURE() << "no internal failure";
    } catch (const support::InternalFailure& failure) {
      // The check only looks for this text inside the message, so a prefix or suffix around it
      // does not matter.
      EXPECT_NE(std::string(failure.what()).find("internal error: entered unreachable code: histogram shapes must match"),
                std::string::npos)
          << failure.what();
    }
  }
}

TEST(BuildFeatureHistograms, BrokenInvariantsAreInternalFailures) {
  const RowData data = exact_row_data(12);
  const std::vector<std::size_t> rows = {0, 1, 2};
  // SparseOnes is not listed, since that storage holds only ones.
  for (const Layout layout : {Layout::U8, Layout::U16, Layout::None}) {
    // Bin 7 of a column whose cap is 6.
    const LayoutTable above_cap({Column::numeric({0, 7, 1})}, 6, layout);
    EXPECT_THROW((void)build_feature_histogram_for_feature(above_cap, 0, rows, data.regression()),
                 support::InternalFailure)
        << testing::layout_name(layout);
  }
  {
    // A node large enough for byte columns to skip the check per row still fails on the one
    // value above the cap, whether it comes first or last.
    const RowData large = exact_row_data(600);
    // A 600-row node, with bin 3 everywhere except one 7 at the first or the last row.
    std::vector<std::size_t> all(600);
    std::iota(all.begin(), all.end(), std::size_t{0});
    for (const std::size_t at : {std::size_t{0}, std::size_t{599}}) {
      std::vector<std::uint16_t> bins(600, 3);
      bins[at] = 7;
      const LayoutTable above_cap({Column::numeric(bins)}, 6, Layout::U8);
      EXPECT_THROW((void)build_feature_histogram_for_feature(above_cap, 0, all, large.regression()),
                   support::InternalFailure)
          << at;
      // The classification builder must catch the same value on a node of this size.
      EXPECT_THROW((void)build_feature_histogram_for_feature(above_cap, 0, all, large.classification()),
                   support::InternalFailure)
          << at;
    }
  }
  const LayoutTable table(mixed_columns(), 6, Layout::U8);
  // Row 12 is one past the end of the 12-row table.
  const std::vector<std::size_t> outside_table = {0, 12};
  EXPECT_THROW((void)build_feature_histograms_parallel(table, outside_table, data.regression(), nullptr),
               support::InternalFailure);
  const std::vector<double> short_targets(5, 0.0);
  // Row 5 is within the table but past the end of the 5-entry target list.
  const std::vector<std::size_t> beyond_list = {0, 5};
  EXPECT_THROW((void)build_feature_histograms_parallel(table, beyond_list, RegressionRowData{short_targets}, nullptr),
               support::InternalFailure);
  RowData bad_class = data;
  // Class 3 equals n_classes, one past the last class.
  bad_class.classes[2] = 3;
  EXPECT_THROW((void)build_feature_histograms_parallel(table, rows, bad_class.classification(), nullptr),
               support::InternalFailure);
}

// A view that re-lists rows of its base and changes nothing else, offering the row selection that
// lets the builders read the base's storage through the list.
class RowListView final : public data::ForwardingTable {
 public:
  // Keeps only a span of the row list, which must outlive the view. View row r is base row
  // rows_[r].
  RowListView(std::span<const std::size_t> rows, const data::TableAccess& base) : ForwardingTable(base), rows_(rows) {}
  std::size_t n_rows() const override { return rows_.size(); }
  double feature_value(std::size_t f, std::size_t r) const override { return table().feature_value(f, rows_[r]); }
  bool is_missing(std::size_t f, std::size_t r) const override { return table().is_missing(f, rows_[r]); }
  std::uint16_t binned_value(std::size_t c, std::size_t r) const override { return table().binned_value(c, rows_[r]); }
  std::optional<bool> binned_boolean_value(std::size_t c, std::size_t r) const override {
    return table().binned_boolean_value(c, rows_[r]);
  }
  double target_value(std::size_t r) const override { return table().target_value(rows_[r]); }
  double sample_weight(std::size_t r) const override { return table().sample_weight(rows_[r]); }
  // Returns no column storage of its own, so builders can reach the base's storage only through
  // row_selection.
  data::BinnedColumnData binned_column_data(std::size_t) const override { return {}; }
  std::span<const double> numeric_feature_values(std::size_t) const override { return {}; }
  // Hands the builders the base table and the row list, letting them read base storage at rows_[r]
  // for view row r.
  std::optional<data::RowSelection> row_selection() const override { return data::RowSelection{&table(), rows_}; }

 private:
  std::span<const std::size_t> rows_;
};

TEST(BuildFeatureHistograms, RowViewsReadTheirBaseStorageThroughTheirRows) {
  // Repeats and any order, as a bootstrap sample draws them.
  const std::vector<std::size_t> listed = {5, 0, 11, 5, 3, 3, 9, 0, 7, 2, 11, 6, 1, 5, 8};
  // Row data is indexed by view row, so it has one entry per listed row.
  const RowData data = inexact_row_data(listed.size());
  // Node rows are view rows; for example, view row 14 reads base row 8.
  const std::vector<std::size_t> rows = {14, 2, 7, 0, 3, 9, 12, 1, 5};
  for (const Layout layout : {Layout::U8, Layout::U16, Layout::SparseOnes, Layout::None}) {
    for (const bool weighted : {false, true}) {
      const LayoutTable base(mixed_columns(), 6, layout, 1, weighted ? kWeights : std::vector<double>{});
      const RowListView view(listed, base);
      const std::string name =
          std::string(testing::layout_name(layout)) + (weighted ? ", weighted" : ", unweighted");
      expect_builds_match_reference<RegressionHistogramBin>(view, rows, data, name);
      expect_builds_match_reference<ClassificationHistogramBin>(view, rows, data, name);
      expect_builds_match_reference<SecondOrderHistogramBin>(view, rows, data, name);
    }
  }
}

TEST(BuildFeatureHistograms, ListedColumnsAreTheFullBuildsAtTheirIndices) {
  const LayoutTable table(mixed_columns(), 6, Layout::U8, 1, kWeights);
  const RowData data = inexact_row_data(12);
  // Columns 3 and 1 are listed out of order.
  const std::vector<std::size_t> columns = {3, 1};
  const auto full = build_feature_histograms_parallel(table, kScrambledRows, data.classification(), nullptr);
  const auto listed = build_listed_feature_histograms(table, kScrambledRows, data.classification(), columns, nullptr);
  // The result keeps one slot per column of the table, and only the listed slots are compared.
  ASSERT_EQ(listed.size(), full.size());
  for (const std::size_t column : columns) {
    EXPECT_EQ(listed[column], full[column]) << column;
  }
  // Column 4 does not exist in a 4-column table.
  const std::vector<std::size_t> outside = {4};
  EXPECT_THROW((void)build_listed_feature_histograms(table, kScrambledRows, data.classification(), outside, nullptr),
               support::InternalFailure);
}

// A wide table of sparse ones and its dense twin, seen whole, through a list of rows with repeats
// (as a bootstrap sample draws them) and with weights. A node of rows holding many ones each, with
// a few columns listed (as a forest lists them at a node) or all of them, gets the dense twin's
// true bins bit for bit whichever way the ones are read; the false bins are the node's totals less
// the true bins, the same counts and within rounding of the same weights.
TEST(BuildFeatureHistograms, ListedSparseColumnsHoldTheirDenseTwinsBins) {
  constexpr std::size_t kRows = 300;
  constexpr std::size_t kColumns = 64;
  std::vector<std::vector<double>> columns(kColumns, std::vector<double>(kRows, 0.0));
  for (std::size_t c = 0; c < kColumns; ++c) {
    for (std::size_t r = 0; r < kRows; ++r) {
      // A deterministic 0/1 pattern that varies by row and by column; only residues below 24 out
      // of 97 become ones.
      columns[c][r] = (r * 7919 + c * c * 104729 + r * c * 31) % 97 < 24 ? 1.0 : 0.0;
    }
  }
  std::vector<double> targets(kRows);
  for (std::size_t r = 0; r < kRows; ++r) targets[r] = static_cast<double>(r % 3);
  const data::Table dense(
      data::DenseTable::from_columns(columns, targets, kRows, kColumns, 0, data::NumericBins::automatic()));
  const data::Table sparse(
      data::SparseTable::from_columns(columns, targets, kRows, kColumns, 0, data::NumericBins::automatic()));
  // Confirms that the sparse twin keeps its ones by row, the storage under test.
  ASSERT_TRUE(sparse.is_sparse() && sparse.sparse_rows().has_value());

  std::vector<std::size_t> sample(kRows);
  for (std::size_t r = 0; r < kRows; ++r) sample[r] = (r * r * 13 + 7) % kRows;  // repeats and gaps
  // Both twins are seen through the same row list, so their view rows match.
  const RowListView dense_sample(sample, dense);
  const RowListView sparse_sample(sample, sparse);
  std::vector<double> weights(kRows);
  for (std::size_t r = 0; r < kRows; ++r) weights[r] = 0.1 + static_cast<double>(r % 7) * 0.37;
  const data::WeightedTable dense_weighted(weights, dense);
  const data::WeightedTable sparse_weighted(weights, sparse);

  std::vector<std::size_t> node;  // most rows, scrambled
  for (std::size_t r = 0; r < kRows; ++r) {
    // Node rows are (r * 181) % 300. Since 181 and 300 share no factor, the rows are distinct;
    // skipping r % 10 == 3 leaves 270 of them.
    if (r % 10 != 3) node.push_back((r * 181) % kRows);
  }
  RowData data;
  data.n_classes = 3;
  // Only classes are filled, since these builds are classification builds.
  for (std::size_t r = 0; r < kRows; ++r) data.classes.push_back((r * 5 + r / 7) % 3);

  std::vector<std::size_t> every(kColumns);
  std::iota(every.begin(), every.end(), std::size_t{0});
  const std::vector<std::vector<std::size_t>> listings = {{5}, {63, 2, 40}, {0, 1, 2, 3}, every};
  // Holds references to the tables above, which outlive every use of the pair.
  struct Pair {
    const char* name;
    const data::TableAccess& dense;
    const data::TableAccess& sparse;
  };
  const Pair pairs[] = {{"whole", dense, sparse},
                        {"sampled rows", dense_sample, sparse_sample},
                        {"weighted", dense_weighted, sparse_weighted}};
  auto pool = support::Pool::create(2);
  ASSERT_TRUE(pool.has_value());
  for (const Pair& pair : pairs) {
    for (const std::vector<std::size_t>& listed : listings) {
      // Runs each build serially and again on the two-thread pool.
      for (support::Pool* on : {static_cast<support::Pool*>(nullptr), pool->get()}) {
        const auto expected = build_listed_feature_histograms(pair.dense, node, data.classification(), listed, on);
        const auto built = build_listed_feature_histograms(pair.sparse, node, data.classification(), listed, on);
        ASSERT_EQ(built.size(), expected.size());
        for (const std::size_t column : listed) {
          const std::string where = std::string(pair.name) + ", column " + std::to_string(column) + " of " +
                                    std::to_string(listed.size()) + (on != nullptr ? ", pool" : "");
          // Every column of both twins holds only 0 and 1, so both must be binary histograms.
          const auto* want = expected[column].binary();
          const auto* got = built[column].binary();
          ASSERT_TRUE(want != nullptr && got != nullptr) << where;
          EXPECT_EQ(got->true_bin, want->true_bin) << where;
          EXPECT_EQ(got->missing_bin, want->missing_bin) << where;
          // The false bin is derived by subtraction, so its weights are compared within 1e-9
          // rather than exactly.
          ASSERT_EQ(got->false_bin.class_weights.size(), 3u) << where;
          for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(got->false_bin.class_weights[k], want->false_bin.class_weights[k], 1e-9) << where;
          }
        }
      }
    }
  }
}

// The node's own sums handed back by a build are the bits of adding its rows one by one in node
// order (not the bins' sums, which add in another order), and the histograms are unchanged.
TEST(BuildFeatureHistograms, RegressionRowSumsAreTheRowOrderSums) {
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  RowData varied = inexact_row_data(12);
  RowData constant = inexact_row_data(12);
  // All targets equal, so the builder must report the node as constant.
  constant.targets.assign(12, 0.1);
  std::vector<std::size_t> in_order(12);
  std::iota(in_order.begin(), in_order.end(), std::size_t{0});
  const std::vector<std::size_t> one_row = {5};
  const std::vector<std::size_t> scrambled_tail = {7, 2, 11, 0, 5, 9, 3};
  // Each case pairs row data with a node and says whether the table gets kWeights.
  struct Case {
    const char* name;
    const RowData* data;
    std::vector<std::size_t> rows;
    bool weighted;
  };
  const Case cases[] = {
      {"scrambled, weighted", &varied, kScrambledRows, true},
      {"scrambled, unit weights", &varied, kScrambledRows, false},
      {"every row in order, weighted", &varied, in_order, true},
      {"some rows, unit weights", &varied, scrambled_tail, false},
      {"one row", &varied, one_row, true},
      {"constant targets", &constant, kScrambledRows, true},
      {"no rows", &varied, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LayoutTable table(mixed_columns(), 6, Layout::U8, 1, c.weighted ? kWeights : std::vector<double>{});
    // Expected sums, added in node order with the same grouping as RowData::add.
    double w_sum = 0.0;
    double s_sum = 0.0;
    double q_sum = 0.0;
    bool same = true;
    for (const std::size_t row : c.rows) {
      const double w = table.sample_weight(row);
      const double y = c.data->targets[row];
      w_sum += w;
      s_sum += w * y;
      q_sum += y * (w * y);
      // same stays true when there are no rows, because the loop never runs, so front() is never
      // evaluated on an empty list.
      same = same && y == c.data->targets[c.rows.front()];
    }
    for (support::Pool* on : {static_cast<support::Pool*>(nullptr), pool->get()}) {
      // Preset to impossible values, so a build that never writes the sums fails.
      RegressionRowSums sums{-1.0, -1.0, -1.0, false};
      const auto built = build_feature_histograms_parallel(table, c.rows, c.data->regression(), on, sums);
      // Asking for the sums must not change the histograms, compared with a serial build without
      // them.
      EXPECT_EQ(built, build_feature_histograms_parallel(table, c.rows, c.data->regression(), nullptr));
      // Bit equality: the sums must come from the same additions in the same order.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(sums.weight), std::bit_cast<std::uint64_t>(w_sum));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(sums.weighted_sum), std::bit_cast<std::uint64_t>(s_sum));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(sums.weighted_square_sum), std::bit_cast<std::uint64_t>(q_sum));
      EXPECT_EQ(sums.constant, same);
    }
  }
}

// Eight columns, two copies of the mixed set, give the pool more than one column to share out.
TEST(BuildFeatureHistograms, PoolGivesTheSerialResult) {
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  std::vector<Column> columns = mixed_columns();
  const std::vector<Column> more = mixed_columns();
  columns.insert(columns.end(), more.begin(), more.end());
  const LayoutTable table(columns, 6, Layout::U8, 0, kWeights);
  const RowData data = inexact_row_data(12);
  EXPECT_EQ(build_feature_histograms_parallel(table, kScrambledRows, data.regression(), pool->get()),
            build_feature_histograms_parallel(table, kScrambledRows, data.regression(), nullptr));
  EXPECT_EQ(build_feature_histograms_parallel(table, kScrambledRows, data.classification(), pool->get()),
            build_feature_histograms_parallel(table, kScrambledRows, data.classification(), nullptr));
  EXPECT_EQ(build_feature_histograms_parallel(table, kScrambledRows, data.second_order(), pool->get()),
            build_feature_histograms_parallel(table, kScrambledRows, data.second_order(), nullptr));
}

}  // namespace
}  // namespace veltrane::tree

namespace veltrane::tree {
namespace {

// Six columns of 600 rows, taken a group at a time by the regression builder: numeric ones over
// every bin up to the cap and its missing bin, and binary ones with missing values, so a group
// mixes both shapes.
std::vector<Column> grouped_columns(std::size_t n, std::uint16_t cap) {
  std::vector<Column> columns;
  for (std::size_t c = 0; c < 6; ++c) {
    std::vector<std::uint16_t> bins(n);
    for (std::size_t r = 0; r < n; ++r) {
      // Columns 1 and 4 are binary with values 0 to 2. The rest are numeric, spread over every bin
      // up to the cap; for example, column 0 gives row r the bin (3r) % (cap + 1).
      bins[r] = static_cast<std::uint16_t>(c % 3 == 1 ? (r * 5 + c) % 3 : (r * (2 * c + 3) + c) % (cap + 1u));
    }
    columns.push_back(c % 3 == 1 ? Column::binary_column(std::move(bins)) : Column::numeric(std::move(bins)));
  }
  return columns;
}

// Nodes large enough for byte columns to be added several in one pass (regression and second-order
// nodes): every column's histogram must still be its rows added one by one in node order, from
// every storage, with and without weights, through a row view, and at any pool size (which changes
// how columns are grouped).
TEST(BuildFeatureHistograms, ColumnGroupsAddEachColumnInNodeOrder) {
  constexpr std::size_t kRows = 600;
  constexpr std::uint16_t kCap = 200;
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  const RowData data = inexact_row_data(kRows);
  std::vector<double> weights(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    // Weights between 0.1 and about 3.2, non-dyadic so that order matters.
    weights[r] = 0.1 + static_cast<double>((r * 37) % 23) / 7.0;
  }
  // Scrambled the way an in-place partition leaves rows: each row once, no order.
  std::vector<std::size_t> scrambled(kRows);
  for (std::size_t j = 0; j < kRows; ++j) {
    // Since 251 and 600 share no factor, each row appears once.
    scrambled[j] = (j * 251) % kRows;
  }
  std::vector<std::size_t> in_order(kRows);
  std::iota(in_order.begin(), in_order.end(), std::size_t{0});
  const std::vector<std::size_t> large_subset(scrambled.begin(), scrambled.begin() + 300);
  // 100 rows is the case described as below the grouped size, next to 300 and 600 above it.
  const std::vector<std::size_t> small_subset(scrambled.begin(), scrambled.begin() + 100);
  // A view listing the base's rows reversed.
  std::vector<std::size_t> reversed(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    reversed[r] = kRows - 1 - r;
  }
  struct Case {
    const char* name;
    const std::vector<std::size_t>* rows;
    bool view;
  };
  const Case cases[] = {
      {"every row in order", &in_order, false},
      {"every row scrambled", &scrambled, false},
      {"300 rows scrambled", &large_subset, false},
      {"100 rows, below the grouped size", &small_subset, false},
      {"scrambled through a row view", &scrambled, true},
  };
  for (const Layout layout : {Layout::U8, Layout::U16, Layout::None}) {
    for (const bool weighted : {false, true}) {
      const LayoutTable base(grouped_columns(kRows, kCap), kCap, layout, 0,
                             weighted ? weights : std::vector<double>{});
      const RowListView view(reversed, base);
      for (const Case& c : cases) {
        // In the view case, node rows index the reversed list, so view row j reads base row 599 -
        // j.
        const data::TableAccess& table = c.view ? static_cast<const data::TableAccess&>(view) : base;
        SCOPED_TRACE(std::string(c.name) + ", " + std::string(testing::layout_name(layout)) +
                     (weighted ? ", weighted" : ", unit weights"));
        for (support::Pool* on : {static_cast<support::Pool*>(nullptr), pool->get()}) {
          const auto built = build_feature_histograms_parallel(table, *c.rows, data.regression(), on);
          ASSERT_EQ(built.size(), table.binned_feature_count());
          const auto second_order = build_feature_histograms_parallel(table, *c.rows, data.second_order(), on);
          ASSERT_EQ(second_order.size(), table.binned_feature_count());
          for (std::size_t column = 0; column < built.size(); ++column) {
            // Each column is checked on its own, so grouping columns in one pass may not change
            // the order of any column's additions.
            EXPECT_EQ(built[column], (reference_histogram<RegressionHistogramBin>(table, column, *c.rows, data)))
                << "column " << column << (on != nullptr ? ", pool" : "");
            EXPECT_EQ(second_order[column],
                      (reference_histogram<SecondOrderHistogramBin>(table, column, *c.rows, data)))
                << "second order, column " << column << (on != nullptr ? ", pool" : "");
          }
        }
      }
    }
  }
}

// A node's gradients and hessians handed over in node order give the histograms and the sums that
// reading them by row gives, bit for bit, from every storage and through a row view; a list of
// another length is a broken invariant.
TEST(BuildFeatureHistograms, SecondOrderValuesInNodeOrderMatchTheRowLookups) {
  // Second-order values handed over in node order must give the same histograms and sums as values
  // read by row.
  constexpr std::size_t kRows = 600;
  auto pool = support::Pool::create(3);
  ASSERT_TRUE(pool.has_value());
  const RowData data = inexact_row_data(kRows);
  std::vector<std::size_t> scrambled(kRows);
  for (std::size_t j = 0; j < kRows; ++j) {
    scrambled[j] = (j * 251) % kRows;
  }
  const std::vector<std::size_t> subset(scrambled.begin(), scrambled.begin() + 250);
  const std::vector<std::size_t> few(scrambled.begin(), scrambled.begin() + 9);
  std::vector<std::size_t> reversed(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    reversed[r] = kRows - 1 - r;
  }
  for (const Layout layout : {Layout::U8, Layout::U16, Layout::SparseOnes, Layout::None}) {
    const LayoutTable base(grouped_columns(kRows, 200), 200, layout);
    const RowListView view(reversed, base);
    for (const data::TableAccess* table : {static_cast<const data::TableAccess*>(&base),
                                           static_cast<const data::TableAccess*>(&view)}) {
      for (const std::vector<std::size_t>* rows : {&std::as_const(scrambled), &subset, &few}) {
        SCOPED_TRACE(std::string(testing::layout_name(layout)) + (table == &view ? ", view, " : ", ") +
                     std::to_string(rows->size()) + " rows");
        std::vector<double> gradients;
        std::vector<double> hessians;
        // Position j of these lists belongs to node row (*rows)[j], not to row j of the table.
        for (const std::size_t row : *rows) {
          gradients.push_back(data.gradients[row]);
          hessians.push_back(data.hessians[row]);
        }
        for (support::Pool* on : {static_cast<support::Pool*>(nullptr), pool->get()}) {
          SecondOrderRowSums by_row;
          SecondOrderRowSums in_order;
          // The by-row build is the expectation; the node-order build must match its histograms
          // and sums bit for bit.
          const auto expected = build_feature_histograms_parallel(*table, *rows, data.second_order(), on, by_row);
          EXPECT_EQ(build_feature_histograms_parallel(*table, *rows, SecondOrderNodeValues{gradients, hessians}, on,
                                                      in_order),
                    expected);
          EXPECT_EQ(std::bit_cast<std::uint64_t>(in_order.gradient), std::bit_cast<std::uint64_t>(by_row.gradient));
          EXPECT_EQ(std::bit_cast<std::uint64_t>(in_order.hessian), std::bit_cast<std::uint64_t>(by_row.hessian));
        }
      }
    }
  }
  const LayoutTable table(grouped_columns(kRows, 200), 200, Layout::U8);
  // One value short for the 9-row node; each list is short in turn.
  const std::vector<double> short_list(few.size() - 1, 0.5);
  const std::vector<double> full_list(few.size(), 0.5);
  SecondOrderRowSums sums;
  EXPECT_THROW((void)build_feature_histograms_parallel(table, few, SecondOrderNodeValues{short_list, full_list},
                                                       nullptr, sums),
               support::InternalFailure);
  EXPECT_THROW((void)build_feature_histograms_parallel(table, few, SecondOrderNodeValues{full_list, short_list},
                                                       nullptr, sums),
               support::InternalFailure);
}

// A value above the cap in any column of a group fails, wherever it sits among the node's rows, in
// whatever order they come, whether the pass tracks the largest value (weighted) or reads it off
// the slots' row counts (unit weights, second order); 255 is the top of the slots' range.
TEST(BuildFeatureHistograms, ColumnGroupsFailOnAValueAboveTheCap) {
  constexpr std::size_t kRows = 600;
  const RowData data = exact_row_data(kRows);
  std::vector<std::size_t> all(kRows);
  std::iota(all.begin(), all.end(), std::size_t{0});
  std::vector<std::size_t> scrambled(kRows);
  for (std::size_t j = 0; j < kRows; ++j) {
    scrambled[j] = (j * 251) % kRows;
  }
  // A constant weight still makes the build a weighted one.
  const std::vector<double> weights(kRows, 0.5);
  // Columns 0, 2 and 5, from different places in the group.
  for (const std::size_t column : {std::size_t{0}, std::size_t{2}, std::size_t{5}}) {
    for (const std::size_t at : {std::size_t{0}, kRows - 1}) {
      for (const bool top_of_range : {false, true}) {
        std::vector<Column> columns = grouped_columns(kRows, 6);
        // Bin 7 where the cap is 6, or 3 in a binary column; or the largest byte.
        columns[column].bins[at] = top_of_range ? 255 : (columns[column].binary ? 3 : 7);
        // The same columns unweighted and weighted, covering both ways a pass finds the largest
        // value.
        const LayoutTable table(columns, 6, Layout::U8);
        const LayoutTable weighted(columns, 6, Layout::U8, 0, weights);
        for (const std::vector<std::size_t>* rows : {&all, &scrambled}) {
          SCOPED_TRACE("column " + std::to_string(column) + ", row " + std::to_string(at) + ", value " +
                       std::to_string(columns[column].bins[at]) + (rows == &all ? ", in order" : ", scrambled"));
          EXPECT_THROW((void)build_feature_histograms_parallel(table, *rows, data.regression(), nullptr),
                       support::InternalFailure);
          EXPECT_THROW((void)build_feature_histograms_parallel(weighted, *rows, data.regression(), nullptr),
                       support::InternalFailure);
          EXPECT_THROW((void)build_feature_histograms_parallel(table, *rows, data.second_order(), nullptr),
                       support::InternalFailure);
        }
      }
    }
  }
}

}  // namespace
}  // namespace veltrane::tree
