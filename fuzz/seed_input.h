#pragma once

#include <cstdint>
#include <vector>

namespace veltrane::fuzz {

// The seed inputs of one fuzz target.
std::vector<std::vector<std::uint8_t>> seed_inputs();

}  // namespace veltrane::fuzz
