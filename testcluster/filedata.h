// File data of the test cluster: the block store (one record per 8 KiB page
// of each fid, raw or compressed as received, and the chunk fids of every
// file) and the file server's data procedures over it: fid map (6), chunk
// allocation (19), reads (22/122), writes (23/123) and advice (126).
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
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
// internal mutex (a leaf lock). A client's segment stays attached while a
// connection that named it is up and its creator lives; it is detached when
// the last such connection has closed or the creator is gone (found on the
// next attach, on a sweep at most once a second, or by SweepSegments), and
// only once no call still uses it.
class FileDataService {
 public:
  FileDataService(Model *model, Faults *faults, const FileServerService *names);
  ~FileDataService();  // detaches every cached segment (once no call uses it)
  FileDataService(const FileDataService &) = delete;
  FileDataService &operator=(const FileDataService &) = delete;

  static bool Serves(uint32_t proc);
  // The user that owns the peer's end of same-host connection `fd`; false
  // when it cannot be told. Any thread (a small cache of its own).
  static bool PeerUid(int fd, uint32_t *uid);
  // How often telling a peer's user read the kernel's whole table of TCP
  // sockets (what that costs grows with every socket open on the host).
  static uint64_t PeerTableReads();
  // Reads of files with wire security go out encrypted.
  void SetSecure(bool secure) { secure_ = secure; }

  // Answers `proc` for file server `index`; `data` is what followed the
  // request message on the connection.
  ServiceReply Handle(int index, uint32_t proc, const void *msg, uint32_t len, const std::string &data,
                      const CallerIdentity &who);

  // A file's bytes up to its size, as a reader would see them. ENOENT/ESTALE.
  int FileBytes(const Fid &primary, std::string *out, uint64_t *size) const;

  DataCounters &counters() { return counters_; }

  // Detaches the segments no live connection or creator needs any more;
  // returns how many. On the RPC thread the connections are checked too;
  // elsewhere only the creators.
  int SweepSegments();
  // The segments attached now and their bytes.
  void AttachedSegments(int *count, uint64_t *bytes) const;

 private:
  struct Target;
  int ResolveTarget(int index, const fs::FidMsg &fid, Target *t) const;
  // The raw page (inflated when stored compressed); false on a stored block
  // that does not inflate.
  bool RawPage(const Fid &fid, uint64_t page, std::string *out) const;
  struct Attached;
  // The attached segment `shmid` of a caller with uid `uid`; null when it
  // cannot be attached or belongs to someone else. `size` gets its size;
  // `hold` keeps it attached while the caller uses the pages. The call's
  // connection is remembered as one of the segment's users.
  uint8_t *Segment(int shmid, uint32_t uid, const CallerIdentity &who, size_t *size,
                   std::shared_ptr<Attached> *hold);
  // REQUIRES: mu_ held.
  int SweepLocked();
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
  mutable std::mutex mu_;  // segments_, lastSweepMs_ and chunk-container creation
  std::map<int, std::shared_ptr<Attached>> segments_;
  uint64_t lastSweepMs_ = 0;
};

}  // namespace testcluster
}  // namespace quor
