/*
 * Tests that model_from_ir rebuilds models from IR packages and refuses packages it must not
 * accept. Each test trains small models on one synthetic four-feature table and turns them into
 * packages with model_to_ir. It then reads them back unchanged, reordered or mutated, and compares
 * the result with the trained model. The comparisons cover the package written again, the
 * predictions of the model and of its optimized runtime, the refusal texts, and the compiled
 * artifact and JSON text round trips. The shared helpers select trees, nodes and leaves inside a
 * package so each case can change just one part of it.
 */
#include "core/package/model_from_ir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/artifact/optimized_model_artifact.h"
#include "core/boosting/gradient_boosted_trees.h"
#include "core/forest/random_forest.h"
#include "core/ir/writer.h"
#include "core/package/model_to_ir.h"
#include "core/runtime/optimized_model.h"
#include "core/training/training.h"
#include "data/table.h"
#include "data/table_views.h"
#include "../model/predictions.h"

namespace veltrane::package {
namespace {

using namespace ir;

using core::Task;
using core::TreeType;

// Four features: f0 and f2 numeric, f1 binary, f3 numeric; three classes or a value.
data::Table make_table(Task task, bool two_classes = false, std::size_t n = 90) {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t i = 0; i < n; ++i) {
    // Each feature is a fixed function of the row index. f0 = ((i*37) % 41) / 4 lies in [0, 10],
    // and i = 1 gives 37 / 4 = 9.25. f1 is 1 when (i*7) % 5 < 2 and 0 otherwise. f2 is an integer
    // in [-9, 9] and f3 an integer in [0, 6].
    const double f0 = static_cast<double>((i * 37) % 41) / 4.0;
    const double f1 = (i * 7) % 5 < 2 ? 1.0 : 0.0;
    const double f2 = static_cast<double>((i * 23) % 19) - 9.0;
    const double f3 = static_cast<double>((i * 11) % 7);
    rows.push_back({f0, f1, f2, f3});
    // Regression target. For i = 0, f0 = 0, f1 = 1 and f2 = -9, so y = 0 + 3 - 9 = -6.
    double y = 2.0 * f0 + 3.0 * f1 + f2;
    if (task == Task::Classification) {
      // Class 2 when f0 + f2 > 4, otherwise class 1 when f1 is 1, otherwise class 0. For i = 0, f0
      // + f2 = -9 is not above 4 and f1 is 1, so the row takes class 1.
      y = f0 + f2 > 4.0 ? 2.0 : (f1 == 1.0 ? 1.0 : 0.0);
      // With two_classes, classes 1 and 2 merge into class 1, leaving labels 0 and 1.
      if (two_classes) y = y > 0.0 ? 1.0 : 0.0;
    }
    targets.push_back(y);
  }
  auto table = data::Table::with_options(std::move(rows), std::move(targets), 1, data::NumericBins::automatic());
  // A failed build is recorded as a test failure, but the function still goes on to dereference
  // the result.
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// One training run: single-tree CART classification with axis-aligned splits by default. n_trees
// matters only to the ensemble algorithms.
struct Training {
  core::TrainAlgorithm algorithm = core::TrainAlgorithm::Dt;
  Task task = Task::Classification;
  TreeType tree_type = TreeType::Cart;
  core::SplitStrategy split_strategy = core::SplitStrategy::AxisAligned;
  std::size_t n_trees = 3;
  bool multi_target = false;  // a second target, minus the first
};

// The second target of a multi-target training.
std::vector<double> negated_targets(const data::Table& table) {
  std::vector<double> second;
  // The second target of each row is the negation of its first, so a multi-target leaf holds two
  // values.
  for (std::size_t row = 0; row < table.n_rows(); ++row) second.push_back(-table.target_value(row));
  return second;
}

core::Model train(const Training& t) {
  // Boosting is always trained on the two-class table, because boosted classification accepts
  // exactly two class labels (see the "boosted with three labels" refusal).
  const data::Table table = make_table(t.task, t.algorithm == core::TrainAlgorithm::Gbm);
  training::TrainConfig config;
  config.algorithm = t.algorithm;
  config.task = t.task;
  config.tree_type = t.tree_type;
  config.split_strategy = t.split_strategy;
  // Every run uses one core and trees of depth at most 4.
  config.physical_cores = 1;
  config.max_depth = 4;
  config.n_trees = t.n_trees;
  // A multi-target run wraps the table with one extra target column. All other runs train on the
  // table directly.
  auto model = t.multi_target ? training::train(data::MultiTargetDenseTable({negated_targets(table)}, table), config)
                              : training::train(table, config);
  // The error message is streamed only for the failure report, and the model is dereferenced even
  // if training failed.
  EXPECT_TRUE(model.has_value()) << model.error().message();
  return std::move(*model);
}

// A fresh package for each call, so cases that mutate it never share state.
ModelPackageIr package_of(const Training& t) { return model_to_ir(train(t)); }

// Collapses a read to "ok" or its error message, which RefusalsAndTheirTexts compares by prefix.
std::string outcome(ModelPackageIr package) {
  auto model = model_from_ir(std::move(package));
  return model ? "ok" : model.error().message();
}

// Throws if the tree index is out of range or the tree is not a node tree. Oblivious packages must
// use oblivious() instead.
TreeDefinition::NodeTree& node_tree(ModelPackageIr& package, std::size_t tree = 0) {
  return std::get<TreeDefinition::NodeTree>(package.model.trees.at(tree).value);
}

// Always the first tree. Throws if that tree is not an oblivious-levels tree.
TreeDefinition::ObliviousLevels& oblivious(ModelPackageIr& package) {
  return std::get<TreeDefinition::ObliviousLevels>(package.model.trees.at(0).value);
}

// The first node of a kind in tree 0.
template <class Body>
Body& first(ModelPackageIr& package) {
  // Scans in list order, so "first" means the first listed entry of that kind, not the one nearest
  // the root.
  for (NodeTreeNode& node : node_tree(package).nodes) {
    if (auto* body = std::get_if<Body>(&node.value)) return *body;
  }
  // When no node matches, a failure is recorded. A function-static default body is then returned
  // so the caller's mutation still has somewhere to write. That object is shared by every later
  // miss of the same kind.
  ADD_FAILURE() << "no such node";
  static Body none;
  return none;
}

const Training kClassifier{};

// A classifier package whose root is a multiway node leading to the two subtrees of the trained
// root (bins 0 and 1); its unmatched bins take the class of the first leaf.
ModelPackageIr with_multiway_root(ModelPackageIr package) {
  // The root is found by matching node_id against root_node_id, not by position, because every
  // node body carries a node_id.
  auto& tree = node_tree(package);
  NodeTreeNode* root = nullptr;
  for (NodeTreeNode& node : tree.nodes) {
    if (std::visit([](const auto& body) { return body.node_id; }, node.value) == tree.root_node_id) root = &node;
  }
  // The conversion needs a binary root. Any other root is reported and the package is returned
  // unchanged.
  EXPECT_TRUE(root != nullptr && std::holds_alternative<NodeTreeNode::BinaryBranch>(root->value));
  if (root == nullptr || !std::holds_alternative<NodeTreeNode::BinaryBranch>(root->value)) return package;
  // Copied out, because the assignment below replaces the variant that holds it.
  const auto branch = std::get<NodeTreeNode::BinaryBranch>(root->value);
  LeafPayload unmatched;
  // The unmatched leaf is the first leaf in list order, whatever its depth.
  for (const NodeTreeNode& node : tree.nodes) {
    if (const auto* leaf = std::get_if<NodeTreeNode::Leaf>(&node.value)) {
      unmatched = leaf->leaf;
      break;
    }
  }
  // The new root keeps the old root's id and stats. Bin 0 of f0 leads to the old left subtree and
  // bin 1 to the old right one, so the rest of the tree keeps its links.
  root->value = NodeTreeNode::MultiwayBranch{
      .node_id = branch.node_id,
      .depth = 0,
      .split = {.split_type = "multiway_bin", .feature_index = 0, .feature_name = "f0", .comparison_dtype = "uint16"},
      .branches = {{.bin = 0, .child = branch.children.left}, {.bin = 1, .child = branch.children.right}},
      .unmatched_leaf = unmatched,
      .stats = branch.stats};
  return package;
}
// The default algorithm (a single tree) on the regression table. kMultiTarget adds the negated
// second target.
const Training kRegressor{.task = Task::Regression};
const Training kMultiTarget{.task = Task::Regression, .multi_target = true};

// A boosted package without stages, as training writes one whose first stage was blocked.
void without_stages(ModelPackageIr& package) {
  package.model.trees.clear();
  package.model.aggregation.tree_weights.clear();
}

// Every multi-target leaf of tree 0.
std::vector<LeafPayload::MultiTargetRegressionValue*> multi_target_leaves(ModelPackageIr& package) {
  // Only for multi-target packages: std::get throws on any leaf of another payload kind.
  std::vector<LeafPayload::MultiTargetRegressionValue*> leaves;
  for (NodeTreeNode& node : node_tree(package).nodes) {
    if (auto* leaf = std::get_if<NodeTreeNode::Leaf>(&node.value)) {
      leaves.push_back(&std::get<LeafPayload::MultiTargetRegressionValue>(leaf->leaf.value));
    }
  }
  return leaves;
}

TEST(ModelFromIr, EveryModelKindRebuildsToTheSamePackage) {
  // Covers every algorithm with node, oblivious, ID3 and oblique trees. It includes boosting with
  // zero stages and a multi-target tree.
  const Training trainings[] = {
      kClassifier,
      kRegressor,
      {.task = Task::Classification, .tree_type = TreeType::Oblivious},
      {.task = Task::Regression, .tree_type = TreeType::Oblivious},
      {.task = Task::Classification, .tree_type = TreeType::Id3},
      {.task = Task::Classification, .split_strategy = core::SplitStrategy::Oblique},
      {.task = Task::Regression, .split_strategy = core::SplitStrategy::Oblique},
      {.algorithm = core::TrainAlgorithm::Rf, .task = Task::Classification},
      {.algorithm = core::TrainAlgorithm::Rf, .task = Task::Regression, .tree_type = TreeType::Oblivious},
      {.algorithm = core::TrainAlgorithm::Gbm, .task = Task::Classification},
      {.algorithm = core::TrainAlgorithm::Gbm, .task = Task::Regression},
      // Boosting without a stage predicts its base score.
      {.algorithm = core::TrainAlgorithm::Gbm, .task = Task::Classification, .n_trees = 0},
      {.algorithm = core::TrainAlgorithm::Gbm, .task = Task::Regression, .tree_type = TreeType::Oblivious,
       .n_trees = 0},
      {.task = Task::Regression, .multi_target = true},
  };
  for (std::size_t i = 0; i < std::size(trainings); ++i) {
    SCOPED_TRACE(i);
    const core::Model model = train(trainings[i]);
    // The package is compared with the package written again from the rebuilt model. This makes
    // model_from_ir the inverse of model_to_ir for everything the writer emits.
    const ModelPackageIr package = model_to_ir(model);
    auto rebuilt = model_from_ir(package);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
    EXPECT_EQ(model_to_ir(*rebuilt), package);
    EXPECT_EQ(rebuilt->tree_count(), model.tree_count());
    EXPECT_EQ(rebuilt->is_multi_target(), trainings[i].multi_target);
    // The same table the model was trained on, two-class for boosting as in train.
    const data::Table table = make_table(trainings[i].task, trainings[i].algorithm == core::TrainAlgorithm::Gbm);
    // Predictions are compared with EXPECT_EQ, so they must match exactly, not just approximately.
    EXPECT_EQ(predict_table(*rebuilt, table), predict_table(model, table));
    EXPECT_EQ(predict_all_table(*rebuilt, table), predict_all_table(model, table));
    if (trainings[i].task == Task::Classification) {
      EXPECT_EQ(predict_proba_table(*rebuilt, table), predict_proba_table(model, table));
    }
  }
}

// Whether every tree of an ensemble holds the ensemble's own feature preprocessing entries.
bool trees_share_preprocessing(const core::Model& model) {
  // Compares the addresses of the entry lists, so each tree must hold the ensemble's own object,
  // not an equal copy.
  const auto shared_by = [](const auto& trees, const core::SharedFeaturePreprocessing& preprocessing) {
    return std::ranges::all_of(
        trees, [&](const auto& tree) { return &tree.feature_preprocessing.entries() == &preprocessing.entries(); });
  };
  // A forest keeps its members in a variant of per-kind vectors, hence the visit.
  if (const auto* forest = std::get_if<forest::RandomForest>(&model.value)) {
    return std::visit([&](const auto& members) { return shared_by(members, forest->feature_preprocessing); },
                      forest->members);
  }
  // Any model other than a forest is taken to be boosted. std::get throws for a single-tree model,
  // so only ensembles may be passed.
  const auto& boosted = std::get<boosting::GradientBoostedTrees>(model.value);
  return shared_by(boosted.trees, boosted.feature_preprocessing);
}

// The trees of an ensemble, trained or read, hold one feature preprocessing with it, and so do the
// trees of its copies, which predict as the original does.
TEST(ModelFromIr, TheTreesOfAnEnsembleShareItsFeaturePreprocessing) {
  const Training trainings[] = {
      {.algorithm = core::TrainAlgorithm::Rf, .task = Task::Classification},
      {.algorithm = core::TrainAlgorithm::Rf, .task = Task::Regression},
      {.algorithm = core::TrainAlgorithm::Gbm, .task = Task::Classification},
      {.algorithm = core::TrainAlgorithm::Gbm, .task = Task::Regression, .tree_type = TreeType::Oblivious},
  };
  for (std::size_t i = 0; i < std::size(trainings); ++i) {
    SCOPED_TRACE(i);
    const core::Model trained = train(trainings[i]);
    EXPECT_TRUE(trees_share_preprocessing(trained));
    auto rebuilt = model_from_ir(model_to_ir(trained));
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
    EXPECT_TRUE(trees_share_preprocessing(*rebuilt));

    // A copy whose trees still pointed into the rebuilt model would fail the address check. The
    // same holds for the move below, which leaves rebuilt unused afterwards.
    const core::Model copy = *rebuilt;
    EXPECT_TRUE(trees_share_preprocessing(copy));
    const core::Model moved = std::move(*rebuilt);
    EXPECT_TRUE(trees_share_preprocessing(moved));
    const data::Table table = make_table(trainings[i].task, trainings[i].algorithm == core::TrainAlgorithm::Gbm);
    EXPECT_EQ(predict_table(copy, table), predict_table(trained, table));
    EXPECT_EQ(predict_table(moved, table), predict_table(trained, table));
    // The copy must also write the same package as the trained model.
    EXPECT_EQ(model_to_ir(copy), model_to_ir(trained));
  }
}

// The writers list nodes and leaves by index; listed in another order, from the first entry or
// after a few at their own index, they rebuild the same model.
TEST(ModelFromIr, NodesAndLeavesInAnyOrderRebuildTheSameModel) {
  // Node-tree classifier and regressor reorder their nodes. The oblivious regressor reorders its
  // leaves.
  const Training trainings[] = {kClassifier, kRegressor, {.task = Task::Regression, .tree_type = TreeType::Oblivious}};
  for (std::size_t i = 0; i < std::size(trainings); ++i) {
    // With 0 every entry moves. With 2 the first two stay at their own index and only the rest are
    // reversed.
    for (const std::size_t kept : {std::size_t{0}, std::size_t{2}}) {
      SCOPED_TRACE(std::to_string(i) + " with " + std::to_string(kept) + " entries in place");
      const ModelPackageIr written = model_to_ir(train(trainings[i]));
      ModelPackageIr package = written;
      for (TreeDefinition& tree : package.model.trees) {
        std::visit(
            [&](auto& body) {
              // Picks the list to reorder: nodes for a node tree, leaves for oblivious levels,
              // chosen at compile time by which member the body has.
              auto& entries = [&]() -> auto& {
                if constexpr (requires { body.nodes; }) return body.nodes; else return body.leaves;
              }();
              // More than kept + 2 entries guarantees that reversing the tail moves at least some
              // entries. A failure returns only from this lambda.
              ASSERT_GT(entries.size(), kept + 2);
              // Copied into their new order: the same lists, the tail backwards.
              const auto tail = static_cast<std::ptrdiff_t>(entries.size() - kept);
              // entries.end() - tail is begin() + kept, so this copies the kept prefix.
              std::remove_cvref_t<decltype(entries)> reordered(entries.begin(), entries.end() - tail);
              reordered.insert(reordered.end(), entries.rbegin(), entries.rbegin() + tail);
              entries = reordered;
            },
            tree.value);
      }
      // Makes sure the shuffle really changed the package before reading it.
      ASSERT_NE(package, written);
      auto rebuilt = model_from_ir(package);
      ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
      // Compared with the package as first written, so the model written again lists entries back
      // in index order.
      EXPECT_EQ(model_to_ir(*rebuilt), written);
    }
  }
}

// The refusals, each with its text.
TEST(ModelFromIr, RefusalsAndTheirTexts) {
  // One refusal: the training that builds the valid package, the change that spoils it, and the
  // expected leading text of the error ("ok" for an accepted package).
  struct Case {
    const char* name;
    Training training;
    std::function<void(ModelPackageIr&)> change;
    std::string expected;
  };
  const Training kOblique{.task = Task::Classification, .split_strategy = core::SplitStrategy::Oblique};
  const Training kForest{.algorithm = core::TrainAlgorithm::Rf, .task = Task::Classification};
  const Training kBoosted{.algorithm = core::TrainAlgorithm::Gbm, .task = Task::Classification};
  const Training kObliviousRegressor{.task = Task::Regression, .tree_type = TreeType::Oblivious};
  // Several pairs of cases break two things at once. The text that comes back shows which check
  // runs first.
  const Case cases[] = {
      {"version", kClassifier, [](ModelPackageIr& p) { p.ir_version = "1.0.1"; }, "Unsupported IR version: 1.0.1."},
      {"format before the model", kClassifier,
       [](ModelPackageIr& p) {
         // Both the format and the algorithm are wrong. The expected text names the format, so the
         // format is checked before the model.
         p.format_name = "other";
         p.model.algorithm = "xx";
       },
       "Unsupported IR format: other."},
      {"missing values before the algorithm", kClassifier,
       [](ModelPackageIr& p) {
         // Missing-value support is checked before the algorithm name, which is also wrong here.
         p.model.supports_missing = true;
         p.model.algorithm = "xx";
       },
       "Invalid inference options: missing values are not supported in IR v1."},
      {"categorical", kClassifier, [](ModelPackageIr& p) { p.model.supports_categorical = true; },
       "Invalid inference options: categorical features are not supported in IR v1."},
      {"comparison", kClassifier, [](ModelPackageIr& p) { p.inference_options.threshold_comparison = "lt"; },
       "Invalid inference options: unsupported threshold comparison 'lt'."},
      {"nan policy", kClassifier, [](ModelPackageIr& p) { p.inference_options.nan_policy = "skip"; },
       "Invalid inference options: unsupported nan policy 'skip'."},
      {"algorithm", kClassifier, [](ModelPackageIr& p) { p.model.algorithm = "DT"; }, "Unsupported algorithm: DT."},
      {"task", kClassifier, [](ModelPackageIr& p) { p.model.task = "auto"; }, "Unsupported task: auto."},
      {"tree type", kClassifier, [](ModelPackageIr& p) { p.model.tree_type = "hist"; }, "Unsupported tree type: hist."},
      {"criterion", kClassifier, [](ModelPackageIr& p) { p.training_metadata.criterion = "Gini"; },
       "Invalid inference options: unsupported criterion 'Gini'."},
      {"binning past the features", kClassifier,
       [](ModelPackageIr& p) {
         // Index 4 on one entry of a four-feature schema. The expected text counts 5, one more
         // than the largest index.
         std::get<FeatureBinning::Numeric>(p.preprocessing.numeric_binning.features[0].value).feature_index = 4;
       },
       "Input schema declares 4 features, but preprocessing declares 5."},
      {"a feature without binning", kClassifier,
       [](ModelPackageIr& p) { p.preprocessing.numeric_binning.features.erase(p.preprocessing.numeric_binning.features.begin() + 2); },
       "Invalid preprocessing section: every feature must have a preprocessing entry."},
      {"an announced count beyond the entries", kClassifier,
       [](ModelPackageIr& p) { p.input_schema.feature_count = 1ull << 62; },
       "Invalid preprocessing section: every feature must have a preprocessing entry."},
      {"two trees", kClassifier, [](ModelPackageIr& p) { p.model.trees.push_back(p.model.trees[0]); },
       "Expected exactly one tree in the IR, found 2."},
      {"no tree", kClassifier, [](ModelPackageIr& p) { p.model.trees.clear(); }, "Expected exactly one tree in the IR, found 0."},
      {"no labels", kClassifier,
       [](ModelPackageIr& p) {
         // Both label sources are cleared. The next case clears only class_order and is still
         // accepted, because the metadata's labels stand in.
         p.output_schema.class_order.reset();
         p.training_metadata.class_labels.reset();
       },
       "Classification IR requires explicit class labels."},
      {"labels from the metadata", kClassifier, [](ModelPackageIr& p) { p.output_schema.class_order.reset(); }, "ok"},
      {"class value against its label", kClassifier,
       [](ModelPackageIr& p) {
         // With labels 0, 1, 2, entry 1 holds the value 1, so a leaf claiming index 1 with value 2
         // contradicts the order.
         p.output_schema.class_order = std::vector<double>{0.0, 1.0, 2.0};
         std::get<LeafPayload::ClassIndex>(first<NodeTreeNode::Leaf>(p).leaf.value) = {.class_index = 1, .class_value = 2.0};
       },
       "Invalid leaf payload: class value 2 does not match class order entry 1."},
      {"class index past the labels", kClassifier,
       [](ModelPackageIr& p) { std::get<LeafPayload::ClassIndex>(first<NodeTreeNode::Leaf>(p).leaf.value).class_index = 3; },
       "Invalid leaf payload: class index 3 out of bounds."},
      {"regression leaf in a classifier", kClassifier,
       [](ModelPackageIr& p) { first<NodeTreeNode::Leaf>(p).leaf = {LeafPayload::RegressionValue{.value = 1.0}}; },
       "Invalid leaf payload: expected class_index leaf."},
      {"class counts of another length", kClassifier,
       [](ModelPackageIr& p) { first<NodeTreeNode::Leaf>(p).stats.class_counts->pop_back(); },
       "Invalid leaf payload: 2 class counts for 3 class labels."},
      {"absent class counts are zeros", kClassifier,
       [](ModelPackageIr& p) {
         // Counts are removed from every node, and the case expects them to be read as zeros.
         for (NodeTreeNode& node : node_tree(p).nodes) std::visit([](auto& body) { body.stats.class_counts.reset(); }, node.value);
       },
       "ok"},
      {"absent class counts for a very long label list", kClassifier,
       [](ModelPackageIr& p) {
         // The same absent counts, but with 2^21 = 2097152 labels. Here the expected refusal
         // replaces a zero list of that length at every node.
         std::vector<double> labels(std::size_t{1} << 21);
         for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<double>(i);
         p.output_schema.class_order = std::move(labels);
         for (NodeTreeNode& node : node_tree(p).nodes) std::visit([](auto& body) { body.stats.class_counts.reset(); }, node.value);
       },
       "Invalid leaf payload: too many nodes without class counts for 2097152 class labels."},
      {"a multi-target leaf among single values", kRegressor,
       [](ModelPackageIr& p) {
         // The same text is expected whichever kind is the odd one out, as the next case shows.
         first<NodeTreeNode::Leaf>(p).leaf = {LeafPayload::MultiTargetRegressionValue{.values = {1.0, 2.0}}};
       },
       "Invalid leaf payload: a tree of multi_target_regression_value leaves holds leaves of another kind."},
      {"a single value among multi-target leaves", kMultiTarget,
       [](ModelPackageIr& p) { first<NodeTreeNode::Leaf>(p).leaf = {LeafPayload::RegressionValue{.value = 1.0}}; },
       "Invalid leaf payload: a tree of multi_target_regression_value leaves holds leaves of another kind."},
      {"multi-target leaves of two lengths", kMultiTarget,
       [](ModelPackageIr& p) { multi_target_leaves(p).front()->values.push_back(5.0); },
       "Invalid leaf payload: multi-target leaves of 3 and 2 values in one tree."},
      // The leaves of a tree are surveyed before any of its nodes is built, so a split that fails
      // in the same tree does not hide what is wrong with its leaves.
      {"multi-target leaves of two lengths below a failing split", kMultiTarget,
       [](ModelPackageIr& p) {
         // Feature 99 is out of range for four features. The next line also lengthens the first
         // multi-target leaf.
         std::get<BinarySplit::NumericBinThreshold>(first<NodeTreeNode::BinaryBranch>(p).split.value).feature_index = 99;
         multi_target_leaves(p).front()->values.push_back(5.0);
       },
       "Invalid leaf payload: multi-target leaves of 3 and 2 values in one tree."},
      {"a failing split in a multi-target tree", kMultiTarget,
       [](ModelPackageIr& p) {
         // The split fault alone gives a node error. The leaf error in the case above therefore
         // comes from the order of the checks, not from the split being accepted.
         std::get<BinarySplit::NumericBinThreshold>(first<NodeTreeNode::BinaryBranch>(p).split.value).feature_index = 99;
       },
       "Invalid tree node: feature index 99 is out of bounds for 4 features."},
      {"multi-target leaves without values", kMultiTarget,
       [](ModelPackageIr& p) {
         // All leaves are emptied alike, so their lengths still agree and the refusal is for
         // holding no values at all.
         for (auto* leaf : multi_target_leaves(p)) leaf->values.clear();
       },
       "Invalid leaf payload: a multi_target_regression_value leaf holds no values."},
      {"multi-target leaves of one length", kMultiTarget,
       [](ModelPackageIr& p) {
         // Every leaf grows from two values to three, so the lengths still agree and the package
         // is accepted.
         for (auto* leaf : multi_target_leaves(p)) leaf->values.push_back(0.5);
       },
       "ok"},
      {"multiway node in a regressor", kRegressor,
       [](ModelPackageIr& p) {
         // nodes[0] is taken to be the root of the trained regressor, and std::get throws if it is
         // not a binary branch.
         NodeTreeNode& node = node_tree(p).nodes[0];
         const auto& branch = std::get<NodeTreeNode::BinaryBranch>(node.value);
         // An empty multiway body: the refusal comes from the regression task before any of its
         // fields are read.
         node.value = NodeTreeNode::MultiwayBranch{.node_id = branch.node_id, .depth = 0, .split = {}, .branches = {},
                                                   .unmatched_leaf = {}, .stats = {}};
       },
       "Invalid tree node: regression trees do not support multiway branches."},
      {"oblivious leaf of another kind", kObliviousRegressor,
       [](ModelPackageIr& p) { oblivious(p).leaves[1].leaf = {LeafPayload::ClassIndex{}}; },
       "Invalid leaf payload: regression oblivious leaves require regression_value."},
      {"regression id3", kRegressor, [](ModelPackageIr& p) { p.model.tree_type = "id3"; },
       "Unsupported tree representation: node_tree."},
      {"oblivious tree of a cart model", kObliviousRegressor, [](ModelPackageIr& p) { p.model.tree_type = "cart"; },
       "Unsupported tree representation: oblivious_levels."},
      {"a multiway node listing a bin twice", kClassifier,
       [](ModelPackageIr& p) {
         p = with_multiway_root(std::move(p));
         // The last branch takes bin 0, which the first branch already lists. The root keeps id 0,
         // hence "node 0" in the text.
         first<NodeTreeNode::MultiwayBranch>(p).branches.back().bin = 0;
       },
       "Invalid tree node: multiway node 0 lists bin 0 twice."},
      {"an oblique split in a tree with multiway nodes", kClassifier,
       [](ModelPackageIr& p) {
         p = with_multiway_root(std::move(p));
         // The first binary node left below the multiway root gets an oblique split on f0 and f2.
         first<NodeTreeNode::BinaryBranch>(p).split = {BinarySplit::ObliqueLinearCombination{
             .feature_indices = {0, 2},
             .feature_names = {"f0", "f2"},
             .weights = {1.0, -1.0},
             .missing_directions = {"left", "right"},
             .operator_ = "<=",
             .threshold = 0.5}};
       },
       "Invalid tree node: a tree with multiway nodes holds an oblique split."},
      {"a numeric bin at the missing-value bin", kClassifier,
       [](ModelPackageIr& p) {
         // The expected text calls bin 65535 also the missing-value bin of that feature, so no
         // listed boundary may take it.
         std::get<FeatureBinning::Numeric>(p.preprocessing.numeric_binning.features[2].value).boundaries.back().bin =
             65535;
       },
       "Invalid preprocessing section: bin 65535 of numeric feature 2 is also its missing-value bin."},
      {"a split on a numeric feature without boundaries", kClassifier,
       [](ModelPackageIr& p) {
         // The first binary split is taken to be a bin threshold, and the feature it reads loses
         // all its boundaries.
         const auto& split = std::get<BinarySplit::NumericBinThreshold>(first<NodeTreeNode::BinaryBranch>(p).split.value);
         auto& binning = std::get<FeatureBinning::Numeric>(
             p.preprocessing.numeric_binning.features[split.feature_index].value);
         binning.boundaries.clear();
         // A threshold the emptied feature still has, so only the routing is in question.
         for (NodeTreeNode& node : node_tree(p).nodes) {
           auto* branch = std::get_if<NodeTreeNode::BinaryBranch>(&node.value);
           auto* s = branch ? std::get_if<BinarySplit::NumericBinThreshold>(&branch->split.value) : nullptr;
           // Every threshold on that feature drops to bin 0. Only the prefix of the text is fixed.
           if (s != nullptr && s->feature_index == binning.feature_index) s->threshold_bin = 0;
         }
       },
       "Invalid tree node: numeric feature "},
      // The writer gives a binary feature (f1) boolean tests and a numeric one bin thresholds; a
      // split of the other kind would be written back as another split.
      {"a bin threshold on a binary feature", kRegressor,
       [](ModelPackageIr& p) {
         // nodes[0] is the root. Its test on f1 is replaced by a bin threshold.
         auto& root = std::get<NodeTreeNode::BinaryBranch>(node_tree(p).nodes[0].value);
         root.split = {BinarySplit::NumericBinThreshold{
             .feature_index = 1, .feature_name = "f1", .operator_ = "<=", .threshold_bin = 1,
             .threshold_upper_bound = std::nullopt, .comparison_dtype = "uint16"}};
       },
       "Invalid tree node: node 0 splits binary feature 1 at a bin threshold."},
      {"a boolean test on a numeric feature", kClassifier,
       [](ModelPackageIr& p) {
         // A boolean test on f2, a numeric feature with bin thresholds.
         auto& root = std::get<NodeTreeNode::BinaryBranch>(node_tree(p).nodes[0].value);
         root.split = {BinarySplit::BooleanTest{.feature_index = 2, .feature_name = "f2",
                                                .false_child_semantics = "left", .true_child_semantics = "right"}};
       },
       "Invalid tree node: node 0 splits numeric feature 2 as a boolean test."},
      {"a level's bin threshold on a binary feature", kObliviousRegressor,
       [](ModelPackageIr& p) {
         // Level 1 is replaced by a bin threshold on f1. Levels are named by their position in the
         // list.
         oblivious(p).levels.at(1).split = {ObliviousSplit::NumericBinThreshold{
             .feature_index = 1, .feature_name = "f1", .operator_ = "<=", .threshold_bin = 0,
             .threshold_upper_bound = std::nullopt, .comparison_dtype = "uint16", .bit_when_true = 0,
             .bit_when_false = 1}};
       },
       "Invalid tree node: level 1 splits binary feature 1 at a bin threshold."},
      {"a level's boolean test on a numeric feature", kObliviousRegressor,
       [](ModelPackageIr& p) {
         // Level 0 is replaced by a boolean test on numeric f3.
         oblivious(p).levels.at(0).split = {ObliviousSplit::BooleanTest{
             .feature_index = 3, .feature_name = "f3", .bit_when_false = 0, .bit_when_true = 1}};
       },
       "Invalid tree node: level 0 splits numeric feature 3 as a boolean test."},
      // JSON text writes an infinite bound as the largest finite double of its sign, which keeps
      // every value's bin only as the first bound (-inf) or the last (+inf).
      {"+inf before the last bound", kRegressor,
       [](ModelPackageIr& p) {
         // +inf as the second bound while more bounds follow.
         std::get<FeatureBinning::Numeric>(p.preprocessing.numeric_binning.features[0].value).boundaries[1].upper_bound =
             std::numeric_limits<double>::infinity();
       },
       "Invalid preprocessing section: numeric feature 0 has an infinite bound other than a first of -inf or a last "
       "of +inf."},
      {"-inf after the first bound", kRegressor,
       [](ModelPackageIr& p) {
         // The first -inf is allowed. The refusal is for the second one.
         auto& boundaries = std::get<FeatureBinning::Numeric>(p.preprocessing.numeric_binning.features[2].value).boundaries;
         boundaries[0].upper_bound = -std::numeric_limits<double>::infinity();
         boundaries[1].upper_bound = -std::numeric_limits<double>::infinity();
       },
       "Invalid preprocessing section: numeric feature 2 has an infinite bound other than a first of -inf or a last "
       "of +inf."},
      {"a NaN bound", kRegressor,
       [](ModelPackageIr& p) {
         // A NaN first bound is refused with its own text, apart from the infinity checks.
         std::get<FeatureBinning::Numeric>(p.preprocessing.numeric_binning.features[0].value).boundaries[0].upper_bound =
             std::numeric_limits<double>::quiet_NaN();
       },
       "Invalid preprocessing section: numeric feature 0 has a bound that is not a number."},
      {"duplicate node", kClassifier, [](ModelPackageIr& p) { std::get<NodeTreeNode::BinaryBranch>(node_tree(p).nodes[1].value).node_id = 0; },
       "Invalid tree node: duplicate node index 0."},
      {"node index at the count", kClassifier,
       [](ModelPackageIr& p) {
         // The last listed node takes an id equal to the node count, one past the valid ids 0 to n
         // - 1. Only the prefix of the text is fixed.
         auto& nodes = node_tree(p).nodes;
         std::visit([&](auto& body) { body.node_id = nodes.size(); }, nodes.back().value);
       },
       "Invalid tree node: node index "},
      {"a node dropped", kClassifier, [](ModelPackageIr& p) { node_tree(p).nodes.pop_back(); }, "Invalid tree node: "},
      {"a child of both branches of the root", kRegressor,
       [](ModelPackageIr& p) {
         // Both root links lead to the left child, which the text shows to be node 1.
         auto& root = std::get<NodeTreeNode::BinaryBranch>(node_tree(p).nodes[0].value);
         root.children.right = root.children.left;
       },
       "Invalid tree node: node 1 is reached more than once."},
      {"a link back to the root", kRegressor,
       [](ModelPackageIr& p) { std::get<NodeTreeNode::BinaryBranch>(node_tree(p).nodes[1].value).children.right = 0; },
       "Invalid tree node: node 0 is reached more than once."},
      {"oblique direction in capitals", kOblique,
       [](ModelPackageIr& p) {
         // Only the first oblique split is changed. Direction names are compared with their case,
         // so "Left" is unknown.
         for (NodeTreeNode& node : node_tree(p).nodes) {
           auto* branch = std::get_if<NodeTreeNode::BinaryBranch>(&node.value);
           if (branch == nullptr) continue;
           if (auto* split = std::get_if<BinarySplit::ObliqueLinearCombination>(&branch->split.value)) {
             split->missing_directions[0] = "Left";
             return;
           }
         }
         ADD_FAILURE() << "no oblique split";
       },
       "Invalid tree node: unknown oblique missing direction: Left."},
      {"forest without labels", kForest,
       [](ModelPackageIr& p) {
         // Forests need explicit labels just as a single tree does.
         p.output_schema.class_order.reset();
         p.training_metadata.class_labels.reset();
       },
       "Classification IR requires explicit class labels."},
      {"forest without trees", kForest, [](ModelPackageIr& p) { p.model.trees.clear(); },
       "Invalid tree node: a random forest needs at least one tree."},
      {"boosted without labels", kBoosted,
       [](ModelPackageIr& p) {
         // Boosted classifiers need explicit labels too.
         p.output_schema.class_order.reset();
         p.training_metadata.class_labels.reset();
       },
       "Classification IR requires explicit class labels."},
      {"boosted with three labels", kBoosted,
       [](ModelPackageIr& p) { p.output_schema.class_order->push_back(7.0); },
       "Invalid leaf payload: boosted classification needs 2 class labels, found 3."},
      {"boosted without trees or weights", kBoosted, without_stages, "ok"},
      {"boosted without trees, with weights", kBoosted, [](ModelPackageIr& p) { p.model.trees.clear(); },
       "Invalid tree node: 3 tree weights for 0 trees."},
      {"boosted id3 without trees", kBoosted,
       [](ModelPackageIr& p) {
         // The tree type is refused even with no trees to inspect. A "c45" type passes this check
         // and is refused only for its node_tree trees.
         without_stages(p);
         p.model.tree_type = "id3";
       },
       "Unsupported tree type: id3."},
      {"boosted c45", kBoosted, [](ModelPackageIr& p) { p.model.tree_type = "c45"; },
       "Unsupported tree representation: node_tree."},
      {"boosted weight missing", kBoosted, [](ModelPackageIr& p) { p.model.aggregation.tree_weights.pop_back(); },
       "Invalid tree node: 2 tree weights for 3 trees."},
      {"boosted without base score", kBoosted, [](ModelPackageIr& p) { p.model.aggregation.base_score.reset(); }, "ok"},
  };
  // Each case starts from a freshly trained package.
  for (const Case& c : cases) {
    ModelPackageIr package = package_of(c.training);
    c.change(package);
    const std::string got = outcome(std::move(package));
    // Only the leading part of the text is compared, so cases may fix just a prefix. A failure
    // reports the case name with the full text received.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
}

TEST(ModelFromIr, NumericFeaturesTakeTheBinAfterTheirLargestAsMissingBin) {
  // Rebuilds feature 0's bins by hand to check where the missing-value bin lands.
  ModelPackageIr package = package_of(kRegressor);
  auto& features = package.preprocessing.numeric_binning.features;
  auto& numeric = std::get<FeatureBinning::Numeric>(features[0].value);
  numeric.boundaries.clear();
  for (std::uint16_t bin = 0; bin < 16; ++bin) numeric.boundaries.push_back({.bin = bin, .upper_bound = bin + 0.5});
  // A split on a numeric feature without boundaries is refused, so the emptied feature is one that
  // no split reads.
  std::vector<bool> split_on(4, false);
  // Records which features the splits read.
  for (NodeTreeNode& node : node_tree(package).nodes) {
    auto* branch = std::get_if<NodeTreeNode::BinaryBranch>(&node.value);
    if (branch == nullptr) continue;
    if (auto* split = std::get_if<BinarySplit::NumericBinThreshold>(&branch->split.value)) {
      split_on[split->feature_index] = true;
      // Thresholds on feature 0 are capped at 15 so they stay inside the rebuilt bins.
      if (split->feature_index == 0) split->threshold_bin = std::min<std::uint16_t>(split->threshold_bin, 15);
    }
  }
  std::size_t unread = 4;
  // Picks the first of f2 and f3 that no split reads. f0 was rebuilt above and f1 is binary.
  for (std::size_t f = 2; f < 4 && unread == 4; ++f) {
    if (!split_on[f]) unread = f;
  }
  ASSERT_LT(unread, 4u) << "every numeric feature is split on";
  std::get<FeatureBinning::Numeric>(features[unread].value).boundaries.clear();
  auto model = model_from_ir(std::move(package));
  ASSERT_TRUE(model.has_value()) << model.error().message();
  const auto& preprocessing = model->feature_preprocessing();
  EXPECT_EQ(std::get<core::FeaturePreprocessing::Numeric>(preprocessing[0].value).missing_bin, 16);
  EXPECT_EQ(std::get<core::FeaturePreprocessing::Numeric>(preprocessing[unread].value).missing_bin, 0);
}

// JSON text writes a lowest bound of -inf as the lowest finite double; only when that double
// repeats can the first one be told to have been -inf.
TEST(ModelFromIr, ARepeatedLowestFiniteBoundReadsBackAsNegativeInfinity) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kLowest = std::numeric_limits<double>::lowest();
  struct Case {
    std::string_view name;
    double first, second;  // the two lowest bounds in the package
    double first_read;     // the lowest bound of the model read back
  };
  // Only the repeated lowest finite bound becomes -inf. A lone lowest finite bound stays finite,
  // and a -inf first bound stays -inf whatever follows.
  const Case cases[] = {
      {"both values in JSON text", kLowest, kLowest, -kInf},
      {"both values in CBOR", -kInf, kLowest, -kInf},
      {"a lone lowest finite bound", kLowest, -1.0, kLowest},
      {"a lone -inf", -kInf, -1.0, -kInf},
  };
  for (const Case& c : cases) {
    ModelPackageIr package = package_of(kRegressor);
    auto& boundaries = std::get<FeatureBinning::Numeric>(package.preprocessing.numeric_binning.features[0].value).boundaries;
    ASSERT_GE(boundaries.size(), 2u);
    boundaries[0].upper_bound = c.first;
    boundaries[1].upper_bound = c.second;
    auto model = model_from_ir(std::move(package));
    ASSERT_TRUE(model.has_value()) << c.name << ": " << model.error().message();
    const auto& read = std::get<core::FeaturePreprocessing::Numeric>(model->feature_preprocessing()[0].value);
    // Comparing bits checks the exact double, so -inf, the lowest finite value and any other
    // nearby value are all told apart.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read.boundaries[0].upper_bound), std::bit_cast<std::uint64_t>(c.first_read))
        << c.name;
    // The second bound must read back exactly as written in every case.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read.boundaries[1].upper_bound), std::bit_cast<std::uint64_t>(c.second))
        << c.name;
  }
}

// Packages from outside: every link, index, list length and bin that a prediction would follow is
// checked at load. Each mutation of a valid package must be refused with an error, never a model
// that could read out of bounds or loop.
TEST(ModelFromIr, HostilePackagesAreRefused) {
  using Mutation = std::function<bool(ModelPackageIr&, std::size_t)>;  // false: nothing to mutate at i
  // Returns null when i is past the nodes or node i is not a binary branch. In either case the
  // mutation reports nothing to do.
  const auto binary_branch = [](ModelPackageIr& p, std::size_t i) -> NodeTreeNode::BinaryBranch* {
    auto& nodes = node_tree(p).nodes;
    return i < nodes.size() ? std::get_if<NodeTreeNode::BinaryBranch>(&nodes[i].value) : nullptr;
  };
  const auto node_count = [](ModelPackageIr& p) { return node_tree(p).nodes.size(); };
  struct Case {
    const char* name;
    Training training;
    Mutation mutate;
  };
  // An oblique classifier, so its splits carry feature, weight and direction lists.
  const Training kOblique{.task = Task::Classification, .split_strategy = core::SplitStrategy::Oblique};
  // Multiway cases start from a classifier whose root was made a multiway node.
  const Training kId3 = kClassifier;
  // The multiway starting package must itself be accepted, so every refusal below comes from the
  // mutation.
  ASSERT_TRUE(model_from_ir(with_multiway_root(package_of(kId3))).has_value());
  const Training kObliviousClassifier{.task = Task::Classification, .tree_type = TreeType::Oblivious};
  // Null unless node i is a binary branch with an oblique split.
  const auto oblique_split = [&](ModelPackageIr& p, std::size_t i) -> BinarySplit::ObliqueLinearCombination* {
    auto* branch = binary_branch(p, i);
    return branch ? std::get_if<BinarySplit::ObliqueLinearCombination>(&branch->split.value) : nullptr;
  };
  const Case cases[] = {
      {"left child past the nodes", kClassifier,
       [&](ModelPackageIr& p, std::size_t i) {
         auto* b = binary_branch(p, i);
         // The comma expression makes the assignment and then yields true. This left child is one
         // past the last node id.
         return b && (b->children.left = node_count(p), true);
       }},
      {"right child far past the nodes", kRegressor,
       [&](ModelPackageIr& p, std::size_t i) {
         auto* b = binary_branch(p, i);
         // A child id at the largest 64-bit value.
         return b && (b->children.right = UINT64_MAX, true);
       }},
      {"own child", kClassifier,
       [&](ModelPackageIr& p, std::size_t i) {
         auto* b = binary_branch(p, i);
         // A node that lists itself as its child.
         return b && (b->children.right = b->node_id, true);
       }},
      {"child back to the root", kRegressor,
       [&](ModelPackageIr& p, std::size_t i) {
         auto* b = binary_branch(p, i);
         // A link back to the root makes a cycle.
         return b && (b->children.left = node_tree(p).root_node_id, true);
       }},
      {"both children the same", kClassifier,
       [&](ModelPackageIr& p, std::size_t i) {
         auto* b = binary_branch(p, i);
         // Both links of a node lead to the same child.
         return b && (b->children.left = b->children.right, true);
       }},
      {"root past the nodes", kClassifier,
       [&](ModelPackageIr& p, std::size_t i) { return i == 0 && (node_tree(p).root_node_id = node_count(p), true); }},
      {"a node dropped", kRegressor,
       [&](ModelPackageIr& p, std::size_t i) {
         auto& nodes = node_tree(p).nodes;
         // Erases node i, leaving any link to it dangling.
         return i < nodes.size() && (nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(i)), true);
       }},
      {"split feature past the features", kClassifier,
       [&](ModelPackageIr& p, std::size_t i) {
         auto* b = binary_branch(p, i);
         if (b == nullptr) return false;
         // Only split kinds with a single feature_index get 4.
         std::visit([](auto& s) {
           if constexpr (requires { s.feature_index; }) s.feature_index = 4;
         }, b->split.value);
         // An oblique split has no single feature_index and is left untouched, so it does not
         // count as mutated.
         return !std::holds_alternative<BinarySplit::ObliqueLinearCombination>(b->split.value);
       }},
      {"threshold past the bins", kRegressor,
       [&](ModelPackageIr& p, std::size_t i) {
         auto* b = binary_branch(p, i);
         auto* s = b ? std::get_if<BinarySplit::NumericBinThreshold>(&b->split.value) : nullptr;
         // Threshold bin 300 is set on one bin-threshold split at a time.
         return s && (s->threshold_bin = 300, true);
       }},
      {"oblique weight dropped", kOblique,
       [&](ModelPackageIr& p, std::size_t i) {
         auto* s = oblique_split(p, i);
         // Shortening one of the three oblique lists makes their lengths disagree.
         return s && (s->weights.pop_back(), true);
       }},
      {"oblique feature dropped", kOblique,
       [&](ModelPackageIr& p, std::size_t i) {
         auto* s = oblique_split(p, i);
         // Here the feature list is shortened instead.
         return s && (s->feature_indices.pop_back(), true);
       }},
      {"oblique direction dropped", kOblique,
       [&](ModelPackageIr& p, std::size_t i) {
         auto* s = oblique_split(p, i);
         // Here the direction list is shortened.
         return s && (s->missing_directions.pop_back(), true);
       }},
      {"oblique lists of three", kOblique,
       [&](ModelPackageIr& p, std::size_t i) {
         auto* s = oblique_split(p, i);
         if (s == nullptr) return false;
         // All three lists grow together, so their lengths still agree and the package must still
         // be refused.
         s->feature_indices.push_back(0);
         s->weights.push_back(1.0);
         s->missing_directions.push_back("left");
         return true;
       }},
      {"oblique feature past the features", kOblique,
       [&](ModelPackageIr& p, std::size_t i) {
         auto* s = oblique_split(p, i);
         // Assumes each oblique split has at least two features and sends the second to feature 9.
         return s && (s->feature_indices[1] = 9, true);
       }},
      {"multiway child past the nodes", kId3,
       [&](ModelPackageIr& p, std::size_t i) {
         auto& nodes = node_tree(p).nodes;
         auto* m = i < nodes.size() ? std::get_if<NodeTreeNode::MultiwayBranch>(&nodes[i].value) : nullptr;
         // The last branch points five ids past the nodes.
         return m && !m->branches.empty() && (m->branches.back().child = nodes.size() + 5, true);
       }},
      {"multiway child twice", kId3,
       [&](ModelPackageIr& p, std::size_t i) {
         auto& nodes = node_tree(p).nodes;
         auto* m = i < nodes.size() ? std::get_if<NodeTreeNode::MultiwayBranch>(&nodes[i].value) : nullptr;
         // The last branch leads to the same child as the first.
         return m && m->branches.size() > 1 && (m->branches.back().child = m->branches.front().child, true);
       }},
      {"multiway bin twice", kId3,
       [&](ModelPackageIr& p, std::size_t i) {
         auto& nodes = node_tree(p).nodes;
         auto* m = i < nodes.size() ? std::get_if<NodeTreeNode::MultiwayBranch>(&nodes[i].value) : nullptr;
         // The last branch lists the same bin as the first.
         return m && m->branches.size() > 1 && (m->branches.back().bin = m->branches.front().bin, true);
       }},
      {"numeric bin at the missing-value bin", kClassifier,
       [&](ModelPackageIr& p, std::size_t i) {
         auto& features = p.preprocessing.numeric_binning.features;
         auto* numeric = i < features.size() ? std::get_if<FeatureBinning::Numeric>(&features[i].value) : nullptr;
         // Here i walks the features, not the nodes: feature i's last bin is set to 65535.
         return numeric && !numeric->boundaries.empty() && (numeric->boundaries.back().bin = 65535, true);
       }},
      {"split on a numeric feature without boundaries", kRegressor,
       [&](ModelPackageIr& p, std::size_t i) {
         auto* b = binary_branch(p, i);
         auto* s = b ? std::get_if<BinarySplit::NumericBinThreshold>(&b->split.value) : nullptr;
         if (s == nullptr) return false;
         // The split's feature loses its boundaries while the split keeps a threshold of bin 0.
         std::get<FeatureBinning::Numeric>(p.preprocessing.numeric_binning.features[s->feature_index].value)
             .boundaries.clear();
         s->threshold_bin = 0;
         return true;
       }},
      {"multi-target leaf among single values", kRegressor,
       [&](ModelPackageIr& p, std::size_t i) {
         auto& nodes = node_tree(p).nodes;
         auto* leaf = i < nodes.size() ? std::get_if<NodeTreeNode::Leaf>(&nodes[i].value) : nullptr;
         // Leaf i of a single-value tree becomes a two-value leaf.
         return leaf && (leaf->leaf = {LeafPayload::MultiTargetRegressionValue{.values = {1.0, 2.0}}}, true);
       }},
      {"single value among multi-target leaves", kMultiTarget,
       [&](ModelPackageIr& p, std::size_t i) {
         auto& nodes = node_tree(p).nodes;
         auto* leaf = i < nodes.size() ? std::get_if<NodeTreeNode::Leaf>(&nodes[i].value) : nullptr;
         // Leaf i of a multi-target tree becomes a single value.
         return leaf && (leaf->leaf = {LeafPayload::RegressionValue{.value = 1.0}}, true);
       }},
      {"multi-target leaf of another length", kMultiTarget,
       [&](ModelPackageIr& p, std::size_t i) {
         auto& nodes = node_tree(p).nodes;
         auto* leaf = i < nodes.size() ? std::get_if<NodeTreeNode::Leaf>(&nodes[i].value) : nullptr;
         if (leaf == nullptr) return false;
         // Every leaf of a kMultiTarget package is multi-target, so std::get does not throw here.
         std::get<LeafPayload::MultiTargetRegressionValue>(leaf->leaf.value).values.pop_back();
         return true;
       }},
      {"multiway feature past the features", kId3,
       [&](ModelPackageIr& p, std::size_t i) {
         auto& nodes = node_tree(p).nodes;
         auto* m = i < nodes.size() ? std::get_if<NodeTreeNode::MultiwayBranch>(&nodes[i].value) : nullptr;
         // The multiway split reads feature 4 of a four-feature schema.
         return m && (m->split.feature_index = 4, true);
       }},
      {"class counts one short", kClassifier,
       [&](ModelPackageIr& p, std::size_t i) {
         auto& nodes = node_tree(p).nodes;
         if (i >= nodes.size()) return false;
         // Visits any node kind, and skips nodes whose counts are absent.
         return std::visit([](auto& body) { return body.stats.class_counts && (body.stats.class_counts->pop_back(), true); },
                           nodes[i].value);
       }},
      {"oblivious leaf dropped", kObliviousClassifier,
       [&](ModelPackageIr& p, std::size_t i) {
         auto& leaves = oblivious(p).leaves;
         // Erases leaf i of the oblivious tree.
         return i < leaves.size() && (leaves.erase(leaves.begin() + static_cast<std::ptrdiff_t>(i)), true);
       }},
      {"oblivious level dropped", kObliviousClassifier,
       [&](ModelPackageIr& p, std::size_t i) {
         auto& levels = oblivious(p).levels;
         // Erases level i of the oblivious tree.
         return i < levels.size() && (levels.erase(levels.begin() + static_cast<std::ptrdiff_t>(i)), true);
       }},
      {"oblivious level feature past the features", kObliviousClassifier,
       [&](ModelPackageIr& p, std::size_t i) {
         auto& levels = oblivious(p).levels;
         if (i >= levels.size()) return false;
         // Both oblivious split kinds carry feature_index, so the visit needs no constraint.
         std::visit([](auto& s) { s.feature_index = 4; }, levels[i].split.value);
         return true;
       }},
      {"oblivious leaf index repeated", kObliviousClassifier,
       [&](ModelPackageIr& p, std::size_t i) {
         auto& leaves = oblivious(p).leaves;
         // Leaf i repeats the index of the leaf before it, so one index is listed twice and
         // another never.
         return i > 0 && i < leaves.size() && (leaves[i].leaf_index = leaves[i - 1].leaf_index, true);
       }},
      {"oblivious leaf class counts one short", kObliviousClassifier,
       [&](ModelPackageIr& p, std::size_t i) {
         auto& leaves = oblivious(p).leaves;
         // Leaf i keeps its counts but loses the last one.
         return i < leaves.size() && leaves[i].stats.class_counts && (leaves[i].stats.class_counts->pop_back(), true);
       }},
  };
  // For each case, i selects the node, leaf, level or feature to spoil, one position per copy of
  // the valid package. Positions from 64 on are never tried.
  for (const Case& c : cases) {
    const ModelPackageIr valid =
        std::string_view(c.name).starts_with("multiway") ? with_multiway_root(package_of(c.training)) : package_of(c.training);
    std::size_t mutated = 0;
    for (std::size_t i = 0; i < 64; ++i) {
      ModelPackageIr package = valid;
      // A mutation that finds nothing at i is skipped and not counted.
      if (!c.mutate(package, i)) continue;
      ++mutated;
      auto model = model_from_ir(std::move(package));
      EXPECT_FALSE(model.has_value()) << c.name << " at " << i;
    }
    // Each case must spoil at least one position, or it would pass without testing anything.
    EXPECT_GT(mutated, 0u) << c.name;
  }
}

// The rows of the training table, and the same rows with one missing value in every third.
std::vector<std::vector<double>> rows_with_missing_values(const data::Table& table) {
  // Returns 2n rows: each row unchanged, then the same row again, with a NaN in every third.
  std::vector<std::vector<double>> rows;
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    std::vector<double> values;
    for (std::size_t f = 0; f < table.n_features(); ++f) values.push_back(table.feature_value(f, row));
    // The complete row is pushed before the NaN is written into values.
    rows.push_back(values);
    // The NaN goes in feature row % n_features. With four features, row 0 loses f0 and row 3 loses
    // f3.
    if (row % 3 == 0) values[row % values.size()] = std::numeric_limits<double>::quiet_NaN();
    rows.push_back(std::move(values));
  }
  return rows;
}

