#pragma once

#include <expected>
#include <utility>

// Early return of the error of a std::expected, converting it where the caller's error type wraps
// the callee's (the caller's error type must be constructible from the callee's).
#define VELTRANE_CONCAT_INNER(a, b) a##b
#define VELTRANE_CONCAT(a, b) VELTRANE_CONCAT_INNER(a, b)

#define VELTRANE_TRY_VOID(expr)                                          \
  do {                                                                   \
    auto&& veltrane_try_result = (expr);                                 \
    if (!veltrane_try_result) {                                          \
      return std::unexpected(std::move(veltrane_try_result).error());    \
    }                                                                    \
  } while (0)

#define VELTRANE_TRY_ASSIGN_IMPL(tmp, lhs, expr)            \
  auto tmp = (expr);                                       \
  if (!tmp) {                                              \
    return std::unexpected(std::move(tmp).error());        \
  }                                                        \
  lhs = std::move(*tmp)

// VELTRANE_TRY(auto table, build_table(...));
#define VELTRANE_TRY(lhs, expr) VELTRANE_TRY_ASSIGN_IMPL(VELTRANE_CONCAT(veltrane_try_, __LINE__), lhs, expr)
