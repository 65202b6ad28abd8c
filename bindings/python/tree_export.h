#pragma once

// Core records as Python objects, and the tabular export of a model's trees as a data frame.
// Records reach Python through JSON: written as compact JSON text and read back with the json
// module's loads, so dicts carry the record's field names in declared order and absent optional
// fields are left out.

#include "object.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ir/writer.h"
#include "core/model/model.h"
#include "core/tree_rows.h"

namespace veltrane::python {

// json.loads of `text`, importing json first; any failure of the interpreter's is raised.
PyResult<Ref> loads_json(const Ref& json_module, std::string_view text);
PyResult<Ref> import_json();

// A record (TreeStructureSummary, PredictionValueStats, NodeTreeNode, ObliviousLevel, IndexedLeaf)
// as plain dicts, lists, str, int, float, bool and None.
template <class Record>
PyResult<Ref> to_python_json_value(const Record& record) {
  PyResult<Ref> json = import_json();
  if (!json) return pending_error();
  return loads_json(*json, ir::to_json_text(record));
}

// The rows as a Polars DataFrame, or, when polars cannot be imported, a PyArrow Table.
PyResult<Ref> build_dataframe(const std::vector<core::TreeDataFrameRow>& rows);

// The export rows of one tree (`tree_index`) or of every tree, in tree order, from one package of
// the model; a tree index beyond the model's trees raises ValueError with the question's text.
PyResult<Ref> model_dataframe(const core::Model& model, std::optional<std::uint64_t> tree_index,
                              const std::optional<std::vector<std::string>>& string_labels);

}  // namespace veltrane::python
