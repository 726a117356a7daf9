// Recording, storing and printing trace entries.
#include "fs/common/gtrace.h"

#include "fs/rpc/globaldispatch.h"

#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>
#include <utility>

#include "fs/common/clock.h"
#include "fs/common/gtraceflusher.h"
#include "fs/common/gtracelevel.h"
#include "fs/common/gtraceprint.h"

namespace quor {
namespace fs {

// Turns trace calls into fixed-layout binary entries in a memory buffer and, at once or later,
// into text lines on a stream or a rotating log. GTrace::Record checks the arguments, picks a
// buffer, reserves space with AllocEntry, fills it and hands it to FlushEntry. The buffer's mutex,
// when locking is on, is held from a successful AllocEntry until FlushEntry. In the continuous
// modes FlushEntry prints the entry itself; otherwise entries wait until the buffer fills, a
// forced entry arrives or a dump is asked for. Printing reads the header back, sorts the slots
// into strings and numbers and applies the stored format to them.
bool GTraceSingleThread::debugTraceEnabled_ = false;
bool GTrace::debugTraceEnabled_ = false;

namespace {

// ---- entry header in the buffer: machine byte order, fixed offsets ----------
constexpr size_t kOffLevel = 0;
constexpr size_t kOffModule = 1;
constexpr size_t kOffLength = 2;
constexpr size_t kOffType = 3;
constexpr size_t kOffFileId = 4;
constexpr size_t kOffLineNo = 6;
constexpr size_t kOffNext = 8;
constexpr size_t kOffPrev = 12;
constexpr size_t kOffSec = 16;
constexpr size_t kOffUsec = 24;
constexpr size_t kOffUserId = 32;
// The last field is 8 bytes wide, so a stored header ends at byte 48. Each wide field sits at a
// multiple of its own size.
constexpr size_t kOffFmt = 40;

// memcpy keeps the access legal for a byte buffer, whatever the alignment or the type of the
// objects in it.
template <typename T>
void Put(uint8_t *p, T v) {
  memcpy(p, &v, sizeof(v));
}
template <typename T>
T Get(const uint8_t *p) {
  T v;
  memcpy(&v, p, sizeof(v));
  return v;
}

void StoreHeader(uint8_t *p, const GTraceEntry &e) {
  p[kOffLevel] = e.level;
  p[kOffModule] = e.module;
  p[kOffLength] = e.length;
  p[kOffType] = e.type;
  Put<uint16_t>(p + kOffFileId, e.source.fileId);
  Put<uint16_t>(p + kOffLineNo, e.source.lineNo);
  Put<uint32_t>(p + kOffNext, e.nextEntry);
  Put<uint32_t>(p + kOffPrev, e.prevEntry);
  Put<uint64_t>(p + kOffSec, e.timestamp.sec);
  Put<uint64_t>(p + kOffUsec, e.timestamp.usec);
  Put<uint64_t>(p + kOffUserId, e.userDefID);
  // Only the address of the format text is stored. The text must therefore outlive the entry, and
  // the address means something in this process only.
  Put<uint64_t>(p + kOffFmt, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(e.fmt)));
}

GTraceEntry LoadHeader(const uint8_t *p) {
  GTraceEntry e;
  e.level = p[kOffLevel];
  e.module = p[kOffModule];
  e.length = p[kOffLength];
  e.type = p[kOffType];
  e.source.fileId = Get<uint16_t>(p + kOffFileId);
  e.source.lineNo = Get<uint16_t>(p + kOffLineNo);
  e.nextEntry = Get<uint32_t>(p + kOffNext);
  e.prevEntry = Get<uint32_t>(p + kOffPrev);
  e.timestamp.sec = Get<uint64_t>(p + kOffSec);
  e.timestamp.usec = Get<uint64_t>(p + kOffUsec);
  e.userDefID = Get<uint64_t>(p + kOffUserId);
  e.fmt = reinterpret_cast<const char *>(static_cast<uintptr_t>(Get<uint64_t>(p + kOffFmt)));
  return e;
}

// ---- message formatting ------------------------------------------------------


// Calls snprintf with the argument order an entry type prescribes. Formats
// come from the code's trace calls; unused trailing arguments are ignored by
// printf, so the number-only forms always pass all sixteen.
using U = uint64_t;
constexpr int kMaxNums = 16;

// Passing all sixteen is harmless only because ExtractArgs zeroes the whole array first: a format
// that asks for more numbers than the entry holds prints zeros, not stack garbage.
int FmtNums(char *b, size_t r, const char *f, const U *n) {
  return snprintf(b, r, f, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8], n[9], n[10],
                  n[11], n[12], n[13], n[14], n[15]);
}
int FmtStrNums(char *b, size_t r, const char *f, const char *s0, const U *n) {
  return snprintf(b, r, f, s0, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8], n[9], n[10],
                  n[11], n[12], n[13], n[14], n[15]);
}
int FmtStr2Nums(char *b, size_t r, const char *f, const char *s0, const char *s1, const U *n) {
  return snprintf(b, r, f, s0, s1, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8], n[9],
                  n[10], n[11], n[12], n[13], n[14], n[15]);
}

