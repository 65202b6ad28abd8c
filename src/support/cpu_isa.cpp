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

// A value as the refusal shows it. The value comes from outside and may hold anything: bytes
// outside printable ASCII are written as \xNN and the quotation mark and backslash are escaped, so
// that the text is ASCII and an invisible byte cannot make it read as one of the names; past 40
// characters it is cut after whole escapes, with "..." for the rest.
std::string shown_value(std::string_view value) {
  constexpr std::size_t kShownLength = 40;
  constexpr std::string_view kCut = "...";
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string shown;
  std::size_t kept = 0;  // the length of the whole escapes that leave room for kCut
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      shown += '\\';
      shown += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      shown += c;
    } else {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xf];
    }
    if (shown.size() + kCut.size() <= kShownLength) {
      kept = shown.size();
    } else if (shown.size() > kShownLength) {
      shown.resize(kept);
      shown += kCut;
      break;
    }
  }
  return shown;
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
  return std::string(kVariable) + " must be one of " + names + " (or unset), found '" + shown_value(value) + "'.";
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
