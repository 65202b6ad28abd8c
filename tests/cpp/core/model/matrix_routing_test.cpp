/*
 * Checks that predicting from a strided in-place matrix view gives the same results, bit for bit,
 * as predicting from vectors of rows. `trained` fits a small model on 400 synthetic rows from
 * `make_rows` and `targets_of`. `probe_rows` builds the inputs, and `strided` packs them into a
 * buffer with filler cells so that the view has non-unit strides. `expect_same_bits` compares the
 * results by bit pattern. The tests cover every tree kind alone and in ensembles, multi-target
 * trees, narrower element types, hand-edited models with non-ascending bins or uneven class
 * counts, and the order in which input errors are reported.
 */
#include "core/model/matrix_routing.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/model/model.h"
#include "core/training/training.h"
#include "data/table.h"
#include "data/table_views.h"
#include "predictions.h"

namespace veltrane::core {
namespace {

using input::ProbabilityMatrix;
using training::TrainConfig;
using Rows = std::vector<std::vector<double>>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// f0 numeric with missing values, f1 binary with missing values, f2 numeric of few values.
Rows make_rows(std::size_t n, std::size_t first) {
  Rows rows;
  for (std::size_t i = first; i < first + n; ++i) {
    // f0 is missing on every row with i % 7 == 3; otherwise (i * 37) % 101 runs over 0..100,
    // giving -2.0 to 8.0 in steps of 0.1; for example i = 1 gives 3.7 - 2.0 = 1.7.
    const double f0 = (i % 7 == 3) ? kNaN : static_cast<double>((i * 37) % 101) / 10.0 - 2.0;
    // Because 13 is coprime to 3, f1 is 1 exactly when i is a multiple of 3 (i = 3 gives 1, i = 4
    // gives 0), unless i % 11 == 5 makes it missing.
    const double f1 = (i % 11 == 5) ? kNaN : static_cast<double>((i * 13) % 3 == 0 ? 1 : 0);
    // f2 takes the 29 whole values -14..14 and is never missing.
    const double f2 = static_cast<double>((i * 53) % 29) - 14.0;
    rows.push_back({f0, f1, f2});
  }
  return rows;
}

std::vector<double> targets_of(const Rows& rows, Task task) {
  std::vector<double> targets;
  for (const auto& row : rows) {
    // Missing f0 counts as 4.0 and missing f1 as 0.5, so every row gets a target.
    const double x0 = std::isnan(row[0]) ? 4.0 : row[0];
    const double x1 = std::isnan(row[1]) ? 0.5 : row[1];
    if (task == Task::Classification) {
      // Three classes, 1, 2 and 3: for example f0 = 5.0 gives class 3, while f0 = 1.7, f1 = 0 and
      // f2 = 6 gives class 2 through the f2 > 5 branch.
      targets.push_back(x0 > 4.0 ? 3.0 : (x1 > 0.7 || row[2] > 5.0 ? 2.0 : 1.0));
    } else {
      // Linear in f0 and f1 plus a step on the sign of f2: f0 = 1.7, f1 = 1 and f2 = -3 gives 3.4
      // + 5.0 - 1.0 = 7.4.
      targets.push_back(2.0 * x0 + 5.0 * x1 + (row[2] > 0 ? 3.0 : -1.0));
    }
  }
  return targets;
}

// Rows the training never saw, with the values that sit on and around bin boundaries: both zeros,
// infinities, the training values themselves and values between them.
Rows probe_rows() {
  // Indices from 5000 on, well clear of the 0..399 rows that `trained` uses.
  Rows rows = make_rows(300, 5000);
  // -kNaN is a NaN with its sign bit set; 1e300 and -1e300 lie far outside the training range, and
  // 2.05, 2.1, 2.15, -2.0 and 8.1 sit on or between the 0.1-step f0 values.
  const double specials[] = {-0.0, 0.0, kInf, -kInf, kNaN, -kNaN, 1e300, -1e300, 2.05, 2.1, 2.15, -2.0, 8.1};
  for (const double special : specials) {
    // Each special gives three rows. f1 only ever takes 1.0, 0.0 or NaN, so the binary feature
    // never holds a value that the row path rejects.
    rows.push_back({special, 1.0, special});
    // The f2 value is moved one step toward zero, so f2 probes the value just inside each
    // boundary.
    rows.push_back({special, 0.0, std::nextafter(special, 0.0)});
    // f0 is moved one step toward +infinity, so f0 probes the value just above each boundary; f1
    // is missing here.
    rows.push_back({std::nextafter(special, kInf), kNaN, special});
  }
  return rows;
}

// The rows as one row-major buffer, with a spare column between cells to give the view strides.
struct StridedRows {
  // `view` points into `cells`, so a copy of the struct would still read the source's buffer; it
  // is returned by value, and moving a vector keeps its heap buffer.
  std::vector<double> cells;
  input::MatrixView view;
};

StridedRows strided(const Rows& rows) {
  StridedRows out;
  const std::size_t width = rows.empty() ? 0 : rows.front().size();
  // Every even-indexed cell holds a real value and every odd one is filler, set to -7.0 so that
  // any read of it would change a result; for width 3, row 1, column 2 sits at index (3 + 2) * 2 =
  // 10.
  out.cells.assign(rows.size() * width * 2, -7.0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < width; ++c) {
      out.cells[(r * width + c) * 2] = rows[r][c];
    }
  }
  // The strides are in bytes: for width 3, rows are 3 * 2 * 8 = 48 bytes apart and columns 16.
  // With no rows, the width and both strides are 0.
  out.view = {.data = reinterpret_cast<const char*>(out.cells.data()),
              .n_rows = rows.size(),
              .n_columns = width,
              .row_stride = static_cast<std::ptrdiff_t>(width * 2 * sizeof(double)),
              .column_stride = static_cast<std::ptrdiff_t>(2 * sizeof(double)),
              .element = input::MatrixView::Element::Float64};
  return out;
}

void expect_same_bits(const std::vector<double>& actual, const std::vector<double>& expected, const std::string& what) {
  // ASSERT inside a void helper only leaves this helper, so the calling test carries on after a
  // mismatch.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // Comparing bit patterns tells -0.0 from 0.0 and requires NaNs to match in sign and payload,
    // which == on doubles cannot check.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(actual[i]), std::bit_cast<std::uint64_t>(expected[i]))
        << what << " row " << i;
  }
}

