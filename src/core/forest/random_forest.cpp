#include "core/forest/random_forest.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "core/forest/sampled_table.h"
#include "core/sampling/bootstrap.h"
#include "core/tree/classifier/learner.h"
#include "core/tree/table_prediction.h"
#include "support/check.h"
#include "support/float_order.h"
#include "support/overloaded.h"
#include "support/try.h"

namespace veltrane::forest {

using classifier::DecisionTreeClassifier;
using core::Task;
using input::PredictError;
using regressor::DecisionTreeRegressor;

namespace {

using ProbabilityRows = std::vector<std::vector<double>>;

std::unexpected<ForestError> fail(auto variant) { return std::unexpected(ForestError{std::move(variant)}); }

// Every target of the table, checked as a single tree checks them. The forest checks them itself,
// once: a member sees only the rows its sample draws, so a bad target that no sample draws would
// pass unseen, and one that is drawn would be reported at the member's sample position rather than
// at its training row.
std::expected<std::vector<double>, ForestError> read_training_targets(const data::TableAccess& table, Task task) {
  auto targets = tree::read_finite_targets(table);
  if (!targets) {
    using tree::SingleTreeError;
    return fail(ForestError::Tree{task == Task::Classification
                                      ? SingleTreeError{SingleTreeError::Classifier{std::move(targets).error()}}
                                      : SingleTreeError{SingleTreeError::Regressor{std::move(targets).error()}}});
  }
  return std::move(*targets);
}

// What a member whose bootstrap sample weighs nothing (it drew only rows of weight 0) answers at
// every node. Such a member has learned nothing, and its own nodes would answer probabilities of 0
// for every class, or a mean of 0, pulling every row's averaged answer away from what the other
// members say. It answers as the whole training table does instead: the table's weighted class
// counts, or its weighted mean. The median reads no weights, so a forest by the median needs none.
struct WeightlessMemberAnswer {
  std::vector<double> class_counts;  // classification: one summed weight per class label
  double mean = 0.0;                 // regression by the mean
};

// None when no sample can weigh nothing (unit weights) or when nothing weighs anything at all.
std::optional<WeightlessMemberAnswer> weightless_member_answer(const data::TableAccess& table,
                                                               std::span<const double> targets,
                                                               const std::optional<std::vector<double>>& class_labels,
                                                               core::Criterion criterion) {
  if (table.has_unit_weights() || criterion == core::Criterion::Median) {
    return std::nullopt;
  }
  WeightlessMemberAnswer answer;
  double weight = 0.0;
  double weighted_sum = 0.0;
  if (class_labels.has_value()) {
    answer.class_counts.assign(class_labels->size(), 0.0);
  }
  for (std::size_t row = 0; row < targets.size(); ++row) {
    const double w = table.sample_weight(row);
    weight += w;
    if (class_labels.has_value()) {
      const auto found = std::lower_bound(class_labels->begin(), class_labels->end(), targets[row],
                                          support::TotalLess{});
      answer.class_counts[static_cast<std::size_t>(found - class_labels->begin())] += w;
    } else {
      weighted_sum += w * targets[row];
    }
  }
  if (weight == 0.0) {
    return std::nullopt;
  }
  answer.mean = weighted_sum / weight;
  return answer;
}

bool weighs_nothing(const data::TableAccess& sample) {
  for (std::size_t row = 0; row < sample.n_rows(); ++row) {
    if (sample.sample_weight(row) != 0.0) {
      return false;
    }
  }
  return true;
}

// Every node of the member answers `answer`: a forest's members predict one target.
void answer_everywhere(tree::SingleTree& member, const WeightlessMemberAnswer& answer) {
  std::visit(
      support::Overloaded{
          [&](DecisionTreeClassifier& tree) {
            const std::size_t class_index = classifier::majority_class_index(answer.class_counts);
            if (auto* oblivious = std::get_if<classifier::TreeStructure::Oblivious>(&tree.structure.value)) {
              std::fill(oblivious->leaf_class_counts.begin(), oblivious->leaf_class_counts.end(),
                        answer.class_counts);
              std::fill(oblivious->leaf_class_indices.begin(), oblivious->leaf_class_indices.end(), class_index);
              return;
            }
            auto& standard = std::get<classifier::TreeStructure::Standard>(tree.structure.value);
            for (classifier::TreeNode& node : standard.nodes) {
              std::visit(
                  [&](auto& body) {
                    classifier::body_class_counts(body) = answer.class_counts;
                    if constexpr (requires { body.class_index; }) {
                      body.class_index = class_index;
                    }
                  },
                  node.value);
            }
          },
          [&](DecisionTreeRegressor& tree) {
            if (auto* oblivious = std::get_if<regressor::RegressionTreeStructure::Oblivious>(&tree.structure.value)) {
              std::fill(oblivious->leaf_values.begin(), oblivious->leaf_values.end(), answer.mean);
              return;
            }
            for (regressor::RegressionNode& node :
                 std::get<regressor::RegressionTreeStructure::Standard>(tree.structure.value).nodes) {
              std::visit(support::Overloaded{
                             [&](regressor::RegressionNode::Leaf& leaf) { leaf.value = answer.mean; },
                             [&](regressor::RegressionNode::MultiTargetLeaf& leaf) {
                               std::fill(leaf.values.begin(), leaf.values.end(), answer.mean);
                             },
                             [&](auto& split) {
                               std::fill(split.payload.values.begin(), split.payload.values.end(), answer.mean);
                             },
                         },
                         node.value);
            }
          },
      },
      member);
}

// What every member shares; each member then sets its own seed.
tree::SingleTreeSettings member_settings(const RandomForestOptions& options, std::size_t max_features,
                                         tree::EnsembleMemberParts ensemble) {
  tree::SingleTreeSettings settings = options.member;
  settings.options.max_features = max_features;
  // Members guard their splits with the top candidate alone, whatever filter the caller set.
  settings.options.canary_filter = core::CanaryFilter::top_n(1);
  settings.pool = nullptr;  // a member's own learner never runs in parallel
  settings.ensemble = std::move(ensemble);
  return settings;
}

std::expected<tree::SingleTree, tree::SingleTreeError> train_member(
    const NoCanaryTable& table, std::uint64_t forest_seed, std::size_t index, tree::SingleTreeSettings settings,
    const std::optional<WeightlessMemberAnswer>& weightless) {
  const std::uint64_t seed = member_seed(forest_seed, index);
  const sampling::BootstrapSample sample = sampling::BootstrapSampler{table.n_rows()}.sample_with_oob(seed);
  const SampledTable member_table(sample.sample, table);
  settings.options.seed = seed;
  auto member = tree::train_single_tree(member_table, settings);
  if (member && weightless && weighs_nothing(member_table)) {
    answer_everywhere(*member, *weightless);
  }
  return member;
}

// Every member of the forest, trained as `Tree`s (the settings' task gives each member that type).
// A member that finds the flag set does not start. Serially this stops at the first failure; in the
// pool, members already running finish and are dropped.
template <class Tree>
std::expected<std::vector<Tree>, ForestError> train_members(const NoCanaryTable& table, std::uint64_t forest_seed,
                                                            std::size_t n_trees,
                                                            const tree::SingleTreeSettings& settings,
                                                            const std::optional<WeightlessMemberAnswer>& weightless,
                                                            support::Pool* pool) {
  std::atomic<bool> failed{false};
  using MemberResult = std::optional<std::expected<tree::SingleTree, tree::SingleTreeError>>;
  std::vector<MemberResult> results = support::parallel_map(pool, n_trees, [&](std::size_t i) -> MemberResult {
    if (failed.load(std::memory_order_relaxed)) {
      return std::nullopt;
    }
    auto member = train_member(table, forest_seed, i, settings, weightless);
    if (!member) {
      failed.store(true, std::memory_order_relaxed);
    }
    return member;
  });
  for (MemberResult& result : results) {
    if (result.has_value() && !result->has_value()) {
      return fail(ForestError::Tree{std::move(*result).error()});
    }
  }
  std::vector<Tree> members;
  members.reserve(results.size());
  for (MemberResult& result : results) {
    VELTRANE_CHECK(result.has_value(), "every member trains when none fails");
    Tree* tree = std::get_if<Tree>(&**result);
    VELTRANE_CHECK(tree != nullptr, "a member's tree type follows the forest's task");
    members.push_back(std::move(*tree));
  }
  return members;
}

// The training rows member `index`'s sample never drew, ascending. Drawn again from the member's
// seed when the score needs them, rather than kept from training: a list per member for the whole
// forest would hold about a third of the rows once per tree.
std::vector<std::size_t> out_of_bag_rows(std::size_t n_rows, std::uint64_t forest_seed, std::size_t index) {
  return sampling::BootstrapSampler{n_rows}.sample_with_oob(member_seed(forest_seed, index)).out_of_bag;
}

// R^2 of the members' mean out-of-bag predictions over the rows some member left out.
std::optional<double> out_of_bag_score(const data::TableAccess& table, const NoCanaryTable& no_canaries,
                                std::span<const DecisionTreeRegressor> members, std::uint64_t forest_seed) {
  const std::size_t n_rows = table.n_rows();
  std::vector<double> sums(n_rows, 0.0);
  std::vector<std::size_t> counts(n_rows, 0);
  for (std::size_t m = 0; m < members.size(); ++m) {
    const std::vector<std::size_t> oob_rows = out_of_bag_rows(n_rows, forest_seed, m);
    if (oob_rows.empty()) {
      continue;
    }
    const SampledTable view(oob_rows, no_canaries);
    const std::vector<double> predictions = tree::predict_table_values(members[m], view);
    const std::size_t n = std::min(predictions.size(), oob_rows.size());
    for (std::size_t i = 0; i < n; ++i) {
      sums[oob_rows[i]] += predictions[i];
      ++counts[oob_rows[i]];
    }
  }
  std::vector<std::size_t> scored;
  for (std::size_t row = 0; row < n_rows; ++row) {
    if (counts[row] > 0) {
      scored.push_back(row);
    }
  }
  // R^2 has no meaning for a target that does not vary over the scored rows. That is decided from
  // the targets themselves: their rounded mean need not equal them, which would leave the sum of
  // squared deviations a little above 0 and the score rounding noise.
  if (scored.empty() || std::all_of(scored.begin(), scored.end(), [&](std::size_t row) {
        return table.target_value(row) == table.target_value(scored.front());
      })) {
    return std::nullopt;
  }
  double total = -0.0;
  for (const std::size_t row : scored) {
    total += table.target_value(row);
  }
  const double mean = total / static_cast<double>(scored.size());
  // A row's residual and its deviation from the mean.
  const auto differences = [&](std::size_t row) {
    const double y = table.target_value(row);
    const double p = sums[row] / static_cast<double>(counts[row]);
    return std::pair{y - p, y - mean};
  };
  // The two sums of squares, each difference first divided by 2^exponent. Training bounds the
  // targets so that their own squares sum to a finite value, but a residual can reach twice the
  // largest target and a sum of squares then overflow. The plain sums are kept where they are
  // finite; otherwise the differences are scaled by the power of two that brings the largest below
  // 1. Scaling by a power of two is exact (but for differences that fall below the smallest
  // double), so the ratio of the sums is the one the plain sums would give, now finite.
  const auto squared_sums = [&](int exponent) {
    double ss_res = 0.0;
    double ss_tot = 0.0;
    for (const std::size_t row : scored) {
      auto [residual, deviation] = differences(row);
      if (exponent != 0) {
        residual = std::ldexp(residual, -exponent);
        deviation = std::ldexp(deviation, -exponent);
      }
      ss_res += residual * residual;
      ss_tot += deviation * deviation;
    }
    return std::pair{ss_res, ss_tot};
  };
  auto [ss_res, ss_tot] = squared_sums(0);
  if (!std::isfinite(ss_res) || !std::isfinite(ss_tot)) {
    double largest = 0.0;
    for (const std::size_t row : scored) {
      const auto [residual, deviation] = differences(row);
      largest = std::max({largest, std::abs(residual), std::abs(deviation)});
    }
    if (std::isfinite(largest) && largest > 0.0) {
      std::tie(ss_res, ss_tot) = squared_sums(std::ilogb(largest) + 1);
    }
  }
  if (ss_tot == 0.0) {
    return std::nullopt;
  }
  return 1.0 - ss_res / ss_tot;
}

// The share of out-of-bag rows whose summed member probabilities pick their own target, compared
// bit for bit (-0.0 is not +0.0).
std::optional<double> out_of_bag_score(const data::TableAccess& table, const NoCanaryTable& no_canaries,
                                std::span<const DecisionTreeClassifier> members, std::uint64_t forest_seed) {
  const std::vector<double>& labels = members.front().class_labels;
  const std::size_t n_rows = table.n_rows();
  const std::size_t n_labels = labels.size();
  std::vector<double> sums(n_rows * n_labels, 0.0);  // row-major, one list of n_labels per row
  std::vector<std::size_t> counts(n_rows, 0);
  for (std::size_t m = 0; m < members.size(); ++m) {
    const std::vector<std::size_t> oob_rows = out_of_bag_rows(n_rows, forest_seed, m);
    if (oob_rows.empty()) {
      continue;
    }
    const SampledTable view(oob_rows, no_canaries);
    const ProbabilityRows probabilities = tree::predict_table_probabilities(members[m], view);
    const std::size_t n = std::min(probabilities.size(), oob_rows.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::vector<double>& row = probabilities[i];
      double* sum = sums.data() + oob_rows[i] * n_labels;
      const std::size_t width = std::min(row.size(), n_labels);
      for (std::size_t k = 0; k < width; ++k) {
        sum[k] += row[k];
      }
      ++counts[oob_rows[i]];
    }
  }
  std::size_t correct = 0;
  std::size_t scored = 0;
  for (std::size_t row = 0; row < n_rows; ++row) {
    if (counts[row] == 0) {
      continue;
    }
    VELTRANE_CHECK(n_labels > 0, "classification probability row is non-empty");
    const std::span<const double> sum(sums.data() + row * n_labels, n_labels);
    const double predicted = labels[support::first_max_index(sum)];
    if (support::total_cmp(predicted, table.target_value(row)) == 0) {
      ++correct;
    }
    ++scored;
  }
  if (scored == 0) {
    return std::nullopt;
  }
  return static_cast<double>(correct) / static_cast<double>(scored);
}

}  // namespace

std::size_t resolve_max_features(const core::MaxFeatures& max_features, Task task, std::size_t w) {
  const auto square_root = [](std::size_t n) {
    return static_cast<std::size_t>(std::floor(std::sqrt(static_cast<double>(n))));
  };
  const std::size_t resolved = std::visit(
      [&](const auto& form) -> std::size_t {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, core::MaxFeatures::Auto>) {
          return task == Task::Classification ? square_root(w) : w / 3;
        } else if constexpr (std::is_same_v<Form, core::MaxFeatures::All>) {
          return w;
        } else if constexpr (std::is_same_v<Form, core::MaxFeatures::Sqrt>) {
          return square_root(w);
        } else if constexpr (std::is_same_v<Form, core::MaxFeatures::Third>) {
          return w / 3;
        } else {
          return std::min(w, form.n);
        }
      },
      max_features.value);
  return std::max<std::size_t>(resolved, 1);
}

