/*
 * Converts integers to and from byte sequences by shifting, so the result does not depend on the
 * machine's byte order. The Put functions encode into a small local buffer and then append it to a
 * chunked writer or string, so a value may straddle two chunks.
 */
#include "fs/server/db/coding.h"

namespace quor {
namespace fs {

// Each byte but the last has bit 7 set: 300 becomes 0xAC 0x02. dst needs room for up to 5 bytes.
char* EncodeVarint32(char* dst, uint32_t v) {
  uint8_t* p = reinterpret_cast<uint8_t*>(dst);
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return reinterpret_cast<char*>(p);
}

void PutVarint32(FixedIOVWriter* writer, uint32_t v) {
  char buf[kMaxVarint32Bytes];
  char* end = EncodeVarint32(buf, v);
  writer->CopyIn(buf, static_cast<size_t>(end - buf));
}

// 0xAC 0x02 gives 0x2C | 2 << 7 = 300. The shift limit of 28 stops after five bytes, and *v is
// written only on success.
const char* GetVarint32Ptr(const char* p, const char* limit, uint32_t* v) {
  uint32_t result = 0;
  for (int shift = 0; shift <= 28 && p < limit; shift += 7) {
    uint32_t byte = static_cast<uint8_t>(*p++);
    result |= (byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *v = result;
      return p;
    }
  }
  return nullptr;
}

void EncodeFixed16(char* dst, uint16_t v) {
  dst[0] = static_cast<char>(v & 0xff);
  dst[1] = static_cast<char>(v >> 8);
}

void EncodeFixed32(char* dst, uint32_t v) {
  for (int i = 0; i < 4; i++) dst[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void EncodeFixed64(char* dst, uint64_t v) {
  for (int i = 0; i < 8; i++) dst[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint16_t DecodeFixed16(const char* p) {
  const uint8_t* u = reinterpret_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}

uint32_t DecodeFixed32(const char* p) {
  const uint8_t* u = reinterpret_cast<const uint8_t*>(p);
  // Widened before shifting, as a top byte of 0x80 or more would overflow an int at << 24.
  return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
         static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
}

uint64_t DecodeFixed64(const char* p) {
  return static_cast<uint64_t>(DecodeFixed32(p)) |
         static_cast<uint64_t>(DecodeFixed32(p + 4)) << 32;
}

void PutFixed16(FixedIOVWriter* writer, uint16_t v) {
  char buf[2];
  EncodeFixed16(buf, v);
  writer->CopyIn(buf, sizeof(buf));
}

void PutFixed32(FixedIOVWriter* writer, uint32_t v) {
  char buf[4];
  EncodeFixed32(buf, v);
  writer->CopyIn(buf, sizeof(buf));
}

void PutFixed32(std::string* dst, uint32_t v) {
  char buf[4];
  EncodeFixed32(buf, v);
  dst->append(buf, sizeof(buf));
}

}  // namespace fs
}  // namespace quor
