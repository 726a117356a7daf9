/*
 * Answers the file-data procedures: mapping and allocating chunk fids, reads, writes and advice.
 * Handle picks the method by procedure number, and ResolveTarget turns a request's fid into a file
 * node plus the part of the file that fid covers. Blocks then come from or go to the store behind
 * model_->data(). Read and Write move their bytes either on the connection or through a client's
 * shared-memory segment, which Segment attaches once and keeps in segments_ under mu_. Write
 * checks its blocks before storing them and updates the file size last.
 */
#include "testcluster/filedata.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fs/common/clock.h"
#include "fs/common/security.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"
#include "testcluster/blockcodec.h"
#include "testcluster/faults.h"
#include "testcluster/peeruid.h"

namespace quor {
namespace testcluster {

namespace {

// Applies to files with a chunk size; at 8 KiB a page, that is pages 0 to 7 of the primary fid.
constexpr uint64_t kPrimaryEnd = 65536;   // the primary fid holds file offsets below this
// Caps one GetFidMap reply. A client that asks for more gets the first 1024 entries and an eof
// worked out from that shorter range, so it can ask again from a later index.
constexpr uint32_t kMaxFidMapChunks = 1024;

template <typename Msg>
ServiceReply Reply(std::unique_ptr<Msg> m) {
  return ServiceReply::Of(std::unique_ptr<google::protobuf::MessageLite>(m.release()));
}

// An error travels inside the response message, so fields filled in before the failure go out with
// it.
template <typename Msg>
ServiceReply Status(std::unique_ptr<Msg> m, int status) {
  m->set_status(status);
  return Reply(std::move(m));
}

Fid FidOf(const fs::FidMsg &f) { return Fid{f.cid(), f.cinum(), f.uniq()}; }

void SetFid(const Fid &f, fs::FidMsg *m) {
  m->set_cid(f.cid);
  m->set_cinum(f.cinum);
  m->set_uniq(f.uniq);
}

const uint8_t *U8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Who may name a shared-memory segment: the user the kernel says owns the
// peer's socket; when that cannot be told, the ticket's user on an
// authenticated connection, else what the request says.
uint32_t CallerUid(const CallerIdentity &who, const fs::CredentialsMsg &creds) {
  uint32_t uid = 0;
  // The noted owner comes first because it needs no socket lookup and so holds on any thread.
  if (who.peerUidKnown) return who.peerUid;
  // Without a noted owner only the RPC thread may trust the socket number.
  if (fs::OnRpcThread() && PeerSocketUid(who.connFd, &uid)) return uid;
  return who.authenticated ? who.creds.uid() : creds.uid();
}

}  // namespace

// A fid a data request names: the file it belongs to and where the fid's
// offsets lie in the file.
struct FileDataService::Target {
  // The fid as the request named it; blocks are read and stored under this one.
  Fid fid;
  // Equal to fid when the request named the file itself. GetFidMap and AllocateFid compare the two
  // to turn away chunk fids.
  Fid primary;
  Node node;             // the file (its size is the file's)
  // Zero for a primary fid; chunk 3 of a file with 1 MiB chunks has 3145728.
  uint64_t fileBase = 0; // file offset of fid offset 0
  // UINT64_MAX for a file without chunks, kPrimaryEnd for the primary fid of a chunked file, the
  // chunk size for a chunk fid.
  uint64_t fidLimit = 0; // fid offsets at or past this belong to other fids
};

// One attached client segment; detached when the last holder lets go.
struct FileDataService::Attached {
  // One connection, told apart by all four values together, since a socket number alone can be
  // reused by a later connection.
  struct User {
    int fd;
    const void *conn;
    uint32_t epoch;
    uint32_t connId;
  };
  // Null until shmat has succeeded; the destructor relies on that to know whether there is
  // anything to detach.
  uint8_t *base = nullptr;
  size_t size = 0;
  uint32_t uid = 0;
  pid_t creator = 0;
  std::vector<User> users;  // connections that named it, under mu_

