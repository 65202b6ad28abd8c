#pragma once

#include <stdexcept>
#include <string>

namespace veltrane::support {

// The one exception of the library: thrown only when an internal invariant is broken (an index
// outside a table, a state the algorithms never produce). Bad input is always an error value.
class InternalFailure : public std::logic_error {
 public:
  explicit InternalFailure(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] void fail_internal(const char* condition, const std::string& text, const char* file, int line);

}  // namespace veltrane::support

#define VELTRANE_CHECK(cond, text)                                                  \
  do {                                                                              \
    if (!(cond)) [[unlikely]] {                                                     \
      ::veltrane::support::fail_internal(#cond, (text), __FILE__, __LINE__);        \
    }                                                                               \
  } while (0)
