/*
 * Renders each prediction failure as its user-facing sentence, choosing the text by which error
 * alternative is held and filling in the names and counts that alternative carries.
 */
#include "core/input/error.h"

#include <string>
#include <type_traits>

#include "support/number_text.h"

namespace veltrane::input {

std::string PredictError::message() const {
  // The branches are chosen at compile time by the alternative's type, so each lambda
  // instantiation compiles only its own text.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ProbabilityPredictionRequiresClassification>) {
          return "predict_proba is only available for classification models.";
        } else if constexpr (std::is_same_v<E, RaggedRows>) {
          // For example, row 3 with 4 expected and 2 found columns gives "Ragged inference row at
          // index 3: expected 4 columns, found 2."
          return "Ragged inference row at index " + std::to_string(e.row) + ": expected " +
                 std::to_string(e.expected) + " columns, found " + std::to_string(e.actual) + ".";
        } else if constexpr (std::is_same_v<E, FeatureCountMismatch>) {
          return "Inference input has " + std::to_string(e.actual) + " features, but the model expects " +
                 std::to_string(e.expected) + ".";
        } else if constexpr (std::is_same_v<E, ColumnLengthMismatch>) {
          return "Feature '" + e.feature + "' has " + std::to_string(e.actual) + " values, expected " +
                 std::to_string(e.expected) + ".";
        } else if constexpr (std::is_same_v<E, MissingFeature>) {
          return "Missing required feature '" + e.name + "'.";
        } else if constexpr (std::is_same_v<E, UnexpectedFeature>) {
          return "Unexpected feature '" + e.name + "'.";
        } else {
          // Only InvalidBinaryValue remains here, so adding an alternative without its own branch
          // fails to compile instead of falling into this text.
          static_assert(std::is_same_v<E, InvalidBinaryValue>);
          return "Feature " + std::to_string(e.feature_index) + " at row " + std::to_string(e.row_index) +
                 " must be binary for inference, found " + support::message_number(e.value) + ".";
        }
      },
      value);
}

}  // namespace veltrane::input
