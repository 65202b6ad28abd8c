/*
 * Turns every kind of prediction input into one binned table and predicts on it by visiting
 * whichever of the four model kinds `value` holds. Rows, named columns and sparse binary columns
 * are built into an inference table with the model's preprocessing. A caller's table goes through
 * `PreparedTable`, which reads the table as it is when its bins match the model's, and otherwise
 * rebins its raw values. Matrix input is first checked, then tried through `route_matrix` and its
 * siblings, and falls back to an inference table only when routing answers none. The remaining
 * members report what the model is and read its training metadata.
 */
#include "core/model.h"

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/matrix_prediction.h"
#include "core/tree/table_prediction.h"
#include "data/binning.h"
#include "support/check.h"
#include "support/float_order.h"
#include "support/overloaded.h"
#include "support/try.h"

namespace veltrane::core {

using runtime::InferenceTable;
using runtime::NamedColumns;

namespace {

using classifier::DecisionTreeClassifier;
using regressor::DecisionTreeRegressor;
using regressor::RegressionNode;
using regressor::RegressionTreeStructure;

using ProbabilityRows = std::vector<std::vector<double>>;

// Two boundary lists are the same only when their counts match and each pair, taken in order, has
// the same bin and the same upper bound under the total order.
bool same_boundaries(std::span<const NumericBinBoundary> a, std::span<const NumericBinBoundary> b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bit-level equality of the total order: -0.0 and +0.0 bin differently.
    if (a[i].bin != b[i].bin || support::total_cmp(a[i].upper_bound, b[i].upper_bound) != 0) {
      return false;
    }
  }
  return true;
}

// Whether the table's own bins are the ones the preprocessing gives its raw values. Equal
// boundaries suffice: a table's bins are monotone in its values, so a value lies above the
// largest value of every lower bin and at most the largest value of its own, which is exactly
// where the boundary lookup puts it. The cheap answers (binary flags, missing bins) come first.
bool table_bins_are_the_models(const data::TableAccess& table, std::span<const FeaturePreprocessing> preprocessing) {
  // First pass, over every feature: a feature is binary in the table exactly when the model has no
  // numeric preprocessing for it. A numeric feature's missing bin must also equal the table's
  // numeric bin cap. A single mismatch anywhere ends the check before any boundary list is read.
  for (std::size_t feature = 0; feature < preprocessing.size(); ++feature) {
    const auto* numeric = std::get_if<FeaturePreprocessing::Numeric>(&preprocessing[feature].value);
    if (table.is_binary_feature(feature) != (numeric == nullptr)) {
      return false;
    }
    if (numeric != nullptr && numeric->missing_bin != table.numeric_bin_cap()) {
      return false;
    }
  }
  // Second pass, reached only when every feature passed the first: it compares each numeric
  // feature's boundaries as the table bins them against the model's. Binary features have no
  // boundaries to compare.
  for (std::size_t feature = 0; feature < preprocessing.size(); ++feature) {
    const auto* numeric = std::get_if<FeaturePreprocessing::Numeric>(&preprocessing[feature].value);
    if (numeric != nullptr &&
        !same_boundaries(data::binned_column_boundaries(table, feature), numeric->boundaries)) {
      return false;
    }
  }
  // A model with no features passes both loops untouched, so its table counts as already binned.
  return true;
}

// The table a prediction reads: the caller's own when its bins are the model's, else an inference
// table of its raw values binned with the model's preprocessing. A table wider than the model is
// read as its first features (the trees test no feature beyond the model's count, and a table's
// real features come before its canary columns); a narrower one is refused. Never reads a feature
// the table lacks.
class PreparedTable {
 public:
  // Either borrows the caller's table or builds a rebinned inference table from its first
  // `preprocessing.size()` features. A narrower table fails with both counts: the model's first,
  // the table's second.
  static std::expected<PreparedTable, PredictError> prepare(const data::TableAccess& table,
                                                            std::span<const FeaturePreprocessing> preprocessing) {
    if (table.n_features() < preprocessing.size()) {
      return std::unexpected(PredictError{PredictError::FeatureCountMismatch{preprocessing.size(), table.n_features()}});
    }
    // This keeps only a pointer to the caller's table, so the prepared table must not outlive it.
    if (table_bins_are_the_models(table, preprocessing)) {
      return PreparedTable(&table, std::nullopt);
    }
    // Rebinning copies the raw values of the model's features only, so any table columns past the
    // model's count are dropped.
    const std::size_t n_rows = table.n_rows();
    std::vector<std::vector<double>> columns(preprocessing.size());
    for (std::size_t feature = 0; feature < columns.size(); ++feature) {
      const std::span<const double> stored = table.numeric_feature_values(feature);
      // A stored numeric span covering every row is copied in bulk. Any other feature is read cell
      // by cell through `feature_value`.
      if (stored.size() == n_rows) {
        columns[feature].assign(stored.begin(), stored.end());
        continue;
      }
      columns[feature].resize(n_rows);
      for (std::size_t row = 0; row < n_rows; ++row) {
        columns[feature][row] = table.feature_value(feature, row);
      }
    }
    // Any error from building the inference table is returned to the caller as it is.
    VELTRANE_TRY(auto rebinned, InferenceTable::from_columns(std::move(columns), preprocessing, n_rows));
    return PreparedTable(nullptr, std::move(rebinned));
  }

