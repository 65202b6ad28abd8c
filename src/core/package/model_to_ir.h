#pragma once

// A trained model as its model package: every fixed text, number and capability of the format,
// the trees of the model in order (one for a single tree, one per forest member or boosting stage)
// and copies of what the model holds. The package is the written form of every model and the one
// view through which the tree questions read a model's trees; it is built afresh on every call.

#include "core/ir/package_records.h"
#include "core/model/model.h"

namespace veltrane::package {

// Infallible and without side effects; two calls on one model give equal packages.
ir::ModelPackageIr model_to_ir(const core::Model& model);

// Whether any tree of the model holds an oblique (two-feature) split.
bool model_has_oblique_split(const core::Model& model);

}  // namespace veltrane::package
