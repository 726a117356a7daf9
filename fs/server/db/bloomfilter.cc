/*
 * Sets and tests key bits in a borrowed buffer. Add and MayContain derive the same probe positions
 * from two hashes, so an added key is always found, while other keys may match by chance. Init
 * must come first, and a filter must be read with the length and bitsPerKey it was built with.
 */
#include "fs/server/db/bloomfilter.h"

#include <cstring>

#include "fs/server/db/coding.h"

namespace quor {
namespace fs {

uint64_t MurmurHash64A(const void* key, size_t len, uint64_t seed) {
  const uint64_t m = 0xc6a4a7935bd1e995ull;
  const int r = 47;
  const char* p = static_cast<const char*>(key);
  uint64_t h = seed ^ (static_cast<uint64_t>(len) * m);
  for (size_t n = len / 8; n > 0; n--, p += 8) {
    uint64_t k = DecodeFixed64(p);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const uint8_t* tail = reinterpret_cast<const uint8_t*>(p);
  // Takes the 1 to 7 bytes left after the whole blocks: with 3 left, entry is at case 3 and falls
  // through to the multiply in case 1. A length divisible by 8 skips it all.
  switch (len & 7) {
    case 7: h ^= static_cast<uint64_t>(tail[6]) << 48; [[fallthrough]];
    case 6: h ^= static_cast<uint64_t>(tail[5]) << 40; [[fallthrough]];
    case 5: h ^= static_cast<uint64_t>(tail[4]) << 32; [[fallthrough]];
    case 4: h ^= static_cast<uint64_t>(tail[3]) << 24; [[fallthrough]];
    case 3: h ^= static_cast<uint64_t>(tail[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint64_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
      h ^= static_cast<uint64_t>(tail[0]);
      h *= m;
      break;
    default: break;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

// 10 bits per key give 6.9, cut to 6 probes; 1 bit gives 0, raised to 1.
int BloomFilter::ProbesFor(uint32_t bitsPerKey) {
  int k = static_cast<int>(bitsPerKey * 0.69);
  if (k < 1) k = 1;
  if (k > kMaxProbes) k = kMaxProbes;
  return k;
}

// Pass clear as false to query an existing filter, as its bits must survive.
void BloomFilter::Init(uint8_t* buf, size_t bufLen, uint32_t bitsPerKey, bool clear) {
  buf_ = buf;
  bufLen_ = bufLen;
  bitsPerKey_ = bitsPerKey;
  k_ = ProbesFor(bitsPerKey);
  if (clear && bufLen > 0) std::memset(buf, 0, bufLen);
}

namespace {

void Hashes(const char* key, size_t len, uint64_t* h1, uint64_t* h2) {
  *h1 = MurmurHash64A(key, len, kBloomSeed);
  char b[8];
  EncodeFixed64(b, *h1);
  *h2 = MurmurHash64A(b, sizeof(b), kBloomSeed);
}

}  // namespace

void BloomFilter::Add(const char* key, size_t len) {
  if (bufLen_ == 0) return;
  uint64_t h1, h2;
  Hashes(key, len, &h1, &h2);
  const uint64_t bits = 8 * static_cast<uint64_t>(bufLen_);
  for (int i = 0; i < k_; i++) {
    // The sum may wrap at 64 bits, harmlessly, since MayContain wraps alike. Position 13 is bit 5
    // of byte 1.
    uint64_t pos = (h1 + static_cast<uint64_t>(i) * h2) % bits;
    buf_[pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
  }
}

bool BloomFilter::MayContain(const char* key, size_t len) const {
  // With no bits to consult, absence cannot be shown, so the answer must be true.
  if (bufLen_ == 0) return true;
  uint64_t h1, h2;
  Hashes(key, len, &h1, &h2);
  const uint64_t bits = 8 * static_cast<uint64_t>(bufLen_);
  for (int i = 0; i < k_; i++) {
    uint64_t pos = (h1 + static_cast<uint64_t>(i) * h2) % bits;
    if ((buf_[pos / 8] & (1u << (pos % 8))) == 0) return false;
  }
  return true;
}

}  // namespace fs
}  // namespace quor
