#include "core/tree/classifier/lookahead.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/tree/histogram.h"
#include "core/tree/partition.h"
#include "support/check.h"

namespace veltrane::classifier {

using tree::BinarySplitChoice;
using tree::RankedStandardSplitChoice;
using tree::RankingLimits;
using tree::StandardSplitChoice;

std::vector<std::size_t> node_candidate_features(const ClassificationLearnerContext& context,
                                                 std::span<const std::size_t> rows, std::size_t depth) {
  return tree::node_candidate_feature_indices(context.table, context.options, depth, rows,
                                              tree::kClassificationNodeSalt);
}

std::vector<StandardSplitChoice> node_standard_split_choices(const ClassificationLearnerContext& context,
                                                             std::span<const std::size_t> rows, std::size_t depth,
                                                             std::span<const double> node_counts,
                                                             const std::vector<ClassificationHistogram>& histograms,
                                                             support::Pool* pool) {
  return node_standard_split_choices_of(context, rows, node_candidate_features(context, rows, depth), node_counts,
                                        histograms, pool);
}

std::vector<StandardSplitChoice> node_standard_split_choices_of(const ClassificationLearnerContext& context,
                                                                std::span<const std::size_t> rows,
                                                                std::span<const std::size_t> candidates,
                                                                std::span<const double> node_counts,
                                                                const std::vector<ClassificationHistogram>& histograms,
                                                                support::Pool* pool) {
  return kept_node_standard_split_choices_of(context, rows, candidates, node_counts, histograms, std::nullopt, pool)
      .choices;
}

tree::KeptChoices<StandardSplitChoice> kept_node_standard_split_choices_of(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const std::size_t> candidates, std::span<const double> node_counts,
    const std::vector<ClassificationHistogram>& histograms, std::optional<std::size_t> keep, support::Pool* pool) {
  const std::vector<std::optional<BinarySplitChoice>> scored =
      support::parallel_map(pool, candidates.size(), [&](std::size_t i) {
        const std::size_t feature = candidates[i];
        VELTRANE_CHECK(feature < histograms.size(), "candidate feature " + std::to_string(feature) +
                                                        " has no histogram among " +
                                                        std::to_string(histograms.size()));
        return score_binary_split_choice_from_hist(context, histograms[feature], feature, rows, node_counts,
                                                   context.tree_type);
      });
  std::vector<BinarySplitChoice> axis;
  axis.reserve(scored.size());
  for (const std::optional<BinarySplitChoice>& choice : scored) {
    if (choice.has_value()) {
      axis.push_back(*choice);
    }
  }
  if (context.options.split_strategy == core::SplitStrategy::Oblique) {
    return kept_oblique_split_choices(context, rows, node_counts, axis, candidates, keep, pool);
  }
  tree::KeptChoices<StandardSplitChoice> choices;
  choices.choices.reserve(axis.size());
  for (const BinarySplitChoice& choice : axis) {
    choices.positions.push_back(choices.choices.size());
    choices.choices.push_back(StandardSplitChoice::axis(choice));
  }
  choices.full_count = choices.choices.size();
  return choices;
}

namespace {

constexpr std::uint64_t path_word(std::uint64_t column, bool missing, std::uint32_t lo, std::uint32_t hi) {
  return (column << 33) | (std::uint64_t{missing} << 32) | (std::uint64_t{lo} << 16) | std::uint64_t{hi};
}

}  // namespace

SearchPath child_search_path(const data::TableAccess& table, const SearchPath& path, const BinarySplitChoice& split,
                             bool left) {
  const std::uint64_t column = split.feature_index;
  const bool missing_goes_right = split.missing_direction != tree::MissingBranchDirection::Left;
  const bool missing = left ? !missing_goes_right : missing_goes_right;
  // Non-missing bins kept: a binary column's false (0) or true (1) rows, a numeric column's bins up
  // to the threshold or above it. An empty range is written as [1, 0].
  std::uint32_t lo = 0;
  std::uint32_t hi = 0xFFFF;
  if (table.is_binary_binned_feature(split.feature_index)) {
    lo = left ? 0 : 1;
    hi = lo;
  } else if (left) {
    hi = split.threshold_bin;
  } else if (split.threshold_bin < 0xFFFF) {
    lo = std::uint32_t{split.threshold_bin} + 1;
  } else {
    lo = 1;
    hi = 0;
  }
  SearchPath out;
  out.reserve(path.size() + 1);
  bool placed = false;
  for (const std::uint64_t word : path) {
    const std::uint64_t word_column = word >> 33;
    if (!placed && word_column > column) {
      out.push_back(path_word(column, missing, lo, hi));
      placed = true;
    }
    if (word_column != column) {
      out.push_back(word);
      continue;
    }
    // A second condition on the column narrows its range.
    const bool both_missing = missing && ((word >> 32) & 1) != 0;
    const std::uint32_t both_lo = std::max(lo, static_cast<std::uint32_t>((word >> 16) & 0xFFFF));
    const std::uint32_t both_hi = std::min(hi, static_cast<std::uint32_t>(word & 0xFFFF));
    out.push_back(both_lo > both_hi ? path_word(column, both_missing, 1, 0)
                                    : path_word(column, both_missing, both_lo, both_hi));
    placed = true;
  }
  if (!placed) {
    out.push_back(path_word(column, missing, lo, hi));
  }
  return out;
}

namespace {

using Histograms = std::vector<ClassificationHistogram>;
using Layout = data::BinnedColumnData::Layout;

// Whether `histograms` holds a built histogram for every column a node keeps (the learner hands a
// node only its candidates' histograms when sampling features is cheaper than subtraction; the
// others are placeholders without class entries).
bool covers_every_column(const ClassificationLearnerContext& context, const Histograms& histograms) {
  if (histograms.size() != tree::histogram_column_count(context.table)) {
    return false;
  }
  const std::size_t slots = static_cast<std::size_t>(context.table.numeric_bin_cap()) + 1;
  return std::all_of(histograms.begin(), histograms.end(), [&](const ClassificationHistogram& histogram) {
    if (const ClassificationHistogram::Binary* binary = histogram.binary()) {
      return binary->false_bin.class_weights.size() == context.n_classes &&
             binary->true_bin.class_weights.size() == context.n_classes &&
             binary->missing_bin.class_weights.size() == context.n_classes;
    }
    const std::vector<tree::ClassificationHistogramBin>& bins = histogram.numeric()->bins;
    return bins.size() == slots && std::all_of(bins.begin(), bins.end(), [&](const tree::ClassificationHistogramBin& b) {
             return b.class_weights.size() == context.n_classes;
           });
  });
}

// Whether the search takes one child's histograms as its parent's minus its sibling's instead of
// a pass over its rows. Only with unit weights: every count is then an exact integer, so the
// difference is bit for bit the histogram the rows would give, and so is every score read from it.
// When the learner samples so few features that building only the candidates is cheaper, the
// children build theirs from rows as the nodes of the tree do.
bool derives_sibling_histograms(const ClassificationLearnerContext& context) {
  return context.table.has_unit_weights() &&
         !tree::feature_sample_is_cheaper_than_subtraction(context.table, context.options);
}

// Whether the search may hold every node's rows in ascending order. The order of a node's rows
// must then change nothing: with unit weights every count is an exact integer whatever the order
// of its additions, and axis choices are read from those counts alone (an oblique pair's candidates
// come from its rows in their order). Ascending rows read each column front to back, and a set of
// rows has one order whichever path of splits produced it.
bool searches_rows_in_order(const ClassificationLearnerContext& context) {
  return context.table.has_unit_weights() && context.options.split_strategy != core::SplitStrategy::Oblique;
}

// A searched node's two children, each in the order its rows come in when the search keeps them
// ascending.
std::size_t partition_searched_rows(const ClassificationLearnerContext& context, const StandardSplitChoice& choice,
                                    std::span<std::size_t> rows, bool in_order) {
  const BinarySplitChoice* axis = choice.as_axis();
  if (!in_order || axis == nullptr) {
    return tree::partition_rows_for_choice(context.table, choice, rows);
  }
  return tree::partition_rows_for_binary_split_keeping_order(
      context.table, axis->feature_index, axis->threshold_bin,
      axis->missing_direction != tree::MissingBranchDirection::Left, rows);
}

// `ClassificationHistogramBin::is_non_empty`, read in place.
bool holds_weight(const tree::ClassificationHistogramBin& bin) {
  return std::any_of(bin.class_weights.begin(), bin.class_weights.end(), [](double w) { return w > 0.0; });
}

void into_sibling_bin(const tree::ClassificationHistogramBin& parent, tree::ClassificationHistogramBin& child) {
  VELTRANE_CHECK(parent.class_weights.size() == child.class_weights.size(),
                 "sibling histograms hold the same classes as their parent");
  for (std::size_t k = 0; k < child.class_weights.size(); ++k) {
    child.class_weights[k] = parent.class_weights[k] - child.class_weights[k];
  }
}

// child := parent - child, column by column: `tree::subtract_feature_histogram` computed in the
// child's storage, so the parent, which the node's other choices still read, is not copied.
void into_sibling_histograms(const Histograms& parent, Histograms& child) {
  VELTRANE_CHECK(parent.size() == child.size(), "sibling histograms cover the parent's columns");
  for (std::size_t c = 0; c < child.size(); ++c) {
    VELTRANE_CHECK(parent[c].is_binary() == child[c].is_binary(),
                   "internal error: entered unreachable code: histogram shapes must match");
    if (const ClassificationHistogram::Binary* from = parent[c].binary()) {
      auto& to = std::get<ClassificationHistogram::Binary>(child[c].value);
      into_sibling_bin(from->false_bin, to.false_bin);
      into_sibling_bin(from->true_bin, to.true_bin);
      into_sibling_bin(from->missing_bin, to.missing_bin);
      continue;
    }
    const ClassificationHistogram::Numeric& from = *parent[c].numeric();
    auto& to = std::get<ClassificationHistogram::Numeric>(child[c].value);
    VELTRANE_CHECK(from.bins.size() == to.bins.size(), "sibling histograms hold the parent's bins");
    // Only the parent's non-empty bins can differ from zero in either child: counts are exact and
    // never negative, so an empty bin of the parent holds zeros, and so do both children's.
    to.observed_bins.clear();
    for (const std::uint16_t b : from.observed_bins) {
      into_sibling_bin(from.bins[b], to.bins[b]);
      if (holds_weight(to.bins[b])) {
        to.observed_bins.push_back(b);
      }
    }
  }
}

// Histograms the search fills node after node: one set per depth below the node whose choices it
// ranks (a node's set lives while its own children are searched), plus the flat counting tables,
// so that the search's nodes reuse storage instead of allocating every bin anew. A deque keeps a
// level in place while deeper ones are added.
struct SearchScratch {
  std::deque<Histograms> levels;
  std::vector<std::uint32_t> classes;  // class index of each row of the node being counted
  std::vector<std::uint32_t> counts;   // [copy][slot][class]
  // [packed column][class][byte value], all zero between nodes: reading a node's counts out
  // clears them.
  std::vector<std::uint16_t> packed_counts;

