/*
 * Builds the input blocks for the codec tests, from all zeros through word text to noise. Each
 * generator depends only on its size and seed, so a failing block can be made again exactly. The
 * mixed block is cut from the text and noise generators, and the case table pairs blocks with
 * whether they are expected to shrink.
 */
#include "codec_inputs.h"

#include <cstring>

namespace quor {
namespace fs {
namespace testing {

std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// A xorshift generator, which would stay at zero forever if its state were zero. The seed changes
// only the low 32 bits of the constant, so no seed can produce that state.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = 0x9e3779b97f4a7c15ull ^ seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v[i] = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

std::vector<uint8_t> Text(size_t n) {
  static const char *const kWords[] = {
      "the ", "container ", "volume ", "server ", "replica ", "of ", "is ", "written ",
      "to ", "read ", "from ", "block ", "chunk ", "cluster ", "node ", "and ", "\n",
      "2026-12-26 09:22:16,1234 INFO fileclient: ", "path=/user/alice/data/part-0001 "};
  std::vector<uint8_t> v;
  v.reserve(n);
  uint32_t x = 12345;
  while (v.size() < n) {
    x = x * 1103515245u + 12345u;
    // The word is picked from the upper bits, as the low bits of such a generator repeat after
    // short periods.
    const char *w = kWords[(x >> 16) % (sizeof(kWords) / sizeof(kWords[0]))];
    // The last word is cut off so that the block has exactly n bytes.
    for (const char *p = w; *p != '\0' && v.size() < n; ++p) v.push_back(static_cast<uint8_t>(*p));
  }
  return v;
}

// A full round is 900 bytes of text, 300 zeros, 64 counters of 4 bytes and 200 of noise, 1656 in
// all, so 8192 bytes hold four rounds and part of a fifth. Text, noise and counter carry on from
// round to round.
std::vector<uint8_t> Mixed(size_t n, uint32_t seed) {
  std::vector<uint8_t> v;
  v.reserve(n);
  std::vector<uint8_t> text = Text(n);
  std::vector<uint8_t> noise = Random(n, seed);
  size_t t = 0, r = 0;
  uint32_t counter = seed;
  while (v.size() < n) {
    for (int i = 0; i < 900 && v.size() < n; ++i) v.push_back(text[t++ % n]);
    for (int i = 0; i < 300 && v.size() < n; ++i) v.push_back(0);
    // A counter is written whole, low byte first, or not at all; up to three bytes left at the end
    // are filled by the loops around it.
    for (int i = 0; i < 64 && v.size() + 4 <= n; ++i, ++counter) {
      for (int b = 0; b < 4; ++b) v.push_back(static_cast<uint8_t>(counter >> (8 * b)));
    }
    for (int i = 0; i < 200 && v.size() < n; ++i) v.push_back(noise[r++ % n]);
  }
  return v;
}

std::vector<RoundTripCase> RoundTripCases() {
  return {
      {"zeros8192", Zeros(8192), true},
      {"random8192", Random(8192), false},
      {"text8192", Text(8192), true},
      {"mixed8192", Mixed(8192), true},
      {"one_byte", std::vector<uint8_t>{0x41}, false},
      {"text8191", Text(8191), true},
      {"zeros8191", Zeros(8191), true},
      {"random100", Random(100, 3), false},
  };
}

}  // namespace testing
}  // namespace fs
}  // namespace quor
