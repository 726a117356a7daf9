#include "fs/common/lzf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"
#include "fs/common/xorcrc.h"

namespace quor {
namespace fs {

LZF lzfCompressor;

namespace {

constexpr uint32_t kMaxLit = 32;
constexpr uint32_t kMaxOff = 8192;
constexpr uint32_t kMaxRef = 264;  // (7 + 255) + 2

// Output spread over at most two vectors, addressed by stream position. A
// literal run's control byte is reserved first and written once its run is
// complete; every byte of [0, pos) is written once, so the checksum is taken
// over the finished output, a word at a time.
struct LzfOut {
  uint8_t *v0;
  uint32_t l0;
  uint8_t *v1;
  uint32_t total;
  uint32_t pos = 0;

  uint8_t &At(uint32_t i) { return i < l0 ? v0[i] : v1[i - l0]; }
  bool Put(uint8_t b) {
    if (pos >= total) return false;
    At(pos) = b;
    ++pos;
    return true;
  }
  bool PutAt(uint32_t i, uint8_t b) {
    if (i >= total) return false;
    At(i) = b;
    return true;
  }
  // The checksum of the output: the second vector continues the grid where
  // the first one ends.
  uint32_t Crc() const {
    const uint32_t first = pos < l0 ? pos : l0;
    uint32_t crc = XorCrc32::ComputeAt(v0, first, 0);
    if (pos > l0) crc ^= XorCrc32::ComputeAt(v1, pos - l0, l0);
    return crc;
  }
};

inline uint32_t Slot(const uint8_t *p) {
  uint32_t h = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
  return ((h >> 11) - h) & (kLzfHashSize - 1);
}

// Input of one or two vectors, addressed by stream position.
struct LzfIn {
  const uint8_t *v0;
  uint32_t l0;
  const uint8_t *v1;
  uint32_t total;

