#include "core/runtime/batch_prediction.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/runtime/row_prediction.h"
#include "support/check.h"
#include "support/cpu_isa.h"
#include "support/overloaded.h"
#include "support/pool.h"

namespace veltrane::runtime {

using input::ColumnMajorBinnedMatrix;
using input::CompactBinnedColumn;
using input::PredictError;

namespace {

// Buffers one chunk reuses across the trees it evaluates.
struct ChunkScratch {
  std::vector<std::uint32_t> rows;
  struct Range {
    std::size_t entry;
    std::uint32_t lo;
    std::uint32_t hi;
  };
  std::vector<Range> stack;
  std::vector<std::vector<double>> member_values;  // one buffer per ensemble nesting level
  std::vector<std::uint32_t> stops;  // where each row of the chunk stops in a classification tree
  std::vector<double> chunk_values;     // a chunk's raw scores on their way to its probability rows
  std::vector<double> probability_rows;  // a chunk's probability rows on their way to its labels
  std::vector<double> level_entries;     // the flat entries the level kernel stops rows at, as doubles
  // Per matrix column, for the current chunk: the missing bin last looked for (-1: none yet) and
  // whether the chunk's rows hold it.
  std::vector<std::int32_t> scanned_bin;
  std::vector<std::uint8_t> holds_scanned_bin;

