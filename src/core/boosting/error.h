#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "core/tree/error.h"

namespace veltrane::boosting {

// The failures of gradient boosting: its option checks, its targets, and a stage learner's failure
// shown with the learner's own message.
struct BoostingError {
  struct SecondOrder {
    tree::SecondOrderRegressionTreeError error;
    bool operator==(const SecondOrder&) const = default;
  };
  // The first row, in row order, whose target is NaN or infinite.
  struct NonFiniteTarget {
    std::size_t row = 0;
    double value = 0.0;
    bool operator==(const NonFiniteTarget&) const = default;
  };
  // Classification with other than two distinct target values.
  struct UnsupportedClassCount {
    std::size_t count = 0;
    bool operator==(const UnsupportedClassCount&) const = default;
  };
  struct InvalidLearningRate {
    double value = 0.0;
    bool operator==(const InvalidLearningRate&) const = default;
  };
  struct InvalidTopGradientFraction {
    double value = 0.0;
    bool operator==(const InvalidTopGradientFraction&) const = default;
  };
  // Carries the other fraction, also when the sum of both fractions is what fails.
  struct InvalidOtherGradientFraction {
    double value = 0.0;
    bool operator==(const InvalidOtherGradientFraction&) const = default;
  };

  std::variant<SecondOrder, NonFiniteTarget, UnsupportedClassCount, InvalidLearningRate, InvalidTopGradientFraction,
               InvalidOtherGradientFraction>
      value;

  std::string message() const;
  bool operator==(const BoostingError&) const = default;
};

}  // namespace veltrane::boosting
