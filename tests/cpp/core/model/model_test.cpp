/*
 * Checks the Model prediction entry points against one another. The same rows given as a table,
 * rows, named columns, sparse binary columns or a matrix must predict alike, and tables whose bins
 * differ from the model's must be re-binned with the model's preprocessing. The tests also pin
 * down the order in which errors are reported, results for zero rows, multi-target output, the
 * option getters and the depth of `clone`. Data comes from `make_dataset`, tables from
 * `make_table` (with two canaries by default), and models from `train_model` on one core.
 * `expect_same_values` and `value_of` report a mismatch or an error without stopping the test.
 */
#include "core/model/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/training/training.h"
#include "data/table.h"
#include "data/table_views.h"
#include "predictions.h"

namespace veltrane::core {
namespace {

using input::PredictError;
using training::TrainConfig;
using Rows = std::vector<std::vector<double>>;
using ProbabilityRows = std::vector<std::vector<double>>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Rows of three features: f0 numeric with many distinct values and some missing, f1 binary with
// some missing, f2 numeric. Targets: three classes, or a value that depends on all three.
struct Dataset {
  // Row i of `rows` and `targets` belong together.
  Rows rows;
  std::vector<double> targets;
};

Dataset make_dataset(std::size_t n, Task task, std::size_t first = 0) {
  Dataset data;
  for (std::size_t i = first; i < first + n; ++i) {
    // Unlike the matrix test's data, f0 here runs from 0.0 to 10.0 with no offset: i = 2 gives 74
    // / 10 = 7.4, which is above 6.0, so its class is 3.
    const double f0 = (i % 7 == 3) ? kNaN : static_cast<double>((i * 37) % 101) / 10.0;
    // f1 is 1 exactly when i is a multiple of 3, and missing when i % 11 == 5.
    const double f1 = (i % 11 == 5) ? kNaN : static_cast<double>((i * 13) % 3 == 0 ? 1 : 0);
    const double f2 = static_cast<double>((i * 53) % 29) - 14.0;
    data.rows.push_back({f0, f1, f2});
    // Missing f0 counts as 4.0 and missing f1 as 0.5 for the targets only; the rows keep their
    // NaNs.
    const double x0 = std::isnan(f0) ? 4.0 : f0;
    const double x1 = std::isnan(f1) ? 0.5 : f1;
    if (task == Task::Classification) {
      data.targets.push_back(x0 > 6.0 ? 3.0 : (x1 > 0.7 || f2 > 5.0 ? 2.0 : 1.0));
    } else {
      data.targets.push_back(2.0 * x0 + 5.0 * x1 + (f2 > 0 ? 3.0 : -1.0));
    }
  }
  return data;
}

data::Table make_table(const Dataset& data, data::NumericBins bins = data::NumericBins::automatic(),
                       std::size_t canaries = 2) {
  // The canary count is the third argument; the default of 2 is what `canaries()` reports after
  // training.
  auto table = data::Table::with_options(data.rows, data.targets, canaries, bins);
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

input::NamedColumns named_columns(const Rows& rows, std::size_t n_features) {
  // Keys are "f0", "f1", and so on; every row must hold at least n_features values.
  input::NamedColumns columns;
  for (std::size_t f = 0; f < n_features; ++f) {
    // Appended rather than concatenated: g++ 12 warns falsely on "f" + std::to_string(...).
    std::string name = "f";
    name += std::to_string(f);
    // operator[] creates the empty column on first use.
    std::vector<double>& column = columns[name];
    for (const auto& row : rows) {
      column.push_back(row[f]);
    }
  }
  return columns;
}

Model train_model(const data::TableAccess& table, Task task, TrainConfig config = {}) {
  // The task and the core count always override the caller's config, so a test's TrainConfig only
  // sets the other options.
  config.task = task;
  config.physical_cores = 1;
  auto model = training::train(table, std::move(config));
  // The message, and so model.error(), is only evaluated when the check fails.
  EXPECT_TRUE(model.has_value()) << model.error().message();
  return std::move(*model);
}

// Compares doubles bit for bit so NaN and -0.0 count.
void expect_same_values(const std::vector<double>& actual, const std::vector<double>& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // EXPECT rather than ASSERT, so that every differing row is reported; a size mismatch stops
    // the comparison first.
    EXPECT_TRUE(support::total_cmp(actual[i], expected[i]) == 0) << what << " row " << i << ": " << actual[i]
                                                                 << " vs " << expected[i];
  }
}

template <class T>
T value_of(std::expected<T, PredictError> result, const std::string& what) {
  // The message reads result.error() only when the check fails.
  EXPECT_TRUE(result.has_value()) << what << ": " << result.error().message();
  // On an error the test goes on with an empty T, so the comparisons after it fail instead of
  // dereferencing an empty result.
  return result ? std::move(*result) : T{};
}

// ---------------------------------------------------------------------------------------------
// Input kinds

TEST(ModelTest, PredictionsAgreeWhicheverWayTheRowsComeIn) {
  for (const Task task : {Task::Classification, Task::Regression}) {
    const std::string name = task == Task::Classification ? "classification" : "regression";
    const Dataset data = make_dataset(60, task);
    const data::Table table = make_table(data);
    const Model model = train_model(table, task);

    // The table path is the reference for the rows, named-column and prepared-table paths.
    const auto from_table = value_of(predict_table(model, table), name + " table");
    expect_same_values(value_of(predict_rows(model, data.rows), name + " rows"), from_table, name + " rows");
    expect_same_values(value_of(predict_named_columns(model, named_columns(data.rows, 3)), name + " named"),
                       from_table, name + " named columns");
    // The training table is read with its own bins, which are the model's.
    expect_same_values(predict_prepared_table(model, table), from_table, name + " own bins");
    if (task == Task::Classification) {
      const auto proba = value_of(predict_proba_table(model, table), name + " proba table");
      EXPECT_EQ(value_of(predict_proba_rows(model, data.rows), "proba rows"), proba);
      EXPECT_EQ(value_of(predict_proba_named_columns(model, named_columns(data.rows, 3)), "proba named"), proba);
      ASSERT_EQ(proba.size(), data.rows.size());
      // One probability per class, and the dataset has three classes.
      EXPECT_EQ(proba[0].size(), 3u);
    }
  }
}

TEST(ModelTest, SparseColumnsPredictAsTheSameRowsDo) {
  Dataset data;
  std::vector<std::vector<std::size_t>> ones(4);
  // 48 rows of four binary features: feature f is 1 when bit f of i is set or when i * (f + 3) is
  // a multiple of 5; for example i = 5 gives f1 = 1 because 5 * 4 = 20.
  for (std::size_t i = 0; i < 48; ++i) {
    std::vector<double> row(4);
    for (std::size_t f = 0; f < 4; ++f) {
      row[f] = ((i >> f) & 1) != 0 || (i * (f + 3)) % 5 == 0 ? 1.0 : 0.0;
      if (row[f] == 1.0) {
        // `ones[f]` collects, in ascending order, the rows where feature f is 1: the column form
        // that the sparse entry takes.
        ones[f].push_back(i);
      }
    }
    // The target is 1 only when f0 is 1 and f2 is 0.
    data.targets.push_back(row[0] == 1.0 && row[2] == 0.0 ? 1.0 : 0.0);
    data.rows.push_back(std::move(row));
  }
  const data::Table table = make_table(data);
  // All-binary data makes a sparse table; asserting it ensures that the sparse table path is what
  // the first prediction exercises.
  ASSERT_TRUE(table.is_sparse());
  const Model model = train_model(table, Task::Classification);

  const auto from_table = value_of(predict_table(model, table), "table");
  expect_same_values(value_of(predict_rows(model, data.rows), "rows"), from_table, "rows");
  expect_same_values(value_of(predict_named_columns(model, named_columns(data.rows, 4)), "named"), from_table,
                     "named columns");
  // The arguments are the row count, the feature count and each feature's list of rows that hold
  // 1.
  expect_same_values(value_of(predict_sparse_binary_columns(model, 48, 4, ones), "sparse"), from_table, "sparse");
  EXPECT_EQ(value_of(predict_proba_sparse_binary_columns(model, 48, 4, ones), "proba sparse"),
            value_of(predict_proba_table(model, table), "proba table"));
}

// Every kind of output for every kind of input through the one entry: the same rows given as a
// table, rows, named columns or a matrix read in place give the same output bit for bit, and a
// kind the model cannot give is refused alike for every input.
TEST(ModelTest, EveryKindAgreesAcrossTheInputKinds) {
  const Dataset classes = make_dataset(40, Task::Classification);
  const Dataset values = make_dataset(40, Task::Regression);
  const data::Table classes_table = make_table(classes);
  const data::Table values_table = make_table(values);
  std::vector<double> second;
  for (double y : values.targets) {
    second.push_back(-3.0 * y);
  }
  const data::MultiTargetDenseTable multi_table({second}, values_table);
  TrainConfig mean;
  mean.criterion = Criterion::Mean;
  struct Case {
    const char* name;
    Model model;
    const Dataset& data;
    const data::TableAccess& table;
    PredictionKind kind;
    // Width 0 marks a kind the model refuses: probabilities from a regressor.
    std::size_t width;  // of every output row; 0: refused
  };
  const Model classifier = train_model(classes_table, Task::Classification);
  const Model regressor = train_model(values_table, Task::Regression);
  // The Mean criterion on a two-target table gives the multi-target model.
  const Model multi_target = train_model(multi_table, Task::Regression, mean);
  const Case cases[] = {
      {"classifier values", classifier, classes, classes_table, PredictionKind::Values, 1},
      {"classifier probabilities", classifier, classes, classes_table, PredictionKind::Probabilities, 3},
      {"classifier all targets", classifier, classes, classes_table, PredictionKind::AllTargets, 1},
      {"regressor values", regressor, values, values_table, PredictionKind::Values, 1},
      {"regressor probabilities", regressor, values, values_table, PredictionKind::Probabilities, 0},
      {"regressor all targets", regressor, values, values_table, PredictionKind::AllTargets, 1},
      {"multi-target values", multi_target, values, multi_table, PredictionKind::Values, 1},
      {"multi-target all targets", multi_target, values, multi_table, PredictionKind::AllTargets, 2},
  };
  for (const Case& c : cases) {
    // A contiguous row-major copy of the rows; the view built on it is only used within this
    // iteration, while `cells` is alive.
    std::vector<double> cells;
    for (const auto& row : c.data.rows) {
      cells.insert(cells.end(), row.begin(), row.end());
    }
    const input::MatrixView matrix{.data = reinterpret_cast<const char*>(cells.data()),
                                     .n_rows = c.data.rows.size(),
                                     .n_columns = 3,
                                     .row_stride = static_cast<std::ptrdiff_t>(3 * sizeof(double)),
                                     .column_stride = static_cast<std::ptrdiff_t>(sizeof(double)),
                                     .element = input::MatrixView::Element::Float64};
    // The rows input is the reference for every other input kind.
    const auto expected = predict(c.model, c.kind, rows_input(c.data.rows));
    const std::pair<const char*, PredictionInput> inputs[] = {
        {"table", table_input(c.table)},
        {"named columns", named_input(named_columns(c.data.rows, 3))},
        {"matrix", matrix_input(matrix)},
    };
    if (c.width == 0) {
      ASSERT_FALSE(expected.has_value()) << c.name;
      // The refusal message is fixed text, checked word for word.
      EXPECT_EQ(expected.error().message(), "predict_proba is only available for classification models.");
    } else {
      ASSERT_TRUE(expected.has_value()) << c.name << ": " << expected.error().message();
      EXPECT_EQ(expected->n_rows, c.data.rows.size()) << c.name;
      EXPECT_EQ(expected->width, c.width) << c.name;
      // No case here has uneven rows, so the width holds for every row.
      EXPECT_FALSE(expected->ragged_width.has_value()) << c.name;
    }
    for (const auto& [input_name, input] : inputs) {
      const std::string at = std::string(c.name) + ", " + input_name;
      const auto actual = predict(c.model, c.kind, input);
      ASSERT_EQ(actual.has_value(), expected.has_value()) << at;
      if (!actual) {
        EXPECT_EQ(actual.error().message(), expected.error().message()) << at;
        // A refused kind has no values to compare, so only its message is checked.
        continue;
      }
      EXPECT_EQ(actual->n_rows, expected->n_rows) << at;
      EXPECT_EQ(actual->width, expected->width) << at;
      expect_same_values(actual->values, expected->values, at);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Tables whose bins are not the model's

TEST(ModelTest, TrainingRowsPredictAsTheTrainingTableWithHistogramBins) {
  for (const Task task : {Task::Classification, Task::Regression}) {
    const std::string name = task == Task::Classification ? "classification" : "regression";
    const Dataset data = make_dataset(80, task);
    const data::Table table = make_table(data);
    TrainConfig config;
    // The learner splits on 4-way bins derived from the table, not on the table's own bins.
    config.histogram_bins = data::NumericBins::fixed(4);
    const Model model = train_model(table, task, config);

    // What the learner saw: the training table re-binned into 4 bins.
    const auto learner_table = training::TrainingTableRef::rebin(table, data::NumericBins::fixed(4));
    const std::vector<double> expected = predict_prepared_table(model, learner_table);

    expect_same_values(value_of(predict_table(model, table), name + " table"), expected, name + " table");
    expect_same_values(value_of(predict_rows(model, data.rows), name + " rows"), expected, name + " rows");
    // The fixture shows the fault: the table's own 128-way bins walked against 4-way thresholds.
    EXPECT_NE(predict_prepared_table(model, table), expected) << name;
  }
}

TEST(ModelTest, TableBuiltFromOtherRowsIsBinnedWithTheModelsPreprocessing) {
  for (const Task task : {Task::Classification, Task::Regression}) {
    const std::string name = task == Task::Classification ? "classification" : "regression";
    // Trained on 80 rows from index 0 with two canaries.
    const Model model = train_model(make_table(make_dataset(80, task)), task);
    // Fewer, different rows: the table's own bins number other value ranges.
    const Dataset other = make_dataset(12, task, 200);
    const data::Table other_table = make_table(other, data::NumericBins::automatic(), 0);

    const auto expected = value_of(predict_rows(model, other.rows), name + " rows");
    expect_same_values(value_of(predict_table(model, other_table), name + " table"), expected, name + " table");
    // Confirms that the table's own bins would give other answers, so the re-binning is what the
    // first check relies on.
    EXPECT_NE(predict_prepared_table(model, other_table), expected) << name << ": the fixture shows the fault";
    if (task == Task::Classification) {
      EXPECT_EQ(value_of(predict_proba_table(model, other_table), "proba table"),
                value_of(predict_proba_rows(model, other.rows), "proba rows"));
    }
  }
}

TEST(ModelTest, WiderTableIsReadAsItsFirstFeatures) {
  const Dataset training = make_dataset(40, Task::Classification);
  const Model model = train_model(make_table(training), Task::Classification);
  struct Case {
    const char* name;
    Dataset data;
  };
  // The training rows keep the model's bins for their first three features, so the table is read
  // as it stands; other rows are binned afresh with the model's preprocessing.
  const Case cases[] = {{"training rows", training}, {"other rows", make_dataset(12, Task::Classification, 200)}};
  for (const Case& c : cases) {
    Dataset wide = c.data;
    for (auto& row : wide.rows) {
      // Two extra columns, 1000 - f2 and a copy of f0; the model must ignore them and read only
      // the first three features.
      row.push_back(1000.0 - row[2]);
      row.push_back(row[0]);
    }
    const data::Table table = make_table(wide);
    ASSERT_EQ(table.n_features(), 5u) << c.name;
    expect_same_values(value_of(predict_table(model, table), c.name), value_of(predict_rows(model, c.data.rows), c.name),
                       c.name);
    EXPECT_EQ(value_of(predict_proba_table(model, table), c.name),
              value_of(predict_proba_rows(model, c.data.rows), c.name))
        << c.name;
    EXPECT_EQ(value_of(predict_all_table(model, table), c.name), value_of(predict_all_rows(model, c.data.rows), c.name))
        << c.name;
  }
}

TEST(ModelTest, NarrowerTableIsRefused) {
  const Model model = train_model(make_table(make_dataset(40, Task::Classification)), Task::Classification);
  Dataset data = make_dataset(10, Task::Classification);
  for (auto& row : data.rows) {
    row.resize(2);
  }
  const data::Table table = make_table(data);
  // The mismatch holds the model's feature count, 3, then the table's, 2; all three table entries
  // refuse alike.
  const PredictError expected{PredictError::FeatureCountMismatch{3, 2}};
  EXPECT_EQ(predict_table(model, table).error(), expected);
  EXPECT_EQ(predict_proba_table(model, table).error(), expected);
  EXPECT_EQ(predict_all_table(model, table).error(), expected);
}

// f1 is binary in the model: a table holding other values in it (so that its own f1 is numeric)
// predicts what the rows holding their 0/1 sides predict.
TEST(ModelTest, OtherValuesInAModelsBinaryFeatureAnswerAsTheirSideOfZero) {
  const Model model = train_model(make_table(make_dataset(40, Task::Regression)), Task::Regression);
  Dataset data = make_dataset(6, Task::Regression);
  Dataset sides = data;
  // These values go into the f1 of all six rows, indices 0..5, one each.
  const double others[] = {0.5, -1.0, 2.0, -0.0, kInf, -kInf};
  for (std::size_t row = 0; row < std::size(others); ++row) {
    data.rows[row][1] = others[row];
    // A value counts as 1 only when it is above zero: 0.5, 2.0 and infinity give 1, while -1.0,
    // -0.0 and -infinity give 0.
    sides.rows[row][1] = others[row] > 0.0 ? 1.0 : 0.0;
  }
  const data::Table table = make_table(data);
  // With those values, the table's own f1 is numeric, while the model's f1 stays binary.
  ASSERT_FALSE(table.is_binary_feature(1));
  const std::vector<double> expected = value_of(predict_rows(model, sides.rows), "0/1 rows");
  expect_same_values(value_of(predict_table(model, table), "table"), expected, "table");
  expect_same_values(value_of(predict_rows(model, data.rows), "rows"), expected, "rows");
}

// ---------------------------------------------------------------------------------------------
// Errors and edge cases of the inputs

TEST(ModelTest, InputErrorsComeBeforeTheTaskCheck) {
  const Dataset data = make_dataset(30, Task::Regression);
  const Model model = train_model(make_table(data), Task::Regression);
  const PredictError requires_classification{PredictError::ProbabilityPredictionRequiresClassification{}};

  // Well-formed inputs of every kind reach the task check and get the classification error.
  EXPECT_EQ(predict_proba_rows(model, data.rows).error(), requires_classification);
  EXPECT_EQ(predict_proba_table(model, make_table(data)).error(), requires_classification);
  EXPECT_EQ(predict_proba_named_columns(model, named_columns(data.rows, 3)).error(), requires_classification);
  // Ragged rows are reported before the task check, as row 1, expected width 3, actual width 2.
  EXPECT_EQ(predict_proba_rows(model, {{1.0, 0.0, 2.0}, {1.0, 0.0}}).error(),
            (PredictError{PredictError::RaggedRows{1, 3, 2}}));
  // A missing column also comes first, reported by its name, f2.
  EXPECT_EQ(predict_proba_named_columns(model, {{"f0", {1.0}}, {"f1", {0.0}}}).error(),
            (PredictError{PredictError::MissingFeature{"f2"}}));
  // A row that is too wide is reported as row 0, expected width 3, actual width 4.
  EXPECT_EQ(predict_rows(model, {{1.0, 0.0, 2.0, 4.0}}).error(), (PredictError{PredictError::RaggedRows{0, 3, 4}}));
  // Two features against a three-feature model: expected 3, got 2.
  EXPECT_EQ(predict_sparse_binary_columns(model, 2, 2, {{0}, {1}}).error(),
            (PredictError{PredictError::FeatureCountMismatch{3, 2}}));
}

TEST(ModelTest, ZeroRowsGiveEmptyResults) {
  const Model classifier = train_model(make_table(make_dataset(30, Task::Classification)), Task::Classification);
  const Model regressor = train_model(make_table(make_dataset(30, Task::Regression)), Task::Regression);
  // The columns are empty but still name all three features, so the name check passes and no rows
  // remain.
  const input::NamedColumns empty_columns{{"f0", {}}, {"f1", {}}, {"f2", {}}};
  for (const Model* model : {&classifier, &regressor}) {
    EXPECT_TRUE(value_of(predict_rows(*model, {}), "rows").empty());
    EXPECT_TRUE(value_of(predict_named_columns(*model, empty_columns), "named").empty());
    EXPECT_TRUE(value_of(predict_all_rows(*model, {}), "all rows").empty());
  }
  EXPECT_TRUE(value_of(predict_proba_rows(classifier, {}), "proba rows").empty());
  EXPECT_TRUE(value_of(predict_proba_named_columns(classifier, empty_columns), "proba named").empty());
}

// ---------------------------------------------------------------------------------------------
// Targets, labels and options

TEST(ModelTest, MultiTargetTreePredictsEveryTarget) {
  const Dataset data = make_dataset(40, Task::Regression);
  const data::Table base = make_table(data);
  std::vector<double> second;
  for (double y : data.targets) {
    second.push_back(-3.0 * y);
  }
  // Adds a second target, -3 times the first, to the same features and bins.
  const data::MultiTargetDenseTable table({second}, base);
  TrainConfig config;
  config.criterion = Criterion::Mean;
  const Model model = train_model(table, Task::Regression, config);
  ASSERT_TRUE(model.is_multi_target());

  // Rows of all targets are the reference for the table path; the first value of each row must
  // equal what `predict_rows` gives.
  const auto all = value_of(predict_all_rows(model, data.rows), "all rows");
  EXPECT_EQ(value_of(predict_all_table(model, table), "all table"), all);
  const auto first = value_of(predict_rows(model, data.rows), "rows");
  ASSERT_EQ(all.size(), data.rows.size());
  for (std::size_t row = 0; row < all.size(); ++row) {
    ASSERT_EQ(all[row].size(), 2u) << row;
    EXPECT_EQ(all[row][0], first[row]) << row;
  }

  // A single-target tree is not multi-target: every value comes as a one-element row.
  const Model single = train_model(base, Task::Regression);
  EXPECT_FALSE(single.is_multi_target());
  const auto values = value_of(predict_rows(single, data.rows), "single rows");
  const auto wrapped = value_of(predict_all_rows(single, data.rows), "single all rows");
  ASSERT_EQ(wrapped.size(), values.size());
  for (std::size_t row = 0; row < values.size(); ++row) {
    EXPECT_EQ(wrapped[row], std::vector<double>{values[row]}) << row;
  }
}

TEST(ModelTest, ClassLabelsTaskAndOptionGetters) {
  const data::Table table = make_table(make_dataset(40, Task::Classification));
  TrainConfig config;
  config.min_samples_leaf = 3;
  // `seed()` must still report nullopt below, even though a seed was set.
  config.seed = 99;  // a single tree ignores the seed
  const Model classifier = train_model(table, Task::Classification, config);
  // The three classes that the dataset produces, 1, 2 and 3.
  EXPECT_EQ(classifier.class_labels(), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(classifier.task(), Task::Classification);
  EXPECT_FALSE(classifier.is_multi_target());
  EXPECT_EQ(classifier.num_features(), 3u);
  // The model's preprocessing equals what `capture_feature_preprocessing` takes from the training
  // table.
  EXPECT_EQ(classifier.feature_preprocessing(), capture_feature_preprocessing(table));

  // 8 and 2 are the values that a default TrainConfig yields; only the leaf minimum was set here.
  EXPECT_EQ(classifier.max_depth(), 8u);
  EXPECT_EQ(classifier.min_samples_split(), 2u);
  EXPECT_EQ(classifier.min_samples_leaf(), 3u);
  EXPECT_EQ(classifier.canaries(), 2u);
  EXPECT_EQ(classifier.seed(), std::nullopt);
  // The ensemble and sampling options read as nullopt or false on a single tree.
  EXPECT_EQ(classifier.n_trees(), std::nullopt);
  EXPECT_EQ(classifier.max_features(), std::nullopt);
  EXPECT_FALSE(classifier.compute_oob());
  EXPECT_EQ(classifier.oob_score(), std::nullopt);
  EXPECT_EQ(classifier.learning_rate(), std::nullopt);
  EXPECT_FALSE(classifier.bootstrap());
  EXPECT_EQ(classifier.top_gradient_fraction(), std::nullopt);
  EXPECT_EQ(classifier.other_gradient_fraction(), std::nullopt);

  const Model regressor = train_model(make_table(make_dataset(40, Task::Regression)), Task::Regression);
  EXPECT_EQ(regressor.class_labels(), std::nullopt);
  EXPECT_EQ(regressor.task(), Task::Regression);
  // A regressor trained with a default config reports its criterion as "mean".
  EXPECT_EQ(regressor.training_metadata().criterion, "mean");
}

TEST(ModelTest, CloneIsDeep) {
  const Dataset data = make_dataset(40, Task::Regression);
  const Model original = train_model(make_table(data), Task::Regression);
  const auto before = value_of(predict_rows(original, data.rows), "before");

  // Every change below is made to the copy; the original must keep its structure and its
  // predictions.
  Model copy = original.clone();
  EXPECT_EQ(copy, original);
  auto& tree = std::get<regressor::DecisionTreeRegressor>(copy.value);
  auto& nodes = std::get<regressor::RegressionTreeStructure::Standard>(tree.structure.value).nodes;
  // More than one node means the tree has split, so several leaves get rewritten.
  ASSERT_GT(nodes.size(), 1u);
  for (regressor::RegressionNode& node : nodes) {
    if (auto* leaf = std::get_if<regressor::RegressionNode::Leaf>(&node.value)) {
      leaf->value = 1000.0;
    }
  }
  // Clearing the copy's preprocessing must leave the original with its three entries.
  tree.feature_preprocessing.edit().clear();

  EXPECT_EQ(original.feature_preprocessing().size(), 3u);
  expect_same_values(value_of(predict_rows(original, data.rows), "after"), before, "original after the copy changed");
  EXPECT_NE(copy, original);
}

}  // namespace
}  // namespace veltrane::core
