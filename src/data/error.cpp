#include "data/error.h"

#include <cmath>

#include "data/binning.h"
#include "support/number_text.h"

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

std::string SampleWeightError::message() const {
  struct Render {
    std::string operator()(const LengthMismatch& e) const {
      return "sample_weight length " + std::to_string(e.length) + " does not match number of rows " +
             std::to_string(e.rows);
    }
    std::string operator()(const InvalidWeight& e) const {
      return "sample_weight[" + std::to_string(e.index) + "] = " + support::message_number(e.value) +
             " is invalid; weights must be non-negative finite numbers";
    }
    std::string operator()(const TotalTooLarge& e) const {
      std::string what;
      switch (e.total) {
        case Total::Weights:
          what = "sample_weight totals ";
          break;
        case Total::WeightedTargets:
          what = "sample_weight times the targets totals ";
          break;
        case Total::WeightedSquaredTargets:
          what = "sample_weight times the squared targets totals ";
          break;
      }
      // Such totals are beyond 1e154, which only the exponent form writes legibly.
      what += std::isfinite(e.value) ? support::json_number(e.value) : support::message_number(e.value);
      if (e.target) what += " in target column " + std::to_string(*e.target);
      return what + ", too large for training, which " +
             (e.total == Total::WeightedSquaredTargets ? "needs it finite" : "squares it") +
             "; scale the weights down.";
    }
    std::string operator()(const ZeroTotal& e) const {
      return "sample_weight totals 0 over " + std::to_string(e.rows) +
             " rows, so training has nothing to learn from; give at least one row a positive weight.";
    }
  };
  return std::visit(Render{}, value);
}

}  // namespace veltrane::data
