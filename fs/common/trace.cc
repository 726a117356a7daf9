// Thread ids for trace lines and printable rendering of raw bytes.
#include "fs/common/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace quor {
namespace fs {

uint64_t GetMyThreadId() {
  static thread_local uint64_t tid = static_cast<uint64_t>(syscall(SYS_gettid));
  return tid;
}

char *DumpPrintableString(const void *src, size_t srcLen, char *dst, size_t dstLen) {
  if (dst == nullptr || dstLen == 0) return dst;
  if (src == nullptr || srcLen == 0) {
    strncpy(dst, "(nil)", dstLen);
    dst[dstLen - 1] = '\0';
    return dst;
  }
  static const char kHex[] = "0123456789abcdef";
  const unsigned char *in = static_cast<const unsigned char *>(src);
  size_t out = 0;
  for (size_t i = 0; i < srcLen; i++) {
    unsigned char c = in[i];
    // Printable ASCII decided by value, not by the host process's locale.
    bool plain = c >= 0x20 && c < 0x7f && c != '\\';
    size_t need = plain ? 1 : 4;
    if (out + need + 1 > dstLen) break;  // the piece and the final zero must fit
    if (plain) {
      dst[out++] = static_cast<char>(c);
    } else {
      dst[out++] = '\\';
      dst[out++] = 'x';
      dst[out++] = kHex[c >> 4];
      dst[out++] = kHex[c & 0xf];
    }
  }
  dst[out] = '\0';
  return dst;
}

}  // namespace fs
}  // namespace quor
