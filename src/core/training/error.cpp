/*
 * Gathers the failures of one training call into a TrainError and turns each into the text a user
 * reads. The two from() overloads lift a single-tree or forest error into the TrainError
 * alternative of the same type. A forest error that wraps a tree error is lifted as that tree
 * error, so a tree failure reads the same whichever learner raised it. message() picks the wording
 * by the alternative held: errors that have their own wording are handed back to it, and the count
 * bounds share one "at least 1" sentence keyed by the option table's name.
 */
#include "core/training/error.h"

#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/tree/option_table.h"
#include "support/number_text.h"

namespace veltrane::training {

namespace {

// Shared sentence for count options whose smallest legal value is 1; for an option named "x" and
// value 0 it gives "x must be at least 1. Received 0.".
std::string at_least_one(std::string_view option, std::size_t value) {
  return std::string(option) + " must be at least 1. Received " + std::to_string(value) + ".";
}

// "n_trees=N cannot be held: ...", worded as the refusal of a canary count that no table can hold.
std::string tree_count_message(const TrainError::TreeCountTooLarge& e) {
  // An absent byte count means the size could not be counted, so the text says so in place of a
  // number; a present memory limit is appended as what the need exceeds.
  std::string needed =
      e.bytes ? "at least " + std::to_string(*e.bytes) + " bytes" : "more bytes than can be counted";
  if (e.memory) needed += ", more than " + support::memory_limit_text(*e.memory);
  // Only Gbm is worded as stages; every other algorithm is worded as a random forest.
  const std::string_view model = e.algorithm == core::TrainAlgorithm::Gbm ? "gradient boosting of that many stages"
                                                                          : "a random forest of that many trees";
  // However small each tree grows, the count alone is too large.
  return "n_trees=" + std::to_string(e.n_trees) + " cannot be held: " + std::string(model) + " takes " + needed +
         "; give fewer trees";
}

std::string targets_message(const TrainError::TargetsTooLarge& e) {
  // Such totals are beyond 1e154, which only the exponent form writes legibly.
  std::string text = "The targets' absolute values (y) total " +
                     (std::isfinite(e.total) ? support::json_number(e.total) : support::message_number(e.total));
  // The column index is added only when the error names one.
  if (e.target) text += " in target column " + std::to_string(*e.target);
  return text + ", too large for training, which squares that total and needs it below about 1.34e154; scale the "
                "targets down.";
}

std::string small_targets_message(const TrainError::TargetsTooSmall& e) {
  std::string text = "The targets' largest absolute value (y) is " + support::json_number(e.largest);
  // The target column is named only when present, as in the message for totals that are too large.
  if (e.target) text += " in target column " + std::to_string(*e.target);
  return text + ", too small for training, which squares the targets and needs that value above about 1.49e-154; "
                "scale the targets up.";
}

}  // namespace

// Each SingleTreeError alternative is moved into the TrainError alternative of the same type, so
// no wording or field is lost in the lift.
TrainError TrainError::from(tree::SingleTreeError error) {
  return std::visit([](auto& e) { return TrainError{std::move(e)}; }, error.value);
}

TrainError TrainError::from(forest::ForestError error) {
  return std::visit(
      [](auto& e) {
        // A forest's Tree alternative is unwrapped and passed through the single-tree overload, so
        // callers never see a tree error nested inside a forest error.
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, forest::ForestError::Tree>) {
          return from(std::move(e.error));
        } else {
          return TrainError{std::move(e)};
        }
      },
      error.value);
}

std::string TrainError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Classifier> || std::is_same_v<E, Regressor> ||
                      std::is_same_v<E, UnsupportedConfiguration>) {
          // Wrapping the alternative back into a SingleTreeError reuses the learner's own message,
          // keeping the text identical to what that learner reports.
          return tree::SingleTreeError{e}.message();
        } else if constexpr (std::is_same_v<E, InvalidTreeCount> || std::is_same_v<E, InvalidMaxFeatures>) {
          // The same for the forest-level errors, which ForestError already knows how to word.
          return forest::ForestError{e}.message();
        } else if constexpr (std::is_same_v<E, Boosting>) {
          return e.error.message();
        } else if constexpr (std::is_same_v<E, InvalidPhysicalCoreCount> || std::is_same_v<E, InvalidCpuIsaCap>) {
          return e.message();
        } else if constexpr (std::is_same_v<E, ThreadPoolBuildFailed>) {
          return "Failed to build training thread pool: " + e.message + ".";
        } else if constexpr (std::is_same_v<E, UnsupportedSplitStrategy>) {
          return "Unsupported split strategy: algorithm=" + std::string(core::variant_name(e.algorithm)) +
                 ", task=" + std::string(core::variant_name(e.task)) +
                 ", tree_type=" + std::string(core::variant_name(e.tree_type)) +
                 ", split_strategy=" + std::string(core::variant_name(e.split_strategy)) + ".";
        } else if constexpr (std::is_same_v<E, InvalidMaxDepth>) {
          return at_least_one(core::options::kMaxDepth.name, e.value);
        } else if constexpr (std::is_same_v<E, InvalidMinSamplesSplit>) {
          return at_least_one(core::options::kMinSamplesSplit.name, e.value);
        } else if constexpr (std::is_same_v<E, InvalidMinSamplesLeaf>) {
          return at_least_one(core::options::kMinSamplesLeaf.name, e.value);
        } else if constexpr (std::is_same_v<E, InvalidLookaheadDepth>) {
          return at_least_one(core::options::kLookaheadDepth.name, e.value);
        } else if constexpr (std::is_same_v<E, InvalidLookaheadTopK>) {
          return at_least_one(core::options::kLookaheadTopK.name, e.value);
        } else if constexpr (std::is_same_v<E, InvalidLookaheadWeight>) {
          return std::string(core::options::kLookaheadWeight.name) + " must be finite and non-negative. Received " +
                 support::message_number(e.value) + ".";
        } else if constexpr (std::is_same_v<E, InvalidBeamWidth>) {
          return at_least_one(core::options::kBeamWidth.name, e.value);
        } else if constexpr (std::is_same_v<E, InvalidCanaryFilterTopN>) {
          // This is worded here rather than through at_least_one, with a fixed option name.
          return "canary_filter top-n must be at least 1. Received " + std::to_string(e.value) + ".";
        } else if constexpr (std::is_same_v<E, InvalidCanaryFilterTopFraction>) {
          return "canary_filter top fraction must be finite and in (0, 1]. Received " +
                 support::message_number(e.value) + ".";
        } else if constexpr (std::is_same_v<E, MissingValueStrategyFeatureOutOfRange>) {
          return e.message();
        } else if constexpr (std::is_same_v<E, TreeCountTooLarge>) {
          return tree_count_message(e);
        } else if constexpr (std::is_same_v<E, TargetsTooLarge>) {
          return targets_message(e);
        } else if constexpr (std::is_same_v<E, TargetsTooSmall>) {
          return small_targets_message(e);
        } else {
          // Every other alternative is handled above, so a new TrainError alternative without its
          // own branch fails this assertion at compile time.
          static_assert(std::is_same_v<E, AlgorithmUnavailable>);
          return "Algorithm '" + std::string(core::lowercase_name(e.algorithm)) +
                 "' is not available in this build.";
        }
      },
      value);
}

}  // namespace veltrane::training
