#pragma once

#include <cstddef>
#include <variant>

namespace veltrane::tree {

// The failures of the tree learners (classification and regression). It has no text of its own:
// training's error renders it, with the learner's wording.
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

}  // namespace veltrane::tree
