// Inputs shared by the codec tests: blocks of known character and the
// table of round-trip cases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quor {
namespace fs {

class BaseCompressor;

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

// A block of k noise bytes then zeros, whose compressed size grows with k.
std::vector<uint8_t> NoiseThenZeros(size_t k);

// Looks, for k in [from, to), for blocks that `raw` (the library's own call)
// compresses to exactly 7168 and to 7169 bytes, and expects the codec to keep
// the first with the library's very bytes and checksum and refuse the second
// with -7.
void ExpectKeepsUpToSevenEighths(
    BaseCompressor &codec, size_t from, size_t to,
    const std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> &raw);

}  // namespace testing
}  // namespace fs
}  // namespace quor
