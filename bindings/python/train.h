#pragma once

#include "object.h"

#include <optional>
#include <vector>

#include "core/tree/config.h"
#include "data/table_access.h"
#include "train_options.h"

namespace veltrane::python {

// The built-in function `train`, bound to `module`.
PyResult<Ref> new_train_function(PyObject* module);

// The task "auto" resolves to, from `y` (null: not given) or, without `y`, from the targets of a
// Table object `x`.
PyResult<core::Task> resolve_automatic_task(PyObject* x, PyObject* y);

// Classification when every target is a finite integral value (also for no rows at all).
core::Task task_from_targets(const data::TableAccess& table);

}  // namespace veltrane::python
