#pragma once

// What a fuzz target does with a model that a package rebuilt: writes it again and predicts rows
// with values, with missing values and with extremes, so that a rebuilt model that could read
// outside its tables or loop shows up under the sanitizers.

#include <cmath>
#include <limits>
#include <vector>

#include "core/model.h"

namespace veltrane::fuzz {

inline void exercise_model(const core::Model& model) {
  (void)model.to_ir_json();
  const std::uint64_t n = model.num_features();
  if (n > 4096) return;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> rows;
  for (const double v : {0.0, 1.0, -1.0, 0.5, 1e300, -inf, nan}) rows.emplace_back(n, v);
  std::vector<double> mixed(n);
  for (std::uint64_t i = 0; i < n; ++i) mixed[i] = i % 2 == 0 ? nan : static_cast<double>(i);
  rows.push_back(mixed);
  (void)model.predict_rows(rows);
  (void)model.predict_proba_rows(rows);
  (void)model.feature_importances();
  for (std::uint64_t tree = 0; tree < model.tree_count() && tree < 4; ++tree) (void)model.tree_structure(tree);
}

}  // namespace veltrane::fuzz
