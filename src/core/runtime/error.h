#pragma once

// The error of building an optimized model, one variant per failure; `message()` renders the
// user-facing text.

#include <string>
#include <variant>

#include "support/cpu_isa.h"
#include "support/pool.h"

namespace veltrane::runtime {

// An optimized model that cannot be built.
struct OptimizeError {
  using InvalidPhysicalCoreCount = support::PhysicalCoreCountError;
  using InvalidCpuIsaCap = support::CpuIsaCapError;
  struct ThreadPoolBuildFailed {
    std::string message;  // the pool's own text
    bool operator==(const ThreadPoolBuildFailed&) const = default;
  };

  std::variant<InvalidPhysicalCoreCount, InvalidCpuIsaCap, ThreadPoolBuildFailed> value;

  std::string message() const;
  bool operator==(const OptimizeError&) const = default;
};

}  // namespace veltrane::runtime
