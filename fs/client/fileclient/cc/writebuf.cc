// Write buffers: laying clusters into pages, the flush decision, queueing
// and sending, and the inode's side (open buffer, flush list, waiters,
// throttles, the latched error).
#include "fs/client/fileclient/cc/writebuf.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/inode.h"
#include "fs/client/fileclient/cc/shmem.h"
#include "fs/common/compressor.h"
#include "fs/common/gtrace.h"
#include "fs/common/xorcrc.h"
#include "fs/rpc/rpcthr.h"

namespace quor {
namespace fs {

namespace {
// Clusters are gathered in an inode's open buffer, laid into pages with their checksums and sent
// as one write request, usually by a background flusher. A buffer goes from wbuf_ to the ordered
// flush list, then through EnqueueFlush to FlushWriteBuffer, and MarkBufferClean unlinks it and
// wakes those who wait. The lock from GetFWLock guards wbuf_, the flush list and the waiter
// chains, while laying data and sending happen without it. Overlapping buffers are never in the
// list together, which keeps writes to the same bytes in order. The first send error is latched in
// wbufErr_ and stops later sends.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_WRITEBUF_CC;

// Default transport, a direct pass to RpcThr::SendRequest. For a write through shared memory niov
// is 0 and iov null, since the request alone describes the data.
class RpcWriteTransport : public WriteTransport {
 public:
  int Send(RpcBinding *b, int procId, const WriteFileRequest &req, int niov, iovec *iov,
           WriteFileResponse *resp) override {
    return RpcThr::SendRequest(b, FileServerProgramId, uint16_t(procId), &req, niov, iov, resp, 0, nullptr,
                               nullptr, nullptr);
  }
};
// Null means that the default transport is used. It is atomic because flushers may read it while
// another thread installs one.
std::atomic<WriteTransport *> installedWriteTransport{nullptr};

bool SameFid(const FidMsg &a, const FidMsg &b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

// Group order counts: {10, 20} and {20, 10} are taken as different. That costs at most an extra
// flush and never mixes two identities.
bool SameIdentity(const CredentialsMsg &a, const CredentialsMsg &b) {
  if (a.uid() != b.uid() || a.gids_size() != b.gids_size()) return false;
  for (int i = 0; i < a.gids_size(); ++i)
    if (a.gids(i) != b.gids(i)) return false;
  return true;
}

// Blocks of a cluster of `len` bytes from the vectors: one per vector.
int BlocksOf(int niov, const iovec *iov, uint32_t len) {
  // Stops once len bytes are covered, because the list may go on with vectors of later clusters.
  // For len 10000 and vectors of 8192, 1808 and 8192 bytes the result is 2.
  int n = 0;
  uint64_t got = 0;
  while (got < len && n < niov) got += iov[n++].iov_len;
  return n;
}
}  // namespace

// Takes no ownership, so t must live as long as a sender may use it. Installing null brings back
// the default.
void WriteTransport::Install(WriteTransport *t) { installedWriteTransport.store(t); }
WriteTransport &WriteTransport::Get() {
  WriteTransport *t = installedWriteTransport.load();
  if (t) return *t;
  // Never destroyed: flushers send until the process ends.
  static WriteTransport &defaultWriteTransport = *new RpcWriteTransport;
  return defaultWriteTransport;
}

// Gives a piece the checksum it contributes at its place in the 4-byte grid, so that pieces can be
// combined by XOR. VerifyCRCWriteReq depends on this for blocks spread over several vectors.
uint32_t XorCrcAtGrid(const uint8_t *data, uint32_t len, uint64_t grid) {
  uint32_t c = XorCrc32::ComputeUnalign(data, 0, int(len));
  // The rotation is 8 bits per byte of misalignment: grid 6 gives 6 & 3 = 2 and so 16 bits. An
  // aligned start is returned as it is, since shifting a 32-bit value by 32 is undefined.
  unsigned s = unsigned(grid & 3u) * 8u;
  return s == 0 ? c : (c << s) | (c >> (32u - s));
}

std::mutex QuorClntWriteBuffer::availMtx_;
// Head of a process-wide list of unused buffers, linked through next_ and guarded by availMtx_.
QuorClntWriteBuffer *QuorClntWriteBuffer::avail_ = nullptr;

// Hands out a returned buffer if there is one. Reused buffers are not cleared here, so they have
// to be reset before Free.
QuorClntWriteBuffer *QuorClntWriteBuffer::Allocate() {
  {
    std::lock_guard<std::mutex> g(availMtx_);
    if (avail_) {
      QuorClntWriteBuffer *b = avail_;
      avail_ = b->next_;
      b->next_ = nullptr;
      return b;
    }
  }
  return new QuorClntWriteBuffer();
}

// Puts the buffer on the unused list as it is. Its pages and waiters must be gone by then, which
// Reset and MarkBufferClean see to.
void QuorClntWriteBuffer::Free() {
  std::lock_guard<std::mutex> g(availMtx_);
  next_ = avail_;
  avail_ = this;
}

void QuorClntWriteBuffer::Reset() {
  // Pages must return to the allocator they came from, so the flag is read here before the code
  // below sets it back to true. ncompressiov_ counts the pages still held after EnqueueFlush has
  // given back the surplus.
  if (ncompressiov_ > 0) {
    if (compressedPagesFromShm_) shmem.FreeIov(compressIOV_, ncompressiov_);
    else FreeRegIov(compressIOV_, ncompressiov_);
  }
  for (iovec &v : compressIOV_) v = iovec{nullptr, 0};
  writeReq_.Clear();
  creds_.Clear();
  ncompressiov_ = ctotal_ = nsendiov_ = wirelen_ = 0;
  inode_ = nullptr;
  waiters_ = nullptr;
  wNext_ = wPrev_ = nullptr;
  offsetInPrimary_ = 0;
  client_ = nullptr;
  nextbuf_ = nullptr;
  hasUncompressedData_ = false;
  compressedPagesFromShm_ = true;
}

// Uses the client stored by EnqueueFlush, so a buffer can be flushed only after it has passed
// through there.
int QuorClntWriteBuffer::FlushWrite(JNIEnv **) { return FlushWriteBuffer(client_); }

// Tells whether the buffer must be sent before this cluster can be laid. An empty buffer never
// needs that. The caller holds the inode's lock.
bool QuorClntWriteBuffer::FlushRequired(QuorClient *client, Inode *, uint64_t, const FidMsg &fid, int niov,
                                        const iovec *iov, uint64_t off, uint32_t len) {
  if (Empty()) return false;
  if (!SameFid(fid, writeReq_.fid())) {
    GTRACE_DEBUG(kFile, Module::Write, "FlushRequired: fids don't match, flush");
    return true;
  }
  // One request covers one unbroken range. A buffer at offset 65536 holding 8192 bytes accepts
  // only a cluster at 73728.
  if (off != writeReq_.offset() + writeReq_.count()) {
    GTRACE_DEBUG(kFile, Module::Write, "FlushRequired: req not contigous, flush");
    return true;
  }
  // If the last block was partial, a new one would begin in the middle of a block of the fid. The
  // buffer is sent and a fresh one starts at that offset.
  if (off % BlockSize != 0) {
    GTRACE_DEBUG(kFile, Module::Write, "FlushRequired: req not aligned, flush");
    return true;
  }
  // Measures bytes as sent, after compression.
  if (wirelen_ > ClusterSize) return true;
  if (nsendiov_ > 48) return true;
  // Measures plain bytes, since count grows by the uncompressed length. Without this limit, data
  // that compresses very well could gather for long before wirelen_ says the buffer is full.
  if (uint32_t(writeReq_.count() + len) > 524288u) return true;
  // Every block of the cluster may take one more page (a raw block starts a
  // page, a compressed one may spill into the next) and two send vectors:
  // the buffer never lays data beyond its pages.
  int blocks = BlocksOf(niov, iov, len);
  // The same test as at the top of AddCluster, where it ends in -E2BIG. Asking here first lets the
  // cluster go into a fresh buffer instead.
  if (pagesInUse() + blocks > NumPages || nsendiov_ + 2 * blocks > MaxSendIov) {
    GTRACE_DEBUG(kFile, Module::Write, "FlushRequired: no room for the cluster, flush");
    return true;
  }
  // A buffer carries one identity: it is sent with the credentials of the
  // writer that started it.
  CredentialsMsg now;
  client->AddCredentials(&now, nullptr, nullptr);
  if (!SameIdentity(now, creds_)) {
    GTRACE_DEBUG(kFile, Module::Write, "FlushRequired: writer of another identity, flush");
    return true;
  }
  return false;
}

// Joins a piece to the previous vector when it follows directly in memory. 3000 bytes at a page's
// start and then 2000 right behind them give one vector of 5000. Since this changes an existing
// vector, AddCluster must restore its length on a restart.
void QuorClntWriteBuffer::AppendSendPiece(uint8_t *base, uint32_t len) {
  if (nsendiov_ > 0) {
    iovec &last = sendIOV_[nsendiov_ - 1];
    if (static_cast<uint8_t *>(last.iov_base) + last.iov_len == base) {
      last.iov_len += len;
      return;
    }
  }
  sendIOV_[nsendiov_++] = iovec{base, len};
}

// Copies one block uncompressed to the start of a page. blen must not exceed a page, and the
// caller must have checked that a page and a send vector are free.
void QuorClntWriteBuffer::LayRaw(const uint8_t *data, uint32_t blen, uint64_t blockOff, bool markFailed) {
  WriteRequestBlockInfo *bi = writeReq_.add_blockinfo();
  bi->set_length(blen);
  bi->set_iscompressed(false);
  if (markFailed) bi->set_compressfailed(true);
  bi->set_crc(XorCrcAtGrid(data, blen, blockOff));
  // Moves to the next page start. With a BlockSize of 8192, 3000 becomes 8192 and the block goes
  // to page 1, while 8192 stays as it is.
  ctotal_ = (ctotal_ + BlockSize - 1) / BlockSize * BlockSize;
  uint8_t *page = static_cast<uint8_t *>(compressIOV_[ctotal_ / BlockSize].iov_base);
  memcpy(page, data, blen);
  sendIOV_[nsendiov_++] = iovec{page, blen};
  ShmIovec *si = bi->add_shmiov();
  // Private pages have no offset in the segment, so 0 is stored. DoWriteRPC does not take the
  // shared-memory path for such a buffer.
  si->set_base(compressedPagesFromShm_ ? shmem.GetShmOff(page) : 0);
  si->set_len(blen);
  hasUncompressedData_ = true;
  // The two counters differ by the gaps: ctotal_ is a position in the pages and includes skipped
  // tails, wirelen_ counts only bytes sent. Laying 100 bytes after 3000 gives ctotal_ 8292 but
  // adds just 100 to wirelen_.
  ctotal_ += int(blen);
  wirelen_ += int(blen);
}

// Returns 0 to keep filling, 1 when the buffer should be sent, or a negative error with nothing of
// the cluster laid. The caller must own the buffer alone, since this runs without the inode's
// lock.
int QuorClntWriteBuffer::AddCluster(QuorClient *client, Inode *inode, uint64_t fileOff, const FidMsg &fid,
                                    int niov, const iovec *iov, uint64_t off, uint32_t len, uint64_t lenLeft,
                                    bool useInCompressType, bool inCanCompress, uint8_t inCompressorType,
                                    bool inMarkCompressFailed) {
  int blocks = BlocksOf(niov, iov, len);
  if (pagesInUse() + blocks > NumPages || nsendiov_ + 2 * blocks > MaxSendIov) return -E2BIG;
  // Fid, start offset and compressor type are fixed by the first cluster and hold for the whole
  // buffer, because the request has just one of each.
  if (Empty()) {
    writeReq_.Clear();
    *writeReq_.mutable_fid() = fid;
    writeReq_.set_offset(off);
    writeReq_.set_needrespattrs(true);
    uint8_t ct = CompressionType::LZF;
    uint8_t fileType = client->inodeTab().IoAttrs(inode).compressorType;
    // A type given by the caller wins. Otherwise the file's own type is used if it lies in 1 to 3
    // and the client may use the newer procedure, and LZF in the remaining cases.
    if (useInCompressType) ct = inCompressorType;
    else if (client->useMCProc() && fileType >= 1 && fileType <= 3) ct = fileType;
    writeReq_.set_compressortype(ct);
    // The offset in the file, while the request holds the offset in the fid. It is kept so that
    // FlushWriteBuffer can look up the fid again after ESTALE.
    offsetInPrimary_ = fileOff;
    inode_ = inode;
  }
  if (client->AddCredentials(writeReq_.mutable_creds(), nullptr, nullptr) != 0)
    GTRACE_ERROR(kFile, Module::Write, "AddCluster: table: %s, failed to add credentials, rc %lld for fid %llu.%llu.%llu",
                 "", int64_t(-1), uint64_t(fid.cid()), uint64_t(fid.cinum()), uint64_t(fid.uniq()));
  // Unless the caller decides, blocks below ClusterSize go raw. off counts inside the fid, so this
  // applies to the beginning of each chunk's fid too.
  bool compress = useInCompressType ? inCanCompress
                                    : (off >= uint64_t(ClusterSize) && client->inodeTab().IoAttrs(inode).canCompress);
  bool markFailed = useInCompressType ? inMarkCompressFailed : false;
  // Pages are obtained with the first cluster, the full set at once. Shared memory comes first
  // because a local server can then read the data in place, and other registered pages are the
  // fallback.
  if (ncompressiov_ == 0) {
    if (shmem.AllocIov(compressIOV_, NumPages)) {
      compressedPagesFromShm_ = true;
    } else if (AllocRegIov(compressIOV_, NumPages)) {
      compressedPagesFromShm_ = false;
    } else {
      return -ENOMEM;
    }
    ncompressiov_ = NumPages;
  }
  const int savedSend = nsendiov_, savedWire = wirelen_, savedTotal = ctotal_;
  const int savedBlocks = writeReq_.blockinfo_size();
  // A compressed piece may extend the last send vector of an earlier
  // cluster; a restart must give that vector its old length back too, or
  // the raw cluster goes out behind bytes that belong to no block.
  const size_t savedLastLen = nsendiov_ > 0 ? sendIOV_[nsendiov_ - 1].iov_len : 0;
  // Runs at most twice: a restart turns compression off, and the raw pass has no branch that
  // restarts.
  for (;;) {
    bool restart = false;
    uint64_t done = 0;
    for (int i = 0; done < len && i < niov; ++i) {
      // Clips the last vector to the cluster's length, as the list may hold more data than this
      // cluster uses.
      uint32_t blen = uint32_t(iov[i].iov_len < len - done ? iov[i].iov_len : len - done);
      const uint8_t *data = static_cast<const uint8_t *>(iov[i].iov_base);
      uint64_t blockOff = off + done;
      // Only a full, aligned block is compressed. A partial one is laid raw even in a cluster that
      // is otherwise compressed.
      if (compress && blen == uint32_t(BlockSize) && blockOff % BlockSize == 0) {
        // Compressed blocks are packed behind each other, so the output begins where the previous
        // data ended, often in the middle of a page.
        int page = ctotal_ / BlockSize, pos = ctotal_ % BlockSize;
        if (page >= NumPages) {
          restart = true;
          break;
        }
        // The output may spill into the following page, so two are offered, or one if this is the
        // last.
        int outCount = page + 1 < NumPages ? 2 : 1;
        uint16_t clen = 0;
        uint32_t crc = 0;
        int rc = client->Compress(writeReq_.compressortype(), data, int(blen), &compressIOV_[page], outCount, pos,
                                  &clen, &crc);
        // An error or an empty result ends compression for the whole cluster, not just for this
        // block. Blocks already compressed in this pass are rolled back below.
        if (rc != 0 || clen == 0) {
          restart = true;
          break;
        }
        WriteRequestBlockInfo *bi = writeReq_.add_blockinfo();
        bi->set_length(clen);
        bi->set_iscompressed(true);
        bi->set_crc(crc);
        uint32_t rest = clen;
        // Splits the output at page ends. With pages of 8192, 3000 bytes starting at 7000 become
        // pieces of 1192 and 1808.
        while (rest > 0) {
          int pg = ctotal_ / BlockSize, ps = ctotal_ % BlockSize;
          uint32_t piece = uint32_t(BlockSize - ps) < rest ? uint32_t(BlockSize - ps) : rest;
          uint8_t *base = static_cast<uint8_t *>(compressIOV_[pg].iov_base) + ps;
          AppendSendPiece(base, piece);
          // A local server finds the data by offset in the segment, so each page piece gets its
          // own entry even where the send vector was merged.
          if (compressedPagesFromShm_) {
            ShmIovec *si = bi->add_shmiov();
            si->set_base(shmem.GetShmOff(base));
            si->set_len(piece);
          }
          ctotal_ += int(piece);
          wirelen_ += int(piece);
          rest -= piece;
        }
      } else {
        LayRaw(data, blen, blockOff, markFailed);
      }
      done += blen;
    }
    if (!restart) break;
    // The whole cluster again, raw, marked as not compressible.
    nsendiov_ = savedSend;
    if (nsendiov_ > 0) sendIOV_[nsendiov_ - 1].iov_len = savedLastLen;
    wirelen_ = savedWire;
    ctotal_ = savedTotal;
    while (writeReq_.blockinfo_size() > savedBlocks) writeReq_.mutable_blockinfo()->RemoveLast();
    compress = false;
    markFailed = true;
  }
  // Counts plain bytes, and only after the cluster is laid, so a restart does not count it twice.
  writeReq_.set_count(writeReq_.count() + len);
  // More of the same piece follows, so sending is not asked for yet. FlushRequired still decides
  // before the next cluster.
  if (lenLeft != 0) return 0;
  // A buffer is due once its sent size passes ClusterSize, or at the end of each piece when writes
  // are not to be aggregated.
  return (wirelen_ > ClusterSize || !aggregateWrites) ? 1 : 0;
}

// Gives back the pages the data did not reach and then queues the buffer or sends it on this
// thread. With 10000 bytes used and pages of 8192, two pages stay. The buffer must already be in
// the flush list, because finishing it unlinks it.
int QuorClntWriteBuffer::EnqueueFlush(QuorClient *client, bool *mustWait, bool doInline) {
  int keep = ctotal_ / BlockSize + 1;
  if (keep < ncompressiov_) {
    if (compressedPagesFromShm_) shmem.FreeIov(&compressIOV_[keep], ncompressiov_ - keep);
    else FreeRegIov(&compressIOV_[keep], ncompressiov_ - keep);
    ncompressiov_ = keep;
  }
  // Has to be set before the buffer is queued, since a flusher may pick it up at once and
  // FlushWrite reads it.
  client_ = client;
  // After queueing, the buffer belongs to the queue and the caller must not touch it again. In the
  // inline case it stays with the caller, who frees it.
  if (!doInline) {
    *mustWait = g_WriteQueue.Enq(this);
    return 0;
  }
  *mustWait = false;
  return FlushWrite(nullptr);
}

// Sends the buffer as the user who started it, latches a failure in the inode, unlinks the buffer
// and resets it. The result is 0 or a negative error. Freeing is left to whoever runs it.
int QuorClntWriteBuffer::FlushWriteBuffer(QuorClient *client) {
  Inode *inode = inode_;
  *writeReq_.mutable_creds() = creds_;
  void *saved = nullptr;
  bool changed = false;
  // The flusher is usually not the thread that wrote, so the writer's identity is put in place for
  // calls that take it from the thread, such as the fid lookup below. The old one is restored
  // before returning.
  if (client->impersonationEnabled()) {
    saved = client->SaveThreadLocalUserInfo(creds_.uid());
    std::vector<gid_t> gids(creds_.gids().begin(), creds_.gids().end());
    client->SetThreadLocalUserInfo(creds_.uid(), gids.data(), int(gids.size()));
    changed = true;
  }
  int err = 0;
  bool staleRetried = false;
  for (;;) {
    // Checked before each send. Once a write of this inode has failed, later buffers are not sent
    // and end with the same error.
    int latched = inode->wbufErr_.load();
    if (latched != 0) {
      err = latched < 0 ? -latched : latched;
      break;
    }
    int r = client->DoWriteRPC(inode, &writeReq_, compressedPagesFromShm_, nsendiov_, sendIOV_);
    if (r < 0) r = -r;
    if (r == 0) break;
    // The chunk may have a new fid, so the mapping is dropped and looked up once more. A second
    // ESTALE is final, which keeps this from looping.
    if (r == ESTALE && !staleRetried) {
      staleRetried = true;
      client->fidmap().ClearEntryForOffset(inode, offsetInPrimary_);
      FidMsg f;
      int g = client->fidmap().GetFidForOffset(client, inode, offsetInPrimary_, true, &f, nullptr);
      if (g == 0) {
        *writeReq_.mutable_fid() = f;
        continue;
      }
      r = g < 0 ? -g : g;
    }
    err = r;
    break;
  }
  int result = 0;
  if (err != 0) {
    const FidMsg &p = inode->primaryFid_;
    const FidMsg &f = writeReq_.fid();
    GTRACE_ERROR(kFile, Module::Write,
                 "FlushWrite failed: File %s, error: %s(%lld), pfid %llu.%llu.%llu, off %lld, fid %llu.%llu.%llu",
                 inode->fattr_.name, STRERROR(err), int64_t(err), uint64_t(p.cid()), uint64_t(p.cinum()),
                 uint64_t(p.uniq()), int64_t(offsetInPrimary_), uint64_t(f.cid()), uint64_t(f.cinum()),
                 uint64_t(f.uniq()));
    int32_t zero = 0;
    // Stores the error only if none is latched yet, so the first failure is the one callers see.
    inode->wbufErr_.compare_exchange_strong(zero, -err);
    result = -err;
  }
  if (changed) client->RestoreThreadLocalUserInfo(saved);
  // Comes after the error is latched, because a woken FlushBuffers reads wbufErr_ right away. The
  // inode may be freed once the count drops in here, so only the buffer itself is touched
  // afterwards.
  inode->MarkBufferClean(this);
  Reset();
  return result;
}

// ---- the inode's side ---------------------------------------------------------------------------

void Inode::UnindexBuffer(QuorClntWriteBuffer *b) {
  // Several entries can share a start, so the pointer decides. The key is taken from the buffer
  // again, so its start must not have changed since it was added, and the reset must come later.
  auto range = flushIndex_.equal_range(b->Start());
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == b) {
      flushIndex_.erase(it);
      return;
    }
  }
}

// Enters the buffer in the index and the linked list, both ordered by start. With buffers at 0,
// 65536 and 196608, a new one at 131072 goes between the last two. The lock must be held, and
// CheckOverlapAndFlush must have run first so that the ranges stay disjoint.
void Inode::AddBufferToFlushList(QuorClntWriteBuffer *b) {
  // The lower neighbour is the highest buffer that starts at or below b.
  auto at = flushIndex_.upper_bound(b->Start());
  QuorClntWriteBuffer *lower = at == flushIndex_.begin() ? nullptr : std::prev(at)->second;
  flushIndex_.emplace_hint(at, b->Start(), b);
  b->wPrev_ = lower;
  b->wNext_ = lower ? lower->wNext_ : wMin_;
  if (b->wNext_) b->wNext_->wPrev_ = b;
  else wMax_ = b;
  if (lower) lower->wNext_ = b;
  else wMin_ = b;
}

// Waits until no listed buffer shares a byte with b, so that older data reaches the server before
// newer data for the same place. It starts no flush itself, since listed buffers are already on
// their way. The lock is released while waiting, so callers must not rely on state read before.
void Inode::CheckOverlapAndFlush(QuorClient *, QuorClntWriteBuffer *b, std::unique_lock<std::mutex> &lock) {
  for (;;) {
    // End() is the last byte, not one past it. If b ends before the lowest buffer starts, nothing
    // can overlap.
    if (!wMin_ || b->End() < wMin_->Start()) return;
    // The list's ranges are ordered and disjoint, so their ends are ordered
    // too: only the highest buffer starting at or below b's end can overlap
    // b, and when it does it is the highest one that overlaps.
    auto at = flushIndex_.upper_bound(b->End());
    if (at == flushIndex_.begin()) return;
    QuorClntWriteBuffer *o = std::prev(at)->second;
    // For b = [100, 199] and a list of [0, 99] and [150, 250], the candidate is [150, 250], and as
    // 250 is not below 100 the call waits. A candidate ending at 99 would let it return.
    if (o->End() < b->Start()) return;
    GTRACE_DEBUG(kFile, Module::Write, "wb[%lu, %lu] waiting for wb[%lu, %lu] \n", b->Start(), b->End(),
                 o->Start(), o->End());
    // The waiter lives on this stack and is linked in under the lock. That works because the
    // function cannot go on before the waiter has been taken off and marked ready.
    QuorClntBufferWaiter w;
    w.next = o->waiters_;
    o->waiters_ = &w;
    // The predicate covers spurious wakeups. Afterwards the search starts over, since other
    // buffers may have been listed meanwhile.
    w.cv.wait(lock, [&w] { return w.ready; });
  }
}

// Takes a finished buffer out of the list, passes on or wakes its waiters and lowers the count. It
// runs after failed sends as well, or waiters would never return.
void Inode::MarkBufferClean(QuorClntWriteBuffer *b) {
  FlushWaitLock *l = GetFWLock(primaryFid_);
  std::lock_guard<std::mutex> g(l->m);
  // The count drops last: FlushBuffers returns without the lock once it reads
  // 0, and its caller may then free the inode.
  const bool wakeWaiters = wbufWaiters_ != 0;
  QuorClntWriteBuffer *lower = b->wPrev_, *higher = b->wNext_;
  UnindexBuffer(b);
  if (higher) higher->wPrev_ = lower;
  else if (wMax_ == b) wMax_ = lower;
  if (lower) lower->wNext_ = higher;
  else if (wMin_ == b) wMin_ = higher;
  b->wPrev_ = b->wNext_ = nullptr;
  // Waiting on a buffer means waiting for it and for those below it. With A < B < C and a waiter
  // on C, finishing C first moves the waiter to B, and it wakes only when no lower buffer is left.
  QuorClntBufferWaiter *w = b->waiters_;
  b->waiters_ = nullptr;
  if (lower) {
    // They wait for the lower buffers as well.
    QuorClntBufferWaiter **tail = &lower->waiters_;
    while (*tail) tail = &(*tail)->next;
    *tail = w;
  } else {
    while (w) {
      QuorClntBufferWaiter *n = w->next;
      // The waiter belongs to the waiting thread's stack and is valid until this lock is released,
      // so it is marked and notified while the lock is held.
      w->ready = true;
      w->cv.notify_one();
      w = n;
    }
  }
  wbufCount_.fetch_sub(1);
  if (wakeWaiters) l->c.notify_all();
}

// Works in three steps: take the open buffer under the lock, lay the cluster without it, then lock
// again to put the buffer back or send it. Returns 0 or an error, which may come from an earlier
// background write and not from this cluster.
int Inode::AddClusterToBuffer(QuorClient *client, uint64_t fileOff, const FidMsg &fid, int niov, const iovec *iov,
                              uint64_t off, uint32_t len, uint64_t lenLeft, bool useInCompressType, bool canCompress,
                              uint8_t compressorType, bool markCompressFailed) {
  if (int e = wbufErr_.load()) return e;
  FlushWaitLock *l = GetFWLock(primaryFid_);
  bool mustWait = false;
  QuorClntWriteBuffer *b = nullptr;
  {
    std::unique_lock<std::mutex> g(l->m);
    b = wbuf_;
    // Emptying wbuf_ gives this thread sole ownership. Another writer arriving now finds no open
    // buffer and starts its own.
    wbuf_ = nullptr;
    if (b && b->FlushRequired(client, this, fileOff, fid, niov, iov, off, len)) {
      CheckOverlapAndFlush(client, b, g);
      AddBufferToFlushList(b);
      bool mw = false;
      b->EnqueueFlush(client, &mw, false);
      mustWait = mustWait || mw;
      b = nullptr;
    }
  }
  bool fresh = false;
  if (!b) {
    b = QuorClntWriteBuffer::Allocate();
    // The credentials are recorded when the buffer is started. FlushRequired compares later
    // writers with them, and the flush sends under them.
    b->inode_ = this;
    if (client->AddCredentials(&b->creds_, nullptr, nullptr) != 0)
      GTRACE_ERROR(kFile, Module::Write,
                   "AddClusterToBuffer: table: %s, failed to add credentials, rc %lld for fid %llu.%llu.%llu", "",
                   int64_t(-1), uint64_t(fid.cid()), uint64_t(fid.cinum()), uint64_t(fid.uniq()));
    fresh = true;
  }
  // Compression and copying happen here without the lock, so other writers and finishing flushes
  // are not held up.
  int r = b->AddCluster(client, this, fileOff, fid, niov, iov, off, len, lenLeft, useInCompressType, canCompress,
                        compressorType, markCompressFailed);
  std::unique_lock<std::mutex> g(l->m);
  if (r < 0) {
    // Nothing of this cluster was laid; what the buffer held still goes.
    if (fresh && b->Empty()) {
      // A buffer that never held data has not been counted or listed, so it goes straight back to
      // the unused list.
      g.unlock();
      b->Reset();
      b->Free();
      return r;
    }
  }
  // Counted before it can be queued, because MarkBufferClean lowers the count. A buffer taken from
  // wbuf_ was counted when it was started.
  if (fresh) wbufCount_.fetch_add(1);
  if (wbufWaiters_ != 0) l->c.notify_all();  // a flush may wait for this buffer
  // Besides a full buffer or an error, a second open buffer leads here: another writer may have
  // filled wbuf_ meanwhile, and the inode keeps only one.
  if (r != 0 || wbuf_) {
    CheckOverlapAndFlush(client, b, g);
    AddBufferToFlushList(b);
    bool mw = false;
    b->EnqueueFlush(client, &mw, false);
    mustWait = mustWait || mw;
  } else {
    wbuf_ = b;
  }
  // Holds the writer back while too many buffers of this inode are unfinished. A latched error
  // ends the wait, since the write will fail anyway. Raising wbufWaiters_ is what makes
  // MarkBufferClean notify.
  while (wbufCount_.load() > uint32_t(NumWBufToWaitBehind.load()) && wbufErr_.load() == 0) {
    GTRACE_DEBUG(kFile, Module::Write, "Enter throttle for bufs");
    ++wbufWaiters_;
    l->c.wait(g);
    --wbufWaiters_;
    GTRACE_DEBUG(kFile, Module::Write, "Exit throttle for bufs");
  }
  g.unlock();
  // Waits for the shared queue only after unlocking, because flushers need the inode's lock to
  // finish a buffer and make room.
  if (mustWait && wbufErr_.load() == 0) {
    GTRACE_DEBUG(kFile, Module::Write, "Enter throttle for bgQueue");
    g_WriteQueue.Wait();
    GTRACE_DEBUG(kFile, Module::Write, "Exit throttle for bgQueue");
  }
  // This cluster's own failure comes before an error latched by a background write.
  if (r < 0) return r;
  return wbufErr_.load();
}

// Position 0 means the whole file. Without wait the open buffer is only queued. With wait it is
// sent on this thread, and listed buffers starting below the position are waited for.
int Inode::FlushBuffers(QuorClient *client, uint64_t flushToPos, bool wait) {
  // A write that failed in the background is reported, never success.
  if (wbufCount_.load() == 0) return wbufErr_.load();
  FlushWaitLock *l = GetFWLock(primaryFid_);
  std::unique_lock<std::mutex> g(l->m);
  // A writer adding a cluster holds the open buffer outside wbuf_ and the
  // flush list (it is still counted): wait until it is back, or it would be
  // neither sent nor waited for.
  for (;;) {
    // With a count of 3, one open buffer and one listed, seen is 2, so a writer still holds the
    // third. The loop also ends on a latched error, as success can no longer be reported.
    uint32_t seen = (wbuf_ ? 1u : 0u) + uint32_t(flushIndex_.size());
    if (wbufCount_.load() <= seen || wbufErr_.load() != 0) break;
    ++wbufWaiters_;
    l->c.wait(g);
    --wbufWaiters_;
  }
  int rc = 0;
  QuorClntWriteBuffer *b = wbuf_;
  // The open buffer goes when it holds any byte below the position, even if
  // it runs past it: a reader flushing up to what it reads must find every
  // byte written before its read on the server.
  if (b && (flushToPos == 0 || b->Start() < flushToPos)) {
    wbuf_ = nullptr;
    CheckOverlapAndFlush(client, b, g);
    AddBufferToFlushList(b);
    // Sending inline makes a remote call and then takes this same lock in MarkBufferClean, so it
    // must be released first. The buffer is already listed, so others can see and wait for it.
    g.unlock();
    bool mw = false;
    rc = b->EnqueueFlush(client, &mw, wait);
    // Only an inline flush leaves the buffer with this thread. A queued one may already be in a
    // flusher's hands.
    if (wait) b->Free();
    g.lock();
  }
  if (wait) {
    // For the whole file the limit is one past the highest byte listed now, so buffers added above
    // it later are not waited for.
    uint64_t limit = flushToPos != 0 ? flushToPos : (wMax_ ? wMax_->End() + 1 : 0);
    while (wMin_ && wMin_->Start() < limit) {
      // The highest buffer that starts below the limit.
      auto at = flushIndex_.lower_bound(limit);
      if (at == flushIndex_.begin()) break;
      QuorClntWriteBuffer *t = std::prev(at)->second;
      // One waiter on the highest buffer is enough, because MarkBufferClean hands it down the
      // list. With buffers at 0, 65536 and 131072 and a limit of 100000, it waits on the one at
      // 65536 and then on the one at 0.
      QuorClntBufferWaiter w;
      w.next = t->waiters_;
      t->waiters_ = &w;
      w.cv.wait(g, [&w] { return w.ready; });
    }
    // If the inline send went well, a failure of a background write is still reported.
    if (rc == 0) rc = wbufErr_.load();
  }
  return rc;
}

}  // namespace fs
}  // namespace quor
