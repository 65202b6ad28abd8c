#pragma once

// The error of building an optimized model, one variant per failure; `message()` renders the
// user-facing text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "support/pool.h"

namespace veltrane::runtime {

// An optimized model that cannot be built.
struct OptimizeError {
  using InvalidPhysicalCoreCount = support::PhysicalCoreCountError;
  struct ThreadPoolBuildFailed {
    std::string message;  // the pool's own text
    bool operator==(const ThreadPoolBuildFailed&) const = default;
  };

  // A `missing_features` entry that names no feature of the model: it would otherwise be dropped
  // without a word, and the routing the caller meant to keep would be lost.
  struct MissingFeatureOutOfRange {
    std::uint64_t feature = 0;
    std::size_t feature_count = 0;
    bool operator==(const MissingFeatureOutOfRange&) const = default;
  };

  std::variant<InvalidPhysicalCoreCount, ThreadPoolBuildFailed, MissingFeatureOutOfRange> value;

  std::string message() const;
  bool operator==(const OptimizeError&) const = default;
};

}  // namespace veltrane::runtime
