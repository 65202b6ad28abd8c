#pragma once

// The split choices every learner makes: the axis split of one binned column (also an oblivious
// level and a multi-target split), the two-feature split, the choice of a node tree that holds
// either kind, and the partition of a node's rows by a choice.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/tree/oblique.h"
#include "core/tree/split_node.h"
#include "data/table_access.h"
#include "support/float_order.h"
#include "support/pool.h"

namespace veltrane::tree {

// The split of one binned column at a threshold bin: rows with a bin at most `threshold_bin` go
// left; a binary column sends its false rows left and keeps threshold 0. Rows missing the feature
// follow `missing_direction`; Node sends them right while the tree grows (and stops them at the
// node when a trained tree predicts). An oblivious level keeps Node: it has no direction and
// sends missing values right by comparing bins.
struct BinarySplitChoice {
  std::size_t feature_index = 0;
  double gain = 0.0;
  std::uint16_t threshold_bin = 0;
  MissingBranchDirection missing_direction = MissingBranchDirection::Node;
  bool operator==(const BinarySplitChoice&) const = default;
};

// A two-feature split: w1*v1 + w2*v2 <= threshold goes left; a row missing one feature follows
// that feature's direction (both missing: see `partition_rows_for_oblique_split`).
struct ObliqueSplitChoice {
  FeaturePair feature_indices{};
  ObliqueWeights weights{};
  ObliqueMissingDirections missing_directions{};
  double threshold = 0.0;
  double gain = 0.0;
  bool operator==(const ObliqueSplitChoice&) const = default;
};

// A node tree's split choice of either kind.
struct StandardSplitChoice {
  std::variant<BinarySplitChoice, ObliqueSplitChoice> value;

  static StandardSplitChoice axis(const BinarySplitChoice& choice) { return {choice}; }
  static StandardSplitChoice oblique(const ObliqueSplitChoice& choice) { return {choice}; }
  const BinarySplitChoice* as_axis() const { return std::get_if<BinarySplitChoice>(&value); }
  const ObliqueSplitChoice* as_oblique() const { return std::get_if<ObliqueSplitChoice>(&value); }
  double gain() const;
  // The column whose canary status guards the choice: the axis feature, the pair's first feature.
  std::size_t guard_feature() const;
  bool operator==(const StandardSplitChoice&) const = default;
};

// The split node body a choice becomes, the choice's split and gain with `stats` and `payload`,
// handed to `take` as the `BinarySplit` or `ObliqueSplit` of `Node`, a node tree's node type whose
// splits carry `Payload`; `take`'s result is returned. A caller that builds nodes in place (a table
// being filled) takes the body itself, with no node made in between.
template <class Node, class Payload, class Take>
decltype(auto) split_body_from_choice(const StandardSplitChoice& choice, const SplitNodeStats& stats, Payload payload,
                                      Take&& take) {
  if (const BinarySplitChoice* axis = choice.as_axis()) {
    return take(typename Node::BinarySplit{.feature_index = axis->feature_index,
                                           .threshold_bin = axis->threshold_bin,
                                           .missing_direction = axis->missing_direction,
                                           .left_child = stats.left_child,
                                           .right_child = stats.right_child,
                                           .sample_count = stats.sample_count,
                                           .impurity = stats.impurity,
                                           .gain = axis->gain,
                                           .payload = std::move(payload)});
  }
  const ObliqueSplitChoice& oblique = *choice.as_oblique();
  return take(typename Node::ObliqueSplit{
      .feature_indices = {oblique.feature_indices.begin(), oblique.feature_indices.end()},
      .weights = {oblique.weights.begin(), oblique.weights.end()},
      .missing_directions = {oblique.missing_directions.begin(), oblique.missing_directions.end()},
      .threshold = oblique.threshold,
      .left_child = stats.left_child,
      .right_child = stats.right_child,
      .sample_count = stats.sample_count,
      .impurity = stats.impurity,
      .gain = oblique.gain,
      .payload = std::move(payload)});
}

// The split node a choice becomes (see split_body_from_choice).
template <class Node, class Payload>
Node split_node_from_choice(const StandardSplitChoice& choice, const SplitNodeStats& stats, Payload payload) {
  return split_body_from_choice<Node>(choice, stats, std::move(payload),
                                      [](auto&& body) { return Node(std::forward<decltype(body)>(body)); });
}

// The gain of a choice's own split, before any lookahead ranks it.
inline double base_score(const BinarySplitChoice& choice) { return choice.gain; }
inline double base_score(const StandardSplitChoice& choice) { return choice.gain(); }

// The column whose canary status guards a choice in the canary filter.
inline std::size_t guard_feature(const BinarySplitChoice& choice) { return choice.feature_index; }
inline std::size_t guard_feature(const StandardSplitChoice& choice) { return choice.guard_feature(); }

// Moves the rows that go left under the choice to the front of `rows`, in place, and returns their
// count. Missing rows of an axis split go right unless its direction is Left. With `pool`, a large
// node's column is read in parallel (see `partition_rows_for_binary_split`).
std::size_t partition_rows_for_choice(const data::TableAccess& table, const BinarySplitChoice& choice,
                                      std::span<std::size_t> rows, support::Pool* pool = nullptr);
std::size_t partition_rows_for_choice(const data::TableAccess& table, const StandardSplitChoice& choice,
                                      std::span<std::size_t> rows, support::Pool* pool = nullptr);

// A place in the order a node's ranking reads its choices: the higher score first, the earlier
// position on equal scores (IEEE total order).
struct ChoiceKey {
  double score = 0.0;
  std::size_t position = 0;
  bool operator==(const ChoiceKey&) const = default;
};

// Whether `a` comes before `b` in that order.
inline bool ranks_before(const ChoiceKey& a, const ChoiceKey& b) {
  const std::int64_t ka = support::total_order_key(a.score);
  const std::int64_t kb = support::total_order_key(b.score);
  return ka > kb || (ka == kb && a.position < b.position);
}

// The one of two keys that ranks first (the present one when either is absent).
inline std::optional<ChoiceKey> best_key(const std::optional<ChoiceKey>& a, const std::optional<ChoiceKey>& b) {
  if (!a.has_value()) {
    return b;
  }
  if (!b.has_value()) {
    return a;
  }
  return ranks_before(*a, *b) ? a : b;
}

// A list of choices of which only the best may have been kept: `choices` in list order, each with
// its `positions` entry in the full list of `full_count` choices. Every choice left out ranks after
// `left_out` (absent when none was), and after at least as many kept choices as the ranking that
// thinned the list can read, so a ranking that reads no further than that sees the full list.
template <class Choice>
struct KeptChoices {
  std::vector<Choice> choices;
  std::vector<std::size_t> positions;
  std::size_t full_count = 0;
  std::optional<ChoiceKey> left_out;
};

// Keeps the `keep` best of a stream of choices (by gain, see `ChoiceKey`), each offered in list
// order, and the key of the best one passed over; with no `keep`, every choice. A choice may also
// be passed over unseen with a key at or before its own (an upper bound of its gain).
template <class Choice>
class BestChoiceKeeper {
 public:
  explicit BestChoiceKeeper(std::optional<std::size_t> keep) : keep_(keep) {}

