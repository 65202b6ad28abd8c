#include "core/boosting/gradient_boosted_trees.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "core/boosting/gradient_sampling.h"
#include "core/boosting/sampled_table.h"
#include "core/boosting/stage_update.h"
#include "core/sampling/bootstrap.h"
#include "core/tree/node_seed.h"
#include "core/tree/options.h"
#include "core/tree/table_prediction.h"
#include "support/check.h"
#include "support/float_order.h"
#include "support/row_chunks.h"
#include "support/try.h"

namespace veltrane::boosting {

namespace {

using core::Task;
using core::TreeType;

std::unexpected<BoostingError> fail(auto variant) { return std::unexpected(BoostingError{std::move(variant)}); }

std::expected<void, BoostingError> check_options(double learning_rate, double top, double other) {
  if (!std::isfinite(learning_rate) || !(learning_rate > 0.0)) {
    return fail(BoostingError::InvalidLearningRate{learning_rate});
  }
  if (!std::isfinite(top) || !(top > 0.0) || top > 1.0) {
    return fail(BoostingError::InvalidTopGradientFraction{top});
  }
  // -0.0 is not below 0 and passes; NaN is not below 1 and fails.
  if (!std::isfinite(other) || other < 0.0 || !(other < 1.0) || top + other > 1.0) {
    return fail(BoostingError::InvalidOtherGradientFraction{other});
  }
  return {};
}

std::size_t resolve_max_features(const core::MaxFeatures& max_features, Task task, std::size_t f) {
  const auto square_root = [&] { return static_cast<std::size_t>(std::floor(std::sqrt(static_cast<double>(f)))); };
  const std::size_t resolved = std::visit(
      [&](const auto& form) -> std::size_t {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, core::MaxFeatures::Auto>) {
          return task == Task::Classification ? square_root() : f / 3;
        } else if constexpr (std::is_same_v<Form, core::MaxFeatures::All>) {
          return f;
        } else if constexpr (std::is_same_v<Form, core::MaxFeatures::Sqrt>) {
          return square_root();
        } else if constexpr (std::is_same_v<Form, core::MaxFeatures::Third>) {
          return f / 3;
        } else {
          return std::min(f, form.n);
        }
      },
      max_features.value);
  return std::max<std::size_t>(resolved, 1);
}

regressor::RegressionTreeKind stage_kind(TreeType tree_type) {
  switch (tree_type) {
    case TreeType::Cart:
      return regressor::RegressionTreeKind::Cart;
    case TreeType::Randomized:
      return regressor::RegressionTreeKind::Randomized;
    case TreeType::Oblivious:
      return regressor::RegressionTreeKind::Oblivious;
    default:
      break;
  }
  VELTRANE_CHECK(false, "internal error: entered unreachable code: boosting tree type validated by training dispatch");
  return regressor::RegressionTreeKind::Cart;
}

bool root_is_split(const regressor::DecisionTreeRegressor& tree) {
  if (const auto* oblivious = std::get_if<regressor::RegressionTreeStructure::Oblivious>(&tree.structure.value)) {
    return !oblivious->splits.empty();
  }
  const auto& standard = std::get<regressor::RegressionTreeStructure::Standard>(tree.structure.value);
  if (standard.root >= standard.nodes.size()) {
    return false;
  }
  const auto& root = standard.nodes[standard.root].value;
  return std::holds_alternative<regressor::RegressionNode::BinarySplit>(root) ||
         std::holds_alternative<regressor::RegressionNode::ObliqueSplit>(root);
}

// A second try at a blocked stage is kept only when it split its root on a real feature.
bool splits_past_the_canaries(const second_order::SecondOrderTreeResult& result) {
  return root_is_split(result.tree) && !result.root_canary_blocked;
}

// 1 / (exp(-x) + 1) for x >= 0, exp(x) / (exp(x) + 1) below, so that neither side overflows. Both
// take exp(-|x|), and both quotients are formed and one is kept: scores of either sign, which the
// rows of a stage mix at random, take no branch. NaN gives NaN.
[[gnu::always_inline]] inline double logistic(double raw_score) {
  const double e = std::exp(-std::fabs(raw_score));
  const double non_negative = 1.0 / (e + 1.0);
  const double negative = e / (e + 1.0);
  const std::uint64_t keep = std::uint64_t{0} - static_cast<std::uint64_t>(raw_score >= 0.0);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(non_negative) & keep) |
                               (std::bit_cast<std::uint64_t>(negative) & ~keep));
}