// Bits are compared, so matching NaNs pass while +0 and -0, or nearby values, differ. A failed
// assertion returns only from this helper.
void expect_same_bits(const std::vector<double>& expected, const std::vector<double>& actual, const std::string& at) {
  ASSERT_EQ(expected.size(), actual.size()) << at;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(expected[i]), std::bit_cast<std::uint64_t>(actual[i]))
        << at << " row " << i << ": " << expected[i] << " vs " << actual[i];
  }
}

// The values and probabilities of a model and of an optimized model, over many rows at once (the
// batch path where the runtime allows it) and over single rows (the walk).
template <class Expected, class Actual>
void expect_same_predictions(const Expected& expected, const Actual& actual,
                             const std::vector<std::vector<double>>& rows, bool classifies, const std::string& at) {
  // Either kind of model through its one prediction entry.
  const auto values = [](const auto& model, std::vector<std::vector<double>> some_rows) {
    // The same call serves core::Model and runtime::OptimizedModel. The result is dereferenced
    // without a check.
    return *core::values_of(predict(model, core::PredictionKind::Values, core::rows_input(std::move(some_rows))));
  };
  // All rows in one call. Every seventh row then goes alone.
  expect_same_bits(values(expected, rows), values(actual, rows), at + " values");
  for (std::size_t row = 0; row < rows.size(); row += 7) {
    expect_same_bits(values(expected, {rows[row]}), values(actual, {rows[row]}), at + " single row");
  }
  if (!classifies) return;
  // Probabilities are checked only for classifiers, row by row.
  const auto probabilities = [&](const auto& model) {
    return *core::rows_of(predict(model, core::PredictionKind::Probabilities, core::rows_input(rows)));
  };
  const auto expected_rows = probabilities(expected);
  const auto actual_rows = probabilities(actual);
  ASSERT_EQ(expected_rows.size(), actual_rows.size()) << at;
  for (std::size_t row = 0; row < rows.size(); ++row) {
    expect_same_bits(expected_rows[row], actual_rows[row], at + " probabilities");
  }
}

