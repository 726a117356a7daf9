// The write requests: WriteBuffered (cutting a write into pieces and
// clusters for the write buffers), DoWriteRPC (one write request, local or
// remote, encrypted where the file asks), AllocateFid, VerifyCRCWriteReq.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/fsrequest.h"
#include "fs/client/fileclient/cc/shmem.h"
#include "fs/client/fileclient/cc/writebuf.h"
#include "fs/common/compressor.h"
#include "fs/common/gtrace.h"
#include "fs/common/security.h"
#include "fs/rpc/rpcbinding.h"

namespace quor {
namespace fs {

namespace {
// A caller's write is cut at chunk limits, where the target fid changes, and then at 64 KiB limits
// inside the fid, and the clusters go to the inode's write buffers. When a buffer is flushed,
// DoWriteRPC sends it, choosing for each try between shared memory and the network. AllocateFid
// asks the server for a chunk's fid, and VerifyCRCWriteReq recomputes a request's checksums from
// its data. WriteBuffered can succeed before the data is on the server, so a later failure shows
// up in a following write or flush.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_FILEOPS_CC;
// 0x800 is set-uid (octal 4000) and 0x400 is set-gid (octal 2000), together 0xc00.
constexpr int kSetUidGidBits = 0xc00;
constexpr int kClearSuidMask = 0xc10;  // mode, server mtime, server ctime
// In a file with a chunk size, the bytes below this offset form a piece of their own, even though
// chunk 0 reaches further. With chunks of 1048576 bytes, a write from 0 is cut at 65536 and then
// at 1048576.
constexpr uint64_t kPrimaryBytes = 65536;
// A vector becomes at least one block and a raw block starts a new page, so a cluster with more
// vectors than pages could never fit into one buffer.
constexpr int kMaxClusterVectors = QuorClntWriteBuffer::NumPages;
constexpr int kErrBadCrc = 52;  // the server found a block's checksum wrong

// Whether the vectors hold `length` bytes, none empty and none crossing an
// 8 KiB boundary of the file (a cluster must consist of whole vectors).
bool VectorsFit(uint64_t startOff, int length, int numIov, const iovec *iov) {
  // The caller has already refused a negative length, so the cast keeps its value. Vectors after
  // the one that completes the length are not looked at.
  uint64_t pos = startOff, left = uint64_t(length);
  for (int i = 0; i < numIov && left > 0; ++i) {
    uint64_t l = iov[i].iov_len;
    // A vector longer than what is left is refused and not clipped, so the list has to end exactly
    // at length.
    if (l == 0 || !iov[i].iov_base || l > left) return false;
    // At position 8000 a vector of 192 bytes just reaches 8192 and passes, while 193 bytes would
    // cross the boundary and fail. The buffers rely on this, since they copy one vector into one
    // page.
    if (pos % 8192 + l > 8192) return false;
    pos += l;
    left -= l;
  }
  return left == 0;
}
}  // namespace

// Returns the number of bytes accepted, or a negative error number. The last four arguments, about
// compression, are passed on to the buffers unchanged.
int QuorClient::WriteBuffered(Inode *inode, uint64_t startOff, int length, int numIov, iovec *iov,
                              bool useInCompressType, bool canCompress, uint8_t compressorType,
                              bool markCompressFailed) {
  if (!inode || length < 0) return -EINVAL;
  const InodeIoAttrs attrs = itab_.IoAttrs(inode);
  if (attrs.mode & kSetUidGidBits) {
    QuorClntFileAttr a;
    a.mask = kClearSuidMask;
    a.mode = attrs.mode & ~kSetUidGidBits;
    int r = SetAttr(inode->primaryFid_, &a);
    // Data written with the bits still set would let the next reader run it
    // as the owner: no write without clearing them.
    if (r != 0) {
      GTRACE_ERROR(kFile, Module::Write, "WriteBuffered: clearing set-uid bits of %s failed, %s(%lld)",
                   inode->fattr_.name, STRERROR(r), int64_t(r));
      return -std::abs(r);
    }
    // SetAttr stored the reply's attributes (the new mode) in the inode.
  }
  uint64_t endOff = startOff + uint64_t(length);
  // A zero length ends here with 0, and so does a range whose end wraps past 64 bits, which would
  // otherwise confuse the loop below.
  if (startOff >= endOff) return 0;
  // The vectors are checked before anything is buffered, so a malformed list leaves the buffers as
  // they were.
  if (!iov || numIov <= 0 || !VectorsFit(startOff, length, numIov, iov)) return -EINVAL;

  int result = 0;
  int err = 0;
  // Index of the first vector not yet consumed. It runs on across pieces and clusters and is never
  // set back.
  int vi = 0;
  uint64_t off = startOff;
  const uint64_t cs = attrs.chunkSize;
  while (off < endOff) {
    FidMsg fid;
    // Looked up once per piece, because a piece never leaves its chunk and so has a single fid.
    err = fidmap_.GetFidForOffset(this, inode, off, true, &fid, nullptr);
    if (err != 0) break;
    uint64_t pieceEnd, fidOff;
    // Without a chunk size the whole file lives under one fid, and file offset and fid offset are
    // the same.
    if (cs == 0) {
      pieceEnd = endOff;
      fidOff = off;
    } else if (off >= kPrimaryBytes) {
      // With cs = 1048576 and off = 1100000 the piece may reach 2097152, and the offset inside the
      // fid is 1100000 - 1048576 = 51424.
      pieceEnd = (off / cs + 1) * cs;
      fidOff = off % cs;
    } else {
      pieceEnd = kPrimaryBytes;
      fidOff = off;
    }
    if (pieceEnd > endOff) pieceEnd = endOff;
    // Three cursors for the piece: left counts its remaining bytes, fo is the offset in the file
    // and c the offset in the fid. Clusters are aligned by c, while the flush order later goes by
    // fo.
    uint64_t left = pieceEnd - off, fo = off, c = fidOff;
    while (left > 0 && err == 0) {
      // Distance to the next 64 KiB limit of the fid. At c = 70000 the offset within the cluster
      // is 4464, so 61072 bytes still fit.
      uint64_t room = c % 65536 == 0 ? 65536 : 65536 - c % 65536;
      uint64_t want = left < room ? left : room;
      // Whole vectors only, and no more than a buffer has pages for.
      uint64_t clen = 0;
      // Counts the vectors for this cluster. If the page limit stops the count early, clen is
      // below want and the next round goes on from there. Since VectorsFit refused empty vectors,
      // each round makes progress.
      int nv = 0;
      while (clen < want && nv < kMaxClusterVectors && vi + nv < numIov) clen += iov[vi + nv++].iov_len;
      // VectorsFit looked at file offsets only, so a vector may still run over the end of this
      // piece or cluster. It cannot be split, so the write stops with EINVAL.
      if (clen > want) {
        err = EINVAL;
        break;
      }
      // Reduced before the call because the buffer must learn what follows this cluster. A zero
      // marks the end of the piece, the only point where AddCluster may ask for the buffer to be
      // sent.
      left -= clen;
      // All remaining vectors are passed, and clen limits how many of them are used.
      err = inode->AddClusterToBuffer(this, fo, fid, numIov - vi, &iov[vi], c, uint32_t(clen), left,
                                      useInCompressType, canCompress, compressorType, markCompressFailed);
      vi += nv;
      c += clen;
      fo += clen;
    }
    if (err != 0) break;
    result += int(pieceEnd - off);
    off = pieceEnd;
    // The known size grows only after the whole piece has been taken into the buffers, so a failed
    // piece does not extend it.
    itab_.RaiseFileSize(inode, off);
  }
  // Clusters accepted before the failure are still in the buffers. They are sent and waited for,
  // and then the caller gets the error instead of a partial count.
  if (err != 0) {
    inode->FlushBuffers(this, 0, true);
    return -std::abs(err);
  }
  return result;
}

// Repeats one write request until it succeeds, fails for good or reaches the try limit. The
// request is changed on the way: its remote flag, segment id, encryption fields and possibly its
// compressor type. Errors come back with either sign, which FlushWriteBuffer evens out.
int QuorClient::DoWriteRPC(Inode *inode, WriteFileRequest *wreq, bool allpagesFromShm, int niov, iovec *iov) {
  wreq->set_needrespattrs(true);
  wreq->set_checkpermsforowner(true);
  CheckIfNewRpcsEnabled();
  int numTries = 0;
  int err = 0;
  std::vector<iovec> enc;
  int encNiov = 0, encLen = 0;
  bool encrypted = false;
  Key key;
  WriteFileResponse resp;
  const char *name = inode->fattr_.name;
  for (;;) {
    int slot = 0;
    // Fetched anew on each try, so that a repeat can go to another server. Whether the write is
    // local has to be decided anew as well.
    RpcBinding *b = cidCache_.GetBinding(wreq->fid().cid(), true, &slot);
    if (!b) {
      if (encNiov > 0) FreeRegIov(enc.data(), encNiov);
      GTRACE_ERROR(kFile, Module::Write, "write failed for file %s, no server found for cid %llu", name,
                   uint64_t(wreq->fid().cid()));
      return -kErrNoServer;
    }
    const bool lzf = CompressionType::Equal(uint8_t(wreq->compressortype()), CompressionType::LZF);
    // The older procedure is chosen only when useMCProc_ is off and the data is marked LZF, the
    // one type it can carry.
    const int proc = (useMCProc_.load() || !lzf) ? FileWriteMCProc : FileWriteProc;
    int namedPages = 0;
    // The order of the tests matters: NameToServer has effects that EndNamed must undo, so it runs
    // only when the pages are shared, the server is local and local I/O is switched on.
    const bool local = allpagesFromShm && b->peerLocal() && configuredLocalIO.load() &&
                       shmem.NameToServer(b, iov, niov, &namedPages);
    resp.Clear();
    int sendErr;
    if (local) {
      // No data vectors are sent on this path. The server finds the bytes through the segment id
      // and the offsets stored in the block infos, so the encryption fields of an earlier remote
      // try must go.
      wreq->set_isremote(false);
      wreq->set_shmsegid(shmem.GetShmid());
      wreq->clear_encryptedlength();
      wreq->clear_datakey();
      GTRACE_DEBUG(kFile, Module::Write, ">DoWriteRPC: local write for File %s", name);
      // The server keeps the call, but a lost reply times out here.
      sendErr = WriteTransport::Get().Send(b, proc | RpcBinding::kProcNoTimeout | RpcBinding::kProcClientTimed, *wreq,
                                           0, nullptr, &resp);
      // No reply: the server may still read the pages it was named, so they
      // stay out of the pool after their buffer is freed, until no
      // connection to that server is left.
      if (sendErr == ETIMEDOUT) shmem.Hold(iov, niov, b);
      // Pairs with NameToServer and takes the page count it reported. It comes after Hold, so that
      // the pages of a timed-out call are already held when the naming ends.
      shmem.EndNamed(b, namedPages);
    } else {
      wreq->set_isremote(true);
      GTRACE_DEBUG(kFile, Module::Write, ">DoWriteRPC: remote write for File %s", name);
      int sendNiov = niov;
      iovec *sendIov = iov;
      if (dataSecurityOn_ && itab_.IoAttrs(inode).wireSecurityEnabled) {
        // Encryption is done once per call. Later remote tries send the same ciphertext with the
        // same key.
        if (!encrypted) {
          uint64_t plain = 0;
          for (int i = 0; i < niov; ++i) plain += iov[i].iov_len;
          // The sizes are passed on as int, so the sum is kept in 64 bits and checked first. The
          // margin of 64 leaves room for the ciphertext to be longer than the plain data.
          if (plain > uint64_t(INT_MAX - 64)) {
            err = E2BIG;
            break;
          }
          int e = Security::GetEncryptedSize(int(plain));
          // Rounds up to whole pages: with a kPageSize of 8192, 8193 encrypted bytes need 2 pages.
          encNiov = (e + kPageSize - 1) / kPageSize;
          enc.assign(size_t(encNiov > 0 ? encNiov : 1), iovec{nullptr, 0});
          if (encNiov > 0 && !AllocRegIov(enc.data(), encNiov)) {
            // Set to 0 so that the cleanup after the loop does not release pages that were never
            // obtained.
            encNiov = 0;
            err = ENOMEM;
            break;
          }
          // A fresh key per call: the binding's session key is state of the
          // RPC thread, and the request carries the key anyway (encrypted on
          // a secure binding).
          Security::GenerateRandomKey(&key);
          int r = encNiov > 0 ? Security::Encrypt(&key, iov, niov, enc.data(), encNiov, &encLen) : 0;
          if (r != 0) {
            GTRACE_ERROR(kFile, Module::Write, "Encryption failed with return code %lld for fid %llu.%llu.%llu",
                         int64_t(r), uint64_t(wreq->fid().cid()), uint64_t(wreq->fid().cinum()),
                         uint64_t(wreq->fid().uniq()));
            err = r;
            break;
          }
          // Trims the vectors to the ciphertext. For encLen 10000 and pages of 8192 they become
          // 8192 and 1808, so no unused tail of the last page is sent.
          int rest = encLen;
          for (int i = 0; i < encNiov; ++i) {
            enc[size_t(i)].iov_len = size_t(rest < kPageSize ? rest : kPageSize);
            rest -= int(enc[size_t(i)].iov_len);
          }
          encrypted = true;
        }
        // Set on each encrypted try, not only on the first, because the fields are cleared after a
        // failed one.
        wreq->set_encryptedlength(uint32_t(encLen));
        wreq->mutable_datakey()->set_key(key.key());
        sendNiov = encNiov;
        sendIov = enc.data();
      }
      sendErr = WriteTransport::Get().Send(b, proc, *wreq, sendNiov, sendIov, &resp);
    }
    // The status in resp means something only if the transport delivered a reply, so otherwise 0
    // is passed beside sendErr. numTries is handed over by pointer and read again for the limit
    // below.
    err = HandleRpcReply(sendErr, sendErr == 0 ? resp.status() : 0, FileServerProgramId, proc, b, slot, &wreq->fid(),
                         true, &numTries);
    GTRACE_DEBUG(kFile, Module::Write, "<DoWriteRPC: write resp for File %s, ret: %lld", name, int64_t(err));
    if (err == 0) break;
    // A repeat may go to a local server or find encryption no longer wanted, and its request must
    // not describe ciphertext that is not sent.
    if (!local) {
      wreq->clear_encryptedlength();
      wreq->clear_datakey();
    }
    // A denied access is final at once. Other errors go round again until the number of tries
    // reaches the limit.
    if (err == EACCES || numTries >= TryLimit()) break;
    if (sendErr == ENOSYS && proc == FileWriteMCProc && !lzf) {
      // The server knows only the older procedure, which carries LZF data
      // alone: raw-only data goes as LZF; compressed data cannot go at all.
      bool anyCompressed = false;
      for (const WriteRequestBlockInfo &bi : wreq->blockinfo()) anyCompressed = anyCompressed || bi.iscompressed();
      if (anyCompressed) {
        GTRACE_ERROR(kFile, Module::Write, "write failed for file %s, the server refuses %s data",
                     name, CompressionName(uint8_t(wreq->compressortype())));
        err = ENOSYS;
        break;
      }
      // Allowed only because no block is compressed, so the type describes nothing in the data.
      // With LZF the next try can use the older procedure once useMCProc_ is off, and this branch
      // is not entered a second time.
      wreq->set_compressortype(CompressionType::LZF);
    }
  }
  if (encNiov > 0) {
    // The lengths were trimmed to the ciphertext, so they are set back to whole pages before the
    // release.
    for (int i = 0; i < encNiov; ++i) enc[size_t(i)].iov_len = kPageSize;
    FreeRegIov(enc.data(), encNiov);
  }
  if (err == kErrBadCrc) {
    GTRACE_ERROR(kFile, Module::Write, "write failed for file %s, because the crc is invalid on the data pages",
                 name);
  }
  // Only a successful reply may update the inode's attributes, and only if it carries them.
  if (err == 0 && resp.has_postopattr()) itab_.StoreWriteAttrs(inode, resp.postopattr());
  GTRACE_DEBUG(kFile, Module::Write, " -- Exit DoWriteRPC -- %s", name);
  return err;
}

// Asks the server holding the primary fid for the fid of one chunk. newFid may be written even
// when EPROTO is returned, so it is to be used only after a 0.
int QuorClient::AllocateFid(Inode *inode, uint64_t chunkIndex, FidMsg *newFid) {
  const FidMsg &p = inode->primaryFid_;
  AllocateFidRequest req;
  *req.mutable_primaryfid() = p;
  req.set_chunkindex(chunkIndex);
  req.set_checkpermsforowner(true);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  GTRACE_DEBUG(kFile, Module::Write, ">AllocateFid: File %s, primaryFid %llu.%llu.%llu, cIdx %llu",
               inode->fattr_.name, uint64_t(p.cid()), uint64_t(p.cinum()), uint64_t(p.uniq()), chunkIndex);
  AllocateFidResponse resp;
  int rc = FsCall(this, AllocateFidProc, "AllocateFidProc", req, &resp, p, true);
  if (rc != 0) {
    GTRACE_ERROR(kFile, Module::Write, "AllocateFid failed, File %s, error %s(%lld), primaryFid %lld.%lld.%lld",
                 inode->fattr_.name, STRERROR(rc), int64_t(rc), int64_t(p.cid()), int64_t(p.cinum()),
                 int64_t(p.uniq()));
    return rc;
  }
  if (resp.has_fid()) {
    GTRACE_DEBUG(kFile, Module::Write, "AllocateFid File %s, resp.fid() %llu.%llu.%llu", inode->fattr_.name,
                 uint64_t(resp.fid().cid()), uint64_t(resp.fid().cinum()), uint64_t(resp.fid().uniq()));
    *newFid = resp.fid();
  }
  // A reply without a fid, or with container 0, names no place to write to. It is reported as a
  // protocol error although the call itself succeeded.
  if (!resp.has_fid() || resp.fid().cid() == 0) return EPROTO;
  // Container details are optional in the reply. When present they go into the cache, so that
  // later calls for the new fid can find them there.
  if (resp.has_cinfo()) cidCache_.AddContainerInfo(resp.fid().cid(), resp.cinfo(), false, nullptr);
  return 0;
}

// Blocks and vectors need not line up: the position (vi, vpos) carries on from one block to the
// next. The check continues after a mismatch, so each bad block is logged, and the result is false
// if there was at least one.
bool QuorClient::VerifyCRCWriteReq(WriteFileRequest *wreq, int niov, iovec *iov) {
  bool ok = true;
  uint64_t grid = wreq->offset();
  int vi = 0;
  size_t vpos = 0;
  for (int k = 0; k < wreq->blockinfo_size(); ++k) {
    const WriteRequestBlockInfo &bi = wreq->blockinfo(k);
    uint32_t left = bi.length(), crc = 0;
    uint64_t pos = grid;
    while (left > 0 && vi < niov) {
      size_t avail = iov[vi].iov_len - vpos;
      uint32_t take = avail < left ? uint32_t(avail) : left;
      // A block's checksum is the XOR of the checksums of its pieces, provided each piece is
      // rotated to its place in the 4-byte grid. For a 10-byte block at offset 0 held as 6 + 4
      // bytes, the second piece starts at 6 and is rotated by 16 bits.
      crc ^= XorCrcAtGrid(static_cast<const uint8_t *>(iov[vi].iov_base) + vpos, take, pos);
      pos += take;
      left -= take;
      vpos += take;
      if (vpos == iov[vi].iov_len) {
        ++vi;
        vpos = 0;
      }
    }
    // Compressed blocks sit at aligned offsets: their grid position and 0
    // give the same checksum.
    if (left > 0 || crc != bi.crc()) {
      const FidMsg &f = wreq->fid();
      GTRACE_ERROR(kFile, Module::Write,
                   "Write : CRC mismatch in req for fid %llu.%llu.%llu offset %llu count %llu for block %llu, "
                   "expected %llu computed %llu",
                   uint64_t(f.cid()), uint64_t(f.cinum()), uint64_t(f.uniq()), wreq->offset(),
                   uint64_t(wreq->count()), uint64_t(k), uint64_t(bi.crc()), uint64_t(crc));
      ok = false;
    }
    // A compressed block stands for 8192 plain bytes whatever its stored length. From 65536, a
    // compressed block of 3000 bytes moves the position to 73728, a raw one of 3000 bytes to
    // 68536.
    grid += bi.iscompressed() ? 8192 : bi.length();
  }
  return ok;
}

// The return value is 0 even if a write has failed. Such an error stays latched in the inode,
// where the next write or waiting flush reports it. A null inode is ignored.
int QuorClient::FlushBuffersNoWait(Inode *inode) {
  if (inode) inode->FlushBuffers(this, 0, false);
  return 0;
}

}  // namespace fs
}  // namespace quor
