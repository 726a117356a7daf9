/*
 * Splits an encoding into columns and values, one per call, with the last item read deciding what
 * may come next. A value must follow the start or a column; after a value, its last flag chooses
 * between another value and a column or the end. The item's description and the advanced position
 * are stored in the context together.
 */
#include "fs/common/rowfmt/rowcolparser.h"

namespace quor {
namespace fs {

namespace {

uint64_t LoadLE(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i > 0; i--) {
    v = (v << 8) | static_cast<uint8_t>(p[i - 1]);
  }
  return v;
}

// Reads one value at ctx->buf; every length is tested against what is left.
int ParseValue(RowColParseCtx* ctx) {
  // Works on local copies and stores them at the end, so a failed parse leaves the context as it
  // was.
  const char* p = ctx->buf;
  size_t left = ctx->bufLeft;
  if (left < 1) return -1;
  uint8_t typeByte = static_cast<uint8_t>(*p);
  p++;
  left--;
  RowColParseCtx::Value v;
  v.isLast = (typeByte & kRowColLastValueFlag) != 0;
  v.type = static_cast<RowColValType>(typeByte & kRowColTypeMask);
  v.version = 0;
  v.binOffset = 1;
  v.dataLen = 0;
  if (v.type != kRowColMap) {
    if (left < kRowColVersionSize) return -1;
    v.version = static_cast<int64_t>(LoadLE(p, kRowColVersionSize));
    p += kRowColVersionSize;
    left -= kRowColVersionSize;
    // Replaces the stored default by the caller's choice; with Init's own default the version
    // stays the same.
    if (v.version == kRowColDefaultVersion) v.version = ctx->defaultV;
  }
  v.data = p;
  switch (v.type) {
    case kRowColMap:
    case kRowColDeleteAll:
    case kRowColDeleteExact:
      break;
    case kRowColExternalFile:
      if (left < kRowColExtFileSize) return -1;
      v.dataLen = kRowColExtFileSize;
      break;
    case kRowColBinary8:
    case kRowColBinary16:
    case kRowColBinary32: {
      size_t prefix = v.type == kRowColBinary8 ? 1 : (v.type == kRowColBinary16 ? 2 : 4);
      if (left < prefix) return -1;
      uint64_t n = LoadLE(p, prefix);
      // Subtracts the prefix, known to fit, instead of adding it to n, so nothing can overflow:
      // with 10 bytes left and a 2-byte prefix, n = 8 passes and n = 9 fails.
      if (left - prefix < n) return -1;
      v.binOffset = prefix;
      v.dataLen = prefix + static_cast<size_t>(n);
      break;
    }
    default:
      return -1;
  }
  p += v.dataLen;
  left -= v.dataLen;
  ctx->value = v;
  ctx->buf = p;
  ctx->bufLeft = left;
  ctx->state = RowColParseCtx::kFoundValue;
  return 0;
}

// Field and value share a union, so storing the field overwrites the previous value; its last flag
// must be read before this call.
int ParseField(RowColParseCtx* ctx) {
  if (ctx->bufLeft < kRowColNameLenSize) return -1;
  size_t nameLen = static_cast<size_t>(LoadLE(ctx->buf, kRowColNameLenSize));
  if (ctx->bufLeft - kRowColNameLenSize < nameLen) return -1;
  ctx->field.name = ctx->buf + kRowColNameLenSize;
  ctx->field.nameLen = nameLen;
  ctx->buf += kRowColNameLenSize + nameLen;
  ctx->bufLeft -= kRowColNameLenSize + nameLen;
  ctx->state = RowColParseCtx::kFoundField;
  return 0;
}

}  // namespace

int RowColParseNext(RowColParseCtx* ctx) {
  switch (ctx->state) {
    case RowColParseCtx::kInit:
    case RowColParseCtx::kFoundField:
      return ParseValue(ctx);
    case RowColParseCtx::kFoundValue:
      if (!ctx->value.isLast) return ParseValue(ctx);
      // Running out of bytes is a proper end only here; anywhere else the next read fails.
      if (ctx->bufLeft == 0) {
        ctx->state = RowColParseCtx::kFinished;
        return 0;
      }
      return ParseField(ctx);
    default:
      return -1;
  }
}

}  // namespace fs
}  // namespace quor