// With strings behind the numbers, padding to sixteen is impossible: the string must directly
// follow the last real number or the format would pick up the wrong argument. The index sequence
// expands to exactly the needed count; for three numbers the call is snprintf(b, r, f, n[0], n[1],
// n[2], s[0]).
template <size_t... I>
int NumsThen1(char *b, size_t r, const char *f, const U *n, const char *const *s,
              std::index_sequence<I...>) {
  return snprintf(b, r, f, n[I]..., s[0]);
}
template <size_t... I>
int NumsThen2(char *b, size_t r, const char *f, const U *n, const char *const *s,
              std::index_sequence<I...>) {
  return snprintf(b, r, f, n[I]..., s[0], s[1]);
}
using NumsThenFn = int (*)(char *, size_t, const char *, const U *, const char *const *);
template <size_t K>
int NumsThen1K(char *b, size_t r, const char *f, const U *n, const char *const *s) {
  return NumsThen1(b, r, f, n, s, std::make_index_sequence<K>());
}
template <size_t K>
int NumsThen2K(char *b, size_t r, const char *f, const U *n, const char *const *s) {
  return NumsThen2(b, r, f, n, s, std::make_index_sequence<K>());
}
template <size_t... K>
constexpr std::array<NumsThenFn, sizeof...(K)> MakeNumsThen1(std::index_sequence<K...>) {
  return {{&NumsThen1K<K>...}};
}
template <size_t... K>
constexpr std::array<NumsThenFn, sizeof...(K)> MakeNumsThen2(std::index_sequence<K...>) {
  return {{&NumsThen2K<K>...}};
}
// The number count is known only at run time but the argument list is fixed at compile time, so
// there is one instantiation per count. The index is the count itself, 0 to 16, hence kMaxNums + 1
// elements.
constexpr auto kNumsThen1 = MakeNumsThen1(std::make_index_sequence<kMaxNums + 1>());
constexpr auto kNumsThen2 = MakeNumsThen2(std::make_index_sequence<kMaxNums + 1>());

// Strings and numbers of one entry, taken out of its slots.
struct EntryArgs {
  char strs[4][kGTraceStringSlots * kGTraceSlotSize];
  // Points into strs of the same object, so a copied EntryArgs would still refer to the original's
  // text.
  const char *sp[4];
  U nums[kMaxNums];
  int nNums = 0;
  bool valid = true;
};

// Number-only types and unknown values both give 0, so callers have to check the range of the type
// themselves.
int StringsOfType(uint8_t type) {
  switch (type) {
    case kOneStrThenNums:
    case kNumsThenOneStr:
      return 1;
    case kTwoStrThenNums:
    case kNumsThenTwoStrs:
      return 2;
    case kThreeStrs:
      return 3;
    case kFourStrs:
      return 4;
    default:
      return 0;
  }
}

// In the slots the strings come first, kGTraceStringSlots each, and the numbers follow, even for
// the types that print numbers first. Only FormatArgs applies the printing order. A type or length
// that makes no sense clears valid, and the caller then leaves the message out.
void ExtractArgs(const GTraceEntry &e, const uint64_t *slots, EntryArgs &a) {
  memset(a.nums, 0, sizeof(a.nums));
  for (int i = 0; i < 4; i++) {
    a.strs[i][0] = '\0';
    a.sp[i] = a.strs[i];
  }
  if (e.type > kNumsThenTwoStrs) {
    a.valid = false;
    return;
  }
  int nStr = StringsOfType(e.type);
  int nNum = 0;
  int len = e.length;
  // For these types the type value is the number count: type 3 means three numbers and no string.
  if (e.type <= 16) {
    nNum = e.type;
  } else if (e.type == kThreeStrs || e.type == kFourStrs) {
    nNum = 0;
  } else {
    int minNums = (e.type == kNumsThenOneStr || e.type == kNumsThenTwoStrs) ? 1 : 0;
    // Mixed types do not store their number count; it is what the strings leave of the length. A
    // kTwoStrThenNums entry of 2 * kGTraceStringSlots + 3 slots has three numbers.
    nNum = len - nStr * static_cast<int>(kGTraceStringSlots);
    if (nNum < minNums || nNum > kMaxNums) {
      a.valid = false;
      return;
    }
  }
  // Slots past the entry's own length read as zero: a damaged entry never
  // reads outside itself.
  for (int i = 0; i < nStr; i++) {
    int first = i * static_cast<int>(kGTraceStringSlots);
    if (first + static_cast<int>(kGTraceStringSlots) <= len) {
      memcpy(a.strs[i], slots + first, sizeof(a.strs[i]));
      // Ends the text inside its own array even if the slot bytes hold no NUL, since the text goes
      // to a %s conversion.
      a.strs[i][sizeof(a.strs[i]) - 1] = '\0';
    }
  }
  int base = nStr * static_cast<int>(kGTraceStringSlots);
  for (int j = 0; j < nNum; j++) {
    if (base + j < len) memcpy(&a.nums[j], slots + base + j, sizeof(U));
  }
  a.nNums = nNum;
}