std::uint64_t member_seed(std::uint64_t forest_seed, std::size_t member_index) {
  return forest_seed ^ std::rotl(static_cast<std::uint64_t>(member_index) * tree::kGoldenGamma, 17);
}

// ---------------------------------------------------------------------------------------------
// Training

std::expected<RandomForest, ForestError> RandomForest::train(const data::TableAccess& table,
                                                             const RandomForestOptions& options, support::Pool* pool) {
  if (options.n_trees == 0) {
    return fail(ForestError::InvalidTreeCount{options.n_trees});
  }
  if (const auto* count = std::get_if<core::MaxFeatures::Count>(&options.max_features.value);
      count != nullptr && count->n == 0) {
    return fail(ForestError::InvalidMaxFeatures{count->n});
  }
  // Every member records the forest's class labels, not its sample's: the distinct targets of the
  // whole table, sorted in the total order.
  std::optional<std::vector<double>> class_labels;
  std::optional<WeightlessMemberAnswer> weightless;
  {
    VELTRANE_TRY(const std::vector<double> targets, read_training_targets(table, options.member.task));
    if (options.member.task == Task::Classification) {
      class_labels = classifier::sorted_class_labels(targets);
    }
    weightless = weightless_member_answer(table, targets, class_labels, options.member.criterion);
  }

  const std::size_t n_features = table.n_features();
  const NoCanaryTable no_canaries(table);
  // Each feature's boundaries come from its own column: one task per feature, kept in order.
  std::vector<std::vector<core::FeaturePreprocessing>> captured =
      support::parallel_map(pool, n_features, [&](std::size_t feature) {
        return core::capture_feature_preprocessing(no_canaries, feature, feature + 1);
      });
  std::vector<core::FeaturePreprocessing> preprocessing;
  preprocessing.reserve(n_features);
  for (std::vector<core::FeaturePreprocessing>& one : captured) {
    preprocessing.push_back(std::move(one.front()));
  }

  const std::size_t binned = table.binned_feature_count();
  const std::size_t rounds = table.canaries();
  const std::size_t max_features =
      resolve_max_features(options.max_features, options.member.task, binned >= rounds ? binned - rounds : 0);
  const std::uint64_t seed = options.seed.value_or(core::kDefaultForestSeed);

  // Every member records the forest's preprocessing too, not its sample's.
  tree::EnsembleMemberParts ensemble;
  ensemble.class_labels = std::move(class_labels);
  ensemble.feature_preprocessing = core::SharedFeaturePreprocessing(std::move(preprocessing));
  const tree::SingleTreeSettings settings = member_settings(options, max_features, std::move(ensemble));

  RandomForest forest;
  if (options.member.task == Task::Classification) {
    VELTRANE_TRY(forest.members, train_members<DecisionTreeClassifier>(no_canaries, seed, options.n_trees, settings,
                                                                       weightless, pool));
  } else {
    VELTRANE_TRY(forest.members, train_members<DecisionTreeRegressor>(no_canaries, seed, options.n_trees, settings,
                                                                      weightless, pool));
  }

  if (options.compute_oob) {
    forest.oob_score = std::visit(
        [&](const auto& members) { return out_of_bag_score(table, no_canaries, std::span(members), seed); }, forest.members);
  }

  forest.seed = options.seed;
  forest.feature_preprocessing = *settings.ensemble.feature_preprocessing;
  forest.max_features = max_features;
  forest.num_features = n_features;
  forest.compute_oob = options.compute_oob;
  forest.tree_type = options.member.tree_type;
  forest.criterion = options.member.criterion;
  return forest;
}

