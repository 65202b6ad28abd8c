/*
 * Checks that an optimized model, built by `OptimizedModel::create` from a clone of a trained
 * model, predicts and gives probabilities bit-for-bit like the model it came from. Each test
 * trains on a fixed synthetic table, builds optimized forms at several thread counts, and compares
 * their answers with the model's free prediction functions over row lists, tables and column-major
 * buffers read in place. The tests also check error text for narrow rows and regressors, the
 * thread count and pool chosen for a request, a failed pool build, and the used-feature
 * projection. Physical core overrides are scoped to one test so the thread counts do not depend on
 * the machine.
 */
#include "core/runtime/optimized_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/training/training.h"
#include "data/table.h"
#include "support/pool.h"
#include "../model/predictions.h"

namespace veltrane::runtime {
namespace {

using core::Task;
using core::TrainAlgorithm;
using training::TrainConfig;
using core::TreeType;
using input::MatrixView;
using Rows = std::vector<std::vector<double>>;

// Missing value; the fixtures use it for absent features and expect every path to route it the
// same way.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A small deterministic generator, so the fixtures need no seed plumbing.
struct Lcg {
  // Advanced by each call to `unit`, so the count and order of calls decide every later value.
  std::uint64_t state;
  double unit() {
    // Unsigned arithmetic wraps modulo 2^64, so this step is defined for every state.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the top 53 bits and scales them into [0, 1).
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
};

// Five features: f0 numeric with missing values, f1 binary with missing values, f2..f4 numeric.
std::vector<double> training_row(Lcg& lcg) {
  // The second draw happens only when the first is not below 0.1, so rows use varying numbers of
  // draws; values are quarter steps in [0, 9.75].
  const double f0 = lcg.unit() < 0.1 ? kNaN : std::floor(lcg.unit() * 40.0) / 4.0;
  // NaN for about 5% of rows, otherwise 1.0 with probability 0.4 and 0.0 otherwise.
  const double f1 = lcg.unit() < 0.05 ? kNaN : (lcg.unit() < 0.4 ? 1.0 : 0.0);
  // Elements of a braced list are evaluated left to right, so f2 is in [-5, 5), f3 an integer 0..5
  // and f4 in [0, 1) in a fixed draw order.
  return {f0, f1, lcg.unit() * 10.0 - 5.0, std::floor(lcg.unit() * 6.0), lcg.unit()};
}

// Missing f0 counts as 3.0 and missing f1 as 0.5; f4 never enters. Example: {2.0, 1.0, 1.0, 3.0,
// x} scores 0.8 - 0.8 + 2.0 + 0.9 = 2.9, so regression gives 2.9, binary gives 1.0 (above 2) and
// three classes give 1.0 (between 0 and 4).
double target_of(const std::vector<double>& row, Task task, bool binary_classes) {
  const double x0 = std::isnan(row[0]) ? 3.0 : row[0];
  const double x1 = std::isnan(row[1]) ? 0.5 : row[1];
  const double score = 0.4 * x0 - 0.8 * row[2] + 2.0 * x1 + 0.3 * row[3];
  if (task == Task::Regression) {
    return score;
  }
  if (binary_classes) {
    return score > 2.0 ? 1.0 : 0.0;
  }
  return score > 4.0 ? 2.0 : (score > 0.0 ? 1.0 : 0.0);
}

// Seed 7 makes every call build the same 600 rows, so each family in a test trains on identical
// data.
data::Table training_table(Task task, bool binary_classes) {
  Lcg lcg{7};
  Rows rows;
  std::vector<double> targets;
  for (std::size_t i = 0; i < 600; ++i) {
    rows.push_back(training_row(lcg));
    targets.push_back(target_of(rows.back(), task, binary_classes));
  }
  auto table = data::Table::with_options(rows, targets, 1, data::NumericBins::automatic());
  // A failed build is reported but does not stop the test here.
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// Rows a model never saw: values beyond the training range, missing and infinite values, and
// pairs whose weighted sum overflows or is NaN (inf - inf) at a two-feature split.
Rows fresh_rows(std::size_t n) {
  // Seed 99 keeps these rows apart from the training stream of seed 7.
  Lcg lcg{99};
  const double specials[] = {kNaN, kInf, -kInf, 1e308, -1e308, 0.0, -0.0, 1e-300};
  Rows rows;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> row = training_row(lcg);
    // Widens f2 to [-15, 15), three times the training span, so splits see values past every bin
    // edge.
    row[2] = lcg.unit() * 30.0 - 15.0;
    // Each of f0, f2, f3 and f4 is swapped for a special value with probability 0.15; f1 is left
    // to the NaN step below.
    for (const std::size_t feature : {0u, 2u, 3u, 4u}) {
      if (lcg.unit() < 0.15) {
        // unit() * 8 is in [0, 8), so the index is 0..7 and always falls inside the eight
        // specials.
        row[feature] = specials[static_cast<std::size_t>(lcg.unit() * 8.0)];
      }
    }
    if (lcg.unit() < 0.1) {
      row[1] = kNaN;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// One trained configuration under a readable name; `binary_classes` only changes how
// classification targets are labelled.
struct Family {
  std::string name;
  TrainConfig config;
  // True only for the boosted classifier, which gets the two-class targets of `target_of`.
  bool binary_classes = false;
};

// One core and depth 6 for every family; ensembles get 12 trees, while a single tree leaves
// `n_trees` at its default.
TrainConfig config_of(TrainAlgorithm algorithm, Task task, TreeType tree_type,
                      core::SplitStrategy split = core::SplitStrategy::AxisAligned) {
  TrainConfig config;
  config.algorithm = algorithm;
  config.task = task;
  config.tree_type = tree_type;
  config.split_strategy = split;
  config.physical_cores = 1;
  config.max_depth = 6;
  if (algorithm != TrainAlgorithm::Dt) {
    config.n_trees = 12;
  }
  return config;
}

std::vector<Family> families() {
  using core::SplitStrategy;
  std::vector<Family> all = {
      {"dt_classification_cart", config_of(TrainAlgorithm::Dt, Task::Classification, TreeType::Cart)},
      {"dt_classification_randomized", config_of(TrainAlgorithm::Dt, Task::Classification, TreeType::Randomized)},
      {"dt_classification_oblique",
       config_of(TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, SplitStrategy::Oblique)},
      {"dt_classification_id3", config_of(TrainAlgorithm::Dt, Task::Classification, TreeType::Id3)},
      {"dt_classification_c45", config_of(TrainAlgorithm::Dt, Task::Classification, TreeType::C45)},
      {"dt_classification_oblivious", config_of(TrainAlgorithm::Dt, Task::Classification, TreeType::Oblivious)},
      {"dt_regression_cart", config_of(TrainAlgorithm::Dt, Task::Regression, TreeType::Cart)},
      {"dt_regression_oblique",
       config_of(TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, SplitStrategy::Oblique)},
      {"dt_regression_oblivious", config_of(TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious)},
      {"rf_classification", config_of(TrainAlgorithm::Rf, Task::Classification, TreeType::Cart)},
      {"rf_classification_id3", config_of(TrainAlgorithm::Rf, Task::Classification, TreeType::Id3)},
      {"rf_regression", config_of(TrainAlgorithm::Rf, Task::Regression, TreeType::Cart)},
      {"rf_regression_oblivious", config_of(TrainAlgorithm::Rf, Task::Regression, TreeType::Oblivious)},
      {"gbm_regression", config_of(TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart)},
      {"gbm_regression_oblivious", config_of(TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious)},
      {"gbm_classification", config_of(TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart), true},
  };
  // The two optimal-missing families are appended and then edited through `back()`, since their
  // strategy is set after `config_of` returns.
  all.push_back({"dt_classification_optimal_missing",
                 config_of(TrainAlgorithm::Dt, Task::Classification, TreeType::Cart)});
  all.back().config.missing_value_strategy.value =
      core::MissingValueStrategyConfig::Global{core::MissingValueStrategy::Optimal};
  all.push_back({"dt_regression_optimal_missing", config_of(TrainAlgorithm::Dt, Task::Regression, TreeType::Cart)});
  all.back().config.missing_value_strategy.value =
      core::MissingValueStrategyConfig::Global{core::MissingValueStrategy::Optimal};
  return all;
}

// Bit-for-bit equality, NaN payloads and signed zeros included.
void expect_same_bits(const std::vector<double>& expected, const std::vector<double>& actual,
                      const std::string& where) {
  ASSERT_EQ(expected.size(), actual.size()) << where;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(expected[i]), std::bit_cast<std::uint64_t>(actual[i]))
        << where << " row " << i << ": " << expected[i] << " vs " << actual[i];
  }
}

// Compares per-row probability lists row by row, naming the row index in any failure.
void expect_same_rows(const std::vector<std::vector<double>>& expected, const std::vector<std::vector<double>>& actual,
                      const std::string& where) {
  ASSERT_EQ(expected.size(), actual.size()) << where;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expect_same_bits(expected[i], actual[i], where + " probability row " + std::to_string(i));
  }
}

// The matrix must be rectangular: no ragged width, the same row count, and each expected row as
// wide as `actual.width`. Expected rows are then flattened row after row and compared with
// `values` in one pass.
void expect_same_rows(const std::vector<std::vector<double>>& expected, const input::ProbabilityMatrix& actual,
                      const std::string& where) {
  ASSERT_FALSE(actual.ragged_width.has_value()) << where;
  ASSERT_EQ(expected.size(), actual.n_rows) << where;
  std::vector<double> flat;
  for (const std::vector<double>& row : expected) {
    ASSERT_EQ(row.size(), actual.width) << where;
    flat.insert(flat.end(), row.begin(), row.end());
  }
  expect_same_bits(flat, actual.values, where + " probability matrix");
}

// Rows as one column-major buffer, the layout of a Fortran-ordered array, read in place.
struct MatrixBuffer {
  std::vector<double> cells;
  MatrixView view;
};

// Cell (r, c) goes to index c * n_rows + r; with 2 rows and 3 columns, cell (1, 2) lands at 2 * 2
// + 1 = 5. An empty row list gives width 0 and an empty buffer.
MatrixBuffer column_major(const Rows& rows) {
  MatrixBuffer out;
  const std::size_t width = rows.empty() ? 0 : rows.front().size();
  out.cells.resize(rows.size() * width);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < width; ++c) {
      out.cells[c * rows.size() + r] = rows[r][c];
    }
  }
  // Moving down a column advances one double and moving across a row advances a whole column,
  // which the strides state in bytes.
  out.view = {.data = reinterpret_cast<const char*>(out.cells.data()),
              .n_rows = rows.size(),
              .n_columns = width,
              .row_stride = static_cast<std::ptrdiff_t>(sizeof(double)),
              .column_stride = static_cast<std::ptrdiff_t>(rows.size() * sizeof(double)),
              .element = MatrixView::Element::Float64};
  return out;
}

// The central promise: for every kind of model training makes, the optimized form predicts and
// gives probabilities exactly as the model does, on every input path and thread count, for rows
// below and above the parallel threshold and across batch chunk edges.
TEST(OptimizedModelTest, PredictsBitForBitAsTheModel) {
  // Lets the requests for 8 cores get 8 threads, which the thread-count check below relies on.
  const support::ScopedPhysicalCoreCountOverride eight_cores(8);
  for (const Family& family : families()) {
    const data::Table table = training_table(family.config.task, family.binary_classes);
    auto trained = training::train(table, family.config);
    ASSERT_TRUE(trained.has_value()) << family.name << ": " << trained.error().message();
    const core::Model& model = *trained;
    const bool classifies = family.config.task == Task::Classification;
    // One single-threaded form and two pooled ones, so serial and parallel paths are both compared
    // against the same model.
    for (const std::size_t cores : {1u, 2u, 8u}) {
      // `create` takes a model by value, so a clone is passed and the original stays free to
      // compute the expected answers.
      auto optimized = runtime::OptimizedModel::create(model.clone(), cores, std::nullopt);
      ASSERT_TRUE(optimized.has_value());
      ASSERT_EQ(optimized->executor().thread_count(), cores);
      const std::string at = family.name + " cores " + std::to_string(cores);
      // The training table, read with its own bins.
      expect_same_bits(*predict_table(model, table), *optimized->predict_table(table), at + " training table");
      if (classifies) {
        expect_same_rows(*predict_proba_table(model, table), *optimized->predict_proba_table(table),
                         at + " training table");
      }
      // The same row sizes run for every family and core count, so each optimized form meets each
      // size.
      for (const std::size_t n : {1u, 2u, 255u, 300u, 4500u}) {
        const Rows rows = fresh_rows(n);
        const std::string where = at + " rows " + std::to_string(n);
        const MatrixBuffer matrix = column_major(rows);
        const std::vector<double> expected = *predict_rows(model, rows);
        expect_same_bits(expected, *optimized->predict_rows(rows), where);
        expect_same_bits(expected, *optimized->predict_matrix(matrix.view), where + " read in place");
        // The model's own read-in-place path does not depend on `cores`, so it is checked once per
        // family.
        if (cores == 1) {
          expect_same_bits(expected, *predict_matrix(model, matrix.view), where + " model read in place");
        }
        if (classifies) {
          const auto expected_proba = *predict_proba_rows(model, rows);
          expect_same_rows(expected_proba, *optimized->predict_proba_rows(rows), where);
          expect_same_rows(expected_proba, *optimized->predict_proba_matrix(matrix.view), where + " read in place");
          if (cores == 1) {
            expect_same_rows(expected_proba, *predict_proba_matrix(model, matrix.view), where + " model read in place");
          }
        }
      }
      // A table built from other rows has other bins: both re-bin its raw values.
      Rows other = fresh_rows(400);
      // Placeholder targets, needed only to build the table; predictions never read them.
      std::vector<double> no_targets(other.size(), 0.0);
      auto other_table = data::Table::with_options(other, no_targets, 0, data::NumericBins::automatic());
      ASSERT_TRUE(other_table.has_value());
      expect_same_bits(*predict_table(model, *other_table), *optimized->predict_table(*other_table),
                       at + " other table");
    }
  }
}

// Rows read in place fail as the same rows given as lists fail, on their width, before a
// regressor's refusal of probabilities; other values in the binary feature are taken, and every
// path (lists and rows read in place, plain and optimized, on the batch path binned in the pool and
// off it) answers them as the rows holding their 0/1 sides.
TEST(OptimizedModelTest, RowsReadInPlaceFailAsRowLists) {
  const support::ScopedPhysicalCoreCountOverride eight_cores(8);
  struct Case {
    std::string name;
    TrainConfig config;
  };
  const Case cases[] = {
      {"classification tree", config_of(TrainAlgorithm::Dt, Task::Classification, TreeType::Cart)},
      {"oblique classification tree",
       config_of(TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, core::SplitStrategy::Oblique)},
      {"oblivious regression tree", config_of(TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious)},
      {"regression forest", config_of(TrainAlgorithm::Rf, Task::Regression, TreeType::Cart)},
      {"boosted regressor", config_of(TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart)},
  };
  // Non-binary values, including signed zeros and tiny values of both signs, to place in the
  // binary feature f1.
  const double others[] = {0.5, -0.0, 2.0, -1.0, kInf, -kInf, 1e-300, -1e-300};
  Rows other_values = fresh_rows(5000);
  Rows sides = other_values;
  // Every third row gets the next value in turn: row 6 takes others[(6 / 3) % 8] = 2.0, and
  // `sides` gets 1.0 for it.
  for (std::size_t row = 0; row < other_values.size(); row += 3) {
    const double value = others[(row / 3) % std::size(others)];
    other_values[row][1] = value;
    // Only a value above zero counts as the 1 side, so -0.0, -1.0, -inf and -1e-300 become 0.0
    // while 0.5, 2.0, +inf and 1e-300 become 1.0.
    sides[row][1] = value > 0.0 ? 1.0 : 0.0;
  }
  // Each of the three rows loses its last feature, leaving four columns for a five-feature model.
  Rows narrow = fresh_rows(3);
  narrow[0].pop_back();
  narrow[1].pop_back();
  narrow[2].pop_back();
  for (const Case& c : cases) {
    const data::Table table = training_table(c.config.task, false);
    auto model = training::train(table, c.config);
    ASSERT_TRUE(model.has_value()) << c.name;
    const std::vector<std::uint64_t> used = model->used_feature_indices();
    // Without a split on f1, the substituted values could not change any answer and the comparison
    // below would prove nothing.
    ASSERT_TRUE(std::ranges::find(used, 1u) != used.end()) << c.name << " reads the binary feature";
    const bool classifies = c.config.task == Task::Classification;
    for (const std::size_t cores : {1u, 8u}) {
      auto optimized = runtime::OptimizedModel::create(model->clone(), cores, std::nullopt);
      ASSERT_TRUE(optimized.has_value());
      const std::string where = c.name + " cores " + std::to_string(cores);

      const MatrixBuffer narrow_matrix = column_major(narrow);
      auto expected = optimized->predict_rows(narrow);
      auto actual = optimized->predict_matrix(narrow_matrix.view);
      // Both paths must fail before their messages are read.
      ASSERT_FALSE(expected.has_value() || actual.has_value()) << where;
      EXPECT_EQ(actual.error().message(), expected.error().message()) << where;
      // For regressors the row-width error must come first, ahead of the probability refusal,
      // since the narrow rows fail on both.
      auto expected_proba = optimized->predict_proba_rows(narrow);
      auto actual_proba = optimized->predict_proba_matrix(narrow_matrix.view);
      ASSERT_FALSE(expected_proba.has_value() || actual_proba.has_value()) << where;
      EXPECT_EQ(actual_proba.error().message(), expected_proba.error().message()) << where;
      // The model's own in-place probabilities must fail with the same text as its row-list path.
      auto model_proba = predict_proba_matrix(*model, narrow_matrix.view);
      ASSERT_FALSE(model_proba.has_value()) << where;
      EXPECT_EQ(model_proba.error().message(), predict_proba_rows(*model, narrow).error().message()) << where;

      const MatrixBuffer matrix = column_major(other_values);
      // The expected answers come from the rows that already hold 0/1 in f1.
      const std::vector<double> answers = *predict_rows(*model, sides);
      expect_same_bits(answers, *predict_rows(*model, other_values), where + " model rows");
      expect_same_bits(answers, *predict_matrix(*model, matrix.view), where + " model read in place");
      expect_same_bits(answers, *optimized->predict_rows(other_values), where + " rows");
      expect_same_bits(answers, *optimized->predict_matrix(matrix.view), where + " read in place");
      if (classifies) {
        const auto answer_rows = *predict_proba_rows(*model, sides);
        expect_same_rows(answer_rows, *predict_proba_matrix(*model, matrix.view), where + " model read in place");
        expect_same_rows(answer_rows, *optimized->predict_proba_rows(other_values), where + " rows");
        expect_same_rows(answer_rows, *optimized->predict_proba_matrix(matrix.view), where + " read in place");
      } else {
        // With rows of full width, a regressor's only failure is the refusal of probabilities.
        EXPECT_EQ(optimized->predict_proba_matrix(matrix.view).error().message(),
                  "predict_proba is only available for classification models.")
            << where;
      }
    }
  }
}

// A `missing_features` list takes missing-value routing off the other features' splits, so their
// missing values follow their bins; rows read in place keep that, for small models too.
TEST(OptimizedModelTest, RowsReadInPlaceKeepTheMissingFeatureList) {
  const support::ScopedPhysicalCoreCountOverride eight_cores(8);
  for (const TrainAlgorithm algorithm : {TrainAlgorithm::Dt, TrainAlgorithm::Gbm}) {
    TrainConfig config = config_of(algorithm, Task::Regression, TreeType::Cart);
    if (algorithm == TrainAlgorithm::Gbm) {
      // Two trees keep the boosted model small, so the small-model path is exercised.
      config.n_trees = 2;
    }
    const data::Table table = training_table(Task::Regression, false);
    auto model = training::train(table, config);
    ASSERT_TRUE(model.has_value());
    for (const std::size_t cores : {1u, 8u}) {
      // An empty list, unlike `std::nullopt`, removes missing-value routing from every split.
      auto optimized = runtime::OptimizedModel::create(model->clone(), cores, std::vector<std::uint64_t>{});
      ASSERT_TRUE(optimized.has_value());
      const Rows rows = fresh_rows(3000);
      // The temporary buffer lives until the end of the full expression, so its view stays valid
      // for the call.
      expect_same_bits(*optimized->predict_rows(rows), *optimized->predict_matrix(column_major(rows).view),
                       "missing features [] cores " + std::to_string(cores));
    }
  }
}

TEST(OptimizedModelTest, RegressorsRefuseProbabilities) {
  const data::Table table = training_table(Task::Regression, false);
  auto model = training::train(table, config_of(TrainAlgorithm::Rf, Task::Regression, TreeType::Cart));
  ASSERT_TRUE(model.has_value());
  auto optimized = runtime::OptimizedModel::create(model->clone(), 1, std::nullopt);
  ASSERT_TRUE(optimized.has_value());
  // Zero rows are refused as well, so the refusal does not wait for data.
  for (const std::size_t n : {0u, 1u, 300u}) {
    auto result = optimized->predict_proba_rows(fresh_rows(n));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "predict_proba is only available for classification models.");
  }
}