int FormatArgs(char *b, size_t r, const char *fmt, uint8_t type, const EntryArgs &a) {
  switch (type) {
    case kOneStrThenNums:
      return FmtStrNums(b, r, fmt, a.sp[0], a.nums);
    case kTwoStrThenNums:
      return FmtStr2Nums(b, r, fmt, a.sp[0], a.sp[1], a.nums);
    case kFourStrs:
      return snprintf(b, r, fmt, a.sp[0], a.sp[1], a.sp[2], a.sp[3]);
    case kThreeStrs:
      return snprintf(b, r, fmt, a.sp[0], a.sp[1], a.sp[2]);
    case kNumsThenOneStr:
      return kNumsThen1[static_cast<size_t>(a.nNums)](b, r, fmt, a.nums, a.sp);
    case kNumsThenTwoStrs:
      return kNumsThen2[static_cast<size_t>(a.nNums)](b, r, fmt, a.nums, a.sp);
    default:
      return FmtNums(b, r, fmt, a.nums);
  }
}

// Appends the entry's message (its format applied to its arguments).
void AppendMessage(std::string &out, const GTraceEntry &e, const uint64_t *slots) {
  if (e.fmt == nullptr) return;
  if (e.type == 0) {
    // The text is not run through printf here, so a "%%" in it is printed as two percent signs.
    out.append(e.fmt);  // no arguments: the format text as it stands
    return;
  }
  EntryArgs a;
  ExtractArgs(e, slots, a);
  if (!a.valid) return;
  char small[512];
  // snprintf returns the full length it needed, without the NUL, even when it cut the text. A
  // result of 511 fits the stack buffer; 512 does not, because the NUL needs one more byte.
  int n = FormatArgs(small, sizeof(small), e.fmt, e.type, a);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(small)) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  size_t old = out.size();
  // Second pass for long messages, written straight into the string. The extra byte takes the NUL
  // of snprintf and is cut off again below: for n = 600 the string grows by 601 and ends up 600
  // longer.
  out.resize(old + static_cast<size_t>(n) + 1);
  FormatArgs(&out[old], static_cast<size_t>(n) + 1, e.fmt, e.type, a);
  out.resize(old + static_cast<size_t>(n));
}

void WriteOut(FILE *out, const std::string &s) {
  // The whole line goes out in one fwrite, and stdio locks the stream for each call, so lines from
  // different buffers on one stream do not mix within a line.
  if (out != nullptr && !s.empty()) fwrite(s.data(), 1, s.size(), out);
}

}  // namespace

// ---- GTraceSingleThread ------------------------------------------------------

GTraceSingleThread::GTraceSingleThread() { pthread_mutex_init(&traceMtx_, nullptr); }

GTraceSingleThread::~GTraceSingleThread() {
  free(inMemBuffer_);
  free(inMemBufferOld_);
  pthread_mutex_destroy(&traceMtx_);
}

// Locking is optional: Initialize sets takeLocks from isFileClient. The value must not change
// between a Lock and its Unlock, or the pair no longer matches.
void GTraceSingleThread::Lock() {
  if (takeLocks) pthread_mutex_lock(&traceMtx_);
}

void GTraceSingleThread::Unlock() {
  if (takeLocks) pthread_mutex_unlock(&traceMtx_);
}

void GTraceSingleThread::UseOutput(FILE *stream) {
  outfp = stream;
  // Full buffering: text stays in stdio until its buffer fills or FlushOutput runs.
  // flushBufferSize_ must be set before this call.
  setvbuf(outfp, nullptr, _IOFBF, flushBufferSize_);
}

