// Runs a fuzz target without a fuzzing engine: over the files named on the command line, or, with
// none, over the built-in seeds and their damaged copies (every prefix, every byte flipped in
// turn). Built with the tests so the targets keep compiling and run under the sanitizer build.
// `--write-seeds DIR` writes the seeds as the starting corpus of a fuzzing run. `--mutate N` runs N
// inputs made from the seeds by random edits (byte changes, deletions, duplications, splices of
// another seed), from a fixed generator seed, so a failing run repeats.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "seed_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::vector<std::uint8_t>& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

// xorshift64*: enough for choosing edits.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

// Bytes that change how a JSON text or CBOR item reads.
constexpr std::uint8_t kInteresting[] = {0x00, 0xFF, '0', '9', '-', '[', ']', '{', '}', '"', ',', ':', 'n',
                                         0x18, 0x19, 0x1B, 0x40, 0x5F, 0x60, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC1,
                                         0xF6, 0xF9, 0xFB, 0xFF};

std::vector<std::uint8_t> mutated(const std::vector<std::vector<std::uint8_t>>& seeds, Random& random) {
  std::vector<std::uint8_t> input = seeds[random.below(seeds.size())];
  const std::size_t edits = 1 + random.below(4);
  for (std::size_t e = 0; e < edits && !input.empty(); ++e) {
    const std::size_t at = random.below(input.size());
    const auto offset = static_cast<std::ptrdiff_t>(at);
    switch (random.below(5)) {
      case 0:
        input[at] = static_cast<std::uint8_t>(random.next());
        break;
      case 1:
        input[at] = kInteresting[random.below(std::size(kInteresting))];
        break;
      case 2: {
        const std::size_t length = 1 + random.below(std::min<std::size_t>(64, input.size() - at));
        input.erase(input.begin() + offset, input.begin() + offset + static_cast<std::ptrdiff_t>(length));
        break;
      }
      case 3: {
        const std::size_t length = 1 + random.below(std::min<std::size_t>(256, input.size() - at));
        const std::vector<std::uint8_t> chunk(input.begin() + offset, input.begin() + offset + static_cast<std::ptrdiff_t>(length));
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(random.below(input.size())), chunk.begin(), chunk.end());
        break;
      }
      default: {
        const std::vector<std::uint8_t>& other = seeds[random.below(seeds.size())];
        const std::size_t from = random.below(other.size());
        const std::size_t length = random.below(std::min<std::size_t>(512, other.size() - from) + 1);
        input.insert(input.begin() + offset, other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + length));
        break;
      }
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t runs = 0;
  if (argc == 3 && std::string(argv[1]) == "--write-seeds") {
    std::filesystem::create_directories(argv[2]);
    std::size_t n = 0;
    for (const std::vector<std::uint8_t>& seed : veltrane::fuzz::seed_inputs()) {
      std::ofstream file(std::filesystem::path(argv[2]) / ("seed_" + std::to_string(n++)), std::ios::binary);
      file.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    std::cout << n << " seeds\n";
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--mutate") {
    const std::vector<std::vector<std::uint8_t>> seeds = veltrane::fuzz::seed_inputs();
    const std::size_t count = std::stoull(argv[2]);
    Random random;
    for (; runs < count && !seeds.empty(); ++runs) run(mutated(seeds, random));
    std::cout << runs << " mutated inputs\n";
    return 0;
  }
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream file(argv[i], std::ios::binary);
      const std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      run(input);
      ++runs;
    }
  } else {
    for (const std::vector<std::uint8_t>& seed : veltrane::fuzz::seed_inputs()) {
      run(seed);
      ++runs;
      for (std::size_t n = 0; n < seed.size(); ++n) {
        run(std::vector<std::uint8_t>(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n)));
        std::vector<std::uint8_t> flipped = seed;
        flipped[n] ^= static_cast<std::uint8_t>(0x55 + n);
        run(flipped);
        runs += 2;
      }
    }
  }
  std::cout << runs << " inputs\n";
  return 0;
}