  // The position the next offered or passed-over choice takes.
  std::size_t next_position() const { return count_; }

  // Whether a choice of this gain offered now would be kept (an upper bound of its gain: whether
  // it could be).
  bool would_keep(double gain) const {
    return !keep_.has_value() || heap_.size() < *keep_ ||
           (*keep_ > 0 && ranks_before({gain, count_}, key_of(heap_.front())));
  }

  // Offers the choice `make()` gives, which is formed only when it is kept.
  template <class Make>
  void offer_with(double gain, Make&& make) {
    const ChoiceKey key{gain, count_};
    if (keep_.has_value() && heap_.size() >= *keep_ && (*keep_ == 0 || !ranks_before(key, key_of(heap_.front())))) {
      ++count_;
      if (!left_out_.has_value() || ranks_before(key, *left_out_)) {
        left_out_ = key;
      }
      return;
    }
    offer(gain, make());
  }

  void offer(double gain, const Choice& choice) {
    const ChoiceKey key{gain, count_++};
    if (!keep_.has_value() || heap_.size() < *keep_) {
      heap_.push_back({choice, key});
      std::push_heap(heap_.begin(), heap_.end(), later_first);
      return;
    }
    if (*keep_ == 0 || !ranks_before(key, key_of(heap_.front()))) {
      left_out_ = best_key(left_out_, key);
      return;
    }
    std::pop_heap(heap_.begin(), heap_.end(), later_first);
    left_out_ = best_key(left_out_, heap_.back().second);
    heap_.back() = {choice, key};
    std::push_heap(heap_.begin(), heap_.end(), later_first);
  }

  void pass_over(double gain_bound) {
    left_out_ = best_key(left_out_, ChoiceKey{gain_bound, count_++});
  }

  // The kept choices in list order, positions shifted by `offset`.
  KeptChoices<Choice> finish(std::size_t offset = 0) && {
    std::sort(heap_.begin(), heap_.end(),
              [](const Entry& a, const Entry& b) { return a.second.position < b.second.position; });
    KeptChoices<Choice> kept;
    kept.choices.reserve(heap_.size());
    kept.positions.reserve(heap_.size());
    for (Entry& entry : heap_) {
      kept.choices.push_back(std::move(entry.first));
      kept.positions.push_back(offset + entry.second.position);
    }
    kept.full_count = count_;
    if (left_out_.has_value()) {
      kept.left_out = ChoiceKey{left_out_->score, offset + left_out_->position};
    }
    return kept;
  }