  uint8_t At(uint32_t i) const { return i < l0 ? v0[i] : v1[i - l0]; }
  void Copy(uint32_t from, uint32_t n, uint8_t *dst) const {
    if (from < l0) {
      uint32_t k = l0 - from < n ? l0 - from : n;
      std::memcpy(dst, v0 + from, k);
      dst += k;
      from += k;
      n -= k;
    }
    if (n > 0) std::memcpy(dst, v1 + (from - l0), n);
  }
};

struct OneVec {
  const uint8_t *v0;
  uint8_t At(uint32_t i) const { return v0[i]; }
  void Copy(uint32_t from, uint32_t n, uint8_t *dst) const { std::memcpy(dst, v0 + from, n); }
};

// Decodes `total` input bytes into out, producing at most `limit` bytes.
// The number of bytes produced, or -1 for a malformed stream.
template <typename In>
int64_t DecodeStream(const In &in, uint32_t total, uint8_t *outBuf, uint32_t limit) {
  uint32_t ip = 0;
  uint32_t op = 0;
  while (ip < total) {
    uint32_t c = in.At(ip++);
    if (c < 32) {
      uint32_t n = c + 1;
      if (n > total - ip) return -1;  // input ends inside the run
      if (op + n > limit) break;
      in.Copy(ip, n, outBuf + op);
      ip += n;
      op += n;
    } else {
      uint32_t len = c >> 5;
      if (len == 7) {
        if (ip >= total) return -1;
        len += in.At(ip++);
      }
      if (ip >= total) return -1;
      uint32_t dist = ((c & 31) << 8) + in.At(ip++) + 1;
      len += 2;
      if (dist > op) return -1;  // reference before the start of the output
      if (op + len > limit) break;
      uint8_t *dst = outBuf + op;
      const uint8_t *src = dst - dist;
      if (dist >= len) {
        std::memcpy(dst, src, len);
      } else {
        for (uint32_t i = 0; i < len; ++i) dst[i] = src[i];  // repeats the pattern
      }
      op += len;
    }
  }
  return op;
}

}  // namespace

int LZF::Compress(const uint8_t *inBuf, unsigned int inLen, iovec *ovec, int nvec,
                  uint16_t *retLen, uint32_t *crc, CompressorScratchMem *scratch) {
  if (inBuf == nullptr || inLen == 0 || inLen > 65536 || ovec == nullptr || nvec < 1 ||
      ovec[0].iov_base == nullptr || ovec[0].iov_len == 0 || scratch == nullptr) {
    return -E2BIG;
  }
  // Anything longer than the threshold is not kept, so never write past it.
  uint32_t limit = CompressThreshold(inLen);
  LzfOut out;
  out.v0 = static_cast<uint8_t *>(ovec[0].iov_base);
  out.l0 = ovec[0].iov_len < limit ? static_cast<uint32_t>(ovec[0].iov_len) : limit;
  out.v1 = nullptr;
  uint32_t l1 = 0;
  if (nvec > 1 && ovec[1].iov_base != nullptr) {
    out.v1 = static_cast<uint8_t *>(ovec[1].iov_base);
    uint32_t rest = limit - out.l0;
    l1 = ovec[1].iov_len < rest ? static_cast<uint32_t>(ovec[1].iov_len) : rest;
  }
  out.total = out.l0 + l1;

  uint16_t *htab = scratch->lzfHash;
  std::memset(htab, 0, sizeof(scratch->lzfHash));
  const uint8_t *in = inBuf;
  uint32_t ip = 0;
  uint32_t ctrl = out.pos++;
  uint32_t lit = 0;

  while (ip < inLen) {
    if (inLen - ip >= 5) {
      uint32_t slot = Slot(in + ip);
      uint32_t ref = htab[slot];
      htab[slot] = static_cast<uint16_t>(ip);
      if (ref < ip && ip - ref <= kMaxOff && in[ref] == in[ip] && in[ref + 1] == in[ip + 1] &&
          in[ref + 2] == in[ip + 2]) {
        uint32_t maxLen = inLen - ip - 2;
        if (maxLen > kMaxRef) maxLen = kMaxRef;
        uint32_t len = 3;
        while (len < maxLen && in[ref + len] == in[ip + len]) ++len;
        if (lit > 0) {
          if (!out.PutAt(ctrl, static_cast<uint8_t>(lit - 1))) return -E2BIG;
        } else {
          --out.pos;  // the reserved control byte is not needed
        }
        uint32_t off = ip - ref - 1;
        uint32_t l = len - 2;
        bool ok;
        if (l < 7) {
          ok = out.Put(static_cast<uint8_t>((l << 5) | (off >> 8)));
        } else {
          ok = out.Put(static_cast<uint8_t>((7u << 5) | (off >> 8))) &&
               out.Put(static_cast<uint8_t>(l - 7));
        }
        if (!ok || !out.Put(static_cast<uint8_t>(off & 0xff))) return -E2BIG;
        ip += len;
        if (ip + 1 < inLen) htab[Slot(in + ip - 1)] = static_cast<uint16_t>(ip - 1);
        ctrl = out.pos++;
        lit = 0;
        continue;
      }
    }
    if (!out.Put(in[ip++])) return -E2BIG;
    if (++lit == kMaxLit) {
      if (!out.PutAt(ctrl, static_cast<uint8_t>(kMaxLit - 1))) return -E2BIG;
      ctrl = out.pos++;
      lit = 0;
    }
  }
  if (lit > 0) {
    if (!out.PutAt(ctrl, static_cast<uint8_t>(lit - 1))) return -E2BIG;
  } else {
    --out.pos;
  }
  if (retLen != nullptr) *retLen = static_cast<uint16_t>(out.pos);
  if (crc != nullptr) *crc = out.Crc();
  return 0;
}

int LZF::Decompress(const iovec *ivec, int nvec, uint8_t *outBuf, int outLen,
                    CompressorScratchMem * /*scratch*/) {
  if (ivec == nullptr || nvec < 1 || nvec > 2 || outBuf == nullptr || outLen < 1) return -E2BIG;
  const size_t len0 = ivec[0].iov_len;
  const size_t len1 = nvec > 1 ? ivec[1].iov_len : 0;
  // A compressed block is always shorter than a block.
  const size_t kMaxIn = CompressChunkSize;
  if (len0 >= kMaxIn || len1 >= kMaxIn || len0 + len1 == 0 || len0 + len1 >= kMaxIn) {
    return -E2BIG;
  }
  LzfIn in;
  in.v0 = static_cast<const uint8_t *>(ivec[0].iov_base);
  in.l0 = static_cast<uint32_t>(len0);
  in.v1 = nvec > 1 ? static_cast<const uint8_t *>(ivec[1].iov_base) : nullptr;
  in.total = static_cast<uint32_t>(len0 + len1);
  if ((len0 > 0 && in.v0 == nullptr) || (len1 > 0 && in.v1 == nullptr)) return -E2BIG;

  // Room for the caller's length plus one maximal token, never above a block.
  long long lim = static_cast<long long>(outLen) + kMaxRef;
  const uint32_t limit = static_cast<uint32_t>(lim < CompressChunkSize ? lim : CompressChunkSize);

  // Most blocks arrive in one vector; that case reads straight from it.
  int64_t op = in.l0 == in.total ? DecodeStream(OneVec{in.v0}, in.total, outBuf, limit)
                                 : DecodeStream(in, in.total, outBuf, limit);
  if (op < 0) return -E2BIG;
  if (op >= outLen) return outLen;
  if (op == 0) return -E2BIG;
  // A short block comes from a peer or a file: debugging only, never the
  // host program's output.
  GTRACE_DEBUG(FS_COMMON_LZF_CC, Module::FSCommon, "inflate EBADE: ret:%d outLen:%d", static_cast<int>(op), outLen);
  return -EBADE;
}

}  // namespace fs
}  // namespace quor
