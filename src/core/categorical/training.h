#pragma once

// Categorical training: fit an encoder on the raw rows, encode them into an ordinary table and
// train an ordinary model on it.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/categorical/encoder.h"
#include "core/categorical/error.h"
#include "core/categorical/model.h"
#include "core/ir/package_records.h"
#include "core/training/config.h"
#include "data/binning.h"
#include "data/categorical.h"

namespace veltrane::categorical {

// The schema of the raw columns: a column holding a text anywhere is "string" / "categorical",
// any other "float64" / "numeric" (whatever `categorical_features` says); nullable when it holds a
// missing value anywhere.
ir::InputSchema raw_input_schema(const data::CategoricalRows& rows, const std::vector<std::string>& column_names);

// Validates the rows, names the columns ("f0", "f1", ... when no names are given), fits the
// encoder of `categorical.strategy`, encodes the rows, builds the table with `canaries` and `bins`
// and trains it with `config`. The first failure ends the call. Runs on the calling thread up to
// the table; `training::train` may use its own pool.
std::expected<CategoricalModel, CategoricalError> train(const data::CategoricalRows& rows,
                                                       std::span<const double> targets,
                                                       std::optional<std::vector<std::string>> column_names,
                                                       std::size_t canaries, data::NumericBins bins,
                                                       const training::TrainConfig& config,
                                                       const CategoricalConfig& categorical);

}  // namespace veltrane::categorical