  void start_chunk(std::size_t columns) { scanned_bin.assign(columns, -1); holds_scanned_bin.assign(columns, 0); }
};

// Calls f with the column's bins from matrix row `start` on, as a pointer of its own width.
template <class F>
void with_column(const ColumnMajorBinnedMatrix& matrix, std::size_t feature, std::size_t start, std::size_t count,
                 F&& f) {
  VELTRANE_CHECK(feature < matrix.columns.size(), "feature index outside the bin matrix");
  std::visit(
      [&](const auto& column) {
        VELTRANE_CHECK(start + count <= column.bins.size(), "matrix row outside the column");
        f(column.bins.data() + start);
      },
      matrix.columns[feature].value);
}

// The tree-at-a-time kernel. Each range of the chunk's row positions sits at one entry; a split
// partitions its range in place so that the rows of the adjacent child come first, and the two
// halves continue at their entries. Every entry is read once per chunk. Rows whose bin is the
// split's missing bin follow its routing: they stop with its value, or continue on the side its
// missing jump names. Entries only move forward, so the loop ends on any list.
void binary_regressor_chunk(std::span<const OptimizedBinaryRegressorNode> nodes,
                            const ColumnMajorBinnedMatrix& matrix, std::size_t start, std::span<double> output,
                            ChunkScratch& scratch) {
  const std::size_t count = output.size();
  if (count == 0) {
    return;
  }
  VELTRANE_CHECK(count <= UINT32_MAX, "chunk longer than its row positions hold");
  std::vector<std::uint32_t>& rows = scratch.rows;
  rows.resize(count);
  std::iota(rows.begin(), rows.end(), std::uint32_t{0});
  auto& stack = scratch.stack;
  stack.clear();
  stack.push_back({0, 0, static_cast<std::uint32_t>(count)});
  while (!stack.empty()) {
    const ChunkScratch::Range range = stack.back();
    stack.pop_back();
    VELTRANE_CHECK(range.entry < nodes.size(), "flat node index outside the node list");
    const OptimizedBinaryRegressorNode& node = nodes[range.entry];
    if (const auto* leaf = std::get_if<OptimizedBinaryRegressorNode::Leaf>(&node.value)) {
      for (std::uint32_t h = range.lo; h < range.hi; ++h) {
        output[rows[h]] = leaf->value;
      }
      continue;
    }
    const auto* branch = std::get_if<OptimizedBinaryRegressorNode::Branch>(&node.value);
    VELTRANE_CHECK(branch != nullptr,
                   "internal error: entered unreachable code: oblique regressor nodes should use rowwise prediction");
    const std::size_t next = range.entry + 1;
    VELTRANE_CHECK(branch->jump_index > range.entry, "a jump leads forward in the node list");
    std::uint32_t lo = range.lo;
    std::uint32_t split = range.hi;
    with_column(matrix, branch->feature_index, start, count, [&](const auto* bins) {
      const std::uint16_t threshold = branch->threshold_bin;
      const bool jump_if_greater = branch->jump_if_greater;
      if (!branch->missing_bin.has_value() ||
          (!branch->missing_value.has_value() && !branch->missing_jump_index.has_value())) {
        std::uint32_t h = lo;
        while (h < split) {
          const std::uint32_t q = rows[h];
          if ((bins[q] > threshold) == jump_if_greater) {
            std::swap(rows[h], rows[split - 1]);
            --split;
          } else {
            ++h;
          }
        }
        return;
      }
      const std::uint16_t missing = *branch->missing_bin;
      if (branch->missing_value.has_value()) {
        const double stop = *branch->missing_value;
        for (std::uint32_t h = lo; h < split; ++h) {
          const std::uint32_t q = rows[h];
          if (bins[q] == missing) {
            output[q] = stop;
            std::swap(rows[h], rows[lo]);
            ++lo;
          }
        }
      }
      const bool missing_to_jump =
          branch->missing_jump_index.has_value() && *branch->missing_jump_index != next;
      std::uint32_t h = lo;
      while (h < split) {
        const std::uint32_t q = rows[h];
        const auto bin = bins[q];
        const bool to_jump = bin == missing ? missing_to_jump : (bin > threshold) == jump_if_greater;
        if (to_jump) {
          std::swap(rows[h], rows[split - 1]);
          --split;
        } else {
          ++h;
        }
      }
    });
    if (branch->jump_index == next) {
      if (lo < range.hi) {
        stack.push_back({next, lo, range.hi});
      }
      continue;
    }
    if (split < range.hi) {
      stack.push_back({branch->jump_index, split, range.hi});
    }
    if (lo < split) {
      stack.push_back({next, lo, split});
    }
  }
}

// A shallow flat tree over byte columns, recompiled for the block walk: every entry names its
// successor for a greater bin, for a lesser-or-equal bin and for the missing bin, and a leaf names
// itself for all three, so a row that reaches a leaf stays there. A missing bin that stops a row
// leads to an extra leaf holding the stop value. Built once per prediction call.
struct BlockTree {
  struct Node {
    const std::uint8_t* column = nullptr;  // the bins of the tested feature from matrix row 0
    std::int32_t missing_bin = -1;  // -1: missing values take the ordinary test
    std::uint16_t threshold = std::numeric_limits<std::uint16_t>::max();
    std::uint32_t next_greater = 0;
    std::uint32_t next_lesser = 0;
    std::uint32_t next_missing = 0;
  };
  std::vector<Node> nodes;
  std::vector<double> values;        // what a row stopping at each entry gets (see leaf_value; 0 for branches)
  std::vector<std::uint32_t> stops;  // the flat entry whose result each entry gives
  std::size_t depth = 0;
  bool reads_missing_bins = false;  // some entry routes its missing bin apart from the ordinary test
};

// Deeper trees take the partitioning kernel, whose work does not grow with the longest path.
constexpr std::size_t kMaxBlockDepth = 48;

// Whether a split's missing bin stops the row with the split's own result.
bool stops_missing(const OptimizedBinaryRegressorNode::Branch& branch) { return branch.missing_value.has_value(); }
bool stops_missing(const OptimizedBinaryClassifierNode::Branch& branch) {
  return branch.missing_probabilities.has_value();
}
// What the block and level forms give a row that stops at `entry`: a regression tree's value, a
// classification tree's entry itself (exact in a double), whose probabilities and class are read
// afterwards.
double leaf_value(const OptimizedBinaryRegressorNode::Leaf& leaf, std::size_t) { return leaf.value; }
double leaf_value(const OptimizedBinaryClassifierNode::Leaf&, std::size_t entry) { return static_cast<double>(entry); }
double stop_value(const OptimizedBinaryRegressorNode::Branch& branch, std::size_t) { return *branch.missing_value; }
double stop_value(const OptimizedBinaryClassifierNode::Branch&, std::size_t entry) {
  return static_cast<double>(entry);
}

// None when the tree reads a column wider than a byte, is deeper than kMaxBlockDepth, or breaks
// the flat-list invariants (the partitioning kernel or the row walk then stops on it).
template <class Node>
std::optional<BlockTree> block_tree(std::span<const Node> nodes, const ColumnMajorBinnedMatrix& matrix) {
  const std::size_t n = nodes.size();
  if (n == 0 || n >= UINT32_MAX / 2) {
    return std::nullopt;
  }
  BlockTree tree;
  // Leaves read a column too (their result is themselves whatever the bin): any byte column will do.
  const std::uint8_t* any_column = nullptr;
  for (const CompactBinnedColumn& column : matrix.columns) {
    if (const auto* bytes = std::get_if<CompactBinnedColumn::U8>(&column.value)) {
      VELTRANE_CHECK(bytes->bins.size() >= matrix.n_rows, "matrix row outside the column");
      any_column = bytes->bins.data();
      break;
    }
  }
  tree.nodes.resize(n);
  tree.values.assign(n, 0.0);
  tree.stops.resize(n);
  std::iota(tree.stops.begin(), tree.stops.end(), std::uint32_t{0});
  std::vector<std::size_t> depth(n, 0);
  const auto reach = [&](std::size_t from, std::size_t to) {
    depth[to] = std::max(depth[to], depth[from] + 1);
    tree.depth = std::max(tree.depth, depth[to]);
  };
  for (std::size_t i = 0; i < n; ++i) {
    // Filled in apart and stored last: stop leaves are appended to the list meanwhile.
    BlockTree::Node out;
    const auto self = static_cast<std::uint32_t>(i);
    out.next_greater = out.next_lesser = out.next_missing = self;
    out.column = any_column;
    if (const auto* leaf = std::get_if<typename Node::Leaf>(&nodes[i].value)) {
      tree.nodes[i] = out;
      tree.values[i] = leaf_value(*leaf, i);
      continue;
    }
    const auto* branch = std::get_if<typename Node::Branch>(&nodes[i].value);
    if (branch == nullptr || branch->jump_index <= i || branch->jump_index >= n ||
        branch->feature_index >= matrix.columns.size() || !matrix.columns[branch->feature_index].is_u8()) {
      return std::nullopt;
    }
    const auto& bytes = std::get<CompactBinnedColumn::U8>(matrix.columns[branch->feature_index].value);
    VELTRANE_CHECK(bytes.bins.size() >= matrix.n_rows, "matrix row outside the column");
    out.column = bytes.bins.data();
    out.threshold = branch->threshold_bin;
    const auto next = static_cast<std::uint32_t>(i + 1);
    const auto jump = static_cast<std::uint32_t>(branch->jump_index);
    out.next_greater = branch->jump_if_greater ? jump : next;
    out.next_lesser = branch->jump_if_greater ? next : jump;
    reach(i, next);
    reach(i, jump);
    if (branch->missing_bin.has_value()) {
      if (stops_missing(*branch)) {
        out.missing_bin = *branch->missing_bin;
        out.next_missing = static_cast<std::uint32_t>(tree.nodes.size());
        BlockTree::Node stop;
        stop.column = any_column;
        stop.next_greater = stop.next_lesser = stop.next_missing = out.next_missing;
        tree.nodes.push_back(stop);
        tree.values.push_back(stop_value(*branch, i));
        tree.stops.push_back(self);
        tree.depth = std::max(tree.depth, depth[i] + 1);
      } else if (branch->missing_jump_index.has_value()) {
        const std::size_t target = *branch->missing_jump_index;
        if (target <= i || target >= n) {
          return std::nullopt;
        }
        out.missing_bin = *branch->missing_bin;
        out.next_missing = static_cast<std::uint32_t>(target);
        reach(i, target);
      }
    }
    // A missing bin that the ordinary test already sends where its routing does needs no check.
    if (out.missing_bin >= 0) {
      const std::uint32_t ordinary = out.missing_bin > out.threshold ? out.next_greater : out.next_lesser;
      if (ordinary == out.next_missing) {
        out.missing_bin = -1;
      } else {
        tree.reads_missing_bins = true;
      }
    }
    tree.nodes[i] = out;
    if (tree.depth > kMaxBlockDepth) {
      return std::nullopt;
    }
  }
  if (tree.depth > 0 && any_column == nullptr) {
    return std::nullopt;
  }
  return tree;
}

// Rows walk the tree in blocks, one level per step for all rows of the block at once: the rows
// are independent, so their loads overlap instead of each row waiting on its own chain of node
// and bin reads, and the next entry is chosen by comparison rather than by a branch.
constexpr std::size_t kWalkBlock = 32;

// `rows` rows from matrix row `row0`; the loop bound is a constant for whole blocks, so the
// compiler unrolls it, and trees whose missing bins all follow the ordinary test skip that check.
// Each row gets its leaf's value, or (for a classification tree) the flat entry it stops at.
template <bool kWholeBlock, bool kMissingChecks, class Out>
void block_walk_rows(const BlockTree& tree, std::size_t row0, std::size_t rows, Out* output) {
  const std::size_t n = kWholeBlock ? kWalkBlock : rows;
  const BlockTree::Node* nodes = tree.nodes.data();
  std::uint32_t at[kWalkBlock] = {};
  for (std::size_t step = 0; step < tree.depth; ++step) {
    for (std::size_t k = 0; k < n; ++k) {
      const BlockTree::Node& node = nodes[at[k]];
      const std::uint8_t bin = node.column[row0 + k];
      const std::uint32_t ordinary = bin > node.threshold ? node.next_greater : node.next_lesser;
      if constexpr (kMissingChecks) {
        at[k] = static_cast<std::int32_t>(bin) == node.missing_bin ? node.next_missing : ordinary;
      } else {
        at[k] = ordinary;
      }
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    if constexpr (std::is_same_v<Out, double>) {
      output[k] = tree.values[at[k]];
    } else {
      output[k] = tree.stops[at[k]];
    }
  }
}

template <bool kMissingChecks, class Out>
void block_walk_chunk(const BlockTree& tree, std::size_t start, std::span<Out> output) {
  const std::size_t count = output.size();
  std::size_t first = 0;
  for (; first + kWalkBlock <= count; first += kWalkBlock) {
    block_walk_rows<true, kMissingChecks>(tree, start + first, kWalkBlock, output.data() + first);
  }
  if (first < count) {
    block_walk_rows<false, kMissingChecks>(tree, start + first, count - first, output.data() + first);
  }
}

template <class Out>
void block_walk(const BlockTree& tree, std::size_t start, std::span<Out> output) {
  if (tree.reads_missing_bins) {
    block_walk_chunk<true>(tree, start, output);
  } else {
    block_walk_chunk<false>(tree, start, output);
  }
}

// A flat tree of depth at most 8 over byte columns, laid out as a complete binary tree
// level by level (position i has its children at 2i + 1 and 2i + 2) for the level-synchronous
// kernel. A leaf above the last level becomes a chain of positions without a test (every row goes
// to the lesser side) down to the last level, where its value sits; positions below such a chain's
// greater side are never reached. Built once per prediction call.
struct LevelTree {
  enum class Missing : std::uint8_t { Ordinary, Lesser, Greater, Stop };
  struct Node {
    const std::uint8_t* column = nullptr;  // null: no test, every row takes the lesser side
    std::size_t column_index = 0;
    std::uint8_t threshold = 0;
    Missing missing = Missing::Ordinary;  // what a row whose bin is `missing_bin` does here
    std::uint8_t missing_bin = 0;
    double stop_value = 0.0;
  };
  std::size_t depth = 0;
  std::vector<Node> nodes;     // 2^depth - 1 positions
  std::vector<double> leaves;  // 2^depth values
  // (column, missing bin) of the positions whose missing bin leaves the ordinary test; a chunk
  // whose columns hold none of these bins needs no missing-value check.
  std::vector<std::pair<std::size_t, std::uint8_t>> missing_reads;
};

constexpr std::size_t kMaxLevelDepth = 8;

// None when the tree is deeper than kMaxLevelDepth, reads a column wider than a byte, has a
// two-feature test, or breaks the flat-list invariants.
template <class Node>
std::optional<LevelTree> level_tree(std::span<const Node> nodes, const ColumnMajorBinnedMatrix& matrix) {
  const std::size_t n = nodes.size();
  if (n == 0) {
    return std::nullopt;
  }
  // The depth first: positions of the complete layout are only known once it is.
  struct Visit {
    std::size_t entry;
    std::size_t position;
    std::size_t depth;
  };
  std::vector<Visit> pending{{0, 0, 0}};
  std::size_t depth = 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const Visit visit = pending[i];
    if (visit.entry >= n || visit.depth > kMaxLevelDepth) {
      return std::nullopt;
    }
    depth = std::max(depth, visit.depth);
    if (const auto* branch = std::get_if<typename Node::Branch>(&nodes[visit.entry].value)) {
      if (branch->jump_index <= visit.entry) {
        return std::nullopt;
      }
      pending.push_back({visit.entry + 1, 0, visit.depth + 1});
      pending.push_back({branch->jump_index, 0, visit.depth + 1});
    } else if (!std::holds_alternative<typename Node::Leaf>(nodes[visit.entry].value)) {
      return std::nullopt;
    }
  }
  LevelTree tree;
  tree.depth = depth;
  const std::size_t leaf_base = (std::size_t{1} << depth) - 1;
  tree.nodes.resize(leaf_base);
  tree.leaves.assign(std::size_t{1} << depth, 0.0);
  pending.assign({{0, 0, 0}});
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const Visit visit = pending[i];
    if (const auto* leaf = std::get_if<typename Node::Leaf>(&nodes[visit.entry].value)) {
      if (visit.position >= leaf_base) {
        tree.leaves[visit.position - leaf_base] = leaf_value(*leaf, visit.entry);
      } else {
        pending.push_back({visit.entry, 2 * visit.position + 1, visit.depth + 1});
      }
      continue;
    }
    const auto& branch = std::get<typename Node::Branch>(nodes[visit.entry].value);
    if (branch.feature_index >= matrix.columns.size() || !matrix.columns[branch.feature_index].is_u8()) {
      return std::nullopt;
    }
    const auto& bytes = std::get<CompactBinnedColumn::U8>(matrix.columns[branch.feature_index].value);
    VELTRANE_CHECK(bytes.bins.size() >= matrix.n_rows, "matrix row outside the column");
    LevelTree::Node& node = tree.nodes[visit.position];
    node.column = bytes.bins.data();
    node.column_index = branch.feature_index;
    // Byte bins are at most 255, so a larger threshold sends every row to the lesser side, as 255 does.
    node.threshold = static_cast<std::uint8_t>(std::min<std::uint16_t>(branch.threshold_bin, 255));
    const std::size_t next = visit.entry + 1;
    const std::size_t lesser = branch.jump_if_greater ? next : branch.jump_index;
    const std::size_t greater = branch.jump_if_greater ? branch.jump_index : next;
    // A missing bin above 255 never equals a byte bin: such rows take the ordinary test.
    if (branch.missing_bin.has_value() && *branch.missing_bin <= 255) {
      node.missing_bin = static_cast<std::uint8_t>(*branch.missing_bin);
      const bool ordinary_greater = node.missing_bin > node.threshold;
      if (stops_missing(branch)) {
        node.missing = LevelTree::Missing::Stop;
        node.stop_value = stop_value(branch, visit.entry);
      } else if (branch.missing_jump_index.has_value()) {
        const std::size_t target = *branch.missing_jump_index;
        if (target != lesser && target != greater) {
          return std::nullopt;
        }
        const bool to_greater = target == greater;
        if (to_greater != ordinary_greater) {
          node.missing = to_greater ? LevelTree::Missing::Greater : LevelTree::Missing::Lesser;
        }
      }
      if (node.missing != LevelTree::Missing::Ordinary) {
        const std::pair<std::size_t, std::uint8_t> read{node.column_index, node.missing_bin};
        if (std::ranges::find(tree.missing_reads, read) == tree.missing_reads.end()) {
          tree.missing_reads.push_back(read);
        }
      }
    }
    pending.push_back({lesser, 2 * visit.position + 1, visit.depth + 1});
    pending.push_back({greater, 2 * visit.position + 2, visit.depth + 1});
  }
  return tree;
}

// Whether any row of the chunk holds a bin that leaves the ordinary test somewhere in the tree.
bool chunk_reads_missing_bins(const LevelTree& tree, std::size_t start, std::size_t count, ChunkScratch& scratch,
                              std::size_t columns) {
  if (scratch.scanned_bin.size() != columns) {
    scratch.start_chunk(columns);
  }
  for (const auto& [column, bin] : tree.missing_reads) {
    if (scratch.scanned_bin[column] != bin) {
      scratch.scanned_bin[column] = bin;
      scratch.holds_scanned_bin[column] = 0;
      for (const LevelTree::Node& node : tree.nodes) {
        if (node.column != nullptr && node.column_index == column) {
          const std::uint8_t* first = node.column + start;
          scratch.holds_scanned_bin[column] = std::find(first, first + count, bin) != first + count ? 1 : 0;
          break;
        }
      }
    }
    if (scratch.holds_scanned_bin[column] != 0) {
      return true;
    }
  }
  return false;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VELTRANE_LEVEL_KERNEL 1
// GCC 12 reports the deliberately undefined pass-through register of some AVX-512 intrinsics
// (zero-extension, gathers) as maybe uninitialized once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The register operations below are inlined into the kernel of their instruction set, whose target
// enables them; GCC warns of the vector ABI of calls between them that are never made.
#pragma GCC diagnostic ignored "-Wpsabi"

// How a walk's result joins the chunk's output: written, added (a further forest member: value +
// running value), or weighted and added (a boosting stage: weight x value, rounded, + running value).
enum class Combine : std::uint8_t { Write, Add, WeightedAdd };

// The level kernel's operations on the bytes of 64 rows (`Bytes`), on sets of those rows (`Rows`,
// which `bits` turns into one bit per row, row 0 lowest) and on a group of `kGroup` rows' doubles.
// Rows past the end of the chunk hold bin 0 and are never written.

// AVX-512: one register of 64 bytes, and masks for sets of rows.
struct Avx512Rows {
  using Bytes = __m512i;
  using Rows = __mmask64;
  using Doubles = __m512d;
  static constexpr std::size_t kGroup = 8;
  static constexpr std::size_t kRegisterLeaves = 32;  // leaf values held in registers

  [[gnu::target("avx512f,avx512bw")]] static Doubles load_group(const double* values) {
    return _mm512_loadu_pd(values);
  }

  [[gnu::target("avx512f,avx512bw")]] static Bytes zero() { return _mm512_setzero_si512(); }
  [[gnu::target("avx512f,avx512bw")]] static Rows none() { return 0; }
  [[gnu::target("avx512f,avx512bw")]] static Bytes load(const std::uint8_t* bins, std::size_t rows) {
    return _mm512_maskz_loadu_epi8(row_mask(rows), bins);
  }
  [[gnu::target("avx512f,avx512bw")]] static Rows equal(Bytes bins, std::uint8_t value) {
    return _mm512_cmpeq_epi8_mask(bins, _mm512_set1_epi8(static_cast<char>(value)));
  }
  [[gnu::target("avx512f,avx512bw")]] static Rows greater(Bytes bins, std::uint8_t threshold) {
    return _mm512_cmpgt_epu8_mask(bins, _mm512_set1_epi8(static_cast<char>(threshold)));
  }
  static Rows both(Rows a, Rows b) { return a & b; }
  static Rows either(Rows a, Rows b) { return a | b; }
  static Rows but_not(Rows a, Rows b) { return a & ~b; }
  static std::uint64_t bits(Rows rows) { return rows; }
  // Each row to the child on its side: 2 at + 1 on the greater side, 2 at on the lesser.
  [[gnu::target("avx512f,avx512bw")]] static Bytes descend(Bytes at, Rows greater_side) {
    at = _mm512_add_epi8(at, at);
    return _mm512_mask_add_epi8(at, greater_side, at, _mm512_set1_epi8(1));
  }
  [[gnu::target("avx512f,avx512bw")]] static void store(std::uint8_t* out, Bytes at) { _mm512_store_si512(out, at); }
  static __mmask64 row_mask(std::size_t rows) { return rows == 64 ? ~__mmask64{0} : ((__mmask64{1} << rows) - 1); }

  // Rows [0, min(kGroup, rows)) of a group: their leaves' values (from registers for at most 32
  // leaves, else gathered), a stopped row's value in place of its leaf's, joined to `out`.
  template <bool kMissingChecks, Combine kCombine>
  [[gnu::target("avx512f,avx512bw")]] static void join(const Doubles* table, const double* leaves,
                                                       std::size_t leaf_count, const std::uint8_t* leaf_of,
                                                       std::size_t rows, std::uint64_t stopped,
                                                       const double* stop_values, double* out,
                                                       [[maybe_unused]] double weight) {
    const auto lanes = static_cast<__mmask8>(row_mask(std::min(rows, kGroup)));
    const __m512i index = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(leaf_of)));
    __m512d values;
    if (leaf_count <= 16) {
      values = _mm512_permutex2var_pd(table[0], index, table[1]);
    } else if (leaf_count <= 32) {
      const __m512d low = _mm512_permutex2var_pd(table[0], index, table[1]);
      const __m512d high = _mm512_permutex2var_pd(table[2], index, table[3]);
      values = _mm512_mask_blend_pd(_mm512_test_epi64_mask(index, _mm512_set1_epi64(16)), low, high);
    } else {
      values = _mm512_i64gather_pd(index, leaves, 8);
    }
    if constexpr (kMissingChecks) {
      values = _mm512_mask_loadu_pd(values, static_cast<__mmask8>(stopped & 0xFF), stop_values);
    }
    if constexpr (kCombine == Combine::Write) {
      _mm512_mask_storeu_pd(out, lanes, values);
    } else if constexpr (kCombine == Combine::Add) {
      _mm512_mask_storeu_pd(out, lanes, _mm512_add_pd(values, _mm512_maskz_loadu_pd(lanes, out)));
    } else {
      const __m512d product = _mm512_mul_pd(_mm512_set1_pd(weight), values);
      _mm512_mask_storeu_pd(out, lanes, _mm512_add_pd(product, _mm512_maskz_loadu_pd(lanes, out)));
    }
  }
};

