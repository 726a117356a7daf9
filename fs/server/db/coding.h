// Integer codings of the spill file streams: varint32 (7 bits a byte, least
// significant group first) and little-endian fixed-width integers, into flat
// buffers, byte strings and chunked writers.
#pragma once

#include <cstdint>
#include <string>

#include "fs/server/db/fixediovwriter.h"

namespace quor {
namespace fs {

constexpr int kMaxVarint32Bytes = 5;

// Writes v as 1 to 5 bytes; returns the position after the last one.
char* EncodeVarint32(char* dst, uint32_t v);
void PutVarint32(FixedIOVWriter* writer, uint32_t v);
// Reads a varint32 from [p, limit); returns the position after it, or null
// when it runs past limit or a fifth byte still has bit 7 set.
const char* GetVarint32Ptr(const char* p, const char* limit, uint32_t* v);

void EncodeFixed16(char* dst, uint16_t v);
void EncodeFixed32(char* dst, uint32_t v);
void EncodeFixed64(char* dst, uint64_t v);
uint16_t DecodeFixed16(const char* p);
uint32_t DecodeFixed32(const char* p);
uint64_t DecodeFixed64(const char* p);

void PutFixed16(FixedIOVWriter* writer, uint16_t v);
void PutFixed32(FixedIOVWriter* writer, uint32_t v);
void PutFixed32(std::string* dst, uint32_t v);

}  // namespace fs
}  // namespace quor
