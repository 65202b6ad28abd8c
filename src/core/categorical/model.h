#pragma once

// A model trained on categorical rows: the numeric model over the encoded columns, the encoder
// that made them, the schema of the raw columns and the categorical settings of training.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/categorical/encoder.h"
#include "core/categorical/error.h"
#include "core/ir/error.h"
#include "core/ir/package_records.h"
#include "core/ir/writer.h"
#include "core/model/model.h"
#include "core/runtime/error.h"
#include "data/categorical.h"

namespace veltrane::categorical {

struct CategoricalOptimizedModel;

// Never changes after it is built; predictions only read it.
struct CategoricalModel {
  core::Model model;             // over the encoded columns
  ir::InputSchema input_schema;  // the raw columns
  CoreEncoder encoder;
  CategoricalConfig config;

  // The raw rows encoded, then predicted by the numeric model, on the calling thread.
  std::expected<std::vector<double>, CategoricalError> predict_rows(const data::CategoricalRows& rows) const;
  std::expected<std::vector<std::vector<double>>, CategoricalError> predict_proba_rows(
      const data::CategoricalRows& rows) const;

  // The numeric model's package with the raw columns as its input schema and the categorical
  // section in its preprocessing; `model.num_features` and the numeric binning still describe the
  // encoded columns.
  ir::ModelPackageIr to_ir() const;
  // The package as compact / two-space-indented JSON text.
  std::expected<std::string, ir::JsonWriteError> to_ir_json() const;
  std::expected<std::string, ir::JsonWriteError> to_ir_json_pretty() const;
  std::expected<std::string, ir::JsonWriteError> serialize() const { return to_ir_json(); }
  std::expected<std::string, ir::JsonWriteError> serialize_pretty() const { return to_ir_json_pretty(); }

  // A model read back from its package text; a text that is no package gives
  // `IrError::InvalidJson` with the reader's message, a plain numeric package is refused.
  static std::expected<CategoricalModel, ir::IrError> deserialize(std::string_view text);

  // A copy of the model lowered with min(P, physical_cores) threads (core/categorical/
  // optimized_model.h). `missing_features` lists raw columns; each keeps missing-value routing on
  // every encoded column made from it (raw indices that name no column are ignored); absent, every
  // column keeps it. Runs on the calling thread, which also builds the inference pool.
  std::expected<CategoricalOptimizedModel, runtime::OptimizeError> optimize_inference(
      std::optional<std::size_t> physical_cores, std::optional<std::vector<std::uint64_t>> missing_features) const;

  bool operator==(const CategoricalModel&) const = default;
};

}  // namespace veltrane::categorical
