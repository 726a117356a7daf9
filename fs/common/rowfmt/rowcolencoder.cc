/*
 * Serialises the cells of a row piece by piece into the caller's callback, with a three-state
 * machine refusing calls made out of order. A row delete or the first column opens the encoding.
 * Each column enters the value state, where PutValue sets version and flag and a payload call then
 * writes the value. A value flagged as last returns the machine to the column state. No call
 * closes an encoding, so the caller must end each column with a last value.
 */
#include "fs/common/rowfmt/rowcolencoder.h"

namespace quor {
namespace fs {

namespace {

void StoreLE(char* dst, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; i++) {
    dst[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

}  // namespace

void RowColEncoder::Init(PrinterCB printCB, void* printCBArg) {
  printCB_ = printCB;
  printCBArg_ = printCBArg;
  state_ = kInit;
  isLastValue_ = false;
}

void RowColEncoder::Reset() {
  state_ = kInit;
  isLastValue_ = false;
}

// Skips empty pieces, so a zero-length name or binary never reaches the callback.
void RowColEncoder::Emit(const char* bytes, size_t count) {
  if (count > 0) printCB_(printCBArg_, bytes, count);
}

void RowColEncoder::EmitVersion() {
  char buf[kRowColVersionSize];
  StoreLE(buf, static_cast<uint64_t>(version_), sizeof(buf));
  Emit(buf, sizeof(buf));
}

void RowColEncoder::EndValue() {
  if (isLastValue_) state_ = kWritingFields;
}

int RowColEncoder::BuildRowDelete(int64_t version) {
  if (state_ != kInit) return -1;
  char buf[1 + kRowColVersionSize];
  // The type byte is 0x01 | 0x80 = 0x81; version 5 then follows as 05 and seven zero bytes.
  buf[0] = static_cast<char>(kRowColDeleteAll | kRowColLastValueFlag);
  StoreLE(buf + 1, static_cast<uint64_t>(version), kRowColVersionSize);
  Emit(buf, 1);
  Emit(buf + 1, kRowColVersionSize);
  // A row delete is a last value: what may follow is what follows any last
  // value, columns without a map header, which the parser reads.
  state_ = kWritingFields;
  return 0;
}

int RowColEncoder::PutColumn(const char* name, size_t len) {
  // A first column named "ab" goes out as 84 02 00 61 62; a later one lacks the 84.
  if (state_ == kInit) {
    char header = static_cast<char>(kRowColMap | kRowColLastValueFlag);
    Emit(&header, 1);
    state_ = kWritingFields;
  }
  if (state_ != kWritingFields || len > kRowColMaxNameLen) return -1;
  char lenBuf[kRowColNameLenSize];
  StoreLE(lenBuf, len, sizeof(lenBuf));
  Emit(lenBuf, sizeof(lenBuf));
  Emit(name, len);
  state_ = kWritingValues;
  return 0;
}

int RowColEncoder::PutValue(int64_t version, bool isLast) {
  if (state_ != kWritingValues) return -1;
  version_ = version;
  isLastValue_ = isLast;
  return 0;
}

int RowColEncoder::StartValue(RowColValType type) {
  if (state_ != kWritingValues) return -1;
  char typeByte = static_cast<char>(type | (isLastValue_ ? kRowColLastValueFlag : 0));
  Emit(&typeByte, 1);
  EmitVersion();
  return 0;
}

int RowColEncoder::PutMarker(RowColValType type) {
  if (StartValue(type) != 0) return -1;
  EndValue();
  return 0;
}

int RowColEncoder::PutDelete() { return PutMarker(kRowColDeleteAll); }

int RowColEncoder::PutDeleteExact() { return PutMarker(kRowColDeleteExact); }

int RowColEncoder::PutExtFile(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  if (StartValue(kRowColExternalFile) != 0) return -1;
  char buf[kRowColExtFileSize];
  StoreLE(buf, cid, 4);
  StoreLE(buf + 4, cinum, 4);
  StoreLE(buf + 8, uniq, 4);
  Emit(buf, sizeof(buf));
  EndValue();
  return 0;
}

int RowColEncoder::PutBinary(const char* bytes, size_t len) {
  if (state_ != kWritingValues || len > UINT32_MAX) return -1;
  RowColValType type;
  size_t prefixLen;
  // The narrowest prefix wins: 255 bytes take type 16, 256 take type 17 with prefix 00 01, and
  // 65536 take type 18 with prefix 00 00 01 00.
  if (len < 0x100) {
    type = kRowColBinary8;
    prefixLen = 1;
  } else if (len < 0x10000) {
    type = kRowColBinary16;
    prefixLen = 2;
  } else {
    type = kRowColBinary32;
    prefixLen = 4;
  }
  // Cannot fail here, because the state was tested on entry.
  StartValue(type);
  char prefix[4];
  StoreLE(prefix, len, prefixLen);
  Emit(prefix, prefixLen);
  Emit(bytes, len);
  EndValue();
  return 0;
}

}  // namespace fs
}  // namespace quor
