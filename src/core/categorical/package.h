#pragma once

// The categorical section of a categorical model's package, and the encoder read back from it.

#include <expected>
#include <string>

#include "core/categorical/encoder.h"
#include "core/ir/package_records.h"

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

}  // namespace veltrane::categorical
