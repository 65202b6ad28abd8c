#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "core/tree/error.h"

namespace veltrane::forest {

// The failures of random forest training: its own option checks, each with its own message, and
// what a single tree reports, for the whole table's targets or for a member, shown with the tree's
// message.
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

  std::string message() const;
  bool operator==(const ForestError&) const = default;
};

}  // namespace veltrane::forest