int GTraceSingleThread::Initialize(uint32_t size, uint8_t mode, bool isFileClient,
                                   const char *logFile, uint32_t maxLogSize) {
  // A table out of step with the id enumeration would print wrong names.
  if (strcmp(FileIdInfo[Total], "Total") != 0) {
    fprintf(stderr, "Trace file-id table is out of step with its ids\n");
    abort();
  }
  if (initialized_) Lock();
  flushBufferSize_ = kGTraceFlushBufferSize;
  debugTraceEnabled_ = false;
  // takeLocks is about to change, so Unlock() could not tell whether the Lock() above took the
  // mutex. This remembers it: when a locking buffer is set up again with isFileClient false, the
  // mutex is still released at the end.
  bool wasLocking = initialized_ && takeLocks;
  takeLocks = isFileClient;
  // Too small a size is raised here without an error, whereas Resize refuses it with 22.
  if (size < kGTraceMinBufSize) size = kGTraceMinBufSize;
  if (logFile != nullptr) {
    if (log_.Open(logFile, maxLogSize, useStdOut) != 0) {
      // The log reported why; the buffer must not keep a closed stream.
      UseOutput(useStdOut ? stdout : stderr);
      if (wasLocking) pthread_mutex_unlock(&traceMtx_);
      return 22;
    }
    outfp = log_.Stream();
  } else {
    log_.Close();
    UseOutput(useStdOut ? stdout : stderr);
  }
  // Entries still buffered are dropped unprinted. The new buffer is not allocated here but by the
  // first AllocEntry, so a process that never traces pays nothing for it.
  free(inMemBuffer_);
  inMemBuffer_ = nullptr;
  free(inMemBufferOld_);
  inMemBufferOld_ = nullptr;
  oldTraceBufSize_ = oldNext_ = oldCurrent_ = oldPrev_ = oldLastEntry_ = 0;
  // The header is forgotten as well, so SetHeader has to be called after Initialize.
  hasHeader_ = false;
  header_ = Header();
  traceBufSize_ = size;
  mode_ = mode;
  current_ = prev_ = next_ = lastEntry_ = 0;
  // No real time equals this value, so the first entry finds the cached time text stale and
  // formats its own.
  prevTimeSec_ = prevTimeFrac_ = ~0ull;
  prevShortSec_ = ~0ull;
  prevTimeBuffer_[0] = '\0';
  initialized_ = true;
  if (wasLocking) pthread_mutex_unlock(&traceMtx_);
  return 0;
}

// Reserves room for one entry and returns with the mutex held; the caller must pass the entry to
// FlushEntry, which releases it. On nullptr the mutex is not held and FlushEntry must not be
// called. The entry returned is the member pending_, so there is one open entry per buffer at a
// time.
GTraceEntry *GTraceSingleThread::AllocEntry(uint8_t slots, uint64_t **data) {
  if (!initialized_ || slots > kGTraceMaxSlots) return nullptr;
  Lock();
  if (inMemBuffer_ == nullptr) {
    inMemBuffer_ = static_cast<uint8_t *>(malloc(traceBufSize_));
    if (inMemBuffer_ == nullptr) {
      fprintf(stderr, "ERROR Failed to allocate %u for trace buffer\n", traceBufSize_);
      fflush(stderr);
      Unlock();
      return nullptr;
    }
  }
  uint32_t size = kGTraceEntryHeaderSize + kGTraceSlotSize * slots;
  // An entry is placed only where it ends strictly before the buffer's end
  // (compared as room left, so a buffer near 4 GiB cannot wrap the sum).
  if (size >= traceBufSize_ - current_) DumpLocked();
  // If the dump above ran, current_ is 0 again and the entry starts at the front of the buffer.
  pendingOffset_ = current_;
  pending_ = GTraceEntry();
  pending_.length = slots;
  pendingSlots_ = slots;
  pending_.prevEntry = prev_;
  // Both links are byte offsets. With prev_ 104, current_ 200 and a size of 96, the entry gets
  // prevEntry 104 and nextEntry 296; prev_ becomes 200 for the entry after it.
  prev_ = current_;
  current_ += size;
  pending_.nextEntry = current_;
  // Kept apart from pending_, which the caller may overwrite; FlushEntry restores the links from
  // these copies.
  pendingNext_ = pending_.nextEntry;
  pendingPrev_ = pending_.prevEntry;
  uint8_t *slotStart = inMemBuffer_ + pendingOffset_ + kGTraceEntryHeaderSize;
  // The space may hold entries from before the last dump. Record copies strings without a
  // terminator and relies on these zeros for it.
  memset(slotStart, 0, kGTraceSlotSize * slots);
  // Offsets are multiples of 8 in a malloc'ed buffer, so slots are aligned.
  *data = reinterpret_cast<uint64_t *>(slotStart);
  return &pending_;
}

