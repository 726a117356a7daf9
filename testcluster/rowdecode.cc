// The test cluster's cell encoding reader and writer.
#include "testcluster/rowdecode.h"

#include <cstring>

namespace quor {
namespace testcluster {

namespace {

struct Reader {
  const uint8_t *p;
  size_t left;
  // Compares `n` with what is left before moving the pointer, so a failed take consumes nothing.
  // An `n` of 0 succeeds, which lets empty names and values through. The other reads go through
  // here and have no bounds check of their own.
  bool Take(size_t n, const uint8_t **out) {
    if (n > left) return false;
    *out = p;
    p += n;
    left -= n;
    return true;
  }
  bool U64(uint64_t *v) {
    const uint8_t *b;
    if (!Take(8, &b)) return false;
    *v = 0;
    for (int i = 7; i >= 0; i--) *v = (*v << 8) | b[i];
    return true;
  }
  bool Uint(size_t width, uint32_t *v) {
    const uint8_t *b;
    if (!Take(width, &b)) return false;
    *v = 0;
    // Goes from the highest index down, so the first byte ends up lowest: bytes 34 12 with width 2
    // give 0x1234. A width over 4 would push bytes out of the 32-bit result.
    for (size_t i = width; i-- > 0;) *v = (*v << 8) | b[i];
    return true;
  }
};

void PutLE(std::string *s, uint64_t v, int n) {
  for (int i = 0; i < n; i++) s->push_back(char((v >> (8 * i)) & 0xff));
}

}  // namespace

// A failure midway leaves the cells decoded so far in *out, so use it only after true.
bool DecodeFamily(const char *data, size_t len, StoredFamily *out, std::string *why) {
  *out = StoredFamily();
  Reader r{reinterpret_cast<const uint8_t *>(data), len};
  const uint8_t *b;
  if (!r.Take(1, &b)) {
    *why = "empty encoding";
    return false;
  }
  if (b[0] == 0x81) {
    uint64_t v;
    if (!r.U64(&v)) {
      *why = "truncated row delete";
      return false;
    }
    out->rowDelete = true;
    out->rowDeleteVersion = int64_t(v);
  } else if (b[0] != 0x84) {
    *why = "no map header or row delete";
    return false;
  }
  // Columns may follow either lead-in, and a lead-in alone is a valid family without cells.
  while (r.left > 0) {
    uint32_t nameLen;
    const uint8_t *name;
    if (!r.Uint(2, &nameLen) || !r.Take(nameLen, &name)) {
      *why = "truncated column";
      return false;
    }
    std::string column(reinterpret_cast<const char *>(name), nameLen);
    bool last = false;
    while (!last) {
      if (!r.Take(1, &b)) {
        *why = "column without its last value";
        return false;
      }
      // The top bit marks the column's last value and the low seven bits are the type: 0x90 is
      // type 16 and last, 0x10 is type 16 with more to follow.
      last = (b[0] & 0x80) != 0;
      StoredCell c;
      c.column = column;
      c.type = uint8_t(b[0] & 0x7f);
      uint64_t v;
      if (!r.U64(&v)) {
        *why = "truncated version";
        return false;
      }
      c.version = int64_t(v);
      const uint8_t *payload;
      uint32_t n = 0;
      switch (c.type) {
        case 1:
        case 20:
          break;
        case 8:
          if (!r.Take(12, &payload)) {
            *why = "truncated external file";
            return false;
          }
          c.value.assign(reinterpret_cast<const char *>(payload), 12);
          break;
        case 16:
        case 17:
        case 18:
          if (!r.Uint(c.type == 16 ? 1 : c.type == 17 ? 2 : 4, &n) || !r.Take(n, &payload)) {
            *why = "truncated binary value";
            return false;
          }
          c.value.assign(reinterpret_cast<const char *>(payload), n);
          break;
        default:
          *why = "unknown value type " + std::to_string(c.type);
          return false;
      }
      out->cells.push_back(std::move(c));
    }
  }
  return true;
}

// Cells of one column must be adjacent, since only neighbours are compared: the order a, b, a
// writes the header of a twice.
std::string EncodeFamily(const StoredFamily &fam) {
  std::string s;
  if (fam.rowDelete) {
    s.push_back(char(0x81));
    PutLE(&s, uint64_t(fam.rowDeleteVersion), 8);
  } else {
    s.push_back(char(0x84));
  }
  for (size_t i = 0; i < fam.cells.size(); i++) {
    const StoredCell &c = fam.cells[i];
    if (i == 0 || fam.cells[i - 1].column != c.column) {
      PutLE(&s, c.column.size(), 2);
      s += c.column;
    }
    bool last = i + 1 == fam.cells.size() || fam.cells[i + 1].column != c.column;
    uint8_t type = c.type;
    // The type is chosen anew from the size, so a type 18 cell of 300 bytes is written as 17 and
    // decodes as 17.
    if (type == 16 || type == 17 || type == 18) type = c.value.size() < 256 ? 16 : c.value.size() < 65536 ? 17 : 18;
    s.push_back(char(type | (last ? 0x80 : 0)));
    PutLE(&s, uint64_t(c.version), 8);
    if (type == 16 || type == 17 || type == 18) {
      PutLE(&s, c.value.size(), type == 16 ? 1 : type == 17 ? 2 : 4);
      s += c.value;
    } else if (type == 8) {
      s += c.value;
    }
  }
  return s;
}

}  // namespace testcluster
}  // namespace quor
