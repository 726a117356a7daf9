// Checked reading and formatting of trace entries, and newest-first printing
// of a ring into memory.
#include "fs/common/gtraceprint.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fs/common/fileids.h"
#include "fs/common/modules.h"

namespace quor {
namespace fs {

namespace {

// Turns raw trace entries into text and prints rings newest first into a caller's buffer.
// GTracePrint writes an optional header line, then PrintRing sends PrintBack over the current
// round and over what is left of the round before. For each entry PrintBack reads the fields,
// expands the message and builds the full line. The expansion has two steps: LayoutArgs rebuilds
// the argument list from the slots, and ExpandChecked matches it with the format one conversion at
// a time. One time text and one write position serve the whole print, and a full buffer ends it.
template <typename T>
T Get(const uint8_t *p) {
  T v;
  // Copied rather than read through a cast pointer, because `p` need not be aligned for T.
  memcpy(&v, p, sizeof(v));
  return v;
}


constexpr int kStrBytes = static_cast<int>(kGTraceStringSlots * kGTraceSlotSize);
constexpr int kMaxNums = 16;
// Limits width and precision alike; a format asking for more counts as not fitting its arguments.
constexpr long kMaxWidth = 1024;

// One argument in the order the format takes it. `num` counts when `isStr` is false; otherwise
// `str` points into the caller's string array, which must outlive the Arg.
struct Arg {
  bool isStr;
  uint64_t num;
  const char *str;
};

// The entry's arguments in the order its format receives them; false for a
// type/length pair the layout does not allow. Slots past `length` read as
// zero (numbers) or empty (strings).
bool LayoutArgs(uint8_t type, uint8_t length, const uint8_t *slots, char (*strs)[kStrBytes],
                Arg *args, int *nArgs) {
  int nStr = 0;
  int nNum = 0;
  bool numsFirst = false;
  const int len = length;
  switch (type) {
    case kOneStrThenNums:
    case kTwoStrThenNums:
    case kNumsThenOneStr:
    case kNumsThenTwoStrs: {
      nStr = (type == kOneStrThenNums || type == kNumsThenOneStr) ? 1 : 2;
      numsFirst = type == kNumsThenOneStr || type == kNumsThenTwoStrs;
      // The slots not taken by strings are numbers. A length too short for the strings makes this
      // negative, and the check below rejects the entry.
      nNum = len - nStr * static_cast<int>(kGTraceStringSlots);
      if (nNum < (numsFirst ? 1 : 0) || nNum > kMaxNums) return false;
      break;
    }
    case kFourStrs:
      nStr = 4;
      break;
    case kThreeStrs:
      nStr = 3;
      break;
    default:
      // In this branch the type is itself the count of numbers: 3 gives three, even when `length`
      // covers fewer slots.
      if (type > 16) return false;
      nNum = type;
      break;
  }
  for (int i = 0; i < nStr; i++) {
    strs[i][0] = '\0';
    int first = i * static_cast<int>(kGTraceStringSlots);
    // A string is taken only when all its slots lie within `length`; a partly covered one stays
    // empty.
    if (first + static_cast<int>(kGTraceStringSlots) <= len) {
      memcpy(strs[i], slots + first * kGTraceSlotSize, kStrBytes);
      // The stored bytes may lack a terminator, and this string is later passed to %s.
      strs[i][kStrBytes - 1] = '\0';
    }
  }
  // In the slots the strings come first for each layout; `numsFirst` changes only the order in
  // `args`.
  int base = nStr * static_cast<int>(kGTraceStringSlots);
  int n = 0;
  auto pushNums = [&] {
    for (int j = 0; j < nNum; j++) {
      uint64_t v = 0;
      if (base + j < len) v = Get<uint64_t>(slots + (base + j) * kGTraceSlotSize);
      args[n++] = Arg{false, v, nullptr};
    }
  };
  auto pushStrs = [&] {
    for (int i = 0; i < nStr; i++) args[n++] = Arg{true, 0, strs[i]};
  };
  if (numsFirst) {
    pushNums();
    pushStrs();
  } else {
    pushStrs();
    pushNums();
  }
  *nArgs = n;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal field of a conversion; false when it exceeds kMaxWidth.
bool ReadCount(const char *&p, std::string *convText) {
  long v = 0;
  while (IsDigit(*p)) {
    v = v * 10 + (*p - '0');
    // Tested after each digit, so `v` cannot overflow on a long run of digits: 1024 passes, 1025
    // fails. A field without digits passes too.
    if (v > kMaxWidth) return false;
    convText->push_back(*p++);
  }
  return true;
}

// Expands `fmt` conversion by conversion, each one handed its own argument
// with the C type the conversion names. False when a conversion does not fit.
bool ExpandChecked(std::string *out, const char *fmt, const Arg *args, int nArgs) {
  int next = 0;
  const char *p = fmt;
  // Holds 2 * 1024 + 128 = 2176 bytes; longer output is cut when it is appended below.
  char chunk[2 * kMaxWidth + 128];
  while (*p != '\0') {
    if (*p != '%') {
      const char *lit = strchr(p, '%');
      size_t n = lit != nullptr ? static_cast<size_t>(lit - p) : strlen(p);
      out->append(p, n);
      p += n;
      continue;
    }
    p++;
    if (*p == '%') {
      out->push_back('%');
      p++;
      continue;
    }
    // Each conversion is rebuilt from its accepted parts, so snprintf gets one checked conversion
    // and not the raw text: "%-5lu" is passed on as "%-5llu".
    std::string convText = "%";
    while (*p != '\0' && strchr("-+ #0'", *p) != nullptr) convText.push_back(*p++);
    if (!ReadCount(p, &convText)) return false;
    if (*p == '$' || *p == '*') return false;  // positional or argument widths
    if (*p == '.') {
      convText.push_back(*p++);
      if (*p == '*') return false;
      if (!ReadCount(p, &convText)) return false;
    }
    // Length modifier: 0 none, 1 hh, 2 h, 3 a 64-bit one (l ll j z t q).
    int mod = 0;
    // The doubled letters are tested first; otherwise the second h of "%hhd" would be taken for
    // the conversion and refused.
    if (p[0] == 'h' && p[1] == 'h') {
      mod = 1;
      p += 2;
    } else if (*p == 'h') {
      mod = 2;
      p++;
    } else if (p[0] == 'l' && p[1] == 'l') {
      mod = 3;
      p += 2;
    } else if (*p == 'l' || *p == 'j' || *p == 'z' || *p == 't' || *p == 'q') {
      mod = 3;
      p++;
    }
    char conv = *p;
    if (conv == '\0') return false;
    p++;
    // More conversions than arguments is a misfit, while arguments left over at the end are
    // ignored.
    if (next >= nArgs) return false;
    const Arg &a = args[next++];
    int n = -1;
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        if (a.isStr) return false;
        bool isSigned = conv == 'd' || conv == 'i';
        static const char *const kMods[] = {"", "hh", "h", "ll"};
        convText += kMods[mod];
        convText.push_back(conv);
        // The argument's C type must match the modifier written above. Without a 64-bit modifier
        // only the low 32 bits are printed: 0x100000005 with %d gives 5.
        if (mod == 3) {
          n = isSigned ? snprintf(chunk, sizeof(chunk), convText.c_str(), static_cast<long long>(a.num))
                       : snprintf(chunk, sizeof(chunk), convText.c_str(),
                                  static_cast<unsigned long long>(a.num));
        } else {
          // hh and h narrow inside printf itself; both take an int.
          n = isSigned ? snprintf(chunk, sizeof(chunk), convText.c_str(), static_cast<int>(a.num))
                       : snprintf(chunk, sizeof(chunk), convText.c_str(), static_cast<unsigned>(a.num));
        }
        break;
      }
      case 'c':
        if (a.isStr || mod != 0) return false;
        convText.push_back('c');
        n = snprintf(chunk, sizeof(chunk), convText.c_str(), static_cast<int>(a.num & 0xff));
        break;
      case 'p':
        if (a.isStr || mod != 0) return false;
        convText.push_back('p');
        n = snprintf(chunk, sizeof(chunk), convText.c_str(),
                     reinterpret_cast<void *>(static_cast<uintptr_t>(a.num)));
        break;
      case 's':
        if (!a.isStr || mod != 0) return false;
        convText.push_back('s');
        n = snprintf(chunk, sizeof(chunk), convText.c_str(), a.str);
        break;
      default:
        return false;  // %n, floating point, %m and anything unknown
    }
    if (n < 0) return false;
    // snprintf returns the full length even when it cut the text, so at most the 2175 characters
    // really written are appended.
    out->append(chunk, static_cast<size_t>(n) < sizeof(chunk) ? static_cast<size_t>(n)
                                                              : sizeof(chunk) - 1);
  }
  return true;
}

// Copies `s` into the room left at `buffer + *pos`, cutting it when it does
// not fit. True when the buffer is now full.
bool Emit(char *buffer, int length, int *pos, const std::string &s) {
  int room = length - *pos;
  if (room <= 0) return true;
  size_t n = s.size();
  // One byte is kept for the terminator: with 10 bytes of room, 9 characters fit and a text of 10
  // is cut to 9 and reported as full.
  if (n >= static_cast<size_t>(room)) {
    memcpy(buffer + *pos, s.data(), static_cast<size_t>(room - 1));
    buffer[length - 1] = '\0';
    *pos = length;
    return true;
  }
  memcpy(buffer + *pos, s.data(), n);
  *pos += static_cast<int>(n);
  buffer[*pos] = '\0';
  return false;
}

// Prints the entries of one ring newest first: from `from` back while the
// offset is at or above `floor` (and below `below`), stopping after offset 0.
// True when the buffer filled.
bool PrintBack(const GTraceRingView &ring, uint32_t from, uint32_t floor, uint32_t below,
               const char *custmsg, GTraceTimeText *time, char *buffer, int length, int *pos) {
  uint32_t off = from;
  std::string line;
  std::string message;
  while (off < below && off >= floor) {
    GTraceStoredEntry e;
    // An unreadable entry ends this walk without an error; the lines before it stay, and the
    // caller goes on with the next walk.
    if (!GTraceReadEntry(ring.data, ring.size, off, &e)) break;
    message.clear();
    GTraceAppendMessage(&message, reinterpret_cast<const char *>(static_cast<uintptr_t>(e.fmtAddr)),
                        e.type, e.length, ring.data + off + kGTraceEntryHeaderSize);
    line.clear();
    GTraceAppendFullLine(&line, e, custmsg, message, time);
    if (Emit(buffer, length, pos, line)) return true;
    // Offsets strictly fall, so links that form a circle cannot keep the loop running: an entry at
    // 200 that links to 200 or 300 is the last one printed.
    if (off == 0 || e.prevEntry >= off) break;  // a link must step back
    off = e.prevEntry;
  }
  return false;
}

// Both walks of one ring: its current round, then what survives of the
// round before (only a loaded buffer has one).
bool PrintRing(const GTraceRingView &ring, const char *custmsg, GTraceTimeText *time,
               char *buffer, int length, int *pos) {
  // A ring without data or with inconsistent offsets prints nothing, and false lets the caller
  // carry on since the buffer is not full.
  if (ring.data == nullptr || ring.current > ring.size) return false;
  if (ring.current > 0 &&
      PrintBack(ring, ring.prev, 0, ring.current, custmsg, time, buffer, length, pos))
    return true;
  // Entries below `current` were overwritten by this round: a link into
  // them no longer leads to an entry of the round before.
  if (ring.lastEntry != 0 &&
      PrintBack(ring, ring.lastEntry, ring.current, ring.size, custmsg, time, buffer, length, pos))
    return true;
  return false;
}

}  // namespace

void GTraceAppendf(std::string *out, const char *fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof(small), fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // Up to 511 characters fit beside the terminator; a longer text is formatted a second time,
  // straight into `out`.
  if (static_cast<size_t>(n) < sizeof(small)) {
    out->append(small, static_cast<size_t>(n));
    return;
  }
  size_t old = out->size();
  // The extra byte is for vsnprintf's terminator and is dropped at the end: 600 characters grow
  // the string by 601, then shrink it by 1.
  out->resize(old + static_cast<size_t>(n) + 1);
  // The first pass used up the argument list, so it has to be started again.
  va_start(ap, fmt);
  vsnprintf(&(*out)[old], static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  out->resize(old + static_cast<size_t>(n));
}

bool GTraceReadEntry(const uint8_t *buf, uint32_t size, uint32_t off, GTraceStoredEntry *e) {
  // `off` is compared with `size` first, because the unsigned subtraction would wrap around for an
  // offset beyond the end.
  if (buf == nullptr || off > size || size - off < kGTraceEntryHeaderSize) return false;
  const uint8_t *p = buf + off;
  e->level = p[0];
  e->module = p[1];
  e->length = p[2];
  e->type = p[3];
  // The multi-byte fields are taken in the machine's own byte order, at the fixed offsets of the
  // stored layout.
  e->fileId = Get<uint16_t>(p + 4);
  e->lineNo = Get<uint16_t>(p + 6);
  e->nextEntry = Get<uint32_t>(p + 8);
  e->prevEntry = Get<uint32_t>(p + 12);
  e->sec = Get<uint64_t>(p + 16);
  e->usec = Get<uint64_t>(p + 24);
  e->userDefID = Get<uint64_t>(p + 32);
  e->fmtAddr = Get<uint64_t>(p + 40);
  // `e` is already filled at this point, so its contents count only when the result is true.
  if (e->length > kGTraceMaxSlots) return false;
  return size - off - kGTraceEntryHeaderSize >= kGTraceSlotSize * e->length;
}

// False means a type and length that do not go together, with nothing appended. A format that does
// not fit its arguments still returns true, but its raw text is appended and `*fitted` is cleared.
bool GTraceAppendMessage(std::string *out, const char *fmt, uint8_t type, uint8_t length,
                         const uint8_t *slots, bool *fitted) {
  if (fitted != nullptr) *fitted = true;
  if (fmt == nullptr) return true;
  // Without arguments the text is copied as it stands, so "%%" stays two characters.
  if (type == 0) {
    out->append(fmt);
    return true;
  }
  char strs[4][kStrBytes];
  Arg args[kMaxNums + 4];
  int nArgs = 0;
  if (!LayoutArgs(type, length, slots, strs, args, &nArgs)) return false;
  // Expanded apart from `out`, so that a misfit found halfway leaves no partial message before the
  // raw text.
  std::string expanded;
  if (ExpandChecked(&expanded, fmt, args, nArgs)) {
    out->append(expanded);
  } else {
    out->append(fmt);
    if (fitted != nullptr) *fitted = false;
  }
  return true;
}

void FormatGTraceTime(uint64_t sec, uint64_t frac, char (&out)[25]) {
  time_t t = static_cast<time_t>(sec);
  struct tm tmv;
  // Zeroed so that the fields have values even if localtime_r fails to fill them.
  memset(&tmv, 0, sizeof(tmv));
  localtime_r(&t, &tmv);
  char text[64];
  snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u,%04lu",
           static_cast<unsigned>(tmv.tm_year + 1900), static_cast<unsigned>(tmv.tm_mon + 1),
           static_cast<unsigned>(tmv.tm_mday), static_cast<unsigned>(tmv.tm_hour),
           static_cast<unsigned>(tmv.tm_min), static_cast<unsigned>(tmv.tm_sec),
           static_cast<unsigned long>(frac));
  // 24 characters for years up to 9999.
  memcpy(out, text, sizeof(out) - 1);
  out[sizeof(out) - 1] = '\0';
}

const char *GTraceTimeText::Text(uint64_t sec, uint64_t usec) {
  // Keeps four digits: 123456 microseconds become 1234. Entries within the same 100 microseconds
  // reuse the text, which lives in this object and is overwritten when the time changes.
  uint64_t frac = usec / 100;
  if (sec != sec_ || frac != frac_) {
    FormatGTraceTime(sec, frac, text_);
    sec_ = sec;
    frac_ = frac;
  }
  return text_;
}

void GTraceAppendFullLine(std::string *out, const GTraceStoredEntry &e, const char *custmsg,
                          const std::string &message, GTraceTimeText *time) {
  const char *levelName = e.level < Level::Total ? LevelInfo[e.level] : "UNKNOWN";
  // A custom message takes the place of the module name only; the ID text below still follows the
  // entry's module.
  const char *who = (custmsg != nullptr && custmsg[0] != '\0')
                        ? custmsg
                        : (e.module < Module::Total ? ModuleInfo[e.module].name : "Unknown");
  GTraceAppendf(out, "%s %s %s %s:%u ", time->Text(e.sec, e.usec), levelName, who,
          FileIdName(e.fileId), static_cast<unsigned>(e.lineNo));
  if (e.module < Module::Total) {
    char id[64];
    int n = ModuleInfo[e.module].printIDBuf(id, sizeof(id), e.userDefID);
    // The length is capped at 63 in case the returned count exceeds the array; zero or a negative
    // count adds nothing.
    if (n > 0) out->append(id, static_cast<size_t>(n) < sizeof(id) ? static_cast<size_t>(n) : sizeof(id) - 1);
  }
  out->append(message);
  out->push_back('\n');
}

// The address is printed from its highest byte down, and an empty program or host name appears as
// NULL.
void GTraceAppendHeaderLine(std::string *out, const GTraceSingleThread::Header &h,
                            GTraceTimeText *time) {
  GTraceAppendf(out, "%s Program: %s on Host: %s IP: %u.%u.%u.%u, Port: %u, PID: %u\n",
          time->Text(h.startTime.sec, h.startTime.usec),
          h.program.empty() ? "NULL" : h.program.c_str(),
          h.hostname.empty() ? "NULL" : h.hostname.c_str(), (h.ip >> 24) & 0xff, (h.ip >> 16) & 0xff,
          (h.ip >> 8) & 0xff, h.ip & 0xff, h.port, h.pid);
}

int GTracePrint(const GTraceSingleThread::Header *header, const GTraceRingView &ring,
                const GTraceRingView *old, char *buffer, int length) {
  if (buffer == nullptr || length <= 0) return 0;
  // Terminated before anything is printed, so the caller gets an empty string when there are no
  // header and no entries.
  buffer[0] = '\0';
  int pos = 0;
  GTraceTimeText time;
  const char *custmsg = header != nullptr ? header->custmsg.c_str() : nullptr;
  if (header != nullptr) {
    std::string line;
    GTraceAppendHeaderLine(&line, *header, &time);
    // A return of `length` tells the caller that the buffer filled; output that fits returns its
    // character count, at most `length` - 1.
    if (Emit(buffer, length, &pos, line)) return length;
  }
  if (PrintRing(ring, custmsg, &time, buffer, length, &pos)) return length;
  if (old != nullptr && PrintRing(*old, custmsg, &time, buffer, length, &pos)) return length;
  return pos;
}

}  // namespace fs
}  // namespace quor
