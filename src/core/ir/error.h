#pragma once

// The error types of the model package.

#include <string>

namespace veltrane::ir {

// A package that JSON text cannot hold: the double at `path` (such as
// "preprocessing.numeric_binning.features[2].boundaries[0].upper_bound") is not finite and stands
// where a JSON null would not read back as the same value.
struct JsonWriteError {
  std::string path;
  double value = 0.0;

  std::string message() const;
  bool operator==(const JsonWriteError&) const = default;
};

}  // namespace veltrane::ir