struct Case {
  std::string name;
  Task task;
  TreeType tree_type;
  // The defaults make a single axis-aligned tree with automatic bins, so a case only names what it
  // changes.
  SplitStrategy strategy = SplitStrategy::AxisAligned;
  TrainAlgorithm algorithm = TrainAlgorithm::Dt;
  data::NumericBins bins = data::NumericBins::automatic();
};

Model trained(const Case& c) {
  // Every case trains on the same 400 rows, indices 0..399.
  const Rows rows = make_rows(400, 0);
  std::vector<double> targets = targets_of(rows, c.task);
  if (c.algorithm == TrainAlgorithm::Gbm && c.task == Task::Classification) {
    for (double& target : targets) {
      // Class 1 becomes 0, and classes 2 and 3 become 1.
      target = target > 1.0 ? 1.0 : 0.0;  // boosting classifies two classes
    }
  }
  // The third argument is the canary count, 0 here, so the table holds just the three features.
  auto table = data::Table::with_options(rows, std::move(targets), 0, c.bins);
  EXPECT_TRUE(table.has_value());
  TrainConfig config;
  config.task = c.task;
  config.tree_type = c.tree_type;
  config.split_strategy = c.strategy;
  config.algorithm = c.algorithm;
  config.physical_cores = 1;
  config.max_depth = 6;
  config.n_trees = 3;
  auto model = training::train(*table, std::move(config));
  // The message, and with it model.error(), is only evaluated when the check fails, that is, when
  // there is an error to read.
  EXPECT_TRUE(model.has_value()) << c.name << ": " << model.error().message();
  return std::move(*model);
}

