#include "core/runtime/batch_prediction.h"

#include <algorithm>
#include <cstdint>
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
#include "support/overloaded.h"
#include "support/pool.h"

namespace veltrane::runtime {

using input::ColumnMajorBinnedMatrix;
using input::CompactBinnedColumn;
using input::PredictError;

namespace {

using ProbabilityRows = std::vector<std::vector<double>>;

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

// A shallow flat regression tree over byte columns, recompiled for the block walk: every entry
// names its successor for a greater bin, for a lesser-or-equal bin and for the missing bin, and a
// leaf names itself for all three, so a row that reaches a leaf stays there. A missing bin that
// stops a row leads to an extra leaf holding the stop value. Built once per prediction call.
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
  std::vector<double> values;  // the leaf value of every entry (0 for branches)
  std::size_t depth = 0;
  bool reads_missing_bins = false;  // some entry routes its missing bin apart from the ordinary test
};

// Deeper trees take the partitioning kernel, whose work does not grow with the longest path.
constexpr std::size_t kMaxBlockDepth = 48;

// None when the tree reads a column wider than a byte, is deeper than kMaxBlockDepth, or breaks
// the flat-list invariants (the partitioning kernel then stops on it).
std::optional<BlockTree> block_tree(std::span<const OptimizedBinaryRegressorNode> nodes,
                                    const ColumnMajorBinnedMatrix& matrix) {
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
    if (const auto* leaf = std::get_if<OptimizedBinaryRegressorNode::Leaf>(&nodes[i].value)) {
      tree.nodes[i] = out;
      tree.values[i] = leaf->value;
      continue;
    }
    const auto* branch = std::get_if<OptimizedBinaryRegressorNode::Branch>(&nodes[i].value);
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
      if (branch->missing_value.has_value()) {
        out.missing_bin = *branch->missing_bin;
        out.next_missing = static_cast<std::uint32_t>(tree.nodes.size());
        BlockTree::Node stop;
        stop.column = any_column;
        stop.next_greater = stop.next_lesser = stop.next_missing = out.next_missing;
        tree.nodes.push_back(stop);
        tree.values.push_back(*branch->missing_value);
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
template <bool kWholeBlock, bool kMissingChecks>
void block_walk_rows(const BlockTree& tree, std::size_t row0, std::size_t rows, double* output) {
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
    output[k] = tree.values[at[k]];
  }
}

template <bool kMissingChecks>
void block_walk_chunk(const BlockTree& tree, std::size_t start, std::span<double> output) {
  const std::size_t count = output.size();
  std::size_t first = 0;
  for (; first + kWalkBlock <= count; first += kWalkBlock) {
    block_walk_rows<true, kMissingChecks>(tree, start + first, kWalkBlock, output.data() + first);
  }
  if (first < count) {
    block_walk_rows<false, kMissingChecks>(tree, start + first, count - first, output.data() + first);
  }
}

void block_walk(const BlockTree& tree, std::size_t start, std::span<double> output) {
  if (tree.reads_missing_bins) {
    block_walk_chunk<true>(tree, start, output);
  } else {
    block_walk_chunk<false>(tree, start, output);
  }
}

// A flat regression tree of depth at most 8 over byte columns, laid out as a complete binary tree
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
std::optional<LevelTree> level_tree(std::span<const OptimizedBinaryRegressorNode> nodes,
                                    const ColumnMajorBinnedMatrix& matrix) {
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
    if (const auto* branch = std::get_if<OptimizedBinaryRegressorNode::Branch>(&nodes[visit.entry].value)) {
      if (branch->jump_index <= visit.entry) {
        return std::nullopt;
      }
      pending.push_back({visit.entry + 1, 0, visit.depth + 1});
      pending.push_back({branch->jump_index, 0, visit.depth + 1});
    } else if (!std::holds_alternative<OptimizedBinaryRegressorNode::Leaf>(nodes[visit.entry].value)) {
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
    if (const auto* leaf = std::get_if<OptimizedBinaryRegressorNode::Leaf>(&nodes[visit.entry].value)) {
      if (visit.position >= leaf_base) {
        tree.leaves[visit.position - leaf_base] = leaf->value;
      } else {
        pending.push_back({visit.entry, 2 * visit.position + 1, visit.depth + 1});
      }
      continue;
    }
    const auto& branch = std::get<OptimizedBinaryRegressorNode::Branch>(nodes[visit.entry].value);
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
      if (branch.missing_value.has_value()) {
        node.missing = LevelTree::Missing::Stop;
        node.stop_value = *branch.missing_value;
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

// The level-synchronous kernel, 64 rows at a time: at each level every position of the level
// compares its column's 64 bins with its threshold at once, and each row keeps the answer of the
// position it stands at; the row then moves to the child on that side. No row waits on its own
// chain of loads, and no branch depends on a bin. A row that meets a stopping missing bin keeps
// that position's value, whatever it meets further down.
// How a walk's result joins the chunk's output: written, added (a further forest member: value +
// running value), or weighted and added (a boosting stage: weight x value, rounded, + running value).
enum class Combine : std::uint8_t { Write, Add, WeightedAdd };

template <bool kMissingChecks, Combine kCombine>
__attribute__((target("avx512f,avx512bw"))) void level_walk(const LevelTree& tree, std::size_t start,
                                                           std::span<double> output, [[maybe_unused]] double weight) {
  const std::size_t count = output.size();
  const LevelTree::Node* nodes = tree.nodes.data();
  const double* leaves = tree.leaves.data();
  const std::size_t leaf_count = tree.leaves.size();
  // Up to 32 leaf values in four registers, unused lanes zero.
  alignas(64) double first_leaves[32] = {};
  std::copy_n(leaves, std::min<std::size_t>(32, leaf_count), first_leaves);
  const __m512d leaf_table[4] = {_mm512_load_pd(first_leaves), _mm512_load_pd(first_leaves + 8),
                                 _mm512_load_pd(first_leaves + 16), _mm512_load_pd(first_leaves + 24)};
  alignas(64) std::uint8_t leaf_of[64];
  double stop_values[64];
  for (std::size_t first = 0; first < count; first += 64) {
    const std::size_t rows = std::min<std::size_t>(64, count - first);
    const __mmask64 valid = rows == 64 ? ~__mmask64{0} : ((__mmask64{1} << rows) - 1);
    const std::size_t row0 = start + first;
    __m512i at = _mm512_setzero_si512();
    __mmask64 stopped = 0;
    std::size_t level_begin = 0;
    for (std::size_t level = 0; level < tree.depth; ++level) {
      const std::size_t width = std::size_t{1} << level;
      __mmask64 greater_side = 0;
      for (std::size_t j = 0; j < width; ++j) {
        const LevelTree::Node& node = nodes[level_begin + j];
        if (node.column == nullptr) {
          continue;
        }
        const __mmask64 here = _mm512_cmpeq_epi8_mask(at, _mm512_set1_epi8(static_cast<char>(j)));
        const __m512i bins = _mm512_maskz_loadu_epi8(valid, node.column + row0);
        __mmask64 greater = _mm512_cmpgt_epu8_mask(bins, _mm512_set1_epi8(static_cast<char>(node.threshold)));
        if constexpr (kMissingChecks) {
          if (node.missing != LevelTree::Missing::Ordinary) {
            const __mmask64 missing =
                _mm512_cmpeq_epi8_mask(bins, _mm512_set1_epi8(static_cast<char>(node.missing_bin))) & here & valid;
            switch (node.missing) {
              case LevelTree::Missing::Lesser:
                greater &= ~missing;
                break;
              case LevelTree::Missing::Greater:
                greater |= missing;
                break;
              case LevelTree::Missing::Stop: {
                __mmask64 newly = missing & ~stopped;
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
        greater_side |= here & greater;
      }
      at = _mm512_add_epi8(at, at);
      at = _mm512_mask_add_epi8(at, greater_side, at, _mm512_set1_epi8(1));
      level_begin += width;
    }
    _mm512_store_si512(leaf_of, at);
    // Eight rows at a time: their leaves' values (from registers for at most 32 leaves, else
    // gathered), a stopped row's value in place of its leaf's, joined to the output in one pass.
    double* out = output.data() + first;
    for (std::size_t group = 0; group * 8 < rows; ++group) {
      const auto lanes = static_cast<__mmask8>((valid >> (group * 8)) & 0xFF);
      const __m512i index =
          _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(leaf_of + group * 8)));
      __m512d values;
      if (leaf_count <= 16) {
        values = _mm512_permutex2var_pd(leaf_table[0], index, leaf_table[1]);
      } else if (leaf_count <= 32) {
        const __m512d low = _mm512_permutex2var_pd(leaf_table[0], index, leaf_table[1]);
        const __m512d high = _mm512_permutex2var_pd(leaf_table[2], index, leaf_table[3]);
        values = _mm512_mask_blend_pd(_mm512_test_epi64_mask(index, _mm512_set1_epi64(16)), low, high);
      } else {
        values = _mm512_i64gather_pd(index, leaves, 8);
      }
      if constexpr (kMissingChecks) {
        const auto stopped_lanes = static_cast<__mmask8>((stopped >> (group * 8)) & 0xFF);
        values = _mm512_mask_loadu_pd(values, stopped_lanes, stop_values + group * 8);
      }
      double* target = out + group * 8;
      if constexpr (kCombine == Combine::Write) {
        _mm512_mask_storeu_pd(target, lanes, values);
      } else if constexpr (kCombine == Combine::Add) {
        _mm512_mask_storeu_pd(target, lanes, _mm512_add_pd(values, _mm512_maskz_loadu_pd(lanes, target)));
      } else {
        const __m512d product = _mm512_mul_pd(_mm512_set1_pd(weight), values);
        _mm512_mask_storeu_pd(target, lanes, _mm512_add_pd(product, _mm512_maskz_loadu_pd(lanes, target)));
      }
    }
  }
}

template <Combine kCombine>
void level_chunk(const LevelTree& tree, std::size_t start, std::span<double> output, double weight,
                 ChunkScratch& scratch, std::size_t columns) {
  if (chunk_reads_missing_bins(tree, start, output.size(), scratch, columns)) {
    level_walk<true, kCombine>(tree, start, output, weight);
  } else {
    level_walk<false, kCombine>(tree, start, output, weight);
  }
}

#pragma GCC diagnostic pop

bool level_kernel_supported() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return supported;
}
#else
bool level_kernel_supported() { return false; }
#endif

// What one prediction call derives from the runtime before its chunks run: the block form of each
// flat regression tree that has one, member by member.
struct PreparedRuntime {
  std::optional<LevelTree> level;
  std::optional<BlockTree> block;
  std::vector<PreparedRuntime> members;
};

PreparedRuntime prepare(const OptimizedRuntime& runtime, const ColumnMajorBinnedMatrix& matrix) {
  PreparedRuntime prepared;
  std::visit(support::Overloaded{
                 [&](const OptimizedRuntime::BinaryRegressor& r) {
                   if (level_kernel_supported()) {
                     prepared.level = level_tree(r.nodes, matrix);
                   }
                   if (!prepared.level) {
                     prepared.block = block_tree(r.nodes, matrix);
                   }
                 },
                 [&](const auto& r) {
                   if constexpr (requires { r.trees; }) {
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
void oblivious_chunk(std::span<const std::size_t> feature_indices, std::span<const std::uint16_t> threshold_bins,
                     std::span<const double> leaf_values, const ColumnMajorBinnedMatrix& matrix, std::size_t start,
                     std::span<double> output, ChunkScratch& scratch) {
  const std::size_t count = output.size();
  const std::size_t levels = std::min(feature_indices.size(), threshold_bins.size());
  if (levels == 0) {
    if (count > 0) {
      VELTRANE_CHECK(!leaf_values.empty(), "oblivious leaf index outside the leaf list");
      std::fill(output.begin(), output.end(), leaf_values.front());
    }
    return;
  }
  VELTRANE_CHECK(levels < 32, "oblivious tree deeper than a leaf index holds");
  std::vector<std::uint32_t>& leaves = scratch.rows;
  leaves.assign(count, 0);
  for (std::size_t level = 0; level < levels; ++level) {
    const std::uint16_t threshold = threshold_bins[level];
    with_column(matrix, feature_indices[level], start, count, [&](const auto* bins) {
      for (std::size_t r = 0; r < count; ++r) {
        leaves[r] = (leaves[r] << 1) | static_cast<std::uint32_t>(threshold < bins[r]);
      }
    });
  }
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
                     block_walk(*prepared.block, start, output);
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

// The scores of a regression runtime for every matrix row, chunk by chunk: 256 rows when an
// oblivious tree takes part (its leaf indices stay in the first cache level), else 4096.
std::vector<double> chunked_scores(const OptimizedRuntime& runtime, const ColumnMajorBinnedMatrix& matrix,
                                   const InferenceExecutor& executor) {
  const std::size_t n = matrix.n_rows;
  std::vector<double> output(n, 0.0);
  const std::size_t chunk = has_oblivious_member(runtime) ? kObliviousChunkRows : kBinaryRegressorChunkRows;
  const std::size_t chunks = n / chunk + (n % chunk != 0 ? 1 : 0);
  const PreparedRuntime prepared = prepare(runtime, matrix);
  const ChunkInputs inputs{matrix};
  const auto run_chunk = [&](std::size_t k, ChunkScratch& scratch) {
    const std::size_t begin = k * chunk;
    const std::size_t length = std::min(chunk, n - begin);
    scratch.start_chunk(matrix.columns.size());
    regression_chunk(runtime, prepared, inputs, begin, std::span<double>(output).subspan(begin, length), scratch,
                     0);
  };
  if (executor.runs_in_pool(n)) {
    support::Pool* pool = executor.pool();
    support::run_in_pool(pool, [&] {
      support::parallel_for(pool, chunks, [&](std::size_t k) {
        ChunkScratch scratch;
        run_chunk(k, scratch);
      });
    });
  } else {
    ChunkScratch scratch;
    for (std::size_t k = 0; k < chunks; ++k) {
      run_chunk(k, scratch);
    }
  }
  return output;
}

bool is_regression_kind(const OptimizedRuntime& runtime) {
  return std::holds_alternative<OptimizedRuntime::BinaryRegressor>(runtime.value) ||
         std::holds_alternative<OptimizedRuntime::ObliviousRegressor>(runtime.value) ||
         std::holds_alternative<OptimizedRuntime::ForestRegressor>(runtime.value) ||
         std::holds_alternative<OptimizedRuntime::BoostedRegressor>(runtime.value);
}

std::size_t oblivious_matrix_leaf(const OptimizedRuntime::ObliviousClassifier& runtime,
                                  const ColumnMajorBinnedMatrix& matrix, std::size_t row) {
  const std::size_t levels = std::min(runtime.feature_indices.size(), runtime.threshold_bins.size());
  VELTRANE_CHECK(levels < 64, "oblivious tree deeper than a leaf index holds");
  std::size_t leaf = 0;
  for (std::size_t level = 0; level < levels; ++level) {
    VELTRANE_CHECK(runtime.feature_indices[level] < matrix.columns.size(), "feature index outside the bin matrix");
    const std::uint16_t bin = matrix.columns[runtime.feature_indices[level]].bin(row);
    leaf = (leaf << 1) | (runtime.threshold_bins[level] < bin ? 1u : 0u);
  }
  VELTRANE_CHECK(leaf < runtime.leaf_values.size(), "oblivious leaf index outside the leaf list");
  return leaf;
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
                        [](const OptimizedRuntime::StandardClassifier&) { return false; },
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
  if (const auto* boosted = std::get_if<OptimizedRuntime::BoostedBinaryClassifier>(&runtime.value)) {
    std::vector<double> labels = chunked_scores(runtime, matrix, executor);
    for (double& value : labels) {
      value = boosted_class_label(value, boosted->class_labels);
    }
    return labels;
  }
  if (const auto* oblivious = std::get_if<OptimizedRuntime::ObliviousClassifier>(&runtime.value)) {
    std::vector<double> labels;
    labels.reserve(matrix.n_rows);
    for (std::size_t row = 0; row < matrix.n_rows; ++row) {
      labels.push_back(oblivious_class_label(*oblivious, oblivious_matrix_leaf(*oblivious, matrix, row)));
    }
    return labels;
  }
  if (std::holds_alternative<OptimizedRuntime::BinaryClassifier>(runtime.value)) {
    // A single tree's label is its stop entry's class, which its probabilities may not tell.
    std::vector<double> labels;
    labels.reserve(matrix.n_rows);
    for (std::size_t row = 0; row < matrix.n_rows; ++row) {
      labels.push_back(predict_binned_row_from_columns(runtime, matrix, row));
    }
    return labels;
  }
  // A forest's label is the largest of its members' averaged probabilities, as the model's.
  std::expected<ProbabilityRows, PredictError> probabilities =
      predict_proba_column_major_matrix(runtime, matrix, executor);
  VELTRANE_CHECK(probabilities.has_value(), "classifier runtime supports probability prediction");
  const std::vector<double>& class_labels = std::visit(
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
  std::vector<double> labels;
  labels.reserve(probabilities->size());
  for (const std::vector<double>& row : *probabilities) {
    const std::size_t index = chosen_class_index(row);
    VELTRANE_CHECK(index < class_labels.size(), "a probability row has one entry per class label");
    labels.push_back(class_labels[index]);
  }
  return labels;
}

std::expected<ProbabilityRows, PredictError> predict_proba_column_major_matrix(
    const OptimizedRuntime& runtime, const ColumnMajorBinnedMatrix& matrix, const InferenceExecutor& executor) {
  using Result = std::expected<ProbabilityRows, PredictError>;
  const std::size_t n = matrix.n_rows;
  return std::visit(
      support::Overloaded{
          [&](const OptimizedRuntime::BinaryClassifier&) -> Result {
            ProbabilityRows rows;
            rows.reserve(n);
            for (std::size_t row = 0; row < n; ++row) {
              rows.push_back(predict_proba_binned_row_from_columns(runtime, matrix, row));
            }
            return rows;
          },
          [&](const OptimizedRuntime::ObliviousClassifier& r) -> Result {
            ProbabilityRows rows;
            rows.reserve(n);
            for (std::size_t row = 0; row < n; ++row) {
              rows.push_back(r.leaf_values[oblivious_matrix_leaf(r, matrix, row)]);
            }
            return rows;
          },
          [&](const OptimizedRuntime::ForestClassifier& r) -> Result {
            VELTRANE_CHECK(!r.trees.empty(), "a random forest has at least one member");
            Result sums = predict_proba_column_major_matrix(r.trees.front(), matrix, executor);
            if (!sums) {
              return sums;
            }
            for (std::size_t m = 1; m < r.trees.size(); ++m) {
              Result member = predict_proba_column_major_matrix(r.trees[m], matrix, executor);
              if (!member) {
                return member;
              }
              const std::size_t rows = std::min(sums->size(), member->size());
              for (std::size_t i = 0; i < rows; ++i) {
                std::vector<double>& sum = (*sums)[i];
                const std::vector<double>& add = (*member)[i];
                const std::size_t width = std::min(sum.size(), add.size());
                for (std::size_t k = 0; k < width; ++k) {
                  sum[k] = add[k] + sum[k];
                }
              }
            }
            const double members = static_cast<double>(r.trees.size());
            for (std::vector<double>& row : *sums) {
              for (double& value : row) {
                value /= members;
              }
            }
            return sums;
          },
          [&](const OptimizedRuntime::BoostedBinaryClassifier&) -> Result {
            const std::vector<double> scores = chunked_scores(runtime, matrix, executor);
            ProbabilityRows rows;
            rows.reserve(scores.size());
            for (const double score : scores) {
              const double p = boosted_probability(score);
              rows.push_back({1.0 - p, p});
            }
            return rows;
          },
          [](const OptimizedRuntime::StandardClassifier&) -> Result {
            VELTRANE_CHECK(false, "trees with multiway nodes are walked row by row");
            return ProbabilityRows{};
          },
          [](const auto&) -> Result {
            return std::unexpected(
                PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
          },
      },
      runtime.value);
}

std::expected<ProbabilityRows, PredictError> predict_proba_table(const OptimizedRuntime& runtime,
                                                                 const data::TableAccess& table,
                                                                 const InferenceExecutor& executor) {
  if (!is_classifier(runtime)) {
    return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
  }
  const std::size_t n = table.n_rows();
  if (n >= 2 && supports_batch_matrix(runtime)) {
    const ColumnMajorBinnedMatrix matrix = ColumnMajorBinnedMatrix::from_table_range(table, 0, table.n_features());
    return predict_proba_column_major_matrix(runtime, matrix, executor);
  }
  ProbabilityRows rows;
  rows.reserve(n);
  for (std::size_t row = 0; row < n; ++row) {
    std::expected<std::vector<double>, PredictError> probabilities = predict_proba_table_row(runtime, table, row);
    if (!probabilities) {
      return std::unexpected(std::move(probabilities.error()));
    }
    rows.push_back(std::move(*probabilities));
  }
  return rows;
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
