/*
 * Turns any categorical error into its text: the wrapped error's own message for the Predict,
 * Table and Train cases, or the stored text of a Message, unchanged.
 */
#include "core/categorical/error.h"

namespace veltrane::categorical {

std::string CategoricalError::message() const {
  struct Render {
    std::string operator()(const Predict& e) const { return e.error.message(); }
    std::string operator()(const Table& e) const { return e.error.message(); }
    std::string operator()(const Message& e) const { return e.text; }
    std::string operator()(const Train& e) const { return e.error.message(); }
  };
  return std::visit(Render{}, value);
}

}  // namespace veltrane::categorical
