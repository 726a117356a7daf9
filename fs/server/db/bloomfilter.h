// Bloom filter over spill row keys: k probes per key from two 64-bit
// MurmurHash64A values (h1 of the key, h2 of h1's 8 little-endian bytes, both
// with seed 0xdeadf00d), probe i at (h1 + i*h2) mod (8 * length), bits
// counted from the least significant bit of each byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {
namespace fs {

constexpr uint64_t kBloomSeed = 0xdeadf00d;

// 64-bit MurmurHash2 (MurmurHash64A) of len bytes, blocks read little-endian.
uint64_t MurmurHash64A(const void* key, size_t len, uint64_t seed);

// Borrows its buffer. Not thread-safe for Add; MayContain may run
// concurrently with other readers.
class BloomFilter {
 public:
  static constexpr int kMaxProbes = 30;

  BloomFilter() = default;
  // Uses buf[0, bufLen) as the filter (zeroed when clear is set); k is
  // bitsPerKey × 0.69, at least 1 and at most 30.
  void Init(uint8_t* buf, size_t bufLen, uint32_t bitsPerKey, bool clear);
  void Add(const char* key, size_t len);
  bool MayContain(const char* key, size_t len) const;

  static int ProbesFor(uint32_t bitsPerKey);
  int NumProbes() const { return k_; }

 private:
  uint8_t* buf_ = nullptr;
  size_t bufLen_ = 0;
  uint32_t bitsPerKey_ = 0;
  int k_ = 1;
};

}  // namespace fs
}  // namespace quor