// AVX2: two registers of 32 bytes, and sets of rows as bytes of all ones, which `movemask` turns
// into the same 64-bit masks.
struct Avx2Rows {
  struct Bytes {
    __m256i low;
    __m256i high;
  };
  using Rows = Bytes;
  using Doubles = __m256d;
  static constexpr std::size_t kGroup = 4;
  static constexpr std::size_t kRegisterLeaves = 16;

  [[gnu::target("avx2")]] static Doubles load_group(const double* values) { return _mm256_loadu_pd(values); }

  [[gnu::target("avx2")]] static Bytes zero() { return {_mm256_setzero_si256(), _mm256_setzero_si256()}; }
  [[gnu::target("avx2")]] static Rows none() { return zero(); }
  // A short block's bins go through a buffer: no byte past the column's end is read.
  [[gnu::target("avx2")]] static Bytes load(const std::uint8_t* bins, std::size_t rows) {
    if (rows < 64) {
      alignas(32) std::uint8_t padded[64] = {};
      std::copy_n(bins, rows, padded);
      return {_mm256_load_si256(reinterpret_cast<const __m256i*>(padded)),
              _mm256_load_si256(reinterpret_cast<const __m256i*>(padded + 32))};
    }
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bins)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bins + 32))};
  }
  [[gnu::target("avx2")]] static Rows equal(Bytes bins, std::uint8_t value) {
    const __m256i v = _mm256_set1_epi8(static_cast<char>(value));
    return {_mm256_cmpeq_epi8(bins.low, v), _mm256_cmpeq_epi8(bins.high, v)};
  }
  // AVX2 compares bytes as signed: flipping the top bit of both sides orders them as unsigned.
  [[gnu::target("avx2")]] static Rows greater(Bytes bins, std::uint8_t threshold) {
    const __m256i sign = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i bound = _mm256_set1_epi8(static_cast<char>(threshold ^ 0x80));
    return {_mm256_cmpgt_epi8(_mm256_xor_si256(bins.low, sign), bound),
            _mm256_cmpgt_epi8(_mm256_xor_si256(bins.high, sign), bound)};
  }
  [[gnu::target("avx2")]] static Rows both(Rows a, Rows b) {
    return {_mm256_and_si256(a.low, b.low), _mm256_and_si256(a.high, b.high)};
  }
  [[gnu::target("avx2")]] static Rows either(Rows a, Rows b) {
    return {_mm256_or_si256(a.low, b.low), _mm256_or_si256(a.high, b.high)};
  }
  [[gnu::target("avx2")]] static Rows but_not(Rows a, Rows b) {
    return {_mm256_andnot_si256(b.low, a.low), _mm256_andnot_si256(b.high, a.high)};
  }
  [[gnu::target("avx2")]] static std::uint64_t bits(Rows rows) {
    return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(rows.low))} |
           (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(rows.high))} << 32);
  }
  // A row of the greater side holds all ones, -1: subtracting it adds the 1.
  [[gnu::target("avx2")]] static Bytes descend(Bytes at, Rows greater_side) {
    return {_mm256_sub_epi8(_mm256_add_epi8(at.low, at.low), greater_side.low),
            _mm256_sub_epi8(_mm256_add_epi8(at.high, at.high), greater_side.high)};
  }
  [[gnu::target("avx2")]] static void store(std::uint8_t* out, Bytes at) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), at.low);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + 32), at.high);
  }
  // The lanes of a group whose bit is set in `bits`, as all-ones 64-bit lanes.
  [[gnu::target("avx2")]] static __m256i lanes_of(std::uint64_t bits) {
    const __m256i each = _mm256_setr_epi64x(1, 2, 4, 8);
    return _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(static_cast<long long>(bits & 0xF)), each), each);
  }

  // Four leaf values from the registers of the first 16: each 64-bit lane picks its double's two
  // 32-bit halves within a register by the index's two low bits, and the index's next two bits
  // (moved to the top bit that blendv reads) choose among the four registers.
  [[gnu::target("avx2")]] static __m256d from_registers(const Doubles* table, __m256i index) {
    const __m256i twice = _mm256_slli_epi64(index, 1);
    const __m256i halves = _mm256_or_si256(twice, _mm256_slli_epi64(_mm256_add_epi64(twice, _mm256_set1_epi64x(1)), 32));
    __m256d picked[4];
    for (std::size_t i = 0; i < 4; ++i) {
      picked[i] = _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(table[i]), halves));
    }
    const __m256d by_bit_2 = _mm256_castsi256_pd(_mm256_slli_epi64(index, 61));
    const __m256d by_bit_3 = _mm256_castsi256_pd(_mm256_slli_epi64(index, 60));
    return _mm256_blendv_pd(_mm256_blendv_pd(picked[0], picked[1], by_bit_2),
                            _mm256_blendv_pd(picked[2], picked[3], by_bit_2), by_bit_3);
  }

  template <bool kMissingChecks, Combine kCombine>
  [[gnu::target("avx2")]] static void join(const Doubles* table, const double* leaves, std::size_t leaf_count,
                                           const std::uint8_t* leaf_of, std::size_t rows, std::uint64_t stopped,
                                           const double* stop_values, double* out, [[maybe_unused]] double weight) {
    std::uint32_t four;
    std::memcpy(&four, leaf_of, sizeof(four));
    const __m256i index = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(static_cast<int>(four)));
    __m256d values;
    // Up to 16 leaves come from registers; more are gathered, which on processors whose widest
    // registers are AVX2 measured faster than picking from eight registers.
    if (leaf_count <= 16) {
      values = from_registers(table, index);
    } else {
      values = _mm256_i64gather_pd(leaves, index, 8);
    }
    if constexpr (kMissingChecks) {
      if ((stopped & 0xF) != 0) {
        const __m256i lanes = lanes_of(stopped);
        values = _mm256_blendv_pd(values, _mm256_maskload_pd(stop_values, lanes), _mm256_castsi256_pd(lanes));
      }
    }
    // Whole groups take plain loads and stores; the last, short one masked ones.
    const bool whole = rows >= kGroup;
    const __m256i lanes = whole ? _mm256_set1_epi64x(-1) : lanes_of((std::uint64_t{1} << rows) - 1);
    if constexpr (kCombine != Combine::Write) {
      const __m256d running = whole ? _mm256_loadu_pd(out) : _mm256_maskload_pd(out, lanes);
      if constexpr (kCombine == Combine::Add) {
        values = _mm256_add_pd(values, running);
      } else {
        values = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(weight), values), running);
      }
    }
    if (whole) {
      _mm256_storeu_pd(out, values);
    } else {
      _mm256_maskstore_pd(out, lanes, values);
    }
  }
};