  Histograms& level(std::size_t depth) {
    while (levels.size() <= depth) {
      levels.emplace_back();
    }
    return levels[depth];
  }
};

// Scratch storage for the tasks of one search: a task takes a set and hands it back, so sets are
// reused from task to task instead of allocated for each.
class ScratchShelf {
 public:
  std::unique_ptr<SearchScratch> take() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<SearchScratch> scratch = std::move(free_.back());
        free_.pop_back();
        return scratch;
      }
    }
    return std::make_unique<SearchScratch>();
  }
  void give(std::unique_ptr<SearchScratch> scratch) {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(scratch));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<SearchScratch>> free_;
};

// Best scores of the searched nodes, by depth, levels still to look at and path. A node's score
// depends on nothing else in one search, so a hit is the very score the node would get; the full
// key is compared, the hash only finds it. Bounded: beyond `kMemoEntries` entries or about
// `kMemoBytes` bytes nothing more is kept.
class SearchMemo {
 public:
  static constexpr std::size_t kMemoEntries = std::size_t{1} << 18;
  static constexpr std::size_t kMemoBytes = std::size_t{32} << 20;

  struct Key {
    std::size_t depth = 0;
    std::size_t remaining = 0;
    SearchPath path;
    bool operator==(const Key&) const = default;
  };

