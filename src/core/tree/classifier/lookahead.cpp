#include "core/tree/classifier/lookahead.h"

#include <string>
#include <utility>

#include "core/tree/histogram.h"
#include "support/check.h"

namespace veltrane::classifier {

using tree::BinarySplitChoice;
using tree::RankedStandardSplitChoice;
using tree::RankingLimits;
using tree::StandardSplitChoice;

std::vector<std::size_t> node_candidate_features(const ClassificationLearnerContext& context,
                                                 std::span<const std::size_t> rows, std::size_t depth) {
  return tree::node_candidate_feature_indices(context.table, context.options, depth, rows,
                                              tree::kClassificationNodeSalt);
}

std::vector<StandardSplitChoice> node_standard_split_choices(const ClassificationLearnerContext& context,
                                                             std::span<const std::size_t> rows, std::size_t depth,
                                                             std::span<const double> node_counts,
                                                             const std::vector<ClassificationHistogram>& histograms,
                                                             support::Pool* pool) {
  return node_standard_split_choices_of(context, rows, node_candidate_features(context, rows, depth), node_counts,
                                        histograms, pool);
}

std::vector<StandardSplitChoice> node_standard_split_choices_of(const ClassificationLearnerContext& context,
                                                                std::span<const std::size_t> rows,
                                                                std::span<const std::size_t> candidates,
                                                                std::span<const double> node_counts,
                                                                const std::vector<ClassificationHistogram>& histograms,
                                                                support::Pool* pool) {
  return kept_node_standard_split_choices_of(context, rows, candidates, node_counts, histograms, std::nullopt, pool)
      .choices;
}

tree::KeptChoices<StandardSplitChoice> kept_node_standard_split_choices_of(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows,
    std::span<const std::size_t> candidates, std::span<const double> node_counts,
    const std::vector<ClassificationHistogram>& histograms, std::optional<std::size_t> keep, support::Pool* pool) {
  const std::vector<std::optional<BinarySplitChoice>> scored =
      support::parallel_map(pool, candidates.size(), [&](std::size_t i) {
        const std::size_t feature = candidates[i];
        VELTRANE_CHECK(feature < histograms.size(), "candidate feature " + std::to_string(feature) +
                                                        " has no histogram among " +
                                                        std::to_string(histograms.size()));
        return score_binary_split_choice_from_hist(context, histograms[feature], feature, rows, node_counts,
                                                   context.tree_type);
      });
  std::vector<BinarySplitChoice> axis;
  axis.reserve(scored.size());
  for (const std::optional<BinarySplitChoice>& choice : scored) {
    if (choice.has_value()) {
      axis.push_back(*choice);
    }
  }
  if (context.options.split_strategy == core::SplitStrategy::Oblique) {
    return kept_oblique_split_choices(context, rows, node_counts, axis, candidates, keep, pool);
  }
  tree::KeptChoices<StandardSplitChoice> choices;
  choices.choices.reserve(axis.size());
  for (const BinarySplitChoice& choice : axis) {
    choices.positions.push_back(choices.choices.size());
    choices.choices.push_back(StandardSplitChoice::axis(choice));
  }
  choices.full_count = choices.choices.size();
  return choices;
}

std::vector<RankedStandardSplitChoice> rank_node_split_choices(const ClassificationLearnerContext& context,
                                                               std::span<const std::size_t> rows, std::size_t depth,
                                                               std::span<const std::size_t> candidates,
                                                               std::span<const double> node_counts,
                                                               const std::vector<ClassificationHistogram>& histograms,
                                                               const std::optional<RankingLimits>& limits,
                                                               support::Pool* pool) {
  const auto limits_for = [&](std::size_t count) {
    return limits.has_value() ? *limits : tree::ranking_limits_for_builder(context.options, count);
  };
  const RankingLimits listed = limits_for(0);
  const std::optional<std::size_t> keep =
      context.options.split_strategy == core::SplitStrategy::Oblique
          ? tree::ranked_choice_budget(context.options, listed.limited, listed.top)
          : std::nullopt;
  if (keep.has_value()) {
    tree::KeptChoices<StandardSplitChoice> kept =
        kept_node_standard_split_choices_of(context, rows, candidates, node_counts, histograms, keep, pool);
    std::vector<StandardSplitChoice> choices = std::move(kept.choices);
    std::vector<RankedStandardSplitChoice> ranked =
        rank_standard_split_choices_with_limits(context, rows, depth, std::move(choices), limits_for(kept.full_count));
    if (tree::ranking_reads_only_kept(context.table, context.options.canary_filter, ranked, kept)) {
      return ranked;
    }
  }
  std::vector<StandardSplitChoice> choices =
      node_standard_split_choices_of(context, rows, candidates, node_counts, histograms, pool);
  const RankingLimits full = limits_for(choices.size());
  return rank_standard_split_choices_with_limits(context, rows, depth, std::move(choices), full);
}

std::vector<RankedStandardSplitChoice> rank_standard_split_choices_with_limits(
    const ClassificationLearnerContext& context, std::span<const std::size_t> rows, std::size_t depth,
    std::vector<StandardSplitChoice> choices, const RankingLimits& limits) {
  std::vector<double> base(choices.size());
  for (std::size_t i = 0; i < choices.size(); ++i) {
    base[i] = choices[i].gain();
  }
  const std::vector<bool> in_top = tree::top_score_positions(base, limits.top);
  std::vector<RankedStandardSplitChoice> ranked;
  ranked.reserve(choices.size());
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const double ranking =
        in_top[i] ? standard_split_recursive_ranking_score(context, rows, depth, choices[i], limits) : base[i];
    ranked.push_back({std::move(choices[i]), ranking});
  }
  return ranked;
}

