/*
 * Writes an optimized model into a compiled artifact and loads one back. Both directions go
 * through load_artifact. It reads the header and payload, rebuilds the model from its IR, settles
 * the projection, and checks the stored runtime against that model. Writing runs its own bytes
 * through the same loader before returning them, so the two paths refuse the same artifacts with
 * the same errors.
 */
#include "core/artifact/optimized_model_artifact.h"

#include <utility>

#include "core/artifact/compiled_artifact.h"
#include "core/artifact/stored_runtime.h"
#include "core/package/model_from_ir.h"
#include "core/package/model_to_ir.h"
#include "support/try.h"

namespace veltrane::artifact {

namespace {

// What an artifact holds once every check of the reader has passed.
struct LoadedArtifact {
  core::Model model;
  runtime::OptimizedRuntime runtime;
  std::vector<std::size_t> projection;
};

// Steps run in a fixed order: header and payload, then the IR, then the runtime's fit. The first
// failure is returned, and later steps do not run.
std::expected<LoadedArtifact, CompiledArtifactError> load_artifact(std::span<const std::uint8_t> serialized) {
  VELTRANE_TRY(CompiledArtifactPayload payload, read_compiled_artifact(serialized));
  std::expected<core::Model, ir::IrError> model = package::model_from_ir(std::move(payload.semantic_ir));
  if (!model) return std::unexpected(CompiledArtifactError{CompiledArtifactError::Ir{std::move(model.error())}});
  // The projection checked here is the one moved into the result. The runtime is therefore judged
  // against the same compact columns the model is later built with.
  std::vector<std::size_t> projection =
      feature_projection_or_identity(payload.feature_projection, model->num_features());
  // check_stored_runtime takes the runtime by reference and, on success, copies class indices from
  // the model into it. The runtime moved out below is this checked and updated one.
  if (auto fits = check_stored_runtime(payload.runtime, *model, projection); !fits) {
    return std::unexpected(CompiledArtifactError{CompiledArtifactError::Decode{"stored runtime: " + fits.error()}});
  }
  return LoadedArtifact{std::move(*model), std::move(payload.runtime), std::move(projection)};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CompiledArtifactError> serialize_compiled(
    const runtime::OptimizedModel& optimized) {
  // A runtime without a stored form is refused as an Encode error before any bytes are written.
  if (auto storable = check_storable_runtime(optimized.runtime()); !storable) return std::unexpected(storable.error());
  const std::vector<std::size_t>& projection = optimized.feature_projection();
  CompiledArtifactPayload payload{
      .semantic_ir = package::model_to_ir(optimized.model()),
      .runtime = optimized.runtime(),
      .feature_projection = std::vector<std::uint64_t>(projection.begin(), projection.end()),
  };
  // Each node's stored missing bin is rewritten from the package IR's binning before encoding. The
  // bytes therefore carry bins taken from the package rather than from the in-memory runtime.
  adopt_package_missing_bins(payload.runtime, projection, payload.semantic_ir);
  std::vector<std::uint8_t> bytes = write_compiled_artifact(payload);
  // The bytes are read back as the loader reads them, so an artifact that would not load is
  // refused here, with the loader's detail, rather than found out when it is needed.
  if (auto loaded = load_artifact(bytes); !loaded) {
    return std::unexpected(refused_while_writing(std::move(loaded.error())));
  }
  return bytes;
}

std::expected<runtime::OptimizedModel, CompiledArtifactError> deserialize_compiled(
    std::span<const std::uint8_t> serialized, std::optional<std::size_t> physical_cores) {
  VELTRANE_TRY(LoadedArtifact loaded, load_artifact(serialized));
  // A failure here is reported as Optimize. It stays distinct from the Decode error of a runtime
  // that does not fit the model.
  std::expected<runtime::OptimizedModel, runtime::OptimizeError> optimized = runtime::OptimizedModel::from_runtime(
      std::move(loaded.model), std::move(loaded.runtime), std::move(loaded.projection), physical_cores);
  if (!optimized) {
    return std::unexpected(CompiledArtifactError{CompiledArtifactError::Optimize{std::move(optimized.error())}});
  }
  return std::move(*optimized);
}

}  // namespace veltrane::artifact