  std::optional<double> find(const Key& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = scores_.find(key);
    if (found == scores_.end()) {
      return std::nullopt;
    }
    return found->second;
  }
  void keep(Key key, double score) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // An entry's node, its bucket and its path words.
    const std::size_t bytes =
        sizeof(Key) + sizeof(double) + 4 * sizeof(void*) + key.path.size() * sizeof(std::uint64_t);
    if (scores_.size() >= kMemoEntries || bytes_ + bytes > kMemoBytes) {
      return;
    }
    bytes_ += bytes;
    scores_.emplace(std::move(key), score);
  }

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (key.depth * 0xBF58476D1CE4E5B9ULL) ^ (key.remaining << 40);
      for (const std::uint64_t word : key.path) {
        h ^= word + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
        h *= 0x94D049BB133111EBULL;
      }
      return static_cast<std::size_t>(h ^ (h >> 31));
    }
  };
  std::mutex mutex_;
  std::unordered_map<Key, double, KeyHash> scores_;
  std::size_t bytes_ = 0;
};

// What the tasks of one search share: the pool its nodes below the searched node's own choices
// fan out on (null: they run on the calling thread), the scratch shelf, and the memo (null where
// a node's conditions do not fix its rows' order).
struct SearchShared {
  support::Pool* pool = nullptr;
  ScratchShelf shelf;
  SearchMemo* memo = nullptr;
};

// A node's looked-ahead choices fan out on the search's pool only while each has enough rows to
// pay for a task.
constexpr std::size_t kFanOutRows = 1024;

// The rows of a large node go to four interleaved tables of every byte value in turn: a column
// with few values adds to the same count row after row, and each table gets a quarter of those
// dependent additions. A smaller node counts into one table of the column's own slots, checking
// each value: clearing and adding up the four tables would cost more than its rows.
constexpr std::size_t kCountCopies = 4;
constexpr std::size_t kInterleavedRows = 4096;

// One bin's class weights from the counts of the `copies` tables.
void write_counted_bin(const SearchScratch& scratch, std::size_t copies, std::size_t copy_stride, std::size_t slot,
                       std::size_t classes, tree::ClassificationHistogramBin& bin) {
  bin.class_weights.resize(classes);
  for (std::size_t k = 0; k < classes; ++k) {
    std::uint64_t count = 0;
    for (std::size_t copy = 0; copy < copies; ++copy) {
      count += scratch.counts[copy * copy_stride + slot * classes + k];
    }
    bin.class_weights[k] = static_cast<double>(count);
  }
}

// Counts one column stored densely as T, into the four interleaved tables when `interleaved` (each
// then has a slot for every value of a T, so the pass keeps the largest value instead of checking
// each one), else into the first table with each value checked before it is counted.
template <class T>
void count_dense_column(std::span<const T> bins, std::span<const std::size_t> rows, SearchScratch& scratch,
                        std::size_t classes, bool interleaved, std::size_t copy_stride, std::size_t column,
                        std::size_t n_slots) {
  const std::uint32_t* class_of = scratch.classes.data();
  std::uint32_t* counts = scratch.counts.data();
  const std::size_t n = rows.size();
  std::size_t largest = 0;
  VELTRANE_CHECK(!interleaved || copy_stride >= (std::size_t{std::numeric_limits<T>::max()} + 1) * classes,
                 "interleaved tables hold every value of their column");
  std::size_t j = 0;
  if (interleaved) {
    for (; j + kCountCopies <= n; j += kCountCopies) {
      for (std::size_t copy = 0; copy < kCountCopies; ++copy) {
        const std::size_t value = bins[rows[j + copy]];
        largest = std::max(largest, value);
        ++counts[copy * copy_stride + value * classes + class_of[j + copy]];
      }
    }
  }
  for (; j < n; ++j) {
    const std::size_t value = bins[rows[j]];
    VELTRANE_CHECK(value < n_slots, "binned value " + std::to_string(value) + " of column " + std::to_string(column) +
                                        " is outside its " + std::to_string(n_slots) + " histogram bins");
    ++counts[value * classes + class_of[j]];
  }
  VELTRANE_CHECK(largest < n_slots, "binned value " + std::to_string(largest) + " of column " +
                                        std::to_string(column) + " is outside its " + std::to_string(n_slots) +
                                        " histogram bins");
}

