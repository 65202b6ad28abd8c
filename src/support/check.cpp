/*
 * Builds the message from the text, the failed condition and the source position, then throws it.
 */
#include "support/check.h"

namespace veltrane::support {

void fail_internal(const char* condition, const std::string& text, const char* file, int line) {
  throw InternalFailure("internal failure: " + text + " (" + condition + " at " + file + ":" +
                        std::to_string(line) + ")");
}

}  // namespace veltrane::support
