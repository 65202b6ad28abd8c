#pragma once

// The error of prediction: one variant per failure, each carrying the offending values;
// `message()` renders the user-facing text.

#include <cstddef>
#include <string>
#include <variant>

namespace veltrane::input {

// A prediction input that cannot be turned into a table, or a request the model cannot answer.
struct PredictError {
  struct ProbabilityPredictionRequiresClassification {
    bool operator==(const ProbabilityPredictionRequiresClassification&) const = default;
  };
  struct RaggedRows {
    std::size_t row = 0;
    std::size_t expected = 0;
    std::size_t actual = 0;
    bool operator==(const RaggedRows&) const = default;
  };
  struct FeatureCountMismatch {
    std::size_t expected = 0;
    std::size_t actual = 0;
    bool operator==(const FeatureCountMismatch&) const = default;
  };
  struct ColumnLengthMismatch {
    std::string feature;
    std::size_t expected = 0;
    std::size_t actual = 0;
    bool operator==(const ColumnLengthMismatch&) const = default;
  };
  struct MissingFeature {
    std::string name;
    bool operator==(const MissingFeature&) const = default;
  };
  struct UnexpectedFeature {
    std::string name;
    bool operator==(const UnexpectedFeature&) const = default;
  };
  struct InvalidBinaryValue {
    std::size_t feature_index = 0;
    std::size_t row_index = 0;
    double value = 0.0;
    bool operator==(const InvalidBinaryValue&) const = default;
  };

  std::variant<ProbabilityPredictionRequiresClassification, RaggedRows, FeatureCountMismatch,
               ColumnLengthMismatch, MissingFeature, UnexpectedFeature, InvalidBinaryValue>
      value;

  std::string message() const;
  bool operator==(const PredictError&) const = default;
};

}  // namespace veltrane::input