// Packages this system does not write but reads: whatever the reader accepts, the model and its
// optimized form predict alike, on complete rows and on rows with missing values, and the
// optimized form read back from its compiled artifact predicts as it did.
TEST(ModelFromIr, AcceptedPackagesPredictAlikeThroughBothWalks) {
  const Training kForest{.algorithm = core::TrainAlgorithm::Rf, .task = Task::Classification};
  const Training kObliviousClassifier{.task = Task::Classification, .tree_type = TreeType::Oblivious};
  const Training kBoosted{.algorithm = core::TrainAlgorithm::Gbm, .task = Task::Classification};
  const Training kBoostedRegressor{.algorithm = core::TrainAlgorithm::Gbm, .task = Task::Regression};
  // Throws on an oblivious tree, so it is used only on node-tree packages.
  const auto each_node_tree = [](ModelPackageIr& p, const std::function<void(NodeTreeNode&)>& change) {
    for (TreeDefinition& tree : p.model.trees) {
      for (NodeTreeNode& node : std::get<TreeDefinition::NodeTree>(tree.value).nodes) change(node);
    }
  };
  // Every node of every tree loses its class counts.
  const auto without_counts = [&](ModelPackageIr& p) {
    each_node_tree(p, [](NodeTreeNode& node) { std::visit([](auto& body) { body.stats.class_counts.reset(); }, node.value); });
  };
  // Each node's counts rotated by one class, so the largest count is rarely its own class.
  const auto rotated_counts = [&](ModelPackageIr& p) {
    each_node_tree(p, [](NodeTreeNode& node) {
      std::visit([](auto& body) {
        // Rotates left by one: counts {a, b, c} become {b, c, a}.
        if (body.stats.class_counts) std::ranges::rotate(*body.stats.class_counts, body.stats.class_counts->begin() + 1);
      }, node.value);
    });
  };
  // The root's second branch moved to a bin far past a dense lookup's, which the top bin of its
  // feature now is: no trained model lists such a bin, and its optimized form has no artifact.
  const auto far_multiway_bin = [](ModelPackageIr& p) {
    // The root becomes multiway first, so its last branch is the one for bin 1.
    p = with_multiway_root(std::move(p));
    auto& boundaries = std::get<FeatureBinning::Numeric>(p.preprocessing.numeric_binning.features[0].value).boundaries;
    // The top bound of f0 and the branch both move to bin 65533, keeping the branch on a bin that
    // the feature still lists.
    boundaries.back().bin = 65533;
    first<NodeTreeNode::MultiwayBranch>(p).branches.back().bin = 65533;
  };
  struct Case {
    const char* name;
    Training training;
    std::function<void(ModelPackageIr&)> change;
    bool stored = true;
  };
  const Case cases[] = {
      {"leaves without class counts", kClassifier, without_counts},
      {"counts that favour another class", kClassifier, rotated_counts},
      {"negative counts", kClassifier,
       [&](ModelPackageIr& p) {
         // Every count is negated. The counts are dereferenced without a check, so they must be
         // present on every node.
         each_node_tree(p, [](NodeTreeNode& node) {
           std::visit([](auto& body) {
             for (double& count : *body.stats.class_counts) count = -count;
           }, node.value);
         });
       }},
      {"a multiway root", kClassifier, [](ModelPackageIr& p) { p = with_multiway_root(std::move(p)); }},
      {"a multiway root without class counts", kClassifier,
       [&](ModelPackageIr& p) {
         p = with_multiway_root(std::move(p));
         without_counts(p);
       }},
      {"an id3 tree with counts that favour another class", {.tree_type = TreeType::Id3}, rotated_counts},
      {"oblivious leaves without class counts", kObliviousClassifier,
       [](ModelPackageIr& p) {
         // Oblivious leaves hold their stats directly, not in nodes.
         for (IndexedLeaf& leaf : oblivious(p).leaves) leaf.stats.class_counts.reset();
       }},
      {"forest leaves without class counts", kForest, without_counts},
      {"a multi-target tree", kMultiTarget, [](ModelPackageIr&) {}},
      {"a boosted classifier without stages", kBoosted, without_stages},
      {"a boosted regressor without stages", kBoostedRegressor, without_stages},
      {"a multiway branch at a bin past the dense lookups", kClassifier, far_multiway_bin, false},
  };
  // The package is changed and read, then compared with its optimized form and with that form
  // loaded back from its artifact.
  for (const Case& c : cases) {
    ModelPackageIr package = package_of(c.training);
    c.change(package);
    auto model = model_from_ir(std::move(package));
    ASSERT_TRUE(model.has_value()) << c.name << ": " << model.error().message();
    // A clone goes to the optimized runtime so that model stays available for comparison.
    auto optimized = runtime::OptimizedModel::create(model->clone(), 1, std::nullopt);
    ASSERT_TRUE(optimized.has_value()) << c.name;
    const bool classifies = c.training.task == Task::Classification;
    const auto rows =
        rows_with_missing_values(make_table(c.training.task, c.training.algorithm == core::TrainAlgorithm::Gbm));
    // The rows include NaNs, so both prediction paths must handle missing values the same way.
    expect_same_predictions(*model, *optimized, rows, classifies, c.name);
    auto artifact_bytes = artifact::serialize_compiled(*optimized);
    // A case with stored false must fail to serialize with the text checked below, and has no
    // loaded form to compare.
    if (!c.stored) {
      ASSERT_FALSE(artifact_bytes.has_value()) << c.name;
      const std::string message = artifact_bytes.error().message();
      EXPECT_TRUE(message.starts_with("Failed to encode compiled artifact: stored runtime: node ") &&
                  message.ends_with(" has a branch for bin 65533, beyond the 256 bins a stored child lookup covers."))
          << c.name << ": " << message;
      continue;
    }
    // The artifact is read back and must predict bit for bit as the optimized model did.
    auto loaded = artifact::deserialize_compiled(*artifact_bytes, 1);
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().message();
    expect_same_predictions(*optimized, *loaded, rows, classifies, std::string(c.name) + " loaded");
  }
}


