// The trace facility: code records entries (file id, line, module, level,
// caller id, format and raw arguments) cheaply into an in-memory ring; lines
// are formatted only when the ring is printed: when full, on a FATAL or ERROR
// entry, on request, or entry by entry in the continuous modes.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#include "fs/common/fileids.h"
#include "fs/common/gtracedecode.h"
#include "fs/common/gtracelog.h"
#include "fs/common/modules.h"
#include "fs/common/trace.h"

namespace quor {
namespace fs {

// One trace entry's 48-byte header as the caller fills it. In the buffer it is
// stored field by field in machine byte order (offsets in gtrace.cc), followed
// by `length` 8-byte argument slots.
struct GTraceEntry {
  uint8_t level;
  uint8_t module;
  uint8_t length;  // argument slots after the header, 0..32
  uint8_t type;    // argument layout, see GTraceArgType
  struct {
    uint16_t fileId;
    uint16_t lineNo;  // kept modulo 65536
  } source;
  uint32_t nextEntry;  // set by AllocEntry: offset just past this entry
  uint32_t prevEntry;  // set by AllocEntry: offset of the entry before it
  struct {
    uint64_t sec;
    uint64_t usec;
  } timestamp;
  uint64_t userDefID;
  const char *fmt;  // not copied: must live as long as the process
};

// Entry types (the `type` byte): 0..16 that many numbers; then the layouts
// with strings. Strings always sit in the first slots (8 slots each); only the
// order in which they reach the format differs.
enum GTraceArgType : uint8_t {
  kOneStrThenNums = 17,   // 1 string, 0..16 numbers; string first
  kTwoStrThenNums = 18,   // 2 strings, 0..16 numbers; strings first
  kFourStrs = 19,         // 4 strings
  kThreeStrs = 20,        // 3 strings
  kNumsThenOneStr = 21,   // 1..16 numbers, then 1 string
  kNumsThenTwoStrs = 22,  // 1..16 numbers, then 2 strings
};

constexpr uint32_t kGTraceEntryHeaderSize = 48;
constexpr uint32_t kGTraceSlotSize = 8;
constexpr uint32_t kGTraceStringSlots = 8;  // 64 bytes: 63 characters and a zero
constexpr uint32_t kGTraceMaxSlots = 32;
constexpr uint32_t kGTraceDefaultBufSize = 2097152;
constexpr uint32_t kGTraceMinBufSize = 1024;
constexpr uint32_t kGTraceFlushBufferSize = 4096;

// Output modes of a buffer.
enum GTraceMode : uint8_t { kBuffered = 0, kContinuous = 1, kContinuousShort = 2 };

// One trace buffer with its output stream.
// Threading: with `takeLocks` (the client's case) every operation may be
// called from any thread; the buffer mutex is a leaf lock, held from
// AllocEntry to the end of FlushEntry. Without it, one thread at a time.
// Failure: nothing here reports a failure to a recording caller.
class GTraceSingleThread {
 public:
  // Printed at the head of output after a mode switch; with `custmsg` set,
  // that text replaces the module name in every line.
  struct Header {
    std::string hostname;  // empty prints "NULL"
    uint32_t ip = 0;
    uint32_t port = 0;
    uint32_t pid = 0;
    std::string program;  // empty prints "NULL"
    std::string custmsg;
    struct {
      uint64_t sec = 0;
      uint64_t usec = 0;
    } startTime;  // when tracing started
  };

  GTraceSingleThread();
  ~GTraceSingleThread();
  GTraceSingleThread(const GTraceSingleThread &) = delete;
  GTraceSingleThread &operator=(const GTraceSingleThread &) = delete;

