#pragma once

// The optimized twin of a categorical model: the numeric model lowered for fast prediction, with
// the encoder that turns raw rows into its columns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/artifact/error.h"
#include "core/categorical/encoder.h"
#include "core/categorical/error.h"
#include "core/categorical/model.h"
#include "core/ir/package_records.h"
#include "core/ir/writer.h"
#include "core/runtime/error.h"
#include "core/runtime/optimized_model.h"
#include "data/categorical.h"

namespace veltrane::categorical {

// Never changes after it is built; predictions only read it and share the pool of `optimized`.
struct CategoricalOptimizedModel {
  runtime::OptimizedModel optimized;  // over the encoded columns
  ir::InputSchema input_schema;       // the raw columns
  CoreEncoder encoder;
  CategoricalConfig config;

  // The raw rows encoded on the calling thread, then predicted by the optimized model (in its
  // pool when it decides so); equal to the categorical model's predictions bit for bit.
  std::expected<std::vector<double>, CategoricalError> predict_rows(const data::CategoricalRows& rows) const;
  std::expected<std::vector<std::vector<double>>, CategoricalError> predict_proba_rows(
      const data::CategoricalRows& rows) const;

  // The package of the optimized model's own model copy, as for CategoricalModel.
  ir::ModelPackageIr to_ir() const;
  std::expected<std::string, ir::JsonWriteError> to_ir_json() const;
  std::expected<std::string, ir::JsonWriteError> to_ir_json_pretty() const;
  std::expected<std::string, ir::JsonWriteError> serialize() const { return to_ir_json(); }
  std::expected<std::string, ir::JsonWriteError> serialize_pretty() const { return to_ir_json_pretty(); }

  // The compiled artifact: the header and the payload with this package, the runtime and the
  // projection. Fails on a runtime without a stored form, as the plain model's artifact does, and
  // on whatever deserialize_compiled would refuse in the written bytes, with its error.
  std::expected<std::vector<std::uint8_t>, artifact::CompiledArtifactError> serialize_compiled() const;

  // A twin read back from a compiled artifact: the header checked, the payload read, the
  // categorical model rebuilt from its package and optimized again with `physical_cores` and no
  // missing-feature list. The stored runtime and projection are not used, so they need no checks
  // against the model; a list given at optimization does not survive. The first failure in that
  // order is reported.
  static std::expected<CategoricalOptimizedModel, artifact::CompiledArtifactError> deserialize_compiled(
      std::span<const std::uint8_t> serialized, std::optional<std::size_t> physical_cores);
};

}  // namespace veltrane::categorical
