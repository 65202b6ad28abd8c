#pragma once

// The error of writing and reading compiled artifacts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "core/ir/error.h"
#include "core/runtime/error.h"

namespace veltrane::artifact {

struct CompiledArtifactError {
  // Fewer bytes than the header.
  struct TooShort {
    std::size_t expected = 0;
    std::size_t found = 0;
    bool operator==(const TooShort&) const = default;
  };
  struct InvalidMagic {
    std::array<std::uint8_t, 4> bytes{};
    bool operator==(const InvalidMagic&) const = default;
  };
  struct UnsupportedVersion {
    std::uint16_t version = 0;
    bool operator==(const UnsupportedVersion&) const = default;
  };
  struct UnsupportedBackend {
    std::uint16_t backend = 0;
    bool operator==(const UnsupportedBackend&) const = default;
  };
  // The writer's error in its debug form.
  struct Encode {
    std::string detail;
    bool operator==(const Encode&) const = default;
  };
  // The reader's error in its debug form, or what the stored runtime or projection got wrong.
  struct Decode {
    std::string detail;
    bool operator==(const Decode&) const = default;
  };
  struct Ir {
    ir::IrError error;
    bool operator==(const Ir&) const = default;
  };
  struct Optimize {
    runtime::OptimizeError error;
    bool operator==(const Optimize&) const = default;
  };

  std::variant<TooShort, InvalidMagic, UnsupportedVersion, UnsupportedBackend, Encode, Decode, Ir, Optimize> value;

  std::string message() const;
  bool operator==(const CompiledArtifactError&) const = default;
};

}  // namespace veltrane::artifact