// The matrix walk answers what the row path answers, bit for bit, on every tree kind, alone and as
// forest members or boosting stages.
TEST(MatrixPrediction, AgreesWithRowPrediction) {
  const Case cases[] = {
      {"classification cart", Task::Classification, TreeType::Cart},
      {"classification cart, 16 fixed bins", Task::Classification, TreeType::Cart, SplitStrategy::AxisAligned,
       TrainAlgorithm::Dt, data::NumericBins::fixed(16)},
      {"classification id3 (multiway)", Task::Classification, TreeType::Id3},
      {"classification oblivious", Task::Classification, TreeType::Oblivious},
      {"classification oblique", Task::Classification, TreeType::Cart, SplitStrategy::Oblique},
      {"regression cart", Task::Regression, TreeType::Cart},
      {"regression cart, 3 fixed bins", Task::Regression, TreeType::Cart, SplitStrategy::AxisAligned,
       TrainAlgorithm::Dt, data::NumericBins::fixed(3)},
      {"regression oblique", Task::Regression, TreeType::Cart, SplitStrategy::Oblique},
      {"regression oblivious", Task::Regression, TreeType::Oblivious},
      {"random forest", Task::Classification, TreeType::Cart, SplitStrategy::AxisAligned, TrainAlgorithm::Rf},
      {"random forest, id3", Task::Classification, TreeType::Id3, SplitStrategy::AxisAligned, TrainAlgorithm::Rf},
      {"random forest, oblique", Task::Classification, TreeType::Cart, SplitStrategy::Oblique, TrainAlgorithm::Rf},
      {"random forest, oblivious", Task::Classification, TreeType::Oblivious, SplitStrategy::AxisAligned,
       TrainAlgorithm::Rf},
      {"regression forest", Task::Regression, TreeType::Cart, SplitStrategy::AxisAligned, TrainAlgorithm::Rf},
      {"regression forest, oblique", Task::Regression, TreeType::Cart, SplitStrategy::Oblique, TrainAlgorithm::Rf},
      {"boosting", Task::Regression, TreeType::Cart, SplitStrategy::AxisAligned, TrainAlgorithm::Gbm},
      {"boosting, oblivious", Task::Regression, TreeType::Oblivious, SplitStrategy::AxisAligned,
       TrainAlgorithm::Gbm},
      {"boosting, 16 fixed bins", Task::Regression, TreeType::Cart, SplitStrategy::AxisAligned, TrainAlgorithm::Gbm,
       data::NumericBins::fixed(16)},
      {"boosted classification", Task::Classification, TreeType::Cart, SplitStrategy::AxisAligned,
       TrainAlgorithm::Gbm},
  };
  // The probes and their strided matrix are built once and shared by all 19 cases.
  const Rows probes = probe_rows();
  const StridedRows matrix = strided(probes);
  for (const Case& c : cases) {
    const Model model = trained(c);
    auto expected = predict_rows(model, probes);
    auto actual = predict_matrix(model, matrix.view);
    ASSERT_TRUE(expected.has_value() && actual.has_value()) << c.name;
    expect_same_bits(*actual, *expected, c.name);
    auto expected_proba = predict_proba_rows(model, probes);
    auto actual_proba = predict_proba_matrix(model, matrix.view);
    // For the regression cases both paths refuse probabilities, so only their errors are compared.
    ASSERT_EQ(actual_proba.has_value(), expected_proba.has_value()) << c.name;
    if (expected_proba) {
      // A matrix result with no ragged width means that every row has `width` cells; the expected
      // rows, flattened one after another, must then equal `values`.
      ASSERT_FALSE(actual_proba->ragged_width.has_value()) << c.name;
      ASSERT_EQ(actual_proba->n_rows, expected_proba->size()) << c.name;
      std::vector<double> flat;
      for (const std::vector<double>& row : *expected_proba) {
        ASSERT_EQ(row.size(), actual_proba->width) << c.name;
        flat.insert(flat.end(), row.begin(), row.end());
      }
      expect_same_bits(actual_proba->values, flat, c.name + " probabilities");
    } else {
      EXPECT_EQ(actual_proba.error(), expected_proba.error()) << c.name;
    }
  }
}