TEST(OptimizedModelTest, ThreadCountFollowsTheRequestUpToThePhysicalCores) {
  const support::ScopedPhysicalCoreCountOverride four_cores(4);
  const data::Table table = training_table(Task::Regression, false);
  auto model = training::train(table, config_of(TrainAlgorithm::Dt, Task::Regression, TreeType::Cart));
  ASSERT_TRUE(model.has_value());
  struct Case {
    std::optional<std::size_t> requested;
    std::size_t threads;
    bool has_pool;
  };
  // No request takes all four cores; a request of 1 runs without a pool; 64 is capped at the four
  // available cores.
  const Case cases[] = {{std::nullopt, 4, true}, {1, 1, false}, {2, 2, true}, {64, 4, true}};
  for (const Case& c : cases) {
    auto optimized = runtime::OptimizedModel::create(model->clone(), c.requested, std::nullopt);
    ASSERT_TRUE(optimized.has_value());
    EXPECT_EQ(optimized->executor().thread_count(), c.threads) << c.requested.value_or(0);
    EXPECT_EQ(optimized->executor().pool() != nullptr, c.has_pool) << c.requested.value_or(0);
    if (c.has_pool) {
      EXPECT_EQ(optimized->executor().pool()->thread_count(), c.threads);
    }
  }
  // Zero is refused, not raised to one, and the message names the available count.
  auto refused = runtime::OptimizedModel::create(model->clone(), 0, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Requested 0 physical cores, but the available physical core count is 4.");
  // A worker that cannot start fails the build with the pool's own text.
  const support::pool_detail::ScopedThreadStartFailure failing_start(1);
  // Three threads need a pool, so the injected start failure makes the build fail.
  auto failed = runtime::OptimizedModel::create(model->clone(), 3, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  const std::string message = failed.error().message();
  EXPECT_TRUE(message.starts_with("Failed to build inference thread pool: ")) << message;
  // The prefix is 39 characters, so more than 41 requires text after it that ends in a period.
  EXPECT_TRUE(message.ends_with(".") && message.size() > 41) << message;
  // While the failure is still in scope, one core still builds, because that request uses no pool.
  EXPECT_TRUE(runtime::OptimizedModel::create(model->clone(), 1, std::nullopt).has_value());
}

TEST(OptimizedModelTest, ProjectionHoldsTheUsedFeatures) {
  const data::Table table = training_table(Task::Regression, false);
  auto model = training::train(table, config_of(TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart));
  ASSERT_TRUE(model.has_value());
  auto optimized = runtime::OptimizedModel::create(model->clone(), 1, std::nullopt);
  ASSERT_TRUE(optimized.has_value());
  // The optimized form reports the same used features as the model, in the same order.
  EXPECT_EQ(optimized->used_feature_indices(), model->used_feature_indices());
  // Rows must still hold every feature of the model.
  auto short_rows = optimized->predict_rows({{1.0, 0.0}});
  ASSERT_FALSE(short_rows.has_value());
  // The two-value row fails with the same error as on the model, though the model reads fewer
  // features than it has.
  EXPECT_EQ(short_rows.error(), predict_rows(*model, {{1.0, 0.0}}).error());
}

}  // namespace
}  // namespace veltrane::runtime
