/*
 * Builds the text of the tree learners' errors. Small helpers format a value through
 * support::message_number, optionally with its row. Each message() visits its error variant and
 * chooses the wording by alternative. The last branch of each visitor carries a static_assert, so
 * an alternative that no branch names stops compilation instead of taking that branch's text.
 */
#include <string>
#include <type_traits>

#include "core/tree/error.h"
#include "support/number_text.h"

namespace veltrane::tree {

namespace {

std::string finite_non_negative(const char* option, double value) {
  // For ("min_gain_to_split", v) this gives "min_gain_to_split must be finite and non-negative.
  // Found " followed by the formatted v and a period.
  return std::string(option) + " must be finite and non-negative. Found " + support::message_number(value) + ".";
}

std::string found_at_row(const char* what, double value, std::size_t row) {
  // Callers pass `what` as a whole sentence ending in its own period, since the helper adds only a
  // space before "Found".
  return std::string(what) + " Found " + support::message_number(value) + " at row " + std::to_string(row) + ".";
}

// The learners share one failure type but word a bad target by their task.
std::string decision_tree_message(const DecisionTreeError& error, const char* task_word) {
  if (std::holds_alternative<DecisionTreeError::EmptyTarget>(error.value)) {
    return "Cannot train on an empty target vector.";
  }
  // Any alternative other than EmptyTarget is read as NonFiniteTarget; std::get throws
  // std::bad_variant_access if the value holds anything else.
  const auto& bad = std::get<DecisionTreeError::NonFiniteTarget>(error.value);
  return std::string(task_word) + " targets must be finite values. Found " + support::message_number(bad.value) +
         " at row " + std::to_string(bad.row) + ".";
}

}  // namespace

std::string SingleTreeError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // Classifier and Regressor errors share one formatter and differ only in the word before
        // "targets".
        if constexpr (std::is_same_v<E, Classifier>) {
          return decision_tree_message(e.error, "Classification");
        } else if constexpr (std::is_same_v<E, Regressor>) {
          return decision_tree_message(e.error, "Regression");
        } else {
          static_assert(std::is_same_v<E, UnsupportedConfiguration>);
          // Uses the printed names, e.g. "Unsupported training configuration: task=Classification,
          // tree_type=Oblivious, criterion=Mean."
          return "Unsupported training configuration: task=" + std::string(core::variant_name(e.task)) +
                 ", tree_type=" + std::string(core::variant_name(e.tree_type)) +
                 ", criterion=" + std::string(core::variant_name(e.criterion)) + ".";
        }
      },
      value);
}

std::string SecondOrderRegressionTreeError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, EmptyTable>) {
          return "Cannot train on an empty table.";
        } else if constexpr (std::is_same_v<E, GradientLengthMismatch>) {
          // With expected 100 and found 99 this reads "Gradient length mismatch: expected 100
          // values, found 99."
          return "Gradient length mismatch: expected " + std::to_string(e.expected) + " values, found " +
                 std::to_string(e.found) + ".";
        } else if constexpr (std::is_same_v<E, HessianLengthMismatch>) {
          return "Hessian length mismatch: expected " + std::to_string(e.expected) + " values, found " +
                 std::to_string(e.found) + ".";
        } else if constexpr (std::is_same_v<E, NonFiniteGradient>) {
          return found_at_row("Gradients must be finite values.", e.value, e.row);
        } else if constexpr (std::is_same_v<E, NonFiniteHessian>) {
          return found_at_row("Hessians must be finite values.", e.value, e.row);
        } else if constexpr (std::is_same_v<E, NegativeHessian>) {
          // Negative but finite hessians get their own wording, separate from the non-finite case
          // above.
          return found_at_row("Hessians must be non-negative.", e.value, e.row);
        } else if constexpr (std::is_same_v<E, InvalidL2Regularization>) {
          return finite_non_negative("l2_regularization", e.value);
        } else if constexpr (std::is_same_v<E, InvalidMinSumHessianInLeaf>) {
          return finite_non_negative("min_sum_hessian_in_leaf", e.value);
        } else {
          static_assert(std::is_same_v<E, InvalidMinGainToSplit>);
          return finite_non_negative("min_gain_to_split", e.value);
        }
      },
      value);
}

}  // namespace veltrane::tree
