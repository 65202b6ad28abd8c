#include "core/runtime/error.h"

#include <string>

namespace veltrane::runtime {

std::string OptimizeError::message() const {
  if (const auto* cores = std::get_if<InvalidPhysicalCoreCount>(&value)) return cores->message();
  if (const auto* missing = std::get_if<MissingFeatureOutOfRange>(&value)) {
    const std::string count = std::to_string(missing->feature_count);
    return "missing_features lists feature " + std::to_string(missing->feature) + ", but the model has " + count +
           " features, so every index must be below " + count + ".";
  }
  return "Failed to build inference thread pool: " + std::get<ThreadPoolBuildFailed>(value).message + ".";
}

}  // namespace veltrane::runtime