// Every packed column's counts over `rows`, in one pass: each row adds one to its class in every
// column's table. The tables of different columns are apart, so a row's additions never wait on
// one another, and the row's bytes sit side by side. 16-bit counts keep the tables of a row's
// columns close together; `rows` holds at most `kPackedChunk` rows, so they cannot overflow.
constexpr std::size_t kPackedChunk = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kPackedPrefetch = 8;

void count_packed_columns(const SearchRowTable& packed, std::span<const std::size_t> rows, std::size_t classes,
                          SearchScratch& scratch) {
  VELTRANE_CHECK(rows.size() <= kPackedChunk, "a packed count covers at most " + std::to_string(kPackedChunk) +
                                                  " rows");
  const std::size_t columns = packed.packed.size();
  const std::size_t column_stride = 256 * classes;
  if (scratch.packed_counts.size() != columns * column_stride) {
    scratch.packed_counts.assign(columns * column_stride, 0);
  }
  std::uint16_t* const counts = scratch.packed_counts.data();
  const std::uint8_t* const bytes = packed.bytes.data();
  const std::size_t width = packed.width;
  // A node's rows lie far apart in a table larger than the caches: each row's bytes are asked for
  // a few rows ahead, so that counting one row overlaps the fetching of the next ones.
  const std::size_t n = rows.size();
  for (std::size_t j = 0; j < n; ++j) {
    if (j + kPackedPrefetch < n) {
      const std::uint8_t* const ahead = bytes + rows[j + kPackedPrefetch] * width;
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + width - 1);
    }
    const std::uint8_t* const cells = bytes + rows[j] * width;
    std::uint16_t* const of_class = counts + std::size_t{cells[0]} * 256;
    for (std::size_t c = 0; c < columns; ++c) {
      ++of_class[c * column_stride + cells[c + 1]];
    }
  }
}

// Adds one bin's counts of a packed column (`counts[k * 256]` for class k) to its class weights,
// or sets them on the first chunk of a node's rows, and clears the counts on the way.
void take_packed_bin(std::uint16_t* counts, std::size_t classes, bool first, tree::ClassificationHistogramBin& bin) {
  if (first && bin.class_weights.size() != classes) {
    bin.class_weights.resize(classes);
  }
  for (std::size_t k = 0; k < classes; ++k) {
    const double count = static_cast<double>(counts[k * 256]);
    bin.class_weights[k] = first ? count : bin.class_weights[k] + count;
    counts[k * 256] = 0;
  }
}

// The histograms of the packed columns over `rows` into `out`, a chunk of rows at a time. `within`
// (optional) holds the histograms of rows that include `rows`: only its non-empty bins can be
// non-empty here, so when `out` already holds a column's histogram of other rows, only its
// non-empty bins are cleared and only those of `within` are read out (counts are exact and never
// negative, so a bin outside both lists holds zeros).
void write_packed_histograms(const ClassificationLearnerContext& context, const SearchRowTable& packed,
                             std::span<const std::size_t> rows, const Histograms* within, SearchScratch& scratch,
                             Histograms& out) {
  const data::TableAccess& table = context.table;
  const std::size_t classes = context.n_classes;
  const std::size_t n_slots = static_cast<std::size_t>(table.numeric_bin_cap()) + 1;
  const bool one_chunk = rows.size() <= kPackedChunk;
  for (std::size_t start = 0; start == 0 || start < rows.size(); start += kPackedChunk) {
    const bool first = start == 0;
    count_packed_columns(packed, rows.subspan(start, std::min(kPackedChunk, rows.size() - start)), classes, scratch);
    for (std::size_t i = 0; i < packed.packed.size(); ++i) {
      const std::size_t column = packed.packed[i];
      std::uint16_t* const counts = scratch.packed_counts.data() + i * 256 * classes;
      if (table.is_binary_binned_feature(column)) {
        if (first && !out[column].is_binary()) {
          out[column].value = ClassificationHistogram::Binary{};
        }
        auto& histogram = std::get<ClassificationHistogram::Binary>(out[column].value);
        take_packed_bin(counts, classes, first, histogram.false_bin);
        take_packed_bin(counts + 1, classes, first, histogram.true_bin);
        take_packed_bin(counts + 2, classes, first, histogram.missing_bin);
        continue;
      }
      if (first && out[column].is_binary()) {
        out[column].value = ClassificationHistogram::Numeric{};
      }
      auto& histogram = std::get<ClassificationHistogram::Numeric>(out[column].value);
      const ClassificationHistogram::Numeric* const outer =
          within != nullptr && column < within->size() ? (*within)[column].numeric() : nullptr;
      if (one_chunk && outer != nullptr && outer->bins.size() == n_slots && histogram.bins.size() == n_slots) {
        for (const std::uint16_t slot : histogram.observed_bins) {
          std::fill(histogram.bins[slot].class_weights.begin(), histogram.bins[slot].class_weights.end(), 0.0);
        }
        histogram.observed_bins.clear();
        for (const std::uint16_t slot : outer->observed_bins) {
          take_packed_bin(counts + slot, classes, true, histogram.bins[slot]);
          if (holds_weight(histogram.bins[slot])) {
            histogram.observed_bins.push_back(slot);
          }
        }
        continue;
      }
      histogram.bins.resize(n_slots);
      for (std::size_t slot = 0; slot < n_slots; ++slot) {
        take_packed_bin(counts + slot, classes, first, histogram.bins[slot]);
      }
      if (rows.size() - start <= kPackedChunk) {
        histogram.observed_bins.clear();
        for (std::size_t slot = 0; slot < n_slots; ++slot) {
          if (holds_weight(histogram.bins[slot])) {
            histogram.observed_bins.push_back(static_cast<std::uint16_t>(slot));
          }
        }
      }
    }
  }
}