// A regressor package whose tree is the trained root split over two leaves of these values and
// training rows (node 0 over nodes 1 and 2).
ModelPackageIr root_over_two_leaves(double left, std::uint64_t left_rows, double right, std::uint64_t right_rows) {
  // The trained root is copied with its split and stats. The first leaf serves as a template for
  // both new leaves.
  ModelPackageIr package = package_of(kRegressor);
  auto& tree = node_tree(package);
  auto root = std::get<NodeTreeNode::BinaryBranch>(tree.nodes.at(0).value);
  NodeTreeNode::Leaf leaf = first<NodeTreeNode::Leaf>(package);
  root.children = {.left = 1, .right = 2};
  // The node list is replaced by the root alone. The two leaves are appended as nodes 1 and 2.
  tree.nodes = {NodeTreeNode{root}};
  // Each leaf takes its id, a depth of 1, its value and its row count, and keeps the rest of the
  // template's stats.
  for (const auto& [id, value, rows] : {std::tuple{1, left, left_rows}, std::tuple{2, right, right_rows}}) {
    leaf.node_id = static_cast<std::uint64_t>(id);
    leaf.depth = 1;
    leaf.leaf = {LeafPayload::RegressionValue{.value = value}};
    leaf.stats.sample_count = rows;
    tree.nodes.emplace_back(leaf);
  }
  tree.root_node_id = 0;
  return package;
}

