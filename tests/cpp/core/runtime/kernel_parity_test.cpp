// One table of cases for every instruction-set path of the batch kernels. CTest runs it once per
// value of VELTRANE_MAX_CPU_ISA; each run compares the kernels it selects (level kernel, block
// binning) with the row walk over scalar-binned rows, which no cap changes, so every path answers
// as `baseline` does, bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/batch_prediction.h"
#include "core/runtime/row_prediction.h"
#include "support/cpu_isa.h"

namespace veltrane::runtime {
namespace {

using input::ColumnMajorBinnedMatrix;
using input::InferenceTable;
using input::MatrixView;
using RNode = OptimizedBinaryRegressorNode;
using CNode = OptimizedBinaryClassifierNode;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kFeatures = 5;
constexpr std::uint16_t kMissingBin = 128;

// Feature f has kBoundaryCounts[f] bins up to -10, -9.5, ... (the most a block lookup takes, 128,
// fills every block); NaN in bin 128.
constexpr std::uint16_t kBoundaryCounts[kFeatures] = {40, 128, 1, 9, 127};
std::vector<core::FeaturePreprocessing> preprocessing() {
  std::vector<core::FeaturePreprocessing> features;
  for (const std::uint16_t count : kBoundaryCounts) {
    std::vector<core::NumericBinBoundary> boundaries;
    for (std::uint16_t bin = 0; bin < count; ++bin) {
      boundaries.push_back({bin, -10.0 + 0.5 * bin});
    }
    features.push_back(core::FeaturePreprocessing::numeric(boundaries, kMissingBin));
  }
  return features;
}

struct Lcg {
  std::uint64_t state;
  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
  double unit() { return static_cast<double>(next()) / 2147483648.0; }
};

// Values around and on every boundary, beyond both ends, NaN and both infinities.
std::vector<std::vector<double>> rows_of(std::size_t n) {
  Lcg lcg{11};
  const double specials[] = {kNaN, kInf, -kInf, -10.0, 53.5, -0.0, 1e308, -1e308};
  std::vector<std::vector<double>> rows(n, std::vector<double>(kFeatures));
  for (auto& row : rows) {
    for (double& value : row) {
      const std::uint64_t pick = lcg.next() % 16;
      value = pick < 8 ? specials[pick] : (pick < 11 ? -10.0 + 0.5 * static_cast<double>(lcg.next() % 130)
                                                     : lcg.unit() * 80.0 - 15.0);
    }
  }
  return rows;
}

// A complete tree of `depth` levels in flat order; each split's missing bin follows one of the
// routings in turn (the ordinary test, a stop, the adjacent child, the jump), and leaves and stops
// hold distinct values. `Node` is a regressor or a binary classifier node.
template <class Node>
void grow(std::vector<Node>& nodes, std::size_t depth, Lcg& lcg, std::vector<double>* class_rows) {
  const auto leaf_or_stop = [&]() {
    if constexpr (std::is_same_v<Node, RNode>) {
      return static_cast<double>(lcg.next() % 1000) / 8.0 - 60.0;
    } else {
      const double share = static_cast<double>(lcg.next() % 100) / 100.0;
      class_rows->push_back(share);
      return std::vector<double>{share, 1.0 - share};
    }
  };
  const std::size_t at = nodes.size();
  if (depth == 0) {
    nodes.push_back(Node{typename Node::Leaf{leaf_or_stop()}});
    return;
  }
  nodes.push_back(Node{typename Node::Leaf{leaf_or_stop()}});  // replaced once the children are placed
  grow(nodes, depth - 1, lcg, class_rows);
  const std::size_t jump = nodes.size();
  grow(nodes, depth - 1, lcg, class_rows);
  typename Node::Branch branch{};
  branch.feature_index = lcg.next() % kFeatures;
  branch.threshold_bin = static_cast<std::uint16_t>(lcg.next() % (kMissingBin + 2));
  branch.jump_index = jump;
  branch.jump_if_greater = lcg.next() % 2 == 0;
  switch (lcg.next() % 4) {
    case 0:
      break;
    case 1:
      branch.missing_bin = kMissingBin;
      if constexpr (std::is_same_v<Node, RNode>) {
        branch.missing_value = leaf_or_stop();
      } else {
        branch.missing_probabilities = leaf_or_stop();
      }
      break;
    case 2:
      branch.missing_bin = kMissingBin;
      branch.missing_jump_index = at + 1;
      break;
    default:
      branch.missing_bin = kMissingBin;
      branch.missing_jump_index = jump;
      break;
  }
  nodes[at] = Node{branch};
}

OptimizedRuntime regressor(std::size_t depth, std::uint64_t seed) {
  Lcg lcg{seed};
  OptimizedRuntime::BinaryRegressor tree;
  grow(tree.nodes, depth, lcg, nullptr);
  return {std::move(tree)};
}

OptimizedRuntime classifier(std::size_t depth, std::uint64_t seed) {
  Lcg lcg{seed};
  OptimizedRuntime::BinaryClassifier tree;
  std::vector<double> shares;
  grow(tree.nodes, depth, lcg, &shares);
  tree.class_labels = {0.0, 1.0};
  for (const CNode& node : tree.nodes) {
    const auto* leaf = std::get_if<CNode::Leaf>(&node.value);
    tree.class_indices.push_back(leaf != nullptr && leaf->probabilities[1] > 0.5 ? 1 : 0);
  }
  return {std::move(tree)};
}

// Bit patterns, so that NaN payloads and signed zeros count.
std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<std::uint64_t> bits;
  for (const double value : values) {
    bits.push_back(std::bit_cast<std::uint64_t>(value));
  }
  return bits;
}

// The cap the run was started under is the one the kernels use, down to what the machine has.
TEST(KernelParity, TheCapBoundsTheKernelsInstructionSet) {
  const char* text = std::getenv("VELTRANE_MAX_CPU_ISA");
  const auto cap = support::parse_cpu_isa_cap(text == nullptr ? std::nullopt : std::optional<std::string_view>(text));
  ASSERT_TRUE(cap.has_value());
  const auto isa = support::kernel_isa();
  ASSERT_TRUE(isa.has_value());
  EXPECT_EQ(*isa, std::min(support::machine_isa(), cap->value_or(support::CpuIsa::Avx512)));
}

// Depths 1 to 8 (up to 16, up to 32 and more leaves, gathered), as one tree (written), forest
// members (added) and boosting stages (weighted and added), regression and classification, over
// raw values binned in blocks; row counts that are no multiple of 64, rows that stop at a split.
TEST(KernelParity, LevelKernelAndBlockBinningAnswerAsTheRowWalk) {
  const std::vector<core::FeaturePreprocessing> features = preprocessing();
  const std::vector<std::size_t> projection{0, 1, 2, 3, 4};
  const InferenceExecutor executors[] = {*InferenceExecutor::create(1), *InferenceExecutor::create(3)};
  for (const std::size_t n : {2u, 63u, 300u, 1000u, 5001u}) {
    const std::vector<std::vector<double>> rows = rows_of(n);
    const InferenceTable table = *InferenceTable::from_rows(rows, features);
    std::vector<double> cells(n * kFeatures);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < kFeatures; ++c) {
        cells[c * n + r] = rows[r][c];
      }
    }
    const MatrixView view{.data = reinterpret_cast<const char*>(cells.data()),
                          .n_rows = n,
                          .n_columns = kFeatures,
                          .row_stride = static_cast<std::ptrdiff_t>(sizeof(double)),
                          .column_stride = static_cast<std::ptrdiff_t>(n * sizeof(double)),
                          .element = MatrixView::Element::Float64};
    const ColumnMajorBinnedMatrix matrix = *ColumnMajorBinnedMatrix::from_matrix(view, features, projection, nullptr);
    for (std::size_t depth = 1; depth <= 8; ++depth) {
      struct Case {
        std::string name;
        OptimizedRuntime runtime;
      };
      const Case cases[] = {
          {"tree", regressor(depth, depth)},
          {"forest", {OptimizedRuntime::ForestRegressor{{regressor(depth, 3), regressor(depth, 4), regressor(depth, 5)}}}},
          {"boosting",
           {OptimizedRuntime::BoostedRegressor{{regressor(depth, 6), regressor(depth, 7)}, {0.1, 0.3}, 0.25}}},
          {"classification tree", classifier(depth, depth + 20)},
          {"boosted classifier",
           {OptimizedRuntime::BoostedBinaryClassifier{
               {regressor(depth, 8), regressor(depth, 9)}, {0.7, 0.2}, -0.1, {0.0, 1.0}}}},
      };
      for (const Case& c : cases) {
        const std::string where = c.name + ", depth " + std::to_string(depth) + ", " + std::to_string(n) + " rows";
        std::vector<double> expected(n);
        for (std::size_t r = 0; r < n; ++r) {
          expected[r] = predict_table_row(c.runtime, table, r);
        }
        for (const InferenceExecutor& executor : executors) {
          ASSERT_EQ(bits_of(predict_column_major_matrix(c.runtime, matrix, executor)), bits_of(expected)) << where;
          if (c.name == "classification tree" || c.name == "boosted classifier") {
            std::vector<std::vector<double>> expected_rows;
            for (std::size_t r = 0; r < n; ++r) {
              expected_rows.push_back(*predict_proba_table_row(c.runtime, table, r));
            }
            EXPECT_EQ(*predict_proba_column_major_matrix(c.runtime, matrix, executor),
                      input::ProbabilityMatrix::from_rows(expected_rows))
                << where;
          }
        }
      }
    }
  }
}