// The histograms of every column over `rows` into `out`, exactly as
// `tree::build_feature_histograms_parallel` builds them for unit weights (each bin's entries are
// its rows' counts), reusing the storage `out` already has. Columns the table does not store
// densely for its own rows are built by the shared builder.
void count_search_histograms(const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
                             const Histograms* within, SearchScratch& scratch, Histograms& out) {
  const data::TableAccess& table = context.table;
  const std::size_t classes = context.n_classes;
  const std::size_t columns = tree::histogram_column_count(table);
  const SearchRowTable* packed = context.search_rows;
  if (packed != nullptr) {
    VELTRANE_CHECK(packed->byte_of.size() == columns && packed->bytes.size() == table.n_rows() * packed->width,
                   "the search's row table covers the table's rows and columns");
    VELTRANE_CHECK(std::all_of(rows.begin(), rows.end(), [&](std::size_t row) { return row < table.n_rows(); }),
                   "histogram rows lie inside the table");
  }
  // The class of each row, for the columns counted one by one.
  const bool every_column_packed = packed != nullptr && packed->packed.size() == columns;
  scratch.classes.resize(every_column_packed ? 0 : rows.size());
  std::size_t largest_row = 0;
  for (std::size_t j = 0; j < scratch.classes.size(); ++j) {
    const std::size_t row = rows[j];
    VELTRANE_CHECK(row < context.class_indices.size(), "row " + std::to_string(row) + " has no class index");
    const std::size_t class_index = context.class_indices[row];
    VELTRANE_CHECK(class_index < classes, "class index " + std::to_string(class_index) + " is outside the " +
                                              std::to_string(classes) + " classes");
    scratch.classes[j] = static_cast<std::uint32_t>(class_index);
    largest_row = std::max(largest_row, row);
  }
  VELTRANE_CHECK(largest_row < table.n_rows() || rows.empty(), "histogram row " + std::to_string(largest_row) +
                                                                   " is outside the table of " +
                                                                   std::to_string(table.n_rows()) + " rows");
  out.resize(columns);
  const bool countable = rows.size() <= std::numeric_limits<std::uint32_t>::max();
  for (std::size_t column = 0; column < columns; ++column) {
    if (packed != nullptr && packed->byte_of[column] != 0) {
      continue;
    }
    const data::BinnedColumnStorage storage = data::binned_column_storage(table, column);
    const Layout layout = storage.data.layout;
    const std::size_t stored = layout == Layout::U8 ? storage.data.u8.size() : storage.data.u16.size();
    if (!countable || !storage.positions.empty() || (layout != Layout::U8 && layout != Layout::U16) ||
        (!rows.empty() && largest_row >= stored)) {
      out[column] = tree::build_feature_histogram_for_feature(table, column, rows, context.row_data());
      continue;
    }
    const bool binary = table.is_binary_binned_feature(column);
    // A dense binary column stores 0 (false), 1 (true) and 2 (missing), its three slots.
    const std::size_t n_slots = binary ? 3 : static_cast<std::size_t>(table.numeric_bin_cap()) + 1;
    const bool interleaved = layout == Layout::U8 && rows.size() >= kInterleavedRows;
    const std::size_t copies = interleaved ? kCountCopies : 1;
    const std::size_t copy_stride = (interleaved ? std::max<std::size_t>(n_slots, 256) : n_slots) * classes;
    scratch.counts.assign(copies * copy_stride, 0);
    if (layout == Layout::U8) {
      count_dense_column(storage.data.u8, rows, scratch, classes, interleaved, copy_stride, column, n_slots);
    } else {
      count_dense_column(storage.data.u16, rows, scratch, classes, false, copy_stride, column, n_slots);
    }
    if (binary) {
      if (!out[column].is_binary()) {
        out[column].value = ClassificationHistogram::Binary{};
      }
      auto& histogram = std::get<ClassificationHistogram::Binary>(out[column].value);
      write_counted_bin(scratch, copies, copy_stride, 0, classes, histogram.false_bin);
      write_counted_bin(scratch, copies, copy_stride, 1, classes, histogram.true_bin);
      write_counted_bin(scratch, copies, copy_stride, 2, classes, histogram.missing_bin);
      continue;
    }
    if (out[column].is_binary()) {
      out[column].value = ClassificationHistogram::Numeric{};
    }
    auto& histogram = std::get<ClassificationHistogram::Numeric>(out[column].value);
    histogram.bins.resize(n_slots);
    histogram.observed_bins.clear();
    for (std::size_t slot = 0; slot < n_slots; ++slot) {
      write_counted_bin(scratch, copies, copy_stride, slot, classes, histogram.bins[slot]);
      if (histogram.bins[slot].is_non_empty()) {
        histogram.observed_bins.push_back(static_cast<std::uint16_t>(slot));
      }
    }
  }
  if (packed != nullptr) {
    write_packed_histograms(context, *packed, rows, within, scratch, out);
  }
}

// Whether a node of the lookahead gets a score of its own (else it scores 0).
bool searched_node_may_split(const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
                             std::size_t depth, const RankingLimits& limits) {
  return !rows.empty() && !(limits.limited && limits.remaining == 0) && depth < context.options.max_depth &&
         rows.size() >= context.options.min_samples_split && !rows_share_one_class(rows, context.class_indices);
}

// Where a searched node sits: the search's shared state and the node's path (both null outside a
// search started by `rank_node_split_choices`, the path also where no memo is kept).
struct SearchPlace {
  SearchShared* shared = nullptr;
  const SearchPath* path = nullptr;
};