// The level-synchronous kernel, 64 rows at a time: at each level every position of the level
// compares its column's 64 bins with its threshold at once, and each row keeps the answer of the
// position it stands at; the row then moves to the child on that side. No row waits on its own
// chain of loads, and no branch depends on a bin. A row that meets a stopping missing bin keeps
// that position's value, whatever it meets further down. Inlined into the kernel of each
// instruction set, whose registers `Simd` names.
template <class Simd, bool kMissingChecks, Combine kCombine>
[[gnu::always_inline]] inline void level_walk(const LevelTree& tree, std::size_t start, std::span<double> output,
                                              double weight) {
  const std::size_t count = output.size();
  const LevelTree::Node* nodes = tree.nodes.data();
  const double* leaves = tree.leaves.data();
  const std::size_t leaf_count = tree.leaves.size();
  // The first leaf values in registers, unused lanes zero.
  double first_leaves[Simd::kRegisterLeaves] = {};
  std::copy_n(leaves, std::min(Simd::kRegisterLeaves, leaf_count), first_leaves);
  typename Simd::Doubles leaf_table[Simd::kRegisterLeaves / Simd::kGroup];
  for (std::size_t i = 0; i < std::size(leaf_table); ++i) {
    leaf_table[i] = Simd::load_group(first_leaves + i * Simd::kGroup);
  }
  alignas(64) std::uint8_t leaf_of[64];
  double stop_values[64];
  for (std::size_t first = 0; first < count; first += 64) {
    const std::size_t rows = std::min<std::size_t>(64, count - first);
    const std::uint64_t valid = rows == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << rows) - 1);
    const std::size_t row0 = start + first;
    typename Simd::Bytes at = Simd::zero();
    std::uint64_t stopped = 0;
    std::size_t level_begin = 0;
    for (std::size_t level = 0; level < tree.depth; ++level) {
      const std::size_t width = std::size_t{1} << level;
      typename Simd::Rows greater_side = Simd::none();
      for (std::size_t j = 0; j < width; ++j) {
        const LevelTree::Node& node = nodes[level_begin + j];
        if (node.column == nullptr) {
          continue;
        }
        const typename Simd::Rows here = Simd::equal(at, static_cast<std::uint8_t>(j));
        const typename Simd::Bytes bins = Simd::load(node.column + row0, rows);
        typename Simd::Rows greater = Simd::greater(bins, node.threshold);
        if constexpr (kMissingChecks) {
          if (node.missing != LevelTree::Missing::Ordinary) {
            const typename Simd::Rows missing = Simd::both(Simd::equal(bins, node.missing_bin), here);
            switch (node.missing) {
              case LevelTree::Missing::Lesser:
                greater = Simd::but_not(greater, missing);
                break;
              case LevelTree::Missing::Greater:
                greater = Simd::either(greater, missing);
                break;
              case LevelTree::Missing::Stop: {
                std::uint64_t newly = Simd::bits(missing) & valid & ~stopped;
                stopped |= newly;
                while (newly != 0) {
                  stop_values[__builtin_ctzll(newly)] = node.stop_value;
                  newly &= newly - 1;
                }
                break;
              }
              case LevelTree::Missing::Ordinary:
                break;
            }
          }
        }
        greater_side = Simd::either(greater_side, Simd::both(here, greater));
      }
      at = Simd::descend(at, greater_side);
      level_begin += width;
    }
    Simd::store(leaf_of, at);
    double* out = output.data() + first;
    for (std::size_t group = 0; group < rows; group += Simd::kGroup) {
      Simd::template join<kMissingChecks, kCombine>(leaf_table, leaves, leaf_count, leaf_of + group, rows - group,
                                                    stopped >> group, stop_values + group, out + group, weight);
    }
  }
}