void GTraceSingleThread::FlushEntry(GTraceEntry *entry, uint64_t *data, bool force) {
  // The buffer's own links and the reserved size hold whatever the caller
  // wrote, so a walk over the buffer never leaves it.
  entry->length = pendingSlots_;
  entry->nextEntry = pendingNext_;
  entry->prevEntry = pendingPrev_;
  StoreHeader(inMemBuffer_ + pendingOffset_, *entry);
  // Continuous modes print now and keep the entry in the buffer too; DumpLocked later just rewinds
  // the offsets when the space is used up.
  if (mode_ == kContinuous || mode_ == kContinuousShort) {
    if (mode_ == kContinuous) {
      PrintEntryFull(*entry, data);
    } else {
      PrintEntryShort(*entry, data);
    }
    Unlock();
    if (force) FlushOutput();
    return;
  }
  // In buffered mode a forced entry brings out everything recorded before it as well, in order, so
  // an error shows up together with what led to it.
  if (force) DumpLocked();
  Unlock();
}

void GTraceSingleThread::FlushOutput() {
  if (outfp != nullptr) fflush(outfp);
}

// Returns the member buffer, which the next call with a different time overwrites, so the caller
// needs the mutex while using it. The text is reused while the time stays within the same tenth of
// a millisecond: 123456 and 123499 microseconds both give 1234. A call may also rotate the log and
// replace outfp, so callers read outfp afterwards.
const char *GTraceSingleThread::TimeText(uint64_t sec, uint64_t usec) {
  uint64_t frac = usec / 100;  // tenths of a millisecond
  if (sec != prevTimeSec_ || frac != prevTimeFrac_) {
    FormatGTraceTime(sec, frac, prevTimeBuffer_);
    prevTimeSec_ = sec;
    prevTimeFrac_ = frac;
    if (log_.ShouldRotateLog() && log_.RotationDue()) {
      // The header line for the new log uses the time just formatted, that of the entry that set
      // off the rotation, not the start time PrintHeaderLine shows.
      log_.Rotate([this](FILE *f) { WriteHeaderLine(f, prevTimeBuffer_); });
      outfp = log_.Stream();
    }
  }
  return prevTimeBuffer_;
}

void GTraceSingleThread::PrintEntryFull(const GTraceEntry &e, const uint64_t *slots) {
  std::string line;
  line.reserve(256);
  // Level and module come from the buffer and index tables, so values out of range get a fixed
  // word instead.
  const char *levelName = e.level < Level::Total ? LevelInfo[e.level] : "UNKNOWN";
  // A custom message in the header takes the place of the module name on every full line.
  const char *who = (hasHeader_ && !header_.custmsg.empty())
                        ? header_.custmsg.c_str()
                        : (e.module < Module::Total ? ModuleInfo[e.module].name : "Unknown");
  GTraceAppendf(&line, "%s %s %s %s:%u ", TimeText(e.timestamp.sec, e.timestamp.usec), levelName, who,
          FileIdName(e.source.fileId), static_cast<unsigned>(e.source.lineNo));
  if (e.module < Module::Total) {
    char id[64];
    int n = ModuleInfo[e.module].printIDBuf(id, sizeof(id), e.userDefID);
    line.append(id, static_cast<size_t>(n));
  }
  AppendMessage(line, e, slots);
  line.push_back('\n');
  WriteOut(outfp, line);
}

void GTraceSingleThread::PrintEntryShort(const GTraceEntry &e, const uint64_t *slots) {
  std::string line;
  line.reserve(128);
  // The time is printed only when the second changes, so entries at 10.1 s and 10.9 s share the
  // stamp in front of the first.
  if (e.timestamp.sec != prevShortSec_) {
    time_t t = static_cast<time_t>(e.timestamp.sec);
    struct tm tmv;
    memset(&tmv, 0, sizeof(tmv));
    localtime_r(&t, &tmv);
    GTraceAppendf(&line, "%02u:%02u:%02u ", static_cast<unsigned>(tmv.tm_hour),
            static_cast<unsigned>(tmv.tm_min), static_cast<unsigned>(tmv.tm_sec));
    prevShortSec_ = e.timestamp.sec;
  }
  GTraceAppendf(&line, "%s:%u ", FileIdName(e.source.fileId), static_cast<unsigned>(e.source.lineNo));
  AppendMessage(line, e, slots);
  line.push_back('\n');
  WriteOut(outfp, line);
}

void GTraceSingleThread::PrintHeaderLine() {
  if (!hasHeader_) return;
  // Formatting the time may rotate the log, so the stream is read after it.
  const char *timeText = TimeText(header_.startTime.sec, header_.startTime.usec);
  WriteHeaderLine(outfp, timeText);
}

