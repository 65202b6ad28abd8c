/*
 * Turns each kind of prediction input into a PredictionInput, passes it with a PredictionKind to
 * core::predict or predict_binned_table, and reshapes the returned ProbabilityMatrix. values_of
 * keeps only the flat values and rows_of splits them with to_rows, both handing a failure on as
 * the same PredictError. The matrix-input probability and all-target entries skip both helpers and
 * return the matrix as it comes. Every wrapper is inline and keeps no state, so each call answers
 * one question on its own.
 */
#pragma once

// The model's one prediction entry asked for one kind of output and one kind of input at a time,
// with the result shapes the tests compare: values as one list, probability and all-target rows as
// one list per row, matrix inputs as the one array `core::predict` gives.

#include <cstddef>
#include <expected>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/input/probability_matrix.h"
#include "core/model/model.h"
#include "core/model/prediction.h"
#include "core/runtime/inference_input.h"
#include "data/table_access.h"

namespace veltrane::core {

using PredictedRows = std::vector<std::vector<double>>;

// Takes the result by value so its error or its values can be moved out without touching the
// caller's object; on success only the values vector is kept and anything else the matrix holds is
// dropped.
inline std::expected<std::vector<double>, PredictError> values_of(
    std::expected<input::ProbabilityMatrix, PredictError> predicted) {
  if (!predicted) return std::unexpected(std::move(predicted).error());
  return std::move(predicted->values);
}

// Same error path as values_of; on success to_rows builds one inner list per row, the shape the
// tests compare against.
inline std::expected<PredictedRows, PredictError> rows_of(
    std::expected<input::ProbabilityMatrix, PredictError> predicted) {
  if (!predicted) return std::unexpected(std::move(predicted).error());
  return predicted->to_rows();
}

// Stores the table's address, not the table, so the table must outlive the returned input and the
// predict call that reads it.
inline PredictionInput table_input(const data::TableAccess& table) { return {PredictionInput::Table{&table}}; }
// Rows are taken by value and moved in, so a caller passing an rvalue hands over its buffer
// instead of copying it.
inline PredictionInput rows_input(PredictedRows rows) { return {PredictionInput::Rows{std::move(rows)}}; }
inline PredictionInput named_input(runtime::NamedColumns columns) {
  return {PredictionInput::NamedColumns{std::move(columns)}};
}
// The row and feature counts travel beside the column lists as given; nothing here checks them
// against each other.
inline PredictionInput sparse_input(std::size_t n_rows, std::size_t n_features,
                                    std::vector<std::vector<std::size_t>> columns) {
  return {PredictionInput::SparseBinaryColumns{n_rows, n_features, std::move(columns)}};
}
inline PredictionInput matrix_input(const runtime::MatrixView& matrix) { return {PredictionInput::Matrix{matrix}}; }

inline std::expected<std::vector<double>, PredictError> predict_table(const Model& model,
                                                                      const data::TableAccess& table) {
  // Values requests come back through values_of as a single flat list.
  return values_of(predict(model, PredictionKind::Values, table_input(table)));
}
inline std::expected<std::vector<double>, PredictError> predict_rows(const Model& model, PredictedRows rows) {
  return values_of(predict(model, PredictionKind::Values, rows_input(std::move(rows))));
}
inline std::expected<std::vector<double>, PredictError> predict_named_columns(const Model& model,
                                                                              runtime::NamedColumns columns) {
  return values_of(predict(model, PredictionKind::Values, named_input(std::move(columns))));
}
inline std::expected<std::vector<double>, PredictError> predict_sparse_binary_columns(
    const Model& model, std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) {
  return values_of(predict(model, PredictionKind::Values, sparse_input(n_rows, n_features, std::move(columns))));
}
inline std::expected<std::vector<double>, PredictError> predict_matrix(const Model& model,
                                                                       const runtime::MatrixView& matrix) {
  return values_of(predict(model, PredictionKind::Values, matrix_input(matrix)));
}

inline std::expected<PredictedRows, PredictError> predict_proba_table(const Model& model,
                                                                      const data::TableAccess& table) {
  // Probabilities requests go through rows_of, so a failure surfaces as the same PredictError and
  // a success as one list per row.
  return rows_of(predict(model, PredictionKind::Probabilities, table_input(table)));
}
inline std::expected<PredictedRows, PredictError> predict_proba_rows(const Model& model, PredictedRows rows) {
  return rows_of(predict(model, PredictionKind::Probabilities, rows_input(std::move(rows))));
}
inline std::expected<PredictedRows, PredictError> predict_proba_named_columns(const Model& model,
                                                                              runtime::NamedColumns columns) {
  return rows_of(predict(model, PredictionKind::Probabilities, named_input(std::move(columns))));
}
inline std::expected<PredictedRows, PredictError> predict_proba_sparse_binary_columns(
    const Model& model, std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) {
  return rows_of(predict(model, PredictionKind::Probabilities, sparse_input(n_rows, n_features, std::move(columns))));
}
inline std::expected<input::ProbabilityMatrix, PredictError> predict_proba_matrix(const Model& model,
                                                                                  const runtime::MatrixView& matrix) {
  return predict(model, PredictionKind::Probabilities, matrix_input(matrix));
}

inline std::expected<PredictedRows, PredictError> predict_all_table(const Model& model,
                                                                    const data::TableAccess& table) {
  // AllTargets takes the same per-row shape as probabilities for table and row inputs.
  return rows_of(predict(model, PredictionKind::AllTargets, table_input(table)));
}
inline std::expected<PredictedRows, PredictError> predict_all_rows(const Model& model, PredictedRows rows) {
  return rows_of(predict(model, PredictionKind::AllTargets, rows_input(std::move(rows))));
}
inline std::expected<input::ProbabilityMatrix, PredictError> predict_all_matrix(const Model& model,
                                                                                const runtime::MatrixView& matrix) {
  return predict(model, PredictionKind::AllTargets, matrix_input(matrix));
}

// A table whose bins are the model's (its training table or a view of it) read as it stands.
inline std::vector<double> predict_prepared_table(const Model& model, const data::TableAccess& table) {
  // Calling value() throws std::bad_expected_access when prediction fails, so unlike its
  // neighbours this entry returns plain values and lets a failure end the test through the
  // exception.
  return values_of(predict_binned_table(model, PredictionKind::Values, table)).value();
}
inline std::expected<PredictedRows, PredictError> predict_proba_prepared_table(const Model& model,
                                                                               const data::TableAccess& table) {
  // The probability form keeps a failure inside the expected instead of throwing.
  return rows_of(predict_binned_table(model, PredictionKind::Probabilities, table));
}

}  // namespace veltrane::core