// What a row missing every feature is answered, by a model and by its optimized form.
double answer_without_values(const core::Model& model) {
  // One row whose every feature is NaN.
  const std::vector<std::vector<double>> rows(1, std::vector<double>(model.num_features(), std::nan("")));
  const double answer = core::values_of(predict(model, core::PredictionKind::Values, core::rows_input(rows)))->at(0);
  // The optimized form must give the same bits. The model's own answer is returned.
  auto optimized = runtime::OptimizedModel::create(model.clone(), 1, std::nullopt);
  EXPECT_TRUE(optimized.has_value());
  if (optimized) {
    const double fast = core::values_of(predict(*optimized, core::PredictionKind::Values, core::rows_input(rows)))->at(0);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(fast), std::bit_cast<std::uint64_t>(answer));
  }
  return answer;
}

// A row that stops at a regression split answers the mean of its children's values weighted by
// their training rows; counts that a package from outside may hold (none, or near the largest)
// still give a value between the children's.
TEST(ModelFromIr, ARegressionSplitAnswersItsChildrenWeightedByTheirRows) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  constexpr double kLargest = std::numeric_limits<double>::max();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double left;
    std::uint64_t left_rows;
    double right;
    std::uint64_t right_rows;
    double expected;
  };
  // The first case weighs (2*1 + 10*3) / 4 = 8. With no rows on either side the plain mean is (2 +
  // 10) / 2 = 6, and with none on one side the other child's 10 wins. Equal largest counts give 6
  // although their sum overflows 64 bits. kLargest + kLargest/2 overflows as a double, but the
  // mean 0.75 * kLargest must come out. For -inf against +inf, with 3 rows to 2, the -inf side
  // wins where a plain weighted sum would give NaN.
  const Case cases[] = {
      {"weighted by the rows", 2.0, 1, 10.0, 3, 8.0},
      {"no rows on either side: the plain mean", 2.0, 0, 10.0, 0, 6.0},
      {"no rows on one side", 2.0, 0, 10.0, 5, 10.0},
      {"the largest counts on both sides", 2.0, kMost, 10.0, kMost, 6.0},
      {"the largest count against one row", 2.0, kMost, 10.0, 1, 2.0},
      {"values whose sum overflows", kLargest, 1, kLargest / 2.0, 1, kLargest * 0.75},
      {"values of both signs near the largest", -kLargest, 1, kLargest, 1, 0.0},
      {"infinities of both signs: the side of more rows", -kInf, 3, kInf, 2, -kInf},
  };
  for (const Case& c : cases) {
    auto model = model_from_ir(root_over_two_leaves(c.left, c.left_rows, c.right, c.right_rows));
    ASSERT_TRUE(model.has_value()) << c.name << ": " << model.error().message();
    // EXPECT_DOUBLE_EQ allows a few ulps, and the mean over the two sides must be finite for every
    // finite case.
    EXPECT_DOUBLE_EQ(answer_without_values(*model), c.expected) << c.name;
  }

  // A chain far deeper than any stack: each split's left child a leaf of one row, the last split
  // over two leaves; the root answers the mean of all the leaves.
  constexpr std::uint64_t kDepth = 200'000;
  ModelPackageIr package = root_over_two_leaves(0.0, 1, 0.0, 1);
  auto& tree = node_tree(package);
  // The root and a leaf serve as templates for the chain.
  const auto root = std::get<NodeTreeNode::BinaryBranch>(tree.nodes[0].value);
  auto leaf = std::get<NodeTreeNode::Leaf>(tree.nodes[1].value);
  tree.nodes.clear();
  for (std::uint64_t level = 0; level < kDepth; ++level) {
    auto split = root;
    // Split k has id 2k. Its left child 2k + 1 is a leaf and its right child 2k + 2 is the next
    // split.
    split.node_id = 2 * level;
    split.depth = level;
    split.children = {.left = 2 * level + 1, .right = 2 * level + 2};
    // At level 0 that is 200001: the 200000 left leaves plus the final one.
    split.stats.sample_count = kDepth - level + 1;  // the leaves below
    tree.nodes.emplace_back(split);
    leaf.node_id = 2 * level + 1;
    // Left leaves alternate 1 and 3 over an even count, so their mean is 2. The final leaf is also
    // 2, hence the expected 2.
    leaf.leaf = {LeafPayload::RegressionValue{.value = level % 2 == 0 ? 1.0 : 3.0}};
    tree.nodes.emplace_back(leaf);
  }
  // The last split's right child, id 2 * kDepth, is the final leaf.
  leaf.node_id = 2 * kDepth;
  leaf.leaf = {LeafPayload::RegressionValue{.value = 2.0}};
  tree.nodes.emplace_back(leaf);
  auto deep = model_from_ir(std::move(package));
  ASSERT_TRUE(deep.has_value()) << deep.error().message();
  // Only the model is asked here, not the optimized form.
  const std::vector<std::vector<double>> rows(1, std::vector<double>(4, std::nan("")));
  EXPECT_NEAR(core::values_of(predict(*deep, core::PredictionKind::Values, core::rows_input(rows)))->at(0), 2.0, 1e-9);
}

