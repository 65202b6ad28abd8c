#pragma once

// The instruction sets the kernels that choose one at run time may use: what the machine has,
// capped by the environment variable VELTRANE_MAX_CPU_ISA (`avx512`, `avx2` or `baseline`; unset
// or empty: no cap). The variable is read once, the first time any kernel is chosen, and holds for
// the life of the process. A cap above what the machine has means what the machine has.
//
// A misspelt cap is an error, never a silent choice of another path: the entries that lead to the
// kernels (training, building an optimized model) ask `kernel_isa()` first and return its error;
// the kernels then ask `allows()`, which treats an unchecked refusal as a broken invariant.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::support {

// Ordered: each level includes the ones below it. `Avx2` stands for AVX2 with AVX, `Avx512` for
// AVX-512 F and BW with AVX2.
enum class CpuIsa : std::uint8_t { Baseline, Avx2, Avx512 };

// A value of VELTRANE_MAX_CPU_ISA that names no instruction set.
struct CpuIsaCapError {
  std::string value;

  // Shows the value in ASCII, escaped and cut to 40 characters: the variable may hold any bytes.
  std::string message() const;
  bool operator==(const CpuIsaCapError&) const = default;
};

// The cap a value of the variable sets: none for an absent or empty value.
std::expected<std::optional<CpuIsa>, CpuIsaCapError> parse_cpu_isa_cap(std::optional<std::string_view> text);

// The highest level the machine runs.
CpuIsa machine_isa();

// The level the kernels use: the machine's, capped by the variable, or the variable's refusal.
std::expected<CpuIsa, CpuIsaCapError> kernel_isa();

// Whether the kernels may use `level`. For the kernels themselves, after an entry has returned any
// error of kernel_isa().
bool allows(CpuIsa level);

// Whether kernels built for AVX alone may run: the machine has AVX (AVX2 or not) and the cap is
// `avx2` or above. The same precondition as allows().
bool allows_avx();

}  // namespace veltrane::support
