#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "core/tree/config.h"

namespace veltrane::tree {

// The failures of the classification and regression learners. It has no text of its own: the
// single-tree error renders it, worded for the learner's task.
struct DecisionTreeError {
  // The table has no rows.
  struct EmptyTarget {
    bool operator==(const EmptyTarget&) const = default;
  };
  // The first row, in row order, whose target is NaN or infinite.
  struct NonFiniteTarget {
    double value = 0.0;
    std::size_t row = 0;
    bool operator==(const NonFiniteTarget&) const = default;
  };

  std::variant<EmptyTarget, NonFiniteTarget> value;

  static DecisionTreeError empty_target() { return {EmptyTarget{}}; }
  static DecisionTreeError non_finite_target(double value, std::size_t row) { return {NonFiniteTarget{value, row}}; }
  bool operator==(const DecisionTreeError&) const = default;
};

// The failures of single-tree training: a learner's failure, kept apart by the learner that raised
// it, or settings that no learner takes. Enumeration values print as their variant names ("Gini",
// "Cart").
struct SingleTreeError {
  struct Classifier {
    DecisionTreeError error;
    bool operator==(const Classifier&) const = default;
  };
  struct Regressor {
    DecisionTreeError error;
    bool operator==(const Regressor&) const = default;
  };
  // A criterion or tree type that the task's learner does not train.
  struct UnsupportedConfiguration {
    core::Task task = core::Task::Regression;
    core::TreeType tree_type = core::TreeType::Cart;
    core::Criterion criterion = core::Criterion::Auto;
    bool operator==(const UnsupportedConfiguration&) const = default;
  };

  std::variant<Classifier, Regressor, UnsupportedConfiguration> value;

  std::string message() const;
  bool operator==(const SingleTreeError&) const = default;
};

// The failures of the second-order learner, each with its own message. Gradient boosting wraps it
// and shows the message unchanged.
struct SecondOrderRegressionTreeError {
  struct EmptyTable {
    bool operator==(const EmptyTable&) const = default;
  };
  // The gradient (or hessian) list does not hold one value per row.
  struct GradientLengthMismatch {
    std::size_t expected = 0;
    std::size_t found = 0;
    bool operator==(const GradientLengthMismatch&) const = default;
  };
  struct HessianLengthMismatch {
    std::size_t expected = 0;
    std::size_t found = 0;
    bool operator==(const HessianLengthMismatch&) const = default;
  };
  // The first row, in row order, with the offending value.
  struct NonFiniteGradient {
    std::size_t row = 0;
    double value = 0.0;
    bool operator==(const NonFiniteGradient&) const = default;
  };
  struct NonFiniteHessian {
    std::size_t row = 0;
    double value = 0.0;
    bool operator==(const NonFiniteHessian&) const = default;
  };
  struct NegativeHessian {
    std::size_t row = 0;
    double value = 0.0;
    bool operator==(const NegativeHessian&) const = default;
  };
  // The second-order options: each must be finite and not below 0.
  struct InvalidL2Regularization {
    double value = 0.0;
    bool operator==(const InvalidL2Regularization&) const = default;
  };
  struct InvalidMinSumHessianInLeaf {
    double value = 0.0;
    bool operator==(const InvalidMinSumHessianInLeaf&) const = default;
  };
  struct InvalidMinGainToSplit {
    double value = 0.0;
    bool operator==(const InvalidMinGainToSplit&) const = default;
  };

  std::variant<EmptyTable, GradientLengthMismatch, HessianLengthMismatch, NonFiniteGradient, NonFiniteHessian,
               NegativeHessian, InvalidL2Regularization, InvalidMinSumHessianInLeaf, InvalidMinGainToSplit>
      value;

  std::string message() const;
  bool operator==(const SecondOrderRegressionTreeError&) const = default;
};

}  // namespace veltrane::tree
