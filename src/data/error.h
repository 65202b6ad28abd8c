#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace veltrane::data
