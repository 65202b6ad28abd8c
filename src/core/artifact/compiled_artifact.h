#pragma once

// The compiled artifact: an 8-byte header ("VTCA", version 1 and backend 1 as little-endian 16-bit
// values) and one CBOR item, the payload map with the semantic IR of the model, its stored runtime
// and the feature projection. Every artifact has this frame whatever model it holds; what a loader
// does with the decoded parts is its own business.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/artifact/error.h"
#include "core/ir/fields.h"
#include "core/ir/package_records.h"
#include "core/runtime/runtime_model.h"

namespace veltrane::artifact {

inline constexpr std::array<std::uint8_t, 4> kCompiledArtifactMagic{'V', 'T', 'C', 'A'};
inline constexpr std::uint16_t kCompiledArtifactVersion = 1;
inline constexpr std::uint16_t kCompiledArtifactBackend = 1;
inline constexpr std::size_t kCompiledArtifactHeaderLength = 8;

struct CompiledArtifactPayload {
  ir::ModelPackageIr semantic_ir{};
  runtime::OptimizedRuntime runtime{};
  // Ascending input features; compact feature i of the runtime is input feature entry i. Always
  // written; a reader that finds none uses every feature of the model in order.
  std::optional<std::vector<std::uint64_t>> feature_projection{};

  static constexpr std::string_view kName = "CompiledArtifactPayload";
  static constexpr auto kFields = std::tuple{
      ir::field("semantic_ir", &CompiledArtifactPayload::semantic_ir),
      ir::field("runtime", &CompiledArtifactPayload::runtime),
      ir::field("feature_projection", &CompiledArtifactPayload::feature_projection, ir::Absent::Null),
  };
};

// The header followed by the payload in CBOR. Writing into memory does not fail.
std::vector<std::uint8_t> write_compiled_artifact(const CompiledArtifactPayload& payload);

// The writers read their own bytes back as the loader does; what that read-back refuses is told
// as a failure to encode, since the caller was writing, with the reader's detail unchanged.
CompiledArtifactError refused_while_writing(CompiledArtifactError error);

// The header checks in order (length, magic, version, backend), then the payload read from the
// bytes after the header; bytes after the payload item are not looked at. A NaN anywhere in the
// package or the runtime, or an infinity anywhere but in a bin's upper bound, is refused
// (ir::first_unsound_number): a JSON package never holds one. The parts are otherwise only read,
// not judged: the runtime and projection may still disagree with the IR.
std::expected<CompiledArtifactPayload, CompiledArtifactError> read_compiled_artifact(
    std::span<const std::uint8_t> bytes);

// The identity projection of a model with `n_features` features, for a payload that stores none.
std::vector<std::size_t> feature_projection_or_identity(const std::optional<std::vector<std::uint64_t>>& stored,
                                                        std::uint64_t n_features);

}  // namespace veltrane::artifact
