#pragma once

// Core records as Python objects, and the tabular export of a model's trees as a data frame.
// Records reach Python through JSON: written as compact JSON text and read back with the json
// module's loads, so dicts carry the record's field names in declared order and absent optional
// fields are left out.

#include "object.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ir/package_records.h"
#include "core/ir/writer.h"
#include "core/model.h"
#include "core/package/tree_rows.h"

namespace veltrane::python {

// The package of an object's model, built at the object's first tree question or export and kept
// for the next ones: walking every node of a forest asks one question per node, and each would
// otherwise build every tree's records again. The model never changes, so the kept package stays
// its package. The once flag makes the first build happen once even if two threads ask at once.
class KeptPackage {
 public:
  // `model` is the holding object's own, which outlives this.
  explicit KeptPackage(const core::Model& model) : model_(&model) {}
  KeptPackage(const KeptPackage&) = delete;
  KeptPackage& operator=(const KeptPackage&) = delete;

  const ir::ModelPackageIr& get() const;
  std::span<const ir::TreeDefinition> trees() const { return get().model.trees; }

 private:
  const core::Model* model_;
  mutable std::once_flag built_;
  mutable std::unique_ptr<const ir::ModelPackageIr> package_;
};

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
PyResult<Ref> build_dataframe(const std::vector<package::TreeDataFrameRow>& rows);

// The export rows of one tree (`tree_index`) or of every tree, in tree order; a tree index beyond
// the trees raises ValueError with the question's text.
PyResult<Ref> model_dataframe(std::span<const ir::TreeDefinition> trees, std::optional<std::uint64_t> tree_index,
                              const std::optional<std::vector<std::string>>& string_labels);

}  // namespace veltrane::python
