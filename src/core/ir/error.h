#pragma once

// The error types of the model package.

#include <cstdint>
#include <string>
#include <variant>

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

// A package that cannot become a model: text that does not read as a package, or a package read
// in full whose values no model of this system can hold. Texts copied from the package are kept
// as read; the details are lower-case phrases without a final period.
struct IrError {
  struct UnsupportedIrVersion {
    std::string version;
    bool operator==(const UnsupportedIrVersion&) const = default;
  };
  struct UnsupportedIrFormat {
    std::string format;
    bool operator==(const UnsupportedIrFormat&) const = default;
  };
  struct UnsupportedAlgorithm {
    std::string algorithm;
    bool operator==(const UnsupportedAlgorithm&) const = default;
  };
  struct UnsupportedTask {
    std::string task;
    bool operator==(const UnsupportedTask&) const = default;
  };
  struct UnsupportedTreeType {
    std::string tree_type;
    bool operator==(const UnsupportedTreeType&) const = default;
  };
  struct UnexpectedTreeCount {
    std::uint64_t count = 0;
    bool operator==(const UnexpectedTreeCount&) const = default;
  };
  struct UnsupportedTreeRepresentation {
    std::string representation;
    bool operator==(const UnsupportedTreeRepresentation&) const = default;
  };
  struct FeatureCountMismatch {
    std::uint64_t declared = 0;
    std::uint64_t preprocessing = 0;
    bool operator==(const FeatureCountMismatch&) const = default;
  };
  struct MissingClassLabels {
    bool operator==(const MissingClassLabels&) const = default;
  };
  struct InvalidLeafPayload {
    std::string detail;
    bool operator==(const InvalidLeafPayload&) const = default;
  };
  struct InvalidTreeNode {
    std::string detail;
    bool operator==(const InvalidTreeNode&) const = default;
  };
  struct InvalidPreprocessing {
    std::string detail;
    bool operator==(const InvalidPreprocessing&) const = default;
  };
  struct InvalidInferenceOptions {
    std::string detail;
    bool operator==(const InvalidInferenceOptions&) const = default;
  };
  // The reader's text: its message, line and column.
  struct InvalidJson {
    std::string reader_error;
    bool operator==(const InvalidJson&) const = default;
  };

  std::variant<UnsupportedIrVersion, UnsupportedIrFormat, UnsupportedAlgorithm, UnsupportedTask, UnsupportedTreeType,
               UnexpectedTreeCount, UnsupportedTreeRepresentation, FeatureCountMismatch, MissingClassLabels,
               InvalidLeafPayload, InvalidTreeNode, InvalidPreprocessing, InvalidInferenceOptions, InvalidJson>
      value;

  std::string message() const;
  bool operator==(const IrError&) const = default;
};

}  // namespace veltrane::ir