// Takes the stream and the time text from the caller, because during a rotation the target is the
// new file while outfp still holds the old stream. The top byte of ip is printed first.
void GTraceSingleThread::WriteHeaderLine(FILE *out, const char *timeText) {
  if (!hasHeader_) return;
  std::string line;
  GTraceAppendf(&line, "%s Program: %s on Host: %s IP: %u.%u.%u.%u, Port: %u, PID: %u\n", timeText,
          header_.program.empty() ? "NULL" : header_.program.c_str(),
          header_.hostname.empty() ? "NULL" : header_.hostname.c_str(), (header_.ip >> 24) & 0xff,
          (header_.ip >> 16) & 0xff, (header_.ip >> 8) & 0xff, header_.ip & 0xff, header_.port,
          header_.pid);
  WriteOut(out, line);
}

// Follows the nextEntry links from offset 0 up to end, the offset where the next entry would have
// gone. Lines are printed in the full form.
void GTraceSingleThread::PrintBufferEntries(const uint8_t *buf, uint32_t end) {
  uint32_t off = 0;
  while (off < end && off + kGTraceEntryHeaderSize <= end) {
    GTraceEntry e = LoadHeader(buf + off);
    uint32_t size = kGTraceEntryHeaderSize + kGTraceSlotSize * e.length;
    // A link that does not move forward, or leaves the used part, ends the walk.
    if (e.length > kGTraceMaxSlots || e.nextEntry <= off || e.nextEntry > end ||
        off + size > end) {
      break;
    }
    // The length check above keeps this copy within the array; the copy also gives the slots
    // proper alignment for any source buffer.
    uint64_t slots[kGTraceMaxSlots];
    memcpy(slots, buf + off + kGTraceEntryHeaderSize, kGTraceSlotSize * e.length);
    PrintEntryFull(e, slots);
    off = e.nextEntry;
  }
}

// Requires the mutex if locking is on. Continuous modes have already printed their entries, so the
// buffer is only rewound.
void GTraceSingleThread::DumpLocked() {
  if (mode_ == kContinuous || mode_ == kContinuousShort) {
    FlushOutput();
    current_ = prev_ = next_ = 0;
    return;
  }
  // A buffer set aside by Resize holds the older entries, so it is printed first to keep the
  // output in time order, then freed.
  if (inMemBufferOld_ != nullptr) {
    PrintBufferEntries(inMemBufferOld_, oldCurrent_);
    free(inMemBufferOld_);
    inMemBufferOld_ = nullptr;
    oldTraceBufSize_ = oldNext_ = oldCurrent_ = oldPrev_ = oldLastEntry_ = 0;
  }
  if (inMemBuffer_ != nullptr) PrintBufferEntries(inMemBuffer_, current_);
  current_ = prev_ = next_ = 0;
  FlushOutput();
}

int GTraceSingleThread::Resize(uint32_t size) {
  if (size < kGTraceMinBufSize) return 22;
  if (!initialized_ || size == traceBufSize_) return 0;
  Lock();
  // Allocated before anything is given up, so on failure the present buffer and its entries stay
  // in use and 12 is returned.
  uint8_t *fresh = static_cast<uint8_t *>(malloc(size));
  if (fresh == nullptr) {
    Unlock();
    fprintf(stderr, "ERROR Failed to allocate new buffer of size %u while resizing", size);
    return 12;
  }
  free(inMemBufferOld_);  // entries of an earlier resize not yet printed
  // Entries are not copied over. The old buffer waits with its offsets until the next buffered
  // dump prints it; it is null if nothing was traced yet.
  inMemBufferOld_ = inMemBuffer_;
  oldTraceBufSize_ = traceBufSize_;
  oldNext_ = next_;
  oldCurrent_ = current_;
  oldPrev_ = prev_;
  oldLastEntry_ = lastEntry_;
  inMemBuffer_ = fresh;
  traceBufSize_ = size;
  current_ = prev_ = next_ = lastEntry_ = 0;
  Unlock();
  fprintf(outfp, "****** Resizing trace buffer new size is %d bytes.\n", static_cast<int>(size));
  FlushOutput();
  return 0;
}

int GTraceSingleThread::SetBuffer(const char *file, uint32_t fileSize, uint32_t current,
                                  uint32_t next, uint32_t prev, uint32_t lastEntry) {
  // The decoder is made on first use, writes to stdout and stays for later calls. It works on the
  // given file and leaves the live buffer alone.
  if (decoder_ == nullptr) decoder_.reset(new (std::nothrow) GTraceDecoder(stdout));
  if (decoder_ == nullptr) return 12;
  return decoder_->SetBuffer(file, fileSize, current, next, prev, lastEntry);
}

int GTraceSingleThread::Dump(const char *formatFile, uint32_t lines) {
  // SetBuffer creates the decoder, so it has to be called before this.
  if (decoder_ == nullptr) return 22;
  return decoder_->Dump(formatFile, lines);
}