  // `prepare` sets exactly one of the two members, so this reads the borrowed table when there is
  // one and the owned rebinned table otherwise.
  const data::TableAccess& table() const { return own_ != nullptr ? *own_ : *rebinned_; }

 private:
  // Private so that only `prepare` can build one, which keeps the one-of-two rule above.
  PreparedTable(const data::TableAccess* own, std::optional<InferenceTable> rebinned)
      : own_(own), rebinned_(std::move(rebinned)) {}

  // Not owned; null when the rebinned table is used.
  const data::TableAccess* own_;
  std::optional<InferenceTable> rebinned_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Predictions on a prepared table

std::vector<double> Model::predict_prepared_table(const data::TableAccess& table) const {
  // Single trees predict through the table walk, while forests and boosted ensembles predict
  // through their own table methods.
  return std::visit(support::Overloaded{
                        [&](const DecisionTreeClassifier& tree) { return tree::predict_table_values(tree, table); },
                        [&](const DecisionTreeRegressor& tree) { return tree::predict_table_values(tree, table); },
                        [&](const forest::RandomForest& forest) { return forest.predict_table(table); },
                        [&](const boosting::GradientBoostedTrees& ensemble) { return ensemble.predict_table(table); },
                    },
                    value);
}

// A single regression tree always fails here. A boosted ensemble fails only when its task is
// regression, and a forest's result is passed through unchanged.
std::expected<ProbabilityRows, PredictError> Model::predict_proba_prepared_table(
    const data::TableAccess& table) const {
  return std::visit(support::Overloaded{
                        [&](const DecisionTreeClassifier& tree) -> std::expected<ProbabilityRows, PredictError> {
                          return tree::predict_table_probabilities(tree, table);
                        },
                        [&](const DecisionTreeRegressor&) -> std::expected<ProbabilityRows, PredictError> {
                          return std::unexpected(
                              PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
                        },
                        [&](const forest::RandomForest& forest) { return forest.predict_proba_table(table); },
                        [&](const boosting::GradientBoostedTrees& ensemble)
                            -> std::expected<ProbabilityRows, PredictError> {
                          if (ensemble.task != Task::Classification) {
                            return std::unexpected(
                                PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
                          }
                          return ensemble.predict_proba_table(table);
                        },
                    },
                    value);
}

// A multi-target regression tree gives each row every target's value through `predict_all_row`.
// Every other model gives one-element rows built from its plain predictions.
std::vector<std::vector<double>> Model::predict_all_prepared_table(const data::TableAccess& table) const {
  const std::size_t n = table.n_rows();
  std::vector<std::vector<double>> rows;
  rows.reserve(n);
  if (is_multi_target()) {
    // `is_multi_target` is true only when `value` holds a regression tree, so this `std::get`
    // cannot fail.
    const auto& tree = std::get<DecisionTreeRegressor>(value);
    for (std::size_t row = 0; row < n; ++row) {
      rows.push_back(tree.predict_all_row(table, row));
    }
    return rows;
  }
  for (double v : predict_prepared_table(table)) {
    rows.push_back({v});
  }
  return rows;
}

// ---------------------------------------------------------------------------------------------
// Predictions by input kind

std::expected<std::vector<double>, PredictError> Model::predict_table(const data::TableAccess& table) const {
  // Caller tables alone may be reused as they are; every other input kind below is built into a
  // fresh inference table with the model's preprocessing.
  VELTRANE_TRY(auto prepared, PreparedTable::prepare(table, feature_preprocessing()));
  return predict_prepared_table(prepared.table());
}

std::expected<std::vector<double>, PredictError> Model::predict_rows(std::vector<std::vector<double>> rows) const {
  VELTRANE_TRY(auto table, InferenceTable::from_rows(std::move(rows), feature_preprocessing()));
  return predict_prepared_table(table);
}

std::expected<std::vector<double>, PredictError> Model::predict_named_columns(NamedColumns columns) const {
  VELTRANE_TRY(auto table, InferenceTable::from_named_columns(std::move(columns), feature_preprocessing()));
  return predict_prepared_table(table);
}

std::expected<std::vector<double>, PredictError> Model::predict_sparse_binary_columns(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const {
  VELTRANE_TRY(auto table, InferenceTable::from_sparse_binary_columns(n_rows, n_features, std::move(columns),
                                                                 feature_preprocessing()));
  return predict_prepared_table(table);
}

std::expected<std::vector<double>, PredictError> Model::predict_matrix(const runtime::MatrixView& matrix) const {
  // `route_matrix` expects a checked matrix, so the check must come first. A failed check ends the
  // call before any routing or table building.
  VELTRANE_TRY_VOID(runtime::check_matrix(matrix, feature_preprocessing()));
  // None from routing means this model has a part the raw-value route does not take, and the
  // inference table below predicts instead.
  if (std::optional<std::vector<double>> routed = route_matrix(*this, matrix)) {
    return std::move(*routed);
  }
  VELTRANE_TRY(auto table, InferenceTable::from_matrix(matrix, feature_preprocessing()));
  return predict_prepared_table(table);
}

std::expected<ProbabilityMatrix, PredictError> Model::predict_proba_matrix(const runtime::MatrixView& matrix) const {
  VELTRANE_TRY_VOID(runtime::check_matrix(matrix, feature_preprocessing()));
  // Regression is refused here with the same error the table path gives, before any routing is
  // tried.
  if (task() == Task::Regression) {
    return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
  }
  if (std::optional<ProbabilityMatrix> routed = route_matrix_probabilities(*this, matrix)) {
    return std::move(*routed);
  }
  VELTRANE_TRY(auto table, InferenceTable::from_matrix(matrix, feature_preprocessing()));
  VELTRANE_TRY(auto rows, predict_proba_prepared_table(table));
  // If rows differ in length, `from_rows` keeps the rows before the first row whose width differs
  // and records that width in `ragged_width`.
  return ProbabilityMatrix::from_rows(rows);
}

std::expected<ProbabilityRows, PredictError> Model::predict_proba_table(const data::TableAccess& table) const {
  VELTRANE_TRY(auto prepared, PreparedTable::prepare(table, feature_preprocessing()));
  return predict_proba_prepared_table(prepared.table());
}

std::expected<ProbabilityRows, PredictError> Model::predict_proba_rows(std::vector<std::vector<double>> rows) const {
  VELTRANE_TRY(auto table, InferenceTable::from_rows(std::move(rows), feature_preprocessing()));
  return predict_proba_prepared_table(table);
}

std::expected<ProbabilityRows, PredictError> Model::predict_proba_named_columns(NamedColumns columns) const {
  VELTRANE_TRY(auto table, InferenceTable::from_named_columns(std::move(columns), feature_preprocessing()));
  return predict_proba_prepared_table(table);
}

std::expected<ProbabilityRows, PredictError> Model::predict_proba_sparse_binary_columns(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const {
  VELTRANE_TRY(auto table, InferenceTable::from_sparse_binary_columns(n_rows, n_features, std::move(columns),
                                                                 feature_preprocessing()));
  return predict_proba_prepared_table(table);
}

std::expected<ProbabilityRows, PredictError> Model::predict_all_table(const data::TableAccess& table) const {
  VELTRANE_TRY(auto prepared, PreparedTable::prepare(table, feature_preprocessing()));
  return predict_all_prepared_table(prepared.table());
}

std::expected<ProbabilityRows, PredictError> Model::predict_all_rows(std::vector<std::vector<double>> rows) const {
  VELTRANE_TRY(auto table, InferenceTable::from_rows(std::move(rows), feature_preprocessing()));
  return predict_all_prepared_table(table);
}

std::expected<ProbabilityMatrix, PredictError> Model::predict_all_matrix(const runtime::MatrixView& matrix) const {
  VELTRANE_TRY_VOID(runtime::check_matrix(matrix, feature_preprocessing()));
  // A multi-target model tries only the all-targets route; when that answers none it falls through
  // to the table path, and `route_matrix` is never tried for it.
  if (is_multi_target()) {
    if (std::optional<ProbabilityMatrix> routed = route_matrix_all_targets(*this, matrix)) {
      return std::move(*routed);
    }
  } else if (std::optional<std::vector<double>> routed = route_matrix(*this, matrix)) {
    ProbabilityMatrix out;
    out.n_rows = routed->size();
    // The width is 1 per row, but 0 when there are no rows, which matches the width `from_rows`
    // gives an empty list.
    out.width = out.n_rows == 0 ? 0 : 1;
    out.values = std::move(*routed);
    return out;
  }
  VELTRANE_TRY(auto table, InferenceTable::from_matrix(matrix, feature_preprocessing()));
  // The table path gives per-row vectors, which are laid out flat with the same ragged rule as the
  // probability path.
  return ProbabilityMatrix::from_rows(predict_all_prepared_table(table));
}

// ---------------------------------------------------------------------------------------------
// What the model is

std::optional<std::vector<double>> Model::class_labels() const {
  // A single regression tree has no labels. Classifier trees and boosted ensembles return their
  // stored labels, and forests report their own.
  return std::visit(support::Overloaded{
                        [](const DecisionTreeClassifier& tree) -> std::optional<std::vector<double>> {
                          return tree.class_labels;
                        },
                        [](const DecisionTreeRegressor&) -> std::optional<std::vector<double>> {
                          return std::nullopt;
                        },
                        [](const forest::RandomForest& forest) { return forest.class_labels(); },
                        [](const boosting::GradientBoostedTrees& ensemble) { return ensemble.class_labels; },
                    },
                    value);
}

// True only for a regression tree of standard structure that has at least one multi-target leaf.
// Other tree structures, and every other model kind, answer false. The scan stops at the first
// such leaf.
bool Model::is_multi_target() const {
  const auto* tree = std::get_if<DecisionTreeRegressor>(&value);
  if (tree == nullptr) {
    return false;
  }
  const auto* standard = std::get_if<RegressionTreeStructure::Standard>(&tree->structure.value);
  if (standard == nullptr) {
    return false;
  }
  for (const RegressionNode& node : standard->nodes) {
    if (std::holds_alternative<RegressionNode::MultiTargetLeaf>(node.value)) {
      return true;
    }
  }
  return false;
}

// Single trees have a fixed task, while forests and boosted ensembles report their own.
Task Model::task() const {
  return std::visit(support::Overloaded{
                        [](const DecisionTreeClassifier&) { return Task::Classification; },
                        [](const DecisionTreeRegressor&) { return Task::Regression; },
                        [](const forest::RandomForest& forest) { return forest.task(); },
                        [](const boosting::GradientBoostedTrees& ensemble) { return ensemble.task; },
                    },
                    value);
}

// Every alternative of `value` has this member, so one generic lambda serves them all. The
// returned reference stays valid only while the model, and the alternative it holds, stay
// unchanged.
const std::vector<FeaturePreprocessing>& Model::feature_preprocessing() const {
  return std::visit([](const auto& model) -> const std::vector<FeaturePreprocessing>& {
    return model.feature_preprocessing;
  }, value);
}

std::uint64_t Model::num_features() const {
  return std::visit([](const auto& model) -> std::uint64_t { return model.num_features; }, value);
}

// ---------------------------------------------------------------------------------------------
// Training options

ir::TrainingMetadata Model::training_metadata() const {
  // Returned by value, so each getter below calls this anew and reads from its own copy.
  return std::visit([](const auto& model) { return model.training_metadata(); }, value);
}

std::optional<std::uint64_t> Model::seed() const { return training_metadata().seed; }
std::optional<std::uint64_t> Model::n_trees() const { return training_metadata().n_trees; }
std::optional<std::uint64_t> Model::max_depth() const { return training_metadata().max_depth; }
std::optional<std::uint64_t> Model::min_samples_split() const { return training_metadata().min_samples_split; }
std::optional<std::uint64_t> Model::min_samples_leaf() const { return training_metadata().min_samples_leaf; }
std::optional<std::uint64_t> Model::max_features() const { return training_metadata().max_features; }
bool Model::compute_oob() const { return training_metadata().compute_oob; }
std::optional<double> Model::oob_score() const { return training_metadata().oob_score; }
std::optional<double> Model::learning_rate() const { return training_metadata().learning_rate; }
// An unset bootstrap flag reads as false.
bool Model::bootstrap() const { return training_metadata().bootstrap.value_or(false); }
std::optional<double> Model::top_gradient_fraction() const { return training_metadata().top_gradient_fraction; }
std::optional<double> Model::other_gradient_fraction() const { return training_metadata().other_gradient_fraction; }
// Unlike most of these options, the canary count is always set, so it is returned without an
// optional.
std::uint64_t Model::canaries() const { return training_metadata().canaries; }

// Lends the callback the prepared table, which may be a rebinned copy that exists only for the
// duration of this call, so the callback must not keep the reference. A failed preparation is
// returned without ever calling `read`.
std::expected<void, PredictError> read_prepared_table(const Model& model, const data::TableAccess& table,
                                                      const std::function<void(const data::TableAccess&)>& read) {
  VELTRANE_TRY(auto prepared, PreparedTable::prepare(table, model.feature_preprocessing()));
  read(prepared.table());
  return {};
}

}  // namespace veltrane::core