// Read back, every kind of regression model answers a row missing every feature with (about) the
// mean of its training targets, and no row beyond the training targets' range.
TEST(ModelFromIr, ARegressionModelReadBackAnswersWithinItsTrainingTargets) {
  struct Case {
    Training training;
    // A relative tolerance, multiplied by the training mean's absolute value.
    double tolerance;  // from the training mean, for a row missing every feature
  };
  const Case cases[] = {
      {kRegressor, 1e-12},
      {{.task = Task::Regression, .split_strategy = core::SplitStrategy::Oblique}, 1e-12},
      {{.task = Task::Regression, .tree_type = TreeType::Randomized}, 1e-12},
      // Members see bootstrap draws, stages their residuals: near the mean, not at it.
      {{.algorithm = core::TrainAlgorithm::Rf, .task = Task::Regression, .n_trees = 8}, 1.0},
      {{.algorithm = core::TrainAlgorithm::Gbm, .task = Task::Regression, .n_trees = 8}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(core::lowercase_name(c.training.algorithm)) + " " +
                 std::string(core::lowercase_name(c.training.tree_type)));
    const data::Table table = make_table(Task::Regression, c.training.algorithm == core::TrainAlgorithm::Gbm);
    std::vector<double> targets;
    for (std::size_t row = 0; row < table.n_rows(); ++row) targets.push_back(table.target_value(row));
    // The range of the training targets.
    const auto [low, high] = std::ranges::minmax(targets);
    double mean = 0.0;
    // Each target is divided before it is added, so the running sum stays within the targets'
    // scale.
    for (const double y : targets) mean += y / static_cast<double>(targets.size());

    auto model = model_from_ir(package_of(c.training));
    ASSERT_TRUE(model.has_value()) << model.error().message();
    // Single trees must match the mean to 1e-12 relative. The ensembles come within 1.0 times its
    // magnitude.
    EXPECT_NEAR(answer_without_values(*model), mean, c.tolerance * std::abs(mean));
    const auto values = core::values_of(
        predict(*model, core::PredictionKind::Values, core::rows_input(rows_with_missing_values(table))));
    ASSERT_TRUE(values.has_value());
    // Every prediction, including those for rows with a NaN, must lie within the training targets'
    // range.
    for (const double value : *values) {
      EXPECT_TRUE(value >= low && value <= high) << value << " beyond [" << low << ", " << high << "]";
    }
  }
}

