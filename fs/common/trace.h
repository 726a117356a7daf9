// Small helpers that trace call sites share: the calling thread's kernel id
// (the caller id of the client's trace lines) and rendering of raw bytes, such
// as table keys, as printable text for a trace message.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {
namespace fs {

// The calling thread's kernel thread id (gettid), cached per thread.
// Thread-safe; never fails.
uint64_t GetMyThreadId();

// Renders `srcLen` bytes at `src` into `dst` (room `dstLen`): printable bytes
// other than a backslash as they are, every other byte as "\x" and two
// lower-case hex digits. A null or empty source gives "(nil)". Stops before
// the first piece that would not fit with the terminating zero; the result is
// always terminated when dstLen > 0. Returns `dst`.
char *DumpPrintableString(const void *src, size_t srcLen, char *dst, size_t dstLen);

}  // namespace fs
}  // namespace quor
