#pragma once

// The error of building an optimized model, one variant per failure; `message()` renders the
// user-facing text.

#include <cstddef>
#include <string>
#include <variant>

namespace veltrane::runtime {

// An optimized model that cannot be built.
struct OptimizeError {
  struct InvalidPhysicalCoreCount {
    std::size_t requested = 0;
    std::size_t available = 0;
    bool operator==(const InvalidPhysicalCoreCount&) const = default;
  };
  struct ThreadPoolBuildFailed {
    std::string message;  // the pool's own text
    bool operator==(const ThreadPoolBuildFailed&) const = default;
  };

  std::variant<InvalidPhysicalCoreCount, ThreadPoolBuildFailed> value;

  std::string message() const;
  bool operator==(const OptimizeError&) const = default;
};

}  // namespace veltrane::runtime
