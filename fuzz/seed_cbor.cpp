/*
 * Seeds the CBOR tree-list target with each shared JSON tree list converted to CBOR, then one
 * hand-built list in forms JSON cannot express, then a byte-string item where a list is expected.
 */
#include "cbor_fixtures.h"
#include "seed_input.h"
#include "seed_trees.h"

namespace veltrane::fuzz {

std::vector<std::vector<std::uint8_t>> seed_inputs() {
  std::vector<std::vector<std::uint8_t>> out;
  // These are the same lists the JSON target starts from, so both readers begin with matching
  // content.
  for (const std::string_view text : kSeedTreeLists) out.push_back(ir::testing::cbor_of_json(text));
  // Forms only CBOR has: byte-string keys and tags, positions as keys, indefinite lengths.
  using namespace ir::testing;
  out.push_back(cat({raw({0x9F}), map(5), bytes("representation"), bytes("node_tree"), uint(0), uint(0), uint(1), uint(1),
                     uint(2), uint(0), uint(3), raw({0x9F}), raw({0xBF}), text("kind"), uint(0), uint(0), uint(3), uint(1),
                     uint(1), uint(2), raw({0x82}), uint(0), f64(0.5), uint(3), raw({0x81}), uint(10), raw({0xFF, 0xFF, 0xFF})}));
  out.push_back(bytes(""));
  return out;
}

}  // namespace veltrane::fuzz