double standard_split_recursive_ranking_score(const ClassificationLearnerContext& context,
                                              std::span<const std::size_t> rows, std::size_t depth,
                                              const StandardSplitChoice& choice, const RankingLimits& limits) {
  const double score = choice.gain();
  // A NaN score is not <= 0 and is looked through like any other; it stays NaN.
  if ((limits.limited && limits.remaining < 2) || score <= 0.0 || depth + 1 >= context.options.max_depth) {
    return score;
  }
  std::vector<std::size_t> copy(rows.begin(), rows.end());
  const std::size_t left_count = tree::partition_rows_for_choice(context.table, choice, copy);
  RankingLimits deeper = limits;
  deeper.remaining = limits.remaining - 1;
  const std::span<const std::size_t> all(copy);
  const double left = best_standard_split_recursive_score(context, all.first(left_count), depth + 1, deeper);
  const double right = best_standard_split_recursive_score(context, all.subspan(left_count), depth + 1, deeper);
  return score + limits.weight * (left + right);
}

double best_standard_split_recursive_score(const ClassificationLearnerContext& context,
                                           std::span<const std::size_t> rows, std::size_t depth,
                                           const RankingLimits& limits) {
  if (rows.empty() || (limits.limited && limits.remaining == 0) || depth >= context.options.max_depth ||
      rows.size() < context.options.min_samples_split || rows_share_one_class(rows, context.class_indices)) {
    return 0.0;
  }
  const std::vector<double> counts = class_counts(context.table, rows, context.class_indices, context.n_classes);
  // The lookahead always runs on the thread that evaluates the node.
  const std::vector<ClassificationHistogram> histograms =
      tree::build_feature_histograms_parallel(context.table, rows, context.row_data(), nullptr);
  const std::vector<RankedStandardSplitChoice> ranked = rank_node_split_choices(
      context, rows, depth, node_candidate_features(context, rows, depth), counts, histograms, limits, nullptr);
  return tree::aggregate_beam_non_canary_score(
      context.table, ranked, context.options.canary_filter, limits.beam,
      [](const RankedStandardSplitChoice& c) { return c.ranking; },
      [](const RankedStandardSplitChoice& c) { return c.choice.gain(); },
      [](const RankedStandardSplitChoice& c) { return c.choice.guard_feature(); });
}

}  // namespace veltrane::classifier
