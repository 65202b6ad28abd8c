/*
 * Lowers a categorical model onto the optimized runtime, and stores or loads it as a compiled
 * artifact. optimize_inference translates raw missing-value columns into encoded ones and hands a
 * clone of the numeric model to runtime::OptimizedModel. The result keeps copies of the schema,
 * encoder and config, so its predictions encode raw rows as the plain model does.
 * serialize_compiled writes the semantic package, the runtime and its feature projection, then
 * reads the bytes back through the same loader as deserialize_compiled. deserialize_compiled
 * rebuilds the categorical model from the package and optimizes it again.
 */
#include "core/categorical/optimized_model.h"

#include <utility>

#include "core/artifact/compiled_artifact.h"
#include "core/artifact/stored_runtime.h"
#include "core/categorical/package.h"
#include "support/try.h"

namespace veltrane::categorical {

namespace {

// The categorical model an artifact holds, once the reader's checks have passed.
std::expected<CategoricalModel, artifact::CompiledArtifactError> load_categorical_artifact(
    std::span<const std::uint8_t> serialized) {
  using Error = artifact::CompiledArtifactError;
  VELTRANE_TRY(artifact::CompiledArtifactPayload payload, artifact::read_compiled_artifact(serialized));
  auto model = categorical_model_from_ir(std::move(payload.semantic_ir));
  // A failure to rebuild the model from the package, such as a plain numeric package, is wrapped
  // as Error::Ir.
  if (!model) return std::unexpected(Error{Error::Ir{std::move(model).error()}});
  return std::move(*model);
}

}  // namespace

std::expected<std::vector<double>, CategoricalError> CategoricalOptimizedModel::predict_rows(
    const data::CategoricalRows& rows) const {
  auto encoded = encoder.transform_rows(rows);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  auto predicted = optimized.predict_rows(std::move(*encoded));
  // Runtime prediction errors are wrapped into CategoricalError; encoding errors were already
  // returned unchanged.
  if (!predicted) return std::unexpected(CategoricalError(std::move(predicted).error()));
  return std::move(*predicted);
}

std::expected<std::vector<std::vector<double>>, CategoricalError> CategoricalOptimizedModel::predict_proba_rows(
    const data::CategoricalRows& rows) const {
  auto encoded = encoder.transform_rows(rows);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  auto predicted = optimized.predict_proba_rows(std::move(*encoded));
  if (!predicted) return std::unexpected(CategoricalError(std::move(predicted).error()));
  return std::move(*predicted);
}

ir::ModelPackageIr CategoricalOptimizedModel::to_ir() const {
  // The package is built from the optimized model's own numeric model, so the stored form
  // describes the trees that the runtime serves.
  return categorical_package(optimized.model(), input_schema, encoder, config);
}

std::expected<std::string, ir::JsonWriteError> CategoricalOptimizedModel::to_ir_json() const {
  return ir::write_ir_json(to_ir());
}

std::expected<std::string, ir::JsonWriteError> CategoricalOptimizedModel::to_ir_json_pretty() const {
  return ir::write_ir_json_pretty(to_ir());
}

std::expected<std::vector<std::uint8_t>, artifact::CompiledArtifactError> CategoricalOptimizedModel::serialize_compiled()
    const {
  // A runtime that cannot be stored is refused before any bytes are written.
  if (auto storable = artifact::check_storable_runtime(optimized.runtime()); !storable) {
    return std::unexpected(storable.error());
  }
  // The projection is converted element by element to the uint64_t values the payload holds.
  const std::vector<std::size_t>& projection = optimized.feature_projection();
  const artifact::CompiledArtifactPayload payload{
      .semantic_ir = to_ir(),
      .runtime = optimized.runtime(),
      .feature_projection = std::vector<std::uint64_t>(projection.begin(), projection.end()),
  };
  std::vector<std::uint8_t> bytes = artifact::write_compiled_artifact(payload);
  // Read back as the loader reads it, so that an artifact that would not load is refused here.
  if (auto loaded = load_categorical_artifact(bytes); !loaded) {
    // refused_while_writing turns a read-back failure into a write-time error, so the caller never
    // receives bytes that the loader rejects.
    return std::unexpected(artifact::refused_while_writing(std::move(loaded).error()));
  }
  return bytes;
}

std::expected<CategoricalOptimizedModel, artifact::CompiledArtifactError>
CategoricalOptimizedModel::deserialize_compiled(std::span<const std::uint8_t> serialized,
                                                std::optional<std::size_t> physical_cores) {
  using Error = artifact::CompiledArtifactError;
  // Only the semantic package is used to rebuild the model; a new runtime is built with
  // physical_cores threads, and the nullopt list leaves missing-value routing on every column.
  VELTRANE_TRY(const CategoricalModel model, load_categorical_artifact(serialized));
  auto optimized = model.optimize_inference(physical_cores, std::nullopt);
  if (!optimized) return std::unexpected(Error{Error::Optimize{std::move(optimized).error()}});
  return std::move(*optimized);
}

std::expected<CategoricalOptimizedModel, runtime::OptimizeError> CategoricalModel::optimize_inference(
    std::optional<std::size_t> physical_cores, std::optional<std::vector<std::uint64_t>> missing_features) const {
  std::optional<std::vector<std::uint64_t>> encoded_missing;
  if (missing_features) {
    // Raw indices are converted to size_t for encoded_features_of, and indices that name no column
    // map to nothing. For example, a Fisher encoder with pass-through {0,2} and a spec on column 1
    // turns raw {1} into encoded {2}.
    const std::vector<std::size_t> raw(missing_features->begin(), missing_features->end());
    const std::vector<std::size_t> encoded = encoder.encoded_features_of(raw);
    encoded_missing.emplace(encoded.begin(), encoded.end());
  }
  // An absent list stays absent, so every encoded column keeps routing; an empty raw list gives an
  // empty encoded list, which is passed on as given.
  auto optimized = runtime::OptimizedModel::create(model.clone(), physical_cores, std::move(encoded_missing));
  if (!optimized) return std::unexpected(std::move(optimized).error());
  // The schema, encoder and config are copied from this const model, so the optimized model
  // encodes and packages rows exactly as this one does.
  return CategoricalOptimizedModel{.optimized = std::move(*optimized),
                                   .input_schema = input_schema,
                                   .encoder = encoder,
                                   .config = config};
}

}  // namespace veltrane::categorical
