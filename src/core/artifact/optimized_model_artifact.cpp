// The compiled artifact of an optimized model: its writing and its loading.

#include <utility>

#include "core/artifact/compiled_artifact.h"
#include "core/artifact/stored_runtime.h"
#include "core/package/model_from_ir.h"
#include "core/package/model_to_ir.h"
#include "core/runtime/optimized_model.h"
#include "support/try.h"

namespace veltrane::runtime {

using artifact::CompiledArtifactError;

std::expected<std::vector<std::uint8_t>, CompiledArtifactError> OptimizedModel::serialize_compiled() const {
  artifact::CompiledArtifactPayload payload{
      .semantic_ir = package::model_to_ir(model_),
      .runtime = runtime_,
      .feature_projection = std::vector<std::uint64_t>(feature_projection_.begin(), feature_projection_.end()),
  };
  artifact::adopt_package_missing_bins(payload.runtime, feature_projection_, payload.semantic_ir);
  return artifact::write_compiled_artifact(payload);
}

std::expected<OptimizedModel, CompiledArtifactError> OptimizedModel::deserialize_compiled(
    std::span<const std::uint8_t> serialized, std::optional<std::size_t> physical_cores) {
  VELTRANE_TRY(artifact::CompiledArtifactPayload payload, artifact::read_compiled_artifact(serialized));
  std::expected<core::Model, ir::IrError> model = package::model_from_ir(std::move(payload.semantic_ir));
  if (!model) return std::unexpected(CompiledArtifactError{CompiledArtifactError::Ir{std::move(model.error())}});
  std::vector<std::size_t> projection =
      artifact::feature_projection_or_identity(payload.feature_projection, model->num_features());
  if (auto fits = artifact::check_stored_runtime(payload.runtime, *model, projection); !fits) {
    return std::unexpected(CompiledArtifactError{CompiledArtifactError::Decode{"stored runtime: " + fits.error()}});
  }
  std::expected<InferenceExecutor, core::OptimizeError> executor = executor_for(physical_cores);
  if (!executor) {
    return std::unexpected(CompiledArtifactError{CompiledArtifactError::Optimize{std::move(executor.error())}});
  }
  return OptimizedModel(std::move(*model), std::move(payload.runtime), std::move(*executor), std::move(projection));
}

}  // namespace veltrane::runtime
