#pragma once

// One row of a table, or of a column-major bin matrix, through a runtime: the value (a class label
// for classifiers) and the class-probability row. Pure functions of their arguments; any number of
// threads may evaluate rows of one runtime at once.

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "core/input/error.h"
#include "core/input/inference_input.h"
#include "core/runtime/runtime_model.h"
#include "data/table_access.h"

namespace veltrane::runtime {

// The value of one table row: a regression value, or the chosen class label.
double predict_table_row(const OptimizedRuntime& runtime, const data::TableAccess& table, std::size_t row);

// The class probabilities of one table row, one per class label; regressors give
// `PredictError::ProbabilityPredictionRequiresClassification`.
std::expected<std::vector<double>, input::PredictError> predict_proba_table_row(const OptimizedRuntime& runtime,
                                                                                const data::TableAccess& table,
                                                                                std::size_t row);

// The same walk over a row of a bin matrix, for the single flat-layout trees without two-feature
// tests (`BinaryRegressor`, `BinaryClassifier`); any other runtime is a broken invariant.
double predict_binned_row_from_columns(const OptimizedRuntime& runtime, const input::ColumnMajorBinnedMatrix& matrix,
                                       std::size_t row);

// Where a row's walk of a single classification tree ends: an entry of a flat layout, a node of a
// multiway arena, a leaf of an oblivious tree. The table form takes any of the three layouts; the
// matrix form those without two-feature tests. Anything else is a broken invariant.
std::size_t classifier_stop_table_row(const OptimizedRuntime& tree, const data::TableAccess& table, std::size_t row);
std::size_t classifier_stop_from_columns(const OptimizedRuntime& tree, const input::ColumnMajorBinnedMatrix& matrix,
                                         std::size_t row);
// The class probabilities of a row whose walk ends at `stop`; null at a split where no walk ends.
const std::vector<double>* classifier_stop_result(const OptimizedRuntime& tree, std::size_t stop);
// The label of a row whose walk ends at `stop`.
double classifier_stop_label(const OptimizedRuntime& tree, std::size_t stop);

// A boosted classifier's raw score of one table row.
double boosted_score_table_row(const OptimizedRuntime::BoostedBinaryClassifier& runtime,
                               const data::TableAccess& table, std::size_t row);

// The position of the largest probability in the IEEE total order, the first among equal maxima.
// An empty row is a broken invariant.
std::size_t chosen_class_index(std::span<const double> probabilities);

// The label an oblivious classification tree predicts at a leaf: the trained tree's own class for
// that leaf, which for a leaf no training row reached is not the largest of its all-zero
// probabilities.
double oblivious_class_label(const OptimizedRuntime::ObliviousClassifier& runtime, std::size_t leaf);

// A boosted classifier's probability of its second class for a raw score.
double boosted_probability(double score);

// A boosted classifier's label for a raw score: the second label when its probability is at least
// one half (a score of exactly 0 included), else the first; the model's own rule.
double boosted_class_label(double score, std::span<const double> class_labels);

}  // namespace veltrane::runtime
