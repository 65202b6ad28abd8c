#include "core/runtime/error.h"

#include <string>

namespace veltrane::runtime {

std::string OptimizeError::message() const {
  if (const auto* cores = std::get_if<InvalidPhysicalCoreCount>(&value)) {
    return "Requested " + std::to_string(cores->requested) +
           " physical cores, but the available physical core count is " + std::to_string(cores->available) + ".";
  }
  return "Failed to build inference thread pool: " + std::get<ThreadPoolBuildFailed>(value).message + ".";
}

}  // namespace veltrane::runtime