  // Sets the buffer up: `size` bytes (raised to 1024 when smaller), `mode`,
  // locking from `isFileClient`, output to the log file `logFile` (rotated
  // over `maxLogSize` MB) or to standard error when it is null. The memory
  // is allocated by the first entry. Returns 0, or 22 when the log cannot be
  // opened (the buffer is left as it was). Call before any other thread uses
  // the buffer.
  int Initialize(uint32_t size, uint8_t mode, bool isFileClient, const char *logFile,
                 uint32_t maxLogSize);
  int Initialize(uint32_t size, uint8_t mode, const char *logFile) {
    return Initialize(size, mode, false, logFile, 1024);
  }
  int Initialize(uint32_t size, uint8_t mode) { return Initialize(size, mode, false, nullptr, 1024); }
  int Initialize(uint32_t size, const char *logFile) { return Initialize(size, 0, false, logFile, 1024); }
  int Initialize(uint32_t size) { return Initialize(size, 0, false, nullptr, 1024); }
  int Initialize(bool isFileClient, const char *logFile) {
    return Initialize(kGTraceDefaultBufSize, 0, isFileClient, logFile, 1024);
  }
  int Initialize(bool isFileClient) { return Initialize(kGTraceDefaultBufSize, 0, isFileClient, nullptr, 1024); }
  int Initialize(const char *logFile, uint32_t maxLogSize) {
    return Initialize(kGTraceDefaultBufSize, 0, false, logFile, maxLogSize);
  }
  int Initialize() { return Initialize(kGTraceDefaultBufSize, 0, false, nullptr, 1024); }

  // First step of recording: reserves room for `slots` argument slots (at
  // most 32) and returns the entry header to fill, with `*data` pointing at
  // the first slot (zeroed). Returns with the buffer mutex held (when locking
  // is on). Returns null, holding nothing, when the buffer is not initialised
  // or its memory cannot be allocated. The caller fills every field except
  // nextEntry and prevEntry, writes the slots and calls FlushEntry.
  GTraceEntry *AllocEntry(uint8_t slots, uint64_t **data);
  // Second step: stores the header, prints as the mode requires and releases
  // the mutex. `force` (level <= ERROR) prints the whole buffer in mode 0 and
  // flushes the stream in the continuous modes.
  void FlushEntry(GTraceEntry *entry, uint64_t *data, bool force);

  // Switches the output mode; printing what mode 0 had buffered when going
  // continuous. Takes the mutex (when locking is on).
  void SetMode(uint8_t mode);
  uint8_t Mode() const { return mode_; }
  // Prints (mode 0) and empties the buffer; `lock` takes the mutex.
  void Dump(bool lock);
  void FlushOutput();
  // Writes to `stream` from now on (not owned; null is ignored). The stream is
  // made fully buffered with 4096 bytes and given permissions 0600.
  void SetFile(FILE *stream);
  // Sets (a copy of) the header, or removes it with null.
  void SetHeader(const Header *header);

  // Replaces the buffer by an empty one of `size` bytes; the replaced one is
  // kept, and printed before the new entries by the next dump. Returns 0
  // (also when `size` is the current size: nothing happens then), 22 for a
  // size below 1024, 12 when the memory cannot be allocated (nothing
  // changes). Takes the mutex.
  int Resize(uint32_t size);
  // Prints the header line and the entries, newest first, into `buffer`
  // (room `length`, always terminated when `length` > 0). Returns `length`
  // when the buffer filled, else the characters written. Takes the mutex.
  int Print(char *buffer, int length);

  // Offline decoding, printed to standard output: SetBuffer reads a saved
  // buffer (0, 22 or 12) and Dump(formatFile, lines) prints it with the
  // format texts of `formatFile` (0 or 22); see GTraceDecoder. The live
  // buffer is not touched. One thread at a time.
  int SetBuffer(const char *file, uint32_t fileSize, uint32_t current, uint32_t next,
                uint32_t prev, uint32_t lastEntry);
  int Dump(const char *formatFile, uint32_t lines);

  // Offsets, for tests and the later buffer tools. Read under no lock.
  uint32_t Current() const { return current_; }
  uint32_t Prev() const { return prev_; }
  uint32_t BufSize() const { return traceBufSize_; }
  // The raw entries (null before the first entry).
  const uint8_t *Data() const { return inMemBuffer_; }
  bool Initialized() const { return initialized_; }

