// File data of the test cluster: the block store (one record per 8 KiB page
// of each fid, raw or compressed as received, and the chunk fids of every
// file) and the file server's data procedures over it: fid map (6), chunk
// allocation (19), reads (22/122), writes (23/123) and advice (126).
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "testcluster/filestore.h"
#include "testcluster/model.h"
#include "testcluster/services.h"

namespace quor {
namespace testcluster {

class Faults;

// Bytes of file data moved, by path. Plain counters, any thread.
struct DataCounters {
  std::atomic<uint64_t> writtenRemote{0};
  std::atomic<uint64_t> writtenShm{0};
  std::atomic<uint64_t> readRemote{0};
  std::atomic<uint64_t> readShm{0};
  std::atomic<uint64_t> advice{0};  // procedure 126 calls answered
};

// The data procedures of the file server. Requests are parsed and checked
// whole before anything is applied; a refused write changes nothing.
// Threading: any thread; the shared-memory attachments are cached under an
// internal mutex (a leaf lock) and live as long as the object.
class FileDataService {
 public:
  FileDataService(Model *model, Faults *faults, const FileServerService *names);
  ~FileDataService();  // detaches every cached segment
  FileDataService(const FileDataService &) = delete;
  FileDataService &operator=(const FileDataService &) = delete;

  static bool Serves(uint32_t proc);
  // Reads of files with wire security go out encrypted.
  void SetSecure(bool secure) { secure_ = secure; }

  // Answers `proc` for file server `index`; `data` is what followed the
  // request message on the connection.
  ServiceReply Handle(int index, uint32_t proc, const void *msg, uint32_t len, const std::string &data,
                      const CallerIdentity &who);

  // A file's bytes up to its size, as a reader would see them. ENOENT/ESTALE.
  int FileBytes(const Fid &primary, std::string *out, uint64_t *size) const;

  DataCounters &counters() { return counters_; }

 private:
  struct Target;
  int ResolveTarget(int index, const fs::FidMsg &fid, Target *t) const;
  // The raw page (inflated when stored compressed); false on a stored block
  // that does not inflate.
  bool RawPage(const Fid &fid, uint64_t page, std::string *out) const;
  // The attached segment `shmid` of a caller with uid `uid`; null when it
  // cannot be attached or belongs to someone else. `size` gets its size.
  uint8_t *Segment(int shmid, uint32_t uid, size_t *size);
  uint32_t ChunkContainerFor(uint32_t cid);

  ServiceReply GetFidMap(int index, const void *msg, uint32_t len);
  ServiceReply AllocateFid(int index, const void *msg, uint32_t len);
  ServiceReply Read(int index, uint32_t proc, const void *msg, uint32_t len, const CallerIdentity &who);
  ServiceReply Write(int index, uint32_t proc, const void *msg, uint32_t len, const std::string &data,
                     const CallerIdentity &who);
  ServiceReply Advise(int index, const void *msg, uint32_t len);

  Model *model_;
  Faults *faults_;
  const FileServerService *names_;
  std::atomic<bool> secure_{false};
  DataCounters counters_;
  std::mutex mu_;  // segments_ and chunk-container creation
  struct Attached {
    uint8_t *base;
    size_t size;
    uint32_t uid;
  };
  std::map<int, Attached> segments_;
};

}  // namespace testcluster
}  // namespace quor
