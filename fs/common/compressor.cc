/*
 * Selects a block codec by compression type and supplies the memory it works in. Compressor looks
 * up a static codec object, takes the calling thread's scratch memory if the caller passed none,
 * and forwards the call. The scratch memory hangs on a pthread key created once per process, whose
 * destructor frees it at thread end. Two helpers move bytes between flat buffers and I/O vectors.
 */
#include "fs/common/compressor.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"
#include "fs/common/lz4compressor.h"
#include "fs/common/lzf.h"
#include "fs/common/zlibcompressor.h"

namespace quor {
namespace fs {

const char *const CompressionNames[5] = {"default", "lzf", "lz4", "zlib", "unknown"};

// Codes 0 to 3 index the table directly; a code such as 31 (OFF) would run past its end and gets
// the last name instead.
const char *CompressionName(uint8_t type) {
  return type <= CompressionType::MaxVal ? CompressionNames[type] : CompressionNames[4];
}

std::atomic<uint64_t> zlibDeflateCount{0};
std::atomic<uint64_t> zlibInflateCount{0};

namespace {

pthread_key_t scratchKey;
pthread_once_t scratchOnce = PTHREAD_ONCE_INIT;
// Written only inside pthread_once, so a thread that has returned from that call reads the final
// value without a lock.
bool scratchKeyMade = false;

void FreeScratch(void *mem) { delete static_cast<CompressorScratchMem *>(mem); }

void CreateScratchKey() { scratchKeyMade = pthread_key_create(&scratchKey, FreeScratch) == 0; }

}  // namespace

CompressorScratchMem *CreateCompressScratchMem() {
  pthread_once(&scratchOnce, CreateScratchKey);
  if (scratchKeyMade) {
    void *mem = pthread_getspecific(scratchKey);
    if (mem != nullptr) return static_cast<CompressorScratchMem *>(mem);
  }
  // Default-initialised, so the bytes hold no defined values; a codec must set up whatever state
  // it reads.
  auto *mem = new (std::nothrow) CompressorScratchMem;
  if (mem == nullptr) return nullptr;
  int rc = scratchKeyMade ? pthread_setspecific(scratchKey, mem) : EAGAIN;
  if (rc != 0) {
    // Without the key the memory cannot be freed at thread end; this call
    // still gets it.
    GTRACE_ERROR(FS_COMMON_COMPRESSION_CC, Module::FSCommon, "pthread_setspecific failed %d, errno %d. Leaking memory", rc,
                 errno);
  }
  return mem;
}

BaseCompressor *Compressor::ForType(uint32_t type) {
  switch (type) {
    case CompressionType::OLD_LZF:
    case CompressionType::LZF:
      return &lzfCompressor;
    case CompressionType::LZ4:
      return &lz4Compressor;
    case CompressionType::ZLIB:
      return &zlibCompressor;
    default:
      return nullptr;
  }
}

int Compressor::Compress(uint32_t type, const uint8_t *inBuf, unsigned int inLen, iovec *ovec,
                         int nvec, uint16_t *retLen, uint32_t *crc,
                         CompressorScratchMem *scratch) {
  BaseCompressor *codec = ForType(type);
  // The type is checked before the scratch memory is fetched, so an unknown type costs no
  // allocation.
  if (codec == nullptr) return -EINVAL;
  if (scratch == nullptr && (scratch = CreateCompressScratchMem()) == nullptr) return -ENOMEM;
  return codec->Compress(inBuf, inLen, ovec, nvec, retLen, crc, scratch);
}

int Compressor::Decompress(uint32_t type, const iovec *ivec, int nvec, uint8_t *outBuf,
                           int outLen, CompressorScratchMem *scratch) {
  BaseCompressor *codec = ForType(type);
  if (codec == nullptr) return -EINVAL;
  if (ivec == nullptr || nvec < 1 || ivec[0].iov_len == 0) return -EINVAL;
  if (scratch == nullptr && (scratch = CreateCompressScratchMem()) == nullptr) return -ENOMEM;
  return codec->Decompress(ivec, nvec, outBuf, outLen, scratch);
}

bool CopyToIovec(const uint8_t *src, unsigned int len, iovec *ovec, int nvec) {
  size_t room = 0;
  // The room is added up before the first byte is copied, which is what lets a failure leave the
  // vectors untouched. It also means the copy loop needs no check against nvec: it runs out of
  // bytes before it runs out of vectors.
  for (int i = 0; i < nvec && room < len; ++i) room += ovec[i].iov_len;
  if (room < len) return false;
  for (int i = 0; len > 0; ++i) {
    size_t n = ovec[i].iov_len < len ? ovec[i].iov_len : len;
    // Skips empty vectors, whose base may be null. Ten bytes into vectors of 4, 0 and 8 are copied
    // as 4 and then 6.
    if (n == 0) continue;
    std::memcpy(ovec[i].iov_base, src, n);
    src += n;
    len -= static_cast<unsigned int>(n);
  }
  return true;
}

unsigned int GatherIovec(const iovec *ivec, int nvec, uint8_t *buf, unsigned int limit) {
  unsigned int got = 0;
  for (int i = 0; i < nvec && got < limit; ++i) {
    size_t n = ivec[i].iov_len;
    // Clamped while still a size_t, so a very long vector is not truncated by the later cast. With
    // a limit of 10, vectors of 6 and 8 bytes give 6 and then 4; a result equal to the limit does
    // not tell whether input was left over.
    if (n > limit - got) n = limit - got;
    if (n == 0) continue;
    std::memcpy(buf + got, ivec[i].iov_base, n);
    got += static_cast<unsigned int>(n);
  }
  return got;
}

}  // namespace fs
}  // namespace quor