  // Set when a module is given DEBUG by a level change; nothing reads it.
  static bool debugTraceEnabled_;

 private:
  void Lock();
  void Unlock();
  void DumpLocked();
  void PrintBufferEntries(const uint8_t *buf, uint32_t end);
  void PrintEntryFull(const GTraceEntry &e, const uint64_t *slots);
  void PrintEntryShort(const GTraceEntry &e, const uint64_t *slots);
  void PrintHeaderLine();
  void WriteHeaderLine(FILE *out, const char *timeText);
  const char *TimeText(uint64_t sec, uint64_t usec);
  void UseOutput(FILE *stream);

  uint8_t *inMemBuffer_ = nullptr;
  uint32_t traceBufSize_ = 0;
  // The buffer the last resize replaced, with its offsets, until printed.
  uint8_t *inMemBufferOld_ = nullptr;
  uint32_t oldTraceBufSize_ = 0;
  uint32_t oldNext_ = 0;
  uint32_t oldCurrent_ = 0;
  uint32_t oldPrev_ = 0;
  uint32_t oldLastEntry_ = 0;
  GTraceLogFile log_;  // open only when initialised with a log-file name
  std::unique_ptr<GTraceDecoder> decoder_;  // made by SetBuffer
  uint32_t current_ = 0;
  uint32_t prev_ = 0;
  uint32_t next_ = 0;
  uint32_t lastEntry_ = 0;
  // Entry being recorded between AllocEntry and FlushEntry (mutex held).
  GTraceEntry pending_{};
  uint32_t pendingOffset_ = 0;
  uint8_t pendingSlots_ = 0;
  uint32_t pendingNext_ = 0;
  uint32_t pendingPrev_ = 0;

  bool hasHeader_ = false;
  Header header_;
  uint8_t mode_ = kBuffered;
  FILE *outfp = nullptr;
  bool useStdOut = false;
  pthread_mutex_t traceMtx_;
  bool takeLocks = false;
  bool initialized_ = false;
  uint32_t flushBufferSize_ = kGTraceFlushBufferSize;

  // Time-text cache: seconds and tenths of a millisecond of the last text.
  uint64_t prevTimeSec_ = ~0ull;
  uint64_t prevTimeFrac_ = ~0ull;
  char prevTimeBuffer_[25] = {0};
  // Short form: the second of the last printed time prefix.
  uint64_t prevShortSec_ = ~0ull;
};

// The process's trace facility (one object, `GT`).
// Threading: Initialize once (the client does so under its initialisation
// mutex) before any trace call; trace calls may then come from any thread.
// Ownership: nothing of it is ever freed or destroyed (its destructor is
// trivial), so threads that still trace while the process exits keep a
// usable facility.
class GTrace {
 public:
  GTrace();
  GTrace(const GTrace &) = delete;
  GTrace &operator=(const GTrace &) = delete;

  // Sets the facility up with `thrCount` buffers. With one, the embedded
  // buffer is initialised and its result returned. With more, each buffer i
  // writes to the log "logFile-i" (a name is required: 22 without one), the
  // first error is returned, and when all succeed and `isFileClient` is set
  // a detached flusher prints every buffer once a minute until the process
  // ends.
  int Initialize(uint32_t size, uint8_t mode, bool isFileClient, const char *logFile,
                 uint32_t maxLogSize, uint8_t thrCount);

  // Sets a module's level and reports 0 or -22 through `callback`.
  static void SetTraceLevel(int module, int level, void (*callback)(void *arg, int status),
                            void *arg);
  // Calls callback(callbackArg, 0); reports nothing else.
  static void GetTracingInfo(void *arg, void (*callback)(void *arg, int status),
                             void *callbackArg);

