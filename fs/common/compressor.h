// Block codecs of file data: the compression type codes and names, the codec
// interface, the per-thread scratch memory the codecs work in, and the
// dispatch by compression type. Blocks are at most CompressChunkSize bytes.
#pragma once

#include <sys/uio.h>

#include <lz4.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quor {
namespace fs {

constexpr int CompressChunkSize = 8192;

// Compression type codes (one byte on the wire and in attributes).
struct CompressionType {
  enum : uint8_t { OLD_LZF = 0, LZF = 1, LZ4 = 2, ZLIB = 3, MaxVal = 3, OFF = 31 };

  // Codes compare as unsigned numbers with 0 read as 1 (old LZF data is LZF).
  static bool Equal(uint8_t a, uint8_t b) { return Norm(a) == Norm(b); }
  static bool LessThanEqual(uint8_t a, uint8_t b) { return Norm(a) <= Norm(b); }
  static bool GreaterThanEqual(uint8_t a, uint8_t b) { return Norm(a) >= Norm(b); }
  static bool GreaterThan(uint8_t a, uint8_t b) { return Norm(a) > Norm(b); }

 private:
  static unsigned Norm(uint8_t c) { return c == OLD_LZF ? 1u : c; }
};

// "default", "lzf", "lz4", "zlib", "unknown".
extern const char *const CompressionNames[5];
// Name of a code; "unknown" for every code above 3 (OFF included).
const char *CompressionName(uint8_t type);

// Largest compressed size worth keeping for an input of `inLen` bytes: a
// block must save at least an eighth (7168 for a full 8 KiB block).
inline unsigned int CompressThreshold(unsigned int inLen) { return inLen - inLen / 8; }

// The arena one zlib stream allocates from (a bump allocator).
struct MemInfo {
  uint8_t *scratch_;
  uint8_t *curr_;
  int numAllocs_;
  int numFrees_;
  int len_;
  int left_;
};

constexpr int kZlibArenaSize = 71680;
constexpr int kZlibIoBufSize = 9216;
constexpr int kLz4IoBufSize = 16384;
constexpr int kLzfHashSize = 8192;

struct LZ4ScratchMem {
  // Compressor state; its size comes from the library's own type so that a
  // library with a larger state still fits (checked against
  // LZ4_sizeofState() at run time).
  alignas(16) uint8_t scratch[sizeof(LZ4_stream_t)];
  uint8_t ioBuf[kLz4IoBufSize];  // compressed output, or gathered input
};

struct ZLIBScratchMem {
  MemInfo mi;
  alignas(16) uint8_t scratch[kZlibArenaSize];
  uint8_t ioBuf[kZlibIoBufSize];  // compressed output, or gathered input
};

// The scratch memory of one thread: whatever the codecs need for one block,
// so that no block allocates. Nothing in it survives from block to block.
union alignas(16) CompressorScratchMem {
  uint16_t lzfHash[kLzfHashSize];
  LZ4ScratchMem lz4;
  ZLIBScratchMem zlib;
};

// Abstract block codec. Implementations hold no state and are safe from any
// number of threads, each with its own scratch memory.
class BaseCompressor {
 public:
  // Compresses `inLen` bytes into the output vectors. 0 with *retLen and
  // *crc (the checksum of the compressed bytes at grid position 0) set; a
  // negative code when the block is not worth compressing or does not fit
  // (-7) or the codec failed. retLen and crc may be null.
  virtual int Compress(const uint8_t *inBuf, unsigned int inLen, iovec *ovec, int nvec,
                       uint16_t *retLen, uint32_t *crc, CompressorScratchMem *scratch) = 0;
  // Decompresses the input vectors into outBuf, expecting `outLen` bytes.
  // outBuf must have room for CompressChunkSize bytes; nothing is written
  // past that. `outLen` on success, an error code otherwise.
  virtual int Decompress(const iovec *ivec, int nvec, uint8_t *outBuf, int outLen,
                         CompressorScratchMem *scratch) = 0;

 protected:
  // The codecs are static objects, never deleted through this interface.
  ~BaseCompressor() = default;
};

// Dispatch by compression type: 0 and 1 LZF, 2 LZ4, 3 zlib, else -22 with
// no work. A null `scratch` uses the calling thread's scratch memory; when
// that cannot be allocated the result is -12.
class Compressor {
 public:
  static int Compress(uint32_t type, const uint8_t *inBuf, unsigned int inLen, iovec *ovec,
                      int nvec, uint16_t *retLen, uint32_t *crc,
                      CompressorScratchMem *scratch);
  // Refuses an empty first input vector with -22.
  static int Decompress(uint32_t type, const iovec *ivec, int nvec, uint8_t *outBuf,
                        int outLen, CompressorScratchMem *scratch);
  // The codec of a type, or null for an unknown one. The codec belongs to
  // the library and lives for the process.
  static BaseCompressor *ForType(uint32_t type);
};

// The calling thread's scratch memory, made on first use and freed when the
// thread ends. Null only when memory is exhausted.
CompressorScratchMem *CreateCompressScratchMem();

// Successful zlib compressions and decompressions of the process
// (statistics; relaxed increments).
extern std::atomic<uint64_t> zlibDeflateCount;
extern std::atomic<uint64_t> zlibInflateCount;

// Copies `len` bytes into the vectors in order. False, with nothing
// written, when the vectors hold fewer than `len` bytes.
bool CopyToIovec(const uint8_t *src, unsigned int len, iovec *ovec, int nvec);
// Gathers the input vectors, in order, into `buf`, at most `limit` bytes;
// returns the number of bytes gathered. For codecs whose library wants
// flat input.
unsigned int GatherIovec(const iovec *ivec, int nvec, uint8_t *buf, unsigned int limit);

}  // namespace fs
}  // namespace quor
