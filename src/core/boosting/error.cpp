/*
 * Turns a boosting failure into the message shown to the user: a stage learner's failure keeps the
 * learner's own text, and every other case names the rejected option or target with its value
 * written by message_number.
 */
#include "core/boosting/error.h"

#include <type_traits>

#include "support/number_text.h"

namespace veltrane::boosting {

std::string BoostingError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SecondOrder>) {
          return e.error.message();
        } else if constexpr (std::is_same_v<E, NonFiniteTarget>) {
          return "Boosting targets must be finite values. Found " + support::message_number(e.value) + " at row " +
                 std::to_string(e.row) + ".";
        } else if constexpr (std::is_same_v<E, UnsupportedClassCount>) {
          return "Gradient boosting currently supports binary classification only. Found " +
                 std::to_string(e.count) + " classes.";
        } else if constexpr (std::is_same_v<E, InvalidLearningRate>) {
          return "learning_rate must be finite and greater than 0. Found " + support::message_number(e.value) + ".";
        } else if constexpr (std::is_same_v<E, InvalidTopGradientFraction>) {
          return "top_gradient_fraction must be in the interval (0, 1]. Found " + support::message_number(e.value) +
                 ".";
        } else {
          // The last branch must be the one alternative left, so adding a variant alternative
          // without its own branch fails to compile instead of falling through here.
          static_assert(std::is_same_v<E, InvalidOtherGradientFraction>);
          // One message covers both ways this check fails, since the error carries only the other
          // fraction even when the sum is what fails.
          return "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
                 "other_gradient_fraction must be at most 1. Found " +
                 support::message_number(e.value) + ".";
        }
      },
      value);
}

}  // namespace veltrane::boosting
