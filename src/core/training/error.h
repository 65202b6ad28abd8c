#pragma once

// The error of training: one variant per failure, each carrying the offending values; `message()`
// renders the user-facing text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/boosting/error.h"
#include "core/forest/error.h"
#include "core/tree/config.h"
#include "core/tree/error.h"
#include "support/cpu_isa.h"
#include "support/memory.h"
#include "support/pool.h"

namespace veltrane::training {

// A training call that cannot run or whose learner fails. Enumeration values print as
// their variant names ("Gini", "Cart"); doubles in the message form (-1 for -1.0).
struct TrainError {
  // The learners' failures, worded by the learner that raised them (the single tree's words).
  using Classifier = tree::SingleTreeError::Classifier;
  using Regressor = tree::SingleTreeError::Regressor;
  // Gradient boosting's failure, shown with its own message.
  struct Boosting {
    boosting::BoostingError error;
    bool operator==(const Boosting&) const = default;
  };
  using InvalidPhysicalCoreCount = support::PhysicalCoreCountError;
  using InvalidCpuIsaCap = support::CpuIsaCapError;
  struct ThreadPoolBuildFailed {
    std::string message;  // the pool's own text
    bool operator==(const ThreadPoolBuildFailed&) const = default;
  };
  // Settings that no learner takes; training's own check names `criterion` as the caller gave it,
  // before "auto" was resolved.
  using UnsupportedConfiguration = tree::SingleTreeError::UnsupportedConfiguration;
  struct UnsupportedSplitStrategy {
    core::TrainAlgorithm algorithm = core::TrainAlgorithm::Dt;
    core::Task task = core::Task::Regression;
    core::TreeType tree_type = core::TreeType::Cart;
    core::SplitStrategy split_strategy = core::SplitStrategy::Oblique;
    bool operator==(const UnsupportedSplitStrategy&) const = default;
  };
  struct InvalidMaxDepth {
    std::size_t value = 0;
    bool operator==(const InvalidMaxDepth&) const = default;
  };
  struct InvalidMinSamplesSplit {
    std::size_t value = 0;
    bool operator==(const InvalidMinSamplesSplit&) const = default;
  };
  struct InvalidMinSamplesLeaf {
    std::size_t value = 0;
    bool operator==(const InvalidMinSamplesLeaf&) const = default;
  };
  struct InvalidLookaheadDepth {
    std::size_t value = 0;
    bool operator==(const InvalidLookaheadDepth&) const = default;
  };
  struct InvalidLookaheadTopK {
    std::size_t value = 0;
    bool operator==(const InvalidLookaheadTopK&) const = default;
  };
  struct InvalidLookaheadWeight {
    double value = 0.0;
    bool operator==(const InvalidLookaheadWeight&) const = default;
  };
  struct InvalidBeamWidth {
    std::size_t value = 0;
    bool operator==(const InvalidBeamWidth&) const = default;
  };
  // Raised by the random forest, in its words.
  using InvalidTreeCount = forest::ForestError::InvalidTreeCount;
  using InvalidMaxFeatures = forest::ForestError::InvalidMaxFeatures;
  struct InvalidCanaryFilterTopN {
    std::size_t value = 0;
    bool operator==(const InvalidCanaryFilterTopN&) const = default;
  };
  struct InvalidCanaryFilterTopFraction {
    double value = 0.0;
    bool operator==(const InvalidCanaryFilterTopFraction&) const = default;
  };
  // The configuration's own failure, rendered with its text unchanged.
  using MissingValueStrategyFeatureOutOfRange = core::MissingValueStrategyFeatureOutOfRange;
  // A tree count whose trees, each as small as a tree can be, would take more bytes than this
  // process may use (`memory`, when the system tells it) or than can be counted (`bytes` absent).
  struct TreeCountTooLarge {
    core::TrainAlgorithm algorithm = core::TrainAlgorithm::Rf;
    std::size_t n_trees = 0;
    std::optional<std::size_t> bytes;
    std::optional<support::MemoryLimit> memory;
    bool operator==(const TreeCountTooLarge&) const = default;
  };
  // Regression targets whose absolute values total more than the gains can square: `total` of
  // target column `target` when the table has several.
  struct TargetsTooLarge {
    double total = 0.0;
    std::optional<std::size_t> target;
    bool operator==(const TargetsTooLarge&) const = default;
  };
  // Regression targets that vary but whose largest absolute value, `largest`, has a square below the
  // smallest normal double: the gains, made of the targets' squares, underflow and no tree splits.
  // Of target column `target` when the table has several.
  struct TargetsTooSmall {
    double largest = 0.0;
    std::optional<std::size_t> target;
    bool operator==(const TargetsTooSmall&) const = default;
  };
  // An algorithm whose training this build does not contain yet.
  struct AlgorithmUnavailable {
    core::TrainAlgorithm algorithm = core::TrainAlgorithm::Rf;
    bool operator==(const AlgorithmUnavailable&) const = default;
  };

  std::variant<Classifier, Regressor, Boosting, InvalidPhysicalCoreCount, InvalidCpuIsaCap, ThreadPoolBuildFailed, UnsupportedConfiguration,
               UnsupportedSplitStrategy, InvalidMaxDepth, InvalidMinSamplesSplit, InvalidMinSamplesLeaf,
               InvalidLookaheadDepth, InvalidLookaheadTopK, InvalidLookaheadWeight, InvalidBeamWidth,
               InvalidTreeCount, InvalidMaxFeatures, InvalidCanaryFilterTopN, InvalidCanaryFilterTopFraction,
               MissingValueStrategyFeatureOutOfRange, TreeCountTooLarge, TargetsTooLarge,
               TargetsTooSmall, AlgorithmUnavailable>
      value;

  // The failures of the learners below training, each as the variant that words it.
  static TrainError from(tree::SingleTreeError error);
  static TrainError from(forest::ForestError error);

  std::string message() const;
  bool operator==(const TrainError&) const = default;
};

}  // namespace veltrane::training
