/*
 * Renders the user-facing text of an optimize error: the core-count and ISA-cap errors supply
 * their own message, and a pool failure wraps the pool's text.
 */
#include "core/runtime/error.h"

#include <string>

namespace veltrane::runtime {

std::string OptimizeError::message() const {
  if (const auto* cores = std::get_if<InvalidPhysicalCoreCount>(&value)) return cores->message();
  if (const auto* cap = std::get_if<InvalidCpuIsaCap>(&value)) return cap->message();
  return "Failed to build inference thread pool: " + std::get<ThreadPoolBuildFailed>(value).message + ".";
}

}  // namespace veltrane::runtime
