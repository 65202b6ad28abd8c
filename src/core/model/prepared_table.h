#pragma once

// The table a model's prediction reads for a caller's table: the table itself when its bins are the
// model's (the same numeric boundaries, missing bins and binary features as the model's
// preprocessing, as the training table has), else its raw values binned with the model's
// preprocessing. So a table built from other rows, or the training table of a model trained with
// re-binned features, predicts what the same rows predict.

#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "core/tree/config.h"
#include "core/input/error.h"
#include "core/input/inference_input.h"
#include "data/table_access.h"

namespace veltrane::core {

struct Model;

// A table wider than the model is read as its first features (the trees test no feature beyond the
// model's count, and a table's real features come before its canary columns); a narrower one is
// refused. Never reads a feature the table lacks.
class PreparedTable {
 public:
  // Fails with `PredictError::FeatureCountMismatch` on a table narrower than the preprocessing, or
  // with the inference table's error.
  static std::expected<PreparedTable, input::PredictError> prepare(const data::TableAccess& table,
                                                                   std::span<const FeaturePreprocessing> preprocessing);
  // An inference table, already binned with the model's preprocessing.
  explicit PreparedTable(input::InferenceTable binned) : own_(nullptr), rebinned_(std::move(binned)) {}

  const data::TableAccess& table() const { return own_ != nullptr ? *own_ : *rebinned_; }

 private:
  explicit PreparedTable(const data::TableAccess* own) : own_(own) {}

  const data::TableAccess* own_;
  std::optional<input::InferenceTable> rebinned_;
};

// Calls `read` with the table that this model's predictions read for `table`. Fails, before `read`
// is called, as `PreparedTable::prepare` does.
std::expected<void, input::PredictError> read_prepared_table(const Model& model, const data::TableAccess& table,
                                                             const std::function<void(const data::TableAccess&)>& read);

}  // namespace veltrane::core