// ---------------------------------------------------------------------------------------------
// Predictions

std::vector<double> RandomForest::predict_table(const data::TableAccess& table) const {
  return std::visit(
      support::Overloaded{
          [&](const std::vector<DecisionTreeClassifier>& trees) {
            VELTRANE_CHECK(!trees.empty(), "a random forest has at least one member");
            auto probabilities = predict_proba_table(table);
            VELTRANE_CHECK(probabilities.has_value(), "classification forest supports probabilities");
            const std::vector<double>& labels = trees.front().class_labels;
            std::vector<double> predictions;
            predictions.reserve(probabilities->size());
            for (const std::vector<double>& row : *probabilities) {
              VELTRANE_CHECK(!row.empty(), "classification probability row is non-empty");
              const std::size_t position = support::first_max_index(row);
              VELTRANE_CHECK(position < labels.size(), "a probability row has one entry per class label");
              predictions.push_back(labels[position]);
            }
            return predictions;
          },
          [&](const std::vector<DecisionTreeRegressor>& trees) {
            VELTRANE_CHECK(!trees.empty(), "a random forest has at least one member");
            std::vector<double> sums = tree::predict_table_values(trees.front(), table);
            for (std::size_t m = 1; m < trees.size(); ++m) {
              const std::vector<double> values = tree::predict_table_values(trees[m], table);
              const std::size_t n = std::min(sums.size(), values.size());
              for (std::size_t i = 0; i < n; ++i) {
                sums[i] += values[i];
              }
            }
            const double count = static_cast<double>(trees.size());
            for (double& value : sums) {
              value /= count;
            }
            return sums;
          },
      },
      members);
}

