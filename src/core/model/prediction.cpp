/*
 * Gives every prediction of a trained model. Tables are reused when their bins are the model's, or
 * rebinned otherwise. Rows, named columns and sparse binary columns become inference tables, and
 * then `predict_binned_table` dispatches on the kind and on the model variant. A matrix is checked
 * first and routed on its raw values when `route_matrix*` takes the model. Only when that gives
 * none is it binned into an inference table like the other inputs. Every result is packed into a
 * `ProbabilityMatrix`, one row per input row.
 */
#include "core/model/prediction.h"

#include <optional>
#include <utility>

#include "core/model/matrix_routing.h"
#include "core/model/model.h"
#include "core/model/prepared_table.h"
#include "core/tree/table_prediction.h"
#include "support/check.h"
#include "support/overloaded.h"
#include "support/try.h"

namespace veltrane::core {

using input::ProbabilityMatrix;
using runtime::InferenceTable;

namespace {

using classifier::DecisionTreeClassifier;
using regressor::DecisionTreeRegressor;

using ProbabilityRows = std::vector<std::vector<double>>;

std::unexpected<PredictError> requires_classification() {
  return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
}

// Each variant computes one value per row from the table's bins. Single trees go through
// `tree::predict_table_values`, and ensembles through their own `predict_table`.
std::vector<double> values(const Model& model, const data::TableAccess& table) {
  return std::visit(support::Overloaded{
                        [&](const DecisionTreeClassifier& tree) { return tree::predict_table_values(tree, table); },
                        [&](const DecisionTreeRegressor& tree) { return tree::predict_table_values(tree, table); },
                        [&](const forest::RandomForest& forest) { return forest.predict_table(table); },
                        [&](const boosting::GradientBoostedTrees& ensemble) { return ensemble.predict_table(table); },
                    },
                    model.value);
}

// A regression tree is refused outright. A boosted ensemble can be either task, so its task is
// checked before asking for probabilities. The forest is not checked here: whatever its
// `predict_proba_table` returns is passed on.
std::expected<ProbabilityRows, PredictError> probabilities(const Model& model, const data::TableAccess& table) {
  return std::visit(support::Overloaded{
                        [&](const DecisionTreeClassifier& tree) -> std::expected<ProbabilityRows, PredictError> {
                          return tree::predict_table_probabilities(tree, table);
                        },
                        [&](const DecisionTreeRegressor&) -> std::expected<ProbabilityRows, PredictError> {
                          return requires_classification();
                        },
                        [&](const forest::RandomForest& forest) { return forest.predict_proba_table(table); },
                        [&](const boosting::GradientBoostedTrees& ensemble)
                            -> std::expected<ProbabilityRows, PredictError> {
                          if (ensemble.task != Task::Classification) {
                            return requires_classification();
                          }
                          return ensemble.predict_proba_table(table);
                        },
                    },
                    model.value);
}

// For a multi-target tree, each row gets every target from `predict_all_row`. Any other model
// wraps each value in a row of width 1, so three rows of labels l0, l1, l2 give [[l0],[l1],[l2]].
ProbabilityRows all_targets(const Model& model, const data::TableAccess& table) {
  const std::size_t n = table.n_rows();
  ProbabilityRows rows;
  rows.reserve(n);
  if (model.is_multi_target()) {
    // `is_multi_target` is true only for a `DecisionTreeRegressor`, so this `std::get` always
    // finds its alternative.
    const auto& tree = std::get<DecisionTreeRegressor>(model.value);
    for (std::size_t row = 0; row < n; ++row) {
      rows.push_back(tree.predict_all_row(table, row));
    }
    return rows;
  }
  for (double v : values(model, table)) {
    rows.push_back({v});
  }
  return rows;
}

}  // namespace

std::expected<ProbabilityMatrix, PredictError> predict_binned_table(const Model& model, PredictionKind kind,
                                                                    const data::TableAccess& table) {
  switch (kind) {
    case PredictionKind::Values:
      return ProbabilityMatrix::from_values(values(model, table));
    case PredictionKind::Probabilities: {
      // A refusal from `probabilities` is returned here unchanged, before any matrix is built.
      VELTRANE_TRY(const ProbabilityRows rows, probabilities(model, table));
      return ProbabilityMatrix::from_rows(rows);
    }
    case PredictionKind::AllTargets:
      return ProbabilityMatrix::from_rows(all_targets(model, table));
  }
  // Reached only for a value outside the three enumerators.
  VELTRANE_CHECK(false, "a prediction kind without a prediction");
  return {};
}

namespace {

// The matrix's rows routed on their raw values, when the model allows it for this kind; none sends
// the caller through an inference table. The matrix has passed `runtime::check_matrix`.
std::optional<ProbabilityMatrix> routed(const Model& model, PredictionKind kind, const runtime::MatrixView& matrix) {
  // Probabilities always take the probability route. A regression model never gets here, because
  // `predict` refuses it first. AllTargets of a one-target model falls to the values route below,
  // matching the table path's width-1 rows.
  if (kind == PredictionKind::Probabilities) {
    return route_matrix_probabilities(model, matrix);
  }
  if (kind == PredictionKind::AllTargets && model.is_multi_target()) {
    return route_matrix_all_targets(model, matrix);
  }
  if (std::optional<std::vector<double>> values = route_matrix(model, matrix)) {
    return ProbabilityMatrix::from_values(std::move(*values));
  }
  return std::nullopt;
}

}  // namespace

std::expected<ProbabilityMatrix, PredictError> predict(const Model& model, PredictionKind kind,
                                                       PredictionInput input) {
  // Taken once and shared by every input branch, so all inputs are binned or checked against the
  // same preprocessing.
  const std::vector<FeaturePreprocessing>& preprocessing = model.feature_preprocessing();
  return std::visit(
      support::Overloaded{
          [&](const PredictionInput::Table& held) -> std::expected<ProbabilityMatrix, PredictError> {
            // `prepared` either views the caller's table or owns a rebinned copy, so it must
            // outlive the prediction that reads `prepared.table()`.
            VELTRANE_TRY(const PreparedTable prepared, PreparedTable::prepare(*held.table, preprocessing));
            return predict_binned_table(model, kind, prepared.table());
          },
          [&](PredictionInput::Rows& held) -> std::expected<ProbabilityMatrix, PredictError> {
            // The rows are moved out of the by-value input, so the caller's input is consumed.
            VELTRANE_TRY(const auto table, InferenceTable::from_rows(std::move(held.rows), preprocessing));
            return predict_binned_table(model, kind, table);
          },
          [&](PredictionInput::NamedColumns& held) -> std::expected<ProbabilityMatrix, PredictError> {
            VELTRANE_TRY(const auto table, InferenceTable::from_named_columns(std::move(held.columns), preprocessing));
            return predict_binned_table(model, kind, table);
          },
          [&](PredictionInput::SparseBinaryColumns& held) -> std::expected<ProbabilityMatrix, PredictError> {
            VELTRANE_TRY(const auto table,
                         InferenceTable::from_sparse_binary_columns(held.n_rows, held.n_features,
                                                                    std::move(held.columns), preprocessing));
            return predict_binned_table(model, kind, table);
          },
          [&](const PredictionInput::Matrix& held) -> std::expected<ProbabilityMatrix, PredictError> {
            // The matrix's own checks run before the kind is considered, so an input error wins
            // over the regression refusal.
            VELTRANE_TRY_VOID(runtime::check_matrix(held.matrix, preprocessing));
            // A regression model is refused after the input's own checks, as a table built from
            // the same rows would report it.
            if (kind == PredictionKind::Probabilities && model.task() == Task::Regression) {
              return requires_classification();
            }
            if (std::optional<ProbabilityMatrix> result = routed(model, kind, held.matrix)) {
              return std::move(*result);
            }
            // Only models or kinds that routing does not take reach this point, and they are
            // binned from the same view.
            VELTRANE_TRY(const auto table, InferenceTable::from_matrix(held.matrix, preprocessing));
            return predict_binned_table(model, kind, table);
          },
      },
      input.value);
}

}  // namespace veltrane::core
