// Fuzzes the readers of bulk-load spill files: the whole-file reader
// (header, key index, spill map entry, bloom filter, family values of every
// row) and the key index reader on its own. Neither may read outside the
// bytes it is given, whatever the offsets and lengths inside say.
//
// Input: byte 0 even: a spill file; odd: a key index, whose index block
// length is the next 4 bytes (LE). Then u32 G and u32 L (LE): the file is
// the rest with L zero bytes put in at offset G (a spill keeps its family
// data 512 KiB in, so the hole keeps seeds small); L is at most 1 MiB.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fs/server/db/ldb/ldbtablereader.h"
#include "fs/server/db/spillreader.h"

namespace {

uint32_t Load32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void TouchAll(const char *p, size_t n) {
  volatile unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum = sum + static_cast<unsigned char>(p[i]);
  (void)sum;
}

void ReadSpill(const char *file, size_t len) {
  quor::fs::SpillFileReader r;
  if (r.Open(file, len) != 0) return;
  std::string firstKey;
  int rows = 0;
  (void)r.ForEachRow([&](const std::string &key, const quor::fs::SpillFileReader::Values &values) {
    if (rows++ == 0) firstKey = key;
    for (const auto &v : values) TouchAll(v.second.data(), v.second.size());
    return 0;
  });
  quor::fs::SpillFileReader::Values values;
  (void)r.GetRow(firstKey.data(), firstKey.size(), &values);
  (void)r.GetRow("zz", 2, &values);
  (void)r.BloomMayContain(firstKey.data(), firstKey.size());
  // The file's own entry again, given as an import would give it.
  quor::fs::SpillMapEntry given = r.Entry();
  quor::fs::SpillFileReader again;
  (void)again.Open(file, len, &given);
}

void ReadIndex(const char *idx, size_t len, size_t idxLen) {
  quor::fs::LDBTableReader r;
  if (r.Open(idx, len, idxLen) != 0) return;
  std::string firstKey;
  (void)r.ForEach([&](const std::string &key, const char *value, size_t valueLen) {
    if (firstKey.empty()) firstKey = key;
    TouchAll(value, valueLen);
    return 0;
  });
  std::string value;
  (void)r.Get(firstKey.data(), firstKey.size(), &value);
  (void)r.Get("", 0, &value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool index = data[0] & 1;
  ++data;
  --size;
  size_t idxLen = 0;
  if (index) {
    if (size < 4) return 0;
    idxLen = Load32(data);
    data += 4;
    size -= 4;
  }
  if (size < 8) return 0;
  size_t gapAt = Load32(data), gapLen = Load32(data + 4);
  data += 8;
  size -= 8;
  if (gapAt > size) gapAt = size;
  if (gapLen > (1u << 20)) gapLen = 1u << 20;
  // Exactly the file's bytes, so a read past its end shows.
  const size_t len = size + gapLen;
  std::unique_ptr<char[]> file(new char[len ? len : 1]);
  std::memcpy(file.get(), data, gapAt);
  std::memset(file.get() + gapAt, 0, gapLen);
  std::memcpy(file.get() + gapAt + gapLen, data + gapAt, size - gapAt);
  if (index)
    ReadIndex(file.get(), len, idxLen);
  else
    ReadSpill(file.get(), len);
  return 0;
}