int GTraceSingleThread::Print(char *buffer, int length) {
  if (!initialized_) {
    if (buffer != nullptr && length > 0) buffer[0] = '\0';
    return 0;
  }
  Lock();
  // The views point at the live buffers without copying, so the mutex is held until GTracePrint
  // has returned.
  GTraceRingView ring;
  ring.data = inMemBuffer_;
  ring.size = traceBufSize_;
  ring.current = current_;
  ring.prev = prev_;
  ring.lastEntry = lastEntry_;
  GTraceRingView old;
  old.data = inMemBufferOld_;
  old.size = oldTraceBufSize_;
  old.current = oldCurrent_;
  old.prev = oldPrev_;
  old.lastEntry = oldLastEntry_;
  int n = GTracePrint(hasHeader_ ? &header_ : nullptr, ring, &old, buffer, length);
  Unlock();
  return n;
}

// Pass false when the calling thread already holds the mutex: it is a default, non-recursive one,
// and locking it again could hang the thread.
void GTraceSingleThread::Dump(bool lock) {
  if (!initialized_) return;
  if (lock) Lock();
  DumpLocked();
  if (lock) Unlock();
}

void GTraceSingleThread::SetMode(uint8_t mode) {
  if (!initialized_ || mode == mode_) return;
  Lock();
  if (mode == kContinuous || mode == kContinuousShort) {
    FlushOutput();
    fputs(mode == kContinuous ? "Setting continuous mode\n" : "Setting continuous short mode\n",
          outfp);
    PrintHeaderLine();
    DumpLocked();  // in the old mode, so what mode 0 buffered appears now
    // The mode changes only after the dump. Set earlier, it would send DumpLocked into its
    // continuous branch, which rewinds the buffer without printing the waiting entries.
    mode_ = mode;
  } else {
    fputs("Unsetting continuous mode\n", outfp);
    FlushOutput();
    mode_ = mode;
  }
  Unlock();
}

void GTraceSingleThread::SetFile(FILE *stream) {
  if (stream == nullptr) return;
  Lock();
  log_.Close();  // a rotation must not switch back to the log
  UseOutput(stream);
  // Narrows the file to reading and writing by its owner. A failure is only reported on stderr;
  // the stream stays in use.
  int fd = fileno(stream);
  if (fd < 0) {
    fputs("Unable to change file permissions as                   fileno operation failed on the stream",
          stderr);
  } else if (fchmod(fd, 0600) != 0) {
    int err = errno;
    fprintf(stderr, "Failed to set file permissions with err %s %d\n", strerror(err), err);
  }
  Unlock();
}

void GTraceSingleThread::SetHeader(const Header *header) {
  Lock();
  if (header == nullptr) {
    hasHeader_ = false;
    header_ = Header();
  } else {
    header_ = *header;
    hasHeader_ = true;
  }
  Unlock();
}

// ---- GTrace --------------------------------------------------------------------

// Nothing destroys it at exit: threads trace until the process ends.
static_assert(std::is_trivially_destructible<GTrace>::value, "GT must outlive every tracing thread");
GTrace GT;

namespace {
// The per-buffer flusher is never told to stop.
const volatile bool kFlushForEver = false;
}  // namespace

// The buffer is never freed: threads that still trace while the process exits
// must not meet a destroyed buffer.
GTrace::GTrace() : gtSingleObj(*new GTraceSingleThread()), GTArray(&gtSingleObj) {}

// With a count of 0 or 1 the embedded buffer is used; otherwise each buffer gets its own log,
// under a name made from logFile and its index.
int GTrace::Initialize(uint32_t size, uint8_t mode, bool isFileClient, const char *logFile,
                       uint32_t maxLogSize, uint8_t thrCount) {
  if (thrCount <= 1) {
    thrCount_ = 1;
    GTArray = &gtSingleObj;
    return gtSingleObj.Initialize(size, mode, isFileClient, logFile, maxLogSize);
  }
  if (logFile == nullptr) return 22;  // each buffer needs a log of its own
  // Never freed, like the embedded buffer: late tracing threads may use it.
  GTraceSingleThread *buffers = new (std::nothrow) GTraceSingleThread[thrCount];
  if (buffers == nullptr) return 12;
  // Arrays replaced by a later Initialize stay listed here, so they remain
  // reachable (and usable by late threads) rather than leaked.
  static std::vector<GTraceSingleThread *> *allBuffers = new std::vector<GTraceSingleThread *>;
  allBuffers->push_back(buffers);
  int first = 0;
  for (int i = 0; i < thrCount; i++) {
    std::string name;
    int rc = GTraceBufferLogName(logFile, i, &name)
                 ? buffers[i].Initialize(size, mode, isFileClient, name.c_str(), maxLogSize)
                 : 22;
    // Keeps the first failure while the remaining buffers are still set up: results 0, 22, 12
    // return 22. The new array is installed even then.
    if (first == 0) first = rc;
  }
  GTArray = buffers;
  thrCount_ = thrCount;
  // The flusher starts only when every buffer came up and isFileClient has turned their locking
  // on.
  if (first == 0 && isFileClient) StartGTraceFlusher(this, &kFlushForEver);
  return first;
}