  // The trace call. Arguments: numbers (integers, enums, pointers) and
  // strings (char pointers; at most 63 characters are kept; null prints
  // "(nil)"), in one of the shapes: up to 2 strings then up to 16 numbers;
  // 3 or 4 strings alone; 1 to 16 numbers then 1 or 2 strings. A number
  // reaches the format as a 64-bit value, so formats use 64-bit conversions
  // ("%ld", "%lu", "%lx", "%p"). Never fails; records nothing when the
  // module's level does not admit `level`.
  template <typename... Args>
  void Gtrace(uint16_t fileId, uint16_t lineNo, uint8_t module, uint8_t level, uint64_t id,
              const char *fmt, const Args &...args);

  // Non-template core of Gtrace: strings go first in the slots, then numbers;
  // `type` is the entry type. Records nothing for an invalid shape.
  void Record(uint16_t fileId, uint16_t lineNo, uint8_t module, uint8_t level, uint64_t id,
              const char *fmt, uint8_t type, const char *const *strs, int nStrs,
              const uint64_t *nums, int nNums);

  uint8_t ThrCount() const { return thrCount_; }
  GTraceSingleThread *Buffer(int i) { return i >= 0 && i < thrCount_ ? &GTArray[i] : nullptr; }
  // Dump(lock) and SetMode(mode) on every buffer.
  void DumpAll(bool lock);
  void SetModeAll(uint8_t mode);

  static bool debugTraceEnabled_;

 private:
  GTraceSingleThread *PickBuffer();

  GTraceSingleThread &gtSingleObj;  // never freed, see gtrace.cc
  GTraceSingleThread *GTArray;
  uint8_t thrCount_ = 1;
};

extern GTrace GT;

// ---- compile-time argument classification for Gtrace -----------------------

namespace gtrace_detail {

template <typename T>
struct IsTraceString
    : std::integral_constant<bool, std::is_same<std::decay_t<T>, const char *>::value ||
                                       std::is_same<std::decay_t<T>, char *>::value> {};

template <typename T>
constexpr bool IsTraceNumber() {
  using D = std::decay_t<T>;
  return std::is_integral<D>::value || std::is_enum<D>::value || std::is_pointer<D>::value ||
         std::is_same<D, std::nullptr_t>::value;
}

template <typename T>
inline uint64_t ToSlot(const T &v, std::true_type /*integral*/) {
  // Signed values are sign-extended so "%ld" prints them as given.
  using D = std::decay_t<T>;
  if (std::is_signed<D>::value) return static_cast<uint64_t>(static_cast<int64_t>(v));
  return static_cast<uint64_t>(v);
}
template <typename T>
inline uint64_t ToNumber(const T &v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_enum<D>::value) {
    using U = std::underlying_type_t<D>;
    return ToSlot(static_cast<U>(v), std::true_type());
  } else if constexpr (std::is_integral<D>::value) {
    return ToSlot(v, std::true_type());
  } else if constexpr (std::is_same<D, std::nullptr_t>::value) {
    return 0;
  } else {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
  }
}

// The entry type for a sequence of argument kinds (true = string), or -1 for
// a shape the facility cannot store.
template <size_t N>
constexpr int ShapeType(const bool (&isStr)[N], size_t n) {
  size_t nStr = 0;
  for (size_t i = 0; i < n; i++) nStr += isStr[i] ? 1 : 0;
  size_t nNum = n - nStr;
  if (nStr == 0) return nNum <= 16 ? static_cast<int>(nNum) : -1;
  bool strsFirst = true;
  for (size_t i = 0; i < nStr; i++) strsFirst = strsFirst && isStr[i];
  bool numsFirst = true;
  for (size_t i = 0; i < nNum; i++) numsFirst = numsFirst && !isStr[i];
  if (strsFirst) {
    if (nStr == 1 && nNum <= 16) return kOneStrThenNums;
    if (nStr == 2 && nNum <= 16) return kTwoStrThenNums;
    if (nStr == 3 && nNum == 0) return kThreeStrs;
    if (nStr == 4 && nNum == 0) return kFourStrs;
    return -1;
  }
  if (numsFirst && nNum >= 1 && nNum <= 16) {
    if (nStr == 1) return kNumsThenOneStr;
    if (nStr == 2) return kNumsThenTwoStrs;
  }
  return -1;
}

template <typename... Args>
struct Shape {
  static constexpr size_t n = sizeof...(Args);
  static constexpr bool kinds[n + 1] = {IsTraceString<Args>::value..., false};
  static constexpr int type = ShapeType(kinds, n);
  static constexpr size_t nStrs = [] {
    size_t c = 0;
    for (size_t i = 0; i < n; i++) c += kinds[i] ? 1 : 0;
    return c;
  }();
  static constexpr size_t nNums = n - nStrs;
};

template <typename T>
inline void Collect(const char **strs, int &si, uint64_t *nums, int &ni, const T &v) {
  if constexpr (IsTraceString<T>::value) {
    strs[si++] = v;
  } else {
    nums[ni++] = ToNumber(v);
  }
}

}  // namespace gtrace_detail

template <typename... Args>
void GTrace::Gtrace(uint16_t fileId, uint16_t lineNo, uint8_t module, uint8_t level, uint64_t id,
                    const char *fmt, const Args &...args) {
  using S = gtrace_detail::Shape<Args...>;
  static_assert((... && (gtrace_detail::IsTraceString<Args>::value ||
                         gtrace_detail::IsTraceNumber<Args>())),
                "trace arguments are integers, enums, pointers or C strings");
  static_assert(S::type >= 0,
                "trace arguments: up to 2 strings then up to 16 numbers, 3 or 4 strings, "
                "or 1-16 numbers then 1 or 2 strings");
  if (!TraceEnabled(module, level)) return;
  const char *strs[S::nStrs + 1] = {nullptr};
  uint64_t nums[S::nNums + 1] = {0};
  int si = 0, ni = 0;
  (gtrace_detail::Collect(strs, si, nums, ni, args), ...);
  Record(fileId, lineNo, module, level, id, fmt, static_cast<uint8_t>(S::type), strs, si, nums,
         ni);
}

}  // namespace fs
}  // namespace quor

