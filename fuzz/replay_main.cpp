// Runs a fuzz target without a fuzzing engine: over the files named on the command line, or, with
// none, over the built-in seeds and their damaged copies (every prefix, every byte flipped in
// turn). Built with the tests so the targets keep compiling and run under the sanitizer build.
// `--write-seeds DIR` writes the seeds as the starting corpus of a fuzzing run.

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