// Whatever the reader accepts, written as text and read again, predicts as the model read first,
// and writes the same text again.
TEST(ModelFromIr, APackageReadAndWrittenTwiceGivesTheTextOfOnce) {
  constexpr double kLowest = std::numeric_limits<double>::lowest();
  // The bin that the root's threshold ends (the second of its feature) holds the column's lowest
  // values after a bin of -inf, so its bound is the lowest finite double written twice; the
  // package lists it once more, as a bin listed again with the same bound.
  const auto lowest_bound_repeated = [](ModelPackageIr& p, double first) {
    // nodes[0] is taken to be the root with a bin-threshold split, and the bins of its feature are
    // edited.
    auto& root = std::get<NodeTreeNode::BinaryBranch>(node_tree(p).nodes[0].value);
    auto& split = std::get<BinarySplit::NumericBinThreshold>(root.split.value);
    auto& boundaries =
        std::get<FeatureBinning::Numeric>(p.preprocessing.numeric_binning.features[split.feature_index].value)
            .boundaries;
    // Needs at least three bounds. A failure returns only from this lambda.
    ASSERT_GE(boundaries.size(), 3u);
    // The root's threshold moves to the feature's second listed bin.
    split.threshold_bin = boundaries[1].bin;
    boundaries[0].upper_bound = first;
    const NumericBinBoundary repeat{.bin = boundaries[1].bin, .upper_bound = kLowest};
    // Inserts two copies after the first bound. The second bin is then listed three times: twice
    // at the lowest finite bound, then at its own bound.
    boundaries.insert(boundaries.begin() + 1, {repeat, repeat});
  };
  // The same bin listed twice in ascending bounds, with no infinity about.
  const auto bin_listed_twice = [](ModelPackageIr& p) {
    // Feature 0's second bin is listed twice, ahead of its original entry.
    auto& boundaries = std::get<FeatureBinning::Numeric>(p.preprocessing.numeric_binning.features[0].value).boundaries;
    NumericBinBoundary early = boundaries[1];
    // The copy's bound lies one ulp above the first bound, toward the second, so the bounds stay
    // ascending.
    early.upper_bound = std::nextafter(boundaries[0].upper_bound, boundaries[1].upper_bound);
    boundaries.insert(boundaries.begin() + 1, early);
  };
  struct Case {
    const char* name;
    Training training;
    std::function<void(ModelPackageIr&)> change;
  };
  const Case cases[] = {
      {"a regressor as written", kRegressor, [](ModelPackageIr&) {}},
      {"an oblivious classifier as written", {.tree_type = TreeType::Oblivious}, [](ModelPackageIr&) {}},
      {"the lowest finite bound listed once more", kRegressor, [&](ModelPackageIr& p) { lowest_bound_repeated(p, kLowest); }},
      {"a classifier with the lowest finite bound listed once more", kClassifier,
       [&](ModelPackageIr& p) { lowest_bound_repeated(p, kLowest); }},
      // As CBOR holds it: -inf itself, then the repeat twice.
      {"-inf and the lowest finite bound twice", kRegressor,
       [&](ModelPackageIr& p) { lowest_bound_repeated(p, -std::numeric_limits<double>::infinity()); }},
      // Bounds out of order, where a bin listed twice is kept as it is.
      {"the lowest finite bound listed once more before bounds out of order", kRegressor,
       [&](ModelPackageIr& p) {
         lowest_bound_repeated(p, kLowest);
         auto& boundaries = std::get<FeatureBinning::Numeric>(p.preprocessing.numeric_binning.features[0].value).boundaries;
         // After the insertion, index 3 of feature 0 holds the second bin's original entry. A
         // bound of 1e6 there puts the bounds out of order.
         boundaries[3].upper_bound = 1e6;
       }},
      {"a bin listed twice", kRegressor, bin_listed_twice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelPackageIr package = package_of(c.training);
    c.change(package);
    auto first_read = model_from_ir(std::move(package));
    ASSERT_TRUE(first_read.has_value()) << first_read.error().message();
    // The first text. The second read must write it again character for character.
    const std::string once = *first_read->to_ir_json();
    auto second_read = core::Model::deserialize(once);
    ASSERT_TRUE(second_read.has_value()) << second_read.error().message();
    EXPECT_TRUE(*second_read->to_ir_json() == once) << "another text on the second write";
    // No boosting here, so the table needs no two-class flag.
    const data::Table table = make_table(c.training.task);
    std::vector<std::vector<double>> rows = rows_with_missing_values(table);
    // All-feature rows at -inf, at the lowest finite double and at -1e308 test the edges of the
    // lowest bin.
    for (const double extreme : {-std::numeric_limits<double>::infinity(), kLowest, -1e308}) {
      rows.push_back(std::vector<double>(table.n_features(), extreme));
    }
    expect_same_predictions(*first_read, *second_read, rows, c.training.task == Task::Classification, c.name);
  }
}

}  // namespace
}  // namespace veltrane::package
