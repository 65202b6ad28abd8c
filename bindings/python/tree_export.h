#pragma once

// Core records as Python objects, and the tabular export of a model's trees as a data frame.
// Records reach Python as the values their JSON text would load as: the generic record writer
// walks the typed record and a sink builds the objects, so dicts carry the record's field names in
// declared order (a tagged record's tag first), absent optional fields are left out or None as
// their description says, and a double that JSON cannot hold is None.

#include "object.h"

#include <cstddef>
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
#include "core/model/model.h"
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

// Receives the writing events of one value (see ir::record_writer::write_value) and builds the
// Python object they describe. After the first failure of the interpreter's, every later event is
// ignored and `take` reports it.
class PythonValueSink {
 public:
  static constexpr bool kCountsEntries = false;

  void begin_record(std::size_t) { open(PyDict_New()); }
  void end_record() { close(); }
  void begin_list(std::size_t) { open(PyList_New(0)); }
  void end_list() { close(); }
  template <class Key>
  void key() {
    pending_key_ = Key::text;
  }
  template <class Tag>
  void tag() {
    text(Tag::text);
  }
  void text(std::string_view value) {
    place(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
  }
  void unsigned_integer(std::uint64_t value) { place(PyLong_FromUnsignedLongLong(value)); }
  void boolean(bool value) { place(Py_NewRef(value ? Py_True : Py_False)); }
  void null() { place(Py_NewRef(Py_None)); }
  void number(double value, ir::record_writer::NumberSlot);

  PyResult<Ref> take();

 private:
  struct Open {
    Ref container;
    std::string_view key;  // the key it goes under when its parent is a dict
  };

  void open(PyObject* container);
  void close();
  // Takes over `value` (a new reference, or null after a failure) into the open container.
  void place(PyObject* value);

  std::vector<Open> open_;
  std::string_view pending_key_;
  Ref result_;
  bool failed_ = false;
};

// A record (TreeStructureSummary, PredictionValueStats, NodeTreeNode, ObliviousLevel, IndexedLeaf),
// or a list of them, as plain dicts, lists, str, int, float, bool and None.
template <class Record>
PyResult<Ref> to_python_value(const Record& record) {
  PythonValueSink sink;
  ir::record_writer::write_value(sink, record, ir::record_writer::NumberSlot::Required);
  return sink.take();
}

// The rows as a Polars DataFrame, or, when polars cannot be imported, a PyArrow Table.
PyResult<Ref> build_dataframe(const std::vector<package::TreeDataFrameRow>& rows);

// The export rows of one tree (`tree_index`) or of every tree, in tree order; a tree index beyond
// the trees raises ValueError with the question's text.
PyResult<Ref> model_dataframe(std::span<const ir::TreeDefinition> trees, std::optional<std::uint64_t> tree_index,
                              const std::optional<std::vector<std::string>>& string_labels);

}  // namespace veltrane::python
