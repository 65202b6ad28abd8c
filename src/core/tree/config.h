#pragma once

// The vocabulary of training options that the learners, the trained trees and the model share: the
// option enumerations and their names, the feature sample, the canary filter, the missing-value
// strategies and the feature preprocessing a trained tree keeps. It sits with the learners, the
// lowest layer that reads it, so that the learners and everything above them can include it; the
// configuration of a whole training call is built above the ensembles (core/training/config.h).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "data/binning.h"
#include "data/table_access.h"

namespace veltrane::core {

// ---------------------------------------------------------------------------------------------
// Option enumerations. Each is one byte holding the variant's position. `variant_name` is the
// text that training errors print ("Dt", "Gini", "Cart"); `lowercase_name` is the external text
// (option values, training metadata); `parse_option<E>` turns an option value into its variant
// and refuses anything else (Criterion::SecondOrder is never an option value).

enum class TrainAlgorithm : std::uint8_t { Dt = 0, Rf = 1, Gbm = 2 };
enum class Task : std::uint8_t { Regression = 0, Classification = 1 };
enum class TreeType : std::uint8_t { Id3 = 0, C45 = 1, Cart = 2, Randomized = 3, Oblivious = 4 };
enum class SplitStrategy : std::uint8_t { AxisAligned = 0, Oblique = 1 };
enum class TreeBuilder : std::uint8_t { Greedy = 0, Lookahead = 1, Beam = 2, Optimal = 3 };
enum class Criterion : std::uint8_t { Auto = 0, Gini = 1, Entropy = 2, Mean = 3, Median = 4, SecondOrder = 5 };
enum class MissingValueStrategy : std::uint8_t { Heuristic = 0, Optimal = 1 };

std::string_view variant_name(TrainAlgorithm value);
std::string_view variant_name(Task value);
std::string_view variant_name(TreeType value);
std::string_view variant_name(SplitStrategy value);
std::string_view variant_name(TreeBuilder value);
std::string_view variant_name(Criterion value);
std::string_view variant_name(MissingValueStrategy value);

// "dt", "regression", "cart", "axis_aligned", "greedy", "gini", "second_order", "heuristic", ...
std::string_view lowercase_name(TrainAlgorithm value);
std::string_view lowercase_name(Task value);
std::string_view lowercase_name(TreeType value);
std::string_view lowercase_name(SplitStrategy value);
std::string_view lowercase_name(TreeBuilder value);
std::string_view lowercase_name(Criterion value);
std::string_view lowercase_name(MissingValueStrategy value);

// Defined for the seven enumerations above; "auto" is not a Task value (the bindings resolve it).
template <class E>
std::optional<E> parse_option(std::string_view text);

template <> std::optional<TrainAlgorithm> parse_option<TrainAlgorithm>(std::string_view text);
template <> std::optional<Task> parse_option<Task>(std::string_view text);
template <> std::optional<TreeType> parse_option<TreeType>(std::string_view text);
template <> std::optional<SplitStrategy> parse_option<SplitStrategy>(std::string_view text);
template <> std::optional<TreeBuilder> parse_option<TreeBuilder>(std::string_view text);
template <> std::optional<Criterion> parse_option<Criterion>(std::string_view text);
template <> std::optional<MissingValueStrategy> parse_option<MissingValueStrategy>(std::string_view text);

// The texts `parse_option<E>` accepts, in code order, joined by ", ": "dt, rf, gbm".
template <class E>
std::string option_values();

template <> std::string option_values<TrainAlgorithm>();
template <> std::string option_values<Task>();
template <> std::string option_values<TreeType>();
template <> std::string option_values<SplitStrategy>();
template <> std::string option_values<TreeBuilder>();
template <> std::string option_values<Criterion>();
template <> std::string option_values<MissingValueStrategy>();

// ---------------------------------------------------------------------------------------------
// Per-node feature sample size of forests and boosted ensembles. Default: Auto.
struct MaxFeatures {
  struct Auto {
    bool operator==(const Auto&) const = default;
  };
  struct All {
    bool operator==(const All&) const = default;
  };
  struct Sqrt {
    bool operator==(const Sqrt&) const = default;
  };
  struct Third {
    bool operator==(const Third&) const = default;
  };
  struct Count {
    std::size_t n = 0;  // 0 is refused by the forest, not here
    bool operator==(const Count&) const = default;
  };

  std::variant<Auto, All, Sqrt, Third, Count> value;

  static MaxFeatures automatic() { return {Auto{}}; }
  static MaxFeatures all() { return {All{}}; }
  static MaxFeatures sqrt() { return {Sqrt{}}; }
  static MaxFeatures third() { return {Third{}}; }
  static MaxFeatures count(std::size_t n) { return {Count{n}}; }
  bool operator==(const MaxFeatures&) const = default;
};

// How many of the best-ranked split candidates the canary filter inspects. Default: TopN with 1.
struct CanaryFilter {
  struct TopN {
    std::size_t n = 1;
    bool operator==(const TopN&) const = default;
  };
  struct TopFraction {
    double fraction = 1.0;  // valid in (0, 1]; checked by training
    bool operator==(const TopFraction&) const = default;
  };

  std::variant<TopN, TopFraction> value{TopN{1}};

