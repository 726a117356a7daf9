// Chooses between the two procedure numbers that the file-server program has
// for reading, writing, making a directory and setting attributes: the newer
// numbers first, the older ones once a server has refused the newer.
#ifndef QUOR_FS_PROTO_FSPROCSELECTOR_H_
#define QUOR_FS_PROTO_FSPROCSELECTOR_H_

#include <cstdint>
#include <mutex>

namespace quor {
namespace fs {

// One per client. Reads and writes use FileReadMCProc 122 / FileWriteMCProc 123
// until a server answers one of them with ENOSYS (38); then FileReadProc 22 /
// FileWriteProc 23 (a write that is not LZF-compressed keeps 123); once
// kOldCallsBeforeRetry further read or write requests have gone out that way,
// the next request tries the newer pair again. MkdirSUProc 124 / SetattrSUProc 125 fall back to MkdirProc 12 /
// SetattrProc 2 on the first ENOSYS for the rest of the selector's life.
//
// Threading: every method may be called from any thread; the state is guarded
// by an internal mutex (a leaf lock, held only inside these calls).
class FsProcSelector {
 public:
  // Read and write requests made while the newer pair is off before the next
  // one turns it back on.
  static constexpr int kOldCallsBeforeRetry = 8192;
  // Highest compression type a read sent as 122 asks for (FCT_ZLIB).
  static constexpr uint32_t kMaxCompressorTypeMC = 3;

  FsProcSelector() = default;
  FsProcSelector(const FsProcSelector&) = delete;
  FsProcSelector& operator=(const FsProcSelector&) = delete;

  // Called once at the start of every read and write request, before its first
  // procedure is chosen (not for repetitions of a call): counts the requests
  // made while the newer pair is off and turns it back on when due.
  void StartReadWrite();

  // The number to send a read with now: 122 or 22.
  uint32_t ReadProc() const;
  // The number to send a write with now, given the request's compressor type
  // (FileCompressionType): 123, or 23 for an LZF write while the newer pair is
  // off. FCT_OLDLZF counts as LZF.
  uint32_t WriteProc(uint32_t compressorType) const;
  uint32_t MkdirProc() const;
  uint32_t SetattrProc() const;
  // Whether new write buffers should pick LZF because the older write number
  // may be in use (the newer pair is off).
  bool PreferLzfWrites() const;

  // Whether a read sent as `proc` carries maxCompressorType (only 122 does;
  // bit 15, the local-call flag, is ignored).
  static bool ReadCarriesMaxCompressorType(uint32_t proc);

  // Reports that a call sent as `proc` (bit 15 ignored) failed with `err`.
  // When err is 38 and proc one of the newer numbers, that pair is turned off
  // and the number to repeat the call with is returned; the repetition is not
  // a retry of the caller's. Returns 0 when the call is not to be repeated:
  // any other error or procedure, or a non-LZF write (123 has no older twin
  // for it, so repeating it would only be refused again). `compressorType` is
  // the write's compressor type, looked at only for 123.
  uint32_t OnCallFailed(uint32_t proc, int err, uint32_t compressorType);

 private:
  mutable std::mutex mtx_;
  bool useMCProc_ = true;   // 122/123 rather than 22/23
  bool useSUProc_ = true;   // 124/125 rather than 12/2; once off, off for good
  int numOldRWProc_ = 0;    // read/write requests since 122/123 were turned off
};

}  // namespace fs
}  // namespace quor

#endif  // QUOR_FS_PROTO_FSPROCSELECTOR_H_