  Attached() = default;
  // A copy would detach the same address twice.
  Attached(const Attached &) = delete;
  Attached &operator=(const Attached &) = delete;
  ~Attached() {
    if (base) shmdt(base);
  }
};

namespace {

// Whether the connection a call came on is still the one the transport
// has for that socket. Only the RPC thread can tell; elsewhere it counts as up.
bool ConnectionUp(int fd, const void *conn, uint32_t epoch, uint32_t connId) {
  if (!fs::OnRpcThread()) return true;
  if (fd < 0 || !conn) return false;
  // The remembered conn may point to a connection that is gone, so it is compared but not
  // followed. As conn is not null here, c == conn also rules out a failed lookup before c is used.
  fs::RpcConnection *c = fs::RpcBinding::LookupConnection(fd);
  return c == conn && c->myConnId_ == connId && c->binding_ && c->binding_->epoch_ == epoch;
}

// The process that made the segment has ended (or detached: only we hold it).
bool CreatorGone(int shmid, pid_t creator) {
  shmid_ds ds = {};
  // A segment that can no longer be queried counts as abandoned.
  if (shmctl(shmid, IPC_STAT, &ds) != 0) return true;
  if (ds.shm_nattch <= 1) return true;
  // Signal 0 delivers nothing and just tests for the process. Any error but ESRCH, such as EPERM
  // for another user's process, means it still exists.
  return creator > 0 && kill(creator, 0) != 0 && errno == ESRCH;
}

}  // namespace

FileDataService::FileDataService(Model *model, Faults *faults, const FileServerService *names)
    : model_(model), faults_(faults), names_(names) {}

FileDataService::~FileDataService() = default;

// Drops the cache's reference to each segment whose connections have all closed or whose creator
// is gone, and returns how many were dropped. A call that still has its own shared_ptr keeps the
// mapping until it ends.
int FileDataService::SweepLocked() {
  // Segment reads this stamp to decide whether a second has passed, so every sweep sets it,
  // whoever asked for it.
  lastSweepMs_ = fs::Clock::Get().MonotonicMs();
  int dropped = 0;
  for (auto it = segments_.begin(); it != segments_.end();) {
    Attached &a = *it->second;
    a.users.erase(std::remove_if(a.users.begin(), a.users.end(),
                                 [](const Attached::User &u) { return !ConnectionUp(u.fd, u.conn, u.epoch, u.connId); }),
                  a.users.end());
    if (a.users.empty() || CreatorGone(it->first, a.creator)) {
      it = segments_.erase(it);  // detached once no call still uses it
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

int FileDataService::SweepSegments() {
  std::lock_guard<std::mutex> g(mu_);
  return SweepLocked();
}

// Either output may be null. The bytes are the full sizes of the attached segments, not what
// clients use of them.
void FileDataService::AttachedSegments(int *count, uint64_t *bytes) const {
  std::lock_guard<std::mutex> g(mu_);
  if (count) *count = int(segments_.size());
  uint64_t b = 0;
  for (const auto &s : segments_) b += s.second->size;
  if (bytes) *bytes = b;
}

bool FileDataService::PeerUid(int fd, uint32_t *uid) { return PeerSocketUid(fd, uid); }

uint64_t FileDataService::PeerTableReads() { return PeerSocketTableReads(); }

// Keep this list in step with the switch in Handle: a procedure named here but not there would be
// rejected.
bool FileDataService::Serves(uint32_t proc) {
  switch (proc) {
    case fs::GetFidMapProc:
    case fs::AllocateFidProc:
    case fs::FileReadProc:
    case fs::FileReadMCProc:
    case fs::FileWriteProc:
    case fs::FileWriteMCProc:
    case fs::AdviseFileProc:
      return true;
    default:
      return false;
  }
}

ServiceReply FileDataService::Handle(int index, uint32_t proc, const void *msg, uint32_t len,
                                     const std::string &data, const CallerIdentity &who) {
  switch (proc) {
    case fs::GetFidMapProc: return GetFidMap(index, msg, len);
    case fs::AllocateFidProc: return AllocateFid(index, msg, len);
    case fs::FileReadProc:
    case fs::FileReadMCProc: return Read(index, proc, msg, len, who);
    case fs::FileWriteProc:
    case fs::FileWriteMCProc: return Write(index, proc, msg, len, data, who);
    case fs::AdviseFileProc: return Advise(index, msg, len);
    default: return ServiceReply::Rejected();
  }
}

// Tries the fid as a file first and as a chunk second. On an error the target may be partly
// filled, so callers look at the result before using it.
int FileDataService::ResolveTarget(int index, const fs::FidMsg &fm, Target *t) const {
  t->fid = FidOf(fm);
  // This server must hold the container of the named fid itself, which for a chunk is the chunk's
  // container and not the file's.
  if (!names_->Holds(index, t->fid.cid)) return ENODEV;
  uint64_t chunk = 0;
  if (model_->names().Get(t->fid.cid, t->fid.cinum, t->fid.uniq, &t->node)) {
    if (t->node.type != NodeType::Regular) return EISDIR;
    t->primary = t->fid;
    t->fileBase = 0;
    t->fidLimit = t->node.chunkSize == 0 ? UINT64_MAX : kPrimaryEnd;
    return 0;
  }
  // A chunk fid: its file must still have it (a truncate drops chunks).
  if (!model_->data().ChunkOwner(t->fid, &t->primary, &chunk)) return ESTALE;
  // A chunk fid makes sense only while its file exists and has a chunk size, because the offsets
  // below are multiples of that size.
  if (!model_->names().Get(t->primary.cid, t->primary.cinum, t->primary.uniq, &t->node) || t->node.chunkSize == 0)
    return ESTALE;
  t->fileBase = chunk * t->node.chunkSize;
  t->fidLimit = t->node.chunkSize;
  return 0;
}

// A page that was never written comes back as zeros and counts as success; false means a
// compressed block did not inflate.
bool FileDataService::RawPage(const Fid &fid, uint64_t page, std::string *out) const {
  bool ok = true;
  model_->data().VisitBlock(fid, page, [&](const BlockView *b) {
    if (!b) {
      out->assign(kBlockSize, '\0');
    } else if (!b->compressed) {
      out->assign(b->data, b->size);
    } else {
      out->assign(kBlockSize, '\0');
      ok = InflateBlock(b->compressorType, reinterpret_cast<const uint8_t *>(b->data), b->size,
                        reinterpret_cast<uint8_t *>(&(*out)[0])) == 0;
    }
  });
  return ok;
}

// Looks the segment up in the cache, attaches it on a miss, and records the calling connection as
// a user. The caller must keep `hold` for as long as it uses the returned pointer, since a sweep
// on another thread may drop the cache entry at any moment after mu_ is released.
uint8_t *FileDataService::Segment(int shmid, uint32_t uid, const CallerIdentity &who, size_t *size,
                                  std::shared_ptr<Attached> *hold) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = segments_.find(shmid);
  // A new client is a good moment to let go of those that have gone; so is
  // a second since the last look.
  if (it == segments_.end() || fs::Clock::Get().MonotonicMs() - lastSweepMs_ >= 1000) {
    SweepLocked();
    // The sweep may have erased the entry `it` pointed to, so it is looked up again.
    it = segments_.find(shmid);
  }
  if (it == segments_.end()) {
    shmid_ds ds = {};
    if (shmctl(shmid, IPC_STAT, &ds) != 0) return nullptr;
    // Only the segment's owner may name it: another user's pages are not
    // read from or written into on anybody's say-so.
    if (uint32_t(ds.shm_perm.uid) != uid) return nullptr;
    // Attached for both reading and writing, because Read copies file data into it and Write takes
    // data out.
    void *p = shmat(shmid, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) return nullptr;
    auto a = std::make_shared<Attached>();
    a->base = static_cast<uint8_t *>(p);
    a->size = size_t(ds.shm_segsz);
    a->uid = uint32_t(ds.shm_perm.uid);
    a->creator = ds.shm_cpid;
    it = segments_.emplace(shmid, std::move(a)).first;
  }
  Attached &a = *it->second;
  // Checked on a cache hit too: the segment may have been attached earlier for a different user.
  if (a.uid != uid) return nullptr;
  bool known = false;
  for (const Attached::User &u : a.users)
    known |= u.fd == who.connFd && u.conn == who.conn && u.epoch == who.connEpoch && u.connId == who.connId;
  // Each connection is listed once, however many calls it makes, so the list grows with
  // connections and not with traffic.
  if (!known) a.users.push_back(Attached::User{who.connFd, who.conn, who.connEpoch, who.connId});
  *size = a.size;
  *hold = it->second;
  return a.base;
}

// Returns the container that takes the chunks of files in `cid`, creating it on first use; 0 means
// failure. mu_ is held from the lookup to the recording, so two first chunks arriving together
// cannot create two containers.
uint32_t FileDataService::ChunkContainerFor(uint32_t cid) {
  std::lock_guard<std::mutex> g(mu_);
  uint32_t chunkCid = model_->data().ChunkContainer(cid);
  ContainerEntry c;
  // A recorded container that the model no longer has is treated like none, and a new one takes
  // its place.
  if (chunkCid != 0 && model_->GetContainer(chunkCid, &c)) return chunkCid;
  // First chunk of a file in this container: a data container of the same
  // volume on the same servers.
  ContainerEntry primary;
  if (!model_->GetContainer(cid, &primary)) return 0;
  ContainerEntry data;
  data.cid = model_->NewCid();
  data.volumeId = primary.volumeId;
  data.replicas = primary.replicas;
  data.master = primary.master;
  // Recorded only after the model has accepted the container, so a failed attempt leaves no
  // mapping behind.
  if (model_->AddContainer(data) != 0) return 0;
  model_->data().SetChunkContainer(cid, data.cid);
  return data.cid;
}

// ---- fid map and chunk allocation -------------------------------------------------------

ServiceReply FileDataService::GetFidMap(int index, const void *msg, uint32_t len) {
  fs::GetFidMapRequest req;
  auto resp = std::make_unique<fs::GetFidMapResponse>();
  if (!req.ParseFromArray(msg, int(len)) || !req.has_primaryfid()) return Status(std::move(resp), EINVAL);
  Target t;
  int err = ResolveTarget(index, req.primaryfid(), &t);
  if (err == 0 && !(t.primary == t.fid)) err = ESTALE;  // a chunk fid is no file
  if (err != 0) return Status(std::move(resp), err);
  uint32_t n = std::min(req.nchunks(), kMaxFidMapChunks);
  // An index without a chunk still takes an entry, holding the empty fid that ChunkFid returns.
  // Entry i therefore belongs to chunkindex + i, holes included.
  for (uint32_t i = 0; i < n; ++i) SetFid(model_->data().ChunkFid(t.primary, req.chunkindex() + i), resp->add_fid());
  uint64_t cs = t.node.chunkSize;
  // With 1 MiB chunks and a size of 2.5 MiB, asking for chunks 0 and 1 reaches 2 MiB and is not
  // eof; asking for 0 to 2 reaches 3 MiB and is.
  resp->set_eof(cs == 0 || (req.chunkindex() + n) * cs >= t.node.size);
  return Status(std::move(resp), 0);
}

ServiceReply FileDataService::AllocateFid(int index, const void *msg, uint32_t len) {
  fs::AllocateFidRequest req;
  auto resp = std::make_unique<fs::AllocateFidResponse>();
  if (!req.ParseFromArray(msg, int(len)) || !req.has_primaryfid()) return Status(std::move(resp), EINVAL);
  Target t;
  int err = ResolveTarget(index, req.primaryfid(), &t);
  if (err == 0 && !(t.primary == t.fid)) err = ESTALE;
  if (err == 0 && t.node.chunkSize == 0) err = EINVAL;  // all of such a file is in its primary fid
  if (err != 0) return Status(std::move(resp), err);
  uint32_t chunkCid = ChunkContainerFor(t.primary.cid);
  ContainerEntry c;
  if (chunkCid == 0 || !model_->GetContainer(chunkCid, &c)) return Status(std::move(resp), ENOSPC);
  // A chunk that already has a fid keeps it, so a repeated request gets the same answer.
  Fid f = model_->data().AllocateChunk(t.primary, req.chunkindex(), chunkCid);
  SetFid(f, resp->mutable_fid());
  FillContainerInfo(*model_, c, resp->mutable_cinfo());
  return Status(std::move(resp), 0);
}

// Advice changes no stored data: a request that parses is counted and answered with success,
// whatever it names.
ServiceReply FileDataService::Advise(int index, const void *msg, uint32_t len) {
  fs::AdviseFileRequest req;
  auto resp = std::make_unique<fs::AdviseFileResponse>();
  if (!req.ParseFromArray(msg, int(len))) return Status(std::move(resp), EINVAL);
  (void)index;
  counters_.advice++;
  return Status(std::move(resp), 0);
}

// ---- reads ------------------------------------------------------------------------------

ServiceReply FileDataService::Read(int index, uint32_t proc, const void *msg, uint32_t len,
                                   const CallerIdentity &who) {
  fs::ReadFileRequest req;
  auto resp = std::make_unique<fs::ReadFileResponse>();
  if (!req.ParseFromArray(msg, int(len))) return Status(std::move(resp), EINVAL);
  Target t;
  int err;
  if (!req.has_fid() && req.has_dirfid() && req.has_filepath()) {
    // A read by directory and name: resolve the name first.
    Node dir, child;
    err = names_->Holds(index, req.dirfid().cid()) ? 0 : ENODEV;
    if (err == 0 && !model_->names().Get(req.dirfid().cid(), req.dirfid().cinum(), req.dirfid().uniq(), &dir))
      err = ESTALE;
    std::vector<std::string> comps;
    // Splits the path at slashes and skips empty parts, so "a//b/" gives "a" and "b". The
    // condition is <= because i ends at one past the size after the last part.
    for (size_t i = 0; err == 0 && i <= req.filepath().size();) {
      size_t j = req.filepath().find('/', i);
      if (j == std::string::npos) j = req.filepath().size();
      if (j > i) comps.push_back(req.filepath().substr(i, j - i));
      i = j + 1;
    }
    if (err == 0 && comps.empty()) err = EINVAL;
    // Each name is looked up in the node the previous one gave; the first failure ends the walk
    // and becomes the status.
    for (size_t i = 0; err == 0 && i < comps.size(); ++i) {
      err = model_->names().Lookup(dir, comps[i], &child);
      dir = child;
    }
    if (err != 0) return Status(std::move(resp), err);
    fs::FidMsg cf;
    SetFid(Fid{child.cid, child.cinum, child.uniq}, &cf);
    err = ResolveTarget(index, cf, &t);
    // The client sent a name and not a fid, so the reply tells it which fid the name led to.
    if (err == 0) SetFid(t.fid, resp->mutable_child());
  } else if (req.has_fid()) {
    err = ResolveTarget(index, req.fid(), &t);
  } else {
    err = EINVAL;
  }
  if (err != 0) return Status(std::move(resp), err);

  ServerRef self{ServerRef::FileServer, index};
  // Shared memory is used only when the field is present and false; a request that leaves it out
  // is served over the connection.
  bool local = req.has_isremote() && !req.isremote();
  uint8_t *seg = nullptr;
  size_t segSize = 0;
  std::shared_ptr<Attached> segHold;
  if (local) {
    if (faults_->TakeLocalReadRemote(self)) {
      local = false;
    } else if (!who.peerLocal) {
      local = false;  // a peer on another host has no pages here
    } else {
      seg = Segment(req.shmsegid(), CallerUid(who, req.creds()), who, &segSize, &segHold);
      // Unlike the two cases above, a segment that cannot be used fails the read and does not fall
      // back to the connection.
      if (!seg) return Status(std::move(resp), EPERM);
    }
  }

  // What the file holds of the range: it stops at the file size and at the
  // end of this fid's part of the file.
  uint64_t off = req.offset();
  uint64_t count = req.count();
  uint64_t fileOff = t.fileBase + off;
  uint64_t size = t.node.size;
  // The clamps below show the range shrinking: for a chunked file of 100000 bytes, a primary-fid
  // read of 10000 at 60000 has 40000 bytes left in the file but 65536 - 60000 = 5536 in the fid,
  // so count becomes 5536.
  if (off >= t.fidLimit || fileOff >= size) count = 0;
  count = std::min<uint64_t>(count, size > fileOff ? size - fileOff : 0);
  count = std::min<uint64_t>(count, t.fidLimit > off ? t.fidLimit - off : 0);

  // The highest codec number the caller accepts packed. Blocks stored with a higher one are
  // inflated before they are sent.
  uint32_t maxType = proc == fs::FileReadMCProc ? req.maxcompressortype() : 1;
  // Bytes handed over through shared memory are not encrypted.
  bool encrypt = secure_ && t.node.wireSecurityEnabled && !local;
  std::string out;  // the blocks back to back (connection transfer)
  // The blocks back to back in `out`; where each starts and where it goes
  // within its page.
  std::vector<size_t> startOf;
  std::vector<uint32_t> inPage;
  uint64_t end = off + count;
  out.reserve(size_t(count) + kBlockSize);
  std::string raw;
  // One pass per page touched. Offset 12000 with count 10000 ends at 22000 and touches pages 1 and
  // 2: 4384 bytes from in-page offset 3808, then 5616 bytes from 0.
  for (uint64_t p = off / kBlockSize; count > 0 && p * kBlockSize < end; ++p) {
    uint64_t ps = p * kBlockSize;
    uint64_t a = std::max(off, ps), b = std::min(end, ps + kBlockSize);
    bool whole = a == ps && b == ps + kBlockSize;
    fs::ReadResponseBlockInfo *bi = resp->add_blockinfo();
    size_t at = out.size();
    bool sentPacked = false, inflateFailed = false;
    model_->data().VisitBlock(t.fid, p, [&](const BlockView *sb) {
      // A packed block can go out as stored only if the whole page is wanted and the caller
      // accepts its codec; a part of a page has to be cut from the inflated bytes.
      if (sb && sb->compressed && whole && sb->compressorType <= maxType) {
        out.append(sb->data, sb->size);
        bi->set_iscompressed(true);
        bi->set_compressortype(sb->compressorType);
        sentPacked = true;
      } else if (sb && !sb->compressed) {
        out.append(sb->data + (a - ps), size_t(b - a));
      } else if (sb) {
        raw.assign(kBlockSize, '\0');
        inflateFailed = InflateBlock(sb->compressorType, reinterpret_cast<const uint8_t *>(sb->data), sb->size,
                                     reinterpret_cast<uint8_t *>(&raw[0])) != 0;
        out.append(raw, size_t(a - ps), size_t(b - a));
      } else {
        out.append(size_t(b - a), '\0');  // never written
      }
    });
    // Tested here because the callback cannot return from Read itself.
    if (inflateFailed) return Status(std::move(resp), EIO);  // stored data that does not inflate
    // A packed block has no meaningful place within the page, so it is checksummed and placed from
    // 0; a raw one uses its real in-page start.
    uint32_t grid = sentPacked ? 0 : uint32_t(a - ps);
    bi->set_length(uint32_t(out.size() - at));
    bi->set_crc(XorCrc32(U8(out) + at, out.size() - at, grid));
    startOf.push_back(at);
    inPage.push_back(grid);
  }
  // Done after the checksums are set, so the changed byte no longer matches its block's crc. It
  // hits the middle of the middle block: with three blocks, that is block 1.
  if (!startOf.empty() && faults_->TakeCorruptRead(self)) {
    size_t k = startOf.size() / 2;
    size_t len = (k + 1 < startOf.size() ? startOf[k + 1] : out.size()) - startOf[k];
    if (len > 0) out[startOf[k] + len / 2] ^= 0x5a;
  }
  resp->set_count(uint32_t(count));
  // Judged by the file's size and not the fid's limit: a primary-fid read that stops at 65536 in a
  // file of 100000 bytes is not at eof.
  resp->set_eof(fileOff + count >= size);
  if (req.needrespattrs()) names_->FillAttr(t.node, resp->mutable_attr());

  if (local) {
    // There must be at least one page index per block; extra ones are ignored.
    if (size_t(req.shmindex_size()) < startOf.size()) return Status(std::move(resp), EINVAL);
    // Check every page first: nothing is written for a request that names a
    // page outside the segment.
    for (size_t k = 0; k < startOf.size(); ++k) {
      int64_t idx = req.shmindex(int(k));
      // A segment of 65536 bytes accepts indexes 0 to 7, as (7 + 1) * 8192 just fits.
      if (idx < 0 || uint64_t(idx + 1) * kBlockSize > segSize) return Status(std::move(resp), EINVAL);
    }
    // A call may wait here with the segment in use; segHold keeps it attached even if a sweep
    // drops it from the cache meanwhile.
    faults_->PassLocalReadGate(self);
    for (size_t k = 0; k < startOf.size(); ++k) {
      size_t len = (k + 1 < startOf.size() ? startOf[k + 1] : out.size()) - startOf[k];
      // Each block goes to its own page at its in-page offset. A packed block fills only the start
      // of its page, and its length in the block info says how much.
      std::memcpy(seg + uint64_t(req.shmindex(int(k))) * kBlockSize + inPage[k], out.data() + startOf[k], len);
    }
    counters_.readShm += out.size();
    resp->set_isremote(false);
    return Status(std::move(resp), 0);
  }

  // Tells the caller which path was taken, since a request for shared memory may have been turned
  // into a connection transfer above.
  resp->set_isremote(true);
  if (encrypt && !out.empty()) {
    fs::Key key;
    // A fresh key for every reply; it travels in the response beside the length of the encrypted
    // data.
    fs::Security::GenerateRandomKey(&key);
    std::string cipher(size_t(fs::Security::GetEncryptedSize(int(out.size()))), '\0');
    int elen = 0;
    int rc = fs::Security::Encrypt(&key, U8(out), int(out.size()), reinterpret_cast<uint8_t *>(&cipher[0]),
                                   int(cipher.size()), &elen);
    if (rc != 0) return Status(std::move(resp), EIO);
    // The buffer was sized by GetEncryptedSize, so it is cut to what Encrypt really produced
    // before its length is reported.
    cipher.resize(size_t(elen));
    out.swap(cipher);
    *resp->mutable_datakey() = key;
    resp->set_encryptedlength(uint32_t(out.size()));
  }
  counters_.readRemote += out.size();
  ServiceReply r = Status(std::move(resp), 0);
  r.data = std::move(out);
  return r;
}

// ---- writes -----------------------------------------------------------------------------

ServiceReply FileDataService::Write(int index, uint32_t proc, const void *msg, uint32_t len,
                                    const std::string &data, const CallerIdentity &who) {
  fs::WriteFileRequest req;
  auto resp = std::make_unique<fs::WriteFileResponse>();
  if (!req.ParseFromArray(msg, int(len)) || !req.has_fid()) return Status(std::move(resp), EINVAL);
  Target t;
  int err = ResolveTarget(index, req.fid(), &t);
  if (err != 0) return Status(std::move(resp), err);
  // A 23 carries LZF blocks only; a 123 names its codec.
  uint32_t type = req.has_compressortype() ? req.compressortype() : 1;
  if (type == 0) type = 1;
  if (type > 3 || (proc == fs::FileWriteProc && type != 1)) return Status(std::move(resp), EINVAL);

  // Comparing with the space left avoids overflow in offset + count. With a limit of 65536 and
  // offset 61440, 4096 bytes are left, so a count of 8192 is refused.
  if (req.offset() >= t.fidLimit || req.count() > t.fidLimit - req.offset()) return Status(std::move(resp), EINVAL);

  bool local = req.has_isremote() && !req.isremote();
  // Every block's bytes, as sent: in the request's data, or gathered from
  // the caller's segment.
  std::vector<std::pair<const char *, size_t>> spans;
  spans.reserve(size_t(req.blockinfo_size()));
  std::vector<std::string> gathered;
  std::string plain;
  std::shared_ptr<Attached> segHold;  // keeps the caller's segment attached until the blocks are stored
  if (local) {
    // A read can fall back to the connection here, but a write cannot: its bytes are in memory
    // this host does not have.
    if (!who.peerLocal) return Status(std::move(resp), EPERM);
    size_t segSize = 0;
    uint8_t *seg = Segment(req.shmsegid(), CallerUid(who, req.creds()), who, &segSize, &segHold);
    if (!seg) return Status(std::move(resp), EPERM);
    uint64_t moved = 0;
    // Spans point into these strings, and a short string keeps its bytes inside the object, so the
    // vector must not reallocate while it grows.
    gathered.reserve(size_t(req.blockinfo_size()));
    for (const fs::WriteRequestBlockInfo &bi : req.blockinfo()) {
      uint64_t total = 0;
      for (const fs::ShmIovec &v : bi.shmiov()) {
        if (uint64_t(v.base()) + v.len() > segSize) return Status(std::move(resp), EINVAL);
        // The pieces of a block must add up to exactly its length. Stopping at the first excess
        // keeps the copy below within that length.
        if (total + v.len() > bi.length()) return Status(std::move(resp), EBADE);
        total += v.len();
      }
      if (total != bi.length()) return Status(std::move(resp), EBADE);
      if (bi.shmiov_size() == 1) {
        // One piece: read in place; the segment stays attached through segHold.
        spans.emplace_back(reinterpret_cast<const char *>(seg + bi.shmiov(0).base()), size_t(total));
        moved += total;
        continue;
      }
      std::string b;
      b.reserve(size_t(total));
      for (const fs::ShmIovec &v : bi.shmiov()) b.append(reinterpret_cast<const char *>(seg + v.base()), v.len());
      moved += b.size();
      gathered.push_back(std::move(b));
      spans.emplace_back(gathered.back().data(), gathered.back().size());
    }
    counters_.writtenShm += moved;
  } else {
    if (req.blockinfo_size() > 0 && data.empty()) return Status(std::move(resp), EBADE);
    const std::string *src = &data;
    if (req.has_datakey() || req.has_encryptedlength()) {
      // Either field marks the data as encrypted, and then both must fit: the length has to equal
      // what arrived and the key has to be 32 bytes.
      if (req.encryptedlength() != data.size() || req.datakey().key().size() != 32)
        return Status(std::move(resp), EBADE);
      plain.assign(size_t(std::max(0, fs::Security::GetDecryptedSize(int(data.size())))), '\0');
      int dlen = 0;
      int rc = fs::Security::Decrypt(&req.datakey(), U8(data), int(data.size()), reinterpret_cast<uint8_t *>(&plain[0]),
                                     int(plain.size()), &dlen);
      if (rc != 0) return Status(std::move(resp), EBADE);
      plain.resize(size_t(dlen));
      src = &plain;
    }
    // Blocks lie back to back with no padding, so each starts where the one before it ended.
    uint64_t at = 0;
    for (const fs::WriteRequestBlockInfo &bi : req.blockinfo()) {
      if (at + bi.length() > src->size()) return Status(std::move(resp), EBADE);
      spans.emplace_back(src->data() + at, size_t(bi.length()));
      at += bi.length();
    }
    if (at != src->size()) return Status(std::move(resp), EBADE);  // data the blocks do not account for
    counters_.writtenRemote += data.size();
  }

  // Check everything before applying anything.
  uint64_t fidOff = req.offset();
  // Records hold pointers into the request's data, `plain`, `gathered` or the segment, so those
  // must outlive the WriteBlocks call.
  std::vector<BlockWrite> records;
  records.reserve(spans.size());
  std::string inflated(kBlockSize, '\0');
  for (int k = 0; k < req.blockinfo_size(); ++k) {
    const fs::WriteRequestBlockInfo &bi = req.blockinfo(k);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(spans[size_t(k)].first);
    const size_t n = spans[size_t(k)].second;
    uint32_t inPage = uint32_t(fidOff % kBlockSize);
    BlockWrite w;
    w.page = fidOff / kBlockSize;
    w.inPage = inPage;
    w.data = reinterpret_cast<const char *>(b);
    w.size = n;
    if (bi.iscompressed()) {
      // A packed block stands for a whole page: it must start on a page boundary, and it moves
      // fidOff on by 8192 however few bytes it has.
      if (inPage != 0 || n == 0 || XorCrc32(b, n, 0) != bi.crc()) return Status(std::move(resp), EBADE);
      // Inflated only to prove that it can be; the result is thrown away and the block is stored
      // packed.
      if (InflateBlock(type, b, n, reinterpret_cast<uint8_t *>(&inflated[0])) != 0)
        return Status(std::move(resp), EBADE);
      w.compressed = true;
      w.compressorType = type;
      fidOff += kBlockSize;
    } else {
      // A raw block may not cross into the next page: at offset 12000 the in-page start is 3808,
      // so at most 4384 bytes fit.
      if (n == 0 || n > kBlockSize - inPage || XorCrc32(b, n, fidOff) != bi.crc()) return Status(std::move(resp), EBADE);
      fidOff += n;
    }
    records.push_back(w);
  }
  // The count is in uncompressed bytes, so every packed block must have been counted as 8192.
  if (fidOff - req.offset() != req.count() || fidOff > t.fidLimit) return Status(std::move(resp), EINVAL);

  // Stored before the size grows: readers stop at the file size, so they do not reach an extended
  // range ahead of its data.
  model_->data().WriteBlocks(t.fid, records.data(), records.size());
  Node after;
  if (req.count() > 0) {
    // The end is converted to a file offset: chunk 2 of a file with 1 MiB chunks, written up to
    // fid offset 8192, ends at 2105344.
    err = model_->names().GrowSize(t.primary.cid, t.primary.cinum, t.primary.uniq, t.fileBase + fidOff, &after);
    if (err != 0) return Status(std::move(resp), err);
  } else {
    // An empty write leaves the size alone, even when its offset lies past the end.
    after = t.node;
  }
  resp->set_count(req.count());
  if (req.needrespattrs()) names_->FillAttr(after, resp->mutable_postopattr());
  return Status(std::move(resp), 0);
}

// ---- for tests --------------------------------------------------------------------------

int FileDataService::FileBytes(const Fid &primary, std::string *out, uint64_t *size) const {
  Node n;
  if (!model_->names().Get(primary.cid, primary.cinum, primary.uniq, &n)) return ESTALE;
  if (n.type != NodeType::Regular) return EISDIR;
  *size = n.size;
  // Starts as zeros, so a range without a chunk needs no further work.
  out->assign(size_t(n.size), '\0');
  std::string raw;
  for (uint64_t off = 0; off < n.size; off += kBlockSize) {
    Fid f = primary;
    uint64_t fidOff = off;
    // Chunk numbers count from file offset 0, not from 65536. With 1 MiB chunks, offset 65536 is
    // chunk 0 at fid offset 65536, and offset 1572864 is chunk 1 at 524288.
    if (n.chunkSize != 0 && off >= kPrimaryEnd) {
      f = model_->data().ChunkFid(primary, off / n.chunkSize);
      fidOff = off % n.chunkSize;
      if (f.cid == 0) continue;
    }
    if (!RawPage(f, fidOff / kBlockSize, &raw)) return EIO;
    // The last page is cut at the file size: 10000 bytes take 8192 and then 1808.
    size_t take = size_t(std::min<uint64_t>(kBlockSize, n.size - off));
    out->replace(size_t(off), take, raw, 0, take);
  }
  return 0;
}

}  // namespace testcluster
}  // namespace quor