// Every target of a multi-target tree (and the one-value rows of a single-target one) come out
// of the matrix laid out as the row path's rows, bit for bit.
TEST(MatrixPrediction, EveryTargetAgreesWithRowPrediction) {
  const Rows rows = make_rows(400, 0);
  std::vector<double> targets = targets_of(rows, Task::Regression);
  std::vector<double> second;
  for (const double y : targets) {
    // A second target derived from the first, sin(y) * 3, so the two targets differ but follow the
    // same rows.
    second.push_back(std::sin(y) * 3.0);
  }
  auto base = data::Table::with_options(rows, std::move(targets), 0, data::NumericBins::automatic());
  ASSERT_TRUE(base.has_value());
  // Wraps `base` with the extra target; the features and bins stay those of `base`.
  const data::MultiTargetDenseTable multi({second}, *base);
  const Rows probes = probe_rows();
  const StridedRows matrix = strided(probes);
  struct TargetCase {
    std::string name;
    // A pointer to the common table interface lets the multi-target and single-target tables share
    // one array of cases.
    const data::TableAccess* table;
    SplitStrategy strategy;
    bool multi_target;
  };
  const TargetCase cases[] = {
      {"multi-target", &multi, SplitStrategy::AxisAligned, true},
      {"multi-target oblique", &multi, SplitStrategy::Oblique, true},
      {"single target", &*base, SplitStrategy::AxisAligned, false},
  };
  for (const TargetCase& c : cases) {
    TrainConfig config;
    config.task = Task::Regression;
    // All three cases use the Mean criterion, and the single-target case checks that this alone
    // does not make a multi-target model.
    config.criterion = Criterion::Mean;
    config.split_strategy = c.strategy;
    config.physical_cores = 1;
    config.max_depth = 6;
    auto model = training::train(*c.table, std::move(config));
    ASSERT_TRUE(model.has_value()) << c.name;
    ASSERT_EQ(model->is_multi_target(), c.multi_target) << c.name;
    auto expected = predict_all_rows(*model, probes);
    auto actual = predict_all_matrix(*model, matrix.view);
    ASSERT_TRUE(expected.has_value() && actual.has_value()) << c.name;
    // The row path's rows laid out row-major are the reference for width, row count and cells:
    // width 2 for two targets, 1 for one.
    const input::ProbabilityMatrix laid_out = input::ProbabilityMatrix::from_rows(*expected);
    EXPECT_EQ(actual->width, c.multi_target ? 2u : 1u) << c.name;
    EXPECT_EQ(actual->width, laid_out.width) << c.name;
    EXPECT_EQ(actual->n_rows, laid_out.n_rows) << c.name;
    EXPECT_FALSE(actual->ragged_width.has_value()) << c.name;
    expect_same_bits(actual->values, laid_out.values, c.name);
    // A two-column matrix against a three-feature model must fail with the row path's exact
    // message.
    auto narrow = predict_all_matrix(*model, strided({{1.0, 0.0}}).view);
    ASSERT_FALSE(narrow.has_value()) << c.name;
    EXPECT_EQ(narrow.error().message(), predict_all_rows(*model, {{1.0, 0.0}}).error().message()) << c.name;
  }
}

