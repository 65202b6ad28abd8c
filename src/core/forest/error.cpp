/*
 * Renders a forest error as text: each forest failure gets its own sentence, and a Tree failure
 * passes on the wrapped error's own message.
 */
#include "core/forest/error.h"

#include <string>
#include <type_traits>

namespace veltrane::forest {

std::string ForestError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InvalidTreeCount>) {
          return "Random forest requires at least one tree. Received " + std::to_string(e.value) + ".";
        } else if constexpr (std::is_same_v<E, InvalidMaxFeatures>) {
          return "max_features must be at least 1 when provided as an integer. Received " + std::to_string(e.value) +
                 ".";
        } else {
          // Any new alternative fails to compile until it gets its own branch above.
          static_assert(std::is_same_v<E, Tree>);
          return e.error.message();
        }
      },
      value);
}

}  // namespace veltrane::forest
