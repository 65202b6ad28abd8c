#pragma once

#include <cstddef>
#include <variant>

#include "core/tree/error.h"

namespace veltrane::forest {

// The failures of random forest training: its own option checks, and what a single tree reports,
// whether for the whole table's targets or for a member. No text of its own: training words it.
struct ForestError {
  struct InvalidTreeCount {
    std::size_t value = 0;
    bool operator==(const InvalidTreeCount&) const = default;
  };
  // `MaxFeatures::Count` 0.
  struct InvalidMaxFeatures {
    std::size_t value = 0;
    bool operator==(const InvalidMaxFeatures&) const = default;
  };
  struct Tree {
    tree::SingleTreeError error;
    bool operator==(const Tree&) const = default;
  };

  std::variant<InvalidTreeCount, InvalidMaxFeatures, Tree> value;

  bool operator==(const ForestError&) const = default;
};

}  // namespace veltrane::forest