// The loss's first and second derivatives at the current raw scores of rows [begin, end).
void compute_gradients(const data::TableAccess& table, Task task, std::span<const double> targets,
                       std::span<const double> raw_scores, std::span<double> gradients, std::span<double> hessians,
                       std::size_t begin, std::size_t end) {
  const bool unit = table.has_unit_weights();
  for (std::size_t r = begin; r < end; ++r) {
    const double w = unit ? 1.0 : table.sample_weight(r);
    const double y = targets[r];
    if (task == Task::Classification) {
      const double p = logistic(raw_scores[r]);
      gradients[r] = w * (p - y);
      const double curvature = (w * p) * (1.0 - p);
      // A vanishing (or NaN) curvature is floored so that no hessian sum is ever 0.
      hessians[r] = curvature > 1e-12 ? curvature : 1e-12;
    } else {
      gradients[r] = w * (raw_scores[r] - y);
      hessians[r] = w;
    }
  }
}

}  // namespace

std::uint64_t stage_seed(std::uint64_t seed, std::size_t stage) {
  return seed ^ std::rotl(static_cast<std::uint64_t>(stage) * tree::kGoldenGamma, 17);
}

double sigmoid(double raw_score) { return logistic(raw_score); }

std::expected<BinaryTargets, BoostingError> binary_classification_targets(const data::TableAccess& table) {
  const std::size_t n = table.n_rows();
  const auto same = [](double a, double b) { return support::total_cmp(a, b) == 0; };
  // The classes are found in one pass without a copy of the targets: at most two are held, and a
  // third makes the count an error, which alone needs every distinct value counted.
  std::vector<double> distinct;
  bool more_than_two = false;
  for (std::size_t row = 0; row < n; ++row) {
    const double value = table.target_value(row);
    if (!std::isfinite(value)) {
      return fail(BoostingError::NonFiniteTarget{row, value});
    }
    if (!more_than_two && std::ranges::none_of(distinct, [&](double c) { return same(c, value); })) {
      more_than_two = distinct.size() == 2;
      if (!more_than_two) {
        distinct.push_back(value);
      }
    }
  }
  if (more_than_two) {
    distinct.resize(n);
    for (std::size_t row = 0; row < n; ++row) {
      distinct[row] = table.target_value(row);
    }
    std::sort(distinct.begin(), distinct.end(), support::TotalLess{});
    distinct.erase(std::unique(distinct.begin(), distinct.end(), same), distinct.end());
  }
  if (distinct.size() != 2) {
    return fail(BoostingError::UnsupportedClassCount{distinct.size()});
  }
  std::sort(distinct.begin(), distinct.end(), support::TotalLess{});
  BinaryTargets result{distinct, std::vector<double>(n)};
  for (std::size_t row = 0; row < n; ++row) {
    result.targets[row] = same(table.target_value(row), distinct[0]) ? 0.0 : 1.0;
  }
  return result;
}

std::expected<second_order::SecondOrderTreeResult, tree::SecondOrderRegressionTreeError> train_boosting_stage(
    TreeType tree_type, const data::TableAccess& stage_table, std::span<const double> gradients,
    std::span<const double> hessians, support::Pool* pool, const second_order::SecondOrderRegressionTreeOptions& options,
    const core::SharedFeaturePreprocessing& feature_preprocessing, second_order::RowListValues* buffers) {
  return second_order::train_second_order_regressor(stage_table, gradients, hessians, stage_kind(tree_type), pool,
                                                    options, &feature_preprocessing, buffers);
}

