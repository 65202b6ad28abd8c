#pragma once

// The model package read whole: from the JSON text of a model file, and from CBOR (the semantic
// IR inside a compiled artifact). Readers check shape and value kinds only; what the values mean
// is judged by model_from_ir.

#include <expected>
#include <string_view>

#include "core/ir/package_records.h"
#include "support/cbor_cursor.h"
#include "support/json_cursor.h"

namespace veltrane::ir {

// The whole text as one package; only space, tab, line feed and carriage return may follow it.
std::expected<ModelPackageIr, support::JsonReadError> read_model_package_json(std::string_view text);

// One package at the cursor, which is left just after it. The caller's cursor sets the scratch
// size and the nesting budget.
std::expected<ModelPackageIr, support::CborReadError> read_model_package_cbor(support::CborCursor& cursor);

}  // namespace veltrane::ir