template <bool kMissingChecks, Combine kCombine>
[[gnu::target("avx512f,avx512bw")]] void level_walk_avx512(const LevelTree& tree, std::size_t start,
                                                          std::span<double> output, double weight) {
  level_walk<Avx512Rows, kMissingChecks, kCombine>(tree, start, output, weight);
}

template <bool kMissingChecks, Combine kCombine>
[[gnu::target("avx2")]] void level_walk_avx2(const LevelTree& tree, std::size_t start, std::span<double> output,
                                             double weight) {
  level_walk<Avx2Rows, kMissingChecks, kCombine>(tree, start, output, weight);
}

template <bool kMissingChecks, Combine kCombine>
void level_walk_widest(const LevelTree& tree, std::size_t start, std::span<double> output, double weight) {
  if (support::allows(support::CpuIsa::Avx512)) {
    level_walk_avx512<kMissingChecks, kCombine>(tree, start, output, weight);
  } else {
    level_walk_avx2<kMissingChecks, kCombine>(tree, start, output, weight);
  }
}

template <Combine kCombine>
void level_chunk(const LevelTree& tree, std::size_t start, std::span<double> output, double weight,
                 ChunkScratch& scratch, std::size_t columns) {
  if (chunk_reads_missing_bins(tree, start, output.size(), scratch, columns)) {
    level_walk_widest<true, kCombine>(tree, start, output, weight);
  } else {
    level_walk_widest<false, kCombine>(tree, start, output, weight);
  }
}

#pragma GCC diagnostic pop

// The level kernel has forms for AVX2 and AVX-512; without either, trees take the block walk.
bool level_kernel_supported() { return support::allows(support::CpuIsa::Avx2); }
#else
bool level_kernel_supported() { return false; }
#endif

// The class probabilities of a single classification tree at each of its stops (flat entries, arena
// nodes or oblivious leaves), `width` of them from stop x width on; zeros where no walk stops.
struct StopProbabilities {
  std::size_t width = 0;
  std::vector<double> values;
};

std::size_t stop_count(const OptimizedRuntime& tree) {
  return std::visit(support::Overloaded{
                        [](const OptimizedRuntime::ObliviousClassifier& r) { return r.leaf_values.size(); },
                        [](const auto& r) -> std::size_t {
                          if constexpr (requires { r.nodes; }) {
                            return r.nodes.size();
                          } else {
                            return 0;
                          }
                        },
                    },
                    tree.value);
}

// None when two stops of the tree hold probability rows of different lengths.
std::optional<StopProbabilities> stop_probabilities(const OptimizedRuntime& tree) {
  const std::size_t stops = stop_count(tree);
  VELTRANE_CHECK(stops < UINT32_MAX, "a classification tree has fewer stops than a row position holds");
  std::optional<std::size_t> width;
  for (std::size_t stop = 0; stop < stops; ++stop) {
    if (const std::vector<double>* row = classifier_stop_result(tree, stop)) {
      if (width.has_value() && *width != row->size()) {
        return std::nullopt;
      }
      width = row->size();
    }
  }
  StopProbabilities table{width.value_or(0), {}};
  table.values.assign(stops * table.width, 0.0);
  for (std::size_t stop = 0; stop < stops; ++stop) {
    if (const std::vector<double>* row = classifier_stop_result(tree, stop)) {
      std::ranges::copy(*row, table.values.begin() + static_cast<std::ptrdiff_t>(stop * table.width));
    }
  }
  return table;
}

bool is_single_classification_tree(const OptimizedRuntime& runtime) {
  return std::holds_alternative<OptimizedRuntime::BinaryClassifier>(runtime.value) ||
         std::holds_alternative<OptimizedRuntime::StandardClassifier>(runtime.value) ||
         std::holds_alternative<OptimizedRuntime::ObliviousClassifier>(runtime.value);
}

// What one prediction call derives from the runtime before its chunks run: the block form of each
// flat tree that has one and the probability table of each classification tree, member by member.
struct PreparedRuntime {
  std::optional<LevelTree> level;
  std::optional<BlockTree> block;
  std::optional<StopProbabilities> probabilities;
  std::vector<PreparedRuntime> members;
};

// The fewest rows for which classification trees take their block or level forms and forests their
// members' probability tables: fewer rows walk each tree sooner than those are built.
constexpr std::size_t kKernelFormMinRows = 256;

// `matrix` is null for rows read from a table, which take no block forms. An ensemble's members are
// prepared in `pool` when there is one.
PreparedRuntime prepare(const OptimizedRuntime& runtime, const ColumnMajorBinnedMatrix* matrix,
                        support::Pool* pool = nullptr) {
  PreparedRuntime prepared;
  if (is_single_classification_tree(runtime)) {
    prepared.probabilities = stop_probabilities(runtime);
  }
  std::visit(support::Overloaded{
                 [&](const OptimizedRuntime::BinaryRegressor& r) {
                   if (matrix == nullptr) {
                     return;
                   }
                   if (level_kernel_supported()) {
                     prepared.level = level_tree<OptimizedBinaryRegressorNode>(r.nodes, *matrix);
                   }
                   if (!prepared.level) {
                     prepared.block = block_tree<OptimizedBinaryRegressorNode>(r.nodes, *matrix);
                   }
                 },
                 [&](const OptimizedRuntime::BinaryClassifier& r) {
                   if (matrix == nullptr || matrix->n_rows < kKernelFormMinRows) {
                     return;
                   }
                   if (level_kernel_supported()) {
                     prepared.level = level_tree<OptimizedBinaryClassifierNode>(r.nodes, *matrix);
                   }
                   if (!prepared.level) {
                     prepared.block = block_tree<OptimizedBinaryClassifierNode>(r.nodes, *matrix);
                   }
                 },
                 [&](const auto& r) {
                   if constexpr (requires { r.trees; }) {
                     if (pool != nullptr) {
                       prepared.members = support::run_in_pool(pool, [&] {
                         return support::parallel_map(pool, r.trees.size(),
                                                      [&](std::size_t m) { return prepare(r.trees[m], matrix); });
                       });
                       return;
                     }
                     prepared.members.reserve(r.trees.size());
                     for (const OptimizedRuntime& member : r.trees) {
                       prepared.members.push_back(prepare(member, matrix));
                     }
                   }
                 },
             },
             runtime.value);
  return prepared;
}

// The level-at-a-time kernel: every row's leaf index is built one level at a time, level 0 giving
// the most significant bit, with no branch per row.
void oblivious_leaves(std::span<const std::size_t> feature_indices, std::span<const std::uint16_t> threshold_bins,
                      const ColumnMajorBinnedMatrix& matrix, std::size_t start, std::span<std::uint32_t> leaves) {
  const std::size_t count = leaves.size();
  const std::size_t levels = std::min(feature_indices.size(), threshold_bins.size());
  std::ranges::fill(leaves, std::uint32_t{0});
  VELTRANE_CHECK(levels < 32, "oblivious tree deeper than a leaf index holds");
  for (std::size_t level = 0; level < levels; ++level) {
    const std::uint16_t threshold = threshold_bins[level];
    with_column(matrix, feature_indices[level], start, count, [&](const auto* bins) {
      for (std::size_t r = 0; r < count; ++r) {
        leaves[r] = (leaves[r] << 1) | static_cast<std::uint32_t>(threshold < bins[r]);
      }
    });
  }
}

void oblivious_chunk(std::span<const std::size_t> feature_indices, std::span<const std::uint16_t> threshold_bins,
                     std::span<const double> leaf_values, const ColumnMajorBinnedMatrix& matrix, std::size_t start,
                     std::span<double> output, ChunkScratch& scratch) {
  const std::size_t count = output.size();
  std::vector<std::uint32_t>& leaves = scratch.rows;
  leaves.resize(count);
  oblivious_leaves(feature_indices, threshold_bins, matrix, start, leaves);
  for (std::size_t r = 0; r < count; ++r) {
    VELTRANE_CHECK(leaves[r] < leaf_values.size(), "oblivious leaf index outside the leaf list");
    output[r] = leaf_values[leaves[r]];
  }
}

