#pragma once

// The error types of training and prediction. Each area keeps one type, one variant per failure,
// each variant carrying the offending values; `message()` renders the user-facing text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "core/boosting/error.h"
#include "core/tree/config.h"
#include "core/tree/error.h"

namespace veltrane::core {

// ---------------------------------------------------------------------------------------------
// PredictError: a prediction input that cannot be turned into a table, or a request the model
// cannot answer.
// ---------------------------------------------------------------------------------------------
struct PredictError {
  struct ProbabilityPredictionRequiresClassification {
    bool operator==(const ProbabilityPredictionRequiresClassification&) const = default;
  };
  struct RaggedRows {
    std::size_t row = 0;
    std::size_t expected = 0;
    std::size_t actual = 0;
    bool operator==(const RaggedRows&) const = default;
  };
  struct FeatureCountMismatch {
    std::size_t expected = 0;
    std::size_t actual = 0;
    bool operator==(const FeatureCountMismatch&) const = default;
  };
  struct ColumnLengthMismatch {
    std::string feature;
    std::size_t expected = 0;
    std::size_t actual = 0;
    bool operator==(const ColumnLengthMismatch&) const = default;
  };
  struct MissingFeature {
    std::string name;
    bool operator==(const MissingFeature&) const = default;
  };
  struct UnexpectedFeature {
    std::string name;
    bool operator==(const UnexpectedFeature&) const = default;
  };
  struct InvalidBinaryValue {
    std::size_t feature_index = 0;
    std::size_t row_index = 0;
    double value = 0.0;
    bool operator==(const InvalidBinaryValue&) const = default;
  };

  std::variant<ProbabilityPredictionRequiresClassification, RaggedRows, FeatureCountMismatch,
               ColumnLengthMismatch, MissingFeature, UnexpectedFeature, InvalidBinaryValue>
      value;

  std::string message() const;
  bool operator==(const PredictError&) const = default;
};

// ---------------------------------------------------------------------------------------------
// TrainError: a training call that cannot run or whose learner fails. Enumeration values print as
// their variant names ("Gini", "Cart"); doubles in the message form (-1 for -1.0).
// ---------------------------------------------------------------------------------------------
struct TrainError {
  // The learners' failures, worded by the learner that raised them.
  struct Classifier {
    tree::DecisionTreeError error;
    bool operator==(const Classifier&) const = default;
  };
  struct Regressor {
    tree::DecisionTreeError error;
    bool operator==(const Regressor&) const = default;
  };
  // Gradient boosting's failure, shown with its own message.
  struct Boosting {
    boosting::BoostingError error;
    bool operator==(const Boosting&) const = default;
  };
  struct InvalidPhysicalCoreCount {
    std::size_t requested = 0;
    std::size_t available = 0;
    bool operator==(const InvalidPhysicalCoreCount&) const = default;
  };
  struct ThreadPoolBuildFailed {
    std::string message;  // the pool's own text
    bool operator==(const ThreadPoolBuildFailed&) const = default;
  };
  // `criterion` as the caller gave it, before "auto" was resolved.
  struct UnsupportedConfiguration {
    Task task = Task::Regression;
    TreeType tree_type = TreeType::Cart;
    Criterion criterion = Criterion::Auto;
    bool operator==(const UnsupportedConfiguration&) const = default;
  };
  struct UnsupportedSplitStrategy {
    TrainAlgorithm algorithm = TrainAlgorithm::Dt;
    Task task = Task::Regression;
    TreeType tree_type = TreeType::Cart;
    SplitStrategy split_strategy = SplitStrategy::Oblique;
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
  // Raised by the random forest.
  struct InvalidTreeCount {
    std::size_t value = 0;
    bool operator==(const InvalidTreeCount&) const = default;
  };
  // Raised by the random forest for `MaxFeatures::Count` 0.
  struct InvalidMaxFeatures {
    std::size_t value = 0;
    bool operator==(const InvalidMaxFeatures&) const = default;
  };
  struct InvalidCanaryFilterTopN {
    std::size_t value = 0;
    bool operator==(const InvalidCanaryFilterTopN&) const = default;
  };
  struct InvalidCanaryFilterTopFraction {
    double value = 0.0;
    bool operator==(const InvalidCanaryFilterTopFraction&) const = default;
  };
  // The configuration's own failure, rendered with its text unchanged.
  using MissingValueStrategyFeatureOutOfRange = ::veltrane::core::MissingValueStrategyFeatureOutOfRange;
  // An algorithm whose training this build does not contain yet.
  struct AlgorithmUnavailable {
    TrainAlgorithm algorithm = TrainAlgorithm::Rf;
    bool operator==(const AlgorithmUnavailable&) const = default;
  };

  std::variant<Classifier, Regressor, Boosting, InvalidPhysicalCoreCount, ThreadPoolBuildFailed, UnsupportedConfiguration,
               UnsupportedSplitStrategy, InvalidMaxDepth, InvalidMinSamplesSplit, InvalidMinSamplesLeaf,
               InvalidLookaheadDepth, InvalidLookaheadTopK, InvalidLookaheadWeight, InvalidBeamWidth,
               InvalidTreeCount, InvalidMaxFeatures, InvalidCanaryFilterTopN, InvalidCanaryFilterTopFraction,
               MissingValueStrategyFeatureOutOfRange, AlgorithmUnavailable>
      value;

  std::string message() const;
  bool operator==(const TrainError&) const = default;
};

// ---------------------------------------------------------------------------------------------
// IntrospectionError: a tree question whose index is beyond its list, or that the tree's
// representation cannot answer.
// ---------------------------------------------------------------------------------------------
struct IntrospectionError {
  struct TreeIndexOutOfBounds {
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    bool operator==(const TreeIndexOutOfBounds&) const = default;
  };
  struct NodeIndexOutOfBounds {
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    bool operator==(const NodeIndexOutOfBounds&) const = default;
  };
  struct LevelIndexOutOfBounds {
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    bool operator==(const LevelIndexOutOfBounds&) const = default;
  };
  struct LeafIndexOutOfBounds {
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    bool operator==(const LeafIndexOutOfBounds&) const = default;
  };
  struct ObliviousLevelsRepresentation {
    bool operator==(const ObliviousLevelsRepresentation&) const = default;
  };
  struct NodeTreeRepresentation {
    bool operator==(const NodeTreeRepresentation&) const = default;
  };

  std::variant<TreeIndexOutOfBounds, NodeIndexOutOfBounds, LevelIndexOutOfBounds, LeafIndexOutOfBounds,
               ObliviousLevelsRepresentation, NodeTreeRepresentation>
      value;

  std::string message() const;
  bool operator==(const IntrospectionError&) const = default;
};

// ---------------------------------------------------------------------------------------------
// OptimizeError: an optimized model that cannot be built.
// ---------------------------------------------------------------------------------------------
struct OptimizeError {
  struct InvalidPhysicalCoreCount {
    std::size_t requested = 0;
    std::size_t available = 0;
    bool operator==(const InvalidPhysicalCoreCount&) const = default;
  };
  struct ThreadPoolBuildFailed {
    std::string message;  // the pool's own text
    bool operator==(const ThreadPoolBuildFailed&) const = default;
  };

  std::variant<InvalidPhysicalCoreCount, ThreadPoolBuildFailed> value;

  std::string message() const;
  bool operator==(const OptimizeError&) const = default;
};

}  // namespace veltrane::core
