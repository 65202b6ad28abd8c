#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/table_access.h"
#include "data/table_views.h"
#include "support/pool.h"

namespace veltrane::boosting {

// The row list a stage's table owns, held in a base of its own so that it is in place before the
// row view that borrows it.
struct SampleRows {
  std::vector<std::size_t> sample_rows;
};

// The table of one boosting stage: a row view (row i is row `rows[i]` of the borrowed base table,
// repeats allowed) that owns its row list. The base table must outlive the view.
//
// The binned columns of the sampled rows are gathered once when the view is built, so the stage's
// learner scans them as contiguous storage instead of looking every cell up through the row list.
// The gathered values are exactly what `binned_value` and `binned_boolean_value` answer. A base of
// sparse ones that keeps them by row is not gathered: a gathered column would cost a byte per
// sampled row where the column holds a few ones, and the learner visits only the ones of its rows.
class SampledTable final : private SampleRows, public data::RowMappedTable {
 public:
  // Gathers the columns on `pool` (one task per column) or on the calling thread when it is null.
  // A row at or beyond the base table's row count is a broken invariant.
  SampledTable(std::vector<std::size_t> rows, const data::TableAccess& table, support::Pool* pool = nullptr);
  // The view borrows its own row list: a copy would borrow the original's.
  SampledTable(const SampledTable&) = delete;
  SampledTable& operator=(const SampledTable&) = delete;

  data::BinnedColumnData binned_column_data(std::size_t column) const override;
  // Present for a base of sparse ones, whose columns are read through the row list instead of
  // being gathered.
  std::optional<data::RowSelection> row_selection() const override;

  // Hands the row list back to a caller done with the view, which must not be read afterwards.
  std::vector<std::size_t> take_rows() && { return std::move(sample_rows); }

 private:
  // One gathered column per binned column: bytes for binary columns (0 false, 1 true, 2 missing)
  // and for numeric columns stored as bytes, 16-bit bins otherwise.
  struct GatheredColumn {
    std::unique_ptr<std::uint8_t[]> u8;  // one entry per sampled row, or null
    std::unique_ptr<std::uint16_t[]> u16;
    bool wide = false;
  };

  std::vector<GatheredColumn> columns_;
  // The base keeps its ones by row: nothing is gathered, and hot loops visit the ones of the
  // sampled rows through the row list.
  bool sparse_ = false;
};

}  // namespace veltrane::boosting
