#include "data/error.h"

#include "data/binning.h"

namespace veltrane::data {

std::string DenseTableError::message() const {
  struct Render {
    std::string operator()(const MismatchedLengths& e) const {
      return "Mismatched lengths: X has " + std::to_string(e.rows) + " rows while y has " + std::to_string(e.values) +
             " values.";
    }
    std::string operator()(const RaggedRow& e) const {
      return "Ragged row at index " + std::to_string(e.row) + ": expected " + std::to_string(e.expected) + " columns, found " +
             std::to_string(e.found) + ".";
    }
    std::string operator()(const NonBinarySparseColumn& e) const {
      return "SparseTable requires binary features, but column " + std::to_string(e.column) +
             " contains non-binary values.";
    }
    std::string operator()(const InvalidBins& e) const {
      return "Invalid bins value " + std::to_string(e.value) + ". Expected 'auto' or an integer between 1 and " +
             std::to_string(kMaxNumericBins) + ".";
    }
  };
  return std::visit(Render{}, value);
}

}  // namespace veltrane::data