  static CanaryFilter top_n(std::size_t n) { return {TopN{n}}; }
  static CanaryFilter top_fraction(double fraction) { return {TopFraction{fraction}}; }
  bool operator==(const CanaryFilter&) const = default;
};

// The one failure of resolving missing-value strategies. Training's error wraps it unchanged
// (its MissingValueStrategyFeatureOutOfRange variant), so the text is made only here.
struct MissingValueStrategyFeatureOutOfRange {
  std::size_t feature = 0;
  std::size_t feature_count = 0;
  std::string message() const;
  bool operator==(const MissingValueStrategyFeatureOutOfRange&) const = default;
};

// One strategy for every binned column, or a map from binned column to strategy (columns not in
// the map use Heuristic). Default: Global Heuristic.
struct MissingValueStrategyConfig {
  struct Global {
    MissingValueStrategy strategy = MissingValueStrategy::Heuristic;
    bool operator==(const Global&) const = default;
  };
  struct PerFeature {
    std::map<std::size_t, MissingValueStrategy> strategies;
    bool operator==(const PerFeature&) const = default;
  };

  std::variant<Global, PerFeature> value{Global{MissingValueStrategy::Heuristic}};

  static MissingValueStrategyConfig global(MissingValueStrategy strategy) { return {Global{strategy}}; }
  static MissingValueStrategyConfig per_feature(std::map<std::size_t, MissingValueStrategy> strategies) {
    return {PerFeature{std::move(strategies)}};
  }

  // One entry per binned column, `column_count` of them (training passes binned_feature_count:
  // the `count` real features, then their canary copies). A per-feature key names a real feature:
  // one at or above `count` is refused, the smallest such key reported, since a key that reached a
  // canary copy would change only a column no model keeps. The canary columns take the global
  // strategy, or heuristic beside per-feature keys.
  std::expected<std::vector<MissingValueStrategy>, MissingValueStrategyFeatureOutOfRange> resolve_for_feature_count(
      std::size_t count, std::size_t column_count) const;

  bool operator==(const MissingValueStrategyConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Per-feature preprocessing that a trained model stores to bin new rows.

// One bin of a numeric feature and the largest training value that fell into it; the same record
// the data library's binning produces.
using NumericBinBoundary = data::NumericBinBoundary;

struct FeaturePreprocessing {
  struct Numeric {
    std::vector<NumericBinBoundary> boundaries;  // ascending by bin and by upper bound
    std::uint16_t missing_bin = 0;
    bool operator==(const Numeric&) const = default;
  };
  // A 0/1 feature, binned 0, 1 and 2 for missing.
  struct Binary {
    bool operator==(const Binary&) const = default;
  };

  std::variant<Numeric, Binary> value{Numeric{}};

  static FeaturePreprocessing numeric(std::vector<NumericBinBoundary> boundaries, std::uint16_t missing_bin) {
    return {Numeric{std::move(boundaries), missing_bin}};
  }
  static FeaturePreprocessing binary() { return {Binary{}}; }
  bool is_binary() const { return std::holds_alternative<Binary>(value); }
  bool operator==(const FeaturePreprocessing&) const = default;
};

// The feature preprocessing of a model, one entry per real feature, held once however many trees
// and copies of trees hold it: copying one shares its entries, which stay as they were made. It
// reads as the list of entries; `edit` first gives its holder entries of its own, so a change never
// reaches another holder. Holders compare by their entries.
class SharedFeaturePreprocessing {
 public:
  using Entries = std::vector<FeaturePreprocessing>;

  SharedFeaturePreprocessing() = default;
  // Implicit: a list of entries stands wherever a shared one is held.
  SharedFeaturePreprocessing(Entries entries);
  SharedFeaturePreprocessing(std::initializer_list<FeaturePreprocessing> entries)
      : SharedFeaturePreprocessing(Entries(entries)) {}

  const Entries& entries() const { return entries_ != nullptr ? *entries_ : kNoEntries; }
  operator const Entries&() const { return entries(); }
  std::size_t size() const { return entries().size(); }
  bool empty() const { return entries().empty(); }
  const FeaturePreprocessing& operator[](std::size_t feature) const { return entries()[feature]; }
  Entries::const_iterator begin() const { return entries().begin(); }
  Entries::const_iterator end() const { return entries().end(); }

  Entries& edit();

  friend bool operator==(const SharedFeaturePreprocessing& a, const SharedFeaturePreprocessing& b) {
    return a.entries_ == b.entries_ || a.entries() == b.entries();
  }
  friend bool operator==(const SharedFeaturePreprocessing& a, const Entries& b) { return a.entries() == b; }

 private:
  static const Entries kNoEntries;

  // Null when there are no entries. Never written through while another holder shares it.
  std::shared_ptr<Entries> entries_;
};

// One entry per real feature in [begin, end), in order. A numeric feature's boundaries are, for
// every bin that occurs among its non-missing rows, the largest raw value (in the total order)
// that the table put in that bin; so binning the training values with the boundary lookup gives
// back exactly the table's own bins, whatever rule built them. Does not fail.
std::vector<FeaturePreprocessing> capture_feature_preprocessing(const data::TableAccess& table, std::size_t begin,
                                                                std::size_t end);
// Every real feature of the table.
std::vector<FeaturePreprocessing> capture_feature_preprocessing(const data::TableAccess& table);

}  // namespace veltrane::core
