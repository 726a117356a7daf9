// Offline decoder of saved trace buffers.
#include "fs/common/gtracedecode.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fs/common/gtrace.h"
#include "fs/common/gtraceprint.h"

namespace quor {
namespace fs {

namespace {

// Counted without the newline. A longer line is cut, not split, so a line of 600 characters still
// counts as one and keeps its first 511.
constexpr size_t kMaxFormatLine = 511;
constexpr size_t kMaxFormatText = 255;  // a 256-byte text with its zero

// Turns a stored address back into a pointer for "%p" only; it is never dereferenced, since it
// belongs to the process that recorded the trace.
void *AsPointer(uint64_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// Parses "%p text" (glibc writes a null address as "(nil)").
bool ParseFormatLine(const std::string &line, uint64_t *key, std::string *text) {
  // For example "0x4f2a10 open %s" gives key 0x4f2a10 and text "open %s". On false the line is
  // unusable and LoadFormats gives up on the whole file.
  const char *s = line.c_str();
  const char *rest = nullptr;
  if (strncmp(s, "(nil)", 5) == 0) {
    *key = 0;
    rest = s + 5;
  } else {
    // strtoull would skip leading blanks and take a sign, so the first character must already be a
    // hex digit; "-1" is refused here.
    if (!((s[0] >= '0' && s[0] <= '9') || (s[0] >= 'a' && s[0] <= 'f') ||
          (s[0] >= 'A' && s[0] <= 'F')))
      return false;
    char *end = nullptr;
    // strtoull leaves errno alone on success, so it is cleared first; afterwards a nonzero value
    // means the address does not fit in 64 bits.
    errno = 0;
    unsigned long long v = strtoull(s, &end, 16);
    if (errno != 0 || end == s) return false;
    *key = v;
    rest = end;
  }
  // An address with nothing after it is a valid format with empty text, unlike a blank line, which
  // has no text at all.
  if (*rest == '\0') {
    text->clear();
    return true;
  }
  // Exactly one space separates address and text; further spaces belong to the text.
  if (*rest != ' ') return false;
  rest++;
  text->assign(rest, strnlen(rest, kMaxFormatText));
  return true;
}

}  // namespace

GTraceDecoder::GTraceDecoder(FILE *out) : out_(out != nullptr ? out : stdout) {}

int GTraceDecoder::SetBuffer(const char *file, uint32_t fileSize, uint32_t current, uint32_t next,
                             uint32_t prev, uint32_t lastEntry) {
  // The previous buffer and formats go first, so any failure below leaves nothing loaded and Dump
  // refuses with 22.
  buffer_.clear();
  buffer_.shrink_to_fit();
  loaded_ = false;
  current_ = next_ = prev_ = lastEntry_ = 0;
  formats_.clear();
  lookupIndex_ = 0;
  if (file == nullptr || fileSize == 0) return 22;
  FILE *in = fopen(file, "rb");
  if (in == nullptr) {
    fprintf(out_, "ERROR in reading trace data. Invalid file : %s\n", file);
    return 22;
  }
  // A file shorter than claimed is refused before the memory is taken.
  struct stat st;
  // Only a regular file has a size worth comparing; for a pipe the count from fread decides. A
  // longer file is accepted and just its first fileSize bytes are read.
  if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) < fileSize) {
    fprintf(out_, "ERROR in reading trace data. Failed to read %u bytes. instead read %ld bytes\n",
            fileSize, static_cast<long>(st.st_size));
    fclose(in);
    return 22;
  }
  try {
    buffer_.resize(fileSize);
  } catch (const std::bad_alloc &) {
    fprintf(out_, "ERROR in reading trace data. Failed to allocate %u for trace buffer\n",
            fileSize);
    fclose(in);
    return 12;
  }
  size_t got = fread(buffer_.data(), 1, fileSize, in);
  fclose(in);
  if (got != fileSize) {
    fprintf(out_, "ERROR in reading trace data. Failed to read %u bytes. instead read %ld bytes\n",
            fileSize, static_cast<long>(got));
    buffer_.clear();
    return 22;
  }
  // current is an end offset and may equal fileSize, while lastEntry must lie below it. With 1024
  // bytes, current 1024 passes and lastEntry 1024 fails. prev 0 is allowed so that an empty buffer
  // (current 0) loads.
  struct {
    const char *name;
    uint32_t value;
    bool ok;
  } offsets[] = {
      {"current", current, current <= fileSize},
      {"next", next, next <= fileSize},
      // The newest entry lies below the end of the used part.
      {"prev", prev, prev == 0 || prev < current},
      {"lastEntry", lastEntry, lastEntry < fileSize},
  };
  for (const auto &o : offsets) {
    if (!o.ok) {
      fprintf(out_, "ERROR in reading trace data. Bad offset %s %u for %u bytes read\n",
              o.name, o.value, fileSize);
      buffer_.clear();
      return 22;
    }
  }
  // Stored only after every check, so loaded_ implies that current_ lies within buffer_, which the
  // walks in CheckEntries and Dump rely on.
  current_ = current;
  next_ = next;
  prev_ = prev;
  lastEntry_ = lastEntry;
  loaded_ = true;
  return 0;
}

// Reads exactly `lines` lines: extra ones are ignored, fewer is an error. On any error the table
// is left empty.
int GTraceDecoder::LoadFormats(const char *formatFile, uint32_t lines) {
  formats_.clear();
  lookupIndex_ = 0;
  FILE *in = formatFile != nullptr ? fopen(formatFile, "r") : nullptr;
  if (in == nullptr) {
    fprintf(out_, "ERROR in dumping trace data. Invalid format string file : %s\n",
            formatFile != nullptr ? formatFile : "(nil)");
    return 22;
  }
  char *raw = nullptr;
  size_t cap = 0;
  uint32_t read = 0;
  int rc = 0;
  while (read < lines) {
    // getline reuses and grows one allocation, so raw is freed once after the loop, whichever way
    // the loop ends.
    ssize_t n = getline(&raw, &cap, in);
    if (n < 0) break;
    std::string line(raw, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.size() > kMaxFormatLine) line.resize(kMaxFormatLine);
    read++;
    fmt f;
    // A blank line still takes a place in the table, with hasText unset; Dump then passes a null
    // format for it.
    if (!line.empty()) {
      if (!ParseFormatLine(line, &f.key, &f.val)) {
        fprintf(out_, "ERROR in dumping trace data. Bad format string line %u : %s\n", read,
                formatFile);
        rc = 22;
        break;
      }
      f.hasText = true;
    }
    formats_.push_back(std::move(f));
  }
  free(raw);
  fclose(in);
  if (rc == 0 && read < lines) {
    fprintf(out_, "ERROR in dumping trace data. Failed to read %d lines instead read %d lines : %s\n",
            static_cast<int>(lines), static_cast<int>(read), formatFile);
    rc = 22;
  }
  if (rc != 0) formats_.clear();
  return rc;
}

// Searches from the last hit and wraps round: with 5 formats and a last hit at 3 the order is 3,
// 4, 0, 1, 2. Repeated formats are thus found at once. With duplicate keys, the starting point
// decides which one is returned.
const GTraceDecoder::fmt *GTraceDecoder::LookupFmtStr(uint64_t key) {
  const uint32_t n = static_cast<uint32_t>(formats_.size());
  if (lookupIndex_ >= n) lookupIndex_ = 0;
  for (uint32_t i = lookupIndex_; i < n; i++) {
    if (formats_[i].key == key) {
      lookupIndex_ = i;
      return &formats_[i];
    }
  }
  for (uint32_t i = 0; i < lookupIndex_; i++) {
    if (formats_[i].key == key) {
      lookupIndex_ = i;
      return &formats_[i];
    }
  }
  return nullptr;
}

// Walks the whole used part before Dump prints any entry. An entry at 0 with 2 slots must link to
// 48 + 2 * 8 = 64; demanding this exact link also ensures that the walk moves forward and ends.
bool GTraceDecoder::CheckEntries(uint32_t *badOffset) const {
  uint32_t off = 0;
  while (off < current_) {
    GTraceStoredEntry e;
    // Header and slots within the used part, and a link to just past them.
    if (!GTraceReadEntry(buffer_.data(), current_, off, &e) ||
        e.nextEntry != off + kGTraceEntryHeaderSize + kGTraceSlotSize * e.length) {
      *badOffset = off;
      return false;
    }
    off = e.nextEntry;
  }
  return true;
}

void GTraceDecoder::PrintFormatTable() {
  fputs("-------- Format String Dump --------\n", out_);
  for (const fmt &f : formats_) fprintf(out_, "%p %s\n", AsPointer(f.key), f.val.c_str());
}

// Formats are loaded anew on each call, so one loaded buffer can be dumped again with another
// format file.
int GTraceDecoder::Dump(const char *formatFile, uint32_t lines) {
  if (!loaded_) {
    fputs("ERROR in dumping trace data. No trace data loaded\n", out_);
    return 22;
  }
  int rc = LoadFormats(formatFile, lines);
  if (rc != 0) {
    fflush(out_);
    return rc;
  }
  uint32_t bad = 0;
  if (!CheckEntries(&bad)) {
    fprintf(out_, "ERROR in dumping trace data. Corrupt entry at offset %u\n", bad);
    fflush(out_);
    return 22;
  }
  GTraceTimeText time;
  std::string line;
  std::string message;
  uint32_t off = 0;
  while (off < current_) {
    GTraceStoredEntry e;
    GTraceReadEntry(buffer_.data(), current_, off, &e);  // checked above
    // The key is the format's address as recorded, compared purely as a number. Without a match
    // the dump stops here and lists the known formats, leaving the lines already printed in place.
    const fmt *f = LookupFmtStr(e.fmtAddr);
    if (f == nullptr) {
      fprintf(out_, "No fmt string found for %p\n", AsPointer(e.fmtAddr));
      PrintFormatTable();
      break;
    }
    message.clear();
    GTraceAppendMessage(&message, f->hasText ? f->val.c_str() : nullptr, e.type, e.length,
                        buffer_.data() + off + kGTraceEntryHeaderSize);
    line.clear();
    GTraceAppendFullLine(&line, e, nullptr, message, &time);
    // Written by length, so percent signs in the finished line are not interpreted again.
    fwrite(line.data(), 1, line.size(), out_);
    off = e.nextEntry;
  }
  fflush(out_);
  return 0;
}

}  // namespace fs
}  // namespace quor
