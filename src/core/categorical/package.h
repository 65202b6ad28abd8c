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

// The encoder of a package's section. A mapping that lists a category twice keeps its last value.
// An encoder naming a column at or past its column count is refused (the text is the detail of
// the package error), since its transforms would read outside the rows.
std::expected<CoreEncoder, std::string> encoder_from_ir(const ir::CategoricalEncoder& encoder);

// The numeric model's package with the raw columns as its input schema and the categorical
// section in its preprocessing; `model.num_features` and the numeric binning still describe the
// encoded columns.
ir::ModelPackageIr categorical_package(const core::Model& model, const ir::InputSchema& raw_schema,
                                       const CoreEncoder& encoder, const CategoricalConfig& config);

// Consumes a categorical package: the two categorical checks, then the numeric model read from
// the package as if it described only the encoded columns, then the encoder, then the strategy.
// The first refusal ends the call.
std::expected<CategoricalModel, ir::IrError> categorical_model_from_ir(ir::ModelPackageIr package);

}  // namespace veltrane::categorical