// The scores of a regression runtime (a boosted classifier's raw scores) for one chunk. Ensembles
// evaluate their members one after another into a buffer of the chunk and fold each into the
// running values row by row, in member order: the same operations as the row walks.
const PreparedRuntime& member_of(const PreparedRuntime& prepared, std::size_t member) {
  VELTRANE_CHECK(member < prepared.members.size(), "a prepared ensemble has every member");
  return prepared.members[member];
}

struct ChunkInputs {
  const ColumnMajorBinnedMatrix& matrix;
};

void regression_chunk(const OptimizedRuntime& runtime, const PreparedRuntime& prepared, const ChunkInputs& inputs,
                      std::size_t start, std::span<double> output, ChunkScratch& scratch, std::size_t depth) {
  const ColumnMajorBinnedMatrix& matrix = inputs.matrix;
  const auto member_buffer = [&]() -> std::span<double> {
    if (scratch.member_values.size() <= depth) {
      scratch.member_values.resize(depth + 1);
    }
    scratch.member_values[depth].resize(output.size());
    return scratch.member_values[depth];
  };
  const auto boosted = [&](const auto& r) {
    std::fill(output.begin(), output.end(), r.base_score);
    const std::size_t stages = std::min(r.trees.size(), r.tree_weights.size());
    for (std::size_t i = 0; i < stages; ++i) {
      const double weight = r.tree_weights[i];
#ifdef VELTRANE_LEVEL_KERNEL
      // The stage's values join the scores as they come off the walk: the same fold, one pass.
      if (const PreparedRuntime& stage = member_of(prepared, i); stage.level.has_value()) {
        level_chunk<Combine::WeightedAdd>(*stage.level, start, output, weight, scratch, matrix.columns.size());
        continue;
      }
#endif
      const std::span<double> values = member_buffer();
      regression_chunk(r.trees[i], member_of(prepared, i), inputs, start, values, scratch, depth + 1);
      for (std::size_t j = 0; j < output.size(); ++j) {
        const double product = weight * values[j];
        output[j] = product + output[j];
      }
    }
  };
  std::visit(support::Overloaded{
                 [&](const OptimizedRuntime::BinaryRegressor& r) {
#ifdef VELTRANE_LEVEL_KERNEL
                   if (prepared.level.has_value()) {
                     level_chunk<Combine::Write>(*prepared.level, start, output, 1.0, scratch,
                                                 matrix.columns.size());
                     return;
                   }
#endif
                   if (prepared.block.has_value()) {
                     block_walk<double>(*prepared.block, start, output);
                   } else {
                     binary_regressor_chunk(r.nodes, matrix, start, output, scratch);
                   }
                 },
                 [&](const OptimizedRuntime::ObliviousRegressor& r) {
                   oblivious_chunk(r.feature_indices, r.threshold_bins, r.leaf_values, matrix, start, output,
                                   scratch);
                 },
                 [&](const OptimizedRuntime::ForestRegressor& r) {
                   VELTRANE_CHECK(!r.trees.empty(), "a random forest has at least one member");
                   regression_chunk(r.trees.front(), member_of(prepared, 0), inputs, start, output, scratch,
                                    depth + 1);
                   for (std::size_t m = 1; m < r.trees.size(); ++m) {
#ifdef VELTRANE_LEVEL_KERNEL
                     if (const PreparedRuntime& member = member_of(prepared, m); member.level.has_value()) {
                       level_chunk<Combine::Add>(*member.level, start, output, 1.0, scratch, matrix.columns.size());
                       continue;
                     }
#endif
                     const std::span<double> values = member_buffer();
                     regression_chunk(r.trees[m], member_of(prepared, m), inputs, start, values, scratch,
                                      depth + 1);
                     for (std::size_t j = 0; j < output.size(); ++j) {
                       output[j] = values[j] + output[j];
                     }
                   }
                   const double members = static_cast<double>(r.trees.size());
                   for (double& value : output) {
                     value /= members;
                   }
                 },
                 [&](const OptimizedRuntime::BoostedRegressor& r) { boosted(r); },
                 [&](const OptimizedRuntime::BoostedBinaryClassifier& r) { boosted(r); },
                 [](const auto&) {
                   VELTRANE_CHECK(false, "classifier members are evaluated by their probability rows");
                 },
             },
             runtime.value);
}

bool has_oblivious_member(const OptimizedRuntime& runtime) {
  return std::visit(support::Overloaded{
                        [](const OptimizedRuntime::ObliviousRegressor&) { return true; },
                        [](const OptimizedRuntime::ObliviousClassifier&) { return true; },
                        [](const auto& r) {
                          if constexpr (requires { r.trees; }) {
                            return std::any_of(r.trees.begin(), r.trees.end(), has_oblivious_member);
                          } else {
                            return false;
                          }
                        },
                    },
                    runtime.value);
}

// The chunk length for a runtime's n rows: 256 when an oblivious tree takes part (its leaf indices
// stay in the first cache level), else 4096, but no longer than gives every thread of the pool a
// chunk of at least 256 rows; row walks of a table take 256 (their work per row does not depend on
// the chunk, so shorter chunks spread it more evenly over the threads).
std::size_t chunk_rows(const OptimizedRuntime& runtime, bool from_matrix, std::size_t n,
                       const InferenceExecutor& executor) {
  if (!from_matrix || has_oblivious_member(runtime)) {
    return from_matrix ? kObliviousChunkRows : kRowWalkChunkRows;
  }
  if (!executor.runs_in_pool(n)) {
    return kBinaryRegressorChunkRows;
  }
  const std::size_t threads = executor.thread_count();
  return std::clamp((n + threads - 1) / threads, kRowWalkChunkRows, kBinaryRegressorChunkRows);
}

support::Pool* pool_for(std::size_t n, const InferenceExecutor& executor) {
  return executor.runs_in_pool(n) ? executor.pool() : nullptr;
}

// Calls run_chunk(begin, length, scratch) for every chunk of n rows: in the executor's pool when it
// takes n rows, else one after another on the calling thread. Each chunk writes its own rows only.
template <class RunChunk>
void for_each_chunk(std::size_t n, std::size_t chunk, const InferenceExecutor& executor, RunChunk&& run_chunk) {
  const std::size_t chunks = n / chunk + (n % chunk != 0 ? 1 : 0);
  const auto run = [&](std::size_t k, ChunkScratch& scratch) {
    const std::size_t begin = k * chunk;
    run_chunk(begin, std::min(chunk, n - begin), scratch);
  };
  if (executor.runs_in_pool(n)) {
    support::Pool* pool = executor.pool();
    support::run_in_pool(pool, [&] {
      support::parallel_for(pool, chunks, [&](std::size_t k) {
        ChunkScratch scratch;
        run(k, scratch);
      });
    });
  } else {
    ChunkScratch scratch;
    for (std::size_t k = 0; k < chunks; ++k) {
      run(k, scratch);
    }
  }
}

// The scores of a regression runtime for every matrix row, chunk by chunk.
std::vector<double> chunked_scores(const OptimizedRuntime& runtime, const ColumnMajorBinnedMatrix& matrix,
                                   const InferenceExecutor& executor) {
  const std::size_t n = matrix.n_rows;
  std::vector<double> output(n, 0.0);
  const PreparedRuntime prepared = prepare(runtime, &matrix, pool_for(n, executor));
  const ChunkInputs inputs{matrix};
  for_each_chunk(n, chunk_rows(runtime, true, n, executor), executor,
                 [&](std::size_t begin, std::size_t length, ChunkScratch& scratch) {
                   scratch.start_chunk(matrix.columns.size());
                   regression_chunk(runtime, prepared, inputs, begin,
                                    std::span<double>(output).subspan(begin, length), scratch, 0);
                 });
  return output;
}

bool is_regression_kind(const OptimizedRuntime& runtime) {
  return std::holds_alternative<OptimizedRuntime::BinaryRegressor>(runtime.value) ||
         std::holds_alternative<OptimizedRuntime::ObliviousRegressor>(runtime.value) ||
         std::holds_alternative<OptimizedRuntime::ForestRegressor>(runtime.value) ||
         std::holds_alternative<OptimizedRuntime::BoostedRegressor>(runtime.value);
}

// Where the rows of a classification prediction come from: a bin matrix, or (for runtimes the
// matrix cannot evaluate) a table walked row by row. Exactly one is set.
struct RowSource {
  const ColumnMajorBinnedMatrix* matrix = nullptr;
  const data::TableAccess* table = nullptr;

  std::size_t n_rows() const { return matrix != nullptr ? matrix->n_rows : table->n_rows(); }
};

