#pragma once

// What a fuzz target does with a model that a package rebuilt: writes it again and predicts rows
// with values, with missing values and with extremes, so that a rebuilt model that could read
// outside its tables or loop shows up under the sanitizers. Its optimized form must predict those
// rows as the model does, row by row and in a batch; a difference aborts.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/model/model.h"
#include "core/model/prediction.h"
#include "core/package/introspection.h"
#include "core/package/model_to_ir.h"
#include "core/runtime/optimized_model.h"

namespace veltrane::fuzz {

// Equal bits, or two NaNs: a NaN's payload may follow the order in which two NaNs were added.
inline bool same_result(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

inline void require_agreement(bool agree, const char* what) {
  if (agree) return;
  std::fprintf(stderr, "the optimized model predicts otherwise than the model: %s\n", what);
  std::abort();
}

inline void require_same(const std::vector<double>& model, const std::vector<double>& optimized, const char* what) {
  require_agreement(model.size() == optimized.size(), what);
  for (std::size_t i = 0; i < model.size(); ++i) require_agreement(same_result(model[i], optimized[i]), what);
}

// Both results, or both refusals with one message.
template <class T, class Compare>
void require_same_outcome(const T& model, const T& optimized, Compare&& compare, const char* what) {
  require_agreement(model.has_value() == optimized.has_value(), what);
  if (!model.has_value()) {
    require_agreement(model.error().message() == optimized.error().message(), what);
    return;
  }
  compare(*model, *optimized);
}

// The rows with every binary feature's value made one it takes (0, 1 or missing): the optimized
// model reads only the features its splits test, so it cannot refuse another value of the others.
inline std::vector<std::vector<double>> readable_rows(const core::Model& model, std::vector<std::vector<double>> rows) {
  const std::vector<core::FeaturePreprocessing>& preprocessing = model.feature_preprocessing();
  for (std::vector<double>& row : rows) {
    for (std::size_t f = 0; f < row.size() && f < preprocessing.size(); ++f) {
      const bool binary = std::holds_alternative<core::FeaturePreprocessing::Binary>(preprocessing[f].value);
      if (binary && !std::isnan(row[f]) && row[f] != 0.0 && row[f] != 1.0) row[f] = 1.0;
    }
  }
  return rows;
}

inline void require_optimized_agrees(const core::Model& model, const std::vector<std::vector<double>>& any_rows) {
  auto optimized = runtime::OptimizedModel::create(model.clone(), 1, std::nullopt);
  if (!optimized) return;
  const std::vector<std::vector<double>> rows = readable_rows(model, any_rows);
  const auto same_rows = [](const char* what) {
    return [what](const input::ProbabilityMatrix& a, const input::ProbabilityMatrix& b) {
      require_agreement(a.n_rows == b.n_rows && a.width == b.width && a.ragged_width == b.ragged_width, what);
      require_same(a.values, b.values, what);
    };
  };
  // Both through their one prediction entry, with the same kind and rows.
  const auto both = [&](core::PredictionKind kind, const std::vector<std::vector<double>>& some_rows, const char* what) {
    const auto input = [&] { return core::PredictionInput{core::PredictionInput::Rows{some_rows}}; };
    require_same_outcome(core::predict(model, kind, input()), runtime::predict(*optimized, kind, input()),
                         same_rows(what), what);
  };
  // Two rows or more take the optimized batch path where the runtime allows it, one row the walk.
  both(core::PredictionKind::Values, rows, "values");
  both(core::PredictionKind::Probabilities, rows, "probabilities");
  for (const std::vector<double>& row : rows) {
    both(core::PredictionKind::Values, {row}, "values of a row");
    both(core::PredictionKind::Probabilities, {row}, "probabilities of a row");
  }
}

// The package text the model writes reads back as a model that predicts those rows as it does,
// and writes the same text again.
inline void require_written_back_alike(const core::Model& model, const std::vector<std::vector<double>>& rows) {
  const auto text = model.to_ir_json();
  if (!text) return;
  auto again = core::Model::deserialize(*text);
  if (!again) {
    std::fprintf(stderr, "a package the model wrote is refused: %s\n", again.error().message().c_str());
    std::abort();
  }
  const auto fails = [](const char* what) {
    std::fprintf(stderr, "the model read back from its package differs: %s\n", what);
    std::abort();
  };
  const auto rewritten = again->to_ir_json();
  if (!rewritten || *rewritten != *text) fails("its text");
  for (const core::PredictionKind kind : {core::PredictionKind::Values, core::PredictionKind::Probabilities}) {
    const auto input = [&] { return core::PredictionInput{core::PredictionInput::Rows{rows}}; };
    const auto first = core::predict(model, kind, input());
    const auto second = core::predict(*again, kind, input());
    if (first.has_value() != second.has_value()) fails("a prediction refused once");
    if (!first) continue;
    if (first->n_rows != second->n_rows || first->width != second->width || first->values.size() != second->values.size()) {
      fails("the shape of a prediction");
    }
    for (std::size_t i = 0; i < first->values.size(); ++i) {
      if (!same_result(first->values[i], second->values[i])) fails("a prediction");
    }
  }
}

inline void exercise_model(const core::Model& model) {
  const std::uint64_t n = model.num_features();
  if (n > 4096) return;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> rows;
  for (const double v : {0.0, 1.0, -1.0, 0.5, 1e300, -inf, nan}) rows.emplace_back(n, v);
  std::vector<double> mixed(n);
  for (std::uint64_t i = 0; i < n; ++i) mixed[i] = i % 2 == 0 ? nan : static_cast<double>(i);
  rows.push_back(mixed);
  (void)core::predict(model, core::PredictionKind::Values, core::PredictionInput{core::PredictionInput::Rows{rows}});
  (void)core::predict(model, core::PredictionKind::Probabilities,
                      core::PredictionInput{core::PredictionInput::Rows{rows}});
  (void)model.feature_importances();
  const ir::ModelPackageIr rebuilt = package::model_to_ir(model);
  const std::span<const ir::TreeDefinition> trees = rebuilt.model.trees;
  for (std::uint64_t tree = 0; tree < trees.size() && tree < 4; ++tree) (void)package::tree_structure(trees, tree);
  require_optimized_agrees(model, rows);
  require_written_back_alike(model, rows);
}

}  // namespace veltrane::fuzz