std::vector<RankedStandardSplitChoice> rank_choices(const ClassificationLearnerContext& context,
                                                    std::span<const std::size_t> rows, std::size_t depth,
                                                    std::vector<StandardSplitChoice> choices,
                                                    const RankingLimits& limits, const Histograms* node_histograms,
                                                    support::Pool* pool, SearchPlace place, SearchScratch* scratch);

// `scoring_pool` scores the node's candidates, `choice_pool` runs its looked-ahead choices.
std::vector<RankedStandardSplitChoice> rank_node_choices(const ClassificationLearnerContext& context,
                                                         std::span<const std::size_t> rows, std::size_t depth,
                                                         std::span<const std::size_t> candidates,
                                                         std::span<const double> node_counts,
                                                         const Histograms& histograms,
                                                         const std::optional<RankingLimits>& limits, bool complete,
                                                         support::Pool* scoring_pool, support::Pool* choice_pool,
                                                         SearchPlace place, SearchScratch* scratch) {
  const Histograms* parent = derives_sibling_histograms(context) && complete ? &histograms : nullptr;
  const auto limits_for = [&](std::size_t count) {
    return limits.has_value() ? *limits : tree::ranking_limits_for_builder(context.options, count);
  };
  const RankingLimits listed = limits_for(0);
  const std::optional<std::size_t> keep =
      context.options.split_strategy == core::SplitStrategy::Oblique
          ? tree::ranked_choice_budget(context.options, listed.limited, listed.top)
          : std::nullopt;
  if (keep.has_value()) {
    tree::KeptChoices<StandardSplitChoice> kept =
        kept_node_standard_split_choices_of(context, rows, candidates, node_counts, histograms, keep, scoring_pool);
    std::vector<StandardSplitChoice> choices = std::move(kept.choices);
    std::vector<RankedStandardSplitChoice> ranked = rank_choices(
        context, rows, depth, std::move(choices), limits_for(kept.full_count), parent, choice_pool, place, scratch);
    if (tree::ranking_reads_only_kept(context.table, context.options.canary_filter, ranked, kept)) {
      return ranked;
    }
  }
  std::vector<StandardSplitChoice> choices =
      node_standard_split_choices_of(context, rows, candidates, node_counts, histograms, scoring_pool);
  const RankingLimits full = limits_for(choices.size());
  return rank_choices(context, rows, depth, std::move(choices), full, parent, choice_pool, place, scratch);
}

// The best score of a node that may split (`searched_node_may_split`), from its histograms of
// every column when the caller has them, else from its rows. Its candidates are scored on the
// calling thread; its looked-ahead choices fan out on the search's pool when it has the rows.
double best_score_of_splittable_node(const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
                                     std::size_t depth, const RankingLimits& limits, const Histograms* histograms,
                                     SearchPlace place, SearchScratch& scratch) {
  const std::vector<double> counts = histograms != nullptr && !histograms->empty() && context.table.has_unit_weights()
                                         ? tree::class_counts_from_histogram(histograms->front(), context.n_classes)
                                         : class_counts(context.table, rows, context.class_indices, context.n_classes);
  Histograms built;
  if (histograms == nullptr) {
    built = tree::build_feature_histograms_parallel(context.table, rows, context.row_data(), nullptr);
    histograms = &built;
  }
  support::Pool* const choice_pool =
      place.shared != nullptr && rows.size() >= kFanOutRows ? place.shared->pool : nullptr;
  const std::vector<RankedStandardSplitChoice> ranked =
      rank_node_choices(context, rows, depth, node_candidate_features(context, rows, depth), counts, *histograms,
                        limits, true, nullptr, choice_pool, place, &scratch);
  return tree::aggregate_beam_non_canary_score(
      context.table, ranked, context.options.canary_filter, limits.beam,
      [](const RankedStandardSplitChoice& c) { return c.ranking; },
      [](const RankedStandardSplitChoice& c) { return c.choice.gain(); },
      [](const RankedStandardSplitChoice& c) { return c.choice.guard_feature(); });
}

