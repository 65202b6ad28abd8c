/*
 * Checks train_single_tree, which trains one classification or regression tree from a task, tree
 * type and criterion. On success it returns a variant holding the classifier or the regressor. On
 * failure it returns a SingleTreeError that either names a refused configuration or wraps the
 * failing learner's own error. Every test builds its settings through one helper so that only
 * these three choices vary.
 */
#include "core/tree/single_tree.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "data/table.h"
#include "table_fixtures.h"

namespace veltrane::tree {
namespace {

using core::Criterion;
using core::Task;
using core::TreeType;

// Two features, a two-class target that is also a usable regression target.
data::Table small_table(std::size_t n, std::optional<std::size_t> infinite_row = std::nullopt) {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t i = 0; i < n; ++i) {
    // Row i has features i and (i·7) mod 5, and target i mod 2.
    rows.push_back({static_cast<double>(i), static_cast<double>((i * 7) % 5)});
    // The row named by infinite_row gets a +∞ target instead, e.g. row 6 in small_table(10, 6); an
    // empty optional never equals a row index.
    targets.push_back(infinite_row == i ? std::numeric_limits<double>::infinity() : static_cast<double>(i % 2));
  }
  return testing::make_table(std::move(rows), std::move(targets));
}

SingleTreeSettings settings_for(const data::TableAccess& table, Task task, TreeType tree_type, Criterion criterion) {
  SingleTreeSettings settings;
  settings.task = task;
  settings.tree_type = tree_type;
  settings.criterion = criterion;
  settings.options.max_depth = 3;
  // One Heuristic strategy per binned column, so every column has an explicit entry.
  settings.options.missing_value_strategies.assign(table.binned_feature_count(), core::MissingValueStrategy::Heuristic);
  return settings;
}

// The task picks the learner, which must take the tree type and criterion as they are; what it
// cannot train is refused with the settings named.
TEST(SingleTreeTest, TrainsTheTasksTreeOrRefusesWhatItsLearnerDoesNotTake) {
  const data::Table table = small_table(24);
  struct Case {
    const char* name;
    Task task;
    TreeType tree_type;
    Criterion criterion;
    bool trains;
  };
  // Classification accepts Id3 with entropy and oblivious with Gini but refuses Mean and the
  // unresolved Auto. Regression accepts Cart with Mean, Randomized with Median and Oblivious with
  // Mean, and refuses Gini, SecondOrder, Id3 and C45.
  const Case cases[] = {
      {"classification id3 entropy", Task::Classification, TreeType::Id3, Criterion::Entropy, true},
      {"classification oblivious gini", Task::Classification, TreeType::Oblivious, Criterion::Gini, true},
      {"classification mean", Task::Classification, TreeType::Cart, Criterion::Mean, false},
      {"classification unresolved", Task::Classification, TreeType::Cart, Criterion::Auto, false},
      {"regression cart mean", Task::Regression, TreeType::Cart, Criterion::Mean, true},
      {"regression randomized median", Task::Regression, TreeType::Randomized, Criterion::Median, true},
      {"regression oblivious mean", Task::Regression, TreeType::Oblivious, Criterion::Mean, true},
      {"regression gini", Task::Regression, TreeType::Cart, Criterion::Gini, false},
      {"regression second order", Task::Regression, TreeType::Cart, Criterion::SecondOrder, false},
      {"regression id3", Task::Regression, TreeType::Id3, Criterion::Mean, false},
      {"regression c45", Task::Regression, TreeType::C45, Criterion::Median, false},
  };
  for (const Case& c : cases) {
    const auto trained = train_single_tree(table, settings_for(table, c.task, c.tree_type, c.criterion));
    if (!c.trains) {
      ASSERT_FALSE(trained.has_value()) << c.name;
      // The refusal carries the task, tree type and criterion exactly as requested.
      EXPECT_EQ(trained.error(),
                (SingleTreeError{SingleTreeError::UnsupportedConfiguration{c.task, c.tree_type, c.criterion}}))
          << c.name;
      continue;
    }
    ASSERT_TRUE(trained.has_value()) << c.name;
    if (c.task == Task::Classification) {
      const auto* tree = std::get_if<classifier::DecisionTreeClassifier>(&*trained);
      ASSERT_NE(tree, nullptr) << c.name;
      EXPECT_EQ(tree->tree_type, c.tree_type) << c.name;
      EXPECT_EQ(tree->criterion, c.criterion) << c.name;
    } else {
      const auto* tree = std::get_if<regressor::DecisionTreeRegressor>(&*trained);
      ASSERT_NE(tree, nullptr) << c.name;
      // The regressor stores a kind, so tree_type_of maps it back to a tree type for comparison.
      EXPECT_EQ(regressor::tree_type_of(tree->kind), c.tree_type) << c.name;
      EXPECT_EQ(tree->criterion, c.criterion) << c.name;
    }
  }
}

// A learner's failure comes back marked with the learner that raised it, so it can be worded for
// its task; settings that no learner takes are refused before any row is read.
TEST(SingleTreeTest, LearnerFailuresNameTheirLearner) {
  const data::Table empty = small_table(0);
  const data::Table bad_target = small_table(10, 6);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    const data::Table* table;
    Task task;
    Criterion criterion;
    SingleTreeError expected;
  };
  // Row 6 of bad_target holds the infinite target, so both learners report that value and row. The
  // last case pairs Median with classification and is refused as a configuration, although the
  // table is empty and would otherwise fail as an empty target.
  const Case cases[] = {
      {"classifier, no rows", &empty, Task::Classification, Criterion::Gini,
       {SingleTreeError::Classifier{DecisionTreeError::empty_target()}}},
      {"regressor, no rows", &empty, Task::Regression, Criterion::Mean,
       {SingleTreeError::Regressor{DecisionTreeError::empty_target()}}},
      {"classifier, infinite target", &bad_target, Task::Classification, Criterion::Entropy,
       {SingleTreeError::Classifier{DecisionTreeError::non_finite_target(inf, 6)}}},
      {"regressor, infinite target", &bad_target, Task::Regression, Criterion::Median,
       {SingleTreeError::Regressor{DecisionTreeError::non_finite_target(inf, 6)}}},
      {"unsupported, no rows", &empty, Task::Classification, Criterion::Median,
       {SingleTreeError::UnsupportedConfiguration{Task::Classification, TreeType::Cart, Criterion::Median}}},
  };
  for (const Case& c : cases) {
    // Cart is used for every case, so only the task and criterion decide the outcome.
    const auto trained = train_single_tree(*c.table, settings_for(*c.table, c.task, TreeType::Cart, c.criterion));
    ASSERT_FALSE(trained.has_value()) << c.name;
    EXPECT_EQ(trained.error(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::tree