std::expected<GradientBoostedTrees, BoostingError> GradientBoostedTrees::train_with_missing_value_strategies(
    const data::TableAccess& table, const GradientBoostingOptions& config, support::Pool* pool,
    tree::DecisionTreeOptions tree_options) {
  const double learning_rate = config.learning_rate.value_or(core::options::kLearningRate.default_value);
  const double top_fraction =
      config.top_gradient_fraction.value_or(core::options::kTopGradientFraction.default_value);
  const double other_fraction =
      config.other_gradient_fraction.value_or(core::options::kOtherGradientFraction.default_value);
  const std::size_t n = table.n_rows();
  if (n == 0) {
    return fail(BoostingError::SecondOrder{{tree::SecondOrderRegressionTreeError::EmptyTable{}}});
  }
  if (auto checked = check_options(learning_rate, top_fraction, other_fraction); !checked) {
    return std::unexpected(std::move(checked).error());
  }

  GradientBoostedTrees model;
  model.seed = config.seed;
  model.learning_rate = learning_rate;
  model.top_gradient_fraction = top_fraction;
  model.other_gradient_fraction = other_fraction;
  model.num_features = table.n_features();
  model.canaries = table.canaries();
  model.task = config.task;
  model.bootstrap = config.bootstrap;
  model.tree_type = config.tree_type;
  model.max_features = resolve_max_features(config.max_features, config.task, table.n_features());
  model.feature_preprocessing = core::capture_feature_preprocessing(table);

  std::vector<double> targets;
  if (config.task == Task::Classification) {
    auto binary = binary_classification_targets(table);
    if (!binary) {
      return std::unexpected(std::move(binary).error());
    }
    targets = std::move(binary->targets);
    model.class_labels = std::move(binary->class_labels);
    double positives = 0.0;
    for (const double y : targets) {
      positives += y;
    }
    const double p = std::clamp(positives / static_cast<double>(n), 1e-6, 0.999999);
    model.base_score = std::log(p / (1.0 - p));
  } else {
    targets.resize(n);
    double sum = 0.0;
    for (std::size_t row = 0; row < n; ++row) {
      targets[row] = table.target_value(row);
      if (!std::isfinite(targets[row])) {
        return fail(BoostingError::NonFiniteTarget{row, targets[row]});
      }
      sum += targets[row];
    }
    model.base_score = sum / static_cast<double>(n);
  }

  // The regularization of every stage is fixed: lambda 1, a hessian of at least 0.001 on each side
  // of a split, and any positive gain.
  second_order::SecondOrderRegressionTreeOptions options{std::move(tree_options), 1.0, 0.001, 0.0};
  options.max_features = model.max_features;

  const std::uint64_t seed = config.seed.value_or(core::kDefaultBoostingSeed);
  const std::size_t n_trees = config.n_trees.value_or(core::kDefaultBoostingTreeCount);
  std::vector<double> raw(n, model.base_score);
  std::vector<double> gradients(n);
  std::vector<double> hessians(n);
  std::vector<std::size_t> all_rows;
  GradientSampler sampler;
  if (!config.bootstrap) {
    all_rows.resize(n);
    for (std::size_t row = 0; row < n; ++row) {
      all_rows[row] = row;
    }
  }

  // Each chunk's new gradients are read for the next sample's keys while they are at hand, when a
  // key scan is open.
  const auto derive = [&](std::size_t begin, std::size_t end) {
    compute_gradients(table, config.task, targets, raw, gradients, hessians, begin, end);
    sampler.scan_keys(begin, end, gradients);
  };
  // A stage's rows and the random part of its sample need no gradient, nor anything of the stage
  // before: they are drawn beside the growth of that stage (the first stage's beside the first
  // gradients), on one thread while the others grow the tree, into buffers of their own that are
  // taken between stages.
  std::vector<std::size_t> bootstrap_rows;
  std::vector<std::size_t> next_bootstrap_rows;
  // The working lists of every stage's growth, kept from stage to stage.
  second_order::RowListValues stage_buffers;
  const auto draw_rows = [&](std::size_t stage) {
    const std::uint64_t s = stage_seed(seed, stage);
    if (config.bootstrap) {
      next_bootstrap_rows = sampling::BootstrapSampler{n}.sample_with_oob(s).sample;
    }
    sampler.draw(config.bootstrap ? next_bootstrap_rows.size() : n, top_fraction, other_fraction, s);
  };
  const auto take_rows = [&] {
    std::swap(bootstrap_rows, next_bootstrap_rows);
    sampler.take_drawn();
  };
  // Without a bootstrap every stage samples the rows 0..n-1, whose keys the gradients' pass reads.
  const auto begin_key_scan = [&] {
    if (!config.bootstrap) {
      sampler.begin_key_scan(all_rows);
    }
  };
  if (n_trees > 0) {
    begin_key_scan();
    support::join(pool, [&] { support::for_row_chunks(pool, n, derive); }, [&] { draw_rows(0); });
    take_rows();
  }

  // One stage's tree, or nothing when boosting stops there.
  using StageTree = std::optional<second_order::SecondOrderTreeResult>;
  const auto grow_stage = [&](std::span<const std::size_t> stage_rows, std::uint64_t s)
      -> std::expected<StageTree, BoostingError> {
    StageSample sample = sampler.sample(stage_rows, gradients, hessians, top_fraction, other_fraction, s, pool);
    SampledTable stage_table(std::move(sample.rows), table, pool);

    const auto train_stage = [&](const SampledTable& view, const StageSample& rows,
                                 const second_order::SecondOrderRegressionTreeOptions& stage_options)
        -> std::expected<second_order::SecondOrderTreeResult, BoostingError> {
      auto trained = train_boosting_stage(config.tree_type, view, rows.gradients, rows.hessians, pool, stage_options,
                                          model.feature_preprocessing, &stage_buffers);
      if (!trained) {
        return fail(BoostingError::SecondOrder{std::move(trained).error()});
      }
      return std::move(*trained);
    };
    VELTRANE_TRY(second_order::SecondOrderTreeResult result, train_stage(stage_table, sample, options));
    bool blocked = result.root_canary_blocked;
    const std::optional<core::CanaryFilter>& retry = config.boosting_first_stage_retry_filter;
    if (blocked && model.trees.empty() && retry.has_value() && !(*retry == options.canary_filter)) {
      second_order::SecondOrderRegressionTreeOptions retry_options = options;
      retry_options.canary_filter = *retry;
      VELTRANE_TRY(result, train_stage(stage_table, sample, retry_options));
      blocked = !splits_past_the_canaries(result);
    }
    if (blocked) {
      // The root saw a sample of the features and a weighted share of the rows, where a canary can
      // win by chance while the data still holds signal. Boosting stops only when the stage's full
      // evidence agrees: the stage is grown again on every stage row with its own gradient and
      // hessian, with every feature a candidate at the root. Nothing more is drawn than in any
      // stage: the nodes below the root sample their features from the stage seed.
      StageSample every_row = sampler.sample(stage_rows, gradients, hessians, 1.0, 0.0, s, pool);
      const SampledTable every_row_table(std::move(every_row.rows), table, pool);
      second_order::SecondOrderRegressionTreeOptions full_root_options = options;
      full_root_options.every_feature_at_root = true;
      VELTRANE_TRY(result, train_stage(every_row_table, every_row, full_root_options));
      if (!splits_past_the_canaries(result)) {
        return StageTree{};
      }
    }
    // The sample's lists serve the next stage's sample.
    sample.rows = std::move(stage_table).take_rows();
    sampler.recycle(std::move(sample));
    return StageTree{std::move(result)};
  };

  for (std::size_t stage = 0; stage < n_trees; ++stage) {
    const std::uint64_t s = stage_seed(seed, stage);
    options.seed = s;
    const std::span<const std::size_t> stage_rows = config.bootstrap ? bootstrap_rows : all_rows;
    const bool next = stage + 1 < n_trees;
    auto joined = support::join(
        pool, [&] { return grow_stage(stage_rows, s); },
        [&] {
          if (next) {
            draw_rows(stage + 1);
          }
        });
    std::expected<StageTree, BoostingError>& grown = joined.first;
    if (!grown) {
      return std::unexpected(std::move(grown).error());
    }
    if (!grown->has_value()) {
      break;
    }
    second_order::SecondOrderTreeResult result = std::move(**grown);
    // The stage was trained on this table's own bins, so it reads them as they stand. The next
    // stage's gradients are made from each chunk's new scores in the same pass.
    const UpdatedRows updated = next ? UpdatedRows(derive) : UpdatedRows{};
    if (next) {
      begin_key_scan();
    }
    add_weighted_predictions(result.tree, table, learning_rate, raw, pool, updated);
    take_rows();
    model.tree_weights.push_back(learning_rate);
    model.trees.emplace_back(std::move(result.tree));
  }
  return model;
}