double recursive_ranking_score(const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
                               std::size_t depth, const StandardSplitChoice& choice, const RankingLimits& limits,
                               const Histograms* node_histograms, SearchPlace place, SearchScratch& scratch) {
  const double score = choice.gain();
  // A NaN score is not <= 0 and is looked through like any other; it stays NaN.
  if ((limits.limited && limits.remaining < 2) || score <= 0.0 || depth + 1 >= context.options.max_depth) {
    return score;
  }
  std::vector<std::size_t> copy(rows.begin(), rows.end());
  const std::size_t left_count = partition_searched_rows(context, choice, copy, searches_rows_in_order(context));
  RankingLimits deeper = limits;
  deeper.remaining = limits.remaining - 1;
  const std::span<const std::size_t> all(copy);
  const std::span<const std::size_t> left_rows = all.first(left_count);
  const std::span<const std::size_t> right_rows = all.subspan(left_count);
  const bool left_splits = searched_node_may_split(context, left_rows, depth + 1, deeper);
  const bool right_splits = searched_node_may_split(context, right_rows, depth + 1, deeper);
  // The children's places; with a memo, each child that may split looks for its score there first.
  SearchMemo* const memo = place.shared != nullptr && place.path != nullptr && choice.as_axis() != nullptr
                               ? place.shared->memo
                               : nullptr;
  std::optional<SearchMemo::Key> keys[2];
  std::optional<double> known[2];
  const bool splits[2] = {left_splits, right_splits};
  if (memo != nullptr) {
    for (int side = 0; side < 2; ++side) {
      if (splits[side]) {
        keys[side] = SearchMemo::Key{depth + 1, deeper.limited ? deeper.remaining : 0,
                                     child_search_path(context.table, *place.path, *choice.as_axis(), side == 0)};
        known[side] = memo->find(*keys[side]);
      }
    }
  }
  const auto child_place = [&](int side) {
    return SearchPlace{place.shared, keys[side].has_value() ? &keys[side]->path : nullptr};
  };
  const auto remember = [&](int side, double child_score) {
    if (keys[side].has_value()) {
      memo->keep(std::move(*keys[side]), child_score);
      keys[side].reset();
    }
    return child_score;
  };
  double left = known[0].value_or(0.0);
  double right = known[1].value_or(0.0);
  const bool left_needed = left_splits && !known[0].has_value();
  const bool right_needed = right_splits && !known[1].has_value();
  if (node_histograms == nullptr) {
    if (left_needed) {
      left = remember(0, best_score_of_splittable_node(context, left_rows, depth + 1, deeper, nullptr, child_place(0),
                                                       scratch));
    }
    if (right_needed) {
      right = remember(1, best_score_of_splittable_node(context, right_rows, depth + 1, deeper, nullptr,
                                                        child_place(1), scratch));
    }
    return score + limits.weight * (left + right);
  }
  // Counts are exact from here on (see `derives_sibling_histograms`). The smaller child (the left
  // one on equal sizes) is counted from its rows; when its sibling splits, the same histograms
  // then become the sibling's. A child that cannot split, or whose score is known, reads no
  // histogram.
  Histograms& histograms = scratch.level(depth + 1);
  const bool left_smaller = left_rows.size() <= right_rows.size();
  const int smaller_side = left_smaller ? 0 : 1;
  const int larger_side = 1 - smaller_side;
  const std::span<const std::size_t> smaller = left_smaller ? left_rows : right_rows;
  const std::span<const std::size_t> larger = left_smaller ? right_rows : left_rows;
  const bool smaller_needed = left_smaller ? left_needed : right_needed;
  const bool larger_needed = left_smaller ? right_needed : left_needed;
  double* const smaller_score = left_smaller ? &left : &right;
  double* const larger_score = left_smaller ? &right : &left;
  if (smaller_needed || larger_needed) {
    count_search_histograms(context, smaller, node_histograms, scratch, histograms);
  }
  if (smaller_needed) {
    *smaller_score = remember(smaller_side, best_score_of_splittable_node(context, smaller, depth + 1, deeper,
                                                                          &histograms, child_place(smaller_side),
                                                                          scratch));
  }
  if (larger_needed) {
    into_sibling_histograms(*node_histograms, histograms);
    *larger_score = remember(larger_side, best_score_of_splittable_node(context, larger, depth + 1, deeper,
                                                                        &histograms, child_place(larger_side),
                                                                        scratch));
  }
  return score + limits.weight * (left + right);
}

std::vector<RankedStandardSplitChoice> rank_choices(const ClassificationLearnerContext& context,
                                                    std::span<const std::size_t> rows, std::size_t depth,
                                                    std::vector<StandardSplitChoice> choices,
                                                    const RankingLimits& limits, const Histograms* node_histograms,
                                                    support::Pool* pool, SearchPlace place, SearchScratch* scratch) {
  std::vector<double> rankings(choices.size());
  for (std::size_t i = 0; i < choices.size(); ++i) {
    rankings[i] = choices[i].gain();
  }
  const std::vector<std::size_t> order = tree::rank_positions_by_score(rankings, limits.top);
  const std::size_t looked_at = std::min(limits.top, order.size());
  // Each lookahead reads only its arguments, partitions its own copy of the rows and fills its own
  // histograms, and a memo only ever holds the score a node would get, so the rankings are the
  // same on any number of threads. A level whose choices do not look below it runs serially.
  const bool looks_below = !(limits.limited && limits.remaining < 2) && depth + 1 < context.options.max_depth;
  support::Pool* const on = looked_at >= 2 && looks_below ? pool : nullptr;
  const std::vector<double> looked_ahead = support::parallel_map(on, looked_at, [&](std::size_t i) {
    const StandardSplitChoice& choice = choices[order[i]];
    if (on == nullptr && scratch != nullptr) {
      return recursive_ranking_score(context, rows, depth, choice, limits, node_histograms, place, *scratch);
    }
    // Tasks that may run at the same time each fill their own histograms.
    if (place.shared == nullptr) {
      SearchScratch own;
      return recursive_ranking_score(context, rows, depth, choice, limits, node_histograms, place, own);
    }
    std::unique_ptr<SearchScratch> own = place.shared->shelf.take();
    const double ranking = recursive_ranking_score(context, rows, depth, choice, limits, node_histograms, place, *own);
    place.shared->shelf.give(std::move(own));
    return ranking;
  });
  for (std::size_t i = 0; i < looked_at; ++i) {
    rankings[order[i]] = looked_ahead[i];
  }
  std::vector<RankedStandardSplitChoice> ranked;
  ranked.reserve(choices.size());
  for (std::size_t i = 0; i < choices.size(); ++i) {
    ranked.push_back({std::move(choices[i]), rankings[i]});
  }
  return ranked;
}

}  // namespace

