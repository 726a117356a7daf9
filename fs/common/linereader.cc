#include "fs/common/linereader.h"

#include <cstring>

namespace quor {
namespace fs {

LineResult ReadLimitedLine(FILE *fp, char *buf, size_t limit) {
  size_t n = 0;
  buf[0] = '\0';
  int c;
  while ((c = getc(fp)) != EOF) {
    if (n < limit) {
      buf[n++] = char(c);
    } else if (c != '\n') {
      // Past the limit: swallow the rest of the line.
      while ((c = getc(fp)) != EOF && c != '\n') {
      }
      buf[n] = '\0';
      return LineResult::kTooLong;
    } else {
      // Exactly `limit` characters followed by the newline: still a line.
      buf[n] = '\0';
      return LineResult::kLine;
    }
    if (c == '\n') break;
  }
  buf[n] = '\0';
  if (n == 0 && c == EOF) return LineResult::kEof;
  return LineResult::kLine;
}

void StripNewline(char *line) {
  size_t n = strlen(line);
  if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
}

}  // namespace fs
}  // namespace quor