std::vector<double> GradientBoostedTrees::raw_scores(const data::TableAccess& table) const {
  const std::size_t n = table.n_rows();
  std::vector<double> scores(n, base_score);
  const std::size_t stages = std::min(trees.size(), tree_weights.size());
  for (std::size_t i = 0; i < stages; ++i) {
    const std::vector<double> predictions = tree::predict_table_values(trees[i], table);
    const double weight = tree_weights[i];
    const std::size_t count = std::min(n, predictions.size());
    for (std::size_t j = 0; j < count; ++j) {
      scores[j] = weight * predictions[j] + scores[j];
    }
  }
  return scores;
}

std::vector<double> GradientBoostedTrees::predict_table(const data::TableAccess& table) const {
  std::vector<double> scores = raw_scores(table);
  if (task == Task::Regression) {
    return scores;
  }
  VELTRANE_CHECK(class_labels.has_value() && class_labels->size() >= 2, "classification boosting stores class labels");
  for (double& score : scores) {
    // A NaN score gives a NaN probability, which is not >= 0.5: the first class.
    score = sigmoid(score) >= 0.5 ? (*class_labels)[1] : (*class_labels)[0];
  }
  return scores;
}

std::vector<std::vector<double>> GradientBoostedTrees::predict_proba_table(const data::TableAccess& table) const {
  const std::vector<double> scores = raw_scores(table);
  std::vector<std::vector<double>> rows;
  rows.reserve(scores.size());
  for (const double score : scores) {
    const double p = sigmoid(score);
    rows.push_back({1.0 - p, p});
  }
  return rows;
}