std::optional<SearchRowTable> search_row_table(const ClassificationLearnerContext& context) {
  const data::TableAccess& table = context.table;
  const tree::DecisionTreeOptions& options = context.options;
  const RankingLimits limits = tree::ranking_limits_for_builder(options, 0);
  const bool searches_below = (!limits.limited || limits.remaining >= 2) && options.max_depth >= 2;
  const bool node_tree = context.tree_type == core::TreeType::Cart || context.tree_type == core::TreeType::Randomized;
  const std::size_t n = table.n_rows();
  if (!searches_below || !node_tree || !derives_sibling_histograms(context) || context.n_classes == 0 ||
      context.n_classes > 256 || n > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  SearchRowTable packed;
  const std::size_t columns = tree::histogram_column_count(table);
  packed.byte_of.assign(columns, 0);
  std::vector<data::BinnedColumnStorage> storages;
  for (std::size_t column = 0; column < columns; ++column) {
    data::BinnedColumnStorage storage = data::binned_column_storage(table, column);
    const std::size_t stored = storage.data.layout == Layout::U8 ? storage.data.u8.size() : 0;
    const bool covered = storage.positions.empty() ? stored >= n : storage.positions.size() == n;
    if (storage.data.layout != Layout::U8 || !covered) {
      continue;
    }
    packed.packed.push_back(column);
    packed.byte_of[column] = packed.packed.size();
    storages.push_back(storage);
  }
  if (packed.packed.empty()) {
    return std::nullopt;
  }
  packed.width = packed.packed.size() + 1;
  packed.bytes.resize(n * packed.width);
  for (std::size_t row = 0; row < n; ++row) {
    const std::size_t class_index = context.class_indices[row];
    VELTRANE_CHECK(class_index < context.n_classes, "class index " + std::to_string(class_index) +
                                                        " is outside the " + std::to_string(context.n_classes) +
                                                        " classes");
    packed.bytes[row * packed.width] = static_cast<std::uint8_t>(class_index);
  }
  for (std::size_t i = 0; i < packed.packed.size(); ++i) {
    const std::size_t column = packed.packed[i];
    // A dense binary column stores 0 (false), 1 (true) and 2 (missing), its three slots.
    const std::size_t n_slots =
        table.is_binary_binned_feature(column) ? 3 : static_cast<std::size_t>(table.numeric_bin_cap()) + 1;
    const data::BinnedColumnStorage& storage = storages[i];
    std::uint8_t* out = packed.bytes.data() + i + 1;
    data::visit_positions(storage, [&](auto position) {
      for (std::size_t row = 0; row < n; ++row) {
        const std::uint8_t value = storage.data.u8[position(row)];
        VELTRANE_CHECK(value < n_slots, "binned value " + std::to_string(value) + " of column " +
                                            std::to_string(column) + " is outside its " + std::to_string(n_slots) +
                                            " histogram bins");
        out[row * packed.width] = value;
      }
    });
  }
  return packed;
}

std::vector<RankedStandardSplitChoice> rank_node_split_choices(const ClassificationLearnerContext& context,
                                                               std::span<const std::size_t> rows, std::size_t depth,
                                                               std::span<const std::size_t> candidates,
                                                               std::span<const double> node_counts,
                                                               const std::vector<ClassificationHistogram>& histograms,
                                                               const std::optional<RankingLimits>& limits,
                                                               support::Pool* pool) {
  // Children derive their histograms from the node's only when those cover every column.
  const bool complete = covers_every_column(context, histograms);
  // Ordering the rows pays only where the search goes below this node; a greedy node would sort
  // its rows for nothing.
  const RankingLimits looked = limits.has_value() ? *limits : tree::ranking_limits_for_builder(context.options, 0);
  const bool searches_below = (!looked.limited || looked.remaining >= 2) && depth + 1 < context.options.max_depth;
  // Below the node's own choices the search fans out on the same pool; with rows kept ascending, a
  // memo finds nodes that other orders of the same splits reach.
  SearchShared shared;
  shared.pool = pool;
  SearchMemo memo;
  const bool in_order = searches_below && searches_rows_in_order(context);
  shared.memo = in_order ? &memo : nullptr;
  const SearchPath root;
  const SearchPlace place{&shared, shared.memo != nullptr ? &root : nullptr};
  std::vector<RankedStandardSplitChoice> ranked;
  if (in_order && !std::is_sorted(rows.begin(), rows.end())) {
    std::vector<std::size_t> ascending(rows.begin(), rows.end());
    std::sort(ascending.begin(), ascending.end());
    ranked = rank_node_choices(context, ascending, depth, candidates, node_counts, histograms, limits, complete, pool,
                               pool, place, nullptr);
  } else {
    ranked = rank_node_choices(context, rows, depth, candidates, node_counts, histograms, limits, complete, pool,
                               pool, place, nullptr);
  }
  return ranked;
}

std::vector<RankedStandardSplitChoice> rank_standard_split_choices_with_limits(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows, std::size_t depth,
    std::vector<StandardSplitChoice> choices, const RankingLimits& limits) {
  return rank_choices(context, rows, depth, std::move(choices), limits, nullptr, nullptr, {}, nullptr);
}

double standard_split_recursive_ranking_score(const ClassificationLearnerContext& context,
                                              std::span<const std::size_t> rows, std::size_t depth,
                                              const StandardSplitChoice& choice, const RankingLimits& limits) {
  SearchScratch scratch;
  return recursive_ranking_score(context, rows, depth, choice, limits, nullptr, {}, scratch);
}

double best_standard_split_recursive_score(const ClassificationLearnerContext& context,
                                           std::span<const std::size_t> rows, std::size_t depth,
                                           const RankingLimits& limits) {
  if (!searched_node_may_split(context, rows, depth, limits)) {
    return 0.0;
  }
  SearchScratch scratch;
  return best_score_of_splittable_node(context, rows, depth, limits, nullptr, {}, scratch);
}

}  // namespace veltrane::classifier
