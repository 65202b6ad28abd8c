#include "core/ir/error.h"

#include "support/number_text.h"

namespace veltrane::ir {

std::string JsonWriteError::message() const {
  std::string text = "Cannot write the model package as JSON: ";
  text += path;
  text += " is ";
  text += support::message_number(value);
  text += ", which JSON cannot hold.";
  return text;
}

}  // namespace veltrane::ir
