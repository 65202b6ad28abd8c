/*
 * Checks that every BoostingError variant renders its user message, covering wrapped second-order
 * tree learner errors as well as boosting's own parameter and input checks. Each error's text is
 * read three ways: BoostingError::message directly, through a training::TrainError that wraps it,
 * and, for wrapped learner errors, from the inner SecondOrderRegressionTreeError. All three must
 * give the same string.
 */
#include "core/boosting/error.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/training/error.h"

namespace veltrane::boosting {
namespace {

using tree::SecondOrderRegressionTreeError;

// Every message of the learner's error and of boosting's, in the order the checks run: the stage
// learner's failures reach the user through boosting (and training) with their text unchanged.
TEST(BoostingErrorTest, EveryVariantRendersItsMessageInCheckOrder) {
  struct Case {
    const char* name;
    BoostingError error;
    std::string expected;
  };
  // NaN and the infinities test how non-finite values print: as NaN, inf and -inf.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // This generic lambda wraps any learner error variant in the SecondOrder case, the form boosting
  // hands on to its callers.
  const auto wrap = [](auto variant) {
    return BoostingError{BoostingError::SecondOrder{SecondOrderRegressionTreeError{variant}}};
  };
  // Numbers are expected in shortest form: -1.0 prints as -1, 1.5 as 1.5, and -0.0 keeps its sign
  // as -0. Length mismatches print the expected count before the found one.
  const Case cases[] = {
      {"empty table", wrap(SecondOrderRegressionTreeError::EmptyTable{}), "Cannot train on an empty table."},
      {"gradient length", wrap(SecondOrderRegressionTreeError::GradientLengthMismatch{3, 2}),
       "Gradient length mismatch: expected 3 values, found 2."},
      {"hessian length", wrap(SecondOrderRegressionTreeError::HessianLengthMismatch{3, 4}),
       "Hessian length mismatch: expected 3 values, found 4."},
      {"l2", wrap(SecondOrderRegressionTreeError::InvalidL2Regularization{-1.0}),
       "l2_regularization must be finite and non-negative. Found -1."},
      {"min hessian", wrap(SecondOrderRegressionTreeError::InvalidMinSumHessianInLeaf{inf}),
       "min_sum_hessian_in_leaf must be finite and non-negative. Found inf."},
      {"min gain", wrap(SecondOrderRegressionTreeError::InvalidMinGainToSplit{nan}),
       "min_gain_to_split must be finite and non-negative. Found NaN."},
      // Value first, then row.
      {"gradient", wrap(SecondOrderRegressionTreeError::NonFiniteGradient{5, nan}),
       "Gradients must be finite values. Found NaN at row 5."},
      {"hessian", wrap(SecondOrderRegressionTreeError::NonFiniteHessian{1, -inf}),
       "Hessians must be finite values. Found -inf at row 1."},
      {"negative hessian", wrap(SecondOrderRegressionTreeError::NegativeHessian{2, -0.5}),
       "Hessians must be non-negative. Found -0.5 at row 2."},
      {"learning rate", {BoostingError::InvalidLearningRate{-0.0}},
       "learning_rate must be finite and greater than 0. Found -0."},
      {"top fraction", {BoostingError::InvalidTopGradientFraction{1.5}},
       "top_gradient_fraction must be in the interval (0, 1]. Found 1.5."},
      {"other fraction", {BoostingError::InvalidOtherGradientFraction{0.2}},
       "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
       "other_gradient_fraction must be at most 1. Found 0.2."},
      {"target", {BoostingError::NonFiniteTarget{7, inf}}, "Boosting targets must be finite values. Found inf at row 7."},
      {"classes", {BoostingError::UnsupportedClassCount{3}},
       "Gradient boosting currently supports binary classification only. Found 3 classes."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.expected) << c.name;
    // Training shows boosting's message unchanged.
    EXPECT_EQ((training::TrainError{training::TrainError::Boosting{c.error}}.message()), c.expected) << c.name;
    // get_if returns null for boosting's own variants, so only wrapped learner errors get this
    // third comparison.
    if (const auto* wrapped = std::get_if<BoostingError::SecondOrder>(&c.error.value)) {
      EXPECT_EQ(wrapped->error.message(), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace veltrane::boosting
