/*
 * Seeds the JSON tree-list target with the text of each seed tree list, byte for byte.
 */
#include "seed_input.h"
#include "seed_trees.h"

namespace veltrane::fuzz {

std::vector<std::vector<std::uint8_t>> seed_inputs() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const std::string_view text : kSeedTreeLists) out.emplace_back(text.begin(), text.end());
  return out;
}

}  // namespace veltrane::fuzz
