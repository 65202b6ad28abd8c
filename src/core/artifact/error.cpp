/*
 * Turns each kind of compiled-artifact failure into one readable sentence by visiting the error's
 * variant. Most kinds are phrased here, while IR and optimize errors pass their own messages
 * through unchanged.
 */
#include "core/artifact/error.h"

#include "support/overloaded.h"

namespace veltrane::artifact {

std::string CompiledArtifactError::message() const {
  // Each alternative of the variant needs a lambda in this set, or the visit does not compile.
  return std::visit(
      support::Overloaded{
          [](const TooShort& e) {
            return "Compiled artifact is too short: expected at least " + std::to_string(e.expected) +
                   " bytes, found " + std::to_string(e.found) + ".";
          },
          [](const InvalidMagic& e) {
            std::string out = "Compiled artifact has invalid magic bytes: [";
            // The four magic bytes are printed as decimal numbers, so bytes 1, 2, 3 and 4 give
            // "[1, 2, 3, 4]".
            for (std::size_t i = 0; i < e.bytes.size(); ++i) {
              if (i > 0) out += ", ";
              out += std::to_string(e.bytes[i]);
            }
            return out + "].";
          },
          [](const UnsupportedVersion& e) {
            return "Unsupported compiled artifact version: " + std::to_string(e.version) + ".";
          },
          [](const UnsupportedBackend& e) {
            return "Unsupported compiled artifact backend: " + std::to_string(e.backend) + ".";
          },
          [](const Encode& e) { return "Failed to encode compiled artifact: " + e.detail + "."; },
          [](const Decode& e) { return "Failed to decode compiled artifact: " + e.detail + "."; },
          [](const Ir& e) { return e.error.message(); },
          [](const Optimize& e) { return e.error.message(); },
      },
      value);
}

}  // namespace veltrane::artifact
