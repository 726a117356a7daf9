// Fuzzes the offline trace decoder with an arbitrary saved buffer, offsets
// and format table: it reads files, so each input is written to two temporary
// files first. The decoder must never read outside what it loaded, whatever
// the entries, links and format texts say.
//
// Input: u32 current, u32 prev, u32 lastEntry, u16 table length N (all
// little-endian), N bytes of format table, then the raw buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/common/gtracedecode.h"
#include "fuzz/scratchdir.h"

namespace {

template <typename T>
T Load(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof(v));  // x86-64 is little-endian
  return v;
}

// One temporary file per kind, made once and rewritten for every input.
struct Scratch {
  Scratch() {
    char dirTemplate[] = "/tmp/fuzz_gtracedecode.XXXXXX";
    const char *d = mkdtemp(dirTemplate);
    if (d == nullptr) std::abort();
    dir = d;
    quor::fuzz::RemoveAtExit(dir);
    raw = dir + "/raw";
    fmt = dir + "/fmt";
  }
  std::string dir, raw, fmt;
};

bool WriteAll(const std::string &path, const uint8_t *data, size_t n) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = n == 0 || std::fwrite(data, 1, n, f) == n;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Scratch scratch;
  static FILE *sink = std::fopen("/dev/null", "w");
  if (sink == nullptr || size < 14) return 0;
  const uint32_t current = Load<uint32_t>(data);
  const uint32_t prev = Load<uint32_t>(data + 4);
  const uint32_t lastEntry = Load<uint32_t>(data + 8);
  size_t tableLen = Load<uint16_t>(data + 12);
  data += 14;
  size -= 14;
  if (tableLen > size) tableLen = size;
  const uint8_t *table = data;
  const uint8_t *raw = data + tableLen;
  const size_t rawLen = size - tableLen;
  uint32_t lines = 1;
  for (size_t i = 0; i < tableLen; i++) lines += table[i] == '\n' ? 1 : 0;
  if (!WriteAll(scratch.fmt, table, tableLen) || !WriteAll(scratch.raw, raw, rawLen)) return 0;

  quor::fs::GTraceDecoder decoder(sink);
  // Small offsets are the interesting ones: bring them near the buffer.
  const uint32_t span = static_cast<uint32_t>(rawLen) + 64;
  if (decoder.SetBuffer(scratch.raw.c_str(), static_cast<uint32_t>(rawLen), current % span, 0,
                        prev % span, lastEntry % span) == 0) {
    decoder.Dump(scratch.fmt.c_str(), lines);
    decoder.Dump(scratch.fmt.c_str(), lines + 1);  // one line more than the file holds
  }
  return 0;
}
