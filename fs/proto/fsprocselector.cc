/*
 * Remembers, in two flags and a counter under one mutex, whether the newer procedure numbers may
 * still be used. A read or write passes StartReadWrite first, then takes its number; a failed call
 * goes to OnCallFailed, whose nonzero result is the number to repeat it with.
 */
#include "fs/proto/fsprocselector.h"

#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {
namespace {

constexpr uint32_t kNoTimeoutBit = 0x8000;
constexpr int kENOSYS = 38;

// Old files' data is LZF under its old code.
bool IsLzf(uint32_t compressorType) {
  return compressorType == FCT_LZF || compressorType == FCT_OLDLZF;
}

}  // namespace

void FsProcSelector::StartReadWrite() {
  std::lock_guard<std::mutex> lock(mtx_);
  if (useMCProc_) return;
  // The increment comes before the comparison, so requests 1 to 8192 keep the older pair and
  // number 8193 clears the count and switches back.
  if (++numOldRWProc_ > kOldCallsBeforeRetry) {
    numOldRWProc_ = 0;
    useMCProc_ = true;
  }
}

uint32_t FsProcSelector::ReadProc() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return useMCProc_ ? FileReadMCProc : FileReadProc;
}

uint32_t FsProcSelector::WriteProc(uint32_t compressorType) const {
  std::lock_guard<std::mutex> lock(mtx_);
  if (useMCProc_ || !IsLzf(compressorType)) return FileWriteMCProc;
  return FileWriteProc;
}

uint32_t FsProcSelector::MkdirProc() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return useSUProc_ ? MkdirSUProc : fs::MkdirProc;
}

uint32_t FsProcSelector::SetattrProc() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return useSUProc_ ? SetattrSUProc : fs::SetattrProc;
}

bool FsProcSelector::PreferLzfWrites() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return !useMCProc_;
}

bool FsProcSelector::ReadCarriesMaxCompressorType(uint32_t proc) {
  return (proc & ~kNoTimeoutBit) == FileReadMCProc;
}

uint32_t FsProcSelector::OnCallFailed(uint32_t proc, int err, uint32_t compressorType) {
  if (err != kENOSYS) return 0;
  // The result lacks bit 15 too: 0x807A becomes 122 and yields 22.
  proc &= ~kNoTimeoutBit;
  std::lock_guard<std::mutex> lock(mtx_);
  switch (proc) {
    case FileReadMCProc:
      useMCProc_ = false;
      return FileReadProc;
    case FileWriteMCProc:
      useMCProc_ = false;
      // The pair goes off even when 0 is returned, so later reads use 22.
      return IsLzf(compressorType) ? static_cast<uint32_t>(FileWriteProc) : 0;
    case MkdirSUProc:
      useSUProc_ = false;
      return fs::MkdirProc;
    case SetattrSUProc:
      useSUProc_ = false;
      return fs::SetattrProc;
    default:
      return 0;
  }
}

}  // namespace fs
}  // namespace quor
