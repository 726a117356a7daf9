// Fuzzes the cell parser and decoder over arbitrary bytes: neither may read
// past the input, both must agree on whether it is well formed, and a well
// formed input re-encoded from its items must give the same bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fs/common/rowfmt/rowcoldecoder.h"
#include "fs/common/rowfmt/rowcolencoder.h"
#include "fs/common/rowfmt/rowcolparser.h"

namespace {

using quor::fs::RowColDecoder;
using quor::fs::RowColEncoder;
using quor::fs::RowColParseCtx;

void Append(void* arg, const char* b, size_t n) { static_cast<std::string*>(arg)->append(b, n); }

uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);  // x86-64 is little-endian
  return v;
}

// Re-encodes what the parser reports; returns false when the encoder refuses
// (the parser accepts some orders the encoder never writes).
bool Reencode(const char* data, size_t size, std::string* out) {
  RowColEncoder enc;
  enc.Init(&Append, out);
  RowColParseCtx ctx;
  ctx.Init(data, size);
  bool first = true;
  for (;;) {
    if (quor::fs::RowColParseNext(&ctx) != 0) return false;
    // The encoder writes the map header with the first column, so an empty
    // row of columns (0x84 alone) has no encoder form.
    if (ctx.state == RowColParseCtx::kFinished) return enc.GetState() != RowColEncoder::kInit;
    if (ctx.state == RowColParseCtx::kFoundField) {
      if (enc.GetState() == RowColEncoder::kInit) return false;
      if (enc.PutColumn(ctx.field.name, ctx.field.nameLen) != 0) return false;
      continue;
    }
    const RowColParseCtx::Value& v = ctx.value;
    if (first) {
      first = false;
      if (v.isLast && v.type == quor::fs::kRowColMap) continue;
      if (v.isLast && v.type == quor::fs::kRowColDeleteAll) {
        if (enc.BuildRowDelete(v.version) != 0) return false;
        continue;
      }
      return false;
    }
    if (enc.PutValue(v.version, v.isLast) != 0) return false;
    int rc;
    switch (v.type) {
      case quor::fs::kRowColDeleteAll: rc = enc.PutDelete(); break;
      case quor::fs::kRowColDeleteExact: rc = enc.PutDeleteExact(); break;
      case quor::fs::kRowColExternalFile:
        rc = enc.PutExtFile(Load32(v.data), Load32(v.data + 4), Load32(v.data + 8));
        break;
      case quor::fs::kRowColMap: return false;
      default: {
        // The encoder always picks the narrowest prefix; a wider one stored
        // by someone else re-encodes differently.
        rc = enc.PutBinary(ctx.BinaryData(), ctx.BinaryLen());
        break;
      }
    }
    if (rc != 0) return false;
  }
}

bool NarrowestPrefixes(const char* data, size_t size) {
  RowColParseCtx ctx;
  ctx.Init(data, size);
  while (quor::fs::RowColParseNext(&ctx) == 0 && ctx.state != RowColParseCtx::kFinished) {
    if (ctx.state != RowColParseCtx::kFoundValue) continue;
    size_t n = ctx.BinaryLen();
    if (ctx.value.type == quor::fs::kRowColBinary16 && n < 0x100) return false;
    if (ctx.value.type == quor::fs::kRowColBinary32 && n < 0x10000) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so that a read past the end is caught.
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  if (size) std::memcpy(buf.get(), data, size);

  static const RowColDecoder::TokenCallbacks kCbs = {
      [](void*, const char*, size_t) {},
      [](void*, int64_t, bool) {},
      [](void*) {},
      [](void*, uint32_t, uint32_t, uint32_t) {},
      [](void* arg, const char* b, size_t n) {
        // Touch every byte handed out.
        unsigned sum = 0;
        for (size_t i = 0; i < n; i++) sum += static_cast<unsigned char>(b[i]);
        *static_cast<unsigned*>(arg) += sum;
      },
      [](void*, int64_t) {},
  };
  unsigned sink = 0;
  RowColDecoder dec(&kCbs);
  int decoded = dec.Decode(buf.get(), size, &sink);

  RowColParseCtx ctx;
  ctx.Init(buf.get(), size);
  int rc = 0;
  while (rc == 0 && ctx.state != RowColParseCtx::kFinished) rc = quor::fs::RowColParseNext(&ctx);
  if ((rc == 0) != (decoded == 0)) std::abort();

  std::string again;
  if (decoded == 0 && Reencode(buf.get(), size, &again) && NarrowestPrefixes(buf.get(), size)) {
    if (again.size() != size || std::memcmp(again.data(), buf.get(), size) != 0) std::abort();
  }
  return 0;
}
