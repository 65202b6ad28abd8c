/*
 * Evaluates optimized tree runtimes on single rows, reading bins from either a table or a
 * column-major bin matrix. Each layout has a walk that returns a stop: a flat entry, an arena node
 * or an oblivious leaf index. Separate helpers turn a stop into a value, a class label or a
 * probability row. `predict_table_row` and `predict_proba_table_row` dispatch on the runtime
 * variant, recursing into forest members and summing boosted stages. The classifier_stop functions
 * expose the walk and the reading of its stop separately, so a caller can compute a stop once and
 * later read both its probabilities and its label.
 */
#include "core/runtime/row_prediction.h"

#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/tree/node_walk.h"
#include "support/check.h"
#include "support/float_order.h"
#include "support/overloaded.h"

namespace veltrane::runtime {

using input::ColumnMajorBinnedMatrix;

namespace {

using ProbabilityRow = std::vector<double>;

// These overloads let `flat_stop` and `flat_result` stay generic over regressor and classifier
// nodes. An axis-aligned branch's stop result is optional, while an oblique branch's is always
// present.
const double& leaf_result(const binary_regressor_node::Leaf& leaf) { return leaf.value; }
const ProbabilityRow& leaf_result(const binary_classifier_node::Leaf& leaf) { return leaf.probabilities; }
const std::optional<double>& stop_result(const binary_regressor_node::Branch& branch) { return branch.missing_value; }
const std::optional<ProbabilityRow>& stop_result(const binary_classifier_node::Branch& branch) {
  return branch.missing_probabilities;
}
const double& stop_result(const binary_regressor_node::ObliqueBranch& branch) { return branch.missing_value; }
const ProbabilityRow& stop_result(const binary_classifier_node::ObliqueBranch& branch) {
  return branch.missing_probabilities;
}

// The entry where a row's walk of a flat node list from entry 0 ends. `bin_of(feature)` reads the
// row's bin of a feature, `oblique_side_of(branch)` routes the row at a two-feature test. Every
// step moves to a later entry, and the step count is bounded by the list, so a damaged list stops
// instead of looping.
template <class Node, class BinOf, class ObliqueSideOf>
std::size_t flat_stop(const std::vector<Node>& nodes, BinOf&& bin_of, ObliqueSideOf&& oblique_side_of) {
  // Entry 0 is the root of a flat layout.
  std::size_t index = 0;
  for (std::size_t steps = 0;; ++steps) {
    VELTRANE_CHECK(index < nodes.size() && steps < nodes.size(), "flat node index outside the node list");
    const Node& node = nodes[index];
    bool greater = false;
    std::size_t jump_index = 0;
    bool jump_if_greater = true;
    if (std::holds_alternative<typename Node::Leaf>(node.value)) {
      return index;
    }
    if (const auto* branch = std::get_if<typename Node::Branch>(&node.value)) {
      const std::uint16_t bin = bin_of(branch->feature_index);
      jump_index = branch->jump_index;
      jump_if_greater = branch->jump_if_greater;
      // On the missing bin, the walk stops here if the split has a stop result. Otherwise it
      // follows the missing jump if one exists, and failing both it falls through to the ordinary
      // threshold test using the missing bin's value.
      if (branch->missing_bin.has_value() && bin == *branch->missing_bin) {
        if (stop_result(*branch).has_value()) {
          return index;
        }
        if (branch->missing_jump_index.has_value()) {
          index = *branch->missing_jump_index;
          continue;
        }
      }
      // Only a bin strictly above the threshold counts as greater, so a bin equal to the threshold
      // takes the not-greater side.
      greater = bin > branch->threshold_bin;
    } else {
      const auto& oblique = std::get<typename Node::ObliqueBranch>(node.value);
      jump_index = oblique.jump_index;
      jump_if_greater = oblique.jump_if_greater;
      const tree::ObliqueSide side = oblique_side_of(oblique);
      // A Stop side ends the walk at this oblique entry, and `flat_result` then returns its
      // missing result.
      if (side == tree::ObliqueSide::Stop) {
        return index;
      }
      greater = side == tree::ObliqueSide::Right;
    }
    // The child not reached by the jump is always the next entry. For example, at entry 2 with
    // `jump_if_greater` true and jump index 5, a greater bin moves to 5 and any other bin moves to
    // 3.
    index = greater == jump_if_greater ? jump_index : index + 1;
  }
}

// What a row whose walk ends at a flat entry gets: the leaf's result, or the stop result of the
// split where its missing value stopped.
template <class Node>
const auto& flat_result(const Node& node) {
  // All three paths must return the same reference type, either `const double&` or `const
  // ProbabilityRow&`. This holds because each node family's leaf and stop overloads match.
  if (const auto* leaf = std::get_if<typename Node::Leaf>(&node.value)) {
    return leaf_result(*leaf);
  }
  if (const auto* branch = std::get_if<typename Node::Branch>(&node.value)) {
    VELTRANE_CHECK(stop_result(*branch).has_value(), "a walk ends at a split only by its stop result");
    return *stop_result(*branch);
  }
  return stop_result(std::get<typename Node::ObliqueBranch>(node.value));
}

template <class Node>
std::size_t flat_stop_table(const std::vector<Node>& nodes, const data::TableAccess& table, std::size_t row) {
  return flat_stop(
      nodes, [&](std::size_t feature) { return table.binned_value(feature, row); },
      [&](const auto& oblique) {
        // Copies the node's two weights and missing directions into the tree module's types, so
        // that `oblique_side_of_row` can read both features of the row from the table.
        const tree::ObliqueWeights weights{oblique.weights[0], oblique.weights[1]};
        const tree::ObliqueMissingDirections directions{oblique.missing_directions[0],
                                                        oblique.missing_directions[1]};
        return tree::oblique_side_of_row(table, oblique.feature_indices[0], oblique.feature_indices[1], weights,
                                         directions, oblique.threshold, row);
      });
}

template <class Node>
std::size_t flat_stop_matrix(const std::vector<Node>& nodes, const ColumnMajorBinnedMatrix& matrix,
                             std::size_t row) {
  return flat_stop(
      nodes,
      [&](std::size_t feature) {
        // Unlike the table path, the matrix path checks the column index itself before reading a
        // bin.
        VELTRANE_CHECK(feature < matrix.columns.size(), "feature index outside the bin matrix");
        return matrix.columns[feature].bin(row);
      },
      [](const auto&) -> tree::ObliqueSide {
        // Any oblique node reached from a matrix row fails this check. The return only gives the
        // lambda its result type.
        VELTRANE_CHECK(false, "two-feature tests are never evaluated from a bin matrix");
        return tree::ObliqueSide::Stop;
      });
}

// The node where a row's walk of a classification tree's node arena ends. `bin_of(feature)` reads
// the row's bin of a feature.
template <class BinOf>
std::size_t standard_stop(const OptimizedRuntime::StandardClassifier& runtime, BinOf&& bin_of) {
  const std::vector<OptimizedClassifierNode>& nodes = runtime.nodes;
  // The arena walk starts at the stored root, unlike the flat layout's entry 0. The step bound
  // again keeps a cyclic arena from looping forever.
  std::size_t index = runtime.root;
  for (std::size_t steps = 0;; ++steps) {
    VELTRANE_CHECK(index < nodes.size() && steps < nodes.size(), "classifier node index outside the node list");
    const OptimizedClassifierNode& node = nodes[index];
    if (std::holds_alternative<OptimizedClassifierNode::Leaf>(node.value)) {
      return index;
    }
    if (const auto* binary = std::get_if<OptimizedClassifierNode::Binary>(&node.value)) {
      const std::uint16_t bin = bin_of(binary->feature_index);
      // The missing-bin rule matches the flat walk: stop on missing probabilities, else follow the
      // missing child, else fall through to the threshold test.
      if (binary->missing_bin.has_value() && bin == *binary->missing_bin) {
        if (binary->missing_probabilities.has_value()) {
          return index;
        }
        if (binary->missing_child.has_value()) {
          index = *binary->missing_child;
          continue;
        }
      }
      // `children[0]` takes bins at or below the threshold, and `children[1]` takes bins above it.
      index = bin > binary->threshold_bin ? binary->children[1] : binary->children[0];
      continue;
    }
    const auto& multiway = std::get<OptimizedClassifierNode::Multiway>(node.value);
    const std::uint16_t bin = bin_of(multiway.feature_index);
    // A multiway split never falls through on the missing bin. Without a missing child it stops,
    // and `standard_result` then gives its fallback probabilities.
    if (multiway.missing_bin.has_value() && bin == *multiway.missing_bin) {
      if (!multiway.missing_child.has_value()) {
        return index;
      }
      index = *multiway.missing_child;
      continue;
    }
    const std::size_t child = multiway_child(multiway, bin);
    // A bin with no mapped child also stops at this split with its fallback probabilities.
    if (child == kNoChild) {
      return index;
    }
    index = child;
  }
}

std::size_t standard_stop(const OptimizedRuntime::StandardClassifier& runtime, const data::TableAccess& table,
                          std::size_t row) {
  return standard_stop(runtime, [&](std::size_t feature) { return table.binned_value(feature, row); });
}

std::size_t standard_stop(const OptimizedRuntime::StandardClassifier& runtime, const ColumnMajorBinnedMatrix& matrix,
                          std::size_t row) {
  return standard_stop(runtime, [&](std::size_t feature) {
    VELTRANE_CHECK(feature < matrix.columns.size(), "feature index outside the bin matrix");
    return matrix.columns[feature].bin(row);
  });
}

// The probabilities of a row whose arena walk ends at `node`.
const ProbabilityRow& standard_result(const OptimizedClassifierNode& node) {
  // Mirrors the three ways `standard_stop` returns: at a leaf, at a multiway fallback, or at a
  // binary split's missing probabilities.
  if (const auto* leaf = std::get_if<OptimizedClassifierNode::Leaf>(&node.value)) {
    return leaf->probabilities;
  }
  if (const auto* multiway = std::get_if<OptimizedClassifierNode::Multiway>(&node.value)) {
    return multiway->fallback_probabilities;
  }
  const auto& binary = std::get<OptimizedClassifierNode::Binary>(node.value);
  VELTRANE_CHECK(binary.missing_probabilities.has_value(), "a walk ends at a split only by its stop result");
  return *binary.missing_probabilities;
}

// The label of a row whose walk ends at `entry` of a layout with one class index per entry.
double class_label_at(const std::vector<double>& class_labels, const std::vector<std::size_t>& class_indices,
                      std::size_t entry) {
  // Any stop index from a flat or arena walk indexes `class_indices`, which in turn indexes
  // `class_labels`.
  VELTRANE_CHECK(entry < class_indices.size() && class_indices[entry] < class_labels.size(),
                 "a classification tree has a class label for every entry");
  return class_labels[class_indices[entry]];
}

// `bin_of(feature)` reads the row's bin of a feature.
template <class Levels, class BinOf>
std::size_t oblivious_leaf_of(const Levels& runtime, BinOf&& bin_of) {
  // Each level contributes one bit, and the first level is the most significant. A bit is 1 when
  // the row's bin is above that level's threshold. For example, three levels going above, not
  // above, above give leaf 0b101 = 5.
  const std::size_t levels = std::min(runtime.feature_indices.size(), runtime.threshold_bins.size());
  // The cap keeps the shift within a 64-bit index.
  VELTRANE_CHECK(levels < 64, "oblivious tree deeper than a leaf index holds");
  std::size_t leaf = 0;
  for (std::size_t level = 0; level < levels; ++level) {
    leaf = (leaf << 1) | (runtime.threshold_bins[level] < bin_of(runtime.feature_indices[level]) ? 1u : 0u);
  }
  // This only bounds the index by the leaf list; it does not require 2^levels leaves.
  VELTRANE_CHECK(leaf < runtime.leaf_values.size(), "oblivious leaf index outside the leaf list");
  return leaf;
}

template <class Levels>
std::size_t oblivious_leaf(const Levels& runtime, const data::TableAccess& table, std::size_t row) {
  return oblivious_leaf_of(runtime, [&](std::size_t feature) { return table.binned_value(feature, row); });
}

template <class Levels>
std::size_t oblivious_leaf(const Levels& runtime, const ColumnMajorBinnedMatrix& matrix, std::size_t row) {
  return oblivious_leaf_of(runtime, [&](std::size_t feature) {
    VELTRANE_CHECK(feature < matrix.columns.size(), "feature index outside the bin matrix");
    return matrix.columns[feature].bin(row);
  });
}

// A boosted ensemble's raw score: the base score first, then each stage's weighted value in stage
// order, the product rounded before the sum, as the model adds them.
template <class Boosted>
double boosted_score(const Boosted& runtime, const data::TableAccess& table, std::size_t row) {
  // Extra trees or weights beyond the shorter list are ignored. Each stage's value comes from a
  // recursive `predict_table_row` on that stage's tree.
  const std::size_t stages = std::min(runtime.trees.size(), runtime.tree_weights.size());
  double score = runtime.base_score;
  for (std::size_t i = 0; i < stages; ++i) {
    const double product = runtime.tree_weights[i] * predict_table_row(runtime.trees[i], table, row);
    score = product + score;
  }
  return score;
}

// Where a row of a table or of a bin matrix stops in a single classification tree.
template <class Rows>
std::size_t classifier_stop(const OptimizedRuntime& tree, const Rows& rows, std::size_t row) {
  // `if constexpr` picks the matrix or table flat walk at compile time. The standard and oblivious
  // walks have overloads for both row sources.
  return std::visit(support::Overloaded{
                        [&](const OptimizedRuntime::BinaryClassifier& r) {
                          if constexpr (std::is_same_v<Rows, ColumnMajorBinnedMatrix>) {
                            return flat_stop_matrix(r.nodes, rows, row);
                          } else {
                            return flat_stop_table(r.nodes, rows, row);
                          }
                        },
                        [&](const OptimizedRuntime::StandardClassifier& r) { return standard_stop(r, rows, row); },
                        [&](const OptimizedRuntime::ObliviousClassifier& r) { return oblivious_leaf(r, rows, row); },
                        [](const auto&) -> std::size_t {
                          // The return is never reached after the failed check and only fixes the
                          // lambda's result type.
                          VELTRANE_CHECK(false, "only a single classification tree has a stop");
                          return 0;
                        },
                    },
                    tree.value);
}

}  // namespace

std::size_t chosen_class_index(std::span<const double> probabilities) {
  // An empty row fails here, before the maximum search runs.
  VELTRANE_CHECK(!probabilities.empty(), "classification probability row is non-empty");
  return support::first_max_index(probabilities);
}

double oblivious_class_label(const OptimizedRuntime::ObliviousClassifier& runtime, std::size_t leaf) {
  return class_label_at(runtime.class_labels, runtime.leaf_class_indices, leaf);
}

double boosted_probability(double score) {
  // The logistic function is computed in two forms so that `exp` never gets a positive argument. A
  // score of 800 gives exp(-800), which is effectively 0, and so 1.0. A score of -800 gives e,
  // effectively 0, and so 0.0, instead of overflowing exp(800) to infinity.
  if (score >= 0.0) {
    return 1.0 / (std::exp(-score) + 1.0);
  }
  const double e = std::exp(score);
  return e / (e + 1.0);
}

double boosted_class_label(double score, std::span<const double> class_labels) {
  // For example, a score of exactly 0 gives probability 0.5 and so the second label.
  VELTRANE_CHECK(class_labels.size() >= 2, "classification boosting stores class labels");
  // A NaN score gives a NaN probability, which is not at least one half: the first class.
  return boosted_probability(score) >= 0.5 ? class_labels[1] : class_labels[0];
}

double predict_table_row(const OptimizedRuntime& runtime, const data::TableAccess& table, std::size_t row) {
  // A forest classifier's label is the label at the index chosen from its averaged probability
  // row. The checks turn a probability error or a row wider than the label list into a check
  // failure.
  const auto class_of = [&](const std::vector<double>& labels) {
    std::expected<ProbabilityRow, input::PredictError> probabilities = predict_proba_table_row(runtime, table, row);
    VELTRANE_CHECK(probabilities.has_value(), "classifier runtime supports probability prediction");
    const std::size_t index = chosen_class_index(*probabilities);
    VELTRANE_CHECK(index < labels.size(), "a probability row has one entry per class label");
    return labels[index];
  };
  return std::visit(
      support::Overloaded{
          [&](const OptimizedRuntime::BinaryRegressor& r) {
            return flat_result(r.nodes[flat_stop_table(r.nodes, table, row)]);
          },
          [&](const OptimizedRuntime::ObliviousRegressor& r) { return r.leaf_values[oblivious_leaf(r, table, row)]; },
          [&](const OptimizedRuntime::ForestRegressor& r) {
            VELTRANE_CHECK(!r.trees.empty(), "a random forest has at least one member");
            // -0.0 is the exact identity for addition, so a forest whose members all predict -0.0
            // keeps that sign, where a start of +0.0 would not.
            double sum = -0.0;
            for (const OptimizedRuntime& member : r.trees) {
              sum += predict_table_row(member, table, row);
            }
            // The emptiness check above rules out division by zero here.
            return sum / static_cast<double>(r.trees.size());
          },
          [&](const OptimizedRuntime::BoostedRegressor& r) { return boosted_score(r, table, row); },
          [&](const OptimizedRuntime::BoostedBinaryClassifier& r) {
            return boosted_class_label(boosted_score(r, table, row), r.class_labels);
          },
          [&](const OptimizedRuntime::BinaryClassifier& r) {
            // The stop entry of the flat walk selects the class index directly; no probabilities
            // are read.
            return class_label_at(r.class_labels, r.class_indices, flat_stop_table(r.nodes, table, row));
          },
          [&](const OptimizedRuntime::StandardClassifier& r) {
            return class_label_at(r.class_labels, r.class_indices, standard_stop(r, table, row));
          },
          [&](const OptimizedRuntime::ObliviousClassifier& r) {
            return oblivious_class_label(r, oblivious_leaf(r, table, row));
          },
          [&](const OptimizedRuntime::ForestClassifier& r) { return class_of(r.class_labels); },
      },
      runtime.value);
}

std::expected<std::vector<double>, input::PredictError> predict_proba_table_row(const OptimizedRuntime& runtime,
                                                                                const data::TableAccess& table,
                                                                                std::size_t row) {
  using Result = std::expected<ProbabilityRow, input::PredictError>;
  // Every regression layout returns this error value instead of failing a check.
  const auto regressor = [](const auto&) -> Result {
    return std::unexpected(input::PredictError{input::PredictError::ProbabilityPredictionRequiresClassification{}});
  };
  return std::visit(
      support::Overloaded{
          [&](const OptimizedRuntime::BinaryClassifier& r) -> Result {
            return flat_result(r.nodes[flat_stop_table(r.nodes, table, row)]);
          },
          [&](const OptimizedRuntime::StandardClassifier& r) -> Result {
            return standard_result(r.nodes[standard_stop(r, table, row)]);
          },
          [&](const OptimizedRuntime::ObliviousClassifier& r) -> Result {
            return r.leaf_values[oblivious_leaf(r, table, row)];
          },
          [&](const OptimizedRuntime::ForestClassifier& r) -> Result {
            VELTRANE_CHECK(!r.trees.empty(), "a random forest has at least one member");
            // The first member's row fixes the output length. An error from any member is returned
            // at once, abandoning the partial sum.
            Result sum = predict_proba_table_row(r.trees.front(), table, row);
            if (!sum) {
              return sum;
            }
            for (std::size_t m = 1; m < r.trees.size(); ++m) {
              Result member = predict_proba_table_row(r.trees[m], table, row);
              if (!member) {
                return member;
              }
              // Only entries up to the shorter row's length are added. Entries of the sum past a
              // shorter member's row keep their earlier total.
              const std::size_t width = std::min(sum->size(), member->size());
              for (std::size_t k = 0; k < width; ++k) {
                (*sum)[k] = (*member)[k] + (*sum)[k];
              }
            }
            // Every entry, including any that a shorter member skipped, is divided by the full
            // member count.
            const double count = static_cast<double>(r.trees.size());
            for (double& value : *sum) {
              value /= count;
            }
            return sum;
          },
          [&](const OptimizedRuntime::BoostedBinaryClassifier& r) -> Result {
            const double p = boosted_probability(boosted_score(r, table, row));
            // The order {1 - p, p} matches `boosted_class_label`, where p at or above one half
            // picks `class_labels[1]`.
            return ProbabilityRow{1.0 - p, p};
          },
          [&](const OptimizedRuntime::BinaryRegressor& r) { return regressor(r); },
          [&](const OptimizedRuntime::ObliviousRegressor& r) { return regressor(r); },
          [&](const OptimizedRuntime::ForestRegressor& r) { return regressor(r); },
          [&](const OptimizedRuntime::BoostedRegressor& r) { return regressor(r); },
      },
      runtime.value);
}

double predict_binned_row_from_columns(const OptimizedRuntime& runtime, const ColumnMajorBinnedMatrix& matrix,
                                       std::size_t row) {
  // Only the two flat layouts are accepted. A regressor returns its stop result, and a classifier
  // returns the class label of its stop entry.
  if (const auto* regressor = std::get_if<OptimizedRuntime::BinaryRegressor>(&runtime.value)) {
    return flat_result(regressor->nodes[flat_stop_matrix(regressor->nodes, matrix, row)]);
  }
  const auto* classifier = std::get_if<OptimizedRuntime::BinaryClassifier>(&runtime.value);
  VELTRANE_CHECK(classifier != nullptr, "matrix rows are walked for flat-layout trees only");
  return class_label_at(classifier->class_labels, classifier->class_indices,
                        flat_stop_matrix(classifier->nodes, matrix, row));
}

// Gives the caller a stop that `classifier_stop_result` and `classifier_stop_label` can read
// later.
std::size_t classifier_stop_table_row(const OptimizedRuntime& tree, const data::TableAccess& table, std::size_t row) {
  return classifier_stop(tree, table, row);
}

// Matrix rows reject oblique nodes inside the flat walk.
std::size_t classifier_stop_from_columns(const OptimizedRuntime& tree, const ColumnMajorBinnedMatrix& matrix,
                                         std::size_t row) {
  return classifier_stop(tree, matrix, row);
}

// The returned pointer refers into the tree's own storage and lives as long as `tree`. It is null
// only for an axis-aligned split that has no missing probabilities, which a walk never stops at.
const std::vector<double>* classifier_stop_result(const OptimizedRuntime& tree, std::size_t stop) {
  using Result = const std::vector<double>*;
  const auto optional_result = [](const std::optional<ProbabilityRow>& result) -> Result {
    return result.has_value() ? &*result : nullptr;
  };
  return std::visit(
      support::Overloaded{
          [&](const OptimizedRuntime::BinaryClassifier& r) -> Result {
            VELTRANE_CHECK(stop < r.nodes.size(), "flat node index outside the node list");
            return std::visit(support::Overloaded{
                                  [](const OptimizedBinaryClassifierNode::Leaf& leaf) -> Result {
                                    return &leaf.probabilities;
                                  },
                                  [&](const OptimizedBinaryClassifierNode::Branch& branch) -> Result {
                                    return optional_result(branch.missing_probabilities);
                                  },
                                  [](const OptimizedBinaryClassifierNode::ObliqueBranch& branch) -> Result {
                                    return &branch.missing_probabilities;
                                  },
                              },
                              r.nodes[stop].value);
          },
          [&](const OptimizedRuntime::StandardClassifier& r) -> Result {
            VELTRANE_CHECK(stop < r.nodes.size(), "classifier node index outside the node list");
            return std::visit(support::Overloaded{
                                  [](const OptimizedClassifierNode::Leaf& leaf) -> Result { return &leaf.probabilities; },
                                  [&](const OptimizedClassifierNode::Binary& binary) -> Result {
                                    return optional_result(binary.missing_probabilities);
                                  },
                                  [](const OptimizedClassifierNode::Multiway& multiway) -> Result {
                                    return &multiway.fallback_probabilities;
                                  },
                              },
                              r.nodes[stop].value);
          },
          [&](const OptimizedRuntime::ObliviousClassifier& r) -> Result {
            VELTRANE_CHECK(stop < r.leaf_values.size(), "oblivious leaf index outside the leaf list");
            // For the oblivious layout the stop is the leaf index itself.
            return &r.leaf_values[stop];
          },
          [](const auto&) -> Result {
            VELTRANE_CHECK(false, "only a single classification tree has a stop");
            return nullptr;
          },
      },
      tree.value);
}

// Reads the label for a stop from the same per-entry class table that the full prediction uses, so
// the two agree.
double classifier_stop_label(const OptimizedRuntime& tree, std::size_t stop) {
  return std::visit(support::Overloaded{
                        [&](const OptimizedRuntime::BinaryClassifier& r) {
                          return class_label_at(r.class_labels, r.class_indices, stop);
                        },
                        [&](const OptimizedRuntime::StandardClassifier& r) {
                          return class_label_at(r.class_labels, r.class_indices, stop);
                        },
                        [&](const OptimizedRuntime::ObliviousClassifier& r) { return oblivious_class_label(r, stop); },
                        [](const auto&) {
                          VELTRANE_CHECK(false, "only a single classification tree has a stop");
                          return 0.0;
                        },
                    },
                    tree.value);
}

// Exposes the raw score before the logistic step, so a caller can apply its own threshold or
// probability.
double boosted_score_table_row(const OptimizedRuntime::BoostedBinaryClassifier& runtime,
                               const data::TableAccess& table, std::size_t row) {
  return boosted_score(runtime, table, row);
}

// True for exactly the five classification layouts; the four regression layouts give false.
bool is_classifier(const OptimizedRuntime& runtime) {
  return std::visit(
      [](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        return std::is_same_v<R, OptimizedRuntime::BinaryClassifier> ||
               std::is_same_v<R, OptimizedRuntime::StandardClassifier> ||
               std::is_same_v<R, OptimizedRuntime::ObliviousClassifier> ||
               std::is_same_v<R, OptimizedRuntime::ForestClassifier> ||
               std::is_same_v<R, OptimizedRuntime::BoostedBinaryClassifier>;
      },
      runtime.value);
}

}  // namespace veltrane::runtime
