/*
 * Gives each option enumeration its printed and lowercase names through a table indexed by the
 * variant's numeric code, parses option text by searching that table, and joins the accepted texts
 * for messages. The same file turns a missing-value strategy configuration into one strategy per
 * binned column, backs the shared feature-preprocessing holder, which copies its entries before a
 * write when they are shared, and captures each feature's preprocessing from a training table.
 * Every name table must list its rows in enum code order, because lookup and parsing both treat
 * the row index as the code.
 */
#include "core/tree/config.h"

#include <array>
#include <utility>

#include "support/check.h"

namespace veltrane::core {

namespace {

// One row per variant in code order: the name errors print, then the external lowercase text.
struct EnumNames {
  // Printed by variant_name, so errors read "Cart" or "Gini".
  std::string_view variant;
  // Matched by parse_names and returned by lowercase_name.
  std::string_view lowercase;
};

// Row index equals the enum code: Gbm is 2, so names_of reads row 2 and parse_names turns "gbm"
// back into code 2.
constexpr std::array<EnumNames, 3> kTrainAlgorithmNames{{{"Dt", "dt"}, {"Rf", "rf"}, {"Gbm", "gbm"}}};
constexpr std::array<EnumNames, 2> kTaskNames{{{"Regression", "regression"}, {"Classification", "classification"}}};
constexpr std::array<EnumNames, 5> kTreeTypeNames{
    {{"Id3", "id3"}, {"C45", "c45"}, {"Cart", "cart"}, {"Randomized", "randomized"}, {"Oblivious", "oblivious"}}};
constexpr std::array<EnumNames, 2> kSplitStrategyNames{{{"AxisAligned", "axis_aligned"}, {"Oblique", "oblique"}}};
constexpr std::array<EnumNames, 4> kTreeBuilderNames{
    {{"Greedy", "greedy"}, {"Lookahead", "lookahead"}, {"Beam", "beam"}, {"Optimal", "optimal"}}};
// SecondOrder must stay the last row, since kAcceptedCriteria drops exactly one trailing row from
// parsing and from the listed values.
constexpr std::array<EnumNames, 6> kCriterionNames{{{"Auto", "auto"},
                                                    {"Gini", "gini"},
                                                    {"Entropy", "entropy"},
                                                    {"Mean", "mean"},
                                                    {"Median", "median"},
                                                    {"SecondOrder", "second_order"}}};
constexpr std::array<EnumNames, 2> kMissingValueStrategyNames{{{"Heuristic", "heuristic"}, {"Optimal", "optimal"}}};

// Shared by every variant_name and lowercase_name overload.
template <class E, std::size_t N>
const EnumNames& names_of(const std::array<EnumNames, N>& table, E value) {
  const auto code = static_cast<std::size_t>(value);
  // A byte cast into the enum from outside its variants stops here rather than reading past the
  // table, e.g. TreeType 5 against the 5 tree type rows.
  VELTRANE_CHECK(code < N, "enumeration value outside its variants");
  return table[code];
}

// Option values are the lowercase names of the first `accepted` variants.
template <class E, std::size_t N>
std::optional<E> parse_names(const std::array<EnumNames, N>& table, std::string_view text,
                             std::size_t accepted = N) {
  // The comparison is exact and case-sensitive, so "cart" parses but "Cart" does not; rows at or
  // beyond `accepted` are never compared, so "second_order" yields nullopt.
  for (std::size_t code = 0; code < accepted; ++code) {
    if (table[code].lowercase == text) {
      return static_cast<E>(code);
    }
  }
  return std::nullopt;
}

template <std::size_t N>
std::string joined_names(const std::array<EnumNames, N>& table, std::size_t accepted = N) {
  // The separator goes before every name but the first; kTaskNames gives "regression,
  // classification", and an `accepted` of 0 gives an empty string.
  std::string joined;
  for (std::size_t code = 0; code < accepted; ++code) {
    if (code != 0) {
      joined += ", ";
    }
    joined += table[code].lowercase;
  }
  return joined;
}

// SecondOrder is only ever what "auto" resolves to for boosting, never a value a caller gives.
constexpr std::size_t kAcceptedCriteria = kCriterionNames.size() - 1;

}  // namespace

std::string_view variant_name(TrainAlgorithm value) { return names_of(kTrainAlgorithmNames, value).variant; }
std::string_view variant_name(Task value) { return names_of(kTaskNames, value).variant; }
std::string_view variant_name(TreeType value) { return names_of(kTreeTypeNames, value).variant; }
std::string_view variant_name(SplitStrategy value) { return names_of(kSplitStrategyNames, value).variant; }
std::string_view variant_name(TreeBuilder value) { return names_of(kTreeBuilderNames, value).variant; }
std::string_view variant_name(Criterion value) { return names_of(kCriterionNames, value).variant; }
std::string_view variant_name(MissingValueStrategy value) {
  return names_of(kMissingValueStrategyNames, value).variant;
}

std::string_view lowercase_name(TrainAlgorithm value) { return names_of(kTrainAlgorithmNames, value).lowercase; }
std::string_view lowercase_name(Task value) { return names_of(kTaskNames, value).lowercase; }
std::string_view lowercase_name(TreeType value) { return names_of(kTreeTypeNames, value).lowercase; }
std::string_view lowercase_name(SplitStrategy value) { return names_of(kSplitStrategyNames, value).lowercase; }
std::string_view lowercase_name(TreeBuilder value) { return names_of(kTreeBuilderNames, value).lowercase; }
std::string_view lowercase_name(Criterion value) { return names_of(kCriterionNames, value).lowercase; }
std::string_view lowercase_name(MissingValueStrategy value) {
  return names_of(kMissingValueStrategyNames, value).lowercase;
}

template <>
std::optional<TrainAlgorithm> parse_option<TrainAlgorithm>(std::string_view text) {
  return parse_names<TrainAlgorithm>(kTrainAlgorithmNames, text);
}
template <>
std::optional<Task> parse_option<Task>(std::string_view text) {
  return parse_names<Task>(kTaskNames, text);
}
template <>
std::optional<TreeType> parse_option<TreeType>(std::string_view text) {
  return parse_names<TreeType>(kTreeTypeNames, text);
}
template <>
std::optional<SplitStrategy> parse_option<SplitStrategy>(std::string_view text) {
  return parse_names<SplitStrategy>(kSplitStrategyNames, text);
}
template <>
std::optional<TreeBuilder> parse_option<TreeBuilder>(std::string_view text) {
  return parse_names<TreeBuilder>(kTreeBuilderNames, text);
}
template <>
std::optional<Criterion> parse_option<Criterion>(std::string_view text) {
  // Passing kAcceptedCriteria refuses "second_order" while still accepting "auto" through
  // "median".
  return parse_names<Criterion>(kCriterionNames, text, kAcceptedCriteria);
}
template <>
std::optional<MissingValueStrategy> parse_option<MissingValueStrategy>(std::string_view text) {
  return parse_names<MissingValueStrategy>(kMissingValueStrategyNames, text);
}

template <>
std::string option_values<TrainAlgorithm>() {
  return joined_names(kTrainAlgorithmNames);
}
template <>
std::string option_values<Task>() {
  return joined_names(kTaskNames);
}
template <>
std::string option_values<TreeType>() {
  return joined_names(kTreeTypeNames);
}
template <>
std::string option_values<SplitStrategy>() {
  return joined_names(kSplitStrategyNames);
}
template <>
std::string option_values<TreeBuilder>() {
  return joined_names(kTreeBuilderNames);
}
template <>
std::string option_values<Criterion>() {
  // Lists "auto, gini, entropy, mean, median", leaving out the criterion that parsing refuses.
  return joined_names(kCriterionNames, kAcceptedCriteria);
}
template <>
std::string option_values<MissingValueStrategy>() {
  return joined_names(kMissingValueStrategyNames);
}

std::string MissingValueStrategyFeatureOutOfRange::message() const {
  // With feature 7 and feature_count 5 this reads "missing_value_strategy references feature 7,
  // but the training table only has 5 features."
  return "missing_value_strategy references feature " + std::to_string(feature) +
         ", but the training table only has " + std::to_string(feature_count) + " features.";
}

std::expected<std::vector<MissingValueStrategy>, MissingValueStrategyFeatureOutOfRange>
MissingValueStrategyConfig::resolve_for_feature_count(std::size_t count, std::size_t column_count) const {
  // The canary copies come after the real features, so the column count can never be the smaller
  // one.
  VELTRANE_CHECK(count <= column_count, "fewer binned columns than real features");
  if (const auto* global = std::get_if<Global>(&value)) {
    // A global strategy covers the canary columns as well as the real ones.
    return std::vector<MissingValueStrategy>(column_count, global->strategy);
  }
  const auto& per_feature = std::get<PerFeature>(value);
  // Columns the map does not name, canary columns included, keep Heuristic.
  std::vector<MissingValueStrategy> resolved(column_count, MissingValueStrategy::Heuristic);
  // The map is ordered, so the first key out of range is the smallest one.
  for (const auto& [feature, strategy] : per_feature.strategies) {
    // Keys below `count` are in range for `resolved` because of the check above. With count 3 and
    // keys {1, 4, 9}, key 1 is written and the error reports feature 4.
    if (feature >= count) {
      return std::unexpected(MissingValueStrategyFeatureOutOfRange{feature, count});
    }
    resolved[feature] = strategy;
  }
  return resolved;
}

// Backs entries() when the holder is null, so it can always return a reference.
const SharedFeaturePreprocessing::Entries SharedFeaturePreprocessing::kNoEntries{};

SharedFeaturePreprocessing::SharedFeaturePreprocessing(Entries entries)
    : entries_(entries.empty() ? nullptr : std::make_shared<Entries>(std::move(entries))) {}

// A holder with no entries also allocates here, copying the empty kNoEntries into a vector it
// owns.
SharedFeaturePreprocessing::Entries& SharedFeaturePreprocessing::edit() {
  // A holder alone with its entries changes them in place; otherwise it takes a copy first.
  if (entries_ == nullptr || entries_.use_count() > 1) entries_ = std::make_shared<Entries>(entries());
  return *entries_;
}

std::vector<FeaturePreprocessing> capture_feature_preprocessing(const data::TableAccess& table, std::size_t begin,
                                                                std::size_t end) {
  // An equal begin and end is allowed and yields an empty list.
  VELTRANE_CHECK(begin <= end && end <= table.n_features(), "feature range outside the table");
  std::vector<FeaturePreprocessing> captured;
  captured.reserve(end - begin);
  for (std::size_t feature = begin; feature < end; ++feature) {
    // A binary column keeps no boundaries, because its bins are fixed at 0, 1 and 2 for missing.
    if (table.is_binary_feature(feature)) {
      captured.push_back(FeaturePreprocessing::binary());
    } else {
      // The boundaries are read back from the table's own bins (the largest raw value of every
      // bin that occurs) rather than recomputed from the values by one binning rule: automatic
      // quantile bins, fixed rank bins and re-binned columns all come out exact under the
      // boundary lookup, so raw training rows bin exactly as the training table did.
      captured.push_back(
          FeaturePreprocessing::numeric(data::binned_column_boundaries(table, feature), table.numeric_bin_cap()));
    }
  }
  return captured;
}

// Covers features 0 up to n_features, so the entries line up with the table's feature indices.
std::vector<FeaturePreprocessing> capture_feature_preprocessing(const data::TableAccess& table) {
  return capture_feature_preprocessing(table, 0, table.n_features());
}

}  // namespace veltrane::core
