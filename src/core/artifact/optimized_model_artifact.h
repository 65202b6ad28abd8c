#pragma once

// The compiled artifact of an optimized model: its writing and its loading.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/artifact/error.h"
#include "core/runtime/optimized_model.h"

namespace veltrane::artifact {

// The header and the payload with the model's IR, its runtime and the projection. Fails on a
// runtime without a stored form (check_storable_runtime), an encode error, and on whatever
// deserialize_compiled would refuse in the written bytes, with the error it would give: the bytes
// are read back before they are returned.
std::expected<std::vector<std::uint8_t>, CompiledArtifactError> serialize_compiled(
    const runtime::OptimizedModel& optimized);

// An optimized model read back from a compiled artifact: the header checked, the payload read, the
// model rebuilt from the IR, and the stored runtime and projection kept as stored once they are
// found to fit that model (else a decode error), with a new executor whose thread count is resolved
// as `runtime::OptimizedModel::create` resolves it. The first failure in that order is reported.
std::expected<runtime::OptimizedModel, CompiledArtifactError> deserialize_compiled(
    std::span<const std::uint8_t> serialized, std::optional<std::size_t> physical_cores);

}  // namespace veltrane::artifact
