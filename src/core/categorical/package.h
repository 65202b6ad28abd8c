#pragma once

// The categorical section of a categorical model's package, the package itself, and the model
// read back from it.

#include <expected>
#include <string>

#include "core/categorical/encoder.h"
#include "core/categorical/model.h"
#include "core/ir/error.h"
#include "core/ir/package_records.h"
#include "core/model/model.h"

namespace veltrane::categorical {

// The section written into `preprocessing.categorical`: the raw columns, the settings and the
// encoder field by field (mappings in category order).
ir::CategoricalTransformSection categorical_transform_section(const CoreEncoder& encoder,
                                                              const CategoricalConfig& config,
                                                              const ir::InputSchema& raw_schema);

// The encoder of a package's section. A target or Fisher mapping that lists a category twice
// keeps its last value. Refused (the text is the detail of the package error): a column at or
// past its column count, which its transforms would read outside the rows; a category listed
// twice in a dummy spec, which would set two dummy columns for one text; a target mapping entry
// whose width differs from its priors, which would make rows of two widths.
std::expected<CoreEncoder, std::string> encoder_from_ir(const ir::CategoricalEncoder& encoder);

// The numeric model's package with the raw columns as its input schema and the categorical
// section in its preprocessing; `model.num_features` and the numeric binning still describe the
// encoded columns.
ir::ModelPackageIr categorical_package(const core::Model& model, const ir::InputSchema& raw_schema,
                                       const CoreEncoder& encoder, const CategoricalConfig& config);

// Consumes a categorical package: the two categorical checks, then the numeric model read from
// the package as if it described only the encoded columns, then the encoder and the width of its
// rows against the model's feature count, then the strategy. The first refusal ends the call.
// Both readers of a categorical model, the package's and the compiled artifact's, come here.
std::expected<CategoricalModel, ir::IrError> categorical_model_from_ir(ir::ModelPackageIr package);

}  // namespace veltrane::categorical
