#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltrane::sampling {

// The seeded feature subset of one node: for k < n, the first k entries of a Fisher-Yates shuffle
// (from the end) of 0..n-1 drawn from a fresh generator seeded with `seed`, in shuffled order; for
// k >= n, all n indices ascending and no draws at all.
std::vector<std::size_t> sample_feature_subset(std::size_t n, std::size_t k, std::uint64_t seed);

}  // namespace veltrane::sampling