// Where rows [start, start + stops.size()) of the source stop in a single classification tree.
void classifier_stops_chunk(const OptimizedRuntime& tree, const PreparedRuntime& prepared, const RowSource& source,
                            std::size_t start, std::span<std::uint32_t> stops, ChunkScratch& scratch) {
#ifdef VELTRANE_LEVEL_KERNEL
  if (source.matrix != nullptr && prepared.level.has_value()) {
    std::vector<double>& entries = scratch.level_entries;
    entries.resize(stops.size());
    level_chunk<Combine::Write>(*prepared.level, start, entries, 1.0, scratch, source.matrix->columns.size());
    for (std::size_t r = 0; r < stops.size(); ++r) {
      stops[r] = static_cast<std::uint32_t>(entries[r]);
    }
    return;
  }
#endif
  if (source.matrix != nullptr && prepared.block.has_value()) {
    block_walk<std::uint32_t>(*prepared.block, start, stops);
    return;
  }
  const auto* oblivious = std::get_if<OptimizedRuntime::ObliviousClassifier>(&tree.value);
  if (source.matrix != nullptr && oblivious != nullptr) {
    oblivious_leaves(oblivious->feature_indices, oblivious->threshold_bins, *source.matrix, start, stops);
    for (const std::uint32_t leaf : stops) {
      VELTRANE_CHECK(leaf < oblivious->leaf_values.size(), "oblivious leaf index outside the leaf list");
    }
    return;
  }
  for (std::size_t r = 0; r < stops.size(); ++r) {
    const std::size_t stop = source.matrix != nullptr ? classifier_stop_from_columns(tree, *source.matrix, start + r)
                                                      : classifier_stop_table_row(tree, *source.table, start + r);
    stops[r] = static_cast<std::uint32_t>(stop);  // below the stop count, which stop_probabilities bounds
  }
}

// Whether every row's probabilities have one length: every classification tree's stops agree, and
// a forest's members agree with each other. Then `width` is that length.
std::optional<std::size_t> uniform_width(const OptimizedRuntime& runtime, const PreparedRuntime& prepared) {
  if (std::holds_alternative<OptimizedRuntime::BoostedBinaryClassifier>(runtime.value)) {
    return 2;
  }
  if (const auto* forest = std::get_if<OptimizedRuntime::ForestClassifier>(&runtime.value)) {
    std::optional<std::size_t> width;
    for (std::size_t m = 0; m < forest->trees.size(); ++m) {
      const PreparedRuntime& member = member_of(prepared, m);
      if (!is_single_classification_tree(forest->trees[m]) || !member.probabilities.has_value() ||
          (width.has_value() && *width != member.probabilities->width)) {
        return std::nullopt;
      }
      width = member.probabilities->width;
    }
    return width;
  }
  if (!prepared.probabilities.has_value()) {
    return std::nullopt;
  }
  return prepared.probabilities->width;
}

// How a tree's probability rows join a chunk's rows: written (a single tree, a forest's first
// member) or added (a further member: its value + the running value, as the row walk adds them).
enum class Fold : std::uint8_t { Write, Add };

// The probability rows of rows [start, start + count) of the source, `width` per row, into
// `output` (count x width values), for a runtime of uniform width. A forest's members join the rows
// one after another in member order and the sums are then divided by the member count: the same
// operations, in the same order, as the row walk.
void probability_chunk(const OptimizedRuntime& runtime, const PreparedRuntime& prepared, const RowSource& source,
                       std::size_t start, std::size_t count, std::size_t width, std::span<double> output, Fold fold,
                       ChunkScratch& scratch) {
  if (const auto* forest = std::get_if<OptimizedRuntime::ForestClassifier>(&runtime.value)) {
    VELTRANE_CHECK(!forest->trees.empty(), "a random forest has at least one member");
    for (std::size_t m = 0; m < forest->trees.size(); ++m) {
      probability_chunk(forest->trees[m], member_of(prepared, m), source, start, count, width, output,
                        m == 0 ? Fold::Write : Fold::Add, scratch);
    }
    const double members = static_cast<double>(forest->trees.size());
    for (double& value : output) {
      value /= members;
    }
    return;
  }
  if (const auto* boosted = std::get_if<OptimizedRuntime::BoostedBinaryClassifier>(&runtime.value)) {
    std::vector<double>& scores = scratch.chunk_values;
    scores.resize(count);
    if (source.matrix != nullptr) {
      regression_chunk(runtime, prepared, ChunkInputs{*source.matrix}, start, scores, scratch, 0);
    } else {
      for (std::size_t r = 0; r < count; ++r) {
        scores[r] = boosted_score_table_row(*boosted, *source.table, start + r);
      }
    }
    for (std::size_t r = 0; r < count; ++r) {
      const double p = boosted_probability(scores[r]);
      output[2 * r] = 1.0 - p;
      output[2 * r + 1] = p;
    }
    return;
  }
  VELTRANE_CHECK(prepared.probabilities.has_value() && prepared.probabilities->width == width,
                 "a classification tree of uniform width has its probability table");
  std::vector<std::uint32_t>& stops = scratch.stops;
  stops.resize(count);
  classifier_stops_chunk(runtime, prepared, source, start, stops, scratch);
  const std::vector<double>& table = prepared.probabilities->values;
  for (std::size_t r = 0; r < count; ++r) {
    VELTRANE_CHECK(width == 0 || (std::size_t{stops[r]} + 1) * width <= table.size(),
                   "a stop outside the classification tree");
    const double* from = table.data() + std::size_t{stops[r]} * width;
    double* to = output.data() + r * width;
    if (fold == Fold::Write) {
      std::copy_n(from, width, to);
    } else {
      for (std::size_t k = 0; k < width; ++k) {
        to[k] = from[k] + to[k];
      }
    }
  }
}

// The probabilities a single classification tree gives one row of the source.
const std::vector<double>& tree_probabilities(const OptimizedRuntime& tree, const RowSource& source,
                                              std::size_t row) {
  const std::size_t stop = source.matrix != nullptr ? classifier_stop_from_columns(tree, *source.matrix, row)
                                                    : classifier_stop_table_row(tree, *source.table, row);
  const std::vector<double>* result = classifier_stop_result(tree, stop);
  VELTRANE_CHECK(result != nullptr, "a walk ends at a split only by its stop result");
  return *result;
}

// The probability row of one row of the source, one tree at a time, for a single tree or a forest
// (whose rows may differ in length, or are too few to be worth the chunks' tables): the row walk's
// own operations, the lengths included (a forest sums over the shorter of its running row and
// each member's).
// The row goes into `sum`, whose memory serves row after row.
void probability_row(const OptimizedRuntime& runtime, const RowSource& source, std::size_t row,
                     std::vector<double>& sum) {
  if (const auto* forest = std::get_if<OptimizedRuntime::ForestClassifier>(&runtime.value)) {
    VELTRANE_CHECK(!forest->trees.empty(), "a random forest has at least one member");
    const std::vector<double>& first = tree_probabilities(forest->trees.front(), source, row);
    sum.assign(first.begin(), first.end());
    for (std::size_t m = 1; m < forest->trees.size(); ++m) {
      const std::vector<double>& member = tree_probabilities(forest->trees[m], source, row);
      const std::size_t width = std::min(sum.size(), member.size());
      for (std::size_t k = 0; k < width; ++k) {
        sum[k] = member[k] + sum[k];
      }
    }
    const double members = static_cast<double>(forest->trees.size());
    for (double& value : sum) {
      value /= members;
    }
    return;
  }
  const std::vector<double>& result = tree_probabilities(runtime, source, row);
  sum.assign(result.begin(), result.end());
}

// Whether a runtime other than boosting predicts `n` rows row by row: too few rows to be worth
// building every member's tables.
bool takes_rows_one_by_one(const OptimizedRuntime& runtime, std::size_t n) {
  return n < kKernelFormMinRows && !std::holds_alternative<OptimizedRuntime::BoostedBinaryClassifier>(runtime.value);
}

// The probability rows of every row of the source, laid out in one array. Runtimes whose rows all
// have one length run chunk by chunk, writing into the array; the others, and a few rows, go row
// by row.
input::ProbabilityMatrix chunked_probabilities(const OptimizedRuntime& runtime, const RowSource& source,
                                               const InferenceExecutor& executor) {
  const std::size_t n = source.n_rows();
  const auto one_by_one = [&] {
    input::ProbabilityMatrix laid_out;
    std::vector<double> values;
    for (std::size_t row = 0; row < n; ++row) {
      probability_row(runtime, source, row, values);
      if (row == 0) {
        laid_out.values.reserve(n * values.size());
      }
      if (!laid_out.append_row(values)) {
        break;
      }
    }
    return laid_out;
  };
  if (takes_rows_one_by_one(runtime, n)) {
    return one_by_one();
  }
  const PreparedRuntime prepared = prepare(runtime, source.matrix, pool_for(n, executor));
  const std::optional<std::size_t> width = uniform_width(runtime, prepared);
  if (!width.has_value()) {
    return one_by_one();
  }
  input::ProbabilityMatrix result;
  result.n_rows = n;
  result.width = n == 0 ? 0 : *width;
  result.values.resize(n * result.width);
  for_each_chunk(n, chunk_rows(runtime, source.matrix != nullptr, n, executor), executor,
                 [&](std::size_t begin, std::size_t length, ChunkScratch& scratch) {
                   if (source.matrix != nullptr) {
                     scratch.start_chunk(source.matrix->columns.size());
                   }
                   const std::span<double> rows =
                       std::span<double>(result.values).subspan(begin * result.width, length * result.width);
                   probability_chunk(runtime, prepared, source, begin, length, result.width, rows, Fold::Write,
                                     scratch);
                 });
  return result;
}

