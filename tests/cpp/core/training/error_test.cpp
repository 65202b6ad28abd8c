/*
 * Pins the exact text TrainError renders for each variant. It also pins how failures from the
 * single-tree and forest learners are converted into TrainError variants. The first test is a
 * table of variants and expected messages. The second compares TrainError::from results against
 * directly built variants. The third checks that a wrapped missing-value-strategy error renders
 * its own message unchanged.
 */
#include "core/training/error.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace veltrane::training {
namespace {

// TreeCountTooLarge wording depends on three fields. Rf speaks of trees and Gbm of stages. An
// absent byte count reads as more bytes than can be counted, and an absent memory limit drops the
// comparison clause. Each MemoryLimit source picks its own phrase for machine memory, address
// space or container limit.
TEST(TrainErrorTest, EveryVariantRendersItsMessage) {
  struct Case {
    const char* name;
    // Built by brace initialisation from one variant struct.
    TrainError error;
    // The full rendered text, compared exactly, including trailing punctuation. The tree count
    // messages end without a full stop.
    std::string expected;
  };
  // Non-finite values render as NaN, inf and -inf, in the learner messages and in the lookahead
  // weight and fraction checks alike.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using enum support::MemoryLimit::Source;
  // Numbers keep a short readable form. -1 renders as -1, -1e-7 in fixed notation as -0.0000001,
  // target totals in exponent form such as 6e301 and 5e-324, and byte counts as plain integers
  // without separators. Classifier and Regressor share the empty-target text but name their own
  // task in the non-finite one. An engaged target column adds "in target column N".
  const Case cases[] = {
      {"classifier empty", {TrainError::Classifier{tree::DecisionTreeError::empty_target()}},
       "Cannot train on an empty target vector."},
      {"classifier non-finite", {TrainError::Classifier{tree::DecisionTreeError::non_finite_target(nan, 3)}},
       "Classification targets must be finite values. Found NaN at row 3."},
      {"regressor empty", {TrainError::Regressor{tree::DecisionTreeError::empty_target()}},
       "Cannot train on an empty target vector."},
      {"regressor non-finite", {TrainError::Regressor{tree::DecisionTreeError::non_finite_target(-inf, 0)}},
       "Regression targets must be finite values. Found -inf at row 0."},
      {"core count", {TrainError::InvalidPhysicalCoreCount{0, 8}},
       "Requested 0 physical cores, but the available physical core count is 8."},
      {"pool", {TrainError::ThreadPoolBuildFailed{"Resource temporarily unavailable"}},
       "Failed to build training thread pool: Resource temporarily unavailable."},
      {"configuration",
       {TrainError::UnsupportedConfiguration{core::Task::Regression, core::TreeType::C45, core::Criterion::Median}},
       "Unsupported training configuration: task=Regression, tree_type=C45, criterion=Median."},
      {"split strategy",
       {TrainError::UnsupportedSplitStrategy{core::TrainAlgorithm::Gbm, core::Task::Classification,
                                             core::TreeType::Oblivious, core::SplitStrategy::Oblique}},
       "Unsupported split strategy: algorithm=Gbm, task=Classification, tree_type=Oblivious, "
       "split_strategy=Oblique."},
      {"max depth", {TrainError::InvalidMaxDepth{0}}, "max_depth must be at least 1. Received 0."},
      {"min samples split", {TrainError::InvalidMinSamplesSplit{0}},
       "min_samples_split must be at least 1. Received 0."},
      {"min samples leaf", {TrainError::InvalidMinSamplesLeaf{0}}, "min_samples_leaf must be at least 1. Received 0."},
      {"lookahead depth", {TrainError::InvalidLookaheadDepth{0}}, "lookahead_depth must be at least 1. Received 0."},
      {"lookahead top k", {TrainError::InvalidLookaheadTopK{0}}, "lookahead_top_k must be at least 1. Received 0."},
      {"lookahead weight", {TrainError::InvalidLookaheadWeight{-1.0}},
       "lookahead_weight must be finite and non-negative. Received -1."},
      {"lookahead weight nan", {TrainError::InvalidLookaheadWeight{nan}},
       "lookahead_weight must be finite and non-negative. Received NaN."},
      {"beam width", {TrainError::InvalidBeamWidth{0}}, "beam_width must be at least 1. Received 0."},
      {"tree count", {TrainError::InvalidTreeCount{0}}, "Random forest requires at least one tree. Received 0."},
      {"max features", {TrainError::InvalidMaxFeatures{0}},
       "max_features must be at least 1 when provided as an integer. Received 0."},
      {"top-n", {TrainError::InvalidCanaryFilterTopN{0}}, "canary_filter top-n must be at least 1. Received 0."},
      {"top fraction", {TrainError::InvalidCanaryFilterTopFraction{0.0}},
       "canary_filter top fraction must be finite and in (0, 1]. Received 0."},
      {"top fraction tiny", {TrainError::InvalidCanaryFilterTopFraction{-1e-7}},
       "canary_filter top fraction must be finite and in (0, 1]. Received -0.0000001."},
      {"top fraction inf", {TrainError::InvalidCanaryFilterTopFraction{inf}},
       "canary_filter top fraction must be finite and in (0, 1]. Received inf."},
      {"missing value strategy", {TrainError::MissingValueStrategyFeatureOutOfRange{12, 9}},
       "missing_value_strategy references feature 12, but the training table only has 9 features."},
      {"forest beyond the machine's memory",
       {TrainError::TreeCountTooLarge{core::TrainAlgorithm::Rf, 100'000'000'000, 56'000'000'000'000,
                                      support::MemoryLimit{25'000'000'000, Machine}}},
       "n_trees=100000000000 cannot be held: a random forest of that many trees takes at least 56000000000000 bytes, "
       "more than the 25000000000 bytes of this machine's memory; give fewer trees"},
      {"stages beyond the address-space limit",
       {TrainError::TreeCountTooLarge{core::TrainAlgorithm::Gbm, 20'000'000, 9'760'000'000,
                                      support::MemoryLimit{6'144'000'000, AddressSpace}}},
       "n_trees=20000000 cannot be held: gradient boosting of that many stages takes at least 9760000000 bytes, more "
       "than the 6144000000 bytes of this process's address-space limit; give fewer trees"},
      {"forest beyond the container's limit",
       {TrainError::TreeCountTooLarge{core::TrainAlgorithm::Rf, 20'000'000, 10'600'000'000,
                                      support::MemoryLimit{2'147'483'648, Container}}},
       "n_trees=20000000 cannot be held: a random forest of that many trees takes at least 10600000000 bytes, more "
       "than the 2147483648 bytes of this container's memory limit; give fewer trees"},
      {"forest uncountable",
       {TrainError::TreeCountTooLarge{core::TrainAlgorithm::Rf, 4611686018427387904ULL, std::nullopt,
                                      support::MemoryLimit{25'000'000'000, Machine}}},
       "n_trees=4611686018427387904 cannot be held: a random forest of that many trees takes more bytes than can be "
       "counted, more than the 25000000000 bytes of this machine's memory; give fewer trees"},
      {"boosting uncountable, memory unknown",
       {TrainError::TreeCountTooLarge{core::TrainAlgorithm::Gbm, 9223372036854775807ULL, std::nullopt, std::nullopt}},
       "n_trees=9223372036854775807 cannot be held: gradient boosting of that many stages takes more bytes than can "
       "be counted; give fewer trees"},
      {"targets", {TrainError::TargetsTooLarge{6e301, std::nullopt}},
       "The targets' absolute values (y) total 6e301, too large for training, which squares that total and needs it "
       "below about 1.34e154; scale the targets down."},
      {"targets overflowing", {TrainError::TargetsTooLarge{inf, std::nullopt}},
       "The targets' absolute values (y) total inf, too large for training, which squares that total and needs it "
       "below about 1.34e154; scale the targets down."},
      {"second target column", {TrainError::TargetsTooLarge{2.5e160, 1}},
       "The targets' absolute values (y) total 2.5e160 in target column 1, too large for training, which squares "
       "that total and needs it below about 1.34e154; scale the targets down."},
      {"small targets", {TrainError::TargetsTooSmall{1e-170, std::nullopt}},
       "The targets' largest absolute value (y) is 1e-170, too small for training, which squares the targets and "
       "needs that value above about 1.49e-154; scale the targets up."},
      {"small second target column", {TrainError::TargetsTooSmall{5e-324, 1}},
       "The targets' largest absolute value (y) is 5e-324 in target column 1, too small for training, which squares "
       "the targets and needs that value above about 1.49e-154; scale the targets up."},
      {"rf unavailable", {TrainError::AlgorithmUnavailable{core::TrainAlgorithm::Rf}},
       "Algorithm 'rf' is not available in this build."},
      {"gbm unavailable", {TrainError::AlgorithmUnavailable{core::TrainAlgorithm::Gbm}},
       "Algorithm 'gbm' is not available in this build."},
  };
  // The case name labels a failing expectation, since several messages look alike.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.expected) << c.name;
  }
}

// The forest and the single tree report failures without words; each arrives as the variant that
// words it, a member's failure or a bad target as the single tree's own.
TEST(TrainErrorTest, LearnerFailuresArriveAsTheVariantThatWordsThem) {
  using tree::DecisionTreeError;
  using tree::SingleTreeError;
  using forest::ForestError;
  // An infinite target carried through the regressor case shows that its value and row survive
  // conversion.
  const double inf = std::numeric_limits<double>::infinity();
  // Shared by several cases: a member's unsupported configuration arrives unchanged, whether from
  // a single tree or wrapped in a forest's Tree error.
  const SingleTreeError::UnsupportedConfiguration unsupported{core::Task::Classification, core::TreeType::Oblivious,
                                                              core::Criterion::Median};
  // Each case pairs a converted error with the variant it must equal.
  struct Case {
    const char* name;
    TrainError from;
    TrainError expected;
  };
  // from flattens each learner error. A single tree's Classifier and Regressor become TrainError's
  // own. The forest's tree count and max features errors map to the same-named TrainError
  // variants. ForestError::Tree is unwrapped to its member's error and converted as a single
  // tree's would be, so a member's empty regression target ends as TrainError::Regressor.
  const Case cases[] = {
      {"tree, classifier",
       TrainError::from(SingleTreeError{SingleTreeError::Classifier{DecisionTreeError::empty_target()}}),
       {TrainError::Classifier{DecisionTreeError::empty_target()}}},
      {"tree, regressor",
       TrainError::from(SingleTreeError{SingleTreeError::Regressor{DecisionTreeError::non_finite_target(inf, 2)}}),
       {TrainError::Regressor{DecisionTreeError::non_finite_target(inf, 2)}}},
      {"tree, unsupported", TrainError::from(SingleTreeError{unsupported}), {unsupported}},
      {"forest, tree count", TrainError::from(ForestError{ForestError::InvalidTreeCount{0}}),
       {TrainError::InvalidTreeCount{0}}},
      {"forest, max features", TrainError::from(ForestError{ForestError::InvalidMaxFeatures{0}}),
       {TrainError::InvalidMaxFeatures{0}}},
      {"forest, member", TrainError::from(ForestError{ForestError::Tree{{unsupported}}}), {unsupported}},
      {"forest, target", TrainError::from(ForestError{
                             ForestError::Tree{{SingleTreeError::Regressor{DecisionTreeError::empty_target()}}}}),
       {TrainError::Regressor{DecisionTreeError::empty_target()}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.from, c.expected) << c.name;
  }
}

TEST(TrainErrorTest, WrappedStrategyErrorKeepsItsOwnText) {
  // Feature 5 against a table of 4 features; the wrapping TrainError must render exactly the inner
  // error's text.
  const core::MissingValueStrategyFeatureOutOfRange inner{5, 4};
  EXPECT_EQ(TrainError{inner}.message(), inner.message());
}

}  // namespace
}  // namespace veltrane::training