 private:
  using Entry = std::pair<Choice, ChoiceKey>;
  static const ChoiceKey& key_of(const Entry& entry) { return entry.second; }
  // Heap order: the choice ranked last on top.
  static bool later_first(const Entry& a, const Entry& b) { return ranks_before(a.second, b.second); }

  std::optional<std::size_t> keep_;
  std::vector<Entry> heap_;
  std::size_t count_ = 0;
  std::optional<ChoiceKey> left_out_;
};

// Appends `part` (positions counted from its own start) to `all`.
template <class Choice, class Into>
void append_kept_choices(KeptChoices<Into>& all, KeptChoices<Choice> part) {
  for (std::size_t i = 0; i < part.choices.size(); ++i) {
    all.choices.push_back(Into{std::move(part.choices[i])});
    all.positions.push_back(all.full_count + part.positions[i]);
  }
  if (part.left_out.has_value()) {
    all.left_out = best_key(all.left_out, ChoiceKey{part.left_out->score, all.full_count + part.left_out->position});
  }
  all.full_count += part.full_count;
}

// The kept choices of every pair (`collect_by_pair` with a `collect` that gives a pair's
// `KeptChoices`) joined in pair order, positions counted from the first pair's start.
template <class Workspace, class Collect>
KeptChoices<ObliqueSplitChoice> collect_kept_by_pair(std::span<const FeaturePair> pairs, support::Pool* pool,
                                                     Collect&& collect) {
  std::vector<KeptChoices<ObliqueSplitChoice>> parts = collect_by_pair<Workspace>(pairs, pool, collect);
  KeptChoices<ObliqueSplitChoice> all;
  for (KeptChoices<ObliqueSplitChoice>& part : parts) {
    append_kept_choices(all, std::move(part));
    part = {};
  }
  return all;
}

// A node's combined choice list: every axis choice in order, then, when `oblique` allows it and two
// or more candidate features are real, the oblique choices of the real pairs (a before b in
// candidate order) and then of their matched canary pairs. `collect(pairs)` gives the learner's
// oblique choices of a pair list, in pair order.
template <class CollectOblique>
std::vector<StandardSplitChoice> standard_split_choices(const data::TableAccess& table,
                                                        std::span<const BinarySplitChoice> axis_choices,
                                                        std::span<const std::size_t> candidate_features, bool oblique,
                                                        CollectOblique&& collect) {
  std::vector<StandardSplitChoice> choices;
  choices.reserve(axis_choices.size());
  for (const BinarySplitChoice& choice : axis_choices) {
    choices.push_back(StandardSplitChoice::axis(choice));
  }
  if (!oblique) {
    return choices;
  }
  const ObliqueCandidatePairs pairs = oblique_candidate_pairs(table, candidate_features);
  if (pairs.real.empty()) {
    return choices;
  }
  for (const std::span<const FeaturePair> list : {std::span<const FeaturePair>(pairs.real),
                                                  std::span<const FeaturePair>(pairs.canary)}) {
    for (const ObliqueSplitChoice& choice : collect(list)) {
      choices.push_back(StandardSplitChoice::oblique(choice));
    }
  }
  return choices;
}

// The same list with the oblique choices kept as `collect(pairs)` keeps them (a
// `KeptChoices<ObliqueSplitChoice>` of the pair list, positions counted from its start).
template <class CollectOblique>
KeptChoices<StandardSplitChoice> kept_standard_split_choices(const data::TableAccess& table,
                                                             std::span<const BinarySplitChoice> axis_choices,
                                                             std::span<const std::size_t> candidate_features,
                                                             bool oblique, CollectOblique&& collect) {
  KeptChoices<StandardSplitChoice> kept;
  kept.choices.reserve(axis_choices.size());
  for (const BinarySplitChoice& choice : axis_choices) {
    kept.positions.push_back(kept.choices.size());
    kept.choices.push_back(StandardSplitChoice::axis(choice));
  }
  kept.full_count = kept.choices.size();
  if (!oblique) {
    return kept;
  }
  const ObliqueCandidatePairs pairs = oblique_candidate_pairs(table, candidate_features);
  if (pairs.real.empty()) {
    return kept;
  }
  for (const std::span<const FeaturePair> list : {std::span<const FeaturePair>(pairs.real),
                                                  std::span<const FeaturePair>(pairs.canary)}) {
    append_kept_choices(kept, collect(list));
  }
  return kept;
}

}  // namespace veltrane::tree