const std::vector<double>& class_labels_of(const OptimizedRuntime& runtime) {
  return std::visit(
      [](const auto& r) -> const std::vector<double>& {
        if constexpr (requires { r.class_labels; }) {
          return r.class_labels;
        } else {
          VELTRANE_CHECK(false, "a classifier runtime has class labels");
          static const std::vector<double> none;
          return none;
        }
      },
      runtime.value);
}

// The label of a probability row: the class of its largest probability, as the model chooses.
double label_of_row(std::span<const double> row, const std::vector<double>& class_labels) {
  const std::size_t index = chosen_class_index(row);
  VELTRANE_CHECK(index < class_labels.size(), "a probability row has one entry per class label");
  return class_labels[index];
}

// The labels of every row of the source for a classification runtime other than boosting, chunk by
// chunk. A single tree's label is its stop's class, which its probabilities may not tell; a
// forest's is the largest of its members' averaged probabilities, as the model's.
std::vector<double> chunked_labels(const OptimizedRuntime& runtime, const RowSource& source,
                                   const InferenceExecutor& executor) {
  const std::size_t n = source.n_rows();
  std::vector<double> labels(n, 0.0);
  const bool single_tree = is_single_classification_tree(runtime);
  const bool one_by_one = !single_tree && takes_rows_one_by_one(runtime, n);
  const PreparedRuntime prepared =
      one_by_one ? PreparedRuntime{} : prepare(runtime, source.matrix, pool_for(n, executor));
  const std::optional<std::size_t> width =
      single_tree ? std::optional<std::size_t>(0) : one_by_one ? std::nullopt : uniform_width(runtime, prepared);
  const std::vector<double>& class_labels = class_labels_of(runtime);
  for_each_chunk(n, chunk_rows(runtime, source.matrix != nullptr, n, executor), executor,
                 [&](std::size_t begin, std::size_t length, ChunkScratch& scratch) {
                   if (source.matrix != nullptr) {
                     scratch.start_chunk(source.matrix->columns.size());
                   }
                   if (single_tree) {
                     std::vector<std::uint32_t>& stops = scratch.stops;
                     stops.resize(length);
                     classifier_stops_chunk(runtime, prepared, source, begin, stops, scratch);
                     for (std::size_t r = 0; r < length; ++r) {
                       labels[begin + r] = classifier_stop_label(runtime, stops[r]);
                     }
                     return;
                   }
                   if (!width.has_value()) {
                     for (std::size_t r = 0; r < length; ++r) {
                       probability_row(runtime, source, begin + r, scratch.probability_rows);
                       labels[begin + r] = label_of_row(scratch.probability_rows, class_labels);
                     }
                     return;
                   }
                   std::vector<double>& rows = scratch.probability_rows;
                   rows.resize(length * *width);
                   probability_chunk(runtime, prepared, source, begin, length, *width, rows, Fold::Write, scratch);
                   for (std::size_t r = 0; r < length; ++r) {
                     labels[begin + r] = label_of_row(std::span<const double>(rows).subspan(r * *width, *width),
                                                      class_labels);
                   }
                 });
  return labels;
}

// One value per row of a classification runtime: boosting's from its raw scores, the others'
// through their stops.
std::vector<double> classifier_values(const OptimizedRuntime& runtime, const RowSource& source,
                                      const InferenceExecutor& executor) {
  const auto* boosted = std::get_if<OptimizedRuntime::BoostedBinaryClassifier>(&runtime.value);
  if (boosted == nullptr) {
    return chunked_labels(runtime, source, executor);
  }
  std::vector<double> labels;
  if (source.matrix != nullptr) {
    labels = chunked_scores(runtime, *source.matrix, executor);
  } else {
    labels.resize(source.n_rows());
    for_each_chunk(labels.size(), kRowWalkChunkRows, executor,
                   [&](std::size_t begin, std::size_t length, ChunkScratch&) {
                     for (std::size_t r = begin; r < begin + length; ++r) {
                       labels[r] = boosted_score_table_row(*boosted, *source.table, r);
                     }
                   });
  }
  for (double& value : labels) {
    value = boosted_class_label(value, boosted->class_labels);
  }
  return labels;
}

}  // namespace

bool supports_batch_matrix(const OptimizedRuntime& runtime) {
  return std::visit(support::Overloaded{
                        [](const OptimizedRuntime::BinaryClassifier& r) {
                          return std::none_of(r.nodes.begin(), r.nodes.end(), [](const auto& node) {
                            return std::holds_alternative<OptimizedBinaryClassifierNode::ObliqueBranch>(node.value);
                          });
                        },
                        [](const OptimizedRuntime::BinaryRegressor& r) {
                          return std::none_of(r.nodes.begin(), r.nodes.end(), [](const auto& node) {
                            return std::holds_alternative<OptimizedBinaryRegressorNode::ObliqueBranch>(node.value);
                          });
                        },
                        [](const OptimizedRuntime::StandardClassifier&) { return true; },
                        [](const OptimizedRuntime::ObliviousClassifier&) { return true; },
                        [](const OptimizedRuntime::ObliviousRegressor&) { return true; },
                        [](const auto& r) { return std::all_of(r.trees.begin(), r.trees.end(), supports_batch_matrix); },
                    },
                    runtime.value);
}

std::vector<double> predict_column_major_matrix(const OptimizedRuntime& runtime, const ColumnMajorBinnedMatrix& matrix,
                                                const InferenceExecutor& executor) {
  if (is_regression_kind(runtime)) {
    return chunked_scores(runtime, matrix, executor);
  }
  return classifier_values(runtime, RowSource{&matrix, nullptr}, executor);
}

std::expected<input::ProbabilityMatrix, PredictError> predict_proba_column_major_matrix(
    const OptimizedRuntime& runtime, const ColumnMajorBinnedMatrix& matrix, const InferenceExecutor& executor) {
  if (!is_classifier(runtime)) {
    return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
  }
  return chunked_probabilities(runtime, RowSource{&matrix, nullptr}, executor);
}

std::vector<double> predict_table(const OptimizedRuntime& runtime, const data::TableAccess& table,
                                  const InferenceExecutor& executor) {
  const std::size_t n = table.n_rows();
  if (n >= 2 && supports_batch_matrix(runtime)) {
    const ColumnMajorBinnedMatrix matrix = ColumnMajorBinnedMatrix::from_table_range(table, 0, table.n_features());
    return predict_column_major_matrix(runtime, matrix, executor);
  }
  if (is_classifier(runtime)) {
    return classifier_values(runtime, RowSource{nullptr, &table}, executor);
  }
  std::vector<double> values(n, 0.0);
  for_each_chunk(n, kRowWalkChunkRows, executor, [&](std::size_t begin, std::size_t length, ChunkScratch&) {
    for (std::size_t row = begin; row < begin + length; ++row) {
      values[row] = predict_table_row(runtime, table, row);
    }
  });
  return values;
}

std::expected<input::ProbabilityMatrix, PredictError> predict_proba_table(const OptimizedRuntime& runtime,
                                                                         const data::TableAccess& table,
                                                                         const InferenceExecutor& executor) {
  if (!is_classifier(runtime)) {
    return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
  }
  const std::size_t n = table.n_rows();
  if (n >= 2 && supports_batch_matrix(runtime)) {
    const ColumnMajorBinnedMatrix matrix = ColumnMajorBinnedMatrix::from_table_range(table, 0, table.n_features());
    return chunked_probabilities(runtime, RowSource{&matrix, nullptr}, executor);
  }
  return chunked_probabilities(runtime, RowSource{nullptr, &table}, executor);
}

void predict_binary_regressor_column_major_matrix(std::span<const OptimizedBinaryRegressorNode> nodes,
                                                  const ColumnMajorBinnedMatrix& matrix, std::size_t start,
                                                  std::span<double> output) {
  ChunkScratch scratch;
  binary_regressor_chunk(nodes, matrix, start, output, scratch);
}

void predict_oblivious_column_major_matrix(std::span<const std::size_t> feature_indices,
                                           std::span<const std::uint16_t> threshold_bins,
                                           std::span<const double> leaf_values, const ColumnMajorBinnedMatrix& matrix,
                                           std::size_t start, std::span<double> output) {
  ChunkScratch scratch;
  oblivious_chunk(feature_indices, threshold_bins, leaf_values, matrix, start, output, scratch);
}

}  // namespace veltrane::runtime