// Cells of the other element types are widened as Python's float() widens their scalars, and the
// rows they make predict what the same rows of f64 predict.
TEST(MatrixPrediction, NarrowElementsPredictAsTheirWidenedRows) {
  const Rows probes = probe_rows();
  Rows widened;
  std::vector<float> singles;
  std::vector<std::uint8_t> bytes;
  Rows byte_rows;
  for (const auto& row : probes) {
    std::vector<double> wide;
    std::vector<double> small;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const double value = row[c];
      // The float32 buffer is row-major and contiguous, three cells per row in probe order.
      singles.push_back(static_cast<float>(value));
      // The reference rows hold each value after its round trip through float, which is what the
      // float32 matrix gives the model.
      wide.push_back(static_cast<double>(static_cast<float>(value)));
      // Small whole numbers; the binary feature f1 only 0 and 1.
      const double whole = std::isnan(value) ? 0.0 : std::fmin(std::round(std::fabs(value)), 9.0);
      // f1 is further capped at 1, so the byte matrix passes the model's 0/1 check.
      bytes.push_back(static_cast<std::uint8_t>(c == 1 ? std::fmin(whole, 1.0) : whole));
      small.push_back(static_cast<double>(bytes.back()));
    }
    widened.push_back(std::move(wide));
    byte_rows.push_back(std::move(small));
  }
  // Contiguous rows with no filler: the row stride is 3 * size bytes, 12 for float32 and 3 for
  // uint8.
  const auto view_of = [&](const void* data, input::MatrixView::Element element, std::size_t size) {
    return input::MatrixView{.data = static_cast<const char*>(data),
                               .n_rows = probes.size(),
                               .n_columns = 3,
                               .row_stride = static_cast<std::ptrdiff_t>(3 * size),
                               .column_stride = static_cast<std::ptrdiff_t>(size),
                               .element = element};
  };
  struct ElementCase {
    std::string name;
    input::MatrixView view;
    const Rows* rows;
  };
  const ElementCase elements[] = {
      {"float32", view_of(singles.data(), input::MatrixView::Element::Float32, sizeof(float)), &widened},
      {"uint8", view_of(bytes.data(), input::MatrixView::Element::UInt8, 1), &byte_rows},
  };
  // Each model is trained once and then probed with both element types.
  for (const Case& c : {Case{"classification cart", Task::Classification, TreeType::Cart},
                        Case{"regression oblique", Task::Regression, TreeType::Cart, SplitStrategy::Oblique},
                        Case{"boosting", Task::Regression, TreeType::Cart, SplitStrategy::AxisAligned,
                             TrainAlgorithm::Gbm}}) {
    const Model model = trained(c);
    for (const ElementCase& e : elements) {
      auto expected = predict_rows(model, *e.rows);
      auto actual = predict_matrix(model, e.view);
      ASSERT_TRUE(expected.has_value() && actual.has_value()) << c.name << ", " << e.name;
      expect_same_bits(*actual, *expected, c.name + ", " + e.name);
    }
  }
}

// Boundaries whose bins are not ascending (a hand-made package can hold them) are looked up value
// by value, as the inference table does, instead of through one key threshold.
TEST(MatrixPrediction, NonMonotoneBoundariesAreLookedUp) {
  // The model holds a single classification tree, which is why the std::get below succeeds.
  Model model = trained({"classification cart", Task::Classification, TreeType::Cart});
  auto& tree = std::get<classifier::DecisionTreeClassifier>(model.value);
  for (FeaturePreprocessing& entry : tree.feature_preprocessing.edit()) {
    if (auto* numeric = std::get_if<FeaturePreprocessing::Numeric>(&entry.value)) {
      const std::size_t n = numeric->boundaries.size();
      // Swaps bin numbers end to end, reversing their order while every boundary keeps its value:
      // with 4 boundaries, positions 0 and 3 swap, and so do 1 and 2; with an odd count the middle
      // entry stays.
      for (std::size_t i = 0; i < n / 2; ++i) {
        std::swap(numeric->boundaries[i].bin, numeric->boundaries[n - 1 - i].bin);
      }
    }
  }
  const Rows probes = probe_rows();
  auto expected = predict_rows(model, probes);
  auto actual = predict_matrix(model, strided(probes).view);
  ASSERT_TRUE(expected.has_value() && actual.has_value());
  expect_same_bits(*actual, *expected, "reversed bins");
}