std::expected<ProbabilityRows, PredictError> RandomForest::predict_proba_table(
    const data::TableAccess& table) const {
  const auto* trees = std::get_if<std::vector<DecisionTreeClassifier>>(&members);
  if (trees == nullptr) {
    return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
  }
  VELTRANE_CHECK(!trees->empty(), "a random forest has at least one member");
  ProbabilityRows sums = tree::predict_table_probabilities(trees->front(), table);
  for (std::size_t m = 1; m < trees->size(); ++m) {
    const ProbabilityRows rows = tree::predict_table_probabilities((*trees)[m], table);
    const std::size_t n = std::min(sums.size(), rows.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<double>& sum = sums[i];
      const std::vector<double>& row = rows[i];
      const std::size_t width = std::min(sum.size(), row.size());
      for (std::size_t k = 0; k < width; ++k) {
        sum[k] += row[k];
      }
    }
  }
  const double count = static_cast<double>(trees->size());
  for (std::vector<double>& row : sums) {
    for (double& value : row) {
      value /= count;
    }
  }
  return sums;
}

// ---------------------------------------------------------------------------------------------
// What the forest is

ir::TrainingMetadata RandomForest::training_metadata() const {
  ir::TrainingMetadata metadata = std::visit(
      [](const auto& trees) {
        VELTRANE_CHECK(!trees.empty(), "a random forest has at least one member");
        return trees.front().training_metadata();
      },
      members);
  metadata.algorithm = std::string(core::lowercase_name(core::TrainAlgorithm::Rf));
  metadata.n_trees = member_count();
  metadata.max_features = max_features;
  metadata.seed = seed;
  metadata.oob_score = oob_score;
  metadata.compute_oob = compute_oob;
  metadata.bootstrap = std::nullopt;
  metadata.learning_rate = std::nullopt;
  metadata.top_gradient_fraction = std::nullopt;
  metadata.other_gradient_fraction = std::nullopt;
  return metadata;
}

Task RandomForest::task() const {
  return std::holds_alternative<std::vector<DecisionTreeClassifier>>(members) ? Task::Classification
                                                                              : Task::Regression;
}

std::size_t RandomForest::member_count() const {
  return std::visit([](const auto& trees) { return trees.size(); }, members);
}

std::optional<std::vector<double>> RandomForest::class_labels() const {
  const auto* trees = std::get_if<std::vector<DecisionTreeClassifier>>(&members);
  if (trees == nullptr) {
    return std::nullopt;
  }
  VELTRANE_CHECK(!trees->empty(), "a random forest has at least one member");
  return trees->front().class_labels;
}

}  // namespace veltrane::forest
