#include "support/cpu_isa.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "support/check.h"

namespace veltrane::support {

namespace {

constexpr std::string_view kVariable = "VELTRANE_MAX_CPU_ISA";
constexpr std::array<std::pair<std::string_view, CpuIsa>, 3> kNames{{
    {"avx512", CpuIsa::Avx512},
    {"avx2", CpuIsa::Avx2},
    {"baseline", CpuIsa::Baseline},
}};

#if defined(__x86_64__) && defined(__GNUC__)
#define VELTRANE_HAS(feature) (__builtin_cpu_supports(feature) != 0)
#else
#define VELTRANE_HAS(feature) false
#endif

std::optional<std::string_view> variable_value() {
  const char* text = std::getenv(kVariable.data());
  if (text == nullptr) {
    return std::nullopt;
  }
  return std::string_view(text);
}

// The cap, read once; every kernel of the process sees the same answer.
const std::expected<std::optional<CpuIsa>, CpuIsaCapError>& cap() {
  static const std::expected<std::optional<CpuIsa>, CpuIsaCapError> read = parse_cpu_isa_cap(variable_value());
  return read;
}

}  // namespace

std::string CpuIsaCapError::message() const {
  std::string names;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    names += i == 0 ? "" : i + 1 == kNames.size() ? " or " : ", ";
    names += kNames[i].first;
  }
  return std::string(kVariable) + " must be one of " + names + " (or unset), found '" + value + "'.";
}

std::expected<std::optional<CpuIsa>, CpuIsaCapError> parse_cpu_isa_cap(std::optional<std::string_view> text) {
  if (!text.has_value() || text->empty()) {
    return std::nullopt;
  }
  for (const auto& [name, level] : kNames) {
    if (*text == name) {
      return level;
    }
  }
  return std::unexpected(CpuIsaCapError{std::string(*text)});
}

CpuIsa machine_isa() {
  static const CpuIsa level = [] {
    if (!VELTRANE_HAS("avx2") || !VELTRANE_HAS("avx")) {
      return CpuIsa::Baseline;
    }
    return VELTRANE_HAS("avx512f") && VELTRANE_HAS("avx512bw") ? CpuIsa::Avx512 : CpuIsa::Avx2;
  }();
  return level;
}

std::expected<CpuIsa, CpuIsaCapError> kernel_isa() {
  const auto& read = cap();
  if (!read.has_value()) {
    return std::unexpected(read.error());
  }
  return std::min(machine_isa(), read->value_or(CpuIsa::Avx512));
}

bool allows(CpuIsa level) {
  const std::expected<CpuIsa, CpuIsaCapError> isa = kernel_isa();
  VELTRANE_CHECK(isa.has_value(), "the instruction set cap is checked before any kernel is chosen");
  return level <= *isa;
}

bool allows_avx() {
  static const bool allowed = VELTRANE_HAS("avx");
  const auto& read = cap();
  VELTRANE_CHECK(read.has_value(), "the instruction set cap is checked before any kernel is chosen");
  return allowed && read->value_or(CpuIsa::Avx512) >= CpuIsa::Avx2;
}

}  // namespace veltrane::support
