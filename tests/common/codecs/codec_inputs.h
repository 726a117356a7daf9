// Inputs shared by the codec tests: blocks of known character and the
// table of round-trip cases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor {
namespace fs {
namespace testing {

std::vector<uint8_t> Zeros(size_t n);
// Deterministic pseudo-random bytes (incompressible).
std::vector<uint8_t> Random(size_t n, uint32_t seed = 1);
// English-like text with repeats, as found in logs and configuration.
std::vector<uint8_t> Text(size_t n);
// Mixed block: text, a run of zeros, binary counters and some noise.
std::vector<uint8_t> Mixed(size_t n, uint32_t seed = 7);

struct RoundTripCase {
  const char *name;
  std::vector<uint8_t> data;
  bool compressible;  // every codec keeps its compressed form
};
std::vector<RoundTripCase> RoundTripCases();

}  // namespace testing
}  // namespace fs
}  // namespace quor
