#pragma once

#include "object.h"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace veltrane::python {

// Runs `work` with the interpreter lock released and takes the lock back before returning, also
// when `work` throws: its exception is carried across and rethrown on the caller's thread with
// the lock held, where the entry point's boundary turns it into a Python exception. `work` must
// not touch any Python object; error texts it reports are made inside it.
class ReleasedInterpreterLock {
 public:
  ReleasedInterpreterLock() : state_(PyEval_SaveThread()) {}
  ~ReleasedInterpreterLock() { PyEval_RestoreThread(state_); }
  ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
  ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

  template <class Work>
  static auto run(Work&& work) -> std::invoke_result_t<Work> {
    using Result = std::invoke_result_t<Work>;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
      {
        ReleasedInterpreterLock released;
        try {
          std::forward<Work>(work)();
        } catch (...) {
          failure = std::current_exception();
        }
      }
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<Result> result;
      {
        ReleasedInterpreterLock released;
        try {
          result.emplace(std::forward<Work>(work)());
        } catch (...) {
          failure = std::current_exception();
        }
      }
      if (failure) std::rethrow_exception(failure);
      return std::move(*result);
    }
  }

 private:
  PyThreadState* state_;
};

}  // namespace veltrane::python