// ---- trace macros --------------------------------------------------------------
// GTRACE_ID(fileId, module, level, id, fmt, args...): records one entry with an
// explicit caller id (server modules pass a peer). GTRACE(fileId, module,
// level, fmt, args...): the caller id is the calling thread's kernel id, as the
// client modules print it. The module level is tested first, so arguments are
// not evaluated for an entry that would not be recorded.
#define GTRACE_ID(qFileId, qModule, qLevel, qId, ...)                                        \
  do {                                                                                       \
    if (::quor::fs::TraceEnabled((qModule), (qLevel)))                                       \
      ::quor::fs::GT.Gtrace(static_cast<uint16_t>(qFileId), static_cast<uint16_t>(__LINE__), \
                            static_cast<uint8_t>(qModule), static_cast<uint8_t>(qLevel),     \
                            static_cast<uint64_t>(qId), __VA_ARGS__);                        \
  } while (0)

#define GTRACE(qFileId, qModule, qLevel, ...) \
  GTRACE_ID(qFileId, qModule, qLevel, ::quor::fs::GetMyThreadId(), __VA_ARGS__)

#define GTRACE_FATAL(qFileId, qModule, ...) GTRACE(qFileId, qModule, ::quor::fs::Level::Fatal, __VA_ARGS__)
#define GTRACE_ERROR(qFileId, qModule, ...) GTRACE(qFileId, qModule, ::quor::fs::Level::Err, __VA_ARGS__)
#define GTRACE_WARN(qFileId, qModule, ...) GTRACE(qFileId, qModule, ::quor::fs::Level::Warn, __VA_ARGS__)
#define GTRACE_INFO(qFileId, qModule, ...) GTRACE(qFileId, qModule, ::quor::fs::Level::Info, __VA_ARGS__)
#define GTRACE_DEBUG(qFileId, qModule, ...) GTRACE(qFileId, qModule, ::quor::fs::Level::Debug, __VA_ARGS__)