ir::TrainingMetadata GradientBoostedTrees::training_metadata() const {
  ir::TrainingMetadata metadata;
  metadata.algorithm = "gbm";
  metadata.task = std::string(core::lowercase_name(task));
  VELTRANE_CHECK(tree_type == TreeType::Cart || tree_type == TreeType::Randomized || tree_type == TreeType::Oblivious,
                 "internal error: entered unreachable code: boosting only supports cart/randomized/oblivious");
  metadata.tree_type = std::string(core::lowercase_name(tree_type));
  metadata.criterion = std::string(core::lowercase_name(core::Criterion::SecondOrder));
  metadata.canaries = canaries;
  metadata.compute_oob = false;
  if (!trees.empty()) {
    const ir::TrainingMetadata first = trees.front().training_metadata();
    metadata.max_depth = first.max_depth;
    metadata.min_samples_split = first.min_samples_split;
    metadata.min_samples_leaf = first.min_samples_leaf;
  }
  metadata.n_trees = trees.size();
  metadata.max_features = max_features;
  metadata.seed = seed;
  metadata.class_labels = class_labels;
  metadata.learning_rate = learning_rate;
  metadata.bootstrap = bootstrap;
  metadata.top_gradient_fraction = top_gradient_fraction;
  metadata.other_gradient_fraction = other_gradient_fraction;
  return metadata;
}

}  // namespace veltrane::boosting
