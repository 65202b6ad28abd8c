// Fuzz target: a model read back from its package text, and what the rebuilt model does.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/model/model.h"
#include "exercise_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto model = veltrane::core::Model::deserialize(text);
  if (model) veltrane::fuzz::exercise_model(*model);
  return 0;
}