void GTrace::SetTraceLevel(int module, int level, void (*callback)(void *arg, int status),
                           void *arg) {
  GTraceSetTraceLevel(module, level, callback, arg);
}

void GTrace::GetTracingInfo(void *arg, void (*callback)(void *arg, int status),
                            void *callbackArg) {
  GTraceGetTracingInfo(arg, callback, callbackArg);
}

GTraceSingleThread *GTrace::PickBuffer() {
  // With per-queue buffers a thread records into its dispatch queue's own;
  // threads of other queues (and with one buffer, everyone) use buffer 0.
  if (thrCount_ > 1) {
    // With four buffers, queue 2 records into buffer 2 and queue 7 into buffer 0.
    unsigned qid = GlobalDispatch::GetMyCpuQid();
    if (qid < thrCount_) return &GTArray[qid];
  }
  return GTArray;
}

// Arguments that do not match the type are dropped without a message, because printing later
// derives the counts from type and length alone. The level test comes first, so a disabled trace
// call costs little.
void GTrace::Record(uint16_t fileId, uint16_t lineNo, uint8_t module, uint8_t level, uint64_t id,
                    const char *fmt, uint8_t type, const char *const *strs, int nStrs,
                    const uint64_t *nums, int nNums) {
  if (!TraceEnabled(module, level)) return;
  if (nStrs < 0 || nNums < 0 || nNums > kMaxNums) return;
  int expectStrs = StringsOfType(type);
  if (type <= 16) {
    if (nStrs != 0 || nNums != type) return;
  } else if (type <= kNumsThenTwoStrs) {
    if (nStrs != expectStrs) return;
    if ((type == kThreeStrs || type == kFourStrs) && nNums != 0) return;
    // ExtractArgs demands at least one number for these types as well; the two checks have to
    // agree.
    if ((type == kNumsThenOneStr || type == kNumsThenTwoStrs) && nNums < 1) return;
  } else {
    return;
  }
  GTraceSingleThread *buf = PickBuffer();
  if (buf == nullptr) return;  // before the facility was constructed
  uint8_t slots = static_cast<uint8_t>(nStrs * static_cast<int>(kGTraceStringSlots) + nNums);
  uint64_t *data = nullptr;
  GTraceEntry *e = buf->AllocEntry(slots, &data);
  if (e == nullptr) return;
  // Read after AllocEntry, so with locking on the times are taken in the same order as the entries
  // lie in the buffer.
  uint64_t nowUs = Clock::Get().WallUs();
  e->level = level;
  e->module = module;
  e->length = slots;
  e->type = type;
  e->source.fileId = fileId;
  e->source.lineNo = lineNo;
  // 1234567 microseconds are stored as 1 second and 234567 microseconds.
  e->timestamp.sec = nowUs / 1000000;
  e->timestamp.usec = nowUs % 1000000;
  e->userDefID = id;
  e->fmt = fmt;
  for (int i = 0; i < nStrs; i++) {
    const char *s = strs[i] != nullptr ? strs[i] : "(nil)";
    char *slot = reinterpret_cast<char *>(data + i * static_cast<int>(kGTraceStringSlots));
    // Longer strings are cut so that the last byte of the slot group stays zero and ends the text.
    size_t n = strnlen(s, kGTraceStringSlots * kGTraceSlotSize - 1);
    memcpy(slot, s, n);  // the rest of the slot is already zero
  }
  for (int j = 0; j < nNums; j++) data[nStrs * static_cast<int>(kGTraceStringSlots) + j] = nums[j];
  // Levels up to Err force the output, so these entries reach the stream without waiting for the
  // buffer to fill.
  buf->FlushEntry(e, data, level <= Level::Err);
}

// The buffers are dumped one after the other, each under its own mutex, so the output is grouped
// by buffer and not merged by time.
void GTrace::DumpAll(bool lock) {
  for (int i = 0; i < thrCount_; i++) GTArray[i].Dump(lock);
}

void GTrace::SetModeAll(uint8_t mode) {
  for (int i = 0; i < thrCount_; i++) GTArray[i].SetMode(mode);
}

}  // namespace fs
}  // namespace quor
