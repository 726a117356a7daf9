// gtracedecode: prints a saved raw trace buffer as trace lines, taking the
// format texts from a table file of "address text" lines.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fs/common/gtracedecode.h"

namespace {

void Usage(FILE *to = stderr) {
  fputs("usage: gtracedecode BUFFER-FILE SIZE CURRENT NEXT PREV LAST-ENTRY FORMAT-FILE LINES\n"
        "  BUFFER-FILE  raw trace buffer; SIZE bytes of it are read\n"
        "  CURRENT      end of the used part; NEXT, PREV, LAST-ENTRY: the other offsets\n"
        "  FORMAT-FILE  LINES lines of \"address text\" (address as printed by %p)\n"
        "Numbers are decimal or 0x-prefixed. Exit status: 0 decoded, 1 refused, 2 usage.\n",
        to);
}

// A decimal or 0x-prefixed number that fits 32 bits, and nothing else.
bool ParseU32(const char *s, uint32_t *out) {
  if (s == nullptr || *s == '\0' || *s == '-' || *s == '+') return false;
  char *end = nullptr;
  errno = 0;
  // Decimal unless 0x-prefixed: a leading zero does not mean octal here.
  int base = (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 16 : 10;
  unsigned long long v = strtoull(s, &end, base);
  if (errno != 0 || *end != '\0' || v > 0xffffffffull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    Usage(stdout);
    return 0;
  }
  if (argc != 9) {
    Usage();
    return 2;
  }
  uint32_t n[6];  // SIZE CURRENT NEXT PREV LAST-ENTRY, then LINES
  const int argOf[6] = {2, 3, 4, 5, 6, 8};
  for (int i = 0; i < 6; i++) {
    if (!ParseU32(argv[argOf[i]], &n[i])) {
      fprintf(stderr, "gtracedecode: not a 32-bit number: %s\n", argv[argOf[i]]);
      Usage();
      return 2;
    }
  }
  quor::fs::GTraceDecoder decoder;
  int rc = decoder.SetBuffer(argv[1], n[0], n[1], n[2], n[3], n[4]);
  if (rc == 0) rc = decoder.Dump(argv[7], n[5]);
  return rc == 0 ? 0 : 1;
}
