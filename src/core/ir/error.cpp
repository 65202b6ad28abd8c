/*
 * Turns the package's error values into one-line messages. A JsonWriteError names the path and the
 * double it could not write. An IrError dispatches on whichever alternative its variant holds,
 * with one lambda per alternative. Most of them go through sentence, which adds the final period
 * that stored details leave out.
 */
#include "core/ir/error.h"

#include <string_view>

#include "support/number_text.h"
#include "support/overloaded.h"

namespace veltrane::ir {

std::string JsonWriteError::message() const {
  std::string text = "Cannot write the model package as JSON: ";
  text += path;
  text += " is ";
  text += support::message_number(value);
  text += ", which JSON cannot hold.";
  return text;
}

namespace {

// Joins head, payload and a period. For example, ("Invalid JSON: ", "x") gives "Invalid JSON: x.".
// The payload goes in unchanged.
std::string sentence(std::string_view head, std::string_view payload) {
  std::string text(head);
  text += payload;
  text += '.';
  return text;
}

}  // namespace

std::string IrError::message() const {
  // std::visit needs every lambda to return the same type, so each returns std::string. This is
  // why MissingClassLabels wraps its literal rather than returning a bare const char*.
  return std::visit(
      support::Overloaded{
          [](const UnsupportedIrVersion& e) { return sentence("Unsupported IR version: ", e.version); },
          [](const UnsupportedIrFormat& e) { return sentence("Unsupported IR format: ", e.format); },
          [](const UnsupportedAlgorithm& e) { return sentence("Unsupported algorithm: ", e.algorithm); },
          [](const UnsupportedTask& e) { return sentence("Unsupported task: ", e.task); },
          [](const UnsupportedTreeType& e) { return sentence("Unsupported tree type: ", e.tree_type); },
          [](const UnexpectedTreeCount& e) {
            // Numeric payloads skip sentence. A count of 3 reads "found 3.".
            return "Expected exactly one tree in the IR, found " + std::to_string(e.count) + ".";
          },
          [](const UnsupportedTreeRepresentation& e) {
            return sentence("Unsupported tree representation: ", e.representation);
          },
          [](const FeatureCountMismatch& e) {
            return "Input schema declares " + std::to_string(e.declared) + " features, but preprocessing declares " +
                   std::to_string(e.preprocessing) + ".";
          },
          [](const MissingClassLabels&) { return std::string("Classification IR requires explicit class labels."); },
          [](const InvalidLeafPayload& e) { return sentence("Invalid leaf payload: ", e.detail); },
          [](const InvalidTreeNode& e) { return sentence("Invalid tree node: ", e.detail); },
          [](const InvalidPreprocessing& e) { return sentence("Invalid preprocessing section: ", e.detail); },
          [](const InvalidInferenceOptions& e) { return sentence("Invalid inference options: ", e.detail); },
          [](const InvalidJson& e) { return sentence("Invalid JSON: ", e.reader_error); },
      },
      value);
}

}  // namespace veltrane::ir
