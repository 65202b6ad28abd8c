#pragma once

// The model package records and their one field description (see core/ir/fields.h).

#include "core/ir/fields.h"          // IWYU pragma: export
#include "core/ir/package_records.h" // IWYU pragma: export
#include "core/ir/tree_records.h"    // IWYU pragma: export
