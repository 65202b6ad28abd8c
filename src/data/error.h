#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace veltrane::data {

// The error of building a table.
struct DenseTableError {
  struct MismatchedLengths {
    std::size_t rows = 0;
    std::size_t values = 0;
    bool operator==(const MismatchedLengths&) const = default;
  };
  struct RaggedRow {
    std::size_t row = 0;
    std::size_t expected = 0;
    std::size_t found = 0;
    bool operator==(const RaggedRow&) const = default;
  };
  struct NonBinarySparseColumn {
    std::size_t column = 0;
    bool operator==(const NonBinarySparseColumn&) const = default;
  };
  // Raised by the Python bindings when they parse a bin count; the tables never raise it.
  struct InvalidBins {
    std::uint64_t value = 0;
    bool operator==(const InvalidBins&) const = default;
  };

  std::variant<MismatchedLengths, RaggedRow, NonBinarySparseColumn, InvalidBins> value;

  std::string message() const;
  bool operator==(const DenseTableError&) const = default;
};

// The refusal of the sample weights of a training table.
struct SampleWeightError {
  struct LengthMismatch {
    std::size_t length = 0;
    std::size_t rows = 0;
    bool operator==(const LengthMismatch&) const = default;
  };
  // Not finite, or below 0 (-0.0 passes).
  struct InvalidWeight {
    std::size_t index = 0;
    double value = 0.0;
    bool operator==(const InvalidWeight&) const = default;
  };
  // A total that training forms from valid weights overflows: the weights' own, or for weighted
  // targets |w·y| or y·(w·y) summed over the rows, of the target column `target` when the table
  // has several.
  enum class Total : std::uint8_t { Weights, WeightedTargets, WeightedSquaredTargets };
  struct TotalTooLarge {
    Total total = Total::Weights;
    double value = 0.0;
    std::optional<std::size_t> target;
    bool operator==(const TotalTooLarge&) const = default;
  };

  // Valid weights that are all 0 on a table with rows: nothing would weigh anything in training.
  struct ZeroTotal {
    std::size_t rows = 0;
    bool operator==(const ZeroTotal&) const = default;
  };

  std::variant<LengthMismatch, InvalidWeight, TotalTooLarge, ZeroTotal> value;

  std::string message() const;
  bool operator==(const SampleWeightError&) const = default;
};

}  // namespace veltrane::data
