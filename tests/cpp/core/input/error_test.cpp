/*
 * Checks that message() on each PredictError variant renders one fixed English sentence, and how a
 * found value is printed inside it.
 */
#include "core/input/error.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace veltrane::input {
namespace {

TEST(PredictErrorTest, EveryVariantRendersItsMessage) {
  // Each case pairs one variant with its exact text; name is streamed after the expectation so a
  // failing row can be identified.
  struct Case {
    const char* name;
    PredictError error;
    std::string expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The InvalidBinaryValue rows fix how the found value is printed: plain decimal with no exponent
  // and no trailing zeros, even at 1e-7 and 1e16. The minus sign of -0 is kept, and inf, -inf and
  // NaN are spelled out.
  const Case cases[] = {
      {"probability", {PredictError::ProbabilityPredictionRequiresClassification{}},
       "predict_proba is only available for classification models."},
      {"ragged", {PredictError::RaggedRows{3, 4, 5}}, "Ragged inference row at index 3: expected 4 columns, found 5."},
      // The message names the input's count first, the model's second.
      {"feature count", {PredictError::FeatureCountMismatch{3, 2}},
       "Inference input has 2 features, but the model expects 3."},
      {"column length", {PredictError::ColumnLengthMismatch{"f1", 10, 11}}, "Feature 'f1' has 11 values, expected 10."},
      {"missing", {PredictError::MissingFeature{"f1"}}, "Missing required feature 'f1'."},
      {"unexpected", {PredictError::UnexpectedFeature{"x"}}, "Unexpected feature 'x'."},
      {"binary one", {PredictError::InvalidBinaryValue{2, 0, 1.0}},
       "Feature 2 at row 0 must be binary for inference, found 1."},
      {"binary half", {PredictError::InvalidBinaryValue{7, 2, 0.5}},
       "Feature 7 at row 2 must be binary for inference, found 0.5."},
      {"binary negative zero", {PredictError::InvalidBinaryValue{0, 1, -0.0}},
       "Feature 0 at row 1 must be binary for inference, found -0."},
      {"binary tiny", {PredictError::InvalidBinaryValue{0, 0, 1e-7}},
       "Feature 0 at row 0 must be binary for inference, found 0.0000001."},
      {"binary large", {PredictError::InvalidBinaryValue{0, 0, 1e16}},
       "Feature 0 at row 0 must be binary for inference, found 10000000000000000."},
      {"binary inf", {PredictError::InvalidBinaryValue{1, 4, inf}},
       "Feature 1 at row 4 must be binary for inference, found inf."},
      {"binary -inf", {PredictError::InvalidBinaryValue{1, 4, -inf}},
       "Feature 1 at row 4 must be binary for inference, found -inf."},
      {"binary nan", {PredictError::InvalidBinaryValue{1, 4, nan}},
       "Feature 1 at row 4 must be binary for inference, found NaN."},
  };
  // Streaming c.name labels a mismatch without stopping the loop, so every wrong message is
  // reported in one run.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::input