// Stop nodes with count lists of different lengths (a hand-made package can hold them) cut the
// probabilities at the first row whose length differs, as rows laid out one after another would be.
TEST(MatrixPrediction, UnevenProbabilityRowsAreCutWhereTheyDiffer) {
  Model model = trained({"classification cart", Task::Classification, TreeType::Cart});
  auto& structure = std::get<classifier::TreeStructure::Standard>(
      std::get<classifier::DecisionTreeClassifier>(model.value).structure.value);
  // Every node at an odd index, whatever its kind, gets one extra class count of 1.0, so that the
  // stop nodes reached hold count lists of differing lengths.
  for (std::size_t index = 1; index < structure.nodes.size(); index += 2) {
    std::visit([](auto& body) { classifier::body_class_counts(body).push_back(1.0); }, structure.nodes[index].value);
  }
  const Rows probes = probe_rows();
  // The reference comes from the generic entry, which reports the cut through `ragged_width`.
  const auto expected = predict(model, PredictionKind::Probabilities, rows_input(probes));
  const auto actual = predict_proba_matrix(model, strided(probes).view);
  ASSERT_TRUE(expected.has_value() && actual.has_value());
  // This confirms that the probes actually reach leaves of both lengths; otherwise the comparison
  // below would prove nothing.
  ASSERT_TRUE(expected->ragged_width.has_value());
  EXPECT_EQ(actual->ragged_width, expected->ragged_width);
  EXPECT_EQ(actual->width, expected->width);
  EXPECT_EQ(actual->n_rows, expected->n_rows);
  expect_same_bits(actual->values, expected->values, "uneven rows");
}

// The input errors are the row path's, in its order: the width first, then a binary feature's
// first value that is not 0/1; no rows, no width check.
TEST(MatrixPrediction, ReportsTheRowPathErrors) {
  const Model model = trained({"classification cart", Task::Classification, TreeType::Cart});
  struct ErrorCase {
    std::string name;
    Rows rows;
  };
  // The 0.5 case also holds 2.0 in a later row, so the error must name the first bad value.
  // `strided` gives the empty case zero width and zero rows.
  const ErrorCase cases[] = {
      {"too narrow", {{1.0, 0.0}, {2.0, 1.0}}},
      {"too wide", {{1.0, 0.0, 3.0, 4.0}}},
      {"binary value 0.5", {{1.0, 0.0, 2.0}, {1.0, 0.5, 2.0}, {1.0, 2.0, 2.0}}},
      {"binary value -0.0", {{1.0, -0.0, 2.0}}},
      {"no rows", {}},
  };
  for (const ErrorCase& c : cases) {
    const StridedRows matrix = strided(c.rows);
    auto expected = predict_rows(model, c.rows);
    auto actual = predict_matrix(model, matrix.view);
    ASSERT_EQ(actual.has_value(), expected.has_value()) << c.name;
    if (!expected) {
      EXPECT_EQ(actual.error().message(), expected.error().message()) << c.name;
    } else {
      // Only the no-rows case succeeds; both paths must then give the same empty result.
      EXPECT_EQ(*actual, *expected) << c.name;
    }
    auto expected_proba = predict_proba_rows(model, c.rows);
    auto actual_proba = predict_proba_matrix(model, matrix.view);
    ASSERT_EQ(actual_proba.has_value(), expected_proba.has_value()) << c.name;
    if (!expected_proba) {
      EXPECT_EQ(actual_proba.error().message(), expected_proba.error().message()) << c.name;
    }
  }
}

}  // namespace
}  // namespace veltrane::core
