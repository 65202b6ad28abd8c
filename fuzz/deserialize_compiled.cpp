// Fuzz target: a compiled artifact loaded as an optimized model (header, payload, the model rebuilt
// from its IR, the stored runtime checked), then predictions through the stored runtime on the
// row and batch paths, and the artifact and its package written again, which must not fail.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>

#include "core/artifact/optimized_model_artifact.h"
#include "core/runtime/optimized_model.h"
#include "exercise_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace artifact = veltrane::artifact;
  auto loaded = artifact::deserialize_compiled(std::span<const std::uint8_t>(data, size), 1);
  if (!loaded) return 0;
  veltrane::fuzz::exercise_model(loaded->model());
  const std::uint64_t n = loaded->num_features();
  if (n > 4096) return 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<double>> rows;
  for (const double v : {0.0, 1.0, 2.5, -1.0, 1e300, -std::numeric_limits<double>::infinity(), nan}) {
    rows.emplace_back(n, v);
  }
  (void)loaded->predict_rows(rows);
  (void)loaded->predict_proba_rows(rows);
  (void)loaded->predict_rows({rows.front()});
  (void)loaded->predict_proba_rows({rows.back()});
  // What loads writes again in both forms: no writer refuses what its own reader took.
  if (!artifact::serialize_compiled(*loaded).has_value() || !loaded->model().to_ir_json().has_value()) {
    std::fprintf(stderr, "a loaded artifact that cannot be written again\n");
    std::abort();
  }
  return 0;
}
