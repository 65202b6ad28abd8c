#pragma once

// A runtime read from an artifact is used for prediction as it was stored, and the walks trust
// its indices. Before it is used it is checked against the model rebuilt from the artifact's IR and
// against the projection, so that no walk reads outside a list, loops or divides by an empty
// ensemble, and every missing bin is the model's; its derived parts are filled from the model.

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "core/artifact/error.h"
#include "core/ir/package_records.h"
#include "core/model/model.h"
#include "core/runtime/runtime_model.h"

namespace veltrane::artifact {

// Whether a lowered runtime has a stored form: a multiway node with a branch beyond the bins of a
// dense child lookup (which no trained model has) holds its branches in a form an artifact does
// not store, and writing its dense lookup instead would make the artifact as large as the bin
// numbers its package names. Fails with the encode error that names the first such node, which
// both the plain and the categorical model's artifact writers return.
std::expected<void, CompiledArtifactError> check_storable_runtime(const runtime::OptimizedRuntime& runtime);

// Prepares a copy of a lowered runtime for storing: each missing bin becomes the bin that the model
// rebuilt from `package` gives a missing value of that feature. The package does not carry the
// training table's missing bins, so the rebuilt model bins missing values elsewhere; with the bins
// adopted, the loaded runtime still routes them as the lowered one did.
void adopt_package_missing_bins(runtime::OptimizedRuntime& runtime, std::span<const std::size_t> projection,
                                const ir::ModelPackageIr& package);

// The projection is strictly ascending and every entry a feature of the model; the runtime has the layout lowering gives
// the model (the same variants, members, levels and leaves), every node list is non-empty with
// every jump strictly forward inside it, every node arena is acyclic from its root with every
// child inside it, every feature index is a compact index of the projection, every stored missing
// bin is the model's for that feature, every child lookup has at most kDenseLookupBins entries,
// and every probability and label list has one entry per class label. Each entry of a
// classification tree's layout stands for a node of the model's tree of its own kind (a flat list
// walked beside the tree, an arena node for node), whose class it takes. Fails with a description
// of the first thing that is not so.
std::expected<void, std::string> check_stored_runtime(runtime::OptimizedRuntime& runtime, const core::Model& model,
                                                      std::span<const std::size_t> projection);

}  // namespace veltrane::artifact
