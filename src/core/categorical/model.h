#pragma once

// A model trained on categorical rows: the numeric model over the encoded columns, the encoder
// that made them, the schema of the raw columns and the categorical settings of training.

#include <expected>
#include <vector>

#include "core/categorical/encoder.h"
#include "core/categorical/error.h"
#include "core/ir/package_records.h"
#include "core/model.h"
#include "data/categorical.h"

namespace veltrane::categorical {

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

  bool operator==(const CategoricalModel&) const = default;
};

}  // namespace veltrane::categorical
