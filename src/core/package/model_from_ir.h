#pragma once

// A model package back into a model: the fields that decide how a model is built are judged, and
// everything a prediction walks (node links, feature indices, bins, class indices, list lengths)
// is checked once here, so that no rebuilt model can read outside its tables or loop. The package
// does not carry every training option and node field; the rebuilt model fills those with fixed
// values (a missing value stops the walk at an axis split, a regression split node predicts 0.0,
// the learner options take their defaults).

#include <cstdint>
#include <expected>
#include <vector>

#include "core/ir/error.h"
#include "core/ir/package_records.h"
#include "core/model/model.h"

namespace veltrane::package {

// Consumes the package; the first refusal ends the call.
std::expected<core::Model, ir::IrError> model_from_ir(ir::ModelPackageIr package);

// The missing-value bin a rebuilt model gives a numeric feature with these boundaries: one past its
// largest bin (the package does not carry the bin the training table used).
std::uint16_t missing_bin_after(const std::vector<ir::NumericBinBoundary>& boundaries);

}  // namespace veltrane::package