// A value of the cap that names no instruction set is refused with the variable and its values.
TEST(KernelParity, CapValues) {
  using support::CpuIsa;
  struct Case {
    std::optional<std::string_view> text;
    std::optional<CpuIsa> cap;
  };
  const Case accepted[] = {{std::nullopt, std::nullopt},
                           {"", std::nullopt},
                           {"baseline", CpuIsa::Baseline},
                           {"avx2", CpuIsa::Avx2},
                           {"avx512", CpuIsa::Avx512}};
  for (const Case& c : accepted) {
    const auto cap = support::parse_cpu_isa_cap(c.text);
    ASSERT_TRUE(cap.has_value()) << c.text.value_or("(unset)");
    EXPECT_EQ(*cap, c.cap) << c.text.value_or("(unset)");
  }
  // The value as the refusal shows it: escaped into ASCII, so that no invisible byte hides in it
  // and no byte of it can fail to decode, and cut short after whole escapes.
  const std::string long_value(100'000, 'a');
  const std::pair<std::string, std::string> refused[] = {
      {"AVX2", "AVX2"},
      {"avx", "avx"},
      {"sse2", "sse2"},
      {" avx2", " avx2"},
      {"avx512f", "avx512f"},
      {"\xff\xfe" "avx2", "\\xff\\xfeavx2"},                    // not UTF-8
      {"\xe2\x80\x8b" "baseline", "\\xe2\\x80\\x8bbaseline"},  // a zero-width space
      {"\a" "baseline\n", "\\x07baseline\\x0a"},
      {"avx2' or 'baseline", "avx2\\' or \\'baseline"},
      {"avx\\2", "avx\\\\2"},
      {long_value, std::string(37, 'a') + "..."},
      // 40 characters are shown whole; past them an escape is not split.
      {std::string(40, 'b'), std::string(40, 'b')},
      {std::string(35, 'c') + "\x01\x02", std::string(35, 'c') + "..."},
  };
  for (const auto& [value, shown] : refused) {
    const auto cap = support::parse_cpu_isa_cap(value);
    ASSERT_FALSE(cap.has_value()) << shown;
    EXPECT_EQ(cap.error().message(), "VELTRANE_MAX_CPU_ISA must be one of avx512, avx2 or baseline (or unset), found '" +
                                         shown + "'.");
  }
}

}  // namespace
}  // namespace veltrane::runtime
