#pragma once

// The training options with one default and one rule for their values. Every record that carries
// such an option (the training configuration, the learners' tree options, the ensembles' options)
// takes its default from here, training and the Python argument parser refuse a value by asking its
// entry, and the parser names and defaults its parameters from the same entries. It sits with the
// learners because their tree options are the lowest record that carries these defaults.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "core/tree/config.h"

namespace veltrane::core {

// Which values an option accepts. Each caller words its own refusal of a rule, so the rule itself
// is all an entry says about the values.
enum class OptionRule : std::uint8_t {
  Any = 0,
  AtLeastOne = 1,
  FiniteNonNegative = 2,  // -0.0 passes
  FinitePositive = 3,
  FiniteUnitInterval = 4,  // [0, 1]
};

template <class T>
struct TrainOption {
  std::string_view name;  // the parameter's name, and how refusals name the option
  T default_value;        // what training uses when the caller leaves the option out
  OptionRule rule = OptionRule::Any;

  bool accepts(T value) const {
    if constexpr (std::is_floating_point_v<T>) {
      // Every comparison is written so that NaN fails it.
      switch (rule) {
        case OptionRule::Any:
          return true;
        case OptionRule::AtLeastOne:
          return value >= 1.0;
        case OptionRule::FiniteNonNegative:
          return std::isfinite(value) && value >= 0.0;
        case OptionRule::FinitePositive:
          return std::isfinite(value) && value > 0.0;
        case OptionRule::FiniteUnitInterval:
          return std::isfinite(value) && value >= 0.0 && value <= 1.0;
      }
      return false;
    } else if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
      switch (rule) {
        case OptionRule::Any:
        case OptionRule::FiniteNonNegative:
          return true;
        case OptionRule::AtLeastOne:
        case OptionRule::FinitePositive:
          return value >= 1;
        case OptionRule::FiniteUnitInterval:
          return value <= 1;
      }
      return false;
    } else {
      // An enumeration or a flag: every value its type holds is an option value.
      return rule == OptionRule::Any;
    }
  }
};

namespace options {

inline constexpr TrainOption<TrainAlgorithm> kAlgorithm{"algorithm", TrainAlgorithm::Dt};
// Shuffled copies of every feature added to a training table.
inline constexpr TrainOption<std::size_t> kCanaries{"canaries", 2};
inline constexpr TrainOption<TreeType> kTreeType{"tree_type", TreeType::Cart};
inline constexpr TrainOption<SplitStrategy> kSplitStrategy{"split_strategy", SplitStrategy::AxisAligned};
inline constexpr TrainOption<TreeBuilder> kBuilder{"builder", TreeBuilder::Greedy};
inline constexpr TrainOption<Criterion> kCriterion{"criterion", Criterion::Auto};
inline constexpr TrainOption<std::size_t> kMaxDepth{"max_depth", 8, OptionRule::AtLeastOne};
inline constexpr TrainOption<std::size_t> kMinSamplesSplit{"min_samples_split", 2, OptionRule::AtLeastOne};
inline constexpr TrainOption<std::size_t> kMinSamplesLeaf{"min_samples_leaf", 1, OptionRule::AtLeastOne};
// Levels a ranking looks at, the node's own included.
inline constexpr TrainOption<std::size_t> kLookaheadDepth{"lookahead_depth", 1, OptionRule::AtLeastOne};
inline constexpr TrainOption<std::size_t> kLookaheadTopK{"lookahead_top_k", 8, OptionRule::AtLeastOne};
inline constexpr TrainOption<double> kLookaheadWeight{"lookahead_weight", 1.0, OptionRule::FiniteNonNegative};
inline constexpr TrainOption<std::size_t> kBeamWidth{"beam_width", 4, OptionRule::AtLeastOne};
inline constexpr TrainOption<bool> kComputeOob{"compute_oob", false};
inline constexpr TrainOption<double> kLearningRate{"learning_rate", 0.1, OptionRule::FinitePositive};
inline constexpr TrainOption<bool> kBootstrap{"bootstrap", false};
// The argument's own range; boosting narrows it and checks the two fractions together.
inline constexpr TrainOption<double> kTopGradientFraction{"top_gradient_fraction", 0.2,
                                                          OptionRule::FiniteUnitInterval};
inline constexpr TrainOption<double> kOtherGradientFraction{"other_gradient_fraction", 0.1,
                                                            OptionRule::FiniteUnitInterval};

// The base smoothing of categorical columns; refused by the categorical encoder's fitting.
inline constexpr TrainOption<double> kTargetSmoothing{"target_smoothing", 20.0, OptionRule::FiniteNonNegative};

}  // namespace options

// `n_trees` and `seed` have no single default: each ensemble has its own.
inline constexpr std::size_t kDefaultForestTreeCount = 1000;
inline constexpr std::size_t kDefaultBoostingTreeCount = 100;
inline constexpr std::uint64_t kDefaultForestSeed = 0x5EEDF0E57ULL;
inline constexpr std::uint64_t kDefaultBoostingSeed = 0xB0057EEDULL;

}  // namespace veltrane::core
